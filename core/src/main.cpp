// sing-box compatible command line: run, check, version.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "box.hpp"
#include "local_servers.hpp"
#include "log.hpp"

namespace {

void usage() {
  std::cerr << "Usage:\n"
               "  sing-box run -c <config.json> [--refuse-local-servers]\n"
               "  sing-box check -c <config.json>\n"
               "  sing-box version\n";
}

[[noreturn]] void fatal(const std::string& msg) {
  zc::Log::write(zc::Level::fatal, msg);
  std::exit(1);
}

zc::json load(const std::string& path) {
  std::string text;
  try {
    text = zc::read_regular_file(path, zc::kMaxConfigFileBytes);
  } catch (const zc::ConfigError& e) {
    fatal(zc::cat("read config at ", path, ": ", e.what()));
  }
  try {
    return zc::parse_config_text(text);
  } catch (const zc::ConfigError& e) {
    fatal(zc::cat("decode config at ", path, ": ", e.what()));
  }
}

// The core must never outlive the app that started it and keep its ports open.
void die_with_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) std::exit(1);  // the parent went away before we asked
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (getppid() != parent) {
        zc::Log::write(zc::Level::warn, "parent process is gone, exiting");
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        _exit(1);
      }
    }
  }).detach();
}

// Every relayed connection holds its two sockets plus a pipe per direction for splice(2):
// six descriptors. Under the desktop's usual soft limit of 1024 a browser with a few
// hundred connections would exhaust them and the core would stop accepting, so take
// what the hard limit allows (epoll has no FD_SETSIZE ceiling).
void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
    zc::Log::write(zc::Level::warn, zc::cat("raise open-file limit: ", zc::lower(std::strerror(errno))));
}

// glibc keeps up to seven freed blocks per size in a cache per thread that only the
// thread's exit empties; after a crowd of connections has gone, those blocks pin the
// crowd's pages (about a megabyte after 1000 tunnels, past the trim). One block per size
// keeps the cache's fast path for a block freed and taken again at once. The cache is only
// set from the environment at start, so the core starts once more with it set (the same
// process: pid and parent stay). Should the exec fail, it runs with the default.
void without_malloc_thread_cache(char** argv) {
  const char* t = std::getenv("GLIBC_TUNABLES");
  std::string cur = t ? t : "";
  if (cur.find("glibc.malloc.tcache_count") != std::string::npos) return;
  std::string v = cur.empty() ? "glibc.malloc.tcache_count=1" : cur + ":glibc.malloc.tcache_count=1";
  setenv("GLIBC_TUNABLES", v.c_str(), 1);
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = getppid();
  signal(SIGPIPE, SIG_IGN);
  // A bulk relay gives its buffers (up to 256 KiB each way) back whenever its source runs
  // dry and takes them again at the next bytes. With glibc's own limits those blocks go to
  // mmap or, freed at the top of the heap, back to the system at once: every round then
  // costs page faults and a TLB flush. Freed memory beyond this is still handed back, and
  // all of it once a crowd of connections has gone (see Box::run).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  if (argc < 2) {
    usage();
    return 1;
  }
  std::string cmd = argv[1];
  if (cmd == "version") {
    std::cout << "sing-box version " ZORV_CORE_VERSION "\n\nZorvVpn core (C++)\n";
    return 0;
  }
  if (cmd != "run" && cmd != "check") {
    usage();
    return 1;
  }
  std::string path = "config.json";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-c" || a == "--config") && i + 1 < argc) path = argv[++i];
    else if ((a == "-D" || a == "--directory" || a == "-C" || a == "--config-directory") && i + 1 < argc) ++i;
    else if (a == "--disable-color") continue;
    else if (a == "--refuse-local-servers") zc::set_refuse_local_servers(true);
    else {
      std::cerr << "unknown argument " << a << "\n";
      usage();
      return 1;
    }
  }
  if (cmd == "run") {
    without_malloc_thread_cache(argv);
    die_with_parent(parent);
    raise_descriptor_limit();
  }
  zc::json cfg = load(path);
  std::unique_ptr<zc::Box> box;
  try {
    box = std::make_unique<zc::Box>(cfg, path, cmd == "check");
  } catch (const zc::ConfigError& e) {
    fatal(zc::cat("create service: ", e.what()));
  } catch (const std::exception& e) {
    fatal(zc::cat("create service: ", e.what()));
  }
  if (cmd == "check") return 0;
  int rc = box->run();
  // Connections may still be parked on stopped loops; tearing them down buys nothing.
  std::fflush(nullptr);
  _exit(rc);
}
