#include "shell/serve.h"

#include <brotli/decode.h>

#include "shell/manifest.h"
#include "base/text.h"

namespace zorv::shell {

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_utf8(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  return text::lossy_utf8(raw);
}

std::optional<std::string> brotli_decode(std::string_view compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult res;
  do {
    size_t avail_out = 0;
    res = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    size_t n = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(st, &n);
    if (n) out.append(reinterpret_cast<const char*>(chunk), n);
  } while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || BrotliDecoderHasMoreOutput(st));
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early, holds garbage or carries trailing bytes does not count.
  if (res != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string media_type(std::string_view key, std::string_view body) {
  auto ends = [&](std::string_view suf) {
    return key.size() >= suf.size() && key.substr(key.size() - suf.size()) == suf;
  };
  if (ends(".svg")) return "image/svg+xml";
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (body.size() >= 8 && std::equal(png, png + 8, reinterpret_cast<const unsigned char*>(body.data())))
    return "image/png";
  if (body.size() >= 3 && body.substr(0, 3) == "GIF") return "image/gif";
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xD8)
    return "image/jpeg";
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";
  if (body.size() >= 4 && body.substr(0, 4) == std::string_view("wOF2", 4)) return "font/woff2";
  if (ends(".css")) return "text/css";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".html") || ends(".htm")) return "text/html";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/vnd.microsoft.icon";
  if (ends(".woff2")) return "font/woff2";
  return "text/html";
}

AssetServer::AssetServer(std::vector<AssetRef> table, std::string policy, std::vector<std::string> global_hashes)
    : table_(std::move(table)), policy_(std::move(policy)), hashes_(std::move(global_hashes)) {}

std::optional<std::string> AssetServer::load(std::string_view key) const {
  for (const auto& e : table_) {
    if (e.key == key) return brotli_decode(e.brotli);
  }
  return std::nullopt;
}

std::optional<Served> AssetServer::serve(std::string_view request_path) const {
  std::string_view p = request_path;
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_utf8(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = load(key);
    if (!body) continue;
    Served s;
    s.key = key;
    s.content_type = media_type(key, *body);
    s.body = std::move(*body);
    if (s.content_type == "text/html") s.csp = csp_with_hashes(policy_, hashes_);
    return s;
  }
  return std::nullopt;
}

}  // namespace zorv::shell
