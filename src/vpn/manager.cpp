// The VPN manager's operations. Connect runs in this order: the public
// address without the tunnel, then on the blocking pool the profile load,
// protection's requirements, the handshake probe and the helper start, then
// the public address through the tunnel decides `protected`. Each wait races
// the cancel channel; whatever an operation started is taken down again by
// finish_cancel when it was cancelled.
#include "vpn/manager.hpp"

#include <utility>

#include "infra/log.hpp"
#include "vpn/preflight.hpp"
#include "vpn/protection/mod.hpp"

// Asio recycles coroutine frames: its frame operator new hands out memory
// from aligned_new and its operator delete gives it back to the same pool.
// Where g++ 12 inlines both into one of these coroutines it pairs them up
// wrongly and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vpn {

namespace {

namespace rt = infra::rt;
using api::auth::UserIdentity;
using Clock = std::chrono::steady_clock;

constexpr infra::log::Target kLog{"tollgate::vpn::manager"};

std::string err_text(const VpnError& e) { return e.to_text(); }

bool is_kind(const VpnState& s, VpnState::Kind k) { return s.kind() == k; }

// Profiles are compared by name alone; attach uses this to decide whether the selection has to
// change.
std::optional<std::string> name_of(const std::optional<Profile>& p) {
  if (!p) return std::nullopt;
  return p->name;
}

// Any source other than a file is reported as a service profile.
ProfileSource::Kind kind_of(const Profile& p) {
  return std::holds_alternative<Profile::File>(p.source) ? ProfileSource::Kind::File : ProfileSource::Kind::Service;
}

// The service profile's display name: display name, else e-mail, else subject.
std::string service_profile_name(const UserIdentity& identity) {
  // Empty strings are skipped as if absent. The subject is the last fallback and is used even when
  // it is empty.
  if (identity.display_name && !identity.display_name->empty()) return *identity.display_name;
  if (identity.email && !identity.email->empty()) return *identity.email;
  return identity.subject;
}

// The result of the blocking part of connect.
struct UpResult {
  // Used as the fallback for is_protected when the public addresses before and after cannot both
  // be compared. probe_time stays zero when the probe is skipped.
  bool masks_all_traffic = false;
  std::optional<std::chrono::nanoseconds> rtt;
  std::chrono::nanoseconds probe_time{};
  std::chrono::nanoseconds helper_time{};
};

}  // namespace

// ---- construction --------------------------------------------------------

VpnManager::Options VpnManager::Options::standard() {
  Options o;
  o.profile_dir = default_profile_dir();
  o.site = TunnelSite::current();
  o.egress = egress::Endpoints::defaults();
  return o;
}

// The state starts as NoProfile with no cancel request. start() then publishes the real initial
// state once the backend lookup has run.
VpnManager::VpnManager(Options options)
    : options_(std::move(options)),
      state_(rt::watch<VpnState>(VpnState{VpnState::NoProfile{}}).first),
      cancel_(rt::watch<bool>(false).first) {}

VpnManager::~VpnManager() = default;

// The manager is owned by a shared_ptr before start runs, because start takes weak_from_this for
// its watchers, and that only yields a live pointer once shared ownership exists.
std::shared_ptr<VpnManager> VpnManager::create(Options options) {
  std::shared_ptr<VpnManager> manager(new VpnManager(std::move(options)));
  manager->start(rt::Runtime::current());
  return manager;
}

// tools_ holds the backend error when no backend was found, and every operation checks it first.
// tool_handle_ holds the usable handle otherwise. The catalog is loaded before either, because
// attach reads it.
void VpnManager::start(rt::Runtime* runtime) {
  catalog_ = Catalog::load(options_.profile_dir);

  auto tools = Tools::locate(options_.site);
  if (tools) {
    tool_handle_.set(*tools);
    kLog.info("tunnel backend selected", {{"backend", Tools::describe()}});
    state_.send(VpnState::NoProfile{});
  } else {
    tools_.set(tools.error());
    kLog.info("vpn unavailable: " + err_text(tools.error()));
    state_.send(VpnState::Unavailable{tools.error()});
  }

  egress_ = egress::checker(options_.egress);

  // Without a runtime, neither the leftover-tunnel cleanup nor the watchers run. The readers and
  // operations still work, but tunnel loss and server location are never noticed.
  if (runtime == nullptr) {
    kLog.warn("the vpn manager started without a runtime; its watchers are not running");
    return;
  }
  if (tools) {
    // An earlier run may have left a helper behind. Protection it left armed
    // stays until the user connects or disconnects.
    runtime->spawn_blocking([site = options_.site] {
      cleanup_legacy(site);
      // A leftover tunnel is taken down only when no protection is pending. With protection armed,
      // it stays in place until the user's next connect or disconnect decides.
      if (!protection_pending(site) && (is_up(site) || has_staged_profile(site))) {
        kLog.warn("a tunnel from a previous run is still up; taking it down");
        pause_on_exit(site);
      }
    });
  }
  // The watchers hold only a weak pointer, so they never keep the manager alive; each one exits
  // once lock() fails.
  std::weak_ptr<VpnManager> weak = weak_from_this();
  runtime->spawn(watch_tunnel(weak, options_.tunnel_check));
  runtime->spawn(watch_location(weak, state_.subscribe()));
}

