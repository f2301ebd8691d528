#include "net/url.h"

#include <idn2.h>

#include <cstdint>
#include <cstdlib>

#include "base/text.h"

namespace zorv::net::url {

namespace {

const char* kHex = "0123456789ABCDEF";

bool in_path_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
         c == '}';
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hexval(s[i + 1]), b = hexval(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || text::to_lower_ascii(seg) == "%2e"; }
bool is_double_dot(std::string_view seg) {
  auto l = text::to_lower_ascii(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The IPv4 number parser: "0x" hex, a leading "0" octal, else decimal; an
// empty rest after the prefix is 0.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hexval(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too large either way; keep it from wrapping
  }
  return v;
}

// A host whose last label is a number is an IPv4 address or nothing.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  if (nums.back() >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// The IPv6 parser and its serialisation (the longest run of zero pieces,
// two or more, becomes "::"). `s` is what stands between the brackets.
std::optional<std::string> parse_ipv6(std::string_view s) {
  uint16_t a[8] = {};
  int piece = 0;
  int compress = -1;
  size_t i = 0;
  if (i < s.size() && s[i] == ':') {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < s.size()) {
    if (piece == 8) return std::nullopt;
    if (s[i] == ':') {
      if (compress >= 0) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t len = 0;
    while (len < 4 && i < s.size() && hexval(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexval(s[i]));
      ++i, ++len;
    }
    if (i < s.size() && s[i] == '.') {
      if (len == 0 || piece > 6) return std::nullopt;
      i -= len;
      int seen = 0;
      while (i < s.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (s[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          int n = s[i] - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (i >= s.size()) return std::nullopt;
    } else if (i < s.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && a[j] == 0) ++j;
    if (j - k > best_len) best = k, best_len = j - k;
    k = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static const char* hx = "0123456789abcdef";
    std::string h;
    unsigned v = a[k];
    do {
      h.insert(h.begin(), hx[v & 15]);
      v >>= 4;
    } while (v);
    out += h;
    if (k != 7) out += ":";
  }
  return out + "]";
}

// The host parser of the URL Standard for the special schemes: IPv6 in
// brackets, else percent-decoded, mapped to ASCII (IDNA through libidn2,
// lower case), checked for forbidden code points, and an IPv4 address when it
// ends in a number.
std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = percent_decode(input);
  bool ascii = true;
  for (unsigned char c : domain)
    if (c >= 0x80) ascii = false;
  std::string ascii_domain;
  if (ascii) {
    ascii_domain = text::to_lower_ascii(domain);
  } else {
    char* out = nullptr;
    // UTS 46 non-transitional processing, as the Standard asks.
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !out) return std::nullopt;
    ascii_domain = out;
    idn2_free(out);
    ascii_domain = text::to_lower_ascii(ascii_domain);
  }
  if (ascii_domain.empty()) return std::nullopt;
  for (unsigned char c : ascii_domain)
    if (forbidden_host_char(c)) return std::nullopt;
  if (ends_in_a_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ascii_domain;
}

}  // namespace

std::optional<Parsed> parse_http(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string in;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

  size_t colon = in.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme = text::to_lower_ascii(std::string_view(in).substr(0, colon));
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(in).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  size_t auth_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  auto parsed_host = parse_host(host);
  if (!parsed_host) return std::nullopt;
  if (port.size() > 5) {
    // Leading zeros are allowed; only the value counts.
    size_t nz = port.find_first_not_of('0');
    if (nz != std::string_view::npos && port.size() - nz > 5) return std::nullopt;
  }
  unsigned long pv = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    pv = pv * 10 + static_cast<unsigned long>(c - '0');
    if (pv > 65535) return std::nullopt;
  }

  Parsed out;
  out.scheme = scheme;
  out.host = std::move(*parsed_host);
  size_t q = rest.find_first_of("?#");
  std::string_view path_part = rest.substr(0, q);
  if (q != std::string_view::npos && rest[q] == '?') {
    std::string_view query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
    out.query = std::string(query);
  }
  // Segments, split on "/" and (special schemes) "\".
  std::vector<std::string> segs;
  if (!path_part.empty()) path_part.remove_prefix(1);  // the leading separator
  size_t start = 0;
  bool more = true;
  while (more) {
    size_t sep = path_part.find_first_of("/\\", start);
    std::string_view seg =
        path_part.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    more = sep != std::string_view::npos;
    start = more ? sep + 1 : 0;
    std::string enc;
    for (unsigned char c : seg) {
      if (in_path_set(c)) {
        enc.push_back('%');
        enc.push_back(kHex[c >> 4]);
        enc.push_back(kHex[c & 15]);
      } else {
        enc.push_back(static_cast<char>(c));
      }
    }
    if (is_double_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
      if (!more) segs.emplace_back();
    } else if (is_single_dot(seg)) {
      if (!more) segs.emplace_back();
    } else {
      segs.push_back(std::move(enc));
    }
  }
  for (const auto& s : segs) out.path += "/" + s;
  if (out.path.empty()) out.path.push_back('/');
  return out;
}

bool is_https_with_host(std::string_view input) {
  auto p = parse_http(input);
  return p && p->scheme == "https" && !p->host.empty();
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string name(piece.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      for (auto& c : name)
        if (c == '+') c = ' ';
      for (auto& c : value)
        if (c == '+') c = ' ';
      out.emplace_back(percent_decode(name), percent_decode(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto enc = [](std::string_view s, std::string& out) {
    for (unsigned char c : s) {
      if (c == '*' || c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
          (c >= 'a' && c <= 'z')) {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    enc(pairs[i].first, out);
    out.push_back('=');
    enc(pairs[i].second, out);
  }
  return out;
}

}  // namespace zorv::net::url
