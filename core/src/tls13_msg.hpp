// TLS 1.3 (RFC 8446) records and handshake messages as bytes: parsers that read from a
// buffer already received and say how much they consumed, and the client hello builder.
// No I/O and no keys here, so that every length field can be tested (and fuzzed) alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zc::tls13 {

// Content types, handshake types and the code points this client speaks.
enum : uint8_t { ct_ccs = 20, ct_alert = 21, ct_handshake = 22, ct_data = 23 };
enum : uint8_t {
  hs_client_hello = 1,
  hs_server_hello = 2,
  hs_new_session_ticket = 4,
  hs_end_of_early_data = 5,
  hs_encrypted_extensions = 8,
  hs_certificate = 11,
  hs_certificate_request = 13,
  hs_certificate_verify = 15,
  hs_finished = 20,
  hs_key_update = 24,
  hs_compressed_certificate = 25,
  hs_message_hash = 254
};
enum : uint16_t {
  ext_server_name = 0,
  ext_status_request = 5,
  ext_supported_groups = 10,
  ext_ec_point_formats = 11,
  ext_signature_algorithms = 13,
  ext_alpn = 16,
  ext_sct = 18,
  ext_padding = 21,
  ext_ems = 23,
  ext_compress_certificate = 27,
  ext_record_size_limit = 28,
  ext_delegated_credentials = 34,
  ext_session_ticket = 35,
  ext_pre_shared_key = 41,
  ext_early_data = 42,
  ext_supported_versions = 43,
  ext_cookie = 44,
  ext_psk_modes = 45,
  ext_key_share = 51,
  ext_alps_old = 0x4469,
  ext_alps = 0x44cd,
  ext_ech = 0xfe0d,
  ext_renegotiation_info = 0xff01
};
enum : uint16_t { group_x25519 = 0x001d, group_p256 = 0x0017, group_p384 = 0x0018, group_p521 = 0x0019 };
enum : uint16_t { aes128gcm = 0x1301, aes256gcm = 0x1302, chacha20 = 0x1303 };
enum : uint16_t { cc_zlib = 1, cc_brotli = 2, cc_zstd = 3 };

constexpr size_t kMaxPlain = 16384;             // a record's plaintext
constexpr size_t kMaxCipher = kMaxPlain + 256;  // a protected record's body
constexpr size_t kMaxHandshake = 256 * 1024;    // one handshake message (a certificate chain)

// What a parser found: a whole item (`consumed` bytes), not yet (`need_more`), or a
// violation that ends the connection (`error`, with the alert to send).
struct Parse {
  enum Status { done, need_more, bad };
  Status status = need_more;
  size_t consumed = 0;
  std::string error;
  uint8_t alert = 50;  // decode_error unless said otherwise
  static Parse ok(size_t n) { return {done, n, {}, 0}; }
  static Parse more() { return {}; }
  static Parse fail(std::string why, uint8_t alert = 50) { return {bad, 0, std::move(why), alert}; }
};

// A record: type, legacy version and body (a view into the input).
struct Record {
  uint8_t type = 0;
  std::string_view body;
};
// One record from the front of `in`. `max_body` bounds the body (kMaxCipher when
// protected, kMaxPlain + 0 before), so a peer cannot make us buffer more.
Parse parse_record(std::string_view in, Record& out, size_t max_body = kMaxCipher);

// One handshake message (type, 24-bit length, body) from the front of `in`; `whole`
// is the message with its header (for the transcript).
struct Handshake {
  uint8_t type = 0;
  std::string_view body;
  std::string_view whole;
};
Parse parse_handshake(std::string_view in, Handshake& out, size_t max_body = kMaxHandshake);

struct Extension {
  uint16_t type;
  std::string_view data;
};
// A vector<Extension> (u16 length first); duplicate types are refused (RFC 8446 4.2).
bool parse_extensions(std::string_view in, std::vector<Extension>& out, std::string& why);

// ServerHello or HelloRetryRequest (which is a ServerHello with a fixed random).
struct ServerHello {
  bool retry = false;  // a HelloRetryRequest
  uint16_t legacy_version = 0;
  std::string_view random;
  std::string_view session_id;  // the echo of ours
  uint16_t cipher = 0;
  uint16_t version = 0;         // supported_versions, 0 when absent (TLS 1.2 and older)
  uint16_t group = 0;           // key_share: the group (HRR: the group asked for)
  std::string_view share;       // key_share: the server's public value (not in an HRR)
  std::optional<uint16_t> psk;  // pre_shared_key: the identity chosen
  std::string_view cookie;      // HRR cookie
  // The random's last 8 bytes carry RFC 8446's downgrade sentinel: a TLS 1.3 server was
  // made to answer an older version.
  bool downgrade_sentinel = false;
};
// The body of the message (after the handshake header). Unknown extensions are skipped
// here; which ones a ServerHello may carry is the handshake's call.
Parse parse_server_hello(std::string_view body, ServerHello& out);

