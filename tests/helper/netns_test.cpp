// The whole helper (the real executable) in throwaway network namespaces,
// the bed of helper_bed.hpp. Needs root; never touches the machine's own
// namespace, and checks that its /etc/resolv.conf is byte-identical
// afterwards.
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

#include "helper_bed.hpp"
#include "vpn/embedded/launch.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/protection/mod.hpp"

namespace {

using namespace std::chrono_literals;
namespace e = vpn::embedded;
namespace fs = std::filesystem;
using qvtest::Netns;
using qvtest::Process;

// The helper executable that every start, release and bad-input run in this file launches inside
// namespace a.
constexpr const char* kExe = QV_QUORVELINK;
using qvhelper::kOriginalResolv;
using qvhelper::kTunB;
using qvhelper::slurp;
using qvhelper::Snapshot;

// Each test gets a fresh HelperBed. SetUp copies the bed's directory, options, profile and port
// into fields for short access. It also takes the snapshot that every test compares against once
// it has taken the tunnel down or run a release.
class HelperNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reason returned by unavailable() becomes the skip message, so an unsuitable machine
    // reports why instead of failing.
    if (auto why = qvhelper::HelperBed::unavailable()) GTEST_SKIP() << *why;
    // The host file is read before the bed exists. TearDown can then catch a change made by the
    // bed itself as well as by the helper.
    host_resolv_ = slurp("/etc/resolv.conf");
    auto bed = qvhelper::HelperBed::create(kExe);
    ASSERT_TRUE(bed.has_value()) << bed.error();
    bed_ = std::move(*bed);
    dir_ = bed_->dir();
    options_ = bed_->options();
    profile_ = bed_->profile();
    port_ = bed_->port();
    // The baseline is taken after the bed is built but before any helper runs. Equality with it
    // later means the helper undid every change it made.
    before_ = snapshot();
  }

  void TearDown() override {
    // The logs are dumped only for failed tests. They have to be read before bed_.reset(), because
    // dns_output() is asked of the bed.
    if (HasFailure() && bed_) {
      std::cerr << "---- helper.log:\n" << slurp(dir_ / "helper.log") << "\n";
      std::cerr << "---- dnsmasq:\n" << bed_->dns_output() << "\n";
    }
    // The bed is destroyed before the host comparison, so its own teardown is covered by the check
    // as well.
    bed_.reset();
    EXPECT_EQ(slurp("/etc/resolv.conf"), host_resolv_) << "the machine's resolv.conf changed";
  }

  const Netns& a() const { return bed_->a(); }
  const Netns& b() const { return bed_->b(); }
  void start_dns() {
    auto started = bed_->start_dns();
    ASSERT_TRUE(started) << started.error();
  }
  fs::path stage() { return bed_->stage(); }
  Snapshot snapshot() const { return bed_->snapshot(); }
  std::string resolv() const { return slurp(bed_->resolv()); }
  // The default wait is one second. Tests that expect no answer pass 300ms to keep the negative
  // checks short.
  static bool ask_dns(const Netns& ns, const char* server, std::chrono::milliseconds wait = 1000ms) {
    return qvhelper::HelperBed::ask_dns(ns, server, wait);
  }
  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return qvhelper::wait_for(condition, timeout);
  }
  // Sends one echo with a two-second reply wait, with the whole command capped at ten seconds. It
  // is true only when ping exits successfully.
  bool ping(const char* address) const { return a().exec({"ping", "-c", "1", "-W", "2", address}, 10s).ok(); }

  // The helper started by hand, watching `parent`.
  std::unique_ptr<Process> start_helper(pid_t parent) {
    // Passes the staged profile and the parent pid, so the helper exits and tears down once that
    // pid is gone (see WindowGoneTearsDown).
    auto p = Process::spawn(a().exec_argv({kExe, "--vpn-helper", stage().string(), std::to_string(parent)}));
    // This is a non-fatal check that returns nullptr. The caller's ASSERT then stops the test
    // without this helper aborting it from inside.
    EXPECT_TRUE(p.has_value());
    return p ? std::move(*p) : nullptr;
  }

  // Holds the machine's /etc/resolv.conf as it was before the bed was built.
  std::string host_resolv_;
  std::unique_ptr<qvhelper::HelperBed> bed_;
  fs::path dir_;
  e::LaunchOptions options_;
  std::string profile_;
  std::uint16_t port_ = 0;
  // The namespace state before any helper ran. Tests compare it with later snapshots to check that
  // nothing is left behind.
  Snapshot before_;
};

