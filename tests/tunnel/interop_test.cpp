// The data path and the probe against wireguard-go (and against themselves),
// in two throwaway network namespaces joined by a veth pair. Needs root; the
// namespaces and every process are removed afterwards, whatever happens.
//
//   namespace a: our side, 10.77.0.1 on the wire, 10.78.0.1 in the tunnel
//   namespace b: the exit node, 10.77.0.2 on the wire, 10.78.0.2 in the tunnel
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>

#include "netns.hpp"
#include "packets.hpp"
#include "traffic.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::KeyPair;
using qvtest::Netns;
using qvtest::Process;
using qvtest::RunResult;
using qvtest::WireguardGo;

constexpr const char* kTunA = "10.78.0.1";
constexpr const char* kTunB = "10.78.0.2";
constexpr const char* kDriver = QV_TUNNEL_DRIVER;

std::optional<long> field(const std::string& text, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(name + "=([0-9]+)"))) return std::nullopt;
  return std::stol(m[1]);
}

// Two of our engines facing each other (see `Interop::start_our_pair`).
struct PairOptions {
  bool ipv6 = false;  // fd78::1 and fd78::2 inside the tunnel too
  std::vector<std::string> a_args = {};
  std::vector<std::string> b_args = {};
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = qvtest::netns_unavailable()) GTEST_SKIP() << *why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is missing";
    if (!qvtest::run({"sh", "-c", "command -v wireguard-go && command -v wg"}).ok()) {
      GTEST_SKIP() << "wireguard-go or wg is missing";
    }
    auto bed = qvtest::Testbed::create();
    ASSERT_TRUE(bed.has_value()) << bed.error();
    bed_ = std::move(*bed);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (auto& [name, p] : processes_) {
        if (*p) std::cerr << "---- " << name << " output:\n" << (*p)->output() << "\n";
      }
    }
    // Processes first, then the namespaces (the fixture's members go in
    // reverse order of declaration).
  }

  const Netns& a() const { return *bed_.a; }
  const Netns& b() const { return *bed_.b; }

  void watch(std::string name, std::unique_ptr<Process>* p) { processes_.emplace_back(std::move(name), p); }

  // wireguard-go as the exit node in b, expecting `client` as its peer.
  std::uint16_t start_wireguard_go(const KeyPair& exit, const std::string& client_public) {
    auto wg = WireguardGo::start(b());
    EXPECT_TRUE(wg.has_value()) << wg.error();
    if (!wg) return 0;
    wggo_ = std::move(*wg);
    auto port = wggo_->configure(dir_, exit.private_key, client_public, std::string(kTunA) + "/32",
                                 std::string(kTunB) + "/24");
    EXPECT_TRUE(port.has_value()) << port.error();
    return port.value_or(0);
  }

  std::string profile(const KeyPair& me, const std::string& peer_public, const std::string& endpoint,
                      const std::string& address, const std::string& allowed,
                      const std::string& extra_interface = "") {
    return "[Interface]\nAddress = " + address + "\nPrivateKey = " + me.private_key + "\nMTU = 1420\n" +
           extra_interface + "\n[Peer]\nPublicKey = " + peer_public + "\nEndpoint = " + endpoint +
           "\nAllowedIPs = " + allowed + "\n";
  }

  // Our data path in `ns`; waits until it reports the tunnel up.
  std::unique_ptr<Process> start_driver(const Netns& ns, const std::string& name, const std::string& text,
                                        std::vector<std::string> extra = {}) {
    auto path = dir_.write(name + ".conf", text);
    std::vector<std::string> argv = {kDriver, "up", path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = Process::spawn(ns.exec_argv(argv));
    EXPECT_TRUE(p.has_value()) << p.error();
    if (!p) return nullptr;
    bool ready = (*p)->wait_for_output("ready port=", 20s);
    EXPECT_TRUE(ready) << name << ": " << (*p)->output();
    return ready ? std::move(*p) : nullptr;
  }

  // Our engine in a() against wireguard-go as the exit node in b().
  void start_ours_with_wireguard_go(std::vector<std::string> extra = {}) {
    KeyPair me = KeyPair::generate(), exit = KeyPair::generate();
    std::uint16_t port = start_wireguard_go(exit, me.public_key);
    ASSERT_NE(port, 0);
    std::string endpoint = std::string(qvtest::Testbed::kWireB) + ":" + std::to_string(port);
    ours_ = start_driver(a(), "ours", profile(me, exit.public_key, endpoint, "10.78.0.1/24", "10.78.0.0/24"),
                         std::move(extra));
    watch("driver", &ours_);
    ASSERT_TRUE(ours_);
  }

  // Two of our engines: a in a() dialling b in b(). The exit node's port
  // must be known to the client beforehand; in a private namespace a fixed
  // one cannot collide with anything.
  void start_our_pair(const PairOptions& o = {}) {
    KeyPair ka = KeyPair::generate(), kb = KeyPair::generate();
    const std::string a_address = o.ipv6 ? "10.78.0.1/24, fd78::1/64" : "10.78.0.1/24";
    const std::string b_address = o.ipv6 ? "10.78.0.2/24, fd78::2/64" : "10.78.0.2/24";
    const std::string a_allowed = o.ipv6 ? "10.78.0.2/32, fd78::2/128" : "10.78.0.2/32";
    const std::string b_allowed = o.ipv6 ? "10.78.0.1/32, fd78::1/128" : "10.78.0.1/32";
    std::string b_endpoint = std::string(qvtest::Testbed::kWireB) + ":51820";
    ours_ = start_driver(a(), "a", profile(ka, kb.public_key, b_endpoint, a_address, a_allowed), o.a_args);
    watch("driver a", &ours_);
    ASSERT_TRUE(ours_);
    auto a_port = field(ours_->output(), "ready port");
    ASSERT_TRUE(a_port.has_value());
    std::string a_endpoint = std::string(qvtest::Testbed::kWireA) + ":" + std::to_string(*a_port);
    theirs_ = start_driver(b(), "b", profile(kb, ka.public_key, a_endpoint, b_address, b_allowed, "ListenPort = 51820\n"),
                           o.b_args);
    watch("driver b", &theirs_);
    ASSERT_TRUE(theirs_);
  }

  // A UDP socket behind our tunnel in a() (on kTunA, a free port, receives
  // time out after 1.5 s); `at` gets its address. -1 when it cannot bind.
  int tunnel_listener(sockaddr_in& at) {
    const int fd = a().socket(AF_INET, SOCK_DGRAM);
    at = qvtest::inet(kTunA, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "bind on " << kTunA << ": " << std::strerror(errno);
      return -1;
    }
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    qvtest::set_timeouts(fd, 1500ms);
    return fd;
  }

  RunResult probe(const Netns& ns, const std::string& text) {
    auto path = dir_.write("probe.conf", text);
    return ns.exec({kDriver, "probe", path.string()}, 30s);
  }

  static RunResult ping(const Netns& from, const char* to) {
    return from.exec({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "3", to}, 30s);
  }

  // Stops a driver and returns its final output.
  static std::string stop_driver(std::unique_ptr<Process>& p) {
    EXPECT_EQ(p->stop(10s), 0) << p->output();
    return p->final_output();
  }

  qvtest::Testbed bed_;
  qvtest::ScratchDir dir_;
  std::unique_ptr<WireguardGo> wggo_;
  std::unique_ptr<Process> ours_;
  std::unique_ptr<Process> theirs_;
  std::vector<std::pair<std::string, std::unique_ptr<Process>*>> processes_;
};

