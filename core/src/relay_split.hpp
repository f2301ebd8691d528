// A download's writes to the local client on a thread of their own.
//
// A single fast download through TLS or a transport keeps one event loop thread busy
// with everything in turn: the read from the server, the decryption and deframing, and
// the send to the client, which on a local socket also carries the client's side of the
// delivery in the kernel (about a third of the thread's time). One CPU then bounds the
// download. While the relay's thread reads and decodes the next bytes, a helper thread
// sends the last ones: two buffers, one being filled and one being sent, so the hand-off
// is bounded (a client that stops reading stops the reads from the server, as before).
//
// Only for a direction that is alone in moving bulk on its loop: where several
// transfers share a loop, every CPU has work already and the hand-offs would only add
// wake-ups. The helper touches the client's descriptor and the two buffers only; the
// socket object, the event loop and everything else stay with the loop's thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "net.hpp"

namespace zc {

class SplitSender {
 public:
  // Sends to descriptor `fd` (a stream socket) from a helper thread, adding what it sent
  // to `counter`; `ex` is the loop of the caller, whose thread makes every other call.
  SplitSender(int fd, std::atomic<uint64_t>& counter, const asio::any_io_executor& ex);
  // Stops the helper and waits for it: at once, leaving unsent bytes unsent, unless
  // drain() returned since the last hand-off.
  ~SplitSender();
  SplitSender(const SplitSender&) = delete;
  SplitSender& operator=(const SplitSender&) = delete;

  static constexpr size_t kBufSize = 256 * 1024;
  // A buffer to fill, of kBufSize bytes, once the helper has one free (it has two).
  // Throws the helper's send error; a cancelled wait throws operation_aborted.
  awaitable<char*> buffer();
  // Hands the buffer from the last buffer() with its first `n` bytes to the helper.
  void send(size_t n);
  // Returns once everything handed over has been sent; throws the helper's send error.
  awaitable<void> drain();

  // Whether a direction may take a helper now: a helper is free (the core keeps at most
  // one fewer than the CPUs it may run on, at least one) and the caller's loop has no
  // other bulk direction. Counts it as taken when it may; release() gives it back.
  static bool take_helper();
  static void release_helper();
  // Bulk directions of the calling loop thread (the relay counts them in and out).
  static int& bulk_on_this_thread();
  // Helpers running now (for tests).
  static int helpers_running();

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::thread thread_;
  char* filling_ = nullptr;
};

}  // namespace zc