TEST_F(HelperNetns, UpCarriesTrafficAndDownRestoresEverything) {
  start_dns();
  // On failure, the helper's written error explains why the tunnel did not come up.
  ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
  EXPECT_TRUE(e::is_up(dir_));
  auto state = e::State::read(dir_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->interface, "wg0");
  // The stats file can appear after up() returns, so it is polled for up to three seconds.
  EXPECT_TRUE(wait_for([&] { return e::stats(dir_).has_value(); }, 3s)) << "tunnel.stats";
  // The namespace's resolver file must hold only the tunnel's resolver, under the helper's header
  // line.
  EXPECT_EQ(resolv(), "# VPN resolvers; the previous file is put back when the tunnel goes down\n"
                                         "nameserver 10.78.0.2\n");
  EXPECT_TRUE(ping(kTunB)) << "ping through wg0";
  EXPECT_TRUE(ask_dns(a(), kTunB)) << "DNS through wg0";
  // A resolver outside the tunnel must stay silent. The short 300ms wait is enough because the
  // query is dropped, not slow.
  EXPECT_FALSE(ask_dns(a(), qvtest::Testbed::kWireB, 300ms)) << "DNS to another resolver";
  // The endpoint's wire address accepts only WireGuard UDP under the rules, so even ICMP to it is
  // blocked.
  EXPECT_FALSE(ping(qvtest::Testbed::kWireB)) << "the endpoint takes only WireGuard";
  // The helper's nftables table must exist in namespace a while the tunnel is up.
  auto ruleset = a().exec({"/usr/sbin/nft", "list", "table", "inet", "quorvelink"});
  EXPECT_TRUE(ruleset.ok()) << ruleset.output;

  // down() must remove all four state files and leave routes, resolver file and ruleset exactly as
  // in the baseline.
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_FALSE(fs::exists(dir_ / "tunnel.state"));
  EXPECT_FALSE(fs::exists(dir_ / "helper.pid"));
  EXPECT_FALSE(fs::exists(dir_ / "protection.armed"));
  EXPECT_FALSE(fs::exists(dir_ / "network.restore.json"));
  EXPECT_EQ(snapshot(), before_);
  EXPECT_TRUE(ping(qvtest::Testbed::kWireB)) << "ordinary traffic flows again";
}

TEST_F(HelperNetns, PauseKeepsTrafficBlockedUntilDown) {
  start_dns();
  ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
  // Pausing takes the tunnel down but leaves protection pending. Routes and the resolver file
  // return while the ruleset still differs.
  ASSERT_TRUE(e::pause(dir_, options_));
  EXPECT_FALSE(e::is_up(dir_));
  EXPECT_TRUE(vpn::protection::pending(dir_));
  EXPECT_FALSE(ping(qvtest::Testbed::kWireB)) << "blocked while paused";
  Snapshot paused = snapshot();
  EXPECT_EQ(paused.routes, before_.routes);
  EXPECT_EQ(paused.resolv, before_.resolv);
  EXPECT_NE(paused.ruleset, before_.ruleset);
  // Even from the paused state, down() has to drop the table so that the full snapshot matches
  // again.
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
  // The failed DNS check still leaves the firewall armed, but the routes and the resolver file are
  // already back.
  EXPECT_TRUE(vpn::protection::pending(dir_));
  Snapshot failed = snapshot();
  EXPECT_EQ(failed.routes, before_.routes);
  EXPECT_EQ(failed.resolv, before_.resolv);
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_EQ(snapshot(), before_);
}

