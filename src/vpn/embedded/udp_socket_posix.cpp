#include <arpa/inet.h>
#include <netinet/in.h>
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
  if (fd < 0) return std::unexpected(OpenError{Step::Bind, error_text(errno)});
  UdpSocket socket(fd);

  sockaddr_storage local{};
  socklen_t local_len;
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
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(usec / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(OpenError{Step::Timeout, error_text(errno)});
  }
  return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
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
  ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

std::expected<void, int> UdpSocket::send(std::span<const std::uint8_t> datagram) const {
  for (;;) {
    if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<std::size_t, int> UdpSocket::receive_batch(std::span<Datagram> slots) const {
  std::size_t count = std::min(slots.size(), kMaxBatch);
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i] = {slots[i].data, slots[i].size};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n = ::recvmmsg(fd_, messages, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
  if (n < 0) return std::unexpected(errno);
  for (int i = 0; i < n; ++i) slots[static_cast<std::size_t>(i)].size = messages[i].msg_len;
  return static_cast<std::size_t>(n);
}

void UdpSocket::send_batch(std::span<const Datagram> datagrams) const {
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    std::size_t count = std::min(datagrams.size() - sent, kMaxBatch);
    mmsghdr messages[kMaxBatch];
    iovec vectors[kMaxBatch];
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {datagrams[sent + i].data, datagrams[sent + i].size};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd_, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Skip the datagram that failed; WireGuard recovers lost ones.
      ++sent;
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void UdpSocket::stop_receiving() const { ::shutdown(fd_, SHUT_RD); }

std::uint16_t UdpSocket::local_port() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
}

std::string UdpSocket::error_text(int error) { return std::system_category().message(error); }

}  // namespace vpn::embedded
