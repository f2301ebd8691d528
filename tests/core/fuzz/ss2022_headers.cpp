// Fuzzes the shadowsocks 2022 response header check. The first byte picks raw bytes (a
// response that must be refused or asked more of, never read past) or fields sealed
// here with the session's real key: type, clock offset, which salt it names, the first
// chunk's length. A sealed header must be accepted exactly when every field is right.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ss2022.hpp"

namespace {

const zc::Ss2022Config& config() {
  static zc::Ss2022Config c = *zc::Ss2022Config::parse("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  return c;
}

}  // namespace

// The chunk cipher is fetched from OpenSSL's providers once per method and kept for the
// process (ss_aead.cpp); its cache goes at exit, the cipher stays. The unwinder cannot see
// through libcrypto's frames, so the suppression names the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto& c = config();
  const int64_t now = 1800000000;
  uint8_t req_salt[16];
  std::memset(req_salt, 0x5a, sizeof req_salt);
  std::vector<uint8_t> wire;
  bool valid = false;
  if (data[0] & 1) {
    // type, offset (signed byte, seconds), salt choice, length (2 bytes), response salt (1: fresh)
    if (size < 6) return 0;
    uint8_t salt[16];
    std::memset(salt, data[5], sizeof salt);
    salt[0] = static_cast<uint8_t>(size);  // another salt for most inputs, so the pool rarely hits
    std::unique_ptr<zc::SsAead> enc =
        std::make_unique<zc::SsAead>(*c.aead, zc::ss2022_subkey(c.user_key, salt, 16), true);
    uint8_t h[1 + 8 + 16 + 2];
    h[0] = data[1];
    int64_t ts = now + static_cast<int8_t>(data[2]);
    for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<uint8_t>(static_cast<uint64_t>(ts) >> (56 - 8 * i));
    std::memcpy(h + 9, req_salt, 16);
    if (data[3] & 1) h[9 + (data[3] >> 4)] ^= 1;
    h[25] = data[4];
    h[26] = data[0] >> 1;
    wire.assign(salt, salt + 16);
    wire.resize(16 + sizeof h + 16);
    enc->seal(h, sizeof h, wire.data() + 16);
    wire.insert(wire.end(), data + 6, data + size);
    valid = h[0] == 1 && static_cast<int8_t>(data[2]) >= -30 && static_cast<int8_t>(data[2]) <= 30 && !(data[3] & 1) &&
            (h[25] || h[26]);
  } else {
    wire.assign(data + 1, data + size);
  }
  std::unique_ptr<zc::SsAead> dec;
  zc::Ss2022Response r = zc::ss2022_open_response(c, req_salt, wire.data(), wire.size(), dec, now);
  if (r.consumed > wire.size() || (r.consumed && !dec) || (r.consumed && !r.error.empty())) std::abort();
  if ((data[0] & 1) && !valid && r.consumed) std::abort();  // a wrong field got through
  if ((data[0] & 1) && valid && !r.consumed && r.error.find("replayed") == std::string::npos) std::abort();
  return 0;
}
