// ENGINE is deprecated in OpenSSL 3; it is the one switch that keeps certificate parsing
// off the decoder search (see legacy_key_decoding).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tls.hpp"

#include "log.hpp"
#include "tls_verified.hpp"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <deque>
#include <fstream>
#include <mutex>

namespace zc {
namespace {

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Why a handshake failed: the certificate check's verdict when it refused
// the peer, else the library's own error.
std::string handshake_failure(SSL* ssl) {
  std::string lib = ssl_error_text();  // read first: it also clears the thread's error queue
  long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) return cat("certificate verify failed: ", X509_verify_cert_error_string(v));
  return lib;
}

int version_of(const std::string& v, const std::string& where) {
  if (v.empty()) return 0;
  if (v == "1.0") return TLS1_VERSION;
  if (v == "1.1") return TLS1_1_VERSION;
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  throw ConfigError(cat(where, ": unknown TLS version ", quote(v)));
}

// OpenSSL 3.0 decodes the public key of every certificate it parses (the server's, in
// each full handshake) by building a decoder context: a search over every decoder and key
// manager of the library, about 100 us and a third of the client's instructions per
// handshake, against some 10 us for the same key through the RSA key's ASN.1 method. The
// library takes that method only when an ENGINE is registered for the key type, so one is
// registered that carries OpenSSL's own built-in RSA method, unchanged: the same code does
// the signature checks (handshake and chain), nothing is added or skipped, and the hello
// is the same (every signature algorithm stays available). Only RSA: its decoder search is
// what a handshake with an RSA certificate pays; other key types keep the provider path.
void legacy_key_decoding() {
  static const bool done = [] {
    static const int nids[] = {EVP_PKEY_RSA};
    ENGINE* e = ENGINE_new();
    if (!e) return false;
    bool ok = ENGINE_set_id(e, "zorv-rsa-builtin") && ENGINE_set_name(e, "OpenSSL's built-in RSA method") &&
              ENGINE_set_pkey_meths(e,
                                    [](ENGINE*, EVP_PKEY_METHOD** pm, const int** list, int nid) -> int {
                                      if (!pm) {
                                        *list = nids;
                                        return 1;
                                      }
                                      *pm = nid == EVP_PKEY_RSA
                                                ? const_cast<EVP_PKEY_METHOD*>(EVP_PKEY_meth_find(EVP_PKEY_RSA))
                                                : nullptr;
                                      return *pm != nullptr;
                                    }) &&
              EVP_PKEY_meth_find(EVP_PKEY_RSA) && ENGINE_register_pkey_meths(e);
    // Kept for the process: the library's method table points at it without a reference.
    ERR_clear_error();
    return ok;
  }();
  (void)done;
}

// The system's trust anchors, read and parsed once for the process. Every TLS line used
// to load the whole bundle for itself (some 140 certificates, each parsed): tens of
// milliseconds and most of a MiB per line, for a subscription of dozens of lines.
X509_STORE* system_roots() {
  static X509_STORE* roots = [] {
    X509_STORE* st = X509_STORE_new();
    X509_STORE_set_default_paths(st);
    ERR_clear_error();
    return st;
  }();
  return roots;
}

// A store for a line that trusts certificates of its own besides the system's: the
// anchors already parsed, the system's lookups as set_default_paths adds them.
X509_STORE* roots_and_more() {
  X509_STORE* st = X509_STORE_new();
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(system_roots());
  for (int i = 0; all && i < sk_X509_num(all); ++i) X509_STORE_add_cert(st, sk_X509_value(all, i));
  sk_X509_pop_free(all, X509_free);
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(st, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  if (X509_LOOKUP* store = X509_STORE_add_lookup(st, X509_LOOKUP_store()))
    X509_LOOKUP_add_store_ex(store, nullptr, nullptr, nullptr);
  ERR_clear_error();
  return st;
}

void add_pem(X509_STORE* store, const std::string& pem, const std::string& where) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (!added) throw ConfigError(cat(where, ": tls certificate holds no PEM certificate"));
}

// Sessions the servers of one outbound gave us, by the name the certificate was checked
// against (so a session never skips the check for another name). A resumed handshake
// saves the server's certificate chain and signature and our verification of it: much of
// what a new connection costs. TLS 1.3 servers send their tickets after the handshake,
// while we read; several are kept so that parallel connections each find one.
class SessionCache {
 public:
  ~SessionCache() {
    for (auto& [k, q] : by_name_)
      for (auto* s : q) SSL_SESSION_free(s);
  }
  void put(const std::string& name, SSL_SESSION* s) {
    std::lock_guard lk(mu_);
    auto& q = by_name_[name];
    q.push_back(s);
    while (q.size() > kKeep) {
      SSL_SESSION_free(q.front());
      q.pop_front();
    }
  }
  // A session to offer (the caller owns a reference), or null.
  SSL_SESSION* take(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return nullptr;
    auto& q = it->second;
    while (!q.empty() && !SSL_SESSION_is_resumable(q.back())) {
      SSL_SESSION_free(q.back());
      q.pop_back();
    }
    if (q.empty()) return nullptr;
    // The newest first (servers may retire a connection's older tickets once one of them
    // was used), each to one connection; the last one is shared rather than none at all.
    // A shared one goes out as a copy: TLS 1.2 retires the session a connection resumed
    // when the server renews its ticket, and that must not retire ours.
    SSL_SESSION* s = q.back();
    if (q.size() > 1) q.pop_back();
    else s = SSL_SESSION_dup(s);
    return s;
  }

