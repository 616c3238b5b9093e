// The sign-in manager as billing sees it, for tests: a current account that
// the test may switch, and a token that may be withheld.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "billing/controller.hpp"

namespace billingtest {

inline const std::string kToken = "tok-Billing-4711";

inline api::auth::UserIdentity person(const std::string& subject, const std::string& provider = "corp") {
  api::auth::UserIdentity id;
  id.provider_id = provider;
  id.issuer = "https://id.example";
  id.subject = subject;
  return id;
}

class FakeSignIn : public billing::SignIn {
 public:
  std::optional<api::auth::UserIdentity> current_user() const override {
    std::lock_guard lock(mu);
    return user;
  }
  infra::rt::Task<std::expected<std::string, std::string>> token(api::providers::ServiceToken which) override {
    asked = which;
    if (!has_token) co_return std::unexpected(std::string("no session"));
    co_return kToken;
  }
  mutable std::mutex mu;
  std::optional<api::auth::UserIdentity> user = person("alice");
  std::atomic<bool> has_token{true};
  std::atomic<api::providers::ServiceToken> asked{api::providers::ServiceToken::AccessToken};
};

}  // namespace billingtest
