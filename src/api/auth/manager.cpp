// g++ 12 reports a mismatched operator delete when it inlines Asio's awaitable
// frame allocation into these larger coroutines; the frame is allocated and
// freed by the same class, so the warning is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "api/auth/manager.hpp"

#include "api/auth/callback.hpp"
#include "api/auth/login.hpp"
#include "api/auth/logout.hpp"
#include "api/auth/refresh.hpp"
#include "api/auth/session.hpp"
#include "infra/browser.hpp"
#include "infra/http.hpp"
#include "infra/log.hpp"

namespace api::auth {
namespace {

constexpr infra::log::Target kLog{"tollgate::api::auth::manager"};
using error::AuthError;
using infra::rt::Task;

// Returns once the cancel flag is true; never when its sender is gone.
Task<void> cancelled(infra::rt::WatchReceiver<bool> cancel) {
  for (;;) {
    // borrow_and_update marks the current value as seen, so changed() waits only for a later send.
    const bool set = cancel.borrow_and_update();
    if (set) co_return;
    const bool open = co_await cancel.changed();
    // A closed channel makes each pass sleep for a year, so in a race the other task decides the
    // outcome.
    if (!open) co_await infra::rt::sleep(std::chrono::hours(24 * 365));
  }
}

// Moves each token field into a new Session; the nonce and end-session endpoint come from the
// caller, since login, refresh and restore each supply their own.
Session session_from(TokenSet tokens, std::optional<std::string> nonce, std::optional<std::string> end_session) {
  Session s;
  s.user = std::move(tokens.identity);
  s.access_token = std::move(tokens.access_token);
  s.refresh_token = std::move(tokens.refresh_token);
  s.nonce = std::move(nonce);
  s.end_session_endpoint = std::move(end_session);
  s.id_token = std::move(tokens.id_token);
  s.expires_at = tokens.expires_at;
  s.id_token_expires_at = tokens.id_token_expires_at;
  return s;
}

}  // namespace

// Any open failure is logged and mapped to BrowserUnavailable, which run_login treats as
// recoverable: it publishes BrowserOpenFailed and keeps the manual sign-in URL.
std::expected<void, AuthError> system_browser(const std::string& url) {
  auto opened = infra::browser::open(url);
  if (opened) return {};
  kLog.error("could not open the system browser: " + opened.error());
  return std::unexpected(AuthError(AuthError::Kind::BrowserUnavailable));
}

std::string debug_string(const AuthState& state) {
  struct Render {
    std::string operator()(const state::SignedOut&) const { return "SignedOut"; }
    std::string operator()(const state::RestoringSession&) const { return "RestoringSession"; }
    std::string operator()(const state::Starting& s) const { return "Starting(\"" + s.provider_id + "\")"; }
    std::string operator()(const state::WaitingForBrowser& s) const {
      return "WaitingForBrowser(\"" + s.provider_id + "\")";
    }
    std::string operator()(const state::BrowserOpenFailed& s) const {
      return "BrowserOpenFailed(\"" + s.provider_id + "\")";
    }
    std::string operator()(const state::ExchangingCode& s) const { return "ExchangingCode(\"" + s.provider_id + "\")"; }
    std::string operator()(const state::SignedIn& s) const { return "SignedIn(\"" + s.user.stable_key() + "\")"; }
    std::string operator()(const state::Error& s) const { return "Error(" + std::string(debug_name(s.failure)) + ")"; }
  };
  // The overload is picked by the active alternative; SignedIn renders the user's stable key and
  // Error renders its failure's debug name.
  return std::visit(Render{}, state);
}

bool transition_allowed(const AuthState& from, const AuthState& to) {
  // These values are compared with index(), so they have to follow the order of AuthState's
  // alternatives.
  enum { SignedOut, Restoring, Starting, Waiting, OpenFailed, Exchanging, SignedIn, Error };
  const auto f = from.index();
  const auto t = to.index();
  switch (f) {
    // For example, SignedOut may go to RestoringSession, Starting or Error but never straight to
    // SignedIn, and SignedIn leaves only for SignedOut or Error.
    case SignedOut: return t == Restoring || t == Starting || t == Error;
    case Restoring: return t == SignedOut || t == SignedIn || t == Error;
    case Starting: return t == SignedOut || t == Waiting || t == OpenFailed || t == Error;
    case Waiting: return t == SignedOut || t == Exchanging || t == Error;
    // OpenFailed may move to Waiting, which reopen_browser does after a manual reopen succeeds.
    case OpenFailed: return t == SignedOut || t == Waiting || t == Exchanging || t == Error;
    case Exchanging: return t == SignedOut || t == SignedIn || t == Error;
    case SignedIn: return t == SignedOut || t == Error;
    case Error: return t == SignedOut || t == Restoring || t == Starting;
    default: return false;
  }
}

// A null keystore falls back to the system backend. Only the sender half of the state watch is
// kept; readers get receivers through subscribe().
AuthManager::AuthManager(providers::ProviderRegistry registry, Options options, Services services)
    : registry_(std::move(registry)),
      browser_(std::move(options.browser)),
      store_(std::make_shared<infra::keystore::CredentialStore>(
          options.keystore ? options.keystore : infra::keystore::system_backend())),
      services_(std::move(services)),
      state_(infra::rt::watch<AuthState>(state::SignedOut{}).first) {}

std::expected<std::shared_ptr<AuthManager>, AuthError> AuthManager::create(providers::ProviderRegistry registry,
                                                                           Options options) {
  auto http = infra::http::build_client();
  if (!http) return std::unexpected(AuthError::network_failed("could not build HTTP client: " + http.error()));
  Services services{std::move(*http), std::make_shared<providers::Discovery>(), registry.issuer_allowlist()};
  if (!options.browser) options.browser = system_browser;
  // The constructor is private, so make_shared cannot reach it and the pointer is built with new.
  return std::shared_ptr<AuthManager>(new AuthManager(std::move(registry), std::move(options), std::move(services)));
}

// ---- queries -------------------------------------------------------------------

std::optional<UserIdentity> AuthManager::current_user() const {
  const AuthState s = state();
  if (const auto* signed_in = std::get_if<state::SignedIn>(&s)) return signed_in->user;
  return std::nullopt;
}

std::vector<providers::AuthProvider> AuthManager::providers() const {
  std::vector<providers::AuthProvider> out;
  for (const auto& p : registry_.enabled_providers()) out.push_back(p.get());
  return out;
}

void AuthManager::dismiss_error() {
  std::lock_guard lock(state_mutex_);
  // Only an Error state is cleared; any other state is left as it is. Holding state_mutex_ makes
  // the check and the send one step.
  if (std::holds_alternative<state::Error>(state_.borrow())) state_.send(state::SignedOut{});
}

std::optional<std::string> AuthManager::provider_sign_out_url() const {
  std::lock_guard lock(urls_mutex_);
  return sign_out_url_;
}

std::optional<std::string> AuthManager::manual_sign_in_url() const {
  // The URL is offered only while the state is BrowserOpenFailed, even when a value is still
  // stored.
  if (!std::holds_alternative<state::BrowserOpenFailed>(state())) return std::nullopt;
  std::lock_guard lock(urls_mutex_);
  return manual_sign_in_url_;
}

void AuthManager::clear_manual_sign_in_url() {
  std::lock_guard lock(urls_mutex_);
  manual_sign_in_url_.reset();
}

bool AuthManager::set_state(AuthState next) {
  std::lock_guard lock(state_mutex_);
  const AuthState current = state_.borrow();
  // An equal state returns true without sending, so subscribers are not woken.
  if (current == next) return true;
  // The same alternative with a different payload is refused, for example Starting("a") to
  // Starting("b").
  if (current.index() == next.index() || !transition_allowed(current, next)) {
    kLog.warn("refused an invalid auth state transition",
              {{"current", debug_string(current)}, {"next", debug_string(next)}});
    return false;
  }
  state_.send(std::move(next));
  return true;
}

// ---- login ---------------------------------------------------------------------

Task<std::expected<void, AuthError>> AuthManager::login(std::string provider_id) {
  bool expected_idle = false;
  // The compare-exchange lets only one login run; a second call returns LoginInProgress without
  // touching the state or the cancel sender.
  if (!login_active_.compare_exchange_strong(expected_idle, true)) {
    kLog.debug("ignoring login request: one is already in progress");
    co_return std::unexpected(AuthError(AuthError::Kind::LoginInProgress));
  }
  // Each login gets a new channel. The sender goes into cancel_ where cancel() can reach it, and
  // the receiver goes to run_login.
  auto channel = infra::rt::watch<bool>(false);
  {
    auto guard = co_await cancel_.lock();
    *guard = channel.first;
  }
  auto result = co_await run_login(std::move(provider_id), channel.second);
  const std::optional<AuthError> failure = result ? std::nullopt : std::optional<AuthError>(result.error());
  clear_manual_sign_in_url();
  {
    auto guard = co_await cancel_.lock();
    // Once the sender is dropped, cancel() finds nothing to signal and does nothing.
    guard->reset();
  }
  if (failure) {
    if (failure->kind() == AuthError::Kind::LoginInProgress) {
      // The start was refused (signed in, restoring, another login): the
      // published state belongs to whatever holds it.
      kLog.debug("ignoring login request: " + failure->to_string());
    } else if (failure->kind() == AuthError::Kind::Cancelled) {
      kLog.info("auth.cancelled");
      // Cancellation ends in SignedOut and any other failure in Error, but LoginInProgress leaves
      // the state untouched.
      set_state(state::SignedOut{});
    } else {
      kLog.warn("auth.failed: " + failure->to_string());
      set_state(state::Error{failure->failure()});
    }
  }
  // The flag is cleared last, so a new login cannot start before this one's state has settled.
  login_active_.store(false);
  co_return result;
}

Task<std::expected<void, AuthError>> AuthManager::run_login(std::string provider_id,
                                                            infra::rt::WatchReceiver<bool> cancel) {
  const providers::AuthProvider* provider = registry_.get_provider(provider_id);
  // An unknown provider is rejected before the state changes.
  if (provider == nullptr) co_return std::unexpected(AuthError(AuthError::Kind::UnknownProvider));
  // A refused transition, for example while signed in or restoring, is reported as
  // LoginInProgress, which login() treats as a state it must not change.
  if (!set_state(state::Starting{provider_id})) co_return std::unexpected(AuthError(AuthError::Kind::LoginInProgress));
  // The flag is read again after each suspension, because cancel() can fire while this coroutine
  // waits.
  const auto is_cancelled = [&cancel] { return cancel.borrow(); };
  const auto cancelled_error = [] { return std::unexpected(AuthError(AuthError::Kind::Cancelled)); };
  if (is_cancelled()) co_return cancelled_error();

  auto prepared_or_cancel = co_await infra::rt::race(login::prepare(*provider, services_), cancelled(cancel));
  // Index 1 means cancellation finished first, and the prepare result is dropped.
  if (prepared_or_cancel.index() == 1) co_return cancelled_error();
  auto prepared = std::move(std::get<0>(prepared_or_cancel));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (is_cancelled()) co_return cancelled_error();

  {
    std::lock_guard lock(urls_mutex_);
    // The URL is stored before the browser is tried, so a failed open still leaves it for manual
    // use and for reopen_browser.
    manual_sign_in_url_ = prepared->authorization_url;
  }
  auto opened = browser_(prepared->authorization_url);
  if (opened) {
    set_state(state::WaitingForBrowser{provider_id});
    kLog.info("auth.browser_opened", {{"provider", provider_id}});
  } else if (opened.error().kind() == AuthError::Kind::BrowserUnavailable) {
    set_state(state::BrowserOpenFailed{provider_id});
  } else {
    co_return std::unexpected(std::move(opened.error()));
  }

  const LoginTransaction& transaction = prepared->transaction;
  const auto elapsed = Clock::now() - transaction.created_at;
  // The wait gets whatever remains of the login lifetime, counted from the transaction's creation
  // and floored at zero: with lifetime L and 30 s already spent, the listener waits L − 30 s, and
  // once more than L has passed the deadline is now.
  const auto deadline = Clock::now() + std::max(Clock::duration::zero(), Clock::duration(kLoginLifetime) - elapsed);
  auto received = co_await prepared->server.wait_for_callback(deadline, cancel);
  // Cleared as soon as the wait ends, whatever its outcome.
  clear_manual_sign_in_url();
  if (!received) co_return std::unexpected(std::move(received.error()));

  if (auto valid = callback::validate(&transaction, received->code, received->state); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  set_state(state::ExchangingCode{provider_id});

  auto tokens_or_cancel = co_await infra::rt::race(prepared->engine.exchange_code(std::move(received->code), transaction),
                                                   cancelled(cancel));
  if (tokens_or_cancel.index() == 1) co_return cancelled_error();
  auto tokens = std::move(std::get<0>(tokens_or_cancel));
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));

