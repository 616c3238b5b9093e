// The stored session: saved at every commit, read once at start-up.
#pragma once

#include <expected>
#include <optional>

#include "api/auth/shared.hpp"
#include "error/auth_error.hpp"
#include "infra/keystore.hpp"

namespace api::auth::session {

// `to_stored`, then save it; a session without a refresh token is not kept
// (the stored entry is deleted instead).
infra::rt::Task<std::expected<void, error::AuthError>> save(infra::keystore::CredentialStore& store,
                                                            const Session& session);

// The stored session when there is a usable one; an unreadable, foreign or
// incomplete record is deleted and reads as nothing. Store errors are returned.
infra::rt::Task<std::expected<std::optional<StoredSession>, error::AuthError>> load(
    infra::keystore::CredentialStore& store);

}  // namespace api::auth::session
