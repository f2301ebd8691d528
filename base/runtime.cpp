#include "base/runtime.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace zorv::runtime {

namespace {

struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        pthread_setname_np(pthread_self(), "zorv-rt");
        ctx.run();
      });
      threads.back().detach();
    }
  }
};

Runtime& rt() {
  // Never destroyed: worker threads may still be finishing tasks while the
  // process exits, and tearing the context down under them would crash.
  static Runtime* r = new Runtime();
  return *r;
}

}  // namespace

asio::io_context& io() { return rt().ctx; }

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(16);
  return *pool;
}

void spawn(std::function<void()> fn) { asio::post(io(), std::move(fn)); }
void spawn_blocking(std::function<void()> fn) { asio::post(blocking_pool(), std::move(fn)); }

}  // namespace zorv::runtime
