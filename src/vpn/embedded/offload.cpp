/*
 * Cuts virtio-net super-packet frames into complete packets and merges inbound segments back into
 * super-packets. split reads the 10-byte header, checks every IP and transport length against the
 * frame, then copies the headers and one payload chunk per segment into `out`, fixing lengths,
 * IPv4 identifications, TCP sequence numbers and flags, and checksums. Coalescer keeps eight Flow
 * slots keyed by addresses and ports: add parses each packet with Parsed::of, appends it to its
 * flow's run when Flow::joins allows, and otherwise writes that run before the packet goes out
 * alone or starts a new run. write_flow leaves the pseudo header's sum in the checksum field and
 * sends a header asking the system to cut the run and finish each checksum. Runs stay held back
 * until a later add evicts them or flush is called.
 */
#include "vpn/embedded/offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vpn::embedded::offload {
namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
// Byte offsets of the checksum field inside the TCP and UDP headers.
constexpr std::uint16_t kTcpChecksumOffset = 16;
constexpr std::uint16_t kUdpChecksumOffset = 6;

// Bits of the TCP flags byte, which sits at byte 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;

// Packets held back per flush at most, one flow each.
constexpr std::size_t kFlows = 8;

// Big-endian (network order) reads and writes at a byte pointer, with no alignment needed.
std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

// Adds the carries back in until the value fits 16 bits, e.g. 0x1fffe becomes 0xfffe + 0x1 =
// 0xffff.
std::uint32_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint32_t>(sum);
}

// The pseudo header's sum: addresses, protocol and the transport length.
std::uint32_t pseudo_sum(std::span<const std::uint8_t> packet, std::uint8_t protocol, std::size_t l4_length) {
  // The version nibble picks the address bytes: source and destination are 12..19 in IPv4 and
  // 8..39 in IPv6.
  const bool v4 = (packet[0] >> 4) == 4;
  auto addresses = v4 ? packet.subspan(12, 8) : packet.subspan(8, 32);
  // checksum_fold returns a big-endian value, so the protocol byte (the low half of its
  // pseudo-header word) and the length can be added as plain numbers.
  std::uint64_t sum = checksum_fold(addresses);
  sum += protocol;
  // The length is added as two 16-bit words, so a value above 65535 still sums correctly.
  sum += l4_length & 0xffff;
  sum += l4_length >> 16;
  return fold(sum);
}

// The finished transport checksum; zero is sent as all ones, as the system
// does (zero means "none" for UDP over IPv4, and is the same value for TCP).
std::uint16_t finished(std::uint32_t partial) {
  auto value = static_cast<std::uint16_t>(~partial);
  return value == 0 ? 0xffff : value;
}

// The field is zeroed first so that the old checksum is not part of the sum; header_length
// includes any IPv4 options.
void ipv4_header_checksum(std::uint8_t* ip, std::size_t header_length) {
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<std::uint16_t>(~checksum_fold({ip, header_length})));
}

// The sum over a segment whose stored checksum is correct, with the pseudo header added, comes to
// all ones (0xffff).
bool transport_checksum_valid(std::span<const std::uint8_t> packet, std::size_t l4, std::uint8_t protocol) {
  auto segment = packet.subspan(l4);
  return checksum_fold(segment, pseudo_sum(packet, protocol, segment.size())) == 0xffff;
}

}  // namespace

// The two flag bytes are copied as they are; each 16-bit field is copied in host byte order, at
// offsets 2, 4, 6 and 8.
VnetHeader VnetHeader::read(std::span<const std::uint8_t, kVnetHeaderSize> bytes) {
  VnetHeader h;
  h.flags = bytes[0];
  h.gso_type = bytes[1];
  std::memcpy(&h.hdr_len, bytes.data() + 2, 2);
  std::memcpy(&h.gso_size, bytes.data() + 4, 2);
  std::memcpy(&h.csum_start, bytes.data() + 6, 2);
  std::memcpy(&h.csum_offset, bytes.data() + 8, 2);
  return h;
}

void VnetHeader::write(std::span<std::uint8_t, kVnetHeaderSize> bytes) const {
  bytes[0] = flags;
  bytes[1] = gso_type;
  std::memcpy(bytes.data() + 2, &hdr_len, 2);
  std::memcpy(bytes.data() + 4, &gso_size, 2);
  std::memcpy(bytes.data() + 6, &csum_start, 2);
  std::memcpy(bytes.data() + 8, &csum_offset, 2);
}

