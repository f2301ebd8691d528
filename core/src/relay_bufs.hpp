// Read buffers of the relay, kept by each event loop's thread for the next read.
//
// A relay direction holds a buffer only while it has bytes to move: one that drains its
// source gives the buffer back and waits for more without one, so that idle tunnels hold
// none. Given back to the heap, a big buffer's pages went with it more often than not
// (the heap trims its top, large blocks are mapped and unmapped), and the next read
// faulted all of them in again: at 50 parallel uploads most of the core's page faults.
// So a buffer given back stays with the thread, a few megabytes of them at most, and
// all go back to the system once the thread has taken none for kIdleRelease.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>

#include "net.hpp"

namespace zc {

class RelayBufs {
 public:
  // Buffers are 2^k bytes from kMin to kMax.
  static constexpr size_t kMin = 4 * 1024;
  static constexpr size_t kMax = 256 * 1024;
  // What one thread keeps: eight of the largest.
  static constexpr size_t kKeepBytes = 2u << 20;
  static constexpr auto kIdleRelease = std::chrono::seconds(2);

  // A buffer of `size` bytes (a power of two within [kMin, kMax]); `ex` is the caller's
  // event loop, whose thread keeps what is given back.
  static std::unique_ptr<char[]> get(size_t size, const asio::any_io_executor& ex);
  // Gives a buffer of `size` bytes back (null: nothing).
  static void put(std::unique_ptr<char[]> buf, size_t size);

  // This thread's cache, for tests: bytes kept, buffers handed out from it, buffers that
  // had to be allocated.
  struct Counts {
    size_t kept_bytes = 0, reused = 0, allocated = 0;
  };
  static Counts counts();
  // Lets go of everything this thread keeps.
  static void release();
};

}  // namespace zc