  Session session = session_from(std::move(*tokens), transaction.nonce, prepared->engine.end_session_endpoint());
  const UserIdentity user = session.user;
  {
    // The gate is held across the last cancel check and the commit, so a logout, which takes the
    // same gate after signalling cancel, waits for the commit and then clears it.
    auto gate = co_await commit_gate_.lock();
    if (is_cancelled()) co_return cancelled_error();
    co_await commit(*provider, std::move(session));
    // The commit may finish after cancel was signalled. Its stored credentials are then undone by
    // logout, which runs only after this block releases the gate because logout takes it too.
    if (!is_cancelled()) {
      set_state(state::SignedIn{user});
      co_return std::expected<void, AuthError>();
    }
  }
  // Cancelled while committing: undo it, stored credentials included.
  co_await logout();
  co_return cancelled_error();
}

Task<void> AuthManager::commit(const providers::AuthProvider& provider, Session session) {
  {
    std::lock_guard lock(urls_mutex_);
    // The sign-out URL is replaced first. A failed save is only logged, and the session is still
    // installed in memory.
    sign_out_url_ = logout::provider_sign_out_url(session);
  }
  auto saved = co_await session::save(*store_, session);
  if (!saved) {
    kLog.error("could not persist the session to secure storage: " + saved.error().to_string(),
               {{"provider", provider.id}});
  }
  auto guard = co_await session_.write();
  *guard = std::move(session);
}

