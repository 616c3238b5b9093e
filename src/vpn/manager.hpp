// The one object through which the window process controls the VPN: it keeps
// the selected profile and what is derived from it, publishes a VpnState, and
// runs the operations that change it (attach, fetch, select, connect,
// disconnect, cancel) plus the background watchers of the tunnel, the
// server's location and a tunnel backend installation.
//
// Two rules shape every operation: one atomic busy flag lets only one of
// fetch, connect and disconnect run at a time, and a watch channel of bool
// carries cancellation, which long operations race their work against.
// Operations never report errors: every outcome is a published state.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/auth/shared.hpp"
#include "infra/runtime.hpp"
#include "vpn/catalog.hpp"
#include "vpn/egress.hpp"
#include "vpn/error.hpp"
#include "vpn/service.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/usage.hpp"

namespace vpn {

// Where the selected profile came from, and the last service error when the
// manager kept a profile despite it.
struct ProfileSource {
  enum class Kind : std::uint8_t { Service, File };
  Kind kind = Kind::Service;
  std::optional<VpnError> service_error;
  bool operator==(const ProfileSource&) const = default;
};

// How long the steps of the last successful connect took.
struct ConnectTimings {
  std::chrono::nanoseconds direct_lookup{};  // the public address before the tunnel
  std::chrono::nanoseconds probe{};          // the handshake with the exit node
  std::chrono::nanoseconds helper_start{};   // staging and the helper until it reports the tunnel up
  std::chrono::nanoseconds egress_check{};   // the public address through the tunnel
  std::chrono::nanoseconds total{};          // from Connecting to Connected
};

class VpnManager : public std::enable_shared_from_this<VpnManager> {
 public:
  struct Options {
    std::filesystem::path profile_dir;
    TunnelSite site;
    egress::Endpoints egress;
    // How often the running tunnel is checked for loss and stalls.
    std::chrono::milliseconds tunnel_check{10'000};
    // How often watch_for_install looks for a backend, and how many times.
    std::chrono::milliseconds install_check{3'000};
    int install_checks = 200;

    // The profile directory, the staging site and the public services of
    // this installation.
    static Options standard();
  };

  // Builds the manager, cleans up after an earlier run and starts the
  // background watchers. Needs a runtime on this thread (a runtime thread,
  // or the GUI thread inside Runtime::Enter).
  static std::shared_ptr<VpnManager> create(Options options);
  static std::shared_ptr<VpnManager> create() { return create(Options::standard()); }
  ~VpnManager();

  // ---- readers (any thread, never wait) ----
  infra::rt::WatchReceiver<VpnState> subscribe() const;
  VpnState state() const;
  std::optional<VpnError> tools() const;
  bool tools_missing() const;
  std::optional<Usage> usage() const;
  std::optional<TunnelDetails> details() const;
  // Only while the location was found for the endpoint of the current details.
  std::optional<Location> location() const;
  // Absent while an operation holds the value.
  std::optional<IpAddress> direct_ip() const;
  std::optional<ProfileSource> profile_source() const;
  bool is_attached(const api::auth::UserIdentity& identity) const;
  bool cancellation_requested() const;
  std::optional<ConnectTimings> last_connect_timings() const;

  // ---- operations (tasks on the runtime; results are published states) ----
  infra::rt::Task<void> attach(api::auth::UserIdentity identity);
  infra::rt::Task<void> detach();
  infra::rt::Task<void> fetch(ConfigService service, std::optional<std::string> token,
                              api::auth::UserIdentity identity);
  infra::rt::Task<void> connect();
  infra::rt::Task<void> connect_if_ready();
  infra::rt::Task<void> disconnect();
  // Cancels Preparing or Connecting; anything else is left alone.
  void cancel_operation();
  // Refreshes the usage record and enforces the allowance.
  infra::rt::Task<void> update_usage(ConfigService service, std::optional<std::string> token,
                                     api::auth::UserIdentity identity);
  // Polls until the tunnel backend becomes usable.
  infra::rt::Task<void> watch_for_install();
  // Pauses a running helper; blocks (the window's exit path).
  void take_down_blocking();

 private:
  explicit VpnManager(Options options);
  void start(infra::rt::Runtime* runtime);

  template <class T>
  class Locked {
   public:
    T get() const {
      std::lock_guard lock(mutex_);
      return value_;
    }
    void set(T value) {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    template <class F>
    auto with(F&& f) {
      std::lock_guard lock(mutex_);
      return std::forward<F>(f)(value_);
    }

   private:
    mutable std::mutex mutex_;
    T value_{};
  };

  void publish(VpnState state);
  // Publishes `state` unless cancellation was asked for; the check and the
  // publication happen under the state channel's lock, so a cancel request
  // either sees the new state or is seen here. False when cancelled.
  bool publish_unless_cancelled(VpnState state);
  std::optional<Tools> tool_handle() const;

  infra::rt::Task<VpnState> ready_state(std::optional<Profile> profile);
  infra::rt::Task<void> select(std::optional<Profile> profile, std::optional<VpnError> service_error);
  infra::rt::Task<void> service_failed(VpnError error);
  // Ends a cancelled operation. With `take_down` a tunnel it started is
  // paused, or taken down with its protection when `release` is set.
  infra::rt::Task<void> finish_cancel(bool take_down, bool release = false);
  infra::rt::Task<void> enforce_allowance();
  infra::rt::Task<std::optional<Profile>> read_profile();
  infra::rt::Task<void> cancel_requested(infra::rt::WatchReceiver<bool> cancel);
  infra::rt::Task<bool> tunnel_present(bool connected);

  static infra::rt::Task<void> watch_tunnel(std::weak_ptr<VpnManager> weak, std::chrono::milliseconds period);
  static infra::rt::Task<void> watch_location(std::weak_ptr<VpnManager> weak, infra::rt::WatchReceiver<VpnState> states);

  Options options_;
  infra::rt::WatchSender<VpnState> state_;
  infra::rt::WatchSender<bool> cancel_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> watching_install_{false};
  Catalog catalog_;  // read once at start, never changed
  Locked<std::optional<std::string>> attached_;
  Locked<std::optional<VpnError>> tools_;
  Locked<std::optional<Tools>> tool_handle_;
  Locked<std::optional<ProfileSource>> source_;
  Locked<std::optional<TunnelDetails>> details_;
  Locked<std::optional<Usage>> usage_;
  Locked<std::optional<std::pair<std::string, Location>>> location_;
  Locked<std::optional<ConnectTimings>> timings_;
  infra::rt::RwLock<std::optional<Profile>> profile_;
  infra::rt::Mutex<std::optional<IpAddress>> direct_ip_;
  egress::Checker egress_;
};

}  // namespace vpn
