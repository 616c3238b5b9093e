/*
 * Tests the provider configuration reader. It covers parsing of the JSON providers file with its
 * defaults, exact error messages with line and column, loading a file from disk with a size limit
 * and a UTF-8 check, the order in which the config path is searched, and the URL override of the
 * VPN config service. Parsing failures are table-driven: each BadFile row pairs a document with
 * the whole expected message. Files go to a per-process scratch directory, and tests that change
 * environment variables or the working directory restore them before asserting.
 */
#include "api/providers/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "log_capture.hpp"

namespace fs = std::filesystem;
using namespace api::providers;

namespace {

// A per-process directory under QV_TEST_TMP or the system temp directory, created on each call;
// all tests share it, so each writes its own file names.
fs::path scratch_dir() {
  const char* base = std::getenv("QV_TEST_TMP");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("providers-config-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Binary mode writes the text byte for byte, so invalid UTF-8 and exact sizes in later tests reach
// the file unchanged; an existing file is overwritten.
fs::path write_file(const std::string& name, const std::string& text) {
  fs::path p = scratch_dir() / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// The smallest document these tests treat as valid; DefaultsOfOptionalKeys checks what every
// omitted key turns into.
constexpr const char* kMinimal = R"({
  "providers": [
    {
      "id": "corp",
      "display_name": "Corp",
      "type": "openid_connect",
      "issuer": "https://login.example.com",
      "client_id": "abc",
      "scopes": ["openid"]
    }
  ]
})";

TEST(ProvidersFileParse, DefaultsOfOptionalKeys) {
  auto file = parse_providers_file(kMinimal);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->providers.size(), 1u);
  const AuthProvider& p = file->providers[0];
  EXPECT_TRUE(p.enabled);
  EXPECT_TRUE(p.quirks.require_issuer_match);
  EXPECT_FALSE(p.quirks.tenant_from_issuer);
  EXPECT_EQ(p.identity_mapping.subject, "sub");
  EXPECT_EQ(p.identity_mapping.name, "name");
  EXPECT_EQ(p.identity_mapping.email, "email");
  // Optional strings and endpoints stay unset rather than becoming empty strings.
  EXPECT_FALSE(p.description || p.icon || p.client_secret || p.authorization_endpoint || p.token_endpoint ||
               p.userinfo_endpoint);
  EXPECT_TRUE(p.extra_auth_params.empty());
  EXPECT_TRUE(file->issuer_allowlist.empty());
  EXPECT_FALSE(file->vpn.auto_connect);
  EXPECT_FALSE(file->vpn.config_service);
}

TEST(ProvidersFileParse, EveryKey) {
  // Every key is given, with map keys out of order and whitespace inside list entries, to show
  // what the parser normalises and what it keeps as written.
  auto file = parse_providers_file(R"({
    "issuer_allowlist": ["example.com", " Other.ORG "],
    "providers": [
      {"id": "gh", "display_name": "GitHub", "description": "Sign in with GitHub", "icon": "github",
       "type": "oauth2", "issuer": null, "client_id": "Iv1", "client_secret": "s3",
       "scopes": ["read:user", "user:email"], "enabled": false,
       "authorization_endpoint": "https://github.com/login/oauth/authorize",
       "token_endpoint": "https://github.com/login/oauth/access_token",
       "userinfo_endpoint": "https://api.github.com/user",
       "extra_auth_params": {"z": "1", "a": "2"},
       "quirks": {"require_issuer_match": false, "tenant_from_issuer": true},
       "identity_mapping": {"subject": "id", "name": "login", "email": "email"}}
    ],
    "vpn": {"auto_connect": true,
            "config_service": {"provider": "gh", "providers": ["a", " "], "url": "https://vpn.example.com/vpn/config",
                               "token": "id_token", "headers": {"X-B": "2", "X-A": "1"}}}
  })");
  ASSERT_TRUE(file) << file.error();
  const AuthProvider& p = file->providers[0];
  EXPECT_EQ(p.type, ProviderType::OAuth2);
  // An explicit null issuer reads the same as an absent one.
  EXPECT_FALSE(p.issuer);
  EXPECT_EQ(p.description, "Sign in with GitHub");
  EXPECT_EQ(p.client_secret, "s3");
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ((std::vector<std::string>{"read:user", "user:email"}), p.scopes);
  ASSERT_EQ(p.extra_auth_params.size(), 2u);
  EXPECT_EQ(p.extra_auth_params.begin()->first, "a");  // ascending key order
  EXPECT_FALSE(p.quirks.require_issuer_match);
  EXPECT_TRUE(p.quirks.tenant_from_issuer);
  EXPECT_EQ(p.identity_mapping.subject, "id");
  EXPECT_EQ(file->issuer_allowlist[1], " Other.ORG ");  // kept as written
  ASSERT_TRUE(file->vpn.config_service);
  const ConfigServiceEntry& s = *file->vpn.config_service;
  EXPECT_TRUE(file->vpn.auto_connect);
  EXPECT_EQ(s.token, ServiceToken::IdToken);
  // Service provider entries are kept as written too, even one that is a lone space.
  EXPECT_EQ(s.providers, (std::vector<std::string>{"a", " "}));
  // Headers come back sorted like extra_auth_params: X-A comes before X-B, though they were
  // written the other way round.
  EXPECT_EQ(s.headers.begin()->first, "X-A");
}

