// Configuration store: slot loading, promotion between accounts, pending,
// wipe and opening.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "lkgc/keystore.h"
#include "store_fixture.h"

namespace lkgc::test {
namespace {

class StoreTest : public ::testing::Test, public StoreFixture {};

TEST_F(StoreTest, LoadSlotErrorTable) {
  const std::string cfg = config_with({"hk"});
  const Key other = fixed_key(7);
  LkgcFile good = make_record(acct_a, cfg);
  LkgcFile v2 = good;
  v2.schema_version = 2;
  LkgcFile tampered = good;
  tampered.config_json += " ";
  LkgcFile bob_and_tampered = make_record(acct_b, cfg);
  bob_and_tampered.fetched_at += 1;

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;  // empty: loads
  };
  const std::string file(kCurrentFile);
  std::vector<Case> cases = {
      {"absent", [] {}, "missing"},
      {"empty file", [&] { write_bytes(dir / file, {}); }, "corrupted: blob too short"},
      {"other key", [&] { put_plain(file, good.to_json(), &other); },
       "corrupted: decrypt failed (wrong key or tampered)"},
      {"bad magic", [&] { write_bytes(dir / file, Bytes(40, 'x')); }, "corrupted: bad magic"},
      {"schema 2, otherwise garbage", [&] { put_plain(file, R"({"schema_version":2,"x":1})"); },
       "incompatible schema 2 (this client understands 1)"},
      {"schema 2 record", [&] { put_plain(file, v2.to_json()); }, "incompatible schema 2 (this client understands 1)"},
      {"schema 2, another key repeated", [&] { put_plain(file, R"({"x":1,"schema_version":2,"x":2})"); },
       "incompatible schema 2 (this client understands 1)"},
      {"schema_version repeated", [&] { put_plain(file, R"({"schema_version":2,"schema_version":2})"); },
       "corrupted: probe: "},
      {"schema 1, a record key repeated",
       [&] {
         std::string text = good.to_json();
         text.insert(1, "\"config_json\":\"x\",");
         put_plain(file, text);
       },
       "corrupted: parse: "},
      {"no schema_version", [&] { put_plain(file, R"({"account_hash":"x"})"); }, "corrupted: probe: "},
      {"not json", [&] { put_plain(file, "garbage"); }, "corrupted: probe: "},
      {"schema 1 but incomplete", [&] { put_plain(file, R"({"schema_version":1})"); }, "corrupted: parse: "},
      {"other account, bad integrity too", [&] { put_plain(file, bob_and_tampered.to_json()); }, "account mismatch"},
      {"integrity", [&] { put_plain(file, tampered.to_json()); }, "integrity mismatch"},
      {"good", [&] { put_plain(file, good.to_json()); }, ""},
  };
  for (const auto& c : cases) {
    fs::remove(dir / file);
    c.prepare();
    auto r = store.load_slot(Slot::Current, acct_a);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r.value(), good);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      const std::string text = r.error().to_string();
      if (c.want.back() == ' ') {
        EXPECT_EQ(text.rfind(c.want, 0), 0u) << c.name << ": " << text;
      } else {
        EXPECT_EQ(text, c.want) << c.name;
      }
    }
  }
  // A directory in place of the slot file is a read failure.
  fs::remove(dir / file);
  fs::create_directory(dir / file);
  EXPECT_EQ(store.load_slot(Slot::Current, acct_a).error().to_string().rfind("corrupted: read: ", 0), 0u);
}

