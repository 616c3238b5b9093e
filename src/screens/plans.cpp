// The plans screen, top to bottom: heading (and subtitle when tall), term
// selector, carousel of cards, navigation row, note. Every frame the cards and
// the note are rebuilt from the snapshot; the widgets keep only animation
// state in the toolkit's temporary memory.
#include "screens/plans.hpp"

#include <algorithm>
#include <cmath>

#include "screens/components.hpp"
#include "screens/icons.hpp"
#include "screens/styles.hpp"
#include "screens/text_fit.hpp"

namespace screens::plans {

namespace {

namespace palette = styles::palette;
using toolkit::Align;
using toolkit::Family;
using toolkit::Response;
using toolkit::Role;
using toolkit::TextStyle;
using toolkit::Ui;

// Packs an opaque colour from 0–255 channels; the second overload takes an `Rgb` value, as used
// for a badge colour.
ImU32 rgb(int r, int g, int b) { return IM_COL32(r, g, b, 255); }
ImU32 rgb(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

// The standard sRGB transfer curves on a 0–1 channel value: `to_linear` removes the gamma and
// `to_srgb` puts it back. `blend` relies on the two being inverses.
float to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float to_srgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f; }

// Blends two opaque colours in linear light.
ImU32 blend(ImU32 a, ImU32 b, float t) {
  // Out-of-range `t` is pinned so that 0 gives `a` and 1 gives `b`. Alpha is not blended: the
  // result is always opaque.
  t = std::clamp(t, 0.0f, 1.0f);
  // Each channel is blended in linear light. For example, black and white at t = 0.5 give linear
  // 0.5, which comes back as sRGB 0.735, or 188, not 128.
  auto channel = [&](int shift) {
    const float x = to_linear(static_cast<float>((a >> shift) & 0xFF) / 255.0f);
    const float y = to_linear(static_cast<float>((b >> shift) & 0xFF) / 255.0f);
    return static_cast<int>(std::lround(to_srgb(x + (y - x) * t) * 255.0f));
  };
  return IM_COL32(channel(IM_COL32_R_SHIFT), channel(IM_COL32_G_SHIFT), channel(IM_COL32_B_SHIFT), 255);
}

// Derives a second temporary-memory key from `id` by hashing `k` with `id` as the seed. `eased`
// uses it to keep its endpoints beside its start time.
ImGuiID sub_id(ImGuiID id, int k) { return ImHashData(&k, sizeof k, id); }

// Paints `text` centred vertically in `row` at the given horizontal alignment.
void paint_in_row(Ui& ui, ImDrawList* p, const ImRect& row, std::string_view text, Family family, float points,
                  ImU32 colour, Align align) {
  // The text is placed at whole-pixel coordinates. Its height is taken as the font size in pixels,
  // so half of it above the row's centre line centres it.
  const float w = ui.text_width(text, family, points);
  float x = row.Min.x;
  if (align == Align::Center) x = row.GetCenter().x - w * 0.5f;
  if (align == Align::Right) x = row.Max.x - w;
  ui.paint_text(p, ImVec2(std::round(x), std::round(row.GetCenter().y - ui.px(points) * 0.5f)), text, family, points,
                colour);
}

// Vertical layout of a plan card in points, top to bottom: padding, name row, gap, price, gap,
// daily panel, gap, feature row pitch, button height, and the slack allowed when counting how many
// feature rows fit.
struct CardMetrics {
  float pad, name, gap, price, gap_daily, daily, gap_features, pitch, button, slack;
};
// Compact cards are used when the screen is not tall. They shrink mainly the price block (40
// instead of 52) and the daily panel (71 instead of 79).
CardMetrics metrics(bool compact) {
  if (compact) return {16, 24, 8, 40, 10, 71, 10, 24, 42, 8};
  return {20, 24, 12, 52, 16, 79, 16, 26, 46, 10};
}

// Draws only while `ui.focus_visible` holds for the response. The ring sits 2 pixels outside the
// control, and `radius` is in points.
void focus_ring(Ui& ui, const Response& r, float radius) {
  if (!ui.focus_visible(r)) return;
  const float grow = ui.px(2);
  ImGui::GetWindowDrawList()->AddRect(ImVec2(r.rect.Min.x - grow, r.rect.Min.y - grow),
                                      ImVec2(r.rect.Max.x + grow, r.rect.Max.y + grow), palette::accent,
                                      ui.px(radius), 0, ui.px(2));
}

// A tick drawn as two strokes through three points around `centre`; `s` scales both its size and
// its 1.6 line width.
void check_mark(ImDrawList* p, ImVec2 centre, float s, ImU32 colour) {
  const ImVec2 pts[3] = {ImVec2(centre.x - 5 * s, centre.y), ImVec2(centre.x - 1.5f * s, centre.y + 3.5f * s),
                         ImVec2(centre.x + 5 * s, centre.y - 4 * s)};
  p->AddPolyline(pts, 3, colour, 0, 1.6f * s);
}

// The price in the monospace face, letters drawn 3% of the size closer.
void paint_price(Ui& ui, ImDrawList* p, ImVec2 bottom_left, std::string_view text, float points) {
  // The letters are drawn one at a time so that each advance can be shortened by 3% of the pixel
  // size.
  ImFont* f = ui.font(Family::Monospace, points);
  const float size = ui.px(points);
  const float spacing = -0.03f * size;
  const float top = bottom_left.y - size;
  float x = bottom_left.x;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // At the first byte of a multi-byte character the rest is drawn in one call with normal
    // spacing, so a UTF-8 sequence is never split across calls.
    if (static_cast<unsigned char>(c) >= 0x80) {  // not ASCII: the rest as it is
      p->AddText(f, size, ImVec2(x, top), palette::text, text.data() + i, text.data() + text.size());
      return;
    }
    p->AddText(f, size, ImVec2(x, top), palette::text, &text[i], &text[i] + 1);
    x += f->CalcTextSizeA(size, FLT_MAX, 0, &text[i], &text[i] + 1).x + spacing;
  }
}

// Matches `paint_price` for ASCII text: the natural width, less 3% of the size for each gap
// between letters. One letter has no gap, and an empty text gives 0.
float price_width(Ui& ui, std::string_view text, float points) {
  const float size = ui.px(points);
  ImFont* f = ui.font(Family::Monospace, points);
  float w = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
  return w + (-0.03f * size) * static_cast<float>(std::max<std::size_t>(text.size(), 1) - 1);
}

}  // namespace

