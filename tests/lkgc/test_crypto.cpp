// Sealed blob and local key.
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <thread>

#include "helpers.h"
#include "lkgc/crypto.h"
#include "lkgc/keystore.h"

namespace lkgc::test {
namespace {

TEST(Blob, LayoutAndRoundTrip) {
  const Key key = fixed_key(1);
  for (std::string_view plain :
       {std::string_view(""), std::string_view("x"), std::string_view("{\"config_json\":\"线路\"}")}) {
    Bytes blob = seal(key, plain);
    ASSERT_EQ(blob.size(), plain.size() + 33);
    EXPECT_EQ(as_string(Bytes(blob.begin(), blob.begin() + 4)), "ZLKG");
    EXPECT_EQ(blob[4], 1);
    auto opened = open(key, blob);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(as_string(opened.value()), plain);
  }
}

TEST(Blob, FreshNonceEverySeal) {
  const Key key = fixed_key(2);
  Bytes a = seal(key, "same text");
  Bytes b = seal(key, "same text");
  EXPECT_NE(a, b);
  EXPECT_NE(Bytes(a.begin() + 5, a.begin() + 17), Bytes(b.begin() + 5, b.begin() + 17));
  EXPECT_EQ(as_string(open(key, a).value()), "same text");
  EXPECT_EQ(as_string(open(key, b).value()), "same text");
}

// The first failing check decides, in the documented order.
TEST(Blob, HeaderChecksInOrder) {
  const Key key = fixed_key(3);
  Bytes good = seal(key, "payload");
  struct Case {
    const char* name;
    Bytes blob;
    std::string want;
  };
  Bytes bad_magic_33(33, 0);
  Bytes v2 = good;
  v2[4] = 2;
  Bytes v0 = good;
  v0[4] = 0;
  Bytes magic_and_version = good;
  magic_and_version[0] = 'X';
  magic_and_version[4] = 9;
  Bytes only32(good.begin(), good.begin() + 32);
  std::vector<Case> cases = {
      {"empty", {}, "blob too short"},
      {"32 bytes with a good header", only32, "blob too short"},
      {"33 zero bytes", bad_magic_33, "bad magic"},
      {"bad magic before bad version", magic_and_version, "bad magic"},
      {"version 2", v2, "unsupported blob format version 2"},
      {"version 0", v0, "unsupported blob format version 0"},
  };
  for (const auto& c : cases) {
    auto r = open(key, c.blob);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
  }
}

// Every single-bit change of nonce, ciphertext or tag is caught by the tag.
TEST(Blob, TamperEveryBitOfNonceCiphertextAndTag) {
  const Key key = fixed_key(4);
  const std::string plain = "{\"a\":1}";
  Bytes good = seal(key, plain);
  struct Region {
    const char* name;
    std::size_t begin, end;
  };
  const Region regions[] = {
      {"nonce", 5, 17}, {"ciphertext", 17, 17 + plain.size()}, {"tag", 17 + plain.size(), good.size()}};
  for (const auto& region : regions) {
    for (std::size_t i = region.begin; i < region.end; ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes t = good;
        t[i] ^= static_cast<std::uint8_t>(1u << bit);
        auto r = open(key, t);
        ASSERT_FALSE(r.ok()) << region.name << " byte " << i << " bit " << bit;
        EXPECT_EQ(r.error().to_string(), "decrypt failed (wrong key or tampered)");
      }
    }
  }
  auto wrong_key = open(fixed_key(5), good);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().to_string(), "decrypt failed (wrong key or tampered)");
  Bytes truncated(good.begin(), good.end() - 1);
  EXPECT_EQ(open(key, truncated).error().to_string(), "decrypt failed (wrong key or tampered)");
}

// Blobs made by an independent implementation (Python cryptography AES-GCM)
// open here, and ours open there.
TEST(Blob, InteroperatesWithIndependentImplementation) {
  TempDir dir;
  const Key key = fixed_key(9);
  const std::string plain = "{\"schema_version\":1,\"notice\":\"通知\"}";
  write_text(dir / "plain", plain);

  // One run of the reference seals a blob of its own and opens one of ours.
  write_bytes(dir / "ours.blob", seal(key, plain));
  const auto reference = run_reference({{"seal", key_hex(key), (dir / "plain").string(), (dir / "py.blob").string()},
                                        {"open", key_hex(key), (dir / "ours.blob").string(), (dir / "back").string()}});
  ASSERT_EQ(reference[0].status, 0) << "python3 with the cryptography package is required";
  Bytes py_blob = read_bytes(dir / "py.blob");
  ASSERT_EQ(py_blob.size(), plain.size() + 33);
  auto opened = open(key, py_blob);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(as_string(opened.value()), plain);

  // Each region of the foreign blob, altered, gives its exact error.
  struct Tamper {
    std::size_t offset;
    std::string want;
  };
  for (const auto& t :
       {Tamper{0, "bad magic"}, Tamper{4, "unsupported blob format version 0"},
        Tamper{6, "decrypt failed (wrong key or tampered)"}, Tamper{20, "decrypt failed (wrong key or tampered)"},
        Tamper{py_blob.size() - 1, "decrypt failed (wrong key or tampered)"}}) {
    Bytes b = py_blob;
    b[t.offset] = t.offset == 4 ? 0 : static_cast<std::uint8_t>(b[t.offset] ^ 0x40);
    EXPECT_EQ(open(key, b).error().to_string(), t.want) << "offset " << t.offset;
  }

  ASSERT_EQ(reference[1].status, 0);
  EXPECT_EQ(as_string(read_bytes(dir / "back")), plain);
}