 private:
  static constexpr size_t kKeep = 16;
  std::mutex mu_;
  std::map<std::string, std::deque<SSL_SESSION*>> by_name_;
};

int cache_index() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionCache*>(p); });
  return idx;
}

int chains_index() {
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifiedChains*>(p); });
  return idx;
}

int name_index() {
  static int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(p); });
  return idx;
}

int on_new_session(SSL* ssl, SSL_SESSION* sess) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
  auto* name = static_cast<std::string*>(SSL_get_ex_data(ssl, name_index()));
  if (!cache || !name) return 0;
  // A copy of its own: the connection's session object lives on with the connection, and
  // OpenSSL marks it unusable when that connection ends without a close_notify, as
  // proxied streams do.
  if (SSL_SESSION* copy = SSL_SESSION_dup(sess)) cache->put(*name, copy);
  return 0;
}

std::shared_ptr<SSL_CTX> new_ctx() {
  legacy_key_decoding();
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) throw ConfigError("tls: " + ssl_error_text());
  SSL_CTX_set1_cert_store(c, system_roots());
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Many servers close without close_notify; that is an end of stream, not an attack
  // on a proxied byte stream whose own framing tells truncation apart.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read whole socket buffers at once instead of a record header and then its body.
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_default_read_buffer_len(c, 64 * 1024);
  SSL_CTX_set_ex_data(c, cache_index(), new SessionCache);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, on_new_session);
  // Servers without tickets make each connection check the same chain again.
  auto* chains = new VerifiedChains;
  SSL_CTX_set_ex_data(c, chains_index(), chains);
  SSL_CTX_set_cert_verify_callback(c, verify_with_known_chains, chains);
  return std::shared_ptr<SSL_CTX>(c, SSL_CTX_free);
}

class TlsStream : public Stream {
 public:
  TlsStream(StreamPtr inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
  }
  ~TlsStream() override { SSL_free(ssl_); }

