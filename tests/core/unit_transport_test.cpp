// The transports' framings: WebSocket frames (RFC 6455), gun messages, Mux.Cool frames.
#include <gtest/gtest.h>

#include "frames.hpp"
#include "transport.hpp"

using namespace zc;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Feeds `in` whole and byte by byte; both must give the same payload.
template <typename Dec>
std::string decode(Dec whole, Dec bytewise, std::string in, std::string* err = nullptr) {
  std::string a = in;
  a.resize(whole.feed(reinterpret_cast<uint8_t*>(a.data()), a.size()));
  std::string b;
  for (char c : in) {
    uint8_t x = static_cast<uint8_t>(c);
    if (bytewise.feed(&x, 1)) b.push_back(static_cast<char>(x));
  }
  EXPECT_EQ(whole.error, bytewise.error);
  if (whole.error.empty()) {
    EXPECT_EQ(a, b);
  }
  if (err) *err = whole.error;
  return a;
}

}  // namespace

TEST(WsFrames, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws_accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrames, HeadsRoundTripAtEveryLengthForm) {
  const uint8_t mask[4] = {1, 2, 3, 4};
  for (uint64_t len : {0ull, 125ull, 126ull, 65535ull, 65536ull, (1ull << 40)}) {
    for (const uint8_t* m : {static_cast<const uint8_t*>(nullptr), mask}) {
      std::string h;
      ws_put_head(h, 2, len, m);
      size_t want = 2 + (len > 65535 ? 8 : len > 125 ? 2 : 0) + (m ? 4 : 0);
      ASSERT_EQ(h.size(), want) << len;
      WsHead out;
      const char* why = nullptr;
      EXPECT_EQ(ws_parse_head(reinterpret_cast<const uint8_t*>(h.data()), h.size() - 1, out, &why), 0);
      ASSERT_EQ(ws_parse_head(reinterpret_cast<const uint8_t*>(h.data()), h.size(), out, &why), int(want));
      EXPECT_EQ(out.length, len);
      EXPECT_EQ(out.masked, m != nullptr);
      EXPECT_TRUE(out.fin);
      EXPECT_EQ(out.opcode, 2);
    }
  }
}

TEST(WsFrames, MaskingIsItsOwnInverseFromAnyPhase) {
  const uint8_t mask[4] = {0xde, 0xad, 0xbe, 0xef};
  std::string s(37, 'a'), orig = s;
  ws_mask(reinterpret_cast<uint8_t*>(s.data()), 5, mask);
  ws_mask(reinterpret_cast<uint8_t*>(s.data()) + 5, 32, mask, 5);
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(uint8_t(s[i]), uint8_t('a' ^ mask[i % 4])) << i;
  ws_mask(reinterpret_cast<uint8_t*>(s.data()), s.size(), mask);
  EXPECT_EQ(s, orig);
}

TEST(WsFrames, DecoderJoinsFragmentsAndAnswersPings) {
  // "Hel" (binary, not final), a ping amid the message, "lo" (continuation, final), close.
  std::string in =
      bytes({0x02, 3}) + "Hel" + bytes({0x89, 2}) + "pq" + bytes({0x80, 2}) + "lo" + bytes({0x88, 0}) + "x";
  WsDecoder d;
  std::string s = in;
  s.resize(d.feed(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  EXPECT_EQ(s, "Hello");
  EXPECT_TRUE(d.pong_due);
  EXPECT_EQ(d.pong, "pq");
  EXPECT_TRUE(d.closed);
  EXPECT_EQ(decode(WsDecoder(), WsDecoder(), in.substr(0, in.size() - 3)), "Hello");
}

TEST(WsFrames, MalformedFramesFromAServer) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {bytes({0x82, 0x81, 1, 2, 3, 4, 5}), "masked frame from the server"},
      {bytes({0xc2, 0}), "reserved bits set"},
      {bytes({0x83, 0}), "reserved opcode"},
      {bytes({0x8b, 0}), "reserved opcode"},
      {bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), "length beyond 63 bits"},
      {bytes({0x09, 0}), "fragmented or long control frame"},
      {bytes({0x89, 126, 0, 126}), "fragmented or long control frame"},
      {bytes({0x80, 1, 'x'}), "continuation without a message"},
      {bytes({0x02, 1, 'x', 0x82, 1, 'y'}), "new message inside a fragmented one"},
  };
  for (auto& c : cases) {
    std::string err;
    decode(WsDecoder(), WsDecoder(), c.in, &err);
    EXPECT_EQ(err, c.error);
  }
}

TEST(WsFrames, AHugeFrameStreamsWithoutBuffering) {
  std::string h;
  ws_put_head(h, 2, 1ull << 40, nullptr);
  WsDecoder d;
  std::string chunk = h + std::string(1 << 16, 'z');
  EXPECT_EQ(d.feed(reinterpret_cast<uint8_t*>(chunk.data()), chunk.size()), size_t(1 << 16));
  std::string more(1 << 16, 'z');
  EXPECT_EQ(d.feed(reinterpret_cast<uint8_t*>(more.data()), more.size()), size_t(1 << 16));
  EXPECT_TRUE(d.error.empty());
}

