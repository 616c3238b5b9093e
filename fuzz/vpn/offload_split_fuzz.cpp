// Frames from the tunnel device: the first byte picks whether UDP runs are
// coalesced, the rest is one frame (virtio-net header and packet). Whatever
// split() accepts must stay inside its buffers; every packet it produces then
// goes through the coalescer, whose frames must split again into as many
// packets as went in.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vpn/embedded/offload.hpp"

namespace off = vpn::embedded::offload;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool udp = data[0] & 1;
  std::vector<std::uint8_t> frame(data + 1, data + size);
  static std::vector<std::uint8_t> out(off::kSplitBufferSize);
  static std::vector<std::uint8_t> again(off::kSplitBufferSize);
  std::array<std::span<const std::uint8_t>, off::kMaxSegments> packets{};
  auto count = off::split(frame, out, packets);
  if (!count) return 0;
  require(*count >= 1 && *count <= off::kMaxSegments);

  std::size_t written = 0;
  off::Coalescer coalescer(
      [&](std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
        require(header.size() == off::kVnetHeaderSize && packet.size() <= off::kLargestPacket);
        std::vector<std::uint8_t> f(header.begin(), header.end());
        f.insert(f.end(), packet.begin(), packet.end());
        std::array<std::span<const std::uint8_t>, off::kMaxSegments> parts{};
        auto n = off::split(f, again, parts);
        require(n.has_value());
        written += *n;
        return true;
      },
      udp);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < *count; ++i) {
    require(inside(packets[i], out) || inside(packets[i], frame));
    require(packets[i].size() <= off::kLargestPacket);
    if (coalescer.add(packets[i])) ++taken;
  }
  coalescer.flush();
  require(written == taken);
  return 0;
}
