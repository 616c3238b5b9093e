/*
 * Brings a WireGuard tunnel up from a profile and keeps it running. start opens the adapter and a
 * UDP socket, turns the profile's base64 keys into an engine and parses AllowedIPs, then moves all
 * of it into one heap-held Shared that three threads use. The outbound thread reads adapter
 * packets, encrypts them and sends them in batches. The inbound thread receives datagram batches,
 * decrypts them, sends replies and queued packets, and hands admitted packets to the adapter. The
 * timers thread calls the engine's timers each tick. Every engine call is made under engine_mutex,
 * and stop runs halt, which joins the threads, before release frees the adapter, socket and
 * engine.
 */
#include "vpn/embedded/datapath.hpp"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "vpn/embedded/allowed_ips.hpp"
#include "vpn/embedded/udp_socket.hpp"

namespace vpn::embedded {
namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::embedded::windows"};

// Passed to UdpSocket::open. A time-out only sends the inbound loop round again, so the loop
// re-checks the stop flag at least this often.
constexpr auto kReceiveTimeout = std::chrono::milliseconds(500);
// The timers thread calls update_timers once per tick; halt's notify cuts the last sleep short.
constexpr auto kTimerTick = std::chrono::milliseconds(250);
// Packets moved per system call at most, when a burst is waiting.
constexpr std::size_t kBatch = 32;

using wireguard::Result;

// OPENSSL_cleanse is used because the compiler cannot drop it as a dead store, as it may drop a
// plain fill of a key that is about to go out of scope.
void wipe(wireguard::Key& key) { OPENSSL_cleanse(key.data(), key.size()); }

// The message is built only when debug logging is on, so a dropped packet costs only a level check
// otherwise.
void log_engine_drop(std::string_view what, wireguard::Error error) {
  if (!kLog.enabled(infra::log::Level::Debug)) return;
  std::string message(what);
  message += wireguard::to_string(error);
  kLog.debug(message);
}

// Offloads are turned off only when the variable equals exactly "off" or "0". When it is unset, or
// holds any other value such as "OFF" or "no", they stay on.
bool offloads_wanted() {
  const char* value = std::getenv(kOffloadsEnv);
  if (!value) return true;
  std::string_view v(value);
  return v != "off" && v != "0";
}

}  // namespace

// Shared lives on the heap so its address stays fixed for the thread lambdas that capture it, even
// when the Tunnel handle that owns it is moved.
struct Tunnel::Shared {
  std::unique_ptr<Adapter> adapter;
  // socket_storage owns the socket, and `socket` refers into it. The constructor relies on
  // declaration order, so socket_storage must stay declared above socket, and engine_storage above
  // engine.
  std::optional<UdpSocket> socket_storage;
  UdpSocket& socket;
  AllowedIps allowed;
  // The clock is not owned. stats uses it to turn the engine's time since the last handshake into
  // a Unix time.
  const wireguard::Clock* clock;
  std::string name;
  std::uint16_t port;

  // The engine lives until stop releases it; `stats` may run on any thread
  // meanwhile, so it looks at engine_storage only under the mutex. The
  // worker threads use `engine` and are joined before the release.
  mutable std::mutex engine_mutex;
  // engine_storage is reset only in release, after the threads have been joined. The threads'
  // `engine` reference therefore never dangles while they run.
  std::optional<wireguard::Peer> engine_storage;  // guarded by engine_mutex
  wireguard::Peer& engine;

  // The loops read this flag relaxed because it only ends a loop. halt wakes the blocking calls
  // and joins the threads, and that join provides the ordering.
  std::atomic<bool> stop{false};
  std::mutex tick_mutex;
  std::condition_variable tick;  // wakes the timers thread's sleep at stop

  std::thread outbound;
  std::thread inbound;
  std::thread timers;
  // Tunnel::stop exchanges this flag, so a second call returns at once. That happens, for example,
  // when the destructor runs after an explicit stop.
  std::atomic<bool> stopping{false};  // set by the first stop

