// The staging directory as the helper reaches it: opened once, and every
// file inside reached relative to that handle without following symbolic
// links, so that nothing a user plants in a directory they can write makes
// the elevated helper write, read, delete or hang anywhere else.
//
// Also the atomic status write both processes use for their small files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vpn::embedded {

class StagingDir {
 public:
  // Opens `dir` for the elevated helper: no symbolic link anywhere in the
  // path, a directory owned by root or by `requester`, not writable by group
  // or others. The error names what was refused.
  static std::expected<StagingDir, std::string> open_checked(const std::filesystem::path& dir,
                                                             std::optional<uid_t> requester);
  // Opens `dir` as it is (the window process's own directory).
  static std::expected<StagingDir, std::error_code> open(const std::filesystem::path& dir);

  StagingDir(StagingDir&& other) noexcept;
  StagingDir& operator=(StagingDir&& other) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  // The entry exists (a link counts as itself, never its target).
  bool exists(std::string_view name) const;
  // The entry is a regular file.
  bool is_file(std::string_view name) const;
  // Size of the regular file `name`; an error for anything else.
  std::expected<std::uintmax_t, std::error_code> size(std::string_view name) const;
  // The whole regular file `name`, refused (EFBIG) when over `limit` bytes.
  // A link, a FIFO or a device is refused without blocking.
  std::expected<std::string, std::error_code> read(std::string_view name, std::size_t limit) const;
  // Replaces `name` atomically: a fresh temporary file ("{stem}.{16 hex}.tmp",
  // or "{temp_prefix}{16 hex}.tmp" when given) created exclusively, written,
  // flushed to disk when `durable`, renamed over `name`. The temporary file
  // is always removed afterwards.
  std::expected<void, std::error_code> publish(std::string_view name, std::string_view text,
                                               bool durable = false,
                                               std::optional<std::string_view> temp_prefix = std::nullopt) const;
  // Deletes the entry (never what a link points to).
  std::expected<void, std::error_code> remove(std::string_view name) const;
  // Opens (creating) `name` for reading and writing, never through a link.
  std::expected<int, std::error_code> open_file(std::string_view name) const;

 private:
  StagingDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// 16 random lower-case hexadecimal digits.
std::string random_hex16();

// The directory of a staged profile path: its parent, or "/tmp" without one.
std::filesystem::path directory_of(const std::filesystem::path& staged);

// Atomic status write to `file` (temporary "{stem}.{16 hex}.tmp" beside it,
// then rename). Readers never see a half-written file.
std::expected<void, std::error_code> publish_status(const std::filesystem::path& file, std::string_view text);

}  // namespace vpn::embedded
