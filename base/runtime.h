#pragma once
// The process-wide asynchronous runtime: an Asio io_context driven by a small
// pool of worker threads (created on first use), plus a separate pool for
// blocking work so that slow file or network waits never starve the tasks.
#include <asio.hpp>

#include <functional>
#include <future>
#include <type_traits>

namespace zorv::runtime {

asio::io_context& io();
asio::thread_pool& blocking_pool();

// Runs `fn` as an independent task on the runtime; nothing waits for it.
void spawn(std::function<void()> fn);
// Runs `fn` on the blocking pool.
void spawn_blocking(std::function<void()> fn);

// Runs `fn` on the runtime and waits for its result from synchronous code.
template <typename F>
auto block_on(F&& fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto fut = task.get_future();
  asio::post(io(), [&task] { task(); });
  return fut.get();
}

}  // namespace zorv::runtime