Task<void> AuthManager::cancel() {
  clear_manual_sign_in_url();
  auto guard = co_await cancel_.lock();
  // Signals only when a login has registered its sender; otherwise this is a no-op.
  if (*guard) guard->value().send(true);
}

Task<void> AuthManager::delete_stored(std::string_view context) {
  auto removed = co_await store_->remove();
  // Errors are logged with the caller's context prefix and never returned.
  if (!removed) kLog.error(std::string(context) + removed.error().to_string());
}

Task<void> AuthManager::logout() {
  // Any running login is cancelled first, and then the commit gate waits out an in-flight commit.
  // Bumping the generation makes any refresh or restore that started earlier drop its result.
  co_await cancel();
  auto gate = co_await commit_gate_.lock();
  generation_.fetch_add(1);
  {
    auto guard = co_await session_.write();
    guard->reset();
  }
  {
    std::lock_guard lock(urls_mutex_);
    sign_out_url_.reset();
  }
  co_await delete_stored("could not clear stored credentials: ");
  kLog.info("auth.logout");
  set_state(state::SignedOut{});
}

Task<std::expected<void, AuthError>> AuthManager::reopen_browser() {
  const AuthState current = state();
  const bool waiting = std::holds_alternative<state::WaitingForBrowser>(current);
  const auto* failed = std::get_if<state::BrowserOpenFailed>(&current);
  std::optional<std::string> url;
  {
    std::lock_guard lock(urls_mutex_);
    url = manual_sign_in_url_;
  }
  // Outside WaitingForBrowser and BrowserOpenFailed, or with no stored URL, nothing is opened and
  // success is still returned.
  if ((!waiting && failed == nullptr) || !url) co_return std::expected<void, AuthError>();
  auto opened = browser_(*url);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Only BrowserOpenFailed moves to WaitingForBrowser; a state that is already waiting stays as it
  // is.
  if (failed != nullptr) set_state(state::WaitingForBrowser{failed->provider_id});
  co_return std::expected<void, AuthError>();
}

