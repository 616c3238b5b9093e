// Two engines of ours talking to each other in-process, on a fake clock, so
// every timer is exact.
#include "vpn/wireguard/peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vpn/wireguard/handshake.hpp"
#include "vpn/wireguard/replay_window.hpp"

namespace vpn::wireguard {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;
using Kind = Result::Kind;

// Clock that moves only when a test calls advance, so any timer threshold can be crossed to the
// millisecond. Peers keep the pointer handed to Peer::create, so every peer in one test reads the
// same time, and the fixture's clock outlives them.
class FakeClock final : public Clock {
 public:
  std::chrono::nanoseconds now() const override { return mono; }
  std::chrono::nanoseconds unix_time() const override { return wall; }
  // Moves monotonic and wall time by the same amount. ResponderRejectsReplayedOrOlderInitiations
  // edits wall on its own to make the two readings drift apart.
  void advance(std::chrono::nanoseconds d) {
    mono += d;
    wall += d;
  }
  std::chrono::nanoseconds mono = 5000s;
  // Wall time is what the handshake timestamps follow: lowering it makes a new initiation look
  // older than one the responder has already seen.
  std::chrono::nanoseconds wall = 1'700'000'000s;
};

// Deterministic key bytes from a seed: byte i is seed*31 + i*7 + 1, kept to 8 bits, so seed 1
// starts 32, 39, 46. Because 31 is odd, seeds that differ by less than 256 differ in every byte,
// which keeps a, b, the strangers and the preshared keys apart without randomness.
Key key(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

Packet ipv4(std::size_t payload, std::uint8_t tag = 0) {
  Packet p(20 + payload);
  const std::size_t total = p.size();
  p[0] = 0x45;
  // The length field holds 16 bits, and the largest packet built here, ipv4(65535 - 20), fills it
  // exactly.
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t src[] = {10, 0, 0, 2}, dst[] = {10, 0, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  for (std::size_t i = 0; i < payload; ++i) p[20 + i] = static_cast<std::uint8_t>(tag + i);
  return p;
}

// Minimal IPv6 packet: a 40-byte header with version 6, payload length (header excluded)
// big-endian in bytes 4-5, next header 17 and hop limit 64. Source bytes 8-23 and destination
// bytes 24-39 follow a fixed pattern, and the payload stays zero.
// TunnelPacketsCarryTheirSourceAddress compares bytes 8-23 with source_address().
Packet ipv6(std::size_t payload) {
  Packet p(40 + payload);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = 17;
  p[7] = 64;
  for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<std::uint8_t>(0xfd + i);
  for (int i = 0; i < 16; ++i) p[24 + i] = static_cast<std::uint8_t>(0x20 + i);
  return p;
}

// Reads the first four bytes as the message type. A datagram shorter than four bytes yields 0, so
// a type check fails instead of reading past the end.
std::uint32_t type_of(const Packet& d) { return d.size() >= 4 ? handshake::load32(d.data()) : 0; }
// Reads a 32-bit index field. At offset 4 an initiation carries its sender index and a data
// message its receiver index. At offset 8 a response echoes the initiation's sender index (checked
// in HandshakeAndTransportInBothRoles).
std::uint32_t index_at(const Packet& d, std::size_t at) { return handshake::load32(d.data() + at); }
// Copies r.data into an owned Packet, so the bytes survive when the buffer behind the call is
// reused.
Packet bytes(const Result& r) { return Packet(r.data.begin(), r.data.end()); }

// What one datagram produced: the kind and error of the first decapsulate result, plus every
// datagram and tunnel packet it released.
struct Delivery {
  Kind kind = Kind::Done;
  std::optional<Error> error;
  std::vector<Packet> replies;  // the reply and everything flushed after it
  std::vector<Packet> tunnel;
};

// Hands a datagram to a peer the way the data path does: a datagram to send
// back, or a packet for the tunnel, is followed by flush calls until they
// yield nothing more.
Delivery deliver(Peer& p, const Packet& datagram) {
  // Both buffers exceed the largest encapsulated packet these tests build (an IPv4 packet of 65020
  // bytes plus header, tag and padding), so buffer size is never what fails here.
  Packet out(70000), flush(70000);
  Delivery d;
  Result r = p.decapsulate(datagram, out);
  d.kind = r.kind;
  if (r.is_error()) d.error = r.error;
  if (r.to_tunnel()) d.tunnel.push_back(bytes(r));
  if (r.to_network()) d.replies.push_back(bytes(r));
  // Flushing happens only after a result that produced something. A Done or error result ends the
  // delivery at once.
  if (r.to_network() || r.to_tunnel()) {
    for (;;) {
      // An empty datagram asks for the next pending output. The loop stops at the first result not
      // bound for the network. After a handshake response this releases each queued packet in turn
      // (three in PacketsQueuedBeforeTheSessionAreFlushedInOrder).
      Result f = p.decapsulate({}, flush);
      if (!f.to_network()) break;
      d.replies.push_back(bytes(f));
    }
  }
  return d;
}

// Copy of one update_timers result. error is read only when kind is Err.
struct Tick {
  Kind kind;
  Packet data;
  Error error;
};

// One timer pass at the current fake time. Tests call it right after advance to see whether a
// threshold has just fired.
Tick tick(Peer& p) {
  Packet out(70000);
  Result r = p.update_timers(out);
  return {r.kind, bytes(r), r.error};
}

// Collects what a run delivered, in arrival order per side, plus the errors of every delivery on
// either side.
struct Traffic {
  std::vector<Packet> at_a, at_b;  // packets that reached each side's tunnel
  std::vector<Error> errors;
};

// Delivers datagrams both ways, and the replies they cause, until both are quiet.
Traffic run(Peer& a, Peer& b, std::deque<Packet> to_b, std::deque<Packet> to_a = {}) {
  Traffic t;
  // Delivers the oldest datagram in `in` to p. Any replies are appended to the queue heading the
  // other way, so an initiation leads to a response and then a keepalive without the test driving
  // each step.
  auto step = [&](Peer& p, std::deque<Packet>& in, std::deque<Packet>& back, std::vector<Packet>& tunnel) {
    if (in.empty()) return;
    Delivery d = deliver(p, in.front());
    in.pop_front();
    if (d.error) t.errors.push_back(*d.error);
    for (auto& r : d.replies) back.push_back(r);
    for (auto& x : d.tunnel) tunnel.push_back(x);
  };
  // Each round gives b one datagram, then a one, and ends when both queues are empty. Within one
  // direction, packets arrive in queue order; the two directions interleave one for one.
  while (!to_b.empty() || !to_a.empty()) {
    // b goes first because a test usually seeds to_b with a's initiation, which must reach b
    // before anything comes back.
    step(b, to_b, to_a, t.at_b);
    step(a, to_a, to_b, t.at_a);
  }
  return t;
}

// Each test gets its own fake clock. Keys come from seeds 1 and 2, and config(own, other) gives a
// peer its own private key and the other side's public key.
class PeerTest : public ::testing::Test {
 protected:
  FakeClock clock;
  Key a_key = key(1);
  Key b_key = key(2);

  // Sets only the two keys and leaves every other field at its default. Tests change mtu,
  // persistent_keepalive, rate_limiter, preshared_key or index on the returned copy.
  PeerConfig config(const Key& own, const Key& other) {
    PeerConfig c;
    c.private_key = own;
    c.peer_public_key = Peer::public_key(other);
    return c;
  }
  // Throws if creation fails, so a broken setup aborts the test with the error's name instead of
  // dereferencing an empty result.
  Peer create(PeerConfig c) {
    auto p = Peer::create(std::move(c), &clock);
    if (!p) throw std::runtime_error("create failed: " + std::string(to_string(p.error())));
    return std::move(*p);
  }
  Peer make_a() { return create(config(a_key, b_key)); }
  Peer make_b() { return create(config(b_key, a_key)); }

  // 200 bytes hold an initiation, while 100 do not (SmallBuffersFailWithoutLosingState). Without
  // force, a second call soon after the first returns Done, so callers that need a new message
  // right away pass true.
  Packet initiation(Peer& p, bool force = false) {
    Packet out(200);
    Result r = p.format_handshake_initiation(out, force);
    EXPECT_TRUE(r.to_network());
    return bytes(r);
  }

  // Runs a full handshake: a's initiation, b's response and a's confirming keepalive. Only a's
  // handshake time is checked, because b records its own once the keepalive arrives. ASSERT
  // failures end only this helper, and the calling test carries on.
  void establish(Peer& a, Peer& b) {
    Traffic t = run(a, b, {initiation(a)});
    ASSERT_TRUE(t.errors.empty()) << to_string(t.errors.front());
    ASSERT_TRUE(a.stats().time_since_last_handshake);
  }

  // Needs an established session: before one exists, encapsulate returns an initiation or Done and
  // these expectations fail. The packet is returned even then.
  Packet send(Peer& p, const Packet& ip) {
    Packet out(70000);
    Result r = p.encapsulate(ip, out);
    EXPECT_EQ(r.kind, Kind::WriteToNetwork);
    EXPECT_EQ(type_of(bytes(r)), handshake::kTypeData);
    return bytes(r);
  }

  // `ip` sent by `from` arrives intact at `to`.
  void expect_transport(Peer& from, Peer& to, const Packet& ip) {
    // Goes through deliver, so any output the arrival releases is flushed as well. Exactly one
    // tunnel packet must come out, byte-equal to what was sent.
    Delivery d = deliver(to, send(from, ip));
    ASSERT_FALSE(d.error) << to_string(*d.error);
    ASSERT_EQ(d.tunnel.size(), 1u);
    EXPECT_EQ(d.tunnel[0], ip);
  }
};

TEST_F(PeerTest, HandshakeAndTransportInBothRoles) {
  // Both roles use the same two configs, showing either side can start the handshake.
  for (bool a_initiates : {true, false}) {
    SCOPED_TRACE(a_initiates ? "a initiates" : "b initiates");
    Peer a = make_a(), b = make_b();
    Peer& initiator = a_initiates ? a : b;
    Peer& responder = a_initiates ? b : a;

    const Packet init = initiation(initiator);
    ASSERT_EQ(init.size(), kInitiationSize);
    // The type is stored little-endian as a 32-bit word: 1 in the first byte and zeros in the
    // three reserved bytes.
    EXPECT_EQ((Packet{init.begin(), init.begin() + 4}), (Packet{1, 0, 0, 0}));

    Delivery response = deliver(responder, init);
    ASSERT_EQ(response.replies.size(), 1u);
    ASSERT_EQ(response.replies[0].size(), kResponseSize);
    EXPECT_EQ(type_of(response.replies[0]), handshake::kTypeResponse);
    EXPECT_EQ(index_at(response.replies[0], 8), index_at(init, 4));

    // The initiator confirms the session with a keepalive at once.
    Delivery confirm = deliver(initiator, response.replies[0]);
    ASSERT_EQ(confirm.replies.size(), 1u);
    // 32 bytes is an empty data message: a 16-byte header (type, receiver index, 64-bit counter at
    // offset 8) plus a 16-byte tag.
    EXPECT_EQ(confirm.replies[0].size(), 32u);
    // The keepalive is addressed to the index the responder chose in its response.
    EXPECT_EQ(index_at(confirm.replies[0], 4), index_at(response.replies[0], 4));
    Delivery keepalive = deliver(responder, confirm.replies[0]);
    // A keepalive is consumed with nothing for the tunnel and nothing to send back.
    EXPECT_EQ(keepalive.kind, Kind::Done);
    EXPECT_TRUE(keepalive.tunnel.empty());

    // Sizes run from a one-byte payload to 65000, well above any MTU, in both directions on one
    // session.
    for (std::size_t size : {1u, 20u, 100u, 1380u, 9000u, 65000u}) {
      expect_transport(a, b, ipv4(size, static_cast<std::uint8_t>(size)));
      expect_transport(b, a, ipv4(size, static_cast<std::uint8_t>(size + 1)));
    }
    // A 21-byte IPv4 packet is padded to 32 bytes, and 32 bytes of header and tag are added, so 64
    // bytes go on the wire.
    EXPECT_EQ(send(a, ipv4(1)).size(), encapsulated_size(21));  // padded to 32
    // Reads 0 because the clock has not moved since the handshake. After advancing 3 s, b also
    // reads 3 s, so both sides count from the same moment.
    EXPECT_EQ(a.stats().time_since_last_handshake, 0ns);
    clock.advance(3s);
    EXPECT_EQ(b.stats().time_since_last_handshake, 3s);
  }
}

TEST_F(PeerTest, CountersCountWhatWasSentAndAccepted) {
  Peer a = make_a(), b = make_b();
  EXPECT_FALSE(a.stats().time_since_last_handshake);
  establish(a, b);
  expect_transport(a, b, ipv4(100));
  expect_transport(b, a, ipv4(1000));
  EXPECT_EQ(a.stats().tx_bytes, b.stats().rx_bytes);
  EXPECT_EQ(b.stats().tx_bytes, a.stats().rx_bytes);
  // a's bytes are the initiation, the 32-byte confirming keepalive and one 120-byte packet after
  // encapsulation. Handshake messages count toward the totals, and a's tx matches b's rx exactly.
  EXPECT_EQ(a.stats().tx_bytes, kInitiationSize + 32 + encapsulated_size(120));
}

TEST_F(PeerTest, PaddingStopsAtTheMtu) {
  PeerConfig c = config(a_key, b_key);
  c.mtu = 1420;
  Peer a = create(c), b = make_b();
  establish(a, b);
  // Padding rounds the plaintext up to a multiple of 16 but never past the MTU. 1400 becomes 1408,
  // giving 1440 on the wire. 1410 and 1419 would round to 1424, which the 1420 MTU caps, giving
  // 1452. 1420 already sits at the MTU. 1500 exceeds it and goes out unpadded as 1532.
  for (auto [size, wire] : {std::pair{1400u, 1440u}, {1410u, 1452u}, {1419u, 1452u}, {1420u, 1452u}, {1500u, 1532u}}) {
    const Packet ip = ipv4(size - 20);
    const Packet d = send(a, ip);
    EXPECT_EQ(d.size(), wire) << size;
    Delivery r = deliver(b, d);
    ASSERT_EQ(r.tunnel.size(), 1u) << size;
    EXPECT_EQ(r.tunnel[0], ip);
  }
  EXPECT_EQ(send(a, {}).size(), 32u);  // keepalives stay empty
}

TEST_F(PeerTest, TunnelPacketsCarryTheirSourceAddress) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  Packet out(70000);
  // 33 bytes of payload make a 73-byte IPv6 packet, padded to 80 on the wire. The 73 returned
  // shows the padding is cut by the packet's own length field.
  Result r = b.decapsulate(send(a, ipv6(33)), out);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV6);
  EXPECT_EQ(r.data.size(), 73u);  // padding removed
  const Packet v6 = ipv6(33);
  EXPECT_TRUE(std::ranges::equal(r.source_address(), std::span(v6).subspan(8, 16)));
  r = b.decapsulate(send(a, ipv4(1)), out);
  ASSERT_EQ(r.kind, Kind::WriteToTunnelV4);
  EXPECT_EQ(r.data.size(), 21u);
  // For IPv4 the source address is header bytes 12-15, here 10.0.0.2.
  EXPECT_EQ((Packet{r.source_address().begin(), r.source_address().end()}), (Packet{10, 0, 0, 2}));
}

TEST_F(PeerTest, PacketsQueuedBeforeTheSessionAreFlushedInOrder) {
  Peer a = make_a(), b = make_b();
  Packet out(70000);
  const Packet p1 = ipv4(10, 1), p2 = ipv4(20, 2), p3 = ipv4(30, 3);
  // With no session, the first packet starts a handshake and waits in the queue. It is still
  // delivered later, as p1.
  Result r = a.encapsulate(p1, out);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  const Packet init = bytes(r);
  EXPECT_EQ(type_of(init), handshake::kTypeInitiation);
  EXPECT_EQ(a.encapsulate(p2, out).kind, Kind::Done);  // handshake already under way
  EXPECT_EQ(a.encapsulate(p3, out).kind, Kind::Done);

  Delivery response = deliver(b, init);
  ASSERT_EQ(response.replies.size(), 1u);
  Delivery flushed = deliver(a, response.replies[0]);
  // Three replies, not four: the queued packets confirm the session themselves, so no separate
  // keepalive is added.
  ASSERT_EQ(flushed.replies.size(), 3u);
  Traffic t = run(a, b, {flushed.replies.begin(), flushed.replies.end()});
  EXPECT_TRUE(t.errors.empty());
  // The packets reach b in the order they were queued.
  EXPECT_EQ(t.at_b, (std::vector<Packet>{p1, p2, p3}));
}

TEST_F(PeerTest, QueueIsBounded) {
  Peer a = make_a();
  Packet out(70000);
  // The first packet is queued along with the initiation it triggers, so counting starts at 1.
  ASSERT_EQ(a.encapsulate(ipv4(10), out).kind, Kind::WriteToNetwork);
  int queued = 1;
  // Every Done is one more packet queued. The first refusal is QueueFull, and the test pins the
  // bound only to between 64 and 1024.
  Result r;
  while ((r = a.encapsulate(ipv4(10), out)).kind == Kind::Done) ++queued;
  EXPECT_EQ(r.kind, Kind::Err);
  EXPECT_EQ(r.error, Error::QueueFull);
  EXPECT_GE(queued, 64);
  EXPECT_LE(queued, 1024);
}

TEST_F(PeerTest, KeepaliveAfterReceivingDataWithoutAnswering) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  expect_transport(a, b, ipv4(50));
  // b received data at time 0 and sent nothing back. At 9.9 s nothing is due; at 10.1 s a 32-byte
  // keepalive goes out, and a third tick shows it is sent only once.
  clock.advance(9900ms);
  EXPECT_EQ(tick(b).kind, Kind::Done);
  clock.advance(200ms);
  Tick k = tick(b);
  ASSERT_EQ(k.kind, Kind::WriteToNetwork);
  EXPECT_EQ(k.data.size(), 32u);
  EXPECT_EQ(tick(b).kind, Kind::Done);  // once
  Delivery d = deliver(a, k.data);
  EXPECT_EQ(d.kind, Kind::Done);  // consumed silently
  EXPECT_TRUE(d.tunnel.empty());
  // Having heard back, a does not start a new handshake at 15 s.
  clock.advance(6s);
  EXPECT_EQ(tick(a).kind, Kind::Done);
}

