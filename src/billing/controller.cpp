// Billing tasks. Each one: check under the lock that its generation is still
// current (and that nothing of its kind is in flight), do the network work
// without the lock, then apply the result in one locked step guarded by the
// generation again. `exchange` is the one place a request is built and sent.
#include "billing/controller.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <utility>

#include "api/auth/manager.hpp"
#include "infra/browser.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"
#include "infra/text.hpp"
#include "vpn/json_reader.hpp"

// Asio recycles coroutine frames through its own operator new and delete;
// where g++ 12 inlines both into one coroutine it reports a mismatch that is
// not there (as in the VPN manager).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace billing {

namespace msg {
// Every error a task stores in the snapshot is one of these sentences or a `refusal` text from the
// service, so token, transport and parse details reach only the log.
constexpr const char* kNotServed = "This provider is not accepted by the VPN service.";
constexpr const char* kSignInAgain = "Sign in again to manage your plan.";
constexpr const char* kAccountChanged = "Your signed-in account changed. Reopen billing from your account.";
constexpr const char* kBadAddress = "Invalid billing service address.";
constexpr const char* kNoClient = "Could not initialize the billing client.";
constexpr const char* kNoAnswer = "The billing service did not answer. Check your connection and retry.";
constexpr const char* kTooLarge = "The billing response was too large.";
constexpr const char* kInterrupted = "The billing response was interrupted.";
constexpr const char* kUnavailable =
    "Billing is unavailable. Ensure the VPN service has the billing migrations and latest server version.";
constexpr const char* kPlanInvalid = "The plan response was invalid.";
constexpr const char* kCheckoutMissing = "Checkout address was missing.";
constexpr const char* kCheckoutInvalid = "Checkout address was invalid.";
constexpr const char* kCheckoutOutside = "The service returned a checkout outside the configured service origin.";
constexpr const char* kBrowser = "The browser could not open checkout. Retry shortly.";
constexpr const char* kNoKey = "Could not prepare a secure checkout. Retry shortly.";
constexpr const char* kHistoryInvalid = "The purchase history response was invalid.";
}  // namespace msg

namespace {

constexpr infra::log::Target kLog{"tollgate::billing"};

using nlohmann::json;

// Adapts the shared sign-in manager to the `SignIn` interface that jobs carry, so tasks never
// touch the manager directly.
class ManagerSignIn final : public SignIn {
 public:
  explicit ManagerSignIn(std::shared_ptr<api::auth::AuthManager> manager) : manager_(std::move(manager)) {}

  std::optional<api::auth::UserIdentity> current_user() const override { return manager_->current_user(); }

  infra::rt::Task<std::expected<std::string, std::string>> token(api::providers::ServiceToken which) override {
    // The placeholder error only gives `t` a value before the co_await; one of the two branches
    // below always replaces it.
    std::expected<std::string, error::AuthError> t = std::unexpected(error::AuthError::network_failed(""));
    // Only `IdToken` asks for the ID token; every other kind of service token gets the access
    // token.
    if (which == api::providers::ServiceToken::IdToken) {
      t = co_await manager_->id_token();
    } else {
      t = co_await manager_->access_token();
    }
    // The auth error becomes plain text here; `exchange` logs only a summary of it and shows the
    // user `kSignInAgain` instead.
    if (!t) co_return std::unexpected(t.error().to_string());
    co_return std::move(*t);
  }

 private:
  std::shared_ptr<api::auth::AuthManager> manager_;
};

// The scheme is compared case-insensitively, so "HTTPS" gives 443; any scheme other than http or
// https gives 0, which `checkout_allowed` refuses.
std::uint16_t default_port(std::string_view scheme) {
  if (infra::text::ascii_lower(scheme) == "https") return 443;
  if (infra::text::ascii_lower(scheme) == "http") return 80;
  return 0;
}

std::uint16_t effective_port(boost::urls::url_view u) {
  if (u.has_port()) return u.port_number();
  return default_port(u.scheme());
}

// The answer's checkout address, vetted.
std::expected<std::string, std::string> checkout_address(const json& answer, const vpn::ConfigService& service) {
  // The three checks run in order, each with its own message; the parse here only tells an
  // unparseable address apart from one that `checkout_allowed` refuses.
  const json* url = vpn::json_reader::member(answer, "url");
  if (url == nullptr || !url->is_string()) return std::unexpected(msg::kCheckoutMissing);
  const std::string& text = url->get_ref<const std::string&>();
  if (!boost::urls::parse_uri(text)) return std::unexpected(msg::kCheckoutInvalid);
  if (!checkout_allowed(text, service)) return std::unexpected(msg::kCheckoutOutside);
  return text;
}

}  // namespace

