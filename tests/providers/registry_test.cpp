#include "api/providers/registry.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

using namespace api::providers;

namespace {

AuthProvider provider(std::string id, bool enabled = true) {
  AuthProvider p;
  p.id = std::move(id);
  p.display_name = "Provider " + p.id;
  p.issuer = "https://login.example.com";
  p.client_id = "client";
  p.scopes = {"openid"};
  p.enabled = enabled;
  return p;
}

TEST(ProviderRegistry, KeepsFileOrderAndOffersOnlyEnabled) {
  ProvidersFile file;
  file.providers = {provider("a"), provider("b", false), provider("c")};
  file.issuer_allowlist = {"example.com", " "};
  test_support_log::take_log();
  auto registry = ProviderRegistry::from_file(file);
  ASSERT_TRUE(registry) << registry.error().to_string();
  EXPECT_NE(test_support_log::take_log().find(
                " INFO tollgate::api::providers::registry: providers.loaded providers=3 allowlisted_issuers=2"),
            std::string::npos);

  const auto enabled = registry->enabled_providers();
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0].get().id, "a");
  EXPECT_EQ(enabled[1].get().id, "c");
  EXPECT_EQ(&enabled[1].get(), &registry->providers()[2]);  // references, not copies

  ASSERT_NE(registry->get_provider("b"), nullptr);  // disabled providers are still found
  EXPECT_FALSE(registry->get_provider("b")->enabled);
  EXPECT_EQ(registry->get_provider("B"), nullptr);
  EXPECT_EQ(registry->get_provider("a "), nullptr);
  EXPECT_EQ(registry->issuer_allowlist(), file.issuer_allowlist);
}

TEST(ProviderRegistry, EmptyListIsAccepted) {
  auto registry = ProviderRegistry::from_file(ProvidersFile{});
  ASSERT_TRUE(registry);
  EXPECT_TRUE(registry->enabled_providers().empty());
}

TEST(ProviderRegistry, FirstInvalidProviderFailsTheFile) {
  ProvidersFile file;
  file.providers = {provider("a"), provider("Bad"), provider("a")};
  auto registry = ProviderRegistry::from_file(file);
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().kind(), error::AuthError::Kind::InvalidProvider);
  EXPECT_EQ(registry.error().to_string(),
            "invalid provider configuration: providers[1]: invalid provider configuration: provider id `Bad` may "
            "only contain a-z, 0-9, `-` and `_`");
}

TEST(ProviderRegistry, DuplicateIdOnlyAfterItsOwnValidation) {
  ProvidersFile file;
  file.providers = {provider("a"), provider("b"), provider("a")};
  EXPECT_EQ(ProviderRegistry::from_file(file).error().detail(), "duplicate provider id `a`");

  file.providers[2].display_name = "";  // invalid and repeated: the validation message comes first
  EXPECT_EQ(ProviderRegistry::from_file(file).error().detail(),
            "providers[2]: invalid provider configuration: provider `a` has no display_name");

  file.issuer_allowlist = {"example.org"};  // the allowlist comes from the file
  EXPECT_EQ(ProviderRegistry::from_file(file).error().detail(),
            "providers[0]: invalid provider configuration: issuer host for provider `a` is not in the allowlist");
}

TEST(LoadRegistry, FromAFile) {
  const char* base = std::getenv("QV_TEST_TMP");
  const std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") / "registry-load";
  std::filesystem::create_directories(dir);
  const auto path = dir / "providers.json";
  std::ofstream(path) << R"({"providers": [{"id": "corp", "display_name": "Corp", "type": "openid_connect",
    "issuer": "https://login.example.com", "client_id": "c", "scopes": ["openid"]}],
    "vpn": {"auto_connect": true}})";
  auto loaded = load_registry(path);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->registry.providers().size(), 1u);
  EXPECT_TRUE(loaded->vpn.auto_connect);

  std::ofstream(path) << R"({"providers": [{"id": "corp", "display_name": "Corp", "type": "openid_connect",
    "issuer": "http://login.example.com", "client_id": "c", "scopes": ["openid"]}]})";
  EXPECT_EQ(load_registry(path).error().detail(),
            "providers[0]: invalid provider configuration: endpoints must use https, got `http` in "
            "http://login.example.com");
}

}  // namespace