TEST_F(HelperNetns, WindowGoneTearsDown) {
  start_dns();
  // The pid of a sixty-second sleep is what the helper watches, so stopping the sleep makes the
  // watched parent disappear.
  auto window = Process::spawn({"sleep", "60"});
  ASSERT_TRUE(window.has_value());
  auto helper = start_helper((*window)->pid());
  ASSERT_TRUE(helper);
  ASSERT_TRUE(wait_for([&] { return e::is_up(dir_); }, 30s)) << slurp(dir_ / "helper.error");
  (*window)->stop(0ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(helper->wait(10s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The log line shows that the helper took its exit path for a vanished parent rather than
  // crashing.
  EXPECT_NE(slurp(dir_ / "helper.log").find("the application is gone and left the tunnel up; taking it down"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "tunnel.state"));
  // The tunnel state is gone but the firewall remains, so traffic stays blocked until an explicit
  // down().
  EXPECT_TRUE(vpn::protection::pending(dir_)) << "protection stays after the window died";
  EXPECT_FALSE(ping(qvtest::Testbed::kWireB));
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_EQ(snapshot(), before_);
}

// Every packet the client's wire carries outwards while `send` runs; ARP aside.
std::vector<std::string> capture(const Netns& ns, const std::function<void()>& send) {
  // Captures only outgoing, non-ARP traffic on the va interface, with numeric addresses,
  // line-buffered output and no promiscuous mode.
  auto dump = Process::spawn(ns.exec_argv({"tcpdump", "-i", "va", "-Q", "out", "-n", "-l", "-p", "not", "arp"}));
  // A setup failure is returned as a single line. only_wireguard then reports it as a
  // non-WireGuard packet, so the failure cannot pass silently.
  if (!dump) return {"tcpdump did not start: " + dump.error()};
  // Waiting for "listening on" keeps packets sent before the capture is ready from being missed.
  if (!(*dump)->wait_for_output("listening on", 10s)) return {"tcpdump: " + (*dump)->output()};
  send();
  // Gives tcpdump time to print the last packets before it is stopped.
  std::this_thread::sleep_for(500ms);
  (*dump)->stop();
  std::vector<std::string> packets;
  std::istringstream lines((*dump)->output());
  for (std::string line; std::getline(lines, line);) {
    // Lines for both IPv4 and IPv6 packets contain " IP". tcpdump's banner and summary lines are
    // dropped.
    if (line.find(" IP") != std::string::npos) packets.push_back(line);
  }
  return packets;
}

// Traffic that must never leave outside the tunnel: an outside address, DNS
// to another resolver on 53 and 853 over UDP and TCP, and IPv6.
void send_leaks(const Netns& ns) {
  // Each probe is sent from a non-blocking socket opened in the namespace. All return values are
  // ignored, since only what shows up on the wire matters.
  auto send_to = [&](int family, int type, const char* address, int port) {
    int fd = ns.socket(family, type | SOCK_NONBLOCK);
    // When the socket cannot be created, the probe is skipped rather than failing the test.
    if (fd < 0) return;
    sockaddr_storage to{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&to);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address, &sin->sin_addr);
      len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address, &sin6->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
    // A non-blocking connect only emits the SYN, which is the packet of interest, and the socket
    // is closed right after.
    if (type == SOCK_STREAM) {
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), len);
    } else {
      // sizeof includes the terminating NUL, so each UDP probe carries six bytes.
      const char payload[] = "leak?";
      ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), len);
    }
    ::close(fd);
  };
  // Ten probes in all: two plain UDP, six DNS probes (UDP and TCP to kWireB, plus UDP to a third
  // address, on each of 53 and 853) and two IPv6.
  send_to(AF_INET, SOCK_DGRAM, "10.77.0.3", 9);
  send_to(AF_INET, SOCK_DGRAM, "203.0.113.9", 9);
  for (int port : {53, 853}) {
    send_to(AF_INET, SOCK_DGRAM, qvtest::Testbed::kWireB, port);
    send_to(AF_INET, SOCK_STREAM, qvtest::Testbed::kWireB, port);
    send_to(AF_INET, SOCK_DGRAM, "203.0.113.53", port);
  }
  send_to(AF_INET6, SOCK_DGRAM, "fd77::2", 9);
  send_to(AF_INET6, SOCK_STREAM, "fd77::2", 53);
}

