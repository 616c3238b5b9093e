/*
 * Establishes a user's identity for plain OAuth 2.0 providers by calling the provider's userinfo
 * endpoint with the access token, and wraps the authorization-code exchange and token refresh
 * around that call. Both exchange_code and refresh post a form through TokenClient::request, then
 * hand the new access token to resolve_identity. resolve_identity fetches and parses the userinfo
 * JSON and passes it to identity_from_userinfo, which maps the configured fields. A TokenSet is
 * built only once the identity resolves, and its expiry is measured from the moment it is built.
 */
#include "api/auth/oauth.hpp"

#include <boost/url/parse.hpp>

#include "api/auth/refresh.hpp"
#include "infra/http.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"

namespace api::auth::oauth {
namespace {

constexpr infra::log::Target kLog{"tollgate::api::auth::oauth"};
using error::AuthError;
using json = nlohmann::json;

// Body limit passed to http.send for userinfo: 1 << 20 is 1,048,576 bytes. An answer beyond it is
// reported through over_limit, which resolve_identity checks.
constexpr std::size_t kMaxUserinfoBody = 1 << 20;

// Every userinfo failure goes through here, so the detail text passes through the redaction
// summarizer before it lands in an identity_unresolved error.
std::unexpected<AuthError> unresolved(std::string_view detail) {
  return std::unexpected(AuthError::identity_unresolved(infra::redact::summarize(detail)));
}

// scheme://host[:port], the port only when it is not the scheme's default.
std::optional<std::string> origin_of(std::string_view text) {
  // Relative text, or a URL without an authority, yields nothing, and the caller then falls back
  // to the provider id. An https URL on port 443 loses its port, while one on port 8443 keeps
  // ":8443".
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url || !url->has_authority()) return std::nullopt;
  std::string out = std::string(url->scheme()) + "://" + std::string(url->encoded_host());
  if (url->has_port()) {
    const std::uint16_t port = url->port_number();
    const bool default_port = (url->scheme() == "https" && port == 443) || (url->scheme() == "http" && port == 80);
    // A URL written with a bare colon reports has_port but has no port digits, so the empty check
    // keeps a dangling ":" out of the result.
    if (!default_port && !url->port().empty()) out += ":" + std::string(url->port());
  }
  return out;
}

// Gives nothing when the document is not an object or lacks the field. A field that is present but
// is neither a string nor a number also gives nothing, through json_to_string.
std::optional<std::string> member(const json& document, const std::string& name) {
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find(name);
  if (it == document.end()) return std::nullopt;
  return json_to_string(*it);
}

// expires_at is taken from Clock::now() here, after the userinfo round trip rather than when the
// token endpoint answered. No id_token is set on this path.
TokenSet token_set(const TokenResponse& answer, UserIdentity identity) {
  TokenSet set;
  set.access_token = answer.access_token;
  set.identity = std::move(identity);
  set.refresh_token = answer.refresh_token;
  set.expires_at = expiry_after(answer.expires_in, Clock::now());
  return set;
}

}  // namespace

// Numbers come back as their JSON text via dump(), so an integer subject 42 becomes "42".
// Booleans, null, arrays and objects give nothing.
std::optional<std::string> json_to_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::expected<UserIdentity, AuthError> identity_from_userinfo(const providers::AuthProvider& provider,
                                                              const json& document) {
  // The subject field name comes from the provider's identity mapping. A missing or non-scalar
  // field fails, and so does a value that providers::is_blank reports as blank. Name and email are
  // optional and are simply left empty when absent.
  const std::string& field = provider.identity_mapping.subject;
  const auto subject = member(document, field);
  if (!subject) return unresolved("userinfo response has no `" + field + "` field to use as the subject");
  if (providers::is_blank(*subject)) return unresolved("userinfo subject is empty");
  UserIdentity identity;
  identity.provider_id = provider.id;
  // issuer is the origin of the userinfo endpoint. It falls back to the provider id when the
  // endpoint is absent or does not parse as an absolute URL with a host.
  identity.issuer = origin_of(provider.userinfo_endpoint.value_or("")).value_or(provider.id);
  identity.subject = *subject;
  identity.display_name = member(document, provider.identity_mapping.name);
  identity.email = member(document, provider.identity_mapping.email);
  return identity;
}