TEST(FileKey, CreatesDirectoryChainAndMode0600ThenReturnsSameKey) {
  TempDir dir;
  const auto old_umask = ::umask(022);
  const fs::path path = dir / "a/b/c/lkgc.key";
  FileKey fk(path);
  auto first = fk.load_or_create();
  ::umask(old_umask);
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(mode_bits(path), 0600u);
  auto second = fk.load_or_create();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  Bytes on_disk = read_bytes(path);
  EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), first.value().begin()));
  // No temporary is left beside the key.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(fk.backend_name(), "file-0600");
}

TEST(FileKey, WrongLengthIsReportedAndKept) {
  TempDir dir;
  for (std::size_t len : {0u, 31u, 33u}) {
    const fs::path path = dir / ("k" + std::to_string(len));
    Bytes content(len, 0xAB);
    write_bytes(path, content);
    FileKey fk(path);
    auto r = fk.load_or_create();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "stored key has wrong length " + std::to_string(len));
    EXPECT_EQ(read_bytes(path), content);
  }
}

TEST(FileKey, UnreadableKeyIsAnIoErrorAndNothingIsCreated) {
  TempDir dir;
  const fs::path path = dir / "lkgc.key";
  fs::create_directory(path);  // a directory where the key should be: reading fails
  FileKey fk(path);
  auto r = fk.load_or_create();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("io: ", 0), 0u) << r.error().to_string();
  EXPECT_TRUE(fs::is_directory(path));
}

// Many first-time callers at once end up with one key, all of them.
TEST(FileKey, ConcurrentFirstCallersShareOneKey) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const fs::path path = dir / "lkgc.key";
    constexpr int kThreads = 8;
    std::vector<Key> keys(kThreads);
    std::vector<std::string> errors(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        FileKey fk(path);
        auto r = fk.load_or_create();
        if (r.ok()) keys[i] = r.value();
        else errors[i] = r.error().to_string();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(errors[i], "") << "round " << round;
      EXPECT_EQ(keys[i], keys[0]) << "round " << round;
    }
    Bytes on_disk = read_bytes(path);
    ASSERT_EQ(on_disk.size(), 32u);
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), keys[0].begin()));
  }
}

// Separate processes racing on the first key behave like threads: one key.
TEST(FileKey, ConcurrentFirstProcessesShareOneKey) {
  TempDir dir;
  const fs::path path = dir / "lkgc.key";
  constexpr int kProcs = 6;
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcs; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      FileKey fk(path);
      auto r = fk.load_or_create();
      std::string out = r.ok() ? to_hex(r.value()) : "error: " + r.error().to_string();
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::set<std::string> answers;
  for (auto [pid, fd] : children) {
    std::string got;
    char buf[128];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    answers.insert(got);
  }
  ASSERT_EQ(answers.size(), 1u) << *answers.begin();
  EXPECT_EQ(*answers.begin(), to_hex(read_bytes(path)));
}

// A crash during a first creation leaves at most a private temporary behind,
// never a partial key file; the next caller simply creates the key.
TEST(FileKey, LeftoverTemporaryFromACrashIsNotTheKey) {
  TempDir dir;
  write_bytes(dir / "lkgc.key.new-1234-abcdef", Bytes(5, 7));
  FileKey fk(dir / "lkgc.key");
  auto k = fk.load_or_create();
  ASSERT_TRUE(k.ok()) << k.error().to_string();
  EXPECT_EQ(fs::file_size(dir / "lkgc.key"), 32u);
}

TEST(FileKey, DestroyThenNewKeyMakesOldBlobsUnreadable) {
  TempDir dir;
  auto provider = platform_default_key(dir.path());
  EXPECT_FALSE(fs::exists(dir / "lkgc.key"));  // the factory touches no file
  auto k1 = provider->load_or_create();
  ASSERT_TRUE(k1.ok());
  Bytes blob = seal(k1.value(), "secret");
  ASSERT_TRUE(provider->destroy().ok());
  EXPECT_FALSE(fs::exists(dir / "lkgc.key"));
  EXPECT_TRUE(provider->destroy().ok());  // absent counts as removed
  auto k2 = provider->load_or_create();
  ASSERT_TRUE(k2.ok());
  EXPECT_NE(k1.value(), k2.value());
  EXPECT_EQ(open(k2.value(), blob).error().to_string(), "decrypt failed (wrong key or tampered)");
}

TEST(Hashing, Sha256KnownVector) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace lkgc::test
