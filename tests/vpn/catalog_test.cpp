/*
 * Tests the profile catalog. It covers the owner directive in a profile's leading lines, profiles
 * built in memory or from a directory listing, and the choice of a profile for a signed-in
 * identity. It also covers the size and UTF-8 checks applied when a profile is loaded, the search
 * order for the profiles directory and the per-platform staging paths. The TempDir fixture gives
 * each test a fresh directory under QV_TEST_TMP, or the system temp directory, and removes it
 * afterwards. Directory tests write files into dir_ and then list them with Catalog::load.
 */
#include "vpn/catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <random>

#include "samples.hpp"

using vpn::Catalog;
using vpn::Platform;
using vpn::Profile;
using vpn::StagingEnv;
using vpn::VpnError;
namespace fs = std::filesystem;

namespace {

// The trailing newline ends the sample's last line, so padding or owner lines joined after it
// start on a line of their own.
std::string body() { return vpntest::profile_text() + "\n"; }

// Copies the shared identity but pads the e-mail with blanks and mixes its case, so the e-mail
// matches below also exercise trimming and case-insensitive comparison.
api::auth::UserIdentity alice() {
  api::auth::UserIdentity id = vpntest::alice();
  id.email = "  Alice@Example.com ";
  return id;
}

// Each test gets a directory named with a number from std::random_device, so separate runs get
// distinct directories under the same root.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QV_TEST_TMP");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    std::random_device rd;
    dir_ = root / ("catalog-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  // The error_code overload of remove_all reports failure through ec instead of throwing out of
  // TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Opens the file in binary mode so the text reaches it byte for byte, CR characters and invalid
  // UTF-8 included, with no newline translation.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

}  // namespace

// Each row pairs a text with the owner owner_directive must find. The directive counts only before
// the first section header. The rest of the line after the word owner must start with '=' once
// blanks are skipped. An empty value lets a later directive take over.
TEST(OwnerDirective, Lines) {
  struct Row {
    std::string text;
    std::optional<std::string> owner;
  };
  const std::vector<Row> rows = {
      {"#!owner=a|b|c\n[Interface]\n", "a|b|c"},
      {"  #!owner \t =  a|b|c  \r\n", "a|b|c"},
      {"# other\n#!owner = \n#!owner = second\n", "second"},  // empty value skipped
      {"#!owner a|b|c\n", std::nullopt},                     // no "="
      {"#!ownerx = a\n", std::nullopt},                      // rest does not start with "="
      {"[Interface]\n#!owner = a\n", std::nullopt},          // after the first section
      {"  [Interface]\n#!owner = a\n", std::nullopt},
      {"\u00a0#!owner\u2003=\u3000a|b|c\u00a0\n", "a|b|c"},  // Unicode white space trimmed like a blank
      {"\u00a0[Interface]\n#!owner = a\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    // Prints the row's text with any failure, since every row runs in the same loop.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(vpn::owner_directive(row.text), row.owner);
  }
}

// in_memory reads the owner from the text's directive and records a Service source with the given
// origin. Text that does not parse still makes a Profile, and the error, InvalidProfile, only
// appears when load() is called.
TEST(Profile, InMemory) {
  auto p = Profile::in_memory("Alice", "#!owner = k\n" + body(), 0);
  EXPECT_EQ(p.name, "Alice");
  EXPECT_EQ(p.owner, "k");
  ASSERT_TRUE(std::holds_alternative<Profile::Service>(p.source));
  EXPECT_EQ(std::get<Profile::Service>(p.source).origin, 0);
  auto c = p.load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->public_key, vpntest::kPub);
  EXPECT_EQ(Profile::in_memory("x", "junk").load().error().kind(), VpnError::Kind::InvalidProfile);
}

// Only names ending in lowercase .conf are listed, each under its stem and sorted by name.
// UPPER.CONF, the .bak file, notes.txt and the name holding an invalid UTF-8 byte are left out. A
// directory called dir.conf is still listed.
TEST_F(TempDir, CatalogListsSortsAndReadsOwners) {
  write("zed.conf", body());
  write("alice@example.com.conf", body());
  write("b.conf", "#!owner = " + alice().stable_key() + "\n" + body());
  write("a.conf", "#!owner = " + alice().stable_key() + "\n" + body());
  write("UPPER.CONF", body());
  write("x.conf.bak", body());
  write("notes.txt", body());
  write("bad\xff.conf", body());
  fs::create_directory(dir_ / "dir.conf");

  Catalog c = Catalog::load(dir_);
  EXPECT_EQ(c.dir, dir_);
  std::vector<std::string> names;
  for (const auto& p : c.profiles) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "alice@example.com", "b", "dir", "zed"}));
  // After sorting, profiles[0] is a.conf, one of the two files carrying the identity's stable key.
  EXPECT_EQ(c.profiles[0].owner, alice().stable_key());
  EXPECT_FALSE(c.profiles[3].owner);  // listed, reports itself when loaded
  // The directory entry gets no owner at listing time, and its load fails with ProfileUnreadable.
  EXPECT_EQ(c.profiles[3].load().error().kind(), VpnError::Kind::ProfileUnreadable);

  // Owner match wins, first in sorted order.
  auto mine = c.for_identity(alice());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name, "a");
}

