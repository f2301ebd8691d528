// The self-update against real HTTPS mirrors (the mock control plane with the
// loopback test CA) and packages signed here the minisign way.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/dispatcher.h"
#include "commands/commands.h"
#include "commands/updater.h"
#include "mock.h"
#include "update.h"
#include "base/deploy.h"
#include "updater/update_via.h"
#include "updater/updater.h"
#include "base/log.h"

namespace fs = std::filesystem;
using namespace zorv;

namespace {

std::string b64(std::string_view s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string hex_upper(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

struct Key {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  Key() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    id.resize(8);
    randombytes_buf(id.data(), id.size());
  }
  std::string pubkey_b64() const {
    std::string line = b64("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    return b64("untrusted comment: minisign public key " + hex_upper(id) + "\n" + line + "\n");
  }
  std::string raw_sign(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // The .minisig text, base64-encoded as update manifests carry it.
  std::string sign(std::string_view data, bool prehashed = true, std::string key_id = "",
                   std::string trusted = "timestamp:1700000000\tfile:pkg", std::string signed_trusted = "") const {
    std::string msg(data);
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    std::string sig = raw_sign(msg);
    std::string global = raw_sign(sig + (signed_trusted.empty() ? trusted : signed_trusted));
    return b64("untrusted comment: signature from minisign secret key\n" +
               b64(std::string(prehashed ? "ED" : "Ed") + (key_id.empty() ? id : key_id) + sig) +
               "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n");
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mockcp::Rule serve(std::string path, int status, std::string body, std::string type = "application/octet-stream") {
  mockcp::Rule r;
  r.method = "GET";
  r.path = std::move(path);
  r.reply.status = status;
  r.reply.body = std::move(body);
  r.reply.content_type = std::move(type);
  return r;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zorv-updater-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    app_ = dir_ / "ZorvVpn.AppImage";
    std::ofstream(app_, std::ios::binary) << "old build";
    fs::permissions(app_, fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("APPIMAGE", app_.c_str(), 1);
    mock_ = std::make_unique<mockcp::Server>(ZORV_TEST_PKI);
    mock_->add_https("m1");
    mock_->add_https("m2");
    log::configure(*log::Filter::parse("info"), false);
  }
  void TearDown() override {
    mock_->stop();
    ::unsetenv("APPIMAGE");
    fs::remove_all(dir_);
  }
  Json settings() const { return Json{{"endpoints", Json::array()}, {"pubkey", key_.pubkey_b64()}}; }
  std::string manifest(const std::string& version, const std::string& url, const std::string& sig) const {
    return dump(Json{{"version", version},
                     {"notes", "fixes"},
                     {"pub_date", "2026-01-01T00:00:00Z"},
                     {"platforms", {{updater::platform_key(), {{"url", url}, {"signature", sig}}}}}});
  }
  void offer(const std::string& listener, const std::string& version, const std::string& url) {
    offer(listener, version, url, package_);
  }
  void offer(const std::string& listener, const std::string& version, const std::string& url,
             const std::string& package) {
    mock_->on(listener,
              serve("/download/latest.json", 200, manifest(version, url, key_.sign(package)), "application/json"));
  }
  // An updater that asks only `listener`'s manifest, trusting the fixture's key.
  auto updater_of(const std::string& listener, const updater::Options& o) {
    return updater::Updater::build(Json{{"endpoints", Json::array({mock_->base(listener) + "/download/latest.json"})},
                                        {"pubkey", key_.pubkey_b64()}},
                                   o);
  }
  // Runs the command body and returns its answer with the log lines it wrote.
  std::pair<dispatch::Reply, std::string> run(const std::vector<std::string>& bases) {
    ::testing::internal::CaptureStdout();
    auto r = commands::update_via(bases, settings());
    std::fflush(stdout);
    return {r, ::testing::internal::GetCapturedStdout()};
  }
  size_t requests_to(const std::string& listener, const std::string& path) const {
    size_t n = 0;
    for (const auto& r : mock_->requests(listener)) n += r.path == path;
    return n;
  }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  Key key_;
  std::string package_ = std::string("new build \x01\x02", 12) + std::string(70000, 'x');
  fs::path dir_, app_;
  std::unique_ptr<mockcp::Server> mock_;
};

TEST(UpdaterKey, PublicKeyTextHasTheFileLength) { EXPECT_EQ(Key().pubkey_b64().size(), 152u); }

TEST(MirrorEndpoints, TrimsNormalisesAndDropsDuplicatesAndUnusableEntries) {
  struct Case {
    std::vector<std::string> bases;
    std::vector<std::string> want;
  } cases[] = {
      {{" https://a.example ", "https://a.example///", "\thttps://a.example/\n"},
       {"https://a.example/download/latest.json"}},
      {{"http://a.example", "HTTPS://a.example", "Https://b.example", "   ", "", "https://"}, {}},
      {{"https://Mirror.Example:443/base/path/", "https://b.example:8443"},
       {"https://mirror.example/base/path/download/latest.json", "https://b.example:8443/download/latest.json"}},
      {{"https://b.example", "https://a.example", "https://B.example/"},
       {"https://b.example/download/latest.json", "https://a.example/download/latest.json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::mirror_endpoints(c.bases), c.want) << c.bases.front();
}

TEST_F(UpdaterTest, NoUsableMirrorFailsWithoutAnyRequest) {
  std::string host = mock_->base("m1").substr(std::strlen("https://"));
  for (const auto& bases :
       std::vector<std::vector<std::string>>{{}, {"http://" + host, "HTTPS://" + host, "  ", "///"}}) {
    auto [r, log] = run(bases);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, dump(Json("没有可用的更新镜像")));
  }
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(UpdaterTest, CommandReadsItsBasesAndAnswersOnce) {
  dispatch::CommandTable table;
  commands::register_updater(table, settings());
  for (auto [args, want] : std::vector<std::pair<Json, std::string>>{
           {Json{{"bases", Json::array()}}, dump(Json("没有可用的更新镜像"))}, {Json::object(), "bases"}}) {
    std::promise<dispatch::Reply> answered;
    dispatch::Invocation inv;
    inv.name = "cmd_update_via";
    inv.args = args;
    inv.resolve = [&](dispatch::Reply r) { answered.set_value(r); };
    ASSERT_TRUE(table.dispatch(std::move(inv)));
    auto f = answered.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = f.get();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find(want), std::string::npos) << r.json;
  }
  EXPECT_TRUE(mock_->requests().empty());
}

TEST_F(UpdaterTest, RunningVersionNewestAnswersNullAndDownloadsNothing) {
  for (std::string v : {"0.5.34", "0.5.33", "0.5.35-rc.1", "v0.5.34"}) {
    mock_->clear_rules("m1");
    offer("m1", v, mock_->base("m1") + "/download/pkg.AppImage");
    mock_->on("m1", serve("/download/pkg.AppImage", 200, package_));
    auto [r, log] = run({mock_->base("m1")});
    if (v == "0.5.35-rc.1") {
      // A pre-release of a later version is newer than the running release.
      EXPECT_EQ(r.json, dump(Json(v))) << v;
      continue;
    }
    EXPECT_TRUE(r.ok) << v;
    EXPECT_EQ(r.json, "null") << v;
  }
  EXPECT_EQ(requests_to("m1", "/download/pkg.AppImage"), 1u);  // only for the pre-release
}

TEST_F(UpdaterTest, AnnouncedUrlFailsThenFirstMirrorInstalls) {
  std::string announced = mock_->base("m2") + "/files/pkg.AppImage";
  offer("m1", "0.6.0", announced);
  mock_->on("m2", serve("/files/pkg.AppImage", 404, "gone", "text/plain"));
  mock_->on("m1", serve("/download/pkg.AppImage", 200, package_));
  auto [r, log] = run({mock_->base("m1") + "/", mock_->base("m2")});
  ASSERT_TRUE(r.ok) << r.json << log;
  EXPECT_EQ(r.json, dump(Json("0.6.0")));
  EXPECT_EQ(count(log, " WARN "), 1u) << log;
  EXPECT_EQ(
      count(log, "zorvvpn_lib: 更新镜像 " + announced + " 失败: Download request failed with status: 404 Not Found"),
      1u)
      << log;
  EXPECT_EQ(requests_to("m2", "/download/pkg.AppImage"), 0u);
  EXPECT_EQ(read_file(app_), package_);
  EXPECT_EQ(fs::status(app_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  for (const auto& req : mock_->requests()) {
    EXPECT_EQ(req.header("x-zorv-client").value_or(""), "linux/0.5.34") << req.path;
    if (req.path != "/download/latest.json") {
      EXPECT_EQ(req.header("accept").value_or(""), "application/octet-stream") << req.path;
    }
  }
}

TEST_F(UpdaterTest, AnnouncedUrlThatIsTheFirstMirrorCandidateIsTriedOnce) {
  offer("m1", "0.6.0", mock_->base("m1") + "/download/pkg.AppImage");
  mock_->on("m1", serve("/download/pkg.AppImage", 404, "", "text/plain"));
  auto [r, log] = run({mock_->base("m1")});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, dump(Json("Download request failed with status: 404 Not Found")));
  EXPECT_EQ(requests_to("m1", "/download/pkg.AppImage"), 1u);
  EXPECT_EQ(count(log, " WARN "), 1u) << log;
  EXPECT_EQ(read_file(app_), "old build");
}

TEST_F(UpdaterTest, AnnouncedUrlEndingInSlashIsTheOnlyCandidate) {
  offer("m1", "0.6.0", mock_->base("m2") + "/files/");
  mock_->on("m2", serve("/files/", 503, "", "text/plain"));
  auto [r, log] = run({mock_->base("m1"), mock_->base("m2")});
  EXPECT_EQ(r.json, dump(Json("Download request failed with status: 503 Service Unavailable")));
  EXPECT_EQ(mock_->requests("m2").size(), 1u);
  EXPECT_EQ(mock_->requests("m1").size(), 1u);  // the manifest only
}

TEST_F(UpdaterTest, MirrorWithAnotherFileFailsVerificationAndTheNextInstalls) {
  offer("m1", "0.6.0", mock_->base("m1") + "/download/pkg.AppImage");
  mock_->on("m1", serve("/download/pkg.AppImage", 200, package_ + "tampered"));
  mock_->on("m2", serve("/download/pkg.AppImage", 200, package_));
  auto [r, log] = run({mock_->base("m1"), mock_->base("m2")});
  ASSERT_TRUE(r.ok) << r.json << log;
  EXPECT_EQ(count(log, " WARN "), 1u) << log;
  EXPECT_EQ(count(log, "更新镜像 " + mock_->base("m1") + "/download/pkg.AppImage 失败: signature verification failed"),
            1u)
      << log;
  EXPECT_EQ(read_file(app_), package_);
}

TEST_F(UpdaterTest, CheckFailureEndsWithTheUpdaterErrorAndNothingDownloaded) {
  mock_->on("m1", serve("/download/latest.json", 200, "{not json", "application/json"));
  mock_->on("m2", serve("/download/latest.json", 500, "", "text/plain"));
  auto [r, log] = run({mock_->base("m1"), mock_->base("m2")});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("500 Internal Server Error"), std::string::npos) << r.json;
  EXPECT_EQ(read_file(app_), "old build");
}

// A mirror whose answer never ends costs bounded memory: a manifest is cut
// off at its bound, a package at its own, each failing like an answer that
// broke off, and the installed build stays as it was.
TEST_F(UpdaterTest, AnswersPastTheirBoundsAreCutOff) {
  auto endless = [](std::string path, std::string head) {
    auto r = serve(std::move(path), 200, std::move(head));
    r.reply.pad_bytes = size_t(1) << 30;
    r.reply.tail = R"("})";
    return r;
  };
  mock_->on("m1", endless("/download/latest.json", R"({"version":"0.6.0","pad":")"));
  auto [check, check_log] = run({mock_->base("m1")});
  EXPECT_FALSE(check.ok);
  EXPECT_NE(check.json.find("update check at " + mock_->base("m1") +
                            "/download/latest.json failed: answer body larger than " +
                            std::to_string(updater::kManifestMaxBytes) + " bytes"),
            std::string::npos)
      << check.json;

  // The package's bound is the updater's option (its default, 256 MiB, takes
  // a while to send): the same cut-off, at 1 MiB.
  const std::string announced = mock_->base("m2") + "/download/pkg.AppImage";
  offer("m2", "0.6.0", announced);
  mock_->on("m2", endless("/download/pkg.AppImage", ""));
  updater::Options small;
  small.max_package_bytes = size_t(1) << 20;
  auto up = updater_of("m2", small);
  ASSERT_TRUE(up) << up.error();
  auto found = up->check();
  ASSERT_TRUE(found && *found);
  auto done = up->download_and_install(**found);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "download failed: answer body larger than 1048576 bytes");
  EXPECT_EQ(read_file(app_), "old build");
}

// A package download is bounded on its own, not by the update check's
// time-out: a slow but steady download outlasts that time-out and installs; a
// stalled one (under the low-speed limit for the window), one past the total
// cap and a mirror that never completes the connection fail, and nothing is
// installed. Small bounds stand in for the defaults (minutes).
TEST_F(UpdaterTest, DownloadsHaveTheirOwnBounds) {
  const int dead = mock_->add_blackhole("dead");
  struct Case {
    const char* what;
    std::string listener;  // serves the package, or "dead"
    size_t pad_bytes;      // the package's filler, 16 KiB per interval
    int pad_interval_ms;
    std::chrono::milliseconds download_timeout;
    long low_speed_bytes_per_s;
    std::chrono::seconds low_speed_window;
    const char* fails_with;  // nullptr: installs
  };
  using ms = std::chrono::milliseconds;
  using sec = std::chrono::seconds;
  const Case cases[] = {
      // 30 × 100 ms: twice the check's 1.5 s, at 160 KiB/s.
      {"slow and steady", "m2", 30 * 16384, 100, updater::kDownloadTimeout, updater::kDownloadLowSpeedBytesPerSec,
       updater::kDownloadLowSpeedWindow, nullptr},
      // 16 KiB/s under a limit of 64 KiB/s for 1 s (the whole package would take 8 minutes).
      {"stalled", "m2", 8 << 20, 1000, updater::kDownloadTimeout, 65536, sec(1), "Operation too slow"},
      // 320 KiB/s, no low-speed check, 3.2 s of body against a cap of 1.5 s.
      {"past the total cap", "m2", 1 << 20, 50, ms(1500), 0, sec(0), "Operation timed out"},
      // The connection is set up within the check's time-out, whatever the download's bounds.
      {"a mirror that never answers", "dead", 0, 0, updater::kDownloadTimeout, updater::kDownloadLowSpeedBytesPerSec,
       updater::kDownloadLowSpeedWindow, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(app_, std::ios::binary | std::ios::trunc) << "old build";
    const std::string head = "new build\n";
    const std::string package = head + std::string(c.pad_bytes, 'a');
    const std::string url =
        (c.listener == "dead" ? "https://127.0.0.1:" + std::to_string(dead) : mock_->base(c.listener)) +
        "/download/pkg.AppImage";
    mock_->clear_rules("m1");
    mock_->clear_rules("m2");
    offer("m1", "0.6.0", url, package);
    auto r = serve("/download/pkg.AppImage", 200, head);
    r.reply.pad_bytes = c.pad_bytes;
    r.reply.pad_interval_ms = c.pad_interval_ms;
    mock_->on("m2", r);
    updater::Options o;
    o.timeout = ms(1500);
    o.download_timeout = c.download_timeout;
    o.download_low_speed_bytes_per_s = c.low_speed_bytes_per_s;
    o.download_low_speed_window = c.low_speed_window;
    auto up = updater_of("m1", o);
    ASSERT_TRUE(up) << up.error();
    auto found = up->check();
    ASSERT_TRUE(found && *found);
    auto done = up->download_and_install(**found);
    if (!c.fails_with) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(app_), package);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().rfind("download failed: request timed out: ", 0), 0u) << done.error();
    EXPECT_NE(done.error().find(c.fails_with), std::string::npos) << done.error();
    EXPECT_EQ(read_file(app_), "old build");
  }
}

// The loopback deployment carries the public half of the key pair its build
// made; the mock control plane signs with the secret half.
TEST_F(UpdaterTest, DeploymentKeyAcceptsTheMockSignatureAndRefusesForgeries) {
  auto key = mockcp::SigningKey::load(std::string(ZORV_TEST_PKI) + "/minisign.key");
  ASSERT_TRUE(key) << "the build made no update key";
  const std::string pub = deploy::get_string("updater_pubkey");
  ASSERT_FALSE(pub.empty());
  const std::string package = "signed mock package";
  struct Case {
    const char* what;
    std::optional<std::string> signature;  // nullopt: the mock's own
    const char* refused;                   // nullptr: installs
  };
  const Case cases[] = {
      {"the mock's signature", std::nullopt, nullptr},
      {"signed by another key", Key().sign(package), "another key"},
      {"signature of other bytes", mockcp::base64(key->sign(package + "!")), "does not match"},
      {"edited trusted comment",
       [&] {
         std::string t = key->sign(package);
         return mockcp::base64(t.replace(t.find("timestamp:0"), 11, "timestamp:9"));
       }(),
       "trusted comment"},
  };
  for (const auto& c : cases) {
    mock_->clear_rules("m1");
    std::ofstream(app_, std::ios::binary | std::ios::trunc) << "old build";
    mockcp::install_update(*mock_, "m1", *key, {"9.0.0", package, c.signature});
    auto up = updater::Updater::build(
        Json{{"endpoints", Json::array({mock_->base("m1") + "/download/latest.json"})}, {"pubkey", pub}}, {});
    ASSERT_TRUE(up) << up.error();
    auto found = up->check();
    ASSERT_TRUE(found && *found) << c.what;
    EXPECT_EQ((*found)->version, "9.0.0");
    auto done = up->download_and_install(**found);
    if (!c.refused) {
      EXPECT_TRUE(done) << c.what << ": " << done.error();
      EXPECT_EQ(read_file(app_), package) << c.what;
    } else {
      ASSERT_FALSE(done) << c.what;
      EXPECT_NE(done.error().find(c.refused), std::string::npos) << c.what << ": " << done.error();
      EXPECT_EQ(read_file(app_), "old build") << c.what;
    }
  }
}

// A deployment that cannot check at all says so, under one recognisable lead,
// and asks nothing of the network.
TEST_F(UpdaterTest, UnconfiguredUpdaterSaysSoWithoutAnyRequest) {
  const std::string ep = mock_->base("m1") + "/download/latest.json";
  const Json cases[] = {
      Json{{"endpoints", Json::array({ep})}, {"pubkey", ""}},
      Json{{"endpoints", Json::array({ep})}},
      Json{{"endpoints", Json::array({ep})}, {"pubkey", b64("not a key")}},
      Json{{"endpoints", Json::array()}, {"pubkey", Key().pubkey_b64()}},
      Json(),
  };
  for (const auto& settings : cases) {
    auto up = updater::Updater::build(settings, {});
    ASSERT_FALSE(up) << dump(settings);
    EXPECT_EQ(up.error().rfind(std::string(updater::kNotConfigured), 0), 0u) << up.error();
  }
  EXPECT_TRUE(mock_->requests().empty());
}

TEST(MinisignVerify, AcceptsBothFormsAndRefusesForgeries) {
  Key k, other;
  std::string data = "package bytes";
  struct Case {
    const char* what;
    std::string pubkey, sig, data;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"prehashed", k.pubkey_b64(), k.sign(data, true), data, true, ""},
      {"legacy", k.pubkey_b64(), k.sign(data, false), data, true, ""},
      {"tampered package", k.pubkey_b64(), k.sign(data, true), data + "!", false, "does not match"},
      {"tampered legacy", k.pubkey_b64(), k.sign(data, false), "Package bytes", false, "does not match"},
      {"wrong key id", k.pubkey_b64(), k.sign(data, true, "ABCDEFGH"), data, false, "another key"},
      {"other key, same id", k.pubkey_b64(),
       [&] {
         Key o = other;
         o.id = k.id;
         return o.sign(data, true);
       }(),
       data, false, "does not match"},
      {"edited trusted comment", k.pubkey_b64(), k.sign(data, true, "", "file:evil", "file:pkg"), data, false,
       "trusted comment"},
      {"not a signature", k.pubkey_b64(), b64("hello"), data, false, "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = updater::verify_minisign(c.pubkey, c.sig, c.data);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    }
  }
}

TEST_F(UpdaterTest, InstallReplacesTheTargetAtomicallyWithMode0755) {
  std::ifstream old_reader(app_, std::ios::binary);  // an open handle keeps the old file
  struct stat before {};
  ASSERT_EQ(::stat(app_.c_str(), &before), 0);
  auto r = updater::install_file(updater::install_target(), package_);
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat after {};
  ASSERT_EQ(::lstat(app_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not rewritten in place
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(app_), package_);
  std::string old((std::istreambuf_iterator<char>(old_reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old, "old build");
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) entries += e.exists();
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(UpdaterTest, InstallTargetIsTheAppImageElseTheRunningExecutable) {
  EXPECT_EQ(updater::install_target(), app_);
  ::unsetenv("APPIMAGE");
  EXPECT_EQ(updater::install_target(), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