// ---- screen ----------------------------------------------------------------------

Action show(Ui& ui, const billing::Snapshot& snapshot, std::string& selected_tier, int& selected_term) {
  // Default-constructed, so the screen returns no action unless the carousel's button or the
  // note's link is clicked this frame.
  Action result;
  styles::top_screen(ui, [&] {
    // Zero item spacing, so that every gap on this screen comes from the explicit `ui.space` calls
    // below. It is popped at the end of the lambda.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    // At 610 points or more of height the screen adds the subtitle, uses larger gaps and a taller
    // selector and navigation row, and draws full-size cards instead of compact ones.
    const bool tall = ui.available_height() >= 610;
    const bool enabled = !snapshot.busy;
    const std::uint64_t now = wall_now();
    ui.space(tall ? 6 : 2);
    ui.text("Choose your plan", TextStyle{Family::Semibold, 24, palette::text, Align::Center, Role::Heading});
    // `e` is the gap above the note, `f` the navigation row height and `g` the term selector
    // height.
    float e = 6, f = 36, g = 38;
    if (tall) {
      ui.space(4);
      ui.text("Free access or more room for your connection.",
              TextStyle{Family::Proportional, 13.5f, palette::muted, Align::Center, Role::Text});
      e = 10, f = 44, g = 44;
    }
    const float s = tall ? 14 : 8;
    ui.space(s);
    // Any stored term other than 1, 12 or 24 months falls back to 1 before the selector and the
    // cards read it.
    if (selected_term != 1 && selected_term != 12 && selected_term != 24) selected_term = 1;
    segment_terms(ui, selected_term, g, enabled);
    ui.space(s);
    // The card height is what is left after the space, navigation row, gap, 18-point note and
    // margins below, kept between 250 and 392. For example, tall with 500 left: 500 − 86 − 8 =
    // 406, cut to 392. Short with 300 left: 300 − 74 − 8 = 218, raised to 250.
    const float area = std::clamp(ui.available_height() - (6 + f + e + 18 + 8) - 8, 250.0f, 392.0f);

    std::array<Card, 4> cards;
    for (std::size_t i = 0; i < kTiers.size(); ++i) cards[i] = card(snapshot, kTiers[i], selected_term, now);
    // The tier is carried between frames as a name and turned into an index here. After the
    // carousel and the arrows have moved the index, it is written back as a name.
    int index = rank(selected_tier);
    result = carousel(ui, cards, index, area, !tall, enabled);
    ui.space(6);
    navigation(ui, index, f, enabled);
    ui.space(e);
    // A clicked note link replaces any action the carousel returned. Both come from clicks on
    // different controls, so normally at most one is set.
    const Action link = note_line(ui, note(snapshot, kTiers[static_cast<std::size_t>(index)], selected_term, now));
    if (!is_none(link)) result = link;
    selected_tier = std::string(kTiers[static_cast<std::size_t>(index)]);
    ImGui::PopStyleVar();
  });
  return result;
}

