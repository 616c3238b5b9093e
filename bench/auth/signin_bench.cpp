// Sign-in cost, measured against the real test provider and headless
// Chromium (run inside tests/auth/e2e_session.sh):
//   1. full sign-ins, split by the published states into preparing (listener,
//      discovery, URL), the browser (Chromium launch, the provider's pages,
//      the redirect), and the exchange (token request at the provider plus our
//      ID-token checks, which are timed on their own);
//   2. access_token with a fresh token, from one task and from 8 at once,
//      beside a reference: copying the token under a std::shared_mutex;
//   3. access_token when the token needs a refresh: 8 concurrent callers, one
//      token request.
// Usage: bench_signin [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/auth/manager.hpp"
#include "auth/rt_run.hpp"
#include "api/auth/oidc.hpp"
#include "api/providers/registry.hpp"
#include "infra/http.hpp"
#include "infra/log.hpp"
#include "oidc/op_process.hpp"
#include "support/pki.hpp"

using namespace std::chrono_literals;
using namespace api::auth;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using authtest::run;
using authtest::start;

// Converts a steady-clock span to fractional milliseconds, so sub-millisecond spans keep their
// fraction.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Sorts its own copy and takes the element at size/2, so an even count gives the upper of the two
// middle values ({1,2,3,4} gives 3), and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Collects when each state was first published.
infra::rt::Task<std::vector<std::pair<std::size_t, Clock::time_point>>> watch_states(
    infra::rt::WatchReceiver<AuthState> states) {
  // One entry per published change: the variant index of the state and when it was seen.
  std::vector<std::pair<std::size_t, Clock::time_point>> seen;
  for (;;) {
    // A false result means the channel has closed, which ends the watch even without a final
    // state.
    const bool open = co_await states.changed();
    if (!open) break;
    const AuthState s = states.borrow_and_update();
    seen.emplace_back(s.index(), Clock::now());
    // Stopping at SignedIn or Error lets the task finish together with the login, so the caller's
    // get() returns once the sign-in has settled.
    if (std::holds_alternative<state::SignedIn>(s) || std::holds_alternative<state::Error>(s)) break;
  }
  co_return seen;
}

