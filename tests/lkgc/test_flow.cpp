// The connect decision flow against fake ControlPlane, Core and Clock and a
// real store in a temp directory.
#include <functional>

#include "fakes.h"
#include "store_fixture.h"

namespace lkgc::test {
namespace {

using Calls = std::vector<std::string>;

const std::string kGame = " \xC2\xB7 \xE6\xB8\xB8\xE6\x88\x8F";   // " · 游戏"
const std::string kBoost = " \xC2\xB7 \xE5\x8A\xA0\xE9\x80\x9F";  // " · 加速"

std::string placeholder_config(const std::string& notice) {
  return nlohmann::json{{"outbounds",
                         {{{"tag", notice}, {"type", "shadowsocks"}, {"server", "127.0.0.1"}, {"server_port", 1}},
                          {{"tag", "select"}, {"type", "selector"}},
                          {{"tag", "direct"}, {"type", "direct"}}}}}
      .dump();
}
const std::string kNoNodeConfig = R"({"outbounds":[{"tag":"select","type":"selector"}]})";

std::map<std::string, Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read_bytes(e.path());
  return files;
}

class FlowTest : public ::testing::Test, public StoreFixture {
 public:
  FakeControlPlane cp;
  FakeCore core;
  FakeClock clock;
  ConnectRequest req;

  const std::string live = config_with({"hk", "jp"});
  const std::string stored = config_with({"sg", "us"});
  const std::string pending = config_with({"de"});
  const std::string previous = config_with({"fr"});

  FlowTest() {
    req.account_hash = acct_a;
    req.client_version = "0.5.34";
    core.labels = {{live, "live"}, {stored, "stored"}, {pending, "pending"}, {previous, "previous"}};
  }

  Flow flow() { return Flow(store, cp, core, clock); }
  Outcome connect() { return flow().connect(req); }
  Outcome reconnect(std::optional<ActiveConfig> active) { return flow().reconnect_current(req, active); }