  awaitable<void> handshake() {
    for (;;) {
      int r = SSL_connect(ssl_);
      co_await flush();
      if (r == 1) co_return;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (!co_await fill()) throw ProxyError("tls handshake: connection closed by server");
        continue;
      }
      throw ProxyError("tls handshake: " + handshake_failure(ssl_));
    }
  }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    char* p = static_cast<char*>(buf.data());
    size_t got = 0;
    for (;;) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, p + got, buf.size() - got, &n);
      if (r == 1) {
        got += n;
        // Records that arrived together decrypt into one buffer and leave in one write.
        if (got < buf.size() && (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0)) continue;
        co_return got;
      }
      int e = SSL_get_error(ssl_, r);
      if (got > 0) {
        ERR_clear_error();
        co_return got;
      }
      if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (e != SSL_ERROR_WANT_READ) throw ProxyError("tls read: " + ssl_error_text());
      // Bytes the read produced (a key update answer, say) go out unless a write is
      // already sending: that write drains them too.
      if (!out_busy_ && BIO_ctrl_pending(wbio_) > 0) {
        out_busy_ = true;
        try {
          co_await flush();
        } catch (...) {
          out_busy_ = false;
          throw;
        }
        out_busy_ = false;
      }
      if (!co_await fill()) co_return 0;
    }
  }

  awaitable<void> write(asio::const_buffer buf) override {
    if (buf.size() == 0) co_return;
    // Only one sender on the socket at a time, or records would interleave.
    while (out_busy_) {
      if (!wait_) wait_.emplace(co_await asio::this_coro::executor);
      wait_->expires_after(std::chrono::milliseconds(1));
      co_await wait_->async_wait(as_tuple_aw);
    }
    out_busy_ = true;
    // Partial writes are on (the socket variant needs them): take the buffer record by
    // record; the memory buffer below always has room.
    const char* p = static_cast<const char*>(buf.data());
    size_t left = buf.size();
    while (left > 0) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, p, left, &n) != 1) {
        out_busy_ = false;
        throw ProxyError("tls write: " + ssl_error_text());
      }
      p += n;
      left -= n;
    }
    try {
      co_await flush();
    } catch (...) {
      out_busy_ = false;
      throw;
    }
    out_busy_ = false;
  }

  awaitable<void> wait_readable() override {
    if (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0) co_return;
    co_await inner_->wait_readable();
  }

  // Half close at the TCP level only: a close_notify would end the whole session for
  // some servers while the other direction is still carrying data.
  void shutdown_write() override { inner_->shutdown_write(); }
  void close() override { inner_->close(); }

 private:
  static constexpr size_t kBuf = 64 * 1024;

  awaitable<void> flush() {
    while (BIO_ctrl_pending(wbio_) > 0) {
      out_.resize(BIO_ctrl_pending(wbio_));
      int n = BIO_read(wbio_, out_.data(), static_cast<int>(out_.size()));
      if (n <= 0) break;
      co_await inner_->write(asio::buffer(out_.data(), n));
    }
    if (out_.capacity() > kBuf) std::vector<char>().swap(out_);
  }

  awaitable<bool> fill() {
    // The buffer exists only while bytes are there to read: idle streams hold none.
    co_await inner_->wait_readable();
    std::unique_ptr<char[]> net(new char[kBuf]);
    size_t n = co_await inner_->read(asio::buffer(net.get(), kBuf));
    if (n == 0) co_return false;
    BIO_write(rbio_, net.get(), static_cast<int>(n));
    co_return true;
  }

  StreamPtr inner_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::vector<char> out_;
  bool out_busy_ = false;
  std::optional<asio::steady_timer> wait_;
};

// TLS straight on a plain socket: OpenSSL reads and writes the descriptor itself, which
// saves the two copies through memory buffers on every record.
class TlsSocketStream : public Stream {
 public:
  TlsSocketStream(StreamPtr inner, SSL* ssl) : inner_(std::move(inner)), sock_(*inner_->raw_socket()), ssl_(ssl) {
    // Sockets the core dials are non-blocking already; asking again costs an ioctl.
    if (!sock_.native_non_blocking()) sock_.native_non_blocking(true);
    SSL_set_fd(ssl_, sock_.native_handle());
  }
  ~TlsSocketStream() override { SSL_free(ssl_); }

