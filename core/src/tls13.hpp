// Our own TLS 1.3 client (RFC 8446) on OpenSSL's primitives: the handshake and record
// layer for lines whose client hello must look like a browser's (`utls`) or be sealed by
// REALITY, neither of which OpenSSL's own client can do. Every other TLS line keeps
// OpenSSL's client (tls.cpp).
//
// Speaks TLS 1.3 only: a server that answers with an older version is refused with that
// reason (falling back to OpenSSL on a fresh connection would send the very hello the
// line asked to hide). Key shares X25519, P-256, P-384, P-521 (HelloRetryRequest to any
// of them); AES-128/256-GCM and ChaCha20-Poly1305; resumption with the server's tickets
// (psk_dhe_ke); KeyUpdate both ways; certificates compressed with brotli, zlib or zstd.
//
// Hooks for REALITY (all optional):
//  (a) `x25519_private`: the 32-byte X25519 private key of our key share, so the caller
//      knows the secret it shares with the server's long-term key.
//  (b) `seal_hello(hello, sid_offset)`: called once the whole ClientHello handshake
//      message (4-byte header included) is built, with its 32-byte legacy_session_id
//      still zero at `hello[sid_offset..+32]`; the hook writes those 32 bytes (it may read
//      the rest as associated data). Also called again for the hello after a retry.
//  (c) `check_certificate(chain)`: called with the server's DER chain (leaf first) and
//      the leaf before any verification. `accept` skips the normal chain and host name
//      checks (the CertificateVerify signature is still checked), `reject` ends the
//      handshake with the reason given, `verify` goes on with the normal checks.
#pragma once
#include <openssl/x509.h>

#include <functional>
#include <mutex>
#include <span>

#include "net.hpp"
#include "tls13_msg.hpp"
#include "tls_verified.hpp"

namespace zc {

// Tickets the servers of one line gave us, by the name the certificate was checked
// against; each resumes one connection (the last one kept is shared).
class Tls13Tickets {
 public:
  struct Ticket {
    std::string identity;
    std::string psk;
    uint16_t cipher = 0;
    uint32_t age_add = 0;
    uint32_t lifetime = 0;
    int64_t received_ms = 0;
    std::string alpn;
  };
  void put(const std::string& name, Ticket t);
  std::optional<Ticket> take(const std::string& name);

 private:
  static constexpr size_t kKeep = 16;
  std::mutex mu_;
  std::map<std::string, std::vector<Ticket>> by_name_;
};

struct CertCheck {
  enum Verdict { verify, accept, reject } verdict = verify;
  std::string reason;  // for reject
};

struct Tls13Options {
  tls13::HelloShape shape;
  std::vector<std::string> alpn;  // empty: the shape's
  bool insecure = false;
  std::shared_ptr<X509_STORE> roots;       // the system roots and the line's certificates
  std::shared_ptr<Tls13Tickets> tickets;   // null: no resumption
  std::shared_ptr<VerifiedChains> chains;  // chains accepted a moment ago; null: none kept
  // REALITY's hooks (see above).
  std::string x25519_private;
  std::function<void(std::string& hello, size_t sid_offset)> seal_hello;
  std::function<CertCheck(std::span<const std::string_view> chain, X509* leaf)> check_certificate;
};

// What the handshake settled, for the caller and its log.
struct Tls13Result {
  bool resumed = false;
  std::string alpn;
  uint16_t cipher = 0;
  uint16_t group = 0;
  bool retried = false;           // a HelloRetryRequest came first
  uint16_t cert_compression = 0;  // the algorithm the server compressed its certificate with
};

namespace tls13 {
// A CompressedCertificate's body (brotli, zlib or zstd) inflated to exactly the length it
// announced; nullopt when it does not inflate to that.
std::optional<std::string> decompress_certificate(const CompressedCertificate& cc);
}  // namespace tls13

// The connection under our TLS layer, handed over to a protocol that stops using TLS
// part way (vless vision: once the inner traffic is itself TLS, each side tells the other
// and then sends that traffic as it is, outside our records).
class Tls13Handover {
 public:
  virtual ~Tls13Handover() = default;
  // Each read opens one record at most, so nothing past the record that says "from here
  // on, raw" has been decrypted yet.
  virtual void one_record_per_read(bool on) = 0;
  // Stops reading records: what was opened but not handed out, then the bytes read from
  // the connection past the last opened record. Reads go to `under()` from here on.
  virtual std::string take_unread() = 0;
  // Stops sending records of ours (no key update answer, nothing after the last write).
  virtual void stop_writing() = 0;
  virtual Stream& under() = 0;
};

// Runs the handshake with `name` (SNI unless an IP address; also the name checked in the
// certificate) and returns the encrypted stream. Throws ProxyError("tls handshake: ...").
awaitable<StreamPtr> tls13_connect(StreamPtr inner, std::shared_ptr<const Tls13Options> opt, const std::string& name,
                                   Tls13Result* result = nullptr);

}  // namespace zc