  LkgcFile put_current(const std::string& cfg, std::optional<std::string> tag = std::nullopt,
                       std::int64_t fetched_at = 1000) {
    LkgcFile r = make_record(acct_a, cfg, std::move(tag), fetched_at);
    EXPECT_TRUE(store.update_current(r).ok());
    return r;
  }
  LkgcFile put_previous(const std::string& cfg, std::optional<std::string> tag = std::nullopt) {
    LkgcFile r = make_record(acct_a, cfg, std::move(tag));
    put_plain(kPreviousFile, r.to_json());
    return r;
  }
  LkgcFile put_pending(const std::string& cfg, std::optional<std::string> tag = std::nullopt) {
    LkgcFile r = make_record(acct_a, cfg, std::move(tag), 2000);
    EXPECT_TRUE(store.save_pending(r).ok());
    return r;
  }
};

Telemetry tel(std::function<void(Telemetry&)> f = {}) {
  Telemetry t;
  if (f) f(t);
  return t;
}

// Every row of the failure table: stage, reason, telemetry, the core calls
// made, and that no failure writes to the store.
TEST_F(FlowTest, FailureTable) {
  struct Row {
    std::string name;
    std::function<void(FlowTest&)> setup;
    std::optional<std::optional<ActiveConfig>> reconnect_with;  // set: run reconnect_current
    FailStage stage;
    std::string reason;
    Telemetry telemetry;
    Calls core_calls;
  };
  const std::string live_cfg = live, stored_cfg = stored;
  std::vector<Row> rows = {
      {"control plane refused",
       [](FlowTest& t) {
         t.put_current(t.stored);
         t.cp.reject(401, "token expired");
       },
       {},
       FailStage::ControlPlaneRejected,
       "http 401: token expired",
       tel(),
       {}},
      {"no line, server notice, placeholder notice wins",
       [](FlowTest& t) { t.cp.serve(placeholder_config("请续费"), "  服务维护  "); },
       {},
       FailStage::ControlPlaneRejected,
       "请续费",
       tel([](Telemetry& x) { x.endpoint_attempt_count = 2; }),
       {}},
      {"no line, server notice trimmed",
       [](FlowTest& t) { t.cp.serve(kNoNodeConfig, "\t服务维护\n"); },
       {},
       FailStage::ControlPlaneRejected,
       "服务维护",
       tel([](Telemetry& x) { x.endpoint_attempt_count = 2; }),
       {}},
      {"no line, no notice, nothing stored, placeholder notice",
       [](FlowTest& t) { t.cp.serve(placeholder_config("请续费"), std::nullopt); },
       {},
       FailStage::NoNodeReachable,
       "请续费",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 2;
         x.candidate_rejected = "placeholder only, no server notice";
       }),
       {}},
      {"no line, blank notice, nothing stored",
       [](FlowTest& t) { t.cp.serve(kNoNodeConfig, "   "); },
       {},
       FailStage::NoNodeReachable,
       "server returned no usable node",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 2;
         x.candidate_rejected = "placeholder only, no server notice";
       }),
       {}},
      {"fetched lines fail, stored copy identical",
       [](FlowTest& t) {
         t.put_current(t.live, "hk");
         t.cp.serve(t.live);
       },
       {},
       FailStage::NoNodeReachable,
       "no node passed egress check (LKGC identical)",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 2;
         x.candidate_rejected = "no node passed egress check";
       }),
       {"start:live", "select:hk", "egress:hk", "select:jp", "egress:jp", "stop"}},
      {"fetched lines fail, nothing stored: the lines' own answer",
       [](FlowTest& t) { t.cp.serve(t.live); },
       {},
       FailStage::NoNodeReachable,
       "no node passed egress check",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 2;
         x.candidate_rejected = "no node passed egress check";
       }),
       {"start:live", "select:hk", "egress:hk", "select:jp", "egress:jp", "stop"}},
      {"fetched lines fail, stored copy differs and fails too",
       [](FlowTest& t) {
         t.put_current(t.stored, "sg");
         t.cp.serve(t.live);
       },
       {},
       FailStage::NoNodeReachable,
       "no LKGC node passed egress check",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 2;
         x.candidate_rejected = "no node passed egress check";
         x.lkgc_age_secs = 5010 - 1000;  // second clock reading minus fetched_at
         x.offline_connection_failure = true;
       }),
       {"start:live", "select:sg", "egress:sg", "select:hk", "egress:hk", "select:jp", "egress:jp", "stop",
        "start:stored", "select:sg", "egress:sg", "select:us", "egress:us", "stop"}},
      {"fetched invalid, nothing stored",
       [](FlowTest& t) { t.cp.serve(R"({"outbounds":[{"tag":"a","server":"x"}]})"); },
       {},
       FailStage::NoLkgc,
       "no last-known-good configuration",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 2;
         x.candidate_rejected = "invalid: no select group";
       }),
       {}},
      {"fetched core start fails, nothing stored: the core's own error",
       [](FlowTest& t) {
         t.cp.serve(t.live);
         t.core.start_errors["live"] = "exit status 1";
       },
       {},
       FailStage::CoreStart,
       "exit status 1",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 2;
         x.candidate_rejected = "core start: exit status 1";
       }),
       {"start:live"}},
      {"unreachable, nothing stored",
       [](FlowTest& t) { t.cp.unreachable(3, FailureClass::Dns); },
       {},
       FailStage::NoLkgc,
       "no last-known-good configuration",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 3;
         x.controlplane_failure_reason = FailureClass::Dns;
       }),
       {}},
      {"offline, stored record unreadable",
       [](FlowTest& t) {
         write_bytes(t.dir / std::string(kCurrentFile), Bytes(40, 'x'));
         t.cp.unreachable(3, FailureClass::Timeout);
       },
       {},
       FailStage::LkgcUnusable,
       "corrupted: bad magic",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 3;
         x.controlplane_failure_reason = FailureClass::Timeout;
       }),
       {}},
      {"offline, stored configuration invalid",
       [](FlowTest& t) {
         t.put_current(R"({"outbounds":[]})");
         t.cp.unreachable(1, FailureClass::Tls);
       },
       {},
       FailStage::LkgcUnusable,
       "no outbounds",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 1;
         x.controlplane_failure_reason = FailureClass::Tls;
         x.lkgc_age_secs = 4000;
       }),
       {}},
      {"offline, core does not start",
       [](FlowTest& t) {
         t.put_current(t.stored);
         t.core.start_errors["stored"] = "core exited early";
         t.cp.unreachable(4, FailureClass::ConnectRefused);
       },
       {},
       FailStage::CoreStart,
       "core exited early",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 4;
         x.controlplane_failure_reason = FailureClass::ConnectRefused;
         x.lkgc_age_secs = 4000;
       }),
       {"start:stored"}},
      {"offline, no line passed",
       [](FlowTest& t) {
         t.put_current(t.stored, "us");
         t.cp.unreachable(1, FailureClass::Other);
       },
       {},
       FailStage::NoNodeReachable,
       "no LKGC node passed egress check",
       tel([](Telemetry& x) {
         x.endpoint_attempt_count = 1;
         x.controlplane_failure_reason = FailureClass::Other;
         x.lkgc_age_secs = 4000;
         x.offline_connection_failure = true;
       }),
       {"start:stored", "select:us", "egress:us", "select:sg", "egress:sg", "stop"}},
      {"reconnect, nothing active and nothing stored",
       [](FlowTest&) {},
       std::optional<ActiveConfig>{},
       FailStage::NoLkgc,
       "no active config and no LKGC",
       tel(),
       {}},
      {"reconnect, stored record unreadable",
       [](FlowTest& t) { write_bytes(t.dir / std::string(kCurrentFile), {}); },
       std::optional<ActiveConfig>{},
       FailStage::LkgcUnusable,
       "corrupted: blob too short",
       tel(),
       {}},
      {"reconnect, configuration invalid",
       [](FlowTest&) {},
       std::optional<ActiveConfig>{ActiveConfig{kNoNodeConfig, Source::LiveConfig}},
       FailStage::LkgcUnusable,
       "no usable node, server notice: None",
       tel(),
       {}},
      {"reconnect, core does not start",
       [](FlowTest& t) { t.core.start_errors["live"] = "已在运行中"; },
       std::optional<ActiveConfig>{ActiveConfig{live_cfg, Source::LiveConfig}},
       FailStage::CoreStart,
       "已在运行中",
       tel(),
       {"stop", "start:live"}},
      {"reconnect, no line passed",
       [](FlowTest& t) { t.put_current(t.stored, "jp"); },
       std::optional<ActiveConfig>{ActiveConfig{live_cfg, Source::Lkgc}},
       FailStage::NoNodeReachable,
       "no node passed egress check",
       tel(),
       {"stop", "start:live", "select:jp", "egress:jp", "select:hk", "egress:hk", "stop"}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FlowTest& t = *this;
    fs::remove_all(t.dir.path());
    fs::create_directory(t.dir.path());
    t.cp = FakeControlPlane();
    t.core.calls.clear();
    t.core.start_errors.clear();
    t.clock = FakeClock();
    row.setup(t);
    const auto before = snapshot(t.dir.path());
    Outcome o = row.reconnect_with ? t.reconnect(*row.reconnect_with) : t.connect();
    const Failed* f = o.as_failed();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(to_string(f->stage), to_string(row.stage));
    EXPECT_EQ(f->reason, row.reason);
    EXPECT_EQ(o.telemetry.to_json().dump(), row.telemetry.to_json().dump());
    EXPECT_EQ(t.core.calls, row.core_calls);
    EXPECT_EQ(snapshot(t.dir.path()), before) << "a failed connect wrote to the store";
    if (!row.reconnect_with) {
      EXPECT_EQ(t.cp.calls, std::vector<std::chrono::milliseconds>{std::chrono::seconds(20)});
    }
  }
}

