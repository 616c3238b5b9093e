// The adapter on Linux: a TUN interface from /dev/net/tun. A blocked receive
// waits in poll() on the device and an eventfd, so shutdown wakes it without
// depending on close() semantics.
//
// With offloads (the default) the device carries a virtio-net header before
// each packet and takes checksum and TCP/UDP segmentation offload: one read
// brings up to 64 KiB of one flow, which receive() hands out again as
// MTU-sized packets (offload.hpp), and send() coalesces consecutive segments
// of a flow into one write at flush(). A kernel that refuses the offloads
// gets the plain device, one packet per read and write.
#include "vpn/embedded/adapter.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "infra/log.hpp"
#include "vpn/embedded/offload.hpp"

// UDP segmentation offload, Linux 6.2 and later.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

namespace vpn::embedded {
namespace {

constexpr infra::log::Target kLog{"tollgate::vpn::embedded::adapter"};

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr std::size_t kPacketBuffer = 65536;
constexpr std::size_t kFrameBuffer = offload::kVnetHeaderSize + kPacketBuffer;

constexpr unsigned kTcpOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
constexpr unsigned kUdpOffloads = TUN_F_USO4 | TUN_F_USO6;

std::string os_error(int err) { return std::system_category().message(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class TunAdapter final : public Adapter {
 public:
  // `offloads`: the device was opened with the virtio-net header and took
  // TCP segmentation offload; `udp`: UDP segmentation offload too.
  TunAdapter(Fd tun, Fd wake, std::string name, bool offloads, bool udp)
      : tun_(std::move(tun)),
        wake_(std::move(wake)),
        name_(std::move(name)),
        offloads_(offloads),
        buffer_(offloads ? kFrameBuffer : kPacketBuffer) {
    if (offloads_) {
      segments_buffer_.resize(offload::kSplitBufferSize);
      coalescer_.emplace([this](std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
        return write_frame(header, packet);
      }, udp);
    }
  }

  std::optional<std::span<const std::uint8_t>> receive() override {
    for (;;) {
      if (shut_.load(std::memory_order_acquire)) return std::nullopt;
      if (auto next = pending()) return next;
      ssize_t n = ::read(tun_.get(), buffer_.data(), buffer_.size());
      if (n > 0) {
        if (auto packet = accept(static_cast<std::size_t>(n))) return packet;
        continue;
      }
      if (n == 0) continue;  // an empty frame carries nothing
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
      pollfd fds[2] = {{tun_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (r > 0 && (fds[1].revents & POLLIN)) return std::nullopt;
      if (r > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return std::nullopt;
    }
  }

  std::optional<std::span<const std::uint8_t>> try_receive() override {
    if (shut_.load(std::memory_order_acquire)) return std::nullopt;
    if (auto next = pending()) return next;
    for (;;) {
      ssize_t n = ::read(tun_.get(), buffer_.data(), buffer_.size());
      if (n > 0) {
        if (auto packet = accept(static_cast<std::size_t>(n))) return packet;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }

  bool send(std::span<const std::uint8_t> packet) override {
    if (coalescer_ && joining_) return coalescer_->add(packet);
    if (offloads_) {
      static constexpr std::array<std::uint8_t, offload::kVnetHeaderSize> kPlain{};
      return write_frame(kPlain, packet);
    }
    return write_frame({}, packet);
  }

  void flush() override {
    if (coalescer_) coalescer_->flush();
  }

  void shutdown() override {
    shut_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    // A full counter still leaves the eventfd readable, so a failed write
    // cannot lose the wake-up.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  const std::string& name() const override { return name_; }

 private:
  // The next segment of the last frame read, if any is left.
  std::optional<std::span<const std::uint8_t>> pending() {
    if (next_segment_ >= segment_count_) return std::nullopt;
    return segments_[next_segment_++];
  }

  // The first packet of `n` bytes just read; nullopt when the frame was
  // dropped.
  std::optional<std::span<const std::uint8_t>> accept(std::size_t n) {
    if (!offloads_) return std::span<const std::uint8_t>(buffer_.data(), n);
    auto count = offload::split(std::span(buffer_.data(), n), segments_buffer_, segments_);
    if (!count) {
      if (kLog.enabled(infra::log::Level::Debug)) {
        kLog.debug(std::string("outbound frame dropped: ") + std::string(offload::to_string(count.error())),
                   {{"bytes", std::to_string(n)}});
      }
      return std::nullopt;
    }
    segment_count_ = *count;
    next_segment_ = 1;
    return segments_[0];
  }

  bool write_frame(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
    iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    const std::size_t total = header.size() + packet.size();
    for (;;) {
      ssize_t n = header.empty() ? ::write(tun_.get(), packet.data(), packet.size()) : ::writev(tun_.get(), parts, 2);
      if (n >= 0) return static_cast<std::size_t>(n) == total;
      if (errno == EINTR) continue;
      if (errno == EINVAL && !header.empty() && header[1] != offload::VnetHeader::kGsoNone) {
        return write_segments(header, packet);
      }
      return false;
    }
  }

  // A kernel that took the offload flags but not a joined packet: the
  // packet goes out again as its segments, and joining stops.
  bool write_segments(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
    if (joining_) kLog.debug("the tunnel device refused a joined packet; packets go out one by one");
    joining_ = false;
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), packet.begin(), packet.end());
    std::vector<std::uint8_t> out(offload::kSplitBufferSize);
    std::array<std::span<const std::uint8_t>, offload::kMaxSegments> segments{};
    auto count = offload::split(frame, out, segments);
    if (!count) return false;
    static constexpr std::array<std::uint8_t, offload::kVnetHeaderSize> kPlain{};
    bool ok = true;
    for (std::size_t i = 0; i < *count; ++i) ok = write_frame(kPlain, segments[i]) && ok;
    return ok;
  }

  Fd tun_;
  Fd wake_;
  std::string name_;
  bool offloads_;
  std::vector<std::uint8_t> buffer_;
  std::atomic<bool> shut_{false};

  // Receive side with offloads: the segments of the last frame.
  std::vector<std::uint8_t> segments_buffer_;
  std::array<std::span<const std::uint8_t>, offload::kMaxSegments> segments_{};
  std::size_t segment_count_ = 0;
  std::size_t next_segment_ = 0;
  // Send side with offloads.
  std::optional<offload::Coalescer> coalescer_;
  bool joining_ = true;  // cleared when the kernel refuses a joined packet
};

// Creates the interface on a fresh descriptor of the driver; `vnet`: with
// the virtio-net header. `refused` tells a device that turned the header
// down from one that could not be made at all.
std::expected<Fd, AdapterError> create(const std::filesystem::path& driver, const std::string& name, bool vnet,
                                       ifreq& request, bool* refused = nullptr) {
  using Stage = AdapterError::Stage;
  Fd tun(::open(driver.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!tun) return std::unexpected(AdapterError{Stage::Load, os_error(errno)});

  // Exclusive: an existing interface of that name (a persistent TUN device
  // included) is refused rather than adopted, since it is not ours to use or
  // to leave behind.
  request = ifreq{};
  int flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;  // EXCL is the sign bit
  if (vnet) flags |= IFF_VNET_HDR;
  request.ifr_flags = static_cast<short>(flags);
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) {
    const int err = errno;
    if (err == EBUSY) {
      return std::unexpected(AdapterError{Stage::Create, "an interface named " + name + " already exists"});
    }
    if (refused) *refused = vnet && err == EINVAL;
    return std::unexpected(AdapterError{Stage::Create, os_error(err)});
  }
  return tun;
}

}  // namespace

std::expected<std::unique_ptr<Adapter>, AdapterError> open_adapter(const std::filesystem::path& driver,
                                                                   const AdapterOptions& options) {
  using Stage = AdapterError::Stage;
  if (options.name.empty() || options.name.size() >= IFNAMSIZ) {
    return std::unexpected(AdapterError{Stage::Create, os_error(EINVAL)});
  }
  ifreq request{};
  bool offloads = options.offloads;
  bool udp = false;
  bool refused = false;
  auto tun = create(driver, options.name, offloads, request, &refused);
  if (!tun && refused) {
    kLog.debug("the tunnel device refused the virtio-net header; offloads off", {{"error", tun.error().text}});
    offloads = false;
    tun = create(driver, options.name, false, request);
  }
  if (!tun) return std::unexpected(tun.error());

  if (offloads) {
    // UDP segmentation where the kernel has it, else TCP alone, else none;
    // without any the plain device is opened again (closing this descriptor
    // removes the interface it made).
    unsigned wanted = kTcpOffloads | kUdpOffloads | options.extra_offload_flags;
    if (::ioctl(tun->get(), TUNSETOFFLOAD, wanted) == 0) {
      udp = true;
    } else if (::ioctl(tun->get(), TUNSETOFFLOAD, kTcpOffloads | options.extra_offload_flags) != 0) {
      kLog.debug("the tunnel device refused segmentation offload; one packet per read",
                 {{"error", os_error(errno)}});
      offloads = false;
      *tun = Fd();
      tun = create(driver, options.name, false, request);
      if (!tun) return std::unexpected(tun.error());
    }
  }

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(AdapterError{Stage::Session, os_error(errno)});

  std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  kLog.debug(offloads ? (udp ? "tunnel offloads: checksum, TCP and UDP segmentation"
                             : "tunnel offloads: checksum and TCP segmentation")
                      : "tunnel offloads: none");
  return std::make_unique<TunAdapter>(std::move(*tun), std::move(wake), std::move(name), offloads, udp);
}

std::optional<std::filesystem::path> adapter_driver_path() { return std::filesystem::path(kTunDevice); }

std::string adapter_driver_label(const std::filesystem::path& driver) { return driver.string(); }

}  // namespace vpn::embedded