// A 24-point spinner centred across the available width, with a muted caption below it.
void checking(Ui& ui) {
  styles::screen(ui, [&] {
    const ImRect row = ui.allocate(ImVec2(ui.available_width(), 24));
    const float half = ui.px(12);
    const ImVec2 c = row.GetCenter();
    toolkit::spinner(ui, ImRect(c.x - half, c.y - half, c.x + half, c.y + half), palette::accent);
    ui.space(12);
    ui.text("Checking your plan…", TextStyle{Family::Proportional, 13, palette::muted, Align::Center, Role::Text});
  });
}

// ---- term selector ------------------------------------------------------------------

void segment_terms(Ui& ui, int& months, float height, bool enabled) {
  ImGui::PushID("plan_terms");
  const ImRect track = ui.allocate(ImVec2(ui.available_width(), height));
  ImDrawList* p = ImGui::GetWindowDrawList();
  p->AddRectFilled(track.Min, track.Max, palette::surface, ui.px(12));
  p->AddRect(track.Min, track.Max, palette::border, ui.px(12), 0, ui.px(1));

  const float inset = ui.px(4);
  const float gap = ui.px(1);
  // The 10 points taken off are the 4-point inset on each side plus two 1-point gaps, so the three
  // segments and gaps exactly fill the inside of the track.
  const float seg_w = (track.GetWidth() - ui.px(10)) / 3;
  auto segment = [&](int i) {
    const float x = track.Min.x + inset + static_cast<float>(i) * (seg_w + gap);
    return ImRect(x, track.Min.y + inset, x + seg_w, track.Max.y - inset);
  };
  // An unmatched `months` leaves the pill on the first segment.
  int selected = 0;
  for (int i = 0; i < 3; ++i) {
    if (kTerms[static_cast<std::size_t>(i)] == months) selected = i;
  }
  // The pill glides to the selected segment's index over 0.28 s. It moves from wherever it was
  // when the selection changed, so a quick second click redirects it without a jump.
  const float pos = eased(ui, ImGui::GetID("thumb"), static_cast<float>(selected), 0.28f, false, 0);
  const float pill_x = track.Min.x + inset + pos * (seg_w + gap);
  p->AddRectFilled(ImVec2(pill_x, track.Min.y + inset), ImVec2(pill_x + seg_w, track.Max.y - inset),
                   rgb(35, 42, 59), ui.px(8));

  // The guard lives until the function returns, so it covers every segment control below. Clicks
  // are still also checked against `enabled`.
  toolkit::Ui::Disabled off(ui, !enabled);
  for (int i = 0; i < 3; ++i) {
    const int m = kTerms[static_cast<std::size_t>(i)];
    const ImRect r = segment(i);
    ImGui::PushID(i);
    // The segment is reported as a button with a checked state, true for the current term.
    const Response resp = ui.control(ImGui::GetID("segment"), r, Role::Button, segment_label(m),
                                     std::optional<bool>(m == months));
    ImGui::PopID();
    if (resp.clicked && enabled) months = m;
    // A segment's label is bright when it is the chosen term or is hovered while enabled.
    // Otherwise it is muted.
    const bool lit = m == months || (resp.hovered && enabled);
    paint_in_row(ui, p, r, segment_label(m), Family::Proportional, 13, lit ? palette::text : palette::muted,
                 Align::Center);
    focus_ring(ui, resp, 8);
  }
  ImGui::PopID();
}

// ---- easing ----------------------------------------------------------------------

float eased(Ui& ui, ImGuiID id, float target, float duration, bool restart, float from) {
  // The start time is stored under `id` and the (from, to) pair under a derived key. Both must be
  // present to continue an animation.
  const double now = ui.time();
  const ImGuiID ends_id = sub_id(id, 1);  // (from, to)
  std::optional<double> start = ui.temp<double>(id);
  std::optional<ImVec2> ends = ui.temp<ImVec2>(ends_id);
  // Cubic ease-out: 1 + (p − 1)³. Halfway through the duration (p = 0.5) it has covered 0.875 of
  // the distance. Near p = 1 it returns `to` exactly, so the equality check below can end the
  // repaints.
  auto value_at = [&](double t) {
    const float p = static_cast<float>(std::clamp((t - *start) / duration, 0.0, 1.0));
    if (p >= 0.99999997f) return ends->y;
    const float q = p - 1;
    return ends->x + (1 + q * q * q) * (ends->y - ends->x);
  };
  // On the first call for an id the animation starts already settled at `target`, so nothing moves
  // on first display.
  if (!start || !ends) {
    start = now;
    ends = ImVec2(target, target);
  }
  // `restart` starts a new run from `from` regardless of the current value. Otherwise a changed
  // target starts a new run from the value shown right now.
  if (restart) {
    start = now;
    ends = ImVec2(from, target);
  } else if (ends->y != target) {
    const float v = value_at(now);
    start = now;
    ends = ImVec2(v, target);
  }
  ui.set_temp(id, *start);
  ui.set_temp(ends_id, *ends);
  const float value = value_at(now);
  // A repaint is requested only while the value is still moving. Once it reaches the target,
  // frames stop being forced.
  if (value != target) ui.request_repaint();
  return value;
}

