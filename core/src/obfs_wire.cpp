#include "obfs_wire.hpp"

#include <cstring>

#include "http_parse.hpp"
#include "ss_aead.hpp"

namespace zc {
namespace {

constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxRecord = 16384;  // what TLS allows a record to carry

void put16(std::string& s, size_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  ss_salt(reinterpret_cast<uint8_t*>(s.data()), n);
  return s;
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(t[(v >> k) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

std::string obfs_http_request(const ObfsConfig& c, size_t content_length) {
  return cat("GET ", c.uri, " HTTP/1.1\r\nHost: ", c.host, c.port == 80 ? "" : cat(":", c.port),
             "\r\nUser-Agent: curl/7.", 20 + uint8_t(random_bytes(1)[0]) % 60, ".", uint8_t(random_bytes(1)[0]) % 10,
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ", base64(random_bytes(16)),
             "\r\nContent-Length: ", content_length, "\r\n\r\n");
}

void obfs_append_records(std::string& out, const char* p, size_t n) {
  while (n > 0) {
    size_t c = std::min(n, kMaxRecord);
    out += "\x17\x03\x03";
    put16(out, c);
    out.append(p, c);
    p += c;
    n -= c;
  }
}

std::string obfs_client_hello(const std::string& host, const char* ticket, size_t n) {
  static const uint8_t suites[] = {0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b,
                                   0xc0, 0x2f, 0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27,
                                   0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33,
                                   0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
  // Point formats, groups, signature algorithms, encrypt-then-MAC, extended master secret.
  static const uint8_t tail[] = {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02, 0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08,
                                 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18, 0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e,
                                 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01,
                                 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02,
                                 0x02, 0x03, 0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
  std::string ext;
  ext.append("\x00\x23", 2);
  put16(ext, n);
  ext.append(ticket, n);
  ext.append("\x00\x00", 2);
  put16(ext, host.size() + 5);
  put16(ext, host.size() + 3);
  ext.push_back(0);
  put16(ext, host.size());
  ext += host;
  ext.append(reinterpret_cast<const char*>(tail), sizeof tail);

  std::string body("\x03\x03", 2);
  uint32_t now = static_cast<uint32_t>(unix_now());
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<char>(now >> (8 * i)));
  body += random_bytes(28);
  body.push_back(32);
  body += random_bytes(32);
  put16(body, sizeof suites);
  body.append(reinterpret_cast<const char*>(suites), sizeof suites);
  body.append("\x01\x00", 2);
  put16(body, ext.size());
  body += ext;

  std::string rec("\x16\x03\x01", 3);
  put16(rec, body.size() + 4);
  rec.push_back(1);
  rec.push_back(0);
  put16(rec, body.size());
  rec += body;
  return rec;
}

namespace {

size_t get16(std::string_view s, size_t at) { return size_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }

}  // namespace

std::optional<ObfsConfig> ObfsConfig::parse(const std::string& plugin, const std::string& opts,
                                            const std::string& server, uint16_t port) {
  if (plugin != "obfs-local") return std::nullopt;
  ObfsConfig c;
  c.host = server;
  c.port = port;
  std::string mode;
  for (size_t at = 0; at <= opts.size();) {
    size_t semi = opts.find(';', at);
    if (semi == std::string::npos) semi = opts.size();
    std::string item = opts.substr(at, semi - at);
    at = semi + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string k = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (k == "obfs") {
      mode = v;
    } else if (k == "obfs-host") {
      c.host = v;
    } else if (k == "obfs-uri") {
      c.uri = v;
    } else {
      throw ConfigError(cat("obfs-local option ", quote(k), " is not supported"));
    }
  }
  if (mode == "tls") {
    c.tls = true;
  } else if (mode != "http") {
    throw ConfigError(cat("obfs-local: obfs ", quote(mode), " is not http or tls"));
  }
  if (c.host.empty() || c.host.size() > kMaxDomainLength || has_control_char(c.host) ||
      c.host.find_first_of(" \r\n") != std::string::npos)
    throw ConfigError("obfs-local: obfs-host is not a host name");
  if (c.uri.empty() || c.uri[0] != '/' || c.uri.find_first_of(" \r\n") != std::string::npos || has_control_char(c.uri))
    throw ConfigError("obfs-local: obfs-uri is not a path");
  return c;
}

ObfsParse obfs_http_answer(std::string_view in) {
  ObfsParse r;
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (in.size() > kMaxHead) r.error = "obfs http: answer head too long";
    return r;
  }
  std::string_view status = in.substr(0, in.find("\r\n"));
  if (status.substr(0, 13) != "HTTP/1.1 101 ") {
    std::string shown(status.substr(0, 64));
    for (char& ch : shown)
      if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
    r.error = cat("obfs http: server answered ", quote(shown));
    return r;
  }
  r.consumed = end + 4;
  return r;
}

ObfsParse obfs_tls_server_hello(std::string_view in) {
  ObfsParse r;
  if (in.size() < 6) return r;
  if (in[0] != 0x16 || in[1] != 0x03 || in[5] != 0x02) {
    r.error = "obfs tls: the answer is not a ServerHello";
    return r;
  }
  size_t hello = 5 + get16(in, 3);
  if (hello > 5 + 512) {
    r.error = cat("obfs tls: ServerHello of ", hello, " bytes");
    return r;
  }
  if (in.size() < hello + 6) return r;
  if (in[hello] != 0x14 || get16(in, hello + 3) != 1) {
    r.error = "obfs tls: no ChangeCipherSpec after the ServerHello";
    return r;
  }
  r.consumed = hello + 6;
  return r;
}

ObfsParse obfs_tls_record(std::string_view in, bool first, size_t& len) {
  ObfsParse r;
  if (in.size() < 5) return r;
  // The first data comes in the record where a TLS server's Finished would be.
  if (!(in[0] == 0x17 || (first && in[0] == 0x16)) || in[1] != 0x03 || in[2] != 0x03) {
    r.error = cat("obfs tls: record of type ", int(uint8_t(in[0])), " where application data belongs");
    return r;
  }
  len = get16(in, 3);
  if (len > kMaxRecord + 2048) {
    r.error = cat("obfs tls: record of ", len, " bytes");
    len = 0;
    return r;
  }
  r.consumed = 5;
  return r;
}

}  // namespace zc
