// Starting a helper and waiting for it, with real processes standing in for
// the helper (a small script) and for the elevation program.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "scratch.hpp"
#include "vpn/embedded/launch.hpp"
#include "vpn/embedded/protocol.hpp"
#include "vpn/embedded/tools.hpp"
#include "vpn/tunnel.hpp"

namespace {

namespace e = vpn::embedded;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the helper by the mode in QV_FAKE_MODE; release mode drops protection.
// Status files are written whole and renamed, as the helper does.
constexpr const char* kFakeHelper = R"(#!/bin/sh
dir=$(dirname "$2")
publish() { printf "$2" > "$dir/$1.tmp" && mv "$dir/$1.tmp" "$dir/$1"; }
case "$1:$QV_FAKE_MODE" in
  --vpn-release:*) rm -f "$dir/protection.armed"; exit 0 ;;
  *:exit) exit 3 ;;
  *:hang) exec sleep 3 ;;
  *:pid-hang) echo $$ > "$dir/helper.pid"; exec sleep 3 ;;
  *:error) publish helper.error 'VPN leak protection: boom\n'; exit 1 ;;
  *:up)
    printf '%s' "$2" > "$dir/argv2"
    echo $$ > "$dir/helper.pid"
    echo active > "$dir/protection.armed"
    publish tunnel.stats 'last_handshake=0\nrx=5\ntx=6\n'
    publish tunnel.state "pid=$$\ninterface=wg0\n"
    while [ -e "$2" ]; do sleep 0.02; done
    rm -f "$dir/tunnel.state" "$dir/tunnel.stats" "$dir/helper.pid"
    if [ -e "$dir/protection.release" ]; then
      rm -f "$dir/protection.armed" "$dir/protection.release"
    fi
    exit 0 ;;
esac
exit 9
)";

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path() / "Tunnel";
    fs::create_directory(dir_);
    helper_ = scratch_.write("fake-helper", kFakeHelper);
    ::chmod(helper_.c_str(), 0755);
    options_.executable = helper_;
    options_.elevation = e::Elevation::Direct;
    options_.up_deadline = 2s;
  }

  void mode(const char* m) { ::setenv("QV_FAKE_MODE", m, 1); }
  fs::path staged() {
    std::ofstream(dir_ / "wg0.conf") << "profile";
    return dir_ / "wg0.conf";
  }
  fs::path prompt(const char* body) {
    fs::path p = scratch_.write("fake-pkexec", std::string("#!/bin/sh\n") + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  qvhelper::Scratch scratch_;
  fs::path dir_;
  fs::path helper_;
  e::LaunchOptions options_;
};

TEST_F(Launch, UpPauseDown) {
  mode("up");
  std::ofstream(dir_ / "helper.error") << "stale";
  ASSERT_TRUE(e::up(staged(), options_));
  EXPECT_FALSE(fs::exists(dir_ / "helper.error")) << "cleared before the start";
  EXPECT_TRUE(e::is_up(dir_));
  auto counters = e::stats(dir_);
  ASSERT_TRUE(counters);
  EXPECT_EQ(*counters, (vpn::TunnelStats{5, 6, std::nullopt}));

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(e::pause(dir_, options_));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(e::is_up(dir_));
  EXPECT_EQ(e::stats(dir_), std::nullopt);
  EXPECT_TRUE(fs::exists(dir_ / "protection.armed")) << "a pause keeps protection";

  // Paused: down runs a release process, which drops protection.
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_FALSE(fs::exists(dir_ / "protection.armed"));
  EXPECT_FALSE(fs::exists(dir_ / "protection.release"));
}

TEST_F(Launch, DownReleasesThroughTheHelper) {
  mode("up");
  ASSERT_TRUE(e::up(staged(), options_));
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_FALSE(fs::exists(dir_ / "protection.armed"));
  EXPECT_FALSE(fs::exists(dir_ / "protection.release"));
  EXPECT_FALSE(fs::exists(dir_ / "wg0.conf"));
}

TEST_F(Launch, UpEndings) {
  struct Case {
    const char* mode;
    std::string text;
  };
  const Case cases[] = {
      {"error", "VPN leak protection: boom"},
      {"exit", "the tunnel could not be brought up: the tunnel helper exited with status 3"},
      {"hang", "the tunnel could not be brought up: the tunnel helper did not start; approve the administrator "
               "prompt and try again"},
      {"pid-hang", "the tunnel could not be brought up: the tunnel helper started but stopped before the "
                   "connection was ready; its reason is in helper.log"},
  };
  for (const Case& c : cases) {
    mode(c.mode);
    fs::remove(dir_ / "helper.pid");
    auto r = e::up(staged(), options_);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().to_text(), c.text) << c.mode;
  }
}