TEST_F(PeerTest, NewHandshakeWhenSentDataGoesUnanswered) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  // a sent data and never hears back. At 14.9 s nothing fires; at 15.1 s the timers start a fresh
  // handshake.
  send(a, ipv4(50));  // lost
  clock.advance(14900ms);
  EXPECT_EQ(tick(a).kind, Kind::Done);
  clock.advance(200ms);
  Tick t = tick(a);
  ASSERT_EQ(t.kind, Kind::WriteToNetwork);
  EXPECT_EQ(type_of(t.data), handshake::kTypeInitiation);
}

TEST_F(PeerTest, RekeyAfterRekeyAfterTimeLosesNothingInFlight) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  // 121 s puts the session past the age at which the initiator wants new keys.
  clock.advance(121s);

  const Packet a1 = ipv4(11, 1), a2 = ipv4(12, 2), a3 = ipv4(13, 3);
  const Packet b1 = ipv4(21, 4), b2 = ipv4(22, 5), b3 = ipv4(23, 6);
  const Packet on_old_a1 = send(a, a1);  // an initiator's send on an old session asks for a rekey
  // The send itself still goes out on the old session; the rekey initiation comes from the next
  // timer tick.
  Tick init = tick(a);
  ASSERT_EQ(init.kind, Kind::WriteToNetwork);
  ASSERT_EQ(type_of(init.data), handshake::kTypeInitiation);
  // While the handshake is in flight, both sides keep encrypting on the old session.
  const Packet on_old_a2 = send(a, a2);
  const Packet on_old_b1 = send(b, b1);
  Delivery response = deliver(b, init.data);
  ASSERT_EQ(response.replies.size(), 1u);
  const Packet on_old_b2 = send(b, b2);  // b keeps the old session until a uses the new one
  // Same receiver index, so b still uses the old session even though it has answered the new
  // handshake.
  EXPECT_EQ(index_at(on_old_b2, 4), index_at(on_old_b1, 4));
  Delivery confirm = deliver(a, response.replies[0]);
  ASSERT_EQ(confirm.replies.size(), 1u);
  const Packet on_new_a3 = send(a, a3);
  // After the response, a sends on the new session, which carries a different index.
  EXPECT_NE(index_at(on_new_a3, 4), index_at(on_old_a1, 4));

  // Everything arrives, late and out of order.
  Traffic t = run(a, b, {on_new_a3, confirm.replies[0], on_old_a1, on_old_a2}, {on_old_b1, on_old_b2});
  EXPECT_TRUE(t.errors.empty());
  EXPECT_EQ(t.at_b, (std::vector<Packet>{a3, a1, a2}));
  EXPECT_EQ(t.at_a, (std::vector<Packet>{b1, b2}));
  // Having received on the new session, b now sends on it too.
  const Packet on_new_b3 = send(b, b3);
  EXPECT_NE(index_at(on_new_b3, 4), index_at(on_old_b1, 4));
  expect_transport(b, a, b3);
  // The new session is young, so the timers start no further handshake, and the handshake clock
  // has restarted.
  EXPECT_EQ(tick(a).kind, Kind::Done);  // no second rekey
  EXPECT_EQ(a.stats().time_since_last_handshake, 0ns);
}

