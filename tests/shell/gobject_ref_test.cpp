// The shell's reference holder: each holder releases exactly the reference it
// owns, once, whether it was handed on, copied or replaced. A leak keeps an
// object alive; one release too many finalises it under its other owner.
#include <glib-object.h>
#include <gtest/gtest.h>

#include <utility>

#include "shell/gobject_ref.h"

using zorv::shell::GRef;

namespace {

// Whether an object has been finalised, seen through a weak pointer.
struct Watched {
  GObject* obj = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  gpointer weak = obj;
  Watched() { g_object_add_weak_pointer(obj, &weak); }
  ~Watched() {
    if (weak) g_object_remove_weak_pointer(obj, &weak);
  }
  bool alive() const { return weak != nullptr; }
};

}  // namespace

TEST(GRef, EachHolderReleasesWhatItOwns) {
  {  // An adopted reference goes with its holder.
    Watched w;
    { auto r = GRef<GObject>::adopt(w.obj); }
    EXPECT_FALSE(w.alive());
  }
  {  // A shared one leaves the owner's own reference standing.
    Watched w;
    { auto r = GRef<GObject>::share(w.obj); }
    ASSERT_TRUE(w.alive());
    g_object_unref(w.obj);
    EXPECT_FALSE(w.alive());
  }
  {  // A copy holds its own reference: the object lives until both are gone.
    Watched w;
    auto a = GRef<GObject>::adopt(w.obj);
    {
      GRef<GObject> b = a;
      a = GRef<GObject>();
      EXPECT_TRUE(w.alive());
    }
    EXPECT_FALSE(w.alive());
  }
  {  // A move hands the one reference on; the moved-from holder releases nothing.
    Watched w;
    auto a = GRef<GObject>::adopt(w.obj);
    GRef<GObject> b = std::move(a);
    EXPECT_FALSE(a);
    { GRef<GObject> gone = std::move(a); }
    EXPECT_TRUE(w.alive());
    EXPECT_EQ(b.get(), w.obj);
    b = GRef<GObject>();
    EXPECT_FALSE(w.alive());
  }
  {  // Assigning another object releases the one held before, not the new one.
    Watched first, second;
    auto r = GRef<GObject>::adopt(first.obj);
    r = GRef<GObject>::adopt(second.obj);
    EXPECT_FALSE(first.alive());
    EXPECT_TRUE(second.alive());
    r = r;  // self-assignment keeps it
    EXPECT_TRUE(second.alive());
  }
}

TEST(GRef, BytesAreReleasedWithTheirOwnCount) {
  bool freed = false;
  {
    auto bytes = GRef<GBytes>::adopt(g_bytes_new_with_free_func(
        "abc", 3, [](gpointer f) { *static_cast<bool*>(f) = true; }, &freed));
    GRef<GBytes> copy = bytes;
    bytes = GRef<GBytes>();
    EXPECT_FALSE(freed);
    EXPECT_EQ(g_bytes_get_size(copy.get()), 3u);
  }
  EXPECT_TRUE(freed);
}