TEST_F(FlowTest, CandidateOrderWithTwinsAndAttempts) {
  const std::string p = "X" + kGame, p2 = "X" + kBoost;
  ValidConfig cfg{{p, p2, "L", "S"}, {p, "S"}, true};
  req.preferred_tag = p;
  EXPECT_EQ(Flow::candidates(req, cfg, std::string("L")), (Calls{p, p2, "auto", "L", "S"}));

  auto result = flow().bring_up(req, cfg, std::string("L"));
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(core.calls,
            (Calls{"select:" + p, "egress:" + p, "egress:" + p, "select:" + p2, "egress:" + p2, "egress:" + p2,
                   "select:auto", "egress:auto", "select:L", "egress:L", "select:S", "egress:S"}));

  // The last working tag brings its own twin, before "auto".
  req.preferred_tag.reset();
  EXPECT_EQ(Flow::candidates(req, cfg, std::string(p2)), (Calls{p2, p, "auto", "S", "L"}));
}

TEST_F(FlowTest, CandidateRulesTable) {
  const std::string g = "HK" + kGame;
  struct Case {
    std::string name;
    std::optional<std::string> preferred;
    std::optional<std::string> last;
    ValidConfig cfg;
    Calls want;
  };
  const std::vector<Case> cases = {
      {"preferred auto is automatic", "auto", "L", {{"A", "L"}, {"A"}, true}, {"L", "auto", "A"}},
      {"empty preference is automatic", "", std::nullopt, {{"A"}, {}, true}, {"auto", "A"}},
      {"no auto group, never auto", "P", "auto", {{"P", "Q"}, {"P"}, false}, {"P", "Q"}},
      {"last working auto is skipped", std::nullopt, "auto", {{"A"}, {}, true}, {"auto", "A"}},
      {"suffix alone has a twin", kGame, std::nullopt, {{"N"}, {}, false}, {kGame, kBoost, "N"}},
      {"no space and dot, no twin", "HK游戏", std::nullopt, {{"N"}, {}, false}, {"HK游戏", "N"}},
      {"twin of a game line", g, std::nullopt, {{g}, {}, false}, {g, "HK" + kBoost}},
      {"duplicates once, first place", "N", "N", {{"N", "M", "N"}, {"M", "N"}, true}, {"N", "auto", "M"}},
  };
  for (const auto& c : cases) {
    req.preferred_tag = c.preferred;
    EXPECT_EQ(Flow::candidates(req, c.cfg, c.last), c.want) << c.name;
  }
}

