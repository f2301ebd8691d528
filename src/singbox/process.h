#pragma once
// Our child-process launcher: fork/exec with pipes, the child's output as line
// events, one termination event after the process has ended, and a forced kill.
//
// Children are forked from one long-lived launcher thread and get
// PR_SET_PDEATHSIG(SIGKILL): the kernel ties that signal to the thread that
// forked, so forking from a short-lived command thread would kill the core as
// soon as that thread ended; with the launcher thread it fires exactly when our
// process dies, so a core never outlives us with its ports and our proxy
// settings pointing at it.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zorv::singbox {

struct ProcessEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind = Kind::Stdout;
  std::string data;           // a line with its line break, or the error text
  std::optional<int> code;    // Terminated: exit code when it exited
  std::optional<int> signal;  // Terminated: signal number when it was killed
};

// Events of one child in the order they happened. Buffered until someone
// reads them, so nothing is lost between the launch and the reader's start.
class EventChannel {
 public:
  void push(ProcessEvent ev);
  void close();
  // Blocks until an event arrives; none once the channel is closed and drained.
  std::optional<ProcessEvent> recv();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ProcessEvent> queue_;
  bool closed_ = false;
};

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // SIGKILL. A process that has already been reaped is not signalled again
  // (its pid may belong to someone else by now) and counts as killed.
  Status<> kill();
  bool exited() const;

  // Used by the pipe reader: after the process has ended, before reaping it.
  void mark_reaped();

 private:
  pid_t pid_;
  mutable std::mutex mu_;
  bool reaped_ = false;
};

struct Spawned {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<EventChannel> events;
};

// Starts `exe` (an absolute path, or a bare name looked up in PATH) with
// `args`. Standard input is a pipe that is never written; standard output and
// standard error are read line by line. Fails when the program cannot be
// executed, with the system's reason.
Result<Spawned> spawn_process(const std::string& exe, const std::vector<std::string>& args);

struct RunOutput {
  std::optional<int> code;
  std::optional<int> signal;
  std::string out, err;
  bool success() const { return code && *code == 0; }
};
// Runs a program to its end and collects its output.
Result<RunOutput> run_to_completion(const std::string& exe, const std::vector<std::string>& args);

// Line splitting of the pipe reader, public for its tests: takes whole lines
// off the front of `buf` (each keeping its line break: "\n", "\r\n", or a lone
// "\r" that no line feed follows in the data so far); with `eof` the rest is a
// last line.
std::vector<std::string> take_lines(std::string& buf, bool eof);

}  // namespace zorv::singbox