TEST_F(Launch, DeclinedApprovalEndsAtOnce) {
  mode("up");
  for (const char* code : {"126", "127"}) {
    options_.elevation = e::Elevation::Prompt;
    options_.prompt = prompt((std::string("sleep 0.1; exit ") + code).c_str());
    options_.up_deadline = 90s;
    auto start = std::chrono::steady_clock::now();
    auto r = e::up(staged(), options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "administrator approval was declined");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // Approved: the elevation program becomes the helper.
  options_.prompt = prompt("exec \"$@\"");
  ASSERT_TRUE(e::up(staged(), options_));
  ASSERT_TRUE(e::down(dir_, options_));
}

// A user without rights goes through the real pkexec. Without a polkit
// authority or agent to approve (as on this test machine) pkexec refuses with
// 127, which must read as a declined approval at once, not after 90 seconds.
TEST_F(Launch, RealPkexecRefusalForAUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (::access(e::kPkexec, X_OK) != 0) GTEST_SKIP() << e::kPkexec << " is missing";
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(scratch_.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
  fs::path profile = staged();
  ASSERT_EQ(::chown(profile.c_str(), nobody, nobody), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      ::_exit(10);
    }
    e::LaunchOptions user;  // Auto: not root, so through pkexec
    user.executable = helper_;
    auto start = std::chrono::steady_clock::now();
    auto r = e::up(profile, user);
    bool quick = std::chrono::steady_clock::now() - start < 10s;
    bool declined = !r && r.error() == vpn::VpnError::elevation_declined();
    ::_exit(declined ? (quick ? 0 : 12) : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop rights, 11: not declined, 12: too slow";
}

// A polkitd whose parent is this process (as subreaper of what the bus started).
bool polkitd_child() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(polkitd)") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == ::getpid()) return true;
  }
  return false;
}

// The same with a live polkit authority: a system bus of its own in a
// private mount namespace (over /run/dbus there only), polkitd activated by
// it. With no agent to ask the user, pkexec refuses at once.
TEST_F(Launch, RealPkexecWithPolkitForAUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  for (const char* tool : {e::kPkexec, "/usr/bin/dbus-daemon", "/usr/lib/polkit-1/polkitd"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
  }
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(scratch_.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown(dir_.c_str(), nobody, nobody), 0);
  fs::path profile = staged();
  ASSERT_EQ(::chown(profile.c_str(), nobody, nobody), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Everything polkitd and the bus start is reparented here and ended below.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("qvpolkit", "/run/dbus", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(20);
    }
    auto bus = e::spawn_process({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, {-1, -1, -1}, false);
    if (!bus) ::_exit(21);
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
      ready = ::access("/run/dbus/system_bus_socket", F_OK) == 0;
      if (!ready) ::usleep(10000);
    }
    int code = 22;
    if (ready) {
      pid_t user = ::fork();
      if (user == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
          ::_exit(10);
        }
        e::LaunchOptions options;
        options.executable = helper_;
        auto start = std::chrono::steady_clock::now();
        auto r = e::up(profile, options);
        bool quick = std::chrono::steady_clock::now() - start < 10s;
        ::_exit(!r && r.error() == vpn::VpnError::elevation_declined() ? (quick ? 0 : 12) : 11);
      }
      int status = 0;
      ::waitpid(user, &status, 0);
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 23;
      if (code == 0 && !polkitd_child()) code = 24;
    }
    ::kill(*bus, SIGTERM);
    // The bus and whatever it activated (polkitd ends when its bus goes).
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      pid_t done = ::waitpid(-1, nullptr, WNOHANG);
      if (done < 0) break;
      if (done == 0) ::usleep(10000);
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop rights, 11: not declined, 12: too slow, 2x: no bus or polkitd";
}

TEST_F(Launch, PauseAndDownEdges) {
  // Nothing runs and nothing is armed: down touches no file.
  ASSERT_TRUE(e::down(dir_, options_));
  EXPECT_TRUE(fs::is_empty(dir_));
  // Neither helper.pid nor tunnel.state: pause only deletes the profile.
  staged();
  ASSERT_TRUE(e::pause(dir_, options_));
  EXPECT_FALSE(fs::exists(dir_ / "wg0.conf"));
  // A helper that will not stop.
  std::ofstream(dir_ / "helper.pid") << ::getpid();
  options_.pause_deadline = 500ms;
  auto stuck = e::pause(dir_, options_);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().to_text(),
            "the tunnel could not be brought down: the tunnel helper did not stop; protection remains armed");
}

TEST_F(Launch, FacadeStagesPrivatelyAndUnstages) {
  if (!vpn::Tools::locate()) GTEST_SKIP() << "no tunnel driver here";
  mode("up");
  // Reached through a link: the helper is given the resolved path.
  fs::create_directory_symlink(dir_, scratch_.path() / "link");
  vpn::TunnelSite site{scratch_.path() / "link" / "nested", scratch_.path() / "legacy", helper_};
  auto tools = vpn::Tools::locate(site);
  ASSERT_TRUE(tools);
  ::setenv("QV_FAKE_MODE", "up", 1);
  // Tools::up waits with the default 90 s deadline; the fake comes up at once.
  ASSERT_TRUE(tools->up("[Interface]\n"));
  EXPECT_TRUE(vpn::is_up(site));
  EXPECT_EQ(e::read_status(dir_ / "nested" / "argv2"), (fs::canonical(dir_) / "nested" / "wg0.conf").string());
  EXPECT_TRUE(vpn::has_staged_profile(site));
  struct stat st {};
  ASSERT_EQ(::stat((site.staging / "wg0.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(site.staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  ASSERT_TRUE(tools->down());
  EXPECT_FALSE(vpn::has_staged_profile(site));
  EXPECT_FALSE(vpn::protection_pending(site));

  mode("error");
  auto failed = tools->up("[Interface]\n");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(vpn::has_staged_profile(site)) << "a failed start leaves nothing staged";
  vpn::take_down_on_exit(site);  // nothing up, nothing pending: returns
}

}  // namespace
