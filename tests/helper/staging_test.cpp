// The elevated helper's view of the staging directory: what it refuses to
// open, and that nothing planted in it redirects a read or a write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "scratch.hpp"
#include "vpn/embedded/launch.hpp"
#include "vpn/embedded/mod.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/embedded/staging.hpp"

namespace {

namespace e = vpn::embedded;
namespace fs = std::filesystem;

// Expects open_checked to refuse each of the following: a symbolic link, a path with a link in it,
// a relative path, a missing path, a regular file and a group-writable directory. As root, it must
// also refuse a directory owned by a user other than the one given.
TEST(StagingDir, RefusesUnsafeDirectories) {
  qvhelper::Scratch scratch;
  const fs::path dir = scratch.path() / "Tunnel";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  const uid_t me = ::geteuid();
  EXPECT_TRUE(e::StagingDir::open_checked(dir, me));

  fs::create_directory_symlink(dir, scratch.path() / "link");
  auto linked = e::StagingDir::open_checked(scratch.path() / "link", me);
  ASSERT_FALSE(linked);
  // Appending "." makes the last component a real directory, so a refusal here can only come from
  // the link earlier in the path.
  auto through = e::StagingDir::open_checked(scratch.path() / "link" / ".", me);
  EXPECT_FALSE(through) << "a link earlier in the path";

  EXPECT_FALSE(e::StagingDir::open_checked("relative/dir", me));
  EXPECT_FALSE(e::StagingDir::open_checked(scratch.path() / "missing", me));
  scratch.write("file", "x");
  EXPECT_FALSE(e::StagingDir::open_checked(scratch.path() / "file", me));

  ::chmod(dir.c_str(), 0770);
  // Mode 0770 lets the group write. The error text is checked so the refusal is known to be for
  // that reason and not another.
  auto group = e::StagingDir::open_checked(dir, me);
  ASSERT_FALSE(group);
  EXPECT_NE(group.error().find("writable by other users"), std::string::npos);
  ::chmod(dir.c_str(), 0700);

  // chown needs root, so the ownership cases only run with an effective uid of 0.
  if (me == 0) {
    // Owned by someone who did not ask for the helper.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto other = e::StagingDir::open_checked(dir, 1000);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find("belongs to another user"), std::string::npos);
    EXPECT_TRUE(e::StagingDir::open_checked(dir, 65534));
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    // With no user given, a directory owned by root is accepted.
    EXPECT_TRUE(e::StagingDir::open_checked(dir, std::nullopt)) << "root's own";
  }
}

// Plants symbolic links and a FIFO in an accepted directory. Reads, removals, publishes and opens
// must act on the entry itself, never on a link's target, and the read size limit must hold.
TEST(StagingDir, PlantedLinksAndFifosRedirectNothing) {
  qvhelper::Scratch scratch;
  const fs::path outside = scratch.path() / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "victim") << "precious";
  const fs::path dir = scratch.path() / "Tunnel";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  auto opened = e::StagingDir::open_checked(dir, ::geteuid());
  ASSERT_TRUE(opened);

  fs::create_symlink(outside / "victim", dir / "wg0.conf");
  // read and is_file both refuse the link. remove then deletes the link entry and leaves victim
  // untouched.
  EXPECT_FALSE(opened->read("wg0.conf", 65536)) << "read through a link";
  EXPECT_FALSE(opened->is_file("wg0.conf"));
  ASSERT_TRUE(opened->remove("wg0.conf"));
  EXPECT_TRUE(fs::exists(outside / "victim")) << "remove took the link, not its target";

  fs::create_symlink(outside / "victim", dir / "tunnel.state");
  // publish replaces the planted link with a regular file instead of writing through it, so victim
  // still reads "precious".
  ASSERT_TRUE(opened->publish("tunnel.state", "pid=1\ninterface=wg0\n"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "tunnel.state")));
  EXPECT_EQ(e::read_status(outside / "victim"), "precious");

  fs::create_symlink(outside / "victim", dir / "helper.lock");
  // open_file refuses a link under the lock file's name as well.
  EXPECT_FALSE(opened->open_file("helper.lock"));

  // Opening a FIFO for reading normally waits for a writer. The one-second bound shows read
  // refuses it without waiting.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(opened->read("fifo", 65536));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "a FIFO must not block";

  // The size limit is inclusive: 65537 bytes fail with file_too_large, while exactly 65536 bytes
  // are read.
  std::ofstream(dir / "big") << std::string(65537, 'x');
  auto big = opened->read("big", 65536);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), std::errc::file_too_large);
  std::ofstream(dir / "exact") << std::string(65536, 'x');
  EXPECT_TRUE(opened->read("exact", 65536));
}

