// Build-time tool: draws the product logo (512 x 512 RGBA) and writes it as a
// PNG. The window icon and the in-app logo are both this image, embedded into
// the executable by the build.
//
// Usage: make_icon OUT.png
//
// stb_image_write's implementation comes from Debian's libstb, so it is not
// defined here.
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSize = 512;

float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Signed distance to a rounded box centred at the origin (half extents bx, by).
float rounded_box(float px, float py, float bx, float by, float r) {
  const float qx = std::fabs(px) - bx + r;
  const float qy = std::fabs(py) - by + r;
  const float ox = std::max(qx, 0.0f);
  const float oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float circle(float px, float py, float r) { return std::sqrt(px * px + py * py) - r; }

float segment(float px, float py, float ax, float ay, float bx, float by) {
  const float pax = px - ax, pay = py - ay, bax = bx - ax, bay = by - ay;
  const float h = clamp01((pax * bax + pay * bay) / (bax * bax + bay * bay));
  const float dx = pax - bax * h, dy = pay - bay * h;
  return std::sqrt(dx * dx + dy * dy);
}

// Coverage of a shape from its signed distance (one pixel of anti-aliasing).
float cover(float d) { return clamp01(0.5f - d); }

struct Rgba {
  float r, g, b, a;
};

// Straight-alpha "over".
void over(Rgba& dst, Rgba src) {
  const float a = src.a + dst.a * (1 - src.a);
  if (a <= 0) {
    dst = {0, 0, 0, 0};
    return;
  }
  dst.r = (src.r * src.a + dst.r * dst.a * (1 - src.a)) / a;
  dst.g = (src.g * src.a + dst.g * dst.a * (1 - src.a)) / a;
  dst.b = (src.b * src.a + dst.b * dst.a * (1 - src.a)) / a;
  dst.a = a;
}

Rgba mix(Rgba x, Rgba y, float t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// The mark: a rounded tile with an indigo gradient, a ring open at the lower
// right (a "Q" whose tail is a link), and a dot at its centre.
Rgba pixel(float x, float y) {
  const float half = kSize / 2.0f;
  const float fx = x - half, fy = y - half;
  Rgba out{0, 0, 0, 0};

  const float tile = rounded_box(fx, fy, 240, 240, 112);
  const float t = clamp01((fx + fy + 480) / 960);  // diagonal gradient
  const Rgba top{199 / 255.0f, 210 / 255.0f, 254 / 255.0f, 1};
  const Rgba bottom{79 / 255.0f, 70 / 255.0f, 229 / 255.0f, 1};
  Rgba fill = mix(top, bottom, t);
  fill.a = cover(tile);
  over(out, fill);

  const Rgba ink{11 / 255.0f, 13 / 255.0f, 18 / 255.0f, 1};
  // Ring, with a gap where the tail leaves it.
  const float ring = std::fabs(circle(fx + 14, fy + 14, 124)) - 30;
  const float angle = std::atan2(fy + 14, fx + 14);  // 0 to the right, +pi/2 down
  const float gap = std::fabs(angle - 0.785f) < 0.42f ? 1.0f : 0.0f;
  Rgba ring_ink = ink;
  ring_ink.a = cover(ring) * (1 - gap) * 0.92f;
  over(out, ring_ink);
  // Tail: a thick stroke from inside the ring out to the lower right.
  const float tail = segment(fx, fy, 40, 40, 150, 150) - 30;
  Rgba tail_ink = ink;
  tail_ink.a = cover(tail) * 0.92f;
  over(out, tail_ink);
  // Centre dot.
  Rgba dot = ink;
  dot.a = cover(circle(fx + 14, fy + 14, 34)) * 0.92f;
  over(out, dot);

  out.a *= cover(tile);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kSize) * kSize * 4);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // 4x supersampling for smooth edges.
      Rgba acc{0, 0, 0, 0};
      for (int s = 0; s < 4; ++s) {
        const Rgba c = pixel(x + 0.25f + 0.5f * (s % 2), y + 0.25f + 0.5f * (s / 2));
        acc.r += c.r * c.a;
        acc.g += c.g * c.a;
        acc.b += c.b * c.a;
        acc.a += c.a;
      }
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kSize + x) * 4];
      const float a = acc.a / 4;
      const auto channel = [&](float premultiplied_sum) {
        const float v = acc.a > 0 ? premultiplied_sum / acc.a : 0;
        return static_cast<std::uint8_t>(std::lround(clamp01(v) * 255));
      };
      p[0] = channel(acc.r);
      p[1] = channel(acc.g);
      p[2] = channel(acc.b);
      p[3] = static_cast<std::uint8_t>(std::lround(clamp01(a) * 255));
    }
  }
  if (stbi_write_png(argv[1], kSize, kSize, 4, px.data(), kSize * 4) == 0) {
    std::fprintf(stderr, "make_icon: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