TEST(ProvidersFileParse, ServiceWithoutTokenSendsTheAccessToken) {
  // Without a token key the service uses the access token, and provider defaults to empty.
  auto file = parse_providers_file(R"({"providers": [], "vpn": {"config_service": {"url": "https://v.example"}}})");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->vpn.config_service->token, ServiceToken::AccessToken);
  EXPECT_EQ(debug_name(file->vpn.config_service->token), "AccessToken");
  EXPECT_TRUE(file->vpn.config_service->provider.empty());

  // An explicit null config_service means no service, not an error.
  auto null_service = parse_providers_file(R"({"providers": [], "vpn": {"config_service": null}})");
  ASSERT_TRUE(null_service) << null_service.error();
  EXPECT_FALSE(null_service->vpn.config_service);
}

// One table row: name labels the generated test, text is the whole document, and message is the
// exact error string.
struct BadFile {
  const char* name;
  std::string text;
  std::string message;  // the whole error text
};

// The provider object of kMinimal with one line changed or added.
std::string with_provider_line(const std::string& line) {
  return "{\n  \"providers\": [\n    {\n      \"id\": \"corp\",\n      \"display_name\": \"Corp\",\n"
         "      \"type\": \"openid_connect\",\n      \"client_id\": \"abc\",\n" +
         line + "\n      \"scopes\": [\"openid\"]\n    }\n  ]\n}";
}

// The accepted provider keys in the order the parser lists them in unknown-field messages; it must
// match exactly.
const std::string kProviderKeys =
    "`id`, `display_name`, `description`, `icon`, `type`, `issuer`, `client_id`, `client_secret`, `scopes`, "
    "`enabled`, `authorization_endpoint`, `token_endpoint`, `userinfo_endpoint`, `extra_auth_params`, `quirks`, "
    "`identity_mapping`";

class BadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, OneMessageNamingWhatAndWhere) {
  const BadFile& c = GetParam();
  auto file = parse_providers_file(c.text);
  // Each row must fail, and its error must equal the full expected text, not merely contain it.
  ASSERT_FALSE(file) << c.name;
  EXPECT_EQ(file.error(), c.message) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Format, BadFiles,
    ::testing::Values(
        BadFile{"unknown key in a provider", with_provider_line("      \"scope\": \"openid\","),
                "unknown field `scope` in providers[0], expected one of " + kProviderKeys + " at line 8, column 13"},
        BadFile{"unknown key at the top level", R"({"providers": [], "allowlist": []})",
                "unknown field `allowlist` in the top-level object, expected one of `providers`, "
                "`issuer_allowlist`, `vpn` at line 1, column 29"},
        BadFile{"unknown key in quirks", with_provider_line("      \"quirks\": {\"strict\": true},"),
                "unknown field `strict` in providers[0].quirks, expected one of `require_issuer_match`, "
                "`tenant_from_issuer` at line 8, column 25"},
        BadFile{"unknown key in the service", R"({"providers": [], "vpn": {"config_service": {"url": "https://x", "tokn": "id_token"}}})",
                "unknown field `tokn` in vpn.config_service, expected one of `provider`, `providers`, `url`, "
                "`token`, `headers` at line 1, column 71"},
        BadFile{"repeated key in a provider", with_provider_line("      \"id\": \"other\","),
                "duplicate field `id` at line 8, column 10"},
        BadFile{"repeated key in extra_auth_params",
                with_provider_line("      \"extra_auth_params\": {\"prompt\": \"login\", \"prompt\": \"none\"},"),
                "duplicate field `prompt` at line 8, column 55"},
        BadFile{"identity_mapping with only a subject", with_provider_line("      \"identity_mapping\": {\"subject\": \"sub\"},"),
                "missing field `name` in providers[0].identity_mapping at line 8, column 44"},
        BadFile{"type in another letter case", R"({"providers": [{"id": "a", "type": "OpenID_Connect"}]})",
                "unknown variant `OpenID_Connect` for providers[0].type, expected `openid_connect` or `oauth2` "
                "at line 1, column 51"},
        // The value of `token` is never echoed: it may be a pasted token.
        BadFile{"token in another letter case", R"({"providers": [], "vpn": {"config_service": {"url": "u", "token": "ID_TOKEN"}}})",
                "unknown variant `<redacted>` for vpn.config_service.token, expected `access_token` or `id_token` "
                "at line 1, column 76"},
        BadFile{"a bearer token pasted as the token",
                R"({"providers": [], "vpn": {"config_service": {"url": "u", "token": "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIn0.c2ln"}}})",
                "unknown variant `<redacted>` for vpn.config_service.token, expected `access_token` or `id_token` "
                "at line 1, column 109"},
        BadFile{"a key pasted as the type", R"({"providers": [{"type": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}]})",
                "unknown variant `<redacted>` for providers[0].type, expected `openid_connect` or `oauth2` "
                "at line 1, column 70"},
        BadFile{"a key pasted as a key", R"({"providers": [], "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=": 1})",
                "unknown field `<redacted>` in the top-level object, expected one of `providers`, "
                "`issuer_allowlist`, `vpn` at line 1, column 64"},
        BadFile{"enabled as text", with_provider_line("      \"enabled\": \"yes\","),
                "invalid type for providers[0].enabled: expected a boolean, found a string at line 8, column 22"},
        BadFile{"enabled as null", with_provider_line("      \"enabled\": null,"),
                "invalid type for providers[0].enabled: expected a boolean, found null at line 8, column 21"},
        BadFile{"a number among the scopes", R"({"providers": [{"scopes": ["openid", 7]}]})",
                "invalid type for providers[0].scopes[1]: expected a string, found a number at line 1, column 38"},
        BadFile{"header value not text", R"({"providers": [], "vpn": {"config_service": {"url": "u", "headers": {"X": 1}}}})",
                "invalid type for vpn.config_service.headers.X: expected a string, found a number at line 1, column 75"},
        BadFile{"no providers key", "{\n  \"vpn\": {}\n}",
                "missing field `providers` in the top-level object at line 3, column 1"},
        BadFile{"missing client_id", R"({"providers": [{"id": "a", "display_name": "A", "type": "oauth2", "scopes": []}]})",
                "missing field `client_id` in providers[0] at line 1, column 79"},
        BadFile{"not an object", "[]", "invalid type for the top level: expected an object, found an array at line 1, column 1"},
        BadFile{"syntax error", "{\n  \"providers\": [\n    {\"id\": \"a\",}\n  ]\n}",
                "parse error at line 3, column 16: syntax error while parsing object key - unexpected '}'; "
                "expected string literal"},
        BadFile{"trailing text", R"({"providers": []} x)",
                "parse error at line 1, column 19: syntax error while parsing value - invalid literal; "
                "expected end of input"},
        BadFile{"secret in a broken string", "{\"providers\": [{\"client_secret\": \"s3cr3t\n\"}]}",
                "parse error at line 2, column 0: syntax error while parsing value - invalid string: control "
                "character U+000A (LF) must be escaped to \\u000A or \\n"},
        BadFile{"empty file", "", "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
                                  "of input; expected '[', '{', or a literal"},
        BadFile{"number out of range", R"({"providers": [], "vpn": {"auto_connect": 1e999}})",
                "number overflow parsing '1e999' at line 1, column 47"},
        BadFile{"deep nesting", std::string(40, '[') + std::string(40, ']'),
                "nesting deeper than 32 levels at line 1, column 33"}),
    [](const auto& row) {
      // gtest allows only letters, digits and underscores in parameter names, so every other
      // character becomes an underscore: "unknown key in a provider" becomes
      // unknown_key_in_a_provider.
      std::string n = row.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(LoadFromPath, SizeLimitIsCheckedBeforeReading) {
  // Exactly the limit: read (white space pads the valid document).
  std::string text = R"({"providers": []})";
  // JSON allows white space after the value, so padding to exactly kMaxConfigBytes changes only
  // the length.
  text.resize(kMaxConfigBytes, ' ');
  auto at_limit = load_from_path(write_file("limit.json", text));
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();

  // One byte more, and not even UTF-8: the size message, so it was never read.
  const fs::path big = write_file("big.json", std::string(kMaxConfigBytes + 1, '\xff'));
  auto over = load_from_path(big);
  ASSERT_FALSE(over);
  // A size failure is reported with the same kind as other provider configuration errors.
  EXPECT_EQ(over.error().kind(), error::AuthError::Kind::InvalidProvider);
  // The limit appears as 524288 in the message, and to_string puts the "invalid provider
  // configuration: " prefix before the detail.
  EXPECT_EQ(over.error().to_string(), "invalid provider configuration: " + big.string() + " is larger than 524288 bytes");
}

TEST(LoadFromPath, ReadFailures) {
  const fs::path missing = scratch_dir() / "missing.json";
  // Read errors carry the system error text after the path.
  EXPECT_EQ(load_from_path(missing).error().detail(), "cannot read " + missing.string() + ": No such file or directory");

  const fs::path dir = scratch_dir() / "a-directory";
  fs::create_directories(dir);
  // A directory fails at the read itself rather than being parsed as empty text.
  EXPECT_EQ(load_from_path(dir).error().detail(), "cannot read " + dir.string() + ": Is a directory");

  // The lone byte \xe9 is not valid UTF-8, so the file is rejected while reading, before any JSON
  // parsing.
  const fs::path latin1 = write_file("latin1.json", "{\"providers\": [], \"x\": \"caf\xe9\"}");
  EXPECT_EQ(load_from_path(latin1).error().detail(),
            "cannot read " + latin1.string() + ": stream did not contain valid UTF-8");

  const fs::path bad = write_file("bad.json", with_provider_line("      \"scope\": \"openid\","));
  auto parsed = load_from_path(bad);
  ASSERT_FALSE(parsed);
  // Parse errors keep the parser's own message behind a "could not parse provider config: "
  // prefix.
  EXPECT_TRUE(parsed.error().detail().starts_with("could not parse provider config: unknown field `scope` in providers[0]"))
      << parsed.error().detail();
}

TEST(LoadFromPath, ReadsAValidFile) {
  auto file = load_from_path(write_file("ok.json", kMinimal));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->providers.at(0).id, "corp");
}

// env, exe_dir and user_dir are the inputs the search may use, existing lists the paths the fake
// exists check answers true for, and expected is the chosen path.
struct SearchCase {
  const char* name;
  std::optional<fs::path> env;
  std::optional<fs::path> exe_dir;
  std::optional<fs::path> user_dir;
  std::set<fs::path> existing;
  fs::path expected;
};

class ConfigSearchOrder : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ConfigSearchOrder, FirstMatchWins) {
  const SearchCase& c = GetParam();
  std::vector<fs::path> asked;
  // The callback records every probe, so the test can tell which paths the search asked about.
  ConfigSearch search{c.env, c.exe_dir, c.user_dir, [&](const fs::path& p) {
                        asked.push_back(p);
                        return c.existing.contains(p);
                      }};
  EXPECT_EQ(search_config_path(search), c.expected) << c.name;
  // A set variable must be returned without any existence probe, even when it names a missing
  // file.
  if (c.env) {
    EXPECT_TRUE(asked.empty()) << "the variable is taken without any check";
  }
}