TEST(GunMessages, FramedPayloadsDecodeBack) {
  std::string in;
  for (size_t len : {0, 1, 127, 128, 300, 20000}) {
    gun_put_head(in, len);
    in += std::string(len, static_cast<char>('a' + len % 26));
  }
  std::string want;
  for (size_t len : {0, 1, 127, 128, 300, 20000}) want += std::string(len, static_cast<char>('a' + len % 26));
  EXPECT_EQ(decode(GunDecoder(), GunDecoder(), in), want);
  // The head of a 300-byte Hunk: flag, length 1+2+300, tag 0x0a, varint 300.
  std::string h;
  gun_put_head(h, 300);
  EXPECT_EQ(h, bytes({0, 0, 0, 0x01, 0x2f, 0x0a, 0xac, 0x02}));
}

TEST(GunMessages, MalformedMessagesFromAServer) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {bytes({1, 0, 0, 0, 3, 0x0a, 1, 'x'}), "compressed or unknown message flag"},
      {bytes({0, 0, 0, 0, 3, 0x12, 1, 'x'}), "message is not a Hunk with data"},
      {bytes({0, 0, 0, 0, 12, 0x0a, 40}) + "0123456789", "Hunk length disagrees with the message length"},
      {bytes({0, 0, 0, 0, 2, 0x0a, 0x80, 0x01}), "Hunk length runs past the message"},
      {bytes({0, 0, 0, 0x10, 0, 0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), "Hunk length runs past the message"},
  };
  for (auto& c : cases) {
    std::string err;
    decode(GunDecoder(), GunDecoder(), c.in, &err);
    EXPECT_EQ(err, c.error) << testing::PrintToString(c.in);
  }
  GunDecoder cut;
  std::string in = bytes({0, 0xff, 0xff, 0xff, 0xff, 0x0a, 0xf9, 0xff, 0xff, 0xff, 0x0f, 'x'});
  EXPECT_EQ(cut.feed(reinterpret_cast<uint8_t*>(in.data()), in.size()), 1u);
  EXPECT_TRUE(cut.error.empty());
  EXPECT_TRUE(cut.mid_message());
}

namespace {
// What a Mux.Cool decoder reports, as text: "<session>:<data>" runs and "<session>.end"
// ("<session>.fail" with the error option), consecutive data of one session joined.
struct MuxTranscript : MuxDecoder::Sink {
  std::string text;
  int last = -1;
  void data(uint16_t id, const uint8_t* p, size_t n) override {
    if (last != id) text += cat(text.empty() ? "" : " ", id, ":");
    text.append(reinterpret_cast<const char*>(p), n);
    last = id;
  }
  void end(uint16_t id, bool error) override {
    text += cat(text.empty() ? "" : " ", id, error ? ".fail" : ".end");
    last = -1;
  }
};

// Feeds `in` whole and byte by byte; both must report the same.
std::string mux_decode(const std::string& in, std::string* err = nullptr) {
  MuxDecoder whole, bytewise;
  MuxTranscript a, b;
  whole.feed(reinterpret_cast<const uint8_t*>(in.data()), in.size(), a);
  for (char c : in) {
    uint8_t x = static_cast<uint8_t>(c);
    bytewise.feed(&x, 1, b);
  }
  EXPECT_EQ(whole.error, bytewise.error);
  EXPECT_EQ(a.text, b.text);
  if (err) *err = whole.error;
  return a.text;
}
}  // namespace

TEST(MuxFrames, ServerFramesSortedBySession) {
  std::string target = bytes({0x01, 0xbb, 0x01, 127, 0, 0, 1});
  std::string h;
  mux_put_head(h, 1, &target, 5);
  EXPECT_EQ(h, bytes({0, 12, 0, 1, 1, 1, 1, 0x01, 0xbb, 0x01, 127, 0, 0, 1, 0, 5}));
  std::string e;
  mux_put_end(e, 0x0102, false);
  mux_put_end(e, 3, true);
  EXPECT_EQ(e, bytes({0, 4, 1, 2, 3, 0, 0, 4, 0, 3, 3, 2}));

  std::string in;
  mux_put_head(in, 1, nullptr, 3);
  in += "abc";
  in += bytes({0, 4, 0, 0, 4, 1, 0, 2}) + "ka";  // KeepAlive with data: skipped
  mux_put_head(in, 7, nullptr, 2);
  in += "xy";
  in += bytes({0, 12, 0, 9, 1, 1, 1, 0x01, 0xbb, 0x01, 127, 0, 0, 1, 0, 2}) + "no";  // a server's New: skipped
  mux_put_head(in, 1, nullptr, 2);
  in += "de";
  mux_put_head(in, 1, nullptr, 0);              // no data
  in += bytes({0, 4, 0, 1, 3, 0});              // End
  in += bytes({0, 4, 0, 7, 3, 3, 0, 1}) + "z";  // End with the error option and data
  mux_put_head(in, 7, nullptr, 1);
  in += "q";
  EXPECT_EQ(mux_decode(in), "1:abc 7:xy 1:de 1.end 7.fail 7:q");

  std::string err;
  mux_decode(bytes({0, 4, 0, 1, 9, 0}), &err);
  EXPECT_EQ(err, "unknown session status");
  mux_decode(bytes({0x40, 0, 0, 1, 2, 0}), &err);
  EXPECT_EQ(err, "bad metadata length");
  mux_decode(bytes({0, 3, 0, 1, 2}), &err);
  EXPECT_EQ(err, "bad metadata length");
  // Nothing is reported past a fault.
  std::string after = bytes({0, 4, 0, 1, 9, 0});
  mux_put_head(after, 1, nullptr, 1);
  after += "x";
  EXPECT_EQ(mux_decode(after, &err), "");
  EXPECT_EQ(err, "unknown session status");
}
