#include "mock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <httplib.h>
#include <thread>

#include "ports.h"

namespace mockcp {

namespace {
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int bind_loopback(int port, bool do_listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (do_listen) ::listen(fd, 64);
  return fd;
}

int port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}
}  // namespace

std::optional<std::string> Recorded::header(const std::string& lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

struct Listener {
  std::string name;
  std::string scheme;
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int blackhole_fd = -1;
  bool raw = false;
  std::vector<Rule> rules;
  // For in_flight(): the HTTP(S) listening socket, the connections taken from
  // it, and those of them settled (request recorded, or closed without one).
  int listen_fd = -1;
  std::atomic<size_t> taken{0};
  std::atomic<size_t> settled{0};
  // Answers written out whole (httplib logs a request once its answer is sent).
  std::atomic<size_t> answered{0};
};

namespace {
// The connection this worker thread holds whose request is not recorded yet.
thread_local Listener* t_unsettled = nullptr;

// httplib's thread pool, counting the connections it is handed.
class CountingQueue final : public httplib::TaskQueue {
 public:
  explicit CountingQueue(Listener* l) : l_(l), pool_(CPPHTTPLIB_THREAD_POOL_COUNT) {}
  void enqueue(std::function<void()> fn) override {
    ++l_->taken;
    pool_.enqueue([l = l_, fn = std::move(fn)] {
      t_unsettled = l;
      fn();
      if (t_unsettled) ++l->settled;
      t_unsettled = nullptr;
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  Listener* l_;
  httplib::ThreadPool pool_;
};
}  // namespace

struct Server::Impl {
  std::string pki;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::unique_ptr<Listener>> listeners;
  std::vector<Recorded> log;
  std::function<void(const Recorded&)> observer;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  void handle(Listener* l, const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.listener = l->name;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(lower(k), v);
    r.body = req.body;
    r.peer = req.remote_addr;
    std::optional<Rule> rule;
    std::function<void(const Recorded&)> obs;
    {
      std::lock_guard lk(mu);
      r.at = now();
      log.push_back(r);
      if (t_unsettled == l) {
        ++l->settled;
        t_unsettled = nullptr;
      }
      obs = observer;
      for (auto& candidate : l->rules) {
        if (candidate.times == 0) continue;
        // HEAD is GET without the body (the client's egress test sends HEAD
        // to the 204 probe), so a GET rule answers both, as real servers do.
        const bool method_ok = candidate.method == "*" || candidate.method == req.method ||
                               (candidate.method == "GET" && req.method == "HEAD");
        if (!method_ok) continue;
        bool match =
            !candidate.path.empty() && candidate.path.back() == '*'
                ? req.path.compare(0, candidate.path.size() - 1, candidate.path, 0, candidate.path.size() - 1) == 0
                : req.path == candidate.path;
        if (!match) continue;
        if (candidate.times > 0) --candidate.times;
        rule = candidate;
        break;
      }
    }
    if (obs) obs(r);
    if (!rule) {
      res.status = 404;
      res.set_content("", "text/plain");
      return;
    }
    if (rule->delay_ms > 0 || rule->hang) {
      std::unique_lock lk(mu);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rule->delay_ms);
      if (rule->hang) cv.wait(lk, [&] { return stopping; });
      else cv.wait_until(lk, until, [&] { return stopping; });
      if (stopping && rule->hang) {
        res.status = 503;
        return;
      }
    }
    if (rule->gate) {
      std::unique_lock lk(mu);
      while (!stopping && !rule->gate->is_open()) cv.wait_for(lk, std::chrono::milliseconds(1));
      if (!rule->gate->is_open()) {
        res.status = 503;
        return;
      }
    }
    Reply reply = rule->handler ? rule->handler(r) : rule->reply;
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.break_off) {
      res.set_content_provider(reply.body.size(), reply.content_type,
                               [body = reply.body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // drops the connection
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               });
      return;
    }
    if (reply.pad_bytes > 0) {
      struct Pad {
        std::string head, tail;
        size_t left;
        int interval_ms;
        bool head_sent = false;
      };
      auto pad = std::make_shared<Pad>(Pad{reply.body, reply.tail, reply.pad_bytes, reply.pad_interval_ms});
      res.set_chunked_content_provider(reply.content_type, [pad, this](size_t, httplib::DataSink& sink) {
        static const std::string filler(16384, 'a');
        if (!pad->head_sent) {
          pad->head_sent = true;
          if (!pad->head.empty() && !sink.write(pad->head.data(), pad->head.size())) return false;
          return true;
        }
        if (pad->left > 0) {
          if (pad->interval_ms > 0) {
            std::unique_lock lk(mu);
            cv.wait_for(lk, std::chrono::milliseconds(pad->interval_ms), [&] { return stopping; });
            if (stopping) return false;
          }
          size_t n = std::min(pad->left, filler.size());
          pad->left -= n;
          return sink.write(filler.data(), n);
        }
        if (!pad->tail.empty()) sink.write(pad->tail.data(), pad->tail.size());
        sink.done();
        return true;
      });
      return;
    }
    if (reply.body_delay_ms > 0) {
      res.set_chunked_content_provider(
          reply.content_type, [body = reply.body, delay = reply.body_delay_ms](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            sink.write(body.data(), body.size());
            sink.done();
            return true;
          });
      return;
    }
    if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type);
  }

  Listener& add(const std::string& name, std::unique_ptr<httplib::Server> srv, const std::string& scheme, int port) {
    auto l = std::make_unique<Listener>();
    l->name = name;
    l->scheme = scheme;
    Listener* raw = l.get();
    srv->set_keep_alive_max_count(1);
    srv->set_read_timeout(5, 0);
    // httplib's default also sets SO_REUSEPORT, with which a second listener on
    // a fixed port (the demo's and a test's 18610, say) binds without error
    // and the kernel splits the connections between the two. Without it such
    // a bind fails here, and says which listener could not be had.
    srv->set_socket_options([raw](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      raw->listen_fd = sock;
    });
    srv->new_task_queue = [raw] { return new CountingQueue(raw); };
    srv->set_logger([raw](const httplib::Request&, const httplib::Response&) { ++raw->answered; });
    auto h = [this, raw](const httplib::Request& req, httplib::Response& res) { handle(raw, req, res); };
    srv->Get(".*", h);
    srv->Post(".*", h);
    srv->Put(".*", h);
    srv->Delete(".*", h);
    srv->Patch(".*", h);
    srv->Options(".*", h);
    if (port == 0) raw->port = srv->bind_to_any_port("127.0.0.1");
    else raw->port = srv->bind_to_port("127.0.0.1", port) ? port : -1;
    if (raw->port <= 0) throw std::runtime_error("mockcp: cannot bind listener " + name);
    raw->server = std::move(srv);
    raw->thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // httplib's stop() does nothing until the accept loop runs, so a listener
    // stopped right after it was added would keep its thread in accept().
    for (int i = 0; i < 5000 && !raw->server->is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lk(mu);
    listeners[name] = std::move(l);
    return *raw;
  }
};

Server::Server(std::string pki_dir) : impl_(std::make_unique<Impl>()) { impl_->pki = std::move(pki_dir); }

Server::~Server() { stop(); }

int Server::add_https(const std::string& name, const std::string& cert, int port) {
  auto crt = impl_->pki + "/" + cert + ".pem";
  auto key = impl_->pki + "/" + cert + ".key";
  auto srv = std::make_unique<httplib::SSLServer>(crt.c_str(), key.c_str());
  if (!srv->is_valid()) throw std::runtime_error("mockcp: cannot load " + crt);
  return impl_->add(name, std::move(srv), "https", port).port;
}

int Server::add_http(const std::string& name, int port) {
  return impl_->add(name, std::make_unique<httplib::Server>(), "http", port).port;
}

int Server::add_blackhole(const std::string& name, int port) {
  int fd = bind_loopback(port, true);
  if (fd < 0) throw std::runtime_error("mockcp: cannot bind blackhole " + name);
  auto l = std::make_unique<Listener>();
  l->name = name;
  l->scheme = "https";
  l->blackhole_fd = fd;
  l->port = port_of(fd);
  int p = l->port;
  std::lock_guard lk(impl_->mu);
  impl_->listeners[name] = std::move(l);
  return p;
}

int Server::add_raw_capture(const std::string& name) {
  int fd = bind_loopback(0, true);
  if (fd < 0) throw std::runtime_error("mockcp: cannot bind " + name);
  auto l = std::make_unique<Listener>();
  l->name = name;
  l->scheme = "http";
  l->blackhole_fd = fd;
  l->raw = true;
  l->port = port_of(fd);
  Listener* raw = l.get();
  Impl* impl = impl_.get();
  raw->thread = std::thread([raw, impl] {
    for (;;) {
      int c = ::accept(raw->blackhole_fd, nullptr, nullptr);
      if (c < 0) return;  // the listening socket was shut down
      // A client that connects and never sends (a hedged attempt that lost
      // the race) must not keep this thread, and the test's tear-down, forever.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      Recorded r;
      r.listener = raw->name;
      {
        std::lock_guard lk(impl->mu);
        r.at = impl->now();
      }
      size_t eol = head.find("\r\n");
      std::string first = head.substr(0, eol);
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      if (sp1 != std::string::npos && sp2 > sp1) {
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        if (q != std::string::npos) r.query = r.target.substr(q + 1);
      }
      size_t pos = eol == std::string::npos ? head.size() : eol + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos || e == pos) break;
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(v.begin());
          r.headers.emplace_back(lower(line.substr(0, colon)), v);
        }
        pos = e + 2;
      }
      {
        std::lock_guard lk(impl->mu);
        impl->log.push_back(r);
      }
      const char* answer = "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  int p = l->port;
  std::lock_guard lk(impl_->mu);
  impl_->listeners[name] = std::move(l);
  return p;
}

void Server::on(const std::string& listener, Rule rule) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->listeners.find(listener);
  if (it == impl_->listeners.end()) throw std::runtime_error("mockcp: no listener " + listener);
  it->second->rules.push_back(std::move(rule));
}

void Server::clear_rules(const std::string& listener) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->listeners.find(listener);
  if (it != impl_->listeners.end()) it->second->rules.clear();
}

