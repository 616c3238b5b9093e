/*
 * Finds, reads and decodes the providers configuration file into a `ProvidersFile`. A SAX pass
 * builds a position-tracking tree (`TreeBuilder`, fed through `TrackingIterator` so each event
 * knows the byte offset the lexer last read), rejecting duplicate keys and nesting deeper than 32
 * levels. `Decoder` then walks that tree against fixed field tables and throws `Bad` with a dotted
 * path, line and column for the first unknown field, missing field or wrong type. `load_from_path`
 * checks size and UTF-8 before parsing, and `default_config_path` chooses which file to read.
 */
#include "api/providers/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "infra/log.hpp"
#include "infra/redact.hpp"

namespace api::providers {
namespace {

constexpr infra::log::Target kLog{"tollgate::api::providers::config"};
namespace fs = std::filesystem;
using error::AuthError;

// ---- a JSON tree that remembers where each value stood ---------------------

struct Node;
struct Member;

// One JSON value with its position. Only the members matching `kind` are filled: `boolean` for
// Bool, `text` for String, `items` for Array, and `members` in document order for Object. A number
// keeps no value, only its position.
struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::size_t at = 0;   // offset of the value's last byte, or of its opening bracket
  std::size_t end = 0;  // offset of the closing bracket
  bool boolean = false;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};

// `at` lets an unknown-field error point at the key rather than at its value.
struct Member {
  std::string key;
  std::size_t at = 0;  // offset of the key's closing quote
  Node value;
};

// Open arrays and objects count together toward this limit; `open` refuses the 33rd level.
constexpr std::size_t kMaxDepth = 32;

// Records the position of the byte the lexer read last, so every event can be
// placed at a line and column.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `last` points at one variable shared by every copy of the iterator, the end copy included, so
  // whichever copy the parser dereferences updates the single position `TreeBuilder` reads.
  const char* p = nullptr;
  const char** last = nullptr;

  // Dereferencing, not advancing, records the position, so it is the byte the lexer has most
  // recently looked at.
  reference operator*() const {
    *last = p;
    return *p;
  }
  TrackingIterator& operator++() {
    ++p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++p;
    return old;
  }
  // Only the pointer is compared, so begin and end copies built over one text bound the range as
  // the parser expects.
  bool operator==(const TrackingIterator& other) const { return p == other.p; }
};

