// The data path without a network device: key decoding, the AllowedIPs
// source filter, start failures, and a whole tunnel over loopback against an
// in-process exit node, with an in-memory adapter.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <latch>
#include <thread>

#include "exit_node.hpp"
#include "fake_adapter.hpp"
#include "infra/crypto.hpp"
#include "packets.hpp"
#include "vpn/embedded/allowed_ips.hpp"
#include "vpn/embedded/datapath.hpp"
#include "vpn/wireguard/handshake.hpp"
#include "vpn/wireguard/peer.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::ExitNode;
using qvtest::FakeAdapter;
using qvtest::Keys;
using qvtest::FakeAdapterState;
using qvtest::Packet;
using vpn::TunnelConfig;
using vpn::VpnError;
using vpn::embedded::AllowedIps;
using vpn::embedded::key_bytes;
using vpn::embedded::Tunnel;
using vpn::embedded::TunnelHooks;

std::string b64(const std::vector<std::uint8_t>& bytes) { return infra::crypto::base64_encode(bytes); }

// ------------------------------------------------------------------ key_bytes

TEST(KeyBytes, DecodesExactly32Bytes) {
  std::vector<std::uint8_t> raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 5);
  auto key = key_bytes(b64(raw));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), key->begin()));
}

TEST(KeyBytes, RefusesWithTheProfileTexts) {
  const VpnError not_base64 = VpnError::invalid_profile("key is not valid base64");
  const VpnError not_32 = VpnError::invalid_profile("key is not 32 bytes");
  std::string good = b64(std::vector<std::uint8_t>(32, 0x5a));
  std::string bad_alphabet = good;
  bad_alphabet[5] = '-';  // URL-safe alphabet is not standard base64
  // 32 bytes leave two unused bits in the 43rd symbol; a text that sets them
  // is another spelling of the same bytes and is refused.
  std::string non_canonical = b64(std::vector<std::uint8_t>(32, 0));
  non_canonical[42] = 'B';
  struct Case {
    std::string text;
    VpnError expected;
  } cases[] = {
      {b64(std::vector<std::uint8_t>(31, 1)), not_32},
      {b64(std::vector<std::uint8_t>(33, 1)), not_32},
      {"", not_32},
      {bad_alphabet, not_base64},
      {good.substr(0, 43), not_base64},          // padding missing
      {good.substr(0, 43) + "==", not_base64},   // padding too long
      {" " + good, not_base64},
      {non_canonical, not_base64},
  };
  for (const Case& c : cases) {
    auto key = key_bytes(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error(), c.expected) << c.text << " gave " << key.error().to_text();
  }
}

// ------------------------------------------------------------------ AllowedIPs

TEST(AllowedIpsFilter, AdmitsOnlySourcesInsideTheRanges) {
  struct Case {
    std::vector<std::string> entries;
    const char* source;
    bool admitted;
  } cases[] = {
      {{"10.0.0.0/8"}, "10.200.3.4", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.78.0.2"}, "10.78.0.2", true},  // a bare address is one host
      {{"10.78.0.2"}, "10.78.0.3", false},
      {{"10.78.0.7/24"}, "10.78.0.200", true},  // host bits in the entry are ignored
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"192.168.1.0/24", " 172.16.0.0/12 "}, "172.31.255.255", true},
      {{"192.168.1.0/24", "172.16.0.0/12"}, "172.32.0.0", false},
      {{"::/0"}, "198.51.100.1", false},  // an IPv6 range admits no IPv4 source
      {{}, "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    AllowedIps ips = AllowedIps::parse(c.entries);
    auto packet = qvtest::udp_packet(c.source, "10.78.0.1", 1, 2, "x");
    EXPECT_EQ(ips.admits_source(packet), c.admitted) << c.source;
  }
}

