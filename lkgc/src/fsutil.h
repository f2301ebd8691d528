#pragma once
// File helpers shared by the key file and the store (private to the component).
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace lkgc::detail {

enum class ReadResult { Ok, NotFound, Error };

// Reads a whole regular file.
ReadResult read_file(const std::filesystem::path& path, std::vector<std::uint8_t>& out, std::error_code& ec);
// Writes every byte to fd, retrying short writes and EINTR.
std::error_code write_all(int fd, std::span<const std::uint8_t> bytes);
// Creates a directory and its missing ancestors; the ones created here get
// mode 0700 (minus the umask), since they hold the key and the sealed files.
std::error_code create_private_dirs(const std::filesystem::path& dir);
// Best-effort fsync of a directory.
void fsync_dir(const std::filesystem::path& dir);

}  // namespace lkgc::detail
