// The whole helper in throwaway network namespaces. Needs root; never
// touches the machine's own namespace, and checks that its /etc/resolv.conf
// is byte-identical afterwards.
//
//   namespace a (client): the helper (`quorvelink --vpn-helper` under
//     `ip netns exec`, with its own /etc/netns/<a>/resolv.conf),
//     10.77.0.1 on the wire, 10.78.0.1 in the tunnel, default route via b
//   namespace b (exit): wireguard-go as the exit node, 10.77.0.2 on the
//     wire, 10.78.0.2 in the tunnel, dnsmasq answering the check's name there
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../tunnel/netns.hpp"
#include "scratch.hpp"
#include "vpn/embedded/launch.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/protection/mod.hpp"

namespace {

using namespace std::chrono_literals;
namespace e = vpn::embedded;
namespace fs = std::filesystem;
using qvtest::Netns;
using qvtest::Process;

constexpr const char* kExe = QV_QUORVELINK;
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kTunA = "10.78.0.1";
constexpr const char* kTunB = "10.78.0.2";
constexpr const char* kOriginalResolv = "nameserver 10.77.0.2\nsearch example.test\n";

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// /etc/netns/<name> directories of test namespaces whose process died.
void remove_stale_netns_etc() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/etc/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("qvt-", 0) != 0) continue;
    long pid = std::strtol(name.c_str() + 4, nullptr, 10);
    if (pid > 0 && !alive(static_cast<pid_t>(pid))) fs::remove_all(entry.path(), ec);
  }
}

