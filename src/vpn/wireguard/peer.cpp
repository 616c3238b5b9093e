#include "vpn/wireguard/peer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "infra/log.hpp"
#include "vpn/wireguard/crypto.hpp"
#include "vpn/wireguard/handshake.hpp"
#include "vpn/wireguard/replay_window.hpp"

namespace vpn::wireguard {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
namespace hs = handshake;

constexpr infra::log::Target kLog{"tollgate::vpn::wireguard"};

constexpr nanoseconds kRekeyAfterTime = 120s;
constexpr nanoseconds kRejectAfterTime = 180s;
constexpr nanoseconds kRekeyAttemptTime = 90s;
constexpr nanoseconds kRekeyTimeout = 5s;
constexpr nanoseconds kKeepaliveTimeout = 10s;
constexpr nanoseconds kCookieRefreshTime = 120s;
constexpr nanoseconds kZeroKeysAfter = 3 * kRejectAfterTime;
constexpr std::uint32_t kMaxJitterMs = 333;
constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
constexpr std::uint64_t kRejectAfterMessages = ReplayWindow::kRejectAfterMessages;
// Receiving on a session this old, which we initiated, starts a new handshake.
constexpr nanoseconds kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// The next handshake's keys are made ahead once the current session is this old.
constexpr nanoseconds kPrepareAfter = kRekeyAfterTime - 2 * kKeepaliveTimeout;

constexpr std::size_t kQueueSlots = 128;
constexpr std::size_t kMaxPacketSize = 65535;

class SystemClock final : public Clock {
 public:
  nanoseconds now() const override { return std::chrono::steady_clock::now().time_since_epoch(); }
  nanoseconds unix_time() const override {
    return std::chrono::system_clock::now().time_since_epoch();
  }
};

// One session's keys. Local indices tell sessions apart on receipt.
struct Keypair {
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  crypto::PacketCipher sender;
  crypto::PacketCipher receiver;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  nanoseconds created{};
  bool initiator = false;          // we sent the initiation
  bool rekey_on_receive = false;   // the receive-side rekey was already asked for
};

// Packets waiting for a session, oldest first. Slots keep their capacity, so
// the queue stops allocating once it has been used.
class PacketQueue {
 public:
  bool empty() const { return size_ == 0; }
  bool push(std::span<const std::uint8_t> packet) {
    if (size_ == kQueueSlots) return false;
    slots_[(head_ + size_) % kQueueSlots].assign(packet.begin(), packet.end());
    ++size_;
    return true;
  }
  std::span<const std::uint8_t> front() const { return slots_[head_]; }
  void pop() {
    slots_[head_].clear();
    head_ = (head_ + 1) % kQueueSlots;
    --size_;
  }
  void clear() {
    while (!empty()) pop();
  }

 private:
  std::array<std::vector<std::uint8_t>, kQueueSlots> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

std::size_t padded(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

// The packet's kind and true length when it is a well-formed IPv4/IPv6 packet
// whose length field fits what was received (the rest is padding).
std::optional<std::pair<Result::Kind, std::size_t>> ip_packet(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    const std::size_t header = std::size_t{p[0] & 0x0fu} * 4;
    const std::size_t total = std::size_t{p[2]} << 8 | p[3];
    if (header < 20 || total < header || total > p.size()) return std::nullopt;
    return std::pair{Result::Kind::WriteToTunnelV4, total};
  }
  if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    const std::size_t total = 40 + (std::size_t{p[4]} << 8 | p[5]);
    if (total > p.size()) return std::nullopt;
    return std::pair{Result::Kind::WriteToTunnelV6, total};
  }
  return std::nullopt;
}

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

RateLimiter::RateLimiter(std::uint32_t handshakes_per_second) : limit_(handshakes_per_second) {}

bool RateLimiter::under_load(nanoseconds now) {
  std::lock_guard lock(mutex_);
  if (count_ == 0 || now - window_start_ >= 1s) {
    window_start_ = now;
    count_ = 0;
  }
  ++count_;
  return count_ > limit_;
}

std::string_view to_string(Error error) {
  switch (error) {
    case Error::InvalidKey: return "invalid key";
    case Error::InvalidMessage: return "invalid message";
    case Error::InvalidMac: return "invalid mac";
    case Error::InvalidCounter: return "invalid counter (replayed or too old)";
    case Error::InvalidAeadTag: return "authentication failed";
    case Error::InvalidTimestamp: return "handshake timestamp not newer than the last";
    case Error::InvalidPacket: return "not an IP packet";
    case Error::NoCurrentSession: return "no current session";
    case Error::WrongIndex: return "unknown receiver index";
    case Error::WrongKey: return "wrong peer key";
    case Error::UnexpectedPacket: return "unexpected packet";
    case Error::ConnectionExpired: return "connection expired";
    case Error::DestinationBufferTooSmall: return "destination buffer too small";
    case Error::UnderLoad: return "under load";
    case Error::QueueFull: return "queue full";
    case Error::CryptoUnavailable: return "cryptography unavailable";
  }
  return "unknown error";
}

std::span<const std::uint8_t> Result::source_address() const {
  if (kind == Kind::WriteToTunnelV4 && data.size() >= 20) return data.subspan(12, 4);
  if (kind == Kind::WriteToTunnelV6 && data.size() >= 40) return data.subspan(8, 16);
  return {};
}

struct Peer::State {
  const Clock* clock = nullptr;
  hs::Identity id;
  std::uint16_t keepalive_interval = 0;  // seconds, 0 = off
  std::size_t mtu = 0;                   // 0 = no cap on padding
  std::uint32_t index_base = 0;
  std::uint8_t index_counter = 0;
  std::shared_ptr<RateLimiter> limiter;