  // The handshake's flights go through a memory buffer that we send from: the last one
  // (our Finished) then leaves together with the first request, in one packet, rather
  // than alone just before it. OpenSSL takes the socket back once that is sent.
  awaitable<void> handshake() {
    SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
    held_ = true;
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) co_return;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        co_await send_held(false);
        co_await wait(e);
        continue;
      }
      send_held_now();  // an alert, if any
      std::string why = handshake_failure(ssl_);
      if (SSL_get_verify_result(ssl_) == X509_V_OK && (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN))
        why = "connection closed by server";
      throw ProxyError("tls handshake: " + why);
    }
  }

  awaitable<size_t> read(asio::mutable_buffer buf) override {
    if (held_ && !sending_) co_await send_held(true);  // nothing was written: the server waits for our Finished
    char* p = static_cast<char*>(buf.data());
    size_t got = 0;
    for (;;) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, p + got, buf.size() - got, &n);
      if (r == 1) {
        got += n;
        // Records that arrived together decrypt into one buffer and leave in one write.
        if (got < buf.size() && SSL_has_pending(ssl_)) continue;
        bulk_ = got >= kBulkRead;
        co_return got;
      }
      int e = SSL_get_error(ssl_, r);
      if (got > 0) {
        // What the next record brings (or its error) is the next read's business.
        ERR_clear_error();
        bulk_ = got >= kBulkRead;
        co_return got;
      }
      if (e == SSL_ERROR_ZERO_RETURN) co_return 0;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        co_await wait(e);
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) co_return 0;  // the peer just closed
      throw ProxyError("tls read: " + ssl_error_text());
    }
  }

  awaitable<void> wait_readable() override {
    if (SSL_has_pending(ssl_)) co_return;
    if (held_ && !sending_) co_await send_held(true);
    // A bulk download's next records have mostly come while the last ones were written
    // out (see socket_readable_now).
    if (bulk_ && socket_readable_now(sock_.native_handle())) co_return;
    co_await sock_.async_wait(tcp::socket::wait_read, as_tuple_aw);
  }

  // The records already received (or on the socket) decrypted, without waiting; the end,
  // an alert or an error is left for read() to report.
  std::optional<size_t> read_now(asio::mutable_buffer buf) override {
    if (held_) return std::nullopt;  // our Finished has not left yet: nothing can have come
    char* p = static_cast<char*>(buf.data());
    size_t got = 0;
    while (got < buf.size()) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, p + got, buf.size() - got, &n) != 1) {
        ERR_clear_error();
        break;
      }
      got += n;
      if (!SSL_has_pending(ssl_)) break;
    }
    if (got == 0) return std::nullopt;
    if (got >= kBulkRead) bulk_ = true;
    return got;
  }

  awaitable<void> write(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    size_t left = buf.size();
    if (held_) {
      // Into the memory buffer behind our Finished (it takes everything); whoever is
      // sending that buffer sends these records too.
      while (left > 0) {
        size_t n = 0;
        if (SSL_write_ex(ssl_, p, left, &n) != 1) throw ProxyError("tls write: " + ssl_error_text());
        p += n;
        left -= n;
      }
      if (!sending_) co_await send_held(true);
      co_return;
    }
    while (left > 0) {
      size_t n = 0;
      int r = SSL_write_ex(ssl_, p, left, &n);
      if (r == 1) {
        p += n;
        left -= n;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        co_await wait(e);
        continue;
      }
      throw ProxyError("tls write: " + ssl_error_text());
    }
  }

  void shutdown_write() override {
    if (held_ && !sending_) send_held_now();
    inner_->shutdown_write();
  }
  void close() override { inner_->close(); }

 private:
  awaitable<void> wait(int e) {
    co_await sock_.async_wait(e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, use_aw);
  }

  // Sends what the memory buffer holds, including records added while it sends; with
  // `done`, OpenSSL writes the socket itself from then on.
  awaitable<void> send_held(bool done) {
    BIO* mem = SSL_get_wbio(ssl_);
    sending_ = true;
    try {
      while (BIO_ctrl_pending(mem) > 0) {
        std::string out(BIO_ctrl_pending(mem), '\0');
        int n = BIO_read(mem, out.data(), static_cast<int>(out.size()));
        if (n <= 0) break;
        co_await inner_->write(asio::buffer(out.data(), static_cast<size_t>(n)));
      }
    } catch (...) {
      sending_ = false;
      throw;
    }
    sending_ = false;
    if (done) release_socket();
  }
  // The same without waiting, for a few bytes on a socket with room (an alert, or our
  // Finished when the stream ends before anything was written).
  void send_held_now() {
    BIO* mem = SSL_get_wbio(ssl_);
    std::string out(BIO_ctrl_pending(mem), '\0');
    if (!out.empty() && BIO_read(mem, out.data(), static_cast<int>(out.size())) > 0) {
      std::error_code ec;
      sock_.send(asio::buffer(out), 0, ec);
    }
    release_socket();
  }
  void release_socket() {
    SSL_set0_wbio(ssl_, BIO_new_socket(static_cast<int>(sock_.native_handle()), BIO_NOCLOSE));
    held_ = false;
  }

  StreamPtr inner_;
  tcp::socket& sock_;
  SSL* ssl_;
  bool held_ = false;     // the write side is the memory buffer (see handshake)
  bool sending_ = false;  // a coroutine is sending that buffer
  bool bulk_ = false;     // the last read was a bulk transfer's (kBulkRead)
};

}  // namespace

