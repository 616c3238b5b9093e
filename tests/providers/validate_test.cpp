#include "api/providers/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace api::providers;

namespace {

AuthProvider oidc() {
  AuthProvider p;
  p.id = "corp";
  p.display_name = "Corp";
  p.type = ProviderType::OpenIdConnect;
  p.issuer = "https://login.example.com/tenant";
  p.client_id = "client-1";
  p.scopes = {"openid", "email"};
  return p;
}

AuthProvider oauth() {
  AuthProvider p;
  p.id = "gh";
  p.display_name = "GitHub";
  p.type = ProviderType::OAuth2;
  p.client_id = "Iv1";
  p.scopes = {"read:user"};
  p.authorization_endpoint = "https://github.com/login/oauth/authorize";
  p.token_endpoint = "https://github.com/login/oauth/access_token";
  p.userinfo_endpoint = "https://api.github.com/user";
  return p;
}

struct ProviderCase {
  const char* name;
  std::function<AuthProvider()> make;
  std::vector<std::string> allowlist;
  std::string message;  // empty: passes
};

class ProviderChecks : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderChecks, FirstFailingRuleWins) {
  const ProviderCase& c = GetParam();
  auto result = validate_provider(c.make(), c.allowlist);
  if (c.message.empty()) {
    EXPECT_TRUE(result) << c.name << ": " << result.error().to_string();
  } else {
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), error::AuthError::Kind::InvalidProvider);
    EXPECT_EQ(result.error().detail(), c.message) << c.name;
  }
}

template <class F>
std::function<AuthProvider()> oidc_with(F change) {
  return [change] {
    AuthProvider p = oidc();
    change(p);
    return p;
  };
}
template <class F>
std::function<AuthProvider()> oauth_with(F change) {
  return [change] {
    AuthProvider p = oauth();
    change(p);
    return p;
  };
}

