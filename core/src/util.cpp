#include "util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zc {

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::vector<std::string> header_lines(const std::string& head) {
  std::vector<std::string> out;
  size_t p = head.find("\r\n");
  if (p == std::string::npos) return out;
  p += 2;
  while (p < head.size()) {
    size_t e = head.find("\r\n", p);
    if (e == p || e == std::string::npos) break;
    out.push_back(head.substr(p, e - p));
    p = e + 2;
  }
  return out;
}

std::string header_value(std::string_view line) {
  auto c = line.find(':');
  std::string_view v = c == std::string_view::npos ? std::string_view() : line.substr(c + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string quote(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

Target Target::make(std::string host, uint16_t port) {
  Target t;
  t.port = port;
  std::error_code ec;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto a = asio::ip::make_address(h, ec);
  if (!ec) {
    t.ip = a;
    t.host = a.to_string();
  } else {
    t.host = lower(host);
    if (!t.host.empty() && t.host.back() == '.') t.host.pop_back();
  }
  return t;
}

Target Target::from_ip(const asio::ip::address& a, uint16_t port) {
  Target t;
  t.port = port;
  t.ip = a;
  if (a.is_v4()) {
    // Dotted decimal as inet_ntop writes it; the library's way goes through snprintf.
    auto b = a.to_v4().to_bytes();
    char buf[16];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      unsigned v = b[i];
      if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
      if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
      if (i < 3) *p++ = '.';
    }
    t.host.assign(buf, p);
  } else {
    t.host = a.to_string();
  }
  return t;
}

std::string Target::to_string() const {
  if (ip && ip->is_v6()) return cat('[', host, "]:", port);
  return cat(host, ':', port);
}

std::optional<Target> parse_host_port(std::string_view s, uint16_t default_port) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    auto e = s.find(']');
    if (e == std::string_view::npos) return std::nullopt;
    host = s.substr(1, e - 1);
    auto rest = s.substr(e + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto c = s.rfind(':');
    if (c != std::string_view::npos && s.find(':') == c) {
      host = s.substr(0, c);
      port = s.substr(c + 1);
    } else {
      host = s;
    }
  }
  if (host.empty()) return std::nullopt;
  unsigned p = default_port;
  if (!port.empty()) {
    auto r = std::from_chars(port.data(), port.data() + port.size(), p);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
  }
  if (p == 0) return std::nullopt;
  Target t = Target::make(std::string(host), static_cast<uint16_t>(p));
  if (t.is_domain() && t.host.size() > kMaxDomainLength) return std::nullopt;
  return t;
}

void check_json_depth(std::string_view text) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) throw ConfigError(cat("nested deeper than ", kMaxJsonDepth, " levels at byte ", i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

json parse_config_text(const std::string& text) {
  check_json_depth(text);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    throw ConfigError(e.what());
  }
}

std::string read_regular_file(const std::string& path, size_t limit) {
  // Non-blocking, so that opening a FIFO nobody writes to does not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw ConfigError(cat("open ", path, ": ", lower(std::strerror(errno))));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ConfigError(cat("open ", path, ": ", lower(std::strerror(errno))));
  if (!S_ISREG(st.st_mode)) throw ConfigError(cat("open ", path, ": not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > limit)
    throw ConfigError(cat("open ", path, ": larger than ", limit, " bytes"));
  std::string out;
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // One byte more than the size, so a file that grows while read is noticed.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ConfigError(cat("read ", path, ": ", lower(std::strerror(errno))));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > limit) throw ConfigError(cat("open ", path, ": larger than ", limit, " bytes"));
    if (got == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
  }
  out.resize(got);
  return out;
}

std::chrono::milliseconds parse_duration(const json& v, std::chrono::milliseconds fallback) {
  if (v.is_null()) return fallback;
  if (v.is_number_integer()) return std::chrono::seconds(v.get<int64_t>());
  if (!v.is_string()) throw ConfigError(cat("invalid duration ", v.dump()));
  std::string s = v.get<std::string>();
  if (s.empty()) return fallback;
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    if (j == i) throw ConfigError(cat("invalid duration ", quote(s)));
    double n = std::stod(s.substr(i, j - i));
    size_t k = j;
    while (k < s.size() && std::isalpha(static_cast<unsigned char>(s[k]))) ++k;
    std::string unit = s.substr(j, k - j);
    double mul;
    if (unit == "ms") mul = 1;
    else if (unit == "s") mul = 1000;
    else if (unit == "m") mul = 60000;
    else if (unit == "h") mul = 3600000;
    else if (unit == "us" || unit == "µs") mul = 0.001;
    else if (unit == "ns") mul = 0.000001;
    else throw ConfigError(cat("invalid duration ", quote(s)));
    total += n * mul;
    i = k;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(total));
}

std::vector<std::string> string_list(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
      else if (e.is_number_integer()) out.push_back(std::to_string(e.get<int64_t>()));
      else throw ConfigError(cat(key, ": expected text, got ", e.dump()));
    }
  } else if (it->is_number_integer()) {
    out.push_back(std::to_string(it->get<int64_t>()));
  } else {
    throw ConfigError(cat(key, ": expected text or list, got ", it->dump()));
  }
  return out;
}

