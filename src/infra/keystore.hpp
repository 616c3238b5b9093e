// The session's place in the operating system's credential store: entries
// addressed by (service "tollgate", account name) whose values are bytes.
// A value longer than one entry (2560 bytes) is split into numbered parts
// "{account}#1" ... "#n" and the base entry holds the marker "chunked:{n}".
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/auth_error.hpp"
#include "infra/runtime.hpp"

namespace infra::keystore {

inline constexpr std::string_view kService = "tollgate";
inline constexpr std::string_view kSessionAccount = "active-session";
inline constexpr std::size_t kChunkSize = 2560;
inline constexpr std::size_t kMaxParts = 64;

// The platform's accessor. Errors are the platform's own text; a missing
// entry is not an error (nullopt on read, success on remove).
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::expected<std::optional<std::string>, std::string> read(const std::string& account) = 0;
  virtual std::expected<void, std::string> write(const std::string& account, std::string_view bytes) = 0;
  virtual std::expected<void, std::string> remove(const std::string& account) = 0;
};

// The Secret Service (libsecret) on Linux.
std::shared_ptr<SecretBackend> system_backend();

// Entries in memory, for a machine without a credential store in tests.
class MemoryBackend : public SecretBackend {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& account) override;
  std::expected<void, std::string> write(const std::string& account, std::string_view bytes) override;
  std::expected<void, std::string> remove(const std::string& account) override;
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

// The part count of a marker value: valid UTF-8, "chunked:" then an
// unsigned decimal (one leading "+" tolerated) from 2 to 64; else nullopt.
std::optional<std::size_t> marker_count(std::string_view value);

// Stored bytes as text: UTF-16LE when any byte is zero, else UTF-8.
std::optional<std::string> decode_text(std::string_view bytes);

class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<SecretBackend> backend, std::string account = std::string(kSessionAccount))
      : backend_(std::move(backend)), account_(std::move(account)) {}

  // Blocking forms (call them on the blocking pool).
  std::expected<void, error::AuthError> save_blocking(std::string_view bytes);
  std::expected<std::optional<std::string>, error::AuthError> load_blocking();
  std::expected<void, error::AuthError> delete_blocking();
  std::expected<std::size_t, error::AuthError> part_count();

  // The same on the runtime's blocking pool (the job holds its own copy of
  // the store, so an abandoned wait leaves nothing dangling); a job that fails or is dropped
  // gives "storage task failed: {error}".
  rt::Task<std::expected<void, error::AuthError>> save(std::string bytes);
  rt::Task<std::expected<std::optional<std::string>, error::AuthError>> load();
  rt::Task<std::expected<void, error::AuthError>> remove();

  const std::string& account() const { return account_; }

 private:
  std::string part_name(std::size_t i) const { return account_ + "#" + std::to_string(i); }
  std::expected<void, error::AuthError> remove_parts(std::size_t from, std::size_t to);

  std::shared_ptr<SecretBackend> backend_;
  std::string account_;
};

}  // namespace infra::keystore
