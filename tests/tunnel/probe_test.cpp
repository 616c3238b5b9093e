// The preflight handshake over loopback: against our engine playing the
// exit node, against a socket that answers nonsense, and against one that
// never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "exit_node.hpp"
#include "vpn/embedded/datapath.hpp"
#include "vpn/preflight.hpp"
#include "vpn/wireguard/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::ExitNode;
using qvtest::Keys;
using qvtest::Packet;
using vpn::TunnelConfig;
using vpn::VpnError;

// A UDP socket on 127.0.0.1 that the test answers by hand.
struct Listener {
  // The fd is opened by its initializer before the constructor body binds it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding loopback with port 0 lets the kernel pick a free port, which getsockname then reads
    // back into `port`.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // A 3-second receive timeout keeps a test thread blocked in recvfrom from hanging if the probe
    // never sends.
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { ::close(fd); }
};

TunnelConfig profile_for(const Keys& me, const Keys& exit, std::uint16_t port) {
  auto parsed = TunnelConfig::parse("[Interface]\nAddress = 10.78.0.1/24\nPrivateKey = " + me.secret_text +
                                    "\n[Peer]\nPublicKey = " + exit.public_text + "\nEndpoint = 127.0.0.1:" +
                                    std::to_string(port) + "\nAllowedIPs = 0.0.0.0/0\n");
  // If parsing fails, the test is marked failed but still runs on with a default-constructed
  // config.
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(TunnelConfig{});
}

TEST(Probe, MeasuresTheHandshakeRoundTrip) {
  Keys me = Keys::make(), exit_keys = Keys::make();
  ExitNode exit(exit_keys, me);
  ASSERT_TRUE(exit.ready());
  // The exit node answers on its own thread because probe blocks until it gets an answer or gives
  // up.
  std::thread answer([&] { exit.answer_one(3s); });
  auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, exit.port()));
  answer.join();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().to_text();
  EXPECT_GT(rtt->count(), 0);
  // 1500 ms is the per-attempt wait seen in the time-out tests, so an RTT below it means the first
  // initiation got the reply.
  EXPECT_LT(*rtt, 1500ms) << "the first attempt was answered";
}