TEST_F(PeerTest, OnlyTheInitiatorRekeysByAge) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  // b sends on a session older than 121 s, but its timers stay quiet: b answered this handshake
  // and did not start it.
  clock.advance(121s);
  expect_transport(b, a, ipv4(10));
  EXPECT_EQ(tick(b).kind, Kind::Done);
  // Receiving on a session this old makes its initiator rekey.
  clock.advance(45s);
  expect_transport(b, a, ipv4(10));
  Tick t = tick(a);
  ASSERT_EQ(t.kind, Kind::WriteToNetwork);
  EXPECT_EQ(type_of(t.data), handshake::kTypeInitiation);
}

TEST_F(PeerTest, SessionExpiresAfterRejectAfterTime) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  // Sent at 179 s and received at 180 s, the packet is refused as expired, so the session's limit
  // falls within that second.
  clock.advance(179s);
  const Packet late = send(a, ipv4(10));
  clock.advance(1s);
  Delivery d = deliver(b, late);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(*d.error, Error::ConnectionExpired);
  // Nothing to send with any more: the packet waits for a new handshake.
  Packet out(70000);
  Result r = a.encapsulate(ipv4(10), out);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  EXPECT_EQ(type_of(bytes(r)), handshake::kTypeInitiation);
  // The expired keys are dropped by the timers.
  tick(b);
  d = deliver(b, late);
  EXPECT_EQ(*d.error, Error::WrongIndex);
}

