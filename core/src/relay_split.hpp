// A download's writes to the local client on a thread of their own.
//
// A single fast download through TLS or a transport keeps one event loop thread busy
// with everything in turn: the wait for the server's next bytes, the read and the
// decryption and deframing, and the send to the client, which on a local socket also
// carries the client's side of the delivery in the kernel. Servers send in small pieces
// (a few KiB per write), so the loop goes round for each few KiB and sends them on in
// pieces as small. Here the loop reads into a ring and a helper thread sends whatever the
// ring holds, in one call: while it sends, the next reads gather behind it, so the client
// gets few large sends, as soon as the helper is free (nothing waits to be gathered). The
// ring is bounded: a client that stops reading stops the reads from the server, as before.
//
// Only for a direction that is alone in moving bulk on its loop: where several
// transfers share a loop, every CPU has work already and the hand-offs would only add
// wake-ups. The helper touches the client's descriptor and the ring only; the socket
// object, the event loop and everything else stay with the loop's thread.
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

  static constexpr size_t kRing = 512 * 1024;
  // The most one read may take, and the least free room a read waits for.
  static constexpr size_t kMaxRead = 256 * 1024;
  static constexpr size_t kMinRoom = 16 * 1024;
  // Room to read into, once the ring has at least kMinRoom free (or less at its end,
  // before it wraps). Throws the helper's send error; a cancelled wait throws
  // operation_aborted.
  awaitable<asio::mutable_buffer> room();
  // Hands the first `n` bytes of the last room() to the helper.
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
};

}  // namespace zc
