// The pure half of HTTP proxying: request heads and body framing parsed from text, with
// no I/O, so that the inbound's parsers and their fuzz target can use them alone.
#include "http_parse.hpp"

namespace zc {

bool starts_with_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

bool has_control_char(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// 2^62: far beyond any real body, and `size + 2` cannot wrap.
constexpr uint64_t kMaxBodyLength = uint64_t{1} << 62;

std::optional<uint64_t> parse_content_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > kMaxBodyLength) return std::nullopt;
  return n;
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  uint64_t n = 0;
  size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    char c = line[digits];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    if (digits == 16) return std::nullopt;
    n = n * 16 + static_cast<uint64_t>(d);
  }
  if (digits == 0 || n > kMaxBodyLength) return std::nullopt;
  auto rest = line.substr(digits);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') return std::nullopt;
  return n;
}

std::optional<ForwardRequest> parse_forward_request(const std::string& head) {
  auto eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  auto s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return std::nullopt;
  ForwardRequest r;
  r.method = line.substr(0, s1);
  std::string target = line.substr(s1 + 1, s2 - s1 - 1), version = line.substr(s2 + 1);
  if (!starts_with_nocase(target, "http://")) return std::nullopt;
  std::string after = target.substr(7);
  auto ps = after.find_first_of("/?");
  std::string authority = after.substr(0, ps);
  std::string path = ps == std::string::npos ? "/" : after.substr(ps);
  if (path[0] == '?') path = "/" + path;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  auto t = parse_host_port(authority, 80);
  if (!t || has_control_char(t->host)) return std::nullopt;
  r.dest = *t;
  r.client_close = version == "HTTP/1.0";
  std::string out = r.method + " " + path + " " + version + "\r\n";
  bool has_host = false;
  int lengths = 0;
  std::vector<size_t> length_lines;  // where each Content-Length line starts in `out`
  for (const std::string& h : header_lines(head)) {
    if (starts_with_nocase(h, "connection:") || starts_with_nocase(h, "proxy-connection:")) {
      std::string v = lower(header_value(h));
      if (v.find("close") != std::string::npos) r.client_close = true;
      if (v.find("keep-alive") != std::string::npos) r.client_close = false;
      if (v.find("upgrade") != std::string::npos) r.upgrade = true;
      if (r.upgrade && starts_with_nocase(h, "connection:")) out += h + "\r\n";
      continue;
    }
    if (starts_with_nocase(h, "proxy-authorization:") || starts_with_nocase(h, "keep-alive:")) continue;
    if (starts_with_nocase(h, "expect:")) {
      // We answer "100 Continue" ourselves: the body then flows without a round trip.
      if (lower(header_value(h)) == "100-continue") r.expect_continue = true;
      continue;
    }
    if (starts_with_nocase(h, "transfer-encoding:") && lower(header_value(h)).find("chunked") != std::string::npos)
      r.chunked = true;
    if (starts_with_nocase(h, "content-length:")) {
      auto n = parse_content_length(header_value(h));
      if (!n || (lengths++ > 0 && *n != r.length)) return std::nullopt;
      r.length = *n;
      length_lines.push_back(out.size());
    }
    if (starts_with_nocase(h, "host:")) has_host = true;
    out += h + "\r\n";
  }
  if (r.chunked) {
    // Transfer coding wins over a length; the length must not travel on.
    for (auto it = length_lines.rbegin(); it != length_lines.rend(); ++it)
      out.erase(*it, out.find("\r\n", *it) + 2 - *it);
    r.length = 0;
  }
  if (!has_host) out += "Host: " + authority + "\r\n";
  out += "\r\n";
  r.head = std::move(out);
  return r;
}

}  // namespace zc
