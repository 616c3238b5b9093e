// The VPN manager end to end in throwaway network namespaces: the manager
// (played by manager_driver) runs in the client namespace and starts the
// real helper there; the exit namespace holds wireguard-go as the exit node,
// dnsmasq for the helper's DNS check, and our own HTTPS servers for the
// configuration service, the usage report, the address echo and the
// geolocation, on an address reached directly before the tunnel and through
// it afterwards, so the address the echo sees really changes. Needs root;
// never touches the machine's own namespace, and checks that its
// /etc/resolv.conf is byte-identical afterwards.
//
//   a (client): 10.77.0.1 on the wire, 10.78.0.1 in the tunnel, default via b
//   b (exit):   10.77.0.2 on the wire, 10.78.0.2 in the tunnel (dnsmasq),
//               10.79.0.1 on lo (the HTTPS services)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "../helper/helper_bed.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qvhelper::HelperBed;
using qvhelper::kTunA;
using qvhelper::slurp;
using qvhelper::Snapshot;
using qvtest::Process;
using testsupport::HttpServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// The driver and helper binaries are passed in as build-time values. kServices is the one address,
// on b's loopback, that every HTTPS service listens on and that the server certificate names.
constexpr const char* kDriver = QV_MANAGER_DRIVER;
constexpr const char* kHelper = QV_QUORVELINK;
constexpr const char* kServices = "10.79.0.1";
constexpr const char* kWireA = qvtest::Testbed::kWireA;
constexpr const char* kWireB = qvtest::Testbed::kWireB;

// Wall-clock seconds since the epoch, the unit the usage report's resets_at field is written in.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a usage report body where daily and monthly share the same used count, monthly has no
// limit and a zero reset. For example, usage_json(10, 1'000'000, now + 3600) is a day far from its
// limit that resets in an hour.
std::string usage_json(std::int64_t used, std::int64_t limit, std::int64_t resets_at) {
  nlohmann::json daily = {{"used", used}, {"limit", limit}, {"resets_at", resets_at}};
  nlohmann::json monthly = {{"used", used}, {"limit", nullptr}, {"resets_at", 0}};
  return nlohmann::json{{"daily", daily}, {"monthly", monthly}}.dump();
}

// The lines of `output` that start with `word` and a space, without them.
std::vector<std::string> lines_of(const std::string& output, const std::string& word) {
  // A prefix test on word plus a space, so "STATES x" is not taken for "STATE". For example,
  // "STATE Ready profile=a" with word "STATE" yields "Ready profile=a".
  std::vector<std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
  }
  return out;
}

std::string line_of(const std::string& output, const std::string& word) {
  auto all = lines_of(output, word);
  // A missing line becomes a readable placeholder, so an EXPECT_EQ failure names the word that
  // never appeared.
  return all.empty() ? std::string("<no " + word + " line>") : all.front();
}

// The state kinds in the driver's STATE lines contain `want` in this order.
bool states_in_order(const std::string& output, const std::vector<std::string>& want) {
  // A subsequence match: i advances only when a STATE line starts with the next wanted kind, and
  // extra states in between are ignored. Lines Ready, Connecting, Connected, Disconnecting, Ready
  // against {Ready, Connecting, Connected, Ready} move i through 1, 2, 3, 3, 4, so the result is
  // true.
  std::size_t i = 0;
  for (const auto& s : lines_of(output, "STATE")) {
    if (i < want.size() && s.rfind(want[i], 0) == 0) ++i;
  }
  return i == want.size();
}