// ---- carousel -------------------------------------------------------------------------

ImRect card_button(const ImRect& rect, const CardLayout& layout) {
  // The button spans the card's width less padding on both sides and sits `pad` above the card's
  // bottom edge. `carousel` and `paint_card` both use this, so its hit area and its drawing line
  // up.
  const CardMetrics m = metrics(layout.compact);
  const float pad = m.pad * layout.scale;
  return ImRect(rect.Min.x + pad, rect.Max.y - pad - m.button * layout.scale, rect.Max.x - pad, rect.Max.y - pad);
}

Action carousel(Ui& ui, const std::array<Card, 4>& cards, int& index, float card_height, bool compact,
                bool enabled) {
  Action result;
  const int last = static_cast<int>(cards.size()) - 1;
  // A stale or out-of-range index is clamped first, so `cards[index]` below is always valid.
  index = std::clamp(index, 0, last);
  ImGui::PushID("plan_carousel");
  const ImRect alloc = ui.allocate(ImVec2(ui.available_width(), card_height + 8));
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  // The area reaches the clip rectangle's horizontal edges, not just the allocated width, so side
  // cards can show up to the window edges.
  const ImRect area(clip.Min.x, alloc.Min.y, clip.Max.x, alloc.Max.y);
  const float scale = ui.scale();
  // The card width is 80 points less than the area, at most 288. `pitch` adds a 14-point gap, so
  // neighbouring centres are `pitch` points apart.
  const float w = std::min(area.GetWidth() / scale - 80, 288.0f);  // points
  const float pitch = w + 14;
  const float centre_x = area.GetCenter().x;
  const CardLayout layout{compact, scale};

  const ImGuiID drag_id = ImGui::GetID("drag");
  const ImGuiID position_id = ImGui::GetID("position");
  // `drag` holds the horizontal drag distance in points across frames. It is stored back after
  // input is handled.
  float drag = ui.temp<float>(drag_id).value_or(0);
  auto effective = [&](float d) {
    // Dragging past the first or last card moves the cards at 30% of the pointer's distance.
    if ((index == 0 && d > 0) || (index == last && d < 0)) return 0.3f * d;
    return d;
  };
  auto card_rect = [&](float offset) {
    const float cx = centre_x + offset * pitch * scale;
    const float top = alloc.Min.y + ui.px(4);
    return ImRect(cx - w * scale * 0.5f, top, cx + w * scale * 0.5f, top + card_height * scale);
  };

  // The middle card's button is submitted before the carousel's own area so
  // that it takes the pointer where the two overlap.
  const float settled = eased(ui, position_id, static_cast<float>(index), 0.45f, false, 0);
  const Card& middle = cards[static_cast<std::size_t>(index)];
  Response cta;
  // The button takes input only when no drag is in progress and the card's button is an action.
  // Label and busy buttons are painted but never clicked.
  const bool live = drag == 0 && middle.cta.kind == Cta::Kind::Action;
  if (live) {
    // The button is placed where the middle card is drawn this frame, using `settled` before
    // input, so it follows the card while the carousel slides.
    const ImRect button = card_button(card_rect(static_cast<float>(index) - settled), layout);
    toolkit::Ui::Disabled off(ui, !enabled);
    ImGui::PushID(index);
    cta = ui.control(ImGui::GetID("cta"), button, Role::Button, middle.cta.label);
    ImGui::PopID();
    if (cta.clicked && enabled) result = middle.cta.action;
  }

  const std::string label = "Plans: " + std::string(tier_name(middle.tier)) + " plan, " + std::to_string(index + 1) +
                            " of " + std::to_string(cards.size());
  Response r;
  {
    toolkit::Ui::Disabled off(ui, !enabled);
    // One control covers the whole area for dragging, clicking and arrow keys. It is announced as
    // a list item naming the middle plan and its position, such as "2 of 4".
    r = ui.control(ImGui::GetID("area"), area, Role::ListItem, label);
  }
  bool restart = false;
  float from = 0;
  if (enabled) {
    if (r.dragged) {
      drag += r.drag_delta.x / scale;
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
    }
    // On release, a drag past 50 points changes the card by one. For example, dragging −120 at
    // index 1 with pitch 302 moves to index 2.
    if (r.drag_released) {
      const int before = index;
      const float eff = effective(drag);
      if (eff < -50) index = std::min(index + 1, last);
      if (eff > 50) index = std::max(index - 1, 0);
      restart = true;
      // `from` is the fractional position the cards were shown at when released. In the example
      // above it is 1 + 120/302 ≈ 1.40, so the new animation starts where the drag left the cards
      // and they do not jump.
      from = static_cast<float>(before) - eff / pitch;
      drag = 0;
    } else if (r.clicked) {
      const float mx = ImGui::GetIO().MousePos.x;
      // A click on a side card moves to it: the pointer's offset from centre is counted in whole
      // card pitches and rounded.
      const int step = static_cast<int>(std::lround((mx - centre_x) / (pitch * scale)));
      index = std::clamp(index + step, 0, last);
    }
    // Arrow keys work while the carousel has focus, or when nothing on the window has focus.
    if (r.has_focus || !ui.any_focus()) {
      if (ui.key_pressed(ImGuiKey_LeftArrow)) index = std::max(index - 1, 0);
      if (ui.key_pressed(ImGuiKey_RightArrow)) index = std::min(index + 1, last);
    }
  }
  ui.set_temp(drag_id, drag);
  const float position = eased(ui, position_id, static_cast<float>(index), 0.45f, restart, from);
  const float eff = effective(drag);

  // Daily bars are scaled against the largest daily value among all cards, so they compare across
  // plans. If no card has a positive value the scale is 1, and each bar then shows at its minimum
  // width.
  float daily_scale = 0;
  for (const Card& c : cards) {
    if (c.daily) daily_scale = std::max(daily_scale, static_cast<float>(*c.daily));
  }
  if (daily_scale <= 0) daily_scale = 1;

  ImDrawList* p = ImGui::GetWindowDrawList();
  p->PushClipRect(area.Min, area.Max, true);
  for (int i = 0; i <= last; ++i) {
    // `o` is each card's offset from centre in cards, including the live drag. `c` is its
    // closeness, 1 at centre and 0 a card or more away.
    const float o = static_cast<float>(i) - position + eff / pitch;
    const ImRect rect = card_rect(o);
    // Cards more than a card width beyond either edge of the area are skipped.
    if (rect.Max.x < area.Min.x - w * scale || rect.Min.x > area.Max.x + w * scale) continue;
    const float c = std::clamp(1 - std::abs(o), 0.0f, 1.0f);
    toolkit::Region region;
    // Only the middle card's painted button reflects hover and press, and only when that button is
    // live.
    const bool own = live && i == index;
    paint_card(ui, p, cards[static_cast<std::size_t>(i)], rect, layout, c, daily_scale, own && cta.hovered,
               own && cta.pressed);
    // The region is scaled about the card's centre from 0.92 up to full size, and faded from 0.45
    // up to full opacity, as `c` goes from 0 to 1.
    region.scale(rect.GetCenter(), 0.92f + 0.08f * c);
    region.fade(0.45f + 0.55f * c);
  }
  p->PopClipRect();
  if (!live) {  // the middle card's inert button still says what it is
    const ImRect button = card_button(card_rect(static_cast<float>(index) - position + eff / pitch), layout);
    ui.node(Role::Text, middle.cta.label, button);
  }
  if (live) focus_ring(ui, cta, 12);
  focus_ring(ui, r, 20);
  ImGui::PopID();
  return result;
}

