// Structured logging: an event is a message plus named fields, sent to one
// process-wide sink (standard output in the window, a file in the helper)
// and filtered per target by directives such as "tollgate=info,warn".
//
// Secrets never reach a log. Field values are only numbers, flags and plain
// text, so a header map or a token object cannot be passed by accident, and a
// field whose name says it holds a credential does not compile.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace infra::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// A field name, checked at compile time.
class FieldName {
 public:
  consteval FieldName(const char* name) : name_(name) {  // NOLINT: implicit on purpose
    std::string_view n(name);
    if (n.empty()) throw "empty field name";
    for (std::string_view banned : {"token", "secret", "password", "authorization", "cookie",
                                    "verifier", "private", "preshared"}) {
      if (n.find(banned) != std::string_view::npos) throw "field names a credential";
    }
  }
  std::string_view view() const { return name_; }

 private:
  const char* name_;
};

struct Field {
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  FieldName name;
  Value value;

  Field(FieldName n, std::string_view v) : name(n), value(v) {}
  Field(FieldName n, const std::string& v) : name(n), value(std::string_view(v)) {}
  Field(FieldName n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(FieldName n, bool v) : name(n), value(v) {}
  Field(FieldName n, double v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Field(FieldName n, I v) : name(n), value(static_cast<std::int64_t>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Field(FieldName n, I v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

using Fields = std::initializer_list<Field>;

// Directives "target=level" or a bare "level" (the default for every target),
// separated by commas. A target matches itself and its "::" children; the most
// specific matching directive wins.
class Filter {
 public:
  static std::expected<Filter, std::string> parse(std::string_view directives);
  // The directives in `env_var` when it is set and parses, else `fallback`.
  static Filter from_env(const char* env_var, std::string_view fallback);

  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty for the default directive
    std::optional<Level> level;  // nullopt means "off"
  };
  std::vector<Directive> directives_;  // most specific first
};

inline constexpr const char* kFilterEnv = "TOLLGATE_LOG";
inline constexpr std::string_view kWindowDefault = "tollgate=info,warn";
inline constexpr std::string_view kHelperDefault = "tollgate=debug,warn";

// Installs the process-wide sink once; later calls change nothing and return
// false. `fd` is written with one write(2) per line.
bool install_stdout(Filter filter);
bool install_fd(int fd, Filter filter);
bool installed();

// Formats one event without the time stamp; exposed for tests.
std::string format_event(Level level, std::string_view target, std::string_view message,
                         Fields fields);

bool enabled(std::string_view target, Level level);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

// A module's log handle: `constexpr log::Target kLog{"tollgate::vpn::manager"};`
struct Target {
  std::string_view name;

  bool enabled(Level level) const { return log::enabled(name, level); }
  void error(std::string_view msg, Fields f = {}) const { emit(Level::Error, name, msg, f); }
  void warn(std::string_view msg, Fields f = {}) const { emit(Level::Warn, name, msg, f); }
  void info(std::string_view msg, Fields f = {}) const { emit(Level::Info, name, msg, f); }
  void debug(std::string_view msg, Fields f = {}) const {
    if (enabled(Level::Debug)) emit(Level::Debug, name, msg, f);
  }
};

}  // namespace infra::log