TEST_F(PeerTest, InitiationRetransmittedAfterRekeyTimeout) {
  Peer a = make_a();
  const Packet first = initiation(a);
  Packet out(200);
  // An unforced initiation right after the first returns Done.
  EXPECT_EQ(a.format_handshake_initiation(out, false).kind, Kind::Done);  // too soon
  clock.advance(4900ms);
  // 4.9 s after the first attempt, no retry yet.
  EXPECT_EQ(tick(a).kind, Kind::Done);
  clock.advance(434ms);  // 5 s plus the largest jitter
  Tick again = tick(a);
  ASSERT_EQ(again.kind, Kind::WriteToNetwork);
  ASSERT_EQ(type_of(again.data), handshake::kTypeInitiation);
  // The retry is a new message: a new sender index, and bytes 8-39, the ephemeral public key,
  // differ from the first attempt.
  EXPECT_NE(index_at(again.data, 4), index_at(first, 4));
  EXPECT_FALSE(std::equal(first.begin() + 8, first.begin() + 40, again.data.begin() + 8));  // new ephemeral
  // Forcing does not wait.
  const Packet forced = initiation(a, true);
  // A forced initiation goes out at once and again uses a new index.
  EXPECT_NE(index_at(forced, 4), index_at(again.data, 4));
}

// Ephemeral keys are made ahead of use (at creation, and on a tick once the
// session nears its rekey); none may serve two messages, in either role.
TEST_F(PeerTest, EveryHandshakeMessageHasAFreshEphemeralKey) {
  Peer a = make_a(), b = make_b();
  std::set<Packet> ephemerals;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Packet init = initiation(a, true);
    Delivery response = deliver(b, init);
    ASSERT_EQ(response.replies.size(), 1u);
    // Initiations carry their ephemeral key at bytes 8-39, responses at bytes 12-43. Three rounds
    // give six keys, and the set keeps only distinct ones.
    ephemerals.emplace(init.begin() + 8, init.begin() + 40);
    ephemerals.emplace(response.replies[0].begin() + 12, response.replies[0].begin() + 44);
    Delivery confirm = deliver(a, response.replies[0]);
    ASSERT_EQ(confirm.replies.size(), 1u);
    EXPECT_EQ(deliver(b, confirm.replies[0]).kind, Kind::Done);
    expect_transport(a, b, ipv4(100, 7));
    clock.advance(round == 0 ? 1s : 110s);  // young session: nothing made ahead; near its rekey: made now
    (void)tick(a);
    (void)tick(b);
  }
  // Six distinct keys: no message reused one, whichever side sent it and whether it was made at
  // creation or on a tick.
  EXPECT_EQ(ephemerals.size(), 6u);
}

TEST_F(PeerTest, GivesUpAfterRekeyAttemptTimeAndDropsTheQueue) {
  Peer a = make_a(), b = make_b();
  Packet out(70000);
  ASSERT_EQ(a.encapsulate(ipv4(10), out).kind, Kind::WriteToNetwork);
  int retries = 0;
  std::chrono::nanoseconds gave_up{};
  // Ticks every 100 ms for up to 120 s, counting retried initiations until the timers give up with
  // ConnectionExpired.
  for (auto elapsed = 0ms; elapsed < 120s; elapsed += 100ms) {
    clock.advance(100ms);
    Tick t = tick(a);
    if (t.kind == Kind::WriteToNetwork) {
      EXPECT_EQ(type_of(t.data), handshake::kTypeInitiation);
      ++retries;
    }
    if (t.kind == Kind::Err) {
      EXPECT_EQ(t.error, Error::ConnectionExpired);
      gave_up = elapsed + 100ms;
      break;
    }
  }
  // Retries stop between 90 s and 95.5 s after the first attempt, and 15 to 18 retries are made
  // along the way.
  EXPECT_GE(gave_up, 90s);
  EXPECT_LE(gave_up, 95500ms);
  EXPECT_GE(retries, 15);
  EXPECT_LE(retries, 18);
  // After giving up, 100 further seconds of ticks produce neither retries nor errors.
  for (int i = 0; i < 100; ++i) {
    clock.advance(1s);
    EXPECT_EQ(tick(a).kind, Kind::Done);
  }
  // A later handshake has nothing queued to flush: only the keepalive.
  Delivery response = deliver(b, initiation(a));
  Delivery confirm = deliver(a, response.replies.at(0));
  ASSERT_EQ(confirm.replies.size(), 1u);
  // Only the 32-byte keepalive comes back: the packet queued before the attempts failed was
  // dropped with them.
  EXPECT_EQ(confirm.replies[0].size(), 32u);
}

