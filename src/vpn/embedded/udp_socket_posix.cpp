/*
 * One connected UDP descriptor: open builds the peer and wildcard local addresses, binds, connects
 * and sets the time-out, closing the socket on any failure. Single datagrams go through recv and
 * send, runs of them through recvmmsg and sendmmsg, with headers, vectors and control buffers on
 * each call's stack. The segmentation_ flag is shared by every send_batch call on the object; once
 * the kernel refuses a segmented send it stays cleared and later batches send one datagram per
 * message. receive_batch reports coalesced slots only after accept_coalesced.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "vpn/embedded/udp_socket.hpp"

namespace vpn::embedded {
namespace {

// Zeroing first leaves unused fields such as sin6_flowinfo at 0; the returned length tells bind or
// connect which structure is filled. The IPv6 scope id carries the interface of a link-local
// address.
socklen_t to_sockaddr(const SocketAddress& remote, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (remote.address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(remote.port);
    auto bytes = remote.address.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(remote.port);
  auto v6 = remote.address.to_v6();
  auto bytes = v6.to_bytes();
  std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
  sin6->sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

// Linux may grant less than asked (capped by net.core.[rw]mem_max) without an
// error; a privileged process can go past the cap with the FORCE option.
std::expected<void, std::string> set_buffer(int fd, int option, int force_option, int bytes) {
  int err = 0;
  if (::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) != 0) err = errno;
  int granted = 0;
  socklen_t len = sizeof granted;
  // The kernel reports twice the size it was asked for (bookkeeping overhead).
  if (err == 0 && ::getsockopt(fd, SOL_SOCKET, option, &granted, &len) == 0 && granted / 2 >= bytes) {
    return {};
  }
  if (::setsockopt(fd, SOL_SOCKET, force_option, &bytes, sizeof bytes) == 0) return {};
  // A failure of the first setsockopt is reported over FORCE's; when it succeeded but granted too
  // little, FORCE's error is reported.
  if (err == 0) err = errno;
  return std::unexpected(UdpSocket::error_text(err));
}

}  // namespace

std::expected<UdpSocket, UdpSocket::OpenError> UdpSocket::open(const SocketAddress& remote,
                                                               std::uint16_t local_port,
                                                               std::chrono::milliseconds receive_timeout) {
  using Step = OpenError::Step;
  sockaddr_storage peer;
  socklen_t peer_len = to_sockaddr(remote, peer);
  int family = peer.ss_family;

  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  // Reported as the bind step, since no separate step exists for creating the socket.
  if (fd < 0) return std::unexpected(OpenError{Step::Bind, error_text(errno)});
  // Owning the descriptor from here means each early return below closes it through the
  // destructor.
  UdpSocket socket(fd);

  sockaddr_storage local{};
  socklen_t local_len;
  // The local address always takes the peer's family, so the socket matches the address it
  // connects to.
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&local);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(local_port);
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    local_len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&local);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(local_port);
    sin6->sin6_addr = in6addr_any;
    local_len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_len) != 0) {
    return std::unexpected(OpenError{Step::Bind, error_text(errno)});
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), peer_len) != 0) {
    return std::unexpected(OpenError{Step::Connect, error_text(errno)});
  }
  if (auto set = socket.set_receive_timeout(receive_timeout); !set) {
    return std::unexpected(OpenError{Step::Timeout, error_text(set.error())});
  }
  return socket;
}

std::expected<void, int> UdpSocket::set_receive_timeout(std::chrono::microseconds timeout) const {
  // Zero would mean "wait for ever".
  const auto usec = std::max<std::chrono::microseconds::rep>(timeout.count(), 1);
  timeval tv{};
  // For example, 1,500,000 microseconds gives 1 second and 500,000 microseconds.
  tv.tv_sec = static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno);
  return {};
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), segmentation_(other.segmentation_.load()) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    segmentation_.store(other.segmentation_.load());
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UdpSocket::set_receive_buffer(int bytes) {
  return set_buffer(fd_, SO_RCVBUF, SO_RCVBUFFORCE, bytes);
}

std::expected<void, std::string> UdpSocket::set_send_buffer(int bytes) {
  return set_buffer(fd_, SO_SNDBUF, SO_SNDBUFFORCE, bytes);
}

std::expected<std::size_t, int> UdpSocket::receive(std::span<std::uint8_t> into) const {
  // On the connected socket recv sees only the peer's datagrams; the part beyond `into` is lost. A
  // time-out comes back as EAGAIN or EWOULDBLOCK.
  ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

std::expected<void, int> UdpSocket::send(std::span<const std::uint8_t> datagram) const {
  for (;;) {
    // MSG_NOSIGNAL turns a would-be SIGPIPE into an error number; only EINTR is retried.
    if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void UdpSocket::accept_coalesced() {
  // The result is ignored: where UDP GRO is missing, datagrams keep arriving one per slot.
  int on = 1;
  (void)::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on);
}

std::expected<std::size_t, int> UdpSocket::receive_batch(std::span<Datagram> slots) const {
  std::size_t count = std::min(slots.size(), kMaxBatch);
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  // One control buffer per slot, sized for the int the kernel attaches with UDP_GRO.
  alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(int))];
  for (std::size_t i = 0; i < count; ++i) {
    // On entry `size` is the slot's capacity; below it is overwritten with what arrived.
    vectors[i] = {slots[i].data, slots[i].size};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    messages[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  // MSG_WAITFORONE blocks, under the receive time-out, for the first datagram only, then takes
  // only what is already queued.
  int n = ::recvmmsg(fd_, messages, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
  if (n < 0) return std::unexpected(errno);
  for (int i = 0; i < n; ++i) {
    Datagram& slot = slots[static_cast<std::size_t>(i)];
    slot.size = messages[i].msg_len;
    slot.segment = 0;
    msghdr& header = messages[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int segment = 0;
        std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
        // Three coalesced 1400-byte datagrams give size 4200 and segment 1400; a single datagram's
        // segment is not below its size, so segment stays 0.
        if (segment > 0 && static_cast<std::size_t>(segment) < slot.size) slot.segment = static_cast<std::size_t>(segment);
      }
    }
  }
  return static_cast<std::size_t>(n);
}

void UdpSocket::send_batch(std::span<const Datagram> datagrams) const {
  // The system segments at most 64 datagrams, of at most 64 KiB together.
  constexpr std::size_t kMaxSegments = 64;
  constexpr std::size_t kMaxSegmentedBytes = 65000;
  std::size_t next = 0;
  while (next < datagrams.size()) {
    // Read on each pass so a flag cleared after a refused send applies to the retry.
    bool segment = segmentation_.load(std::memory_order_relaxed);
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    alignas(cmsghdr) char control[kMaxBatch][CMSG_SPACE(sizeof(std::uint16_t))];
    std::size_t first[kMaxBatch];  // the first datagram of each message
    std::size_t message_count = 0;
    std::size_t vector_count = 0;
    std::size_t i = next;
    // Each message holds one run; building stops when either the message or the vector array is
    // full.
    while (i < datagrams.size() && message_count < kMaxBatch && vector_count < kMaxBatch) {
      // A run of equal sizes; the run's last datagram may be shorter.
      std::size_t size = datagrams[i].size;
      std::size_t run = 1;
      std::size_t total = size;
      if (segment) {
        // Trace with sizes 1400, 1400, 1400, 900, 1400: the run takes the three 1400s, then the
        // shorter 900 and stops, four datagrams and 5100 bytes in one message; the last 1400
        // starts a new run. A zero size never grows a run.
        while (i + run < datagrams.size() && run < kMaxSegments && vector_count + run < kMaxBatch &&
               datagrams[i + run].size <= size && total + datagrams[i + run].size <= kMaxSegmentedBytes &&
               size > 0) {
          total += datagrams[i + run].size;
          bool shorter = datagrams[i + run].size < size;
          ++run;
          if (shorter) break;
        }
      }
      mmsghdr& m = messages[message_count];
      m = {};
      m.msg_hdr.msg_iov = &vectors[vector_count];
      m.msg_hdr.msg_iovlen = run;
      for (std::size_t k = 0; k < run; ++k) vectors[vector_count + k] = {datagrams[i + k].data, datagrams[i + k].size};
      // Only a message of several datagrams carries the UDP_SEGMENT size; a single one has no
      // control data, so its msg_controllen stays 0.
      if (run > 1) {
        m.msg_hdr.msg_control = control[message_count];
        m.msg_hdr.msg_controllen = sizeof control[message_count];
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto segment_size = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
      }
      first[message_count] = i;
      ++message_count;
      vector_count += run;
      i += run;
    }
    int n = ::sendmmsg(fd_, messages, static_cast<unsigned>(message_count), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The first message is checked because sendmmsg returns an error only when no message was
      // sent. The retry rebuilds the same range from `next` without segmentation.
      if (messages[0].msg_hdr.msg_controllen != 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        // This path cannot segment: send datagram by datagram from now on.
        segmentation_.store(false, std::memory_order_relaxed);
        continue;
      }
      // Skip the message that failed; WireGuard recovers lost datagrams.
      next = message_count > 1 ? first[1] : i;
      continue;
    }
    // A partial send resumes at the first unsent message.
    next = static_cast<std::size_t>(n) < message_count ? first[n] : i;
  }
}

void UdpSocket::stop_receiving() const { ::shutdown(fd_, SHUT_RD); }

std::uint16_t UdpSocket::local_port() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // 0 when the local address cannot be read.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
}

std::string UdpSocket::error_text(int error) { return std::system_category().message(error); }

}  // namespace vpn::embedded