TEST_F(FlowTest, EgressAttemptsAndRescueFlag) {
  const std::string p = "X" + kGame, p2 = "X" + kBoost;
  ValidConfig cfg{{p, p2, "B"}, {}, true};
  struct Case {
    std::string name;
    std::optional<std::string> preferred;
    std::uint32_t attempts;
    std::map<std::string, int> passes_on;
    std::set<std::string> select_fails;
    std::optional<std::string> want_tag;
    bool want_rescued;
  };
  const std::vector<Case> cases = {
      {"preferred passes on 2nd attempt", p, 2, {{p, 2}}, {}, p, false},
      {"twin passes on 2nd attempt, not rescued", p, 2, {{p2, 2}}, {}, p2, false},
      {"zero attempts behave like one", p, 0, {{p, 2}, {"B", 1}}, {}, "B", true},
      {"other line gets one attempt only", p, 3, {{"auto", 2}, {"B", 1}}, {}, "B", true},
      {"auto after preferred is a rescue", p, 2, {{"auto", 1}}, {}, "auto", true},
      {"failed select skips the egress test", p, 2, {{p, 1}, {"B", 1}}, {p, p2, "auto"}, "B", true},
      {"no preference never rescued", std::nullopt, 2, {{"B", 1}}, {}, "B", false},
      {"preferred auto never rescued", "auto", 2, {{"B", 1}}, {}, "B", false},
      {"nothing passes", p, 2, {}, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    core.calls.clear();
    core.passes_on = c.passes_on;
    core.select_fails = c.select_fails;
    req.preferred_tag = c.preferred;
    req.preferred_egress_attempts = c.attempts;
    auto r = flow().bring_up(req, cfg, std::nullopt);
    ASSERT_EQ(r.has_value(), c.want_tag.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->tag, *c.want_tag) << c.name;
      EXPECT_EQ(r->rescued, c.want_rescued) << c.name;
    }
    for (const auto& failed : c.select_fails) EXPECT_EQ(core.count("egress:" + failed), 0) << c.name;
  }
}