std::string Server::base(const std::string& name) const {
  std::lock_guard lk(impl_->mu);
  const auto& l = impl_->listeners.at(name);
  return l->scheme + "://127.0.0.1:" + std::to_string(l->port);
}

int Server::port(const std::string& name) const {
  std::lock_guard lk(impl_->mu);
  return impl_->listeners.at(name)->port;
}

std::vector<Recorded> Server::requests(const std::string& listener) const {
  std::lock_guard lk(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->log)
    if (listener.empty() || r.listener == listener) out.push_back(r);
  return out;
}

size_t Server::answered(const std::string& listener) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->listeners.find(listener);
  return it == impl_->listeners.end() ? 0 : it->second->answered.load();
}

void Server::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

void Server::set_observer(std::function<void(const Recorded&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->observer = std::move(fn);
}

void Server::set_clock(std::function<std::chrono::steady_clock::time_point()> now) {
  std::lock_guard lk(impl_->mu);
  impl_->now = std::move(now);
}

size_t Server::in_flight() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [name, l] : impl_->listeners) {
    if (!l->server || l->listen_fd < 0) continue;
    // The queue before accept() first, then what was taken: a connection
    // handed over meanwhile is counted twice. One that accept() has returned
    // but not yet handed over is missed, so a caller looks more than once.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(l->listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) n += info.tcpi_unacked;
    n += l->taken.load() - l->settled.load();
  }
  return n;
}

void Server::stop() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& [name, l] : impl_->listeners) {
    if (l->server) l->server->stop();
    if (l->raw) ::shutdown(l->blackhole_fd, SHUT_RDWR);
    if (l->thread.joinable()) l->thread.join();
    if (l->blackhole_fd >= 0) ::close(l->blackhole_fd);
  }
}

int closed_port() { return zorv::testsupport::free_port(); }

bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace mockcp
