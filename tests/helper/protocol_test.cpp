// The file protocol between the window process and the helper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "scratch.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/embedded/staging.hpp"

namespace {

namespace e = vpn::embedded;
namespace fs = std::filesystem;

// Table-driven check of State::parse. Values may carry spaces, a plus sign and CRLF endings. A
// repeated key takes its last value. A missing key, a bad value or an out-of-range pid yields
// nullopt.
TEST(State, Parsing) {
  struct Case {
    const char* text;
    std::optional<e::State> expected;
  };
  // The lowest case is spelled -2147483647 - 1 because the literal 2147483648 does not fit in an
  // int. Parse accepts it, while pid=2147483648 is refused, so both ends of the pid range sit at
  // the 32-bit int limits.
  const Case cases[] = {
      {"pid=42\ninterface=wg0\n", e::State{42, "wg0"}},
      {"pid= +42 \r\ninterface= wg0 \r\n", e::State{42, "wg0"}},
      {"interface=wg0\npid=-7", e::State{-7, "wg0"}},
      {"pid=1\npid=2\ninterface=a\ninterface=b\n", e::State{2, "b"}},
      {"pid=2\npid=x\ninterface=wg0\n", std::nullopt},  // the last pid line decides
      {"pid=42\n", std::nullopt},
      {"interface=wg0\n", std::nullopt},
      {"pid=2147483648\ninterface=wg0\n", std::nullopt},
      {"pid=-2147483648\ninterface=wg0\n", e::State{-2147483647 - 1, "wg0"}},
      {" pid=42\ninterface=wg0\n", std::nullopt},  // keys are not trimmed
      {"pid 42\ninterface=wg0=x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(e::State::parse(c.text), c.expected) << c.text;
  // Round trip: whatever text() writes must parse back to the same State.
  EXPECT_EQ(e::State::parse(e::State{5, "wg0"}.text()), (e::State{5, "wg0"}));
}

// read() takes the directory, not a file. It reads tunnel.state inside it and gives nullopt while
// that file is absent.
TEST(State, ReadFromDirectory) {
  qvhelper::Scratch dir;
  EXPECT_EQ(e::State::read(dir.path()), std::nullopt);
  dir.write("tunnel.state", "pid=9\ninterface=wg0\n");
  EXPECT_EQ(e::State::read(dir.path()), (e::State{9, "wg0"}));
}

// parse_stats is lenient rather than failing. A bad value such as tx=x leaves that counter at 0,
// unknown keys are ignored, and a leading plus sign is accepted.
TEST(Stats, Parsing) {
  auto s = e::parse_stats("last_handshake=1700000000\nrx=+10\ntx=x\nother=5\n");
  EXPECT_EQ(s.received, 10u);
  EXPECT_EQ(s.sent, 0u);
  ASSERT_TRUE(s.last_handshake);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*s.last_handshake), 1700000000);
  // stats_text with a first argument of 0 parses back with no handshake at all, not a handshake at
  // time zero.
  EXPECT_EQ(e::parse_stats(e::stats_text(0, 1, 2)), (vpn::TunnelStats{1, 2, std::nullopt}));
  // The value is one past the largest 64-bit unsigned number. The overflow is read as 0, like any
  // other bad value.
  EXPECT_EQ(e::parse_stats("rx=18446744073709551616\n").received, 0u);
}

// helper_error always yields a Protection error. Its detail is the trimmed text, with tabs and
// newlines turned into single spaces and leading "VPN leak protection: " prefixes removed. The
// trim comes first, so a bare prefix has lost its trailing space and stays as the detail.
TEST(HelperError, PrefixRule) {
  struct Case {
    const char* text;
    const char* detail;
  };
  const Case cases[] = {
      {"  VPN leak protection: boom \n", "boom"},
      {"VPN leak protection: VPN leak protection: twice", "twice"},
      {"VPN leak protection: x", "x"},
      {"VPN leak protection: ", "VPN leak protection:"},  // trimmed first: no prefix left
      {"VPN leak protection:", "VPN leak protection:"},
      {"the tunnel could not be brought up: x", "the tunnel could not be brought up: x"},
      {"a\tb\nc", "a b c"},
  };
  for (const Case& c : cases) {
    vpn::VpnError error = e::helper_error(c.text);
    EXPECT_EQ(error.kind(), vpn::VpnError::Kind::Protection);
    EXPECT_EQ(error.detail(), c.detail) << c.text;
  }
  // What a helper writes comes back once, never with the prefix twice.
  auto original = vpn::VpnError::protection("cannot confirm protection state");
  EXPECT_EQ(e::helper_error(e::error_line(original)), original);
  // error_line caps its length: a 300-character tunnel_up detail comes out as exactly 163
  // characters.
  EXPECT_EQ(e::error_line(vpn::VpnError::tunnel_up(std::string(300, 'x'))).size(), 160u + 3u);
}

// A reader thread polls read_status while the main thread rewrites the file 400 times with two
// contents of different lengths. A failed read, or one matching neither content, counts as torn.
// Afterwards the directory must hold only tunnel.state.
TEST(PublishStatus, ReplacesWholeAndLeavesNoTemporaryFile) {
  qvhelper::Scratch dir;
  const fs::path target = dir.path() / "tunnel.state";
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  const std::string a = "pid=1\ninterface=wg0\n", b = "pid=22222\ninterface=wg0-longer-name\n";
  ASSERT_TRUE(e::publish_status(target, a));
  std::thread reader([&] {
    while (!stop) {
      auto text = e::read_status(target);
      if (!text || (*text != a && *text != b)) ++torn;
    }
  });
  // i % 2 alternates b, a, b, a and so on. The differing lengths make a partial or mixed file show
  // up as a mismatch in the reader.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(e::publish_status(target, i % 2 ? a : b));
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(entry.path().filename(), "tunnel.state");
  }
  EXPECT_EQ(entries, 1);
}

TEST(PublishStatus, TemporaryNameBesideTheTarget) {
  qvhelper::Scratch dir;
  // A directory squatting on every name would make the exclusive create fail;
  // instead check the name pattern through a read-only directory.
  auto opened = e::StagingDir::open(dir.path());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->publish("helper.error", "x\n"));
  EXPECT_EQ(e::read_status(dir.path() / "helper.error"), "x\n");
  ::chmod(dir.path().c_str(), 0500);
  // Root ignores directory permission bits, so the refusal after chmod 0500 is only checked for
  // other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(opened->publish("helper.error", "y\n"));
  }
  ::chmod(dir.path().c_str(), 0700);
}

}  // namespace
