/*
 * Reads and writes small "key=value" text records: a state record with a pid and an interface
 * name, and tunnel statistics. for_each_pair feeds both parsers; read_status reads a file whole,
 * refusing one larger than kStatusLimit, and State::read joins the two. Numbers are parsed
 * strictly, and helper output and errors are passed through redaction before being kept.
 */
#include "vpn/embedded/protocol.hpp"

#include <fstream>
#include <limits>

#include "infra/redact.hpp"
#include "infra/text.hpp"

namespace vpn::embedded {

namespace fs = std::filesystem;

namespace {

// Each "key=value" line, split at the first "=", one "\r" before "\n" dropped.
template <class F>
void for_each_pair(std::string_view text, F&& f) {
  infra::text::Lines lines(text);
  while (auto line = lines.next()) {
    auto eq = line->find('=');
    if (eq == std::string_view::npos) continue;
    // The key is not trimmed, so " pid=1" matches nothing; the value keeps any later '='.
    f(line->substr(0, eq), line->substr(eq + 1));
  }
}

}  // namespace

std::optional<std::string> read_status(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // A file that grows past kStatusLimit gives nothing at all rather than a cut-off text.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kStatusLimit) return std::nullopt;
  }
  return text;
}

namespace {

// Returns 0 for empty text, any non-digit or an overflow, so 0 also stands for failure; one
// leading '+' is allowed after trimming.
std::uint64_t parse_u64(std::string_view text) {
  text = infra::text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(c - '0')) / 10) return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// Example: "-2147483648" reaches the minimum exactly and is accepted, while "2147483648" passes
// the loop but fails once negated; "-" alone gives nothing.
std::optional<std::int32_t> parse_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that INT32_MIN fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 - (c - '0');
    if (value < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  }
  if (!negative) {
    value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<State> State::parse(std::string_view text) {
  std::optional<std::int32_t> pid;
  std::optional<std::string> interface;
  // A later duplicate key overwrites an earlier one, and an unreadable pid line leaves pid empty;
  // both keys are required.
  for_each_pair(text, [&](std::string_view key, std::string_view value) {
    if (key == "pid") pid = parse_pid(infra::text::trim(value));
    else if (key == "interface") interface = std::string(infra::text::trim(value));
  });
  if (!pid || !interface) return std::nullopt;
  return State{*pid, std::move(*interface)};
}

std::optional<State> State::read(const fs::path& dir) {
  auto text = read_status(dir / kStateFile);
  if (!text) return std::nullopt;
  return parse(*text);
}

// Writes the two lines State::parse reads back.
std::string State::text() const { return "pid=" + std::to_string(pid) + "\ninterface=" + interface + "\n"; }

std::string stats_text(std::uint64_t last_handshake, std::uint64_t received, std::uint64_t sent) {
  return "last_handshake=" + std::to_string(last_handshake) + "\nrx=" + std::to_string(received) +
         "\ntx=" + std::to_string(sent) + "\n";
}

TunnelStats parse_stats(std::string_view text) {
  TunnelStats stats;
  std::uint64_t handshake = 0;
  for_each_pair(text, [&](std::string_view key, std::string_view value) {
    // Missing or unreadable fields parse as 0, and rx and tx are then 0.
    if (key == "last_handshake") handshake = parse_u64(value);
    else if (key == "rx") stats.received = parse_u64(value);
    else if (key == "tx") stats.sent = parse_u64(value);
  });
  // Zero means no handshake; otherwise the value counts seconds since the system clock's epoch.
  if (handshake != 0) {
    stats.last_handshake = std::chrono::system_clock::time_point(std::chrono::seconds(handshake));
  }
  return stats;
}

VpnError helper_error(std::string_view text) {
  constexpr std::string_view kPrefix = "VPN leak protection: ";
  text = infra::text::trim(text);
  while (text.size() >= kPrefix.size() && text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return VpnError::protection(infra::redact::summarize(text));
}

std::string error_line(const VpnError& error) { return infra::redact::summarize(error.to_text()); }

}  // namespace vpn::embedded
