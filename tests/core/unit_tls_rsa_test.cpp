// Certificates' RSA keys as the TLS client decodes them (through the RSA key's ASN.1 method
// rather than OpenSSL 3.0's decoder search): the signatures a handshake and a chain check
// verify with such a key are accepted exactly when they are valid.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "tls.hpp"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

std::vector<unsigned char> sign(EVP_PKEY* key, const std::string& msg, int padding) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key), 1);
  EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
  if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  size_t n = 0;
  EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  std::vector<unsigned char> sig(n);
  EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
            1);
  sig.resize(n);
  return sig;
}

// As TLS 1.3 checks CertificateVerify: RSA-PSS, SHA-256, salt the digest's length.
bool verify_pss(EVP_PKEY* key, const std::string& msg, const std::vector<unsigned char>& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return false;
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
}

TEST(TlsRsaKeys, SignaturesCheckedWithDecodedCertificateKeys) {
  zc::TlsClientConfig::parse(nlohmann::json{{"enabled", true}}, "test");  // as a TLS line is loaded
  ASSERT_NE(ENGINE_get_pkey_meth_engine(EVP_PKEY_RSA), nullptr);
  EXPECT_EQ(ENGINE_get_pkey_meth_engine(EVP_PKEY_EC), nullptr);  // other key types keep the providers

  Key key(EVP_RSA_gen(2048), EVP_PKEY_free), other(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(key && other);
  Cert x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("rsa.example"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  ASSERT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  ASSERT_GT(len, 0);
  const unsigned char* p = der;
  Cert parsed(d2i_X509(nullptr, &p, len), X509_free);  // the way the handshake reads the server's
  OPENSSL_free(der);
  ASSERT_TRUE(parsed);
  EVP_PKEY* pub = X509_get0_pubkey(parsed.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);

  const std::string msg = "TLS 1.3, server CertificateVerify";
  auto good = sign(key.get(), msg, RSA_PKCS1_PSS_PADDING);
  auto flipped = good;
  flipped[good.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::string msg;
    std::vector<unsigned char> sig;
    bool ok;
  } cases[] = {
      {"the key's signature", msg, good, true},
      {"one bit of it flipped", msg, flipped, false},
      {"another message", msg + ".", good, false},
      {"another key's signature", msg, sign(other.get(), msg, RSA_PKCS1_PSS_PADDING), false},
      {"PKCS#1 v1.5 where PSS is due", msg, sign(key.get(), msg, RSA_PKCS1_PADDING), false},
      {"cut short", msg, std::vector<unsigned char>(good.begin(), good.end() - 1), false},
  };
  for (auto& c : cases) EXPECT_EQ(verify_pss(pub, c.msg, c.sig), c.ok) << c.what;

  // The chain check's signature test, with the decoded key as issuer key.
  EXPECT_EQ(X509_verify(parsed.get(), pub), 1);
  Cert foreign(X509_dup(parsed.get()), X509_free);
  X509_sign(foreign.get(), other.get(), EVP_sha256());
  EXPECT_NE(X509_verify(foreign.get(), pub), 1);
}

}  // namespace
