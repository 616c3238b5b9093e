// The provider's sign-out page for a session.
#pragma once

#include <optional>
#include <string>

#include "api/auth/shared.hpp"

namespace api::auth::logout {

// The session's end-session endpoint when it parses as an https URL; no
// query parameters are added.
std::optional<std::string> provider_sign_out_url(const Session& session);

}  // namespace api::auth::logout