TEST(AllowedIpsFilter, MatchesIpv6PrefixesBitByBit) {
  AllowedIps ips = AllowedIps::parse(std::vector<std::string>{"fd00::/64", "2001:db8::10/127"});
  auto v6 = [](const char* text) {
    std::array<std::uint8_t, 16> a{};
    ::inet_pton(AF_INET6, text, a.data());
    return a;
  };
  EXPECT_TRUE(ips.contains_v6(v6("fd00::1")));
  EXPECT_FALSE(ips.contains_v6(v6("fd00:0:0:1::1")));
  EXPECT_TRUE(ips.contains_v6(v6("2001:db8::11")));
  EXPECT_FALSE(ips.contains_v6(v6("2001:db8::12")));
  EXPECT_FALSE(ips.contains_v4(qvtest::ipv4("10.0.0.1")));

  // The same check on a whole IPv6 packet reads the source at offset 8.
  std::vector<std::uint8_t> packet(40, 0);
  packet[0] = 0x60;
  auto src = v6("fd00::abcd");
  std::copy(src.begin(), src.end(), packet.begin() + 8);
  EXPECT_TRUE(ips.admits_source(packet));
  packet[8 + 7] = 1;  // fd00:0:0:1::abcd
  EXPECT_FALSE(ips.admits_source(packet));
  packet.resize(39);  // too short for an IPv6 header
  EXPECT_FALSE(ips.admits_source(packet));
}

TEST(AllowedIpsFilter, RejectsEntriesThatAreNotRangesAndMalformedPackets) {
  std::vector<std::string> rejected;
  std::vector<std::string> entries = {"10.0.0.0/33", "banana", "10.0.0.0/", "/8", "10.0.0.0/+8", "::/129",
                                      "10.0.0.0/8"};
  AllowedIps ips = AllowedIps::parse(entries, &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"10.0.0.0/33", "banana", "10.0.0.0/", "/8", "10.0.0.0/+8",
                                                "::/129"}));
  auto packet = qvtest::udp_packet("10.1.1.1", "10.2.2.2", 1, 2, "x");
  EXPECT_TRUE(ips.admits_source(packet));
  packet[0] = 0x55;  // version 5
  EXPECT_FALSE(ips.admits_source(packet));
  EXPECT_FALSE(ips.admits_source(std::vector<std::uint8_t>{0x45, 0, 0}));
  EXPECT_FALSE(ips.admits_source({}));
}

// ------------------------------------------------------------------ start failures

class TunnelStart : public ::testing::Test {
 protected:
  void SetUp() override {
    Keys me = Keys::make(), exit = Keys::make();
    auto parsed = TunnelConfig::parse("[Interface]\nAddress = 10.78.0.1/24\nPrivateKey = " + me.secret_text +
                                      "\n[Peer]\nPublicKey = " + exit.public_text +
                                      "\nEndpoint = 127.0.0.1:9\nAllowedIPs = 10.78.0.0/24\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_text();
    profile = *parsed;
    hooks.open_adapter = [state = adapter](const std::filesystem::path&, const vpn::embedded::AdapterOptions& o)
        -> std::expected<std::unique_ptr<vpn::embedded::Adapter>, vpn::embedded::AdapterError> {
      EXPECT_EQ(o.name, "wg0");
      EXPECT_EQ(o.tunnel_type, "tollgate");
      EXPECT_EQ(o.ring_capacity, 0x4000000u);
      return std::make_unique<FakeAdapter>(state);
    };
  }

  VpnError start_error() {
    auto tunnel = Tunnel::start(profile, hooks);
    EXPECT_FALSE(tunnel.has_value());
    EXPECT_EQ(adapter->live, 0) << "a failed start left the adapter open";
    return tunnel ? VpnError::busy() : tunnel.error();
  }

  TunnelConfig profile;
  std::shared_ptr<FakeAdapterState> adapter = std::make_shared<FakeAdapterState>();
  TunnelHooks hooks;
};

TEST_F(TunnelStart, MissingDriverCannotBeLoaded) {
  TunnelHooks real;
  real.driver = "/nonexistent/qv-test/tun";
  auto tunnel = Tunnel::start(profile, real);
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error(),
            VpnError::tunnel_up("/nonexistent/qv-test/tun could not be loaded: No such file or directory"));
}

TEST_F(TunnelStart, AdapterFailuresNameTheirStep) {
  using vpn::embedded::AdapterError;
  struct Case {
    AdapterError::Stage stage;
    const char* expected;
  } cases[] = {
      {AdapterError::Stage::Create, "could not create the tunnel interface: Device or resource busy"},
      {AdapterError::Stage::Session, "could not start the tunnel session: Device or resource busy"},
  };
  for (const Case& c : cases) {
    hooks.open_adapter = [&](const std::filesystem::path&, const vpn::embedded::AdapterOptions&) {
      return std::expected<std::unique_ptr<vpn::embedded::Adapter>, AdapterError>(
          std::unexpected(AdapterError{c.stage, "Device or resource busy"}));
    };
    EXPECT_EQ(start_error(), VpnError::tunnel_up(c.expected));
  }
}

