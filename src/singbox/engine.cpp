#include "singbox/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "proxyguard/guard.h"
#include "n3/core_meta.h"
#include "singbox/config.h"
#include "singbox/http.h"
#include "singbox/log_ring.h"
#include "singbox/marker.h"
#include "singbox/paths.h"
#include "singbox/process.h"
#include "singbox/rules.h"
#include "singbox/sysproxy.h"
#include "base/deploy.h"
#include "base/text.h"
#include "base/log.h"

namespace zorv::singbox {

namespace {

constexpr const char* kTarget = "zorvvpn_lib::singbox";
constexpr auto kControllerWait = std::chrono::seconds(3);
constexpr int kControllerConnectMs = 200;
constexpr auto kControllerPause = std::chrono::milliseconds(200);
constexpr auto kSurvival = std::chrono::milliseconds(1500);
constexpr size_t kQuotedLines = 8;
constexpr long kCloseTimeoutMs = 1500;
constexpr auto kReaderWait = std::chrono::seconds(2);

constexpr const char* kAlreadyRunning = "已在运行中，请先 disconnect";
constexpr const char* kTunRefused = "当前平台暂不支持增强模式(TUN), 请使用默认的系统代理模式";
constexpr const char* kPickFailed = "挑选本地代理端口失败";
constexpr const char* kSpawnFailed = "启动 sing-box 失败";
constexpr const char* kKillFailed = "kill sing-box 失败";

// Set by a core's reader once it has handled the core's end.
struct ReaderDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void set() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [this] { return done; });
  }
};

std::string strip_line_break(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string opt_text(const std::optional<int>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

}  // namespace

struct Engine::State {
  std::mutex mu;  // the core slot
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<ReaderDone> reader;  // of the core in `child`
  // Holds starts and stops apart: two overlapping starts would otherwise both
  // launch a core, and the first handle would be overwritten and leak.
  std::mutex lifecycle_mu;
  std::atomic<uint16_t> listen_port{0};
  std::atomic<uint16_t> clash_port{kPreferredClashPort};
  std::string controller_secret;  // under mu
  std::atomic<bool> tun{false};
  // This process switched the desktop's proxy on and has not switched it off:
  // only then is a stop or a core's end ours to undo.
  std::atomic<bool> proxy_on{false};
  LogRing logs;
  std::shared_ptr<proxyguard::Guard> guard = std::make_shared<proxyguard::Guard>();

  bool running() {
    {
      std::lock_guard lk(mu);
      if (child) return true;
    }
    return tun.load();
  }
};

namespace {

// Turns the launcher's events for one core into log records and ring lines,
// and forgets the core when it ends. Runs until the core's termination.
template <typename State>
void read_core_events(std::shared_ptr<State> state, std::shared_ptr<ChildProcess> mine,
                      std::shared_ptr<EventChannel> events, std::shared_ptr<ReaderDone> done) {
  pthread_setname_np(pthread_self(), "zorv-core-out");
  struct SetOnExit {
    std::shared_ptr<ReaderDone> d;
    ~SetOnExit() { d->set(); }
  } set_on_exit{std::move(done)};
  while (auto ev = events->recv()) {
    switch (ev->kind) {
      case ProcessEvent::Kind::Stdout: {
        std::string line = text::lossy_utf8(ev->data);
        ZLOG_INFO(kTarget, "[sing-box] {}", strip_line_break(line));
        state->logs.push(std::move(line));
        break;
      }
      case ProcessEvent::Kind::Stderr: {
        std::string line = text::lossy_utf8(ev->data);
        ZLOG_WARN(kTarget, "[sing-box] {}", strip_line_break(line));
        state->logs.push(std::move(line));
        break;
      }
      case ProcessEvent::Kind::Error:
        ZLOG_ERROR(kTarget, "[sing-box] error: {}", ev->data);
        state->logs.push("[error] " + ev->data);
        break;
      case ProcessEvent::Kind::Terminated: {
        std::string line = "[terminated] code=" + opt_text(ev->code) + " signal=" + opt_text(ev->signal);
        ZLOG_INFO(kTarget, "[sing-box] {}", line);
        state->logs.push(line);
        State& slot = *state;
        std::lock_guard lk(slot.mu);
        // A late end of an old core must not drop a newer core's handle or
        // switch the proxy off under it (a disconnect quickly followed by a
        // connect): only our own handle, or none, is ours to clear.
        if (!slot.child || slot.child == mine) {
          slot.child.reset();
          slot.reader.reset();
          if (slot.proxy_on.exchange(false)) (void)set_system_proxy(false, slot.listen_port.load());
        }
        return;
      }
    }
  }
}

// One connection attempt with a time-out; true when it connected. The socket
// is handed back open so the caller decides when to close it.
int try_connect(uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, timeout_ms) != 1) {
    ::close(fd);
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The previous core's controller may still be letting go of its port.
void wait_for_previous_controller(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kControllerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = try_connect(port, kControllerConnectMs);
    if (fd < 0) return;
    std::this_thread::sleep_for(kControllerPause);
    ::close(fd);
  }
}

// Bound and closed at once; port 0 asks the system for a free one.
Result<uint16_t> bind_probe(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Error(e);
  }
  // A listener, as the core will make: bind alone may succeed where listen
  // would not (another socket bound with SO_REUSEADDR but listening).
  if (::listen(fd, 1) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Error(e);
  }
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) {
    ::close(fd);
    return Error("local_addr");
  }
  ::close(fd);
  return static_cast<uint16_t>(ntohs(got.sin_port));
}

