#include "updater/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "net/http.h"
#include "net/url.h"
#include "updater/semver.h"
#include "base/deploy.h"
#include "base/fs.h"

namespace zorv::updater {

namespace {

constexpr size_t kKeyIdLen = 8;

std::optional<std::string> b64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct PublicKey {
  std::string id, key;
};

Result<PublicKey, std::string> parse_pubkey(std::string_view pubkey_b64) {
  if (pubkey_b64.empty()) return fail(std::string("the updater has no public key"));
  auto file = b64_decode(pubkey_b64);
  if (!file) return fail(std::string("the updater's public key is not valid base64"));
  // The key file's last line is the key; a bare key line is accepted as well.
  auto lines = lines_of(*file);
  if (lines.empty()) return fail(std::string("the updater's public key is empty"));
  auto raw = b64_decode(lines.back());
  if (!raw || raw->size() != 2 + kKeyIdLen + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
    return fail(std::string("the updater's public key is not a minisign Ed25519 key"));
  return PublicKey{raw->substr(2, kKeyIdLen), raw->substr(2 + kKeyIdLen)};
}

bool ed25519_ok(const std::string& sig, std::string_view msg, const std::string& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

Result<bool, std::string> verify_with(const PublicKey& pk, std::string_view signature_b64, std::string_view data) {
  auto text = b64_decode(signature_b64);
  if (!text) return fail(std::string("the signature is not valid base64"));
  auto lines = lines_of(*text);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0 || lines[2].rfind("trusted comment: ", 0) != 0)
    return fail(std::string("the signature is not a minisign signature"));
  auto sig = b64_decode(lines[1]);
  auto global = b64_decode(lines[3]);
  if (!sig || sig->size() != 2 + kKeyIdLen + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return fail(std::string("the signature is not a minisign signature"));
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return fail(std::string("unsupported signature algorithm"));
  if (sig->substr(2, kKeyIdLen) != pk.id)
    return fail(std::string("the signature was made with another key than the updater's public key"));
  std::string raw_sig = sig->substr(2 + kKeyIdLen);
  bool good;
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    good = ed25519_ok(raw_sig, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), pk.key);
  } else {
    good = ed25519_ok(raw_sig, data, pk.key);
  }
  if (!good) return fail(std::string("signature verification failed: the package does not match its signature"));
  // The trusted comment is bound to the signature; a changed comment means a
  // forged signature file.
  std::string signed_comment = raw_sig + lines[2].substr(std::strlen("trusted comment: "));
  if (!ed25519_ok(*global, signed_comment, pk.key))
    return fail(std::string("signature verification failed: the trusted comment does not match"));
  return true;
}

bool semver_less(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  if (a.patch != b.patch) return a.patch < b.patch;
  // A pre-release ranks below its release; pre-release identifiers compare
  // field by field, numbers numerically and below text.
  if (a.pre.empty() || b.pre.empty()) return !a.pre.empty() && b.pre.empty();
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    for (;;) {
      size_t d = s.find('.', p);
      out.push_back(s.substr(p, d == std::string::npos ? std::string::npos : d - p));
      if (d == std::string::npos) return out;
      p = d + 1;
    }
  };
  auto num = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto x = split(a.pre), y = split(b.pre);
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (x[i] == y[i]) continue;
    bool nx = num(x[i]), ny = num(y[i]);
    if (nx && ny) return x[i].size() != y[i].size() ? x[i].size() < y[i].size() : x[i] < y[i];
    if (nx != ny) return nx;
    return x[i] < y[i];
  }
  return x.size() < y.size();
}

const std::vector<std::string>& trusted_roots() {
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> r;
    for (const auto& pem : deploy::root_pems())
      if (net::http::pem_usable(pem)) r.push_back(pem);
    return r;
  }();
  return roots;
}

