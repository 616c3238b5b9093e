// The configuration-service client's pure parts: the entry checks, the usage
// URL, the body reader and the mapping of answers to errors.
#include "vpn/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "samples.hpp"
#include "vpn/catalog.hpp"

using api::providers::ConfigServiceEntry;
using vpn::ConfigService;
using vpn::Direction;
using vpn::ProfileBody;
using vpn::Quota;
using vpn::VpnError;
namespace service = vpn::service;

namespace {

using vpntest::alice;

// The shared sample ends without a line feed, and this one adds it, so the trimmed result is
// compared with the text minus its last character.
std::string profile_text() { return vpntest::profile_text() + "\n"; }

// A valid entry that each test copies and changes: provider "corp" and an https URL whose path
// ends in "config" and carries a query.
ConfigServiceEntry entry() {
  ConfigServiceEntry e;
  e.provider = "corp";
  e.url = "https://vpn.example.net/api/vpn/config?tenant=7";
  return e;
}

// Returns the error text, or "<ok>" when the entry is accepted, so the rows compare plain strings.
std::string from_entry_error(const ConfigServiceEntry& e) {
  auto r = ConfigService::from_entry(e);
  return r ? "<ok>" : r.error();
}

// Encodes `s` as a JSON string literal, with quotes and escapes, so any text can be placed inside
// a body.
std::string json_string(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

TEST(FromEntry, ProvidersCombineInOrder) {
  auto e = entry();
  // provider comes first, then providers; each is trimmed, and a repeat keeps its first place, so
  // " A " with {"  A", "B  ", "A"} becomes {"A", "B"}.
  e.provider = " A ";
  e.providers = {"  A", "B  ", "A"};
  auto s = ConfigService::from_entry(e);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->providers, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(s->serves("A"));
  EXPECT_TRUE(s->serves("B"));
  // serves() compares exactly: case and untrimmed spaces both count.
  EXPECT_FALSE(s->serves("a"));
  EXPECT_FALSE(s->serves(" A"));

  // With provider empty, providers alone are used; an entry that sets no token asks for
  // AccessToken.
  e.provider.clear();
  e.providers = {"x"};
  EXPECT_EQ(ConfigService::from_entry(e)->providers, std::vector<std::string>{"x"});
  EXPECT_EQ(ConfigService::from_entry(entry())->token, api::providers::ServiceToken::AccessToken);
}

// A provider id padded with a no-break space is served under its id, as the
// registry (which trims Unicode white space) knows it.
TEST(FromEntry, ProviderIdsTrimUnicodeWhiteSpace) {
  auto e = entry();
  // U+00A0, U+2003 and U+202F are trimmed like ASCII spaces; provider still comes first, and the
  // second "corp" is dropped, giving {"corp", "lab"}.
  e.provider = "corp\u00a0";
  e.providers = {"\u2003lab\u202f", "corp"};
  auto s = ConfigService::from_entry(e);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->providers, (std::vector<std::string>{"corp", "lab"}));
  EXPECT_TRUE(s->serves("corp"));
  EXPECT_TRUE(s->serves("lab"));
}

TEST(FromEntry, ChecksInOrder) {
  struct Row {
    std::function<void(ConfigServiceEntry&)> change;
    std::string error;
  };
  // Each row makes one change to a valid entry and expects the exact message; rows with two
  // problems show which one is reported. Header names appear lower-cased in the messages.
  const std::vector<Row> rows = {
      {[](auto& e) { e.providers = {"b", "  "}; }, "vpn.config_service.providers has an empty entry"},
      {[](auto& e) { e.provider = "   "; }, "vpn.config_service names no provider (`provider` or `providers`)"},
      {[](auto& e) {
         // With no provider left, the provider error is reported rather than the http scheme of
         // the URL set next.
         e.provider.clear();
         e.url = "http://x";
       },
       "vpn.config_service names no provider (`provider` or `providers`)"},
      {[](auto& e) { e.url = "http://vpn.example.net/x"; },
       "vpn.config_service.url: invalid provider configuration: endpoints must use https, got `http` in "
       "http://vpn.example.net/x"},
      {[](auto& e) { e.url = "https://vpn.example.net/x#"; },
       "vpn.config_service.url: invalid provider configuration: endpoint URLs must not contain a fragment"},
      {[](auto& e) { e.headers = {{"Bad Name", "v"}, {"Authorization", "x"}}; },
       "vpn.config_service.headers: `authorization` cannot be configured"},
      {[](auto& e) { e.headers = {{"X-Ok", "v"}, {"bad name", "v"}}; },
       "vpn.config_service.headers: `bad name` is not a header name"},
      {[](auto& e) { e.headers = {{"authorization", "x"}}; },
       "vpn.config_service.headers: `authorization` cannot be configured"},
      {[](auto& e) { e.headers = {{"HoSt", "x"}}; }, "vpn.config_service.headers: `host` cannot be configured"},
      {[](auto& e) { e.headers = {{"X-Key", "a\r\nInjected: 1"}}; },
       "vpn.config_service.headers: the value for `x-key` is not a valid header value"},
      {[](auto& e) { e.headers = {{"X-Key", std::string("a\x7f")}}; },
       "vpn.config_service.headers: the value for `x-key` is not a valid header value"},
      {[](auto& e) { e.headers = {{"", "v"}}; }, "vpn.config_service.headers: `` is not a header name"},
      // Headers the HTTP client writes itself or that govern the connection:
      // it would refuse every request, so the entry refuses them up front.
      {[](auto& e) { e.headers = {{"Content-Length", "0"}}; },
       "vpn.config_service.headers: `content-length` cannot be configured"},
      {[](auto& e) { e.headers = {{"Transfer-Encoding", "chunked"}}; },
       "vpn.config_service.headers: `transfer-encoding` cannot be configured"},
      {[](auto& e) { e.headers = {{"Accept", "x"}, {"Connection", "close"}}; },
       "vpn.config_service.headers: `connection` cannot be configured"},
      {[](auto& e) { e.headers = {{"keep-alive", "5"}}; }, "vpn.config_service.headers: `keep-alive` cannot be configured"},
      {[](auto& e) { e.headers = {{"Proxy-Connection", "x"}}; },
       "vpn.config_service.headers: `proxy-connection` cannot be configured"},
      {[](auto& e) { e.headers = {{"TE", "trailers"}}; }, "vpn.config_service.headers: `te` cannot be configured"},
      {[](auto& e) { e.headers = {{"Trailer", "x"}}; }, "vpn.config_service.headers: `trailer` cannot be configured"},
      {[](auto& e) { e.headers = {{"Upgrade", "h2c"}}; }, "vpn.config_service.headers: `upgrade` cannot be configured"},
      // Unicode white space counts as blank, as in the provider checks.
      {[](auto& e) { e.providers = {"b", "\u00a0\u3000"}; }, "vpn.config_service.providers has an empty entry"},
      {[](auto& e) { e.provider = "\u00a0"; }, "vpn.config_service names no provider (`provider` or `providers`)"},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh valid entry.
    auto e = entry();
    row.change(e);
    EXPECT_EQ(from_entry_error(e), row.error);
  }
}

TEST(FromEntry, HeadersKeptInNameOrder) {
  auto e = entry();
  // A tab inside a value and bytes above 0x7f are accepted, unlike CR, LF and 0x7f itself.
  e.headers = {{"X-Tab", "a\tb"}, {"Accept", "application/json"}, {"x-api-key", "k\xc3\xa4"}};
  auto s = ConfigService::from_entry(e);
  ASSERT_TRUE(s) << s.error();
  using H = std::pair<std::string, std::string>;
  // Names are lower-cased and sorted by name, whatever order the entry gave them in.
  EXPECT_EQ(s->headers, (std::vector<H>{{"accept", "application/json"}, {"x-api-key", "k\xc3\xa4"}, {"x-tab", "a\tb"}}));
}

TEST(UsageUrl, ReplacesLastSegmentKeepsQuery) {
  // The last path segment becomes "usage" and the query is kept. A trailing slash leaves an empty
  // last segment, so ".../config/" gains "/usage"; with no path the result is "/usage"; %2F stays
  // inside its segment.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://vpn.example.net/api/vpn/config?tenant=7", "https://vpn.example.net/api/vpn/usage?tenant=7"},
      {"https://vpn.example.net/vpn/config/", "https://vpn.example.net/vpn/config/usage"},
      {"https://vpn.example.net:8443/config", "https://vpn.example.net:8443/usage"},
      {"https://vpn.example.net/", "https://vpn.example.net/usage"},
      {"https://vpn.example.net", "https://vpn.example.net/usage"},
      {"https://vpn.example.net/a%2Fb/config", "https://vpn.example.net/a%2Fb/usage"},
  };
  for (const auto& [in, out] : rows) {
    auto e = entry();
    e.url = in;
    auto s = ConfigService::from_entry(e);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->usage_url().buffer(), out);
  }
}

