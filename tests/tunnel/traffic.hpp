// Traffic through a tunnel between two test namespaces: a verified TCP
// transfer and a raw capture of the wire between the namespaces.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"

namespace qvtest {

// Each byte depends on its stream offset, so shifted, dropped or repeated data shows up; for
// example, offset 0 gives 0, offset 1 gives 31 and offset 256 gives 1.
inline std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i >> 8) ^ (i * 31)); }

inline sockaddr_in inet(const char* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// An IPv4 or IPv6 address (the latter has a colon) with a port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A colon in the text selects IPv6; otherwise the address is parsed as IPv4 through inet.
inline SocketAddress socket_address(const char* address, std::uint16_t port) {
  SocketAddress a;
  if (std::strchr(address, ':')) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &v6->sin6_addr);
    a.length = sizeof(sockaddr_in6);
  } else {
    auto v4 = inet(address, port);
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
  }
  return a;
}

inline void set_timeouts(int fd, std::chrono::milliseconds t) {
  // The milliseconds are split into seconds and microseconds; 2500 ms gives {2, 500000}.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends `bytes` of a known pattern over one TCP connection from namespace
// `from` to `to_address` in namespace `to`, at most `rate` bytes per second
// when rate > 0, and checks every byte on arrival. A tunnel that stalls for
// longer than `stall` fails the transfer.
inline std::expected<void, std::string> tcp_transfer(const Netns& from, const Netns& to, const char* to_address,
                                                     std::size_t bytes, std::size_t rate = 0,
                                                     std::chrono::milliseconds stall = std::chrono::seconds(10)) {
  // Port 0 lets the kernel choose; getsockname later writes the chosen port back into addr, which
  // the client then connects to.
  SocketAddress addr = socket_address(to_address, 0);
  int server = to.socket(addr.family(), SOCK_STREAM);
  if (server < 0) return std::unexpected(std::string("server socket failed"));
  if (::bind(server, addr.get(), addr.length) != 0 || ::listen(server, 1) != 0) {
    ::close(server);
    return std::unexpected("bind/listen on " + std::string(to_address) + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof addr.storage;
  ::getsockname(server, addr.get(), &len);
  // The stall timeout on the listening socket also bounds how long accept can wait.
  set_timeouts(server, stall);

  std::string receive_error;
  std::size_t received = 0;
  // The receiver checks each byte against the pattern at its offset from the running total and
  // stops cleanly at end of stream (recv returns 0).
  std::thread receiver([&] {
    int conn = ::accept(server, nullptr, nullptr);
    if (conn < 0) {
      receive_error = std::string("accept: ") + std::strerror(errno);
      return;
    }
    set_timeouts(conn, stall);
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n == 0) break;
      if (n < 0) {
        receive_error = "receive after " + std::to_string(received) + " bytes: " + std::strerror(errno);
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[static_cast<std::size_t>(i)] != pattern_byte(received + static_cast<std::size_t>(i))) {
          receive_error = "corrupt byte at " + std::to_string(received + static_cast<std::size_t>(i));
          ::close(conn);
          return;
        }
      }
      received += static_cast<std::size_t>(n);
    }
    ::close(conn);
  });

  std::string send_error;
  int client = from.socket(addr.family(), SOCK_STREAM);
  set_timeouts(client, stall);
  if (client < 0 || ::connect(client, addr.get(), addr.length) != 0) {
    send_error = std::string("connect: ") + std::strerror(errno);
    ::shutdown(server, SHUT_RDWR);  // wakes accept
  } else {
    std::vector<std::uint8_t> chunk(1 << 16);
    auto t0 = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (sent < bytes && send_error.empty()) {
      std::size_t n = std::min(chunk.size(), bytes - sent);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i);
      std::size_t off = 0;
      while (off < n) {
        // MSG_NOSIGNAL turns a peer reset into an error return instead of SIGPIPE; partial writes
        // are resumed from `off`.
        ssize_t w = ::send(client, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) {
          send_error = "send after " + std::to_string(sent + off) + " bytes: " + std::strerror(errno);
          break;
        }
        off += static_cast<std::size_t>(w);
      }
      sent += off;
      if (rate > 0) {
        // Pacing sleeps until the time at which `sent` bytes fit the rate; at 1,000,000 B/s after
        // 65536 bytes, that is t0 plus 65536 µs.
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(sent * 1000000 / rate));
      }
    }
    ::shutdown(client, SHUT_WR);
  }
  receiver.join();
  if (client >= 0) ::close(client);
  ::close(server);
  // A send error is reported before a receive error; a short count is reported only when both
  // succeeded.
  if (!send_error.empty()) return std::unexpected(send_error);
  if (!receive_error.empty()) return std::unexpected(receive_error);
  if (received != bytes) {
    return std::unexpected("received " + std::to_string(received) + " of " + std::to_string(bytes) + " bytes");
  }
  return {};
}