// Each enumerator has its own case; "unknown" is reached only for a value outside the enum.
std::string_view to_string(SplitError error) {
  switch (error) {
    case SplitError::ShortFrame:
      return "frame too short";
    case SplitError::UnknownGsoType:
      return "unknown segmentation type";
    case SplitError::BadChecksumSpan:
      return "checksum position outside the packet";
    case SplitError::NotAnIpPacket:
      return "not an IP packet";
    case SplitError::ProtocolMismatch:
      return "segmentation type does not match the packet";
    case SplitError::BadLengths:
      return "length fields do not match the frame";
    case SplitError::BadSegmentSize:
      return "bad segment size";
    case SplitError::TooManySegments:
      return "too many segments";
  }
  return "unknown";
}

// Two 64-bit accumulators take alternate 32-bit words; overflowing them would need far more bytes
// than any packet holds.
std::uint16_t checksum_fold(std::span<const std::uint8_t> bytes, std::uint32_t initial) {
  // Sums native-order words and swaps once at the end: the one's complement
  // sum does not depend on byte order (RFC 1071, 2.B).
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t a = 0, b = 0;
  while (n >= 8) {
    std::uint32_t w0, w1;
    std::memcpy(&w0, p, 4);
    std::memcpy(&w1, p + 4, 4);
    a += w0;
    b += w1;
    p += 8;
    n -= 8;
  }
  std::uint64_t sum = a + b;
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  // A trailing odd byte is copied into the first byte of a zeroed word, which in memory order is
  // the zero pad after it that RFC 1071 asks for.
  if (n == 1) {
    std::uint16_t w = 0;
    std::memcpy(&w, p, 1);
    sum += w;
  }
  // Example on a little-endian host: bytes 01 02 load as 0x0201, fold to 0x0201, and the swap
  // gives 0x0102, the big-endian value.
  auto native = static_cast<std::uint16_t>(fold(sum));
  std::uint16_t network = std::endian::native == std::endian::little ? std::byteswap(native) : native;
  return static_cast<std::uint16_t>(fold(std::uint64_t{network} + initial));
}

