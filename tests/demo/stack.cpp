/*
 * Builds the demo environment in a fixed order: a scratch directory, a test PKI, a pair of
 * namespaces from HelperBed with dnsmasq, an HTTPS services server inside namespace b, and an
 * OpenID provider process in namespace a. The services server answers the configuration, usage,
 * billing, address-echo and geolocation paths. a's hosts file sends the public lookup names to the
 * services address. create runs start once and returns the stack only if every step succeeded. The
 * accessors then give the demo program the namespace names, certificate files, URLs, a command
 * prefix for the client namespace and the window's environment.
 */
#include "stack.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "oidc/op_process.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"

namespace demo {

namespace fs = std::filesystem;
using testsupport::RecordedRequest;
using testsupport::Reply;

namespace {

// The public services the window asks for its address and location; a's
// hosts file sends them to the demo's own server.
constexpr const char* kPublicNames[] = {"api.ipify.org", "ifconfig.me", "get.geojs.io", "ipwho.is"};
// The app raises its plans gate only for a service address ending in
// "/vpn/config"; the usage report sits beside it ("usage").
constexpr const char* kProfilePath = "/vpn/config";
// Served beside the profile path; its body comes from usage_json and is replaced by set_used_up.
constexpr const char* kUsagePath = "/vpn/usage";
// Daily and monthly quotas in bytes, reported as the limits in the usage answer.
constexpr std::int64_t kDailyLimit = 5'000'000'000;
constexpr std::int64_t kMonthlyLimit = 50'000'000'000;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The next 00:00 UTC, and the first of next month at 00:00 UTC.
std::int64_t next_day() { return (unix_now() / 86400 + 1) * 86400; }
// Only day 1, the next month and the year are set; the zeroed hour, minute and second give
// 00:00:00 UTC. On 15 March tm_mon 2 becomes 3, giving 1 April at 00:00.
std::int64_t next_month() {
  const std::time_t now = static_cast<std::time_t>(unix_now());
  std::tm t{};
  ::gmtime_r(&now, &t);
  std::tm first{};
  first.tm_mday = 1;
  first.tm_mon = t.tm_mon + 1;  // timegm carries December into January
  first.tm_year = t.tm_year;
  // timegm takes a non-const pointer and may normalise the fields it is given, so it works on t, a
  // copy of first.
  t = first;
  return static_cast<std::int64_t>(::timegm(&t));
}

// The daily figure is 1,240,000,000 bytes, or exactly the 5,000,000,000 limit when used_up;
// monthly adds 18,600,000,000, giving 19,840,000,000 or 23,600,000,000 of 50,000,000,000, so the
// monthly quota is never reached.
std::string usage_json(bool used_up) {
  const std::int64_t daily_used = used_up ? kDailyLimit : 1'240'000'000;
  nlohmann::json daily = {{"used", daily_used}, {"limit", kDailyLimit}, {"resets_at", next_day()}};
  nlohmann::json monthly = {{"used", 18'600'000'000 + daily_used}, {"limit", kMonthlyLimit},
                            {"resets_at", next_month()}};
  return nlohmann::json{{"daily", daily}, {"monthly", monthly}}.dump();
}

// The header must start with "Bearer " and carry at least one more character; "Bearer " alone (7
// characters) is refused. The token's value is not checked.
bool has_bearer(const RecordedRequest& r) {
  const auto auth = r.header("authorization");
  return auth && auth->rfind("Bearer ", 0) == 0 && auth->size() > 7;
}

Reply refused() {
  return Reply::json(R"({"reason":"authentication_required","message":"sign in first"})", 401);
}

// An HTTPS server whose listening socket lives in `ns`, on port 443: the
// public names' addresses carry no port.
std::expected<std::unique_ptr<testsupport::HttpServer>, std::string> server_in(const qvtest::Netns& ns,
                                                                               const testsupport::CertFiles& tls) {
  // setns moves only the calling thread, so a short-lived thread enters b and builds the server
  // there; its listening socket stays in b after the thread ends. join ensures out and error are
  // written before this thread reads them.
  std::unique_ptr<testsupport::HttpServer> out;
  std::string error;
  std::thread([&] {
    const std::string path = "/var/run/netns/" + ns.name();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter " + path;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    try {
      out = std::make_unique<testsupport::HttpServer>(
          testsupport::ServerOptions{.tls = tls, .address = std::string(kServicesAddress), .port = 443});
    } catch (const std::exception& e) {
      error = e.what();
    }
  }).join();
  if (!out) return std::unexpected("services: " + error);
  return out;
}

// Uses QV_TEST_TMP when it is set and non-empty, else the system temporary directory; mkdtemp
// fills in the XXXXXX in place. An empty path means failure, which start checks.
fs::path make_dir() {
  const char* base = std::getenv("QV_TEST_TMP");
  const fs::path root = base != nullptr && *base != '\0' ? fs::path(base) : fs::temp_directory_path();
  fs::create_directories(root);
  std::string pattern = (root / "qv-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Sets an environment variable for the lifetime of this object.
class ScopedEnv {
 public:
  // The previous value is saved so the destructor can restore it, or unset the name if there was
  // none. name_ keeps the pointer, not a copy, so name must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace

// The first reason found, or nullopt when both the namespace bed and the provider's node modules
// are present.
std::optional<std::string> Stack::unavailable() {
  if (auto why = qvhelper::HelperBed::unavailable()) return why;
  if (!fs::exists(oidctest::op_dir() / "node_modules" / "oidc-provider")) {
    return "the test provider's node modules are missing (scripts/test_deps.sh installs them)";
  }
  return std::nullopt;
}

// When start fails, the partly built stack is released here, so the destructor runs over whichever
// pieces exist.
std::expected<std::unique_ptr<Stack>, std::string> Stack::create(const Options& options) {
  std::unique_ptr<Stack> stack(new Stack());
  auto started = stack->start(options);
  if (!started) return std::unexpected(started.error());
  return stack;
}

// The order matters: the PKI comes before the services certificate and the provider, and the bed
// before the address, hosts file and server that live in its namespaces.
std::expected<void, std::string> Stack::start(const Options& options) {
  dir_ = make_dir();
  if (dir_.empty()) return std::unexpected(std::string("cannot make a scratch directory"));
  try {
    pki_ = std::make_unique<testsupport::Pki>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("pki: ") + e.what());
  }

  auto bed = qvhelper::HelperBed::create(options.executable);
  if (!bed) return std::unexpected("namespaces: " + bed.error());
  bed_ = std::move(*bed);
  if (auto dns = bed_->start_dns(); !dns) return std::unexpected("dnsmasq: " + dns.error());
  // The services address goes on b's loopback as a single /32 so the server can bind to it inside
  // b.
  if (auto r = bed_->b().ip({"addr", "add", std::string(kServicesAddress) + "/32", "dev", "lo"}); !r.ok()) {
    return std::unexpected("services address: " + r.output);
  }

  // a's own hosts file (bind-mounted over /etc/hosts by `ip netns exec`).
  {
    // Written beside a's resolv file; the block closes the stream so the file is complete before
    // anything in a reads it.
    std::ofstream hosts(bed_->resolv().parent_path() / "hosts", std::ios::binary);
    hosts << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n" << kServicesAddress;
    for (const char* name : kPublicNames) hosts << ' ' << name;
    hosts << '\n';
  }

  // The services in b: configuration service, address echo, geolocation.
  std::vector<std::string> sans{std::string("IP:") + kServicesAddress};
  // The certificate names the address and every public name, so TLS checks pass under whichever
  // name the window uses.
  for (const char* name : kPublicNames) sans.push_back(std::string("DNS:") + name);
  const testsupport::CertFiles services_tls = pki_->issue(sans);
  services_cert_ = services_tls.cert;
  auto services = server_in(bed_->b(), services_tls);
  if (!services) return std::unexpected(services.error());
  services_ = std::move(*services);
  const std::string profile = bed_->profile();
  // The profile is sent as "config_asignada" only to requests bearing a token; others get the 401
  // from refused.
  services_->on(kProfilePath, [profile](const RecordedRequest& r) {
    if (!has_bearer(r)) return refused();
    return Reply::json(nlohmann::json{{"config_asignada", profile}}.dump());
  });
  // Registers the usage path on services_, so it has to run after the server exists.
  set_used_up(options.used_up);
  billing_ = std::make_unique<testsupport::BillingService>(*services_, options.billing);
  // "/" echoes the caller's address followed by a newline, "/ip" the same without it.
  services_->on("/", [](const RecordedRequest& r) { return Reply::text(r.peer + "\n"); });
  services_->on("/ip", [](const RecordedRequest& r) { return Reply::text(r.peer); });
  const std::string tunnel_place =
      nlohmann::json{{"city", kTunnelLocationCity}, {"country", kTunnelLocationCountry}}.dump();
  const std::string direct_place = R"({"city":"Porto","country":"Portugal"})";
  // The exit node (its endpoint, and the address traffic leaves with) is in
  // one place; the client's own line in another.
  for (const char* ip : {qvtest::Testbed::kWireB, qvhelper::kTunA}) {
    // Lookups for the exit endpoint and the tunnel address report the tunnel location; the
    // client's own line reports Porto.
    services_->on(std::string("/v1/ip/geo/") + ip + ".json", Reply::json(tunnel_place));
  }
  services_->on(std::string("/v1/ip/geo/") + qvtest::Testbed::kWireA + ".json", Reply::json(direct_place));
  // This lookup form takes the address from the "ip" query parameter instead of the path.
  services_->on("/json", [=](const RecordedRequest& r) {
    return Reply::json(r.query_param("ip") == std::string(qvtest::Testbed::kWireA) ? direct_place : tunnel_place);
  });

  // The provider, on a's loopback.
  try {
    // OP_AUTO_CONSENT is set only while the provider process is being built; the optional ends
    // with the try block, restoring the environment.
    std::optional<ScopedEnv> consent;
    if (options.auto_consent) consent.emplace("OP_AUTO_CONSENT", "1");
    provider_ = std::make_unique<oidctest::OpProcess>(pki_->server(), std::vector<std::string>{},
                                                      std::chrono::seconds(60), bed_->a().name());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("provider: ") + e.what());
  }
  issuer_ = provider_->issuer();

  // One OpenID provider, and the configuration service pointing at service_url with the access
  // token, written as providers.json for the window.
  const nlohmann::json providers = {
      {"providers",
       {{{"id", kProviderId},
         {"display_name", kProviderName},
         {"type", "openid_connect"},
         {"issuer", issuer_},
         {"client_id", "vpn-native"},
         {"scopes", {"openid", "profile", "email"}}}}},
      {"vpn", {{"config_service", {{"provider", kProviderId}, {"url", service_url()}, {"token", "access_token"}}}}},
  };
  std::ofstream(providers_file(), std::ios::binary) << providers.dump(2) << '\n';
  return {};
}

Stack::~Stack() {
  provider_.reset();
  services_.reset();
  billing_.reset();
  bed_.reset();
  pki_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

const std::string& Stack::client_netns() const { return bed_->a().name(); }
const std::string& Stack::exit_netns() const { return bed_->b().name(); }
fs::path Stack::ca_file() const { return pki_->ca_cert(); }
fs::path Stack::provider_cert() const { return pki_->server().cert; }
std::string Stack::service_url() const { return services_->url(kProfilePath); }
std::string Stack::usage_url() const { return services_->url(kUsagePath); }

// Re-registers the usage path with a fresh body, so the reset times are worked out at each call.
void Stack::set_used_up(bool used_up) const { services_->on(kUsagePath, Reply::json(usage_json(used_up))); }

// Counts recorded requests whose path equals path exactly.
std::size_t Stack::requests_for(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : services_->requests()) n += r.path() == path ? 1 : 0;
  return n;
}

std::vector<std::string> Stack::in_client(const std::vector<std::string>& argv) const {
  return bed_->a().exec_argv(argv);
}

// Points the window at the providers file and the test CA, and lets its browsers load the services
// origin, trusting only that server's certificate.
std::map<std::string, std::string> Stack::window_env() const {
  return {
      {"TOLLGATE_PROVIDERS", providers_file().string()},
      {"SSL_CERT_FILE", ca_file().string()},
      {"QV_BROWSER_SERVER_CERT", provider_cert().string()},
      // The browsers may also load the services' origin (the checkout page),
      // trusting its certificate alone; nothing else beyond loopback.
      {"QV_BROWSER_ALLOW_ORIGIN", kServicesOrigin},
      {"QV_BROWSER_ALLOW_CERT", services_cert_.string()},
  };
}

// A summary for the demo program's console: both namespaces with what runs in each, plus the
// providers file and the CA certificate.
std::string Stack::describe() const {
  std::ostringstream out;
  out << "  client namespace " << client_netns() << ": the window, its helper, the browser, and the OpenID provider "
      << issuer_ << "\n"
      << "  exit namespace   " << exit_netns() << ": wireguard-go (UDP " << bed_->port() << "), dnsmasq, and "
      << "the configuration service " << service_url() << " with billing (checkout page "
      << kServicesOrigin << "/billing/checkout), the address echo and geolocation\n"
      << "  providers.json   " << providers_file().string() << "\n"
      << "  CA certificate   " << ca_file().string() << "\n";
  return out.str();
}

}  // namespace demo
