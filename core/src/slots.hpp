// Fixed-size slots in a mapping of their own, apart from the malloc heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zc {

// Objects that are never given back to the heap once made (a pool that keeps them for
// reuse) pin every heap page they land on. Made during a crowd of connections, they land
// between the connections' own blocks, and once the crowd has gone those pages can no
// longer be handed back. Taken from here instead, they stay together on pages of their
// own. The mapping is reserved once and filled as needed; a full region says so (take
// returns null) and the caller falls back to the heap. Thread-safe; allocates nothing
// itself, so it can serve operator new.
class SlotRegion {
 public:
  SlotRegion(size_t slot_size, size_t max_slots);
  ~SlotRegion();
  SlotRegion(const SlotRegion&) = delete;
  SlotRegion& operator=(const SlotRegion&) = delete;

  size_t slot_size() const { return slot_; }
  // A slot (aligned like malloc's blocks), or null when the region is full or unmapped.
  void* take();
  // Takes a slot back; false when p is not one of this region's.
  bool give(void* p);
  bool owns(const void* p) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= begin_ && a < end_;
  }

 private:
  struct Free {
    Free* next;
  };
  size_t slot_;
  uintptr_t begin_ = 0, end_ = 0;
  uintptr_t next_ = 0;  // the first slot never handed out
  Free* free_ = nullptr;
  std::mutex mu_;
};

}  // namespace zc