TEST(Probe, ReachesAnExitNodeAtAnIpv6Endpoint) {
  // The local socket takes the endpoint's address family.
  Keys me = Keys::make(), exit_keys = Keys::make();
  ExitNode exit(exit_keys, me, /*ipv6=*/true);
  ASSERT_TRUE(exit.ready());
  TunnelConfig config = profile_for(me, exit_keys, exit.port());
  // Only the endpoint is rewritten to IPv6 loopback; the rest of the profile stays as parsed.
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
    // The reply goes out only after a datagram arrives, and it goes to the sender's own address,
    // so the probe does receive it.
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

// With no reply at all, the probe makes three attempts of about 1.5 s each, so the whole call
// takes at least 4.5 s, less 50 ms of slack.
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
  // After the probe returns, the socket is drained with a 100 ms timeout, counting datagrams of
  // exactly 148 bytes; a timeout or any other size ends the count.
  timeval tv{0, 100000};
  ::setsockopt(silent.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (::recv(silent.fd, buf, sizeof buf, 0) == 148) ++initiations;
  EXPECT_EQ(initiations, 3);
}

namespace hs = vpn::wireguard::handshake;

// An all-zero final 16 bytes counts as no mac2, so a filled mac2 is told apart by any non-zero
// byte.
bool has_mac2(const Packet& initiation) {
  return !std::all_of(initiation.end() - 16, initiation.end(), [](std::uint8_t b) { return b == 0; });
}

// The exit node's answer to `datagram`, from its engine, not yet sent.
Packet answer_of(ExitNode& exit, const Packet& datagram) {
  Packet out(2048);
  auto r = exit.engine().decapsulate(datagram, out);
  return r.to_network() ? Packet(r.data.begin(), r.data.end()) : Packet{};
}

TEST(Probe, ACookieReplyIsNoProofOfAHandshake) {
  // Anyone who knows the exit node's public key can answer an initiation with
  // a valid cookie reply; here nothing else answers.
  Keys me = Keys::make(), exit_keys = Keys::make();
  Listener forger;
  std::vector<Packet> initiations;
  std::thread answer([&] {
    constexpr std::string_view label = "cookie--";
    // The cookie key is the hash of the label and the exit's public key, so the forger builds a
    // valid cookie reply without the exit's secret.
    const auto key = vpn::wireguard::crypto::hash(
        {std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), exit_keys.pub});
    const vpn::wireguard::crypto::Mac cookie{1, 2, 3};
    Packet in(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The loop ends after three initiations, or returns as soon as recvfrom yields anything other
    // than an initiation-sized datagram, timeouts included.
    while (initiations.size() < 3) {  // the most the probe sends
      ssize_t n = ::recvfrom(forger.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != static_cast<ssize_t>(vpn::wireguard::kInitiationSize)) return;
      initiations.emplace_back(in.begin(), in.begin() + n);
      std::array<std::uint8_t, vpn::wireguard::kCookieReplySize> reply{};
      // The reply is addressed with the 32-bit value at offset 4 of the received initiation and
      // binds to that initiation's bytes.
      ASSERT_TRUE(hs::write_cookie_reply(hs::load32(in.data() + 4), cookie, key, initiations.back(), reply));
      ::sendto(forger.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, forger.port));
  answer.join();
  ASSERT_FALSE(rtt.has_value()) << "a cookie reply passed the probe";
  // Three cookie replies and no handshake response leave the probe failing with the "under load"
  // detail.
  EXPECT_EQ(rtt.error(), VpnError::tunnel_up("the exit node answered, but the handshake failed: under load"));
  // Each cookie sent the next attempt at once, carrying it.
  ASSERT_EQ(initiations.size(), 3u);
  EXPECT_FALSE(has_mac2(initiations[0]));
  EXPECT_TRUE(has_mac2(initiations[1]));
  EXPECT_TRUE(has_mac2(initiations[2]));
}

TEST(Probe, AnExitNodeUnderLoadIsProbedAgainWithItsCookie) {
  Keys me = Keys::make(), exit_keys = Keys::make();
  // A limiter built with 0 makes the engine answer the first initiation with a cookie reply; the
  // retry carries mac2 and gets a handshake response.
  ExitNode exit(exit_keys, me, false, std::make_shared<vpn::wireguard::RateLimiter>(0));  // always under load
  ASSERT_TRUE(exit.ready());
  std::vector<Packet> seen, answers;
  std::thread answer([&] {
    for (int i = 0; i < 2; ++i) {
      auto d = exit.receive_raw(3s);
      if (!d) return;
      seen.push_back(*d);
      answers.push_back(answer_of(exit, *d));
      exit.send_raw(answers.back());
    }
  });
  auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, exit.port()));
  answer.join();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().to_text();
  // Staying under 1500 ms shows the cookie reply triggered the second initiation at once, instead
  // of waiting for a timeout.
  EXPECT_LT(*rtt, 1500ms) << "the retry went out without waiting for a time-out";
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(has_mac2(seen[1]));
  EXPECT_EQ(hs::load32(answers[0].data()), hs::kTypeCookieReply);
  EXPECT_EQ(hs::load32(answers[1].data()), hs::kTypeResponse);
}

TEST(Probe, ALateAnswerToAnEarlierAttemptIsSkipped) {
  struct Case {
    const char* name;
    // When false, the test lets the second attempt time out and answers only the third.
    bool second_answered;  // else only the third attempt is
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"the second attempt is answered", true, 1500ms},
      {"the third attempt is answered", false, 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys me = Keys::make(), exit_keys = Keys::make();
    ExitNode exit(exit_keys, me);
    ASSERT_TRUE(exit.ready());
    std::thread answer([&] {
      auto first = exit.receive_raw(3s);
      if (!first) return;
      // The answer to the first attempt is computed but withheld until the second initiation
      // arrives, about 1.5 s later.
      const Packet late = answer_of(exit, *first);  // held back
      auto second = exit.receive_raw(3s);
      if (!second) return;
      const Packet current = answer_of(exit, *second);
      exit.send_raw(late);  // a round trip of just over 1.5 s
      if (c.second_answered) {
        exit.send_raw(current);
        return;
      }
      // The third attempt is answered only if it arrives within 3 s.
      if (auto third = exit.receive_raw(3s)) exit.send_raw(answer_of(exit, *third));
    });
    auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, exit.port()));
    answer.join();
    ASSERT_TRUE(rtt.has_value()) << rtt.error().to_text();
    // The late answer neither failed the probe nor cut an attempt short.
    EXPECT_GE(*rtt, c.at_least - 50ms);
  }
}