// Reaches the controller's lock and state for the tasks below.
struct Access {
  // Runs `f` on the state under the lock when the generation still matches.
  template <class F>
  static bool apply(const Job& job, F&& f) {
    // The generation is compared under the same lock `reset` takes, so no reset can slip in
    // between the check and `f`; a stale job gets false and `f` never runs.
    std::lock_guard lock(job.controller->mutex_);
    if (job.controller->state_.generation != job.generation) return false;
    std::forward<F>(f)(job.controller->state_);
    return true;
  }
  // Marks a checkout or plan choice in flight; false when one already is (or
  // the generation moved on), and the caller then does nothing.
  static bool claim_busy(const Job& job) {
    bool start = false;
    // `start` stays false both when a choice is already busy and when `apply` skips the lambda for
    // a stale generation.
    apply(job, [&](Snapshot& s) {
      if (s.busy) return;
      s.busy = start = true;
    });
    return start;
  }
};

// A null manager yields a null `SignIn`; `exchange` then answers `kSignInAgain` for any job that
// carries it.
std::shared_ptr<SignIn> sign_in_of(std::shared_ptr<api::auth::AuthManager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ManagerSignIn>(std::move(manager));
}

// ---- Controller ----------------------------------------------------------------

Controller::Controller(Options options) : options_(std::move(options)) {
  // An empty opener is replaced here, so `buy` can always call `open_browser` without checking it.
  if (!options_.open_browser) options_.open_browser = [](const std::string& url) { return infra::browser::open(url); };
}

Snapshot Controller::snapshot() const {
  std::lock_guard lock(mutex_);
  // The whole snapshot is copied under the lock, so the window never sees a half-applied result.
  return state_;
}

std::uint64_t Controller::generation() const {
  std::lock_guard lock(mutex_);
  return state_.generation;
}

std::uint64_t Controller::reset() {
  std::lock_guard lock(mutex_);
  // The next generation comes from the old state before the wipe, so it keeps rising across
  // resets: 3 becomes 4, and every job still holding 3 then fails `Access::apply`, and `watch`
  // stops.
  const std::uint64_t next = state_.generation + 1;
  state_ = Snapshot{};
  state_.generation = next;
  return next;
}

void Controller::review() {
  std::lock_guard lock(mutex_);
  // Only `continued` is cleared; status, history and errors stay for the gate to show.
  state_.continued = false;
}

void Controller::continue_current() {
  std::lock_guard lock(mutex_);
  // This is a no-op until a status has been read, and also while that status demands a selection.
  if (state_.status && !state_.status->selection_required) state_.continued = true;
}

// ---- requests ----------------------------------------------------------------

