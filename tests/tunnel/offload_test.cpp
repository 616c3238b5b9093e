// Segmentation of super-packets from the adapter and coalescing of packets
// for it, on real IPv4/IPv6 TCP and UDP packets built here with a checksum
// computed independently of the code under test.
#include "vpn/embedded/offload.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

using vpn::embedded::offload::Coalescer;
using vpn::embedded::offload::kSplitBufferSize;
using vpn::embedded::offload::kVnetHeaderSize;
using vpn::embedded::offload::split;
using vpn::embedded::offload::SplitError;
using vpn::embedded::offload::VnetHeader;
using Bytes = std::vector<std::uint8_t>;

// TCP flag bits as written to byte 13 of the TCP header by packet() and checked per segment by the
// split test.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Big-endian reads; get32 is built from two get16 calls.
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) { return std::uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }
// Takes a 32-bit value so sums and lengths can be passed without casts; only the low 16 bits are
// stored.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}

// RFC 1071, a 16-bit word at a time.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Bytes are paired big-endian, and an odd trailing byte counts as the high half of a word.
  // Example: {0x12, 0x34, 0x56} sums 0x1234 + 0x5600 = 0x6834. Carries are folded back so the
  // result fits in 16 bits, and `sum` lets a pseudo-header sum be chained in.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// The defaults give IPv4 TCP from address byte 1 to address byte 2, as packet() lays them out;
// changing any field makes another flow.
struct Flow {
  int version = 4;
  std::uint8_t protocol = 6;  // 6 TCP, 17 UDP
  std::uint8_t src = 1;       // last byte of the source address
  std::uint16_t sport = 40000, dport = 5201;
  Bytes tcp_options;  // a multiple of 4
  Bytes ip_options;   // IPv4 only, a multiple of 4
};

// For IPv4 this is the header length nibble times 4 (0x45 gives 20, 0x46 gives 24). For IPv6 it is
// the fixed 40 bytes, since these packets carry no extension headers.
std::size_t l4_of(const Bytes& p) { return (p[0] >> 4) == 4 ? (p[0] & 15u) * 4 : 40; }

