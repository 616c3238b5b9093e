// Checks that turn a misconfigured provider entry into a precise message
// before anything goes on the network. Pure functions: nothing here repairs
// or rewrites a value. Every failure is `InvalidProvider` with the message as
// its detail.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "api/providers/shared.hpp"
#include "error/auth_error.hpp"

namespace api::providers {

inline constexpr std::size_t kMaxProviderIdBytes = 64;

// Load-time checks of one provider, run by the registry; the first failing
// rule wins.
std::expected<void, error::AuthError> validate_provider(const AuthProvider& provider,
                                                        std::span<const std::string> issuer_allowlist);

// Login-time checks, run when the user picks a provider: disabled, example
// client_id, example client_secret (never echoed), tenant GUID as client_id.
std::expected<void, error::AuthError> validate_for_login(const AuthProvider& provider);

// Parses and vets a URL the client will contact: absolute, https, a host, no
// credentials, no fragment (not even a bare trailing "#").
std::expected<boost::urls::url, error::AuthError> validate_remote_endpoint(std::string_view text);

// True exactly when the scheme is https (any letter case).
bool is_acceptable_endpoint(boost::urls::url_view url);

// Host allowlist: an empty list permits every host; an entry (trimmed, any
// letter case) admits its own host and its sub-domains. Ports and schemes
// play no part.
bool is_permitted_issuer(boost::urls::url_view url, std::span<const std::string> issuer_allowlist);

// Example values never replaced: "your_", "your-", "placeholder", "changeme",
// "change_me" in any letter case, or a value wrapped in < >.
bool looks_like_placeholder(std::string_view value);

// 8-4-4-4-12 hexadecimal digits, no braces.
bool is_guid(std::string_view text);

// A GUID client_id that equals (ignoring ASCII case) a path segment of the
// issuer: the tenant ID pasted where the client ID belongs.
bool client_id_is_issuer_segment(std::string_view client_id, const std::optional<std::string>& issuer);

// Parses an absolute URL the way a browser would accept it: characters a URL
// may not carry in its path, query or fragment (such as "{", "}", spaces,
// non-ASCII) are percent-encoded first. nullopt when it is still no URL.
std::optional<boost::urls::url> parse_absolute_url(std::string_view text);

// The path split on "/" after its leading "/", as percent-encoded text; an
// empty path counts as "/", giving one empty segment.
std::vector<std::string> path_segments(boost::urls::url_view url);

}  // namespace api::providers