void paint_card(Ui& ui, ImDrawList* p, const Card& card, const ImRect& rect, const CardLayout& layout,
                float c, float daily_scale, bool hovered, bool pressed) {
  // All sizes come from `metrics` in points and are multiplied by `layout.scale` to get pixels.
  const CardMetrics m = metrics(layout.compact);
  const float s = layout.scale;
  auto pt = [s](float v) { return v * s; };

  // Four rounded layers, offset 16 points down and growing by 10 points each. Their alpha falls as
  // 115·c divided by 3, 5, 7 and 9, which gives 38, 23, 16 and 12 at full closeness.
  if (c > 0) {  // a soft shadow below the card: widening, fading layers
    const ImVec2 off(0, pt(16));
    const float alpha = std::min(255.0f, 115 * c);
    for (int k = 0; k < 4; ++k) {
      const float grow = pt(10.0f * static_cast<float>(k));
      const int a = static_cast<int>(alpha / static_cast<float>(3 + 2 * k));
      p->AddRectFilled(ImVec2(rect.Min.x - grow + off.x, rect.Min.y - grow + off.y),
                       ImVec2(rect.Max.x + grow + off.x, rect.Max.y + grow + off.y), IM_COL32(0, 0, 0, a),
                       pt(20) + grow);
    }
  }
  // The fill and border are blended toward a bluer tint as the card nears the centre.
  p->AddRectFilled(rect.Min, rect.Max, blend(palette::surface, rgb(20, 26, 40), c), pt(20));
  p->AddRect(rect.Min, rect.Max, blend(palette::border, rgb(58, 70, 112), c), pt(20), 0, pt(1));

  const float left = rect.Min.x + pt(m.pad);
  const float right = rect.Max.x - pt(m.pad);
  float y = rect.Min.y + pt(m.pad);

  // Name and badge.
  const ImRect name_row(left, y, right, y + pt(m.name));
  paint_in_row(ui, p, name_row, tier_name(card.tier), Family::Semibold, 15, palette::text, Align::Left);
  if (card.badge) {
    const float tw = ui.text_width(card.badge->text, Family::Proportional, 11.5f);
    // The pill is as wide as the badge text plus 18 points, 22 points high, right-aligned and
    // centred on the name row. Its fill is the badge colour scaled by 0.13.
    const ImRect pill(right - tw - pt(18), name_row.GetCenter().y - pt(11), right, name_row.GetCenter().y + pt(11));
    const ImU32 colour = rgb(card.badge->colour);
    p->AddRectFilled(pill.Min, pill.Max, toolkit::scaled(colour, 0.13f), pt(11));
    paint_in_row(ui, p, pill, card.badge->text, Family::Proportional, 11.5f, colour, Align::Center);
  }
  y += pt(m.name + m.gap);

  // Price, then "USDC" over the term.
  const float size = card.price.size() >= 4 ? (layout.compact ? 22.0f : 26.0f) : (layout.compact ? 36.0f : 48.0f);
  const float price_bottom = y + pt(m.price);
  paint_price(ui, p, ImVec2(left, price_bottom), card.price, size);
  // "USDC" and the term are stacked 8 points right of the price's measured width, 30 and 15 points
  // above its baseline.
  const float side_x = left + price_width(ui, card.price, size) + pt(8);
  ui.paint_text(p, ImVec2(side_x, price_bottom - pt(30)), "USDC", Family::Proportional, 12, palette::muted);
  ui.paint_text(p, ImVec2(side_x, price_bottom - pt(15)), card.term, Family::Proportional, 12, palette::muted);
  y = price_bottom + pt(m.gap_daily);

  // Daily panel.
  const ImRect panel(left, y, right, y + pt(m.daily));
  p->AddRectFilled(panel.Min, panel.Max, rgb(15, 18, 24), pt(12));
  const float inner_l = panel.Min.x + pt(12), inner_r = panel.Max.x - pt(12);
  const float top_pad = layout.compact ? 10 : 12;
  const ImRect head(inner_l, panel.Min.y + pt(top_pad), inner_r, panel.Min.y + pt(top_pad + 16));
  paint_in_row(ui, p, head, "Daily data", Family::Proportional, 12.5f, palette::muted, Align::Left);
  // The label and the value share the head row, one aligned left and one right.
  paint_in_row(ui, p, head, cap(card.daily), Family::Proportional, 14, palette::text, Align::Right);
  const float track_y = head.Max.y + pt(8);
  const ImRect track(inner_l, track_y, inner_r, track_y + pt(6));
  p->AddRectFilled(track.Min, track.Max, rgb(28, 32, 43), pt(3));
  const float fraction = card.daily ? std::min(1.0f, static_cast<float>(*card.daily) / daily_scale) : 0.0f;
  // The bar is never shorter than 6 points, so a zero or missing daily value still shows a stub.
  const float bar = std::max(pt(6), track.GetWidth() * fraction);
  p->AddRectFilled(track.Min, ImVec2(track.Min.x + bar, track.Max.y), blend(rgb(58, 65, 82), palette::accent, c),
                   pt(3));
  ui.paint_text(p, ImVec2(inner_l, track.Max.y + pt(6)), "Upload and download each", Family::Proportional, 11.5f,
                palette::muted);
  y = panel.Max.y + pt(m.gap_features);

  // Features: as many as fit above the button, by priority, in line order.
  const ImRect button = card_button(rect, layout);
  // Counts how many feature rows of `pitch` height fit between here and 8 points above the button.
  // `slack` lets a row that is nearly whole count.
  const float room = (button.Min.y - pt(8) - y + pt(m.slack)) / pt(m.pitch);
  const int rows = std::clamp(static_cast<int>(std::floor(room)), 0, 4);
  std::array<bool, 4> shown{};
  // Which features appear follows `kFeaturePriority`, but they are drawn in their own line order.
  // Fewer rows drop the lowest-priority ones.
  for (int k = 0; k < rows; ++k) shown[static_cast<std::size_t>(kFeaturePriority[static_cast<std::size_t>(k)])] = true;
  const ImU32 tick = blend(rgb(74, 82, 102), palette::accent, c);
  for (std::size_t line = 0; line < 4; ++line) {
    if (!shown[line]) continue;
    const ImRect row(left, y, right, y + pt(m.pitch));
    check_mark(p, ImVec2(left + pt(7), row.GetCenter().y), s, tick);
    paint_in_row(ui, p, ImRect(left + pt(25), row.Min.y, right, row.Max.y), card.features[line],
                 Family::Proportional, 13, rgb(201, 205, 214), Align::Left);
    y += pt(m.pitch);
  }

  // Button.
  switch (card.cta.kind) {
    case Cta::Kind::Action: {
      // The action button's fill shows press first, then hover, then the normal accent.
      const ImU32 fill = pressed ? palette::accent_pressed : hovered ? rgb(185, 197, 253) : palette::accent;
      p->AddRectFilled(button.Min, button.Max, fill, pt(12));
      paint_in_row(ui, p, button, card.cta.label, Family::Semibold, 14.5f, palette::background, Align::Center);
      break;
    }
    case Cta::Kind::Label: {
      p->AddRectFilled(button.Min, button.Max, palette::raised, pt(12));
      p->AddRect(button.Min, button.Max, rgb(42, 49, 66), pt(12), 0, pt(1));
      const float tw = ui.text_width(card.cta.label, Family::Proportional, 14);
      // The padlock takes 22 points plus a 6-point gap. The icon and the label are centred
      // together as one group.
      const float lead = card.cta.padlock ? pt(22 + 6) : 0;
      const float x0 = button.GetCenter().x - (lead + tw) * 0.5f;
      if (card.cta.padlock) {
        const float cy = button.GetCenter().y;
        icons::paint(p, ImRect(x0, cy - pt(11), x0 + pt(22), cy + pt(11)), icons::kPadlock, palette::muted, s);
      }
      paint_in_row(ui, p, ImRect(x0 + lead, button.Min.y, x0 + lead + tw, button.Max.y), card.cta.label,
                   Family::Proportional, 14, palette::muted, Align::Left);
      break;
    }
    case Cta::Kind::Busy: {
      p->AddRectFilled(button.Min, button.Max, palette::raised, pt(12));
      p->AddRect(button.Min, button.Max, rgb(42, 49, 66), pt(12), 0, pt(1));
      const float tw = ui.text_width(card.cta.label, Family::Proportional, 14);
      // The 16-point spinner and a 10-point gap, together 26 points, lead the label. The group is
      // centred in the button.
      const float x0 = button.GetCenter().x - (pt(26) + tw) * 0.5f;
      const float cy = button.GetCenter().y;
      toolkit::spinner(ui, ImRect(x0, cy - pt(8), x0 + pt(16), cy + pt(8)), palette::accent);
      paint_in_row(ui, p, ImRect(x0 + pt(26), button.Min.y, x0 + pt(26) + tw, button.Max.y), card.cta.label,
                   Family::Proportional, 14, palette::muted, Align::Left);
      break;
    }
  }
}

