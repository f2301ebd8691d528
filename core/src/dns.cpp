#include "dns.hpp"

#include "log.hpp"

namespace zc {
namespace {

// Reads the question name; returns the offset after it, or 0 when malformed.
size_t read_qname(const std::string& m, size_t p, std::string& name) {
  while (p < m.size()) {
    uint8_t l = static_cast<uint8_t>(m[p]);
    if (l == 0) return p + 1;
    if (l & 0xC0) return 0;  // no compression in a question
    if (p + 1 + l > m.size()) return 0;
    if (!name.empty()) name.push_back('.');
    name.append(m, p + 1, l);
    p += 1 + l;
  }
  return 0;
}

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

awaitable<std::string> answer_dns_query(const std::string& q) {
  if (q.size() < 12) throw ProxyError("dns: short query");
  std::string name;
  size_t end = read_qname(q, 12, name);
  if (!end || end + 4 > q.size()) throw ProxyError("dns: malformed question");
  unsigned qtype = (static_cast<uint8_t>(q[end]) << 8) | static_cast<uint8_t>(q[end + 1]);
  std::string resp = q.substr(0, 2);
  unsigned rcode = 0;
  std::vector<asio::ip::address> addrs;
  if (qtype == 1 || qtype == 28) {
    DnsStrategy st = default_strategy();
    bool want_v4 = qtype == 1;
    if ((want_v4 && st == DnsStrategy::ipv6_only) || (!want_v4 && st == DnsStrategy::ipv4_only)) {
      // Answer empty: the strategy hides this family.
    } else {
      try {
        auto all = co_await resolve(name, want_v4 ? DnsStrategy::ipv4_only : DnsStrategy::ipv6_only);
        addrs = all;
      } catch (const std::system_error& e) {
        rcode = e.code() == asio::error::host_not_found ? 3 : 2;
      } catch (const std::exception&) {
        rcode = 0;
      }
    }
  } else {
    rcode = 4;  // not implemented for other record types
  }
  // Flags: response, recursion desired copied, recursion available.
  uint8_t rd = static_cast<uint8_t>(q[2]) & 0x01;
  resp.push_back(static_cast<char>(0x80 | rd));
  resp.push_back(static_cast<char>(0x80 | rcode));
  put16(resp, 1);
  put16(resp, static_cast<unsigned>(addrs.size()));
  put16(resp, 0);
  put16(resp, 0);
  resp.append(q, 12, end + 4 - 12);
  for (auto& a : addrs) {
    put16(resp, 0xC00C);  // pointer to the question name
    put16(resp, qtype);
    put16(resp, 1);
    resp.append("\x00\x00\x00\x3c", 4);  // TTL 60 s
    if (a.is_v4()) {
      put16(resp, 4);
      auto b = a.to_v4().to_bytes();
      resp.append(reinterpret_cast<const char*>(b.data()), 4);
    } else {
      put16(resp, 16);
      auto b = a.to_v6().to_bytes();
      resp.append(reinterpret_cast<const char*>(b.data()), 16);
    }
  }
  co_return resp;
}

awaitable<void> serve_dns_tcp(Stream& client, std::string buf) {
  char tmp[4096];
  for (;;) {
    while (buf.size() < 2) {
      size_t n = co_await client.read(asio::buffer(tmp));
      if (n == 0) co_return;
      buf.append(tmp, n);
    }
    size_t len = (static_cast<uint8_t>(buf[0]) << 8) | static_cast<uint8_t>(buf[1]);
    while (buf.size() < 2 + len) {
      size_t n = co_await client.read(asio::buffer(tmp));
      if (n == 0) co_return;
      buf.append(tmp, n);
    }
    std::string q = buf.substr(2, len);
    buf.erase(0, 2 + len);
    std::string a = co_await answer_dns_query(q);
    std::string out;
    put16(out, static_cast<unsigned>(a.size()));
    out += a;
    co_await client.write(asio::buffer(out));
  }
}

}  // namespace zc
