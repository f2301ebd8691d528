#pragma once
// A loopback TCP server that answers each connection with canned bytes, for
// tests of the code that makes HTTP requests (the transport, the probes). It
// stands in for origins, for proxies (a proxied request is a request with an
// absolute URL) and for peers that are no HTTP servers at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"

namespace zorv::testsupport {

class CannedServer {
 public:
  enum class Mode {
    Answer,      // read the request head, answer, close
    SpeakFirst,  // answer at once without reading (a peer that is no HTTP server)
    Silent,      // read the request head, never answer, keep the connection open
    Hold,        // read the request head, answer, keep the connection open (a body that never ends)
  };

  explicit CannedServer(std::string answer, Mode mode = Mode::Answer)
      : CannedServer(std::vector<std::string>{std::move(answer)}, mode) {}
  // One answer per connection in turn; the last one repeats.
  explicit CannedServer(std::vector<std::string> answers, Mode mode = Mode::Answer)
      : answers_(std::move(answers)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + origin(); }
  // Every request head read so far, in arrival order (empty ones for SpeakFirst).
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t request_count() {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  std::string last_request() {
    std::lock_guard lk(mu_);
    return requests_.empty() ? std::string() : requests_.back();
  }

 private:
  void serve() {
    for (size_t served = 0;; ++served) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      std::string req;
      char buf[4096];
      while (mode_ != Mode::SpeakFirst && req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      if (mode_ == Mode::Silent) {
        held_.push_back(c);
        continue;
      }
      const std::string& answer = answers_[std::min(served, answers_.size() - 1)];
      (void)!::write(c, answer.data(), answer.size());
      if (mode_ == Mode::Hold) {
        held_.push_back(c);
        continue;
      }
      if (mode_ == Mode::SpeakFirst) {
        // Let the peer read the answer before the connection goes.
        ::shutdown(c, SHUT_WR);
        while (::read(c, buf, sizeof buf) > 0) {
        }
      }
      ::close(c);
    }
  }

  std::vector<std::string> answers_;
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // only the serving thread touches it until the destructor joins
  std::thread thread_;
};

// A loopback port that nothing listens on, and that no other test is handed.
inline uint16_t closed_port() { return free_port(); }

}  // namespace zorv::testsupport
