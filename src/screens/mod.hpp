// `AuthApp`: the windowed application object. It owns the runtime, loads
// providers.json on the runtime's blocking pool, decides each frame which
// screen to draw and applies the one `Action` the screen returns.
//
// This is the start-up part: loading the provider configuration and the
// screens for loading and for a configuration that could not be loaded. The
// sign-in and VPN managers, and the screens they drive, join it later.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "api/providers/registry.hpp"
#include "error/auth_error.hpp"
#include "infra/runtime.hpp"
#include "screens/action.hpp"
#include "screens/native.hpp"

namespace screens {

// providers.json read and its registry built; blocking (file I/O).
using ProviderLoad = std::expected<api::providers::LoadedProviders, ::error::AuthError>;
ProviderLoad load_provider_config(const std::filesystem::path& path);

// An error's display text fit for the log: a JSON parser's report may quote
// the text it stopped in, which can be part of a client secret.
std::string loggable_error(const ::error::AuthError& error);

class AuthApp final : public toolkit::App {
 public:
  // AuthApp::new: takes the runtime over and starts the provider load.
  AuthApp(std::shared_ptr<infra::rt::Runtime> runtime, std::filesystem::path config_path);
  ~AuthApp() override;
  AuthApp(const AuthApp&) = delete;
  AuthApp& operator=(const AuthApp&) = delete;

  void ui(toolkit::Ui& ui) override;
  void apply(const Action& action, toolkit::Ui& ui);
  void on_exit() override;
  // Starts (or restarts) the provider-configuration load; nothing while one runs.
  void load_providers();

  bool loading() const { return loading_; }
  bool providers_unavailable() const { return providers_unavailable_; }
  const std::vector<api::providers::AuthProvider>& providers() const { return providers_; }

 private:
  void fit_window_to_screen(toolkit::Ui& ui);
  void poll_provider_load();
  Action central(toolkit::Ui& ui);

  std::shared_ptr<infra::rt::Runtime> runtime_;
  std::filesystem::path config_path_;
  bool loading_ = false;
  std::optional<infra::rt::oneshot::Receiver<std::expected<ProviderLoad, infra::rt::JobError>>> provider_load_;
  std::vector<api::providers::AuthProvider> providers_;
  std::size_t selected_provider_ = 0;
  bool providers_unavailable_ = false;
  bool window_fitted_ = false;
};

}  // namespace screens