TEST_F(PeerTest, PersistentKeepalive) {
  PeerConfig c = config(a_key, b_key);
  c.persistent_keepalive = 25;
  Peer a = create(c), b = make_b();
  // With no session, the keepalive interval reaches out with a handshake.
  Tick first = tick(a);
  ASSERT_EQ(first.kind, Kind::WriteToNetwork);
  ASSERT_EQ(type_of(first.data), handshake::kTypeInitiation);
  // Completes the handshake this tick started, so the rounds below run on an established session.
  Traffic t = run(a, b, {first.data});
  ASSERT_TRUE(t.errors.empty());
  for (int round = 0; round < 3; ++round) {
    // At 24.9 s since the last send, nothing; at 25 s, a 32-byte keepalive.
    clock.advance(24900ms);
    EXPECT_EQ(tick(a).kind, Kind::Done);
    EXPECT_EQ(tick(b).kind, Kind::Done);  // b has none configured
    clock.advance(100ms);
    Tick k = tick(a);
    ASSERT_EQ(k.kind, Kind::WriteToNetwork);
    EXPECT_EQ(k.data.size(), 32u);
    EXPECT_EQ(deliver(b, k.data).kind, Kind::Done);
    if (round == 1) {  // a keepalive on an old session rekeys it
      // At 150 s the session is past 121 s. The first tick returns the keepalive now due, and the
      // next one the rekey initiation: each tick yields one output.
      clock.advance(100s);
      Tick r = tick(a);
      ASSERT_EQ(r.data.size(), 32u);
      EXPECT_EQ(deliver(b, r.data).kind, Kind::Done);
      r = tick(a);
      ASSERT_EQ(type_of(r.data), handshake::kTypeInitiation);
      ASSERT_TRUE(run(a, b, {r.data}).errors.empty());
    }
  }
}

TEST_F(PeerTest, ReplayWindowAcceptsReorderingAndRejectsDuplicatesAndOld) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  std::vector<Packet> sent;
  // Counters 0 to 2999, in order, all on one session.
  for (int i = 0; i < 3000; ++i) sent.push_back(send(a, ipv4(8, static_cast<std::uint8_t>(i))));
  auto accepted = [&](const Packet& d) {
    Delivery r = deliver(b, d);
    return !r.error && r.tunnel.size() == 1;
  };
  // A delivery without an error maps to InvalidKey, which decapsulate is not expected to return
  // here, so a comparison with a real error fails.
  auto error_of = [&](const Packet& d) { return deliver(b, d).error.value_or(Error::InvalidKey); };

  // Accepting the newest first makes every later probe a look backwards.
  EXPECT_TRUE(accepted(sent[2999]));
  EXPECT_EQ(error_of(sent[2999]), Error::InvalidCounter);
  // Counter 899 lies 2100 behind the newest and is still accepted.
  EXPECT_TRUE(accepted(sent[2999 - 2100]));  // more than 2048 behind
  EXPECT_TRUE(accepted(sent[5]));
  EXPECT_EQ(error_of(sent[5]), Error::InvalidCounter);
  // Eleven counters accepted newest first; each is then refused as a duplicate.
  for (int i = 2010; i >= 2000; --i) EXPECT_TRUE(accepted(sent[i]));
  for (int i = 2000; i <= 2010; ++i) EXPECT_EQ(error_of(sent[i]), Error::InvalidCounter);

  // A forged packet claiming a far-ahead counter does not move the window.
  Packet forged = sent[6];
  handshake::store64(forged.data() + 8, 1'000'000);
  // The counter is authenticated, so changing it fails the tag check before it can reach the
  // window.
  EXPECT_EQ(error_of(forged), Error::InvalidAeadTag);
  // Counter 6 is still accepted, so the forged counter did not move the window ahead.
  EXPECT_TRUE(accepted(sent[6]));

  // Far behind the newest counter is too old even if never seen.
  for (int i = 0; i < 9000; ++i) sent.push_back(send(a, ipv4(8)));
  // The newest counter is now 11999.
  EXPECT_TRUE(accepted(sent.back()));
  // Counter 100, 11899 behind and never seen, is refused as too old.
  EXPECT_EQ(error_of(sent[100]), Error::InvalidCounter);
  // Counter 4000, 7999 behind, is still accepted.
  EXPECT_TRUE(accepted(sent[sent.size() - 8000]));
}

TEST(ReplayWindow, Table) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> marked;
    std::uint64_t probe;
    bool accepted;
  };
  // Worked cases: after w - 1, counter 0 is w - 1 behind and accepted; after w, it is w behind and
  // refused. After 100000, counter 99936 is 64 behind and accepted even though 5 was marked long
  // ago. The word-boundary cases mark counters on either side of 64 and 128. The limit itself is
  // refused, and one below it accepted.
  const std::uint64_t w = ReplayWindow::kWindow;
  const std::vector<Case> cases = {
      {"first counter zero", {}, 0, true},
      {"duplicate", {0, 1, 2}, 1, false},
      {"gap filled later", {0, 2}, 1, true},
      {"oldest counter inside the window", {w - 1}, 0, true},
      {"just outside the window", {w}, 0, false},
      {"big jump clears old bits", {5, 100'000}, 100'000 - 64, true},
      {"word boundary", {63, 64, 127, 128}, 65, true},
      {"word boundary duplicate", {63, 64, 127, 128}, 128, false},
      {"limit", {}, ReplayWindow::kRejectAfterMessages, false},
      {"just under the limit", {}, ReplayWindow::kRejectAfterMessages - 1, true},
  };
  for (const auto& c : cases) {
    ReplayWindow window;
    // Every marked counter must be accepted on its way in, or the case is built wrongly.
    for (auto m : c.marked) ASSERT_TRUE(window.mark(m)) << c.name;
    // check gives the verdict without changing state, so the following mark must give the same
    // one.
    EXPECT_EQ(window.check(c.probe), c.accepted) << c.name;
    EXPECT_EQ(window.mark(c.probe), c.accepted) << c.name;
    // After mark, the probe is refused in every case: as a duplicate if it was accepted, and still
    // refused if it was not.
    EXPECT_FALSE(window.check(c.probe)) << c.name;
  }
}

