/*
 * Saves and restores the signed-in session as one JSON text in a credential store. `save` turns
 * the session into its stored form with `to_stored`; when that yields nothing, it deletes the
 * stored entry instead. `load` parses the text and deletes any record that cannot be parsed, has a
 * version other than 1, or lacks a provider id or refresh token. A bad record therefore reads as
 * no session rather than failing on every start.
 */
#include "api/auth/session.hpp"

#include "infra/log.hpp"

namespace api::auth::session {
namespace {
constexpr infra::log::Target kLog{"tollgate::api::auth::session"};
using error::AuthError;
}  // namespace

infra::rt::Task<std::expected<void, AuthError>> save(infra::keystore::CredentialStore& store, const Session& session) {
  const std::optional<StoredSession> stored = session.to_stored();
  if (!stored) {
    kLog.debug("session has no refresh token; not persisting");
    // The outcome of the removal is discarded: the save still reports success, because this
    // session was never meant to be kept.
    auto removed = co_await store.remove();
    (void)removed;
    co_return std::expected<void, AuthError>();
  }
  std::string text;
  try {
    text = stored->to_json();
  } catch (const std::exception& e) {
    co_return std::unexpected(AuthError::credential_store_unavailable(std::string("serialize failed: ") + e.what()));
  }
  auto saved = co_await store.save(std::move(text));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  kLog.info("auth.session_created");
  co_return std::expected<void, AuthError>();
}

infra::rt::Task<std::expected<std::optional<StoredSession>, AuthError>> load(infra::keystore::CredentialStore& store) {
  auto text = co_await store.load();
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A store that holds no text means no session, not an error.
  if (!*text) co_return std::optional<StoredSession>();
  auto parsed = StoredSession::from_json(**text);
  std::optional<StoredSession> usable;
  if (!parsed) {
    kLog.warn("stored session could not be parsed, discarding: " + parsed.error());
  } else if (parsed->version != 1) {
    kLog.warn("stored session has an unrecognised version, discarding", {{"version", parsed->version}});
  } else if (parsed->provider_id.empty() || parsed->refresh_token.empty()) {
    kLog.warn("stored session is incomplete, discarding");
  } else {
    usable = std::move(*parsed);
  }
  // Only a discarded record is removed, so a store error or an empty store never triggers a
  // delete.
  if (!usable) {
    auto removed = co_await store.remove();
    (void)removed;
  }
  co_return usable;
}

}  // namespace api::auth::session