// Posts a JSON body to the test provider's "/__lab/<what>" endpoint and parses the answer; with
// exceptions off, an unparsable body yields a discarded value rather than a throw, and no answer
// yields a null json.
json lab(infra::http::Client& http, const std::string& issuer, const std::string& what, const std::string& body) {
  infra::http::Request request;
  request.method = infra::http::Method::Post;
  request.url = issuer + "/__lab/" + what;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  auto answer = run(http.send(std::move(request), 1 << 20));
  return answer ? json::parse(answer->body, nullptr, false) : json();
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at; anything else runs the full counts.
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int sign_ins = quick ? 1 : 5;
  const auto& pki = testsupport::Pki::shared();
  testsupport::TrustCa trust(pki);
  const auto op_start = Clock::now();
  oidctest::OpProcess op(pki.server());
  std::printf("provider start (openssl keys + node): %.0f ms\n", ms(Clock::now() - op_start));
  auto http = *infra::http::build_client();
  // The browser's files live in the provider's state directory, which the QV_BROWSER_* variables
  // below point at.
  const fs::path dir = op.state_dir() / "browser";
  fs::create_directories(dir);
  ::setenv("QV_BROWSER_SERVER_CERT", pki.server().cert.c_str(), 1);
  ::setenv("QV_BROWSER_CONTROL", (dir / "control.json").c_str(), 1);
  ::setenv("QV_BROWSER_REPORT", (dir / "report.jsonl").c_str(), 1);
  // The control file starts as an empty JSON object before any sign-in.
  std::ofstream(dir / "control.json") << "{}";

  api::providers::AuthProvider provider;
  provider.id = "corp";
  provider.display_name = "Corp";
  provider.issuer = op.issuer();
  provider.client_id = "vpn-native";
  provider.scopes = {"openid", "profile", "email"};
  api::providers::ProvidersFile file;
  file.providers = {provider};
  // The registry holds only the "corp" provider, aimed at the test provider's issuer; both results
  // are dereferenced without a check.
  auto manager = *AuthManager::create(*api::providers::ProviderRegistry::from_file(file));

  // 1. Full sign-ins through the browser.
  std::vector<double> prepare, browser, launch, exchange, total;
  for (int i = 0; i < sign_ins; ++i) {
    // Removing the report first means only this sign-in's lines are read below.
    fs::remove(dir / "report.jsonl");
    // Subscribing before login starts means the first change of state is caught.
    auto watcher = start(watch_states(manager->subscribe()));
    const auto t0 = Clock::now();
    auto result = run(manager->login("corp"));
    const auto t1 = Clock::now();
    if (!result) {
      std::fprintf(stderr, "sign-in failed: %s\n", result.error().to_string().c_str());
      return 1;
    }
    const auto seen = watcher.get();
    // A state that is never seen leaves its mark at t0, so its span reads as zero rather than
    // failing.
    Clock::time_point waiting = t0, exchanging = t0;
    for (const auto& [index, at] : seen) {
      // Index 3 opens the browser span and index 5 opens the exchange span; if either comes more
      // than once, the last occurrence wins.
      if (index == 3) waiting = at;
      if (index == 5) exchanging = at;
    }
    std::ifstream report(dir / "report.jsonl");
    for (std::string line; std::getline(report, line);) {
      const json r = json::parse(line, nullptr, false);
      // Each "done" line adds one launch time, defaulting to 0 when launchMs is absent.
      if (r.value("event", "") == "done") launch.push_back(r.value("launchMs", 0.0));
    }
    prepare.push_back(ms(waiting - t0));
    browser.push_back(ms(exchanging - waiting));
    exchange.push_back(ms(t1 - exchanging));
    total.push_back(ms(t1 - t0));
    // Signing out makes the next round a full sign-in rather than a restored session.
    run(manager->logout());
  }

  // Our part of the exchange: the ID-token checks on a real answer.
  run(manager->login("corp"));
  const std::string id_token = *run(manager->id_token());
  const std::string access = *run(manager->access_token());
  auto metadata = manager->services().discovery->cached("corp");
  const int verify_rounds = quick ? 20 : 500;
  const auto v0 = Clock::now();
  for (int i = 0; i < verify_rounds; ++i) {
    TokenResponse answer{access, "Bearer", 600, std::nullopt, id_token};
    auto set = oidc::token_set_from_response(provider, *metadata, answer, oidc::NonceMode::Lenient, std::nullopt);
    if (!set) return 1;
  }
  // Average cost of one check, in milliseconds per round.
  const double verify_ms = ms(Clock::now() - v0) / verify_rounds;

  std::printf("\nsign-in through the provider and headless Chromium (median of %d)\n", sign_ins);
  std::printf("  total                                        %8.1f ms\n", median(total));
  std::printf("  prepare: listener, discovery, URL            %8.1f ms\n", median(prepare));
  std::printf("  browser: launch, provider pages, redirect    %8.1f ms (Chromium launch %.0f ms)\n", median(browser),
              median(launch));
  std::printf("  exchange: token request and ID-token checks  %8.1f ms\n", median(exchange));
  std::printf("    of which our ID-token checks               %8.3f ms\n", verify_ms);
  // An estimate: the median exchange minus the average check time, so it can read slightly off, or
  // even negative, for small samples.
  std::printf("    so the provider's token endpoint (approx)  %8.1f ms\n", median(exchange) - verify_ms);

  // 2. access_token while fresh: one caller, then 8 at once; reference: a
  // string copy under std::shared_mutex.
  const int calls = quick ? 20'000 : 1'000'000;
  // The manager and count are parameters rather than captures, so they live in the coroutine frame
  // and outlive the lambda object; the shared_ptr copy keeps the manager alive for each task.
  auto loop = [](std::shared_ptr<AuthManager> m, int n) -> infra::rt::Task<int> {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      auto t = co_await m->access_token();
      ok += t ? 1 : 0;
    }
    co_return ok;
  };
  const auto a0 = Clock::now();
  run(loop(manager, calls));
  const double one_ns = std::chrono::duration<double, std::nano>(Clock::now() - a0).count() / calls;
  std::vector<std::future<int>> many;
  const auto b0 = Clock::now();
  // All eight tasks are started before any is awaited, so their calls overlap.
  for (int t = 0; t < 8; ++t) many.push_back(start(loop(manager, calls / 8)));
  for (auto& f : many) f.get();
  // Divides by the calls actually made: with 1,000,000 that is 125,000 per task times 8.
  const double eight_ns = std::chrono::duration<double, std::nano>(Clock::now() - b0).count() / (calls / 8 * 8);
  std::shared_mutex reference_lock;
  std::string reference_token = access;
  std::size_t sink = 0;
  const auto r0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    std::shared_lock lock(reference_lock);
    // The reference cost: a shared lock and a full string copy per call, the floor a cached-token
    // read is compared with.
    std::string copy = reference_token;
    sink += copy.size();
  }
  const double reference_ns = std::chrono::duration<double, std::nano>(Clock::now() - r0).count() / calls;
  std::printf("\naccess_token with a fresh token (%d calls)\n", calls);
  std::printf("  one task                  %8.1f ns/call (%.1fx the shared_mutex copy, %.1f ns)\n", one_ns,
              one_ns / reference_ns, reference_ns);
  std::printf("  8 tasks on 2 workers      %8.1f ns/call overall\n", eight_ns);
  // Using sink keeps the copies in the reference loop from being optimised away.
  if (sink == 0) return 1;

  // 3. A token within the refresh margin, 8 callers at once.
  run(manager->logout());
  // Short access-token lifetimes during sign-in leave the held token inside the refresh margin;
  // restoring 600 afterwards gives the refreshed token a long life.
  lab(*http, op.issuer(), "config", R"({"ttl":{"AccessToken":30}})");
  run(manager->login("corp"));
  lab(*http, op.issuer(), "config", R"({"ttl":{"AccessToken":600}})");
  std::vector<std::future<std::expected<std::string, error::AuthError>>> callers;
  const auto c0 = Clock::now();
  // All eight requests start before any is awaited, so they meet the same token needing a refresh.
  for (int t = 0; t < 8; ++t) callers.push_back(start(manager->access_token()));
  std::vector<std::string> tokens;
  for (auto& c : callers) {
    auto t = c.get();
    if (!t) return 1;
    tokens.push_back(*t);
  }
  const double shared_ms = ms(Clock::now() - c0);
  std::sort(tokens.begin(), tokens.end());
  // Sorting and then unique counts the distinct tokens: eight equal strings give 1, meaning every
  // caller shared one refresh.
  const auto distinct = std::unique(tokens.begin(), tokens.end()) - tokens.begin();
  std::printf("\naccess_token needing a refresh, 8 concurrent callers\n");
  std::printf("  all served in %.1f ms with %ld distinct token(s), i.e. one refresh\n", shared_ms,
              static_cast<long>(distinct));
  run(manager->logout());
  // The exit status reports success only when a single refresh served all eight callers.
  return distinct == 1 ? 0 : 1;
}
