// The billing fixture as a program of its own, for the demo stack and manual
// runs: an HTTPS server on 127.0.0.1 that answers the billing requests beside
// a configuration service address ("/vpn/config", with a profile when one is
// given). It prints one line and serves until SIGINT or SIGTERM:
//
//   billing-service url=https://127.0.0.1:PORT/vpn/config ca=/path/ca.pem
//
// Options: --cert FILE --key FILE (default: a throwaway CA of its own, whose
// certificate is printed as ca=), --profile FILE (the WireGuard profile the
// configuration service hands out), --past N (verified purchases on record),
// --page-size N, --network public|testnet, --no-payments (checkout closed).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/billing_service.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"

int main(int argc, char** argv) {
  testsupport::BillingOptions options;
  std::optional<testsupport::CertFiles> cert;
  std::string profile_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--cert") {
      if (!cert) cert.emplace();
      cert->cert = value();
    } else if (arg == "--key") {
      if (!cert) cert.emplace();
      cert->key = value();
    } else if (arg == "--profile") {
      profile_path = value();
    } else if (arg == "--past") {
      options.past_purchases = std::stoi(value());
    } else if (arg == "--page-size") {
      options.page_size = std::stoi(value());
    } else if (arg == "--network") {
      options.network = value();
    } else if (arg == "--no-payments") {
      options.payments_enabled = false;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    std::unique_ptr<testsupport::Pki> own_pki;
    std::string ca;
    if (!cert) {
      own_pki = std::make_unique<testsupport::Pki>();
      cert = own_pki->server();
      ca = own_pki->ca_cert().string();
    }
    testsupport::HttpServer server({.tls = *cert});
    testsupport::BillingService billing(server, options);
    if (!profile_path.empty()) {
      std::ifstream in(profile_path);
      std::stringstream text;
      text << in.rdbuf();
      server.on("/vpn/config", testsupport::Reply::json(nlohmann::json{{"config_asignada", text.str()}}.dump()));
    }
    std::printf("billing-service url=%s ca=%s\n", server.url("/vpn/config").c_str(), ca.c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "billing service: %s\n", e.what());
    return 1;
  }
  return 0;
}
