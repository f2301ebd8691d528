#include "sniff.hpp"

#include "util.hpp"

#include <algorithm>
#include <cctype>

namespace zc {
namespace {

std::optional<Sniffed> sniff_tls(std::string_view d) {
  auto u8 = [&](size_t i) -> int { return i < d.size() ? static_cast<uint8_t>(d[i]) : -1; };
  auto u16 = [&](size_t i) -> int { return (u8(i) < 0 || u8(i + 1) < 0) ? -1 : (u8(i) << 8) | u8(i + 1); };
  if (u8(0) != 0x16 || u8(1) != 3) return std::nullopt;
  if (u8(5) != 1) return std::nullopt;  // ClientHello
  Sniffed s{"tls", ""};
  size_t p = 5 + 4 + 2 + 32;  // record header, handshake header, version, random
  if (u8(p) < 0) return s;
  p += 1 + u8(p);  // session id
  int cs = u16(p);
  if (cs < 0) return s;
  p += 2 + cs;
  if (u8(p) < 0) return s;
  p += 1 + u8(p);  // compression
  int ext_len = u16(p);
  if (ext_len < 0) return s;
  p += 2;
  size_t end = std::min(d.size(), p + ext_len);
  while (p + 4 <= end) {
    int type = u16(p), len = u16(p + 2);
    p += 4;
    if (type == 0 && len > 5) {  // server_name
      int name_len = u16(p + 3);
      if (u8(p + 2) == 0 && name_len > 0 && static_cast<size_t>(name_len) <= kMaxDomainLength &&
          p + 5 + name_len <= d.size()) {
        s.domain.assign(d.substr(p + 5, name_len));
        for (auto& c : s.domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      return s;
    }
    p += len;
  }
  return s;
}

std::optional<Sniffed> sniff_http(std::string_view d) {
  static const char* methods[] = {"GET ",     "POST ",  "HEAD ",    "PUT ",  "DELETE ",
                                  "OPTIONS ", "PATCH ", "CONNECT ", "TRACE "};
  bool ok = false;
  for (auto m : methods)
    if (d.substr(0, std::string_view(m).size()) == m) ok = true;
  if (!ok) return std::nullopt;
  Sniffed s{"http", ""};
  size_t p = d.find("\r\n");
  while (p != std::string_view::npos && p + 2 < d.size()) {
    size_t e = d.find("\r\n", p + 2);
    std::string_view line = d.substr(p + 2, e == std::string_view::npos ? std::string_view::npos : e - p - 2);
    if (line.empty()) break;
    if (line.size() > 5 && (line[0] == 'H' || line[0] == 'h') &&
        (line.substr(1, 4) == "ost:" || line.substr(1, 4) == "OST:")) {
      std::string_view v = line.substr(5);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      std::string h(v);
      if (!h.empty() && h.front() == '[') {
        auto b = h.find(']');
        h = h.substr(1, b == std::string::npos ? std::string::npos : b - 1);
      } else if (auto c = h.rfind(':'); c != std::string::npos) {
        h.resize(c);
      }
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (h.size() <= kMaxDomainLength) s.domain = h;
      break;
    }
    p = e;
  }
  return s;
}

std::optional<Sniffed> sniff_dns(std::string_view d) {
  if (d.size() < 2 + 12) return std::nullopt;
  size_t len = (static_cast<uint8_t>(d[0]) << 8) | static_cast<uint8_t>(d[1]);
  if (len < 12 || len > 4096) return std::nullopt;
  uint8_t flags = static_cast<uint8_t>(d[4]);
  if (flags & 0x80) return std::nullopt;                // a response
  if (((flags >> 3) & 0x0F) != 0) return std::nullopt;  // opcode QUERY only
  int qd = (static_cast<uint8_t>(d[6]) << 8) | static_cast<uint8_t>(d[7]);
  if (qd < 1) return std::nullopt;
  return Sniffed{"dns", ""};
}

}  // namespace

std::optional<Sniffed> sniff(std::string_view data, const std::vector<std::string>& allowed) {
  auto on = [&](const char* n) {
    return allowed.empty() || std::find(allowed.begin(), allowed.end(), n) != allowed.end();
  };
  if (on("tls"))
    if (auto s = sniff_tls(data)) return s;
  if (on("http"))
    if (auto s = sniff_http(data)) return s;
  if (on("dns"))
    if (auto s = sniff_dns(data)) return s;
  return std::nullopt;
}

}  // namespace zc
