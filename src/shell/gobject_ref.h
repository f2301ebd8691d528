#pragma once
// An owned reference to a GObject (or to GBytes): released when the holder
// goes, handed on by a move, shared by a copy (one more reference). The
// shell's paths that answer early then have nothing left to release by hand.
#include <glib-object.h>

#include <utility>

namespace zorv::shell {

// How a type is referenced and released; a boxed type that counts its own
// references specialises this beside its one use.
template <typename T>
struct RefOps {
  static void ref(T* p) { g_object_ref(p); }
  static void unref(T* p) { g_object_unref(p); }
};

template <>
struct RefOps<GBytes> {
  static void ref(GBytes* p) { g_bytes_ref(p); }
  static void unref(GBytes* p) { g_bytes_unref(p); }
};

template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (what a "transfer full" call returns).
  static GRef adopt(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  // Takes one more reference to an object someone else owns.
  static GRef share(T* p) {
    if (p) RefOps<T>::ref(p);
    return adopt(p);
  }

  GRef(const GRef& o) : p_(o.p_) {
    if (p_) RefOps<T>::ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) RefOps<T>::unref(p_);
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace zorv::shell