  std::unique_ptr<Keypair> previous, current, next;

  // The Diffie-Hellman work of the next initiation and the next response,
  // done ahead (at creation, and on a timer tick once the session nears its
  // rekey), so a handshake's first message leaves at once and a response
  // costs one Diffie-Hellman less. Each is used for one message only.
  std::optional<hs::PreparedInitiation> ready_initiation;
  std::optional<hs::PreparedResponse> ready_response;

  // The handshake we initiated, until its response arrives or we give up.
  std::optional<hs::Initiator> pending;
  nanoseconds attempt_started{};
  nanoseconds initiation_sent{};
  nanoseconds retry_after{};

  // mac1 of the last handshake message we sent: a cookie reply must answer it.
  std::optional<std::pair<std::uint32_t, crypto::Mac>> last_sent_mac1;
  std::optional<crypto::Mac> cookie;  // from the peer, for mac2
  nanoseconds cookie_received{};
  crypto::Key32 cookie_secret{};      // ours, when we answer under load
  std::optional<nanoseconds> cookie_secret_made;

  std::optional<hs::Timestamp> newest_initiation;  // replay protection as responder
  nanoseconds last_timestamp_sent{-1};

  std::optional<nanoseconds> last_handshake;
  std::optional<nanoseconds> last_sent;             // any authenticated packet
  std::optional<nanoseconds> data_sent_unanswered;  // first data packet since we last heard
  std::optional<nanoseconds> data_received_unanswered;
  bool want_handshake = false;
  bool keys_zeroed = true;

  PacketQueue queue;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;

  ~State() {
    wipe_sessions();
    crypto::wipe(cookie_secret);
  }

  void wipe_sessions() {
    previous.reset();  // the cipher contexts cleanse their keys when freed
    current.reset();
    next.reset();
    pending.reset();
    if (cookie) crypto::wipe(*cookie);
    cookie.reset();
    last_sent_mac1.reset();
    queue.clear();
  }

  nanoseconds now() const { return clock->now(); }

  bool index_in_use(std::uint32_t idx) const {
    return (previous && previous->local_index == idx) || (current && current->local_index == idx) ||
           (next && next->local_index == idx) || (pending && pending->local_index == idx);
  }

  std::uint32_t new_index() {
    for (int i = 0; i < 256; ++i) {
      const std::uint32_t idx = index_base | index_counter++;
      if (!index_in_use(idx)) return idx;
    }
    return index_base | index_counter++;  // unreachable: at most four are in use
  }

  hs::Timestamp next_timestamp() {
    nanoseconds t = clock->unix_time();
    if (t <= last_timestamp_sent) t = last_timestamp_sent + 1ns;
    last_timestamp_sent = t;
    return hs::tai64n(t);
  }

  nanoseconds jitter() {
    std::uint16_t r = 0;
    crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
    return std::chrono::milliseconds(r % (kMaxJitterMs + 1));
  }

  const crypto::Mac* usable_cookie(nanoseconds t) const {
    return cookie && t - cookie_received < kCookieRefreshTime ? &*cookie : nullptr;
  }

  Keypair* sendable(nanoseconds t) const {
    if (current && t - current->created < kRejectAfterTime && current->send_counter < kRejectAfterMessages) {
      return current.get();
    }
    return nullptr;
  }