std::expected<std::size_t, SplitError> split(std::span<std::uint8_t> frame, std::span<std::uint8_t> out,
                                             std::span<std::span<const std::uint8_t>> packets) {
  // Requires at least one packet byte after the header, so packet[0] below can be read.
  if (frame.size() <= kVnetHeaderSize) return std::unexpected(SplitError::ShortFrame);
  if (packets.empty()) return std::unexpected(SplitError::TooManySegments);
  const VnetHeader h = VnetHeader::read(frame.first<kVnetHeaderSize>());
  std::span<std::uint8_t> packet = frame.subspan(kVnetHeaderSize);
  const std::size_t size = packet.size();
  // The ECN bit is masked off; segments are cut the same way with or without it.
  const std::uint8_t gso = h.gso_type & static_cast<std::uint8_t>(~VnetHeader::kGsoEcn);

  if (gso == VnetHeader::kGsoNone) {
    if (h.flags & VnetHeader::kNeedsChecksum) {
      // The field sits csum_offset bytes after csum_start, e.g. start 20 and offset 16 put it at
      // bytes 36 and 37, which must lie inside the packet; since csum_start is never past that
      // field, the subspan below also stays inside.
      const std::size_t at = std::size_t{h.csum_start} + h.csum_offset;
      if (at + 2 > size) return std::unexpected(SplitError::BadChecksumSpan);
      // The field holds the pseudo header's sum; the rest is ours to add.
      store16(packet.data() + at, finished(checksum_fold(packet.subspan(h.csum_start))));
    }
    // The single packet points into `frame` itself, not into `out`.
    packets[0] = packet;
    return 1;
  }
  // Anything else, including kGsoUdp, is refused.
  if (gso != VnetHeader::kGsoTcpV4 && gso != VnetHeader::kGsoTcpV6 && gso != VnetHeader::kGsoUdpL4) {
    return std::unexpected(SplitError::UnknownGsoType);
  }
  const std::uint8_t protocol = gso == VnetHeader::kGsoUdpL4 ? kUdp : kTcp;
  // UDP segmentation is accepted over either IP version; the TCP kinds must match the version
  // nibble.
  const int version = packet[0] >> 4;
  if ((gso == VnetHeader::kGsoTcpV4 && version != 4) || (gso == VnetHeader::kGsoTcpV6 && version != 6)) {
    return std::unexpected(SplitError::ProtocolMismatch);
  }

  // Where the transport header starts.
  std::size_t l4 = 0;
  if (version == 4) {
    if (size < kIpv4Header) return std::unexpected(SplitError::NotAnIpPacket);
    // The header-length nibble counts 32-bit words, e.g. 0x45 gives 20 bytes.
    l4 = std::size_t{packet[0] & 0x0fu} * 4;
    if (l4 < kIpv4Header || l4 > size) return std::unexpected(SplitError::NotAnIpPacket);
    // The total length must match the frame exactly, so trailing bytes are refused as well.
    if (load16(packet.data() + 2) != size) return std::unexpected(SplitError::BadLengths);
    // The mask keeps the more-fragments bit and the fragment offset; don't-fragment (0x4000) is
    // allowed.
    if (load16(packet.data() + 6) & 0x3fff) return std::unexpected(SplitError::BadLengths);  // a fragment
    if (packet[9] != protocol) return std::unexpected(SplitError::ProtocolMismatch);
  } else if (version == 6) {
    if (size < kIpv6Header) return std::unexpected(SplitError::NotAnIpPacket);
    // The payload length excludes the 40-byte fixed header.
    if (std::size_t{load16(packet.data() + 4)} + kIpv6Header != size) {
      return std::unexpected(SplitError::BadLengths);
    }
    l4 = kIpv6Header;
    // The next-header byte differs from the protocol when extension headers follow; csum_start is
    // then taken as the transport offset only if the checksum flag is set and it lies strictly
    // inside the packet.
    if (packet[6] != protocol) {
      // Extension headers: the system says where the transport header is.
      if (!(h.flags & VnetHeader::kNeedsChecksum) || h.csum_start <= kIpv6Header || h.csum_start >= size) {
        return std::unexpected(SplitError::ProtocolMismatch);
      }
      l4 = h.csum_start;
    }
  } else {
    return std::unexpected(SplitError::NotAnIpPacket);
  }

  std::size_t header = 0;
  if (protocol == kTcp) {
    if (l4 + kTcpHeader > size) return std::unexpected(SplitError::BadLengths);
    // The data-offset nibble counts 32-bit words, e.g. 0x80 gives 32 bytes, 20 of them fixed and
    // 12 of options.
    const std::size_t tcp_length = static_cast<std::size_t>(packet[l4 + 12] >> 4) * 4;
    if (tcp_length < kTcpHeader || l4 + tcp_length > size) return std::unexpected(SplitError::BadLengths);
    header = l4 + tcp_length;
  } else {
    if (l4 + kUdpHeader > size) return std::unexpected(SplitError::BadLengths);
    header = l4 + kUdpHeader;
  }

  const std::size_t payload = size - header;
  const std::size_t step = h.gso_size;
  if (step == 0 || header + step > kLargestPacket) return std::unexpected(SplitError::BadSegmentSize);
  // Example: payload 2900 and step 1448 give (2900 + 1447) / 1448 = 3 segments, carrying 1448,
  // 1448 and 4 bytes; an empty payload still gives one header-only segment.
  const std::size_t count = std::max<std::size_t>(1, (payload + step - 1) / step);
  // `out` must hold one copy of the headers per segment plus the payload once, e.g. a 52-byte
  // header, 3 segments and 2900 bytes of payload need 3056 bytes.
  if (count > kMaxSegments || count > packets.size() || count * header + payload > out.size()) {
    return std::unexpected(SplitError::TooManySegments);
  }

  // The TCP sequence number sits at byte 4 of the TCP header and the IPv4 identification at byte 4
  // of the IP header.
  const std::uint32_t seq = protocol == kTcp ? load32(packet.data() + l4 + 4) : 0;
  const std::uint16_t id = version == 4 ? load16(packet.data() + 4) : 0;
  std::uint8_t* at = out.data();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t offset = i * step;
    // The inner min keeps the subtraction from wrapping below zero; only the last chunk can be
    // shorter than step.
    const std::size_t chunk = std::min(step, payload - std::min(payload, offset));
    const std::size_t length = header + chunk;
    std::memcpy(at, packet.data(), header);
    std::memcpy(at + header, packet.data() + header + offset, chunk);
    if (version == 4) {
      store16(at + 2, static_cast<std::uint16_t>(length));
      // Identifications rise by one per segment, wrapping at 16 bits.
      store16(at + 4, static_cast<std::uint16_t>(id + i));
      ipv4_header_checksum(at, l4);
    } else {
      // Extension headers copied with the headers are counted in this payload length.
      store16(at + 4, static_cast<std::uint16_t>(length - kIpv6Header));
    }
    std::uint8_t* transport = at + l4;
    std::size_t checksum_at = 0;
    if (protocol == kTcp) {
      // Each sequence number is the first one plus the byte offset of its chunk, modulo 2^32.
      store32(transport + 4, seq + static_cast<std::uint32_t>(offset));
      // FIN and PSH stay only on the last segment, CWR only on the first.
      if (i + 1 < count) transport[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
      if (i > 0) transport[13] &= static_cast<std::uint8_t>(~kCwr);
      checksum_at = kTcpChecksumOffset;
    } else {
      // Each UDP segment gets its own length field covering its header and chunk.
      store16(transport + 4, static_cast<std::uint16_t>(length - l4));
      checksum_at = kUdpChecksumOffset;
    }
    std::span<const std::uint8_t> segment(at, length);
    // The old checksum is zeroed before summing, and the pseudo header is built from this
    // segment's own addresses and length.
    store16(transport + checksum_at, 0);
    const std::uint32_t pseudo = pseudo_sum(segment, protocol, length - l4);
    store16(transport + checksum_at, finished(checksum_fold(segment.subspan(l4), pseudo)));
    // The packet points into `out`, so it is usable only while that buffer is.
    packets[i] = segment;
    at += length;
  }
  return count;
}

