#include "lkgc/redact.h"

#include <array>

namespace lkgc {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_token_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_'; }
bool is_token_terminator(char c) { return c == '\n' || c == ' ' || c == '"' || c == '\'' || c == '/' || c == '?'; }
bool is_key_separator(char c) { return c == '\t' || c == ' ' || c == '"' || c == '\'' || c == ':' || c == '='; }
bool is_value_terminator(char c) {
  return c == '\n' || c == ' ' || c == '"' || c == '&' || c == '\'' || c == ',' || c == ';' || c == '}';
}

constexpr std::array<std::string_view, 11> kSensitiveKeys = {
    "refresh_token", "access_token", "private_key", "public_key",    "short_id", "password",
    "secret",        "token",        "uuid",        "authorization", "bearer"};

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes), so
// that "copy one character" never splits a multi-byte character.
std::size_t char_len(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

void copy_char(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t n = std::min(char_len(static_cast<unsigned char>(s[i])), s.size() - i);
  out.append(s.substr(i, n));
  i += n;
}

bool uuid_at(std::string_view s, std::size_t i) {
  if (s.size() - i < 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    char c = s[i + k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

std::string pass_uuid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (uuid_at(s, i)) {
      out += "[uuid]";
      i += 36;
    } else {
      copy_char(s, i, out);
    }
  }
  return out;
}

std::string pass_jwt(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    std::size_t at = s.find("eyJ", i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    out.append(s.substr(i, at - i));
    std::size_t end = at;
    std::size_t dots = 0;
    while (end < s.size() && (is_token_char(s[end]) || s[end] == '.')) {
      if (s[end] == '.') ++dots;
      ++end;
    }
    if (end - at >= 21 && dots == 2) {
      out += "[jwt]";
    } else {
      out.append(s.substr(at, end - at));
    }
    i = end;
  }
}

std::string pass_sub(std::string_view s) {
  static constexpr std::string_view kSub = "/sub/";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (;;) {
    std::size_t at = s.find(kSub, i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      return out;
    }
    std::size_t start = at + kSub.size();
    out.append(s.substr(i, start - i));
    std::size_t end = start;
    while (end < s.size() && !is_token_terminator(s[end])) ++end;
    if (end > start) out += "[token]";
    i = end;
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string pass_keys(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = ascii_lower(c);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    for (std::string_view name : kSensitiveKeys) {
      if (lower.compare(i, name.size(), name) != 0) continue;
      std::size_t sep_end = i + name.size();
      while (sep_end < s.size() && is_key_separator(s[sep_end])) ++sep_end;
      if (sep_end == i + name.size() || sep_end >= s.size()) continue;
      char first = s[sep_end];
      if (first == '\n' || first == ',' || first == '}') continue;
      out.append(s.substr(i, sep_end - i));
      std::size_t value_end = sep_end;
      while (value_end < s.size() && !is_value_terminator(s[value_end])) ++value_end;
      if (value_end > sep_end) out += "[redacted]";
      i = value_end;
      matched = true;
      break;
    }
    if (!matched) copy_char(s, i, out);
  }
  return out;
}

std::string pass_b64(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_token_char(s[i])) {
      copy_char(s, i, out);
      continue;
    }
    std::size_t end = i;
    while (end < s.size() && is_token_char(s[end])) ++end;
    if (end - i >= 40) {
      out += "[b64]";
    } else {
      out.append(s.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string s = pass_uuid(text);
  s = pass_jwt(s);
  s = pass_sub(s);
  s = pass_keys(s);
  return pass_b64(s);
}

}  // namespace lkgc
