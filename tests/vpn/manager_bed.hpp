// A VPN manager's surroundings in a test: a runtime of its own, temporary
// profile and staging directories (the helper's path names a program that
// does not exist, so it is never started), and an HTTPS server that answers
// the egress and location look-ups and plays the configuration service. The
// log is printed when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "manager_harness.hpp"
#include "support/http_server.hpp"
#include "support/pki.hpp"
#include "support/temp_dir.hpp"
#include "vpn/manager.hpp"

namespace vpntest {

class ManagerBed : public ::testing::Test {
 protected:
  ManagerBed() : trust_(testsupport::Pki::shared()), server_({.tls = testsupport::Pki::shared().server()}) {}

  void SetUp() override {
    LogFile::get().take();
    runtime_ = make_runtime();
    profiles_ = testsupport::make_temp_dir("profiles");
    staging_ = testsupport::make_temp_dir("staging");
    server_.on("/", testsupport::Reply::text("203.0.113.50\n"));
    server_.on("/v1/ip/geo/127.0.0.1.json", testsupport::Reply::json(R"({"city":"Lyon","country":"France"})"));
  }

  // A test class drops its managers before this runs.
  void TearDown() override {
    runtime_.reset();
    std::error_code ec;
    std::filesystem::remove_all(profiles_, ec);
    std::filesystem::remove_all(staging_, ec);
    if (HasFailure()) std::cerr << "---- log:\n" << LogFile::get().all() << "\n";
  }

  vpn::VpnManager::Options manager_options() const {
    vpn::VpnManager::Options o;
    o.profile_dir = profiles_;
    o.site.staging = staging_ / "Tunnel";
    o.site.legacy = staging_ / "legacy";
    o.site.helper = staging_ / "no-such-helper";
    o.egress.address_echo = {server_.url("/"), server_.url("/ip")};
    o.egress.geolocation = {server_.url("/v1/ip/geo/{ip}.json"), server_.url("/json?ip={ip}")};
    return o;
  }

  // The configuration service at /vpn/config of the server, for provider "corp".
  vpn::ConfigService service(api::providers::ServiceToken token = api::providers::ServiceToken::AccessToken) {
    api::providers::ConfigServiceEntry e;
    e.provider = "corp";
    e.url = server_.url("/vpn/config");
    e.token = token;
    auto s = vpn::ConfigService::from_entry(e);
    EXPECT_TRUE(s) << s.error();
    return *s;
  }

  void write_profile(const std::string& name, const std::string& text) {
    std::ofstream(profiles_ / (name + ".conf")) << text;
  }

  template <class T>
  rt::Value<T> run(rt::Task<T> task) {
    return block_on(*runtime_, std::move(task));
  }

  testsupport::TrustCa trust_;
  testsupport::HttpServer server_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::filesystem::path profiles_;
  std::filesystem::path staging_;
  std::optional<StateLog> states_;
};

}  // namespace vpntest
