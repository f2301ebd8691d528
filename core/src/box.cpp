#include "box.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <cstring>
#include <set>
#include <thread>

#include "controller.hpp"
#include "group.hpp"
#include "log.hpp"
#include "n3.hpp"

namespace zc {
namespace {

void parse_dns(const json& dns) {
  if (dns.is_null()) return;
  if (!dns.is_object()) throw ConfigError("dns: not an object");
  if (dns.contains("servers")) {
    if (!dns["servers"].is_array()) throw ConfigError("dns.servers: not a list");
    size_t i = 0;
    for (auto& s : dns["servers"]) {
      std::string where = cat("dns.servers[", i++, "]");
      if (!s.is_object()) throw ConfigError(where + ": not an object");
      std::string type = get_string(s, "type", where);
      std::string addr = get_string(s, "address", where);
      // Names are always looked up with the system resolver; other servers are
      // accepted so that a full configuration passes, and noted once.
      if (!(type == "local" || (type.empty() && (addr == "local" || addr.empty()))))
        log_info("dns: server ", quote(get_string(s, "tag", where)), " answered by the system resolver");
    }
  }
  set_default_strategy(parse_strategy(get_string(dns, "strategy", "dns"), "dns"));
}

std::vector<InboundConfig> parse_inbounds(const json& ins) {
  std::vector<InboundConfig> out;
  if (ins.is_null()) return out;
  if (!ins.is_array()) throw ConfigError("inbounds: not a list");
  std::set<std::string> tags;
  size_t i = 0;
  for (auto& in : ins) {
    std::string type = in.is_object() ? in.value("type", std::string()) : std::string();
    std::string tag =
        in.is_object() && in.contains("tag") && in["tag"].is_string() ? in["tag"].get<std::string>() : type;
    std::string where = cat("initialize inbound[", i++, "] ", quote(tag), " (type ", quote(type), ")");
    if (!in.is_object()) throw ConfigError(where + ": not an object");
    if (type != "mixed" && type != "socks" && type != "http")
      throw ConfigError(where + ": unsupported inbound type " + quote(type));
    if (in.contains("users") && in["users"].is_array() && !in["users"].empty())
      throw ConfigError(where + ": inbound users are not supported");
    if (!tags.insert(tag).second) throw ConfigError(where + ": duplicate inbound tag");
    InboundConfig s;
    s.type = type;
    s.tag = tag;
    s.log_prefix = cat("inbound/", type, "[", tag, "]: ");
    std::string listen = get_string(in, "listen", where, false, "127.0.0.1");
    uint16_t port = get_port(in, "listen_port", where);
    s.listen = Target::make(listen, port);
    if (!s.listen.ip) throw ConfigError(where + ": listen must be an IP address");
    s.sniff = get_bool(in, "sniff");
    s.sniff_override = get_bool(in, "sniff_override_destination");
    out.push_back(std::move(s));
  }
  return out;
}

ControllerConfig parse_controller(const json& exp) {
  ControllerConfig c;
  if (!exp.is_object()) return c;
  auto it = exp.find("clash_api");
  if (it == exp.end() || !it->is_object()) return c;
  const json& api = *it;
  std::string addr = get_string(api, "external_controller", "clash_api");
  if (addr.empty()) return c;
  auto t = parse_host_port(addr);
  if (!t || !t->ip) throw ConfigError(cat("clash_api: bad external_controller ", quote(addr)));
  // The API steers every connection of the user; it must never face the network.
  if (!t->ip->is_loopback()) throw ConfigError("clash_api: external_controller must be a loopback address");
  c.enabled = true;
  c.listen = *t;
  auto origins = string_list(api, "access_control_allow_origin");
  if (std::find(origins.begin(), origins.end(), "*") != origins.end())
    log_warn(
        "clash-api: access_control_allow_origin \"*\" is not honoured; only the origins named exactly get answers");
  c.allow_origins = controller_origins(origins);
  // The secret itself is never written to the log.
  c.secret = get_string(api, "secret", "clash_api");
  return c;
}

std::string canonical_mode(const std::string& m) {
  std::string l = lower(m);
  if (l.empty()) return {};
  std::string c = l;
  c[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])));
  return c;
}

}  // namespace