net::http::ClientSettings client_for(const Options& o) {
  net::http::ClientSettings s;
  for (const auto& h : o.headers) s.default_headers.push_back(h);
  s.total_timeout_ms = static_cast<long>(o.timeout.count());
  s.extra_roots = trusted_roots();
  return s;
}

// The same client for a package download, under the download's own bounds.
net::http::ClientSettings download_client_for(const Options& o) {
  net::http::ClientSettings s = client_for(o);
  s.connect_timeout_ms = static_cast<long>(o.timeout.count());
  s.total_timeout_ms = static_cast<long>(o.download_timeout.count());
  s.low_speed_bytes_per_s = o.download_low_speed_bytes_per_s;
  s.low_speed_time_s = static_cast<long>(o.download_low_speed_window.count());
  return s;
}

std::string transport_text(const net::http::TransportError& e) {
  return e.timeout ? "request timed out: " + e.text : e.text;
}

}  // namespace

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::string status_text(int status) {
  static const std::pair<int, const char*> kPhrases[] = {{200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {206, "Partial Content"},
                                                         {300, "Multiple Choices"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {303, "See Other"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {402, "Payment Required"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {406, "Not Acceptable"},
                                                         {407, "Proxy Authentication Required"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {410, "Gone"},
                                                         {411, "Length Required"},
                                                         {412, "Precondition Failed"},
                                                         {413, "Payload Too Large"},
                                                         {414, "URI Too Long"},
                                                         {415, "Unsupported Media Type"},
                                                         {416, "Range Not Satisfiable"},
                                                         {417, "Expectation Failed"},
                                                         {418, "I'm a teapot"},
                                                         {421, "Misdirected Request"},
                                                         {422, "Unprocessable Entity"},
                                                         {423, "Locked"},
                                                         {424, "Failed Dependency"},
                                                         {425, "Too Early"},
                                                         {426, "Upgrade Required"},
                                                         {428, "Precondition Required"},
                                                         {429, "Too Many Requests"},
                                                         {431, "Request Header Fields Too Large"},
                                                         {451, "Unavailable For Legal Reasons"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"},
                                                         {505, "HTTP Version Not Supported"},
                                                         {506, "Variant Also Negotiates"},
                                                         {507, "Insufficient Storage"},
                                                         {508, "Loop Detected"},
                                                         {510, "Not Extended"},
                                                         {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status);
}

Result<bool, std::string> verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64,
                                          std::string_view data) {
  if (sodium_init() < 0) return fail(std::string("the signature library could not start"));
  auto pk = parse_pubkey(pubkey_b64);
  if (!pk) return fail(pk.error());
  return verify_with(*pk, signature_b64, data);
}

Result<Updater, std::string> Updater::build(const Json& settings, Options opts) {
  if (sodium_init() < 0) return fail(std::string("the signature library could not start"));
  auto unconfigured = [](const std::string& why) { return fail(std::string(kNotConfigured) + why); };
  if (!settings.is_object()) return unconfigured("the updater has no settings");
  if (opts.endpoints.empty()) {
    auto it = settings.find("endpoints");
    if (it != settings.end() && it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) opts.endpoints.push_back(e.get<std::string>());
  }
  if (opts.endpoints.empty()) return unconfigured("the updater has no endpoints");
  for (const auto& [k, v] : opts.headers)
    if (k.empty() || !net::http::visible_ascii(k) || !net::http::valid_header_value(v))
      return fail("invalid request header " + k);
  auto it = settings.find("pubkey");
  auto pk = parse_pubkey(it != settings.end() && it->is_string() ? it->get<std::string>() : std::string());
  if (!pk) return unconfigured(pk.error());
  Updater u;
  u.opts_ = std::move(opts);
  u.key_id_ = pk->id;
  u.key_ = pk->key;
  return u;
}

Result<std::optional<Update>, std::string> Updater::check() const {
  SemVer current;
  SemVer::parse(kCurrentVersion, current);
  std::string last = "no update endpoint answered";
  for (const auto& endpoint : opts_.endpoints) {
    net::http::Request req;
    req.url = endpoint;
    req.headers.emplace_back("Accept", "application/json");
    req.max_body_bytes = kManifestMaxBytes;
    auto out = net::http::perform(client_for(opts_), req);
    if (!out.ok()) {
      last = "update check at " + endpoint + " failed: " + transport_text(out.error);
      continue;
    }
    if (out.response->status < 200 || out.response->status > 299) {
      last = "update check at " + endpoint + " answered " + status_text(out.response->status);
      continue;
    }
    auto doc = parse_strict(out.response->body);
    if (!doc || !doc->is_object()) {
      last = "the update manifest at " + endpoint + " is not a JSON object";
      continue;
    }
    const Json& m = *doc;
    auto str = [](const Json& o, const char* k) -> std::optional<std::string> {
      auto i = o.find(k);
      return i != o.end() && i->is_string() ? std::optional<std::string>(i->get<std::string>()) : std::nullopt;
    };
    auto ver_text = str(m, "version");
    std::string vt = ver_text.value_or("");
    if (!vt.empty() && vt[0] == 'v') vt.erase(0, 1);
    SemVer offered;
    if (!ver_text || !SemVer::parse(vt, offered)) {
      last = "the update manifest at " + endpoint + " has no valid version";
      continue;
    }
    if (!semver_less(current, offered)) return std::optional<Update>();
    auto plats = m.find("platforms");
    const Json* plat = nullptr;
    if (plats != m.end() && plats->is_object()) {
      auto p = plats->find(platform_key());
      if (p != plats->end() && p->is_object()) plat = &*p;
    }
    auto url = plat ? str(*plat, "url") : std::nullopt;
    auto sig = plat ? str(*plat, "signature") : std::nullopt;
    if (!url || !sig || !net::url::parse_http(*url)) {
      last = "the update manifest at " + endpoint + " offers no package for " + platform_key();
      continue;
    }
    Update u;
    u.version = vt;
    u.current_version = std::string(kCurrentVersion);
    u.notes = str(m, "notes").value_or("");
    u.pub_date = str(m, "pub_date").value_or("");
    u.download_url = *url;
    u.signature = *sig;
    return std::optional<Update>(std::move(u));
  }
  return fail(last);
}

Result<bool, std::string> Updater::download_and_install(const Update& update, const Progress& progress) const {
  net::http::Request req;
  req.url = update.download_url;
  req.headers.emplace_back("Accept", "application/octet-stream");
  req.max_body_bytes = opts_.max_package_bytes;
  auto out = net::http::perform(download_client_for(opts_), req);
  if (!out.ok()) return fail("download failed: " + transport_text(out.error));
  const auto& resp = *out.response;
  if (resp.status < 200 || resp.status > 299)
    return fail("Download request failed with status: " + status_text(resp.status));
  if (progress.started) {
    std::optional<uint64_t> len;
    if (auto h = resp.header("content-length")) {
      try {
        len = std::stoull(*h);
      } catch (...) {
      }
    }
    progress.started(len);
  }
  if (progress.chunk && !resp.body.empty()) progress.chunk(resp.body.size());
  if (progress.finished) progress.finished();
  auto ok = verify_with(PublicKey{key_id_, key_}, update.signature, resp.body);
  if (!ok) return fail(ok.error());
  return install_file(install_target(), resp.body);
}

std::filesystem::path install_target() {
  if (const char* a = std::getenv("APPIMAGE"); a && *a) return a;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

Result<bool, std::string> install_file(const std::filesystem::path& target, std::string_view data) {
  if (target.empty()) return fail(std::string("cannot tell which file to replace"));
  // Replaced whole or not at all, under a fresh exclusive temporary name: a
  // running copy keeps its old file and a crash never leaves half a program.
  auto written = fs::atomic_write(target, data, 0755);
  if (!written.ok()) return fail("cannot replace " + target.string() + ": " + written.error().outermost());
  return true;
}

}  // namespace zorv::updater