const std::vector<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Rules, ProviderChecks,
    ::testing::Values(
        ProviderCase{"valid openid_connect", oidc, kNone, ""},
        ProviderCase{"valid oauth2", oauth, kNone, ""},
        ProviderCase{"empty id, nothing else looked at", oidc_with([](AuthProvider& p) { p.id = "", p.display_name = ""; }),
                     kNone, "provider id is empty"},
        ProviderCase{"id of 64 bytes", oidc_with([](AuthProvider& p) { p.id = std::string(64, 'a'); }), kNone, ""},
        ProviderCase{"id of 65 bytes, length before characters",
                     oidc_with([](AuthProvider& p) { p.id = std::string(64, 'A') + "!"; }), kNone,
                     "provider id longer than 64 bytes"},
        ProviderCase{"upper-case id", oidc_with([](AuthProvider& p) { p.id = "Corp"; }), kNone,
                     "provider id `Corp` may only contain a-z, 0-9, `-` and `_`"},
        ProviderCase{"id with a dot", oidc_with([](AuthProvider& p) { p.id = "corp.eu"; }), kNone,
                     "provider id `corp.eu` may only contain a-z, 0-9, `-` and `_`"},
        ProviderCase{"id of every allowed kind", oidc_with([](AuthProvider& p) { p.id = "a-z_0-9"; }), kNone, ""},
        ProviderCase{"blank display_name", oidc_with([](AuthProvider& p) { p.display_name = " \t\u3000"; }), kNone,
                     "provider `corp` has no display_name"},
        ProviderCase{"blank client_id", oidc_with([](AuthProvider& p) { p.client_id = "  "; }), kNone,
                     "provider `corp` has an empty client_id"},
        ProviderCase{"blank client_secret", oidc_with([](AuthProvider& p) { p.client_secret = ""; }), kNone,
                     "provider `corp` has an empty client_secret; leave the field out for a public client"},
        ProviderCase{"blank scope", oidc_with([](AuthProvider& p) { p.scopes = {"openid", " "}; }), kNone,
                     "provider `corp` has an empty scope"},
        ProviderCase{"no issuer", oidc_with([](AuthProvider& p) { p.issuer.reset(); }), kNone,
                     "provider `corp` is openid_connect but has no issuer"},
        ProviderCase{"http issuer", oidc_with([](AuthProvider& p) { p.issuer = "http://login.example.com"; }), kNone,
                     "endpoints must use https, got `http` in http://login.example.com"},
        ProviderCase{"issuer ending in a bare #",
                     oidc_with([](AuthProvider& p) { p.issuer = "https://login.example.com/t#"; }), kNone,
                     "endpoint URLs must not contain a fragment"},
        ProviderCase{"issuer with a user name",
                     oidc_with([](AuthProvider& p) { p.issuer = "https://admin@login.example.com/"; }), kNone,
                     "endpoint URLs must not embed credentials"},
        ProviderCase{"issuer off the allowlist", oidc, {"example.org"},
                     "issuer host for provider `corp` is not in the allowlist"},
        ProviderCase{"issuer on the allowlist", oidc, {" EXAMPLE.com "}, ""},
        ProviderCase{"no openid scope", oidc_with([](AuthProvider& p) { p.scopes = {"OpenID", "email"}; }), kNone,
                     "provider `corp` is openid_connect but does not request the `openid` scope"},
        ProviderCase{"empty scopes of an oauth2 provider", oauth_with([](AuthProvider& p) { p.scopes.clear(); }),
                     kNone, ""},
        ProviderCase{"openid_connect ignores endpoints and mapping", oidc_with([](AuthProvider& p) {
                       p.token_endpoint = "http://insecure";
                       p.identity_mapping.subject = "";
                     }),
                     kNone, ""},
        ProviderCase{"oauth2 without any endpoint", oauth_with([](AuthProvider& p) {
                       p.authorization_endpoint.reset();
                       p.token_endpoint.reset();
                       p.userinfo_endpoint.reset();
                     }),
                     kNone, "provider `gh` is oauth2 but has no authorization_endpoint"},
        ProviderCase{"oauth2 without token endpoint", oauth_with([](AuthProvider& p) { p.token_endpoint.reset(); }),
                     kNone, "provider `gh` is oauth2 but has no token_endpoint"},
        ProviderCase{"oauth2 without userinfo", oauth_with([](AuthProvider& p) { p.userinfo_endpoint.reset(); }),
                     kNone,
                     "provider `gh` is oauth2 and so must configure a userinfo_endpoint: an OAuth token is not "
                     "proof of identity"},
        ProviderCase{"oauth2 plain-http token endpoint",
                     oauth_with([](AuthProvider& p) { p.token_endpoint = "http://github.com/token"; }), kNone,
                     "endpoints must use https, got `http` in http://github.com/token"},
        ProviderCase{"oauth2 endpoint off the allowlist", oauth, {"api.github.com"},
                     "endpoint host for provider `gh` is not in the allowlist"},
        ProviderCase{"oauth2 blank subject mapping",
                     oauth_with([](AuthProvider& p) { p.identity_mapping.subject = " "; }), kNone,
                     "provider `gh` has an empty identity_mapping.subject"},
        ProviderCase{"oauth2 issuer is not checked",
                     oauth_with([](AuthProvider& p) { p.issuer = "not a url"; }), kNone, ""}),
    [](const auto& row) {
      std::string n = row.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

struct EndpointCase {
  const char* text;
  std::string message;  // empty: accepted
};

TEST(ValidateRemoteEndpoint, Table) {
  const EndpointCase cases[] = {
      {"https://login.example.com/a/b?x=1&y=2", ""},
      {"HTTPS://Login.Example.com", ""},
      {"https://127.0.0.1:8443/", ""},
      {"https://login.example.com/{tenant}/v2.0", ""},  // braces are encoded, as a browser would
      {"login.example.com/path", "not a URL: login.example.com/path"},
      {"", "not a URL: "},
      {"https://exa mple.com/", "not a URL: https://exa mple.com/"},
      {"javascript:alert(1)", "refusing dangerous scheme `javascript:`"},
      {"DATA:text/html,hi", "refusing dangerous scheme `data:`"},
      {"file:///etc/passwd", "refusing dangerous scheme `file:`"},
      {"ftp://example.com/x", "refusing dangerous scheme `ftp:`"},
      {"vbscript:x", "refusing dangerous scheme `vbscript:`"},
      {"blob:https://example.com/uuid", "refusing dangerous scheme `blob:`"},
      {"http://127.0.0.1:8080/", "endpoints must use https, got `http` in http://127.0.0.1:8080/"},
      {"wss://example.com", "endpoints must use https, got `wss` in wss://example.com"},
      {"https:/path-only", "no host in https:/path-only"},
      {"https:///path", "no host in https:///path"},
      {"https://user:pw@example.com/", "endpoint URLs must not embed credentials"},
      {"https://:pw@example.com/", "endpoint URLs must not embed credentials"},
      {"https://example.com/#", "endpoint URLs must not contain a fragment"},
      {"https://example.com/#top", "endpoint URLs must not contain a fragment"},
      // Echoed texts lose their user name and password and anything that
      // looks like a key; the rest of the message stays.
      {"http://admin:hunter2@127.0.0.1:8080/", "endpoints must use https, got `http` in http://<redacted>@127.0.0.1:8080/"},
      {"https://admin:hunter2@exa mple.com/", "not a URL: https://<redacted>@exa mple.com/"},
      {"admin:hunter2@login.example.com", "endpoints must use https, got `admin` in <redacted>@login.example.com"},
      {"https://admin:hunter2@/path", "no host in https://<redacted>@/path"},
      {"http://example.com/keys/xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
       "endpoints must use https, got `http` in http://example.com/keys/<redacted>"},
      {"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", "not a URL: <redacted>"},
  };
  for (const EndpointCase& c : cases) {
    auto url = validate_remote_endpoint(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(url) << c.text << ": " << url.error().detail();
    } else {
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error().detail(), c.message) << c.text;
    }
  }
}

