#include "slots.hpp"

#include <sys/mman.h>

namespace zc {

SlotRegion::SlotRegion(size_t slot_size, size_t max_slots) {
  constexpr size_t kAlign = alignof(std::max_align_t);
  slot_ = (slot_size + kAlign - 1) / kAlign * kAlign;
  size_t bytes = slot_ * max_slots;
  // Address space only: pages become memory when a slot on them is first written.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  begin_ = next_ = reinterpret_cast<uintptr_t>(p);
  end_ = begin_ + bytes;
}

SlotRegion::~SlotRegion() {
  if (begin_) munmap(reinterpret_cast<void*>(begin_), end_ - begin_);
}

void* SlotRegion::take() {
  std::lock_guard lk(mu_);
  if (free_) {
    Free* f = free_;
    free_ = f->next;
    return f;
  }
  if (next_ + slot_ > end_) return nullptr;
  void* p = reinterpret_cast<void*>(next_);
  next_ += slot_;
  return p;
}

bool SlotRegion::give(void* p) {
  if (!owns(p)) return false;
  std::lock_guard lk(mu_);
  auto* f = static_cast<Free*>(p);
  f->next = free_;
  free_ = f;
  return true;
}

}  // namespace zc
