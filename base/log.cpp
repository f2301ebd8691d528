#include "base/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zorv::log {

namespace {

std::optional<Level> parse_level(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

// `prefix` matches `target` itself and anything below it in the module path.
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
    default:
      return "  OFF";
  }
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    default:
      return "";
  }
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    default:
      return spdlog::level::off;
  }
}

Level from_spd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

struct State {
  std::shared_mutex mu;
  Filter filter = *Filter::parse(kDefaultFilter);
  std::atomic<bool> color{true};
  std::unordered_map<std::string, Level> thresholds;  // cache per target
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink;
};

State& state() {
  // Never destroyed: threads that are still finishing may log while the
  // process exits, after static destructors have run.
  static State* s = new State();
  return *s;
}

std::atomic<bool> g_installed{false};

// The target is the spdlog logger's name; this formatter writes our line format.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line =
        format_line(msg.time, from_spd(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    std::string_view(msg.payload.data(), msg.payload.size()), state().color.load());
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  State& s = state();
  {
    std::shared_lock lk(s.mu);
    auto it = s.loggers.find(std::string(target));
    if (it != s.loggers.end()) return it->second;
  }
  std::unique_lock lk(s.mu);
  auto& slot = s.loggers[std::string(target)];
  if (!slot) {
    if (!s.sink) {
      s.sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      s.sink->set_formatter(std::make_unique<LineFormatter>());
    }
    slot = std::make_shared<spdlog::logger>(std::string(target), s.sink);
    slot->set_level(spdlog::level::trace);
    slot->flush_on(spdlog::level::trace);
  }
  return slot;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool saw_default = false;
  std::string_view rest = text;
  if (trim(rest).empty()) return std::nullopt;
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part)) {
          f.default_ = *lvl;
          saw_default = true;
        } else if (valid_target(part)) {
          f.directives_.emplace_back(std::string(part), Level::Trace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        f.directives_.emplace_back(std::string(target), *lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  (void)saw_default;
  return f;
}

Level Filter::threshold(std::string_view target) const {
  Level best = default_;
  size_t best_len = 0;
  bool found = false;
  for (const auto& [prefix, lvl] : directives_) {
    if (target_matches(prefix, target) && (!found || prefix.size() >= best_len)) {
      best = lvl;
      best_len = prefix.size();
      found = true;
    }
  }
  return best;
}

bool color_from_env() {
  const char* nc = std::getenv("NO_COLOR");
  return !(nc && *nc);
}

Status<> init() {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true))
    return Error("a global default trace dispatcher has already been set");
  Filter filter = *Filter::parse(kDefaultFilter);
  if (const char* env = std::getenv(kFilterEnv)) {
    if (auto parsed = Filter::parse(env)) filter = *parsed;
  }
  configure(std::move(filter), color_from_env());
  return ok_status();
}

void configure(Filter filter, bool color) {
  State& s = state();
  std::unique_lock lk(s.mu);
  s.filter = std::move(filter);
  s.thresholds.clear();
  s.color = color;
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  State& s = state();
  {
    std::shared_lock lk(s.mu);
    auto it = s.thresholds.find(std::string(target));
    if (it != s.thresholds.end()) return level >= it->second;
  }
  std::unique_lock lk(s.mu);
  Level t = s.filter.threshold(target);
  s.thresholds.emplace(std::string(target), t);
  return level >= t;
}

void write(Level level, std::string_view target, std::string_view message) {
  logger_for(target)->log(to_spd(level), "{}", message);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool color) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  if (secs > when) secs -= seconds(1);
  auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string out;
  out.reserve(64 + target.size() + message.size());
  if (color) {
    out += "\x1b[2m";
    out += stamp;
    out += "\x1b[0m ";
    out += level_colour(level);
    out += level_name(level);
    out += "\x1b[0m \x1b[2m";
    out += target;
    out += ":\x1b[0m ";
  } else {
    out += stamp;
    out += ' ';
    out += level_name(level);
    out += ' ';
    out += target;
    out += ": ";
  }
  out += message;
  return out;
}

}  // namespace zorv::log