infra::rt::Task<std::expected<Answer, std::string>> exchange(Job job, std::string path,
                                                             std::optional<json> body) {
  // The cheap local checks come first, so no token is fetched for an unserved provider or a
  // missing sign-in.
  if (!job.service.serves(job.identity.provider_id)) co_return std::unexpected(msg::kNotServed);
  if (!job.auth) co_return std::unexpected(msg::kSignInAgain);

  std::expected<std::string, std::string> token = co_await job.auth->token(job.service.token);
  if (!token) {
    kLog.debug("billing token unavailable: " + infra::redact::summarize(token.error()));
    co_return std::unexpected(msg::kSignInAgain);
  }
  // The token fetch awaits, so the signed-in account may change meanwhile; comparing stable keys
  // afterwards stops a request going out with another account's token.
  const std::optional<api::auth::UserIdentity> now = job.auth->current_user();
  if (!now || now->stable_key() != job.identity.stable_key()) co_return std::unexpected(msg::kAccountChanged);

  const std::string relative = "../billing/" + path;
  auto reference = boost::urls::parse_relative_ref(relative);
  if (!reference) co_return std::unexpected(msg::kBadAddress);
  boost::urls::url target;
  if (!boost::urls::resolve(job.service.url, *reference, target)) co_return std::unexpected(msg::kBadAddress);

  // A fresh client is built from the controller's options for every request.
  auto client = infra::http::build(job.controller->options().client);
  if (!client) {
    kLog.warn("billing client: " + infra::redact::summarize(client.error()));
    co_return std::unexpected(msg::kNoClient);
  }

  infra::http::Request request;
  request.method = body ? infra::http::Method::Post : infra::http::Method::Get;
  request.url = std::string(target.buffer());
  // The bearer token carries the same true flag as the configured headers below, which are never
  // logged; the default Content-Type carries false.
  request.headers.push_back({"Authorization", "Bearer " + *token, true});
  bool has_type = false;
  for (const auto& [name, value] : job.service.headers) {
    // Configured headers may carry an API key of their own: never logged.
    request.headers.push_back({name, value, true});
    // The match is exact, so only a configured header named in lower case stops the default
    // Content-Type from being added.
    if (name == "content-type") has_type = true;
  }
  if (body) {
    request.body = body->dump();  // compact, keys in ascending order
    if (!has_type) request.headers.push_back({"Content-Type", "application/json", false});
  }
  // The redacted target is kept for the log lines below, since `request` is moved into `send`.
  const std::string logged_target = infra::redact::redact_target(target.encoded_target());

  // `kMaxBody` caps the read; a longer body comes back with `over_limit` set rather than as an
  // error.
  auto response = co_await (*client)->send(std::move(request), kMaxBody);
  if (!response) {
    kLog.warn("billing request failed: " + infra::redact::summarize(infra::http::to_string(response.error())),
              {{"target", logged_target}});
    // A failure after the service began answering reads as interrupted; one with no answer at all
    // reads as no connection.
    if (response.error().answered()) co_return std::unexpected(msg::kInterrupted);
    co_return std::unexpected(msg::kNoAnswer);
  }
  if (response->over_limit) co_return std::unexpected(msg::kTooLarge);
  // A body that is not JSON gives `kUnavailable` whatever its status, for example an HTML 404 page
  // from a server without billing.
  std::optional<json> parsed = vpn::json_reader::parse(response->body);
  if (!parsed) {
    kLog.warn("billing answer is not JSON", {{"target", logged_target}, {"status", response->status}});
    co_return std::unexpected(msg::kUnavailable);
  }
  Answer answer;
  answer.status = response->status;
  answer.body = std::move(*parsed);
  co_return answer;
}

