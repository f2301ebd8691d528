#include "singbox/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using namespace zorv;
using namespace zorv::singbox;

TEST(Launcher, LineSplittingKeepsLineBreaks) {
  struct Case {
    std::string data;
    bool eof;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"a\nb\n", false, {"a\n", "b\n"}, ""},
      {"a\r\nb", false, {"a\r\n"}, "b"},
      {"a\r\nb", true, {"a\r\n", "b"}, ""},
      {"progress\rdone\n", false, {"progress\r", "done\n"}, ""},
      // A carriage return at the end of what was read so far ends a line.
      {"x\r", false, {"x\r"}, ""},
      {"\n\n", false, {"\n", "\n"}, ""},
      {"", true, {}, ""},
  };
  for (auto& c : cases) {
    std::string buf = c.data;
    EXPECT_EQ(take_lines(buf, c.eof), c.lines) << c.data;
    EXPECT_EQ(buf, c.rest) << c.data;
  }
}

TEST(Launcher, OutputLinesThenOneTermination) {
  auto s = spawn_process("/bin/sh", {"-c", "echo out1; echo err1 >&2; printf 'a\\r\\nlast'; exit 3"});
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_GT(s->child->pid(), 0);
  std::vector<std::string> out, err;
  int terminations = 0;
  std::optional<int> code, sig;
  while (auto ev = s->events->recv()) {
    if (ev->kind == ProcessEvent::Kind::Stdout) out.push_back(ev->data);
    if (ev->kind == ProcessEvent::Kind::Stderr) err.push_back(ev->data);
    if (ev->kind == ProcessEvent::Kind::Terminated) {
      ++terminations;
      code = ev->code;
      sig = ev->signal;
    }
  }
  EXPECT_EQ(out, (std::vector<std::string>{"out1\n", "a\r\n", "last"}));
  EXPECT_EQ(err, (std::vector<std::string>{"err1\n"}));
  EXPECT_EQ(terminations, 1);
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(sig.has_value());
  EXPECT_TRUE(s->child->exited());
  EXPECT_TRUE(s->child->kill().ok());  // already gone: nothing to signal
}

TEST(Launcher, KillEndsWithSignalNine) {
  auto s = spawn_process("sleep", {"30"});
  ASSERT_TRUE(s.ok()) << s.error().full();
  ASSERT_TRUE(s->child->kill().ok());
  std::optional<ProcessEvent> last;
  while (auto ev = s->events->recv()) last = ev;
  ASSERT_TRUE(last && last->kind == ProcessEvent::Kind::Terminated);
  EXPECT_FALSE(last->code.has_value());
  EXPECT_EQ(last->signal, SIGKILL);
}

TEST(Launcher, FailsWhenTheProgramCannotRun) {
  auto missing = spawn_process("/nonexistent/sing-box", {"run"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().outermost().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(spawn_process("zorv-no-such-program-anywhere", {}).ok());
  char tmpl[] = "/tmp/zorv-not-exec-XXXXXX";
  int fd = ::mkstemp(tmpl);  // mode 0600: no execute bit for anybody
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto not_exec = spawn_process(tmpl, {});
  ::unlink(tmpl);
  ASSERT_FALSE(not_exec.ok());
  EXPECT_NE(not_exec.error().outermost().find("Permission denied"), std::string::npos) << not_exec.error().outermost();
}

// The child gets only standard input, output and error from us; a descriptor
// we hold open (here a pipe without close-on-exec) never leaks into it.
TEST(Launcher, NoDescriptorsLeakIntoTheChild) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto r = run_to_completion("/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls opens to list the directory.
  EXPECT_EQ(r->out, "0 1 2 3 ");
}

TEST(Launcher, RunToCompletionCollectsOutput) {
  auto r = run_to_completion("/bin/sh", {"-c", "printf 'x\\ny'; printf 'e' >&2; exit 0"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "x\ny");
  EXPECT_EQ(r->err, "e");
}

namespace {
// Read with plain read(): the process can be reaped between open and read,
// which fails with ESRCH, and an ifstream turns that into an exception.
bool alive(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  std::string stat(buf, static_cast<size_t>(n));
  auto close = stat.rfind(") ");
  // A zombie is dead, only not yet reaped.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}
bool wait_dead(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive(pid);
}
}  // namespace

// The child's life is tied to our process, not to the thread that asked for
// it: command bodies run on short-lived threads.
TEST(Launcher, ChildOutlivesTheRequestingThread) {
  std::shared_ptr<ChildProcess> child;
  std::thread([&] {
    auto s = spawn_process("sleep", {"30"});
    ASSERT_TRUE(s.ok());
    child = s->child;
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(alive(child->pid()));
  EXPECT_TRUE(child->kill().ok());
  EXPECT_TRUE(wait_dead(child->pid(), std::chrono::seconds(10)));
}

// ...and a process killed outright takes its children with it.
TEST(Launcher, ChildDiesWithUs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying process is a re-run of this test binary started by us, so both
  // sides name the file after our pid.
  auto pid_file = [](pid_t test_pid) { return "/tmp/zorv-child-pid-" + std::to_string(test_pid); };
  EXPECT_EXIT(
      {
        auto s = spawn_process("sleep", {"30"});
        if (!s.ok()) std::exit(3);
        std::ofstream(pid_file(::getppid())) << s->child->pid();
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::ifstream in(pid_file(::getpid()));
  pid_t pid = 0;
  in >> pid;
  ::unlink(pid_file(::getpid()).c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_dead(pid, std::chrono::seconds(10)));
}
