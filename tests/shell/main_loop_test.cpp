#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_loop.h"

using namespace zorv::shell;

namespace {
// Iterates the default context until `done` holds or a generous bound passes.
template <typename Pred>
bool spin_until(Pred done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}
}  // namespace

// A command runs on the loop's thread and queues a window or exit request, then
// answers; the request must wait for the loop, never run inside the command.
TEST(MainLoop, RequestsFromTheLoopThreadRunLaterInOrder) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  EXPECT_TRUE(on_main_thread());
  std::vector<std::string> trace;
  post_main([&] { trace.push_back("exit request"); });
  post_main([&] { trace.push_back("second request"); });
  trace.push_back("answer");
  ASSERT_TRUE(spin_until([&] { return trace.size() == 3; }));
  EXPECT_EQ(trace, (std::vector<std::string>{"answer", "exit request", "second request"}));
  g_main_context_release(nullptr);
}

TEST(MainLoop, RequestsFromOtherThreadsRunOnTheLoopThread) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const auto loop_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  bool worker_saw_main = true;
  bool ran = false;
  std::thread worker([&] {
    worker_saw_main = on_main_thread();
    post_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  ASSERT_TRUE(spin_until([&] { return ran; }));
  EXPECT_FALSE(worker_saw_main);
  EXPECT_EQ(ran_on, loop_thread);
  g_main_context_release(nullptr);
}