// ---- navigation --------------------------------------------------------------------

bool arrow(Ui& ui, ImGuiID id, const ImRect& rect, bool left, bool enabled, std::string_view label) {
  // The control is made under a disabled guard in its own scope, so the guard ends before the
  // painting below.
  Response r;
  {
    toolkit::Ui::Disabled off(ui, !enabled);
    r = ui.control(id, rect, Role::Button, label);
  }
  ImDrawList* p = ImGui::GetWindowDrawList();
  toolkit::Region region;
  const bool hot = r.hovered && enabled;
  p->AddRectFilled(rect.Min, rect.Max, hot ? rgb(26, 31, 43) : palette::surface, ui.px(12));
  p->AddRect(rect.Min, rect.Max, hot ? rgb(47, 54, 71) : rgb(35, 40, 54), ui.px(12), 0, ui.px(1));
  const ImVec2 c = rect.GetCenter();
  // The chevron's middle point is offset against the tips, so it points left when `left` is true
  // and right otherwise.
  const float dx = ui.px(2.25f) * (left ? 1 : -1);
  const float dy = ui.px(4.5f);
  const ImVec2 pts[3] = {ImVec2(c.x + dx, c.y - dy), ImVec2(c.x - dx, c.y), ImVec2(c.x + dx, c.y + dy)};
  p->AddPolyline(pts, 3, rgb(201, 205, 214), 0, ui.px(1.6f));
  // A disabled arrow is faded to 35%. At the first or last plan, `navigation` passes a disabled
  // arrow.
  if (!enabled) region.fade(0.35f);
  focus_ring(ui, r, 12);
  return r.clicked && enabled;
}

