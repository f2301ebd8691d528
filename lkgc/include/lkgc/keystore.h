#pragma once
// The local key: 32 raw bytes in "lkgc.key" in the data directory, mode 0600.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "lkgc/crypto.h"
#include "lkgc/result.h"

namespace lkgc {

inline constexpr std::string_view kKeyFileName = "lkgc.key";

struct KeyError {
  enum class Kind { Io, WrongLength };
  Kind kind;
  std::error_code io{};    // Io
  std::size_t length = 0;  // WrongLength: length of the stored file

  // "io: {}" with the OS error text, or "stored key has wrong length {}".
  std::string to_string() const;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual Result<Key, KeyError> load_or_create() = 0;
  virtual Result<void, KeyError> destroy() = 0;
  virtual std::string_view backend_name() const = 0;
};

// Keeps the key in one file and nothing in memory: every load_or_create reads
// the file again.
class FileKey final : public KeyProvider {
 public:
  explicit FileKey(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Reads the key; when the file is absent, creates it so that a crash or a
  // concurrent first caller can never leave a partial or a second key: the new
  // key goes to a private 0600 temporary that is linked into place only if no
  // key file exists yet, and the file in place is then read back.
  Result<Key, KeyError> load_or_create() override;
  Result<void, KeyError> destroy() override;
  std::string_view backend_name() const override { return "file-0600"; }

 private:
  std::filesystem::path path_;
};

// A FileKey for dir/"lkgc.key"; touches no file.
std::unique_ptr<KeyProvider> platform_default_key(const std::filesystem::path& dir);

}  // namespace lkgc