  // name and port are read from adapter and socket, which are initialised first because they are
  // declared earlier. engine binds to engine_storage only after engine_storage has been filled.
  Shared(std::unique_ptr<Adapter> a, UdpSocket s, AllowedIps ips, wireguard::Peer peer,
         const wireguard::Clock* c)
      : adapter(std::move(a)),
        socket_storage(std::move(s)),
        socket(*socket_storage),
        allowed(std::move(ips)),
        clock(c),
        name(adapter->name()),
        port(socket.local_port()),
        engine_storage(std::move(peer)),
        engine(*engine_storage) {}

  // After the threads are joined: the interface disappears with the
  // adapter, the engine wipes its keys.
  void release() {
    // The adapter goes first, then the socket. The engine is reset last and under the mutex,
    // because stats may be reading engine_storage at that moment from another thread.
    adapter.reset();
    socket_storage.reset();
    std::lock_guard lock(engine_mutex);
    engine_storage.reset();
  }

  // Adapter -> peer. A burst of packets already waiting in the adapter is
  // encrypted one by one and sent with one system call.
  void run_outbound() {
    // Each batch entry gets its own 64 KiB slot, 32 × 65536 bytes in all. The spans in `batch`
    // point into these slots and stay valid until send_batch.
    std::vector<std::uint8_t> buffers(kBatch * kPacketBufferSize);
    std::array<UdpSocket::Datagram, kBatch> batch;
    while (!stop.load(std::memory_order_relaxed)) {
      // Only the first packet of a burst is waited for. try_receive below adds only packets that
      // are already waiting.
      auto packet = adapter->receive();
      if (!packet) break;  // the session was shut down
      std::size_t n = 0;
      for (;;) {
        Result result;
        {
          // The lock is taken per packet, not per batch, so the inbound and timers threads can use
          // the engine between packets.
          std::lock_guard lock(engine_mutex);
          result = engine.encapsulate(*packet, std::span(buffers).subspan(n * kPacketBufferSize, kPacketBufferSize));
        }
        // n advances only for packets the engine wants sent. When a packet is queued for lack of a
        // session or fails, its slot is reused by the next one.
        if (result.to_network()) {
          batch[n++] = {result.data.data(), result.data.size()};
        } else if (result.is_error()) {
          log_engine_drop("outbound packet dropped: ", result.error);
        }
        // The batch stops at 32 entries so that slot n never runs past `buffers`. The packet just
        // handled has already taken the last slot.
        if (n == kBatch) break;
        packet = adapter->try_receive();
        if (!packet) break;
      }
      // Loss is WireGuard's to recover.
      socket.send_batch(std::span(batch.data(), n));
    }
  }

  // Peer -> adapter. Datagrams already queued on the socket are taken with
  // one system call and handled one by one.
  void run_inbound() {
    // `output` and `flush` are separate buffers. for_adapter keeps pointing into `output` after
    // the lock is dropped, while the queued packets sent under the lock are written into `flush`.
    std::vector<std::uint8_t> datagrams(kBatch * kPacketBufferSize);
    std::vector<std::uint8_t> output(kPacketBufferSize);
    std::vector<std::uint8_t> flush(kPacketBufferSize);
    std::array<UdpSocket::Datagram, kBatch> batch;
    while (!stop.load(std::memory_order_relaxed)) {
      // Every entry's size is reset to the full slot before each receive, because the loop below
      // reads batch[i].size as the received length.
      for (std::size_t i = 0; i < kBatch; ++i) batch[i] = {datagrams.data() + i * kPacketBufferSize, kPacketBufferSize};
      auto received = socket.receive_batch(batch);
      // Time-outs and errors just mean "look at the flag again".
      if (!received) continue;
      for (std::size_t i = 0; i < *received; ++i) {
        std::span<const std::uint8_t> slot(batch[i].data, batch[i].size);
        // A non-zero segment cuts a coalesced slot into datagrams of that size, with the last one
        // possibly shorter. For example, size 3000 with segment 1400 gives pieces of 1400, 1400
        // and 200. A zero segment means the slot holds one datagram.
        std::size_t step = batch[i].segment ? batch[i].segment : slot.size();
        for (std::size_t at = 0; at < slot.size(); at += step) {
          handle_datagram(slot.subspan(at, std::min(step, slot.size() - at)), output, flush);
        }
        // An empty datagram carries nothing (and must not read as a flush):
        // the loop above skips it.
      }
      // Packets the adapter held back to coalesce leave with the burst.
      adapter->flush();
    }
  }