Box::Box(const json& cfg, const std::string& config_path, bool check_only) {
  if (!cfg.is_object()) throw ConfigError("configuration is not a JSON object");
  json log = cfg.value("log", json());
  if (check_only && log.is_object()) log.erase("output");
  std::string log_err = Log::configure(log);
  if (!log_err.empty()) log_warn("log: ", log_err, "; logging to standard error only");
  parse_dns(cfg.value("dns", json()));
  if (cfg.contains("endpoints") && cfg["endpoints"].is_array() && !cfg["endpoints"].empty()) {
    const json& e = cfg["endpoints"][0];
    throw ConfigError(cat("initialize endpoint[0] ", quote(e.value("tag", "")), " (type ", quote(e.value("type", "")),
                          "): unsupported endpoint type ", quote(e.value("type", ""))));
  }
  load_outbounds(cfg.value("outbounds", json::array()));
  inbounds_ = parse_inbounds(cfg.value("inbounds", json()));
  router_ = std::make_unique<Router>(cfg.value("route", json()), outs_);
  json exp = cfg.value("experimental", json());
  ctl_ = parse_controller(exp);
  if (exp.is_object() && exp.contains("clash_api") && exp["clash_api"].is_object()) {
    std::string dm = get_string(exp["clash_api"], "default_mode", "clash_api");
    if (!dm.empty()) mode_ = canonical_mode(dm);
  }
  if (!check_only && !config_path.empty()) n3_ = N3Book::open(config_path);
  if (n3_) {
    Group::set_observer([this](const std::string& tag, const std::string& url, const ProbeResult& r) {
      n3_->record(tag, url, r, unix_now());
    });
  }
}

Box::~Box() { Group::set_observer(nullptr); }

namespace {
void warn_aside(const std::string& tag, const std::string& type, const std::string& reason) {
  log_warn("outbound ", quote(tag), " (type ", quote(type), ") set aside: ", reason);
}
bool is_line(const Outbound& o) {
  return !o.is_group() && o.type() != "direct" && o.type() != "block" && o.type() != "dns" && o.type() != "selector" &&
         o.type() != "urltest";
}
}  // namespace

// One line the core cannot carry must not cost the others: it is set aside (one warning,
// out of every group, a placeholder that refuses dials with the reason), and so is what
// can only go through it: a line whose detour is set aside, a group with no member left.
// What cannot be read as a whole (duplicate tags, loops, a group naming an unknown tag)
// still ends the configuration, as does a configuration left with no line at all.
void Box::load_outbounds(const json& outs) {
  if (!outs.is_array()) throw ConfigError("outbounds: not a list");
  size_t i = 0;
  size_t lines = 0;  // server lines named by the configuration, carried or not
  for (auto& o : outs) {
    try {
      auto ob = make_outbound(o, i);
      if (is_line(*ob)) ++lines;
      outs_.add(std::move(ob));
    } catch (const OutboundFault& f) {
      warn_aside(f.tag, f.type, f.reason);
      if (f.type != "direct" && f.type != "block" && f.type != "dns" && f.type != "selector" && f.type != "urltest")
        ++lines;
      if (!f.tag.empty()) outs_.add(make_aside(f.type, f.tag, f.reason));
    }
    ++i;
  }
  if (outs_.ordered().empty() && lines == 0) outs_.add(make_direct(json::object(), "direct"));
  check_cycles(outs);

  // Who depends on whom, read before any placeholder replaces an outbound.
  std::map<std::string, std::string> detour_of;
  for (const auto& o : outs)
    if (o.is_object() && o.contains("tag") && o["tag"].is_string() && o.contains("detour") && o["detour"].is_string())
      detour_of[o["tag"].get<std::string>()] = o["detour"].get<std::string>();
  struct Dependent {
    std::string tag;
    bool detour;
  };
  std::map<std::string, std::vector<Dependent>> dependents;
  std::map<std::string, size_t> live_members;
  std::vector<std::pair<std::string, std::string>> newly;  // tag, reason
  i = 0;
  for (auto* o : outs_.ordered()) {
    if (o->aside()) {
      ++i;
      continue;
    }
    for (auto& t : o->members()) {
      Outbound* m = outs_.find(t);
      if (!m)
        throw ConfigError(cat("initialize outbound[", i, "] ", quote(o->tag()), " (type ", quote(o->type()),
                              "): outbound not found: ", quote(t)));
      dependents[t].push_back({o->tag(), false});
      ++live_members[o->tag()];
    }
    if (auto it = detour_of.find(o->tag()); it != detour_of.end() && !it->second.empty() && !o->is_group()) {
      if (!outs_.find(it->second)) newly.emplace_back(o->tag(), cat("detour outbound not found: ", quote(it->second)));
      else dependents[it->second].push_back({o->tag(), true});
    }
    ++i;
  }
  std::vector<std::string> work;
  for (auto* o : outs_.ordered())
    if (o->aside()) work.push_back(o->tag());
  auto put_aside = [&](const std::string& tag, const std::string& reason) {
    Outbound* o = outs_.find(tag);
    if (!o || o->aside()) return;
    warn_aside(tag, o->type(), reason);
    outs_.set_aside(tag, reason);
    work.push_back(tag);
  };
  for (auto& [tag, reason] : newly) put_aside(tag, reason);
  while (!work.empty()) {
    std::string t = std::move(work.back());
    work.pop_back();
    for (auto& d : dependents[t]) {
      if (d.detour) put_aside(d.tag, cat("detour ", quote(t), " is set aside"));
      else if (--live_members[d.tag] == 0) put_aside(d.tag, "every member is set aside");
    }
  }

  i = 0;
  size_t carried = 0;
  for (auto* o : outs_.ordered()) {
    if (!o->aside()) {
      try {
        o->link(outs_);
      } catch (const ConfigError& e) {
        throw ConfigError(
            cat("initialize outbound[", i, "] ", quote(o->tag()), " (type ", quote(o->type()), "): ", e.what()));
      }
      if (is_line(*o)) ++carried;
    }
    ++i;
  }
  if (lines > 0 && carried == 0) {
    // The app shows this last line to the user: the first few reasons, then a count.
    std::string why;
    size_t n = 0;
    for (auto* o : outs_.ordered())
      if (o->aside() && o->type() != "selector" && o->type() != "urltest" && n++ < 3)
        why += cat(why.empty() ? "" : "; ", quote(o->tag()), " (type ", quote(o->type()), "): ", o->aside_reason());
    if (n > 3) why += cat("; and ", n - 3, " more");
    if (why.empty()) why = "no outbound has a tag";
    throw ConfigError("no outbound can be carried, every line is set aside: " + why);
  }
}

