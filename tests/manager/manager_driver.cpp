// Plays the window process for the namespace tests: builds a VpnManager with
// the directories and services named in a JSON file, runs one scenario
// against it and prints what happens, one line per event:
//
//   STATE <state>          every published state, in order
//   <WORD> <details>       facts a scenario reports (CONNECTED, PENDING, ...)
//   DONE ok | DONE fail <why>
//
// The test starts it under `ip netns exec <client>` so that its lookups, the
// probe and the helper it starts all live in the client namespace.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "../vpn/manager_harness.hpp"
#include "infra/log.hpp"
#include "vpn/manager.hpp"

namespace {

using namespace vpntest;
using vpn::VpnState;
using Kind = vpn::VpnState::Kind;
namespace fs = std::filesystem;

std::mutex print_mutex;
std::string last_state_printed;  // under print_mutex

void say(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

rt::Task<void> print_states(rt::WatchReceiver<VpnState> rx) {
  for (;;) {
    const bool open = co_await rx.changed();
    if (!open) co_return;
    const VpnState state = rx.borrow_and_update();
    say("STATE " + describe(state));
    std::lock_guard lock(print_mutex);
    last_state_printed = describe(state);
  }
}

std::string ms(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0);
}

struct Failure {
  std::string why;
};

class Driver {
 public:
  explicit Driver(const nlohmann::json& config) : config_(config), runtime_(make_runtime()) {
    vpn::VpnManager::Options o;
    o.profile_dir = config.value("profiles", std::string("/nonexistent"));
    o.site.staging = config.at("staging").get<std::string>();
    o.site.legacy = config.at("legacy").get<std::string>();
    o.site.helper = config.at("helper").get<std::string>();
    o.egress.address_echo = config.at("echo").get<std::vector<std::string>>();
    o.egress.geolocation = config.at("geo").get<std::vector<std::string>>();
    o.tunnel_check = std::chrono::milliseconds(config.value("tunnel_check_ms", 10'000));
    o.install_check = std::chrono::milliseconds(config.value("install_check_ms", 3'000));
    rt::Runtime::Enter enter(*runtime_);
    manager_ = vpn::VpnManager::create(o);
    states_.emplace(*runtime_, *manager_);
    runtime_->spawn(print_states(manager_->subscribe()));

    api::providers::ConfigServiceEntry e;
    e.provider = "corp";
    e.url = config.at("service").get<std::string>();
    auto s = vpn::ConfigService::from_entry(e);
    if (!s) throw std::runtime_error("config service: " + s.error());
    service_ = *s;
    identity_.provider_id = "corp";
    identity_.issuer = "https://login.example";
    identity_.subject = "alice-1";
    identity_.email = "alice@example.com";
  }

  ~Driver() {
    manager_.reset();
    runtime_.reset();
  }

  vpn::VpnManager& m() { return *manager_; }
  const fs::path staging() const { return config_.at("staging").get<std::string>(); }

  template <class T>
  rt::Value<T> run(rt::Task<T> task) {
    return block_on(*runtime_, std::move(task));
  }

  void expect(bool ok, const std::string& why) {
    if (!ok) throw Failure{why + " (state: " + describe(m().state()) + ")"};
  }

  // Attached, and Ready with the service's (or the directory's) profile.
  void prepare() {
    run(m().attach(identity_));
    if (config_.value("source", std::string("service")) == "service") {
      run(m().fetch(service_, std::string("tok-driver"), identity_));
    }
    expect(m().state().is<VpnState::Ready>(), "not Ready after attach and fetch");
  }

  VpnState connect() {
    run(m().connect());
    return m().state();
  }

  void say_connected(const VpnState& s) {
    const auto* c = s.get<VpnState::Connected>();
    expect(c != nullptr, "connect did not end Connected");
    say(std::string("CONNECTED protected=") + (c->is_protected ? "1" : "0") +
        " ip=" + (c->public_ip ? c->public_ip->to_string() : "none") +
        " direct=" + (m().direct_ip() ? m().direct_ip()->to_string() : "none"));
  }

  void say_site() {
    const vpn::TunnelSite site{staging(), config_.at("legacy").get<std::string>(), std::nullopt};
    say(std::string("SITE up=") + (vpn::is_up(site) ? "1" : "0") +
        " pending=" + (vpn::protection_pending(site) ? "1" : "0") +
        " staged=" + (vpn::has_staged_profile(site) ? "1" : "0") +
        " helper_started=" + (fs::exists(staging() / "helper.log") ? "1" : "0"));
  }

  void say_timings() {
    auto t = m().last_connect_timings();
    expect(t.has_value(), "no timings");
    say("TIMINGS direct_ms=" + ms(t->direct_lookup) + " probe_ms=" + ms(t->probe) +
        " helper_ms=" + ms(t->helper_start) + " egress_ms=" + ms(t->egress_check) + " total_ms=" + ms(t->total));
  }

  void disconnect() {
    run(m().disconnect());
    say("DISCONNECTED " + describe(m().state()));
  }

  // Waits (without holding anything up) until the state satisfies `pred`.
  bool wait_state(const std::function<bool(const VpnState&)>& pred, std::chrono::milliseconds timeout) {
    return states_->wait_for(pred, timeout, states_->size() - 1).has_value();
  }

  // Lets the printer catch up with the newest state before the end.
  void settle() {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(print_mutex);
        if (last_state_printed == describe(m().state())) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  const nlohmann::json& config() const { return config_; }
  const vpn::ConfigService& service() const { return service_; }
  const api::auth::UserIdentity& identity() const { return identity_; }
  rt::Runtime& runtime() { return *runtime_; }

 private:
  nlohmann::json config_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<vpn::VpnManager> manager_;
  std::optional<StateLog> states_;
  vpn::ConfigService service_;
  api::auth::UserIdentity identity_;
};

void scenario_connect(Driver& d) {
  d.prepare();
  d.say_connected(d.connect());
  d.say_timings();
  for (int i = 0; i < 250 && !d.m().location(); ++i) std::this_thread::sleep_for(20ms);
  say("LOCATION " + (d.m().location() ? d.m().location()->label() : std::string("none")));
  auto details = d.m().details();
  say(std::string("RTT ") + (details && details->handshake_rtt ? "1" : "0"));
  d.say_site();
  d.disconnect();
  d.expect(d.m().state().is<VpnState::Ready>(), "not Ready after disconnect");
  d.say_site();
}

void scenario_bench(Driver& d) {
  d.prepare();
  const int rounds = d.config().value("rounds", 10);
  for (int i = 0; i < rounds; ++i) {
    d.say_connected(d.connect());
    d.say_timings();
    d.disconnect();
  }
}

// Connected, then the test kills the helper: Failed with ConnectionLost.
void connect_until_the_helper_dies(Driver& d) {
  d.prepare();
  d.say_connected(d.connect());
  say("WAITING for the helper to die");
  const bool lost = d.wait_state(
      [](const VpnState& s) {
        const auto* e = s.error();
        return e && e->kind() == vpn::VpnError::Kind::ConnectionLost;
      },
      30s);
  d.expect(lost, "no ConnectionLost after the helper died");
  say("LOST " + describe(d.m().state()));
}

void wait_until_staged(Driver& d) {
  const fs::path staged = d.staging() / "wg0.conf";
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    seen = fs::exists(staged);
    if (!seen) std::this_thread::sleep_for(1ms);
  }
  d.expect(seen, "the profile was never staged");
  say("STAGED");
}

void scenario_kill(Driver& d) {
  connect_until_the_helper_dies(d);
  d.say_site();
  d.disconnect();
  d.expect(d.m().state().is<VpnState::Ready>(), "not Ready after disconnect");
  d.say_site();
}

void scenario_quota(Driver& d) {
  d.prepare();
  d.say_connected(d.connect());
  say("POLLING usage");
  bool paused = false;
  for (int i = 0; i < 150 && !paused; ++i) {
    d.run(d.m().update_usage(d.service(), std::string("tok-driver"), d.identity()));
    const VpnState now = d.m().state();
    paused = now.error() && now.error()->kind() == vpn::VpnError::Kind::QuotaReached;
    if (!paused) std::this_thread::sleep_for(200ms);
  }
  d.expect(paused, "the used-up allowance was not enforced");
  say("PAUSED " + describe(d.m().state()));
  d.say_site();
  // Refused while the window lasts, without asking the helper.
  VpnState refused = d.connect();
  d.expect(refused.error() && refused.error()->kind() == vpn::VpnError::Kind::QuotaReached, "connect not refused");
  say("REFUSED " + describe(refused));
  d.say_site();
  // The window resets: connect works again.
  bool connected = false;
  for (int i = 0; i < 60 && !connected; ++i) {
    std::this_thread::sleep_for(500ms);
    d.run(d.m().update_usage(d.service(), std::string("tok-driver"), d.identity()));
    connected = d.connect().is<VpnState::Connected>();
  }
  d.expect(connected, "no connect after the window reset");
  d.say_connected(d.m().state());
  d.disconnect();
  d.say_site();
}

void scenario_cancel(Driver& d) {
  d.prepare();
  const std::string when = d.config().value("cancel_when", std::string("lookup"));
  Running connecting(d.runtime(), d.m().connect());
  d.expect(d.wait_state([](const VpnState& s) { return s.is<VpnState::Connecting>(); }, 10s), "no Connecting");
  if (when == "lookup") {
    // The echo service hangs: connect is waiting for the direct address.
    std::this_thread::sleep_for(300ms);
  } else {
    // Cancel while the helper starts: the staged profile exists.
    wait_until_staged(d);
  }
  d.m().cancel_operation();
  d.expect(connecting.wait(60s), "connect did not end after cancel");
  say("CANCELLED " + describe(d.m().state()));
  d.expect(d.m().state().is<VpnState::Ready>(), "not Ready after cancel");
  d.say_site();
}

// Protection armed before the connect (a helper died) stays armed when that
// connect is cancelled; Disconnect releases it.
void scenario_cancel_armed(Driver& d) {
  connect_until_the_helper_dies(d);
  d.say_site();
  Running connecting(d.runtime(), d.m().connect());
  d.expect(d.wait_state([](const VpnState& s) { return s.is<VpnState::Connecting>(); }, 10s), "no Connecting");
  // The dead helper left its files; the new start clears "tunnel.state" first.
  const fs::path state_file = d.staging() / "tunnel.state";
  for (int i = 0; i < 20000 && fs::exists(state_file); ++i) std::this_thread::sleep_for(1ms);
  d.m().cancel_operation();
  d.expect(connecting.wait(60s), "connect did not end after cancel");
  say("CANCELLED " + describe(d.m().state()));
  d.say_site();
  d.disconnect();
  d.say_site();
}

void scenario_dead(Driver& d) {
  d.prepare();
  VpnState s = d.connect();
  say("ENDED " + describe(s));
  d.say_site();
}

void scenario_lookups_fail(Driver& d) {
  d.prepare();
  d.say_connected(d.connect());
  d.disconnect();
}

// The tunnel driver appears while the manager waits for it: /dev/net is
// hidden under an empty tmpfs in this process's own mount namespace, then
// uncovered.
void scenario_install(Driver& d) {
  d.expect(d.m().state().is<VpnState::Unavailable>(), "not Unavailable without the tunnel driver");
  say("UNAVAILABLE " + describe(d.m().state()));
  d.run(d.m().attach(d.identity()));
  d.expect(d.m().state().is<VpnState::Unavailable>(), "attach left Unavailable");
  Running watching(d.runtime(), d.m().watch_for_install());
  std::this_thread::sleep_for(300ms);
  d.expect(d.m().tools_missing(), "found a driver that is not there");
  d.expect(::umount2("/dev/net", MNT_DETACH) == 0, "could not uncover /dev/net");
  d.expect(watching.wait(10s), "the installation was not noticed");
  say("INSTALLED " + describe(d.m().state()));
}

// A mount namespace of this process's own, with /dev/net covered.
bool hide_tunnel_driver() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return false;
  return ::mount("qvnotun", "/dev/net", "tmpfs", 0, "size=4k") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: manager_driver <config.json>\n");
    return 2;
  }
  infra::log::install_stdout(*infra::log::Filter::parse("tollgate=debug,warn"));
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto config = nlohmann::json::parse(text.str(), nullptr, false);
  if (config.is_discarded()) {
    say("DONE fail the configuration is not JSON");
    return 1;
  }
  // Before any thread exists: unshare refuses a process that shares its
  // file system state with other threads.
  if (config.value("scenario", std::string()) == "install" && !hide_tunnel_driver()) {
    say("DONE fail could not hide the tunnel driver");
    return 1;
  }
  try {
    Driver d(config);
    const std::string scenario = config.at("scenario").get<std::string>();
    if (scenario == "connect") scenario_connect(d);
    else if (scenario == "bench") scenario_bench(d);
    else if (scenario == "kill") scenario_kill(d);
    else if (scenario == "quota") scenario_quota(d);
    else if (scenario == "cancel") scenario_cancel(d);
    else if (scenario == "dead") scenario_dead(d);
    else if (scenario == "lookups-fail") scenario_lookups_fail(d);
    else if (scenario == "install") scenario_install(d);
    else if (scenario == "cancel-armed") scenario_cancel_armed(d);
    else throw Failure{"unknown scenario " + scenario};
    d.settle();
    say("DONE ok");
    return 0;
  } catch (const Failure& f) {
    say("DONE fail " + f.why);
  } catch (const std::exception& e) {
    say(std::string("DONE fail ") + e.what());
  }
  return 1;
}
