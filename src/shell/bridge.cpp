#include "shell/bridge.h"

#include <openssl/rand.h>

#include "shell/serve.h"
#include "base/json.h"

namespace zorv::shell {

const std::string& bridge_token() {
  static const std::string token = [] {
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: refuse to run an open bridge
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (unsigned char c : raw) {
      t.push_back(hex[c >> 4]);
      t.push_back(hex[c & 15]);
    }
    return t;
  }();
  return token;
}

std::string bridge_user_script(std::string_view token) {
  std::string s = R"JS((function () {
  if (window.top !== window || window.__ZORV__) return;
  var TOKEN = )JS";
  s += dump(Json(std::string(token)));
  s += R"JS(;
  var handlers = new Map();
  function invoke(cmd, args) {
    var body;
    try { body = JSON.stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e)); }
    return fetch("zorv://localhost/__zorv__/invoke/" + encodeURIComponent(cmd), {
      method: "POST",
      headers: { "content-type": "application/json", "x-zorv-token": TOKEN },
      body: body
    }).then(function (res) {
      return res.text().then(function (text) {
        var value = null;
        if (text.length) { try { value = JSON.parse(text); } catch (e) { value = text; } }
        if (res.ok) return value;
        throw value;
      });
    });
  }
  function listen(event, handler) {
    if (!handlers.has(event)) handlers.set(event, new Set());
    var set = handlers.get(event);
    set.add(handler);
    return Promise.resolve(function () { set.delete(handler); });
  }
  function emit(event, payload) {
    var set = handlers.get(event);
    if (!set) return;
    Array.from(set).forEach(function (h) { try { h(payload); } catch (e) { console.error(e); } });
  }
  Object.defineProperty(window, "__ZORV__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
  return s;
}

std::optional<std::string> invoke_command_from_path(std::string_view path) {
  if (path.substr(0, kInvokePrefix.size()) != kInvokePrefix) return std::nullopt;
  std::string name = percent_decode_utf8(path.substr(kInvokePrefix.size()));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  return "window.__ZORV__&&window.__ZORV__.__emit(" + dump(Json(std::string(event))) + "," + std::string(payload_json) +
         ");";
}

bool call_admitted(const CallSource& source, std::string_view token) {
  const bool page_ours = source.page && source.page->substr(0, kStartUrl.size()) == kStartUrl;
  const bool origin_ok = !source.origin || *source.origin == kOrigin;
  return source.our_view && source.token && *source.token == token && origin_ok && page_ours && source.method &&
         *source.method == "POST";
}

Result<Json> read_call_arguments(const ReadChunk& read) {
  std::string body;
  char buf[65536];
  while (true) {
    std::ptrdiff_t n = read(buf, sizeof buf);
    if (n < 0) return Error("command arguments could not be read");
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
    if (body.size() > kMaxBodyBytes)
      return Error("command arguments too large (limit " + std::to_string(kMaxBodyBytes / (1024 * 1024)) + " MiB)");
  }
  if (body.empty()) return Json::object();
  auto parsed = parse_strict(body);
  if (!parsed.ok()) return Error("malformed command arguments: " + parsed.error().outermost());
  if (!parsed->is_object()) return Error("malformed command arguments: expected a JSON object");
  return std::move(parsed).value();
}

}  // namespace zorv::shell
