#include "api/install_id.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "api/data_dir.h"
#include "base/fs.h"
#include "base/text.h"

namespace zorv::api::install_id {

namespace {

std::string compute() {
  auto dir = bootstrap_dir();
  if (!dir) return new_uuid_v4();
  auto path = *dir / "install_id";
  if (auto text = fs::read_file(path)) {
    if (auto id = parse_uuid(text::trim_ws(*text))) return *id;
  }
  std::string id = new_uuid_v4();
  // A failed write only means the next start makes another id.
  (void)write_data_file("install_id", id);
  return id;
}
}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::optional<std::string> parse_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out;
  bool all_zero = true;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      out.push_back('-');
      continue;
    }
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    if (c != '0') all_zero = false;
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (all_zero) return std::nullopt;
  return out;
}

std::string InstallId::get() {
  std::lock_guard lk(mu_);
  if (!id_) id_ = compute();
  return *id_;
}

}  // namespace zorv::api::install_id
