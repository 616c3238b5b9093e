// The files are included by the assembler, byte for byte, into read-only
// data; the build passes their paths (QV_ASSET_*) and rebuilds this file when
// one of them changes.
#include "screens/assets.hpp"

// For each asset, this emits an allocatable read-only section and aligns its start to 16 bytes. It
// places the start label, pulls in the file with `.incbin`, places the end label, and `.previous`
// returns the assembler to the prior section. The labels are global but hidden, so they link
// inside this binary without being exported. The `extern "C"` arrays name them without C++
// mangling.
#define QV_EMBED(name, path)                                    \
  asm(".section .rodata.qv_asset_" #name ",\"a\",@progbits\n"   \
      ".balign 16\n"                                            \
      ".globl qv_asset_" #name "\n"                             \
      ".hidden qv_asset_" #name "\n"                            \
      "qv_asset_" #name ":\n"                                   \
      ".incbin \"" path "\"\n"                                  \
      ".globl qv_asset_" #name "_end\n"                         \
      ".hidden qv_asset_" #name "_end\n"                        \
      "qv_asset_" #name "_end:\n"                               \
      ".previous\n");                                           \
  extern "C" const std::uint8_t qv_asset_##name[];              \
  extern "C" const std::uint8_t qv_asset_##name##_end[]

QV_EMBED(logo, QV_ASSET_LOGO);
QV_EMBED(inter_regular, QV_ASSET_INTER_REGULAR);
QV_EMBED(inter_semibold, QV_ASSET_INTER_SEMIBOLD);
QV_EMBED(jetbrains_mono, QV_ASSET_JETBRAINS_MONO);

namespace screens::assets {
namespace {
// The length is the byte distance from the start label to the end label.
std::span<const std::uint8_t> between(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

// Each accessor spans exactly the embedded file's bytes, which live for the whole program.
std::span<const std::uint8_t> logo_png() { return between(qv_asset_logo, qv_asset_logo_end); }
std::span<const std::uint8_t> inter_regular() {
  return between(qv_asset_inter_regular, qv_asset_inter_regular_end);
}
std::span<const std::uint8_t> inter_semibold() {
  return between(qv_asset_inter_semibold, qv_asset_inter_semibold_end);
}
std::span<const std::uint8_t> jetbrains_mono() {
  return between(qv_asset_jetbrains_mono, qv_asset_jetbrains_mono_end);
}

}  // namespace screens::assets
