// Connect and disconnect latency of the real helper in throwaway namespaces
// (the bed of tests/helper/helper_bed.hpp): `up` until the tunnel carries a
// DNS answer, and `down` until the namespace is restored. Beside them, as the
// reference measured in the same run, a release process with nothing to do:
// one elevated helper start, lease and rule-set removal. Prints medians and
// the ratios to the reference. Needs root; not a pass/fail test.
//
//   bench_helper_up_down [repetitions, default 10] [--log: print the last up's helper.log]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "helper_bed.hpp"
#include "vpn/embedded/launch.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace e = vpn::embedded;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  bool show_log = argc > 2 && std::string_view(argv[2]) == "--log";
  std::string last_log;
  if (auto why = qvhelper::HelperBed::unavailable()) {
    std::printf("skipped: %s\n", why->c_str());
    return 0;
  }
  auto bed = qvhelper::HelperBed::create(QV_QUORVELINK);
  if (!bed) {
    std::fprintf(stderr, "bed: %s\n", bed.error().c_str());
    return 1;
  }
  if (auto dns = (*bed)->start_dns(); !dns) {
    std::fprintf(stderr, "dns: %s\n", dns.error().c_str());
    return 1;
  }
  const auto before = (*bed)->snapshot();
  const auto& options = (*bed)->options();
  const auto& dir = (*bed)->dir();
  std::vector<double> ups, downs, refs;
  for (int i = 0; i < reps; ++i) {
    auto t = Clock::now();
    auto release = (*bed)->a().exec({QV_QUORVELINK, "--vpn-release", (dir / "wg0.conf").string(), "1"});
    refs.push_back(ms_since(t));
    if (!release.ok()) {
      std::fprintf(stderr, "release: %s\n", release.output.c_str());
      return 1;
    }

    auto staged = (*bed)->stage();
    t = Clock::now();
    auto up = e::up(staged, options);
    bool usable = up && qvhelper::HelperBed::ask_dns((*bed)->a(), qvhelper::kTunB);
    ups.push_back(ms_since(t));
    if (!usable) {
      std::fprintf(stderr, "up: %s\n", up ? "no DNS answer through the tunnel" : up.error().to_text().c_str());
      return 1;
    }
    last_log = qvhelper::slurp(dir / "helper.log");
    t = Clock::now();
    auto down = e::down(dir, options);
    downs.push_back(ms_since(t));
    if (!down) {
      std::fprintf(stderr, "down: %s\n", down.error().to_text().c_str());
      return 1;
    }
  }
  bool restored = (*bed)->snapshot() == before;
  double ref = median(refs), up = median(ups), down = median(downs);
  std::printf("helper up/down in namespaces, median of %d (load %s)\n", reps,
              qvhelper::slurp("/proc/loadavg").substr(0, 14).c_str());
  std::printf("  reference (idle release process)  %8.1f ms\n", ref);
  std::printf("  up until a DNS answer through it  %8.1f ms  %5.2fx reference\n", up, up / ref);
  std::printf("  down until restored               %8.1f ms  %5.2fx reference\n", down, down / ref);
  std::printf("  namespace restored afterwards: %s\n", restored ? "yes" : "NO");
  if (show_log) std::printf("---- helper.log of the last up:\n%s", last_log.c_str());
  return restored ? 0 : 1;
}
