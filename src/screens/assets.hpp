// Files built into the executable: the logo (drawn at build time by
// make_icon) and the fonts, copied from the build machine's font packages.
#pragma once

#include <cstdint>
#include <span>

namespace screens::assets {

std::span<const std::uint8_t> logo_png();        // 512 x 512 RGBA
std::span<const std::uint8_t> inter_regular();   // weight 400
std::span<const std::uint8_t> inter_semibold();  // weight 600
std::span<const std::uint8_t> jetbrains_mono();

}  // namespace screens::assets
