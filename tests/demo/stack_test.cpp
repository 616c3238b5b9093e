// The demo stack by itself: the provider and the configuration service answer
// over TLS from inside the client namespace, the public echo and geolocation
// names lead to the stack's own server, the exit node answers a WireGuard
// handshake, and nothing is left behind when the stack (or the demo_stack
// program, interrupted or not) ends. Also `scripts/run.sh` without a display.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "demo/stack.hpp"
#include "vpn/config.hpp"
#include "vpn/preflight.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string netns_list() { return qvtest::run({"/usr/sbin/ip", "netns", "list"}).output; }

// What a stack leaves in the machine's namespace list and /etc/netns.
struct Leftovers {
  std::string client, exit;
  fs::path dir;
  std::vector<std::string> found() const {
    std::vector<std::string> out;
    const std::string list = netns_list();
    for (const auto& ns : {client, exit}) {
      if (list.find(ns) != std::string::npos) out.push_back("namespace " + ns);
      if (fs::exists(fs::path("/etc/netns") / ns)) out.push_back("/etc/netns/" + ns);
    }
    if (fs::exists(dir)) out.push_back(dir.string());
    return out;
  }
};

class DemoStack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = demo::Stack::unavailable()) GTEST_SKIP() << *why;
  }

  // curl inside the client namespace, trusting the stack's CA.
  qvtest::RunResult curl(const demo::Stack& s, std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "10", "--cacert", s.ca_file().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(s.in_client(argv));
  }
};