// EncryptedExtensions: the ones the client acts on.
struct EncryptedExtensions {
  std::string alpn;
  std::optional<uint16_t> record_size_limit;
  bool alps = false;       // the server negotiated application_settings
  uint16_t alps_type = 0;  // under which code point
  bool early_data = false;
  std::vector<uint16_t> types;
};
Parse parse_encrypted_extensions(std::string_view body, EncryptedExtensions& out);

// Certificate: the DER certificates in order (leaf first).
Parse parse_certificate(std::string_view body, std::vector<std::string_view>& certs);
// CompressedCertificate: the algorithm, the announced length and the compressed bytes.
struct CompressedCertificate {
  uint16_t algorithm = 0;
  uint32_t length = 0;
  std::string_view data;
};
Parse parse_compressed_certificate(std::string_view body, CompressedCertificate& out);

struct CertificateVerify {
  uint16_t scheme = 0;
  std::string_view signature;
};
Parse parse_certificate_verify(std::string_view body, CertificateVerify& out);

// CertificateRequest: only its context matters to a client without a certificate.
Parse parse_certificate_request(std::string_view body, std::string_view& context);

struct NewSessionTicket {
  uint32_t lifetime = 0;
  uint32_t age_add = 0;
  std::string_view nonce;
  std::string_view ticket;
  uint32_t max_early_data = 0;
};
Parse parse_new_session_ticket(std::string_view body, NewSessionTicket& out);

// KeyUpdate: whether the peer asks us to update ours as well.
Parse parse_key_update(std::string_view body, bool& update_requested);

// Alert: level and description.
Parse parse_alert(std::string_view body, uint8_t& level, uint8_t& description);
std::string alert_name(uint8_t description);

// ---- the client hello -------------------------------------------------------------

// A browser's hello, as a list of what it sends in which order. Built from a name of
// the configuration dialect ("chrome", "firefox", ...); see tls13_hello.cpp.
struct HelloShape {
  std::string name;
  std::vector<uint16_t> ciphers;     // kGrease marks the place of a GREASE value
  std::vector<uint16_t> extensions;  // in order; kGrease / kGrease2 for the two GREASE ones
  bool permute = false;              // shuffle the extensions (not GREASE, padding, PSK) per hello
  std::vector<uint16_t> groups;
  std::vector<uint16_t> share_groups;  // the groups a key share is sent for, in order
  std::vector<uint16_t> sigalgs;
  std::vector<uint16_t> delegated_sigalgs;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;  // when the line names none
  std::vector<uint16_t> cert_compression;
  uint16_t record_size_limit = 0;
  size_t ech_payload = 0;       // GREASE encrypted_client_hello payload length
  std::string extra_ca34;       // the trust-anchors extension body, sent as it is
  bool boring_padding = false;  // pad a hello of 256..511 bytes to 512 (BoringSSL's rule)
  bool grease_sigalg = false;
};
constexpr uint16_t kGrease = 0x0a0a;
constexpr uint16_t kGrease2 = 0x1a1a;

// The shape for a dialect name; nullopt for a name we do not shape. "random" picks one
// of the browsers; "randomized" makes a valid hello of random order and content.
std::optional<HelloShape> hello_shape(const std::string& name);

// What varies from hello to hello.
struct HelloInput {
  std::string server_name;                               // empty: no server_name (an IP address)
  std::vector<std::string> alpn;                         // empty: the shape's
  std::string random;                                    // 32 bytes
  std::string session_id;                                // 32 bytes (zeros when a hook fills it later)
  std::vector<std::pair<uint16_t, std::string>> shares;  // group, public value
  std::string cookie;                                    // from a HelloRetryRequest
  bool retry = false;                                    // the hello after a HelloRetryRequest: no GREASE key share
  std::string grease_seed;                               // 8 random bytes: GREASE values, permutation, ECH GREASE
  // A ticket to offer: identity, obfuscated age and the binder's length (the binder is
  // filled in afterwards over the hello up to it, see psk_binder_offset).
  std::optional<std::string> psk_identity;
  uint32_t psk_age = 0;
  size_t psk_binder_len = 0;
};

// The handshake message (with its 4-byte header). `sid_offset` receives where the
// session id sits in it, for a hook that fills it afterwards.
std::string build_client_hello(const HelloShape& shape, const HelloInput& in, size_t* sid_offset = nullptr);
// Where the binders of a hello with a PSK start (the part the binder covers ends there).
size_t psk_binder_offset(std::string_view hello, size_t binder_len);

}  // namespace zc::tls13