std::string get_string(const json& obj, const char* key, const std::string& where, bool required,
                       const std::string& fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw ConfigError(cat(where, ": missing ", key));
    return fallback;
  }
  if (!it->is_string()) throw ConfigError(cat(where, ": ", key, " must be text"));
  if (required && it->get_ref<const std::string&>().empty()) throw ConfigError(cat(where, ": missing ", key));
  return it->get<std::string>();
}

uint16_t get_port(const json& obj, const char* key, const std::string& where, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw ConfigError(cat(where, ": missing ", key));
    return 0;
  }
  if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 65535)
    throw ConfigError(cat(where, ": ", key, " must be a port number"));
  if (required && it->get<int64_t>() == 0) throw ConfigError(cat(where, ": missing ", key));
  return static_cast<uint16_t>(it->get<int64_t>());
}

bool get_bool(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

bool Cidr::contains(const asio::ip::address& a0) const {
  asio::ip::address a = a0;
  if (a.is_v6() && a.to_v6().is_v4_mapped() && net.is_v4())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4() != net.is_v4()) return false;
  if (a.is_v4()) {
    uint32_t x = a.to_v4().to_uint(), y = net.to_v4().to_uint();
    uint32_t mask = bits == 0 ? 0 : (~uint32_t(0)) << (32 - bits);
    return (x & mask) == (y & mask);
  }
  auto x = a.to_v6().to_bytes(), y = net.to_v6().to_bytes();
  unsigned b = bits;
  for (size_t i = 0; i < 16 && b > 0; ++i) {
    unsigned take = b >= 8 ? 8 : b;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    b -= take;
  }
  return true;
}

std::optional<Cidr> Cidr::parse(std::string_view s) {
  auto slash = s.find('/');
  std::error_code ec;
  Cidr c;
  c.net = asio::ip::make_address(std::string(s.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned maxb = c.net.is_v4() ? 32 : 128;
  c.bits = maxb;
  if (slash != std::string_view::npos) {
    auto b = s.substr(slash + 1);
    auto r = std::from_chars(b.data(), b.data() + b.size(), c.bits);
    if (r.ec != std::errc() || r.ptr != b.data() + b.size() || c.bits > maxb) return std::nullopt;
  }
  return c;
}

bool is_private_ip(const asio::ip::address& a0) {
  static const std::vector<Cidr> nets = [] {
    std::vector<Cidr> v;
    for (auto s :
         {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",
          "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
          "224.0.0.0/3", "::/127", "fc00::/7", "fe80::/10", "ff00::/8", "2001:db8::/32"})
      v.push_back(*Cidr::parse(s));
    return v;
  }();
  for (auto& n : nets)
    if (n.contains(a0)) return true;
  return false;
}

int64_t now_ms() {
  using namespace std::chrono;
  static const auto start = steady_clock::now();
  return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

int64_t unix_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace zc