class ManagerNetns : public ::testing::Test {
 protected:
  // resolv.conf is read before the bed exists, so TearDown compares against the untouched file.
  // The services address goes on b's loopback before the server binds it, and before_ is taken
  // last, so every test's final snapshot is compared with the fully built bed.
  void SetUp() override {
    if (auto why = HelperBed::unavailable()) GTEST_SKIP() << *why;
    host_resolv_ = slurp("/etc/resolv.conf");
    auto bed = HelperBed::create(kHelper);
    ASSERT_TRUE(bed.has_value()) << bed.error();
    bed_ = std::move(*bed);
    auto dns = bed_->start_dns();
    ASSERT_TRUE(dns.has_value()) << dns.error();
    // A /32 on b's lo. Before the tunnel, a reaches it over the wire; after, through the tunnel.
    // The echo therefore reports different peers.
    ASSERT_TRUE(b().ip({"addr", "add", std::string(kServices) + "/32", "dev", "lo"}).ok());
    profile_ = bed_->profile();

    // The services, in b, for the address the certificate names.
    trust_.emplace(testsupport::Pki::shared());
    cert_ = testsupport::Pki::shared().issue({"IP:" + std::string(kServices)});
    server_ = server_in(b());
    ASSERT_TRUE(server_);
    serve_profile(profile_);
    set_usage(usage_json(10, 1'000'000, unix_now() + 3600));
    // The two echo endpoints differ only in the trailing newline, giving the driver's two address
    // checks distinct replies. Only the geolocation path for kWireB is served, and it answers
    // Lyon, France.
    server_->on("/", [](const RecordedRequest& r) { return Reply::text(r.peer + "\n"); });
    server_->on("/ip", [](const RecordedRequest& r) { return Reply::text(r.peer); });
    server_->on("/v1/ip/geo/" + std::string(kWireB) + ".json", Reply::json(R"({"city":"Lyon","country":"France"})"));
    before_ = bed_->snapshot();
  }

  // The driver is dropped first, then the server, then the bed, so nothing is still talking to the
  // namespaces when they go.
  void TearDown() override {
    // On failure, both logs are dumped, because the expectations alone rarely show why a scenario
    // went wrong.
    if (HasFailure()) {
      if (driver_) std::cerr << "---- driver:\n" << driver_->output() << "\n";
      if (bed_) std::cerr << "---- helper.log:\n" << slurp(bed_->dir() / "helper.log") << "\n";
    }
    driver_.reset();
    server_.reset();
    bed_.reset();
    // The check is skipped only when there was no content before and no file now, so a host
    // without resolv.conf is not failed.
    if (!host_resolv_.empty() || fs::exists("/etc/resolv.conf")) {
      EXPECT_EQ(slurp("/etc/resolv.conf"), host_resolv_) << "the machine's resolv.conf changed";
    }
  }

  const qvtest::Netns& a() const { return bed_->a(); }
  const qvtest::Netns& b() const { return bed_->b(); }
  Snapshot snapshot() const { return bed_->snapshot(); }
  fs::path staging() const { return bed_->dir(); }

  // Wraps the profile text as the configuration service's JSON under the key config_asignada.
  // Tests call it again to serve a different profile.
  void serve_profile(const std::string& text) {
    server_->on("/vpn/config", Reply::json(nlohmann::json{{"config_asignada", text}}.dump()));
  }
  void set_usage(const std::string& json) { server_->on("/vpn/usage", Reply::json(json)); }

  // The bed's profile pointing at another port of the exit node.
  std::string profile_with_port(std::uint16_t port) const {
    // Only ":<bed port>" at a line end is rewritten, so only the endpoint line changes. With bed
    // port P and port P+1, "host:P\n" becomes "host:P+1\n".
    return std::regex_replace(profile_, std::regex(":" + std::to_string(bed_->port()) + "\n"),
                              ":" + std::to_string(port) + "\n");
  }

  // Yields "?" when the profile has no PrivateKey line.
  std::string private_key() const {
    std::smatch m;
    return std::regex_search(profile_, m, std::regex("PrivateKey = (\\S+)")) ? m[1].str() : std::string("?");
  }

