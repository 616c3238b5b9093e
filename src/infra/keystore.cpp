/*
 * Keeps a session string in a credential backend, splitting values longer than kChunkSize into
 * numbered parts under a "chunked:N" marker stored at the account entry. The *_blocking methods do
 * the backend work, and the save, load and remove tasks run them on the blocking pool through
 * on_blocking_pool. Backend and pool failures become credential_store_unavailable errors.
 * MemoryBackend is a mutex-guarded map backend. Saving writes the parts before the marker and
 * deletes stale parts last; loading follows the marker and decodes the joined bytes as UTF-8 or
 * UTF-16LE text.
 */
#include "infra/keystore.hpp"

#include <charconv>

#include "infra/text.hpp"

namespace infra::keystore {
namespace {

using error::AuthError;

std::unexpected<AuthError> unavailable(std::string detail) {
  return std::unexpected(AuthError::credential_store_unavailable(std::move(detail)));
}

// Runs job on rt::blocking; only a failure of the pool itself becomes unavailable, while the job's
// own expected, value or AuthError, is passed through unchanged.
template <class F>
rt::Task<std::expected<typename std::invoke_result_t<F>::value_type, AuthError>> on_blocking_pool(F job) {
  using Result = std::invoke_result_t<F>;
  auto done = co_await rt::blocking(std::move(job));
  if (!done) co_return unavailable("storage task failed: " + done.error().message);
  Result result = std::move(*done);
  co_return result;
}

}  // namespace

// A missing account is a successful empty optional, not an error.
std::expected<std::optional<std::string>, std::string> MemoryBackend::read(const std::string& account) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(account);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryBackend::write(const std::string& account, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  entries_[account] = std::string(bytes);
  return {};
}

// Removing an absent account succeeds, so deleting parts that are already gone is not an error
// here.
std::expected<void, std::string> MemoryBackend::remove(const std::string& account) {
  std::lock_guard lock(mutex_);
  entries_.erase(account);
  return {};
}

std::map<std::string, std::string> MemoryBackend::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Accepts only "chunked:" followed by digits that fill the rest, optionally after one '+':
// "chunked:3" gives 3, while "chunked:1", "chunked:3x" and "chunked:" give nullopt. Counts below 2
// or above kMaxParts are not markers. The '+' is stripped here because from_chars does not accept
// it.
std::optional<std::size_t> marker_count(std::string_view value) {
  constexpr std::string_view kPrefix = "chunked:";
  if (!text::is_utf8(value) || !value.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = value.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (n < 2 || n > kMaxParts) return std::nullopt;
  return n;
}

// Bytes without any NUL must be UTF-8; bytes with a NUL are read as little-endian UTF-16, so
// "a\0b\0" becomes "ab" and an odd length is refused.
std::optional<std::string> decode_text(std::string_view bytes) {
  if (bytes.find('\0') == std::string_view::npos) {
    if (!text::is_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return text::utf16_to_utf8(units);
}

// A missing entry and a plain, unchunked value both count as zero parts.
std::expected<std::size_t, AuthError> CredentialStore::part_count() {
  auto base = backend_->read(account_);
  if (!base) return unavailable(base.error());
  if (!*base) return 0;
  return marker_count(**base).value_or(0);
}

// Both ends are inclusive; from greater than to, as in remove_parts(1, 0), removes nothing.
std::expected<void, AuthError> CredentialStore::remove_parts(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i <= to; ++i) {
    if (auto removed = backend_->remove(part_name(i)); !removed) return unavailable(removed.error());
  }
  return {};
}

// The old count is read before anything is written, so parts the new value no longer uses can be
// removed at the end.
std::expected<void, AuthError> CredentialStore::save_blocking(std::string_view bytes) {
  auto old_parts = part_count();
  if (!old_parts) return std::unexpected(old_parts.error());
  if (bytes.size() <= kChunkSize) {
    if (auto written = backend_->write(account_, bytes); !written) return unavailable(written.error());
    return remove_parts(1, *old_parts);
  }
  // Ceiling division: bytes filling 2.5 chunks give n = 3, and with 5 old parts, parts 4 and 5 are
  // removed afterwards.
  const std::size_t n = (bytes.size() + kChunkSize - 1) / kChunkSize;
  if (n > kMaxParts) return unavailable("the session is too large for this credential store");
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string_view piece = bytes.substr((i - 1) * kChunkSize, kChunkSize);
    if (auto written = backend_->write(part_name(i), piece); !written) return unavailable(written.error());
  }
  // The marker comes after every part, so a failed part write leaves the previous marker in place.
  if (auto written = backend_->write(account_, "chunked:" + std::to_string(n)); !written) {
    return unavailable(written.error());
  }
  return remove_parts(n + 1, *old_parts);
}

std::expected<std::optional<std::string>, AuthError> CredentialStore::load_blocking() {
  auto base = backend_->read(account_);
  if (!base) return unavailable(base.error());
  if (!*base) return std::optional<std::string>();
  std::string value = std::move(**base);
  // A marker means the value is parts 1..n joined in order; one missing part fails the whole load.
  if (const auto n = marker_count(value)) {
    std::string joined;
    for (std::size_t i = 1; i <= *n; ++i) {
      auto part = backend_->read(part_name(i));
      if (!part) return unavailable(part.error());
      if (!*part) return unavailable("the stored session is incomplete");
      joined += **part;
    }
    value = std::move(joined);
  }
  auto text = decode_text(value);
  if (!text) return unavailable("the stored session is not text");
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, AuthError> CredentialStore::delete_blocking() {
  auto n = part_count();
  if (!n) return std::unexpected(n.error());
  // Parts go before the base entry, so a failure midway leaves the marker for a later delete to
  // count from.
  if (auto parts = remove_parts(1, *n); !parts) return parts;
  if (auto removed = backend_->remove(account_); !removed) return unavailable(removed.error());
  return {};
}

rt::Task<std::expected<void, AuthError>> CredentialStore::save(std::string bytes) {
  // A named job: g++ 12 miscompiles a temporary holding strings inside co_await.
  auto job = [store = *this, bytes = std::move(bytes)]() mutable { return store.save_blocking(bytes); };
  // The job carries its own copy of the store and of the bytes, so it uses nothing from this
  // coroutine's frame.
  auto result = co_await on_blocking_pool(std::move(job));
  co_return result;
}

rt::Task<std::expected<std::optional<std::string>, AuthError>> CredentialStore::load() {
  auto job = [store = *this]() mutable { return store.load_blocking(); };
  auto result = co_await on_blocking_pool(std::move(job));
  co_return result;
}

rt::Task<std::expected<void, AuthError>> CredentialStore::remove() {
  auto job = [store = *this]() mutable { return store.delete_blocking(); };
  auto result = co_await on_blocking_pool(std::move(job));
  co_return result;
}

}  // namespace infra::keystore
