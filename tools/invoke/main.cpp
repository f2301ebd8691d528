// Headless command runner: the real dispatcher without a window.
//   zorvvpn-invoke NAME [ARGS_JSON]       -> "ok <answer>" / "err <error>", exit 0 / 1
//   zorvvpn-invoke --script FILE          -> one "NAME ARGS_JSON" per line, in order,
//                                            in one process; "sleep SECONDS" waits.
// Standard output holds only those answer lines; log lines and events go to
// standard error.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/application.h"
#include "shell/plugins.h"
#include "dispatch/dispatcher.h"
#include "base/log.h"

namespace {

using namespace zorv;

// No windows here: window requests are no-ops, events are printed, and an exit
// request runs the same engine stop the window's exit path runs.
class HeadlessShell : public dispatch::Shell {
 public:
  void show_main_window() override {}
  void hide_window_of(int) override {}
  void request_exit(int code) override {
    std::lock_guard lk(mu);
    exit_code = code;
  }
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lk(mu);
    std::fprintf(stderr, "event %.*s %s\n", static_cast<int>(event.size()), event.data(), payload.c_str());
  }
  std::mutex mu;
  int exit_code = -1;
};

HeadlessShell g_shell;

// The same parts and command table as the window.
// Of the plug-in commands, the ones that need no window.
app::Application& application() {
  static app::Application* a = [] {
    auto* built = new app::Application();
    static const shell::Manifest* manifest = new shell::Manifest(shell::build_manifest());
    shell::register_portable_plugins(built->commands(), *manifest);
    return built;
  }();
  return *a;
}

// Where answers go: the process's original standard output.
FILE* g_answers = stdout;

// The logger writes to standard output, as the window's does. Here standard
// output is for answers, so the original descriptor is kept for them and
// descriptor 1 becomes a copy of standard error: every log line, and anything
// else a library prints, lands there.
void keep_stdout_for_answers() {
  std::fflush(stdout);
  // Close-on-exec: a child process (the core) must not hold the answer stream open.
  int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answers < 0) return;
  FILE* f = ::fdopen(answers, "w");
  if (!f) {
    ::close(answers);
    return;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(f);
    return;
  }
  g_answers = f;
}

void answer(bool ok, const std::string& json) {
  std::fprintf(g_answers, "%s %s\n", ok ? "ok" : "err", json.c_str());
  std::fflush(g_answers);
}

// Runs one command and prints its line; returns whether it succeeded.
bool run_one(const std::string& name, const std::string& args_text) {
  Json args = Json::object();
  if (!args_text.empty()) {
    auto parsed = parse_strict(args_text);
    if (!parsed.ok()) {
      answer(false, dump(Json("malformed arguments: " + parsed.error().outermost())));
      return false;
    }
    if (!parsed->is_object()) {
      answer(false, dump(Json(std::string("malformed arguments: expected a JSON object"))));
      return false;
    }
    args = std::move(parsed).value();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  dispatch::Reply reply;
  dispatch::Invocation inv;
  inv.name = name;
  inv.args = std::move(args);
  inv.shell = &g_shell;
  inv.resolve = [&](dispatch::Reply r) {
    std::lock_guard lk(mu);
    reply = std::move(r);
    done = true;
    cv.notify_all();
  };
  if (!application().commands().dispatch(std::move(inv))) {
    reply = dispatch::reply_err(dispatch::not_found_text(name));
    done = true;
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
  answer(reply.ok, reply.json);
  return reply.ok;
}

void maybe_exit() {
  int code;
  {
    std::lock_guard lk(g_shell.mu);
    code = g_shell.exit_code;
  }
  if (code >= 0) {
    application().stop_before_exit();
    std::exit(code);
  }
}

void split(const std::string& line, std::string& name, std::string& rest) {
  auto sp = line.find_first_of(" \t");
  name = line.substr(0, sp);
  rest = sp == std::string::npos
             ? ""
             : line.substr(line.find_first_not_of(" \t", sp) == std::string::npos ? line.size()
                                                                                  : line.find_first_not_of(" \t", sp));
}

}  // namespace

int main(int argc, char** argv) {
  keep_stdout_for_answers();
  (void)log::init();
  (void)application();
  if (argc >= 3 && std::string(argv[1]) == "--script") {
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", argv[2]);
      return 2;
    }
    bool all_ok = true;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::string name, rest;
      split(line, name, rest);
      if (name == "sleep") {
        // A typo in a script is reported with its line, not as an uncaught exception.
        char* end = nullptr;
        double secs = rest.empty() ? 0.0 : std::strtod(rest.c_str(), &end);
        if (!rest.empty() && (end == rest.c_str() || *end != '\0' || !(secs >= 0.0) || secs > 3600.0)) {
          std::fprintf(stderr, "bad sleep line: %s\n", line.c_str());
          return 2;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(secs));
        continue;
      }
      all_ok = run_one(name, rest) && all_ok;
      maybe_exit();
    }
    return all_ok ? 0 : 1;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: zorvvpn-invoke NAME [ARGS_JSON] | --script FILE\n");
    return 2;
  }
  bool ok = run_one(argv[1], argc == 3 ? argv[2] : "");
  maybe_exit();
  return ok ? 0 : 1;
}