  // An HTTPS server created inside `ns` (its listening socket lives there).
  std::unique_ptr<HttpServer> server_in(const qvtest::Netns& ns) {
    std::unique_ptr<HttpServer> out;
    std::string error;
    // setns moves only the calling thread, so a short-lived thread enters b, creates the server
    // whose socket then stays in b, and exits, leaving the test thread in the host namespace.
    // join() keeps out and error, captured by reference, valid.
    std::thread([&] {
      const std::string path = "/var/run/netns/" + ns.name();
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // The namespace file descriptor is closed on every path once setns has used it or failed.
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        error = "setns " + path;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      try {
        out = std::make_unique<HttpServer>(testsupport::ServerOptions{.tls = cert_, .address = kServices});
      } catch (const std::exception& e) {
        error = e.what();
      }
    }).join();
    EXPECT_TRUE(out) << error;
    return out;
  }

  // The driver's configuration with the services of this test bed.
  nlohmann::json config(const std::string& scenario) const {
    // Legacy and profiles sit beside the staging directory in the bed's work area. tunnel_check_ms
    // 300 replaces the driver's 10 s default so failures after Connected are noticed quickly.
    const fs::path work = staging().parent_path();
    return {
        {"scenario", scenario},
        {"staging", staging().string()},
        {"legacy", (work / "legacy").string()},
        {"helper", kHelper},
        {"profiles", (work / "profiles").string()},
        {"service", server_->url("/vpn/config")},
        {"echo", {server_->url("/"), server_->url("/ip")}},
        {"geo", {server_->url("/v1/ip/geo/{ip}.json"), server_->url("/json?ip={ip}")}},
        {"tunnel_check_ms", 300},
    };
  }

  // Starts the driver in the client namespace.
  void start_driver(const nlohmann::json& cfg) {
    // The configuration goes to a file because the driver takes only a path. exec_argv runs it
    // inside namespace a.
    const fs::path file = staging().parent_path() / "driver.json";
    std::ofstream(file) << cfg.dump(2);
    auto p = Process::spawn(a().exec_argv({kDriver, file.string()}));
    ASSERT_TRUE(p.has_value()) << p.error();
    driver_ = std::move(*p);
  }

  // Waits for the driver's end; its output.
  std::string finish_driver(std::chrono::milliseconds timeout = 120s) {
    if (!driver_) return {};
    // The output is returned even when the run fails or times out, so the caller's own
    // expectations still report what was printed.
    auto status = driver_->wait(timeout);
    EXPECT_TRUE(status.has_value()) << "the driver did not finish";
    // The driver never prints this marker, so the wait lasts the full second and gathers any
    // output written after exit.
    driver_->wait_for_output("\x01never\x02", 1s);  // the rest of its output
    const std::string out = driver_->output();
    EXPECT_NE(out.find("DONE ok"), std::string::npos) << line_of(out, "DONE");
    return out;
  }

  // Once the driver is connected and waiting, kill -9 of the helper.
  void kill_helper_when_connected() {
    // WAITING is printed only after CONNECTED, so helper.pid names a running helper. The ASSERT_GT
    // rejects a failed parse (0, which kill would treat as the process group) and 1.
    ASSERT_TRUE(driver_->wait_for_output("WAITING", 60s)) << driver_->output();
    const std::string pid_text = slurp(staging() / "helper.pid");
    const pid_t helper = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
    ASSERT_GT(helper, 1) << pid_text;
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    ASSERT_TRUE(driver_->wait_for_output("LOST ", 30s)) << driver_->output();
  }

  std::string run_driver(const nlohmann::json& cfg, std::chrono::milliseconds timeout = 120s) {
    start_driver(cfg);
    return finish_driver(timeout);
  }

  std::string host_resolv_;
  std::unique_ptr<HelperBed> bed_;
  std::optional<testsupport::TrustCa> trust_;
  testsupport::CertFiles cert_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Process> driver_;
  std::string profile_;
  Snapshot before_;
};

}  // namespace