void close_core(uint16_t controller, const std::string& secret) {
  http::Request req;
  req.method = "POST";
  if (!secret.empty()) req.bearer = secret;
  req.url = "http://127.0.0.1:" + std::to_string(controller) + "/zorv/n3/v1/close";
  req.timeout_ms = kCloseTimeoutMs;
  (void)http::perform(req);
}

}  // namespace

std::string Engine::early_exit_message() const {
  auto lines = state_->logs.recent();
  size_t from = lines.size() > kQuotedLines ? lines.size() - kQuotedLines : 0;
  std::string joined;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) joined += "\n";
    joined += lines[i];
  }
  if (joined.empty()) joined = "(无输出)";
  std::string hint;
  if (joined.find("Only one usage of each socket address") != std::string::npos ||
      joined.find("address already in use") != std::string::npos) {
    hint = "\n\n本机端口 " + std::to_string(state_->clash_port.load()) +
           " 被其他程序占用(常见是 Clash for Windows / Clash Verge / v2rayN 在后台跑)。退出它后再点连接。";
  }
  return "sing-box 启动后立即退出（可能端口被占用 / 配置错误 / 被杀软拦截）。最后日志：\n" + joined + hint;
}

Status<> Engine::start_locked(std::string_view config_json, bool tun) {
  State& st_ = *state_;
  recover_after_unclean_exit(*this);
  if (is_running()) return Error(kAlreadyRunning);
  if (tun) return Error(kTunRefused);
  st_.logs.clear();

  auto listen = pick_listen_port();
  if (!listen.ok()) return std::move(listen).error().context(kPickFailed);
  st_.listen_port.store(*listen);
  st_.guard->advance_generation();
  st_.guard->clear_error();
  st_.tun.store(tun);
  ZLOG_INFO(kTarget, "mode={} mixed listen port: {}", "system-proxy", *listen);

  wait_for_previous_controller(st_.clash_port.load());
  uint16_t controller = pick_clash_port();
  st_.clash_port.store(controller);
  ZLOG_INFO(kTarget, "clash-api port: {}", controller);
  if (controller != kPreferredClashPort)
    st_.logs.push("[启动] 9090 被其他程序占用, clash-api 改用 " + std::to_string(controller));

  auto rules_dir = rule_sets_.dir();
  auto log_path = core_log_path();
  if (!log_path.ok()) return std::move(log_path).error().context("准备 sing-box 日志文件失败");
  std::string secret = new_controller_secret();
  {
    std::lock_guard lk(st_.mu);
    st_.controller_secret = secret;
  }
  std::vector<std::string> set_aside;
  auto bytes = simplify_config(config_json, *listen, controller, rules_dir, log_path->string(), secret, &set_aside);
  if (!bytes.ok()) return std::move(bytes).error();
  for (const auto& reason : set_aside) st_.logs.push("[启动] " + reason);
  auto path = write_config(*bytes);
  if (!path.ok()) return std::move(path).error();
  // The revision is of the text as the subscription delivered it, so that the
  // core's windows match the revision store.
  n3::write_core_meta(config_, *path, config_json, n3::core_state_path());

  auto exe = sidecar_path();
  // Only a core that is not there is "missing"; one that is there but cannot
  // run (no run bit, a foreign architecture) fails at the launch, with the
  // system's reason in the log.
  std::error_code ec;
  if (!std::filesystem::exists(exe, ec)) return Error("找不到 sing-box sidecar，请确认 " + exe.string() + " 存在");
  auto spawned = spawn_process(exe.string(), core_run_args(*path, deploy::get_bool("allow_loopback_lines")));
  if (!spawned.ok()) {
    auto err = std::move(spawned).error().context(kSpawnFailed);
    ZLOG_ERROR(kTarget, "{}", err.full());
    st_.logs.push("[启动] " + err.full());
    return err;
  }
  {
    std::lock_guard lk(st_.mu);
    st_.child = spawned->child;
    st_.reader = std::make_shared<ReaderDone>();
    std::thread(read_core_events<State>, state_, spawned->child, spawned->events, st_.reader).detach();
  }

  std::this_thread::sleep_for(kSurvival);
  if (!is_running()) return Error(early_exit_message());

  // The marker comes first: a crash while the proxy is being switched on must
  // leave it for the next start to repair (repairing a proxy that was never
  // switched on is harmless).
  write_session_marker(st_.tun.load(), *listen, core_pid());
  st_.proxy_on.store(true);
  if (auto st = set_system_proxy(true, *listen); !st.ok()) {
    const std::string& text = st.error().outermost();
    ZLOG_WARN(kTarget, "set_system_proxy(true) failed: {}", st.error().full());
    st_.logs.push("[系统代理] 设置失败(可能被安全软件拦截): " + text);
    st_.guard->record_error(text);
  }
  proxyguard::spawn_guard(st_.guard, *listen, [state = state_] { return state->running(); });
  return ok_status();
}

