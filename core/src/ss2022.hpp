// Shadowsocks 2022: pre-shared keys in base64 (several, "iPSK:...:uPSK", for servers and
// relays that tell users apart by identity headers), BLAKE3-derived session subkeys, a
// request that opens with a fixed and a variable header chunk, and a response header that
// names the request's salt. The chunks after the headers are those of the AEAD edition
// (ss_aead.hpp) with lengths up to 0xFFFF.
#pragma once
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ss_aead.hpp"

namespace zc {

constexpr size_t kSs2022MaxPayload = 0xFFFF;
constexpr size_t kSs2022MaxPadding = 900;
constexpr int64_t kSs2022MaxSkew = 30;  // seconds between our clock and a header's timestamp

// Salts of the server's responses seen in the last minute: a response replayed at us
// (onto another request with the same salt, which cannot happen, or recorded earlier)
// is refused, as the protocol asks of clients too.
class SaltPool {
 public:
  // False when the salt was seen within the last 60 s; else remembers it.
  bool add(const uint8_t* salt, size_t n, int64_t now);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<int64_t, std::string>> order_;
};

struct Ss2022Config {
  const SsMethod* aead = nullptr;                           // the chunk cipher; its key length is also the salt length
  std::vector<uint8_t> user_key;                            // the last key of the password
  std::vector<std::vector<uint8_t>> identity_keys;          // the keys before it
  std::vector<std::array<uint8_t, 16>> identity_plaintext;  // BLAKE3 of each next key, cut to 16
  std::shared_ptr<SaltPool> salts = std::make_shared<SaltPool>();

  // nullopt for a method that is not of this edition; ConfigError for a bad password.
  static std::optional<Ss2022Config> parse(const std::string& method, const std::string& password);
  size_t salt_len() const { return aead->key_len; }
  // Bytes the request's salt, identity and header chunks take beyond the address and payload.
  size_t head_overhead() const {
    return salt_len() + 16 * identity_keys.size() + (11 + SsAead::kTag) + (2 + kSs2022MaxPadding + SsAead::kTag);
  }
};

// The session subkey for a key and a salt.
std::vector<uint8_t> ss2022_subkey(const std::vector<uint8_t>& key, const uint8_t* salt, size_t salt_len);

// Writes the request's beginning into `out` (which holds head_overhead() + addr + payload
// bytes): salt, identity headers, the fixed header chunk and the variable one with the
// target address, padding when there is no payload, and as much payload as it takes.
// Sets `enc` to the request's cipher and `salt` to the salt (the response names it).
// Returns the bytes written; `taken` is the payload that went in.
size_t ss2022_request_head(const Ss2022Config& c, const std::string& addr, const uint8_t* payload, size_t n,
                           uint8_t* out, size_t& taken, std::unique_ptr<SsAead>& enc, uint8_t* salt, int64_t now);

// The response's fixed header, decrypted: type, timestamp, the request's salt, the first
// chunk's length.
struct Ss2022Response {
  size_t consumed = 0;   // 0: more bytes needed
  size_t first_len = 0;  // the first payload chunk's length
  std::string error;     // set when the response is refused
};
// Reads the response's salt and fixed header from `in` (n bytes at hand): the salt must
// be new, the header must decrypt, be of the server's type, carry a time within 30 s of
// `now` and name `req_salt`. Sets `dec` to the response's cipher once it is accepted.
Ss2022Response ss2022_open_response(const Ss2022Config& c, const uint8_t* req_salt, const uint8_t* in, size_t n,
                                    std::unique_ptr<SsAead>& dec, int64_t now);

}  // namespace zc
