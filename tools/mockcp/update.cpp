#include "update.h"

#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mockcp {

namespace {

std::optional<std::string> unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string base64(std::string_view data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::optional<SigningKey> SigningKey::load(const std::string& path) {
  if (sodium_init() < 0) return std::nullopt;
  std::ifstream f(path);
  std::string comment, line;
  if (!std::getline(f, comment) || !std::getline(f, line)) return std::nullopt;
  auto raw = unbase64(line);
  // "Ed", KDF "\0\0" (none), "B2", salt 32, limits 16, key id 8, secret key 64, checksum 32
  constexpr size_t kLen = 2 + 2 + 2 + 32 + 16 + 8 + 64 + 32;
  if (!raw || raw->size() != kLen || raw->substr(0, 6) != std::string("Ed\0\0B2", 6)) return std::nullopt;
  SigningKey k;
  k.id_ = raw->substr(54, 8);
  k.sk_ = raw->substr(62, 64);
  return k;
}

std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment) const {
  auto raw_sign = [this](std::string_view msg) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(sk_.data()));
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
  };
  unsigned char h[crypto_generichash_BYTES_MAX];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  std::string sig = raw_sign(std::string_view(reinterpret_cast<char*>(h), sizeof h));
  std::string global = raw_sign(sig + std::string(trusted_comment));
  return "untrusted comment: signature from minisign secret key\n" + base64("ED" + id_ + sig) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

void install_update(Server& server, const std::string& listener, const SigningKey& key, const UpdateOffer& offer) {
  const std::string path = "/download/ZorvVpn_" + offer.version + ".AppImage";
  const std::string url = server.base(listener) + path;
  const std::string sig = offer.signature_b64.value_or(base64(key.sign(offer.package)));
  nlohmann::json plat{{"url", url}, {"signature", sig}};
  nlohmann::json manifest{{"version", offer.version},
                          {"notes", "mock release"},
                          {"pub_date", "2026-01-01T00:00:00Z"},
                          {"platforms", {{"linux-x86_64", plat}, {"linux-aarch64", plat}}}};
  Rule m;
  m.method = "GET";
  m.path = "/download/latest.json";
  m.reply = Reply{200, {}, manifest.dump(), "application/json"};
  server.on(listener, m);
  Rule p;
  p.method = "GET";
  p.path = path;
  p.reply = Reply{200, {}, offer.package, "application/octet-stream"};
  server.on(listener, p);
}

}  // namespace mockcp
