/*
 * Tests the shared auth types by building values directly, with no I/O. It checks each AuthError
 * kind's text and failure class in enumeration order, and which errors count as transient. It also
 * covers the 60 s refresh and ID-token margins on Session, the compact stored JSON form and the
 * rules of its reader, the 180 s lifetime of a login transaction, and equality of AuthState
 * values.
 */
#include <gtest/gtest.h>

#include "api/auth/shared.hpp"
#include "error/auth_error.hpp"

using namespace std::chrono_literals;
using api::auth::AuthFailure;
using error::AuthError;
using K = AuthError::Kind;

// The table is indexed by enum value, so its rows must follow the declaration order of
// AuthError::Kind. A new kind needs a row at its position and a new count in the size assertion.
TEST(AuthError, EveryTextAndFailure) {
  struct Row {
    K kind;
    const char* text;
    AuthFailure failure;
  };
  const Row rows[] = {
      {K::UnknownProvider, "unknown provider", AuthFailure::Configuration},
      {K::InvalidProvider, "invalid provider configuration: D", AuthFailure::Configuration},
      {K::DiscoveryFailed, "OpenID Connect discovery failed: D", AuthFailure::Connection},
      {K::BrowserUnavailable, "could not open the system browser", AuthFailure::Other},
      {K::LoopbackBindFailed, "could not bind the loopback callback listener", AuthFailure::Connection},
      {K::CallbackTimeout, "timed out waiting for the browser callback", AuthFailure::Timeout},
      {K::ProviderDenied, "the provider denied the authentication request", AuthFailure::Denied},
      {K::StateMismatch, "the callback state did not match the pending login", AuthFailure::Verification},
      {K::CodeExchangeFailed, "the authorization code could not be exchanged: D", AuthFailure::Verification},
      {K::IdTokenInvalid, "the ID token failed validation: D", AuthFailure::Verification},
      {K::IssuerMismatch, "the ID token was issued by an unexpected issuer", AuthFailure::Verification},
      {K::AudienceMismatch, "the ID token was issued for a different audience", AuthFailure::Verification},
      {K::NonceMismatch, "the ID token nonce did not match the pending login", AuthFailure::Verification},
      {K::TokenExpired, "the token has expired", AuthFailure::Verification},
      {K::CredentialStoreUnavailable, "the operating system credential store is unavailable: D",
       AuthFailure::Storage},
      {K::RefreshFailed, "the session could not be refreshed: D", AuthFailure::Other},
      {K::IdentityUnresolved, "identity could not be resolved: D", AuthFailure::Verification},
      {K::LoginInProgress, "a login is already in progress", AuthFailure::Other},
      {K::Cancelled, "authentication was cancelled", AuthFailure::Denied},
      {K::NetworkFailed, "network request failed: D", AuthFailure::Connection},
  };
  // The count assertion catches a row that was added or dropped without the table being kept in
  // step.
  ASSERT_EQ(std::size(rows), 20u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // Comparing each cast kind with its row index checks that the enumerators run from zero
    // without gaps, in table order.
    EXPECT_EQ(static_cast<std::size_t>(r.kind), i);
    // has_detail picks the constructor. Kinds that take a detail get "D", so their text ends in ":
    // D", as in "invalid provider configuration: D". The others use the single-argument form and
    // have fixed text.
    const AuthError e = AuthError::has_detail(r.kind) ? AuthError(r.kind, "D") : AuthError(r.kind);
    EXPECT_EQ(e.to_string(), r.text);
    EXPECT_EQ(e.failure(), r.failure);
  }
  // Network and discovery failures count as transient. A refresh failure does not, even though all
  // three carry a detail.
  EXPECT_TRUE(AuthError::network_failed("x").is_transient());
  EXPECT_TRUE(AuthError::discovery_failed("x").is_transient());
  EXPECT_FALSE(AuthError::refresh_failed("x").is_transient());
  // debug_name yields the enumerator's bare name.
  EXPECT_EQ(api::auth::debug_name(AuthFailure::Verification), "Verification");
}