// Sums the IPv4 addresses at bytes 12..19, or the IPv6 addresses at bytes 8..39, plus the protocol
// and the transport length. The length is taken from the buffer size rather than a header field.
std::uint32_t pseudo(const Bytes& p, std::size_t l4, std::uint8_t protocol) {
  std::uint32_t sum = (p[0] >> 4) == 4 ? sum16(p.data() + 12, 8) : sum16(p.data() + 8, 32);
  sum += protocol + static_cast<std::uint32_t>(p.size() - l4);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// A transport checksum is correct when the segment plus its pseudo header sums to 0xffff.
bool transport_valid(const Bytes& p, std::uint8_t protocol) {
  std::size_t l4 = l4_of(p);
  return sum16(p.data() + l4, p.size() - l4, pseudo(p, l4, protocol)) == 0xffff;
}
// IPv6 has no header checksum, so IPv6 packets always pass.
bool ip_header_valid(const Bytes& p) { return (p[0] >> 4) == 6 || sum16(p.data(), l4_of(p)) == 0xffff; }

// A packet of `flow` with valid checksums; `partial`: the transport checksum
// field holds only the pseudo header's sum, as the system hands it over.
Bytes packet(const Flow& f, std::size_t payload, std::uint32_t seq, std::uint8_t flags = kAck, std::uint16_t id = 100,
             bool partial = false, std::uint8_t payload_seed = 0) {
  // Example: IPv4 with the 12 timestamp option bytes gives ip = 20 and transport = 32.
  const std::size_t ip = f.version == 4 ? 20 + f.ip_options.size() : 40;
  const std::size_t transport = f.protocol == 6 ? 20 + f.tcp_options.size() : 8;
  Bytes p(ip + transport + payload, 0);
  if (f.version == 4) {
    // Version 4 in the high nibble and the header length in 32-bit words in the low nibble: 20
    // bytes gives 0x45, 24 bytes gives 0x46.
    p[0] = static_cast<std::uint8_t>(0x40 | ip / 4);
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 4, id);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = f.protocol;
    p[12] = 10, p[13] = 78, p[14] = 0, p[15] = f.src;
    p[16] = 10, p[17] = 78, p[18] = 0, p[19] = 2;
    std::copy(f.ip_options.begin(), f.ip_options.end(), p.begin() + 20);
  } else {
    p[0] = 0x60, p[1] = 0x01, p[2] = 0x23, p[3] = 0x45;  // a flow label
    // The IPv6 payload length excludes the fixed 40-byte header.
    put16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
    p[6] = f.protocol;
    p[7] = 64;
    // Both addresses start with 0xfd and end in `src` or 2; every byte in between stays zero.
    p[8] = 0xfd;
    p[23] = f.src;
    p[24] = 0xfd;
    p[39] = 2;
  }
  put16(p, ip, f.sport);
  put16(p, ip + 2, f.dport);
  if (f.protocol == 6) {
    put32(p, ip + 4, seq);
    put32(p, ip + 8, 777);  // acknowledgment
    // The TCP data offset in words goes in the high nibble: 20 bytes gives 0x50, 32 bytes gives
    // 0x80.
    p[ip + 12] = static_cast<std::uint8_t>(transport / 4 << 4);
    p[ip + 13] = flags;
    put16(p, ip + 14, 502);
    std::copy(f.tcp_options.begin(), f.tcp_options.end(), p.begin() + static_cast<long>(ip) + 20);
  } else {
    // The UDP length covers the 8-byte header plus the payload.
    put16(p, ip + 4, static_cast<std::uint32_t>(p.size() - ip));
  }
  for (std::size_t i = 0; i < payload; ++i)
    p[ip + transport + i] = static_cast<std::uint8_t>(payload_seed + i * 7 + i / 251);
  // Computed while the checksum field is still zero from the vector's initialisation.
  if (f.version == 4) put16(p, 10, ~sum16(p.data(), ip) & 0xffff);
  // The transport checksum sits 16 bytes into a TCP header and 6 bytes into a UDP header.
  const std::size_t check = ip + (f.protocol == 6 ? 16 : 6);
  const std::uint32_t ps = pseudo(p, ip, f.protocol);
  if (partial) {
    put16(p, check, ps);
  } else {
    std::uint32_t c = ~sum16(p.data() + ip, p.size() - ip, ps) & 0xffff;
    // 0 and 0xffff are equal in ones' complement, and a zero UDP checksum means no checksum at
    // all, so 0xffff is stored instead.
    put16(p, check, c == 0 ? 0xffff : c);
  }
  return p;
}

// A frame is the serialised virtio-net header followed by the packet, the layout split() takes.
Bytes frame(const VnetHeader& h, const Bytes& p) {
  Bytes f(kVnetHeaderSize);
  h.write(std::span<std::uint8_t, kVnetHeaderSize>(f.data(), kVnetHeaderSize));
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// The header the system puts before a super-packet of `flow`.
VnetHeader gso_header(const Flow& f, const Bytes& p, std::uint16_t gso_size) {
  VnetHeader h;
  h.flags = VnetHeader::kNeedsChecksum;
  // UDP uses L4 segmentation; TCP picks its type by IP version.
  h.gso_type = f.protocol == 17 ? VnetHeader::kGsoUdpL4
               : f.version == 4 ? VnetHeader::kGsoTcpV4
                                : VnetHeader::kGsoTcpV6;
  h.gso_size = gso_size;
  // csum_start points at the transport header, and hdr_len covers the IP and transport headers.
  // Example: IPv4 with timestamps gives 20 + 32 = 52.
  h.csum_start = static_cast<std::uint16_t>(l4_of(p));
  h.csum_offset = f.protocol == 6 ? 16 : 6;
  h.hdr_len = static_cast<std::uint16_t>(l4_of(p) + (f.protocol == 6 ? 20 + f.tcp_options.size() : 8));
  return h;
}

struct Split {
  std::expected<std::size_t, SplitError> count;
  std::vector<Bytes> packets;
};

// The slots view buffers local to this function, so each one is copied into `packets` before those
// buffers go away. `out_size` lets a test supply too small an output buffer.
Split run_split(Bytes f, std::size_t out_size = kSplitBufferSize) {
  Bytes out(out_size);
  std::array<std::span<const std::uint8_t>, vpn::embedded::offload::kMaxSegments> slots{};
  Split r{split(f, out, slots), {}};
  if (r.count) {
    for (std::size_t i = 0; i < *r.count; ++i) r.packets.emplace_back(slots[i].begin(), slots[i].end());
  }
  return r;
}

Bytes payload_of(const Bytes& p, std::uint8_t protocol) {
  std::size_t l4 = l4_of(p);
  // The TCP header length comes from the packet's own data offset, so options of any size are
  // skipped.
  std::size_t header = l4 + (protocol == 6 ? (p[l4 + 12] >> 4) * 4u : 8u);
  return Bytes(p.begin() + static_cast<long>(header), p.end());
}

const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 42, 0, 0, 0, 7};  // NOP NOP TS