TEST(HelperLease, SecondLeaseRefusedUntilTheFirstEnds) {
  qvhelper::Scratch scratch;
  auto dir = e::StagingDir::open(scratch.path());
  ASSERT_TRUE(dir);
  {
    auto first = e::HelperLease::acquire(*dir);
    ASSERT_TRUE(first);
    EXPECT_EQ(e::read_status(scratch.path() / "helper.pid"), std::to_string(::getpid()));

    auto second = e::HelperLease::acquire(*dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_text(), "VPN leak protection: another VPN helper may still be running");

    // Another process is refused too.
    pid_t child = ::fork();
    // The child exits 0 only if it opened the directory and was refused a lease. _exit keeps it
    // from running the parent's test framework and exit handlers.
    if (child == 0) {
      auto d = e::StagingDir::open(scratch.path());
      ::_exit(d && !e::HelperLease::acquire(*d) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "helper.pid"));
  EXPECT_TRUE(fs::exists(scratch.path() / "helper.lock"));
  EXPECT_TRUE(e::HelperLease::acquire(*dir));
}

// process_alive counts pid 0 and negative pids as not alive, a zombie as ended, and a permission
// refusal as alive.
TEST(Processes, AliveRules) {
  EXPECT_TRUE(e::process_alive(::getpid()));
  EXPECT_FALSE(e::process_alive(0));
  EXPECT_FALSE(e::process_alive(-1));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // A zombie has ended even before it is collected.
  for (int i = 0; i < 200 && e::process_alive(child); ++i) ::usleep(5000);
  EXPECT_FALSE(e::process_alive(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(e::process_alive(child));
  // Root is not refused access to pid 1, so the EPERM case needs a user other than root.
  if (::geteuid() != 0) {
    EXPECT_TRUE(e::process_alive(1)) << "EPERM counts as alive";
  }
}

}  // namespace

namespace {

// Records that name nothing to undo, so no tool runs on this machine.
TEST(RecoverNetwork, JournalLimits) {
  qvhelper::Scratch scratch;
  auto dir = e::StagingDir::open(scratch.path());
  ASSERT_TRUE(dir);
  // With no journal file, recover_network succeeds and has nothing to do.
  EXPECT_TRUE(e::recover_network(*dir)) << "no journal";

  std::string record = R"({"interface":"wg0","masked":false})";
  // The record is padded with spaces to exactly 65536 bytes. The successful recovery that follows
  // deletes the journal.
  scratch.write("network.restore.json", record + std::string(65536 - record.size(), ' '));
  EXPECT_TRUE(e::recover_network(*dir)) << "exactly 65536 bytes is read";
  EXPECT_FALSE(fs::exists(scratch.path() / "network.restore.json"));

  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* detail;
  };
  // Each case plants a journal that recover_network must refuse: one byte over the limit, a record
  // without an interface, or a symbolic link. The error detail names which.
  const Case cases[] = {
      {"65537 bytes", [&] { scratch.write("network.restore.json", record + std::string(65537 - record.size(), ' ')); },
       "network recovery settings are too large"},
      {"incomplete", [&] { scratch.write("network.restore.json", R"({"masked":false})"); },
       "network recovery settings are incomplete"},
      {"a link", [&] { fs::create_symlink(scratch.path() / "elsewhere", scratch.path() / "network.restore.json"); },
       "cannot inspect network recovery settings"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears the previous case's journal. The error_code overload does not throw when nothing is
    // there.
    fs::remove(scratch.path() / "network.restore.json", ec);
    c.plant();
    auto r = e::recover_network(*dir);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().detail(), c.detail) << c.what;
    // A refused journal is left in place. symlink_status lets the dangling link count as existing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(scratch.path() / "network.restore.json"))) << "kept: " << c.what;
  }
}

}  // namespace