  // Decrypts one datagram and sends any replies under the lock. The length and source checks and
  // the adapter write happen after the lock is released, so a slow adapter does not hold up the
  // engine.
  void handle_datagram(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> output,
                       std::span<std::uint8_t> flush) {
    std::span<const std::uint8_t> for_adapter;
    {
      std::lock_guard lock(engine_mutex);
      // After a reply, or data that confirmed a session we answered, the
      // packets queued while there was no session can go.
      auto send_queued = [&] {
        for (;;) {
          // Decapsulating an empty datagram takes the engine's next queued packet. The loop ends
          // at the first result that is not a network write.
          Result queued = engine.decapsulate({}, flush);
          if (!queued.to_network()) break;
          (void)socket.send(queued.data);
        }
      };
      Result result = engine.decapsulate(datagram, output);
      // Only tunnel packets set for_adapter. Handshake replies and queued packets go straight to
      // the socket, and errors are just logged.
      switch (result.kind) {
        case Result::Kind::WriteToNetwork:
          (void)socket.send(result.data);
          send_queued();
          break;
        case Result::Kind::WriteToTunnelV4:
        case Result::Kind::WriteToTunnelV6:
          for_adapter = result.data;
          send_queued();
          break;
        case Result::Kind::Err:
          log_engine_drop("inbound datagram dropped: ", result.error);
          break;
        case Result::Kind::Done:
          break;
      }
    }
    // An empty for_adapter means there was nothing to deliver: a reply only, an error or Done.
    // Packets over 65535 bytes never reach the adapter.
    if (for_adapter.empty() || for_adapter.size() > kLargestAdapterPacket) return;
    // Cryptokey routing: the peer speaks only for its AllowedIPs.
    if (!allowed.admits_source(for_adapter)) {
      kLog.debug("inbound packet dropped: source address outside AllowedIPs");
      return;
    }
    adapter->send(for_adapter);
  }

  // The socket send stays under the lock together with update_timers. The wait's predicate makes a
  // stop set before the wait begins end it at once rather than after a full tick.
  void run_timers() {
    std::vector<std::uint8_t> buffer(kPacketBufferSize);
    while (!stop.load(std::memory_order_relaxed)) {
      {
        std::lock_guard lock(engine_mutex);
        Result result = engine.update_timers(buffer);
        if (result.to_network()) (void)socket.send(result.data);
      }
      std::unique_lock lock(tick_mutex);
      tick.wait_for(lock, kTimerTick, [&] { return stop.load(); });
    }
  }

  // Ends every thread that was started and waits for it.
  void halt() {
    // The stop flag is set before the blocking calls are woken, so each woken loop sees it on its
    // next check.
    stop.store(true);
    adapter->shutdown();
    socket.stop_receiving();
    {
      // Taking and dropping tick_mutex before notify_all leaves the timers thread in one of two
      // places. It is either before its predicate check, where it will see stop, or already
      // waiting, where it gets the notify. Either way the wakeup cannot be lost.
      std::lock_guard lock(tick_mutex);
    }
    tick.notify_all();
    // Only joinable threads are joined, so halt also works when start failed before spawning all
    // three.
    for (std::thread* t : {&outbound, &inbound, &timers}) {
      if (t->joinable()) t->join();
    }
  }
};

namespace {

// A fault inside a thread ends that thread only; stop still joins it.
template <class F>
std::thread spawn(F body) {
  // The lambda is noexcept and catches everything, so an exception in a loop ends only that thread
  // instead of reaching std::terminate.
  return std::thread([body]() noexcept {
    try {
      body();
    } catch (...) {
      kLog.debug("tunnel thread ended by a fault");
    }
  });
}

}  // namespace

std::expected<Tunnel, VpnError> Tunnel::start(const TunnelConfig& profile) { return start(profile, {}); }