  Keypair* find(std::uint32_t local_index) const {
    for (const auto* slot : {&current, &previous, &next}) {
      if (*slot && (*slot)->local_index == local_index) return slot->get();
    }
    return nullptr;
  }

  static std::unique_ptr<Keypair> make_keypair(const hs::SessionKeys& keys, bool initiator, nanoseconds t) {
    auto kp = std::make_unique<Keypair>();
    kp->local_index = keys.local_index;
    kp->remote_index = keys.remote_index;
    kp->initiator = initiator;
    kp->created = t;
    if (!kp->sender.init(keys.send, true) || !kp->receiver.init(keys.receive, false)) return nullptr;
    return kp;
  }

  void sent_authenticated(nanoseconds t, std::size_t bytes) {
    last_sent = t;
    data_received_unanswered.reset();
    tx_bytes += bytes;
  }

  void received_authenticated(std::size_t bytes) {
    data_sent_unanswered.reset();
    rx_bytes += bytes;
  }

  // Not while a young session carries data (the work and its allocations
  // wait until the next handshake is near), nor while a handshake is in
  // flight: its answer should not wait behind this work.
  void prepare_ahead(nanoseconds t) {
    if (pending || next || (current && t - current->created < kPrepareAfter)) return;
    if (!ready_initiation) ready_initiation = hs::prepare_initiation(id);
    if (!ready_response) ready_response = hs::prepare_response(id);
  }

  void handshake_done(nanoseconds t) {
    last_handshake = t;
    keys_zeroed = false;
  }

  // The padded payload of a data message carrying `n` bytes.
  std::size_t body_size(std::size_t n) const {
    const std::size_t body = padded(n);
    return mtu > 0 && body > mtu ? std::max(n, mtu) : body;
  }
  std::size_t data_size(std::size_t n) const { return kDataHeaderSize + body_size(n) + kAeadTagSize; }

  // A data message (a keepalive when `packet` is empty) on `kp`.
  Result send_data(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                   nanoseconds t) {
    const std::size_t body = body_size(packet.size());
    const std::size_t size = kDataHeaderSize + body + kAeadTagSize;
    if (dst.size() < size) return Result::fail(Error::DestinationBufferTooSmall);
    const std::uint64_t counter = kp.send_counter;
    hs::store32(dst.data(), hs::kTypeData);
    hs::store32(dst.data() + 4, kp.remote_index);
    hs::store64(dst.data() + 8, counter);
    if (!kp.sender.seal(counter, packet, body - packet.size(), dst.subspan(kDataHeaderSize))) {
      return Result::fail(Error::NoCurrentSession);
    }
    ++kp.send_counter;
    sent_authenticated(t, size);
    if (!packet.empty() && !data_sent_unanswered) data_sent_unanswered = t;
    if (kp.send_counter >= kRekeyAfterMessages || (kp.initiator && t - kp.created >= kRekeyAfterTime)) {
      want_handshake = true;
    }
    return Result::network(dst.first(size));
  }

  // Sends the oldest queued packet when a session can carry it. A packet
  // that cannot fit the caller's buffer is dropped: kept, it would block
  // every packet behind it.
  Result flush(std::span<std::uint8_t> dst, nanoseconds t) {
    Keypair* kp = sendable(t);
    if (!kp) return Result::done();
    while (!queue.empty() && data_size(queue.front().size()) > dst.size()) {
      kLog.debug("queued packet dropped: larger than the send buffer", {{"bytes", queue.front().size()}});
      queue.pop();
    }
    if (queue.empty()) return Result::done();
    Result r = send_data(*kp, queue.front(), dst, t);
    if (!r.is_error()) queue.pop();
    return r;
  }

  Result initiate(std::span<std::uint8_t> dst, nanoseconds t, bool force) {
    if (!force && pending && t - initiation_sent < kRekeyTimeout) return Result::done();
    if (dst.size() < kInitiationSize) return Result::fail(Error::DestinationBufferTooSmall);
    hs::Initiator state;
    const std::uint32_t index = new_index();
    if (!ready_initiation) ready_initiation = hs::prepare_initiation(id);
    const bool written = ready_initiation && hs::write_initiation(*ready_initiation, index, next_timestamp(),
                                                                  dst.first<kInitiationSize>(), state);
    ready_initiation.reset();  // an ephemeral key serves one message
    if (!written) return Result::fail(Error::InvalidKey);
    if (!pending) attempt_started = t;
    pending = state;
    initiation_sent = t;
    retry_after = kRekeyTimeout + jitter();
    want_handshake = false;
    last_sent_mac1.emplace(index, hs::write_macs(dst.first(kInitiationSize), id.mac1_to_peer, usable_cookie(t)));
    sent_authenticated(t, kInitiationSize);
    kLog.debug("handshake initiation sent", {{"index", index}});
    return Result::network(dst.first(kInitiationSize));
  }

