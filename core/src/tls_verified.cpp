#include "tls_verified.hpp"

#include "log.hpp"

#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

namespace zc {
namespace {

void put_field(std::string& k, const void* p, size_t n) {
  uint32_t len = static_cast<uint32_t>(n);
  k.append(reinterpret_cast<const char*>(&len), sizeof len);
  k.append(static_cast<const char*>(p), n);
}

void put_number(std::string& k, uint64_t v) { k.append(reinterpret_cast<const char*>(&v), sizeof v); }

bool put_cert(std::string& k, X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return false;
  uint32_t len = static_cast<uint32_t>(n);
  k.append(reinterpret_cast<const char*>(&len), sizeof len);
  size_t at = k.size();
  k.resize(at + len);
  auto* out = reinterpret_cast<unsigned char*>(k.data() + at);
  return i2d_X509(x, &out) == n;
}

}  // namespace

std::string VerifiedChains::key_of(X509_STORE_CTX* ctx) {
  X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(ctx);
  unsigned long flags = X509_VERIFY_PARAM_get_flags(vp);
  // A revocation list may arrive later, and a fixed check time is a question of its own.
  if (flags & (X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_USE_CHECK_TIME)) return {};
  std::string k;
  put_number(k, flags);
  put_number(k, X509_VERIFY_PARAM_get_hostflags(vp));
  put_number(k, static_cast<uint64_t>(X509_VERIFY_PARAM_get_depth(vp)) & 0xffffffff);
  put_number(k, static_cast<uint64_t>(X509_VERIFY_PARAM_get_auth_level(vp)) & 0xffffffff);
  put_number(k, static_cast<uint64_t>(X509_VERIFY_PARAM_get_inh_flags(vp)));
  for (int i = 0;; ++i) {
    const char* h = X509_VERIFY_PARAM_get0_host(vp, i);
    if (!h) break;
    put_field(k, h, std::strlen(h));
  }
  k.push_back('\0');
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(vp)) {
    put_field(k, ip, std::strlen(ip));
    OPENSSL_free(ip);
  }
  k.push_back('\0');
  if (const char* email = X509_VERIFY_PARAM_get0_email(vp)) put_field(k, email, std::strlen(email));
  k.push_back('\0');
  // The certificates as the server sent them: the leaf, then what it offered to build on.
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf || !put_cert(k, leaf)) return {};
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  int n = sent ? sk_X509_num(sent) : 0;
  put_number(k, static_cast<uint64_t>(n));
  for (int i = 0; i < n; ++i)
    if (!put_cert(k, sk_X509_value(sent, i)) || k.size() > kMaxKeyBytes) return {};
  if (k.size() > kMaxKeyBytes) return {};
  return k;
}

std::string VerifiedChains::key_of(std::span<const std::string_view> chain, const std::string& name, bool is_ip) {
  std::string k = is_ip ? "ip" : "host";
  put_field(k, name.data(), name.size());
  for (auto der : chain) {
    put_field(k, der.data(), der.size());
    if (k.size() > kMaxKeyBytes) return {};
  }
  return chain.empty() ? std::string() : k;
}

const VerifiedChains::Verdict* VerifiedChains::find(const std::string& key, Mono::time_point mono,
                                                    Wall::time_point wall) {
  if (key.empty()) return nullptr;
  auto it = by_chain_.find(key);
  if (it == by_chain_.end()) return nullptr;
  if (mono < it->second.until && wall < it->second.not_after) return &it->second;
  by_chain_.erase(it);
  return nullptr;
}

bool VerifiedChains::known(const std::string& key, Mono::time_point mono, Wall::time_point wall) {
  std::lock_guard lk(mu_);
  return find(key, mono, wall) != nullptr;
}

X509* VerifiedChains::known_leaf(const std::string& key, Mono::time_point mono, Wall::time_point wall) {
  std::lock_guard lk(mu_);
  const Verdict* v = find(key, mono, wall);
  if (!v || !v->leaf) return nullptr;
  X509_up_ref(v->leaf.get());
  return v->leaf.get();
}

void VerifiedChains::remember(std::string key, Wall::time_point not_after, Mono::time_point mono, X509* leaf) {
  if (key.empty()) return;
  std::shared_ptr<X509> kept;
  if (leaf && X509_up_ref(leaf) == 1) kept.reset(leaf, X509_free);
  std::lock_guard lk(mu_);
  if (by_chain_.size() >= kMax && !by_chain_.count(key)) {
    for (auto it = by_chain_.begin(); it != by_chain_.end();)
      it = it->second.until <= mono ? by_chain_.erase(it) : std::next(it);
    if (by_chain_.size() >= kMax) {
      auto oldest = by_chain_.begin();
      for (auto it = by_chain_.begin(); it != by_chain_.end(); ++it)
        if (it->second.until < oldest->second.until) oldest = it;
      by_chain_.erase(oldest);
    }
  }
  by_chain_[std::move(key)] = Verdict{mono + kTtl, not_after, std::move(kept)};
}

size_t VerifiedChains::size() {
  std::lock_guard lk(mu_);
  return by_chain_.size();
}

std::optional<VerifiedChains::Wall::time_point> chain_not_after(X509_STORE_CTX* ctx) {
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  if (!chain || sk_X509_num(chain) == 0) return std::nullopt;
  std::optional<VerifiedChains::Wall::time_point> first;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(sk_X509_value(chain, i)), &tm) != 1) return std::nullopt;
    auto t = VerifiedChains::Wall::from_time_t(timegm(&tm));
    if (!first || t < *first) first = t;
  }
  return first;
}

int verify_with_known_chains(X509_STORE_CTX* ctx, void* arg) {
  auto* known = static_cast<VerifiedChains*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!known || !ssl || SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE || SSL_get_verify_callback(ssl))
    return X509_verify_cert(ctx);
  std::string key = VerifiedChains::key_of(ctx);
  if (known->known(key, VerifiedChains::Mono::now(), VerifiedChains::Wall::now())) {
    const char* host = X509_VERIFY_PARAM_get0_host(X509_STORE_CTX_get0_param(ctx), 0);
    log_debug("tls ", host ? host : "", ": certificate chain as accepted a moment ago");
    return 1;
  }
  int ok = X509_verify_cert(ctx);
  if (ok == 1 && X509_STORE_CTX_get_error(ctx) == X509_V_OK)
    if (auto until = chain_not_after(ctx)) known->remember(std::move(key), *until, VerifiedChains::Mono::now());
  return ok;
}

}  // namespace zc
