// Small shared pieces of the core: error type, text helpers, addresses, durations.
#pragma once
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zc {

using json = nlohmann::json;

// A configuration the core cannot run; the text is what "check" and "run" print.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failure while carrying one connection (handshake refused, bad peer data...).
struct ProxyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace text_detail {
template <typename T>
constexpr bool is_text = std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;
inline std::string_view text_of(std::string_view s) { return s; }
inline std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view(); }
inline std::string_view text_of(const char& c) { return {&c, 1}; }
}  // namespace text_detail

template <typename... A>
std::string cat(const A&... a) {
  // Text alone (request heads, prefixes) is joined directly: a stream costs more to set up
  // than the whole join, on every connection.
  if constexpr ((text_detail::is_text<A> && ...)) {
    std::string out;
    out.reserve((text_detail::text_of(a).size() + ... + 0));
    (out.append(text_detail::text_of(a)), ...);
    return out;
  } else {
    std::ostringstream os;
    (os << ... << a);
    return os.str();
  }
}

std::string lower(std::string_view s);
bool ends_with(std::string_view s, std::string_view suffix);
std::string quote(std::string_view s);  // JSON-style quoted text for messages

// The header lines of an HTTP/1 head: every line after the start line up to
// the empty line, without line ends.
std::vector<std::string> header_lines(const std::string& head);
// The value of a "Name: value" line, blanks and tabs around it removed.
std::string header_value(std::string_view line);

// Where a connection goes: a host name or an IP literal, and a port.
struct Target {
  std::string host;  // domain, or the literal as text
  uint16_t port = 0;
  std::optional<asio::ip::address> ip;  // set when host is an IP literal (or resolved)
  bool line_server = false;             // a line's own server, or override_address (see local_servers.hpp)

  static Target make(std::string host, uint16_t port);
  // The same as make(a.to_string(), port), without the trip through text and back.
  static Target from_ip(const asio::ip::address& a, uint16_t port);
  bool is_domain() const { return !ip.has_value(); }
  std::string to_string() const;  // host:port, IPv6 in brackets
};

// The longest name DNS can carry. Longer "names" only ever come from hostile clients,
// and the rule matchers (std::regex recurses per character) must never see them.
constexpr size_t kMaxDomainLength = 255;

// Parses "host:port", "[v6]:port"; nullopt on a malformed text or an overlong name.
std::optional<Target> parse_host_port(std::string_view s, uint16_t default_port = 0);

// Go-style durations as the configuration dialect writes them: "300ms", "3m", "1h30m", "10s".
std::chrono::milliseconds parse_duration(const json& v, std::chrono::milliseconds fallback);

// The configuration's text as JSON. Every decoding fault, a number beyond the
// range of a double ("1e400") as much as a syntax error, is a ConfigError.
json parse_config_text(const std::string& text);

// The whole content of the regular file at `path`, of at most `limit` bytes. A
// device (/dev/zero), FIFO or directory, or a larger file, throws ConfigError
// "open PATH: reason" instead of reading forever or without bound.
std::string read_regular_file(const std::string& path, size_t limit);
// Certificate files (tls.certificate_path): a system bundle is about 200 KiB.
inline constexpr size_t kMaxCertificateFileBytes = 4u << 20;
// The configuration file itself.
inline constexpr size_t kMaxConfigFileBytes = 64u << 20;

// Documents nest at most this deep. The parser itself does not recurse, but copying or
// comparing a parsed document does, one stack frame per level: a 100,000-deep one would
// overflow the stack. Deep enough for every rule the core accepts (logical rules nest
// kMaxRuleDepth deep, two levels each).
inline constexpr size_t kMaxJsonDepth = 512;
// Throws ConfigError when `text` opens more than kMaxJsonDepth arrays and objects at once.
void check_json_depth(std::string_view text);

// Reads a member that may be one value or a list of values ("listable" members).
std::vector<std::string> string_list(const json& obj, const char* key);

// Strict typed member readers used by the configuration parsers; they throw ConfigError
// naming `where` and the member.
std::string get_string(const json& obj, const char* key, const std::string& where, bool required = false,
                       const std::string& fallback = "");
uint16_t get_port(const json& obj, const char* key, const std::string& where, bool required = false);
bool get_bool(const json& obj, const char* key, bool fallback = false);

bool is_private_ip(const asio::ip::address& a);

struct Cidr {
  asio::ip::address net;
  unsigned bits = 0;
  bool contains(const asio::ip::address& a) const;
  static std::optional<Cidr> parse(std::string_view s);
};

// Milliseconds since the process started, from a monotonic clock.
int64_t now_ms();
int64_t unix_now();

}  // namespace zc