TEST(Probe, TrafficOfAnEarlierTunnelIsSkipped) {
  // The exit node still holds a session with the last tunnel made with these
  // keys, and sends its traffic to where our initiation came from.
  Keys me = Keys::make(), exit_keys = Keys::make();
  ExitNode exit(exit_keys, me);
  ASSERT_TRUE(exit.ready());
  std::thread answer([&] {
    auto initiation = exit.receive_raw(3s);
    if (!initiation) return;
    // A fake data message of header plus tag size, filled with 0x5a and stamped with the data
    // type, arrives before the real response and must be ignored.
    Packet keepalive(vpn::wireguard::kDataHeaderSize + vpn::wireguard::kAeadTagSize, 0x5a);
    hs::store32(keepalive.data(), hs::kTypeData);
    exit.send_raw(keepalive);
    exit.send_raw(answer_of(exit, *initiation));
  });
  auto rtt = vpn::preflight::probe(profile_for(me, exit_keys, exit.port()));
  answer.join();
  ASSERT_TRUE(rtt.has_value()) << rtt.error().to_text();
  EXPECT_LT(*rtt, 1500ms) << "the first attempt was answered";
}

TEST(Probe, ProfileFailuresComeFirst) {
  Keys me = Keys::make(), exit_keys = Keys::make();
  // Port 9 never matters here: each failure is caught before or at the first send.
  TunnelConfig config = profile_for(me, exit_keys, 9);
  // The checks run in order: endpoint resolution, preshared key length, public key base64, then
  // the send itself.
  config.endpoint = "nonexistent.invalid:51820";
  EXPECT_EQ(vpn::preflight::probe(config).error(), VpnError::invalid_profile("[Peer] Endpoint does not resolve"));
  config = profile_for(me, exit_keys, 9);
  config.preshared_key = "AAAA";
  EXPECT_EQ(vpn::preflight::probe(config).error(), VpnError::invalid_profile("key is not 32 bytes"));
  config = profile_for(me, exit_keys, 9);
  config.public_key = "not base64!";
  EXPECT_EQ(vpn::preflight::probe(config).error(), VpnError::invalid_profile("key is not valid base64"));
  config = profile_for(me, exit_keys, 9);
  // On Linux, sending to the broadcast address from a socket without SO_BROADCAST fails with
  // EACCES, which the probe reports as "Permission denied".
  config.endpoint = "255.255.255.255:51820";
  EXPECT_EQ(vpn::preflight::probe(config).error(),
            VpnError::tunnel_up("could not reach the exit node: Permission denied"));
}

TEST(Driver, LinuxAdapterDriverIsTheTunDevice) {
  EXPECT_EQ(vpn::embedded::driver_path(), std::filesystem::path("/dev/net/tun"));
  // The driver counts as available exactly when the device node exists on this machine.
  EXPECT_EQ(vpn::embedded::driver_available(), std::filesystem::exists("/dev/net/tun"));
}

}  // namespace