struct SplitCase {
  std::string name;
  Flow flow;
  std::size_t payload;
  std::uint16_t gso_size;
  std::uint8_t flags;
};

// Each case checks that every segment has valid checksums, lengths, identification, sequence
// number and flags, and that the segments' payloads join back into the original.
TEST(Split, SuperPacketsBecomeCompleteSegments) {
  Flow v4, v4_options, v4_ip_options, v6, v6_options, udp4, udp6;
  v4_options.tcp_options = kTimestamps;
  v4_ip_options.ip_options = {1, 1, 1, 0};  // NOPs and end of list
  v6.version = 6;
  v6_options = v6;
  v6_options.tcp_options = kTimestamps;
  udp4.protocol = 17;
  udp6 = udp4;
  udp6.version = 6;
  const std::vector<SplitCase> cases = {
      {"ipv4, whole segments", v4, 1380 * 4, 1380, kAck},
      {"ipv4, last one short", v4, 1380 * 4 + 17, 1380, kAck | kPsh},
      {"ipv4, a single short segment", v4, 300, 1380, kAck | kPsh | kFin},
      {"ipv4, timestamps", v4_options, 64000, 1368, kAck | kPsh},
      {"ipv4 with options", v4_ip_options, 9000, 1376, kAck | kCwr | kPsh},
      {"ipv6", v6, 65000, 1360, kAck | kPsh},
      {"ipv6, timestamps, last byte alone", v6_options, 1348 * 3 + 1, 1348, kAck | kFin},
      {"udp over ipv4", udp4, 1392 * 5 + 100, 1392, 0},
      {"udp over ipv6", udp6, 1372 * 2, 1372, 0},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // 0xfffff000 is 4096 below 2^32, so large payloads carry sequence numbers past the wrap.
    const std::uint32_t seq = 0xfffff000;  // wraps inside the packet
    // Identification 65530 reaches 65535 at the sixth segment and wraps to 0 at the seventh. The
    // checksum is left partial, as the system hands it over.
    Bytes super = packet(c.flow, c.payload, seq, c.flags, 65530, true);
    Split r = run_split(frame(gso_header(c.flow, super, c.gso_size), super));
    ASSERT_TRUE(r.count.has_value()) << to_string(r.count.error());
    // Ceiling division. Example: 1380 * 4 + 17 = 5537 bytes gives (5537 + 1379) / 1380 = 5
    // segments.
    const std::size_t expected = (c.payload + c.gso_size - 1) / c.gso_size;
    ASSERT_EQ(r.packets.size(), expected);
    Bytes joined;
    for (std::size_t i = 0; i < r.packets.size(); ++i) {
      const Bytes& s = r.packets[i];
      const bool last = i + 1 == r.packets.size();
      const std::size_t l4 = l4_of(s);
      EXPECT_TRUE(ip_header_valid(s)) << i;
      EXPECT_TRUE(transport_valid(s, c.flow.protocol)) << i;
      Bytes body = payload_of(s, c.flow.protocol);
      // The last segment carries the remainder: 5537 - 4 * 1380 = 17 bytes.
      EXPECT_EQ(body.size(), last ? c.payload - c.gso_size * i : c.gso_size) << i;
      if (c.flow.version == 4) {
        EXPECT_EQ(get16(s, 2), s.size());
        EXPECT_EQ(get16(s, 4), static_cast<std::uint16_t>(65530 + i)) << "identification counts up, wrapping";
      } else {
        EXPECT_EQ(get16(s, 4), s.size() - 40);
      }
      // Everything before the payload is the super-packet's, apart from
      // the fields that differ per segment.
      EXPECT_TRUE(std::equal(s.begin() + 12, s.begin() + static_cast<long>(l4), super.begin() + 12) ||
                  c.flow.version == 6);
      if (c.flow.protocol == 6) {
        EXPECT_EQ(get32(s, l4 + 4), static_cast<std::uint32_t>(seq + c.gso_size * i));
        const std::uint8_t flags = s[l4 + 13];
        // PSH and FIN may appear only on the last segment, and CWR only on the first.
        EXPECT_EQ(flags & (kPsh | kFin), last ? c.flags & (kPsh | kFin) : 0) << i;
        EXPECT_EQ(flags & kCwr, i == 0 ? c.flags & kCwr : 0) << i;
        EXPECT_TRUE(
            std::equal(c.flow.tcp_options.begin(), c.flow.tcp_options.end(), s.begin() + static_cast<long>(l4) + 20));
      } else {
        // Each UDP segment gets its own length field.
        EXPECT_EQ(get16(s, l4 + 4), s.size() - l4);
      }
      joined.insert(joined.end(), body.begin(), body.end());
    }
    EXPECT_EQ(joined, payload_of(super, c.flow.protocol));
  }
}