// No file carries this identity's owner directive, so for_identity falls back to a file whose stem
// equals the e-mail. The comparison trims blanks and ignores case, so the upper-case stem matches
// the padded mixed-case address.
TEST_F(TempDir, ForIdentityByEmail) {
  write("ALICE@example.COM.conf", body());
  write("bob@example.com.conf", "#!owner = corp|https://login.example|bob\n" + body());
  Catalog c = Catalog::load(dir_);

  auto mine = c.for_identity(alice());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name, "ALICE@example.COM");

  // A file with another account's owner directive is never picked by e-mail.
  auto bob = alice();
  bob.subject = "someone-else";
  bob.email = "bob@example.com";
  EXPECT_FALSE(c.for_identity(bob));

  // With no e-mail there is no name to match, and no file names this identity as owner, so nothing
  // is found.
  auto nomail = alice();
  nomail.email.reset();
  EXPECT_FALSE(c.for_identity(nomail));
}

// An entry the listing could not read is skipped; the entries after it are
// still listed. An error that repeats without end stops the listing.
TEST_F(TempDir, UnreadableEntriesAreSkipped) {
  // from_listing calls the callback until it returns nullopt. An error step is skipped. A path
  // that does not end in .conf is dropped. Two errors in a row still let b.conf through.
  write("a.conf", "#!owner = " + alice().stable_key() + "\n" + body());
  write("b.conf", body());
  const std::error_code eio(EIO, std::generic_category());
  std::vector<vpn::DirectoryStep> steps = {dir_ / "a.conf", std::unexpected(eio), dir_ / "notes.txt",
                                           std::unexpected(eio), std::unexpected(eio), dir_ / "b.conf"};
  std::size_t at = 0;
  Catalog c = Catalog::from_listing(dir_, [&]() -> std::optional<vpn::DirectoryStep> {
    if (at == steps.size()) return std::nullopt;
    return steps[at++];
  });
  std::vector<std::string> names;
  for (const auto& p : c.profiles) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.profiles[0].owner, alice().stable_key());
  EXPECT_EQ(c.dir, dir_);

  // Every call after the first fails, so the listing ends once kMaxFailedEntries errors have been
  // seen. The callback runs once for a.conf plus once per error, and a.conf is kept.
  std::size_t calls = 0;
  Catalog stuck = Catalog::from_listing(dir_, [&]() -> std::optional<vpn::DirectoryStep> {
    if (calls++ == 0) return dir_ / "a.conf";
    return std::unexpected(eio);
  });
  ASSERT_EQ(stuck.profiles.size(), 1u);
  EXPECT_EQ(calls, 1 + Catalog::kMaxFailedEntries);
}

