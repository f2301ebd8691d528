// vless vision's pure parts: the padded blocks (built and taken apart) and the watch for
// inner TLS that decides whether a connection may go direct.
#include <gtest/gtest.h>

#include "vision.hpp"

using namespace zc::vision;

namespace {

const std::array<uint8_t, 16> kUuid = {0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xff};
const std::string kUuidBytes(reinterpret_cast<const char*>(kUuid.data()), 16);

std::string block(uint8_t cmd, std::string_view content, size_t pad, bool with_uuid) {
  std::string b = with_uuid ? kUuidBytes : "";
  b.push_back(static_cast<char>(cmd));
  b.push_back(static_cast<char>(content.size() >> 8));
  b.push_back(static_cast<char>(content.size()));
  b.push_back(static_cast<char>(pad >> 8));
  b.push_back(static_cast<char>(pad));
  b += content;
  b += std::string(pad, 'p');
  return b;
}

// A server hello record choosing `cipher`; TLS 1.3 when `tls13`.
std::string server_hello(uint16_t cipher, bool tls13) {
  std::string body("\x03\x03", 2);
  body += std::string(32, 'r');
  body.push_back(32);
  body += std::string(32, 's');
  body.push_back(static_cast<char>(cipher >> 8));
  body.push_back(static_cast<char>(cipher));
  body.push_back(0);
  std::string ext = tls13 ? std::string("\x00\x2b\x00\x02\x03\x04", 6) : std::string("\xff\x01\x00\x01\x00", 5);
  body.push_back(0);
  body.push_back(static_cast<char>(ext.size()));
  body += ext;
  std::string hs("\x02\x00", 2);
  hs.push_back(static_cast<char>(body.size() >> 8));
  hs.push_back(static_cast<char>(body.size()));
  hs += body;
  std::string rec("\x16\x03\x03", 3);
  rec.push_back(static_cast<char>(hs.size() >> 8));
  rec.push_back(static_cast<char>(hs.size()));
  return rec + hs;
}

TEST(Vision, Unpadding) {
  struct Case {
    const char* what;
    std::string in;
    Unpadder::State state;
    std::string content;
    size_t consumed;  // npos: all of it
    std::string error_part;
  } cases[] = {
      {"one block then end", block(kEnd, "hello", 7, true) + "plain", Unpadder::ended, "hello", 16 + 5 + 5 + 7, ""},
      {"continue, then direct", block(kContinue, "ab", 0, true) + block(kDirect, "cd", 300, false) + "raw",
       Unpadder::direct, "abcd", 16 + 5 + 2 + 5 + 2 + 300, ""},
      {"between blocks", block(kContinue, "ab", 3, true), Unpadder::head, "ab", std::string::npos, ""},
      {"inside the content", block(kContinue, "abcdef", 3, true).substr(0, 16 + 5 + 4), Unpadder::content, "abcd",
       std::string::npos, ""},
      {"inside the padding", block(kEnd, "x", 10, true).substr(0, 16 + 5 + 1 + 4), Unpadder::padding, "x",
       std::string::npos, ""},
      {"empty content, long padding", block(kContinue, "", 1399, true), Unpadder::head, "", std::string::npos, ""},
      {"largest lengths", block(kEnd, std::string(65535, 'c'), 65535, true), Unpadder::ended, std::string(65535, 'c'),
       std::string::npos, ""},
      {"user id cut", kUuidBytes.substr(0, 9), Unpadder::want_uuid, "", std::string::npos, ""},
      {"another user", block(kEnd, "hello", 0, false).insert(0, std::string(16, 'u')), Unpadder::failed, "", 16,
       "does not carry our user id"},
      {"not padded at all", std::string("HTTP/1.1 200 OK\r\n\r\n"), Unpadder::failed, "", 16,
       "does not carry our user id"},
      {"unknown command", block(3, "x", 0, true), Unpadder::failed, "", 21, "unknown padding command 3"},
      {"unknown command later", block(kContinue, "ok", 0, true) + block(0xff, "x", 0, false), Unpadder::failed, "ok",
       16 + 5 + 2 + 5, "unknown padding command 255"},
  };
  for (const auto& c : cases) {
    // Whole, and one byte at a time: the same outcome.
    for (bool bytewise : {false, true}) {
      Unpadder u(kUuid);
      std::string out;
      size_t used = 0;
      if (!bytewise) {
        used = u.feed(c.in, out);
      } else {
        for (size_t i = 0; i < c.in.size(); ++i) {
          size_t n = u.feed(std::string_view(c.in).substr(i, 1), out);
          used += n;
          if (n == 0) break;
        }
      }
      SCOPED_TRACE(std::string(c.what) + (bytewise ? " (bytewise)" : ""));
      EXPECT_EQ(u.state(), c.state);
      EXPECT_EQ(out, c.content);
      EXPECT_EQ(used, c.consumed == std::string::npos ? c.in.size() : c.consumed);
      if (!c.error_part.empty()) {
        EXPECT_NE(u.error().find(c.error_part), std::string::npos) << u.error();
      }
    }
  }
}

TEST(Vision, EndOfStreamInsideABlock) {
  std::string b = block(kContinue, "abcdef", 4, true) + block(kContinue, "gh", 2, false);
  // Every place the server could stop: only between blocks (or before the first) is fine.
  const size_t first_end = 16 + 5 + 6 + 4;
  for (size_t cut = 0; cut <= b.size(); ++cut) {
    Unpadder u(kUuid);
    std::string out;
    u.feed(std::string_view(b).substr(0, cut), out);
    EXPECT_EQ(u.mid_block(), !(cut == 0 || cut == first_end || cut == b.size())) << cut;
  }
}

TEST(Vision, PadBlockSizes) {
  PadRng rng(7);
  size_t short_min = SIZE_MAX, short_max = 0, long_min = SIZE_MAX, long_max = 0;  // over the runs, content 1
  for (int i = 0; i < 200; ++i) {
    for (size_t len : {size_t(0), size_t(1), size_t(517), size_t(899), size_t(900), size_t(5000), kMaxContent}) {
      for (bool long_pad : {false, true}) {
        std::string content(len, 'c'), out;
        pad_block(out, content, kContinue, i % 2 ? kUuid.data() : nullptr, long_pad, rng);
        size_t head = (i % 2 ? 16 : 0) + kBlockHead;
        size_t pad = out.size() - head - len;
        ASSERT_LE(len + pad, kMaxContent);
        if (len == 1) {
          (long_pad ? long_min : short_min) = std::min(long_pad ? long_min : short_min, len + pad);
          (long_pad ? long_max : short_max) = std::max(long_pad ? long_max : short_max, len + pad);
        }
        if (long_pad && len < 900) {
          // short inner handshake messages become 900..1399 bytes
          EXPECT_GE(len + pad, 900u);
          EXPECT_LT(len + pad, 1400u);
        } else {
          EXPECT_LT(pad, 256u);
        }
        Unpadder u(kUuid);
        std::string back;
        if (i % 2 == 0) {
          std::string with = kUuidBytes + out;
          EXPECT_EQ(u.feed(with, back), with.size());
        } else {
          EXPECT_EQ(u.feed(out, back), out.size());
        }
        EXPECT_EQ(back, content);
      }
    }
  }
  // The lengths spread over their ranges (100 draws each): a generator stuck on a few
  // values would give the sizes away.
  EXPECT_LT(short_min, 1u + 32);
  EXPECT_GT(short_max, 1u + 223);
  EXPECT_LT(long_min, 900u + 64);
  EXPECT_GT(long_max, 1399u - 64);
}

TEST(Vision, WatchForInnerTls) {
  std::string client_hello = std::string("\x16\x03\x01\x02\x00\x01", 6) + std::string(100, 'h');
  struct Case {
    const char* what;
    std::vector<std::string> packets;
    bool is_tls, tls12, tls13, direct_ok;
    int left;
  } cases[] = {
      {"TLS 1.3 with AES-128-GCM", {client_hello, server_hello(0x1301, true)}, true, true, true, true, 0},
      {"TLS 1.3 with ChaCha20", {client_hello, server_hello(0x1303, true)}, true, true, true, true, 0},
      {"TLS 1.3 with CCM_8 stays inside", {client_hello, server_hello(0x1305, true)}, true, true, true, false, 0},
      {"TLS 1.2", {client_hello, server_hello(0xc02f, false)}, true, true, false, false, 0},
      {"a client hello alone", {client_hello}, true, false, false, false, kPacketsToWatch - 1},
      {"plain http",
       {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
       false,
       false,
       false,
       false,
       kPacketsToWatch - 2},
      {"a server hello cut short",
       {server_hello(0x1301, true).substr(0, 40)},
       true,
       true,
       false,
       false,
       kPacketsToWatch - 1},
      {"watching stops after eight packets",
       {"a", "b", "c", "d", "e", "f", "g", "h", server_hello(0x1301, true)},
       false,
       false,
       false,
       false,
       0},
  };
  for (const auto& c : cases) {
    TlsWatch w;
    for (const auto& p : c.packets) w.look(p);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(w.is_tls, c.is_tls);
    EXPECT_EQ(w.tls12_or_above, c.tls12);
    EXPECT_EQ(w.tls13, c.tls13);
    EXPECT_EQ(w.direct_ok, c.direct_ok);
    EXPECT_EQ(w.packets_left, c.left);
  }
  // The server hello split over two packets: supported_versions in the second.
  TlsWatch w;
  std::string sh = server_hello(0x1302, true);
  w.look(sh.substr(0, 80));
  EXPECT_FALSE(w.tls13);
  w.look(sh.substr(80));
  EXPECT_TRUE(w.direct_ok);
}

}  // namespace