// A connection through an outbound also goes through the members of a group and the
// detour of a server, so a loop among these links makes a dial recurse until memory
// runs out. Walked without recursion: a subscription can hold long chains.
void Box::check_cycles(const json& outbounds) {
  std::map<std::string, std::string> detour_of;
  for (const auto& o : outbounds)
    if (o.is_object() && o.contains("tag") && o["tag"].is_string() && o.contains("detour") && o["detour"].is_string())
      detour_of[o["tag"].get<std::string>()] = o["detour"].get<std::string>();
  struct Edge {
    Outbound* to;
    bool detour;
  };
  auto edges = [&](Outbound* o) {
    std::vector<Edge> out;
    for (auto& t : o->members())
      if (auto* m = outs_.find(t)) out.push_back({m, false});
    if (auto it = detour_of.find(o->tag()); it != detour_of.end())
      if (auto* d = outs_.find(it->second)) out.push_back({d, true});
    return out;
  };
  std::map<Outbound*, int> state;  // 1 on the current path, 2 done
  struct Frame {
    Outbound* o;
    std::vector<Edge> next;
    size_t i = 0;
    bool via_detour = false;  // how this frame was reached from the one below
  };
  for (auto* root : outs_.ordered()) {
    if (state[root] == 2) continue;
    std::vector<Frame> path;
    path.push_back({root, edges(root)});
    state[root] = 1;
    while (!path.empty()) {
      Frame& f = path.back();
      if (f.i == f.next.size()) {
        state[f.o] = 2;
        path.pop_back();
        continue;
      }
      Edge e = f.next[f.i++];
      if (state[e.to] == 2) continue;
      if (state[e.to] == 1) {
        size_t k = 0;
        while (path[k].o != e.to) ++k;
        std::string chain;
        bool detour = e.detour;
        for (size_t j = k; j < path.size(); ++j) {
          chain += path[j].o->tag() + " -> ";
          if (j > k) detour = detour || path[j].via_detour;
        }
        chain += e.to->tag();
        if (detour) throw ConfigError("outbound detour cycle: " + chain);
        throw ConfigError(cat("outbound ", quote(e.to->tag()), ": groups refer to each other in a loop: ", chain));
      }
      state[e.to] = 1;
      path.push_back({e.to, edges(e.to), 0, e.detour});
    }
  }
}

std::string Box::mode() const {
  std::lock_guard lk(mode_mu_);
  return mode_;
}

