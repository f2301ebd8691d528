// Fuzzes the mixed inbound's head parsers (SOCKS5 greeting and request, SOCKS4/4a,
// HTTP proxy requests). The first byte picks the parser, the rest is what the client
// sent. A parser must never read past its input, must take no more than it was given,
// must decide a message by its own bytes alone (the same verdict on exactly those
// bytes, "need more" on any shorter cut) and must never hand on a name with a control
// character in it.
#include <cstdlib>
#include <string_view>

#include "inbound_parse.hpp"

namespace {

bool clean(const zc::Target& t) { return !zc::has_control_char(t.host); }

zc::HeadParse run(uint8_t which, std::string_view in, zc::Target& dest) {
  switch (which % 4) {
    case 0:
      return zc::parse_socks5_greeting(in);
    case 1:
      return zc::parse_socks5_request(in, dest);
    case 2:
      return zc::parse_socks4_request(in, dest);
    default: {
      zc::HttpProxyRequest r;
      auto p = zc::parse_http_proxy_request(in, r, 4096);
      if (p.status == zc::HeadParse::done && r.fwd && (!clean(r.fwd->dest) || r.fwd->dest.host != r.dest.host))
        std::abort();
      dest = r.dest;
      return p;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zc::Target dest;
  zc::HeadParse r = run(data[0], in, dest);
  switch (r.status) {
    case zc::HeadParse::need_more:
      if (!r.reply.empty()) std::abort();
      break;
    case zc::HeadParse::refused:
      if (r.error.empty()) std::abort();
      break;
    case zc::HeadParse::done: {
      if (r.consumed == 0 || r.consumed > in.size()) std::abort();
      if (!clean(dest)) std::abort();
      zc::Target again;
      zc::HeadParse exact = run(data[0], in.substr(0, r.consumed), again);
      if (exact.status != zc::HeadParse::done || exact.consumed != r.consumed || again.host != dest.host ||
          again.port != dest.port)
        std::abort();
      // (An HTTP head past the limit is refused once cut: it is too long to wait for.)
      zc::Target cut;
      bool http = data[0] % 4 == 3;
      if ((!http || r.consumed <= 4096) &&
          run(data[0], in.substr(0, r.consumed - 1), cut).status != zc::HeadParse::need_more)
        std::abort();
      break;
    }
  }
  return 0;
}