TEST_F(Interop, ReferenceWireguardGoOnBothEnds) {
  // The testbed itself, with no code of ours in the tunnel.
  KeyPair ka = KeyPair::generate(), kb = KeyPair::generate();
  std::uint16_t port = start_wireguard_go(kb, ka.public_key);
  ASSERT_NE(port, 0);
  auto other = WireguardGo::start(a());
  ASSERT_TRUE(other.has_value()) << other.error();
  auto a_port = (*other)->configure(dir_, ka.private_key, kb.public_key, std::string(kTunB) + "/32",
                                    std::string(kTunA) + "/24", 1420,
                                    std::string(qvtest::Testbed::kWireB) + ":" + std::to_string(port));
  ASSERT_TRUE(a_port.has_value()) << a_port.error();
  RunResult r = ping(a(), kTunB);
  EXPECT_TRUE(r.ok()) << r.output;
}

TEST_F(Interop, ProbeMeasuresTheRoundTripAgainstWireguardGo) {
  KeyPair me = KeyPair::generate(), exit = KeyPair::generate();
  std::uint16_t port = start_wireguard_go(exit, me.public_key);
  ASSERT_NE(port, 0);
  std::string endpoint = std::string(qvtest::Testbed::kWireB) + ":" + std::to_string(port);
  RunResult r = probe(a(), profile(me, exit.public_key, endpoint, "10.78.0.1/24", "10.78.0.0/24"));
  ASSERT_TRUE(r.ok()) << r.output;
  auto rtt = field(r.output, "rtt_us");
  ASSERT_TRUE(rtt.has_value()) << r.output;
  EXPECT_GT(*rtt, 0);
  EXPECT_LT(*rtt, 1500000) << "answered within the first attempt";
}

