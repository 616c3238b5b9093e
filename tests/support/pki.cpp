/*
 * Builds a throwaway PKI on disk for tests with OpenSSL: each certificate gets a new P-256 key, is
 * built and signed in memory, then written as PEM into a private temporary directory. The Pki
 * constructor makes two self-signed CAs, then issues one leaf from each. issue reads the chosen
 * CA's certificate and key back from those files, so they must be written before the first call.
 * TrustCa and NoExtraTrust save SSL_CERT_FILE when built, change it, and restore it when
 * destroyed. Failures throw std::runtime_error, with OpenSSL's queued error text appended when a
 * library call failed.
 */
#include "support/pki.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// One deleter for each owned OpenSSL object and FILE, so the unique_ptr aliases below release them
// on every path, including when fail throws mid-build.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BnPtr = std::unique_ptr<BIGNUM, Free>;
using FilePtr = std::unique_ptr<std::FILE, Free>;

// Reports only the oldest queued OpenSSL error, then clears the queue so stale errors cannot show
// up in a later message.
[[noreturn]] void fail(const std::string& what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("test PKI: " + what + ": " + buf);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  // X509_add_ext keeps its own copy, so the local extension is freed before the result is checked.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) fail("extension " + value);
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("add extension " + value);
}

// A CA when `issuer` is null (self-signed), else a server leaf it signs.
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                  const std::string& sans) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // The value 2 means an X.509 v3 certificate, which is needed to carry extensions.
  X509_set_version(cert.get(), 2);
  BnPtr serial(BN_new());
  // A random number of at most 63 bits is never negative and fits in eight bytes.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    fail("serial");
  }
  // Validity starts an hour in the past to allow for clock skew and ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For a CA the certificate is its own issuer. That is why the subject key identifier is added
  // first: "keyid:always" then copies it into the authority key identifier.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    if (!sans.empty()) add_ext(cert.get(), &ctx, NID_subject_alt_name, sans);
  }
  // A leaf is signed with the issuer's key, and a CA with its own key.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) fail("sign");
  return cert;
}

FilePtr open_file(const fs::path& path, mode_t mode) {
  FilePtr f(std::fopen(path.c_str(), "w"));
  if (!f) throw std::runtime_error("test PKI: cannot write " + path.string());
  ::chmod(path.c_str(), mode);
  return f;
}

void write_cert(const fs::path& path, X509* cert) {
  auto f = open_file(path, 0644);
  if (PEM_write_X509(f.get(), cert) != 1) fail("write " + path.string());
}

void write_key(const fs::path& path, EVP_PKEY* key) {
  auto f = open_file(path, 0600);
  if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) fail("write " + path.string());
}

CertPtr read_cert(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) throw std::runtime_error("test PKI: cannot read " + path.string());
  CertPtr cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("read " + path.string());
  return cert;
}

KeyPtr read_key(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "r"));
  if (!f) throw std::runtime_error("test PKI: cannot read " + path.string());
  KeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key) fail("read " + path.string());
  return key;
}

fs::path fresh_dir() {
  const char* base_env = std::getenv("QV_TEST_TMP");
  // An unset or empty QV_TEST_TMP falls back to the system temporary directory.
  fs::path base = base_env != nullptr && *base_env != '\0' ? fs::path(base_env) : fs::temp_directory_path();
  fs::create_directories(base);
  std::string pattern = (base / "pki-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, so the edited pattern is the path of the new directory.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test PKI: mkdtemp in " + base.string());
  return pattern;
}

void make_ca(const fs::path& cert_path, const fs::path& key_path, const std::string& cn) {
  auto key = new_key();
  auto cert = make_cert(key.get(), cn, nullptr, nullptr, "");
  write_cert(cert_path, cert.get());
  write_key(key_path, key.get());
}

// Joins the names with commas, e.g. {"IP:::1", "DNS:localhost"} gives "IP:::1,DNS:localhost". An
// empty list gives "", and make_cert then adds no subject-alternative-name extension.
std::string join_sans(const std::vector<std::string>& sans) {
  std::string out;
  for (const auto& s : sans) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

// dir_ is initialised before the body runs. Both CAs are written before issue, which reads them
// back.
Pki::Pki() : dir_(fresh_dir()) {
  ca_cert_ = dir_ / "ca.pem";
  ca_key_ = dir_ / "ca.key";
  other_ca_cert_ = dir_ / "other-ca.pem";
  other_ca_key_ = dir_ / "other-ca.key";
  make_ca(ca_cert_, ca_key_, "Quorvelink Test CA");
  make_ca(other_ca_cert_, other_ca_key_, "Unrelated Test CA");
  const std::vector<std::string> names = {"IP:127.0.0.1", "IP:::1", "DNS:localhost"};
  server_ = issue(names, true);
  untrusted_ = issue(names, false);
}

Pki::~Pki() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(dir_, ec);
}

const Pki& Pki::shared() {
  // Built on the first call and destroyed at process exit, which removes its directory.
  static const Pki pki;
  return pki;
}

CertFiles Pki::issue(const std::vector<std::string>& sans, bool trusted) const {
  auto issuer = read_cert(trusted ? ca_cert_ : other_ca_cert_);
  auto issuer_key = read_key(trusted ? ca_key_ : other_ca_key_);
  auto key = new_key();
  auto cert = make_cert(key.get(), "test server", issuer.get(), issuer_key.get(), join_sans(sans));
  // The atomic increment gives each leaf its own file names. The constructor's server is leaf-1
  // and the untrusted server is leaf-2.
  const std::string stem = "leaf-" + std::to_string(++issued_);
  CertFiles files{dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  write_cert(files.cert, cert.get());
  write_key(files.key, key.get());
  return files;
}

TrustCa::TrustCa(const fs::path& ca_file) {
  // Only a variable that was present is restored later. Otherwise the destructor unsets it.
  if (const char* prev = std::getenv("SSL_CERT_FILE")) {
    had_previous_ = true;
    previous_ = prev;
  }
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
}

TrustCa::~TrustCa() {
  if (had_previous_) {
    ::setenv("SSL_CERT_FILE", previous_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

NoExtraTrust::NoExtraTrust() {
  if (const char* prev = std::getenv("SSL_CERT_FILE")) {
    had_previous_ = true;
    previous_ = prev;
  }
  ::unsetenv("SSL_CERT_FILE");
}

NoExtraTrust::~NoExtraTrust() {
  // With no previous value there is nothing to do, because the variable was already unset.
  if (had_previous_) ::setenv("SSL_CERT_FILE", previous_.c_str(), 1);
}

}  // namespace testsupport