std::string Box::mode_lower() const { return lower(mode()); }

bool Box::set_mode(const std::string& m) {
  std::string c = canonical_mode(m);
  if (c.empty()) return false;
  std::lock_guard lk(mode_mu_);
  if (c != mode_) log_info("clash-api: mode changed to ", c);
  mode_ = c;
  return true;
}

void Box::stop() {
  for (auto& c : ctxs_) c->stop();
}

int Box::run() {
  // One loop per CPU the core may run on (a core confined to fewer CPUs than the machine
  // has gains nothing from more loops, only their wake-ups and context switches), at most four.
  unsigned cpus = std::thread::hardware_concurrency();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    cpus = static_cast<unsigned>(CPU_COUNT(&allowed));
  unsigned n = std::clamp(cpus, 1u, 4u);
  // Each loop runs on one thread, and a socket or timer is only ever touched from the
  // thread of its loop (lookups on other threads come back through the scheduler, which
  // keeps its lock): the per-socket locks of the reactor guard nothing here.
  for (unsigned k = 0; k < n; ++k) ctxs_.push_back(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO));
  asio::io_context& main = *ctxs_[0];
  {
    // Each event loop keeps the bookkeeping of every socket it ever had open at once and
    // reuses it, never frees it. Made now, it lies together at the start of the heap;
    // made during a crowd, it would lie among the crowd's buffers and keep those pages
    // from going back to the system when the crowd leaves.
    rlimit rl{};
    size_t warm = 0;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur > 1024)
      warm = std::min<size_t>(1024, (rl.rlim_cur - 1024) / n);
    for (auto& c : ctxs_) {
      std::vector<tcp::socket> socks;
      socks.reserve(warm);
      std::error_code ec;
      for (size_t i = 0; i < warm; ++i) {
        tcp::socket s(*c);
        s.open(tcp::v4(), ec);
        if (ec) break;
        socks.push_back(std::move(s));
      }
    }
  }

  auto fail = [&](const Target& t, const std::string& what, const std::system_error& e) {
    Log::write(Level::fatal,
               cat("start ", what, ": listen tcp ", t.to_string(), ": bind: ", lower(e.code().message())));
  };
  auto listen_on = [&](asio::io_context& ctx, const tcp::endpoint& ep, bool share) {
    tcp::acceptor a(ctx);
    a.open(ep.protocol());
    a.set_option(tcp::acceptor::reuse_address(true));
    if (share) {
      int one = 1;
      if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        throw std::system_error(errno, std::generic_category());
    }
    // Accepted connections inherit it from the listener: one system call per connection less.
    a.set_option(tcp::no_delay(true));
    a.bind(ep);
    a.listen(1024);
    return a;
  };
  // The kernel's default spread hashes each connection's addresses, so connections made
  // one after the other land on threads at random: each wakes a sleeping thread, most
  // often on another CPU (a desktop browser's requests, one at a time). Choosing the
  // listener by the CPU the connection arrives on keeps a client's consecutive
  // connections on one thread, while clients on many CPUs still spread over all of
  // them. The k-th CPU the core may run on goes to loop k mod n: CPU numbers themselves
  // mod n would leave loops unused under an affinity such as 0,2,4,6. A CPU outside
  // that set (the affinity changed later) falls back to its number mod n. Without the
  // filter (an old kernel) the hash stays: nothing else depends on it.
  auto steer_by_cpu = [&allowed](int fd, unsigned threads) {
    std::vector<sock_filter> code{{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_CPU)}};
    unsigned k = 0;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE && code.size() < 2000; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      code.push_back({BPF_JMP | BPF_JEQ | BPF_K, 0, 1, cpu});
      code.push_back({BPF_RET | BPF_K, 0, 0, k++ % threads});
    }
    code.push_back({BPF_ALU | BPF_MOD | BPF_K, 0, 0, threads});
    code.push_back({BPF_RET | BPF_A, 0, 0, 0});
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0)
      log_warn("inbound: connections spread by address hash: ", lower(std::strerror(errno)));
  };
  auto open = [&](const Target& t, const std::string& what) -> std::optional<tcp::acceptor> {
    try {
      return listen_on(main, tcp::endpoint(*t.ip, t.port), false);
    } catch (const std::system_error& e) {
      fail(t, what, e);
      return std::nullopt;
    }
  };
  // One listening socket per thread (SO_REUSEPORT): the kernel spreads new connections
  // over them and each is served on the thread that accepted it, with no hand-off. A
  // plain bind first keeps a port held by anyone else (even another core) a fatal error.
  auto open_group = [&](const Target& t, const std::string& what) -> std::vector<tcp::acceptor> {
    std::vector<tcp::acceptor> group;
    tcp::endpoint ep(*t.ip, t.port);
    try {
      {
        tcp::acceptor probe(main);
        probe.open(ep.protocol());
        probe.set_option(tcp::acceptor::reuse_address(true));
        probe.bind(ep);
        if (ep.port() == 0) ep.port(probe.local_endpoint().port());
      }
      for (unsigned k = 0; k < n; ++k) group.push_back(listen_on(*ctxs_[k], ep, n > 1));
      if (n > 1) steer_by_cpu(group.front().native_handle(), n);
    } catch (const std::system_error& e) {
      fail(t, what, e);
      group.clear();
    }
    return group;
  };

  std::vector<std::pair<tcp::acceptor, const InboundConfig*>> listeners;
  for (auto& in : inbounds_) {
    auto group = open_group(in.listen, cat("inbound/", in.type, "[", in.tag, "]"));
    if (group.empty()) return 1;
    for (auto& a : group) listeners.emplace_back(std::move(a), &in);
  }
  std::optional<tcp::acceptor> ctl_acc;
  if (ctl_.enabled) {
    ctl_acc = open(ctl_.listen, "clash-api server");
    if (!ctl_acc) return 1;
  }
  {
    std::vector<tcp::endpoint> mine;
    std::error_code ec;
    for (auto& l : listeners)
      if (auto ep = l.first.local_endpoint(ec); !ec) mine.push_back(ep);
    if (ctl_acc)
      if (auto ep = ctl_acc->local_endpoint(ec); !ec) mine.push_back(ep);
    set_own_listeners(std::move(mine));
  }

  for (auto& [acc, inbound] : listeners) {
    asio::co_spawn(
        acc.get_executor(),
        [this, &acc = acc, inbound = inbound]() -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          asio::steady_timer backoff(ex);
          for (;;) {
            tcp::endpoint peer;
            tcp::socket s(ex);
            std::error_code ec = co_await accept_connection(acc, s, peer);
            if (ec) {
              if (ec == asio::error::operation_aborted) co_return;
              log_warn(inbound->log_prefix, "accept: ", lower(ec.message()));
              backoff.expires_after(std::chrono::milliseconds(100));
              co_await backoff.async_wait(use_aw);
              continue;
            }
            spawn_mixed(std::move(s), *this, *inbound, peer);
          }
        },
        asio::detached);
  }
  if (ctl_acc) asio::co_spawn(main, serve_controller(std::move(*ctl_acc), *this), asio::detached);
  for (auto* o : outs_.ordered())
    if (auto* g = dynamic_cast<Group*>(o)) asio::co_spawn(main, g->run(), asio::detached);
  if (n3_) asio::co_spawn(main, n3_->run(), asio::detached);
  // glibc keeps the memory of closed connections in its arenas; after a crowd has gone
  // (the open count fell to half its peak), hand it back to the system.
  asio::co_spawn(
      main,
      [this]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        int64_t peak = 0;
        for (;;) {
          t.expires_after(std::chrono::seconds(1));
          co_await t.async_wait(use_aw);
          int64_t open = stats_.open.load(std::memory_order_relaxed);
          peak = std::max(peak, open);
          if (peak >= 64 && open <= peak / 2) {
            malloc_trim(0);
            peak = open;
          }
        }
      },
      asio::detached);

  asio::signal_set sigs(main, SIGINT, SIGTERM);
  sigs.async_wait([this](const std::error_code& ec, int sig) {
    if (ec) return;
    log_info("received signal ", sig, ", stopping");
    stop();
  });

  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (unsigned k = 1; k < n; ++k) {
    guards.push_back(asio::make_work_guard(*ctxs_[k]));
    threads.emplace_back([c = ctxs_[k].get()] { c->run(); });
  }
  for (auto& in : inbounds_) log_info(in.log_prefix, "tcp server started at ", in.listen.to_string());
  if (ctl_.enabled) log_info("clash-api: restful api listening at ", ctl_.listen.to_string());
  Log::write(Level::info, "sing-box started");
  main.run();
  stop();
  for (auto& t : threads) t.join();
  if (n3_) n3_->save(unix_now());
  return 0;
}

}  // namespace zc
