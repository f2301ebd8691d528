#include "net/url.h"

#include "base/text.h"

namespace zorv::net::url {

namespace {

const char* kHex = "0123456789ABCDEF";

bool in_path_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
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

bool is_single_dot(std::string_view seg) {
  return seg == "." || text::to_lower_ascii(seg) == "%2e";
}
bool is_double_dot(std::string_view seg) {
  auto l = text::to_lower_ascii(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%' || c == 0x7F;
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
  std::string decoded_host = percent_decode(host);
  if (decoded_host.front() != '[') {
    for (unsigned char c : decoded_host)
      if (forbidden_host_char(c)) return std::nullopt;
  }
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
  out.host = text::to_lower_ascii(decoded_host);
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
    std::string_view seg = path_part.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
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