// ---- tokens --------------------------------------------------------------------

Task<std::expected<std::string, AuthError>> AuthManager::access_token() {
  // The common case takes the read lock without suspending.
  if (auto guard = session_.try_read()) {
    // The fast path returns a still-valid token; a missing session or one that needs a refresh
    // falls through to the token gate.
    if (**guard && !(**guard)->needs_refresh()) co_return (**guard)->access_token;
  } else {
    auto waited = co_await session_.read();
    if (*waited && !(*waited)->needs_refresh()) co_return (*waited)->access_token;
  }
  // token_gate_ serializes refreshes. Checking again after taking it means callers that queued
  // behind a refresh reuse its token, so concurrent callers cause one refresh.
  auto gate = co_await token_gate_.lock();
  {
    auto guard = co_await session_.read();
    if (*guard && !(*guard)->needs_refresh()) co_return (*guard)->access_token;
  }
  auto refreshed = co_await refresh_now();
  co_return refreshed;
}

Task<std::expected<std::string, AuthError>> AuthManager::id_token() {
  {
    auto guard = co_await session_.read();
    if (*guard) {
      if (auto token = (*guard)->fresh_id_token()) co_return std::move(*token);
    }
  }
  auto gate = co_await token_gate_.lock();
  {
    auto guard = co_await session_.read();
    if (*guard) {
      if (auto token = (*guard)->fresh_id_token()) co_return std::move(*token);
    }
  }
  auto refreshed = co_await refresh_now();
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  auto guard = co_await session_.read();
  // After a refresh, the new session's ID token is returned without another freshness check; none
  // at all means the provider issues none.
  if (*guard && (*guard)->id_token) co_return *(*guard)->id_token;
  co_return std::unexpected(AuthError::refresh_failed("this provider issues no ID token"));
}