// SITE is printed twice: while connected, with everything up, and after disconnect, when only
// helper.log remains.
TEST_F(ManagerNetns, FetchConnectProtectedWithLocationThenDisconnect) {
  const std::string out = run_driver(config("connect"));
  // The driver prints states as a watcher sees them: a short-lived one
  // (Disconnecting) may already be replaced when it looks.
  EXPECT_TRUE(states_in_order(out, {"Ready", "Connecting", "Connected", "Ready"})) << out;
  EXPECT_EQ(line_of(out, "CONNECTED"), "protected=1 ip=" + std::string(kTunA) + " direct=" +
                                           kWireA);
  EXPECT_EQ(line_of(out, "LOCATION"), "Lyon, France");
  EXPECT_EQ(line_of(out, "RTT"), "1");
  auto sites = lines_of(out, "SITE");
  ASSERT_EQ(sites.size(), 2u) << out;
  EXPECT_EQ(sites[0], "up=1 pending=1 staged=1 helper_started=1");
  EXPECT_EQ(sites[1], "up=0 pending=0 staged=0 helper_started=1");
  EXPECT_NE(out.find("vpn.connected"), std::string::npos);
  EXPECT_NE(out.find("vpn.disconnected"), std::string::npos);
  // Scans the whole driver output, including the manager's log lines, for the profile's private
  // key.
  EXPECT_EQ(out.find(private_key()), std::string::npos) << "a private key reached the log";
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, ProfileFromTheProfileDirectory) {
  fs::create_directories(staging().parent_path() / "profiles");
  std::ofstream(staging().parent_path() / "profiles" / "alice@example.com.conf") << profile_;
  // A 500 reply would make a service fetch fail visibly. The loop then proves the path was never
  // requested at all.
  server_->on("/vpn/config", Reply::text("", 500));  // never asked
  auto cfg = config("connect");
  cfg["source"] = "file";
  const std::string out = run_driver(cfg);
  EXPECT_EQ(line_of(out, "CONNECTED"), "protected=1 ip=" + std::string(kTunA) + " direct=" +
                                           kWireA);
  for (const auto& r : server_->requests()) EXPECT_NE(r.path(), "/vpn/config");
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, BothAddressLookupsFailingLeaveTheDecisionToTheProfile) {
  // "/" answers with something that is not an address and "/ip" with 503, so both direct lookups
  // fail. Connect still ends protected, with no public or direct IP.
  server_->on("/", Reply::text("<html>busy</html>"));
  server_->on("/ip", Reply::text("", 503));
  const std::string out = run_driver(config("lookups-fail"));
  EXPECT_EQ(line_of(out, "CONNECTED"), "protected=1 ip=none direct=none");
  EXPECT_NE(out.find("address check returned something that is not an address"), std::string::npos);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, CancelBeforeTheProbeLeavesNothing) {
  // Both echoes never answer, holding connect in its direct lookup when the driver cancels, before
  // any handshake.
  server_->on("/", Reply::hang());
  server_->on("/ip", Reply::hang());
  auto cfg = config("cancel");
  cfg["cancel_when"] = "lookup";
  const std::string out = run_driver(cfg);
  EXPECT_TRUE(states_in_order(out, {"Ready", "Connecting", "Ready"})) << out;
  EXPECT_EQ(line_of(out, "CANCELLED"), "Ready profile=alice@example.com");
  EXPECT_EQ(line_of(out, "SITE"), "up=0 pending=0 staged=0 helper_started=0");
  EXPECT_EQ(out.find("exit node completed a handshake"), std::string::npos);
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, CancelDuringTheHelperStartTakesItAllDown) {
  // The driver waits for wg0.conf in staging before cancelling, so the helper has started. That is
  // why helper_started is 1 while nothing else remains.
  auto cfg = config("cancel");
  cfg["cancel_when"] = "helper";
  const std::string out = run_driver(cfg);
  EXPECT_TRUE(states_in_order(out, {"Ready", "Connecting", "Ready"})) << out;
  EXPECT_EQ(line_of(out, "CANCELLED"), "Ready profile=alice@example.com");
  EXPECT_NE(out.find("STAGED"), std::string::npos);
  EXPECT_NE(out.find("session ended while the tunnel was coming up; taking it down"), std::string::npos);
  EXPECT_EQ(line_of(out, "SITE"), "up=0 pending=0 staged=0 helper_started=1");
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, DeadExitNodeFailsTheProbeAndNeverStartsTheHelper) {
  // The profile names a port one above the bed's. The probe gets no reply, so the helper is never
  // started.
  const std::uint16_t dead_port = bed_->port() + 1;
  serve_profile(profile_with_port(dead_port));
  const std::string out = run_driver(config("dead"));
  const std::string endpoint = std::string(kWireB) + ":" + std::to_string(dead_port);
  EXPECT_EQ(line_of(out, "ENDED"), "Failed profile=alice@example.com error=the tunnel could not be brought up: "
                                   "no response from " + endpoint +
                                       " \u2014 the exit node is unreachable, or it does not recognise this "
                                       "profile's key");
  EXPECT_EQ(line_of(out, "SITE"), "up=0 pending=0 staged=0 helper_started=0");
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, KilledHelperFailsWithProtectionKeptUntilDisconnect) {
  // kill scenario: the helper is killed with SIGKILL while Connected. The first SITE line shows
  // protection still pending, and only disconnect clears it.
  start_driver(config("kill"));
  kill_helper_when_connected();
  const std::string out = finish_driver(60s);
  EXPECT_EQ(line_of(out, "LOST"), "Failed profile=alice@example.com error=the connection to the VPN server was lost");
  EXPECT_NE(out.find("vpn.tunnel_stalled: retaining internet protection lost=true"), std::string::npos);
  auto sites = lines_of(out, "SITE");
  ASSERT_EQ(sites.size(), 2u) << out;
  EXPECT_EQ(sites[0], "up=0 pending=1 staged=1 helper_started=1") << "protection stays after the helper died";
  EXPECT_EQ(sites[1], "up=0 pending=0 staged=0 helper_started=1");
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, CancelKeepsProtectionThatWasArmedBefore) {
  // Same kill first. The cancelled reconnect removes the staged profile but leaves protection
  // armed, so three SITE lines show armed, still armed, then released.
  start_driver(config("cancel-armed"));
  kill_helper_when_connected();
  const std::string out = finish_driver(60s);
  EXPECT_EQ(line_of(out, "CANCELLED"), "Ready profile=alice@example.com");
  auto sites = lines_of(out, "SITE");
  ASSERT_EQ(sites.size(), 3u) << out;
  EXPECT_EQ(sites[0], "up=0 pending=1 staged=1 helper_started=1") << "armed before the connect";
  EXPECT_EQ(sites[1], "up=0 pending=1 staged=0 helper_started=1") << "still armed after the cancel";
  EXPECT_EQ(sites[2], "up=0 pending=0 staged=0 helper_started=1") << "released by Disconnect";
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, UsedUpDayDisconnectsKeepsProtectionAndRefusesUntilReset) {
  start_driver(config("quota"));
  // The usage report is swapped only after POLLING, so the first connect succeeds with plenty
  // left.
  ASSERT_TRUE(driver_->wait_for_output("POLLING", 60s)) << driver_->output();
  // Used equals limit with a reset six seconds away. The driver polls every 200 ms to see the
  // pause, then retries every 500 ms for up to 30 s, well past the reset.
  const std::int64_t resets = unix_now() + 6;
  set_usage(usage_json(1'000'000, 1'000'000, resets));
  const std::string out = finish_driver(90s);
  EXPECT_NE(out.find("vpn.quota_reached: retaining internet protection"), std::string::npos);
  const std::string quota_text = "error=the account's VPN data allowance has been used";
  EXPECT_EQ(line_of(out, "PAUSED"), "Failed " + quota_text);
  EXPECT_EQ(line_of(out, "REFUSED"), "Failed " + quota_text);
  EXPECT_NE(out.find("vpn.connect_skipped: the data allowance is used up"), std::string::npos);
  auto sites = lines_of(out, "SITE");
  ASSERT_EQ(sites.size(), 3u) << out;
  EXPECT_EQ(sites[0], "up=0 pending=1 staged=0 helper_started=1") << "paused with protection retained";
  EXPECT_EQ(sites[1], sites[0]) << "the refused connect asked nothing of the helper";
  EXPECT_EQ(sites[2], "up=0 pending=0 staged=0 helper_started=1");
  auto connected = lines_of(out, "CONNECTED");
  // Two CONNECTED lines: the first connect and the one after the reset. The second must still
  // report the direct address from before protection was armed.
  ASSERT_EQ(connected.size(), 2u) << out;
  EXPECT_EQ(connected[1], "protected=1 ip=" + std::string(kTunA) + " direct=" + kWireA)
      << "the direct address cached before protection was armed is used";
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(ManagerNetns, TunnelDriverAppearingIsNoticed) {
  auto cfg = config("install");
  // A 100 ms check lets the driver notice the uncovered /dev/net within its 10 s wait. The hiding
  // happens only in the driver's own mount namespace, which the host /dev/net/tun check confirms.
  cfg["install_check_ms"] = 100;
  const std::string out = run_driver(cfg);
  EXPECT_EQ(line_of(out, "UNAVAILABLE"), "Unavailable error=the tunnel driver is missing");
  EXPECT_EQ(line_of(out, "INSTALLED"), "NoProfile");
  EXPECT_NE(out.find("vpn unavailable: the tunnel driver is missing"), std::string::npos);
  EXPECT_NE(out.find("wireguard installation detected"), std::string::npos);
  EXPECT_TRUE(fs::exists("/dev/net/tun")) << "the machine's own /dev/net was touched";
  EXPECT_EQ(snapshot(), before_);
}

// Connect → Connected ten times, with each step's time; a benchmark, not a
// pass/fail test (its ctest entry runs it with the label "bench").
TEST_F(ManagerNetns, ConnectLatency) {
  // Skipped unless the environment variable is set, because ten full connects are slow.
  if (!std::getenv("QV_BENCH_CONNECT")) GTEST_SKIP() << "set QV_BENCH_CONNECT=1 (ctest -L bench)";
  auto cfg = config("bench");
  cfg["rounds"] = 10;
  const std::string out = run_driver(cfg, 300s);
  std::map<std::string, std::vector<double>> steps;
  // Each name_ms=value pair becomes a sample under its name. For example, "direct_ms=1.5
  // probe_ms=2" adds 1.5 to steps["direct"] and 2 to steps["probe"].
  const std::regex field("(\\w+)_ms=([0-9.]+)");
  for (const auto& line : lines_of(out, "TIMINGS")) {
    for (std::sregex_iterator it(line.begin(), line.end(), field), end; it != end; ++it) {
      steps[(*it)[1]].push_back(std::stod((*it)[2]));
    }
  }
  // Takes a copy so sorting leaves steps untouched. For an even count it picks the upper middle:
  // ten rounds give v[5], the sixth smallest.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("connect -> Connected, median of %zu rounds (ms):\n", steps["total"].size());
  for (const char* step : {"direct", "probe", "helper", "egress", "total"}) {
    std::printf("  %-8s %8.1f\n", step, median(steps[step]));
  }
  // The helper's own start (staging, adapter, protection, routes, DNS and its
  // DNS check) is the reference: what the manager adds on top of it.
  const double helper = median(steps["helper"]);
  // Guarded so a missing or zero helper time prints no ratio instead of dividing by zero.
  if (helper > 0) std::printf("  total / helper start = %.2f\n", median(steps["total"]) / helper);
  EXPECT_EQ(snapshot(), before_);
}
