// Runs the test OpenID provider (op.mjs, oidc-provider on node) as a child
// process on 127.0.0.1 with a port of its own choosing, over HTTPS with a
// certificate of the test run's throwaway PKI.
//
//   const auto& pki = testsupport::Pki::shared();
//   testsupport::TrustCa trust(pki);
//   oidctest::OpProcess op(pki.server());   // returns once the provider listens
//   op.issuer();                            // "https://127.0.0.1:PORT"
//
// The child never outlives the test process: it is stopped by the destructor,
// killed by the kernel when the spawning thread dies (PR_SET_PDEATHSIG), and
// stops by itself when its stdin (a pipe held by this object) closes.
// Failures to start throw std::runtime_error with the provider's output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/pki.hpp"

namespace oidctest {

class OpProcess {
 public:
  // `netns`, when not empty, names a network namespace (`ip netns add`) the
  // provider runs in; its 127.0.0.1 is then that namespace's loopback.
  explicit OpProcess(const testsupport::CertFiles& tls, std::vector<std::string> extra_args = {},
                     std::chrono::milliseconds ready_timeout = std::chrono::seconds(30),
                     const std::string& netns = {});
  ~OpProcess();
  OpProcess(const OpProcess&) = delete;
  OpProcess& operator=(const OpProcess&) = delete;

  const std::string& issuer() const { return issuer_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  std::string output() const;  // what the provider printed so far
  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL if it has not exited within `grace`. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::filesystem::path state_dir_;
  std::filesystem::path log_file_;
  std::string issuer_;
};

// The directory with op.mjs and its node_modules.
std::filesystem::path op_dir();

}  // namespace oidctest
