// What a provider publishes: discovery documents, key sets and issuer URLs.
// The first byte picks the parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/providers/discovery.hpp"
#include "api/providers/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace api::providers;
  // The first byte only picks the parser, and the rest is the text.
  switch (data[0] % 3) {
    case 0: {
      auto metadata = parse_metadata(text);
      if (!metadata) return 0;
      (void)validate_discovered(*metadata, std::vector<std::string>{"example.com"});
      // Every published URL parsed; an issuer always matches itself.
      auto issuer = parse_absolute_url(metadata->issuer);
      // The result of validate_discovered is ignored, so even a rejected document must have an
      // issuer that parses as an absolute URL and matches itself as a template.
      if (!issuer || !issuer_matches_template(*issuer, *issuer)) std::abort();
      break;
    }
    case 1: {
      auto set = parse_jwks(text);
      if (!set) return 0;
      for (const Jwk& key : set->keys) {
        // Every key that a parsed set keeps must carry its key material. The candidates and fits
        // calls are made only to exercise them.
        if (!key.key) std::abort();
        (void)set->candidates(key.kid, "RS256");
        (void)key.fits("EdDSA");
      }
      break;
    }
    default: {
      // With no newline, substr(0, npos) takes the whole text as the first URL and no second URL
      // is tried.
      const std::size_t split = text.find('\n');
      const auto first = parse_absolute_url(text.substr(0, split));
      (void)validate_remote_endpoint(text.substr(0, split));
      if (split != std::string_view::npos && first) {
        if (auto second = parse_absolute_url(text.substr(split + 1))) (void)issuer_matches_template(*first, *second);
      }
      break;
    }
  }
  return 0;
}