// Payload sizes 1, 2 and 3 cover both the even and the odd trailing byte in the checksum, and 1371
// is a large odd size. The output must equal the same packet built with its full checksum.
TEST(Split, PlainPacketsPassThroughWithTheirChecksumFinished) {
  Flow udp;
  udp.protocol = 17;
  for (std::size_t size : {1u, 2u, 3u, 1371u}) {
    Bytes partial = packet(udp, size, 0, 0, 9, true);
    Bytes full = packet(udp, size, 0, 0, 9, false);
    VnetHeader h;
    h.flags = VnetHeader::kNeedsChecksum;
    // The checksum starts after the 20-byte IPv4 header, with the UDP checksum 6 bytes into it.
    h.csum_start = 20;
    h.csum_offset = 6;
    Split r = run_split(frame(h, partial));
    ASSERT_TRUE(r.count.has_value());
    ASSERT_EQ(r.packets.size(), 1u);
    EXPECT_EQ(r.packets[0], full) << size;
  }
  // Without the checksum flag nothing is touched.
  Bytes untouched = packet(Flow{}, 10, 5, kAck | kSyn, 1, true);
  Split r = run_split(frame(VnetHeader{}, untouched));
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0], untouched);
}

TEST(Split, MalformedFramesAreRefused) {
  Flow v4, v6;
  v6.version = 6;
  const Bytes good4 = packet(v4, 4000, 1, kAck, 1, true);
  const Bytes good6 = packet(v6, 4000, 1, kAck, 1, true);
  const VnetHeader h4 = gso_header(v4, good4, 1380);
  const VnetHeader h6 = gso_header(v6, good6, 1380);
  // Both helpers edit a copy, leaving h4, h6, good4 and good6 intact for the other cases.
  auto with = [](VnetHeader h, auto change) {
    change(h);
    return h;
  };
  auto edited = [](Bytes p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    std::string name;
    Bytes frame;
    SplitError error;
    std::size_t out = kSplitBufferSize;
  };
  // good4 is 4040 bytes, so a checksum at 4000 + 39 needs 4041 bytes. With 31-byte segments, 4000
  // bytes give 130 segments. The 4000-byte output cannot hold 3 segments of 1380 + 40 bytes (4260
  // in total). Byte 32 is the TCP data offset, and 0x40 means 16 bytes, less than a TCP header.
  const std::vector<Case> cases = {
      {"empty", {}, SplitError::ShortFrame},
      {"header only", Bytes(kVnetHeaderSize), SplitError::ShortFrame},
      {"ip fragmentation offload", frame(with(h4, [](auto& h) { h.gso_type = VnetHeader::kGsoUdp; }), good4),
       SplitError::UnknownGsoType},
      {"unknown type", frame(with(h4, [](auto& h) { h.gso_type = 2; }), good4), SplitError::UnknownGsoType},
      {"checksum past the end",
       frame(with(VnetHeader{}, [](auto& h) { h.flags = 1, h.csum_start = 4000, h.csum_offset = 39; }), good4),
       SplitError::BadChecksumSpan},
      {"checksum offset overflow",
       frame(with(VnetHeader{}, [](auto& h) { h.flags = 1, h.csum_start = 0xffff, h.csum_offset = 0xffff; }), good4),
       SplitError::BadChecksumSpan},
      {"tcp over ipv6 marked ipv4", frame(h4, good6), SplitError::ProtocolMismatch},
      {"tcp over ipv4 marked ipv6", frame(h6, good4), SplitError::ProtocolMismatch},
      {"udp segmentation of tcp", frame(with(h4, [](auto& h) { h.gso_type = VnetHeader::kGsoUdpL4; }), good4),
       SplitError::ProtocolMismatch},
      {"not ip", frame(h4, edited(good4, [](Bytes& p) { p[0] = 0x55; })), SplitError::ProtocolMismatch},
      {"ipv4 header length short", frame(h4, edited(good4, [](Bytes& p) { p[0] = 0x44; })), SplitError::NotAnIpPacket},
      {"ipv4 header past the end",
       frame(h4, edited(Bytes(good4.begin(), good4.begin() + 30),
                        [](Bytes& p) {
                          // A header length of 15 words is 60 bytes, past the 30 bytes left.
                          p[0] = 0x4f;
                          // The total length matches the cut, so only the header length is wrong.
                          put16(p, 2, 30);
                        })),
       SplitError::NotAnIpPacket},
      {"ipv4 total length", frame(h4, edited(good4, [](Bytes& p) { put16(p, 2, 100); })), SplitError::BadLengths},
      {"ipv4 fragment", frame(h4, edited(good4, [](Bytes& p) { p[6] = 0x20; })), SplitError::BadLengths},
      {"ipv6 payload length", frame(h6, edited(good6, [](Bytes& p) { put16(p, 4, 0xffff); })), SplitError::BadLengths},
      {"ipv6 extension header, no checksum start",
       frame(with(h6, [](auto& h) { h.flags = 0; }), edited(good6, [](Bytes& p) { p[6] = 0; })),
       SplitError::ProtocolMismatch},
      {"tcp data offset short", frame(h4, edited(good4, [](Bytes& p) { p[32] = 0x40; })), SplitError::BadLengths},
      {"tcp data offset past the end",
       frame(h4, edited(Bytes(good4.begin(), good4.begin() + 44),
                        [](Bytes& p) {
                          // The total length matches the 44 bytes kept, leaving 24 bytes of TCP
                          // header.
                          put16(p, 2, 44);
                          // A data offset of 15 words is 60 bytes, more than the 24 available.
                          p[32] = 0xf0;
                        })),
       SplitError::BadLengths},
      {"tcp header cut", frame(h4, edited(Bytes(good4.begin(), good4.begin() + 30), [](Bytes& p) { put16(p, 2, 30); })),
       SplitError::BadLengths},
      {"segment size zero", frame(with(h4, [](auto& h) { h.gso_size = 0; }), good4), SplitError::BadSegmentSize},
      {"segment larger than a packet", frame(with(h4, [](auto& h) { h.gso_size = 65535; }), good4),
       SplitError::BadSegmentSize},
      {"one byte segments", frame(with(h4, [](auto& h) { h.gso_size = 1; }), good4), SplitError::TooManySegments},
      {"just over the segment limit", frame(with(h4, [](auto& h) { h.gso_size = 31; }), good4),
       SplitError::TooManySegments},
      {"output too small", frame(h4, good4), SplitError::TooManySegments, 4000},
  };
  // Every case must fail, and with exactly the listed error.
  for (const Case& c : cases) {
    Split r = run_split(c.frame, c.out);
    ASSERT_FALSE(r.count.has_value()) << c.name;
    EXPECT_EQ(r.count.error(), c.error) << c.name << ": " << to_string(r.count.error());
  }
}