// Builds the tree; refuses repeated keys and absurd nesting as it goes.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  // `begin` must be the start of the text the iterators walk, since every offset is computed
  // against it.
  TreeBuilder(const char* begin, const char** last) : begin_(begin), last_(last) {}

  bool null() { return scalar(Node::Kind::Null); }
  bool boolean(bool v) {
    Node& n = place(Node::Kind::Bool);
    n.boolean = v;
    return true;
  }
  // The value of a number is dropped; the decoder only needs to know that a number stood here, for
  // its type errors.
  bool number_integer(json::number_integer_t) { return number(); }
  bool number_unsigned(json::number_unsigned_t) { return number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return number(); }
  bool string(json::string_t& v) {
    Node& n = place(Node::Kind::String);
    n.text = std::move(v);
    return true;
  }
  // A binary event is recorded as a null node.
  bool binary(json::binary_t&) { return scalar(Node::Kind::Null); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& k) {
    Node& obj = *stack_.back();
    // Each open object has its own key set, so the same key in sibling or nested objects is
    // allowed; only a repeat within one object fails.
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + infra::redact::mask_keys(k) + "`";
      error_at_ = offset();
      return false;
    }
    // The member starts with an empty value; the next value event fills it through `place`, which
    // writes to `members.back()`.
    obj.members.push_back(Member{std::move(k), offset(), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  // Returning false makes `sax_parse` stop and return false; the text and offset kept here are
  // what `parse_providers_file` reports.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse error"
    if (what.starts_with("[json.exception.")) {
      const std::size_t close_bracket = what.find("] ");
      if (close_bracket != std::string::npos) what.erase(0, close_bracket + 2);
    }
    // The parser quotes the token it stopped in, which may be part of a
    // client secret; say where, never what.
    if (const std::size_t quote = what.find("; last read: '"); quote != std::string::npos) {
      // Removes "; last read: '…'" through its closing quote and keeps what follows from ";
      // expected"; without that clause, everything from the quote onward is dropped.
      const std::size_t expected = what.rfind("'; expected ");
      what.erase(quote, expected != std::string::npos && expected > quote ? expected + 1 - quote
                                                                           : std::string::npos);
    }
    error_ = std::move(what);
    // Syntax errors say where themselves; others (a number out of range) do not.
    if (error_.find(" at line ") == std::string::npos) {
      error_at_ = number_end(offset());
    } else {
      // The message already carries a position, so `parse_providers_file` must not append a second
      // one.
      error_at_.reset();
    }
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }
  std::optional<std::size_t> error_at() const { return error_at_; }

 private:
  // Before the lexer has read any byte, the offset is 0.
  std::size_t offset() const { return *last_ ? static_cast<std::size_t>(*last_ - begin_) : 0; }

  // Picks where the new value goes: the root when no container is open, a new element of an open
  // array, or the value slot of the member the last key event added.
  Node& place(Node::Kind kind) {
    Node* n;
    if (stack_.empty()) {
      n = &root_;
    } else if (stack_.back()->kind == Node::Kind::Array) {
      n = &stack_.back()->items.emplace_back();
    } else {
      n = &stack_.back()->members.back().value;
    }
    n->kind = kind;
    n->at = offset();
    return *n;
  }
  // The lexer reads one byte past a number; place it on its last digit.
  std::size_t number_end(std::size_t at) const {
    // Example: for `12,` the lexer has read the comma at offset 2, so the node is placed at offset
    // 1, on the `2`; when the byte at `at` is still part of the number, the offset stays.
    const char c = begin_[at];
    const bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    return !part && at > 0 ? at - 1 : at;
  }
  bool number() {
    Node& n = place(Node::Kind::Number);
    n.at = number_end(n.at);
    return true;
  }
  bool scalar(Node::Kind kind) {
    place(kind);
    return true;
  }
  bool open(Node::Kind kind) {
    // Example: with 32 containers open, the next `[` or `{` fails here and parsing stops.
    if (stack_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      error_at_ = offset();
      return false;
    }
    Node& n = place(kind);
    stack_.push_back(&n);
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // `end` is the closing bracket; a missing required field is reported at this offset.
    stack_.back()->end = offset();
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  const char* begin_;
  const char** last_;
  Node root_;
  // These pointers stay valid because a container's vectors grow only while it is the innermost
  // open one. Each pointer below it refers to an element of an outer container, which does not
  // grow until that element is closed and popped.
  std::vector<Node*> stack_;
  // Holds one key set per open container, pushed and popped together with `stack_`; the set for an
  // array stays empty.
  std::vector<std::unordered_set<std::string>> keys_;
  std::string error_;
  std::optional<std::size_t> error_at_;
};

// ---- typed decoding ---------------------------------------------------------

struct Bad {
  std::string message;
};

// Walks the tree built by `TreeBuilder` and throws `Bad` on the first problem. Paths are member
// names joined by dots, with `[i]` for array items, such as `providers[0].quirks`.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  // `providers` is required; `issuer_allowlist` and `vpn` keep the `ProvidersFile` defaults when
  // absent.
  ProvidersFile root(const Node& n) {
    ProvidersFile out;
    object(n, "", {
        {"providers", true, [&](const Node& v, const std::string& p) {
           array(v, p, [&](const Node& item, const std::string& ip) { out.providers.push_back(provider(item, ip)); });
         }},
        {"issuer_allowlist", false, [&](const Node& v, const std::string& p) { out.issuer_allowlist = strings(v, p); }},
        {"vpn", false, [&](const Node& v, const std::string& p) { out.vpn = vpn(v, p); }},
    });
    return out;
  }

  std::string where(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
  }

 private:
  using Handler = std::function<void(const Node&, const std::string&)>;
  struct Field {
    std::string_view name;
    bool required;
    Handler handle;
  };

  // Building the message here gives every decoding error the same " at line L, column C" ending.
  [[noreturn]] void fail(std::string what, std::size_t offset) const {
    throw Bad{std::move(what) + " at " + where(offset)};
  }

  static std::string object_name(const std::string& path) {
    return path.empty() ? "the top-level object" : path;
  }
  static std::string value_name(const std::string& path) { return path.empty() ? "the top level" : path; }
  static std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  static std::string_view found(const Node& n) {
    switch (n.kind) {
      case Node::Kind::Null: return "null";
      case Node::Kind::Bool: return "a boolean";
      case Node::Kind::Number: return "a number";
      case Node::Kind::String: return "a string";
      case Node::Kind::Array: return "an array";
      case Node::Kind::Object: return "an object";
    }
    return "a value";
  }

  void expect(const Node& n, Node::Kind kind, std::string_view wanted, const std::string& path) const {
    if (n.kind != kind) {
      fail("invalid type for " + value_name(path) + ": expected " + std::string(wanted) + ", found " +
               std::string(found(n)),
           n.at);
    }
  }

  // Each member must name one of the fields given, and its handler runs in document order.
  // Required fields still unseen after all members are reported at the object's closing bracket.
  // Repeated members never reach here because `TreeBuilder` refused them.
  void object(const Node& n, const std::string& path, std::initializer_list<Field> fields) const {
    expect(n, Node::Kind::Object, "an object", path);
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : n.members) {
      std::size_t i = 0;
      const Field* field = nullptr;
      for (const Field& f : fields) {
        if (f.name == m.key) {
          field = &f;
          break;
        }
        ++i;
      }
      if (!field) {
        std::string names;
        for (const Field& f : fields) {
          names += names.empty() ? "" : ", ";
          names += "`" + std::string(f.name) + "`";
        }
        fail("unknown field `" + infra::redact::mask_keys(m.key) + "` in " + object_name(path) +
                 ", expected one of " + names,
             m.at);
      }
      // `i` is the position of the matched field in the table, counted in step with the search
      // above.
      seen[i] = true;
      // The handler receives the member's full path, so errors deep in the tree say where they
      // are.
      field->handle(m.value, join(path, m.key));
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (f.required && !seen[i]) fail("missing field `" + std::string(f.name) + "` in " + object_name(path), n.end);
      ++i;
    }
  }

  void array(const Node& n, const std::string& path, const Handler& each) const {
    expect(n, Node::Kind::Array, "an array", path);
    // Each item's path gets its index, for example `scopes[2]`.
    for (std::size_t i = 0; i < n.items.size(); ++i) each(n.items[i], path + "[" + std::to_string(i) + "]");
  }

  std::string string(const Node& n, const std::string& path) const {
    expect(n, Node::Kind::String, "a string", path);
    return n.text;
  }
  std::optional<std::string> nullable_string(const Node& n, const std::string& path) const {
    // Null gives absent; the error wording names both kinds that are accepted.
    if (n.kind == Node::Kind::Null) return std::nullopt;
    expect(n, Node::Kind::String, "a string or null", path);
    return n.text;
  }
  bool boolean(const Node& n, const std::string& path) const {
    expect(n, Node::Kind::Bool, "a boolean", path);
    return n.boolean;
  }
  std::vector<std::string> strings(const Node& n, const std::string& path) const {
    std::vector<std::string> out;
    array(n, path, [&](const Node& item, const std::string& ip) { out.push_back(string(item, ip)); });
    return out;
  }
  std::map<std::string, std::string> string_map(const Node& n, const std::string& path) const {
    expect(n, Node::Kind::Object, "an object of strings", path);
    std::map<std::string, std::string> out;
    // Keys arrive already unique from `TreeBuilder`, so `emplace` never drops a member.
    for (const Member& m : n.members) out.emplace(m.key, string(m.value, join(path, m.key)));
    return out;
  }
  // A `secret` value is never echoed: an administrator may paste a token
  // where its name belongs.
  template <class E>
  E variant(const Node& n, const std::string& path, std::initializer_list<std::pair<std::string_view, E>> names,
            bool secret = false) const {
    // Matches the exact, case-sensitive text against the listed names; on no match, the message
    // lists them joined by " or ".
    expect(n, Node::Kind::String, "a string", path);
    std::string list;
    for (const auto& [name, value] : names) {
      if (n.text == name) return value;
      list += list.empty() ? "" : " or ";
      list += "`" + std::string(name) + "`";
    }
    const std::string shown = secret ? std::string("<redacted>") : infra::redact::mask_keys(n.text);
    // `fail` never returns, so nothing follows it.
    fail("unknown variant `" + shown + "` for " + path + ", expected " + list, n.at);
  }

  AuthProvider provider(const Node& n, const std::string& path) const {
    // A field that is absent leaves the corresponding `AuthProvider` member at its default.
    AuthProvider p;
    object(n, path, {
        {"id", true, [&](const Node& v, const std::string& vp) { p.id = string(v, vp); }},
        {"display_name", true, [&](const Node& v, const std::string& vp) { p.display_name = string(v, vp); }},
        {"description", false, [&](const Node& v, const std::string& vp) { p.description = nullable_string(v, vp); }},
        {"icon", false, [&](const Node& v, const std::string& vp) { p.icon = nullable_string(v, vp); }},
        {"type", true,
         [&](const Node& v, const std::string& vp) {
           p.type = variant<ProviderType>(
               v, vp, {{"openid_connect", ProviderType::OpenIdConnect}, {"oauth2", ProviderType::OAuth2}});
         }},
        {"issuer", false, [&](const Node& v, const std::string& vp) { p.issuer = nullable_string(v, vp); }},
        {"client_id", true, [&](const Node& v, const std::string& vp) { p.client_id = string(v, vp); }},
        {"client_secret", false,
         [&](const Node& v, const std::string& vp) { p.client_secret = nullable_string(v, vp); }},
        {"scopes", true, [&](const Node& v, const std::string& vp) { p.scopes = strings(v, vp); }},
        {"enabled", false, [&](const Node& v, const std::string& vp) { p.enabled = boolean(v, vp); }},
        {"authorization_endpoint", false,
         [&](const Node& v, const std::string& vp) { p.authorization_endpoint = nullable_string(v, vp); }},
        {"token_endpoint", false,
         [&](const Node& v, const std::string& vp) { p.token_endpoint = nullable_string(v, vp); }},
        {"userinfo_endpoint", false,
         [&](const Node& v, const std::string& vp) { p.userinfo_endpoint = nullable_string(v, vp); }},
        {"extra_auth_params", false,
         [&](const Node& v, const std::string& vp) { p.extra_auth_params = string_map(v, vp); }},
        {"quirks", false, [&](const Node& v, const std::string& vp) { p.quirks = quirks(v, vp); }},
        {"identity_mapping", false,
         [&](const Node& v, const std::string& vp) { p.identity_mapping = mapping(v, vp); }},
    });
    return p;
  }

  ProviderQuirks quirks(const Node& n, const std::string& path) const {
    ProviderQuirks q;
    object(n, path, {
        {"require_issuer_match", false,
         [&](const Node& v, const std::string& vp) { q.require_issuer_match = boolean(v, vp); }},
        {"tenant_from_issuer", false,
         [&](const Node& v, const std::string& vp) { q.tenant_from_issuer = boolean(v, vp); }},
    });
    return q;
  }

  IdentityMapping mapping(const Node& n, const std::string& path) const {
    IdentityMapping m;
    object(n, path, {
        {"subject", true, [&](const Node& v, const std::string& vp) { m.subject = string(v, vp); }},
        {"name", true, [&](const Node& v, const std::string& vp) { m.name = string(v, vp); }},
        {"email", true, [&](const Node& v, const std::string& vp) { m.email = string(v, vp); }},
    });
    return m;
  }

  VpnSettings vpn(const Node& n, const std::string& path) const {
    VpnSettings s;
    object(n, path, {
        {"auto_connect", false, [&](const Node& v, const std::string& vp) { s.auto_connect = boolean(v, vp); }},
        {"config_service", false,
         [&](const Node& v, const std::string& vp) {
           // An explicit null gives no config service instead of failing as a non-object.
           if (v.kind == Node::Kind::Null) {
             s.config_service.reset();
           } else {
             s.config_service = service(v, vp);
           }
         }},
    });
    return s;
  }

  ConfigServiceEntry service(const Node& n, const std::string& path) const {
    ConfigServiceEntry e;
    object(n, path, {
        {"provider", false, [&](const Node& v, const std::string& vp) { e.provider = string(v, vp); }},
        {"providers", false, [&](const Node& v, const std::string& vp) { e.providers = strings(v, vp); }},
        {"url", true, [&](const Node& v, const std::string& vp) { e.url = string(v, vp); }},
        {"token", false,
         [&](const Node& v, const std::string& vp) {
           // An unknown token kind is reported without its text.
           e.token = variant<ServiceToken>(
               v, vp, {{"access_token", ServiceToken::AccessToken}, {"id_token", ServiceToken::IdToken}},
               /*secret=*/true);
         }},
        {"headers", false, [&](const Node& v, const std::string& vp) { e.headers = string_map(v, vp); }},
    });
    return e;
  }

  std::string_view text_;
};