TEST(LineTagAlias, Table) {
  struct Case {
    std::string tag;
    std::optional<std::string> twin;
  };
  const Case cases[] = {
      {"香港 01" + kGame, "香港 01" + kBoost},
      {"香港 01" + kBoost, "香港 01" + kGame},
      {kGame, kBoost},
      {kBoost, kGame},
      {"香港 01 游戏", std::nullopt},
      {"香港游戏", std::nullopt},
      {"", std::nullopt},
      {kGame.substr(1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(line_tag_alias(c.tag), c.twin) << c.tag;
}

TEST_F(FlowTest, LiveConnectPromotesNewRecord) {
  const LkgcFile old = put_current(stored, "jp");
  const Bytes old_bytes = raw(kCurrentFile);
  put_pending(pending);
  const Bytes pending_bytes = raw(kPendingFile);
  cp.serve(live, "  通知 ", 3, EndpointKind::SeedIp, 1900000000);
  core.passes_on = {{"hk", 1}};
  req.preferred_tag = "jp";

  Outcome o = connect();
  const Connected* c = o.as_connected();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, (Connected{"hk", Source::LiveConfig, true, true, std::nullopt}));
  EXPECT_EQ(o.telemetry.to_json().dump(), tel([](Telemetry& x) {
                                            x.connection_source = Source::LiveConfig;
                                            x.endpoint_attempt_count = 3;
                                          })
                                              .to_json()
                                              .dump());
  EXPECT_EQ(core.calls, (Calls{"start:live", "select:jp", "egress:jp", "egress:jp", "select:hk", "egress:hk"}));

  // promote: old CURRENT (same account) became PREVIOUS, PENDING untouched.
  EXPECT_EQ(raw(kPreviousFile), old_bytes);
  EXPECT_EQ(raw(kPendingFile), pending_bytes);
  LkgcFile now = store.load_slot(Slot::Current, acct_a).value();
  EXPECT_EQ(now.schema_version, 1u);
  EXPECT_EQ(now.client_version, "0.5.34");
  EXPECT_EQ(now.account_hash, acct_a);
  EXPECT_EQ(now.generated_at, 5000);
  EXPECT_EQ(now.fetched_at, 5000);
  EXPECT_EQ(now.verified_at, 5000);
  EXPECT_EQ(now.last_successful_connection_at, 5010);
  EXPECT_EQ(now.source_endpoint_kind, EndpointKind::SeedIp);
  EXPECT_EQ(now.subscription, (SubscriptionState{1900000000, "  通知 "}));
  EXPECT_EQ(now.config_json, live);
  EXPECT_EQ(now.last_working_tag, "hk");
  EXPECT_EQ(now.config_etag, std::nullopt);
  EXPECT_TRUE(now.integrity_ok());
  (void)old;
}

TEST_F(FlowTest, LiveConnectWithFailedPromotionStillConnects) {
  fs::create_directory(dir / std::string(kPromoteTmp));
  cp.serve(live);
  core.passes_on = {{"hk", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_FALSE(o.as_connected()->promoted);
  EXPECT_FALSE(has(kCurrentFile));
}

TEST_F(FlowTest, OfflineFromCurrentUpdatesCurrentOnly) {
  const LkgcFile cur = put_current(stored, "us");
  const LkgcFile prev = put_previous(previous);
  const Bytes prev_bytes = raw(kPreviousFile);
  cp.unreachable(2, FailureClass::Timeout);
  core.passes_on = {{"sg", 1}};

  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(*o.as_connected(), (Connected{"sg", Source::Lkgc, false, false, Slot::Current}));
  EXPECT_EQ(o.telemetry.to_json().dump(), tel([](Telemetry& x) {
                                            x.connection_source = Source::Lkgc;
                                            x.controlplane_failure_reason = FailureClass::Timeout;
                                            x.endpoint_attempt_count = 2;
                                            x.lkgc_age_secs = 4000;
                                            x.offline_connection_success = true;
                                          })
                                              .to_json()
                                              .dump());
  LkgcFile expect = cur;
  expect.last_working_tag = "sg";
  expect.last_successful_connection_at = 5010;
  EXPECT_EQ(store.load_slot(Slot::Current, acct_a).value(), std::move(expect).sealed());
  EXPECT_EQ(raw(kPreviousFile), prev_bytes);
  EXPECT_FALSE(has(kPendingFile));
  (void)prev;
}

TEST_F(FlowTest, OfflineFromPreviousWritesCurrentAndReportsPrevious) {
  write_bytes(dir / std::string(kCurrentFile), Bytes(2, 0));  // CURRENT unreadable
  const LkgcFile prev = put_previous(previous, "fr");
  const Bytes prev_bytes = raw(kPreviousFile);
  cp.unreachable(1, FailureClass::Dns);
  core.passes_on = {{"fr", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(o.as_connected()->lkgc_slot, Slot::Previous);
  EXPECT_EQ(raw(kPreviousFile), prev_bytes);
  LkgcFile cur = store.load_slot(Slot::Current, acct_a).value();
  EXPECT_EQ(cur.config_json, previous);
  EXPECT_EQ(cur.last_successful_connection_at, 5010);
}

TEST_F(FlowTest, OfflineFromPendingPromotesThenClearsPending) {
  put_current(stored, "sg");
  const Bytes cur_bytes = raw(kCurrentFile);
  const LkgcFile pend = put_pending(pending);
  cp.unreachable(1, FailureClass::Other);
  core.passes_on = {{"de", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(*o.as_connected(), (Connected{"de", Source::Lkgc, false, false, Slot::Pending}));
  EXPECT_EQ(o.telemetry.lkgc_age_secs, 5000 - 2000);
  EXPECT_EQ(core.calls, (Calls{"start:pending", "select:de", "egress:de"}));
  EXPECT_FALSE(has(kPendingFile));
  EXPECT_EQ(raw(kPreviousFile), cur_bytes);
  LkgcFile expect = pend;
  expect.last_working_tag = "de";
  expect.last_successful_connection_at = 5010;
  EXPECT_EQ(store.load_slot(Slot::Current, acct_a).value(), std::move(expect).sealed());
}

// A PENDING copy that carried traffic but could not be installed stays: it is
// the only copy of a configuration that works.
TEST_F(FlowTest, PendingKeptWhenItsPromotionFails) {
  put_current(stored, "sg");
  const Bytes cur_bytes = raw(kCurrentFile);
  put_pending(pending);
  const Bytes pending_bytes = raw(kPendingFile);
  fs::create_directory(dir / std::string(kPromoteTmp));
  cp.unreachable(1, FailureClass::Other);
  core.passes_on = {{"de", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(o.as_connected()->lkgc_slot, Slot::Pending);
  EXPECT_EQ(raw(kPendingFile), pending_bytes);
  EXPECT_EQ(raw(kCurrentFile), cur_bytes);
}

TEST_F(FlowTest, RejectedPendingIsDroppedOnceAndCurrentTried) {
  put_current(stored, "sg");
  const Bytes cur_bytes = raw(kCurrentFile);
  put_pending(pending);
  cp.unreachable(1, FailureClass::Other);
  core.passes_on = {{"us", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(*o.as_connected(), (Connected{"us", Source::Lkgc, false, false, Slot::Current}));
  EXPECT_TRUE(o.telemetry.pending_rejected);
  EXPECT_TRUE(o.telemetry.offline_connection_success);
  EXPECT_FALSE(o.telemetry.offline_connection_failure);
  EXPECT_EQ(o.telemetry.lkgc_age_secs, 5010 - 1000);  // the second run's reading
  EXPECT_EQ(core.calls, (Calls{"start:pending", "select:de", "egress:de", "stop", "start:stored", "select:sg",
                               "egress:sg", "select:us", "egress:us"}));
  EXPECT_FALSE(has(kPendingFile));
  EXPECT_FALSE(has(kPreviousFile));  // update_current, not promote
  EXPECT_NE(raw(kCurrentFile), cur_bytes);
}

// Even when the PENDING file could not be removed, the re-run never takes it
// again. The clock hook puts the file back right after the flow removed it.
TEST_F(FlowTest, RejectedPendingNotRetriedWhenRemovalFails) {
  put_current(stored, "sg");
  const LkgcFile pend = put_pending(pending);
  cp.unreachable(1, FailureClass::Other);
  clock.on_read = [&] {
    if (!has(kPendingFile)) {
      ASSERT_TRUE(store.save_pending(pend).ok());
    }
  };
  Outcome o = connect();
  ASSERT_TRUE(o.as_failed());
  EXPECT_EQ(o.as_failed()->reason, "no LKGC node passed egress check");
  EXPECT_TRUE(o.telemetry.pending_rejected);
  EXPECT_TRUE(o.telemetry.offline_connection_failure);
  EXPECT_EQ(core.count("start:pending"), 1);
  EXPECT_EQ(core.count("start:stored"), 1);
}

TEST_F(FlowTest, UnusablePendingEndsOfflineSurvivalAndIsKept) {
  struct Case {
    std::string name;
    std::string pending_cfg;
    std::string start_error;
    FailStage stage;
    std::string reason;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"pending invalid", R"({"outbounds":{}})", "", FailStage::LkgcUnusable, "no outbounds", {}},
      {"pending core start", pending, "bad config", FailStage::CoreStart, "bad config", {"start:pending"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_current(stored, "sg");
    put_pending(c.pending_cfg);
    const Bytes before = raw(kPendingFile);
    core.calls.clear();
    core.start_errors.clear();
    if (!c.start_error.empty()) core.start_errors["pending"] = c.start_error;
    core.passes_on = {{"sg", 1}};
    cp.unreachable(1, FailureClass::Other);
    Outcome o = connect();
    ASSERT_NE(o.as_failed(), nullptr);
    EXPECT_EQ(o.as_failed()->stage, c.stage);
    EXPECT_EQ(o.as_failed()->reason, c.reason);
    EXPECT_FALSE(o.telemetry.pending_rejected);
    EXPECT_EQ(core.calls, c.calls);
    EXPECT_EQ(raw(kPendingFile), before);
  }
}

TEST_F(FlowTest, PendingOfAnotherAccountIsIgnoredSilently) {
  put_current(stored, "sg");
  ASSERT_TRUE(store.save_pending(make_record(acct_b, pending)).ok());
  cp.unreachable(1, FailureClass::Other);
  core.passes_on = {{"sg", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(o.as_connected()->lkgc_slot, Slot::Current);
  EXPECT_FALSE(o.telemetry.pending_rejected);
  EXPECT_TRUE(has(kPendingFile));
}

TEST_F(FlowTest, PlaceholderOnlyFallsBackToStoredCopy) {
  put_current(stored, "sg");
  cp.serve(placeholder_config("请续费"), "   ");
  core.passes_on = {{"sg", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(o.telemetry.candidate_rejected, "placeholder only, no server notice");
  EXPECT_TRUE(o.telemetry.offline_connection_success);
}

TEST_F(FlowTest, IdenticalShortcutNeedsByteEquality) {
  put_current(live + " ", "hk");  // one byte differs
  core.labels[live + " "] = "live+1";
  cp.serve(live);
  Outcome o = connect();
  ASSERT_NE(o.as_failed(), nullptr);
  EXPECT_EQ(o.as_failed()->reason, "no LKGC node passed egress check");
  EXPECT_EQ(core.count("start:"), 2);
}

TEST_F(FlowTest, FutureRecordGivesNegativeAge) {
  put_current(stored, "sg", 9000);
  cp.unreachable(1, FailureClass::Other);
  core.passes_on = {{"sg", 1}};
  Outcome o = connect();
  ASSERT_TRUE(o.connected());
  EXPECT_EQ(o.telemetry.lkgc_age_secs, 5000 - 9000);
}

TEST_F(FlowTest, ReconnectWritesNothing) {
  put_current(stored, "us");
  put_previous(previous);
  put_pending(pending);
  const auto before = snapshot(dir.path());
  core.passes_on = {{"us", 1}, {"hk", 1}};

  Outcome active = reconnect(ActiveConfig{live, Source::LiveConfig});
  ASSERT_TRUE(active.connected());
  // The account's last working tag "us" is tried first even in another config.
  EXPECT_EQ(*active.as_connected(), (Connected{"us", Source::LiveConfig, false, false, std::nullopt}));
  EXPECT_EQ(active.telemetry.to_json().dump(),
            tel([](Telemetry& x) { x.connection_source = Source::LiveConfig; }).to_json().dump());
  EXPECT_EQ(core.calls.front(), "stop");
  EXPECT_EQ(cp.calls.size(), 0u);

  core.calls.clear();
  Outcome from_store = reconnect(std::nullopt);
  ASSERT_TRUE(from_store.connected());
  EXPECT_EQ(*from_store.as_connected(), (Connected{"us", Source::Lkgc, false, false, Slot::Current}));
  EXPECT_EQ(core.calls, (Calls{"stop", "start:stored", "select:us", "egress:us"}));
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(TelemetryJson, KeysInOrderNullsWritten) {
  Telemetry t;
  EXPECT_EQ(t.to_json().dump(),
            R"({"connection_source":null,"controlplane_failure_reason":null,"endpoint_attempt_count":0,)"
            R"("lkgc_age_secs":null,"offline_connection_success":false,"offline_connection_failure":false,)"
            R"("candidate_rejected":null,"pending_rejected":false})");
  t.connection_source = Source::Lkgc;
  t.controlplane_failure_reason = FailureClass::ConnectRefused;
  t.endpoint_attempt_count = 7;
  t.lkgc_age_secs = -3;
  t.candidate_rejected = "core start: x";
  t.pending_rejected = true;
  EXPECT_EQ(t.to_json().dump(),
            R"({"connection_source":"LKGC","controlplane_failure_reason":"connect_refused",)"
            R"("endpoint_attempt_count":7,"lkgc_age_secs":-3,"offline_connection_success":false,)"
            R"("offline_connection_failure":false,"candidate_rejected":"core start: x","pending_rejected":true})");
}

TEST(Names, StagesSourcesClasses) {
  EXPECT_EQ(to_string(Source::LiveConfig), "LIVE_CONFIG");
  EXPECT_EQ(debug_name(Source::Lkgc), "Lkgc");
  const char* stages[] = {"ControlPlaneRejected", "NoLkgc", "LkgcUnusable", "CoreStart", "NoNodeReachable"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(to_string(static_cast<FailStage>(i)), stages[i]);
  const char* classes[] = {"timeout", "connect_refused", "dns", "tls", "other"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(to_string(static_cast<FailureClass>(i)), classes[i]);
  EXPECT_EQ(slot_name(Slot::Pending), "pending");
  EXPECT_EQ(slot_debug_name(Slot::Previous), "Previous");
}

}  // namespace
}  // namespace lkgc::test
