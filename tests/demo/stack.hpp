// The local demo stack: everything the window needs to sign in, fetch a
// profile and connect, on this machine only. Used by `scripts/run.sh` (through
// the demo_stack program) and by the GUI end-to-end tests.
//
//   namespace a (client): the window runs here (`ip netns exec`), so its kill
//     switch, routes and DNS stay inside; /etc/netns/<a>/resolv.conf and a
//     hosts file of its own; the OpenID provider on a's 127.0.0.1, where the
//     window's loopback listener and the browser it opens live too
//   namespace b (exit): wireguard-go as the exit node, dnsmasq for the
//     helper's DNS check, and one HTTPS server on 10.79.0.1:443 that is the
//     configuration service (profile at /vpn/config, usage), the billing
//     service beside it (tests/support/billing_service.hpp: plans, free plan,
//     a checkout page at /billing/checkout with a Pay button, purchase
//     history), the address echo and the geolocation service; a's hosts file
//     sends the public echo and geolocation names there, and the certificate
//     names them
//   files: the throwaway CA (SSL_CERT_FILE for the window), providers.json
//
// Namespace names carry the pid; everything is removed when the stack goes
// away, and leftovers of a stack whose process died are removed by the next.
// Needs root. Never touches the machine's own namespace.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../helper/helper_bed.hpp"
#include "support/billing_service.hpp"

namespace testsupport {
class Pki;
class HttpServer;
struct CertFiles;
class BillingService;
}  // namespace testsupport
namespace oidctest {
class OpProcess;
}

namespace demo {

inline constexpr const char* kServicesAddress = "10.79.0.1";
// The services' origin: the configuration service's, and so the only place
// the window accepts a checkout page from.
inline constexpr const char* kServicesOrigin = "https://10.79.0.1";
inline constexpr const char* kProviderId = "demo";
inline constexpr const char* kProviderName = "Demo Identity";
inline constexpr const char* kUser = "demo";
inline constexpr const char* kPassword = "demo";
// Where the geolocation service places each address the echo can see.
inline constexpr const char* kTunnelLocationCity = "Lisbon";
inline constexpr const char* kTunnelLocationCountry = "Portugal";

struct Options {
  std::filesystem::path executable;  // quorvelink: the window and its helper
  bool used_up = false;              // the usage report starts with the day used up
  bool auto_consent = true;          // the provider skips its consent page
  // The billing account: by default no plan chosen yet (the plans gate shows
  // after sign-in), a few pages of verified purchases on record.
  testsupport::BillingOptions billing = default_billing();

  static testsupport::BillingOptions default_billing() {
    return {.past_purchases = 7, .page_size = 3};
  }
  // An account that has chosen its plan already: no plans gate.
  static testsupport::BillingOptions plan_chosen() {
    return {.selection_required = false, .past_purchases = 7, .page_size = 3};
  }
};

class Stack {
 public:
  // Why the stack cannot run here, or nullopt.
  static std::optional<std::string> unavailable();
  static std::expected<std::unique_ptr<Stack>, std::string> create(const Options& options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const std::string& client_netns() const;
  const std::string& exit_netns() const;
  const std::filesystem::path& dir() const { return dir_; }          // scratch files of the stack
  std::filesystem::path providers_file() const { return dir_ / "providers.json"; }
  std::filesystem::path ca_file() const;
  std::filesystem::path provider_cert() const;  // what a browser pins
  const std::string& issuer() const { return issuer_; }
  std::string service_url() const;  // the profile address of the configuration service
  std::string usage_url() const;

  // Switches the usage report between a used-up day and plenty left.
  void set_used_up(bool used_up) const;
  // The billing service (start the account afresh with `billing().reset(...)`).
  testsupport::BillingService& billing() const { return *billing_; }
  // Requests the configuration service has seen for `path` (e.g. "/vpn/usage").
  std::size_t requests_for(const std::string& path) const;

  // argv run inside the client namespace.
  std::vector<std::string> in_client(const std::vector<std::string>& argv) const;
  // The environment the window needs on top of a desktop session's.
  std::map<std::string, std::string> window_env() const;
  // What a run may change in the client namespace (routes, addresses, nft, resolv.conf).
  qvhelper::Snapshot snapshot() const { return bed_->snapshot(); }
  // Lines saying what runs where and how to sign in.
  std::string describe() const;

 private:
  Stack() = default;
  std::expected<void, std::string> start(const Options& options);

  std::filesystem::path dir_;
  std::unique_ptr<testsupport::Pki> pki_;
  std::unique_ptr<qvhelper::HelperBed> bed_;
  std::unique_ptr<testsupport::HttpServer> services_;
  std::unique_ptr<testsupport::BillingService> billing_;
  std::filesystem::path services_cert_;
  std::unique_ptr<oidctest::OpProcess> provider_;
  std::string issuer_;
};

}  // namespace demo
