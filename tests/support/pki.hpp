// A throwaway PKI made by the test run itself: a trusted CA, a server
// certificate it signed for 127.0.0.1, ::1 and localhost, and an unrelated
// second CA for the "untrusted" cases. PEM files live in a fresh temporary
// directory that is removed with the object.
//
//   const auto& pki = testsupport::Pki::shared();         // made once per process
//   testsupport::TrustCa trust(pki);                       // SSL_CERT_FILE = the CA, restored later
//   testsupport::HttpServer server({.tls = pki.server()}); // see http_server.hpp
//   auto odd = pki.issue({"DNS:other.test"});              // another leaf of the trusted CA
//   testsupport::HttpServer rogue({.tls = pki.untrusted_server()});
//
// Failures here are test-setup faults and throw std::runtime_error.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A certificate and its private key as PEM files.
struct CertFiles {
  std::filesystem::path cert{};  // the leaf
  std::filesystem::path key{};
};

class Pki {
 public:
  // A new PKI in a fresh directory under $QV_TEST_TMP (or the system's
  // temporary directory).
  Pki();
  ~Pki();  // removes the directory
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // One PKI for the whole test process, made on first use.
  static const Pki& shared();

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& ca_cert() const { return ca_cert_; }     // the trusted CA
  const std::filesystem::path& other_ca_cert() const { return other_ca_cert_; }  // unrelated CA
  const CertFiles& server() const { return server_; }  // IP:127.0.0.1, IP:::1, DNS:localhost
  const CertFiles& untrusted_server() const { return untrusted_; }  // same names, other CA

  // Another leaf signed by the trusted CA (or by the other CA) with these
  // subject alternative names, each "DNS:name" or "IP:address".
  CertFiles issue(const std::vector<std::string>& sans, bool trusted = true) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_cert_;
  std::filesystem::path other_ca_cert_;
  CertFiles server_;
  CertFiles untrusted_;
  std::filesystem::path ca_key_;
  std::filesystem::path other_ca_key_;
  mutable std::atomic<int> issued_{0};
};

// Points SSL_CERT_FILE at a CA file for the process while it lives, then puts
// back what was there. Set it before building clients: they read it once.
class TrustCa {
 public:
  explicit TrustCa(const Pki& pki) : TrustCa(pki.ca_cert()) {}
  explicit TrustCa(const std::filesystem::path& ca_file);
  ~TrustCa();
  TrustCa(const TrustCa&) = delete;
  TrustCa& operator=(const TrustCa&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

// Removes SSL_CERT_FILE while it lives (the "system store only" case).
class NoExtraTrust {
 public:
  NoExtraTrust();
  ~NoExtraTrust();
  NoExtraTrust(const NoExtraTrust&) = delete;
  NoExtraTrust& operator=(const NoExtraTrust&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace testsupport