TEST_F(PeerTest, CookieReplyUnderLoadThenMac2IsAccepted) {
  PeerConfig c = config(b_key, a_key);
  c.rate_limiter = std::make_shared<RateLimiter>(0);  // always under load
  Peer a = make_a(), b = create(c);

  const Packet first = initiation(a);
  EXPECT_TRUE(std::all_of(first.end() - 16, first.end(), [](auto x) { return x == 0; }));  // no mac2 yet
  Delivery cookie = deliver(b, first);
  ASSERT_EQ(cookie.replies.size(), 1u);
  ASSERT_EQ(cookie.replies[0].size(), kCookieReplySize);
  EXPECT_EQ(type_of(cookie.replies[0]), handshake::kTypeCookieReply);
  // The cookie reply is addressed to the initiation's sender index.
  EXPECT_EQ(index_at(cookie.replies[0], 4), index_at(first, 4));
  EXPECT_FALSE(b.stats().time_since_last_handshake);  // no work done
  // Storing the cookie produces nothing to send.
  EXPECT_EQ(deliver(a, cookie.replies[0]).kind, Kind::Done);
  EXPECT_EQ(deliver(a, cookie.replies[0]).error, Error::UnexpectedPacket);  // once

  // The retry carries mac2 and gets through.
  clock.advance(5400ms);
  Tick retry = tick(a);
  ASSERT_EQ(type_of(retry.data), handshake::kTypeInitiation);
  // The retry's last 16 bytes, mac2, are now set from the stored cookie.
  EXPECT_FALSE(std::all_of(retry.data.end() - 16, retry.data.end(), [](auto x) { return x == 0; }));
  Delivery response = deliver(b, retry.data);
  ASSERT_EQ(response.replies.size(), 1u);
  EXPECT_EQ(type_of(response.replies[0]), handshake::kTypeResponse);
  // Starts by delivering the response to a; the keepalive a sends then confirms the session at b.
  ASSERT_TRUE(run(a, b, {}, {response.replies[0]}).errors.empty());
  expect_transport(a, b, ipv4(10));
  expect_transport(b, a, ipv4(10));

  // The cookie goes stale after two minutes: mac2 is left out again.
  clock.advance(121s);
  const Packet stale = initiation(a, true);
  EXPECT_TRUE(std::all_of(stale.end() - 16, stale.end(), [](auto x) { return x == 0; }));
}

TEST_F(PeerTest, RateLimiterCountsHandshakesPerSecond) {
  PeerConfig c = config(b_key, a_key);
  c.rate_limiter = std::make_shared<RateLimiter>(2);
  Peer a = make_a(), b = create(c);
  // Each initiation is forced so a sends a new one every time. Two within 2 ms are answered, the
  // third gets a cookie reply, and one second later responses resume.
  EXPECT_EQ(type_of(deliver(b, initiation(a, true)).replies.at(0)), handshake::kTypeResponse);
  clock.advance(1ms);
  EXPECT_EQ(type_of(deliver(b, initiation(a, true)).replies.at(0)), handshake::kTypeResponse);
  clock.advance(1ms);
  EXPECT_EQ(type_of(deliver(b, initiation(a, true)).replies.at(0)), handshake::kTypeCookieReply);
  clock.advance(1s);
  EXPECT_EQ(type_of(deliver(b, initiation(a, true)).replies.at(0)), handshake::kTypeResponse);
}

TEST_F(PeerTest, ResponderRejectsReplayedOrOlderInitiations) {
  Peer a = make_a(), b = make_b();
  const Packet older = initiation(a);
  clock.advance(1s);
  const Packet newer = initiation(a, true);
  EXPECT_EQ(deliver(b, newer).replies.size(), 1u);
  // The same initiation again carries a timestamp that is not newer, so it is refused.
  EXPECT_EQ(deliver(b, newer).error, Error::InvalidTimestamp);
  // older was made 1 s before newer, so once newer has been seen it is refused too.
  EXPECT_EQ(deliver(b, older).error, Error::InvalidTimestamp);

  // A restarted initiator whose wall clock is behind is refused until it catches up.
  Peer restarted = make_a();
  // Wall time is now 9 s behind the time newer was made, so the restarted peer's initiation looks
  // older and is refused.
  clock.wall -= 10s;
  EXPECT_EQ(deliver(b, initiation(restarted)).error, Error::InvalidTimestamp);
  // Net 2 s later than the clock before the rollback, so 3 s past newer's timestamp, and the
  // initiation is answered.
  clock.wall += 12s;
  EXPECT_EQ(deliver(b, initiation(restarted, true)).replies.size(), 1u);
}

TEST_F(PeerTest, PresharedKeyMustMatch) {
  const Key x = key(7), y = key(8);
  struct Case {
    std::optional<Key> a, b;
    bool works;
  };
  // Equal keys, different keys, and a key on only one side, each way round.
  for (const Case& c : {Case{x, x, true}, Case{x, y, false}, Case{x, std::nullopt, false},
                        Case{std::nullopt, x, false}}) {
    PeerConfig ca = config(a_key, b_key), cb = config(b_key, a_key);
    ca.preshared_key = c.a;
    cb.preshared_key = c.b;
    Peer a = create(ca), b = create(cb);
    Delivery response = deliver(b, initiation(a));
    ASSERT_EQ(response.replies.size(), 1u);  // the key is mixed in only from the response on
    Delivery d = deliver(a, response.replies[0]);
    if (c.works) {
      EXPECT_FALSE(d.error);
      EXPECT_TRUE(a.stats().time_since_last_handshake);
    } else {
      // A mismatch shows only when a opens b's response, as an authentication failure.
      EXPECT_EQ(d.error, Error::InvalidAeadTag);
      EXPECT_FALSE(a.stats().time_since_last_handshake);
      Packet out(70000);
      EXPECT_EQ(a.encapsulate(ipv4(10), out).kind, Kind::Done);  // still waiting for a session
    }
  }
}

TEST_F(PeerTest, InitiationFromAnotherKeyIsRejected) {
  Peer a = make_a();
  Peer b = create(config(b_key, key(3)));  // expects someone else
  // b was given key(3)'s public key, so an initiation from a is refused as from the wrong key.
  EXPECT_EQ(deliver(b, initiation(a)).error, Error::WrongKey);
  // Refusal does not count as a handshake.
  EXPECT_FALSE(b.stats().time_since_last_handshake);
}

TEST_F(PeerTest, ForgedResponseDoesNotReplaceTheSession) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  const Packet init = initiation(a, true);

  // Anyone can compute mac1 (it is keyed by a's public key), so a forgery gets
  // as far as the handshake itself.
  Packet forged(kResponseSize);
  handshake::store32(forged.data(), handshake::kTypeResponse);
  handshake::store32(forged.data() + 4, 0x1234);
  handshake::store32(forged.data() + 8, index_at(init, 4));
  const Key fake_ephemeral = Peer::public_key(key(9));
  std::copy(fake_ephemeral.begin(), fake_ephemeral.end(), forged.begin() + 12);
  // The mac1 key is the hash of a fixed label and a's public key, both known to anyone. A null
  // cookie writes no mac2.
  handshake::write_macs(forged, crypto::hash({std::span<const std::uint8_t>(
                                    reinterpret_cast<const std::uint8_t*>("mac1----"), 8),
                                Peer::public_key(a_key)}),
                        nullptr);
  // The forgery fails only at the handshake's own authentication.
  EXPECT_EQ(deliver(a, forged).error, Error::InvalidAeadTag);

  // The established session still works both ways after the forgery.
  expect_transport(a, b, ipv4(10));
  expect_transport(b, a, ipv4(10));
  // The genuine handshake still completes.
  Traffic t = run(a, b, {init});
  EXPECT_TRUE(t.errors.empty());
  expect_transport(a, b, ipv4(10));
}

