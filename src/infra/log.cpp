/*
 * Keeps one process-wide sink, a file descriptor with its filter, and turns events into single
 * text lines written to it. A Filter is parsed from comma-separated directives and sorted so that
 * its first matching directive is the most specific one. enabled and emit both consult the
 * installed sink's filter, so nothing is logged until install_stdout or install_fd has run. emit
 * checks the filter first, then prefixes a UTC time stamp to format_event's text and writes the
 * line, continuing after partial writes.
 */
#include "infra/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "infra/text.hpp"

namespace infra::log {
namespace {

// Allocated once and never freed, so a pointer loaded from g_sink stays valid on every thread
// until exit.
struct Sink {
  int fd = -1;
  Filter filter;
};

std::once_flag g_once;
// g_once lets only the first install run, whichever entry point it comes through; the release
// store in install pairs with the acquire loads in enabled and emit, so a thread that sees the
// pointer also sees its fd and filter.
std::atomic<const Sink*> g_sink{nullptr};

// 0 means "off"; nullopt is a parse error.
std::optional<int> parse_level(std::string_view s) {
  // Names match case-insensitively, so "INFO" equals "info"; the numbers returned are the enum's
  // own values, 1 for error up to 5 for trace.
  const std::string l = text::ascii_lower(s);
  if (l == "off") return 0;
  if (l == "error") return static_cast<int>(Level::Error);
  if (l == "warn") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    // Only letters, digits, '_', ':' and '-' are allowed; an empty target is rejected, so "=info"
    // fails to parse.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-';
  });
}

// True when `target` is `prefix` or lies below it on a "::" boundary.
bool under(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  // "tollgate::vpn" lies under "tollgate", but "tollgatex" does not, because the remainder must
  // start with "::".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Filter directives are trimmed of blanks only.
std::string_view trim(std::string_view s) { return text::trim(s, " \t"); }

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  // Iterating unsigned chars keeps bytes from 0x80 up positive, so they are copied unchanged and
  // only control bytes become escapes; byte 0x01, for example, becomes \x01.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Messages are our own texts but may embed a summarised foreign text; keep
// them on one line.
void append_message(std::string& out, std::string_view s) {
  // Control bytes below 0x20, newlines included, become spaces, so a message never splits the
  // line; unlike text field values it is not quoted.
  for (char c : s) out.push_back((static_cast<unsigned char>(c) < 0x20) ? ' ' : c);
}

// Text is quoted and escaped, bools print as true or false, and integers and doubles go through
// to_chars, which gives a double's shortest form that reads back to the same value.
void append_value(std::string& out, const Field::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          append_escaped(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, r.ptr);
        }
      },
      v);
}

std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  // The sub-second part, 0 to 999999 microseconds, printed as six digits after the seconds.
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r is the thread-safe form; the stamp is UTC, hence the trailing Z.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros));
  return buf;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    // EINTR retries the write, and a partial write continues with the remaining bytes; any other
    // failure drops the rest of the line.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written is dropped, never fatal
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

bool install(int fd, Filter filter) {
  bool done = false;
  // Only the call that runs the once body sets done, so the first install returns true and every
  // later one returns false, leaving the first fd and filter in place.
  std::call_once(g_once, [&] {
    // Lives for the rest of the process; events may be logged from any thread
    // until exit.
    g_sink.store(new Sink{fd, std::move(filter)}, std::memory_order_release);
    done = true;
  });
  return done;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the five enumerators.
  return "?";
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  std::string_view rest = directives;
  // Each comma-separated part is trimmed and empty parts are skipped, so "a=info,,warn" yields two
  // directives.
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view part = trim(rest.substr(0, comma));
    if (!part.empty()) {
      Directive d;
      const size_t eq = part.find('=');
      // Without '=' the whole part is read as a level, which gives the default directive with its
      // empty target.
      std::string_view level_text = part;
      if (eq != std::string_view::npos) {
        d.target = std::string(trim(part.substr(0, eq)));
        level_text = trim(part.substr(eq + 1));
        if (!valid_target(d.target)) return std::unexpected("invalid target in `" + std::string(part) + "`");
      }
      auto level = parse_level(level_text);
      if (!level) {
        // A bare target enables everything for it, as the common filter syntax does.
        if (eq == std::string_view::npos && valid_target(part)) {
          d.target = std::string(part);
          level = static_cast<int>(Level::Trace);
        } else {
          return std::unexpected("invalid level in `" + std::string(part) + "`");
        }
      }
      // "off" parses to 0 and leaves level unset, which enabled reads as disabled for that target.
      if (*level != 0) d.level = static_cast<Level>(*level);
      // A later directive for the same target replaces an earlier one.
      std::erase_if(f.directives_, [&](const Directive& x) { return x.target == d.target; });
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return std::unexpected("no directives");
  // Longer targets first puts "tollgate::vpn" before "tollgate" and the empty default last;
  // stability keeps equal-length targets in their given order. For example, "tollgate=info,warn"
  // becomes [tollgate: Info, default: Warn].
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env(const char* env_var, std::string_view fallback) {
  if (const char* v = std::getenv(env_var)) {
    // A set but unparsable variable falls back silently; if the fallback also fails, the result is
    // an empty Filter, which enables nothing.
    if (auto f = parse(v)) return *std::move(f);
  }
  auto f = parse(fallback);
  return f ? *std::move(f) : Filter{};
}

bool Filter::enabled(std::string_view target, Level level) const {
  // After the sort the first match is the most specific. With "tollgate=info,warn", a Debug event
  // for "tollgate::vpn" matches "tollgate" and is refused (4 > 3), while a Warn event for "other"
  // matches only the default and passes; a target that matches nothing is refused.
  for (const Directive& d : directives_) {
    if (d.target.empty() || under(target, d.target)) {
      return d.level.has_value() && level <= *d.level;
    }
  }
  return false;
}

std::string format_event(Level level, std::string_view target, std::string_view message,
                         Fields fields) {
  std::string line;
  line.reserve(96 + message.size());
  const std::string_view name = level_name(level);
  // Right-align the level to five columns, as the usual text format does.
  line.append(5 - name.size(), ' ');
  line += name;
  line.push_back(' ');
  line += target;
  line += ": ";
  append_message(line, message);
  // For example, (Info, "tollgate::x", "hi", {{"port", 80}}) gives " INFO tollgate::x: hi
  // port=80".
  for (const Field& f : fields) {
    line.push_back(' ');
    line += f.name.view();
    line.push_back('=');
    append_value(line, f.value);
  }
  return line;
}

bool install_stdout(Filter filter) { return install(STDOUT_FILENO, std::move(filter)); }
bool install_fd(int fd, Filter filter) { return install(fd, std::move(filter)); }
bool installed() { return g_sink.load(std::memory_order_acquire) != nullptr; }

bool enabled(std::string_view target, Level level) {
  const Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(target, level);
}

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  const Sink* s = g_sink.load(std::memory_order_acquire);
  // The filter is checked before any formatting, so disabled events cost only a pointer load and a
  // directive scan.
  if (s == nullptr || !s->filter.enabled(target, level)) return;
  std::string line = timestamp();
  line.push_back(' ');
  line += format_event(level, target, message, fields);
  line.push_back('\n');
  write_all(s->fd, line);
}

}  // namespace infra::log