// The path as UTF-8 for messages. Never throws: on Windows a name that is
// not valid UTF-16 shows U+FFFD where it cannot be converted.
std::string display(const fs::path& path) {
#if defined(_WIN32)
  // On Windows the native string is 16-bit `wchar_t`, read here as `char16_t` for the conversion;
  // elsewhere `u8string` yields the path's bytes.
  const std::wstring& wide = path.native();
  return infra::text::utf16_to_utf8_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
#else
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
#endif
}

// Read and size failures become `invalid_provider` errors that name the file.
AuthError cannot_read(const fs::path& path, const std::string& why) {
  return AuthError::invalid_provider("cannot read " + display(path) + ": " + why);
}

AuthError too_large(const fs::path& path) {
  return AuthError::invalid_provider(display(path) + " is larger than " + std::to_string(kMaxConfigBytes) +
                                     " bytes");
}

// Any error while checking, such as a parent directory that cannot be searched, counts as the file
// not existing.
bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<fs::path> executable_dir() {
#if defined(_WIN32)
  // When the path does not fit, `GetModuleFileNameW` truncates it and returns the buffer size, so
  // a result that fills the buffer retries with twice the room.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return fs::path(buffer).parent_path();
#else
  std::error_code ec;
  // The executable is located through `/proc/self/exe`; when that link cannot be read, there is no
  // executable directory.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
#endif
}

