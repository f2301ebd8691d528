// The pure parts of the hysteria2 line: varints, the stream request and response
// framing, Salamander (checked against BLAKE2b-256 known answers), and when stream bytes
// for a waiting reader are gathered rather than handed over, and when the fixed-rate
// sender holds back and then spends the last packets of its window.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "hy2_proto.hpp"
#include "quic.hpp"

namespace {

using namespace zc::hy2;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Hy2, VarintsRoundTripAtEveryLengthBoundary) {
  struct Case {
    uint64_t v;
    size_t len;
  } cases[] = {
      {0, 1},    {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8}, {(1ull << 62) - 1, 8},
      {0x401, 2}};
  for (auto c : cases) {
    std::string s;
    put_varint(s, c.v);
    ASSERT_EQ(s.size(), c.len) << c.v;
    auto r = get_varint(bytes(s + "tail"));
    ASSERT_TRUE(r) << c.v;
    EXPECT_EQ(r->value, c.v);
    EXPECT_EQ(r->size, c.len);
    EXPECT_FALSE(get_varint(bytes(s.substr(0, c.len - 1)))) << "cut short: " << c.v;
  }
  // RFC 9000's own examples.
  EXPECT_EQ(get_varint(bytes(std::string("\xc2\x19\x7c\x5e\xff\x14\xe8\x8c", 8)))->value, 151288809941952652ull);
  EXPECT_EQ(get_varint(bytes(std::string("\x9d\x7f\x3e\x7d", 4)))->value, 494878333u);
  EXPECT_EQ(get_varint(bytes(std::string("\x7b\xbd", 2)))->value, 15293u);
}

TEST(Hy2, TcpRequestLayout) {
  std::string pad(300, 'p');
  auto r = tcp_request("example.com:443", pad);
  std::string want = std::string("\x44\x01", 2) + "\x0f" + "example.com:443" + std::string("\x41\x2c", 2) + pad;
  EXPECT_EQ(r, want);
}

TEST(Hy2, TcpResponseDecidedByItsOwnBytes) {
  std::string ok = std::string("\x00\x05", 2) + "Hello" + "\x03" + "pad";
  auto r = parse_tcp_response(bytes(ok + "payload"));
  ASSERT_EQ(r.state, TcpResponse::State::done);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Hello");
  EXPECT_EQ(r.consumed, ok.size());
  for (size_t cut = 0; cut < ok.size(); ++cut)
    EXPECT_EQ(parse_tcp_response(bytes(ok.substr(0, cut))).state, TcpResponse::State::incomplete) << cut;

  auto e = parse_tcp_response(bytes(std::string("\x01\x04", 2) + "nope" + std::string("\x00", 1)));
  ASSERT_EQ(e.state, TcpResponse::State::done);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.message, "nope");
}

TEST(Hy2, TcpResponseRefusesWhatItWillNotWaitFor) {
  struct Case {
    std::string in;
    const char* why;
  } cases[] = {
      {std::string("\x02\x00\x00", 3), "unknown status"},
      {std::string("\x00\xff\xff\xff\xff\xff\xff\xff\xff", 9), "message is too long"},
      {std::string("\x00\x48\x01", 3), "message is too long"},              // 2049
      {std::string("\x00\x00\x80\x00\x20\x01", 6), "padding is too long"},  // 8193
  };
  for (auto& c : cases) {
    auto r = parse_tcp_response(bytes(c.in));
    EXPECT_EQ(r.state, TcpResponse::State::invalid) << c.why;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
  }
}

TEST(Hy2, SalamanderMasksWithBlake2b256OfKeyAndSalt) {
  // A packet of zeros shows the mask itself, checked against BLAKE2b-256 of key || salt
  // computed independently (Python's hashlib).
  Salamander s("salamander-key");
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> zeros(40, 0), out(48);
  ASSERT_EQ(s.obfuscate(zeros, out.data(), salt), 48u);
  EXPECT_TRUE(std::equal(salt, salt + 8, out.begin()));
  // hashlib.blake2b(b"salamander-key" + bytes(range(1, 9)), digest_size=32).hexdigest()
  const char* want = "de5eb831316dfde805fe41a09690f658b8331c5d8b29d56f862d1d7c9738dd02";
  char hex[3];
  for (size_t i = 0; i < 40; ++i) {
    snprintf(hex, sizeof hex, "%02x", out[8 + i]);
    ASSERT_EQ(std::string(hex), std::string(want + 2 * (i % 32), 2)) << i;
  }
  // Round trip, and datagrams too short to hold a salt are dropped.
  std::vector<uint8_t> pkt(1200);
  for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> wire(pkt.size() + 8);
  s.obfuscate(pkt, wire.data(), salt);
  EXPECT_NE(std::vector<uint8_t>(wire.begin() + 8, wire.end()), pkt);
  auto back = s.deobfuscate(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), pkt);
  std::vector<uint8_t> tiny(8);
  EXPECT_FALSE(s.deobfuscate(tiny));
}