TEST_F(HelperNetns, NothingLeaksOutsideTheTunnel) {
  start_dns();
  // A tcpdump line for WireGuard contains " > host.port: UDP" for kWireB and the profile's port.
  // Every captured line must contain this text.
  const std::string wireguard = std::string(" > ") + qvtest::Testbed::kWireB + "." + std::to_string(port_) + ": UDP";
  auto only_wireguard = [&](const std::vector<std::string>& packets, const char* when) {
    for (const std::string& p : packets) EXPECT_NE(p.find(wireguard), std::string::npos) << when << ": " << p;
  };

  ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
  auto up = capture(a(), [&] {
    send_leaks(a());
    EXPECT_TRUE(ask_dns(a(), kTunB));  // the tunnel's own traffic is WireGuard on the wire
  });
  // Tunnelled DNS always produces WireGuard packets. An empty capture therefore means the capture
  // failed, not that nothing leaked.
  EXPECT_FALSE(up.empty()) << "the tunnel's traffic was not seen";
  only_wireguard(up, "up");

  // The same leak probes are repeated after a pause, a kill -9, a vanished parent and finally
  // down, in that order.
  ASSERT_TRUE(e::pause(dir_, options_));
  only_wireguard(capture(a(), [&] { send_leaks(a()); }), "paused");

  // Using the test's own pid as the parent keeps the helper up until the SIGKILL. The SIGKILL
  // gives it no chance to clean up, so only the firewall can stop the leaks.
  auto helper = start_helper(::getpid());
  ASSERT_TRUE(wait_for([&] { return e::is_up(dir_); }, 30s)) << slurp(dir_ / "helper.error");
  ::kill(helper->pid(), SIGKILL);
  helper->wait(5s);
  only_wireguard(capture(a(), [&] { send_leaks(a()); }), "after kill -9");

  // A fresh helper watches a sleep, and the tunnel is left to its vanished-parent teardown.
  auto window = Process::spawn({"sleep", "60"});
  ASSERT_TRUE(window.has_value());
  helper = start_helper((*window)->pid());
  ASSERT_TRUE(wait_for([&] { return e::is_up(dir_); }, 30s)) << slurp(dir_ / "helper.error");
  (*window)->stop(0ms);
  ASSERT_TRUE(helper->wait(10s).has_value());
  only_wireguard(capture(a(), [&] { send_leaks(a()); }), "after the window died");

  ASSERT_TRUE(e::down(dir_, options_));
  // After down(), at least one probe must be seen leaving to port 53 on the wire. This shows that
  // the capture works and the block is gone.
  auto open = capture(a(), [&] { send_leaks(a()); });
  bool outside_seen = false;
  for (const std::string& p : open) outside_seen = outside_seen || p.find("> 10.77.0.2.53: ") != std::string::npos;
  EXPECT_TRUE(outside_seen) << "ordinary traffic flows after down";
  EXPECT_EQ(snapshot(), before_);
}

// kill -9 at each step of a connect; the next up or a release process puts
// the namespace back exactly as it was.
TEST_F(HelperNetns, CrashRecoveryAtEachStep) {
  // reached is polled until the helper has passed the step. release chooses the recovery path, and
  // the steps alternate between the two paths so both are covered.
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
      {"after DNS", [&] { return resolv() != kOriginalResolv; }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // No resolver yet: the helper sits in the DNS check after its last step.
    bed_->stop_dns();
    auto helper = start_helper(::getpid());
    ASSERT_TRUE(helper);
    ASSERT_TRUE(wait_for(step.reached, 20s)) << slurp(dir_ / "helper.log");
    ::kill(helper->pid(), SIGKILL);
    helper->wait(5s);
    helper.reset();
    // The snapshot must differ here; otherwise the recovery that follows would prove nothing.
    EXPECT_NE(snapshot(), before_) << "the crash left something behind";
    if (step.release) {
      // Recovery through the release mode, run in namespace a with a thirty-second cap.
      auto release = a().exec({kExe, "--vpn-release", (dir_ / "wg0.conf").string(), "1"}, 30s);
      ASSERT_TRUE(release.ok()) << release.output << slurp(dir_ / "helper.error");
    } else {
      // The resolver is restarted so that up() can finish. up() must first clear the crashed
      // state, and then down() must restore the baseline.
      start_dns();
      ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
      ASSERT_TRUE(e::down(dir_, options_));
    }
    EXPECT_EQ(snapshot(), before_);
    // The journal is gone whichever path recovered.
    EXPECT_FALSE(fs::exists(journal));
  }
}

