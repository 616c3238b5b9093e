// Pictures of the plans and purchases states that the window journeys would
// need a status poll each to reach: every state here is a billing snapshot
// built directly and drawn through the window's own loop (run_native, the
// real GLFW/OpenGL 3 window, fonts and style) under a private Xvfb, at scale
// 1 and 2. Each state is drawn for a few frames with the clock moved on
// between them so animations settle, then read back with glReadPixels and
// written to billing-gallery-<state>-x<scale>.png in the screenshots
// directory. Checked: each picture is written and is not one flat colour, and
// the texts the state should show are in that frame's accessibility list.
#include <gtest/gtest.h>

#include <stb_image.h>
#include <stb_image_write.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "screens/billing_texts.hpp"
#include "screens/native.hpp"
#include "screens/plans.hpp"
#include "screens/purchases.hpp"
#include "screens/styles.hpp"

namespace {

using screens::toolkit::Ui;

// The longest animation here takes 0.45 s; a new font size needs a pass of
// its own before it is drawn at its size.
constexpr int kSettlePasses = 4;
constexpr double kStepSeconds = 1;  // the clock moves this far between passes

struct State {
  std::string name;
  billing::Snapshot snapshot;
  std::vector<std::string> texts;  // labels the frame must report
  enum class Screen { Plans, Checking, Purchases } screen = Screen::Plans;
  std::string tier = "plus";
  int term = 1;
};

struct Picture {
  std::filesystem::path path;
  std::set<std::string> labels;
};

billing::Offer offer(const std::string& tier, int months, const std::string& price) {
  billing::Offer o;
  o.id = tier + "-" + std::to_string(months);
  o.tier = tier;
  o.term_months = months;
  o.price_usdc = price;
  o.xlm_estimate = "21.5";
  o.available = true;
  o.daily_bytes = 10'000'000'000;
  o.monthly_bytes = 300'000'000'000;
  return o;
}

billing::Status status() {
  billing::Status st;
  st.catalog.enabled = st.catalog.payments_enabled = true;
  st.catalog.network = "testnet";
  st.catalog.free_daily_bytes = 1'000'000'000;
  st.catalog.free_monthly_bytes = 10'000'000'000;
  st.catalog.offers = {offer("basic", 1, "2"),  offer("basic", 12, "20"), offer("plus", 1, "5.50"),
                       offer("plus", 12, "50"), offer("pro", 1, "12"),    offer("pro", 12, "110")};
  st.tier = "free";
  st.selection_required = true;
  return st;
}

billing::Purchase purchase(const std::string& id, const std::string& payment_status, const std::string& access) {
  billing::Purchase p;
  p.payment_id = id;
  p.order_id = "ord-" + id;
  p.tier = "plus";
  p.term_months = 12;
  p.price_usdc = "50.00";
  p.pay_asset = "USDC";
  p.network = "testnet";
  p.transaction_hash = "7f3a9c0e" + std::string(48, 'b') + "41d2e6a9";
  p.payment_status = payment_status;
  p.access_status = access;
  p.confirmed_at = "2026-11-02 10:00:00 UTC";
  p.starts_at = "2027-01-02 10:00:00 UTC";
  p.ends_at = "2028-01-02 10:00:00 UTC";
  return p;
}

State make(std::string name, State::Screen screen, std::string tier = "plus") {
  State s;
  s.name = std::move(name);
  s.screen = screen;
  s.tier = std::move(tier);
  return s;
}

billing::Holding holding(const std::string& tier, std::uint64_t starts_at, std::uint64_t ends_at) {
  billing::Holding h;
  h.tier = tier;
  h.starts_at = starts_at;
  h.ends_at = ends_at;
  return h;
}

std::vector<State> states() {
  using Screen = State::Screen;
  const std::uint64_t now = screens::plans::wall_now();
  constexpr std::uint64_t kDay = 86'400;
  std::vector<State> out;

  {
    State s = make("plans-failed", Screen::Plans);
    s.snapshot.status = status();  // the last good status stays under the error
    s.snapshot.error =
        "Billing is unavailable. Ensure the VPN service has the billing migrations and latest server version.";
    s.texts = {"Choose your plan", *s.snapshot.error};
    out.push_back(std::move(s));
  }
  {
    State s = make("plans-forbidden", Screen::Plans);
    s.snapshot.forbidden = true;
    s.snapshot.error = "Billing is off for your team.";
    s.texts = {"Choose your plan", "Billing is off for your team.", "Checkout unavailable"};
    out.push_back(std::move(s));
  }
  {
    State s = make("plans-pending", Screen::Plans);
    billing::Status st = status();
    st.pending_purchase = billing::PendingPurchase{"plus-1"};
    s.snapshot.status = st;
    s.texts = {"View pending payment", "Your payment is being checked · another payment is blocked"};
    out.push_back(std::move(s));
  }
  {
    // Plus runs now; Pro was bought to follow it.
    State s = make("plans-queued", Screen::Plans, "pro");
    billing::Status st = status();
    st.tier = "plus";
    st.selection_required = false;
    st.paid_until = now + 50 * kDay;
    st.holdings = {holding("plus", now - 10 * kDay, now + 20 * kDay), holding("pro", now + 20 * kDay, now + 50 * kDay)};
    s.snapshot.status = st;
    const std::string starts = screens::plans::day_text(now + 20 * kDay);
    s.texts = {"Pro is queued · it starts " + starts, "Starts " + starts};
    out.push_back(std::move(s));
  }
  {
    State s = make("plans-queued-current", Screen::Plans, "plus");
    s.snapshot.status = out.back().snapshot.status;
    s.texts = {"Continue with Plus"};
    out.push_back(std::move(s));
  }
  {
    State s = make("plans-payments-paused", Screen::Plans);
    billing::Status st = status();
    st.catalog.payments_enabled = false;
    s.snapshot.status = st;
    s.texts = {"Checkout unavailable", "Use Free for now"};
    out.push_back(std::move(s));
  }
  {
    State s = make("plans-checking", Screen::Checking);
    s.texts = {"Checking your plan…"};
    out.push_back(std::move(s));
  }
  {
    State s = make("purchases-not-loaded", Screen::Purchases);
    s.texts = {"Load purchase history"};
    out.push_back(std::move(s));
  }
  {
    State s = make("purchases-needs-review", Screen::Purchases);
    s.snapshot.history = billing::PurchaseHistory{
        {purchase("review-1", "extra_payment", "active"), purchase("review-2", "credited", "active")}, std::nullopt};
    s.texts = {"Needs review", "Extra payment · needs review"};
    out.push_back(std::move(s));
  }
  {
    State s = make("purchases-queued", Screen::Purchases);
    s.snapshot.history = billing::PurchaseHistory{
        {purchase("queued-1", "credited", "queued"), purchase("queued-2", "credited", "active")}, "queued-2"};
    s.texts = {"Queued after current access", "Older payments"};
    out.push_back(std::move(s));
  }
  {
    State s = make("purchases-loading-more", Screen::Purchases);
    s.snapshot.history = billing::PurchaseHistory{
        {purchase("more-1", "credited", "active"), purchase("more-2", "credited", "expired")}, "more-2"};
    s.snapshot.history_loading = true;
    s.texts = {"Verified payments · newest first", "Older payments"};
    out.push_back(std::move(s));
  }
  return out;
}

// Draws each state in turn and photographs it once settled; closes the
// window after the last.
class Gallery final : public screens::toolkit::App {
 public:
  Gallery(const Ui& ui, std::vector<State> states, int scale, std::vector<Picture>& out)
      : ui_(ui), states_(std::move(states)), scale_(scale), pictures_(out) {}