  // Under load, a handshake message without a valid mac2 gets a cookie reply
  // instead of an answer. Returns the reply, or nothing to go on.
  std::optional<Result> demand_cookie(std::span<const std::uint8_t> msg, std::uint32_t sender,
                                      std::span<std::uint8_t> dst, nanoseconds t) {
    if (!limiter || !limiter->under_load(t)) return std::nullopt;
    if (!cookie_secret_made || t - *cookie_secret_made >= kCookieRefreshTime) {
      if (!crypto::random_bytes(cookie_secret)) return Result::fail(Error::UnderLoad);
      cookie_secret_made = t;
    }
    // The engine does not see addresses; the socket is connected to one
    // endpoint, so the cookie is bound to the secret alone.
    const crypto::Mac expected = hs::make_cookie(cookie_secret, {});
    if (hs::mac2_valid(msg, expected)) return std::nullopt;
    if (dst.size() < kCookieReplySize) return Result::fail(Error::DestinationBufferTooSmall);
    if (!hs::write_cookie_reply(sender, expected, id.cookie_to_peer, msg, dst.first<kCookieReplySize>())) {
      return Result::fail(Error::UnderLoad);
    }
    tx_bytes += kCookieReplySize;
    kLog.debug("under load: answered a handshake with a cookie reply");
    return Result::network(dst.first(kCookieReplySize));
  }

  Result on_initiation(std::span<const std::uint8_t, kInitiationSize> msg, std::span<std::uint8_t> dst,
                       nanoseconds t) {
    if (!hs::mac1_valid(msg, id.mac1_to_self)) return Result::fail(Error::InvalidMac);
    if (auto reply = demand_cookie(msg, hs::load32(msg.data() + 4), dst, t)) return *reply;
    if (dst.size() < kResponseSize) return Result::fail(Error::DestinationBufferTooSmall);
    auto init = hs::read_initiation(id, msg);
    if (!init) return Result::fail(init.error());
    if (newest_initiation &&
        std::memcmp(init->timestamp.data(), newest_initiation->data(), init->timestamp.size()) <= 0) {
      return Result::fail(Error::InvalidTimestamp);
    }
    hs::SessionKeys keys;
    const std::uint32_t index = new_index();
    if (!ready_response) ready_response = hs::prepare_response(id);
    const bool written =
        ready_response && hs::write_response(id, *ready_response, *init, index, dst.first<kResponseSize>(), keys);
    ready_response.reset();  // an ephemeral key serves one message
    if (!written) return Result::fail(Error::InvalidMessage);
    auto kp = make_keypair(keys, false, t);
    if (!kp) return Result::fail(Error::InvalidKey);
    newest_initiation = init->timestamp;
    // Usable once the initiator's first data message proves it has the keys;
    // only then does the handshake count as done. Answering proves nothing:
    // the initiation may be a replay.
    next = std::move(kp);
    keys_zeroed = false;
    received_authenticated(kInitiationSize);
    last_sent_mac1.emplace(index, hs::write_macs(dst.first(kResponseSize), id.mac1_to_peer, usable_cookie(t)));
    sent_authenticated(t, kResponseSize);
    kLog.debug("handshake response sent", {{"index", index}});
    return Result::network(dst.first(kResponseSize));
  }

  Result on_response(std::span<const std::uint8_t, kResponseSize> msg, std::span<std::uint8_t> dst,
                     nanoseconds t) {
    if (!pending) return Result::fail(Error::UnexpectedPacket);
    if (hs::load32(msg.data() + 8) != pending->local_index) return Result::fail(Error::WrongIndex);
    if (!hs::mac1_valid(msg, id.mac1_to_self)) return Result::fail(Error::InvalidMac);
    if (auto reply = demand_cookie(msg, hs::load32(msg.data() + 4), dst, t)) return *reply;
    auto keys = hs::read_response(id, *pending, msg);
    if (!keys) return Result::fail(keys.error());
    auto kp = make_keypair(*keys, true, t);
    if (!kp) return Result::fail(Error::InvalidKey);
    // A session we answered but never saw used stays receivable: the peer may
    // already be sending on it.
    previous = next ? std::move(next) : std::move(current);
    current = std::move(kp);
    next.reset();
    pending.reset();
    last_sent_mac1.reset();
    want_handshake = false;
    handshake_done(t);
    received_authenticated(kResponseSize);
    kLog.debug("handshake completed", {{"index", current->local_index}});
    // The responder may send only once it has heard from us on the new
    // session: the oldest queued packet, or else a keepalive.
    if (!queue.empty()) {
      Result r = flush(dst, t);
      if (r.to_network()) return r;
    }
    return send_data(*current, {}, dst, t);
  }