// ---- coalescing ---------------------------------------------------------------

namespace {

// Addresses and ports of a packet, with its version and protocol.
using FlowKey = std::array<std::uint8_t, 38>;

}  // namespace

// What add needs from one packet: has_key is set for any TCP or UDP packet whose ports can be
// read, even one that cannot be merged; candidate only when it may start or join a run.
struct Coalescer::Parsed {
  bool has_key = false;    // TCP or UDP with its ports readable
  bool candidate = false;  // may join or start a run
  int version = 0;
  std::uint8_t protocol = 0;
  std::size_t l4 = 0;
  std::size_t header = 0;   // IP and transport headers
  std::size_t payload = 0;  // bytes after them
  FlowKey key{};

  static Parsed of(std::span<const std::uint8_t> p, bool udp) {
    Parsed r;
    if (p.empty()) return r;
    r.version = p[0] >> 4;
    const std::uint8_t* addresses = nullptr;
    std::size_t address_bytes = 0;
    bool plain = false;  // no options, extension headers or fragments; lengths agree
    if (r.version == 4 && p.size() >= kIpv4Header) {
      r.protocol = p[9];
      r.l4 = std::size_t{p[0] & 0x0fu} * 4;
      addresses = p.data() + 12;
      address_bytes = 8;
      // Plain in IPv4 means no options (header length 20), a total length equal to the packet
      // size, and no fragment bits.
      plain = r.l4 == kIpv4Header && load16(p.data() + 2) == p.size() && (load16(p.data() + 6) & 0x3fff) == 0;
    } else if (r.version == 6 && p.size() >= kIpv6Header) {
      r.protocol = p[6];
      r.l4 = kIpv6Header;
      addresses = p.data() + 8;
      address_bytes = 32;
      plain = std::size_t{load16(p.data() + 4)} + kIpv6Header == p.size();
    } else {
      return r;
    }
    // The header-length check refuses an IPv4 nibble below 5; four bytes are needed for the two
    // ports.
    if ((r.protocol != kTcp && r.protocol != kUdp) || r.l4 < kIpv4Header || r.l4 + 4 > p.size()) return r;
    r.has_key = true;
    // Key layout: version, protocol, the addresses, then the ports; an IPv4 key leaves its last 24
    // bytes zero.
    r.key[0] = static_cast<std::uint8_t>(r.version);
    r.key[1] = r.protocol;
    std::memcpy(r.key.data() + 2, addresses, address_bytes);
    std::memcpy(r.key.data() + 2 + address_bytes, p.data() + r.l4, 4);
    // Packets that are not plain keep their key, so add can write their flow's run first and keep
    // that flow in order.
    if (!plain) return r;

    if (r.protocol == kTcp) {
      if (r.l4 + kTcpHeader > p.size()) return r;
      const std::size_t tcp_length = static_cast<std::size_t>(p[r.l4 + 12] >> 4) * 4;
      if (tcp_length < kTcpHeader || r.l4 + tcp_length > p.size()) return r;
      const std::uint8_t flags = p[r.l4 + 13];
      // Only a pure ACK or ACK with PSH is merged: e.g. 0x18 is accepted, while 0x11 (FIN and ACK)
      // goes out alone.
      if (flags != kAck && flags != (kAck | kPsh)) return r;
      r.header = r.l4 + tcp_length;
    } else {
      // UDP is merged only when the coalescer was built with `udp`, and only when its length field
      // covers the rest of the packet.
      if (!udp || r.l4 + kUdpHeader > p.size()) return r;
      if (load16(p.data() + r.l4 + 4) != p.size() - r.l4) return r;
      r.header = r.l4 + kUdpHeader;
    }
    r.payload = p.size() - r.header;
    // Segments with no payload, such as bare acknowledgments, go out alone.
    if (r.payload == 0) return r;
    // A run is written with a checksum the system completes, so a segment
    // whose own checksum is wrong would arrive looking valid.
    const bool no_udp_checksum = r.protocol == kUdp && r.version == 4 && load16(p.data() + r.l4 + 6) == 0;
    if (!no_udp_checksum && !transport_checksum_valid(p, r.l4, r.protocol)) return r;
    r.candidate = true;
    return r;
  }
};