TEST_F(PeerTest, SimultaneousInitiationsSettle) {
  Peer a = make_a(), b = make_b();
  // Each side's initiation crosses the other's, and both sessions come up with no errors.
  Traffic t = run(a, b, {initiation(a)}, {initiation(b)});
  EXPECT_TRUE(t.errors.empty());
  for (int i = 0; i < 5; ++i) {
    expect_transport(a, b, ipv4(10, static_cast<std::uint8_t>(i)));
    expect_transport(b, a, ipv4(10, static_cast<std::uint8_t>(i)));
  }
  clock.advance(1s);
  // A second later, the timers on both sides still run without error.
  EXPECT_NE(tick(a).kind, Kind::Err);
  EXPECT_NE(tick(b).kind, Kind::Err);
}

TEST_F(PeerTest, MalformedDatagramsAreDroppedWithoutSideEffects) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  const Packet data = send(a, ipv4(100));
  // A stranger's initiation aimed at b, so only the key check can refuse it.
  Peer stranger = create(config(key(5), b_key));
  const Packet init = initiation(stranger);  // a stranger: b's mac1 still verifies

  // Changes a copy and returns it, leaving data and init untouched for later cases.
  auto with = [](Packet p, const std::function<void(Packet&)>& change) {
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    Packet datagram;
    Error error;
  };
  // Sizes tell message types apart: a response must be 92 bytes and a cookie reply 64, so 91 and
  // 65 are refused before any other check. A counter at the limit is refused as InvalidCounter,
  // not InvalidAeadTag, so the limit is checked before the tag. Flipping a counter bit fails the
  // tag check.
  const std::vector<Case> cases = {
      {"three bytes", {1, 0, 0}, Error::InvalidMessage},
      {"unknown type", with(Packet(100), [](Packet& p) { p[0] = 5; }), Error::InvalidMessage},
      {"type zero", Packet(148), Error::InvalidMessage},
      {"reserved bytes set", with(data, [](Packet& p) { p[1] = 1; }), Error::InvalidMessage},
      {"initiation one byte short", Packet(init.begin(), init.end() - 1), Error::InvalidMessage},
      {"initiation one byte long", with(init, [](Packet& p) { p.push_back(0); }), Error::InvalidMessage},
      {"response of the wrong size", with(Packet(91), [](Packet& p) { p[0] = 2; }), Error::InvalidMessage},
      {"cookie reply of the wrong size", with(Packet(65), [](Packet& p) { p[0] = 3; }),
       Error::InvalidMessage},
      {"data shorter than header and tag", Packet(data.begin(), data.begin() + 31), Error::InvalidMessage},
      {"initiation with a bad mac1", with(init, [](Packet& p) { p[120] ^= 1; }), Error::InvalidMac},
      {"initiation altered under its mac1", with(init, [](Packet& p) { p[50] ^= 1; }), Error::InvalidMac},
      {"initiation from a stranger", init, Error::WrongKey},
      {"response nobody asked for", with(Packet(92), [](Packet& p) { p[0] = 2; }), Error::UnexpectedPacket},
      {"cookie reply for another index",
       with(Packet(64), [](Packet& p) { handshake::store32(p.data(), 3), handshake::store32(p.data() + 4, ~0u); }),
       Error::WrongIndex},
      {"data for an unknown index", with(data, [](Packet& p) { p[4] ^= 0xff; }), Error::WrongIndex},
      {"data with a flipped ciphertext bit", with(data, [](Packet& p) { p[40] ^= 1; }),
       Error::InvalidAeadTag},
      {"data with a flipped tag bit", with(data, [](Packet& p) { p.back() ^= 1; }), Error::InvalidAeadTag},
      {"data truncated by one byte", Packet(data.begin(), data.end() - 1), Error::InvalidAeadTag},
      {"data with another counter", with(data, [](Packet& p) { p[9] ^= 1; }), Error::InvalidAeadTag},
      {"data with a counter at the limit",
       with(data, [](Packet& p) { handshake::store64(p.data() + 8, ~std::uint64_t{0}); }), Error::InvalidCounter},
  };
  // The byte counters must not move for any refused datagram.
  const auto before = b.stats();
  for (const auto& c : cases) {
    Delivery d = deliver(b, c.datagram);
    ASSERT_TRUE(d.error) << c.name;
    EXPECT_EQ(*d.error, c.error) << c.name << ": " << to_string(*d.error);
    // A refused datagram releases nothing: no reply and no tunnel packet.
    EXPECT_TRUE(d.replies.empty() && d.tunnel.empty()) << c.name;
  }
  EXPECT_EQ(b.stats().rx_bytes, before.rx_bytes);
  EXPECT_EQ(b.stats().tx_bytes, before.tx_bytes);
  // The genuine packet, held back until now, is still accepted.
  Delivery d = deliver(b, data);
  EXPECT_EQ(d.tunnel.size(), 1u);
}

TEST_F(PeerTest, DecryptedPayloadMustBeAWellFormedIpPacket) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  auto with = [](Packet p, const std::function<void(Packet&)>& change) {
    change(p);
    return p;
  };
  // Each bad length goes past even the padded data. The IPv4 field reads 57 against 48 padded
  // bytes; the IPv6 packet claims 40 + 27 = 67 against 64.
  const std::vector<std::pair<std::string, Packet>> bad = {
      {"version 0", Packet(40)},
      {"version 5", with(ipv4(20), [](Packet& p) { p[0] = 0x55; })},
      {"IPv4 shorter than its header", Packet{0x45, 0, 0, 10, 0, 0, 0, 0, 0, 0}},  // 16 after padding
      {"IPv4 header length below 20", with(ipv4(20), [](Packet& p) { p[0] = 0x44; })},
      {"IPv4 length field beyond the data", with(ipv4(20), [](Packet& p) { p[3] += 17; })},
      {"IPv4 length field below its header", with(ipv4(20), [](Packet& p) { p[3] = 19; })},
      {"IPv6 shorter than its header", with(ipv6(0), [](Packet& p) { p.resize(17); })},  // 32 after padding
      {"IPv6 payload length beyond the data", with(ipv6(10), [](Packet& p) { p[5] = 27; })},
  };
  for (const auto& [name, payload] : bad) {
    Delivery d = deliver(b, send(a, payload));
    // These packets decrypt correctly and are refused only as IP packets.
    EXPECT_EQ(d.error, Error::InvalidPacket) << name;
    EXPECT_TRUE(d.tunnel.empty()) << name;
  }
  // A bare header with no payload is valid for either version.
  expect_transport(a, b, ipv4(0));
  expect_transport(a, b, ipv6(0));
}

