// Fuzzes the obfs plugin's answer parsers (the HTTP head, the TLS server hello, a data
// record's header): they must never read past their input, take no more than they were
// given, and decide by the bytes they take alone (a cut before the end asks for more).
#include <cstdlib>
#include <string_view>

#include "obfs_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto run = [&](std::string_view s) {
    size_t len = 0;
    switch (data[0] % 3) {
      case 0:
        return zc::obfs_http_answer(s);
      case 1:
        return zc::obfs_tls_server_hello(s);
      default: {
        zc::ObfsParse p = zc::obfs_tls_record(s, data[0] & 4, len);
        if (p.consumed && len > 16384 + 2048) std::abort();
        return p;
      }
    }
  };
  zc::ObfsParse p = run(in);
  if (p.consumed > in.size() || (p.consumed && !p.error.empty())) std::abort();
  if (p.consumed) {
    zc::ObfsParse same = run(in.substr(0, p.consumed));
    if (same.consumed != p.consumed) std::abort();
    zc::ObfsParse cut = run(in.substr(0, p.consumed - 1));
    if (cut.consumed) std::abort();
  }
  return 0;
}