// The refresh margin is 60 s. An expiry exactly 60 s ahead already needs a refresh; 61 s ahead
// does not. A default Session with no expiry never reports one.
TEST(Session, RefreshSkewBoundaries) {
  const auto now = api::auth::Clock::now();
  api::auth::Session s;
  EXPECT_FALSE(s.needs_refresh(now));
  s.expires_at = now + 60s;
  EXPECT_TRUE(s.needs_refresh(now));
  s.expires_at = now + 61s;
  EXPECT_FALSE(s.needs_refresh(now));

  // fresh_id_token applies the same 60 s margin to id_token_expires_at. It gives nullopt when
  // there is no token, and returns the token unchanged when its expiry is unknown.
  EXPECT_EQ(s.fresh_id_token(now), std::nullopt);
  s.id_token = "jwt";
  EXPECT_EQ(s.fresh_id_token(now), "jwt");  // expiry unknown
  s.id_token_expires_at = now + 60s;
  EXPECT_EQ(s.fresh_id_token(now), std::nullopt);
  s.id_token_expires_at = now + 61s;
  EXPECT_EQ(s.fresh_id_token(now), "jwt");
}

// The stored form keeps only the identity and the refresh token; the access token is left out.
// to_stored therefore yields nothing until a refresh token is set.
TEST(Session, StoredFormIsCompactOrderedWithNulls) {
  api::auth::Session s;
  // The keys are written in a fixed order, and unset optional fields are written as null rather
  // than omitted.
  s.user = {"corp", "I", "42", std::nullopt, "a@b.c", std::nullopt};
  s.access_token = "at";
  EXPECT_FALSE(s.to_stored());
  s.refresh_token = "rt";
  auto stored = s.to_stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->to_json(),
            R"({"version":1,"provider_id":"corp","issuer":"I","subject":"42","display_name":null,)"
            R"("email":"a@b.c","tenant_id":null,"refresh_token":"rt"})");
  // stable_key joins provider id, issuer and subject with '|'.
  EXPECT_EQ(s.user.stable_key(), "corp|I|42");

  // Parsing the written JSON must give back a StoredSession equal to the one written.
  auto back = api::auth::StoredSession::from_json(stored->to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *stored);
}

// The reader ignores unknown keys such as "extra" and treats missing optional fields as nullopt.
// It refuses a missing provider_id, version 256, a non-string provider_id, a top-level array, and
// text that is not JSON.
TEST(StoredSession, ReaderRules) {
  auto minimal = api::auth::StoredSession::from_json(
      R"({"version":1,"provider_id":"p","issuer":"i","subject":"s","refresh_token":"r","extra":[1]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->display_name, std::nullopt);
  for (const char* bad : {R"({"version":1,"issuer":"i","subject":"s","refresh_token":"r"})",
                          R"({"version":256,"provider_id":"p","issuer":"i","subject":"s","refresh_token":"r"})",
                          R"({"version":1,"provider_id":3,"issuer":"i","subject":"s","refresh_token":"r"})",
                          R"([1,2])", "not json"}) {
    EXPECT_FALSE(api::auth::StoredSession::from_json(bad)) << bad;
  }
}

// At exactly 180 s the transaction is still live, and one millisecond later it has expired, so the
// bound is inclusive.
TEST(LoginTransaction, ExpiresAfter180Seconds) {
  api::auth::LoginTransaction t;
  t.created_at = api::auth::Clock::now();
  EXPECT_FALSE(t.is_expired(t.created_at + 180s));
  EXPECT_TRUE(t.is_expired(t.created_at + 180001ms));
}

// Two AuthState values are equal only when they hold the same alternative with an equal payload.
TEST(AuthState, EqualityByVariantAndPayload) {
  using namespace api::auth::state;
  api::auth::AuthState a = Starting{"corp"};
  EXPECT_EQ(a, api::auth::AuthState(Starting{"corp"}));
  EXPECT_NE(a, api::auth::AuthState(WaitingForBrowser{"corp"}));
  EXPECT_NE(a, api::auth::AuthState(Starting{"other"}));
}
