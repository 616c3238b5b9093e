// One UDP socket connected to the exit node, as the tunnel and the handshake
// probe use it: bound to the unspecified address and a local port, connected
// to one remote address (so datagrams from anyone else never arrive), with a
// receive time-out. Calls never allocate on the packet path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vpn/config.hpp"

namespace vpn::embedded {

class UdpSocket {
 public:
  // Which step of `open` failed, with the operating system's text.
  struct OpenError {
    enum class Step : std::uint8_t { Bind, Connect, Timeout };
    Step step;
    std::string text;
  };

  // Binds to the unspecified address of the remote's family and `local_port`
  // (0: any free port), connects to `remote` and sets the receive time-out.
  static std::expected<UdpSocket, OpenError> open(const SocketAddress& remote, std::uint16_t local_port,
                                                  std::chrono::milliseconds receive_timeout);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Asks for kernel buffers of `bytes`; the error text when the system
  // refused or granted less.
  std::expected<void, std::string> set_receive_buffer(int bytes);
  std::expected<void, std::string> set_send_buffer(int bytes);

  // Changes the receive time-out (at least one microsecond); the system's
  // error number on failure.
  std::expected<void, int> set_receive_timeout(std::chrono::microseconds timeout) const;

  // One datagram into `into`: its size, or the system's error number (the
  // time-out included). A datagram larger than `into` is cut short.
  std::expected<std::size_t, int> receive(std::span<std::uint8_t> into) const;
  // One datagram; the system's error number on failure.
  std::expected<void, int> send(std::span<const std::uint8_t> datagram) const;

  // One datagram's bytes for the batch calls.
  struct Datagram {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // After receive_batch: when the system coalesced several datagrams of
    // one sender into this slot, the size of each (the last may be
    // shorter); 0 for a single datagram.
    std::size_t segment = 0;
  };
  static constexpr std::size_t kMaxBatch = 64;

  // Lets the system hand over a run of datagrams from the peer in one piece
  // (UDP GRO); only receive_batch reports where to cut it.
  void accept_coalesced();

  // Up to kMaxBatch datagrams in one call: waits (up to the time-out) only
  // for the first, then takes what is already queued. On entry each slot
  // gives a buffer and its capacity; on return the first n slots hold the
  // sizes received. n, or the system's error number.
  std::expected<std::size_t, int> receive_batch(std::span<Datagram> slots) const;
  // Sends the datagrams in order; one the system refuses is skipped. Runs
  // of equal-sized datagrams go down the stack as one where the system can
  // segment them (UDP GSO).
  void send_batch(std::span<const Datagram> datagrams) const;

  // Makes blocked and later receives return at once (the socket still sends).
  void stop_receiving() const;

  std::uint16_t local_port() const;

  // The text of a system error number.
  static std::string error_text(int error);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  mutable std::atomic<bool> segmentation_{true};  // cleared when the system refuses it
};

}  // namespace vpn::embedded