  void ui(Ui& ui) override {
    // Animations run on ImGui's clock, which the GLFW back-end takes from
    // glfwGetTime: moved on, the next pass sees that much time gone by.
    glfwSetTime(glfwGetTime() + kStepSeconds);
    ui.request_repaint();
    ++passes_;
    if (index_ >= states_.size()) return;
    State& s = states_[index_];
    ui.central_panel([&] {
      switch (s.screen) {
        case State::Screen::Plans:
          screens::plans::show(ui, s.snapshot, s.tier, s.term);
          break;
        case State::Screen::Checking:
          screens::plans::checking(ui);
          break;
        case State::Screen::Purchases:
          screens::purchases::show(ui, s.snapshot);
          break;
      }
    });
  }

  bool reads_back() const override { return index_ < states_.size() && passes_ >= kSettlePasses; }

  void drawn(int width, int height) override {
    const State& s = states_[index_];
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // OpenGL's rows run bottom up; the file's top down. Opaque throughout.
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> image(rgba.size());
    for (int y = 0; y < height; ++y) {
      std::copy_n(rgba.data() + static_cast<std::size_t>(height - 1 - y) * row, row,
                  image.data() + static_cast<std::size_t>(y) * row);
    }
    for (std::size_t i = 3; i < image.size(); i += 4) image[i] = 255;

    Picture p;
    p.path = gui_test::shots_dir() / ("billing-gallery-" + s.name + "-x" + std::to_string(scale_) + ".png");
    if (stbi_write_png(p.path.c_str(), width, height, 4, image.data(), static_cast<int>(row)) == 0) p.path.clear();
    for (const auto& n : ui_.accessibility_nodes()) p.labels.insert(n.label);
    pictures_.push_back(std::move(p));

    ++index_;
    passes_ = 0;
    if (index_ >= states_.size()) glfwSetWindowShouldClose(glfwGetCurrentContext(), GLFW_TRUE);
  }