TlsClientConfig TlsClientConfig::parse(const json& tls, const std::string& where) {
  TlsClientConfig c;
  if (!tls.is_object()) return c;
  c.enabled = get_bool(tls, "enabled");
  if (!c.enabled) return c;
  const std::string w = where + ": tls";
  if (auto it = tls.find("ech"); it != tls.end() && it->is_object() && get_bool(*it, "enabled"))
    throw ConfigError(w + ": ech is not supported");
  auto rit = tls.find("reality");
  bool reality = rit != tls.end() && rit->is_object() && get_bool(*rit, "enabled");
  c.server_name = get_string(tls, "server_name", w);
  c.insecure = get_bool(tls, "insecure");
  c.alpn = string_list(tls, "alpn");
  c.ctx = new_ctx();
  int minv = version_of(get_string(tls, "min_version", w), w);
  int maxv = version_of(get_string(tls, "max_version", w), w);
  if (minv) SSL_CTX_set_min_proto_version(c.ctx.get(), minv);
  if (maxv) SSL_CTX_set_max_proto_version(c.ctx.get(), maxv);
  // The shared system store stays as it is; a line's own certificates go to a store of its own.
  X509_STORE* own_store = nullptr;
  auto trust = [&](const std::string& pem) {
    if (!own_store) {
      own_store = roots_and_more();
      SSL_CTX_set_cert_store(c.ctx.get(), own_store);
    }
    add_pem(own_store, pem, w);
  };
  auto certs = string_list(tls, "certificate");
  if (!certs.empty()) {
    std::string pem;
    for (auto& l : certs) pem += l + "\n";
    trust(pem);
  }
  std::string path = get_string(tls, "certificate_path", w);
  if (!path.empty()) {
    // A subscription names this path: only a regular file of bounded size, opened without
    // blocking (a device such as /dev/zero or a FIFO is refused with its reason).
    std::string pem;
    try {
      pem = read_regular_file(path, kMaxCertificateFileBytes);
    } catch (const ConfigError& e) {
      throw ConfigError(cat(w, ": read certificate_path: ", e.what()));
    }
    trust(pem);
  }
  if (!c.alpn.empty()) {
    std::string wire;
    for (auto& a : c.alpn) {
      if (a.empty() || a.size() > 255) throw ConfigError(w + ": bad alpn entry");
      wire.push_back(static_cast<char>(a.size()));
      wire += a;
    }
    SSL_CTX_set_alpn_protos(c.ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL_CTX_set_verify(c.ctx.get(), c.insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  auto uit = tls.find("utls");
  bool utls = uit != tls.end() && uit->is_object() && get_bool(*uit, "enabled");
  if (utls || reality) {
    // REALITY needs our own client (it seals the finished hello); its hello is a
    // browser's, chrome's unless the line names one.
    std::string fp = utls ? get_string(*uit, "fingerprint", w + ": utls") : "";
    if (fp.empty() && reality) fp = "chrome";
    auto shape = tls13::hello_shape(fp);
    if (!shape) throw ConfigError(cat(w, ": utls fingerprint ", quote(fp), " is not supported"));
    // Our own client speaks TLS 1.3 only; the browsers' hellos all offer it.
    if (maxv && maxv < TLS1_3_VERSION)
      throw ConfigError(w + (utls ? ": utls" : ": reality") + " needs max_version 1.3");
    auto own = std::make_shared<Tls13Options>();
    own->shape = std::move(*shape);
    own->alpn = c.alpn;
    own->insecure = c.insecure;
    X509_STORE* store = SSL_CTX_get_cert_store(c.ctx.get());
    X509_STORE_up_ref(store);
    own->roots = std::shared_ptr<X509_STORE>(store, X509_STORE_free);
    own->tickets = std::make_shared<Tls13Tickets>();
    own->chains = std::make_shared<VerifiedChains>();
    c.own = std::move(own);
    if (reality) c.reality = std::make_shared<RealityConfig>(RealityConfig::parse(*rit, where));
  }
  return c;
}

TlsClientConfig TlsClientConfig::system_default() {
  static std::shared_ptr<SSL_CTX> ctx = [] {
    auto c = new_ctx();
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  TlsClientConfig c;
  c.enabled = true;
  c.ctx = ctx;
  return c;
}

awaitable<StreamPtr> tls_connect(StreamPtr inner, const TlsClientConfig& cfg, const std::string& host) {
  if (cfg.reality)
    co_return co_await tls13_connect(std::move(inner), reality_options(*cfg.own, *cfg.reality),
                                     cfg.server_name.empty() ? host : cfg.server_name);
  if (cfg.own)
    co_return co_await tls13_connect(std::move(inner), cfg.own, cfg.server_name.empty() ? host : cfg.server_name);
  SSL* ssl = SSL_new(cfg.ctx.get());
  if (!ssl) throw ProxyError("tls: " + ssl_error_text());
  std::string name = cfg.server_name.empty() ? host : cfg.server_name;
  std::error_code ec;
  auto ip = asio::ip::make_address(name, ec);
  if (ec) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!cfg.insecure) SSL_set1_host(ssl, name.c_str());
  } else if (!cfg.insecure) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ip.to_string().c_str());
  }
  SSL_set_ex_data(ssl, name_index(), new std::string(name));
  if (auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(cfg.ctx.get(), cache_index()))) {
    if (SSL_SESSION* sess = cache->take(name)) {
      SSL_set_session(ssl, sess);
      SSL_SESSION_free(sess);
    }
  }
  if (inner->raw_socket()) {
    auto s = std::make_unique<TlsSocketStream>(std::move(inner), ssl);
    co_await s->handshake();
    log_debug("tls ", name, ": ", SSL_session_reused(ssl) ? "session resumed" : "full handshake");
    co_return s;
  }
  auto s = std::make_unique<TlsStream>(std::move(inner), ssl);
  co_await s->handshake();
  log_debug("tls ", name, ": ", SSL_session_reused(ssl) ? "session resumed" : "full handshake");
  co_return s;
}

}  // namespace zc