Task<std::expected<std::string, AuthError>> AuthManager::refresh_now() {
  std::string provider_id;
  std::string refresh_token;
  std::optional<std::string> nonce;
  std::optional<std::string> end_session;
  std::uint64_t started_under = 0;
  {
    // The snapshot is taken under the commit gate, so it cannot interleave with a logout, and the
    // generation is recorded with it.
    auto gate = co_await commit_gate_.lock();
    auto guard = co_await session_.read();
    if (!*guard) co_return std::unexpected(AuthError::refresh_failed("not signed in"));
    if (!(*guard)->refresh_token) co_return std::unexpected(AuthError::refresh_failed("no refresh token for this session"));
    provider_id = (*guard)->user.provider_id;
    refresh_token = *(*guard)->refresh_token;
    nonce = (*guard)->nonce;
    end_session = (*guard)->end_session_endpoint;
    started_under = generation_.load();
  }
  const providers::AuthProvider* provider = registry_.get_provider(provider_id);
  if (provider == nullptr) co_return std::unexpected(AuthError(AuthError::Kind::UnknownProvider));

  // The renewal call runs with no gate held, so a slow provider does not block logout.
  auto renewed = co_await refresh::renew(*provider, services_, std::move(refresh_token), nonce);

  auto gate = co_await commit_gate_.lock();
  // A changed generation means a sign-out happened meanwhile, so the renewed tokens are dropped
  // and Cancelled is returned.
  if (generation_.load() != started_under) co_return std::unexpected(AuthError(AuthError::Kind::Cancelled));
  if (renewed) {
    Session session = session_from(std::move(*renewed), std::move(nonce), std::move(end_session));
    std::string access = session.access_token;
    co_await commit(*provider, std::move(session));
    co_return access;
  }
  // A transient error keeps the session. Any other error clears the stored credentials, the
  // in-memory session and the sign-out URL, then signs out.
  if (renewed.error().is_transient()) {
    kLog.warn("session renewal temporarily unavailable: " + renewed.error().to_string());
    co_return std::unexpected(std::move(renewed.error()));
  }
  kLog.warn("refresh failed, signing out: " + renewed.error().to_string());
  co_await delete_stored("could not clear stored credentials: ");
  {
    auto guard = co_await session_.write();
    guard->reset();
  }
  {
    std::lock_guard lock(urls_mutex_);
    sign_out_url_.reset();
  }
  set_state(state::SignedOut{});
  co_return std::unexpected(std::move(renewed.error()));
}

