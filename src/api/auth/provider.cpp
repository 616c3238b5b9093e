/*
 * Holds the token-endpoint client shared by both flows and the per-provider engine that drives
 * login. ProviderEngine::build resolves the endpoints: OAuth2 providers take them from their own
 * configuration, and any other type gets them through discovery. authorize builds the
 * authorization URL and a LoginTransaction carrying the state, PKCE verifier, redirect URI and,
 * for OpenID Connect, a nonce. exchange_code and refresh dispatch to the OIDC flow when discovery
 * metadata was loaded and to the plain OAuth flow otherwise. Every token call goes through
 * TokenClient::request, which posts a form and turns the answer into a TokenResponse via
 * parse_token_response.
 */
#include "api/auth/provider.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <nlohmann/json.hpp>

#include "api/auth/oauth.hpp"
#include "api/auth/oidc.hpp"
#include "api/providers/validate.hpp"
#include "infra/crypto.hpp"
#include "infra/http.hpp"
#include "infra/pkce.hpp"
#include "infra/redact.hpp"
#include "infra/text.hpp"

namespace api::auth {
namespace {

using error::AuthError;
using json = nlohmann::json;
using providers::ProviderType;

// Only the bracketed tag and the space after it are removed; any other message passes unchanged.
std::string json_error_text(const std::exception& e) {
  // nlohmann's messages start with "[json.exception.parse_error.101] "; keep the rest.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// Joins the pairs as key=value&key=value in the given order, form-encoding both sides. An empty
// list gives an empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [key, value] : form) {
    if (!out.empty()) out.push_back('&');
    infra::text::form_encode(out, key);
    out.push_back('=');
    infra::text::form_encode(out, value);
  }
  return out;
}

std::string form_encoded(std::string_view s) {
  std::string out;
  infra::text::form_encode(out, s);
  return out;
}

// Only absolute URIs pass. The parsed view is copied into an owning url so its query can be
// appended to later.
std::expected<boost::urls::url, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return boost::urls::url(*parsed);
}

}  // namespace

// The body is parsed before the status is examined, so an error answer can still report the
// provider's error code and description.
std::expected<TokenResponse, TokenRequestError> parse_token_response(std::uint16_t status, std::string_view body) {
  using Kind = TokenRequestError::Kind;
  json doc;
  bool parsed = false;
  std::string parse_message;
  try {
    doc = json::parse(body);
    parsed = true;
  } catch (const std::exception& e) {
    parse_message = json_error_text(e);
  }
  // A non-2xx answer whose object has a string error becomes Kind::Provider, with a message such
  // as "the token endpoint answered invalid_grant: <description>". Any other non-2xx answer is
  // Kind::Other and names only the status.
  if (status < 200 || status > 299) {
    if (parsed && doc.is_object()) {
      const auto error = doc.find("error");
      if (error != doc.end() && error->is_string()) {
        TokenRequestError out{Kind::Provider, error->get<std::string>(), {}};
        out.message = "the token endpoint answered " + out.code;
        const auto description = doc.find("error_description");
        if (description != doc.end() && description->is_string()) {
          out.message += ": " + description->get<std::string>();
        }
        return std::unexpected(std::move(out));
      }
    }
    return std::unexpected(TokenRequestError{Kind::Other, {}, "the token endpoint answered " + std::to_string(status)});
  }
  if (!parsed) return std::unexpected(TokenRequestError{Kind::Other, {}, "unparseable token answer: " + parse_message});
  if (!doc.is_object()) return std::unexpected(TokenRequestError{Kind::Other, {}, "the token answer is not a JSON object"});
  TokenResponse out;
  // A missing or null member succeeds only when it is optional and leaves `into` untouched. A
  // present non-string member always fails.
  const auto text = [&](const char* name, bool required, std::optional<std::string>& into) -> bool {
    const auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  std::optional<std::string> access;
  std::optional<std::string> type;
  // An access token that is present but empty is rejected just like a missing one.
  if (!text("access_token", true, access) || access->empty()) {
    return std::unexpected(TokenRequestError{Kind::Other, {}, "the token answer has no access_token"});
  }
  if (!text("token_type", true, type)) {
    return std::unexpected(TokenRequestError{Kind::Other, {}, "the token answer has no token_type"});
  }
  if (!text("refresh_token", false, out.refresh_token) || !text("id_token", false, out.id_token)) {
    return std::unexpected(TokenRequestError{Kind::Other, {}, "the token answer has a member of the wrong type"});
  }
  if (const auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      out.expires_in = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() || it->is_number_float()) {
      // Huge or fractional lifetimes: clamp to a sane whole number of seconds.
      const double v = it->get<double>();
      // Negative or zero values become 0, and values from 1e12 up are capped at 10^12 seconds.
      // Everything else is truncated, so 3599.9 becomes 3599.
      out.expires_in = v <= 0 ? 0 : v >= 1e12 ? std::int64_t{1'000'000'000'000} : static_cast<std::int64_t>(v);
    } else {
      return std::unexpected(TokenRequestError{Kind::Other, {}, "the token answer's expires_in is not a number"});
    }
  }
  out.access_token = std::move(*access);
  out.token_type = std::move(*type);
  // The comparison ignores case, so "Bearer" and "BEARER" pass. This check runs only after the
  // other members have been read.
  if (!infra::text::iequals_ascii(out.token_type, "bearer")) {
    return std::unexpected(TokenRequestError{Kind::Other, {}, "unsupported token type " + out.token_type});
  }
  return out;
}

