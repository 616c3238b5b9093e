// Segmentation and coalescing for an adapter that moves super-packets: the
// system hands over one large TCP (or UDP) packet with a small header saying
// how to cut it (the virtio-net header of Linux TUN devices), and takes one
// large packet of many same-sized segments in the other direction.
//
//   outbound: frame from the adapter -> split() -> MTU-sized packets, every
//             header and checksum complete -> the engine encrypts each one.
//   inbound:  decrypted packets -> Coalescer::add() -> one super-packet per
//             run of consecutive segments of a flow -> Coalescer::flush()
//             writes them with their header.
//
// Nothing here does I/O or knows the platform; every length in a frame is
// checked before it is used, so a malformed frame is refused, never overrun.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace vpn::embedded::offload {

// The header in front of every frame (struct virtio_net_hdr, host byte order).
inline constexpr std::size_t kVnetHeaderSize = 10;

struct VnetHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;  // finish the checksum at csum_start + csum_offset
  static constexpr std::uint8_t kDataValid = 2;
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoUdp = 3;  // IP fragmentation offload; never enabled, refused
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  static VnetHeader read(std::span<const std::uint8_t, kVnetHeaderSize> bytes);
  void write(std::span<std::uint8_t, kVnetHeaderSize> bytes) const;
  bool operator==(const VnetHeader&) const = default;
};

// Why a frame from the adapter was dropped. Closed; to_string gives a short
// text for debug events.
enum class SplitError : std::uint8_t {
  ShortFrame,        // no room for the header, or no packet after it
  UnknownGsoType,    // a segmentation kind that was never enabled
  BadChecksumSpan,   // checksum start or offset outside the packet
  NotAnIpPacket,     // version or header length that does not parse
  ProtocolMismatch,  // segmentation kind and packet disagree (TCP over IPv6 marked IPv4, ...)
  BadLengths,        // length fields disagree with the frame
  BadSegmentSize,    // zero, or a segment larger than the largest packet
  TooManySegments,   // more segments than the caller has room for
};
std::string_view to_string(SplitError error);

// The largest IP packet a segment or a coalesced packet may be.
inline constexpr std::size_t kLargestPacket = 65535;
// Segments per super-packet at most (a 64 KiB packet cut at 536 bytes).
inline constexpr std::size_t kMaxSegments = 128;
// Room split() needs in `out` for any frame it accepts.
inline constexpr std::size_t kSplitBufferSize = kLargestPacket + kMaxSegments * 128;

// Cuts the packet in `frame` (header first) into whole packets. A frame
// without segmentation is completed in place (its checksum, if the header
// asks) and handed back as the only packet; segments are built in `out`.
// Returns how many of `packets` were filled.
std::expected<std::size_t, SplitError> split(std::span<std::uint8_t> frame, std::span<std::uint8_t> out,
                                             std::span<std::span<const std::uint8_t>> packets);

// The Internet checksum (RFC 1071) over `bytes` added to `initial`, folded
// to 16 bits in network byte order, not complemented.
std::uint16_t checksum_fold(std::span<const std::uint8_t> bytes, std::uint32_t initial = 0);

// Collects inbound packets and writes each run of consecutive full-sized
// segments of one TCP flow (and of one UDP flow when `udp`) as one frame.
// Anything else goes out alone, in order with its own flow. Packets of
// different flows may overtake each other, never packets of one flow.
class Coalescer {
 public:
  // Writes one frame: the header and the packet after it. False when the
  // system did not take it.
  using Sink = std::function<bool(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet)>;

  Coalescer(Sink sink, bool udp);
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Takes one IP packet (copied when it is held back). False when it was
  // dropped: too large, or a write that failed.
  bool add(std::span<const std::uint8_t> packet);
  // Writes everything held back.
  void flush();

 private:
  struct Flow;
  struct Parsed;
  bool write_flow(Flow& flow);
  bool write_alone(std::span<const std::uint8_t> packet);

  Sink sink_;
  bool udp_;
  std::vector<Flow> flows_;
  std::size_t next_victim_ = 0;
};

}  // namespace vpn::embedded::offload
