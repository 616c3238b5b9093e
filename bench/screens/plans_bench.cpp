// The plans screen's frame on a headless ImGui context (layout, card texts
// and drawing, no GPU) with a 12-offer catalogue, beside an empty frame of the
// same context as the reference, and the heap allocations per frame once the
// screen has settled: they must not grow from frame to frame.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "headless.hpp"
#include "screens/plans.hpp"
#include "screens/styles.hpp"
#include "screens/toolkit.hpp"

// Our operator new and delete pair malloc and free; g++ cannot see that when
// it inlines them into one call site.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::size_t> g_allocations{0};

// ImGui's own allocations are counted too.
void* imgui_alloc(std::size_t n, void*) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void imgui_free(void* p, void*) { std::free(p); }

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

billing::Snapshot twelve_offers() {
  billing::Snapshot s;
  billing::Status st;
  st.catalog.enabled = st.catalog.payments_enabled = true;
  st.catalog.network = "public";
  for (const char* tier : {"basic", "plus", "pro"}) {
    for (int months : {1, 12, 24, 6}) {
      billing::Offer o;
      o.id = std::string(tier) + "-" + std::to_string(months);
      o.tier = tier;
      o.term_months = months;
      o.price_usdc = "123.4500";
      o.xlm_estimate = "1234.5678";
      o.available = true;
      o.daily_bytes = 10'000'000'000;
      o.monthly_bytes = 300'000'000'000;
      st.catalog.offers.push_back(o);
    }
  }
  st.tier = "free";
  st.selection_required = true;
  s.status = st;
  return s;
}

class Context {
 public:
  Context() {
    ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free);
    ui_ = gui_test::start_headless(ImVec2(420, 720));
  }
  ~Context() { gui_test::stop_headless(ui_); }
  void frame(const billing::Snapshot* snapshot) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ui_->fonts().rebuild_if_needed(1);
    ImGui::NewFrame();
    ui_->begin_pass();
    ui_->central_panel([&] {
      if (snapshot != nullptr) screens::plans::show(*ui_, *snapshot, tier_, term_);
    });
    ui_->end_pass(false);
    ImGui::Render();
  }

 private:
  std::unique_ptr<screens::toolkit::Ui> ui_;
  std::string tier_ = "plus";
  int term_ = 12;
};

void BM_EmptyFrame(benchmark::State& state) {
  Context c;
  for (auto _ : state) c.frame(nullptr);
}
BENCHMARK(BM_EmptyFrame);

void BM_PlansFrame(benchmark::State& state) {
  Context c;
  const billing::Snapshot s = twelve_offers();
  for (int i = 0; i < 120; ++i) c.frame(&s);  // fonts built, animations settled
  std::size_t first = 0, last = 0;
  {
    const std::size_t before = g_allocations.load();
    c.frame(&s);
    first = g_allocations.load() - before;
  }
  for (auto _ : state) c.frame(&s);
  const std::size_t before = g_allocations.load();
  c.frame(&s);
  last = g_allocations.load() - before;
  state.counters["allocs_per_frame_first"] = static_cast<double>(first);
  state.counters["allocs_per_frame_last"] = static_cast<double>(last);
}
BENCHMARK(BM_PlansFrame);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