std::optional<fs::path> user_config_dir() {
#if defined(_WIN32)
  // On Windows the search has no per-user directory.
  return std::nullopt;
#else
  // XDG base directories: a relative XDG_CONFIG_HOME is to be ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "Tarnwick";
  }
  // Falls back to $HOME/.config only when XDG_CONFIG_HOME is unset, empty or relative; with
  // neither variable there is no user directory.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "Tarnwick";
  return std::nullopt;
#endif
}

std::optional<fs::path> env_path(const char* name) {
#if defined(_WIN32)
  // The name is widened one char at a time, which keeps its meaning for ASCII names.
  std::wstring wide(name, name + std::char_traits<char>::length(name));
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  // Zero means either unset, giving nothing, or another failure, giving an empty path that the
  // search then returns as is.
  if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<fs::path>(fs::path());
  std::wstring value(n, L'\0');
  // `n` counts the terminating null, while the second call returns the length without it, so the
  // resize drops the terminator.
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(got);
  return fs::path(value);
#else
  const char* value = std::getenv(name);
  // A variable that is set but empty gives an empty path, which still takes precedence in the
  // search.
  if (!value) return std::nullopt;
  return fs::path(value);
#endif
}

}  // namespace

std::string_view wire_name(ServiceToken token) {
  // Every value other than `IdToken` maps to `access_token`.
  return token == ServiceToken::IdToken ? "id_token" : "access_token";
}

