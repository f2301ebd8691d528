// Load for the core benchmark: an HTTP origin, and clients that reach it through a
// SOCKS5 or HTTP CONNECT proxy with a new connection per request (connection rate),
// with long downloads (bulk), or that hold many idle tunnels open (memory). Python's
// own sockets would be slower than the proxies they measure, hence this small tool.
//
//   loadgen origin                       prints its port, serves until killed
//   loadgen rate  KIND PROXY ORIGIN COUNT CONC
//   loadgen bulk  KIND PROXY ORIGIN BYTES CONC
//   loadgen idle  KIND PROXY ORIGIN N    opens N tunnels, prints "open", closes them
//                                        when a line arrives on stdin, prints "closed"
// KIND is socks5, http (CONNECT) or none. Each client prints one JSON line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;

// ---- origin -----------------------------------------------------------------------

const std::string& zeros() {
  static const std::string z(1 << 20, 'x');
  return z;
}

asio::awaitable<void> serve(tcp::socket s) {
  std::string buf;
  try {
    for (;;) {
      size_t n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      // "/small" 1 KiB and close; "/hold" 1 KiB and keep the connection; "/blob/N" N bytes.
      bool close = head.find("Connection: close") != std::string::npos;
      size_t len = 1024;
      auto p = head.find(" /blob/");
      if (p != std::string::npos) len = std::stoull(head.substr(p + 7));
      std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\n" +
                      (close ? "Connection: close\r\n" : "") + "\r\n";
      if (len <= 4096) {
        h.append(zeros(), 0, len);
        co_await asio::async_write(s, asio::buffer(h), asio::use_awaitable);
      } else {
        co_await asio::async_write(s, asio::buffer(h), asio::use_awaitable);
        while (len > 0) {
          size_t c = std::min(len, zeros().size());
          co_await asio::async_write(s, asio::buffer(zeros().data(), c), asio::use_awaitable);
          len -= c;
        }
      }
      if (close) {
        std::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  } catch (const std::exception&) {
  }
}

int origin() {
  const int threads = 2;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<tcp::acceptor> accs;
  uint16_t port = 0;
  for (int i = 0; i < threads; ++i) {
    ctxs.push_back(std::make_unique<asio::io_context>(1));
    tcp::acceptor a(*ctxs.back());
    a.open(tcp::v4());
    int one = 1;
    ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    a.listen(4096);
    port = a.local_endpoint().port();
    accs.push_back(std::move(a));
  }
  for (int i = 0; i < threads; ++i) {
    asio::co_spawn(
        *ctxs[i],
        [&a = accs[i]]() -> asio::awaitable<void> {
          for (;;) {
            auto s = co_await a.async_accept(asio::use_awaitable);
            s.set_option(tcp::no_delay(true));
            asio::co_spawn(a.get_executor(), serve(std::move(s)), asio::detached);
          }
        },
        asio::detached);
  }
  std::printf("%u\n", port);
  std::fflush(stdout);
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; ++i) ts.emplace_back([c = ctxs[i].get()] { c->run(); });
  ctxs[0]->run();
  return 0;
}

// ---- clients ----------------------------------------------------------------------

struct Fail : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void write_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) throw Fail("send");
    c += w, n -= static_cast<size_t>(w);
  }
}

void read_exact(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) throw Fail("recv");
    c += r, n -= static_cast<size_t>(r);
  }
}

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw Fail("connect");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads an HTTP head into `buf`; returns its length (the body may have begun after it).
size_t read_head(int fd, std::string& buf) {
  char tmp[4096];
  for (;;) {
    auto e = buf.find("\r\n\r\n");
    if (e != std::string::npos) return e + 4;
    if (buf.size() > 65536) throw Fail("head too long");
    ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
    if (r <= 0) throw Fail("recv head");
    buf.append(tmp, static_cast<size_t>(r));
  }
}

struct Client {
  std::string kind;
  uint16_t proxy = 0, origin = 0;

