/*
 * Validates provider entries and the URLs they name; each failure is an InvalidProvider error with
 * the message as its detail. parse_absolute_url normalises text before Boost.URL parses it, and
 * the endpoint, allowlist and tenant checks build on that parse. validate_provider runs the
 * load-time rules and validate_for_login the login-time ones, each stopping at its first failing
 * rule.
 */
#include "api/providers/validate.hpp"

#include <array>

#include <boost/url/parse.hpp>

#include "infra/redact.hpp"

namespace api::providers {
namespace {

using error::AuthError;

std::unexpected<AuthError> invalid(std::string detail) {
  return std::unexpected(AuthError::invalid_provider(std::move(detail)));
}

std::string quoted(std::string_view id) { return "`" + std::string(id) + "`"; }

// Only lowercase ASCII letters, digits, '_' and '-'; an upper-case letter makes the id invalid
// rather than being lowered.
bool is_id_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters RFC 3986 allows to appear literally in a URI (with '%').
bool is_uri_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=':
      return true;
    default:
      return false;
  }
}

std::string lower_scheme(boost::urls::url_view url) { return ascii_lower(url.scheme()); }

}  // namespace

std::optional<boost::urls::url> parse_absolute_url(std::string_view text) {
  // Leave scheme and authority as written (a bad host stays an error) and
  // percent-encode what may not appear literally after them.
  std::size_t rest = 0;
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    rest = colon + 1;
    if (text.substr(rest, 2) == "//") {
      rest = text.find_first_of("/?#", rest + 2);
      if (rest == std::string_view::npos) rest = text.size();
    }
  }
  std::string fixed(text.substr(0, rest));
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool in_fragment = false;
  for (std::size_t i = rest; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A '%' not followed by two hex digits is encoded as "%25", so "50%" becomes "50%25"; a valid
    // escape such as "%7B" is copied unchanged.
    const bool stray_percent = c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    // Only the first '#' opens the fragment; every later '#' is encoded as "%23", since a fragment
    // may not contain one.
    const bool second_hash = c == '#' && in_fragment;
    if (c == '#') in_fragment = true;
    if ((c == '%' && !stray_percent) || (is_uri_char(c) && !second_hash)) {
      fixed.push_back(static_cast<char>(c));
    } else {
      // Encodes the byte from its two nibbles, e.g. a space (0x20) gives "%20" and the UTF-8 lead
      // byte 0xC3 gives "%C3".
      fixed.push_back('%');
      fixed.push_back(kHex[c >> 4]);
      fixed.push_back(kHex[c & 0x0F]);
    }
  }
  auto parsed = boost::urls::parse_uri(fixed);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

std::vector<std::string> path_segments(boost::urls::url_view url) {
  std::string_view path = url.encoded_path();
  // Drops one leading '/', then splits on each '/': "/a/b/" gives "a", "b", "", and an empty path
  // gives one empty segment.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::expected<boost::urls::url, AuthError> validate_remote_endpoint(std::string_view text) {
  // The text is echoed without its user name and password, which the
  // checks below refuse anyway, and without anything that looks like a key.
  auto url = parse_absolute_url(text);
  if (!url) return invalid("not a URL: " + infra::redact::url_for_display(text));
  const std::string scheme = lower_scheme(*url);
  // Named schemes are refused first with their own message; any other scheme that is not https
  // falls to the next check.
  for (std::string_view bad : {"javascript", "data", "file", "ftp", "vbscript", "blob"}) {
    if (scheme == bad) return invalid("refusing dangerous scheme `" + scheme + ":`");
  }
  if (!is_acceptable_endpoint(*url)) {
    return invalid("endpoints must use https, got `" + infra::redact::mask_keys(scheme) + "` in " +
                   infra::redact::url_for_display(text));
  }
  if (!url->has_authority() || url->encoded_host().empty()) {
    return invalid("no host in " + infra::redact::url_for_display(text));
  }
  if (url->has_userinfo()) return invalid("endpoint URLs must not embed credentials");
  if (url->has_fragment()) return invalid("endpoint URLs must not contain a fragment");
  return std::move(*url);
}

bool is_acceptable_endpoint(boost::urls::url_view url) { return lower_scheme(url) == "https"; }

