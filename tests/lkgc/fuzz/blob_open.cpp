// Fuzzes the blob opener and the slot loader behind it: any bytes in a slot
// file must give a value or one of the documented errors, never a crash, and a
// load never writes anything.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lkgc/crypto.h"
#include "lkgc/store.h"

namespace {

lkgc::Key key() {
  lkgc::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lkgc-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::path p = tmpl;
    std::atexit([] { std::filesystem::remove_all(scratch_dir()); });
    return p;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const lkgc::Key k = key();
  auto r = lkgc::open(k, {data, size});
  if (r.ok()) {
    if (r.value().size() + lkgc::kBlobOverhead != size) std::abort();
  } else if (r.error().to_string().empty()) {
    std::abort();
  }

  // The same bytes as a slot file: loading reports one error and changes nothing.
  const auto& dir = scratch_dir();
  const auto slot = dir / std::string(lkgc::kCurrentFile);
  // Unlink before writing: truncating a file on ext4 makes its close wait for
  // the data to reach the disk, which would slow every run down.
  std::filesystem::remove(slot);
  {
    std::ofstream out(slot, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  lkgc::Store store(dir, k);
  auto loaded = store.load_slot(lkgc::Slot::Current, "acct");
  if (!loaded.ok() && loaded.error().to_string().empty()) std::abort();
  if (std::filesystem::file_size(slot) != size) std::abort();

  // The same bytes as a sealed plaintext reach the record checks behind the
  // envelope; the envelope itself must then never be the complaint.
  const lkgc::Bytes sealed = lkgc::seal(k, std::string_view(reinterpret_cast<const char*>(data), size));
  std::filesystem::remove(slot);
  {
    std::ofstream out(slot, std::ios::binary);
    out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
  }
  auto inner = store.load_slot(lkgc::Slot::Current, "acct");
  if (!inner.ok()) {
    const std::string text = inner.error().to_string();
    if (text == "missing" || text.rfind("corrupted: decrypt", 0) == 0 || text.rfind("corrupted: read", 0) == 0) {
      std::abort();
    }
  }
  (void)store.slot_belongs_to("acct");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  if (entries != 1) std::abort();
  return 0;
}
