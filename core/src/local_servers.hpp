// Lines whose server is this machine itself. A hostile subscription can aim a line (its
// server, a direct line's override_address) at a name its own DNS points at 127.0.0.1 or
// 169.254.169.254: the user's chosen domains would then reach services that listen only
// locally, their answers shown under the remote name. The app sets aside the lines whose
// fields are such addresses in writing; only the core, after resolving, sees the names.
// The app's default deployment starts the core with --refuse-local-servers; by hand, in
// the tests and in the loopback deployment lines on this machine are carried as ever.
#pragma once
#include <string>
#include <vector>

#include "util.hpp"

namespace zc {

void set_refuse_local_servers(bool on);
bool refuse_local_servers();

// "loopback", "unspecified", "link-local" (a v4-mapped v6 address as its v4 one), or
// nullptr for an address elsewhere.
const char* local_address_kind(const asio::ip::address& a);

// The addresses of a line's server `host` that may be dialled: all of them unless
// refusing is on, else those not on this machine. When none is left, throws ProxyError
// with the reason ("server \"h\" resolves to a loopback address (127.0.0.1): refused, ...").
std::vector<asio::ip::address> usable_server_addresses(const std::string& host, std::vector<asio::ip::address> addrs);

}  // namespace zc
