// The VPN manager up to the helper: profiles from the directory and from a
// real HTTPS configuration service, usage and the allowance, the egress and
// location services, the handshake probe against a silent exit node, and
// cancellation before the helper is asked. The helper is never started here
// (its path names a program that does not exist); the namespace tests drive
// it for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "manager_bed.hpp"
#include "manager_harness.hpp"
#include "samples.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/silent_udp.hpp"
#include "support/temp_dir.hpp"
#include "vpn/manager.hpp"

using testsupport::HttpServer;
using testsupport::Reply;
using testsupport::SilentUdp;
using testsupport::make_temp_dir;
using vpn::VpnError;
using vpn::VpnManager;
using vpn::VpnState;
using Kind = vpn::VpnState::Kind;
using namespace vpntest;
namespace fs = std::filesystem;

namespace {

// Bearer token passed to every fetch and usage call; the tests check that the server receives it
// in the authorization header and that the log never contains it.
const std::string kToken = "tok-Manager-1337";

api::auth::UserIdentity alice_with_mail() {
  auto id = alice();
  id.email = "alice@example.com";
  return id;
}

// Same provider and issuer as alice, but another subject and email; no test writes a profile under
// his email, so attaching him selects nothing, and he serves as the identity that is not attached.
api::auth::UserIdentity bob() {
  api::auth::UserIdentity id;
  id.provider_id = "corp";
  id.issuer = "https://login.example";
  id.subject = "bob-2";
  id.email = "bob@example.com";
  return id;
}

std::string profile_for(std::uint16_t port, const std::string& extra_peer = "") {
  return "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + kPriv + "\nDNS = 10.0.0.1\n\n[Peer]\nPublicKey = " +
         kPub + "\nEndpoint = 127.0.0.1:" + std::to_string(port) + "\nAllowedIPs = 0.0.0.0/0\n" + extra_peer;
}

// The /vpn/usage body: the daily window takes the given numbers, and the monthly window is fixed
// at 1 used with a null limit. usage_json(10, 1000, t) leaves 990 of the day; usage_json(1000,
// 1000, t) is a used-up day that resets at t.
std::string usage_json(std::int64_t daily_used, std::int64_t daily_limit, std::int64_t resets_at) {
  nlohmann::json window = {{"used", daily_used}, {"limit", daily_limit}, {"resets_at", resets_at}};
  nlohmann::json monthly = {{"used", 1}, {"limit", nullptr}, {"resets_at", 0}};
  return nlohmann::json{{"daily", window}, {"monthly", monthly}}.dump();
}

// Seconds since the Unix epoch, the scale the usage and quota answers use for resets_at.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// start() creates the manager and its state recorder; the helpers run manager calls to their end
// on the bed's runtime.
class Manager : public ManagerBed {
 protected:
  // The manager goes first, as the bed requires, so it is gone before its runtime is reset and its
  // profile and staging directories are removed.
  void TearDown() override {
    manager_.reset();
    ManagerBed::TearDown();
  }

  // The manager is created with the bed's runtime entered for this scope, and the StateLog is
  // attached right after, so its first entry is the state the manager starts in. The reference
  // stays valid until manager_ is reset.
  VpnManager& start() {
    rt::Runtime::Enter enter(*runtime_);
    manager_ = VpnManager::create(manager_options());
    states_.emplace(*runtime_, *manager_);
    return *manager_;
  }

  // Fetches for the attached account by default; passing std::nullopt sends no token, which ends
  // in sign_in_rejected.
  void fetch(std::optional<std::string> token = kToken, api::auth::UserIdentity id = alice_with_mail()) {
    run(manager_->fetch(service(), std::move(token), std::move(id)));
  }

  // wg0.conf in the staging directory is what a connect leaves for the helper, so its absence
  // shows the helper was never asked.
  bool staged() const { return fs::exists(staging_ / "Tunnel" / "wg0.conf"); }

  std::shared_ptr<VpnManager> manager_;
};

}  // namespace

