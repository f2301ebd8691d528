// Fuzzes our TLS 1.3 client's record and handshake message parsers. The input is what a
// server sent: records are taken off its front, their bodies gathered into handshake
// messages and each message handed to the parser for its type. A parser must never
// read past its input nor claim more than it was given, and a frame parser must give
// the same verdict on the same bytes.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tls13_msg.hpp"

using namespace zc::tls13;

namespace {

void check(const Parse& p, size_t size) {
  if (p.status == Parse::done && p.consumed > size) std::abort();
  if (p.status == Parse::bad && p.error.empty()) std::abort();
}

void message(const Handshake& m) {
  switch (m.type) {
    case hs_server_hello: {
      ServerHello sh;
      Parse p = parse_server_hello(m.body, sh);
      check(p, m.body.size());
      if (p.status == Parse::done && (sh.random.size() != 32 || sh.session_id.size() > 32)) std::abort();
      break;
    }
    case hs_encrypted_extensions: {
      EncryptedExtensions e;
      check(parse_encrypted_extensions(m.body, e), m.body.size());
      break;
    }
    case hs_certificate: {
      std::vector<std::string_view> c;
      Parse p = parse_certificate(m.body, c);
      check(p, m.body.size());
      for (auto d : c)
        if (d.data() < m.body.data() || d.data() + d.size() > m.body.data() + m.body.size()) std::abort();
      break;
    }
    case hs_compressed_certificate: {
      CompressedCertificate c;
      Parse p = parse_compressed_certificate(m.body, c);
      check(p, m.body.size());
      if (p.status == Parse::done && (c.length == 0 || c.length > kMaxHandshake)) std::abort();
      break;
    }
    case hs_certificate_verify: {
      CertificateVerify v;
      check(parse_certificate_verify(m.body, v), m.body.size());
      break;
    }
    case hs_certificate_request: {
      std::string_view ctx;
      check(parse_certificate_request(m.body, ctx), m.body.size());
      break;
    }
    case hs_new_session_ticket: {
      NewSessionTicket t;
      check(parse_new_session_ticket(m.body, t), m.body.size());
      break;
    }
    case hs_key_update: {
      bool r = false;
      check(parse_key_update(m.body, r), m.body.size());
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string hs;
  while (!in.empty()) {
    Record r;
    Parse p = parse_record(in, r);
    check(p, in.size());
    if (p.status != Parse::done) break;
    Record again;
    if (parse_record(in.substr(0, p.consumed), again).consumed != p.consumed) std::abort();
    in.remove_prefix(p.consumed);
    if (r.type == ct_alert) {
      uint8_t level, desc;
      check(parse_alert(r.body, level, desc), r.body.size());
      alert_name(desc);
      continue;
    }
    hs.append(r.body);
  }
  std::string_view rest(hs);
  for (;;) {
    Handshake m;
    Parse p = parse_handshake(rest, m);
    check(p, rest.size());
    if (p.status != Parse::done) break;
    if (m.whole.size() != p.consumed) std::abort();
    message(m);
    rest.remove_prefix(p.consumed);
  }
  return 0;
}
