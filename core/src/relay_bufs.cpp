#include "relay_bufs.hpp"

#include <bit>
#include <optional>
#include <vector>

#include "util.hpp"

namespace zc {
namespace {

constexpr size_t kClasses = std::countr_zero(RelayBufs::kMax) - std::countr_zero(RelayBufs::kMin) + 1;

size_t class_of(size_t size) { return static_cast<size_t>(std::countr_zero(size) - std::countr_zero(RelayBufs::kMin)); }

struct Cache {
  std::vector<std::unique_ptr<char[]>> kept[kClasses];
  size_t bytes = 0;
  RelayBufs::Counts counts;
  int64_t last_get = 0;
  // Armed while anything is kept; it checks once the thread has taken nothing for
  // kIdleRelease. One coarse deadline per thread, armed once per idle period, not per read.
  Deadline idle;
  std::optional<asio::io_context::executor_type> ex;

  void watch() {
    if (bytes == 0) return;
    int64_t left = last_get + std::chrono::milliseconds(RelayBufs::kIdleRelease).count() - now_ms();
    if (left <= 0) {
      RelayBufs::release();
      return;
    }
    idle.arm(
        *ex, std::chrono::milliseconds(left), [](void* p) { static_cast<Cache*>(p)->watch(); }, this);
  }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

}  // namespace

std::unique_ptr<char[]> RelayBufs::get(size_t size, const asio::any_io_executor& ex) {
  Cache& c = cache();
  c.last_get = now_ms();
  // The loop the idle check is armed on: a thread may run one event loop after another.
  if (auto* e = ex.target<asio::io_context::executor_type>(); e && (!c.ex || *c.ex != *e)) c.ex = *e;
  auto& v = c.kept[class_of(size)];
  if (v.empty()) {
    ++c.counts.allocated;
    return std::unique_ptr<char[]>(new char[size]);
  }
  ++c.counts.reused;
  auto b = std::move(v.back());
  v.pop_back();
  c.bytes -= size;
  return b;
}

void RelayBufs::put(std::unique_ptr<char[]> buf, size_t size) {
  if (!buf) return;
  Cache& c = cache();
  // Kept only while the loop runs on this thread: coroutines destroyed with their loop
  // at exit give their buffers back from wherever that happens.
  if (c.bytes + size > kKeepBytes || !c.ex || !c.ex->running_in_this_thread()) return;  // freed with `buf`
  c.kept[class_of(size)].push_back(std::move(buf));
  c.bytes += size;
  if (!c.idle.armed()) c.watch();
}

RelayBufs::Counts RelayBufs::counts() {
  Counts n = cache().counts;
  n.kept_bytes = cache().bytes;
  return n;
}

void RelayBufs::release() {
  Cache& c = cache();
  c.idle.disarm();
  if (c.bytes == 0) return;
  for (auto& v : c.kept) std::vector<std::unique_ptr<char[]>>().swap(v);
  c.bytes = 0;
}

}  // namespace zc
