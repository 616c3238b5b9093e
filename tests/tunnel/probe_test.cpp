// The preflight handshake over loopback: against our engine playing the
// exit node, against a socket that answers nonsense, and against one that
// never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "exit_node.hpp"
#include "vpn/embedded/datapath.hpp"
#include "vpn/preflight.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::ExitNode;
using qvtest::Keys;
using vpn::TunnelConfig;
using vpn::VpnError;

// A UDP socket on 127.0.0.1 that the test answers by hand.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd); }
};

TunnelConfig profile_for(const Keys& me, const Keys& exit, std::uint16_t port) {
  auto parsed = TunnelConfig::parse("[Interface]\nAddress = 10.78.0.1/24\nPrivateKey = " + me.secret_text +
                                    "\n[Peer]\nPublicKey = " + exit.public_text + "\nEndpoint = 127.0.0.1:" +
                                    std::to_string(port) + "\nAllowedIPs = 0.0.0.0/0\n");
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(TunnelConfig{});
}

TEST(Probe, MeasuresTheHandshakeRoundTrip) {
  Keys me = Keys::make(), exit_keys = Keys::make();
  ExitNode exit(exit_keys, me);
  ASSERT_TRUE(exit.ready());
  std::thread answer([&] { exit.answer_one(3s); });
  auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, exit.port()));
  answer.join();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().to_text();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_LT(*rtt, 1500ms) << "the first attempt was answered";
}

TEST(Probe, ReachesAnExitNodeAtAnIpv6Endpoint) {
  // The local socket takes the endpoint's address family.
  Keys me = Keys::make(), exit_keys = Keys::make();
  ExitNode exit(exit_keys, me, /*ipv6=*/true);
  ASSERT_TRUE(exit.ready());
  TunnelConfig config = profile_for(me, exit_keys, exit.port());
  config.endpoint = "[::1]:" + std::to_string(exit.port());
  std::thread answer([&] { exit.answer_one(3s); });
  auto rtt = vpn::preflight::probe(config);
  answer.join();
  EXPECT_TRUE(rtt.has_value()) << rtt.error().to_text();
}

TEST(Probe, AnAnswerThatIsNoHandshakeResponseFails) {
  Keys me = Keys::make(), exit_keys = Keys::make();
  Listener server;
  std::thread answer([&] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(server.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) {
      const char nonsense[] = "\x02not a handshake response";
      ::sendto(server.fd, nonsense, sizeof nonsense, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, server.port));
  answer.join();
  ASSERT_FALSE(rtt.has_value());
  EXPECT_EQ(rtt.error().kind(), VpnError::Kind::TunnelUp);
  EXPECT_TRUE(rtt.error().detail().starts_with("the exit node answered, but the handshake failed: "))
      << rtt.error().to_text();
}

TEST(Probe, NoAnswerAfterThreeTimeOuts) {
  Keys me = Keys::make(), exit_keys = Keys::make();
  Listener silent;
  auto t0 = std::chrono::steady_clock::now();
  auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, silent.port));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(rtt.has_value());
  EXPECT_EQ(rtt.error(), VpnError::tunnel_up("no response from 127.0.0.1:" + std::to_string(silent.port) +
                                             " \u2014 the exit node is unreachable, or it does not recognise "
                                             "this profile's key"));
  EXPECT_GE(took, 3 * 1500ms - 50ms);
  // Three initiations arrived, the second and third forced fresh ones.
  char buf[2048];
  int initiations = 0;
  timeval tv{0, 100000};
  ::setsockopt(silent.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (::recv(silent.fd, buf, sizeof buf, 0) == 148) ++initiations;
  EXPECT_EQ(initiations, 3);
}

TEST(Probe, ProfileFailuresComeFirst) {
  Keys me = Keys::make(), exit_keys = Keys::make();
  TunnelConfig config = profile_for(me, exit_keys, 9);
  config.endpoint = "nonexistent.invalid:51820";
  EXPECT_EQ(vpn::preflight::probe(config).error(), VpnError::invalid_profile("[Peer] Endpoint does not resolve"));
  config = profile_for(me, exit_keys, 9);
  config.preshared_key = "AAAA";
  EXPECT_EQ(vpn::preflight::probe(config).error(), VpnError::invalid_profile("key is not 32 bytes"));
  config = profile_for(me, exit_keys, 9);
  config.public_key = "not base64!";
  EXPECT_EQ(vpn::preflight::probe(config).error(), VpnError::invalid_profile("key is not valid base64"));
  config = profile_for(me, exit_keys, 9);
  config.endpoint = "255.255.255.255:51820";
  EXPECT_EQ(vpn::preflight::probe(config).error(),
            VpnError::tunnel_up("could not reach the exit node: Permission denied"));
}

TEST(Driver, LinuxAdapterDriverIsTheTunDevice) {
  EXPECT_EQ(vpn::embedded::driver_path(), std::filesystem::path("/dev/net/tun"));
  EXPECT_EQ(vpn::embedded::driver_available(), std::filesystem::exists("/dev/net/tun"));
}

}  // namespace