// ---- readers ---------------------------------------------------------------

rt::WatchReceiver<VpnState> VpnManager::subscribe() const { return state_.subscribe(); }
VpnState VpnManager::state() const { return state_.borrow(); }
std::optional<VpnError> VpnManager::tools() const { return tools_.get(); }
bool VpnManager::tools_missing() const { return tools_.get().has_value(); }
std::optional<Usage> VpnManager::usage() const { return usage_.get(); }
std::optional<TunnelDetails> VpnManager::details() const { return details_.get(); }
std::optional<ProfileSource> VpnManager::profile_source() const { return source_.get(); }
bool VpnManager::cancellation_requested() const { return cancel_.borrow(); }
std::optional<ConnectTimings> VpnManager::last_connect_timings() const { return timings_.get(); }

// The cached location is keyed by the endpoint it was resolved for. After a profile change to
// another endpoint this returns nullopt until watch_location resolves the new one.
std::optional<Location> VpnManager::location() const {
  auto details = details_.get();
  auto found = location_.get();
  if (!details || !found || found->first != details->endpoint) return std::nullopt;
  return found->second;
}

std::optional<IpAddress> VpnManager::direct_ip() const {
  // try_lock never waits. While connect holds the lock during its direct lookup, this returns
  // nullopt, so nullopt means either "unknown" or "being looked up".
  auto guard = const_cast<rt::Mutex<std::optional<IpAddress>>&>(direct_ip_).try_lock();
  if (!guard) return std::nullopt;
  return **guard;
}

bool VpnManager::is_attached(const UserIdentity& identity) const {
  auto attached = attached_.get();
  return attached && *attached == identity.stable_key();
}

// ---- small internals -------------------------------------------------------

void VpnManager::publish(VpnState state) { state_.send(std::move(state)); }

// The cancel flag is checked and the state replaced inside one send_modify. cancel_operation also
// sets the flag inside a send_modify, so either it ran first (the state is left alone and false is
// returned) or it runs later and replaces the new state with Cancelling. On false the caller must
// run finish_cancel.
bool VpnManager::publish_unless_cancelled(VpnState state) {
  bool cancelled = false;
  state_.send_modify([&](VpnState& current) {
    if (cancel_.borrow()) {
      cancelled = true;
    } else {
      current = std::move(state);
    }
  });
  return !cancelled;
}

std::optional<Tools> VpnManager::tool_handle() const { return tool_handle_.get(); }

rt::Task<std::optional<Profile>> VpnManager::read_profile() {
  // The read guard is held only long enough to copy the profile, so callers never keep the lock
  // across their own awaits.
  auto guard = co_await profile_.read();
  std::optional<Profile> copy = *guard;
  co_return copy;
}

// Completes once the cancel flag is true, which lets it be raced against a piece of work.
// borrow_and_update marks the current value as seen, so changed() waits for the next send. If the
// sender is gone it never completes, and the race is decided by the other side.
rt::Task<void> VpnManager::cancel_requested(rt::WatchReceiver<bool> cancel) {
  for (;;) {
    if (cancel.borrow_and_update()) co_return;
    const bool open = co_await cancel.changed();
    if (!open) {
      // The manager is going away; nothing will ever cancel.
      for (;;) co_await rt::sleep(std::chrono::hours(24));
    }
  }
}

// A tunnel of ours is up or a profile is staged (or the caller knows the
// state is Connected).
rt::Task<bool> VpnManager::tunnel_present(bool connected) {
  // A caller that already knows the state is Connected skips the blocking check.
  if (connected) co_return true;
  TunnelSite site = options_.site;
  auto present_job = [site] { return is_up(site) || has_staged_profile(site); };
  auto present = co_await rt::blocking(std::move(present_job));
  // A blocking job that produced no result counts as "nothing present".
  co_return present && *present;
}

// The profile is loaded only to fill full_tunnel. An unreadable or invalid profile still gives
// Ready, with full_tunnel false, rather than Failed.
rt::Task<VpnState> VpnManager::ready_state(std::optional<Profile> profile) {
  if (!profile) co_return VpnState{VpnState::NoProfile{}};
  auto loaded_job = [p = *profile] { return p.load(); };
  auto loaded = co_await rt::blocking(std::move(loaded_job));
  const bool full = loaded && *loaded && (*loaded)->masks_all_traffic();
  co_return VpnState{VpnState::Ready{profile->name, full}};
}

