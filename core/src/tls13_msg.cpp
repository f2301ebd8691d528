#include "tls13_msg.hpp"

#include <set>

namespace zc::tls13 {
namespace {

// A cursor over bytes whose reads fail (and stay failed) instead of running past the end.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool ok() const { return ok_; }
  bool empty() const { return s_.empty(); }
  size_t left() const { return s_.size(); }
  uint32_t u(size_t n) {
    if (!ok_ || s_.size() < n) return fail(), 0;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s_[i]);
    s_.remove_prefix(n);
    return v;
  }
  std::string_view bytes(size_t n) {
    if (!ok_ || s_.size() < n) return fail(), std::string_view();
    auto v = s_.substr(0, n);
    s_.remove_prefix(n);
    return v;
  }
  // A vector with an n-byte length in front.
  std::string_view vec(size_t n) {
    size_t len = u(n);
    return bytes(len);
  }
  void fail() { ok_ = false; }

 private:
  std::string_view s_;
  bool ok_ = true;
};

}  // namespace

Parse parse_record(std::string_view in, Record& out, size_t max_body) {
  if (in.size() < 5) return Parse::more();
  uint8_t type = static_cast<uint8_t>(in[0]);
  if (type < ct_ccs || type > ct_data)
    return Parse::fail("not a TLS record (content type " + std::to_string(type) + ")", 10);
  if (in[1] != 3) return Parse::fail("not a TLS record (version)", 10);
  size_t len = (static_cast<uint8_t>(in[3]) << 8) | static_cast<uint8_t>(in[4]);
  if (len > max_body) return Parse::fail("record too long (" + std::to_string(len) + " bytes)", 22);
  if (len == 0 && type != ct_data) return Parse::fail("empty record", 50);
  if (in.size() < 5 + len) return Parse::more();
  out.type = type;
  out.body = in.substr(5, len);
  return Parse::ok(5 + len);
}

