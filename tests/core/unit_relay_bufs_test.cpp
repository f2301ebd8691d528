// The relay's per-thread buffer cache: what it hands out again, how much it keeps, on
// which thread, and that an idle thread gives everything back.
#include <gtest/gtest.h>

#include <thread>

#include "relay_bufs.hpp"

using namespace zc;

namespace {

// Runs `f` on a thread of its own with an event loop running there, as the relay does.
template <typename F>
void on_loop_thread(F f) {
  std::thread([&] {
    asio::io_context ioc;
    bool ran = false;
    asio::post(ioc, [&] {
      f(ioc);
      RelayBufs::release();  // the loop then has nothing left to wait for
      ran = true;
    });
    ioc.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(ran);
  }).join();
}

}  // namespace

TEST(RelayBufs, GivenBackBufferIsHandedOutAgainForItsSizeOnly) {
  on_loop_thread([](asio::io_context& ioc) {
    auto ex = ioc.get_executor();
    auto a = RelayBufs::get(RelayBufs::kMax, ex);
    char* pa = a.get();
    RelayBufs::put(std::move(a), RelayBufs::kMax);
    EXPECT_EQ(RelayBufs::counts().kept_bytes, RelayBufs::kMax);
    // Another size is not served from it.
    auto b = RelayBufs::get(RelayBufs::kMin, ex);
    EXPECT_NE(b.get(), pa);
    RelayBufs::put(std::move(b), RelayBufs::kMin);
    auto c = RelayBufs::get(RelayBufs::kMax, ex);
    EXPECT_EQ(c.get(), pa);
    auto n = RelayBufs::counts();
    EXPECT_EQ(n.allocated, 2u);
    EXPECT_EQ(n.reused, 1u);
    EXPECT_EQ(n.kept_bytes, RelayBufs::kMin);
    // A buffer handed out is whole and writable.
    std::memset(c.get(), 0x5a, RelayBufs::kMax);
    RelayBufs::put(std::move(c), RelayBufs::kMax);
    RelayBufs::put(nullptr, RelayBufs::kMax);  // nothing to give back
    EXPECT_EQ(RelayBufs::counts().kept_bytes, RelayBufs::kMax + RelayBufs::kMin);
  });
}

TEST(RelayBufs, KeepsNoMoreThanItsBound) {
  on_loop_thread([](asio::io_context& ioc) {
    auto ex = ioc.get_executor();
    const size_t n = 2 * RelayBufs::kKeepBytes / RelayBufs::kMax;
    std::vector<std::unique_ptr<char[]>> held;
    for (size_t i = 0; i < n; ++i) held.push_back(RelayBufs::get(RelayBufs::kMax, ex));
    for (auto& b : held) RelayBufs::put(std::move(b), RelayBufs::kMax);
    EXPECT_EQ(RelayBufs::counts().kept_bytes, RelayBufs::kKeepBytes);
    // Taking them all again reuses what was kept and allocates the rest.
    for (auto& b : held) b = RelayBufs::get(RelayBufs::kMax, ex);
    auto c = RelayBufs::counts();
    EXPECT_EQ(c.reused, RelayBufs::kKeepBytes / RelayBufs::kMax);
    EXPECT_EQ(c.allocated, n + n - c.reused);
    EXPECT_EQ(c.kept_bytes, 0u);
    for (auto& b : held) RelayBufs::put(std::move(b), RelayBufs::kMax);
  });
}

TEST(RelayBufs, KeptOnlyOnTheThreadOfARunningLoop) {
  asio::io_context ioc;
  // Taken while the loop runs, given back after it stopped (as coroutines destroyed with
  // their loop do): freed, not kept.
  std::unique_ptr<char[]> b;
  asio::post(ioc, [&] { b = RelayBufs::get(RelayBufs::kMin, ioc.get_executor()); });
  ioc.run();
  ASSERT_TRUE(b);
  RelayBufs::put(std::move(b), RelayBufs::kMin);
  EXPECT_EQ(RelayBufs::counts().kept_bytes, 0u);
}

TEST(RelayBufs, IdleThreadGivesEverythingBack) {
  std::thread([] {
    asio::io_context ioc;
    asio::post(ioc, [&] {
      for (size_t size = RelayBufs::kMin; size <= RelayBufs::kMax; size *= 2)
        RelayBufs::put(RelayBufs::get(size, ioc.get_executor()), size);
    });
    // Still kept a moment later: the next read may want them.
    ioc.run_for(std::chrono::milliseconds(500));
    EXPECT_GT(RelayBufs::counts().kept_bytes, 0u);
    // Checked (coarsely) once no buffer has been taken for kIdleRelease: then all go, and
    // with nothing left to check the loop runs out of work.
    ioc.run_for(std::chrono::seconds(8));
    EXPECT_TRUE(ioc.stopped());
    EXPECT_EQ(RelayBufs::counts().kept_bytes, 0u);
  }).join();
}