TEST_F(PeerTest, SmallBuffersFailWithoutLosingState) {
  Peer a = make_a(), b = make_b();
  Packet tiny(100);
  // A failed initiation leaves the peer able to handshake right after.
  EXPECT_EQ(a.format_handshake_initiation(tiny, false).error, Error::DestinationBufferTooSmall);
  establish(a, b);
  const Packet ip = ipv4(200);
  // One byte short of the encapsulated size.
  Packet out(encapsulated_size(ip.size()) - 1);
  EXPECT_EQ(a.encapsulate(ip, out).error, Error::DestinationBufferTooSmall);
  const Packet d = send(a, ip);
  // The buffer holds only the IP packet's own size, which decapsulate refuses as too small.
  EXPECT_EQ(b.decapsulate(d, std::span(out).first(ip.size())).error, Error::DestinationBufferTooSmall);
  expect_transport(a, b, ip);  // counter 1
  Delivery late = deliver(b, d);  // counter 0 was not used up by the failed call
  ASSERT_EQ(late.tunnel.size(), 1u);
  EXPECT_EQ(late.tunnel[0], ip);
}

TEST_F(PeerTest, QueuedPacketThatCannotFitTheBufferIsDroppedNotStuck) {
  Peer a = make_a(), b = make_b();
  Packet large(70000), buffer(65536);  // the data path's buffers are 64 KiB
  const Packet huge = ipv4(65535 - 20), p1 = ipv4(10, 1), p2 = ipv4(20, 2);
  // huge encapsulates to more than 65536 bytes, so it can never fit buffer.
  ASSERT_GT(encapsulated_size(huge.size()), buffer.size());

  // Handed a buffer it can never fit, a packet is refused, not queued.
  Result refused = a.encapsulate(huge, buffer);
  EXPECT_EQ(refused.kind, Kind::Err);
  EXPECT_EQ(refused.error, Error::DestinationBufferTooSmall);

  // Queued from a larger buffer, it meets 64 KiB buffers once the session is up.
  Result r = a.encapsulate(huge, large);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  const Packet init = bytes(r);
  // p1 is queued behind huge.
  EXPECT_EQ(a.encapsulate(p1, buffer).kind, Kind::Done);
  Delivery response = deliver(b, init);
  ASSERT_EQ(response.replies.size(), 1u);
  // The first output with the 64 KiB buffer is already p1's data message: huge, which can never
  // fit, was dropped and did not block the queue.
  r = a.decapsulate(response.replies[0], buffer);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  Traffic t = run(a, b, {bytes(r)});
  EXPECT_TRUE(t.errors.empty());
  EXPECT_EQ(t.at_b, std::vector<Packet>{p1}) << "the packet behind the oversized one was sent";

  // Nothing is left to block later packets or the timers.
  r = a.encapsulate(p2, buffer);
  ASSERT_EQ(r.kind, Kind::WriteToNetwork);
  Delivery d = deliver(b, bytes(r));
  EXPECT_EQ(d.tunnel, std::vector<Packet>{p2});
  // Twenty seconds of timer passes with the small buffer raise no error.
  for (int i = 0; i < 20; ++i) {
    clock.advance(1s);
    EXPECT_NE(a.update_timers(buffer).kind, Kind::Err) << i;
  }
}

TEST_F(PeerTest, ResponderCountsAHandshakeOnlyOnceConfirmed) {
  for (bool by_data : {false, true}) {
    SCOPED_TRACE(by_data ? "confirmed by data" : "confirmed by a keepalive");
    Peer a = make_a(), b = make_b();
    const Packet init = initiation(a);
    Delivery response = deliver(b, init);
    ASSERT_EQ(response.replies.size(), 1u);
    // b records no handshake until the session is confirmed.
    EXPECT_FALSE(b.stats().time_since_last_handshake) << "answering an initiation proves nothing yet";
    clock.advance(2s);
    Delivery keepalive = deliver(a, response.replies[0]);
    ASSERT_EQ(keepalive.replies.size(), 1u);
    clock.advance(2s);
    EXPECT_FALSE(b.stats().time_since_last_handshake);
    // The session is confirmed either by a data packet on it or by the keepalive.
    Delivery confirm = by_data ? deliver(b, send(a, ipv4(10))) : deliver(b, keepalive.replies[0]);
    EXPECT_FALSE(confirm.error);
    // The handshake time counts from the confirmation at 4 s, not from the response at 0.
    EXPECT_EQ(b.stats().time_since_last_handshake, 0ns);
    clock.advance(3s);
    EXPECT_EQ(b.stats().time_since_last_handshake, 3s);
  }
  // A replayed initiation reaches a fresh process, which has no earlier
  // timestamp to refuse it by: it is answered, and nothing more.
  Peer a = make_a(), b = make_b();
  const Packet captured = initiation(a);
  ASSERT_TRUE(run(a, b, {captured}).errors.empty());
  Peer restarted = make_b();
  Delivery replayed = deliver(restarted, captured);
  ASSERT_EQ(replayed.replies.size(), 1u);
  // restarted answers the replayed initiation but records no handshake, since nothing confirms it.
  EXPECT_FALSE(restarted.stats().time_since_last_handshake);
}

TEST_F(PeerTest, SessionIndicesCarryThePeerIndex) {
  PeerConfig c = config(a_key, b_key);
  c.index = 0x123456;
  Peer a = create(c);
  const Packet init = initiation(a);
  // The upper 24 bits of the sender index equal the configured index.
  EXPECT_EQ(index_at(init, 4) >> 8, 0x123456u);
}

TEST_F(PeerTest, CreateRejectsKeysWithoutASharedSecret) {
  PeerConfig c;
  c.private_key = a_key;
  c.peer_public_key = Key{};  // a low-order point
  auto p = Peer::create(c, &clock);
  // Creation fails with InvalidKey instead of returning a peer.
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), Error::InvalidKey);
}

TEST_F(PeerTest, AllKeysErasedAfterThreeTimesRejectAfterTime) {
  Peer a = make_a(), b = make_b();
  establish(a, b);
  const Packet old = send(a, ipv4(10));
  // 600 s of one-second ticks on both sides, with no traffic.
  for (int i = 0; i < 600; ++i) {
    clock.advance(1s);
    tick(a);
    tick(b);
  }
  // The keys are gone, so the old packet's index is unknown.
  EXPECT_EQ(deliver(b, old).error, Error::WrongIndex);
  // The handshake time still reads from the last handshake even after the keys are erased.
  EXPECT_EQ(b.stats().time_since_last_handshake, 600s);
  // And a fresh handshake works as before.
  establish(a, b);
  expect_transport(a, b, ipv4(10));
}

}  // namespace
}  // namespace vpn::wireguard
