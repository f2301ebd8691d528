// Makes the loopback build's own update-signing key pair, in the minisign file
// formats the updater reads, so that the test deployment checks real
// signatures with a key nobody else holds:
//   keygen DIR
//     DIR/minisign.pub      public key file (comment line, key line)
//     DIR/minisign.pub.b64  base64 of that file: the deployment's updater_pubkey
//     DIR/minisign.key      secret key file, unencrypted (KDF "\0\0"), mode 0600
// Existing files are kept, as with the test CA, so a re-configure does not
// invalidate packages signed earlier. Run at configure time.
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string b64(const std::string& s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string hex_upper(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // minisign prints the key id as a little-endian 64-bit number
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    out += d[static_cast<unsigned char>(*it) >> 4];
    out += d[static_cast<unsigned char>(*it) & 15];
  }
  return out;
}

bool write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  return f.good() && ::chmod(path.c_str(), mode) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keygen DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string pub = dir + "/minisign.pub", pub64 = dir + "/minisign.pub.b64", sec = dir + "/minisign.key";
  if (exists(pub) && exists(pub64) && exists(sec)) return 0;
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium could not start\n");
    return 1;
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string id(8, '\0');
  randombytes_buf(id.data(), id.size());
  const std::string pk_s(reinterpret_cast<char*>(pk), sizeof pk), sk_s(reinterpret_cast<char*>(sk), sizeof sk);

  const std::string pub_text =
      "untrusted comment: minisign public key " + hex_upper(id) + "\n" + b64("Ed" + id + pk_s) + "\n";
  // Secret key: algorithm "Ed", KDF none, checksum "B2", a salt and KDF limits
  // (unused without a KDF), then key id, secret key and the BLAKE2b-256 checksum
  // of algorithm, key id and secret key.
  std::string check_input = "Ed" + id + sk_s;
  unsigned char chk[32];
  crypto_generichash(chk, sizeof chk, reinterpret_cast<const unsigned char*>(check_input.data()), check_input.size(),
                     nullptr, 0);
  std::string salt(32, '\0');
  randombytes_buf(salt.data(), salt.size());
  std::string raw = std::string("Ed") + std::string(2, '\0') + "B2" + salt + std::string(16, '\0') + id + sk_s +
                    std::string(reinterpret_cast<char*>(chk), sizeof chk);
  const std::string sec_text =
      "untrusted comment: minisign secret key (unencrypted, loopback test key)\n" + b64(raw) + "\n";
  sodium_memzero(sk, sizeof sk);
  if (!write(sec, sec_text, 0600) || !write(pub, pub_text, 0644) || !write(pub64, b64(pub_text), 0644)) {
    std::fprintf(stderr, "cannot write the key files under %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