const fs::path kExe = "/opt/tarnwick/bin";
// A directory written in Windows style, to check that it too is joined with providers.json as
// given.
const fs::path kWinExe = "C:\\Program Files\\Tarnwick";

// Each row makes only some candidates exist, and where two exist the earlier step wins. The
// working-directory file beats the one beside the executable, which in turn beats the Resources
// one a level up. With no executable directory those steps are skipped, and when nothing exists
// the result is the relative providers.json.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConfigSearchOrder,
    ::testing::Values(
        SearchCase{"variable wins even when missing", fs::path("/nowhere/p.json"), kExe, std::nullopt,
                   {"providers.json"}, "/nowhere/p.json"},
        SearchCase{"working directory", std::nullopt, kExe, std::nullopt,
                   {"providers.json", kExe / "providers.json"}, "providers.json"},
        SearchCase{"beside the executable", std::nullopt, kExe, fs::path("/home/u/.config/Tarnwick"),
                   {kExe / "providers.json", kExe / ".." / "Resources" / "providers.json"}, kExe / "providers.json"},
        SearchCase{"Resources", std::nullopt, kExe, std::nullopt,
                   {kExe / ".." / "Resources" / "providers.json"}, kExe / ".." / "Resources" / "providers.json"},
        SearchCase{"Windows executable directory", std::nullopt, kWinExe, std::nullopt,
                   {kWinExe / "providers.json"}, kWinExe / "providers.json"},
        SearchCase{"user configuration directory", std::nullopt, kExe, fs::path("/home/u/.config/Tarnwick"),
                   {"/home/u/.config/Tarnwick/providers.json"}, "/home/u/.config/Tarnwick/providers.json"},
        SearchCase{"unknown executable skips its steps", std::nullopt, std::nullopt, std::nullopt,
                   {kExe / "providers.json"}, "providers.json"},
        SearchCase{"nothing found", std::nullopt, kExe, fs::path("/home/u/.config/Tarnwick"), {}, "providers.json"}),
    [](const auto& row) {
      // Same renaming as in the BadFiles table.
      std::string n = row.param.name;
      for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

TEST(DefaultConfigPath, VariablePointingAtAMissingFile) {
  const fs::path missing = scratch_dir() / "not-there" / "providers.json";
  ::setenv(kProvidersEnv, missing.c_str(), 1);
  // The variable is unset again before any expectation, so a failing check cannot leak it into
  // later tests.
  const fs::path chosen = default_config_path();
  ::unsetenv(kProvidersEnv);
  EXPECT_EQ(chosen, missing);
  // The chosen path is only a path; the missing file shows up when it is loaded.
  EXPECT_EQ(load_from_path(chosen).error().detail(), "cannot read " + missing.string() + ": No such file or directory");
}

TEST(DefaultConfigPath, FindsTheUserConfigurationDirectory) {
  const fs::path xdg = scratch_dir() / "xdg";
  // XDG_CONFIG_HOME will point at this scratch tree, which holds the application's subdirectory
  // with a valid file.
  fs::create_directories(xdg / "Tarnwick");
  std::ofstream(xdg / "Tarnwick" / "providers.json") << kMinimal;
  // The working directory is saved because an earlier search step looks for providers.json there.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(scratch_dir());  // no providers.json here
  ::unsetenv(kProvidersEnv);
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  const fs::path chosen = default_config_path();
  ::unsetenv("XDG_CONFIG_HOME");
  // Restored before the expectation, so a failing check leaves the process state as it was.
  fs::current_path(old_cwd);
  EXPECT_EQ(chosen, xdg / "Tarnwick" / "providers.json");
}

TEST(EffectiveConfigService, OverrideRules) {
  // One settings value with a service and one without, covering both sides of the override.
  VpnSettings with;
  with.config_service = ConfigServiceEntry{"corp", {"a"}, "https://vpn.example.com/vpn/config",
                                           ServiceToken::IdToken, {{"X-A", "1"}}};
  VpnSettings without;

  // The override is trimmed: leading spaces and the trailing newline are dropped before it
  // replaces the url.
  auto replaced = with.effective_config_service("  https://other.example.net/vpn/config \n");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->url, "https://other.example.net/vpn/config");
  ConfigServiceEntry expected = *with.config_service;
  expected.url = "https://other.example.net/vpn/config";
  EXPECT_EQ(*replaced, expected);  // everything but the url kept

  // A whitespace-only or absent override leaves the configured service unchanged.
  EXPECT_EQ(with.effective_config_service(" \t "), with.config_service);
  EXPECT_EQ(with.effective_config_service(std::nullopt), with.config_service);

  // Draining the log first makes the next check see only what this call logs.
  test_support_log::take_log();
  EXPECT_FALSE(without.effective_config_service(std::nullopt));
  EXPECT_EQ(test_support_log::take_log(), "");
  // An override with no service to change still returns no service, and it logs a warning instead
  // of being applied.
  EXPECT_FALSE(without.effective_config_service("https://other.example.net"));
  const std::string log = test_support_log::take_log();
  EXPECT_NE(log.find("WARN tollgate::api::providers::config: TOLLGATE_VPN_SERVICE_URL ignored: providers.json has no "
                     "vpn.config_service to point elsewhere"),
            std::string::npos)
      << log;
}

TEST(EffectiveConfigService, ReadsTheVariable) {
  VpnSettings with;
  // An otherwise default entry; only its url matters here.
  with.config_service = ConfigServiceEntry{};
  with.config_service->url = "https://vpn.example.com";
  ::setenv(kServiceUrlEnv, "https://env.example.com", 1);
  // Called with no argument, the override is read from the kServiceUrlEnv variable.
  EXPECT_EQ(with.effective_config_service()->url, "https://env.example.com");
  ::setenv(kServiceUrlEnv, "https://env.example.com/\xff", 1);  // not Unicode: no override
  EXPECT_EQ(with.effective_config_service()->url, "https://vpn.example.com");
  ::unsetenv(kServiceUrlEnv);
  // Once the variable is unset, the configured url is used again, and later tests no longer see
  // the variable.
  EXPECT_EQ(with.effective_config_service()->url, "https://vpn.example.com");
}

}  // namespace