void navigation(Ui& ui, int& index, float height, bool enabled) {
  ImGui::PushID("plan_navigation");
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), height));
  // Each arrow is a square as wide as the row is high.
  const float side = ui.px(height);
  if (arrow(ui, ImGui::GetID("previous"), ImRect(row.Min, ImVec2(row.Min.x + side, row.Max.y)), true,
            enabled && index > 0, "Previous plan")) {
    index = std::max(0, index - 1);
  }
  const int count = static_cast<int>(kTiers.size());
  const float centre = row.GetCenter().x;
  ImDrawList* p = ImGui::GetWindowDrawList();
  for (int i = 0; i < count; ++i) {
    // Dots are 28 pixels apart, each with a 26-pixel hit area. With four tiers the hit areas span
    // from 55 points left of centre to 55 points right of it.
    const float x = centre - ui.px(55) + ui.px(28) * static_cast<float>(i);
    const ImRect hit(x, row.GetCenter().y - ui.px(13), x + ui.px(26), row.GetCenter().y + ui.px(13));
    ImGui::PushID(i);
    const ImGuiID id = ImGui::GetID("dot");
    ImGui::PopID();
    Response r;
    {
      toolkit::Ui::Disabled off(ui, !enabled);
      r = ui.control(id, hit, Role::Button, "Show " + std::string(tier_name(kTiers[static_cast<std::size_t>(i)])) +
                                                " plan");
    }
    if (r.clicked && enabled) index = i;
    // The selected dot widens to 20 points and the others shrink to 6. The colour follows the
    // width, from 0 at 6 points to 1 at 20, so both change together over 0.3 s.
    const float width = ui.animate(id, i == index ? 20.0f : 6.0f, 0.3f);
    const ImU32 colour = blend(rgb(58, 65, 82), palette::accent, (width - 6) / 14);
    const ImVec2 c = hit.GetCenter();
    p->AddRectFilled(ImVec2(c.x - ui.px(width) * 0.5f, c.y - ui.px(3)), ImVec2(c.x + ui.px(width) * 0.5f, c.y + ui.px(3)),
                     colour, ui.px(3));
    focus_ring(ui, r, 8);
  }
  if (arrow(ui, ImGui::GetID("next"), ImRect(ImVec2(row.Max.x - side, row.Min.y), row.Max), false,
            enabled && index < count - 1, "Next plan")) {
    index = std::min(count - 1, index + 1);
  }
  ImGui::PopID();
}