// ---- coalescing -----------------------------------------------------------------

struct Written {
  // The header as decoded back from the bytes the coalescer wrote.
  VnetHeader header;
  Bytes packet;
};

struct Capture {
  std::vector<Written> frames;
  Coalescer::Sink sink() {
    // Records a decoded header and a copy of the packet for each write, and returns true every
    // time.
    return [this](std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
      EXPECT_EQ(header.size(), kVnetHeaderSize);
      frames.push_back({VnetHeader::read(header.first<kVnetHeaderSize>()), Bytes(packet.begin(), packet.end())});
      return true;
    };
  }
};

// The segments the system hands the stack when it takes `w`.
std::vector<Bytes> resegment(const Written& w) {
  // Uses the test's own split path on each written frame, so a coalesced write must be one that
  // split() accepts.
  Split r = run_split(frame(w.header, w.packet));
  EXPECT_TRUE(r.count.has_value());
  return r.packets;
}

// Produces consecutive TCP or UDP packets: sequence numbers follow on, identifications count up
// from `id`, and each payload is seeded by its index. The last packet may be `last` bytes long
// and, for TCP, carries PSH.
std::vector<Bytes> segments(const Flow& f, std::size_t count, std::size_t size, std::uint32_t seq = 1000,
                            std::uint16_t id = 7, std::size_t last = 0) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    const bool is_last = i + 1 == count;
    const std::size_t n = is_last && last ? last : size;
    out.push_back(packet(f, n, seq, is_last && f.protocol == 6 ? kAck | kPsh : kAck, static_cast<std::uint16_t>(id + i),
                         false, static_cast<std::uint8_t>(i)));
    // The next sequence number starts right after this packet's payload.
    seq += static_cast<std::uint32_t>(n);
  }
  return out;
}