bool is_permitted_issuer(boost::urls::url_view url, std::span<const std::string> issuer_allowlist) {
  // An empty list admits every host, even a URL without an authority.
  if (issuer_allowlist.empty()) return true;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  const std::string host = ascii_lower(url.encoded_host());
  for (const std::string& raw : issuer_allowlist) {
    const std::string_view trimmed = trim(raw);
    // Blank entries are skipped and admit nothing.
    if (trimmed.empty()) continue;
    const std::string entry = ascii_lower(trimmed);
    if (host == entry) return true;
    // A sub-domain matches only at a label boundary: with entry "example.com", "id.example.com"
    // has '.' just before the suffix and passes, while "badexample.com" has 'd' there and fails.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool looks_like_placeholder(std::string_view value) {
  if (value.empty()) return false;
  const std::string lower = ascii_lower(value);
  for (std::string_view marker : {"your_", "your-", "placeholder", "changeme", "change_me"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  // Besides the markers, a value whose first byte is '<' and last is '>' counts, such as
  // "<client-id>".
  return value.front() == '<' && value.back() == '>';
}

bool is_guid(std::string_view text) {
  static constexpr std::array<std::size_t, 5> kGroups{8, 4, 4, 4, 12};
  std::size_t group = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    const std::string_view part = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    // A sixth group, a group of the wrong length or an empty text fails here; "0-0-0-0-0" fails on
    // its first group.
    if (group >= kGroups.size() || part.size() != kGroups[group]) return false;
    for (char c : part) {
      if (!is_hex(c)) return false;
    }
    ++group;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // All five groups are required, so "12345678-1234" fails after two.
  return group == kGroups.size();
}

bool client_id_is_issuer_segment(std::string_view client_id, const std::optional<std::string>& issuer) {
  if (!is_guid(client_id) || !issuer) return false;
  // The issuer is parsed with the same lenient encoding, so a brace or space in it does not hide a
  // matching segment.
  const auto url = parse_absolute_url(*issuer);
  if (!url) return false;
  const std::string wanted = ascii_lower(client_id);
  for (const std::string& segment : path_segments(*url)) {
    if (ascii_lower(segment) == wanted) return true;
  }
  return false;
}

// Checks run in a fixed order and the first failure returns: id, display_name, client_id,
// client_secret, scopes, then the rules of the provider's type.
std::expected<void, AuthError> validate_provider(const AuthProvider& p, std::span<const std::string> allowlist) {
  const std::string& id = p.id;
  if (id.empty()) return invalid("provider id is empty");
  if (id.size() > kMaxProviderIdBytes) {
    return invalid("provider id longer than " + std::to_string(kMaxProviderIdBytes) + " bytes");
  }
  for (char c : id) {
    if (!is_id_byte(c)) return invalid("provider id " + quoted(id) + " may only contain a-z, 0-9, `-` and `_`");
  }
  const std::string who = "provider " + quoted(id);
  if (is_blank(p.display_name)) return invalid(who + " has no display_name");
  if (is_blank(p.client_id)) return invalid(who + " has an empty client_id");
  // An absent secret means a public client and passes; only a present but blank one fails.
  if (p.client_secret && is_blank(*p.client_secret)) {
    return invalid(who + " has an empty client_secret; leave the field out for a public client");
  }
  for (const std::string& scope : p.scopes) {
    if (is_blank(scope)) return invalid(who + " has an empty scope");
  }

  if (p.type == ProviderType::OpenIdConnect) {
    if (!p.issuer) return invalid(who + " is openid_connect but has no issuer");
    auto url = validate_remote_endpoint(*p.issuer);
    if (!url) return std::unexpected(std::move(url.error()));
    if (!is_permitted_issuer(*url, allowlist)) {
      return invalid("issuer host for provider " + quoted(id) + " is not in the allowlist");
    }
    bool has_openid = false;
    // The scope must equal "openid" exactly; "OpenID" or a value padded with spaces does not
    // count.
    for (const std::string& scope : p.scopes) has_openid = has_openid || scope == "openid";
    if (!has_openid) return invalid(who + " is openid_connect but does not request the `openid` scope");
    // The openid_connect branch returns here, so its endpoint fields and identity_mapping.subject
    // are not checked.
    return {};
  }

  if (!p.authorization_endpoint) return invalid(who + " is oauth2 but has no authorization_endpoint");
  if (!p.token_endpoint) return invalid(who + " is oauth2 but has no token_endpoint");
  if (!p.userinfo_endpoint) {
    return invalid(who +
                   " is oauth2 and so must configure a userinfo_endpoint: an OAuth token is not proof of identity");
  }
  // All three fields were checked present above, so they can be dereferenced; each URL must pass
  // both the endpoint rules and the allowlist.
  for (const std::string* endpoint : {&*p.authorization_endpoint, &*p.token_endpoint, &*p.userinfo_endpoint}) {
    auto url = validate_remote_endpoint(*endpoint);
    if (!url) return std::unexpected(std::move(url.error()));
    if (!is_permitted_issuer(*url, allowlist)) {
      return invalid("endpoint host for provider " + quoted(id) + " is not in the allowlist");
    }
  }
  if (is_blank(p.identity_mapping.subject)) return invalid(who + " has an empty identity_mapping.subject");
  return {};
}

// Order decides which message the user sees: a disabled provider is reported before any
// placeholder check.
std::expected<void, AuthError> validate_for_login(const AuthProvider& p) {
  const std::string who = "provider " + quoted(p.id);
  if (!p.enabled) return invalid(who + " is disabled");
  if (looks_like_placeholder(p.client_id)) {
    return invalid(who + " still has the example client_id " + quoted(p.client_id) +
                   " \u2014 replace it in providers.json with the client ID from your provider's app registration");
  }
  // Unlike the client_id above, the secret itself never appears in the message.
  if (p.client_secret && looks_like_placeholder(*p.client_secret)) {
    return invalid(who +
                   " still has an example client_secret \u2014 replace it in providers.json with the client secret "
                   "shown beside the client ID in your provider's console");
  }
  if (client_id_is_issuer_segment(p.client_id, p.issuer)) {
    return invalid(who +
                   " has its tenant ID in the client_id field \u2014 that GUID already appears in the issuer URL. "
                   "The client_id is a different GUID, shown as `Application (client) ID` on the app "
                   "registration's Overview page");
  }
  return {};
}

}  // namespace api::providers