// One held run of a flow: the first packet's headers followed by every payload in arrival order.
struct Coalescer::Flow {
  bool used = false;
  FlowKey key{};
  int version = 0;
  std::uint8_t protocol = 0;
  std::size_t l4 = 0;
  std::size_t header = 0;
  std::size_t step = 0;  // payload of the first segment; every other is as long, the last may be shorter
  std::size_t count = 0;
  bool closed = false;  // a short segment or a push ended the run
  std::uint32_t next_seq = 0;
  std::uint16_t next_id = 0;
  std::vector<std::uint8_t> bytes;  // the first packet, then the payloads of the others

  void start(const Parsed& p, std::span<const std::uint8_t> packet) {
    used = true;
    key = p.key;
    version = p.version;
    protocol = p.protocol;
    l4 = p.l4;
    header = p.header;
    step = p.payload;
    count = 1;
    bytes.assign(packet.begin(), packet.end());
    // A first segment carrying PSH closes the run at once, so nothing is appended after a push.
    closed = protocol == kTcp && (packet[l4 + 13] & kPsh);
    // Example: sequence 1000 with 1448 bytes of payload expects the next segment at 2448.
    if (protocol == kTcp) next_seq = load32(packet.data() + l4 + 4) + static_cast<std::uint32_t>(p.payload);
    if (version == 4) next_id = static_cast<std::uint16_t>(load16(packet.data() + 4) + 1);
  }

  bool joins(const Parsed& p, std::span<const std::uint8_t> packet) const {
    // A payload longer than step is refused; a shorter one may join but then closes the run in
    // append. The combined run must stay within 128 segments and 65535 bytes.
    if (closed || p.header != header || p.payload > step || count >= kMaxSegments ||
        bytes.size() + p.payload > kLargestPacket) {
      return false;
    }
    const std::uint8_t* first = bytes.data();
    const std::uint8_t* next = packet.data();
    if (version == 4) {
      // Type of service, don't-fragment, time to live, and the identification
      // the system would give this segment when it cuts the run again.
      if (first[1] != next[1] || (first[6] & 0x40) != (next[6] & 0x40) || first[8] != next[8]) return false;
      if (load16(next + 4) != next_id) return false;
    } else {
      // Traffic class and flow label, hop limit.
      if (std::memcmp(first, next, 4) != 0 || first[7] != next[7]) return false;
    }
    if (protocol == kTcp) {
      if (load32(next + l4 + 4) != next_seq) return false;
      if (std::memcmp(first + l4 + 8, next + l4 + 8, 4) != 0) return false;  // acknowledgment
      // Same options (timestamps included), byte for byte.
      if (std::memcmp(first + l4 + kTcpHeader, next + l4 + kTcpHeader, header - l4 - kTcpHeader) != 0) return false;
    }
    return true;
  }

  void append(const Parsed& p, std::span<const std::uint8_t> packet) {
    // Only the payload is appended; the run keeps the first packet's headers apart from the fields
    // changed below.
    bytes.insert(bytes.end(), packet.begin() + static_cast<std::ptrdiff_t>(p.header), packet.end());
    ++count;
    if (p.payload < step) closed = true;
    if (version == 4) ++next_id;
    if (protocol == kTcp) {
      next_seq += static_cast<std::uint32_t>(p.payload);
      // The window field, bytes 14 and 15 of the TCP header, is taken from the newest segment.
      std::memcpy(bytes.data() + l4 + 14, packet.data() + l4 + 14, 2);  // the latest window
      if (packet[l4 + 13] & kPsh) {
        // PSH is carried into the run's header and the run is closed, so the push stays on its
        // last segment.
        bytes[l4 + 13] |= kPsh;
        closed = true;
      }
    }
  }
};

