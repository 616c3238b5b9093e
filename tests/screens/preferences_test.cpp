// The preferences file: where it lives, what counts as readable, and saves
// that fail without losing the stored value.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "screens/preferences.hpp"

namespace fs = std::filesystem;
using screens::ConfigEnv;
using screens::Preferences;
using screens::PreferencesError;

namespace {

// Gives each test its own directory under QV_TEST_TMP or the system temp directory, keyed by
// process id and test name, so parallel runs do not collide.
class PreferencesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("QV_TEST_TMP");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) /
           ("preferences-" + std::to_string(::getpid())) / info->name();
    // Clearing first removes anything left by an earlier run with the same process id and test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Owner permissions are added back to the directory and every subdirectory first, because
  // otherwise the read-only case would stop remove_all from deleting their contents. Errors
  // collect in ec and are ignored.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Binary mode writes the text byte for byte, which the PNG-like case relies on.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Matches the temporary name used beside the target, derived from the process id. Tests use it
  // to check the file is gone or to occupy the name in advance.
  std::string temp_name() const { return "preferences-" + std::to_string(::getpid()) + ".tmp"; }

  fs::path dir_;
};

// ConfigEnv holds the XDG_CONFIG_HOME value first and HOME second. Only an absolute
// XDG_CONFIG_HOME is used; an empty or relative one falls back to HOME/.config, and a relative or
// missing HOME gives no path.
TEST(PreferencesPath, FollowsTheConfigurationDirectoryRules) {
  struct Case {
    const char* name;
    ConfigEnv env;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME", {"/x/conf", "/home/u"}, fs::path("/x/conf/Tarnwick/preferences.json")},
      {"home", {std::nullopt, "/home/u"}, fs::path("/home/u/.config/Tarnwick/preferences.json")},
      {"empty XDG_CONFIG_HOME", {fs::path(""), "/home/u"}, fs::path("/home/u/.config/Tarnwick/preferences.json")},
      {"relative XDG_CONFIG_HOME", {"conf", "/home/u"}, fs::path("/home/u/.config/Tarnwick/preferences.json")},
      {"relative HOME", {std::nullopt, "home/u"}, std::nullopt},
      {"neither", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Preferences::path_for(c.env), c.path);
  }
}