// ---- attach and detach -------------------------------------------------------

rt::Task<void> VpnManager::attach(UserIdentity identity) {
  auto self = shared_from_this();
  // A cancel request left over from a previous detach is cleared only when no operation is
  // running. A running one keeps the flag so that it can unwind.
  if (!busy_.load()) cancel_.send(false);
  attached_.set(identity.stable_key());
  usage_.set(std::nullopt);
  if (auto err = tools_.get()) {
    publish(VpnState::Unavailable{*err});
    co_return;
  }
  std::optional<Profile> wanted = catalog_.for_identity(identity);
  std::optional<Profile> current = co_await read_profile();
  // The selection changes only when the wanted profile's name differs from the current one, so
  // re-attaching the same user keeps the profile and the current state.
  if (name_of(wanted) != name_of(current)) {
    co_await select(std::move(wanted), std::nullopt);
  }
}

rt::Task<void> VpnManager::detach() {
  auto self = shared_from_this();
  // Raising the flag first lets a running fetch or connect see it at its next check and unwind
  // through finish_cancel, while this coroutine clears the per-user records.
  cancel_.send(true);
  attached_.set(std::nullopt);
  source_.set(std::nullopt);
  details_.set(std::nullopt);
  usage_.set(std::nullopt);

  if (auto tools = tool_handle(); tools && !tools_.get()) {
    const bool connected = is_kind(state(), VpnState::Kind::Connected);
    const bool present = co_await tunnel_present(connected);
    // The tunnel is paused rather than taken down, so protection stays armed across the sign-out.
    if (present) {
      // Internet protection stays armed: the next user decides.
      auto paused_job = [t = *tools] { return t.pause(); };
      auto paused = co_await rt::blocking(std::move(paused_job));
      if (paused && !*paused) kLog.warn("the tunnel could not be paused at sign-out: " + err_text(paused->error()));
    }
  }
  {
    // The selection and the cached direct address are cleared only after the pause, so the next
    // user's connect starts with a fresh lookup.
    auto guard = co_await profile_.write();
    *guard = std::nullopt;
  }
  {
    auto guard = co_await direct_ip_.lock();
    *guard = std::nullopt;
  }
  if (auto err = tools_.get()) {
    publish(VpnState::Unavailable{*err});
  } else {
    publish(VpnState::NoProfile{});
  }
}

// ---- fetch -------------------------------------------------------------------

rt::Task<void> VpnManager::fetch(ConfigService service, std::optional<std::string> token, UserIdentity identity) {
  auto self = shared_from_this();
  // The guards run in order: a usable backend, a service for this provider, the identity still
  // attached, and no operation in flight or tunnel connected. Any failed guard returns without
  // publishing anything.
  if (tools_.get()) co_return;
  if (!service.serves(identity.provider_id)) co_return;
  if (!is_attached(identity)) co_return;
  switch (state().kind()) {
    case VpnState::Kind::Preparing:
    case VpnState::Kind::Connecting:
    case VpnState::Kind::Disconnecting:
    case VpnState::Kind::Cancelling:
    case VpnState::Kind::Connected:
      co_return;
    default:
      break;
  }
  // busy_ is the single operation slot shared by fetch, connect and disconnect. exchange claims it
  // atomically, and it is released at the end of this coroutine or by finish_cancel.
  if (busy_.exchange(true)) co_return;

  cancel_.send(false);
  rt::WatchReceiver<bool> cancel = cancel_.subscribe();
  publish(VpnState::Preparing{});

  // The raw this is kept alive by self for the whole fetch. Usage is refreshed after the profile
  // request whatever its outcome, but only while the identity is still attached.
  auto work = [](VpnManager* m, ConfigService s, std::optional<std::string> t,
                 UserIdentity id) -> rt::Task<std::expected<std::string, VpnError>> {
    if (!t) co_return std::unexpected(VpnError::sign_in_rejected());
    std::expected<std::string, VpnError> fetched = co_await service::fetch(s, *t, id);
    if (s.serves(id.provider_id) && m->is_attached(id)) co_await m->update_usage(s, t, id);
    co_return fetched;
  };
  // Index 0 means the work finished. Otherwise the cancel side won, the work is abandoned and the
  // result becomes Cancelled.
  auto raced = co_await rt::race(work(this, service, token, identity), cancel_requested(cancel));
  std::expected<std::string, VpnError> result =
      raced.index() == 0 ? std::move(std::get<0>(raced)) : std::unexpected(VpnError::cancelled());

  // take_down is false because a fetch never starts a tunnel; only the state needs restoring.
  if (cancel_.borrow()) {
    co_await finish_cancel(false);
    co_return;
  }

  // A result that arrives after the user detached is dropped. A used-up allowance overrides even a
  // successful fetch, so the new profile is not selected and the quota error goes through
  // service_failed.
  if (is_attached(identity)) {
    if (auto usage = usage_.get()) {
      if (auto quota = usage->quota_error(WallClock::now())) result = std::unexpected(*quota);
    }
    if (!result) {
      kLog.warn("vpn.fetch_failed: " + err_text(result.error()));
      co_await service_failed(result.error());
    } else {
      kLog.info("vpn profile received from the service");
      Profile profile = Profile::in_memory(service_profile_name(identity), std::move(*result), 0);
      co_await select(std::move(profile), std::nullopt);
    }
  }

  // This second check catches a cancel that arrived while select or service_failed was running.
  if (cancel_.borrow()) {
    co_await finish_cancel(false);
  } else {
    busy_.store(false);
  }
}