TEST(ProfileBodyRead, ShapeAndTypes) {
  auto full = ProfileBody::read(R"({"config_asignada":"x","message":"m","reason":"quota","quota_period":"daily",
      "quota_direction":"upload","resets_at":17,"usage":{"daily_used":5,"daily_limit":null,"monthly_used":6,
      "monthly_limit":7},"unknown":[1,2,{"a":1}]})");
  ASSERT_TRUE(full);
  // Unknown fields, nested ones included, are ignored.
  EXPECT_EQ(full->config_asignada, "x");
  EXPECT_EQ(full->quota_direction, Direction::Upload);
  EXPECT_EQ(full->resets_at, 17u);
  ASSERT_TRUE(full->usage);
  EXPECT_FALSE(full->usage->daily_limit);
  EXPECT_EQ(full->usage->monthly_limit, 7u);

  // null reads the same as an absent field.
  auto nulls = ProfileBody::read(R"({"config_asignada":null,"reason":null,"usage":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, ProfileBody{});

  // Rejected: non-objects, broken JSON, wrong types, an unknown direction, a resets_at that is
  // negative, fractional, a string or 2^64, usage missing a counter or with a null used count, a
  // usage array, a repeated key, and text that is not UTF-8.
  for (const char* bad : {"", "[]", "\"x\"", "{", "{\"message\":1}", "{\"quota_direction\":\"sideways\"}",
                          "{\"resets_at\":-1}", "{\"resets_at\":1.5}", "{\"resets_at\":\"1\"}",
                          "{\"resets_at\":18446744073709551616}", "{\"usage\":{\"daily_used\":1}}",
                          "{\"usage\":{\"daily_used\":1,\"monthly_used\":null}}", "{\"usage\":[]}",
                          "{\"reason\":\"a\",\"reason\":\"b\"}", "{\"message\":\"\xff\"}"}) {
    EXPECT_FALSE(ProfileBody::read(bad)) << bad;
  }
  // 2^64 − 1 is the largest resets_at accepted.
  EXPECT_EQ(ProfileBody::read("{\"resets_at\":18446744073709551615}")->resets_at, 18446744073709551615u);

  // Deep nesting within the body limit neither overflows the stack nor matters.
  const std::size_t depth = vpn::kMaxServiceBody / 2 - 16;
  const std::string deep = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_LE(deep.size(), vpn::kMaxServiceBody);
  auto nested = ProfileBody::read(deep);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, ProfileBody{});
  // The body has no message, so the failure falls back to the status.
  EXPECT_EQ(service::classify_failure(500, deep), VpnError::service("HTTP 500"));
}

