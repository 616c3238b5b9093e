/*
 * Turns a session's end-session endpoint into a sign-out URL only when it parses as an absolute
 * https URI with an authority, returning the endpoint's own text unchanged.
 */
#include "api/auth/logout.hpp"

#include <boost/url/parse.hpp>

namespace api::auth::logout {

std::optional<std::string> provider_sign_out_url(const Session& session) {
  if (!session.end_session_endpoint) return std::nullopt;
  const auto url = boost::urls::parse_absolute_uri(*session.end_session_endpoint);
  if (!url || url->scheme() != "https" || !url->has_authority()) return std::nullopt;
  return std::string(url->buffer());
}

}  // namespace api::auth::logout