TEST_F(Manager, AttachSelectsTheAccountsFileProfile) {
  // The keepalive line goes inside [Peer]. The "broken" profile has no [Peer]; it sits beside the
  // good one untouched until an account whose email names it is attached.
  write_profile("alice@example.com", profile_for(51820, "PersistentKeepalive = 25\n"));
  write_profile("broken", "[Interface]\n");
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP() << "no tunnel backend here: " << m.tools()->to_text();
  // Before any attach nothing is selected, whatever files the directory holds.
  EXPECT_EQ(m.state(), VpnState(VpnState::NoProfile{}));
  // take() moves the read position forward, so each later take() sees only lines logged after this
  // call.
  EXPECT_NE(LogFile::get().take().find("tunnel backend selected"), std::string::npos);

  run(m.attach(alice_with_mail()));
  EXPECT_TRUE(m.is_attached(alice_with_mail()));
  EXPECT_FALSE(m.is_attached(bob()));
  EXPECT_EQ(m.state(), VpnState(VpnState::Ready{"alice@example.com", true}));
  ASSERT_TRUE(m.details());
  EXPECT_EQ(m.details()->endpoint, "127.0.0.1:51820");
  // No connect has probed the endpoint yet, so there is no handshake time.
  EXPECT_FALSE(m.details()->handshake_rtt);
  ASSERT_TRUE(m.profile_source());
  EXPECT_EQ(m.profile_source()->kind, vpn::ProfileSource::Kind::File);

  // The server's location follows the selected profile.
  for (int i = 0; i < 200 && !m.location(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(m.location());
  EXPECT_EQ(m.location()->label(), "Lyon, France");

  // Another account without a profile: nothing selected, and no location.
  run(m.attach(bob()));
  // With no file for bob's email, the selection is cleared along with details and location.
  EXPECT_EQ(m.state(), VpnState(VpnState::NoProfile{}));
  EXPECT_FALSE(m.details());
  EXPECT_FALSE(m.location());
  EXPECT_NE(LogFile::get().take().find("no tunnel profile for this account"), std::string::npos);

  // A broken file is a failure that names it.
  api::auth::UserIdentity broken = bob();
  // The file is broken.conf while this email is upper case; the Failed state names the profile in
  // the file's spelling, "broken".
  broken.email = "BROKEN";
  run(m.attach(broken));
  const VpnState now_failed = m.state();
  const auto* failed = now_failed.get<VpnState::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->profile, "broken");
  EXPECT_EQ(failed->error.kind(), VpnError::Kind::InvalidProfile);

  run(m.detach());
  EXPECT_EQ(m.state(), VpnState(VpnState::NoProfile{}));
  EXPECT_FALSE(m.is_attached(broken));
  // saw_in_order matches a subsequence, so further states recorded in between do not fail it.
  EXPECT_TRUE(states_->saw_in_order({Kind::NoProfile, Kind::Ready, Kind::NoProfile, Kind::Failed,
                                          Kind::NoProfile}));
}

TEST_F(Manager, FetchSelectsTheServiceProfileAndReadsUsage) {
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  // The service returns the profile text in the config_asignada field.
  server_.on("/vpn/config", Reply::json(nlohmann::json{{"config_asignada", profile_for(51820)}}.dump()));
  server_.on("/vpn/usage", Reply::json(usage_json(10, 1000, unix_now() + 3600)));
  run(m.attach(alice_with_mail()));
  // Not attached, not served, or busy: nothing happens.
  run(m.fetch(service(), kToken, bob()));
  EXPECT_TRUE(server_.requests().empty());

  fetch();
  EXPECT_EQ(m.state(), VpnState(VpnState::Ready{"alice@example.com", true}));
  // Preparing is published while the fetch runs.
  EXPECT_TRUE(states_->saw_in_order({Kind::NoProfile, Kind::Preparing, Kind::Ready}));
  ASSERT_TRUE(m.profile_source());
  // A service profile with no service_error beside it.
  EXPECT_EQ(*m.profile_source(), (vpn::ProfileSource{vpn::ProfileSource::Kind::Service, std::nullopt}));
  ASSERT_TRUE(m.usage());
  EXPECT_EQ(m.usage()->daily.used, 10u);
  // Both the profile request and the usage request carry the token as a bearer header.
  for (const auto& r : server_.requests()) {
    if (r.path() == "/vpn/config" || r.path() == "/vpn/usage") {
      EXPECT_EQ(r.header("authorization"), "Bearer " + kToken);
    }
  }
  const std::string log = LogFile::get().take();
  EXPECT_NE(log.find("vpn profile received from the service"), std::string::npos);
  // The token must not reach the log, even though the requests carried it.
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

TEST_F(Manager, ServiceRefusalsEndInTheirStates) {
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  // One service reply and the exact error its fetch must end in.
  struct Row {
    const char* what;
    Reply reply;
    VpnError error;
  };
  // The oversized row is one byte over kMaxServiceBody; "200 no profile" is well-formed JSON
  // without config_asignada, which counts as not provisioned.
  const std::vector<Row> rows = {
      {"429", Reply::json("{}", 429), VpnError::rate_limited()},
      {"401", Reply::json("{}", 401), VpnError::sign_in_rejected()},
      {"403 access_denied", Reply::json(R"({"reason":"access_denied"})", 403), VpnError::not_provisioned()},
      {"500 message", Reply::json(R"({"message":"backend down"})", 500), VpnError::service("backend down")},
      {"500 empty", Reply::text("", 500), VpnError::service("HTTP 500")},
      {"302", Reply::redirect("/elsewhere"),
       VpnError::service("the service redirected (HTTP 302), which is not followed")},
      {"200 html", Reply::text("<html/>"), VpnError::service("the service answered with something that is not JSON")},
      {"200 oversized", Reply::json(std::string(vpn::kMaxServiceBody + 1, ' ')),
       VpnError::service("the response was too large")},
      {"200 no profile", Reply::json("{}"), VpnError::not_provisioned()},
  };
  // The usage endpoint refuses here, so no usage record arrives alongside the profile answers.
  server_.on("/vpn/usage", Reply::text("", 404));

  // Without a profile to fall back on, each refusal is the failure shown.
  run(m.attach(alice_with_mail()));
  // alice has no file profile, so each Failed state carries no profile name; SCOPED_TRACE labels
  // any mismatch with the row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    server_.on("/vpn/config", row.reply);
    fetch();
    EXPECT_EQ(m.state(), VpnState(VpnState::Failed{std::nullopt, row.error})) << describe(m.state());
  }
  // Without a token, the fetch is refused as a rejected sign-in, and the log gives the error's
  // text after "vpn.fetch_failed: ".
  fetch(std::nullopt);
  EXPECT_EQ(m.state(), VpnState(VpnState::Failed{std::nullopt, VpnError::sign_in_rejected()}));
  EXPECT_NE(LogFile::get().take().find("vpn.fetch_failed: " + VpnError::sign_in_rejected().to_text()),
            std::string::npos);
}

TEST_F(Manager, ServiceRefusalKeepsTheFileProfile) {
  write_profile("alice@example.com", profile_for(51820));
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  server_.on("/vpn/usage", Reply::text("", 404));
  // A 503 with a message: the file profile stays selected, and the service's error is kept in
  // profile_source's service_error.
  server_.on("/vpn/config", Reply::json(R"({"message":"maintenance"})", 503));
  run(m.attach(alice_with_mail()));
  fetch();
  EXPECT_EQ(m.state(), VpnState(VpnState::Ready{"alice@example.com", true}));
  ASSERT_TRUE(m.profile_source());
  EXPECT_EQ(m.profile_source()->kind, vpn::ProfileSource::Kind::File);
  EXPECT_EQ(m.profile_source()->service_error, VpnError::service("maintenance"));
  EXPECT_NE(LogFile::get().take().find("keeping the saved vpn profile"), std::string::npos);

  // A quota refusal is different: the profile goes, the pause is shown.
  server_.on("/vpn/config", Reply::json(R"({"reason":"quota","quota_period":"daily","resets_at":4102444800})"));
  fetch();
  // A daily pause with no direction and the reset time as sent; the Failed state carries no
  // profile name because the file profile was dropped, which also clears details().
  const VpnError quota = VpnError::quota_reached({std::nullopt, true, false, 4102444800u});
  EXPECT_EQ(m.state(), VpnState(VpnState::Failed{std::nullopt, quota}));
  EXPECT_FALSE(m.details());
}

TEST_F(Manager, UsedUpAllowanceBlocksConnectUntilTheWindowResets) {
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  // A UDP port that never answers serves as the endpoint; in this test, connect is refused before
  // it would be used.
  SilentUdp exit_node;
  server_.on("/vpn/config", Reply::json(nlohmann::json{{"config_asignada", profile_for(exit_node.port())}}.dump()));
  server_.on("/vpn/usage", Reply::json(usage_json(10, 1000, unix_now() + 3600)));
  run(m.attach(alice_with_mail()));
  fetch();
  ASSERT_TRUE(m.state().is<VpnState::Ready>()) << describe(m.state());

  // The poll finds the day used up while Ready: the pause is shown.
  const std::int64_t resets = unix_now() + 3;
  server_.on("/vpn/usage", Reply::json(usage_json(1000, 1000, resets)));
  // A used-up record arriving while Ready turns the state into a quota failure with that reset
  // time.
  run(m.update_usage(service(), kToken, alice_with_mail()));
  const VpnError quota = VpnError::quota_reached({std::nullopt, true, false, static_cast<std::uint64_t>(resets)});
  EXPECT_EQ(m.state(), VpnState(VpnState::Failed{std::nullopt, quota}));

  // The same answer again publishes nothing new; a different one replaces it.
  auto watcher = m.subscribe();
  run(m.update_usage(service(), kToken, alice_with_mail()));
  EXPECT_FALSE(watcher.has_changed());
  // 1001 used of 1000 with a reset one second later differs from the pause shown, so the state is
  // replaced.
  server_.on("/vpn/usage", Reply::json(usage_json(1001, 1000, resets + 1)));
  run(m.update_usage(service(), kToken, alice_with_mail()));
  const VpnError later = VpnError::quota_reached({std::nullopt, true, false, static_cast<std::uint64_t>(resets + 1)});
  EXPECT_EQ(m.state(), VpnState(VpnState::Failed{std::nullopt, later}));

  // The profile fetch is answered with the same pause, and connect never
  // reaches the helper.
  fetch();
  EXPECT_EQ(m.state(), VpnState(VpnState::Failed{std::nullopt, later}));
  // With no profile selected, connect fails as not provisioned and stages nothing.
  run(m.connect());
  EXPECT_EQ(m.state(), VpnState(VpnState::Failed{std::nullopt, VpnError::not_provisioned()}));
  EXPECT_FALSE(staged());

  // A usage record from an identity that is no longer attached is dropped.
  run(m.update_usage(service(), kToken, bob()));
  EXPECT_EQ(m.usage()->daily.used, 1001u);

  // Once the window has reset, the next fetch brings the profile back.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(resets + 2)));
  // Sleeping until resets + 2 on the system clock passes the latest reset time, resets + 1, by a
  // second; the service still serves the profile, so this fetch ends Ready.
  fetch();
  EXPECT_TRUE(m.state().is<VpnState::Ready>()) << describe(m.state());
}

TEST_F(Manager, ConnectRefusesAUsedUpAllowanceBeforeTheHelper) {
  write_profile("alice@example.com", profile_for(51820));
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  // Both address-echo URLs hang, so connect stays in Connecting while it waits for the direct
  // address.
  server_.on("/", Reply::hang());
  server_.on("/ip", Reply::hang());
  run(m.attach(alice_with_mail()));

  // While a connect runs, a used-up allowance changes nothing.
  Running connecting(*runtime_, m.connect());
  // Waits for Connecting before changing the usage, so the update lands during the connect.
  ASSERT_TRUE(states_->wait_for_kind(Kind::Connecting, 10s));
  // 5000 used of a 1000 limit.
  server_.on("/vpn/usage", Reply::json(usage_json(5000, 1000, unix_now() + 3600)));
  run(m.update_usage(service(), kToken, alice_with_mail()));
  // The record is stored, but the running connect is left alone.
  EXPECT_TRUE(m.state().is<VpnState::Connecting>());
  ASSERT_TRUE(m.usage());
  // Cancelling ends the connect back in Ready; the used-up record is still held.
  m.cancel_operation();
  ASSERT_TRUE(connecting.wait(5s));
  EXPECT_TRUE(m.state().is<VpnState::Ready>()) << describe(m.state());
  // Discards the log so far, so the search below sees only what the second connect logs.
  LogFile::get().take();

  // The next connect stops before anything is asked of the helper.
  run(m.connect());
  // Only the error kind is checked here.
  const VpnState refused = m.state();
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->kind(), VpnError::Kind::QuotaReached);
  EXPECT_NE(LogFile::get().take().find("vpn.connect_skipped: the data allowance is used up"), std::string::npos);
  EXPECT_FALSE(staged());
}

