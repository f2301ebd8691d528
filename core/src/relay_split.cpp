#include "relay_split.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/uio.h>

#include <algorithm>

namespace zc {

namespace {

std::atomic<int> g_helpers{0};

int helper_limit() {
  static const int limit = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) cpus = CPU_COUNT(&allowed);
    return std::max(1, cpus - 1);
  }();
  return limit;
}

}  // namespace

struct SplitSender::State : std::enable_shared_from_this<State> {
  int fd = -1;
  int wake_fd = -1;  // the helper's poll ends when this is written: stop now
  std::atomic<uint64_t>* counter = nullptr;
  asio::any_io_executor ex;
  std::unique_ptr<char[]> ring;

  // Guarded by m. Positions count bytes from the start: [sent, filled) is the helper's,
  // the rest of the ring the loop's.
  std::mutex m;
  std::condition_variable cv;
  uint64_t filled = 0, sent = 0;
  int err = 0;  // the helper's send failed with this
  bool stop = false;
  bool want_wake = false;  // the loop's thread waits for a change

  // The loop thread's waiting coroutine; touched on that thread only.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
  };
  template <typename H>
  struct WaiterOf : Waiter {
    explicit WaiterOf(H h) : h(std::move(h)) {}
    void complete(std::error_code ec) override {
      auto hex = asio::get_associated_executor(h);
      asio::dispatch(hex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }
    H h;
  };
  std::unique_ptr<Waiter> waiter;
  asio::cancellation_slot slot;

  // On the loop's thread: resumes the waiting coroutine, if any, with `ec`.
  void resume(std::error_code ec) {
    auto w = std::move(waiter);
    if (!w) return;
    if (slot.is_connected()) slot.clear();
    slot = {};
    w->complete(ec);
  }
  // From the helper, with m held: the loop's thread looks again.
  void notify_locked() {
    if (!want_wake) return;
    want_wake = false;
    asio::post(ex, [self = shared_from_this()] { self->resume({}); });
  }

  void run() {
    for (;;) {
      uint64_t from, to;
      {
        std::unique_lock l(m);
        cv.wait(l, [this] { return filled > sent || stop; });
        if (stop) return;
        from = sent;
        to = filled;
      }
      // Everything the ring holds, in one call (two pieces when it wraps).
      while (from < to) {
        size_t at = static_cast<size_t>(from % kRing), n = static_cast<size_t>(to - from);
        iovec iov[2];
        iov[0] = {ring.get() + at, std::min(n, kRing - at)};
        iov[1] = {ring.get(), n - iov[0].iov_len};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = iov[1].iov_len ? 2 : 1;
        ssize_t w = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
          from += static_cast<uint64_t>(w);
          counter->fetch_add(static_cast<uint64_t>(w), std::memory_order_relaxed);
          std::lock_guard l(m);
          sent = from;
          notify_locked();
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The client reads slower than the server sends: wait for room, or to be stopped.
          pollfd pf[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
          if (::poll(pf, 2, -1) < 0 && errno != EINTR) return fail(errno);
          if (pf[1].revents) return;
          continue;
        }
        return fail(w < 0 ? errno : EPIPE);
      }
    }
  }

  void fail(int e) {
    std::lock_guard l(m);
    err = e;
    notify_locked();
  }

  // On the loop's thread: until `ready()` holds (checked under m) or the helper failed.
  template <typename Ready>
  awaitable<void> wait(Ready ready) {
    for (;;) {
      {
        std::lock_guard l(m);
        if (err) {
          if (err == EPIPE) throw std::system_error(asio::error::broken_pipe);
          if (err == ECONNRESET) throw std::system_error(asio::error::connection_reset);
          throw std::system_error(err, asio::error::get_system_category());
        }
        if (ready()) co_return;
        want_wake = true;
      }
      // The helper's wake-up is posted to this thread, so it comes after the waiter is set.
      auto [ec] = co_await asio::async_initiate<decltype(as_tuple_aw), void(std::error_code)>(
          [this](auto handler) {
            slot = asio::get_associated_cancellation_slot(handler);
            waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
            if (slot.is_connected()) {
              // Runs inside the canceller's emit: the resumption goes through the loop, so
              // that the slot is not cleared from within its own handler.
              slot.assign([self = shared_from_this()](asio::cancellation_type) {
                asio::post(self->ex, [self] { self->resume(asio::error::operation_aborted); });
              });
            }
          },
          as_tuple_aw);
      if (ec) throw std::system_error(ec);
    }
  }
};

SplitSender::SplitSender(int fd, std::atomic<uint64_t>& counter, const asio::any_io_executor& ex)
    : st_(std::make_shared<State>()) {
  st_->fd = fd;
  st_->counter = &counter;
  st_->ex = ex;
  st_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st_->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  st_->ring.reset(new char[kRing]);
  thread_ = std::thread([st = st_] { st->run(); });
}

SplitSender::~SplitSender() {
  {
    std::lock_guard l(st_->m);
    st_->stop = true;
  }
  st_->cv.notify_one();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(st_->wake_fd, &one, sizeof one);
  thread_.join();
  ::close(st_->wake_fd);
  // A wake-up still on its way finds no waiter; the state lives until it has run.
}

awaitable<asio::mutable_buffer> SplitSender::room() {
  State& s = *st_;
  auto contiguous = [&s] {
    size_t at = static_cast<size_t>(s.filled % kRing);
    size_t free = kRing - static_cast<size_t>(s.filled - s.sent);
    return std::min({free, kRing - at, kMaxRead});
  };
  co_await s.wait([&] {
    size_t c = contiguous();
    // At the ring's end the room may be smaller than kMinRoom: it is all there is before
    // the wrap, and waiting for more would wait forever.
    return c >= kMinRoom || (c > 0 && c == kRing - static_cast<size_t>(s.filled % kRing));
  });
  std::lock_guard l(s.m);
  co_return asio::buffer(s.ring.get() + s.filled % kRing, contiguous());
}

void SplitSender::send(size_t n) {
  State& s = *st_;
  {
    std::lock_guard l(s.m);
    s.filled += n;
  }
  s.cv.notify_one();
}

awaitable<void> SplitSender::drain() {
  State& s = *st_;
  co_await s.wait([&s] { return s.sent == s.filled; });
}

bool SplitSender::take_helper() {
  if (bulk_on_this_thread() != 1) return false;
  int n = g_helpers.load(std::memory_order_relaxed);
  while (n < helper_limit())
    if (g_helpers.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

void SplitSender::release_helper() { g_helpers.fetch_sub(1, std::memory_order_relaxed); }

int& SplitSender::bulk_on_this_thread() {
  thread_local int n = 0;
  return n;
}

int SplitSender::helpers_running() { return g_helpers.load(std::memory_order_relaxed); }

}  // namespace zc