infra::rt::Task<std::expected<json, std::string>> request(Job job, std::string path, std::optional<json> body) {
  std::expected<Answer, std::string> answer = co_await exchange(std::move(job), std::move(path), std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only the 200 to 299 range passes; any other status returns the service's `message` through
  // `refusal`, with the body dropped.
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(refusal(answer->body));
  co_return std::move(answer->body);
}

// ---- tasks -----------------------------------------------------------------------

infra::rt::Task<void> poll_status(Job job) {
  std::expected<Answer, std::string> answer = co_await exchange(job, "status", std::nullopt);
  Access::apply(job, [&](Snapshot& s) {
    if (!answer) {
      s.error = answer.error();  // the last good status stays
    } else if (answer->status < 200 || answer->status > 299) {
      // A 403 sets `forbidden` and any other refusal clears it; the last good status stays in
      // every failing branch.
      s.forbidden = answer->status == 403;
      s.error = refusal(answer->body);
    } else if (auto status = Status::read(answer->body)) {
      s.status = std::move(*status);
      s.error.reset();
      s.forbidden = false;
    } else {
      // An unreadable 2xx body keeps both the previous status and `forbidden` as they were.
      s.error = msg::kPlanInvalid;
    }
  });
}

infra::rt::Task<void> watch(Job job) {
  // The interval is read once; changed options apply only to the next `watch`.
  const auto interval = job.controller->options().poll_interval;
  for (;;) {
    // The generation is checked before each poll, so after a reset the loop ends within one
    // interval, and the poll in flight is discarded by `apply`.
    if (job.controller->generation() != job.generation) co_return;
    co_await poll_status(job);
    co_await infra::rt::sleep(interval);
  }
}

infra::rt::Task<void> choose(Job job) {
  // The empty object makes this a POST; a second click while busy returns at once.
  if (!Access::claim_busy(job)) co_return;
  std::expected<json, std::string> result = co_await request(job, "free", json::object());
  Access::apply(job, [&](Snapshot& s) {
    // `busy` is released on both outcomes, so a failed choice can be retried.
    s.busy = false;
    if (!result) {
      s.error = result.error();
    } else {
      s.continued = true;
      s.error.reset();
    }
  });
}

infra::rt::Task<void> buy(Job job, std::string offer_id) {
  if (!Access::claim_busy(job)) co_return;

  std::optional<std::string> failure;
  // Each call makes a new key; without one the checkout fails with `kNoKey` and no request goes
  // out.
  std::optional<std::string> key = idempotency_key();
  if (!key) {
    failure = msg::kNoKey;
  } else {
    json body = {{"idempotency_key", *key}, {"offer_id", offer_id}};
    std::expected<json, std::string> answer = co_await request(job, "checkout-handoffs", std::move(body));
    if (!answer) {
      failure = answer.error();
    } else if (auto address = checkout_address(*answer, job.service); !address) {
      failure = address.error();
      kLog.warn("checkout address refused: " + failure.value_or(""));
    } else if (job.controller->generation() == job.generation) {
      auto opened = job.controller->options().open_browser(*address);
      if (!opened) {
        kLog.warn("could not open checkout: " + infra::redact::summarize(opened.error()));
        failure = msg::kBrowser;
      }
    }
  }
  Access::apply(job, [&](Snapshot& s) {
    s.busy = false;
    // A success leaves any earlier error in place; only a failure writes one.
    if (failure) s.error = *failure;
  });
}

infra::rt::Task<void> load_history(Job job, bool more) {
  bool start = false;
  std::optional<std::string> cursor;
  // The claim, the cursor and the clearing of the last history error happen in one locked step; a
  // load already in flight, or "more" with no next cursor, starts nothing.
  Access::apply(job, [&](Snapshot& s) {
    if (s.history_loading) return;
    if (more) {
      if (!s.history || !s.history->next_cursor) return;
      cursor = s.history->next_cursor;
    }
    s.history_loading = start = true;
    s.history_error.reset();
  });
  if (!start) co_return;

  std::expected<json, std::string> answer = co_await request(job, history_path(cursor), std::nullopt);
  // The default is "invalid", so a 2xx answer that `PurchaseHistory::read` rejects ends as
  // `kHistoryInvalid`.
  std::expected<PurchaseHistory, std::string> page = std::unexpected(std::string(msg::kHistoryInvalid));
  if (!answer) {
    page = std::unexpected(answer.error());
  } else if (auto read = PurchaseHistory::read(*answer)) {
    page = std::move(*read);
  }
  Access::apply(job, [&](Snapshot& s) {
    s.history_loading = false;
    if (!page) {
      s.history_error = page.error();
    } else {
      // The new page replaces the one on show rather than being appended to it.
      s.history = std::move(*page);
    }
  });
}

// ---- checks ----------------------------------------------------------------------

std::optional<std::string> idempotency_key() {
  std::array<std::uint8_t, 24> bytes{};
  if (!infra::crypto::random_bytes(bytes)) return std::nullopt;
  return infra::crypto::base64url_encode(bytes);
}

bool checkout_allowed(std::string_view text, const vpn::ConfigService& service) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view u = *parsed;
  const boost::urls::url_view base = service.url;
  // Payment pages only over TLS, on the service's own scheme, host and port.
  if (infra::text::ascii_lower(u.scheme()) != "https") return false;
  // With the first check passed this requires the base to be https too, so a service on plain http
  // never gets a checkout.
  if (infra::text::ascii_lower(u.scheme()) != infra::text::ascii_lower(base.scheme())) return false;
  if (infra::text::ascii_lower(u.encoded_host()) != infra::text::ascii_lower(base.encoded_host())) return false;
  // The port-0 test refuses an explicit port 0, which would otherwise match a base that also names
  // port 0.
  if (effective_port(u) != effective_port(base) || effective_port(u) == 0) return false;
  if (u.has_userinfo()) return false;
  // The path must match exactly, from the root, whatever the service's own path:
  // "/billing/checkout/" or a percent-encoded spelling is refused.
  if (u.encoded_path() != "/billing/checkout") return false;
  if (u.has_query()) return false;
  // The ticket travels only in the fragment; a query of any kind is refused above.
  if (!u.has_fragment()) return false;
  const std::string_view fragment = u.encoded_fragment();
  return fragment.size() > 6 && fragment.starts_with("ticket=");
}

}  // namespace billing
