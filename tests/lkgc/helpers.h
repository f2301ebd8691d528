#pragma once
// Shared fixtures of the lkgc tests: a private temp directory, file helpers
// and a runner for the independent Python reference.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lkgc/crypto.h"

namespace lkgc::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lkgc-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void write_text(const fs::path& p, std::string_view s) { write_bytes(p, Bytes(s.begin(), s.end())); }

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Key fixed_key(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct ReferenceAnswer {
  int status = -1;  // 0 when the reference carried the request out
  std::string out;  // its standard output without the trailing newline
};

// Runs the independent reference once for a whole table of requests, each the
// argument list of one of its commands, and answers them in order. One
// interpreter start per table, not per case: a start costs far more than the
// digests. The interpreter is the one the build found (the system's python3).
// When the reference cannot run at all, every answer keeps status -1.
inline std::vector<ReferenceAnswer> run_reference(const std::vector<std::vector<std::string>>& requests) {
  std::vector<ReferenceAnswer> answers(requests.size());
  TempDir dir;
  const fs::path request_file = dir / "requests.json";
  write_text(request_file, nlohmann::json(requests).dump());
  const std::string cmd = "timeout 30 " + shell_quote(LKGC_TEST_PYTHON) + " " +
                          shell_quote(LKGC_TEST_PY_DIR "/independent.py") + " batch " +
                          shell_quote(request_file.string()) + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return answers;
  const auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array() || parsed.size() != requests.size()) return answers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    answers[i].status = parsed[i].value("status", -1);
    std::string text = parsed[i].value("out", "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    answers[i].out = std::move(text);
  }
  return answers;
}

inline std::string key_hex(const Key& k) { return to_hex(k); }

inline unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

}  // namespace lkgc::test
