// The billing controller: keeps the account's plan status current, takes the
// free plan, starts a browser checkout, and pages through verified purchases.
//
// The window reads a `Snapshot` every frame; tasks run on the runtime and
// apply their results under one mutex, and only while the controller's
// generation is still the one they started with: `reset` (every change of
// sign-in) makes every late result of an earlier sign-in fall on the floor.
// The controller never handles payment credentials: paying happens on a
// checkout page of the service's own origin, opened in the system browser.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/auth/shared.hpp"
#include "api/providers/config.hpp"
#include "billing/records.hpp"
#include "billing/snapshot.hpp"
#include "infra/http.hpp"
#include "infra/runtime.hpp"
#include "vpn/service.hpp"

namespace api::auth {
class AuthManager;
}

namespace billing {

// The largest billing answer read; one byte more is "too large".
inline constexpr std::size_t kMaxBody = 32768;

// What billing asks of the sign-in manager.
class SignIn {
 public:
  virtual ~SignIn() = default;
  // The account signed in now, if any.
  virtual std::optional<api::auth::UserIdentity> current_user() const = 0;
  // The token the configuration service asks for; the error text is for logs.
  virtual infra::rt::Task<std::expected<std::string, std::string>> token(api::providers::ServiceToken which) = 0;
};

// The sign-in manager seen through that interface.
std::shared_ptr<SignIn> sign_in_of(std::shared_ptr<api::auth::AuthManager> manager);

class Controller {
 public:
  // Opens a URL in the browser without waiting; the error is for logs.
  using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

  struct Options {
    Opener open_browser;  // empty: the system's default browser
    infra::http::ClientOptions client{};
    std::chrono::milliseconds poll_interval{5000};
  };

  Controller() : Controller(Options{}) {}
  explicit Controller(Options options);

  Snapshot snapshot() const;
  std::uint64_t generation() const;
  // Starts a new generation and forgets everything of the old one.
  std::uint64_t reset();
  // The plans gate asks again.
  void review();
  // Goes on with the plan the account has, when the status allows it.
  void continue_current();

  const Options& options() const { return options_; }

 private:
  friend struct Access;
  mutable std::mutex mutex_;
  Snapshot state_;  // `generation` included
  Options options_;
};

// Everything a billing task starts with.
struct Job {
  std::shared_ptr<Controller> controller;
  std::uint64_t generation = 0;
  api::auth::UserIdentity identity;
  vpn::ConfigService service;
  std::shared_ptr<SignIn> auth;
};

struct Answer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// One request to the billing service beside the configuration service: GET
// without a body, POST with one. Every failure is a sentence for the user.
infra::rt::Task<std::expected<Answer, std::string>> exchange(Job job, std::string path,
                                                             std::optional<nlohmann::json> body);
// The same, with an answer outside 200-299 turned into its refusal message.
infra::rt::Task<std::expected<nlohmann::json, std::string>> request(Job job, std::string path,
                                                                    std::optional<nlohmann::json> body);

// One status request, its result applied.
infra::rt::Task<void> poll_status(Job job);
// Polls the plan status at once and then every poll interval while the
// generation lasts.
infra::rt::Task<void> watch(Job job);
// Takes the free plan.
infra::rt::Task<void> choose(Job job);
// Starts a checkout for one offer and opens it in the browser.
infra::rt::Task<void> buy(Job job, std::string offer_id);
// Loads the newest page of purchases, or the one after the page on show.
infra::rt::Task<void> load_history(Job job, bool more);

// A fresh idempotency key: 24 random bytes as unpadded URL-safe base64 (32
// characters), or nullopt when the generator fails.
std::optional<std::string> idempotency_key();

// Whether `url` is a checkout page the service may send us to: the service's
// own origin, path "/billing/checkout", no query, no user information, and a
// "ticket=" fragment of more than 6 characters.
bool checkout_allowed(std::string_view url, const vpn::ConfigService& service);

}  // namespace billing