rt::Task<void> VpnManager::service_failed(VpnError error) {
  // For a used-up allowance with protection armed, a connected tunnel is paused and the selection
  // is kept. Without protection, the selection is cleared. Both paths end in Failed with no
  // profile name.
  if (error.kind() == VpnError::Kind::QuotaReached) {
    TunnelSite site = options_.site;
    auto pending_job = [site] { return protection_pending(site); };
    auto pending = co_await rt::blocking(std::move(pending_job));
    if (pending && *pending) {
      // Protection is armed. A tunnel of ours that is still carrying traffic
      // is paused (protection stays); everything else is kept.
      if (auto tools = tool_handle(); tools && !tools_.get() && is_kind(state(), VpnState::Kind::Connected)) {
        auto paused_job = [t = *tools] { return t.pause(); };
        auto paused = co_await rt::blocking(std::move(paused_job));
        if (paused && !*paused) kLog.warn("the tunnel could not be paused: " + err_text(paused->error()));
      }
      publish(VpnState::Failed{std::nullopt, error});
      co_return;
    }
    // select publishes NoProfile first, which the next line immediately replaces with Failed.
    co_await select(std::nullopt, std::nullopt);
    publish(VpnState::Failed{std::nullopt, error});
    co_return;
  }
  // For any other error, a saved profile is reselected with the error recorded in source_, so the
  // user can still connect with it. Without one, the state is Failed.
  std::optional<Profile> current = co_await read_profile();
  if (!current) {
    publish(VpnState::Failed{std::nullopt, error});
    co_return;
  }
  kLog.info("keeping the saved vpn profile");
  co_await select(std::move(current), error);
}

// ---- select --------------------------------------------------------------------

rt::Task<void> VpnManager::select(std::optional<Profile> profile, std::optional<VpnError> service_error) {
  // Switching profiles while connected pauses the running tunnel first. The details are cleared so
  // the old profile's summary is never shown next to the new state.
  if (auto tools = tool_handle(); tools && !tools_.get() && is_kind(state(), VpnState::Kind::Connected)) {
    auto paused_job = [t = *tools] { return t.pause(); };
    auto paused = co_await rt::blocking(std::move(paused_job));
    if (paused && !*paused) kLog.warn("the tunnel could not be paused: " + err_text(paused->error()));
  }
  details_.set(std::nullopt);

  VpnState next;
  if (!profile) {
    kLog.info("no tunnel profile for this account", {{"profiles", catalog_.profiles.size()}});
    next = VpnState::NoProfile{};
  } else {
    auto loaded_job = [p = *profile] { return p.load(); };
    auto loaded = co_await rt::blocking(std::move(loaded_job));
    // An outer failure means the blocking job produced no result, and is reported as
    // ProfileUnreadable with its message. An inner failure is the loader's own error, kept as it
    // is.
    if (!loaded) {
      next = VpnState::Failed{profile->name, VpnError::profile_unreadable(loaded.error().message)};
    } else if (!*loaded) {
      next = VpnState::Failed{profile->name, loaded->error()};
    } else {
      const TunnelConfig& config = **loaded;
      for (const std::string& warning : config.warnings()) kLog.warn(warning, {{"profile", profile->name}});
      TunnelDetails d;
      // Only the summary part is copied in here. handshake_rtt is filled in later by a successful
      // connect.
      static_cast<TunnelSummary&>(d) = config.summary();
      d.handshake_rtt = std::nullopt;
      d.loaded_at = WallClock::now();
      details_.set(d);
      next = VpnState::Ready{profile->name, config.masks_all_traffic()};
    }
  }

  // source_ records whether the profile came from a file or the service, plus any service error
  // that made this profile a fallback.
  if (profile) {
    source_.set(ProfileSource{kind_of(*profile), service_error});
  } else {
    source_.set(std::nullopt);
  }
  {
    // The profile is stored before the state is published, so a subscriber reacting to the new
    // state reads the matching profile.
    auto guard = co_await profile_.write();
    *guard = std::move(profile);
  }
  publish(std::move(next));
}