 private:
  const Ui& ui_;
  std::vector<State> states_;
  int scale_;
  std::size_t index_ = 0;
  int passes_ = 0;
  std::vector<Picture>& pictures_;
};

// True when the PNG decodes to `width` x `height` and has more than one colour.
::testing::AssertionResult varied_png(const std::filesystem::path& path) {
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
  if (pixels == nullptr) return ::testing::AssertionFailure() << path << " does not decode";
  bool varied = false;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  for (std::size_t i = 4; i < n && !varied; i += 4) {
    varied = pixels[i] != pixels[0] || pixels[i + 1] != pixels[1] || pixels[i + 2] != pixels[2];
  }
  stbi_image_free(pixels);
  if (!varied) return ::testing::AssertionFailure() << path << " is one flat colour";
  return ::testing::AssertionSuccess();
}

class BillingGallery : public ::testing::TestWithParam<int> {};

TEST_P(BillingGallery, EveryStateIsPhotographed) {
  const int scale = GetParam();
  // At scale 2 the screen is doubled too, so the whole window fits on it.
  auto x = scale == 2 ? gui_test::Xvfb::start(2560, 2048, 192) : gui_test::Xvfb::start(1280, 1024);
  setenv("DISPLAY", x->display().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);  // no screen reader here

  const std::vector<State> all = states();
  const screens::toolkit::WindowOptions options = screens::styles::main_window();
  std::vector<Picture> pictures;
  auto result = screens::toolkit::run_native("Quorvelink", options, [&](Ui& ui) {
    screens::styles::install(ui);
    return std::unique_ptr<screens::toolkit::App>(std::make_unique<Gallery>(ui, all, scale, pictures));
  });
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(pictures.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    ASSERT_FALSE(pictures[i].path.empty()) << "not written";
    EXPECT_TRUE(varied_png(pictures[i].path));
    for (const std::string& text : all[i].texts) EXPECT_TRUE(pictures[i].labels.contains(text)) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, BillingGallery, ::testing::Values(1, 2),
                         [](const auto& param) { return "x" + std::to_string(param.param); });

}  // namespace