  Result on_cookie_reply(std::span<const std::uint8_t, kCookieReplySize> msg, nanoseconds t) {
    if (!last_sent_mac1) return Result::fail(Error::UnexpectedPacket);
    if (hs::load32(msg.data() + 4) != last_sent_mac1->first) return Result::fail(Error::WrongIndex);
    auto value = hs::read_cookie_reply(msg, id.cookie_from_peer, last_sent_mac1->second);
    if (!value) return Result::fail(Error::InvalidAeadTag);
    cookie = *value;
    cookie_received = t;
    last_sent_mac1.reset();  // one reply per message
    rx_bytes += kCookieReplySize;
    kLog.debug("cookie received; the next handshake carries mac2");
    return Result::done();
  }

  Result on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst, nanoseconds t) {
    Keypair* kp = find(hs::load32(msg.data() + 4));
    if (!kp) return Result::fail(Error::WrongIndex);
    if (t - kp->created >= kRejectAfterTime) return Result::fail(Error::ConnectionExpired);
    const std::uint64_t counter = hs::load64(msg.data() + 8);
    if (!kp->replay.check(counter)) return Result::fail(Error::InvalidCounter);
    const std::size_t len = msg.size() - kDataHeaderSize - kAeadTagSize;
    if (dst.size() < len) return Result::fail(Error::DestinationBufferTooSmall);
    if (!kp->receiver.open(counter, msg.subspan(kDataHeaderSize), dst)) {
      return Result::fail(Error::InvalidAeadTag);
    }
    kp->replay.mark(counter);
    received_authenticated(msg.size());

    bool confirmed = false;
    if (kp == next.get()) {
      previous = std::move(current);
      current = std::move(next);
      confirmed = true;
      handshake_done(t);
      kLog.debug("session confirmed by the initiator", {{"index", kp->local_index}});
    }
    if (kp == current.get() && kp->initiator && !kp->rekey_on_receive && t - kp->created >= kRekeyOnReceiveAge) {
      kp->rekey_on_receive = true;
      want_handshake = true;
    }
    // A keepalive that confirms a session carries the first queued packet
    // back; after data, the caller's flush call sends them (see decapsulate).
    if (len == 0) {  // keepalive
      if (confirmed && !queue.empty()) return flush(dst, t);
      return Result::done();
    }
    if (!data_received_unanswered) data_received_unanswered = t;
    auto ip = ip_packet(dst.first(len));
    if (!ip) return Result::fail(Error::InvalidPacket);
    return Result{ip->first, dst.first(ip->second), {}};
  }

  Result timers(std::span<std::uint8_t> dst, nanoseconds t) {
    prepare_ahead(t);
    for (auto* slot : {&previous, &current, &next}) {
      if (*slot && t - (*slot)->created >= kRejectAfterTime) slot->reset();
    }
    if (!keys_zeroed && last_handshake && t - *last_handshake >= kZeroKeysAfter && !pending) {
      wipe_sessions();
      keys_zeroed = true;
      kLog.debug("no handshake for a long time: all session keys erased");
    }

    if (pending && t - initiation_sent >= retry_after) {
      if (t - attempt_started >= kRekeyAttemptTime) {
        pending.reset();
        last_sent_mac1.reset();
        queue.clear();
        data_sent_unanswered.reset();
        want_handshake = false;
        kLog.debug("handshake abandoned: no response");
        return Result::fail(Error::ConnectionExpired);
      }
      return initiate(dst, t, true);
    }

    if (!queue.empty() && sendable(t)) {
      Result r = flush(dst, t);
      if (r.kind != Result::Kind::Done) return r;
    }

    if (want_handshake && !pending) return initiate(dst, t, false);

    if (data_sent_unanswered && t - *data_sent_unanswered >= kKeepaliveTimeout + kRekeyTimeout) {
      data_sent_unanswered.reset();
      if (!pending) return initiate(dst, t, false);
    }

    if (data_received_unanswered && t - *data_received_unanswered >= kKeepaliveTimeout) {
      data_received_unanswered.reset();
      if (Keypair* kp = sendable(t)) return send_data(*kp, {}, dst, t);
    }

    if (keepalive_interval > 0 && (!last_sent || t - *last_sent >= std::chrono::seconds(keepalive_interval))) {
      if (Keypair* kp = sendable(t)) return send_data(*kp, {}, dst, t);
      if (!pending) return initiate(dst, t, false);
    }
    return Result::done();
  }
};

