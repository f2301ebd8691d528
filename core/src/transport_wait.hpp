// Waits between the coroutines of one event loop, for the transports' streams.
#pragma once
#include <memory>

#include "net.hpp"

namespace zc {

// Resumes one waiting coroutine, from the same thread; a cancelled wait (the relay
// stopping a direction) ends with operation_aborted.
class Wakeup {
 public:
  awaitable<void> wait() {
    return asio::async_initiate<decltype(use_aw), void(std::error_code)>(
        [this](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          waiter_ = std::make_unique<Waiter<decltype(handler)>>(std::move(handler));
          if (slot.is_connected()) {
            waiter_->slot = slot;
            slot.assign([this](asio::cancellation_type) { fire(asio::error::operation_aborted); });
          }
        },
        use_aw);
  }
  void wake() { fire({}); }
  bool waiting() const { return waiter_ != nullptr; }
  ~Wakeup() { fire(asio::error::operation_aborted); }

 private:
  void fire(std::error_code ec) {
    if (auto w = std::move(waiter_)) {
      if (w->slot.is_connected()) w->slot.clear();
      w->post(ec);
    }
  }
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::error_code ec) = 0;
    asio::cancellation_slot slot;
  };
  template <typename H>
  struct Waiter : Base {
    explicit Waiter(H h) : h(std::move(h)) {}
    void post(std::error_code ec) override {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable { h(ec); });
    }
    H h;
  };
  std::unique_ptr<Base> waiter_;
};

// Wakes every coroutine of one event loop that waits on it, each of which then looks
// again at what it waits for. The relay's cancellation ends a wait too, and then it throws.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  awaitable<void> wait() {
    co_await timer_.async_wait(as_tuple_aw);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
  }
  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace zc