TEST_F(Interop, ProbeWithAKeyTheExitNodeDoesNotKnowGetsNoResponse) {
  KeyPair me = KeyPair::generate(), stranger = KeyPair::generate(), exit = KeyPair::generate();
  std::uint16_t port = start_wireguard_go(exit, stranger.public_key);
  ASSERT_NE(port, 0);
  std::string endpoint = std::string(qvtest::Testbed::kWireB) + ":" + std::to_string(port);
  RunResult r = probe(a(), profile(me, exit.public_key, endpoint, "10.78.0.1/24", "10.78.0.0/24"));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("probe error: the tunnel could not be brought up: no response from " + endpoint +
                          " \u2014 the exit node is unreachable, or it does not recognise this profile's key"),
            std::string::npos)
      << r.output;
  auto elapsed = field(r.output, "elapsed_ms");
  ASSERT_TRUE(elapsed.has_value());
  EXPECT_GE(*elapsed, 3 * 1500 - 50) << "three full receive time-outs";
}

TEST_F(Interop, PingAndTcpBothWaysWithWireguardGo) {
  ASSERT_NO_FATAL_FAILURE(start_ours_with_wireguard_go());

  RunResult out = ping(a(), kTunB);
  EXPECT_TRUE(out.ok()) << out.output;
  RunResult in = ping(b(), kTunA);
  EXPECT_TRUE(in.ok()) << in.output;

  constexpr std::size_t kBytes = 16 << 20;
  auto up = qvtest::tcp_transfer(a(), b(), kTunB, kBytes);
  EXPECT_TRUE(up.has_value()) << "a -> b: " << up.error();
  auto down = qvtest::tcp_transfer(b(), a(), kTunA, kBytes);
  EXPECT_TRUE(down.has_value()) << "b -> a: " << down.error();

  std::string output = stop_driver(ours_);
  auto rx = field(output, "rx"), tx = field(output, "tx"), hs = field(output, "last_handshake");
  ASSERT_TRUE(rx && tx && hs) << output;
  EXPECT_GT(*rx, static_cast<long>(kBytes));
  EXPECT_GT(*tx, static_cast<long>(kBytes));
  long now = static_cast<long>(std::time(nullptr));
  EXPECT_LE(std::labs(now - *hs), 120) << "last handshake is a recent wall-clock time";
  auto stop_ms = field(output, "stopped ms");
  ASSERT_TRUE(stop_ms.has_value()) << output;
  EXPECT_LT(*stop_ms, 2000) << "stop waits at most a socket time-out and a tick";
  EXPECT_FALSE(a().ip({"link", "show", "wg0"}).ok()) << "wg0 disappears with the tunnel";
}