// Eight slots, each reserved at the largest packet size so that appends up to that size do not
// reallocate.
Coalescer::Coalescer(Sink sink, bool udp) : sink_(std::move(sink)), udp_(udp), flows_(kFlows) {
  for (Flow& f : flows_) f.bytes.reserve(kLargestPacket);
}

Coalescer::~Coalescer() = default;

// An all-zero header: no segmentation and no checksum to finish.
bool Coalescer::write_alone(std::span<const std::uint8_t> packet) {
  std::array<std::uint8_t, kVnetHeaderSize> header{};
  VnetHeader{}.write(header);
  return sink_(header, packet);
}

bool Coalescer::write_flow(Flow& flow) {
  // The slot is freed before writing, so it is free even when the sink refuses the frame.
  flow.used = false;
  if (flow.count == 1) return write_alone(flow.bytes);
  std::uint8_t* p = flow.bytes.data();
  const std::size_t size = flow.bytes.size();
  if (flow.version == 4) {
    // Example: three 1448-byte payloads behind 52 bytes of headers give a 4396-byte packet,
    // written with gso_size 1448.
    store16(p + 2, static_cast<std::uint16_t>(size));
    ipv4_header_checksum(p, flow.l4);
  } else {
    store16(p + 4, static_cast<std::uint16_t>(size - kIpv6Header));
  }
  const std::size_t l4_length = size - flow.l4;
  if (flow.protocol == kUdp) store16(p + flow.l4 + 4, static_cast<std::uint16_t>(l4_length));
  // The system finishes the checksum of every segment from the pseudo
  // header's sum left in the field.
  const std::uint16_t offset = flow.protocol == kTcp ? kTcpChecksumOffset : kUdpChecksumOffset;
  // The pseudo header's sum, not complemented, is left in the field, as a header with
  // kNeedsChecksum expects.
  store16(p + flow.l4 + offset, static_cast<std::uint16_t>(pseudo_sum({p, size}, flow.protocol, l4_length)));
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  h.gso_type = flow.protocol == kUdp ? VnetHeader::kGsoUdpL4
               : flow.version == 4   ? VnetHeader::kGsoTcpV4
                                     : VnetHeader::kGsoTcpV6;
  h.hdr_len = static_cast<std::uint16_t>(flow.header);
  h.gso_size = static_cast<std::uint16_t>(flow.step);
  h.csum_start = static_cast<std::uint16_t>(flow.l4);
  h.csum_offset = offset;
  std::array<std::uint8_t, kVnetHeaderSize> header{};
  h.write(header);
  return sink_(header, flow.bytes);
}

bool Coalescer::add(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kLargestPacket) return false;
  const Parsed p = Parsed::of(packet, udp_);
  Flow* same = nullptr;
  if (p.has_key) {
    // Every used slot is compared by key; the one found holds the earlier packets of this packet's
    // flow.
    for (Flow& f : flows_) {
      if (f.used && f.key == p.key) same = &f;
    }
  }
  if (!p.candidate) {
    // Whatever its flow holds goes first.
    bool ok = true;
    if (same) ok = write_flow(*same);
    // write_alone runs even when writing the flow failed; the result is false if either write
    // failed.
    return write_alone(packet) && ok;
  }
  if (same && same->joins(p, packet)) {
    same->append(p, packet);
    return true;
  }
  bool ok = true;
  // A run that cannot take the packet is written, and its slot is reused for a new run of the same
  // flow.
  Flow* slot = same;
  if (slot) {
    ok = write_flow(*slot);
  } else {
    for (Flow& f : flows_) {
      if (!f.used) {
        slot = &f;
        break;
      }
    }
    if (!slot) {
      // With every slot in use, the slots are evicted in turn, 0 through 7, regardless of which
      // ones were used last.
      slot = &flows_[next_victim_];
      next_victim_ = (next_victim_ + 1) % flows_.size();
      ok = write_flow(*slot);
    }
  }
  slot->start(p, packet);
  // Only the write of an evicted or ended run can fail; starting a run cannot.
  return ok;
}

void Coalescer::flush() {
  for (Flow& f : flows_) {
    // Failures are ignored here; each used slot is written and freed.
    if (f.used) (void)write_flow(f);
  }
}

}  // namespace vpn::embedded::offload