TEST(IsAcceptableEndpoint, OnlyHttps) {
  EXPECT_TRUE(is_acceptable_endpoint(boost::urls::url_view("https://x")));
  EXPECT_TRUE(is_acceptable_endpoint(boost::urls::url_view("HtTpS://x")));
  EXPECT_FALSE(is_acceptable_endpoint(boost::urls::url_view("http://x")));
  EXPECT_FALSE(is_acceptable_endpoint(boost::urls::url_view("/relative")));
  EXPECT_FALSE(is_acceptable_endpoint(boost::urls::url_view("data:x")));
}

TEST(IsPermittedIssuer, Allowlist) {
  auto permitted = [](std::string_view url, std::vector<std::string> list) {
    return is_permitted_issuer(*parse_absolute_url(url), list);
  };
  EXPECT_TRUE(permitted("https://anything.example", {}));
  EXPECT_FALSE(permitted("https://anything.example", {"", "  "}));  // only blank entries: none
  const std::vector<std::string> list{"  Login.Example.COM "};
  EXPECT_TRUE(permitted("https://login.example.com/x", list));
  EXPECT_TRUE(permitted("https://LOGIN.example.com:8443/x", list));  // ports play no part
  EXPECT_TRUE(permitted("https://eu.login.example.com", list));
  EXPECT_TRUE(permitted("http://a.b.login.example.com", list));  // schemes play no part
  EXPECT_FALSE(permitted("https://login.example.com.evil.net", list));
  EXPECT_FALSE(permitted("https://evillogin.example.com", list));
  EXPECT_FALSE(permitted("https://example.com", list));
  EXPECT_TRUE(permitted("https://b.example", {"a.example", "", "b.example"}));
  EXPECT_FALSE(is_permitted_issuer(boost::urls::url_view("mailto:x@login.example.com"), list));  // no host
}

TEST(LooksLikePlaceholder, Table) {
  for (const char* yes : {"YOUR_CLIENT_ID", "Your-App", "my-placeholder", "CHANGEME", "change_me_please", "<client id>",
                          "<>"}) {
    EXPECT_TRUE(looks_like_placeholder(yes)) << yes;
  }
  for (const char* no : {"", "0oa1b2c3d4", "yours", "<client", "client>", "x<y>"}) {
    EXPECT_FALSE(looks_like_placeholder(no)) << no;
  }
}