// Only a single JSON object whose auto_connect is a boolean yields preferences, and extra keys and
// whitespace are ignored. Strings, numbers, null, other spellings, non-objects, truncated text,
// trailing values and comments all give nothing.
TEST(PreferencesParse, OnlyAnObjectWithABoolAutoConnectIsRead) {
  struct Case {
    const char* text;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {R"({"auto_connect":true})", true},
      {R"({"auto_connect":false})", false},
      {" {\n \"auto_connect\" : true, \"theme\": \"dark\", \"n\": [1] }\n", true},  // other keys ignored
      {R"({"auto_connect":"true"})", std::nullopt},
      {R"({"auto_connect":1})", std::nullopt},
      {R"({"auto_connect":null})", std::nullopt},
      {R"({"autoConnect":true})", std::nullopt},
      {"{}", std::nullopt},
      {"[true]", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"auto_connect=true", std::nullopt},
      {R"({"auto_connect":true)", std::nullopt},
      {R"({"auto_connect":true} {})", std::nullopt},
      {"{\"auto_connect\":true} // on", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto prefs = Preferences::parse(c.text);
    ASSERT_EQ(prefs.has_value(), c.value.has_value());
    if (prefs) {
      EXPECT_EQ(prefs->auto_connect, *c.value);
    }
  }
}

// Each unreadable case yields nullopt rather than an error.
TEST_F(PreferencesFile, UnreadableFilesGiveNothing) {
  const fs::path file = dir_ / "preferences.json";
  EXPECT_EQ(Preferences::load_from(file), std::nullopt) << "missing";
  EXPECT_EQ(Preferences::load_from(dir_ / "no" / "such" / "preferences.json"), std::nullopt) << "missing directory";

  write(file, "\x89PNG\r\n\x1a\n not json at all");
  EXPECT_EQ(Preferences::load_from(file), std::nullopt) << "binary";

  // Padding past 64 KiB: not a preferences file we wrote.
  write(file, R"({"auto_connect":true})" + std::string(70 * 1024, ' '));
  EXPECT_EQ(Preferences::load_from(file), std::nullopt) << "too large";

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(Preferences::load_from(file), std::nullopt) << "a directory";
  fs::remove(file);

  // A FIFO without a writer must not stall the load.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(Preferences::load_from(file), std::nullopt) << "a FIFO";
}

TEST_F(PreferencesFile, SaveCreatesTheDirectoryAndWritesCompactJson) {
  // The absolute configuration directory does not exist yet, so save_to has to create the whole
  // directory chain under dir_/config.
  const auto file = Preferences::path_for(ConfigEnv{dir_ / "config", std::nullopt});
  ASSERT_TRUE(file);
  ASSERT_TRUE(Preferences::save_to(file, false));
  // The saved text is compact, with no spaces and no trailing newline.
  EXPECT_EQ(read(*file), R"({"auto_connect":false})");
  EXPECT_EQ(Preferences::load_from(*file), false);

  ASSERT_TRUE(Preferences::save_to(file, true));
  EXPECT_EQ(read(*file), R"({"auto_connect":true})");
  EXPECT_FALSE(fs::exists(file->parent_path() / temp_name()));  // renamed, not left behind
  // Only the preferences file remains in the directory after the second save.
  EXPECT_EQ(std::distance(fs::directory_iterator(file->parent_path()), fs::directory_iterator{}), 1);

  // A file that was not JSON is replaced by a good one.
  write(*file, "garbage");
  ASSERT_TRUE(Preferences::save_to(file, false));
  EXPECT_EQ(Preferences::load_from(*file), false);
}

// This reads XDG_CONFIG_HOME from the real environment, so the old value is kept and restored at
// the end.
TEST_F(PreferencesFile, LoadAndSaveUseTheUsersConfigDirectory) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  EXPECT_EQ(Preferences::path(), dir_ / "Tarnwick" / "preferences.json");
  // Nothing is stored yet in the fresh directory.
  EXPECT_EQ(Preferences::load(), std::nullopt);
  EXPECT_TRUE(Preferences::save_auto_connect(true));
  EXPECT_EQ(Preferences::load(), true);
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// Each failing save reports its step and path and keeps the stored value.
TEST_F(PreferencesFile, FailedSavesSayWhyAndKeepTheStoredValue) {
  using Kind = PreferencesError::Kind;
  // Each case builds one failure in a fresh numbered directory and names the error kind and
  // message text it expects.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> arrange;  // given a fresh directory, returns the file to save to
    Kind kind;
    std::string text;  // part of the message
    bool needs_non_root = false;
  };
  // Stores true first, so the test can check that a failing save of false leaves it unchanged.
  const auto with_stored = [](const fs::path& d) {
    write(d / "preferences.json", R"({"auto_connect":true})");
    return d / "preferences.json";
  };
  const std::string tmp = temp_name();
  const Case cases[] = {
      {"parent is a file",
       [](const fs::path& d) {
         write(d / "Tarnwick", "not a directory");
         return d / "Tarnwick" / "preferences.json";
       },
       Kind::CreateDirectory, "cannot create"},
      {"temporary name taken by a directory",
       [&](const fs::path& d) {
         fs::create_directories(d / tmp);
         return with_stored(d);
       },
       Kind::Write, "cannot write"},
      {"temporary name is a link",
       [&](const fs::path& d) {
         fs::create_symlink(d / "elsewhere", d / tmp);
         return with_stored(d);
       },
       Kind::Write, "cannot write"},
      {"temporary name is a FIFO",
       [&](const fs::path& d) {
         ::mkfifo((d / tmp).c_str(), 0600);
         return with_stored(d);
       },
       Kind::Write, "cannot write"},
      {"preferences file is a directory",
       [](const fs::path& d) {
         fs::create_directories(d / "preferences.json" / "x");
         return d / "preferences.json";
       },
       Kind::Rename, "cannot replace"},
      {"read-only directory",
       [&](const fs::path& d) {
         const auto file = with_stored(d);
         // With write permission removed from the directory, the temporary file cannot be created.
         // Root ignores this, hence needs_non_root.
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
         return file;
       },
       Kind::Write, "Permission denied", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes anyway
    const fs::path d = dir_ / std::to_string(i++);
    fs::create_directories(d);
    const fs::path file = c.arrange(d);
    // Cases with no stored file, such as a parent that is a file, skip the unchanged-value check.
    const bool had_value = Preferences::load_from(file).has_value();
    const auto saved = Preferences::save_to(file, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, c.kind);
    EXPECT_NE(saved.error().message().find(c.text), std::string::npos) << saved.error().message();
    // The message must also name a path inside this case's directory.
    EXPECT_NE(saved.error().message().find(d.string()), std::string::npos) << saved.error().message();
    if (had_value) {
      EXPECT_EQ(Preferences::load_from(file), true);
    }
    // The save must not follow the symlink at the temporary name and create its target.
    EXPECT_FALSE(fs::exists(d / "elsewhere"));
    // Restoring write permission lets later cases and TearDown work in the directory.
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::add);
  }
}

// An empty ConfigEnv gives no path, and save_to reports Unavailable with a fixed message instead
// of writing anywhere.
TEST(PreferencesSave, WithoutADirectoryTheSaveFailsPlainly) {
  const auto saved = Preferences::save_to(Preferences::path_for(ConfigEnv{}), true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, PreferencesError::Kind::Unavailable);
  EXPECT_EQ(saved.error().message(), "application preferences directory is unavailable");
}

// Four threads each save ten alternating values to one file. At the end the file must still parse
// and no temporary file may remain, so no interleaving may leave a partial write.
TEST_F(PreferencesFile, ConcurrentSavesLeaveOneWholeFile) {
  const fs::path file = dir_ / "Tarnwick" / "preferences.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Every save must report success even while the others run.
      for (int n = 0; n < 10; ++n) EXPECT_TRUE(Preferences::save_to(file, (t + n) % 2 == 0));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Preferences::load_from(file).has_value());
  EXPECT_FALSE(fs::exists(file.parent_path() / temp_name()));
}

}  // namespace
