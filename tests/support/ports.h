#pragma once
// Loopback ports for the servers a test starts (and for addresses that must
// refuse), that no other test can be handed: the C++ side of tests/ports.py,
// with the same blocks and the same claims, so the Python and C++ tests that
// run side by side never share a port.
//
// A port read from bind(0) and closed again is free only for that moment: the
// kernel hands the same ephemeral ports to every socket on the machine, so
// another test's bind(0) or outgoing connection could take it before our server
// binds it, or start listening on an address that should refuse. Instead each
// test process claims a block of ports outside the ephemeral range with a bound
// socket of the abstract unix namespace named after the block (of the network
// namespace, as the ports are; let go by the kernel when the process ends) and
// hands out ports from it, skipping any port still bound or in TIME_WAIT.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorv::testsupport {

namespace ports_detail {

constexpr int kFloor = 20000;  // the fixed ports of the deployment and the tests all lie below
constexpr int kBlock = 64;

inline bool claim(int start) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "zorv-test-ports-" + std::to_string(start);
  name.copy(a.sun_path + 1, sizeof a.sun_path - 2);  // sun_path[0] == 0: the abstract namespace
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // kept open for the process's life: that is the claim
}

inline bool bindable(int port) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

struct State {
  std::mutex mu;
  std::vector<int> claimed;
  int next = 0, end = 0;
};

inline State& state() {
  static State s;
  return s;
}

inline void claim_block(State& s) {
  int lo = 32768, hi = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  std::vector<int> starts;
  for (int p = kFloor; p + kBlock <= 65536; p += kBlock)
    if (p + kBlock <= lo || p > hi) starts.push_back(p);
  if (starts.empty()) throw std::runtime_error("no loopback ports outside the ephemeral range");
  // Tests starting together try different blocks first.
  size_t first = static_cast<size_t>(::getpid()) % starts.size();
  for (size_t i = 0; i < starts.size(); ++i) {
    int start = starts[(first + i) % starts.size()];
    bool mine = false;
    for (int c : s.claimed) mine = mine || c == start;
    if (mine || !claim(start)) continue;
    s.claimed.push_back(start);
    s.next = start;
    s.end = start + kBlock;
    return;
  }
  throw std::runtime_error("every block of test ports is held by a running test");
}

}  // namespace ports_detail

// A loopback port (TCP and UDP) nothing listens on, that stays this process's own.
inline uint16_t free_port() {
  auto& s = ports_detail::state();
  std::lock_guard lk(s.mu);
  for (;;) {
    if (s.next == s.end) ports_detail::claim_block(s);
    int port = s.next++;
    if (ports_detail::bindable(port)) return static_cast<uint16_t>(port);
  }
}

}  // namespace zorv::testsupport
