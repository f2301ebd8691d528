#include "local_servers.hpp"

#include <algorithm>
#include <atomic>

namespace zc {
namespace {
std::atomic<bool> g_refuse{false};
}

void set_refuse_local_servers(bool on) { g_refuse = on; }
bool refuse_local_servers() { return g_refuse; }

namespace {
const char* v4_kind(uint32_t v) {
  if ((v >> 24) == 127) return "loopback";
  if ((v >> 24) == 0) return "unspecified";
  if ((v >> 16) == 0xA9FE) return "link-local";
  return nullptr;
}
}  // namespace

const char* local_address_kind(const asio::ip::address& a) {
  if (a.is_v4()) return v4_kind(a.to_v4().to_uint());
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return "loopback";
  if (v6.is_unspecified()) return "unspecified";
  if (v6.is_link_local()) return "link-local";
  // ::ffff:a.b.c.d, and the old ::a.b.c.d, reach the v4 address a.b.c.d on this system.
  auto b = v6.to_bytes();
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto c) { return c == 0; }) &&
                ((b[10] == 0xFF && b[11] == 0xFF) || (b[10] == 0 && b[11] == 0));
  if (mapped) return v4_kind(uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15]);
  return nullptr;
}

std::vector<asio::ip::address> usable_server_addresses(const std::string& host, std::vector<asio::ip::address> addrs) {
  if (!refuse_local_servers()) return addrs;
  const char* kind = nullptr;
  asio::ip::address first;
  auto local = [&](const asio::ip::address& a) {
    const char* k = local_address_kind(a);
    if (k && !kind) {
      kind = k;
      first = a;
    }
    return k != nullptr;
  };
  addrs.erase(std::remove_if(addrs.begin(), addrs.end(), local), addrs.end());
  if (addrs.empty() && kind) {
    std::string what = cat(kind[0] == 'u' ? "an " : "a ", kind, " address");
    const char* why = ": refused, a line must not lead to this machine's own services";
    if (Target::make(host, 0).ip) throw ProxyError(cat("server ", host, " is ", what, why));
    throw ProxyError(cat("server ", quote(host), " resolves to ", what, " (", first.to_string(), ")", why));
  }
  return addrs;
}

}  // namespace zc
