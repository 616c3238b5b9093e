/*
 * Every file operation goes through one directory descriptor, opened once and then used with the
 * *at calls and O_NOFOLLOW or AT_SYMLINK_NOFOLLOW, so names resolve only inside that directory and
 * a link in it counts as itself. open_checked adds path, owner and permission checks for the
 * elevated helper, while open takes the directory as it is. publish writes a fresh temporary file
 * and renames it over the target; publish_status reaches it by opening the directory for each
 * call. StagingDir owns its descriptor and is move-only, and a moved-from object holds -1.
 */
#include "vpn/embedded/staging.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "infra/crypto.hpp"

namespace vpn::embedded {

namespace fs = std::filesystem;

namespace {

// errno must be read right after the failing call, before anything else can change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string os_text(int err) { return std::strerror(err); }

// The directory with no symbolic link anywhere in its path. openat2 does
// that in the kernel; without it, only the last component is checked.
int open_no_links(const fs::path& dir) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how);
  // Kernels without openat2 fail the syscall with ENOSYS, and only then is the plain open used;
  // any other failure, ELOOP for a link included, is returned with errno set.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Drops the last extension: "tunnel.state" gives "tunnel". A name with no dot, or whose only dot
// leads as in ".hidden", stays whole.
std::string stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// Loops because write may take only part of the text; EINTR retries, and a zero-byte write counts
// as failure so the loop cannot spin.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Eight random bytes at two hex digits each give the 16 digits used in temporary names.
std::string random_hex16() {
  std::array<std::uint8_t, 8> bytes{};
  infra::crypto::random_bytes(bytes);
  return infra::crypto::hex(bytes);
}

fs::path directory_of(const fs::path& staged) {
  fs::path parent = staged.parent_path();
  return parent.empty() ? fs::path("/tmp") : parent;
}

std::expected<StagingDir, std::string> StagingDir::open_checked(const fs::path& dir, std::optional<uid_t> requester) {
  if (!dir.is_absolute()) return std::unexpected("the staging directory " + dir.string() + " is not an absolute path");
  int fd = open_no_links(dir);
  if (fd < 0) {
    // Saved at once, since building the message strings may change errno.
    int err = errno;
    if (err == ELOOP) return std::unexpected("the staging directory " + dir.string() + " passes through a link");
    return std::unexpected("cannot open the staging directory " + dir.string() + ": " + os_text(err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected("the staging directory " + dir.string() + " is not a directory");
  }
  // Without a requester, only a root-owned directory passes.
  bool owner_ok = st.st_uid == 0 || (requester && st.st_uid == *requester);
  if (!owner_ok) {
    ::close(fd);
    return std::unexpected("the staging directory " + dir.string() + " belongs to another user");
  }
  // Group or other write permission would let another user add or swap entries in the directory.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return std::unexpected("the staging directory " + dir.string() + " is writable by other users");
  }
  // The StagingDir now owns and closes the descriptor; each refusal above closes it before
  // returning.
  return StagingDir(fd, dir);
}

std::expected<StagingDir, std::error_code> StagingDir::open(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return StagingDir(fd, dir);
}

// Setting other.fd_ to -1 keeps the moved-from destructor from closing the descriptor now owned
// here.
StagingDir::StagingDir(StagingDir&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

StagingDir& StagingDir::operator=(StagingDir&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed here, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

StagingDir::~StagingDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool StagingDir::exists(std::string_view name) const {
  struct stat st{};
  // A dangling link still counts as existing, since the link itself is examined.
  return ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool StagingDir::is_file(std::string_view name) const {
  struct stat st{};
  return ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::uintmax_t, std::error_code> StagingDir::size(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return static_cast<std::uintmax_t>(st.st_size);
}

// Type and size are checked on the opened descriptor, so they describe the file actually read
// rather than whatever the name points to later.
std::expected<std::string, std::error_code> StagingDir::read(std::string_view name, std::size_t limit) const {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // The reported size rejects a file already too big; the loop checks again because the file can
  // grow while it is read, e.g. one that reaches 65537 bytes against a 65536 limit fails there.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string text;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
  }
  ::close(fd);
  return text;
}

std::expected<void, std::error_code> StagingDir::publish(std::string_view name, std::string_view text, bool durable,
                                                         std::optional<std::string_view> temp_prefix) const {
  // For "tunnel.state" with no prefix the temporary is "tunnel.{16 hex}.tmp".
  std::string temp = (temp_prefix ? std::string(*temp_prefix) : stem_of(name) + ".") + random_hex16() + ".tmp";
  std::error_code error;
  // O_EXCL fails if the name already exists, so nothing planted under it is written through; on
  // this failure nothing was created and nothing needs removing.
  int fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  // Only the first failure is kept; later steps are skipped, but the descriptor is still closed.
  if (!write_all(fd, text)) error = last_error();
  if (!error && durable && ::fsync(fd) != 0) error = last_error();
  // close can report a delayed write error, so its result counts too.
  if (::close(fd) != 0 && !error) error = last_error();
  // The rename runs only after every write step succeeded, so a failed write never replaces the
  // old file.
  if (!error && ::renameat(fd_, temp.c_str(), fd_, std::string(name).c_str()) != 0) error = last_error();
  ::unlinkat(fd_, temp.c_str(), 0);  // fails quietly once renamed
  if (error) return std::unexpected(error);
  return {};
}

std::expected<void, std::error_code> StagingDir::remove(std::string_view name) const {
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

// The descriptor comes back with O_NONBLOCK still set and belongs to the caller, who must close
// it.
std::expected<int, std::error_code> StagingDir::open_file(std::string_view name) const {
  int fd = ::openat(fd_, std::string(name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  return fd;
}

std::expected<void, std::error_code> publish_status(const fs::path& file, std::string_view text) {
  // Each call opens and closes its own handle, without open_checked's checks; a bare file name
  // stages into "/tmp".
  auto dir = StagingDir::open(directory_of(file));
  if (!dir) return std::unexpected(dir.error());
  return dir->publish(file.filename().string(), text);
}

}  // namespace vpn::embedded