Peer::Peer(std::unique_ptr<State> state) : state_(std::move(state)) {}
Peer::Peer(Peer&&) noexcept = default;
Peer& Peer::operator=(Peer&&) noexcept = default;
Peer::~Peer() = default;

std::expected<Peer, Error> Peer::create(PeerConfig config, const Clock* clock) {
  if (!crypto::available()) return std::unexpected(Error::CryptoUnavailable);
  auto id = hs::Identity::make(config.private_key, config.peer_public_key, config.preshared_key);
  crypto::wipe(config.private_key);
  if (config.preshared_key) crypto::wipe(*config.preshared_key);
  if (!id) return std::unexpected(Error::InvalidKey);
  auto state = std::make_unique<State>();
  state->clock = clock ? clock : &system_clock();
  state->id = *id;
  state->keepalive_interval = config.persistent_keepalive.value_or(0);
  state->mtu = config.mtu;
  state->index_base = (config.index & 0x00ffffffu) << 8;
  crypto::random_bytes({&state->index_counter, 1});
  state->limiter = std::move(config.rate_limiter);
  state->prepare_ahead(state->now());
  return Peer(std::move(state));
}

Result Peer::format_handshake_initiation(std::span<std::uint8_t> dst, bool force) {
  return state_->initiate(dst, state_->now(), force);
}

Result Peer::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  State& s = *state_;
  if (packet.size() > kMaxPacketSize) return Result::fail(Error::InvalidPacket);
  // A packet that can never be sent from this buffer is not queued either.
  if (s.data_size(packet.size()) > dst.size()) return Result::fail(Error::DestinationBufferTooSmall);
  const nanoseconds t = s.now();
  if (Keypair* kp = s.sendable(t)) {
    // Keep the order: the oldest queued packet goes first, this one waits.
    Result r = s.flush(dst, t);
    if (r.kind == Result::Kind::Done) return s.send_data(*kp, packet, dst, t);
    if (!r.is_error()) s.queue.push(packet);
    return r;
  }
  const bool queued = s.queue.push(packet);
  Result r = s.initiate(dst, t, false);
  if (!queued && !r.to_network()) return Result::fail(Error::QueueFull);
  return r;
}

Result Peer::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
  State& s = *state_;
  if (datagram.empty()) return s.queue.empty() ? Result::done() : s.flush(dst, s.now());  // cheap when idle
  const nanoseconds t = s.now();
  if (datagram.size() < 4) return Result::fail(Error::InvalidMessage);
  switch (hs::load32(datagram.data())) {
    case hs::kTypeInitiation:
      if (datagram.size() != kInitiationSize) break;
      return s.on_initiation(datagram.first<kInitiationSize>(), dst, t);
    case hs::kTypeResponse:
      if (datagram.size() != kResponseSize) break;
      return s.on_response(datagram.first<kResponseSize>(), dst, t);
    case hs::kTypeCookieReply:
      if (datagram.size() != kCookieReplySize) break;
      return s.on_cookie_reply(datagram.first<kCookieReplySize>(), t);
    case hs::kTypeData:
      if (datagram.size() < kDataHeaderSize + kAeadTagSize) break;
      return s.on_data(datagram, dst, t);
    default:
      break;
  }
  return Result::fail(Error::InvalidMessage);
}

Result Peer::update_timers(std::span<std::uint8_t> dst) { return state_->timers(dst, state_->now()); }

Peer::Stats Peer::stats() const {
  Stats out;
  if (state_->last_handshake) out.time_since_last_handshake = state_->now() - *state_->last_handshake;
  out.tx_bytes = state_->tx_bytes;
  out.rx_bytes = state_->rx_bytes;
  return out;
}

Key Peer::public_key(const Key& private_key) { return crypto::x25519_public(private_key); }

}  // namespace vpn::wireguard
