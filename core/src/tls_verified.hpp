// Certificate chains a TLS client accepted a moment ago. Servers that give no session
// tickets make every connection a full handshake, and checking the server's chain
// (building it up to a trust anchor, the issuers' signatures, extensions, names) is a
// large part of what one costs the client. A connection that receives byte for byte the
// chain an earlier one proved good, for the same name and with the same verification
// settings, takes that verdict instead of repeating it. Only the chain check is skipped:
// the handshake itself still makes the server prove it holds the private key of that
// chain's certificate (its signature over this handshake, CertificateVerify in TLS 1.3),
// so a server that merely replays the chain gets no further than before.
#pragma once
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zc {

class VerifiedChains {
 public:
  using Wall = std::chrono::system_clock;
  using Mono = std::chrono::steady_clock;
  // A verdict lasts this long at most: trust anchors found in the system's certificate
  // directory are read from disk as chains need them, so a change there counts within
  // this time.
  static constexpr std::chrono::seconds kTtl{60};
  // Per client configuration (one server, or the probes' few hosts); the oldest verdict
  // makes room.
  static constexpr size_t kMax = 16;
  // Chains bigger than this are checked every time rather than kept.
  static constexpr size_t kMaxKeyBytes = 32 * 1024;

  // What the verdict depends on besides the trust store: the names and addresses the
  // certificate must match, the settings of the check, and every certificate the server
  // sent, in its order. Empty when the check is not one to keep (revocation lists, a
  // fixed check time, an oversize chain).
  static std::string key_of(X509_STORE_CTX* ctx);
  // The same for our own TLS 1.3 client, which checks `chain` (DER, leaf first, as
  // received) against one store with the default settings, for a host name or an address.
  static std::string key_of(std::span<const std::string_view> chain, const std::string& name, bool is_ip);

  // Whether `key` was accepted, still within its time and its chain's validity.
  bool known(const std::string& key, Mono::time_point mono, Wall::time_point wall);
  // The leaf certificate kept with an accepted chain (a reference the caller owns), or
  // null. Its bytes are those of the key, so the handshake's signature is checked with
  // the very key the chain check vouched for, without parsing the certificate again.
  X509* known_leaf(const std::string& key, Mono::time_point mono, Wall::time_point wall);
  // Records an accepted chain; `not_after` is when its first certificate expires; `leaf`
  // (optional) is kept with it.
  void remember(std::string key, Wall::time_point not_after, Mono::time_point mono, X509* leaf = nullptr);
  size_t size();

 private:
  struct Verdict {
    Mono::time_point until;
    Wall::time_point not_after;
    std::shared_ptr<X509> leaf;
  };
  const Verdict* find(const std::string& key, Mono::time_point mono, Wall::time_point wall);
  std::mutex mu_;
  std::unordered_map<std::string, Verdict> by_chain_;
};

// When the chain that X509_verify_cert built (leaf to anchor) expires first.
std::optional<VerifiedChains::Wall::time_point> chain_not_after(X509_STORE_CTX* ctx);

// An SSL_CTX certificate-verify callback (SSL_CTX_set_cert_verify_callback, `arg` the
// context's VerifiedChains): X509_verify_cert unless this exact chain passed it a moment
// ago. Connections that do not verify (SSL_VERIFY_NONE) go straight to X509_verify_cert,
// as without the callback.
int verify_with_known_chains(X509_STORE_CTX* ctx, void* arg);

}  // namespace zc
