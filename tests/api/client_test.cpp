#include "api/client.h"
#include "api/engine.h"
#include "api/install_id.h"
#include "fixture.h"

namespace zorv::test {
namespace {

using ClientTest = ApiTest;

// Sends GET /probe to `base` and returns the request the mock saw.
mockcp::Recorded probe(api::Client& client, mockcp::Server& mock, const std::string& listener) {
  mock.on(listener, reply("GET", "/probe", 200, "{}"));
  api::RequestPlan req;
  req.path = "/probe";
  auto r = client.one_attempt(mock.base(listener), req, std::chrono::seconds(5));
  EXPECT_TRUE(std::holds_alternative<api::http::Response>(r));
  auto seen = mock.requests(listener);
  EXPECT_FALSE(seen.empty());
  return seen.empty() ? mockcp::Recorded{} : seen.back();
}

TEST_F(ClientTest, EveryRequestCarriesTheThreeIdentityHeaders) {
  mock_->add_https("cp");
  auto seen = probe(cp(), *mock_, "cp");
  EXPECT_EQ(seen.header("x-zorv-client"), "linux/0.5.34");
  EXPECT_EQ(seen.header("x-zorv-capabilities"),
            "local_inbound_v1,config_revision_v1,path_observation_v1,line_roles_v1");
  auto device = seen.header("x-zorv-device");
  ASSERT_TRUE(device);
  EXPECT_TRUE(api::install_id::parse_uuid(*device));
  EXPECT_EQ(*device, read_text(data_dir() / "install_id"));
  EXPECT_EQ((*device)[14], '4');  // a version-4 UUID
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "install_id.tmp"));
  // The same id on the next request and after a restart of the process.
  EXPECT_EQ(probe(cp(), *mock_, "cp").header("x-zorv-device"), device);
  EXPECT_EQ(api::install_id::InstallId().get(), *device);
}

TEST_F(ClientTest, StoredIdIsLowerCasedAndNotRewritten) {
  const std::string stored = "  3F2504E0-4F89-11D3-9A0C-0305E82C3301\n";
  write_text(data_dir() / "install_id", stored);
  mock_->add_https("cp");
  EXPECT_EQ(probe(cp(), *mock_, "cp").header("x-zorv-device"), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
  EXPECT_EQ(read_text(data_dir() / "install_id"), stored);
}

TEST_F(ClientTest, UnusableStoredIdIsReplaced) {
  for (const char* bad : {"00000000-0000-0000-0000-000000000000", "3f2504e04f8911d39a0c0305e82c3301",
                          "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", ""}) {
    write_text(data_dir() / "install_id", bad);
    std::string id = api::install_id::InstallId().get();
    EXPECT_NE(id, bad);
    EXPECT_TRUE(api::install_id::parse_uuid(id)) << bad;
    EXPECT_EQ(read_text(data_dir() / "install_id"), id) << bad;
  }
}

TEST_F(ClientTest, WithoutHomeEachRunHasItsOwnId) {
  ::unsetenv("HOME");
  std::string first = api::install_id::InstallId().get();
  std::string second = api::install_id::InstallId().get();
  EXPECT_NE(first, second);
  EXPECT_TRUE(api::install_id::parse_uuid(first));
}

TEST_F(ClientTest, ConnectTimeoutFollowsTheClientConfiguration) {
  for (auto [value, expected] : {std::pair{250, 1000L}, std::pair{0, 5000L}, std::pair{9000, 6000L}}) {
    write_clientcfg(Json{{"api_connect_timeout_ms", value}});
    auto s = api::panel_client_builder(config(), cp().install_id().get());
    EXPECT_EQ(s.connect_timeout_ms, expected) << value;
    EXPECT_EQ(s.total_timeout_ms, 15000);
  }
}

TEST_F(ClientTest, BothExtraRootsAreTrustedAndOthersAreNot) {
  mock_->add_https("ca1", "server");
  mock_->add_https("ca2", "server2");
  mock_->add_https("rogue", "rogue");
  api::RequestPlan req;
  req.path = "/x";
  for (auto name : {"ca1", "ca2"}) {
    auto r = cp().one_attempt(mock_->base(name), req, std::chrono::seconds(5));
    ASSERT_TRUE(std::holds_alternative<api::http::Response>(r)) << name;
    EXPECT_EQ(std::get<api::http::Response>(r).status, 404);
  }
  auto r = cp().one_attempt(mock_->base("rogue"), req, std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<api::FailureClass>(r));
  EXPECT_EQ(std::get<api::FailureClass>(r), api::FailureClass::Tls);
}

TEST_F(ClientTest, CertificatesThatDoNotParseAreDropped) {
  const auto& table = deploy::root_pems();
  ASSERT_EQ(table.size(), 2u);
  auto kept = api::usable_roots({"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", table[1]});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], table[1]);
}

TEST_F(ClientTest, LocalRouteNeedsARunningCoreWithAPort) {
  EXPECT_FALSE(api::panel_client_via_local(core_, config(), "device"));
  core_.connected = true;
  core_.port = 0;
  EXPECT_FALSE(api::panel_client_via_local(core_, config(), "device"));  // start in progress
  core_.port = 2080;
  auto via = api::panel_client_via_local(core_, config(), "device");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->proxy, "http://127.0.0.1:2080");
}

// The tunnel route goes through the local proxy or nowhere, whatever NO_PROXY says.
TEST_F(ClientTest, TunnelRouteIgnoresNoProxyVariables) {
  mock_->add_https("cp");
  mock_->on("cp", reply("GET", "/x", 200, "{}"));
  const uint16_t dead = static_cast<uint16_t>(mockcp::closed_port());
  core_.connected = true;
  core_.port = dead;
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  api::RequestPlan req;
  req.path = "/x";
  auto r = cp().one_attempt("tunnel+" + mock_->base("cp"), req, std::chrono::seconds(5));
  ::unsetenv("NO_PROXY");
  ASSERT_TRUE(std::holds_alternative<api::FailureClass>(r));
  EXPECT_EQ(std::get<api::FailureClass>(r), api::FailureClass::ConnectRefused);
  EXPECT_TRUE(mock_->requests("cp").empty());
}

}  // namespace
}  // namespace zorv::test