Parse parse_handshake(std::string_view in, Handshake& out, size_t max_body) {
  if (in.size() < 4) return Parse::more();
  size_t len = (static_cast<uint8_t>(in[1]) << 16) | (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
  if (len > max_body) return Parse::fail("handshake message too long (" + std::to_string(len) + " bytes)");
  if (in.size() < 4 + len) return Parse::more();
  out.type = static_cast<uint8_t>(in[0]);
  out.body = in.substr(4, len);
  out.whole = in.substr(0, 4 + len);
  return Parse::ok(4 + len);
}

bool parse_extensions(std::string_view in, std::vector<Extension>& out, std::string& why) {
  Reader r(in);
  Reader list(r.vec(2));
  if (!r.ok() || !r.empty()) return why = "bad extensions length", false;
  std::set<uint16_t> seen;
  while (list.ok() && !list.empty()) {
    uint16_t t = static_cast<uint16_t>(list.u(2));
    auto d = list.vec(2);
    if (!list.ok()) break;
    if (!seen.insert(t).second) return why = "duplicate extension " + std::to_string(t), false;
    out.push_back({t, d});
  }
  if (!list.ok()) return why = "bad extension length", false;
  return true;
}

Parse parse_server_hello(std::string_view body, ServerHello& out) {
  static const std::string_view kRetryRandom(
      "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91"
      "\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2\xC8\xA8\x33\x9C",
      32);
  Reader r(body);
  out.legacy_version = static_cast<uint16_t>(r.u(2));
  out.random = r.bytes(32);
  out.session_id = r.vec(1);
  out.cipher = static_cast<uint16_t>(r.u(2));
  uint8_t compression = static_cast<uint8_t>(r.u(1));
  if (!r.ok()) return Parse::fail("server hello cut short");
  if (out.session_id.size() > 32) return Parse::fail("server hello session id too long", 47);
  if (compression != 0) return Parse::fail("server hello names a compression method", 47);
  out.retry = out.random == kRetryRandom;
  auto tail = out.random.substr(24);
  out.downgrade_sentinel = tail == std::string_view("DOWNGRD\x01", 8) || tail == std::string_view("DOWNGRD\x00", 8);
  if (r.empty()) return Parse::ok(body.size());  // TLS 1.2 and older may end here
  std::vector<Extension> exts;
  std::string why;
  if (!parse_extensions(body.substr(body.size() - r.left()), exts, why)) return Parse::fail("server hello: " + why);
  for (auto& e : exts) {
    Reader x(e.data);
    switch (e.type) {
      case ext_supported_versions:
        out.version = static_cast<uint16_t>(x.u(2));
        break;
      case ext_key_share:
        out.group = static_cast<uint16_t>(x.u(2));
        if (!out.retry) out.share = x.vec(2);
        break;
      case ext_pre_shared_key:
        out.psk = static_cast<uint16_t>(x.u(2));
        break;
      case ext_cookie:
        out.cookie = x.vec(2);
        if (out.cookie.empty()) x.fail();
        break;
      default:
        continue;  // the handshake decides about the rest
    }
    if (!x.ok() || !x.empty()) return Parse::fail("server hello: bad extension " + std::to_string(e.type));
  }
  return Parse::ok(body.size());
}

Parse parse_encrypted_extensions(std::string_view body, EncryptedExtensions& out) {
  std::vector<Extension> exts;
  std::string why;
  if (!parse_extensions(body, exts, why)) return Parse::fail("encrypted extensions: " + why);
  for (auto& e : exts) {
    out.types.push_back(e.type);
    Reader x(e.data);
    switch (e.type) {
      case ext_alpn: {
        Reader list(x.vec(2));
        out.alpn = std::string(list.vec(1));
        if (!list.ok() || !list.empty() || out.alpn.empty()) x.fail();
        break;
      }
      case ext_record_size_limit: {
        uint16_t v = static_cast<uint16_t>(x.u(2));
        if (x.ok() && v < 64) return Parse::fail("record_size_limit below 64", 47);
        out.record_size_limit = v;
        break;
      }
      case ext_alps:
      case ext_alps_old:
        out.alps = true;
        out.alps_type = e.type;
        x.bytes(x.left());
        break;
      case ext_early_data:
        out.early_data = true;
        break;
      default:
        x.bytes(x.left());
    }
    if (!x.ok() || !x.empty()) return Parse::fail("encrypted extensions: bad extension " + std::to_string(e.type));
  }
  return Parse::ok(body.size());
}

Parse parse_certificate(std::string_view body, std::vector<std::string_view>& certs) {
  Reader r(body);
  r.vec(1);  // request context: empty for the server's certificate
  Reader list(r.vec(3));
  if (!r.ok() || !r.empty()) return Parse::fail("certificate: bad length");
  while (list.ok() && !list.empty()) {
    auto der = list.vec(3);
    list.vec(2);  // per-certificate extensions (OCSP, SCT): not used
    if (!list.ok()) break;
    if (der.empty()) return Parse::fail("certificate: empty entry");
    certs.push_back(der);
  }
  if (!list.ok()) return Parse::fail("certificate: bad entry length");
  if (certs.empty()) return Parse::fail("server sent no certificate", 42);
  return Parse::ok(body.size());
}

Parse parse_compressed_certificate(std::string_view body, CompressedCertificate& out) {
  Reader r(body);
  out.algorithm = static_cast<uint16_t>(r.u(2));
  out.length = r.u(3);
  out.data = r.vec(3);
  if (!r.ok() || !r.empty() || out.data.empty()) return Parse::fail("compressed certificate: bad length");
  if (out.length == 0 || out.length > kMaxHandshake)
    return Parse::fail("compressed certificate: bad uncompressed length", 42);
  return Parse::ok(body.size());
}

Parse parse_certificate_verify(std::string_view body, CertificateVerify& out) {
  Reader r(body);
  out.scheme = static_cast<uint16_t>(r.u(2));
  out.signature = r.vec(2);
  if (!r.ok() || !r.empty() || out.signature.empty()) return Parse::fail("certificate verify: bad length");
  return Parse::ok(body.size());
}

Parse parse_certificate_request(std::string_view body, std::string_view& context) {
  Reader r(body);
  context = r.vec(1);
  r.vec(2);
  if (!r.ok() || !r.empty()) return Parse::fail("certificate request: bad length");
  return Parse::ok(body.size());
}

Parse parse_new_session_ticket(std::string_view body, NewSessionTicket& out) {
  Reader r(body);
  out.lifetime = r.u(4);
  out.age_add = r.u(4);
  out.nonce = r.vec(1);
  out.ticket = r.vec(2);
  auto ext = body.substr(std::min(body.size(), body.size() - r.left()));
  if (!r.ok() || out.ticket.empty()) return Parse::fail("new session ticket: bad length");
  std::vector<Extension> exts;
  std::string why;
  if (!parse_extensions(ext, exts, why)) return Parse::fail("new session ticket: " + why);
  for (auto& e : exts)
    if (e.type == ext_early_data) {
      Reader x(e.data);
      out.max_early_data = x.u(4);
      if (!x.ok() || !x.empty()) return Parse::fail("new session ticket: bad early_data");
    }
  return Parse::ok(body.size());
}

Parse parse_key_update(std::string_view body, bool& update_requested) {
  if (body.size() != 1 || static_cast<uint8_t>(body[0]) > 1) return Parse::fail("bad key update", 47);
  update_requested = body[0] == 1;
  return Parse::ok(1);
}

Parse parse_alert(std::string_view body, uint8_t& level, uint8_t& description) {
  if (body.size() != 2) return Parse::fail("bad alert");
  level = static_cast<uint8_t>(body[0]);
  description = static_cast<uint8_t>(body[1]);
  return Parse::ok(2);
}

std::string alert_name(uint8_t d) {
  switch (d) {
    case 0:
      return "close_notify";
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    case 22:
      return "record_overflow";
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 43:
      return "unsupported_certificate";
    case 44:
      return "certificate_revoked";
    case 45:
      return "certificate_expired";
    case 46:
      return "certificate_unknown";
    case 47:
      return "illegal_parameter";
    case 48:
      return "unknown_ca";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 70:
      return "protocol_version";
    case 71:
      return "insufficient_security";
    case 80:
      return "internal_error";
    case 86:
      return "inappropriate_fallback";
    case 90:
      return "user_canceled";
    case 109:
      return "missing_extension";
    case 110:
      return "unsupported_extension";
    case 112:
      return "unrecognized_name";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    default:
      return "alert " + std::to_string(d);
  }
}

}  // namespace zc::tls13