TEST(Hy2, PaddingIsPrintableWithinItsBounds) {
  for (int i = 0; i < 50; ++i) {
    auto p = random_padding(64, 512);
    EXPECT_GE(p.size(), 64u);
    EXPECT_LE(p.size(), 512u);
    EXPECT_EQ(p.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  }
}

TEST(Hy2, StreamBytesAreGatheredOnlyWhileTheyComeCloseTogetherAndFew) {
  constexpr uint64_t quiet = 2000000;  // ns
  constexpr size_t enough = 16384;
  struct Case {
    uint64_t gap;
    size_t have, room;
    bool fin, gather;
    const char* why;
  } cases[] = {
      {500000, 1400, 65536, false, true, "a packet right behind another, little held"},
      {quiet - 1, 15000, 65536, false, true, "just inside the quiet time"},
      {quiet, 1400, 65536, false, false, "after a pause: an answer goes at once"},
      {UINT64_MAX, 1400, 65536, false, false, "the stream's first bytes"},
      {500000, enough, 65536, false, false, "enough held"},
      {500000, 4096, 4096, false, false, "the reader's buffer is full"},
      {500000, 1000, 4096, false, true, "room left in a small buffer"},
      {500000, 1400, 65536, true, false, "the stream's end"},
      {0, 0, 65536, true, false, "an empty end"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zc::gather_more(c.gap, quiet, c.have, c.room, enough, c.fin), c.gather) << c.why;
}

TEST(Hy2, FixedRateSenderKeepsTwoPacketsOfItsWindowBack) {
  constexpr size_t pkt = 1452;
  struct Case {
    uint64_t left, in_flight;
    bool probing, hold;
    const char* why;
  } cases[] = {
      {3 * pkt, 40 * pkt, false, false, "room for more than the reserve"},
      {2 * pkt + 1, 40 * pkt, false, false, "a byte more than the reserve"},
      {2 * pkt, 40 * pkt, false, true, "down to the reserve"},
      {1, 40 * pkt, false, true, "less than a packet"},
      {0, 40 * pkt, false, true, "the window full"},
      {0, 2 * pkt, false, true, "a window of two packets, both out: they are answered at once"},
      {pkt, 2 * pkt - 1, false, false, "less than two packets out: one more, or the server waits to answer"},
      {2 * pkt, 0, false, false, "a window of two packets, nothing out: it would never be used"},
      {2 * pkt, 40 * pkt, true, false, "the reserve going out"},
      {0, 40 * pkt, true, false, "going out, however little is left (the window still limits it)"},
  };
  for (const auto& c : cases) {
    zc::AckProbe p;
    p.probing(c.probing);
    EXPECT_EQ(p.hold(c.left, c.in_flight, pkt), c.hold) << c.why;
  }
}

TEST(Hy2, FixedRateSenderSpendsItsReserveOnceAcknowledgementsStop) {
  // Steps in microseconds: a flush held new data back, something came from the server, or
  // the timer looked (expecting the reserve to go out or not).
  enum Op { held, received, fire };
  struct Step {
    Op op;
    uint64_t us;
    bool out;
  };
  struct Case {
    uint64_t srtt_us, rttvar_us;
    std::vector<Step> steps;
    const char* why;
  } cases[] = {
      {400, 100, {{fire, 10000, false}}, "nothing held back: nothing to send"},
      {400,
       100,
       {{held, 1000, false}, {fire, 2399, false}, {fire, 2400, true}, {fire, 30000, false}},
       "silent for a round trip and the timer granularity: out once"},
      {400, 500, {{held, 1000, false}, {fire, 3399, false}, {fire, 3400, true}}, "a varied path waits four deviations"},
      {400,
       100,
       {{held, 1000, false}, {received, 1300, false}, {fire, 2400, false}, {fire, 9000, false}},
       "an acknowledgement came: nothing waits"},
      {400,
       100,
       {{held, 1000, false}, {received, 1300, false}, {held, 1300, false}, {fire, 2400, false}, {fire, 2700, true}},
       "held again after it: the wait starts anew"},
      {400,
       100,
       {{held, 1000, false}, {held, 2000, false}, {fire, 2400, true}},
       "holding on does not put the wait off"},
      {400,
       100,
       {{held, 1000, false},
        {fire, 2400, true},
        {held, 2500, false},
        {fire, 9000, false},
        {received, 9100, false},
        {held, 9100, false},
        {fire, 10500, true}},
       "spent: not again until something comes"},
      {20000, 10000, {{held, 1, false}, {fire, 60000, false}, {fire, 60001, true}}, "a long path: its own round trip"},
  };
  for (const auto& c : cases) {
    zc::AckProbe p;
    for (const auto& s : c.steps) {
      uint64_t t = s.us * 1000;
      if (s.op == held) p.held(t);
      else if (s.op == received) p.received();
      else EXPECT_EQ(p.fire(t, c.srtt_us * 1000, c.rttvar_us * 1000), s.out) << c.why << " at " << s.us << " us";
    }
  }
}

}  // namespace