TEST_F(Interop, StopWithoutAnyTrafficIsPrompt) {
  KeyPair me = KeyPair::generate(), exit = KeyPair::generate();
  // Nobody listens at the endpoint: no datagram ever arrives.
  ours_ = start_driver(a(), "ours",
                       profile(me, exit.public_key, std::string(qvtest::Testbed::kWireB) + ":9", "10.78.0.1/24",
                               "10.78.0.0/24"));
  watch("driver", &ours_);
  ASSERT_TRUE(ours_);
  std::string output = stop_driver(ours_);
  EXPECT_NE(output.find("stats last_handshake=0 "), std::string::npos) << output;
  auto stop_ms = field(output, "stopped ms");
  ASSERT_TRUE(stop_ms.has_value()) << output;
  EXPECT_LT(*stop_ms, 2000);
  EXPECT_FALSE(a().ip({"link", "show", "wg0"}).ok());
}

TEST_F(Interop, StartFailuresInsideANamespace) {
  KeyPair me = KeyPair::generate(), exit = KeyPair::generate();
  std::string endpoint = std::string(qvtest::Testbed::kWireB) + ":51820";
  std::string text = profile(me, exit.public_key, endpoint, "10.78.0.1/24", "10.78.0.0/24");
  auto path = dir_.write("fail.conf", text);

  // An interface called wg0 that is not ours already exists.
  ASSERT_TRUE(a().ip({"link", "add", "wg0", "type", "veth", "peer", "name", "wg0peer"}).ok());
  RunResult busy = a().exec({kDriver, "up", path.string()});
  EXPECT_EQ(busy.status, 2) << busy.output;
  EXPECT_NE(busy.output.find("start error: the tunnel could not be brought up: could not create the tunnel "
                             "interface: "),
            std::string::npos)
      << busy.output;
  ASSERT_TRUE(a().ip({"link", "del", "wg0"}).ok());

  // No route to the endpoint; the adapter made so far is removed again.
  std::string unreachable = profile(me, exit.public_key, "10.66.0.1:51820", "10.78.0.1/24", "10.78.0.0/24");
  RunResult r = a().exec({kDriver, "up", dir_.write("unreachable.conf", unreachable).string()});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("could not reach the exit node: Network is unreachable"), std::string::npos) << r.output;
  EXPECT_FALSE(a().ip({"link", "show", "wg0"}).ok()) << "a failed start leaves no adapter";
}

TEST_F(Interop, AnExistingTunDeviceNamedWg0IsRefusedNotAdopted) {
  // A persistent TUN device survives its creator; attaching to it would carry
  // our traffic through someone else's interface and leave it behind.
  KeyPair me = KeyPair::generate(), exit = KeyPair::generate();
  std::string endpoint = std::string(qvtest::Testbed::kWireB) + ":51820";
  auto path = dir_.write("persistent.conf", profile(me, exit.public_key, endpoint, "10.78.0.1/24", "10.78.0.0/24"));
  ASSERT_TRUE(a().ip({"tuntap", "add", "dev", "wg0", "mode", "tun"}).ok());
  RunResult r = a().exec({kDriver, "up", path.string()}, 10s);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("start error: the tunnel could not be brought up: could not create the tunnel "
                          "interface: an interface named wg0 already exists"),
            std::string::npos)
      << r.output;
  RunResult left = a().ip({"-d", "link", "show", "wg0"});
  EXPECT_TRUE(left.ok()) << "the device that was there stays as it was";
  EXPECT_NE(left.output.find("tun"), std::string::npos) << left.output;
  EXPECT_TRUE(a().ip({"tuntap", "del", "dev", "wg0", "mode", "tun"}).ok());
}