infra::rt::Task<std::expected<UserIdentity, AuthError>> resolve_identity(const providers::AuthProvider& provider,
                                                                         infra::http::Client& http,
                                                                         std::string access_token) {
  // Checked before any network traffic. A missing endpoint is a provider configuration error
  // (invalid_provider), while an unparseable one is reported as an unresolved identity.
  if (!provider.userinfo_endpoint) {
    co_return std::unexpected(
        AuthError::invalid_provider("oauth2 provider has no userinfo_endpoint, so identity cannot be established"));
  }
  if (!boost::urls::parse_absolute_uri(*provider.userinfo_endpoint)) {
    co_return unresolved("the userinfo endpoint is not a URL");
  }
  infra::http::Request request;
  request.url = *provider.userinfo_endpoint;
  request.headers.push_back({"Authorization", "Bearer " + access_token, true});
  request.headers.push_back({"Accept", "application/json", false});
  auto answer = co_await http.send(std::move(request), kMaxUserinfoBody);
  if (!answer) co_return unresolved(infra::http::to_string(answer.error()));
  // The order fixes which error is reported: transport failure first, then a non-2xx status, then
  // an oversized body. An oversized error page is therefore reported by its status.
  if (answer->status < 200 || answer->status > 299) {
    co_return unresolved("userinfo endpoint returned " + std::to_string(answer->status));
  }
  if (answer->over_limit) co_return unresolved("the userinfo answer is too large");
  json document;
  try {
    // A parse failure becomes unresolved, carrying the parser's message after summarizing.
    document = json::parse(answer->body);
  } catch (const std::exception& e) {
    co_return unresolved(e.what());
  }
  co_return identity_from_userinfo(provider, document);
}

infra::rt::Task<std::expected<TokenSet, AuthError>> exchange_code(const TokenClient& tokens,
                                                                  const providers::AuthProvider& provider,
                                                                  std::string code,
                                                                  const LoginTransaction& transaction) {
  // The redirect URI and PKCE verifier saved in the login transaction are sent back with the code
  // so the provider can tie them to the original authorization request.
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                        {"code", std::move(code)},
                                                        {"redirect_uri", transaction.redirect_uri},
                                                        {"code_verifier", transaction.pkce_verifier}};
  auto answer = co_await tokens.request(std::move(form));
  // Token endpoint failures become code_exchange_failed, while identity failures further down pass
  // through unchanged.
  if (!answer) {
    co_return std::unexpected(AuthError::code_exchange_failed(infra::redact::summarize(answer.error().message)));
  }
  // Logged before the identity is resolved, so this line only means the token endpoint answered.
  kLog.info("auth.token_exchange_completed", {{"provider", provider.id}});
  auto identity = co_await resolve_identity(provider, *tokens.http, answer->access_token);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  co_return token_set(*answer, std::move(*identity));
}

infra::rt::Task<std::expected<TokenSet, AuthError>> refresh(const TokenClient& tokens,
                                                            const providers::AuthProvider& provider,
                                                            std::string refresh_token,
                                                            std::optional<std::string>* issued_refresh_token) {
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "refresh_token"},
                                                        {"refresh_token", std::move(refresh_token)}};
  auto answer = co_await tokens.request(std::move(form));
  // Token endpoint errors on refresh are mapped by refresh::token_error, not by
  // code_exchange_failed as in the code exchange.
  if (!answer) co_return std::unexpected(refresh::token_error(answer.error()));
  // When non-null, the out-parameter receives the answer's refresh_token, which may be empty, as
  // soon as the token endpoint succeeds. This happens even if resolving the identity afterwards
  // fails.
  if (issued_refresh_token != nullptr) *issued_refresh_token = answer->refresh_token;
  kLog.info("auth.refresh_completed", {{"provider", provider.id}});
  auto identity = co_await resolve_identity(provider, *tokens.http, answer->access_token);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  co_return token_set(*answer, std::move(*identity));
}

}  // namespace api::auth::oauth