std::expected<Tunnel, VpnError> Tunnel::start(const TunnelConfig& profile, const TunnelHooks& hooks) {
  // The hook's driver path, when set, replaces the platform lookup. Without either, start fails
  // before anything is created.
  auto driver = hooks.driver ? hooks.driver : driver_path();
  if (!driver) return std::unexpected(VpnError::tunnel_up("cannot locate this executable"));

  AdapterOptions options{std::string(kAdapterName), std::string(kAdapterTunnelType), kSessionRingCapacity};
  // An explicit offloads hook overrides the environment variable.
  options.offloads = hooks.offloads ? *hooks.offloads : offloads_wanted();
  auto adapter = hooks.open_adapter ? hooks.open_adapter(*driver, options) : open_adapter(*driver, options);
  if (!adapter) {
    const AdapterError& e = adapter.error();
    // Each adapter stage has its own message. Load errors are prefixed with the driver's label.
    switch (e.stage) {
      case AdapterError::Stage::Load:
        return std::unexpected(
            VpnError::tunnel_up(adapter_driver_label(*driver) + " could not be loaded: " + e.text));
      case AdapterError::Stage::Create:
        return std::unexpected(VpnError::tunnel_up("could not create the tunnel interface: " + e.text));
      case AdapterError::Stage::Session:
        return std::unexpected(VpnError::tunnel_up("could not start the tunnel session: " + e.text));
    }
  }

  // From here on, an early return destroys the local holders of the adapter and socket. That
  // destruction is how a failure releases what has been created so far.
  auto endpoint = profile.endpoint_socket();
  if (!endpoint) return std::unexpected(VpnError::invalid_profile("[Peer] Endpoint does not resolve"));

  // When no listen port is set, port 0 is passed.
  auto socket = UdpSocket::open(*endpoint, profile.listen_port.value_or(0), kReceiveTimeout);
  if (!socket) return std::unexpected(socket_open_error(socket.error()));
  // The socket accepts coalesced datagrams, and run_inbound splits them again by their segment
  // size.
  socket->accept_coalesced();
  // Failing to enlarge a socket buffer only logs a warning; the tunnel still starts with the
  // default size.
  if (auto r = socket->set_receive_buffer(kSocketBufferSize); !r) {
    kLog.warn("could not enlarge the receive buffer: " + r.error());
  }
  if (auto r = socket->set_send_buffer(kSocketBufferSize); !r) {
    kLog.warn("could not enlarge the send buffer: " + r.error());
  }

  wireguard::PeerConfig config;
  // Each decoded key is copied into config and then its temporary is wiped. Every error return
  // after the private key is in config wipes config.private_key first.
  auto private_key = key_bytes(profile.private_key);
  if (!private_key) return std::unexpected(private_key.error());
  config.private_key = *private_key;
  wipe(*private_key);
  auto public_key = key_bytes(profile.public_key);
  if (!public_key) {
    wipe(config.private_key);
    return std::unexpected(public_key.error());
  }
  config.peer_public_key = *public_key;
  if (profile.preshared_key) {
    auto psk = key_bytes(*profile.preshared_key);
    if (!psk) {
      wipe(config.private_key);
      return std::unexpected(psk.error());
    }
    config.preshared_key = *psk;
    wipe(*psk);
  }
  config.persistent_keepalive = profile.persistent_keepalive;
  config.index = 0;
  // The existing comment states the reason: padding stops at the MTU.
  config.mtu = profile.mtu;  // padding stops at the MTU, as the interface is set up with it
  const wireguard::Clock* clock = hooks.clock ? hooks.clock : &wireguard::system_clock();
  // The key copies in config are wiped right after create, whether the engine was created or not.
  auto engine = wireguard::Peer::create(config, clock);
  wipe(config.private_key);
  if (config.preshared_key) wipe(*config.preshared_key);
  if (!engine) {
    return std::unexpected(VpnError::invalid_profile(std::string("the WireGuard engine refused the keys: ") +
                                                     std::string(wireguard::to_string(engine.error()))));
  }

  std::vector<std::string> rejected;
  // Rejected entries only produce warnings. If every entry is rejected, `allowed` is empty and,
  // per its header, admits nothing.
  AllowedIps allowed = AllowedIps::parse(profile.allowed_ips, &rejected);
  for (const std::string& entry : rejected) {
    kLog.warn("AllowedIPs entry is not an address range; no packet from it is accepted", {{"entry", entry}});
  }

  auto shared = std::make_unique<Shared>(std::move(*adapter), std::move(*socket), std::move(allowed),
                                         std::move(*engine), clock);
  Shared* s = shared.get();
  // If a spawn throws, halt joins the threads already running, and the unique_ptr then frees
  // Shared.
  try {
    s->outbound = spawn([s] { s->run_outbound(); });
    s->inbound = spawn([s] { s->run_inbound(); });
    s->timers = spawn([s] { s->run_timers(); });
  } catch (const std::system_error&) {
    s->halt();
    return std::unexpected(VpnError::tunnel_up("failed to spawn thread"));
  }
  return Tunnel(std::move(shared));
}