// No expires_in means no expiry. Otherwise the value is clamped to the range from 0 to 100 years,
// so a negative value expires at `now` itself.
std::optional<Instant> expiry_after(std::optional<std::int64_t> expires_in, Instant now) {
  if (!expires_in) return std::nullopt;
  const std::int64_t seconds = std::clamp<std::int64_t>(*expires_in, 0, std::int64_t{100} * 365 * 86400);
  return now + std::chrono::seconds(seconds);
}

infra::rt::Task<std::expected<TokenResponse, TokenRequestError>> TokenClient::request(
    std::vector<std::pair<std::string, std::string>> form) const {
  using Kind = TokenRequestError::Kind;
  // Basic first (when there is a secret), then the form body if refused.
  const int tries = client_secret ? 2 : 1;
  std::expected<TokenResponse, TokenRequestError> last =
      std::unexpected(TokenRequestError{Kind::Other, {}, "no token request was made"});
  for (int i = 0; i < tries; ++i) {
    const bool basic = client_secret && i == 0;
    // The caller's form is copied on each attempt because the client credentials are added to the
    // body only on the non-Basic attempt.
    std::vector<std::pair<std::string, std::string>> fields = form;
    infra::http::Request request;
    request.method = infra::http::Method::Post;
    request.url = token_endpoint;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", false});
    request.headers.push_back({"Accept", "application/json", false});
    if (basic) {
      // The client id and secret are each form-encoded before being joined with a colon and
      // base64-encoded, as the Basic scheme for OAuth client authentication requires.
      const std::string pair = form_encoded(client_id) + ":" + form_encoded(*client_secret);
      const std::string encoded = infra::crypto::base64_encode(
          std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
      request.headers.push_back({"Authorization", "Basic " + encoded, true});
    } else {
      fields.emplace_back("client_id", client_id);
      if (client_secret) fields.emplace_back("client_secret", *client_secret);
    }
    request.body = form_body(fields);
    auto answer = co_await http->send(std::move(request), kMaxTokenBody);
    if (!answer) {
      // A failure after the server answered is Kind::Other, and one with no answer at all is
      // Kind::Transport. Either way the loop stops at once with no retry.
      if (answer.error().answered()) {
        last = std::unexpected(TokenRequestError{Kind::Other, {}, infra::http::to_string(answer.error())});
      } else {
        last = std::unexpected(TokenRequestError{Kind::Transport, {}, infra::http::to_string(answer.error())});
      }
      co_return last;
    }
    if (answer->over_limit) {
      co_return std::unexpected(TokenRequestError{Kind::Other, {}, "the token answer is too large"});
    }
    last = parse_token_response(answer->status, answer->body);
    // Only an invalid_client answer from the provider leads to the second attempt, which moves the
    // credentials into the body. Success and every other error return immediately, and with a
    // single try the loop just ends.
    if (last || last.error().kind != Kind::Provider || last.error().code != "invalid_client") co_return last;
  }
  co_return last;
}

std::optional<std::string> ProviderEngine::end_session_endpoint() const {
  // Plain OAuth2 engines never load metadata, so they have no end-session endpoint.
  if (!metadata_) return std::nullopt;
  return metadata_->end_session_endpoint;
}

infra::rt::Task<std::expected<ProviderEngine, AuthError>> ProviderEngine::build(const providers::AuthProvider& provider,
                                                                                std::string redirect_uri,
                                                                                const Services& services) {
  ProviderEngine engine;
  // The engine keeps its own copy of the provider, so it does not depend on the caller's object
  // living on.
  engine.provider_ = provider;
  engine.redirect_uri_ = std::move(redirect_uri);
  engine.tokens_.http = services.http;
  engine.tokens_.client_id = provider.client_id;
  engine.tokens_.client_secret = provider.client_secret;
  if (provider.type == ProviderType::OAuth2) {
    const auto authorization = parse_url(provider.authorization_endpoint.value_or(""));
    // Both an absent endpoint and one that does not parse as an absolute URI are refused.
    if (!provider.authorization_endpoint || !authorization) {
      co_return std::unexpected(AuthError::invalid_provider("oauth2 provider has no valid authorization_endpoint"));
    }
    const auto token = parse_url(provider.token_endpoint.value_or(""));
    if (!provider.token_endpoint || !token) {
      co_return std::unexpected(AuthError::invalid_provider("oauth2 provider has no valid token_endpoint"));
    }
    engine.authorization_endpoint_ = *provider.authorization_endpoint;
    engine.tokens_.token_endpoint = *provider.token_endpoint;
  } else {
    // Discovery is bounded by the configured issuer allow-list, and its errors are passed through
    // unchanged.
    auto metadata = co_await services.discovery->metadata_for(provider, services.issuer_allowlist, *services.http);
    if (!metadata) co_return std::unexpected(std::move(metadata.error()));
    engine.metadata_ = std::move(*metadata);
    engine.authorization_endpoint_ = engine.metadata_->authorization_endpoint;
    // A missing token endpoint is stored as empty here; the OIDC exchange and refresh refuse it
    // before sending anything.
    engine.tokens_.token_endpoint = engine.metadata_->token_endpoint.value_or("");
  }
  // The redirect URI is checked last, so an endpoint problem is reported in preference to a bad
  // redirect URI.
  if (auto uri = parse_url(engine.redirect_uri_); !uri) {
    co_return std::unexpected(AuthError::invalid_provider("bad redirect uri: " + uri.error()));
  }
  co_return engine;
}

std::expected<std::pair<std::string, LoginTransaction>, AuthError> ProviderEngine::authorize() const {
  auto pkce = infra::pkce::generate();
  auto state = infra::pkce::random_token(16);
  auto id = infra::pkce::random_token(16);
  std::optional<std::string> nonce;
  // A fresh state, transaction id and PKCE pair are drawn on every call, plus a nonce for OpenID
  // Connect. Any failure of the random source aborts before the URL is built.
  if (is_openid_connect()) nonce = infra::pkce::random_token(16);
  if (!pkce || !state || !id || (is_openid_connect() && !nonce)) {
    return std::unexpected(AuthError::invalid_provider("the secure random generator failed"));
  }
  auto url = parse_url(authorization_endpoint_);
  if (!url) return std::unexpected(AuthError::invalid_provider("bad authorization endpoint: " + url.error()));

  std::string scope;
  // For OpenID Connect the scope always starts with openid and configured duplicates of it are
  // skipped. Configured scopes email, openid, profile therefore give "openid email profile".
  if (is_openid_connect()) scope = "openid";
  for (const std::string& s : provider_.scopes) {
    if (is_openid_connect() && s == "openid") continue;
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  }
  // Parameters are appended to any query already on the configured endpoint rather than replacing
  // it.
  auto params = url->params();
  params.append({"response_type", "code"});
  params.append({"client_id", provider_.client_id});
  params.append({"state", *state});
  params.append({"code_challenge", pkce->challenge});
  params.append({"code_challenge_method", "S256"});
  params.append({"redirect_uri", redirect_uri_});
  if (!scope.empty()) params.append({"scope", scope});
  if (nonce) params.append({"nonce", *nonce});
  // Extra parameters come after the standard ones and are appended as-is, even when a name repeats
  // one set above.
  for (const auto& [key, value] : provider_.extra_auth_params) params.append({key, value});

  // The caller must keep this transaction and hand it back to exchange_code, which sends its
  // redirect URI and verifier and, for OIDC, checks its nonce.
  LoginTransaction transaction{std::move(*id), provider_.id, std::move(*state), std::move(pkce->verifier),
                               redirect_uri_,  nonce,        Clock::now()};
  return std::pair{std::string(url->buffer()), std::move(transaction)};
}

infra::rt::Task<std::expected<TokenSet, AuthError>> ProviderEngine::exchange_code(
    std::string code, const LoginTransaction& transaction) const {
  // metadata_ is set only in build's discovery branch, so its presence alone decides between the
  // OIDC and plain OAuth flows.
  if (metadata_) {
    auto result = co_await oidc::exchange_code(tokens_, provider_, *metadata_, std::move(code), transaction);
    co_return result;
  }
  auto result = co_await oauth::exchange_code(tokens_, provider_, std::move(code), transaction);
  co_return result;
}

infra::rt::Task<std::expected<TokenSet, AuthError>> ProviderEngine::refresh(
    std::string refresh_token, std::optional<std::string> nonce,
    std::optional<std::string>* issued_refresh_token) const {
  // Plain OAuth has no ID token, so the nonce is dropped on that path.
  if (metadata_) {
    auto result = co_await oidc::refresh(tokens_, provider_, *metadata_, std::move(refresh_token), std::move(nonce),
                                         issued_refresh_token);
    co_return result;
  }
  auto result = co_await oauth::refresh(tokens_, provider_, std::move(refresh_token), issued_refresh_token);
  co_return result;
}

}  // namespace api::auth