// ---- connect -----------------------------------------------------------------

rt::Task<void> VpnManager::connect() {
  auto self = shared_from_this();
  // These checks run before the busy slot is claimed: no profile publishes Failed(NotProvisioned),
  // and a used-up allowance goes to service_failed, so neither case occupies the slot.
  if (tools_.get()) co_return;
  std::optional<Tools> tools = tool_handle();
  if (!tools) co_return;

  std::optional<Profile> profile = co_await read_profile();
  if (!profile) {
    publish(VpnState::Failed{std::nullopt, VpnError::not_provisioned()});
    co_return;
  }
  if (auto usage = usage_.get()) {
    if (auto quota = usage->quota_error(WallClock::now())) {
      kLog.info("vpn.connect_skipped: the data allowance is used up");
      co_await service_failed(*quota);
      co_return;
    }
  }
  if (busy_.exchange(true)) {
    kLog.debug("tunnel operation already in progress");
    co_return;
  }

  const auto started = Clock::now();
  ConnectTimings timings;
  // The flag is reset and the receiver subscribed before Connecting is published, so a
  // cancel_operation that sees Connecting is always noticed by this receiver.
  cancel_.send(false);
  rt::WatchReceiver<bool> cancel = cancel_.subscribe();
  publish(VpnState::Connecting{profile->name});

  const TunnelSite site = options_.site;
  // pending is read once and drives three choices: it is passed to the direct lookup, it skips the
  // handshake probe, and it decides what finish_cancel does. With release = !pending, protection
  // armed by this connect goes away on cancel.
  auto pending_check = [site] { return protection_pending(site); };
  auto pending_job = co_await rt::blocking(std::move(pending_check));
  const bool pending = pending_job && *pending_job;

  // The public address without the tunnel.
  std::optional<IpAddress> direct;
  bool cancelled_early = false;
  {
    // The lock is held across the whole lookup, so direct_ip() reports nullopt meanwhile. The
    // cached value goes in and the new result replaces it.
    auto cached = co_await direct_ip_.lock();
    const auto lookup_start = Clock::now();
    auto raced = co_await rt::race(egress::direct_ip_before_connect(*cached, pending, egress::public_ip(egress_)),
                                   cancel_requested(cancel));
    if (raced.index() == 0) {
      direct = std::get<0>(raced);
      *cached = direct;
    } else {
      cancelled_early = true;
    }
    timings.direct_lookup = Clock::now() - lookup_start;
  }

  // The result starts as Cancelled. On an early cancel the tunnel block is skipped, the Failed
  // state below is refused by publish_unless_cancelled, and finish_cancel takes over.
  std::expected<UpResult, VpnError> result = std::unexpected(VpnError::cancelled());
  if (!cancelled_early) {
    // Runs on the blocking pool with its own copies. Cancel is checked only before the load and
    // before the helper step, never during the probe or while the tunnel comes up.
    auto up_work = [tools = *tools, p = *profile, cancel, pending, site]()
                                         -> std::expected<UpResult, VpnError> {
      if (cancel.borrow()) return std::unexpected(VpnError::cancelled());
      auto config = p.load();
      if (!config) return std::unexpected(config.error());
      if (auto ok = protection::validate(*config); !ok) return std::unexpected(ok.error());
      kLog.info("bringing tunnel up: " + config->display(), {{"profile", p.name}});
      UpResult up;
      up.masks_all_traffic = config->masks_all_traffic();
      // When protection is already pending, there is no probe: rtt stays absent and probe_time
      // stays zero.
      if (!pending) {
        const auto probe_start = Clock::now();
        auto rtt = preflight::probe(*config);
        up.probe_time = Clock::now() - probe_start;
        if (!rtt) return std::unexpected(rtt.error());
        up.rtt = *rtt;
        kLog.info("exit node completed a handshake",
                  {{"rtt_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count()}});
      }
      if (cancel.borrow()) return std::unexpected(VpnError::cancelled());
      const auto helper_start = Clock::now();
      // A tunnel that is already up is paused before the new configuration goes up. If the pause
      // fails, connect fails with that error.
      if (is_up(site)) {
        if (auto paused = tools.pause(); !paused) return std::unexpected(paused.error());
      }
      if (auto brought = tools.up(config->render()); !brought) return std::unexpected(brought.error());
      up.helper_time = Clock::now() - helper_start;
      return up;
    };
    auto job = co_await rt::blocking(std::move(up_work));
    // An outer failure of the blocking job becomes TunnelUp carrying its message.
    if (!job) {
      result = std::unexpected(VpnError::tunnel_up(job.error().message));
    } else {
      result = std::move(*job);
    }
    if (result) {
      timings.probe = result->probe_time;
      timings.helper_start = result->helper_time;
    }

    if (cancel_.borrow()) {
      kLog.warn("session ended while the tunnel was coming up; taking it down");
      co_await finish_cancel(true, !pending);
      co_return;
    }
    std::optional<Profile> now_selected = co_await read_profile();
    // If the selection changed while the tunnel came up, for example by an attach for another
    // user, the tunnel just raised belongs to a stale profile and is taken down.
    if (now_selected != profile) {
      kLog.warn("session ended while the tunnel was coming up; taking it down");
      co_await finish_cancel(true, !pending);
      co_return;
    }
  }

  VpnState next;
  if (!result) {
    kLog.warn("vpn.connect_failed: " + err_text(result.error()));
    next = VpnState::Failed{profile->name, result.error()};
  } else {
    // The handshake rtt is stored only if details exist, since select may have cleared them.
    details_.with([&](std::optional<TunnelDetails>& d) {
      if (d) d->handshake_rtt = result->rtt;
    });
    const auto egress_start = Clock::now();
    auto raced = co_await rt::race(egress::public_ip(egress_), cancel_requested(cancel));
    timings.egress_check = Clock::now() - egress_start;
    if (raced.index() != 0) {
      kLog.warn("session ended while the tunnel was coming up; taking it down");
      co_await finish_cancel(true, !pending);
      co_return;
    }
    std::optional<IpAddress> seen = std::get<0>(raced);
    // If the direct address A and the tunnelled address B are both known, the tunnel is protected
    // exactly when A != B. If either lookup failed, protection is assumed when the profile routes
    // all traffic through the tunnel.
    const bool is_protected = direct && seen ? *direct != *seen : result->masks_all_traffic;
    if (!is_protected) kLog.warn("tunnel is up but the public address did not change");
    kLog.info("vpn.connected");
    next = VpnState::Connected{profile->name, is_protected, seen};
    timings.total = Clock::now() - started;
    // Timings are published only for a successful connect.
    timings_.set(timings);
  }

  // Failed also goes through this check, so a cancel that lands after a failure still cleans up
  // through finish_cancel.
  if (!publish_unless_cancelled(std::move(next))) {
    co_await finish_cancel(true, !pending);
    co_return;
  }
  // The slot is released only after publishing, as in finish_cancel.
  busy_.store(false);
}

rt::Task<void> VpnManager::connect_if_ready() {
  auto self = shared_from_this();
  // A pending cancel request means the session is ending, so no connect is started.
  if (cancel_.borrow()) co_return;
  if (is_kind(state(), VpnState::Kind::Ready)) co_await connect();
}

// ---- disconnect and cancel -------------------------------------------------------

rt::Task<void> VpnManager::disconnect() {
  auto self = shared_from_this();
  std::optional<Tools> tools = tool_handle();
  // Without a usable backend, disconnect proceeds only when protection is pending. down_job then
  // locates the tools itself and fails with the locate error if that fails.
  if (tools_.get()) {
    // Without a usable backend only a machine left blocked by an earlier run
    // is worth a take-down.
    TunnelSite site = options_.site;
    auto pending_job = [site] { return protection_pending(site); };
    auto pending = co_await rt::blocking(std::move(pending_job));
    if (!(pending && *pending)) co_return;
  }
  if (busy_.exchange(true)) co_return;

  publish(VpnState::Disconnecting{});
  std::optional<Profile> profile = co_await read_profile();
  const TunnelSite site = options_.site;
  auto down_job = [site, tools]() -> std::expected<void, VpnError> {
    std::optional<Tools> handle = tools;
    if (!handle) {
      auto located = Tools::locate(site);
      if (!located) return std::unexpected(located.error());
      handle = *located;
    }
    return handle->down();
  };
  auto down = co_await rt::blocking(std::move(down_job));
  VpnState next;
  if (!down) {
    // An outer failure means the blocking job never returned; the user is asked to retry.
    next = VpnState::Failed{name_of(profile), VpnError::tunnel_down("network recovery did not finish; retry Disconnect")};
  } else if (!*down) {
    kLog.warn("vpn.disconnect_failed: " + err_text(down->error()));
    next = VpnState::Failed{name_of(profile), down->error()};
  } else {
    kLog.info("vpn.disconnected");
    // On success the state becomes Ready, or NoProfile when nothing is selected.
    next = co_await ready_state(profile);
  }
  publish(std::move(next));
  busy_.store(false);
}

// Only Preparing and Connecting can be cancelled. In any other state nothing changes, and the flag
// is not raised.
void VpnManager::cancel_operation() {
  state_.send_modify([&](VpnState& current) {
    if (current.is<VpnState::Preparing>() || current.is<VpnState::Connecting>()) {
      cancel_.send(true);
      current = VpnState::Cancelling{};
    }
  });
}

// take_down is false for fetch, which starts no tunnel. With release true, protection goes with
// the tunnel through down; with release false, only a present tunnel or staged profile is paused.
// A cleanup failure gives Failed with that error; otherwise the state is Ready or NoProfile.
rt::Task<void> VpnManager::finish_cancel(bool take_down, bool release) {
  std::optional<VpnError> kept;
  std::optional<Tools> tools = tool_handle();
  if (take_down && tools && !tools_.get()) {
    TunnelSite site = options_.site;
    auto paused_job = [site, release, t = *tools]() -> std::expected<void, VpnError> {
      // Protection this connect armed goes with it; protection that was
      // already there stays.
      if (release) return t.down();
      if (is_up(site) || has_staged_profile(site)) return t.pause();
      return {};
    };
    auto paused = co_await rt::blocking(std::move(paused_job));
    if (!paused) {
      kept = VpnError::tunnel_down("cleanup did not finish");
    } else if (!*paused) {
      kept = paused->error();
    }
  }
  std::optional<Profile> profile = co_await read_profile();
  VpnState next;
  if (kept) {
    next = VpnState::Failed{name_of(profile), *kept};
  } else {
    next = co_await ready_state(profile);
  }
  // Published before the flag is released, so that an operation starting
  // right after is never overwritten by this state.
  publish(std::move(next));
  busy_.store(false);
}

// ---- usage and the allowance ---------------------------------------------------

rt::Task<void> VpnManager::update_usage(ConfigService service, std::optional<std::string> token,
                                        UserIdentity identity) {
  auto self = shared_from_this();
  // Without a token no usage request is made.
  if (!service.serves(identity.provider_id) || !is_attached(identity) || !token) co_return;
  std::expected<Usage, VpnError> fetched = co_await usage::fetch(service, *token);
  if (!fetched) {
    kLog.debug("vpn usage unavailable: " + err_text(fetched.error()));
    co_return;
  }
  // The identity is checked again because the user may have detached while the request was out.
  if (!is_attached(identity)) co_return;
  usage_.set(*fetched);
  co_await enforce_allowance();
}

// Acts only on a used-up allowance while no operation holds the slot. Connected and Ready go
// through service_failed. A Failed state that already shows a different quota record is
// republished with the new one. All other states are left alone.
rt::Task<void> VpnManager::enforce_allowance() {
  std::optional<Usage> usage = usage_.get();
  if (!usage) co_return;
  std::optional<VpnError> quota = usage->quota_error(WallClock::now());
  if (!quota) co_return;
  if (busy_.load()) co_return;
  const VpnState current = state();
  if (current.is<VpnState::Connected>()) {
    kLog.warn("vpn.quota_reached: retaining internet protection");
    co_await service_failed(*quota);
  } else if (current.is<VpnState::Ready>()) {
    co_await service_failed(*quota);
  } else if (const auto* failed = current.get<VpnState::Failed>()) {
    // equals compares every quota field, so a changed reset time alone is enough to republish.
    if (failed->error.kind() == VpnError::Kind::QuotaReached && !(failed->error == *quota)) {
      publish(VpnState::Failed{std::nullopt, *quota});
    }
  }
}

// ---- background watchers ---------------------------------------------------------

rt::Task<void> VpnManager::watch_tunnel(std::weak_ptr<VpnManager> weak, std::chrono::milliseconds period) {
  // Records when the counters first showed no handshake. It is reset whenever a handshake appears,
  // the state is not Connected, or an operation is busy.
  std::optional<Clock::time_point> stall_started;
  for (;;) {
    // Sleeping comes before the lock, and self goes out of scope at the end of each round, so the
    // manager is never kept alive across the sleep.
    co_await rt::sleep(period);
    std::shared_ptr<VpnManager> self = weak.lock();
    if (!self) co_return;
    if (!is_kind(self->state(), VpnState::Kind::Connected) || self->busy_.load()) {
      stall_started.reset();
      continue;
    }
    std::optional<Profile> profile = co_await self->read_profile();
    TunnelSite site = self->options_.site;
    struct Seen {
      bool lost = false;
      std::optional<TunnelStats> counters;
      bool keepalive = false;
    };
    auto look = [site, profile] {
      Seen s;
      s.lost = !is_up(site);
      s.counters = live_stats(site);
      if (profile) {
        auto config = profile->load();
        // A nonzero persistent keepalive is required before a stall can be declared. A tunnel that
        // is down counts as lost regardless.
        s.keepalive = config && config->persistent_keepalive.value_or(0) != 0;
      }
      return s;
    };
    auto job = co_await rt::blocking(std::move(look));
    // A round whose blocking job failed is skipped; the stall timer keeps running.
    if (!job) continue;
    const Seen& seen = *job;
    if (seen.counters && !seen.counters->last_handshake) {
      if (!stall_started) stall_started = Clock::now();
    } else {
      stall_started.reset();
    }
    std::optional<Clock::duration> quiet_for;
    if (stall_started) quiet_for = Clock::now() - *stall_started;
    const bool stalled = seen.keepalive && egress::tunnel_stalled(seen.counters, quiet_for, WallClock::now());
    if (!seen.lost && !stalled) continue;

    stall_started.reset();
    // The state may have moved on while the helper was asked.
    if (!is_kind(self->state(), VpnState::Kind::Connected) || self->busy_.load()) continue;
    std::optional<Usage> usage = self->usage_.get();
    std::optional<VpnError> quota = usage ? usage->quota_error(WallClock::now()) : std::nullopt;
    if (quota) {
      kLog.warn("vpn.quota_reached: the tunnel went quiet over a used-up allowance");
      co_await self->service_failed(*quota);
    } else {
      kLog.warn("vpn.tunnel_stalled: retaining internet protection", {{"lost", seen.lost}});
      // The tunnel is not taken down here, so protection stays armed while the state reports the
      // lost connection with the profile name kept.
      self->publish(VpnState::Failed{name_of(profile), VpnError::connection_lost()});
    }
  }
}

rt::Task<void> VpnManager::watch_location(std::weak_ptr<VpnManager> weak, rt::WatchReceiver<VpnState> states) {
  for (;;) {
    {
      std::shared_ptr<VpnManager> self = weak.lock();
      if (!self) co_return;
      std::optional<TunnelDetails> details = self->details();
      // Resolution happens only when there is no location for the current endpoint. It runs once
      // at start and then after each state change.
      if (!self->location() && details) {
        const std::string endpoint = details->endpoint;
        auto resolved_job = [endpoint] {
          // A configuration holding only the endpoint reuses TunnelConfig's own host resolution.
          TunnelConfig probe_target;
          probe_target.endpoint = endpoint;
          return probe_target.endpoint_socket();
        };
        auto resolved = co_await rt::blocking(std::move(resolved_job));
        if (!resolved || !*resolved) {
          kLog.debug("vpn server address could not be resolved for its location");
        } else {
          std::optional<Location> found = co_await egress::locate(self->egress_, (*resolved)->address);
          if (!found) {
            kLog.debug("vpn server location unavailable");
          } else {
            kLog.info("vpn server located", {{"location", found->label()}});
            // Stored with its endpoint so that location() can tell when it no longer matches the
            // profile.
            self->location_.set(std::make_pair(endpoint, *found));
          }
        }
      }
    }
    // Holds no reference while it waits, so the manager can go away.
    const bool open = co_await states.changed();
    if (!open) co_return;
  }
}

// ---- backend installation and exit -----------------------------------------------

rt::Task<void> VpnManager::watch_for_install() {
  auto self = shared_from_this();
  // exchange allows only one watcher at a time. The flag is released at the end, so a later call
  // can start a new round of checks.
  if (watching_install_.exchange(true)) co_return;
  kLog.debug("watching for a wireguard installation");
  bool found = false;
  // At most install_checks attempts, each after an install_check sleep. The loop stops early when
  // another path has already cleared the backend error.
  for (int i = 0; i < options_.install_checks && !found; ++i) {
    co_await rt::sleep(options_.install_check);
    if (!tools_.get()) {
      found = true;
      break;
    }
    auto located_job = [site = options_.site] { return Tools::locate(site); };
    auto located = co_await rt::blocking(std::move(located_job));
    if (located && *located) {
      kLog.info("tunnel backend selected", {{"backend", Tools::describe()}});
      // The handle is set before the error is cleared, so code that sees no error in tools_ always
      // finds a handle in tool_handle().
      tool_handle_.set(**located);
      tools_.set(std::nullopt);
      std::optional<Profile> profile = co_await read_profile();
      VpnState next = co_await ready_state(profile);
      publish(std::move(next));
      found = true;
    }
  }
  if (found) kLog.info("wireguard installation detected");
  watching_install_.store(false);
}

// Runs synchronously on the caller's thread and ignores busy_ and the published state.
void VpnManager::take_down_blocking() { pause_on_exit(options_.site); }

}  // namespace vpn
