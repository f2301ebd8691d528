// Which addresses count as this machine's own, and what is left of a line's addresses
// when the core refuses them.
#include <gtest/gtest.h>

#include "local_servers.hpp"

using namespace zc;

namespace {

asio::ip::address ip(const char* s) { return asio::ip::make_address(s); }

struct Refusing {
  Refusing() { set_refuse_local_servers(true); }
  ~Refusing() { set_refuse_local_servers(false); }
};

}  // namespace

TEST(LocalServers, KindOfEveryAddressForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.255.255.254", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"::", "unspecified"},
      {"::ffff:0.0.0.0", "unspecified"},
      {"169.254.169.254", "link-local"},
      {"169.254.0.1", "link-local"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"::ffff:169.254.1.1", "link-local"},
      {"128.0.0.1", nullptr},
      {"126.255.255.255", nullptr},
      {"169.253.255.255", nullptr},
      {"169.255.0.1", nullptr},
      {"1.0.0.0", nullptr},
      {"10.0.0.1", nullptr},
      {"192.168.1.1", nullptr},
      {"fec0::1", nullptr},
      {"2001:db8::1", nullptr},
      {"::ffff:8.8.8.8", nullptr},
  };
  for (auto& [text, kind] : cases) {
    const char* got = local_address_kind(ip(text));
    EXPECT_EQ(got ? std::string(got) : "-", kind ? std::string(kind) : "-") << text;
  }
}

TEST(LocalServers, OnlyLocalAddressesAreDroppedAndOnlyWhenAsked) {
  const std::vector<asio::ip::address> mixed = {ip("127.0.0.1"), ip("198.51.100.7"), ip("fe80::1"), ip("2001:db8::7")};
  EXPECT_EQ(usable_server_addresses("mixed.example", mixed), mixed);
  Refusing on;
  EXPECT_EQ(usable_server_addresses("mixed.example", mixed),
            (std::vector<asio::ip::address>{ip("198.51.100.7"), ip("2001:db8::7")}));
  EXPECT_TRUE(usable_server_addresses("none.example", {}).empty());  // the lookup's own failure speaks
}

TEST(LocalServers, NoneLeftNamesTheNameItsAddressAndItsKind) {
  Refusing on;
  const std::tuple<std::string, std::vector<asio::ip::address>, std::string> cases[] = {
      {"evil.example",
       {ip("127.0.0.1"), ip("::1")},
       "server \"evil.example\" resolves to a loopback address (127.0.0.1)"},
      {"any.example", {ip("0.0.0.0")}, "server \"any.example\" resolves to an unspecified address (0.0.0.0)"},
      {"meta.example",
       {ip("169.254.169.254")},
       "server \"meta.example\" resolves to a link-local address (169.254.169.254)"},
      {"::1", {ip("::1")}, "server ::1 is a loopback address"},
  };
  for (auto& [host, addrs, want] : cases) {
    try {
      usable_server_addresses(host, addrs);
      ADD_FAILURE() << host << " was not refused";
    } catch (const ProxyError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(want + ": refused", 0), 0u) << e.what();
    }
  }
}