TEST_F(TunnelStart, EndpointThatDoesNotResolve) {
  profile.endpoint = "nonexistent.invalid:51820";
  EXPECT_EQ(start_error(), VpnError::invalid_profile("[Peer] Endpoint does not resolve"));
}

TEST_F(TunnelStart, ListenPortInUse) {
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &len);
  profile.listen_port = ntohs(any.sin_port);
  EXPECT_EQ(start_error(), VpnError::tunnel_up("could not open a local socket: Address already in use"));
  ::close(holder);
}

TEST_F(TunnelStart, EndpointThatCannotBeConnected) {
  // Connecting to the broadcast address needs SO_BROADCAST, so connect() fails.
  profile.endpoint = "255.255.255.255:51820";
  EXPECT_EQ(start_error(), VpnError::tunnel_up("could not reach the exit node: Permission denied"));
}

TEST_F(TunnelStart, KeysAreDecodedInOrderAndTheFirstFailureWins) {
  std::string short_key = b64(std::vector<std::uint8_t>(31, 7));
  std::string good = profile.public_key;
  profile.private_key = short_key;
  profile.public_key = "not*base64";
  EXPECT_EQ(start_error(), VpnError::invalid_profile("key is not 32 bytes"));
  profile.private_key = good;
  EXPECT_EQ(start_error(), VpnError::invalid_profile("key is not valid base64"));
  profile.public_key = good;
  profile.preshared_key = short_key;
  EXPECT_EQ(start_error(), VpnError::invalid_profile("key is not 32 bytes"));
}

// ------------------------------------------------------------------ a whole tunnel

class LoopbackTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exit_node.ready()) GTEST_SKIP() << "the WireGuard engine cannot create a session yet";
    auto parsed = TunnelConfig::parse("[Interface]\nAddress = 10.78.0.1/24\nPrivateKey = " + me.secret_text +
                                      "\n[Peer]\nPublicKey = " + exit_keys.public_text +
                                      "\nEndpoint = 127.0.0.1:" + std::to_string(exit_node.port()) +
                                      "\nAllowedIPs = 10.78.0.2/32\n");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_text();
    profile = *parsed;
    hooks.open_adapter = [state = adapter](const std::filesystem::path&, const vpn::embedded::AdapterOptions&)
        -> std::expected<std::unique_ptr<vpn::embedded::Adapter>, vpn::embedded::AdapterError> {
      return std::make_unique<FakeAdapter>(state);
    };
  }

  Keys me = Keys::make();
  Keys exit_keys = Keys::make();
  ExitNode exit_node{exit_keys, me};
  TunnelConfig profile;
  std::shared_ptr<FakeAdapterState> adapter = std::make_shared<FakeAdapterState>();
  TunnelHooks hooks;
};

TEST_F(LoopbackTunnel, CarriesPacketsBothWaysAndDropsForeignSources) {
  auto tunnel = Tunnel::start(profile, hooks);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().to_text();
  EXPECT_NE(tunnel->local_port(), 0) << "no ListenPort: an ephemeral port is bound";
  auto before = tunnel->stats();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->last_handshake, 0u);

  // Out: the first packet waits for the handshake, then arrives intact.
  auto out = qvtest::udp_packet("10.78.0.1", "10.78.0.2", 4000, 53, "hello exit");
  adapter->inject(out);
  auto got = exit_node.next_packet(5s);
  ASSERT_TRUE(got.has_value()) << "no packet reached the exit node";
  EXPECT_EQ(*got, out);

  // In: a packet from inside AllowedIPs reaches the system; one whose source
  // lies outside is dropped, so the next good one is the second delivery.
  ASSERT_TRUE(exit_node.send_packet(qvtest::udp_packet("10.78.0.2", "10.78.0.1", 53, 4000, "first")));
  ASSERT_TRUE(adapter->wait_delivered(1, 5s));
  ASSERT_TRUE(exit_node.send_packet(qvtest::udp_packet("10.99.0.9", "10.78.0.1", 53, 4000, "spoofed")));
  ASSERT_TRUE(exit_node.send_packet(qvtest::udp_packet("10.78.0.2", "10.78.0.1", 53, 4000, "second")));
  ASSERT_TRUE(adapter->wait_delivered(2, 5s));
  auto delivered = adapter->delivered_copy();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(qvtest::udp_payload(delivered[0]), "first");
  EXPECT_EQ(qvtest::udp_payload(delivered[1]), "second");

  auto after = tunnel->stats();
  ASSERT_TRUE(after.has_value());
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_GE(after->last_handshake + 5, now);
  EXPECT_LE(after->last_handshake, now + 1);
  EXPECT_GT(after->received, 0u);
  EXPECT_GT(after->sent, 0u);

  tunnel->stop();
  EXPECT_FALSE(tunnel->stats().has_value());
  EXPECT_EQ(adapter->live, 0) << "stop releases the adapter";
}

