/*
 * Fetches an OpenID provider's discovery document and key set, checks them, and caches the result
 * per provider id. `metadata_for` drives the whole path: cache lookup, issuer check, building the
 * well-known URL, `fetch`, `parse_metadata`, the issuer comparison, `validate_discovered`, then
 * the key set through `parse_jwks`, and finally `store`. Key import turns each JWK entry into an
 * OpenSSL public key, accepting only RSA and Ed25519. `JsonWebKeySet::candidates` and `Jwk::fits`
 * later choose keys for a token's kid and algorithm. The cache map is shared between callers and
 * guarded by `mutex_`, and its entries age by the clock passed to the constructor.
 */
#include "api/providers/discovery.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>

#include "api/providers/validate.hpp"
#include "infra/crypto.hpp"
#include "infra/http.hpp"
#include "infra/log.hpp"
#include "infra/redact.hpp"

namespace api::providers {
namespace {

constexpr infra::log::Target kLog{"tollgate::api::providers::discovery"};
using error::AuthError;
using json = nlohmann::json;

// ---- key import -------------------------------------------------------------

struct BnDeleter {
  // Deleters that let `unique_ptr` free each OpenSSL object on every early return of the import
  // functions below.
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A member that is missing, not a string, not valid base64url, or decodes to zero bytes all give
// nullopt, so callers see one "no usable value" case.
std::optional<infra::crypto::Bytes> member_bytes(const json& jwk, const char* name) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  auto bytes = infra::crypto::base64url_decode(it->get_ref<const std::string&>());
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// A member that is present but not a string counts as absent.
std::optional<std::string> member_text(const json& jwk, const char* name) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Builds a public-only key of the named algorithm from the parameters collected in `bld`. Any
// failure in building the parameters, creating the context or importing yields nullptr.
PkeyPtr from_params(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, CtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return PkeyPtr(key);
}

PkeyPtr rsa_key(const json& jwk) {
  const auto n = member_bytes(jwk, "n");
  const auto e = member_bytes(jwk, "e");
  // Both `n` and `e` are required, and the exponent is capped at 8 bytes before any big number is
  // built.
  if (!n || !e || e->size() > 8) return nullptr;
  std::unique_ptr<BIGNUM, BnDeleter> bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld) return nullptr;
  // The range signature verifiers for ID tokens accept.
  const int bits = BN_num_bits(bn_n.get());
  // The modulus must be 2048 to 8192 bits, and the exponent odd and not 1. For example, a 1024-bit
  // modulus returns nullptr, and `import_key` then drops the entry.
  if (bits < 2048 || bits > 8192 || !BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get())) return nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  return from_params("RSA", bld.get());
}

PkeyPtr ed25519_key(const json& jwk) {
  const auto x = member_bytes(jwk, "x");
  // An Ed25519 public key is exactly 32 raw bytes; any other length is refused.
  if (!x || x->size() != 32) return nullptr;
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size()));
}

// Returns nullopt for a non-object entry, a missing `kty`, an unsupported key type, unusable key
// material, or a `kid` that is present but not a string. Non-string `alg` or `use` values are
// simply dropped.
std::optional<Jwk> import_key(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto kty = member_text(entry, "kty");
  const auto crv = member_text(entry, "crv");
  if (!kty) return std::nullopt;
  Jwk key{};
  if (*kty == "RSA") {
    key.kind = Jwk::Kind::Rsa;
    key.key = rsa_key(entry);
  } else if (*kty == "OKP" && crv == "Ed25519") {
    key.kind = Jwk::Kind::Ed25519;
    key.key = ed25519_key(entry);
  }  // EC keys and everything else: no ID token may be verified with them
  // Unsupported types leave `key.key` null, so this one check rejects them together with failed
  // imports.
  if (!key.key) return std::nullopt;
  const auto kid = entry.find("kid");
  if (kid != entry.end()) {
    if (!kid->is_string()) return std::nullopt;
    key.kid = kid->get<std::string>();
  }
  key.alg = member_text(entry, "alg");
  key.use = member_text(entry, "use");
  return key;
}

// ---- documents --------------------------------------------------------------

// nlohmann's message without its "[json.exception...] " prefix.
std::string parser_message(const std::exception& e) {
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// Only nlohmann's own exceptions are turned into an error string.
std::expected<json, std::string> parse_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(parser_message(e));
  }
}

// The text goes through `redact::summarize` before it becomes a discovery failure. `invalid` below
// yields an InvalidProvider error instead.
std::unexpected<AuthError> discovery_failed(std::string_view text) {
  return std::unexpected(AuthError::discovery_failed(infra::redact::summarize(text)));
}

std::unexpected<AuthError> invalid(std::string detail) {
  return std::unexpected(AuthError::invalid_provider(std::move(detail)));
}

