#include "screens/mod.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "infra/log.hpp"
#include "infra/redact.hpp"
#include "screens/error.hpp"
#include "screens/styles.hpp"

namespace screens {
namespace {

constexpr infra::log::Target kLog{"tollgate::screens"};
constexpr auto kRepaintEvery = std::chrono::milliseconds(120);

std::string size_text(ImVec2 v) {
  return std::to_string(std::lround(v.x)) + "x" + std::to_string(std::lround(v.y));
}

void loading_screen(toolkit::Ui& ui) {
  styles::screen(ui, [&] { styles::intro(ui, "Quorvelink", "Loading authentication providers…"); });
}

// Temporary: stands where the sign-in screens go once the configuration has
// loaded; it only lists the providers that will be offered.
void providers_ready_screen(toolkit::Ui& ui, const std::vector<api::providers::AuthProvider>& providers) {
  styles::screen(ui, [&] {
    styles::intro(ui, "Quorvelink", "Sign-in is not available in this build yet.");
    ui.space(16);
    for (const auto& p : providers) styles::body(ui, p.display_name, toolkit::Align::Center);
  });
}

}  // namespace

ProviderLoad load_provider_config(const std::filesystem::path& path) {
  return api::providers::load_registry(path);
}

std::string loggable_error(const ::error::AuthError& error) {
  return infra::redact::summarize(error.to_string());
}

AuthApp::AuthApp(std::shared_ptr<infra::rt::Runtime> runtime, std::filesystem::path config_path)
    : runtime_(std::move(runtime)), config_path_(std::move(config_path)) {
  load_providers();
}

AuthApp::~AuthApp() = default;

void AuthApp::load_providers() {
  if (loading_) return;
  loading_ = true;
  providers_unavailable_ = false;
  provider_load_.emplace(runtime_->spawn_blocking([path = config_path_] { return load_provider_config(path); }));
}

void AuthApp::poll_provider_load() {
  if (!loading_ || !provider_load_) return;
  auto received = provider_load_->try_recv();
  if (!received && received.error() == infra::rt::oneshot::TryRecvError::Empty) return;
  loading_ = false;
  provider_load_.reset();
  if (!received) {
    kLog.warn("provider configuration unavailable: the load was dropped");
    providers_unavailable_ = true;
    return;
  }
  if (!*received) {
    kLog.warn("provider configuration unavailable: " + infra::redact::summarize(received->error().message));
    providers_unavailable_ = true;
    return;
  }
  ProviderLoad& load = **received;
  if (!load) {
    kLog.warn("provider configuration unavailable: " + loggable_error(load.error()));
    providers_unavailable_ = true;
    return;
  }
  providers_.clear();
  for (const auto& p : load->registry.enabled_providers()) providers_.push_back(p.get());
  selected_provider_ = 0;
  providers_unavailable_ = providers_.empty();
  kLog.info("provider configuration loaded", {{"providers", providers_.size()}});
  if (providers_unavailable_) kLog.warn("provider configuration enables no provider");
}

void AuthApp::fit_window_to_screen(toolkit::Ui& ui) {
  if (window_fitted_) return;
  const toolkit::WindowInfo& info = ui.window();
  if (!info.monitor_size || info.inner.GetWidth() <= 0) return;
  window_fitted_ = true;
  const auto fitted = styles::fit_to_screen(*info.monitor_size, info.inner, info.outer);
  if (!fitted) return;
  ui.set_inner_size(fitted->inner_size);
  if (fitted->outer_position) ui.set_outer_position(*fitted->outer_position);
  kLog.debug("window fitted to its screen",
             {{"monitor", size_text(*info.monitor_size)}, {"size", size_text(fitted->inner_size)}});
}

void AuthApp::ui(toolkit::Ui& ui) {
  fit_window_to_screen(ui);
  poll_provider_load();
  ui.request_repaint_after(kRepaintEvery);
  Action action = action::None{};
  ui.central_panel([&] { action = central(ui); });
  apply(action, ui);
}

Action AuthApp::central(toolkit::Ui& ui) {
  if (loading_) {
    loading_screen(ui);
    return action::None{};
  }
  if (providers_unavailable_) return error::unavailable(ui);
  providers_ready_screen(ui, providers_);
  return action::None{};
}

void AuthApp::apply(const Action& action, toolkit::Ui& ui) {
  if (std::holds_alternative<action::RetryProviders>(action)) {
    load_providers();
    ui.request_repaint();
  }
  // The other actions need the sign-in and VPN managers, which come later.
}

void AuthApp::on_exit() { kLog.debug("window closing"); }

}  // namespace screens
