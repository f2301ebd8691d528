// The helper thread that sends a bulk download on to the client: every byte arrives in
// order, the ring bounds what waits when the client stops reading, a client that goes
// away fails the next call, and a cancelled wait ends without leaving the helper behind.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "relay_split.hpp"

using namespace zc;

namespace {

std::string sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_reader() { ::close(std::exchange(fd[1], -1)); }
};

// Runs `f` on an event loop until it ends (or `limit` passes); returns its exception.
template <typename F>
std::exception_ptr run_on_loop(asio::io_context& ioc, F f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(ioc, f, [&](std::exception_ptr e) { err = e, done = true; });
  ioc.run_for(limit);
  EXPECT_TRUE(done);
  return err;
}

}  // namespace

TEST(SplitSender, EveryByteArrivesInOrderInPiecesOfEverySize) {
  Pair p;
  std::string data(24u << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string got;
  std::thread reader([&] {
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(p.fd[1], buf.data(), buf.size());
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
  });
  std::atomic<uint64_t> counter{0};
  asio::io_context ioc;
  auto err = run_on_loop(ioc, [&]() -> awaitable<void> {
    SplitSender out(p.fd[0], counter, co_await asio::this_coro::executor);
    size_t at = 0, step = 0;
    // Sizes from one byte to the most a read may take, so the ring wraps at every offset.
    const size_t sizes[] = {1, 700, 4096, 16384, 65537, SplitSender::kMaxRead, 12345};
    while (at < data.size()) {
      asio::mutable_buffer room = co_await out.room();
      EXPECT_LE(room.size(), SplitSender::kMaxRead);
      size_t n = std::min({room.size(), sizes[step++ % std::size(sizes)], data.size() - at});
      std::memcpy(room.data(), data.data() + at, n);
      out.send(n);
      at += n;
    }
    co_await out.drain();
    EXPECT_EQ(counter.load(), data.size());
  });
  ::shutdown(p.fd[0], SHUT_WR);
  reader.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(sha256(got), sha256(data));
}

// A client that reads nothing: what is handed over stops at the ring plus the socket's
// buffers, the producer waits, and stopping the sender ends the helper at once.
TEST(SplitSender, AClientThatStopsReadingStopsTheProducer) {
  Pair p;
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ::getsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
  std::atomic<uint64_t> counter{0};
  asio::io_context ioc;
  size_t handed = 0;
  bool waiting = false;
  auto t0 = std::chrono::steady_clock::now();
  {
    auto out = std::make_unique<SplitSender>(p.fd[0], counter, ioc.get_executor());
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          for (;;) {
            waiting = true;
            asio::mutable_buffer room = co_await out->room();
            waiting = false;
            std::memset(room.data(), 'x', room.size());
            out->send(room.size());
            handed += room.size();
          }
        },
        asio::detached);
    ioc.run_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(waiting) << "the producer must wait for room";
    // Unix stream sockets hold about twice their send buffer between the two ends.
    EXPECT_LE(handed, SplitSender::kRing + 4 * static_cast<size_t>(sndbuf) + SplitSender::kMaxRead);
    EXPECT_GE(handed, SplitSender::kRing);
    EXPECT_LT(counter.load(), handed);
    size_t before = handed;
    ioc.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(handed, before) << "nothing more once the client stopped reading";
    out.reset();  // the helper is blocked waiting for room on the socket: it must end now
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The client goes away: the helper's send fails, and the producer's next call says so.
TEST(SplitSender, AClientThatLeavesFailsTheNextCall) {
  for (bool at_drain : {false, true}) {
    Pair p;
    p.close_reader();
    std::atomic<uint64_t> counter{0};
    asio::io_context ioc;
    std::string what;
    auto err = run_on_loop(ioc, [&]() -> awaitable<void> {
      SplitSender out(p.fd[0], counter, co_await asio::this_coro::executor);
      try {
        for (int i = 0; i < 64; ++i) {
          asio::mutable_buffer room = co_await out.room();
          out.send(std::min<size_t>(room.size(), 1000));
          if (at_drain) break;
          // Let the helper try the send before the next hand-over.
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await t.async_wait(use_aw);
        }
        co_await out.drain();
        what = "no error";
      } catch (const std::system_error& e) {
        what = e.code() == asio::error::broken_pipe || e.code() == asio::error::connection_reset ? "gone" : e.what();
      }
    });
    ASSERT_FALSE(err);
    EXPECT_EQ(what, "gone") << (at_drain ? "drain" : "room");
    EXPECT_EQ(counter.load(), 0u);
  }
}

// A wait for room that the relay cancels (the other direction failed) ends with
// operation_aborted, and the sender then stops its helper.
TEST(SplitSender, ACancelledWaitEnds) {
  Pair p;
  std::atomic<uint64_t> counter{0};
  asio::io_context ioc;
  asio::cancellation_signal stop;
  std::string what;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> awaitable<void> {
        SplitSender out(p.fd[0], counter, co_await asio::this_coro::executor);
        try {
          for (;;) {
            asio::mutable_buffer room = co_await out.room();
            out.send(room.size());
          }
        } catch (const std::system_error& e) {
          what = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
        }
      },
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done = true; }));
  ioc.run_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  stop.emit(asio::cancellation_type::terminal);
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
  EXPECT_EQ(what, "aborted");
}
