#include "updater/semver.h"

namespace zorv::updater {

bool SemVer::parse(std::string_view text, SemVer& out) {
  SemVer v;
  std::string_view rest = text;
  auto take_num = [&](int& dst) {
    if (rest.empty() || rest.front() < '0' || rest.front() > '9') return false;
    if (rest.front() == '0' && rest.size() > 1 && rest[1] >= '0' && rest[1] <= '9') return false;
    long n = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      n = n * 10 + (rest.front() - '0');
      if (n > 1'000'000'000) return false;
      rest.remove_prefix(1);
    }
    dst = static_cast<int>(n);
    return true;
  };
  if (!take_num(v.major) || rest.empty() || rest.front() != '.') return false;
  rest.remove_prefix(1);
  if (!take_num(v.minor) || rest.empty() || rest.front() != '.') return false;
  rest.remove_prefix(1);
  if (!take_num(v.patch)) return false;
  if (!rest.empty() && rest.front() == '-') {
    auto end = rest.find('+');
    v.pre = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    if (v.pre.empty()) return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (!rest.empty() && rest.front() == '+') {
    v.build = std::string(rest.substr(1));
    if (v.build.empty()) return false;
    rest = {};
  }
  if (!rest.empty()) return false;
  out = v;
  return true;
}

}  // namespace zorv::updater