Tunnel::Tunnel(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
Tunnel::Tunnel(Tunnel&&) noexcept = default;

Tunnel& Tunnel::operator=(Tunnel&& other) noexcept {
  if (this != &other) {
    // The tunnel this object held is stopped before it takes the other one's state, so its threads
    // never outlive their Shared.
    stop();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Tunnel::~Tunnel() { stop(); }

void Tunnel::stop() {
  // A handle that was moved from, or that was already stopped, returns here.
  if (!shared_ || shared_->stopping.exchange(true)) return;
  shared_->halt();
  shared_->release();
}

std::optional<TunnelCounters> Tunnel::stats() const {
  if (!shared_) return std::nullopt;
  // The counters are copied under the lock and converted after it is released. A null
  // engine_storage means release has already run.
  wireguard::Peer::Stats s;
  {
    std::lock_guard lock(shared_->engine_mutex);
    if (!shared_->engine_storage) return std::nullopt;  // stopped
    s = shared_->engine_storage->stats();
  }
  TunnelCounters counters;
  counters.received = s.rx_bytes;
  counters.sent = s.tx_bytes;
  if (s.time_since_last_handshake) {
    // The last handshake's time is now minus the elapsed time: 1000 s minus 30 s gives 970. A
    // result of zero or less leaves last_handshake at 0, which means none.
    auto at = shared_->clock->unix_time() - *s.time_since_last_handshake;
    if (at.count() > 0) {
      counters.last_handshake =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
    }
  }
  return counters;
}

const std::string& Tunnel::interface_name() const {
  // The static empty string gives a moved-from Tunnel a valid reference to return.
  static const std::string none;
  return shared_ ? shared_->name : none;
}

std::uint16_t Tunnel::local_port() const { return shared_ ? shared_->port : 0; }

VpnError socket_open_error(const UdpSocket::OpenError& error) {
  // The Timeout step, and any value the switch does not list, fall through to the final message.
  switch (error.step) {
    case UdpSocket::OpenError::Step::Bind:
      return VpnError::tunnel_up("could not open a local socket: " + error.text);
    case UdpSocket::OpenError::Step::Connect:
      return VpnError::tunnel_up("could not reach the exit node: " + error.text);
    case UdpSocket::OpenError::Step::Timeout:
      break;
  }
  return VpnError::tunnel_up("could not set a timeout: " + error.text);
}

std::optional<std::filesystem::path> driver_path() { return adapter_driver_path(); }

bool driver_available() {
  auto path = driver_path();
  if (!path) return false;
  std::error_code ec;
  auto status = std::filesystem::status(*path, ec);
  // A character file also counts as available. An error from status counts as not available.
  return !ec && (std::filesystem::is_regular_file(status) || std::filesystem::is_character_file(status));
}

std::expected<wireguard::Key, VpnError> key_bytes(std::string_view text) {
  auto decoded = infra::crypto::base64_decode(text);
  if (!decoded) return std::unexpected(VpnError::invalid_profile("key is not valid base64"));
  // The result starts out as the size error and is replaced only when exactly 32 bytes were
  // decoded.
  std::expected<wireguard::Key, VpnError> result =
      std::unexpected(VpnError::invalid_profile("key is not 32 bytes"));
  if (decoded->size() == 32) {
    wireguard::Key key;
    std::copy(decoded->begin(), decoded->end(), key.begin());
    result = key;
    // The key now lives only in result; the local copy is wiped.
    wipe(key);
  }
  // The decoded bytes are wiped on both paths, whether or not their size was right.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return result;
}

}  // namespace vpn::embedded