// One UDP datagram between the namespaces, as seen on the veth.
struct WireDatagram {
  std::vector<std::uint8_t> frame;  // the whole Ethernet frame
  bool outgoing = false;
  // Taken from IP header bytes 12 to 15.
  std::uint32_t src = 0;  // host order
  // Offset in `frame` just past the Ethernet, IP and UDP headers.
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  // The first payload byte, or 0 when the payload is empty.
  std::uint8_t message_type() const { return payload_size ? frame[payload_offset] : 0; }
};

// Captures UDP datagrams on one interface inside a namespace; keeps those
// the filter wants and can put a captured frame back on the wire.
class WireCapture {
 public:
  using Filter = std::function<bool(const WireDatagram&)>;

  // Any failed setup step returns early with ok_ false and no thread started, so callers must
  // check ok().
  WireCapture(const Netns& ns, const char* ifname, Filter keep) : keep_(std::move(keep)) {
    fd_ = ns.socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    ifreq req{};
    std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
    if (::ioctl(fd_, SIOCGIFINDEX, &req) != 0) return;
    ifindex_ = req.ifr_ifindex;
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = ifindex_;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return;
    // The 100 ms receive timeout lets loop wake regularly to notice done_.
    set_timeouts(fd_, std::chrono::milliseconds(100));
    ok_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~WireCapture() {
    // Setting done_ lets the capture thread exit within one receive timeout, before the socket is
    // closed.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }

  // A copy is taken under the lock, so callers can read it while capture continues.
  std::vector<WireDatagram> kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }

  bool resend(const WireDatagram& d) {
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_ifindex = ifindex_;
    ll.sll_halen = ETH_ALEN;
    // The link-layer destination is the frame's first 6 bytes, its Ethernet destination MAC.
    std::memcpy(ll.sll_addr, d.frame.data(), ETH_ALEN);
    return ::sendto(fd_, d.frame.data(), d.frame.size(), 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll) ==
           static_cast<ssize_t>(d.frame.size());
  }

 private:
  void loop() {
    std::vector<std::uint8_t> buf(65536);
    while (!done_) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // 42 bytes is the minimum: 14 Ethernet, 20 IPv4 and 8 UDP.
      if (n < 14 + 20 + 8) continue;
      const std::uint8_t* f = buf.data();
      // Only EtherType 0x0800 (IPv4) passes; untagged frames are assumed.
      if (f[12] != 0x08 || f[13] != 0x00) continue;  // IPv4 only
      const std::uint8_t* ip = f + 14;
      std::size_t ihl = (ip[0] & 0x0f) * 4u;
      // Protocol 17 (UDP) is required, and the frame must hold the full IP header, options
      // included, plus the UDP header.
      if (ip[9] != 17 || static_cast<std::size_t>(n) < 14 + ihl + 8) continue;
      WireDatagram d;
      // PACKET_OUTGOING marks frames this host sent out on the interface, as opposed to ones it
      // received.
      d.outgoing = from.sll_pkttype == PACKET_OUTGOING;
      d.src = (std::uint32_t{ip[12]} << 24) | (std::uint32_t{ip[13]} << 16) | (std::uint32_t{ip[14]} << 8) | ip[15];
      d.payload_offset = 14 + ihl + 8;
      // The payload size comes from the captured frame length, not the UDP length field.
      d.payload_size = static_cast<std::size_t>(n) - d.payload_offset;
      d.frame.assign(buf.begin(), buf.begin() + n);
      // The filter sees a fully filled datagram; only kept ones take the lock.
      if (!keep_(d)) continue;
      std::lock_guard lock(mutex_);
      kept_.push_back(std::move(d));
    }
  }

  int fd_ = -1;
  int ifindex_ = 0;
  bool ok_ = false;
  Filter keep_;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<WireDatagram> kept_;
};

}  // namespace qvtest