TEST_F(Interop, ReplayedDataPacketIsDropped) {
  ASSERT_NO_FATAL_FAILURE(start_ours_with_wireguard_go());
  ASSERT_TRUE(ping(a(), kTunB).ok()) << "session established";

  // A listener behind our tunnel and a sender at the exit node.
  sockaddr_in at{};
  const int listener = tunnel_listener(at);
  ASSERT_GE(listener, 0);
  int sender = b().socket(AF_INET, SOCK_DGRAM);
  ASSERT_GE(sender, 0);

  // Data messages (type 4) larger than a keepalive, leaving b.
  const std::uint32_t wire_b = qvtest::ipv4(qvtest::Testbed::kWireB);
  qvtest::WireCapture capture(b(), "vb", [&](const qvtest::WireDatagram& d) {
    return d.outgoing && d.src == wire_b && d.message_type() == 4 && d.payload_size > 32;
  });
  ASSERT_TRUE(capture.ok());
  qvtest::WireCapture arrivals(a(), "va", [&](const qvtest::WireDatagram& d) {
    return !d.outgoing && d.src == wire_b && d.message_type() == 4 && d.payload_size > 32;
  });
  ASSERT_TRUE(arrivals.ok());
  std::string message(100, 'r');
  ASSERT_EQ(::sendto(sender, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at),
            static_cast<ssize_t>(message.size()));
  char buf[2048];
  ASSERT_EQ(::recv(listener, buf, sizeof buf, 0), static_cast<ssize_t>(message.size())) << "first delivery";

  std::vector<qvtest::WireDatagram> seen;
  for (int i = 0; i < 50 && seen.empty(); ++i) {
    seen = capture.kept();
    if (seen.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(seen.size(), 1u) << "one data message carried the datagram";
  // Captured on the way out, the UDP checksum may be left for the device to
  // fill in; 0 ("none") keeps the copy acceptable to the receiving kernel.
  qvtest::WireDatagram replay = seen[0];
  replay.frame[replay.payload_offset - 2] = 0;
  replay.frame[replay.payload_offset - 1] = 0;
  ASSERT_TRUE(capture.resend(replay));
  errno = 0;
  EXPECT_LT(::recv(listener, buf, sizeof buf, 0), 0) << "the replayed message was delivered again";
  EXPECT_EQ(errno, EAGAIN);

  std::string fresh = "fresh";
  ::sendto(sender, fresh.data(), fresh.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ssize_t n = ::recv(listener, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), fresh) << "the tunnel still works";
  // The copy did reach our side, and the engine refused it.
  auto same = [&](const qvtest::WireDatagram& d) {
    return std::equal(d.frame.begin() + static_cast<long>(d.payload_offset), d.frame.end(),
                      seen[0].frame.begin() + static_cast<long>(seen[0].payload_offset), seen[0].frame.end());
  };
  auto arrived = arrivals.kept();
  EXPECT_EQ(std::count_if(arrived.begin(), arrived.end(), same), 2) << "original and replay on the wire";
  EXPECT_TRUE(ours_->wait_for_output("inbound datagram dropped: ", 5s)) << ours_->output();
  ::close(listener);
  ::close(sender);
}

TEST_F(Interop, PacketsFromOutsideAllowedIpsAreDropped) {
  // wireguard-go routes to us anything addressed to 10.78.0.1, whatever its
  // source; our side takes only sources in its AllowedIPs (10.78.0.2/32).
  KeyPair me = KeyPair::generate(), exit = KeyPair::generate();
  std::uint16_t port = start_wireguard_go(exit, me.public_key);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(b().ip({"addr", "add", "10.78.0.99/24", "dev", "wg0"}).ok());
  std::string endpoint = std::string(qvtest::Testbed::kWireB) + ":" + std::to_string(port);
  ours_ = start_driver(a(), "ours", profile(me, exit.public_key, endpoint, "10.78.0.1/24", "10.78.0.2/32"));
  watch("driver", &ours_);
  ASSERT_TRUE(ours_);
  ASSERT_TRUE(ping(a(), kTunB).ok());

  sockaddr_in at{};
  const int listener = tunnel_listener(at);
  ASSERT_GE(listener, 0);
  auto send_from = [&](const char* source, const std::string& text) {
    int s = b().socket(AF_INET, SOCK_DGRAM);
    sockaddr_in from = qvtest::inet(source, 0);
    ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::close(s);
  };
  send_from("10.78.0.99", "foreign");
  send_from(kTunB, "allowed");
  char buf[256];
  ssize_t n = ::recv(listener, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "allowed");
  EXPECT_TRUE(ours_->wait_for_output("inbound packet dropped: source address outside AllowedIPs", 5s))
      << ours_->output();
  ::close(listener);
}

TEST_F(Interop, OurEngineOnBothEnds) {
  ASSERT_NO_FATAL_FAILURE(start_our_pair());

  EXPECT_TRUE(ping(a(), kTunB).ok());
  EXPECT_TRUE(ping(b(), kTunA).ok());
  constexpr std::size_t kBytes = 16 << 20;
  auto up = qvtest::tcp_transfer(a(), b(), kTunB, kBytes);
  EXPECT_TRUE(up.has_value()) << "a -> b: " << up.error();
  auto down = qvtest::tcp_transfer(b(), a(), kTunA, kBytes);
  EXPECT_TRUE(down.has_value()) << "b -> a: " << down.error();
}

// Packets the system counted on wg0 in `ns`: (received = our writes, sent =
// our reads).
std::optional<std::pair<long, long>> wg0_packets(const Netns& ns) {
  RunResult r = ns.ip({"-s", "link", "show", "wg0"});
  std::smatch m;
  if (!r.ok() || !std::regex_search(r.output, m, std::regex(R"(RX:[^\n]*\n\s*\d+\s+(\d+)[\s\S]*TX:[^\n]*\n\s*\d+\s+(\d+))"))) {
    return std::nullopt;
  }
  return std::make_pair(std::stol(m[1]), std::stol(m[2]));
}

// One end with offloads (unless the environment turns them off), the other
// on a device that refused them and fell back to one packet per read.
TEST_F(Interop, OffloadsAndTheFallbackCarryTrafficBetweenOurEngines) {
  // An offload flag no kernel knows.
  ASSERT_NO_FATAL_FAILURE(start_our_pair({.b_args = {"--offload-flags", "0x80000000"}}));

  const char* env = std::getenv("TOLLGATE_TUN_OFFLOADS");
  const bool off = env && (std::string(env) == "off" || std::string(env) == "0");
  EXPECT_NE(ours_->output().find(off ? "tunnel offloads: none" : "tunnel offloads: checksum, TCP"), std::string::npos)
      << ours_->output();
  if (!off) {
    EXPECT_NE(theirs_->output().find("refused segmentation offload"), std::string::npos) << theirs_->output();
  }
  EXPECT_NE(theirs_->output().find("tunnel offloads: none"), std::string::npos) << theirs_->output();

  EXPECT_TRUE(ping(a(), kTunB).ok());
  EXPECT_TRUE(ping(b(), kTunA).ok());
  constexpr std::size_t kBytes = 16 << 20;
  auto before = wg0_packets(a());
  auto up = qvtest::tcp_transfer(a(), b(), kTunB, kBytes);
  EXPECT_TRUE(up.has_value()) << "a -> b: " << up.error();
  auto down = qvtest::tcp_transfer(b(), a(), kTunA, kBytes);
  EXPECT_TRUE(down.has_value()) << "b -> a: " << down.error();
  auto after = wg0_packets(a());
  ASSERT_TRUE(before && after);
  // With offloads the kernel hands a's engine super-packets (far fewer
  // reads than segments) and takes joined ones (fewer writes than segments,
  // ACKs included); without, one read per segment.
  const long segments = static_cast<long>(kBytes / 1380);
  const long written = after->first - before->first, read = after->second - before->second;
  if (off) {
    EXPECT_GE(read, segments);
  } else {
    EXPECT_LT(read, segments / 2) << "reads on wg0 of a";
    EXPECT_LT(written, segments) << "writes on wg0 of a";
  }
}

// IPv6 inside the tunnel: TCP over IPv6 is cut and joined like IPv4.
TEST_F(Interop, Ipv6InsideTheTunnelBetweenOurEngines) {
  ASSERT_NO_FATAL_FAILURE(start_our_pair({.ipv6 = true}));

  EXPECT_TRUE(ping(a(), "fd78::2").ok());
  EXPECT_TRUE(ping(b(), "fd78::1").ok());
  constexpr std::size_t kBytes = 16 << 20;
  auto up = qvtest::tcp_transfer(a(), b(), "fd78::2", kBytes);
  EXPECT_TRUE(up.has_value()) << "a -> b: " << up.error();
  auto down = qvtest::tcp_transfer(b(), a(), "fd78::1", kBytes);
  EXPECT_TRUE(down.has_value()) << "b -> a: " << down.error();
}

// Rekeying under a running transfer, with the engine's timers running 20
// times faster than real time: a new handshake every 6 real seconds, old
// keys refused after 9.
class Rekey : public Interop {
 protected:
  static constexpr int kScale = 20;

  // `either_side`: between two of our engines either one may rekey (the
  // one that initiated the current session does), so initiations in both
  // directions count.
  void transfer_across_rekeys(const char* what, bool either_side = false) {
    const std::uint32_t wire_a = qvtest::ipv4(qvtest::Testbed::kWireA);
    qvtest::WireCapture initiations(b(), "vb", [&](const qvtest::WireDatagram& d) {
      if (d.message_type() != 1) return false;
      return either_side || (!d.outgoing && d.src == wire_a);
    });
    ASSERT_TRUE(initiations.ok());
    // ~20 s at 2 MB/s; a stall of 5 s fails it.
    auto r = qvtest::tcp_transfer(a(), b(), kTunB, 40u << 20, 2u << 20, 5s);
    EXPECT_TRUE(r.has_value()) << what << ": " << r.error();
    // The capture starts after the tunnel came up, so the first handshake
    // may already be over: count the rekeys.
    EXPECT_GE(initiations.kept().size(), 2u) << what << ": at least two rekeys during the transfer";
  }
};

TEST_F(Rekey, KeepsATransferAliveAgainstWireguardGo) {
  ASSERT_NO_FATAL_FAILURE(start_ours_with_wireguard_go({"--clock-scale", std::to_string(kScale)}));
  transfer_across_rekeys("against wireguard-go");
}

TEST_F(Rekey, KeepsATransferAliveBetweenOurEngines) {
  const std::vector<std::string> scaled = {"--clock-scale", std::to_string(kScale)};
  ASSERT_NO_FATAL_FAILURE(start_our_pair({.a_args = scaled, .b_args = scaled}));
  transfer_across_rekeys("between our engines", true);
}

// The same on the real clock: a transfer of a little over two minutes
// crosses the 120-second rekey. Long, so it runs only on request:
//   QV_SOAK=1 ctest -L soak
TEST_F(Interop, SoakRealClockRekey) {
  if (!std::getenv("QV_SOAK")) GTEST_SKIP() << "set QV_SOAK=1 to run the two-minute soak";
  ASSERT_NO_FATAL_FAILURE(start_ours_with_wireguard_go());
  const std::uint32_t wire_a = qvtest::ipv4(qvtest::Testbed::kWireA);
  qvtest::WireCapture initiations(b(), "vb", [&](const qvtest::WireDatagram& d) {
    return !d.outgoing && d.src == wire_a && d.message_type() == 1;
  });
  // 135 s at 1 MB/s.
  auto r = qvtest::tcp_transfer(a(), b(), kTunB, 135u << 20, 1u << 20, 10s);
  EXPECT_TRUE(r.has_value()) << r.error();
  EXPECT_GE(initiations.kept().size(), 1u) << "the rekey after 120 s";
}

}  // namespace