  // A tunnel to the origin, opened the way curl opens one: each step waits for its answer.
  int tunnel() const {
    if (kind == "none") return dial(origin);
    int fd = dial(proxy);
    try {
      if (kind == "socks5") {
        write_all(fd, "\x05\x01\x00", 3);
        uint8_t r[10];
        read_exact(fd, r, 2);
        if (r[0] != 5 || r[1] != 0) throw Fail("socks5 method");
        uint8_t req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(origin >> 8), static_cast<uint8_t>(origin)};
        write_all(fd, req, sizeof req);
        read_exact(fd, r, 10);
        if (r[1] != 0) throw Fail("socks5 refused");
      } else {
        std::string hp = "127.0.0.1:" + std::to_string(origin);
        std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n";
        write_all(fd, req.data(), req.size());
        std::string buf;
        size_t h = read_head(fd, buf);
        if (buf.compare(0, 12, "HTTP/1.1 200") != 0 && buf.compare(0, 12, "HTTP/1.0 200") != 0)
          throw Fail("connect refused");
        if (buf.size() != h) throw Fail("bytes after CONNECT answer");
      }
    } catch (...) {
      ::close(fd);
      throw;
    }
    return fd;
  }

  // One GET; returns the body length read.
  static size_t get(int fd, const std::string& path, bool close, std::vector<char>& sink) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: origin\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
    write_all(fd, req.data(), req.size());
    std::string buf;
    size_t h = read_head(fd, buf);
    auto p = buf.find("Content-Length: ");
    if (p == std::string::npos) throw Fail("no length");
    size_t len = std::stoull(buf.substr(p + 16));
    size_t have = buf.size() - h;
    while (have < len) {
      ssize_t r = ::recv(fd, sink.data(), std::min(sink.size(), len - have), 0);
      if (r <= 0) throw Fail("recv body");
      have += static_cast<size_t>(r);
    }
    return len;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run_parallel(const Client& c, size_t count, size_t conc, size_t bytes) {
  std::atomic<long> left{static_cast<long>(count)};
  std::atomic<size_t> errors{0}, moved{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (size_t i = 0; i < conc; ++i) {
    ts.emplace_back([&] {
      std::vector<char> sink(256 * 1024);
      std::string path = bytes ? "/blob/" + std::to_string(bytes) : "/small";
      while (left.fetch_sub(1) > 0) {
        int fd = -1;
        try {
          fd = c.tunnel();
          moved += Client::get(fd, path, true, sink);
        } catch (const std::exception&) {
          ++errors;
        }
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  double s = seconds_since(t0);
  std::printf("{\"seconds\": %.6f, \"count\": %zu, \"errors\": %zu, \"bytes\": %zu}\n", s, count, errors.load(),
              moved.load());
  return errors ? 2 : 0;
}

int idle(const Client& c, size_t n) {
  std::vector<int> fds;
  std::vector<char> sink(4096);
  size_t errors = 0;
  for (size_t i = 0; i < n; ++i) {
    try {
      int fd = c.tunnel();
      fds.push_back(fd);
      Client::get(fd, "/hold", false, sink);
    } catch (const std::exception&) {
      ++errors;
    }
  }
  std::printf("open %zu %zu\n", fds.size(), errors);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (int fd : fds) ::close(fd);
  std::printf("closed\n");
  std::fflush(stdout);
  return errors ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "origin") return origin();
  if (argc < 7) {
    std::fprintf(stderr, "usage: loadgen origin | rate|bulk|idle KIND PROXY ORIGIN N CONC\n");
    return 1;
  }
  Client c{argv[2], static_cast<uint16_t>(std::stoi(argv[3])), static_cast<uint16_t>(std::stoi(argv[4]))};
  size_t n = std::stoull(argv[5]), conc = std::stoull(argv[6]);
  if (mode == "rate") return run_parallel(c, n, conc, 0);
  if (mode == "bulk") return run_parallel(c, conc, conc, n / conc);
  if (mode == "idle") return idle(c, n);
  return 1;
}