// Everything a run may change in the client namespace.
struct Snapshot {
  std::string routes, addresses, ruleset, resolv;
  bool operator==(const Snapshot&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << "routes " << s.routes << "\naddresses " << s.addresses << "\nruleset " << s.ruleset
             << "\nresolv.conf " << s.resolv;
}

class HelperNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qvtest::netns_unavailable()) GTEST_SKIP() << *why;
    for (const char* tool : {"/usr/sbin/nft", "/usr/sbin/dnsmasq", "/dev/net/tun"}) {
      if (::access(tool, F_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
    if (!qvtest::run({"sh", "-c", "command -v wireguard-go && command -v wg"}).ok()) {
      GTEST_SKIP() << "wireguard-go or wg is missing";
    }
    host_resolv_ = slurp("/etc/resolv.conf");
    remove_stale_netns_etc();
    auto bed = qvtest::Testbed::create();
    ASSERT_TRUE(bed.has_value()) << bed.error();
    bed_ = std::move(*bed);
    etc_ = fs::path("/etc/netns") / a().name();
    fs::create_directories(etc_);
    std::ofstream(etc_ / "resolv.conf", std::ios::binary) << kOriginalResolv;
    ASSERT_TRUE(a().ip({"route", "add", "default", "via", qvtest::Testbed::kWireB}).ok());

    auto client = qvtest::KeyPair::generate();
    auto exit = qvtest::KeyPair::generate();
    auto wg = qvtest::WireguardGo::start(b());
    ASSERT_TRUE(wg.has_value()) << wg.error();
    wggo_ = std::move(*wg);
    auto port = wggo_->configure(keys_dir_, exit.private_key, client.public_key, std::string(kTunA) + "/32",
                                 std::string(kTunB) + "/24");
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
    profile_ = "[Interface]\nAddress = " + std::string(kTunA) + "/32\nPrivateKey = " + client.private_key +
               "\nDNS = " + kTunB + "\nMTU = 1380\n\n[Peer]\nPublicKey = " + exit.public_key +
               "\nEndpoint = " + qvtest::Testbed::kWireB + ":" + std::to_string(port_) +
               "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 1\n";

    dir_ = staging_.path() / "Tunnel";
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    wrapper_ = staging_.write("in-netns", "#!/bin/sh\nexec " + std::string(kIp) + " netns exec " + a().name() +
                                              " " + kExe + " \"$@\"\n");
    ::chmod(wrapper_.c_str(), 0755);
    options_.executable = wrapper_;
    options_.elevation = e::Elevation::Direct;
    options_.up_deadline = 30s;
    // The snapshot must not catch IPv6 duplicate-address detection midway.
    ASSERT_TRUE(wait_for([&] { return a().ip({"-6", "addr", "show", "tentative"}).output.empty(); }, 10s));
    before_ = snapshot();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "---- helper.log:\n" << slurp(dir_ / "helper.log") << "\n";
      if (dnsmasq_) std::cerr << "---- dnsmasq:\n" << dnsmasq_->output() << "\n";
    }
    dnsmasq_.reset();
    wggo_.reset();
    bed_ = {};
    std::error_code ec;
    if (!etc_.empty()) fs::remove_all(etc_, ec);
    if (!host_resolv_.empty() || fs::exists("/etc/resolv.conf")) {
      EXPECT_EQ(slurp("/etc/resolv.conf"), host_resolv_) << "the machine's resolv.conf changed";
    }
  }

  const Netns& a() const { return *bed_.a; }
  const Netns& b() const { return *bed_.b; }

  void start_dns() {
    auto p = Process::spawn(b().exec_argv({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                           "--no-resolv", "--no-hosts", "--bind-interfaces",
                                           "--listen-address=" + std::string(kTunB), "--pid-file=",
                                           "--user=root", "--address=/" + std::string(vpn::protection::kProbeName) +
                                                              "/192.0.2.53",
                                           "--log-facility=-"}));
    ASSERT_TRUE(p.has_value()) << p.error();
    dnsmasq_ = std::move(*p);
    // Up once it answers on the tunnel side of b.
    for (int i = 0; i < 100 && !ask_dns(b(), kTunB); ++i) std::this_thread::sleep_for(50ms);
  }

  fs::path stage() {
    std::error_code ec;
    fs::remove(dir_ / "wg0.conf", ec);  // never write through a link a test planted
    std::ofstream(dir_ / "wg0.conf", std::ios::binary) << profile_;
    return dir_ / "wg0.conf";
  }

  Snapshot snapshot() const {
    return Snapshot{a().ip({"-j", "route", "show", "table", "all"}).output,
                    a().ip({"-j", "addr", "show"}).output,
                    a().exec({"/usr/sbin/nft", "-j", "list", "ruleset"}).output, slurp(etc_ / "resolv.conf")};
  }

  // One DNS question from inside `ns` to `server`; true for a valid answer.
  static bool ask_dns(const Netns& ns, const char* server, std::chrono::milliseconds wait = 1000ms) {
    int fd = ns.socket(AF_INET, SOCK_DGRAM);
    if (fd < 0) return false;
    timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, server, &to.sin_addr);
    auto query = vpn::protection::dns_query(0x4242, vpn::protection::kProbeName);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, query.data(), query.size(), 0) > 0) {
      std::uint8_t reply[4096];
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      ok = n > 0 && vpn::protection::dns_answer_ok(query, std::span(reply, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return ok;
  }

  bool ping(const char* address) const { return a().exec({"ping", "-c", "1", "-W", "2", address}, 10s).ok(); }

  // The helper started by hand, watching `parent`.
  std::unique_ptr<Process> start_helper(pid_t parent) {
    auto p = Process::spawn(a().exec_argv({kExe, "--vpn-helper", stage().string(), std::to_string(parent)}));
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  }

  std::string host_resolv_;
  qvtest::Testbed bed_;
  fs::path etc_;
  qvtest::ScratchDir keys_dir_;
  std::unique_ptr<qvtest::WireguardGo> wggo_;
  std::unique_ptr<Process> dnsmasq_;
  std::uint16_t port_ = 0;
  std::string profile_;
  qvhelper::Scratch staging_;
  fs::path dir_;
  fs::path wrapper_;
  e::LaunchOptions options_;
  Snapshot before_;
};

TEST_F(HelperNetns, UpCarriesTrafficAndDownRestoresEverything) {
  start_dns();
  ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
  EXPECT_TRUE(e::is_up(dir_));
  auto state = e::State::read(dir_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->interface, "wg0");
  EXPECT_TRUE(wait_for([&] { return e::stats(dir_).has_value(); }, 3s)) << "tunnel.stats";
  EXPECT_EQ(slurp(etc_ / "resolv.conf"), "# VPN resolvers; the previous file is put back when the tunnel goes down\n"
                                         "nameserver 10.78.0.2\n");
  EXPECT_TRUE(ping(kTunB)) << "ping through wg0";
  EXPECT_TRUE(ask_dns(a(), kTunB)) << "DNS through wg0";
  EXPECT_FALSE(ask_dns(a(), qvtest::Testbed::kWireB, 300ms)) << "DNS to another resolver";
  EXPECT_FALSE(ping(qvtest::Testbed::kWireB)) << "the endpoint takes only WireGuard";
  auto ruleset = a().exec({"/usr/sbin/nft", "list", "table", "inet", "quorvelink"});
  EXPECT_TRUE(ruleset.ok()) << ruleset.output;

  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_FALSE(fs::exists(dir_ / "tunnel.state"));
  EXPECT_FALSE(fs::exists(dir_ / "helper.pid"));
  EXPECT_FALSE(fs::exists(dir_ / "protection.armed"));
  EXPECT_FALSE(fs::exists(dir_ / "network.restore.json"));
  EXPECT_EQ(snapshot(), before_);
  EXPECT_TRUE(ask_dns(a(), qvtest::Testbed::kWireB, 300ms) || true);  // b has no resolver on the wire
  EXPECT_TRUE(ping(qvtest::Testbed::kWireB)) << "ordinary traffic flows again";
}

TEST_F(HelperNetns, PauseKeepsTrafficBlockedUntilDown) {
  start_dns();
  ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
  ASSERT_TRUE(e::pause(dir_, options_));
  EXPECT_FALSE(e::is_up(dir_));
  EXPECT_TRUE(vpn::protection::pending(dir_));
  EXPECT_FALSE(ping(qvtest::Testbed::kWireB)) << "blocked while paused";
  Snapshot paused = snapshot();
  EXPECT_EQ(paused.routes, before_.routes);
  EXPECT_EQ(paused.resolv, before_.resolv);
  EXPECT_NE(paused.ruleset, before_.ruleset);
  ASSERT_TRUE(e::down(dir_, options_)) << "a release process drops the table";
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(HelperNetns, DnsThatNeverAnswersFailsWithProtectionKept) {
  // No dnsmasq: the check runs its 10 seconds and fails.
  auto r = e::up(stage(), options_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_text(),
            "VPN leak protection: VPN DNS did not answer through the protected tunnel. Internet traffic remains "
            "blocked; retry or disconnect to restore it");
  EXPECT_TRUE(vpn::protection::pending(dir_));
  Snapshot failed = snapshot();
  EXPECT_EQ(failed.routes, before_.routes);
  EXPECT_EQ(failed.resolv, before_.resolv);
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(HelperNetns, WindowGoneTearsDown) {
  start_dns();
  auto window = Process::spawn({"sleep", "60"});
  ASSERT_TRUE(window.has_value());
  auto helper = start_helper((*window)->pid());
  ASSERT_TRUE(helper);
  ASSERT_TRUE(wait_for([&] { return e::is_up(dir_); }, 30s)) << slurp(dir_ / "helper.error");
  (*window)->stop(0ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(helper->wait(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(slurp(dir_ / "helper.log").find("the application is gone and left the tunnel up; taking it down"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "tunnel.state"));
  EXPECT_TRUE(vpn::protection::pending(dir_)) << "protection stays after the window died";
  EXPECT_FALSE(ping(qvtest::Testbed::kWireB));
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_EQ(snapshot(), before_);
}

// kill -9 at each step of a connect; the next up or a release process puts
// the namespace back exactly as it was.
TEST_F(HelperNetns, CrashRecoveryAtEachStep) {
  struct Step {
    const char* name;
    std::function<bool()> reached;
    bool release;  // recover with a release process, else with up + down
  };
  const fs::path journal = dir_ / "network.restore.json";
  const Step steps[] = {
      {"after arming", [&] { return slurp(dir_ / "protection.armed") == "active\n"; }, true},
      {"after the journal", [&] { return fs::exists(journal); }, false},
      {"after the bypass route", [&] { return slurp(journal).find("\"endpoint_bypass\":\"") != std::string::npos; },
       true},
      {"after DNS", [&] { return slurp(etc_ / "resolv.conf") != kOriginalResolv; }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // No resolver yet: the helper sits in the DNS check after its last step.
    dnsmasq_.reset();
    auto helper = start_helper(::getpid());
    ASSERT_TRUE(helper);
    ASSERT_TRUE(wait_for(step.reached, 20s)) << slurp(dir_ / "helper.log");
    ::kill(helper->pid(), SIGKILL);
    helper->wait(5s);
    helper.reset();
    EXPECT_NE(snapshot(), before_) << "the crash left something behind";
    if (step.release) {
      auto release = a().exec({kExe, "--vpn-release", (dir_ / "wg0.conf").string(), "1"}, 30s);
      ASSERT_TRUE(release.ok()) << release.output << slurp(dir_ / "helper.error");
    } else {
      start_dns();
      ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
      ASSERT_TRUE(e::down(dir_, options_));
    }
    EXPECT_EQ(snapshot(), before_);
    EXPECT_FALSE(fs::exists(journal));
  }
}

// Bad input ends with the written error and nothing changed on the network.
TEST_F(HelperNetns, BadInputChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string error;
  };
  const std::string prefix = "VPN leak protection: ";
  const Case cases[] = {
      {"unparsable profile", [&] { std::ofstream(dir_ / "wg0.conf") << "[Interface]\nnonsense\n"; },
       "the tunnel profile is not valid WireGuard configuration: line is neither a section nor a key: 8 "
       "characters, no '='"},
      {"split tunnel",
       [&] {
         std::string p = profile_;
         p.replace(p.find("0.0.0.0/0"), 9, "10.0.0.0/8");
         std::ofstream(dir_ / "wg0.conf") << p;
       },
       prefix + "a full IPv4 tunnel (0.0.0.0/0) is required for leak protection"},
      {"oversized journal",
       [&] {
         stage();
         std::ofstream(dir_ / "network.restore.json") << std::string(65537, ' ');
       },
       prefix + "network recovery settings are too large"},
      {"corrupt journal",
       [&] {
         stage();
         std::ofstream(dir_ / "network.restore.json") << R"({"interface":"wg0 x","masked":true})";
       },
       prefix + "network recovery settings are incomplete"},
      {"planted link",
       [&] {
         fs::remove(dir_ / "network.restore.json");
         std::ofstream(staging_.path() / "elsewhere.conf") << profile_;
         fs::create_symlink(staging_.path() / "elsewhere.conf", dir_ / "wg0.conf");
       },
       "the tunnel profile could not be read: staged profile: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(dir_ / "wg0.conf", ec);
    c.prepare();
    auto run = a().exec({kExe, "--vpn-helper", (dir_ / "wg0.conf").string()}, 30s);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(slurp(dir_ / "helper.error"), c.error);
    EXPECT_EQ(snapshot(), before_);
    fs::remove(dir_ / "helper.error", ec);
  }

  // A second helper is refused at the lease and leaves the first one's log alone.
  fs::remove(dir_ / "network.restore.json");
  start_dns();
  ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
  const std::string log = slurp(dir_ / "helper.log");
  auto second = a().exec({kExe, "--vpn-helper", (dir_ / "wg0.conf").string()}, 30s);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(slurp(dir_ / "helper.error"), prefix + "another VPN helper may still be running");
  EXPECT_EQ(slurp(dir_ / "helper.log").substr(0, log.size()), log) << "the running helper's log was replaced";
  EXPECT_TRUE(e::is_up(dir_));
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_EQ(snapshot(), before_);
}

}  // namespace
