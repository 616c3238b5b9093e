/*
 * Draws the signed-in pages from one `SignedInView` per frame and holds the usage and allowance
 * rows those pages share. `show` checks the page number against the data present, picks the page
 * drawer, and wraps the two list pages in a scrolling child. The drawers may change `page` through
 * the reference. The usage helpers turn `vpn::Window` values into bar fractions and colours:
 * separate download and upload bars when both directions are reported, otherwise one combined bar.
 */
#include "screens/signed_in.hpp"

#include <algorithm>
#include <chrono>

#include "screens/account.hpp"
#include "screens/connection.hpp"
#include "screens/connection_text.hpp"
#include "screens/parts.hpp"
#include "screens/styles.hpp"

namespace screens::signed_in {
namespace {

namespace palette = styles::palette;
using toolkit::Ui;

// Below this available height, `show` passes `compact` as true to the connection page.
constexpr float kCompactBelow = 560;
constexpr std::string_view kSummaryHelp =
    "Download (left bar) and upload (right bar) are separate allowances. Daily and monthly limits both apply; "
    "either direction can pause the VPN. See Data allowance for reset times and remaining data.";

// Bar fill in 0..1. No limit or a zero limit draws empty instead of dividing by zero, and overuse
// is capped at full: 15 used of 10 gives 1.0, and 5 of 20 gives 0.25. Dividing in double avoids
// integer truncation.
float fraction(const vpn::Window& w) {
  if (!w.limit || *w.limit == 0) return 0;
  return static_cast<float>(std::min(1.0, static_cast<double>(w.used) / static_cast<double>(*w.limit)));
}

// A window without a limit is never at its limit. Reaching or passing the limit turns that bar to
// the danger colour.
bool at_limit(const vpn::Window& w) { return w.limit && w.used >= *w.limit; }

// One period of the summary: its row, then its bar or bars.
void summary_period(Ui& ui, const vpn::Usage& usage, bool monthly) {
  parts::row(ui, 16, monthly ? "This month" : "Today", usage_amounts(usage, monthly), std::nullopt,
             parts::RowStyle{11.5f, palette::muted, 10.5f, palette::text});
  if (usage.download && usage.upload) {
    const vpn::Window& down = monthly ? usage.download->monthly : usage.download->daily;
    const vpn::Window& up = monthly ? usage.upload->monthly : usage.upload->daily;
    // The two bars share the row with an 8-point gap; for example, 300 points available gives two
    // 146-point bars. The result is clamped at zero for very narrow columns.
    const float half = std::max(0.0f, (ui.available_width() - 8) * 0.5f);
    parts::bar(ui, fraction(down), at_limit(down) ? palette::danger : palette::accent, 3, half);
    ImGui::SameLine(0, ui.px(8));
    parts::bar(ui, fraction(up), at_limit(up) ? palette::danger : palette::accent, 3, half);
    return;
  }
  // Without per-direction figures the combined window is used. Its bar is skipped when there is no
  // cap to measure against.
  const vpn::Window& w = monthly ? usage.monthly : usage.daily;
  if (w.limit && *w.limit != 0) parts::bar(ui, fraction(w), palette::accent);
}

}  // namespace

Action show(Ui& ui, const SignedInView& view, int& page) {
  // Pages 2 and 3 fall back to the main page once their data is absent. Because this writes
  // through the reference, the caller also stays on page 0 in later frames.
  if ((page == 2 && !view.details) || (page == 3 && !view.usage)) page = 0;
  const bool compact = ui.available_height() < kCompactBelow;
  Action out = action::None{};
  const auto draw = [&] {
    styles::top_screen(ui, [&] {
      // Any value other than 1 to 3 draws the connection page.
      switch (page) {
        case 1: out = account::show(ui, view, page); break;
        case 2: out = account::details(ui, view, page); break;
        case 3: out = account::allowance(ui, view, page); break;
        default: out = connection::show(ui, view, compact, page); break;
      }
    });
  };
  if (page == 2 || page == 3) {
    // The lists of these pages scroll as a whole in a short window; the main
    // and account pages fit themselves to the height.
    ImGui::PushID(page);
    ImGui::BeginChild("page", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
    draw();
    ImGui::EndChild();
    ImGui::PopID();
  } else {
    draw();
  }
  return out;
}

void usage_rows(Ui& ui, const vpn::Usage& usage, bool both) {
  summary_period(ui, usage, false);
  if (both) {
    ui.space(4);
    summary_period(ui, usage, true);
  }
}

void usage_summary(Ui& ui, const vpn::Usage& usage, bool both) {
  ImGui::BeginGroup();
  usage_rows(ui, usage, both);
  ImGui::EndGroup();
  // The group's bounds become the hover area, so the tooltip covers every row and bar drawn inside
  // it.
  const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ui.tooltip_for(ImGui::GetID("usage_summary"), rect, kSummaryHelp);
}

void allowance_window(Ui& ui, std::string_view label, const vpn::Window& window) {
  // Reads the wall clock on every call, so the reset text and the over-limit flag are current for
  // each frame.
  const AllowanceText t = allowance_text(window, std::chrono::system_clock::now());
  row_at(ui, 16, label, t.value, t.reset, t.over ? palette::danger : palette::text, 12);
  if (t.bar) {
    parts::bar(ui, *t.bar, parts::colour(t.bar_tone));
    ui.space(4);
  }
}

void section(Ui& ui, std::string_view title) { parts::line(ui, title, 12, palette::muted); }

void row_at(Ui& ui, float min_height, std::string_view label, std::string_view value,
            std::optional<std::string_view> hover, ImU32 value_colour, float value_points) {
  parts::row(ui, min_height, label, value, hover, parts::RowStyle{14, palette::muted, value_points, value_colour});
}

}  // namespace screens::signed_in