// The issuer's path with "/" ensured, then ".well-known/openid-configuration"
// (resolved as a relative reference, so query and fragment go).
std::expected<boost::urls::url, std::string> well_known_url(boost::urls::url_view issuer) {
  boost::urls::url url(issuer);
  std::string path(url.encoded_path());
  if (path.empty() || path.back() != '/') path += '/';
  path += ".well-known/openid-configuration";
  url.set_encoded_path(path);
  url.remove_query();
  url.remove_fragment();
  return url;
}

// One GET of a discovery document or key set; the body, or the reason it
// could not be had.
infra::rt::Task<std::expected<std::string, std::string>> fetch(infra::http::Client& http, std::string url,
                                                               std::string_view request_name,
                                                               std::string_view document_name) {
  infra::http::Request request;
  request.method = infra::http::Method::Get;
  request.url = std::move(url);
  request.headers.push_back({"Accept", "application/json", false});
  request.skip_failure_body = true;  // a refusal is judged from its head
  // The body is capped at `kMaxDiscoveryBody`; a body that is too long is flagged by `over_limit`
  // rather than failing the send.
  auto response = co_await http.send(std::move(request), kMaxDiscoveryBody);
  // A refusal is judged by its status alone, even when its body then failed.
  const std::uint16_t status = response ? response->status : response.error().status;
  // For example, a 404 on the discovery request gives "discovery returned " followed by
  // `status_text(404)`.
  if (status != 0 && (status < 200 || status > 299)) {
    co_return std::unexpected(std::string(request_name) + " returned " + infra::http::status_text(status));
  }
  if (!response) co_return std::unexpected(infra::http::to_string(response.error()));
  if (response->over_limit) {
    co_return std::unexpected("the " + std::string(document_name) + " is larger than " +
                              std::to_string(kMaxDiscoveryBody) + " bytes");
  }
  co_return std::move(response->body);
}

// An absent or null member yields an empty list. A non-array, or any element that is not a string,
// fails the whole document.
std::expected<std::vector<std::string>, std::string> string_list(const json& doc, const char* name) {
  const auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::unexpected(std::string("`") + name + "` is not an array");
  std::vector<std::string> out;
  for (const json& v : *it) {
    if (!v.is_string()) return std::unexpected(std::string("`") + name + "` holds a value that is not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

// A `use` other than "sig" or an `alg` naming a different algorithm rules the key out. For
// example, an RSA key published with alg RS256 does not fit a PS256 token, although PS256 would
// otherwise match its kind.
bool Jwk::fits(std::string_view jws_alg) const {
  if (use && *use != "sig") return false;
  if (alg && *alg != jws_alg) return false;
  switch (kind) {
    case Kind::Rsa:
      return jws_alg == "RS256" || jws_alg == "RS384" || jws_alg == "RS512" || jws_alg == "PS256" ||
             jws_alg == "PS384" || jws_alg == "PS512";
    case Kind::Ed25519: return jws_alg == "EdDSA";
  }
  return false;
}

// When a kid is given, only keys with that kid are considered; with none, every key is. The
// returned pointers point into `keys` and stay valid only while that vector is unchanged.
std::vector<const Jwk*> JsonWebKeySet::candidates(std::optional<std::string_view> kid,
                                                  std::string_view jws_alg) const {
  std::vector<const Jwk*> out;
  for (const Jwk& key : keys) {
    if (kid && key.kid != *kid) continue;
    if (key.fits(jws_alg)) out.push_back(&key);
  }
  return out;
}

// Only a malformed document or a missing `keys` array fails. Individual entries that cannot be
// imported are counted in `skipped`, so one exotic key does not break sign-in.
std::expected<JsonWebKeySet, std::string> parse_jwks(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("the key set is not a JSON object"));
  const auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return std::unexpected(std::string("the key set has no `keys` array"));
  JsonWebKeySet set;
  for (const json& entry : *keys) {
    if (auto key = import_key(entry)) {
      set.keys.push_back(std::move(*key));
    } else {
      ++set.skipped;
    }
  }
  return set;
}

std::expected<ProviderMetadata, std::string> parse_metadata(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("the metadata is not a JSON object"));

  ProviderMetadata m;
  // A null member is treated like a missing one. Every present value must parse as an absolute
  // URL, and error messages show it through `url_for_display`.
  const auto url_member = [&](const char* name, bool required,
                              std::optional<std::string>& out) -> std::expected<void, std::string> {
    const auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) {
      if (required) return std::unexpected(std::string("missing field `") + name + "`");
      return {};
    }
    if (!it->is_string()) return std::unexpected(std::string("`") + name + "` is not a string");
    const std::string& value = it->get_ref<const std::string&>();
    if (!parse_absolute_url(value)) {
      return std::unexpected(std::string("`") + name + "` is not a URL: " + infra::redact::url_for_display(value));
    }
    out = value;
    return {};
  };
  std::optional<std::string> issuer, authorization, jwks;
  // Checked in this order, so the first bad field is the one reported, starting with `issuer`.
  for (auto [name, required, slot] : std::initializer_list<std::tuple<const char*, bool, std::optional<std::string>*>>{
           {"issuer", true, &issuer},
           {"authorization_endpoint", true, &authorization},
           {"jwks_uri", true, &jwks},
           {"token_endpoint", false, &m.token_endpoint},
           {"userinfo_endpoint", false, &m.userinfo_endpoint},
           {"end_session_endpoint", false, &m.end_session_endpoint}}) {
    if (auto ok = url_member(name, required, *slot); !ok) return std::unexpected(ok.error());
  }
  // These three dereferences rely on the loop above, which fails for any required member that is
  // missing.
  m.issuer = std::move(*issuer);
  m.authorization_endpoint = std::move(*authorization);
  m.jwks_uri = std::move(*jwks);
  for (auto [name, slot] : std::initializer_list<std::pair<const char*, std::vector<std::string>*>>{
           {"response_types_supported", &m.response_types_supported},
           {"subject_types_supported", &m.subject_types_supported},
           {"id_token_signing_alg_values_supported", &m.id_token_signing_alg_values_supported},
           {"scopes_supported", &m.scopes_supported},
           {"token_endpoint_auth_methods_supported", &m.token_endpoint_auth_methods_supported},
           {"claims_supported", &m.claims_supported},
           {"code_challenge_methods_supported", &m.code_challenge_methods_supported},
           {"grant_types_supported", &m.grant_types_supported}}) {
    auto list = string_list(*doc, name);
    if (!list) return std::unexpected(list.error());
    *slot = std::move(*list);
  }
  return m;
}