// ---- note --------------------------------------------------------------------------

Action note_line(Ui& ui, const Note& note) {
  Action result;
  const ImRect row = ui.allocate(ImVec2(ui.available_width(), 18));
  ImDrawList* p = ImGui::GetWindowDrawList();
  constexpr float kSize = 12.5f;
  // Without a link, the note is cut to the row's width and centred. The full text goes to the
  // accessibility node, and to a tooltip only when it was cut.
  if (!note.link) {
    const std::string shown = text_fit::elide(ui, note.text, Family::Proportional, kSize, row.GetWidth());
    paint_in_row(ui, p, row, shown, Family::Proportional, kSize, palette::muted, Align::Center);
    ui.node(Role::Text, note.text, row);
    if (shown != note.text) ui.tooltip_for(ImGui::GetID("plan_note"), row, note.text);
    return result;
  }
  const float tw = ui.text_width(note.text, Family::Proportional, kSize);
  const float lw = ui.text_width(*note.link, Family::Proportional, kSize);
  // With a link, the text and the link are measured separately and centred together as one phrase.
  // They are not cut.
  const float x0 = row.GetCenter().x - (tw + lw) * 0.5f;
  paint_in_row(ui, p, ImRect(x0, row.Min.y, x0 + tw, row.Max.y), note.text, Family::Proportional, kSize,
               palette::muted, Align::Left);
  ui.node(Role::Text, note.text, ImRect(x0, row.Min.y, x0 + tw, row.Max.y));
  const ImRect link(x0 + tw, row.Min.y, x0 + tw + lw, row.Max.y);
  // The link's hit area is 2 pixels wider on each side and 3 pixels taller above and below than
  // the painted text.
  const ImRect hit(link.Min.x - ui.px(2), link.Min.y - ui.px(3), link.Max.x + ui.px(2), link.Max.y + ui.px(3));
  const Response r = ui.control(ImGui::GetID("plan_note_link"), hit, Role::Link, *note.link);
  paint_in_row(ui, p, link, *note.link, Family::Proportional, kSize, r.hovered ? palette::accent_hover : palette::accent,
               Align::Left);
  focus_ring(ui, r, 4);
  if (r.clicked) result = note.action;
  return result;
}

}  // namespace screens::plans