TEST_F(DemoStack, ServesTheProviderTheServiceAndTheExitNodeThenLeavesNothing) {
  Leftovers left;
  {
    auto stack = demo::Stack::create({.executable = QV_QUORVELINK});
    ASSERT_TRUE(stack.has_value()) << stack.error();
    const demo::Stack& s = **stack;
    left = {s.client_netns(), s.exit_netns(), s.dir()};
    EXPECT_NE(s.client_netns().find(std::to_string(::getpid())), std::string::npos) << "names carry the pid";

    // The provider, on the client namespace's loopback.
    auto discovery = curl(s, {s.issuer() + "/.well-known/openid-configuration"});
    ASSERT_TRUE(discovery.ok()) << discovery.output;
    EXPECT_EQ(nlohmann::json::parse(discovery.output).at("issuer"), s.issuer());

    // providers.json names both; the service address is the one that brings the plans gate.
    std::ifstream in(s.providers_file());
    const auto providers = nlohmann::json::parse(in);
    EXPECT_EQ(providers.at("providers").at(0).at("issuer"), s.issuer());
    const std::string url = providers.at("vpn").at("config_service").at("url");
    EXPECT_EQ(url, s.service_url());
    EXPECT_EQ(url, std::string(demo::kServicesOrigin) + "/vpn/config");

    // Billing beside it: no plan chosen yet, and the checkout page on the same origin.
    auto status = curl(s, {"-H", "Authorization: Bearer demo-token", std::string(demo::kServicesOrigin) + "/billing/status"});
    ASSERT_TRUE(status.ok()) << status.output;
    EXPECT_EQ(nlohmann::json::parse(status.output).at("selection_required"), true) << status.output;
    auto page = curl(s, {std::string(demo::kServicesOrigin) + "/billing/checkout"});
    EXPECT_NE(page.output.find("id=\"pay\""), std::string::npos) << page.output;
    EXPECT_EQ(s.window_env().at("QV_BROWSER_ALLOW_ORIGIN"), demo::kServicesOrigin);

    // The configuration service: refused without a token, a profile with one.
    auto refused = curl(s, {"-w", "%{http_code}", "-o", "/dev/null", s.service_url()});
    EXPECT_EQ(refused.output, "401");
    auto profile = curl(s, {"-H", "Authorization: Bearer demo-token", s.service_url()});
    ASSERT_TRUE(profile.ok()) << profile.output;
    const std::string text = nlohmann::json::parse(profile.output).at("config_asignada");
    EXPECT_NE(text.find("[Peer]"), std::string::npos);
    auto usage = curl(s, {"-H", "Authorization: Bearer demo-token", s.usage_url()});
    ASSERT_TRUE(usage.ok()) << usage.output;
    const auto daily = nlohmann::json::parse(usage.output).at("daily");
    EXPECT_LT(daily.at("used").get<std::int64_t>(), daily.at("limit").get<std::int64_t>());
    s.set_used_up(true);
    const auto used_up = nlohmann::json::parse(curl(s, {"-H", "Authorization: Bearer t", s.usage_url()}).output);
    EXPECT_EQ(used_up.at("daily").at("used"), used_up.at("daily").at("limit"));
    EXPECT_GT(used_up.at("daily").at("resets_at").get<std::int64_t>(), std::time(nullptr));

    // The public echo and geolocation names lead to the stack, over TLS.
    EXPECT_EQ(curl(s, {"https://api.ipify.org/"}).output, std::string(qvtest::Testbed::kWireA) + "\n");
    EXPECT_EQ(curl(s, {"https://ifconfig.me/ip"}).output, qvtest::Testbed::kWireA);
    auto geo = curl(s, {std::string("https://get.geojs.io/v1/ip/geo/") + qvhelper::kTunA + ".json"});
    EXPECT_EQ(nlohmann::json::parse(geo.output).at("city"), demo::kTunnelLocationCity) << geo.output;

    // The exit node answers a handshake for the served profile, from the client namespace.
    auto config = vpn::TunnelConfig::parse(text);
    ASSERT_TRUE(config.has_value());
    std::string probe_result;
    std::thread([&] {
      const int fd = ::open(("/var/run/netns/" + s.client_netns()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        probe_result = "setns failed";
      } else {
        auto rtt = vpn::preflight::probe(*config);
        probe_result = rtt ? "ok" : "no answer";
      }
      if (fd >= 0) ::close(fd);
    }).join();
    EXPECT_EQ(probe_result, "ok");
  }
  EXPECT_EQ(left.found(), std::vector<std::string>{});
}

// demo_stack runs the window (here a stand-in) in the client namespace, with
// the stack's environment, and takes the stack down when it ends or when the
// program is interrupted.
TEST_F(DemoStack, ProgramRunsTheWindowInTheClientNamespaceAndCleansUp) {
  const fs::path out = fs::path(std::getenv("QV_TEST_TMP") ? std::getenv("QV_TEST_TMP") : "/tmp") /
                       ("demo-out-" + std::to_string(::getpid()));
  fs::create_directories(out.parent_path());
  // The stand-in "window" reports its namespace and environment.
  const std::string script = "ip netns identify; echo \"$TOLLGATE_PROVIDERS\"; test -s \"$SSL_CERT_FILE\" && echo ca";
  auto r = qvtest::run({QV_DEMO_STACK, "--app", "/bin/sh", "--", "-c", script}, 120s);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Demo stack is up"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("log in as user \"demo\" with password \"demo\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("qvt-" + std::string()), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("providers.json\nca\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Demo stack removed"), std::string::npos) << r.output;
  EXPECT_EQ(netns_list().find("qvt-" + std::to_string(::getpid())), std::string::npos);

  // Interrupted while the window runs: the window ends, the stack comes down.
  auto p = qvtest::Process::spawn({QV_DEMO_STACK, "--app", "/bin/sleep", "--", "600"});
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE((*p)->wait_for_output("Demo stack is up", 120s)) << (*p)->output();
  const std::string text = (*p)->output();
  const auto at = text.find("client namespace ");
  ASSERT_NE(at, std::string::npos);
  const std::string client = text.substr(at + 17, text.find(':', at) - at - 17);
  EXPECT_NE(netns_list().find(client), std::string::npos);
  ::kill((*p)->pid(), SIGTERM);
  auto status = (*p)->wait(60s);
  ASSERT_TRUE(status.has_value()) << (*p)->output();
  EXPECT_NE((*p)->output().find("Demo stack removed"), std::string::npos) << (*p)->output();
  EXPECT_EQ(netns_list().find(client), std::string::npos) << client;
  EXPECT_FALSE(fs::exists(fs::path("/etc/netns") / client));
}

// Without an X display the run script says so in one line, before anything else.
TEST(RunScript, WithoutADisplayItSaysSoInOneLine) {
  auto r = qvtest::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "bash",
                        std::string(QV_SOURCE_DIR) + "/scripts/run.sh"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_NE(r.output.find("display"), std::string::npos) << r.output;
}

}  // namespace