bool issuer_matches_template(boost::urls::url_view configured, boost::urls::url_view published) {
  if (ascii_lower(configured.scheme()) != ascii_lower(published.scheme())) return false;
  if (configured.has_authority() != published.has_authority()) return false;
  if (ascii_lower(configured.encoded_host()) != ascii_lower(published.encoded_host())) return false;
  const auto port = [](boost::urls::url_view u) -> std::uint32_t {
    if (u.has_port() && !u.port().empty()) return u.port_number();
    const std::string scheme = ascii_lower(u.scheme());
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return 0;
  };
  if (port(configured) != port(published)) return false;

  const std::vector<std::string> want = path_segments(configured);
  const std::vector<std::string> have = path_segments(published);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == have[i]) continue;
    // Decodes only %7B and %7D, in either case, so that an encoded "%7Btenantid%7D" is seen as
    // "{tenantid}".
    std::string decoded;
    const std::string& s = have[i];
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (s[k] == '%' && k + 2 < s.size() && s[k + 1] == '7') {
        const char h = s[k + 2];
        if (h == 'B' || h == 'b' || h == 'D' || h == 'd') {
          decoded.push_back(h == 'B' || h == 'b' ? '{' : '}');
          k += 2;
          continue;
        }
      }
      decoded.push_back(s[k]);
    }
    // The segment must start with "{", end with "}", contain no other brace, and hold at least one
    // character inside. "{}" and "{a}b}" are rejected.
    const bool placeholder = decoded.size() >= 3 && decoded.front() == '{' && decoded.back() == '}' &&
                             decoded.find_first_of("{}", 1) == decoded.size() - 1;
    if (!placeholder) return false;
  }
  return true;
}

// Checks every endpoint that is present, but not the issuer itself. Each must parse, pass
// `is_acceptable_endpoint`, and have a host permitted by the allowlist. Only after those checks is
// a missing token endpoint reported, as a discovery failure rather than an invalid provider.
std::expected<void, AuthError> validate_discovered(const ProviderMetadata& m, std::span<const std::string> allowlist) {
  const std::pair<const char*, const std::optional<std::string>> urls[] = {
      {"authorization_endpoint", m.authorization_endpoint},
      {"jwks_uri", m.jwks_uri},
      {"token_endpoint", m.token_endpoint},
      {"userinfo_endpoint", m.userinfo_endpoint},
      {"end_session_endpoint", m.end_session_endpoint},
  };
  for (const auto& [name, value] : urls) {
    if (!value) continue;
    const auto url = parse_absolute_url(*value);
    if (!url || !is_acceptable_endpoint(*url)) return invalid("discovered " + std::string(name) + " is not https");
    if (!is_permitted_issuer(*url, allowlist)) {
      return invalid("discovered " + std::string(name) + " host is not in the issuer allowlist");
    }
  }
  if (!m.token_endpoint) {
    return std::unexpected(AuthError::discovery_failed("provider metadata has no token_endpoint"));
  }
  return {};
}