TEST(ReportedFailure, Reasons) {
  // Reads the body, requires a quota error from it, and returns that quota, or an empty Quota so
  // the comparison fails.
  auto quota = [](const char* json) {
    auto b = ProfileBody::read(json);
    EXPECT_TRUE(b) << json;
    auto e = service::reported_failure(*b);
    EXPECT_TRUE(e && e->quota()) << json;
    return e && e->quota() ? *e->quota() : Quota{};
  };
  struct Row {
    const char* json;
    std::optional<VpnError> error;
  };
  const std::vector<Row> rows = {
      {R"({})", std::nullopt},
      {R"({"message":"fine","config_asignada":"x"})", std::nullopt},
      {R"({"reason":"access_denied"})", VpnError::not_provisioned()},
      {R"({"reason":"authentication_required"})", VpnError::sign_in_rejected()},
      {R"({"reason":"maintenance","message":"down\nfor \u0007 repairs"})", VpnError::service("down for   repairs")},
      {R"({"reason":"maintenance"})", VpnError::service("the service could not provide a profile")},
      {R"({"reason":"Access_Denied"})", VpnError::service("the service could not provide a profile")},
  };
  for (const auto& row : rows) {
    auto b = ProfileBody::read(row.json);
    ASSERT_TRUE(b) << row.json;
    EXPECT_EQ(service::reported_failure(*b), row.error) << row.json;
  }

  // Quota holds direction, daily, monthly and resets_at; a resets_at of 0 counts as none.
  EXPECT_EQ(quota(R"({"reason":"quota","quota_period":"monthly"})"), (Quota{std::nullopt, false, true, std::nullopt}));
  EXPECT_EQ(quota(R"({"reason":"quota","quota_period":"daily","quota_direction":"download","resets_at":99})"),
            (Quota{Direction::Download, true, false, 99}));
  EXPECT_EQ(quota(R"({"reason":"quota","quota_period":"daily_and_monthly","resets_at":0})"),
            (Quota{std::nullopt, true, true, std::nullopt}));
  // Without a known period the counters decide.
  EXPECT_EQ(quota(R"({"reason":"quota","quota_period":"weekly","usage":{"daily_used":10,"daily_limit":10,
                     "monthly_used":10,"monthly_limit":11}})"),
            (Quota{std::nullopt, true, false, std::nullopt}));
  // Here daily 10 of a 0 limit is not taken as reached, while monthly 12 of 11 is.
  EXPECT_EQ(quota(R"({"reason":"quota","usage":{"daily_used":10,"daily_limit":0,"monthly_used":12,
                     "monthly_limit":11}})"),
            (Quota{std::nullopt, false, true, std::nullopt}));
  // No period and no counters leave every field empty.
  EXPECT_EQ(quota(R"({"reason":"quota"})"), Quota{});
}