TEST_F(StoreTest, LoadUsableTable) {
  const LkgcFile cur = make_record(acct_a, config_with({"c"}));
  const LkgcFile prev = make_record(acct_a, config_with({"p"}));
  enum State { Missing, Corrupt, Good };
  struct Case {
    State current, previous;
    std::string want;  // "current", "previous" or an error text
  };
  const Case cases[] = {
      {Good, Good, "current"},
      {Good, Corrupt, "current"},
      {Missing, Good, "previous"},
      {Corrupt, Good, "previous"},
      {Corrupt, Missing, "corrupted: bad magic"},
      {Missing, Corrupt, "corrupted: blob too short"},
      {Corrupt, Corrupt, "corrupted: bad magic"},
      {Missing, Missing, "missing"},
  };
  for (const auto& c : cases) {
    fs::remove(dir / std::string(kCurrentFile));
    fs::remove(dir / std::string(kPreviousFile));
    if (c.current == Good) {
      ASSERT_TRUE(store.update_current(cur).ok());
    }
    if (c.current == Corrupt) write_bytes(dir / std::string(kCurrentFile), Bytes(50, 'q'));
    if (c.previous == Good) put_plain(kPreviousFile, prev.to_json());
    if (c.previous == Corrupt) write_bytes(dir / std::string(kPreviousFile), Bytes(3, 0));
    auto r = store.load_usable(acct_a);
    if (c.want == "current" || c.want == "previous") {
      ASSERT_TRUE(r.ok()) << c.want;
      EXPECT_EQ(r->slot, c.want == "current" ? Slot::Current : Slot::Previous);
      EXPECT_EQ(r->record, c.want == "current" ? cur : prev);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
}

TEST_F(StoreTest, PromoteSameAccountMovesCurrentToPrevious) {
  const LkgcFile one = make_record(acct_a, config_with({"one"}));
  const LkgcFile two = make_record(acct_a, config_with({"two"}));
  ASSERT_TRUE(store.promote(one).ok());
  EXPECT_FALSE(has(kPreviousFile));
  const Bytes one_bytes = raw(kCurrentFile);
  ASSERT_TRUE(store.promote(two).ok());
  EXPECT_EQ(raw(kPreviousFile), one_bytes);  // renamed, not re-sealed
  EXPECT_EQ(store.load_slot(Slot::Current, acct_a).value(), two);
  EXPECT_EQ(store.load_slot(Slot::Previous, acct_a).value(), one);
  EXPECT_FALSE(has(kPromoteTmp));
}

TEST_F(StoreTest, PromoteOverOtherAccountOrUnreadableRemovesBoth) {
  const LkgcFile mine = make_record(acct_a, config_with({"mine"}));
  struct Case {
    const char* name;
    std::function<void()> prepare_current;
  };
  const Key other = fixed_key(99);
  const Case cases[] = {
      {"other account", [&] { ASSERT_TRUE(store.update_current(make_record(acct_b, config_with({"b"}))).ok()); }},
      {"other key", [&] { put_plain(kCurrentFile, make_record(acct_a, config_with({"x"})).to_json(), &other); }},
      {"no account_hash", [&] { put_plain(kCurrentFile, R"({"schema_version":1})"); }},
      {"garbage", [&] { write_bytes(dir / std::string(kCurrentFile), Bytes(10, 1)); }},
  };
  for (const auto& c : cases) {
    c.prepare_current();
    put_plain(kPreviousFile, make_record(acct_b, config_with({"old"})).to_json());
    ASSERT_TRUE(store.promote(mine).ok()) << c.name;
    EXPECT_FALSE(has(kPreviousFile)) << c.name;
    EXPECT_EQ(store.load_slot(Slot::Current, acct_a).value(), mine) << c.name;
  }
}

// Ownership is read from "account_hash" alone; other keys of the old CURRENT,
// even repeated ones, do not make it another account's copy.
TEST_F(StoreTest, OwnershipProbeReadsOnlyTheAccountHash) {
  struct Case {
    const char* name;
    std::string plaintext;
    bool belongs;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"account_hash":")" + acct_a + R"("})", true},
      {"other key repeated", R"({"x":1,"account_hash":")" + acct_a + R"(","x":{"y":1,"y":2}})", true},
      {"account_hash repeated", R"({"account_hash":")" + acct_a + R"(","account_hash":")" + acct_a + R"("})", false},
      {"account_hash only nested", R"({"x":{"account_hash":")" + acct_a + R"("}})", false},
      {"account_hash not text", R"({"account_hash":1})", false},
  };
  const LkgcFile mine = make_record(acct_a, config_with({"mine"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / std::string(kPreviousFile));
    put_plain(kCurrentFile, c.plaintext);
    const Bytes old_current = raw(kCurrentFile);
    EXPECT_EQ(store.slot_belongs_to(acct_a), c.belongs);
    ASSERT_TRUE(store.promote(mine).ok());
    EXPECT_EQ(has(kPreviousFile), c.belongs);
    if (c.belongs) {
      EXPECT_EQ(raw(kPreviousFile), old_current);
    }
  }
}

TEST_F(StoreTest, PromoteWithoutCurrentKeepsPreviousAndPending) {
  const LkgcFile prev = make_record(acct_a, config_with({"p"}));
  put_plain(kPreviousFile, prev.to_json());
  ASSERT_TRUE(store.save_pending(make_record(acct_a, config_with({"q"}))).ok());
  const Bytes pending = raw(kPendingFile);
  ASSERT_TRUE(store.promote(make_record(acct_a, config_with({"n"}))).ok());
  EXPECT_EQ(store.load_slot(Slot::Previous, acct_a).value(), prev);
  EXPECT_EQ(raw(kPendingFile), pending);
}

TEST_F(StoreTest, FailedWriteKeepsTheOldSlot) {
  const LkgcFile old = make_record(acct_a, config_with({"old"}));
  ASSERT_TRUE(store.update_current(old).ok());
  const Bytes before = raw(kCurrentFile);
  fs::create_directory(dir / std::string(kUpdateTmp));  // the temporary cannot be written
  auto r = store.update_current(make_record(acct_a, config_with({"new"})));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(raw(kCurrentFile), before);
  fs::create_directory(dir / std::string(kPromoteTmp));
  EXPECT_FALSE(store.promote(make_record(acct_a, config_with({"new"}))).ok());
  EXPECT_EQ(raw(kCurrentFile), before);
  EXPECT_FALSE(has(kPreviousFile));
}

TEST_F(StoreTest, SavePendingCreatesDirectoryAndClearPendingNeverFails) {
  TempDir parent;
  Store nested(parent / "x/y", key);
  const LkgcFile p = make_record(acct_a, config_with({"p"}));
  ASSERT_TRUE(nested.save_pending(p).ok());
  EXPECT_EQ(nested.load_pending(acct_a).value(), p);
  EXPECT_FALSE(fs::exists(parent / "x/y/lkgc-pending.tmp"));
  nested.clear_pending();
  EXPECT_EQ(nested.load_pending(acct_a).error().to_string(), "missing");
  nested.clear_pending();  // nothing there: still fine
}

TEST_F(StoreTest, WipeRemovesSlotsAndTemporariesButNotKeyOrPendingTmp) {
  EXPECT_TRUE(store.wipe().ok());  // empty directory
  for (auto name : {kCurrentFile, kPreviousFile, kPendingFile, kPromoteTmp, kUpdateTmp, kPendingTmp, kKeyFileName}) {
    write_text(dir / std::string(name), "x");
  }
  ASSERT_TRUE(store.wipe().ok());
  for (auto name : {kCurrentFile, kPreviousFile, kPendingFile, kPromoteTmp, kUpdateTmp})
    EXPECT_FALSE(has(name)) << name;
  EXPECT_TRUE(has(kPendingTmp));
  EXPECT_TRUE(has("lkgc.key"));
}

// Each write's temporary is made afresh: a link planted at its name (another
// program's file as the target) is replaced, never written through, and a
// stale temporary of a crash does not lend its mode to the new one.
TEST_F(StoreTest, PlantedLinkAtATemporaryIsNotFollowed) {
  TempDir outside;
  const fs::path victim = outside / "victim";
  const LkgcFile r = make_record(acct_a, config_with({"n"}));
  using Write = std::function<bool()>;
  const std::pair<std::string_view, Write> writes[] = {
      {kPendingTmp, [&] { return store.save_pending(r).ok(); }},
      {kUpdateTmp, [&] { return store.update_current(r).ok(); }},
      {kPromoteTmp, [&] { return store.promote(r).ok(); }},
  };
  for (const auto& [tmp, write] : writes) {
    write_text(victim, "keep");
    fs::create_symlink(victim, dir / std::string(tmp));
    ASSERT_TRUE(write()) << tmp;
    EXPECT_EQ(as_string(read_bytes(victim)), "keep") << tmp;
    EXPECT_FALSE(fs::is_symlink(dir / std::string(tmp))) << tmp;
    EXPECT_FALSE(fs::exists(dir / std::string(tmp))) << tmp;
  }
  EXPECT_EQ(store.load_pending(acct_a).value(), r);
  EXPECT_EQ(store.load_usable(acct_a).value().record, r);
  EXPECT_EQ(fs::status(store.slot_path(Slot::Current)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The start-up sweep takes the temporaries a crash left (each a whole sealed
// record, or the key itself) and nothing the store still needs.
TEST_F(StoreTest, StaleTemporariesAreSweptAtStart) {
  TempDir outside;
  const fs::path victim = outside / "victim";
  write_text(victim, "keep");
  for (auto name : {kCurrentFile, kPendingFile, kPendingTmp, kUpdateTmp, kKeyFileName})
    write_text(dir / std::string(name), "x");
  fs::create_symlink(victim, dir / std::string(kPromoteTmp));
  write_text(dir / "lkgc.key.new-123-a1b2c3d4e5f6", "key");
  EXPECT_EQ(remove_stale_temporaries(dir.path()), 4u);
  for (auto name : {kPendingTmp, kUpdateTmp, kPromoteTmp})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / std::string(name)))) << name;
  EXPECT_FALSE(has("lkgc.key.new-123-a1b2c3d4e5f6"));
  for (auto name : {kCurrentFile, kPendingFile, kKeyFileName}) EXPECT_TRUE(has(name)) << name;
  EXPECT_EQ(as_string(read_bytes(victim)), "keep");
  EXPECT_EQ(remove_stale_temporaries(dir.path()), 0u);
}

// Readers running while the slot is rewritten see the old or the new record,
// never a mixture and never a missing file.
TEST_F(StoreTest, LoadsDuringRewritesSeeWholeRecords) {
  const LkgcFile a = make_record(acct_a, config_with({"a"}));
  const LkgcFile b = make_record(acct_a, config_with({"b", "c"}));
  ASSERT_TRUE(store.update_current(a).ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) ASSERT_TRUE(store.update_current(i % 2 ? a : b).ok());
  });
  int loads = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = store.load_slot(Slot::Current, acct_a);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r.value() == a || r.value() == b);
    ++loads;
  }
  stop = true;
  writer.join();
  EXPECT_GT(loads, 10);
}

TEST(OpenStore, Errors) {
  EXPECT_EQ(open_store(std::nullopt).error(), "no data dir");
  TempDir dir;
  write_text(dir / "file", "x");
  auto under_file = open_store(dir / "file" / "sub");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().rfind("mkdir: ", 0), 0u) << under_file.error();
  fs::create_directory(dir / "d");
  write_bytes(dir / "d/lkgc.key", Bytes(31, 1));
  EXPECT_EQ(open_store(dir / "d").error(), "lkgc key: stored key has wrong length 31");
  auto fresh = open_store(dir / "new/data");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(mode_bits(dir / "new/data/lkgc.key"), 0600u);
  EXPECT_EQ(mode_bits(dir / "new/data"), 0700u);
  EXPECT_EQ(mode_bits(dir / "new"), 0700u);
  auto again = open_store(dir / "new/data");
  EXPECT_EQ(again->key(), fresh->key());
}

}  // namespace
}  // namespace lkgc::test