TEST_F(LoopbackTunnel, StopReturnsPromptlyWithoutAnyTraffic) {
  auto tunnel = Tunnel::start(profile, hooks);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().to_text();
  std::this_thread::sleep_for(100ms);  // let all three threads block
  auto t0 = std::chrono::steady_clock::now();
  tunnel->stop();
  auto took = std::chrono::steady_clock::now() - t0;
  // At worst the socket time-out (500 ms) plus one timer tick (250 ms); the
  // margin is for a loaded machine. A thread left blocked would hang here.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(adapter->live, 0);
  tunnel->stop();  // a second stop does nothing
}

TEST_F(LoopbackTunnel, PacketsQueuedAsResponderLeaveWhenDataConfirmsTheSession) {
  auto tunnel = Tunnel::start(profile, hooks);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().to_text();
  exit_node.set_client(tunnel->local_port());

  // The exit node starts the handshake; its own first packet waits in its
  // queue, so the session it then confirms is confirmed by data.
  Packet buffer(65536);
  const Packet from_exit = qvtest::udp_packet("10.78.0.2", "10.78.0.1", 53, 4000, "from the exit node");
  auto hello = exit_node.engine().encapsulate(from_exit, buffer);
  ASSERT_TRUE(hello.to_network());
  exit_node.send_raw(hello.data);

  // Meanwhile the system sends packets our side has no session for yet: they
  // wait in the engine's queue, behind a handshake of our own that the exit
  // node leaves unanswered.
  std::vector<Packet> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(qvtest::udp_packet("10.78.0.1", "10.78.0.2", 4000, 53, "queued " + std::to_string(i)));
    adapter->inject(queued.back());
  }
  std::optional<Packet> response;
  bool ours_seen = false;
  while (!response || !ours_seen) {
    auto d = exit_node.receive_raw(5s);
    ASSERT_TRUE(d.has_value()) << "our side did not answer, or did not start its own handshake";
    const auto type = vpn::wireguard::handshake::load32(d->data());
    if (type == vpn::wireguard::handshake::kTypeResponse) response = *d;
    if (type == vpn::wireguard::handshake::kTypeInitiation) ours_seen = true;
  }
  ASSERT_TRUE(adapter->wait_taken(5s));

  const auto before = tunnel->stats();
  auto confirm = exit_node.engine().decapsulate(*response, buffer);
  ASSERT_TRUE(confirm.to_network());
  ASSERT_GT(confirm.data.size(), 32u) << "data, not a keepalive";
  exit_node.send_raw(confirm.data);
  ASSERT_TRUE(adapter->wait_delivered(1, 5s));
  // The queued packets went out while that data was handled, before it was
  // handed to the system; they did not wait for the timers.
  const auto after = tunnel->stats();
  std::size_t expected = 0;
  for (const Packet& p : queued) expected += vpn::wireguard::encapsulated_size(p.size());
  EXPECT_GE(after->sent - before->sent, expected);
  for (const Packet& p : queued) {
    auto got = exit_node.next_packet(5s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, p);
  }
}

TEST_F(LoopbackTunnel, StatsFromAnotherThreadWhileStopRuns) {
  // The manager reads the counters from its own thread; the owner may be
  // stopping the tunnel at that moment.
  for (int round = 0; round < 50; ++round) {
    {
      std::lock_guard lock(adapter->mutex);
      adapter->shut = false;
    }
    auto tunnel = Tunnel::start(profile, hooks);
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error().to_text();
    std::latch reading(1);
    std::thread reader([&] {
      bool first = true;
      while (tunnel->stats().has_value()) {
        if (first) reading.count_down();
        first = false;
      }
      if (first) reading.count_down();
    });
    reading.wait();
    tunnel->stop();
    reader.join();
    EXPECT_FALSE(tunnel->stats().has_value());
  }
}

}  // namespace