std::string_view debug_name(ServiceToken token) { return token == ServiceToken::IdToken ? "IdToken" : "AccessToken"; }

std::optional<ConfigServiceEntry> VpnSettings::effective_config_service() const {
  const char* raw = std::getenv(kServiceUrlEnv);
  std::optional<std::string_view> value;
  // An override that is not valid UTF-8 is treated as unset.
  if (raw && is_valid_utf8(raw)) value = raw;
  return effective_config_service(value);
}

std::optional<ConfigServiceEntry> VpnSettings::effective_config_service(
    std::optional<std::string_view> override_url) const {
  std::optional<ConfigServiceEntry> entry = config_service;
  std::optional<std::string_view> url;
  // An override rejected by `is_blank` counts as none; otherwise its trimmed text replaces only
  // the url, keeping the provider, token and headers of the configured entry.
  if (override_url && !is_blank(*override_url)) url = trim(*override_url);
  if (url && entry) {
    entry->url = std::string(*url);
  } else if (url) {
    // Without a configured entry the override has nothing to modify, so it is logged and the
    // result stays empty.
    kLog.warn(std::string(kServiceUrlEnv) + " ignored: providers.json has no vpn.config_service to point elsewhere");
  }
  return entry;
}

// Precedence: the environment value, even if no file exists there; then providers.json in the
// working directory, beside the executable, in ../Resources next to it, and in the user config
// directory. When none exists, the bare name is returned so the load error names it.
fs::path search_config_path(const ConfigSearch& search) {
  if (search.env_value) return *search.env_value;
  const fs::path name = "providers.json";
  if (search.exists(name)) return name;
  if (search.exe_dir) {
    if (fs::path beside = *search.exe_dir / name; search.exists(beside)) return beside;
    if (fs::path resources = *search.exe_dir / ".." / "Resources" / name; search.exists(resources)) return resources;
  }
  if (search.user_config_dir) {
    if (fs::path user = *search.user_config_dir / name; search.exists(user)) return user;
  }
  return name;
}