TEST(Coalesce, ARunOfOneFlowIsOneWriteThatSplitsBackExactly) {
  Flow v4, v6, ts, udp4, udp6;
  v6.version = 6;
  ts.tcp_options = kTimestamps;
  udp4.protocol = 17;
  udp6 = udp4;
  udp6.version = 6;
  struct Case {
    std::string name;
    std::vector<Bytes> run;
    std::uint8_t gso;
  };
  // "ipv4, last short" starts identification at 65533, so it wraps within seven segments.
  // "sequence wraps" starts 256 bytes below 2^32.
  const std::vector<Case> cases = {
      {"ipv4", segments(v4, 10, 1380), VnetHeader::kGsoTcpV4},
      {"ipv4, last short", segments(v4, 7, 1380, 1000, 65533, 99), VnetHeader::kGsoTcpV4},
      {"ipv6 with timestamps",
       segments(
           [&] {
             Flow f = v6;
             f.tcp_options = kTimestamps;
             return f;
           }(),
           12, 1348),
       VnetHeader::kGsoTcpV6},
      {"ipv4 timestamps, sequence wraps", segments(ts, 40, 1368, 0xffffff00), VnetHeader::kGsoTcpV4},
      {"udp over ipv4", segments(udp4, 9, 1392, 0, 7, 3), VnetHeader::kGsoUdpL4},
      {"udp over ipv6", segments(udp6, 4, 1372), VnetHeader::kGsoUdpL4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    // Coalescing is enabled for UDP here; the UDP test below shows that without it, UDP packets
    // leave one by one.
    Coalescer coalescer(capture.sink(), true);
    for (const Bytes& p : c.run) EXPECT_TRUE(coalescer.add(p));
    EXPECT_TRUE(capture.frames.empty()) << "nothing leaves before the flush";
    coalescer.flush();
    ASSERT_EQ(capture.frames.size(), 1u);
    const Written& w = capture.frames[0];
    EXPECT_EQ(w.header.gso_type, c.gso);
    EXPECT_EQ(w.header.flags, VnetHeader::kNeedsChecksum);
    // gso_size must equal the first packet's payload size. The protocol byte sits at offset 9 for
    // IPv4 and offset 6 for IPv6.
    EXPECT_EQ(w.header.gso_size, payload_of(c.run[0], c.run[0][c.run[0][0] >> 4 == 4 ? 9 : 6]).size());
    // Resegmenting must give back the original packets byte for byte, including checksums and
    // identifications.
    EXPECT_EQ(resegment(w), c.run);
    coalescer.flush();
    EXPECT_EQ(capture.frames.size(), 1u) << "a second flush writes nothing";
  }
}

TEST(Coalesce, FlowsInterleavedStayApartAndInOrder) {
  // Flows differ by IP version, source port or protocol; each must come back as its own run,
  // whatever order the writes are in.
  Flow a, b, c, u;
  b.version = 6;
  c.sport = 40001;  // same addresses as a, another port
  u.protocol = 17;
  auto ra = segments(a, 6, 1380, 1), rb = segments(b, 6, 1360, 50), rc = segments(c, 6, 1380, 900),
       ru = segments(u, 6, 1392);
  Capture capture;
  Coalescer coalescer(capture.sink(), true);
  for (std::size_t i = 0; i < 6; ++i) {
    // One packet of each flow per round, so the flows' packets alternate.
    for (auto* run : {&ra, &rb, &rc, &ru}) coalescer.add((*run)[i]);
  }
  coalescer.flush();
  ASSERT_EQ(capture.frames.size(), 4u);
  std::vector<std::vector<Bytes>> got;
  for (const Written& w : capture.frames) got.push_back(resegment(w));
  for (auto* run : {&ra, &rb, &rc, &ru}) EXPECT_NE(std::find(got.begin(), got.end(), *run), got.end());
}

// Each extra packet that cannot join first sends out the open run and then goes out alone, making
// two writes; only the true next segment joins, making one.
TEST(Coalesce, PacketsThatCannotJoinLeaveAloneAndInFlowOrder) {
  Flow f, other;
  other.src = 9;
  auto run = segments(f, 3, 1380, 1000);
  // segments() pushes its last packet, which would close the run, so the third packet is rebuilt
  // without PSH.
  run[2] = packet(f, 1380, 1000 + 2 * 1380, kAck, 9);  // no push: the run stays open
  const std::uint32_t next = 1000 + 3 * 1380;
  auto bad_checksum = packet(f, 1380, next, kAck, 10);
  // Flipping the last payload bit breaks the checksum.
  bad_checksum.back() ^= 1;
  struct Case {
    std::string name;
    Bytes extra;
    std::size_t frames;  // after the three that form a run
  };
  Flow icmp_flow;
  Bytes icmp = packet(icmp_flow, 56, 0, 0, 10);
  // Setting the protocol byte to 1 (ICMP) gives a packet that belongs to no flow.
  icmp[9] = 1;
  const std::vector<Case> cases = {
      {"fin", packet(f, 0, next, kAck | kFin, 10), 2},
      {"fin with data", packet(f, 100, next, kAck | kFin, 10), 2},
      {"syn", packet(f, 0, next, kSyn, 10), 2},
      {"pure ack", packet(f, 0, next, kAck, 10), 2},
      {"a gap", packet(f, 1380, next + 1, kAck, 10), 2},
      {"an older segment", packet(f, 1380, 1000, kAck, 10), 2},
      {"bad checksum", bad_checksum, 2},
      {"longer than the run's segments", packet(f, 1400, next, kAck, 10), 2},
      {"identification out of step", packet(f, 1380, next, kAck, 77), 2},
      {"another flow", packet(other, 1380, next, kAck, 10), 2},
      {"icmp", icmp, 2},
      {"the next segment", packet(f, 1380, next, kAck, 10), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    Coalescer coalescer(capture.sink(), true);
    for (const Bytes& p : run) coalescer.add(p);
    coalescer.add(c.extra);
    coalescer.flush();
    ASSERT_EQ(capture.frames.size(), c.frames);
    if (c.frames == 1) {
      auto all = run;
      all.push_back(c.extra);
      EXPECT_EQ(resegment(capture.frames[0]), all);
      continue;
    }
    // The run first, then the packet, untouched; only a packet of no flow
    // (ICMP) goes out at once.
    const bool alone_first = c.name == "icmp";
    const Written& alone = capture.frames[alone_first ? 0 : 1];
    const Written& joined = capture.frames[alone_first ? 1 : 0];
    // A packet that goes alone is written with an all-zero header and left unchanged.
    EXPECT_EQ(alone.header, VnetHeader{});
    EXPECT_EQ(alone.packet, c.extra);
    EXPECT_EQ(resegment(joined), run);
  }
}

TEST(Coalesce, AShortSegmentOrAPushEndsTheRun) {
  Flow f;
  // The first run ends with a 500-byte packet carrying PSH; the second starts at 1000 + 2760 + 500
  // = 4260 with identifications from 4.
  auto first = segments(f, 3, 1380, 1000, 1, 500);  // ends short and pushed
  auto second = segments(f, 3, 1380, 1000 + 2 * 1380 + 500, 4);
  Capture capture;
  Coalescer coalescer(capture.sink(), false);
  for (const Bytes& p : first) coalescer.add(p);
  for (const Bytes& p : second) coalescer.add(p);
  coalescer.flush();
  ASSERT_EQ(capture.frames.size(), 2u);
  EXPECT_EQ(resegment(capture.frames[0]), first);
  EXPECT_EQ(resegment(capture.frames[1]), second);
}

TEST(Coalesce, UdpOnlyWhereTheSystemTakesIt) {
  Flow u;
  u.protocol = 17;
  auto run = segments(u, 4, 1392);
  Capture capture;
  Coalescer coalescer(capture.sink(), false);
  for (const Bytes& p : run) coalescer.add(p);
  coalescer.flush();
  // Without UDP coalescing, each packet is one write with an all-zero header.
  ASSERT_EQ(capture.frames.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(capture.frames[i].header, VnetHeader{});
    EXPECT_EQ(capture.frames[i].packet, run[i]);
  }
}

TEST(Coalesce, ManyFlowsAtOnceAndRunsUpToTheLargestPacket) {
  Capture capture;
  Coalescer coalescer(capture.sink(), true);
  // Twelve flows for eight places: the oldest runs go out early, nothing is lost.
  std::vector<std::vector<Bytes>> runs;
  for (std::uint8_t i = 0; i < 12; ++i) {
    Flow f;
    f.src = static_cast<std::uint8_t>(10 + i);
    runs.push_back(segments(f, 2, 1000, 1));
  }
  // All twelve flows get their first packet before any gets its second, so every place is taken
  // when the overflow starts.
  for (std::size_t k = 0; k < 2; ++k) {
    for (auto& r : runs) coalescer.add(r[k]);
  }
  // 60 segments of 1380 bytes: 47 fit under 65535 bytes, the rest start another.
  Flow big;
  big.src = 99;
  auto long_run = segments(big, 60, 1380, 5);
  for (const Bytes& p : long_run) coalescer.add(p);
  coalescer.flush();
  std::size_t total = 0;
  std::vector<Bytes> big_out;
  for (const Written& w : capture.frames) {
    EXPECT_LE(w.packet.size(), 65535u);
    auto parts = resegment(w);
    total += parts.size();
    // Byte 15 is the last byte of the IPv4 source address, which picks out the frames of the flow
    // with src 99.
    if (w.packet[15] == 99) big_out.insert(big_out.end(), parts.begin(), parts.end());
  }
  // 24 packets from the small flows plus 60 from the long run: nothing is lost or duplicated.
  EXPECT_EQ(total, 12 * 2 + 60u);
  EXPECT_EQ(big_out, long_run);
}

TEST(Coalesce, OversizedOrEmptyPacketsAreDropped) {
  Capture capture;
  Coalescer coalescer(capture.sink(), true);
  // An empty packet and one over 65535 bytes are refused. A single unparseable byte is accepted
  // and written out unchanged, making the one frame.
  EXPECT_FALSE(coalescer.add({}));
  EXPECT_FALSE(coalescer.add(Bytes(65536, 0x45)));
  EXPECT_TRUE(coalescer.add(Bytes{0x45}));  // not parseable: goes out as it is
  coalescer.flush();
  EXPECT_EQ(capture.frames.size(), 1u);
}

}  // namespace
