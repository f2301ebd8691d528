// The cache of accepted certificate chains: which differences between two checks make
// the earlier verdict not apply, and how long a verdict lasts. Certificates are made
// here with OpenSSL (a CA, leaves it signed) and checked by X509_verify_cert itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tls_verified.hpp"

using zc::VerifiedChains;

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key ec_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free); }

// A certificate for `cn` (and `san`, when given) valid for `days`, signed by `issuer`
// (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, EVP_PKEY* issuer_key, X509* issuer, long days, const char* san, bool ca) {
  Cert x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san) add(NID_subject_alt_name, san);
  X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

struct Pki {
  Key ca_key = ec_key(), leaf_key = ec_key(), other_key = ec_key();
  Cert ca = make_cert(ca_key.get(), "test CA", nullptr, nullptr, 30, nullptr, true);
  Cert leaf = make_cert(leaf_key.get(), "a.example", ca_key.get(), ca.get(), 10, "DNS:a.example,IP:127.0.0.1", false);
  // Same name and issuer, another key: a different certificate for the same server.
  Cert other = make_cert(other_key.get(), "a.example", ca_key.get(), ca.get(), 10, "DNS:a.example", false);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store{X509_STORE_new(), X509_STORE_free};
  Pki() { X509_STORE_add_cert(store.get(), ca.get()); }
};

using CtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using Stack = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

struct Check {
  X509* leaf;
  std::vector<X509*> sent;  // what the server sent after the leaf
  std::string host, ip;
  unsigned long flags = 0;
};

// The check as a TLS client sets it up: the server's certificates, the name to match.
struct Built {
  Stack sent{sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); }};
  CtxPtr ctx{X509_STORE_CTX_new(), X509_STORE_CTX_free};
};
std::unique_ptr<Built> build(const Pki& pki, const Check& c) {
  auto b = std::make_unique<Built>();
  sk_X509_push(b->sent.get(), c.leaf);
  for (X509* x : c.sent) sk_X509_push(b->sent.get(), x);
  X509_STORE_CTX_init(b->ctx.get(), pki.store.get(), c.leaf, b->sent.get());
  X509_STORE_CTX_set_default(b->ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* vp = X509_STORE_CTX_get0_param(b->ctx.get());
  if (!c.host.empty()) X509_VERIFY_PARAM_set1_host(vp, c.host.c_str(), 0);
  if (!c.ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(vp, c.ip.c_str());
  if (c.flags) X509_VERIFY_PARAM_set_flags(vp, c.flags);
  return b;
}

TEST(VerifiedChains, AVerdictHoldsForTheSameChainNameAndSettingsOnly) {
  Pki pki;
  const Check base{pki.leaf.get(), {}, "a.example", ""};
  auto first = build(pki, base);
  ASSERT_EQ(X509_verify_cert(first->ctx.get()), 1);
  std::string key = VerifiedChains::key_of(first->ctx.get());
  ASSERT_FALSE(key.empty());

  struct Case {
    const char* what;
    Check check;
    bool same;
  };
  const Case cases[] = {
      {"the same chain and name", base, true},
      {"another certificate for the same name", {pki.other.get(), {}, "a.example", ""}, false},
      {"another name", {pki.leaf.get(), {}, "b.example", ""}, false},
      {"no name at all", {pki.leaf.get(), {}, "", ""}, false},
      {"an address instead of the name", {pki.leaf.get(), {}, "", "127.0.0.1"}, false},
      {"an extra certificate sent", {pki.leaf.get(), {pki.ca.get()}, "a.example", ""}, false},
      {"other verification flags", {pki.leaf.get(), {}, "a.example", "", X509_V_FLAG_PARTIAL_CHAIN}, false},
  };
  VerifiedChains known;
  auto now = VerifiedChains::Mono::now();
  auto wall = VerifiedChains::Wall::now();
  known.remember(key, wall + std::chrono::hours(24), now);
  for (const auto& c : cases) {
    auto b = build(pki, c.check);
    EXPECT_EQ(known.known(VerifiedChains::key_of(b->ctx.get()), now, wall), c.same) << c.what;
  }
  // A check that may depend on revocation lists is never taken from the cache.
  auto crl = build(pki, {pki.leaf.get(), {}, "a.example", "", X509_V_FLAG_CRL_CHECK});
  EXPECT_TRUE(VerifiedChains::key_of(crl->ctx.get()).empty());
  EXPECT_FALSE(known.known("", now, wall));
}

TEST(VerifiedChains, VerdictsLastTheirTimeAndTheChainsValidityAtMost) {
  Pki pki;
  auto b = build(pki, {pki.leaf.get(), {}, "a.example", ""});
  ASSERT_EQ(X509_verify_cert(b->ctx.get()), 1);
  // The chain's first expiry is the leaf's (10 days), not the CA's (30).
  auto until = zc::chain_not_after(b->ctx.get());
  ASSERT_TRUE(until);
  auto wall = VerifiedChains::Wall::now();
  EXPECT_GT(*until, wall + std::chrono::hours(24 * 9));
  EXPECT_LT(*until, wall + std::chrono::hours(24 * 11));

  std::string key = VerifiedChains::key_of(b->ctx.get());
  auto t0 = VerifiedChains::Mono::now();
  struct Case {
    const char* what;
    std::chrono::seconds later;  // since the verdict, on both clocks
    VerifiedChains::Wall::time_point not_after;
    bool known;
  };
  const Case cases[] = {
      {"right after", std::chrono::seconds(1), *until, true},
      {"just before the time is up", VerifiedChains::kTtl - std::chrono::seconds(1), *until, true},
      {"once the time is up", VerifiedChains::kTtl, *until, false},
      {"past the chain's expiry", std::chrono::seconds(2), wall + std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    VerifiedChains known;
    known.remember(key, c.not_after, t0);
    EXPECT_EQ(known.known(key, t0 + c.later, wall + c.later), c.known) << c.what;
  }
}

TEST(VerifiedChains, TheCacheStaysBounded) {
  VerifiedChains known;
  auto t0 = VerifiedChains::Mono::now();
  auto wall = VerifiedChains::Wall::now();
  auto far = wall + std::chrono::hours(24);
  for (size_t i = 0; i < VerifiedChains::kMax + 5; ++i)
    known.remember("chain " + std::to_string(i), far, t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(known.size(), VerifiedChains::kMax);
  // The newest verdicts stay; the oldest made room.
  EXPECT_TRUE(known.known("chain " + std::to_string(VerifiedChains::kMax + 4), t0, wall));
  EXPECT_FALSE(known.known("chain 0", t0, wall));
  // Verdicts whose time is up make room before live ones do.
  VerifiedChains aged;
  aged.remember("old", far, t0 - VerifiedChains::kTtl);
  for (size_t i = 0; i < VerifiedChains::kMax - 1; ++i) aged.remember("live " + std::to_string(i), far, t0);
  aged.remember("new", far, t0);
  EXPECT_EQ(aged.size(), VerifiedChains::kMax);
  EXPECT_TRUE(aged.known("live 0", t0, wall));
  EXPECT_TRUE(aged.known("new", t0, wall));
}

}  // namespace
