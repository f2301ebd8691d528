// Fuzzes the strict record reader: whatever it accepts must write back to a
// text that reads to the same record.
#include <cstdlib>
#include <string_view>

#include "lkgc/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = lkgc::LkgcFile::from_json(text);
  if (!r.ok()) {
    if (r.error().empty()) std::abort();
    return 0;
  }
  auto again = lkgc::LkgcFile::from_json(r.value().to_json());
  // The reader only accepts UTF-8, so what it accepted must survive writing.
  if (!again.ok()) std::abort();
  if (!(again.value() == r.value())) std::abort();
  (void)r.value().integrity_ok();
  return 0;
}