// Names are UTF-8 on every platform: a name outside the ASCII range is a
// profile like any other and matches its owner's e-mail.
TEST_F(TempDir, NamesAreUtf8) {
  // The file name carries a precomposed é written as UTF-8.
  write("jos\u00e9@example.com.conf", body());
  Catalog c = Catalog::load(dir_);
  ASSERT_EQ(c.profiles.size(), 1u);
  EXPECT_EQ(c.profiles[0].name, "jos\u00e9@example.com");
  auto jose = alice();
  jose.email = "\u00a0Jos\u00e9@example.com\u00a0";  // white space is trimmed, Unicode included
  auto mine = c.for_identity(jose);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->name, "jos\u00e9@example.com");

  // path_utf8 gives the path's name as UTF-8 text, or nullopt when its bytes are not valid UTF-8.
  EXPECT_EQ(vpn::path_utf8(fs::path("jos\u00e9.conf")), "jos\u00e9.conf");
  EXPECT_EQ(vpn::path_utf8(fs::path("bad\xff.conf")), std::nullopt);
  EXPECT_EQ(vpn::path_display(fs::path("/srv/vpn-profiles")), "/srv/vpn-profiles");
}

// A directory that does not exist yields an empty catalog rather than an error, and dir still
// records the path that was asked for.
TEST_F(TempDir, MissingDirectoryIsEmpty) {
  Catalog c = Catalog::load(dir_ / "absent");
  EXPECT_TRUE(c.profiles.empty());
  EXPECT_EQ(c.dir, dir_ / "absent");
}

TEST_F(TempDir, LoadSizeLimitAndErrors) {
  // Pad with comment lines to exactly the limit, then one byte more.
  std::string text = body();
  // Worked example: if body() were 300 bytes, 65536 - 300 - 1 = 65235 '#' characters plus the
  // final newline give exactly 65536 bytes. over.conf then adds one byte more.
  std::string at_limit = text + std::string(65536 - text.size() - 1, '#') + "\n";
  ASSERT_EQ(at_limit.size(), 65536u);
  write("at.conf", at_limit);
  write("over.conf", at_limit + "\n");
  write("latin1.conf", "# caf\xe9\n" + body());
  write("nonsense.conf", "hello");

  Catalog c = Catalog::load(dir_);
  // Returns a copy of the named profile. When the name is missing, it records a failure and
  // returns a default Profile so the remaining checks still run.
  auto find = [&](const std::string& name) {
    for (const auto& p : c.profiles) {
      if (p.name == name) return p;
    }
    ADD_FAILURE() << name;
    return Profile{};
  };
  // The limit is inclusive: exactly 65536 bytes loads, while 65537 fails with ProfileUnreadable
  // naming the profile and the limit.
  EXPECT_TRUE(find("at").load());
  auto over = find("over").load();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), VpnError::profile_unreadable("over is larger than 65536 bytes"));
  // The whole file must be UTF-8, comment lines included. A single Latin-1 byte gives
  // ProfileUnreadable rather than a parse error.
  EXPECT_EQ(find("latin1").load().error(),
            VpnError::profile_unreadable("latin1: stream did not contain valid UTF-8"));
  EXPECT_EQ(find("nonsense").load().error().kind(), VpnError::Kind::InvalidProfile);

  // A Profile reads its file only when load() is called. Removing the file after listing makes a
  // later load fail with the system's error text.
  Profile gone = find("at");
  fs::remove(dir_ / "at.conf");
  EXPECT_EQ(gone.load().error(), VpnError::profile_unreadable("at: No such file or directory"));
}

// A named pipe with a .conf name is listed like a file, and neither the owner scan nor load may
// block on it.
TEST_F(TempDir, FifoDoesNotHang) {
  const fs::path fifo = dir_ / "pipe.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Catalog c = Catalog::load(dir_);
  ASSERT_EQ(c.profiles.size(), 1u);
  EXPECT_FALSE(c.profiles[0].owner);
  EXPECT_FALSE(c.profiles[0].load());  // an empty read, not a wait for a writer
}

