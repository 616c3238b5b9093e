// Throwaway signing keys for the tests, exported as JSON Web Keys, and a
// signature check that uses a key imported from a key set.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/providers/discovery.hpp"
#include "infra/crypto.hpp"

namespace testkeys {

using api::providers::PkeyPtr;

inline PkeyPtr generate_rsa(unsigned bits = 2048) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) throw std::runtime_error("RSA keygen failed");
  return key;
}
inline PkeyPtr generate_ed25519() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw std::runtime_error("Ed25519 keygen failed");
  return key;
}
inline PkeyPtr generate_p256() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("P-256 keygen failed");
  return key;
}

inline std::string b64(const std::vector<std::uint8_t>& bytes) { return infra::crypto::base64url_encode(bytes); }

inline std::vector<std::uint8_t> bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no parameter");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// The public half as JWK members (without kid/alg/use), as JSON text.
inline std::string public_jwk(EVP_PKEY* key, const std::string& extra = "") {
  const std::string tail = extra.empty() ? "" : ", " + extra;
  if (EVP_PKEY_is_a(key, "RSA")) {
    return R"({"kty": "RSA", "n": ")" + b64(bn_param(key, OSSL_PKEY_PARAM_RSA_N)) + R"(", "e": ")" +
           b64(bn_param(key, OSSL_PKEY_PARAM_RSA_E)) + "\"" + tail + "}";
  }
  if (EVP_PKEY_is_a(key, "ED25519")) {
    std::vector<std::uint8_t> raw(32);
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key, raw.data(), &len);
    return R"({"kty": "OKP", "crv": "Ed25519", "x": ")" + b64(raw) + "\"" + tail + "}";
  }
  std::vector<std::uint8_t> point(65);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len);
  const std::vector<std::uint8_t> x(point.begin() + 1, point.begin() + 33), y(point.begin() + 33, point.begin() + 65);
  return R"({"kty": "EC", "crv": "P-256", "x": ")" + b64(x) + R"(", "y": ")" + b64(y) + "\"" + tail + "}";
}

// Signs with the private key, verifies with `verifier`; `md` is null for Ed25519.
inline bool signs_and_verifies(EVP_PKEY* signer, EVP_PKEY* verifier, const EVP_MD* md, bool pss = false) {
  const std::string_view message = "header.payload";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(sctx.get(), &pctx, md, nullptr, signer) != 1) return false;
  if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  size_t sig_len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(sctx.get(), nullptr, &sig_len, data, message.size()) != 1) return false;
  std::vector<unsigned char> sig(sig_len);
  if (EVP_DigestSign(sctx.get(), sig.data(), &sig_len, data, message.size()) != 1) return false;
  sig.resize(sig_len);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> vctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  pctx = nullptr;
  if (EVP_DigestVerifyInit(vctx.get(), &pctx, md, nullptr, verifier) != 1) return false;
  if (pss) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
  return EVP_DigestVerify(vctx.get(), sig.data(), sig.size(), data, message.size()) == 1;
}

}  // namespace testkeys