// Bad input ends with the written error and nothing changed on the network.
TEST_F(HelperNetns, BadInputChangesNothing) {
  // prepare sets up the bad input, and error is the exact text expected in helper.error.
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
         // Restages the profile that the loop removed and plants a journal of 65537 spaces, which
         // is refused for its size.
         stage();
         std::ofstream(dir_ / "network.restore.json") << std::string(65537, ' ');
       },
       prefix + "network recovery settings are too large"},
      {"corrupt journal",
       [&] {
         stage();
         // An interface name containing a space makes the journal count as incomplete.
         std::ofstream(dir_ / "network.restore.json") << R"({"interface":"wg0 x","masked":true})";
       },
       prefix + "network recovery settings are incomplete"},
      {"planted link",
       [&] {
         // Clears the journal planted by the previous cases. The only fault left is then the link,
         // even though its target holds a valid profile.
         fs::remove(dir_ / "network.restore.json");
         std::ofstream(dir_.parent_path() / "elsewhere.conf") << profile_;
         fs::create_symlink(dir_.parent_path() / "elsewhere.conf", dir_ / "wg0.conf");
       },
       "the tunnel profile could not be read: staged profile: Too many levels of symbolic links"},
  };
  // For each case: remove the profile (the error_code form ignores a missing file), prepare the
  // input, and run the helper with no parent pid. The run must exit 1, write the exact error and
  // leave the snapshot unchanged. helper.error is removed afterwards so the next case reads only
  // its own message.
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

  // A missing tool: nft hidden by an empty file bound over it, in a mount
  // namespace of this one run only (private, so nothing reaches the machine).
  {
    fs::remove(dir_ / "network.restore.json");
    stage();
    fs::path empty = dir_.parent_path() / "empty";
    std::ofstream(empty).flush();
    // sh receives "sh" as $0, then the empty file, the executable and the profile as $1 to $3.
    // exec keeps the helper inside the private mount namespace where nft is covered.
    auto run = a().exec({"unshare", "-m", "--propagation", "private", "sh", "-c",
                         "mount --bind \"$1\" /usr/sbin/nft && exec \"$2\" --vpn-helper \"$3\"", "sh",
                         empty.string(), kExe, (dir_ / "wg0.conf").string()},
                        30s);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(slurp(dir_ / "helper.error"),
              "the tunnel could not be brought up: the system tool /usr/sbin/nft is missing");
    EXPECT_EQ(snapshot(), before_);
    EXPECT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "the machine's nft must stay as it is";
  }

  // A second helper is refused at the lease and leaves the first one's log alone.
  fs::remove(dir_ / "network.restore.json");
  start_dns();
  ASSERT_TRUE(e::up(stage(), options_)) << slurp(dir_ / "helper.error");
  const std::string log = slurp(dir_ / "helper.log");
  auto second = a().exec({kExe, "--vpn-helper", (dir_ / "wg0.conf").string()}, 30s);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(slurp(dir_ / "helper.error"), prefix + "another VPN helper may still be running");
  // The second helper may append to the log but must keep the running helper's log as its prefix.
  EXPECT_EQ(slurp(dir_ / "helper.log").substr(0, log.size()), log) << "the running helper's log was replaced";
  // The refusal leaves the first tunnel up, and it still comes down to the exact baseline.
  EXPECT_TRUE(e::is_up(dir_));
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_EQ(snapshot(), before_);
}

}  // namespace