Discovery::Discovery() : Discovery(Clock::now) {}

Discovery::Discovery(NowFn now) : now_(std::move(now)) {}

// One instance per process, built on the first call; initialisation of a function-local static is
// thread-safe in C++.
const std::shared_ptr<Discovery>& Discovery::process_wide() {
  static const std::shared_ptr<Discovery> instance = std::make_shared<Discovery>();
  return instance;
}

// The clock is read before taking the lock. Age is truncated to whole seconds, and an entry whose
// age equals `kDiscoveryLifetime` already counts as expired. Expired entries are not erased here;
// a later `store` overwrites them.
MetadataPtr Discovery::cached(std::string_view provider_id) const {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(provider_id);
  if (it == entries_.end()) return nullptr;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored_at);
  if (age >= kDiscoveryLifetime) return nullptr;
  return it->second.metadata;
}

void Discovery::invalidate(std::string_view provider_id) {
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(provider_id); it != entries_.end()) entries_.erase(it);
}

// Replaces any earlier entry for the id and resets its age to the current clock reading.
void Discovery::store(const std::string& provider_id, MetadataPtr metadata) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(provider_id, CacheEntry{std::move(metadata), now});
}

// Two concurrent calls for an uncached provider each fetch on their own, and the later `store`
// wins.
infra::rt::Task<std::expected<MetadataPtr, AuthError>> Discovery::metadata_for(
    const AuthProvider& provider, std::span<const std::string> issuer_allowlist, infra::http::Client& http) {
  // The cache is consulted before the issuer is checked, so a cached result is returned without
  // any validation or network access.
  if (MetadataPtr hit = cached(provider.id)) co_return hit;
  if (!provider.issuer) co_return invalid("no issuer");
  auto issuer_url = validate_remote_endpoint(*provider.issuer);
  if (!issuer_url) co_return std::unexpected(std::move(issuer_url.error()));
  const std::string& issuer = *provider.issuer;

  kLog.info("auth.discovery_started", {{"provider", provider.id}});

  auto document_url = well_known_url(*issuer_url);
  if (!document_url) co_return discovery_failed("bad discovery URL: " + document_url.error());
  auto body = co_await fetch(http, std::string(document_url->buffer()), "discovery", "discovery document");
  if (!body) co_return discovery_failed(body.error());
  auto metadata = parse_metadata(*body);
  if (!metadata) co_return discovery_failed("could not parse metadata: " + metadata.error());

  // Exact mode compares the strings byte for byte, so a trailing slash makes a difference.
  // Otherwise the published issuer only has to fit the configured one under
  // `issuer_matches_template`.
  if (provider.quirks.require_issuer_match) {
    if (metadata->issuer != issuer) {
      co_return discovery_failed("unexpected issuer `" + infra::redact::url_for_display(metadata->issuer) +
                                  "` (expected `" + issuer + "`)");
    }
  } else {
    const auto published = parse_absolute_url(metadata->issuer);
    if (!published || !issuer_matches_template(*issuer_url, *published)) {
      co_return std::unexpected(AuthError(AuthError::Kind::IssuerMismatch));
    }
  }

  // Vet every published URL before contacting any of them, the key set included.
  if (auto ok = validate_discovered(*metadata, issuer_allowlist); !ok) co_return std::unexpected(std::move(ok.error()));

  auto keys_url = parse_absolute_url(metadata->jwks_uri);
  // `validate_discovered` already parsed `jwks_uri` successfully, so this dereference always holds
  // a URL.
  auto key_body = co_await fetch(http, std::string(keys_url->buffer()), "key set request", "key set");
  if (!key_body) co_return discovery_failed(key_body.error());
  auto jwks = parse_jwks(*key_body);
  if (!jwks) co_return discovery_failed("could not parse key set: " + jwks.error());
  // Skipped keys are only logged at debug level. A key set with no usable keys is still accepted
  // here.
  if (jwks->skipped > 0) {
    kLog.debug("skipped unusable keys of the provider's key set",
               {{"provider", provider.id}, {"skipped", jwks->skipped}, {"usable", jwks->keys.size()}});
  }
  metadata->jwks = std::move(*jwks);

  kLog.info("auth.discovery_completed", {{"provider", provider.id}});
  // The stored and the returned pointer share one immutable object, so later readers cannot change
  // what others see.
  auto shared = std::make_shared<const ProviderMetadata>(std::move(*metadata));
  store(provider.id, shared);
  co_return shared;
}

}  // namespace api::providers
