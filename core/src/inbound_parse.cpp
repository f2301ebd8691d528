#include "inbound_parse.hpp"

namespace zc {
namespace {

const std::string kSocks5CmdUnsupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kSocks5BadAddrType("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kSocks5Failure("\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kSocks4Refused("\x00\x5B\x00\x00\x00\x00\x00\x00", 8);
const std::string kHttp400 = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

uint8_t byte(std::string_view in, size_t i) { return static_cast<uint8_t>(in[i]); }
uint16_t port_at(std::string_view in, size_t i) { return static_cast<uint16_t>((byte(in, i) << 8) | byte(in, i + 1)); }

// SOCKS4 user ids and 4a names end with NUL; longer than this is no client of ours.
constexpr size_t kSocks4Field = 256;

}  // namespace

HeadParse parse_socks5_greeting(std::string_view in) {
  if (in.size() < 2) return HeadParse::more();
  size_t n = byte(in, 1);
  if (in.size() < 2 + n) return HeadParse::more();
  for (size_t i = 0; i < n; ++i)
    if (byte(in, 2 + i) == 0) return HeadParse::ok(2 + n, std::string("\x05\x00", 2));
  return HeadParse::fail("socks5: client offers no method without authentication", std::string("\x05\xFF", 2));
}

HeadParse parse_socks5_request(std::string_view in, Target& dest) {
  if (in.size() < 4) return HeadParse::more();
  if (byte(in, 0) != 5) return HeadParse::fail("socks5: bad request version");
  if (byte(in, 1) != 1)
    return HeadParse::fail(cat("socks5: command ", int(byte(in, 1)), " is not supported"), kSocks5CmdUnsupported);
  switch (byte(in, 3)) {
    case 1: {
      if (in.size() < 10) return HeadParse::more();
      asio::ip::address_v4::bytes_type a;
      std::memcpy(a.data(), in.data() + 4, 4);
      dest = Target::from_ip(asio::ip::address_v4(a), port_at(in, 8));
      return HeadParse::ok(10);
    }
    case 4: {
      if (in.size() < 22) return HeadParse::more();
      asio::ip::address_v6::bytes_type a;
      std::memcpy(a.data(), in.data() + 4, 16);
      dest = Target::from_ip(asio::ip::address_v6(a), port_at(in, 20));
      return HeadParse::ok(22);
    }
    case 3: {
      if (in.size() < 5) return HeadParse::more();
      size_t l = byte(in, 4);
      if (in.size() < 5 + l + 2) return HeadParse::more();
      std::string_view name = in.substr(5, l);
      if (has_control_char(name)) return HeadParse::fail("socks5: control character in the host name", kSocks5Failure);
      dest = Target::make(std::string(name), port_at(in, 5 + l));
      return HeadParse::ok(5 + l + 2);
    }
    default:
      return HeadParse::fail("socks5: bad address type", kSocks5BadAddrType);
  }
}

HeadParse parse_socks4_request(std::string_view in, Target& dest) {
  if (in.size() < 8) return HeadParse::more();
  if (byte(in, 1) != 1) return HeadParse::fail("socks4: only CONNECT is supported", kSocks4Refused);
  // A NUL-terminated field starting at `at`: its end, or npos while incomplete.
  auto field_end = [&](size_t at, size_t& end) -> bool {
    size_t z = in.find('\0', at);
    if (z == std::string_view::npos) {
      if (in.size() - at > kSocks4Field) return false;
      end = std::string_view::npos;
      return true;
    }
    if (z - at > kSocks4Field) return false;
    end = z;
    return true;
  };
  size_t user_end = 0;
  if (!field_end(8, user_end)) return HeadParse::fail("socks4: field too long");
  if (user_end == std::string_view::npos) return HeadParse::more();
  uint16_t port = port_at(in, 2);
  if (byte(in, 4) == 0 && byte(in, 5) == 0 && byte(in, 6) == 0 && byte(in, 7) != 0) {
    size_t host_end = 0;
    if (!field_end(user_end + 1, host_end)) return HeadParse::fail("socks4: field too long");
    if (host_end == std::string_view::npos) return HeadParse::more();
    std::string_view name = in.substr(user_end + 1, host_end - user_end - 1);
    if (has_control_char(name)) return HeadParse::fail("socks4: control character in the host name", kSocks4Refused);
    dest = Target::make(std::string(name), port);
    return HeadParse::ok(host_end + 1);
  }
  dest = Target::from_ip(asio::ip::address_v4({byte(in, 4), byte(in, 5), byte(in, 6), byte(in, 7)}), port);
  return HeadParse::ok(user_end + 1);
}

HeadParse parse_http_proxy_request(std::string_view in, HttpProxyRequest& out, size_t limit) {
  auto e = in.find("\r\n\r\n");
  if (e == std::string_view::npos) {
    if (in.size() > limit) return HeadParse::fail("HTTP header too large");
    return HeadParse::more();
  }
  std::string head(in.substr(0, e + 4));
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  auto s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return HeadParse::fail("http: malformed request line", kHttp400);
  std::string_view method = line.substr(0, s1), target = line.substr(s1 + 1, s2 - s1 - 1);
  out.fwd.reset();
  if (method == "CONNECT") {
    auto t = parse_host_port(target, 443);
    if (!t || has_control_char(t->host)) return HeadParse::fail("http: bad CONNECT target", kHttp400);
    out.dest = *t;
    return HeadParse::ok(head.size());
  }
  auto fwd = parse_forward_request(head);
  if (!fwd) return HeadParse::fail("http: not a proxy request: " + std::string(target.substr(0, 64)), kHttp400);
  out.dest = fwd->dest;
  out.fwd = std::move(fwd);
  return HeadParse::ok(head.size());
}

}  // namespace zc