// ---- restore -------------------------------------------------------------------

Task<std::optional<std::string>> AuthManager::discovered_sign_out(const providers::AuthProvider& provider) {
  // Only OpenID Connect providers are looked up, and any lookup failure yields no URL.
  if (provider.type != providers::ProviderType::OpenIdConnect) co_return std::nullopt;
  auto metadata = co_await services_.discovery->metadata_for(provider, services_.issuer_allowlist, *services_.http);
  if (!metadata) co_return std::nullopt;
  co_return (*metadata)->end_session_endpoint;
}

Task<void> AuthManager::restore_session() {
  std::uint64_t started_under = 0;
  {
    auto gate = co_await commit_gate_.lock();
    // A refused transition, for example while signed in or during a login, ends the restore
    // silently.
    if (!set_state(state::RestoringSession{})) co_return;
    started_under = generation_.load();
  }
  auto loaded = co_await session::load(*store_);
  const providers::AuthProvider* provider = nullptr;
  std::string refresh_token;
  {
    auto gate = co_await commit_gate_.lock();
    // A sign-out during the load abandons the restore without changing the state.
    if (generation_.load() != started_under) co_return;
    if (!loaded) {
      kLog.warn("could not read stored credentials: " + loaded.error().to_string());
      set_state(state::SignedOut{});
      co_return;
    }
    // An empty inner value means nothing is stored.
    if (!*loaded) {
      set_state(state::SignedOut{});
      co_return;
    }
    provider = registry_.get_provider((*loaded)->provider_id);
    if (provider == nullptr) {
      kLog.warn("stored session names a provider that is no longer configured; discarding",
                {{"provider", (*loaded)->provider_id}});
      // A session whose provider is no longer configured has its stored credentials deleted.
      co_await delete_stored("could not clear stored credentials: ");
      set_state(state::SignedOut{});
      co_return;
    }
    refresh_token = (*loaded)->refresh_token;
  }

  auto renewed = co_await refresh::renew(*provider, services_, std::move(refresh_token), std::nullopt);
  std::optional<std::string> end_session;
  // Discovery runs only after a successful renewal, and outside the gate.
  if (renewed) end_session = co_await discovered_sign_out(*provider);

  auto gate = co_await commit_gate_.lock();
  if (generation_.load() != started_under) co_return;
  if (!renewed) {
    // A transient failure keeps the stored credentials for a later attempt, but the state still
    // becomes SignedOut.
    if (renewed.error().is_transient()) {
      kLog.info("stored session renewal temporarily unavailable: " + renewed.error().to_string());
    } else {
      kLog.info("stored session could not be renewed, discarding: " + renewed.error().to_string());
      co_await delete_stored("could not clear stored credentials: ");
    }
    set_state(state::SignedOut{});
    co_return;
  }
  Session session = session_from(std::move(*renewed), std::nullopt, std::move(end_session));
  const UserIdentity user = session.user;
  // The session is committed before SignedIn is published, so a reader that sees SignedIn finds
  // the session installed.
  co_await commit(*provider, std::move(session));
  kLog.info("auth.session_restored");
  set_state(state::SignedIn{user});
}

}  // namespace api::auth