// search_profile_dir returns the environment value whenever it is set, even when is_directory says
// it does not exist. Otherwise it tries the relative vpn-profiles, then vpn-profiles under
// exe_dir. When neither exists, or exe_dir is unknown, it falls back to the relative vpn-profiles.
TEST(ProfileDir, SearchOrder) {
  auto dirs = [](std::vector<fs::path> present) {
    return [present](const fs::path& p) { return std::find(present.begin(), present.end(), p) != present.end(); };
  };
  vpn::ProfileDirSearch s;
  s.exe_dir = fs::path("/opt/app");
  s.is_directory = dirs({"vpn-profiles", "/opt/app/vpn-profiles"});
  s.env_value = fs::path("/srv/profiles");
  EXPECT_EQ(vpn::search_profile_dir(s), fs::path("/srv/profiles"));  // taken as is
  s.env_value.reset();
  EXPECT_EQ(vpn::search_profile_dir(s), fs::path("vpn-profiles"));
  s.is_directory = dirs({"/opt/app/vpn-profiles"});
  EXPECT_EQ(vpn::search_profile_dir(s), fs::path("/opt/app/vpn-profiles"));
  s.is_directory = dirs({});
  EXPECT_EQ(vpn::search_profile_dir(s), fs::path("vpn-profiles"));
  s.exe_dir.reset();
  EXPECT_EQ(vpn::search_profile_dir(s), fs::path("vpn-profiles"));
}

// staging_dir_for uses the local app data folder on Windows and the XDG state directory on Linux,
// each followed by the same two fixed path parts.
TEST(Staging, Paths) {
  StagingEnv env;
  env.temp_dir = "/tmp";
  env.local_app_data = fs::path("C:\\Users\\a\\AppData\\Local");
  env.xdg_state_home = fs::path("/home/a/.state");
  env.home = fs::path("/home/a");

  EXPECT_EQ(vpn::staging_dir_for(Platform::Windows, env),
            fs::path("C:\\Users\\a\\AppData\\Local") / "Tarnwick" / "Tunnel");
  EXPECT_EQ(vpn::staging_dir_for(Platform::Linux, env), fs::path("/home/a/.state/Tarnwick/Tunnel"));

  // A relative XDG_STATE_HOME gives way to .local/state under home. With neither set, it falls
  // back to a fixed directory under temp_dir.
  env.xdg_state_home = fs::path("relative/state");  // not absolute: ignored
  EXPECT_EQ(vpn::staging_dir_for(Platform::Linux, env), fs::path("/home/a/.local/state/Tarnwick/Tunnel"));
  env.xdg_state_home.reset();
  env.home.reset();
  EXPECT_EQ(vpn::staging_dir_for(Platform::Linux, env), fs::path("/tmp/tollgate-vpn"));

  env.local_app_data.reset();
  EXPECT_EQ(vpn::staging_dir_for(Platform::Windows, env), fs::path("/tmp/tollgate-vpn"));
  // An empty app data path is treated like an unset one, and the fallback equals what
  // legacy_staging_dir_for returns.
  env.local_app_data = fs::path("");
  EXPECT_EQ(vpn::staging_dir_for(Platform::Windows, env), fs::path("/tmp/tollgate-vpn"));
  EXPECT_EQ(vpn::legacy_staging_dir_for(env), fs::path("/tmp/tollgate-vpn"));

  EXPECT_EQ(vpn::staged_path(fs::path("/s")), fs::path("/s/wg0.conf"));
}

// Works on the real process environment, so the unset is needed for the HOME case to be reached
// instead of the XDG one.
TEST(Staging, FromThisProcessEnvironment) {
  ::setenv("XDG_STATE_HOME", "/x/state", 1);
  EXPECT_EQ(vpn::staging_dir(), fs::path("/x/state/Tarnwick/Tunnel"));
  EXPECT_EQ(vpn::staged_path(), fs::path("/x/state/Tarnwick/Tunnel/wg0.conf"));
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(vpn::staging_dir(), fs::path("/h/.local/state/Tarnwick/Tunnel"));
  // The legacy directory sits under the system temp directory whatever HOME and XDG_STATE_HOME
  // hold.
  EXPECT_EQ(vpn::legacy_staging_dir(), fs::temp_directory_path() / "tollgate-vpn");
}

TEST(Utf8, Validation) {
  // Two-, three- and four-byte sequences are all accepted.
  EXPECT_TRUE(vpn::is_utf8("plain \u00e4\u20ac\U0001F600"));
  EXPECT_FALSE(vpn::is_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(vpn::is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(vpn::is_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(vpn::is_utf8("\xe2\x82"));          // cut short
}