TEST(IsGuid, Table) {
  EXPECT_TRUE(is_guid("72f988bf-86f1-41af-91ab-2d7cd011db47"));
  EXPECT_TRUE(is_guid("72F988BF-86F1-41AF-91AB-2D7CD011DB47"));
  for (const char* no : {"{72f988bf-86f1-41af-91ab-2d7cd011db47}", "72f988bf86f141af91ab2d7cd011db47",
                         "72f988bf-86f1-41af-91ab-2d7cd011db4", "72f988bf-86f1-41af-91ab-2d7cd011db47-",
                         "72f988bg-86f1-41af-91ab-2d7cd011db47", "72f988bf-86f1-41af-91ab-2d7cd011db4-7", ""}) {
    EXPECT_FALSE(is_guid(no)) << no;
  }
}

TEST(ClientIdIsIssuerSegment, Table) {
  const std::string tenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
  const std::optional<std::string> issuer = "https://login.microsoftonline.com/" + tenant + "/v2.0";
  EXPECT_TRUE(client_id_is_issuer_segment(tenant, issuer));
  EXPECT_TRUE(client_id_is_issuer_segment("72F988BF-86F1-41AF-91AB-2D7CD011DB47", issuer));
  EXPECT_FALSE(client_id_is_issuer_segment("11111111-2222-3333-4444-555555555555", issuer));
  EXPECT_FALSE(client_id_is_issuer_segment(tenant, std::nullopt));
  EXPECT_FALSE(client_id_is_issuer_segment(tenant, std::string("not a url ") + tenant));
  EXPECT_FALSE(client_id_is_issuer_segment("v2.0", issuer));  // not a GUID
}

TEST(LoginChecks, InOrderWithExactTexts) {
  AuthProvider p = oidc();
  EXPECT_TRUE(validate_for_login(p));

  AuthProvider disabled = p;
  disabled.enabled = false;
  disabled.client_id = "YOUR_CLIENT_ID";
  EXPECT_EQ(validate_for_login(disabled).error().detail(), "provider `corp` is disabled");

  AuthProvider example_id = p;
  example_id.client_id = "<your client id>";
  example_id.client_secret = "changeme";
  EXPECT_EQ(validate_for_login(example_id).error().detail(),
            "provider `corp` still has the example client_id `<your client id>` \u2014 replace it in providers.json "
            "with the client ID from your provider's app registration");

  AuthProvider example_secret = p;
  example_secret.client_secret = "Your_Secret_Here";
  const std::string secret_message = validate_for_login(example_secret).error().to_string();
  EXPECT_EQ(secret_message,
            "invalid provider configuration: provider `corp` still has an example client_secret \u2014 replace it "
            "in providers.json with the client secret shown beside the client ID in your provider's console");
  EXPECT_EQ(secret_message.find("Your_Secret_Here"), std::string::npos);

  AuthProvider tenant = p;
  tenant.issuer = "https://login.microsoftonline.com/72f988bf-86f1-41af-91ab-2d7cd011db47/v2.0";
  tenant.client_id = "72F988BF-86F1-41AF-91AB-2D7CD011DB47";
  EXPECT_EQ(validate_for_login(tenant).error().detail(),
            "provider `corp` has its tenant ID in the client_id field \u2014 that GUID already appears in the issuer "
            "URL. The client_id is a different GUID, shown as `Application (client) ID` on the app registration's "
            "Overview page");
  tenant.client_id = "11111111-2222-3333-4444-555555555555";
  EXPECT_TRUE(validate_for_login(tenant));
}

TEST(UrlHelpers, PathSegmentsAndLenientParsing) {
  EXPECT_EQ(path_segments(boost::urls::url_view("https://h")), (std::vector<std::string>{""}));
  EXPECT_EQ(path_segments(boost::urls::url_view("https://h/")), (std::vector<std::string>{""}));
  EXPECT_EQ(path_segments(boost::urls::url_view("https://h/a/b/")), (std::vector<std::string>{"a", "b", ""}));
  auto braces = parse_absolute_url("https://h/{tenant}/v2.0?x={y}");
  ASSERT_TRUE(braces);
  EXPECT_EQ(braces->buffer(), "https://h/%7Btenant%7D/v2.0?x=%7By%7D");
  EXPECT_EQ(parse_absolute_url("https://h/100%/x")->buffer(), "https://h/100%25/x");
  EXPECT_EQ(parse_absolute_url("https://h/%41")->buffer(), "https://h/%41");
  EXPECT_FALSE(parse_absolute_url("relative/path"));
}

}  // namespace
