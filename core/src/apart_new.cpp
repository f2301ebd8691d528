// The executable's operator new and delete: blocks of the size of Asio's per-socket
// reactor state come from a region of their own (see SlotRegion), everything else from
// malloc as before.
//
// Asio keeps a socket's reactor state in a pool once the socket closes and never frees
// it: after 1000 tunnels, 2000 of them (168 bytes each) sat scattered over the pages the
// tunnels had used, and with them in the way the heap kept about 3 MiB that it could no
// longer return (resident size 1.4 times the idle level, growing with the crowd).
#include <cstdlib>
#include <new>

#include <asio/detail/epoll_reactor.hpp>

#include "slots.hpp"

namespace {

constexpr size_t kApart = sizeof(asio::detail::epoll_reactor::descriptor_state);

zc::SlotRegion& apart() {
  // 2^18 slots: 44 MiB of address space, room for 131072 tunnels at once; beyond that
  // the heap serves them as before. Never destroyed: blocks may still be deleted by the
  // destructors of objects made before the region, at exit.
  alignas(zc::SlotRegion) static unsigned char storage[sizeof(zc::SlotRegion)];
  static zc::SlotRegion* r = ::new (storage) zc::SlotRegion(kApart, 1 << 18);
  return *r;
}

void* heap_new(std::size_t n) {
  for (;;) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

}  // namespace

void* operator new(std::size_t n) {
  if (n == kApart)
    if (void* p = apart().take()) return p;
  return heap_new(n);
}

void operator delete(void* p) noexcept {
  if (p && apart().give(p)) return;
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
