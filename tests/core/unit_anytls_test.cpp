// The anytls session layer's pure parts: frame headers, the padding scheme and how it
// cuts a session write, the settings texts; and the outbound's configuration faults.
#include <gtest/gtest.h>

#include "anytls_frame.hpp"
#include "outbound.hpp"

using namespace zc;
using namespace zc::anytls;

namespace {

std::string header(uint8_t cmd, uint32_t sid, uint16_t len) {
  std::string h;
  h.push_back(static_cast<char>(cmd));
  h.push_back(static_cast<char>(sid >> 24));
  h.push_back(static_cast<char>(sid >> 16));
  h.push_back(static_cast<char>(sid >> 8));
  h.push_back(static_cast<char>(sid));
  h.push_back(static_cast<char>(len >> 8));
  h.push_back(static_cast<char>(len));
  return h;
}

TEST(AnyTlsFrame, HeadersFromTheServer) {
  struct Case {
    std::string in;
    HeaderParse::Status want;
    std::string error_part;
  } cases[] = {
      {header(kPsh, 0x01020304, 0xABCD), HeaderParse::done, ""},
      {header(kPsh, 1, 0).substr(0, 6), HeaderParse::need_more, ""},
      {"", HeaderParse::need_more, ""},
      {header(kWaste, 0, 65535), HeaderParse::done, ""},
      {header(kSynAck, 3, 12), HeaderParse::done, ""},  // an error text
      {header(kSynAck, 3, 0), HeaderParse::done, ""},
      {header(kAlert, 0, 5), HeaderParse::done, ""},
      {header(kUpdatePaddingScheme, 0, 100), HeaderParse::done, ""},
      {header(kServerSettings, 0, 3), HeaderParse::done, ""},
      {header(kFin, 2, 0), HeaderParse::done, ""},
      {header(kHeartRequest, 0, 0), HeaderParse::done, ""},
      {header(11, 1, 0), HeaderParse::refused, "unknown command 11"},
      {header(255, 1, 0), HeaderParse::refused, "unknown command 255"},
      {header(kSyn, 1, 0), HeaderParse::refused, "only a client sends"},
      {header(kSettings, 0, 10), HeaderParse::refused, "only a client sends"},
      {header(kFin, 1, 1), HeaderParse::refused, "with 1 bytes of data"},
      {header(kHeartRequest, 1, 65535), HeaderParse::refused, "with 65535 bytes"},
      {header(kHeartResponse, 1, 7), HeaderParse::refused, "with 7 bytes"},
  };
  for (auto& c : cases) {
    auto r = parse_server_header(c.in);
    EXPECT_EQ(r.status, c.want) << c.in.size();
    if (!c.error_part.empty()) {
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    }
  }
  auto r = parse_server_header(header(kPsh, 0x01020304, 0xABCD) + "data");
  EXPECT_EQ(r.header.cmd, kPsh);
  EXPECT_EQ(r.header.sid, 0x01020304u);
  EXPECT_EQ(r.header.len, 0xABCD);
}

TEST(AnyTlsFrame, FramesWeSend) {
  std::string f;
  put_frame(f, kPsh, 0x01020304, "ab");
  EXPECT_EQ(f, std::string("\x02\x01\x02\x03\x04\x00\x02"
                           "ab",
                           9));
  // Data beyond a frame's 65535 bytes goes on in the next one.
  std::string big(70000, 'z'), out;
  put_psh(out, 7, big);
  ASSERT_EQ(out.size(), 70000 + 2 * kHeaderSize);
  EXPECT_EQ(out.substr(0, 7), header(kPsh, 7, 65535));
  EXPECT_EQ(out.substr(7 + 65535, 7), header(kPsh, 7, 70000 - 65535));
  std::string none;
  put_psh(none, 7, "");
  EXPECT_TRUE(none.empty());
}

TEST(AnyTlsPadding, TheDocumentsDefaultScheme) {
  const PaddingScheme& s = PaddingScheme::initial();
  EXPECT_EQ(s.md5_hex, "75cff2ad89aadf5e257059ee571ebe11");  // md5 of the text, by Python's hashlib
  EXPECT_EQ(s.stop, 8u);
  ASSERT_EQ(s.packets.size(), 8u);
  EXPECT_EQ(s.packets[2].size(), 9u);
  EXPECT_TRUE(s.packets[2][1].check);
  std::mt19937 rng(1);
  EXPECT_EQ(padding0_length(s, rng), 30);
  for (int i = 0; i < 50; ++i) {
    auto plan = packet_plan(s, 2, rng);
    ASSERT_EQ(plan.size(), 9u);
    EXPECT_GE(plan[0], 400);
    EXPECT_LE(plan[0], 500);
    EXPECT_EQ(plan[1], -1);
    EXPECT_GE(plan[8], 500);
    EXPECT_LE(plan[8], 1000);
    auto three = packet_plan(s, 3, rng);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_EQ(three[0], 9);
  }
  EXPECT_TRUE(packet_plan(s, 8, rng).empty());
  EXPECT_TRUE(packet_plan(s, 1000, rng).empty());
  EXPECT_EQ(client_settings("zorv/1", s), "v=2\nclient=zorv/1\npadding-md5=75cff2ad89aadf5e257059ee571ebe11");
}

TEST(AnyTlsPadding, SchemesThatMakeNoSense) {
  struct Case {
    const char* text;
    const char* why_part;  // null: accepted
  } cases[] = {
      {"stop=3\n0=10-20\n1=5-5,c,100-200\n\n2=1-1\r\n", nullptr},
      {"stop=2\n5=100-200", nullptr},  // past stop: never used
      {"", "no stop"},
      {"0=30-30\n1=100-400", "no stop"},
      {"stop=abc\n1=900-100", "stop is not"},
      {"stop=0", "stop is not"},
      {"stop=1025", "stop is not"},
      {"stop=4\n1=900-100", "min-max"},
      {"stop=4\n1=100", "min-max"},
      {"stop=4\n1=100-70000", "min-max"},
      {"stop=4\n1=-5-10", "min-max"},
      {"stop=4\n1=1-2,,3-4", "min-max"},
      {"stop=4\n0=1-2,3-4", "packet 0"},
      {"stop=4\n0=c", "packet 0"},
      {"stop=4\nhello", "without"},
      {"stop=4\nx=1-2", "neither stop nor"},
      {"stop=4\n1=1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,"
       "1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1",
       "more than 32"},
  };
  for (auto& c : cases) {
    std::string why;
    auto s = PaddingScheme::parse(c.text, why);
    if (!c.why_part) {
      EXPECT_TRUE(s.has_value()) << c.text << ": " << why;
    } else {
      EXPECT_FALSE(s.has_value()) << c.text;
      EXPECT_NE(why.find(c.why_part), std::string::npos) << c.text << ": " << why;
    }
  }
  std::string why;
  auto s = PaddingScheme::parse("stop=3\n0=10-20\n1=5-5,c,100-200\n\n2=1-1\r\n", why);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stop, 3u);
  EXPECT_EQ(s->packets[1].size(), 3u);
  EXPECT_EQ(s->md5_hex, md5_hex("stop=3\n0=10-20\n1=5-5,c,100-200\n\n2=1-1\r\n"));
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

std::string waste_frame(size_t total) {
  return header(kWaste, 0, static_cast<uint16_t>(total - kHeaderSize)) + std::string(total - kHeaderSize, '\0');
}

TEST(AnyTlsPadding, OneWriteCutAndPadded) {
  std::string d1000(1000, 'd'), d50(50, 'd'), d95(95, 'd');
  struct Case {
    std::string data;
    std::vector<int> plan;
    std::vector<std::string> want;
  } cases[] = {
      // Pieces while the data lasts, the rest in one piece.
      {d1000, {300}, {d1000.substr(0, 300), d1000.substr(300)}},
      {d1000, {300, -1, 200}, {d1000.substr(0, 300), d1000.substr(300, 200), d1000.substr(500)}},
      {d1000, {1000, -1, 200}, {d1000}},  // a check mark after the last byte: done
      // The piece where the data runs out is filled to its size ...
      {d50, {100, -1, 200}, {d50 + waste_frame(50)}},
      // ... and further sizes are padding of their own unless a check mark stops them.
      {d50, {100, 200}, {d50 + waste_frame(50), waste_frame(200)}},
      {d50, {20, 100, -1, 500}, {d50.substr(0, 20), d50.substr(20) + waste_frame(70)}},
      // No room for a frame header: the piece goes short.
      {d95, {100}, {d95}},
      {d1000, {}, {d1000}},
      {d50, {0, 50}, {d50}},
  };
  for (auto& c : cases) {
    auto got = pad_packet(c.data, c.plan);
    EXPECT_EQ(got, c.want) << c.data.size() << " bytes, plan of " << c.plan.size();
  }
}

TEST(AnyTlsOutbound, ConfigurationFaults) {
  json base = json::parse(R"({"type":"anytls","tag":"a","server":"127.0.0.1","server_port":443,
                              "password":"pw","tls":{"enabled":true,"server_name":"x"}})");
  EXPECT_NO_THROW(make_outbound(base, 0));
  json full = base;
  full["idle_session_check_interval"] = "5s";
  full["idle_session_timeout"] = "1m";
  full["min_idle_session"] = 2;
  full["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
  EXPECT_NO_THROW(make_outbound(full, 0));
  struct Case {
    const char* key;
    json value;
    const char* why;
  } cases[] = {
      {"password", nullptr, "password"},
      {"password", "", "password"},
      {"tls", json::object(), "needs tls enabled"},
      {"tls", {{"enabled", false}}, "needs tls enabled"},
      {"min_idle_session", -1, "min_idle_session"},
      {"min_idle_session", "3", "min_idle_session"},
      {"idle_session_check_interval", "0s", "idle_session_check_interval"},
      {"idle_session_timeout", "soon", "invalid duration"},
      {"server_port", 0, "server_port"},
  };
  for (auto& c : cases) {
    json o = base;
    if (c.value.is_null()) o.erase(c.key);
    else o[c.key] = c.value;
    try {
      make_outbound(o, 3);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const ConfigError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("initialize outbound[3] \"a\" (type \"anytls\")"), std::string::npos) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
    }
  }
}

}  // namespace