fs::path default_config_path() {
  ConfigSearch search;
  search.env_value = env_path(kProvidersEnv);
  // When the environment names a file, the other locations are not computed.
  if (!search.env_value) {
    search.exe_dir = executable_dir();
    search.user_config_dir = user_config_dir();
  }
  // Errors while checking count as absent, as in `exists_quietly`.
  search.exists = exists_quietly;
  return search_config_path(search);
}

std::expected<ProvidersFile, std::string> parse_providers_file(std::string_view text) {
  // `last` is shared by both iterators and the builder, and stays null until the lexer reads its
  // first byte.
  const char* last = nullptr;
  TreeBuilder builder(text.data(), &last);
  TrackingIterator first{text.data(), &last};
  TrackingIterator stop{text.data() + text.size(), &last};
  Decoder decoder(text);
  // Returns false either on a syntax error or when a builder callback refuses the input.
  const bool ok = nlohmann::json::sax_parse(first, stop, &builder);
  if (!ok) {
    // Errors without a position of their own get " at line L, column C" computed from the same
    // text.
    if (builder.error_at()) return std::unexpected(builder.error() + " at " + decoder.where(*builder.error_at()));
    return std::unexpected(builder.error());
  }
  try {
    // Decoding runs only on a fully built tree; a `Bad` thrown while decoding becomes the error
    // string.
    return decoder.root(builder.root());
  } catch (const Bad& bad) {
    return std::unexpected(bad.message);
  }
}

std::expected<ProvidersFile, AuthError> load_from_path(const fs::path& path) {
  std::error_code ec;
  // The error-code overloads report an unreadable path separately from a missing file, and neither
  // throws.
  const fs::file_status status = fs::status(path, ec);
  if (ec) return std::unexpected(cannot_read(path, ec.message()));
  if (!fs::exists(status)) {
    return std::unexpected(cannot_read(path, std::make_error_code(std::errc::no_such_file_or_directory).message()));
  }
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(cannot_read(path, ec.message()));
  // This refuses an oversized file before it is opened; the read below checks the size again.
  if (size > kMaxConfigBytes) return std::unexpected(too_large(path));

  // `errno` is cleared so a failed open reports its own cause, or EIO when the stream set none.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno ? errno : EIO;
    return std::unexpected(cannot_read(path, std::generic_category().message(err)));
  }
  // Read at most one byte past the limit: the file may have grown since.
  std::string text(kMaxConfigBytes + 1, '\0');
  // Example: with limit N, reading N+1 bytes from a file that has grown to N+5 returns N+1 bytes,
  // which the check below refuses; a smaller file leaves `gcount` at its size.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching end of file sets eof and fail but not bad, so only a real read error stops here.
  if (in.bad()) return std::unexpected(cannot_read(path, std::generic_category().message(errno ? errno : EIO)));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes) return std::unexpected(too_large(path));
  // The encoding is checked on the raw bytes before parsing, so invalid UTF-8 is reported as
  // unreadable rather than as a parse error.
  if (!is_valid_utf8(text)) return std::unexpected(cannot_read(path, "stream did not contain valid UTF-8"));

  auto parsed = parse_providers_file(text);
  if (!parsed) return std::unexpected(AuthError::invalid_provider("could not parse provider config: " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace api::providers
