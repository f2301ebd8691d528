#include "singbox/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "base/fs.h"

namespace zorv::singbox {

namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

// A bare name is looked up in PATH here, before the fork: the child may only
// make async-signal-safe calls, and execvp's search is not one of them.
std::optional<std::string> resolve_program(const std::string& exe) {
  if (exe.find('/') != std::string::npos) return exe;
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + exe;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct ForkRequest {
  std::string path;
  std::vector<std::string> argv;             // argv[0] included
  int in_fd = -1, out_fd = -1, err_fd = -1;  // the child's ends
  std::promise<Result<pid_t>> done;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_after_fork(const char* path, char* const* argv, int in_fd, int out_fd, int err_fd,
                                   int report_fd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died between fork and prctl; then nobody would kill us.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);
  // Nothing else of ours (sockets, other children's pipes) leaks into the
  // child; the report pipe is close-on-exec already and closes with the exec.
  if (::syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  (void)report_fd;
  ::execv(path, argv);
  int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

Result<pid_t> do_fork(ForkRequest& req) {
  std::vector<char*> argv;
  for (auto& a : req.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error(fs::os_error_text(errno));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error(fs::os_error_text(err));
  }
  if (pid == 0) child_after_fork(req.path.c_str(), argv.data(), req.in_fd, req.out_fd, req.err_fd, report[1], parent);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    // exec failed: the child is gone already, reap it.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Error(fs::os_error_text(child_errno));
  }
  return pid;
}

class Launcher {
 public:
  Launcher() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "zorv-launch");
      for (;;) {
        ForkRequest* req;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [this] { return !queue_.empty(); });
          req = queue_.front();
          queue_.pop_front();
        }
        req->done.set_value(do_fork(*req));
      }
    }).detach();
  }
  Result<pid_t> fork_exec(ForkRequest& req) {
    auto fut = req.done.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.push_back(&req);
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ForkRequest*> queue_;
};

Launcher& launcher() {
  // Never destroyed: its thread must outlive every child it forked.
  static Launcher* l = new Launcher();
  return *l;
}

void read_pipes(int out_fd, int err_fd, std::shared_ptr<ChildProcess> child, std::shared_ptr<EventChannel> events) {
  pthread_setname_np(pthread_self(), "zorv-pipes");
  struct Stream {
    int fd;
    ProcessEvent::Kind kind;
    std::string buf;
  } streams[2] = {{out_fd, ProcessEvent::Kind::Stdout, {}}, {err_fd, ProcessEvent::Kind::Stderr, {}}};
  auto flush = [&](Stream& s, bool eof) {
    for (auto& line : take_lines(s.buf, eof)) events->push({s.kind, std::move(line), {}, {}});
  };
  char chunk[8192];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    Stream* which[2];
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      fds[n] = {s.fd, POLLIN, 0};
      which[n++] = &s;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      events->push({ProcessEvent::Kind::Error, "poll: " + fs::os_error_text(errno), {}, {}});
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      Stream& s = *which[i];
      ssize_t got = ::read(s.fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (got < 0) events->push({ProcessEvent::Kind::Error, "read: " + fs::os_error_text(errno), {}, {}});
        flush(s, true);
        ::close(s.fd);
        s.fd = -1;
        continue;
      }
      s.buf.append(chunk, static_cast<size_t>(got));
      flush(s, false);
    }
  }
  for (auto& s : streams) {
    if (s.fd >= 0) {
      flush(s, true);
      ::close(s.fd);
    }
  }
  // Wait for the end without reaping first, so that kill() can never signal a
  // recycled pid: reaping and the "reaped" flag change together under its lock.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  ProcessEvent term{ProcessEvent::Kind::Terminated, {}, {}, {}};
  if (rc == 0) {
    if (info.si_code == CLD_EXITED) term.code = info.si_status;
    else term.signal = info.si_status;
  }
  child->mark_reaped();
  events->push(std::move(term));
  events->close();
}

}  // namespace

void EventChannel::push(ProcessEvent ev) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    queue_.push_back(std::move(ev));
  }
  cv_.notify_all();
}

void EventChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<ProcessEvent> EventChannel::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  ProcessEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

Status<> ChildProcess::kill() {
  std::lock_guard lk(mu_);
  if (reaped_) return ok_status();
  if (::kill(pid_, SIGKILL) != 0) return Error(fs::os_error_text(errno));
  return ok_status();
}

bool ChildProcess::exited() const {
  std::lock_guard lk(mu_);
  return reaped_;
}

void ChildProcess::mark_reaped() {
  std::lock_guard lk(mu_);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Result<Spawned> spawn_process(const std::string& exe, const std::vector<std::string>& args) {
  auto path = resolve_program(exe);
  if (!path) return Error(fs::os_error_text(ENOENT));
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error(fs::os_error_text(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]);
    return Error(fs::os_error_text(e));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return Error(fs::os_error_text(e));
  }
  ForkRequest req;
  req.path = *path;
  req.argv.push_back(exe);
  for (const auto& a : args) req.argv.push_back(a);
  req.in_fd = in[0];
  req.out_fd = out[1];
  req.err_fd = err[1];
  auto pid = launcher().fork_exec(req);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid.ok()) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return std::move(pid).error();
  }
  // Standard input stays open and unwritten for the child's life: a core that
  // reads it sees no end of input while we run. It closes with the pipe reader.
  Spawned s{std::make_shared<ChildProcess>(*pid), std::make_shared<EventChannel>()};
  int keep_in = in[1];
  std::thread([out_fd = out[0], err_fd = err[0], keep_in, child = s.child, events = s.events] {
    read_pipes(out_fd, err_fd, child, events);
    ::close(keep_in);
  }).detach();
  return s;
}

Result<RunOutput> run_to_completion(const std::string& exe, const std::vector<std::string>& args) {
  auto spawned = spawn_process(exe, args);
  if (!spawned.ok()) return std::move(spawned).error();
  RunOutput out;
  while (auto ev = spawned->events->recv()) {
    switch (ev->kind) {
      case ProcessEvent::Kind::Stdout:
        out.out += ev->data;
        break;
      case ProcessEvent::Kind::Stderr:
        out.err += ev->data;
        break;
      case ProcessEvent::Kind::Error:
        break;
      case ProcessEvent::Kind::Terminated:
        out.code = ev->code;
        out.signal = ev->signal;
        break;
    }
  }
  return out;
}

std::vector<std::string> take_lines(std::string& buf, bool eof) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < buf.size()) {
    size_t pos = buf.find_first_of("\r\n", start);
    if (pos == std::string::npos) break;
    size_t end = pos + 1;
    if (buf[pos] == '\r' && end < buf.size() && buf[end] == '\n') ++end;
    lines.push_back(buf.substr(start, end - start));
    start = end;
  }
  buf.erase(0, start);
  if (eof && !buf.empty()) {
    lines.push_back(std::move(buf));
    buf.clear();
  }
  return lines;
}

}  // namespace zorv::singbox