TEST(ClassifyFailure, FirstMatchWins) {
  struct Row {
    std::uint16_t status;
    std::string body;
    VpnError error;
  };
  // The rows show the order: 429, then 401, then 403 with access_denied, then a quota reason even
  // at 500, then any other 403, then a message containing "authentication" in any case, then 3xx,
  // then the cleaned message, then "HTTP" and the status. Bodies that are not JSON, or that repeat
  // a key, skip the message steps.
  const std::vector<Row> rows = {
      {429, R"({"reason":"access_denied"})", VpnError::rate_limited()},
      {401, R"({"reason":"quota"})", VpnError::sign_in_rejected()},
      {403, R"({"reason":"access_denied"})", VpnError::not_provisioned()},
      {500, R"({"reason":"quota","quota_period":"daily"})", VpnError::quota_reached({std::nullopt, true, false, {}})},
      {403, R"({"message":"nope"})", VpnError::sign_in_rejected()},
      {403, "not json", VpnError::sign_in_rejected()},
      {500, R"({"message":"Re-AUTHENTICATION needed"})", VpnError::sign_in_rejected()},
      {302, "", VpnError::service("the service redirected (HTTP 302), which is not followed")},
      {301, R"({"message":"moved"})", VpnError::service("the service redirected (HTTP 301), which is not followed")},
      {500, R"({"message":"  database\tdown  "})", VpnError::service("database down")},
      {500, R"({"message":"   "})", VpnError::service("HTTP 500")},
      {500, "", VpnError::service("HTTP 500")},
      // Not JSON: the message steps are skipped, even when the text says authentication.
      {500, "authentication failed", VpnError::service("HTTP 500")},
      {404, R"({"message":"x","message":"y"})", VpnError::service("HTTP 404")},
      {418, R"([1,2])", VpnError::service("HTTP 418")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(service::classify_failure(row.status, row.body), row.error) << row.status << " " << row.body;
  }
  // A long message is cut to one bounded line.
  auto long_msg = service::classify_failure(500, "{\"message\":" + json_string(std::string(500, 'x')) + "}");
  // 500 x's are cut to 160, followed by an ellipsis (U+2026).
  EXPECT_EQ(long_msg.detail(), std::string(160, 'x') + "\u2026");
}

TEST(ProfileFromResponse, Outcomes) {
  const auto id = alice();
  // Wraps the text as the config_asignada string of a JSON body.
  auto body = [](const std::string& text) { return "{\"config_asignada\":" + json_string(text) + "}"; };

  // Whitespace around the profile is trimmed, including its final line feed.
  auto ok = service::profile_from_response(body("\n  " + profile_text() + "  \n"), id);
  ASSERT_TRUE(ok) << ok.error().to_text();
  EXPECT_EQ(*ok, profile_text().substr(0, profile_text().size() - 1));  // trimmed

  // An owner line with this identity's stable_key() is accepted; the row naming a different owner
  // fails as wrong_account.
  auto own = service::profile_from_response(body("#!owner = " + id.stable_key() + "\n" + profile_text()), id);
  EXPECT_TRUE(own);

  struct Row {
    std::string body;
    VpnError error;
  };
  // A config_asignada that is not a string counts as not JSON. A quota reason wins over a profile
  // that is present. A missing or blank profile, Unicode white space included, is not provisioned.
  // A profile over 65536 bytes is invalid.
  const std::vector<Row> rows = {
      {"<html>", VpnError::service("the service answered with something that is not JSON")},
      {R"({"config_asignada":5})", VpnError::service("the service answered with something that is not JSON")},
      {R"({"reason":"quota","quota_period":"monthly","config_asignada":"x"})",
       VpnError::quota_reached({std::nullopt, false, true, {}})},
      {R"({"reason":"access_denied"})", VpnError::not_provisioned()},
      {R"({})", VpnError::not_provisioned()},
      {R"({"config_asignada":" \n\t "})", VpnError::not_provisioned()},
      {R"({"config_asignada":"\u00a0\u3000\n"})", VpnError::not_provisioned()},  // Unicode white space only
      {body("[Interface]\n"), VpnError::invalid_profile("no [Peer] section")},
      {body(profile_text() + std::string(65536, '#')), VpnError::invalid_profile("larger than 65536 bytes")},
      {body("#!owner = corp|https://login.example|mallory\n" + profile_text()), VpnError::wrong_account()},
  };
  for (const auto& row : rows) {
    auto r = service::profile_from_response(row.body, id);
    ASSERT_FALSE(r) << row.body.substr(0, 80);
    EXPECT_EQ(r.error(), row.error) << row.body.substr(0, 80);
  }

  // Exactly 65536 bytes after trimming is accepted.
  std::string text = profile_text();
  // Padding with '#' brings the text to exactly 65536 bytes; the spaces and line feed added around
  // it are trimmed before the size is checked.
  text += std::string(65536 - text.size(), '#');
  ASSERT_EQ(text.size(), 65536u);
  EXPECT_TRUE(service::profile_from_response(body("  " + text + "\n"), id));
}