Engine::Engine(const api::ClientConfig& config, const Clock& clock)
    : state_(std::make_shared<State>()), config_(config), clock_(clock) {}
Engine::~Engine() = default;

uint16_t Engine::listen_port() const { return state_->listen_port.load(); }
uint16_t Engine::clash_port() const { return state_->clash_port.load(); }
bool Engine::tun_mode_active() const { return state_->tun.load(); }
LogRing& Engine::logs() { return state_->logs; }

bool Engine::is_running() const { return state_->running(); }

std::string Engine::controller_secret() const {
  std::lock_guard lk(state_->mu);
  return state_->controller_secret;
}

uint32_t Engine::core_pid() const {
  std::lock_guard lk(state_->mu);
  return state_->child ? static_cast<uint32_t>(state_->child->pid()) : 0;
}

bool port_free(uint16_t port) { return bind_probe(port).ok(); }

Result<uint16_t> pick_listen_port() {
  if (port_free(kPreferredListenPort)) return kPreferredListenPort;
  auto any = bind_probe(0);
  if (!any.ok()) {
    if (any.error().outermost() == "local_addr") return std::move(any).error();
    return std::move(any).error().context("bind ephemeral 127.0.0.1:0");
  }
  return *any;
}

uint16_t pick_clash_port() {
  if (port_free(kPreferredClashPort)) return kPreferredClashPort;
  for (uint32_t p = kFallbackClashFirst; p <= kFallbackClashLast; ++p) {
    if (port_free(static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  }
  return kPreferredClashPort;
}

std::vector<std::string> core_run_args(const std::filesystem::path& config, bool allow_loopback_lines) {
  std::vector<std::string> args = {"run", "-c", config.string()};
  if (!allow_loopback_lines) args.push_back(kRefuseLocalServers);
  return args;
}

std::filesystem::path sidecar_path() {
  auto dir = resource_dir();
  std::filesystem::path base = dir.ok() ? *dir : std::filesystem::path(".");
  return base / "binaries" / "sing-box";
}

Status<> Engine::start(std::string_view config_json, bool tun) {
  std::lock_guard lk(state_->lifecycle_mu);
  return start_locked(config_json, tun);
}

Status<> Engine::stop() {
  State& slot = *state_;
  std::lock_guard lk(slot.lifecycle_mu);
  slot.guard->advance_generation();
  Status<> off = ok_status();
  if (slot.proxy_on.exchange(false)) {
    off = set_system_proxy(false, slot.listen_port.load());
  } else {
    // Nothing of ours is switched on in this process, yet a crash of an
    // earlier one (or a switch off that failed) may have left the desktop
    // pointing at our port: that is put back too.
    std::vector<uint16_t> ports{kPreferredListenPort};
    if (uint16_t p = slot.listen_port.load()) ports.insert(ports.begin(), p);
    if (auto p = marker_port()) ports.insert(ports.begin(), *p);
    off = repair_system_proxy(ports);
  }
  if (!off.ok()) ZLOG_WARN(kTarget, "set_system_proxy(false) failed: {}", off.error().full());
  if (is_running()) close_core(slot.clash_port.load(), controller_secret());
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<ReaderDone> reader;
  {
    std::lock_guard slk(slot.mu);
    child = std::move(slot.child);
    reader = std::move(slot.reader);
  }
  if (child) {
    if (auto st = child->kill(); !st.ok()) return std::move(st).error().context(kKillFailed);
    // Let the reader see the end before we return: when stop returns, the
    // core is gone and its last lines are in the ring, and no thread of the
    // old core is still at work when the exit path ends the process.
    if (reader) reader->wait_for(kReaderWait);
  }
  slot.listen_port.store(0);
  slot.tun.store(false);
  // The marker tells the next start to repair the desktop: it goes only once
  // the desktop reads back as the user had it.
  if (off.ok()) remove_session_marker();
  return ok_status();
}

OJson Engine::proxy_guard_state() const {
  return proxyguard::to_json(state_->guard->state(is_running(), state_->tun.load()));
}

}  // namespace zorv::singbox