TEST_F(Manager, DeadExitNodeFailsTheProbeAndTheHelperIsNeverStarted) {
  SilentUdp exit_node;
  write_profile("alice@example.com", profile_for(exit_node.port()));
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  run(m.attach(alice_with_mail()));
  // connect returns only after the probe gives up, so the elapsed time is at least how long the
  // probe waits: 4400 ms or more.
  const auto start = std::chrono::steady_clock::now();
  run(m.connect());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4400ms);
  // The expected message in full, with an em dash (U+2014) between its two parts.
  const std::string text = "no response from 127.0.0.1:" + std::to_string(exit_node.port()) +
                           " \u2014 the exit node is unreachable, or it does not recognise this profile's key";
  EXPECT_EQ(m.state(), VpnState(VpnState::Failed{"alice@example.com", VpnError::tunnel_up(text)}));
  EXPECT_TRUE(states_->saw_in_order({Kind::Ready, Kind::Connecting, Kind::Failed}));
  // The probe failure stops the connect before anything is staged for the helper.
  EXPECT_FALSE(staged());
  // The direct address was read from the bed's "/" answer, 203.0.113.50.
  EXPECT_EQ(m.direct_ip(), boost::asio::ip::make_address("203.0.113.50"));
  const std::string log = LogFile::get().take();
  EXPECT_NE(log.find("bringing tunnel up: endpoint 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find("vpn.connect_failed: the tunnel could not be brought up: no response from"), std::string::npos);
  // The log names the endpoint but never the profile's private key.
  EXPECT_EQ(log.find(kPriv), std::string::npos);
}

TEST_F(Manager, ProfileThatProtectionRefusesNeverReachesTheProbe) {
  SilentUdp exit_node;
  // Like profile_for but without the DNS line; this profile ends in a Protection error.
  write_profile("alice@example.com", "[Interface]\nAddress = 10.0.0.2/32\nPrivateKey = " + kPriv +
                                         "\n\n[Peer]\nPublicKey = " + kPub + "\nEndpoint = 127.0.0.1:" +
                                         std::to_string(exit_node.port()) + "\nAllowedIPs = 0.0.0.0/0\n");
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  run(m.attach(alice_with_mail()));
  const auto start = std::chrono::steady_clock::now();
  run(m.connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // no probe time-outs
  const VpnState now_failed = m.state();
  const auto* failed = now_failed.get<VpnState::Failed>();
  ASSERT_TRUE(failed) << describe(now_failed);
  EXPECT_EQ(failed->error.kind(), VpnError::Kind::Protection);
  // The refusal comes before anything is staged.
  EXPECT_FALSE(staged());
}

TEST_F(Manager, CancelDuringTheAddressLookupLeavesNothingBehind) {
  write_profile("alice@example.com", profile_for(51820));
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  server_.on("/", Reply::hang());
  server_.on("/ip", Reply::hang());
  run(m.attach(alice_with_mail()));

  m.cancel_operation();  // Ready: nothing to cancel
  // Cancelling with no operation running records no request.
  EXPECT_FALSE(m.cancellation_requested());
  EXPECT_TRUE(m.state().is<VpnState::Ready>());

  Running connecting(*runtime_, m.connect());
  // Waits for Connecting and for a request at the server, so the cancel lands while the address
  // lookup hangs.
  ASSERT_TRUE(states_->wait_for_kind(Kind::Connecting, 10s));
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  // A second connect while the first runs changes nothing.
  run(m.connect());
  EXPECT_TRUE(m.state().is<VpnState::Connecting>());
  // The second connect only logs that an operation is running.
  EXPECT_NE(LogFile::get().take().find("tunnel operation already in progress"), std::string::npos);

  m.cancel_operation();
  // Now an operation is running, so the request is recorded.
  EXPECT_TRUE(m.cancellation_requested());
  const VpnState cancelling = m.state();  // unless the operation already finished
  EXPECT_TRUE(cancelling.is<VpnState::Cancelling>() || cancelling.is<VpnState::Ready>()) << describe(cancelling);
  ASSERT_TRUE(connecting.wait(5s));  // well before the lookups' six seconds
  // Cancelling returns to the Ready state attach left, with the profile still selected.
  EXPECT_EQ(m.state(), VpnState(VpnState::Ready{"alice@example.com", true}));
  EXPECT_TRUE(states_->saw_in_order({Kind::Ready, Kind::Connecting, Kind::Ready}));
  EXPECT_FALSE(staged());
}

TEST_F(Manager, CancelDuringTheFetch) {
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  // The config request hangs, so the fetch stays in Preparing until it is cancelled.
  server_.on("/vpn/config", Reply::hang());
  run(m.attach(alice_with_mail()));
  Running fetching(*runtime_, m.fetch(service(), kToken, alice_with_mail()));
  ASSERT_TRUE(states_->wait_for_kind(Kind::Preparing, 10s));
  ASSERT_TRUE(server_.wait_for_requests(1, 10s));
  m.cancel_operation();
  const VpnState cancelling = m.state();
  EXPECT_TRUE(cancelling.is<VpnState::Cancelling>() || cancelling.is<VpnState::NoProfile>()) << describe(cancelling);
  ASSERT_TRUE(fetching.wait(5s));  // the fetch itself would wait 30 s
  // alice has no file profile, so the cancelled fetch ends in NoProfile.
  EXPECT_EQ(m.state(), VpnState(VpnState::NoProfile{}));
  EXPECT_TRUE(states_->saw_in_order({Kind::Preparing, Kind::NoProfile}));
}

TEST_F(Manager, BadUsageAnswersAreIgnored) {
  write_profile("alice@example.com", profile_for(51820));
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  run(m.attach(alice_with_mail()));
  // A good record is stored first, so the bad answers have something they must leave in place.
  server_.on("/vpn/usage", Reply::json(usage_json(10, 1000, unix_now() + 3600)));
  run(m.update_usage(service(), kToken, alice_with_mail()));
  ASSERT_TRUE(m.usage());
  const vpn::Usage kept = *m.usage();
  Reply cut = Reply::json(usage_json(5000, 1000, unix_now() + 3600));
  // cut_after = 10 ends the reply partway through a body that would otherwise be a valid used-up
  // record.
  cut.cut_after = 10;
  // Where a row carries a record at all, it is a used-up one (5000 of 1000), so accepting any row
  // would change usage.
  const std::vector<std::pair<const char*, Reply>> rows = {
      {"not JSON", Reply::text("<html/>")},
      {"wrong types", Reply::json(R"({"daily":{"used":"lots"},"monthly":{}})")},
      {"incomplete", Reply::json(R"({"daily":{"used":5000,"limit":1000}})")},
      {"oversized", Reply::json(usage_json(5000, 1000, unix_now() + 3600) + std::string(vpn::kMaxUsageBody, ' '))},
      {"redirect", Reply::redirect("/vpn/usage-elsewhere")},
      {"refused", Reply::json(usage_json(5000, 1000, unix_now() + 3600), 500)},
      {"cut off", cut},
  };
  // The redirect target serves a valid record; the request list at the end shows it was never
  // fetched.
  server_.on("/vpn/usage-elsewhere", Reply::json(usage_json(5000, 1000, unix_now() + 3600)));
  for (const auto& [what, reply] : rows) {
    SCOPED_TRACE(what);
    server_.on("/vpn/usage", reply);
    // A fresh watcher per row shows that each ignored answer publishes no state.
    auto watcher = m.subscribe();
    run(m.update_usage(service(), kToken, alice_with_mail()));
    EXPECT_EQ(m.usage(), kept);
    EXPECT_FALSE(watcher.has_changed());
  }
  // The ignored answers are logged after "vpn usage unavailable: ".
  EXPECT_NE(LogFile::get().take().find("vpn usage unavailable: "), std::string::npos);
  for (const auto& r : server_.requests()) EXPECT_NE(r.path(), "/vpn/usage-elsewhere");
}

TEST_F(Manager, StartTakesDownAProfileLeftStagedByAnEarlierRun) {
  // A staged profile is in place before the manager is created, as an earlier run would leave it.
  fs::create_directories(staging_ / "Tunnel");
  std::ofstream(staging_ / "Tunnel" / "wg0.conf") << profile_for(51820);
  auto& m = start();
  if (m.tools_missing()) GTEST_SKIP();
  // The takedown happens after create returns, so this polls for up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && staged(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(staged());
  EXPECT_NE(LogFile::get().take().find("a tunnel from a previous run is still up; taking it down"),
            std::string::npos);

  // With protection left armed, the earlier run's blocking stays as it is.
  std::ofstream(staging_ / "Tunnel" / "wg0.conf") << profile_for(51820);
  // The protection.armed marker holding "active".
  std::ofstream(staging_ / "Tunnel" / "protection.armed") << "active\n";
  // The manager and its recorder are dropped so start() can build a fresh pair on the same runtime
  // and directories.
  manager_.reset();
  states_.reset();
  auto& again = start();
  run(again.attach(alice_with_mail()));  // a round trip through the runtime
  // Gives a takedown, had one started, time to remove the file.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(staged());
  // The first manager's line was consumed by take() above, so its absence here means the second
  // manager logged none.
  EXPECT_EQ(LogFile::get().take().find("a tunnel from a previous run"), std::string::npos);
}
