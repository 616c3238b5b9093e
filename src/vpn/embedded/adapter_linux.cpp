// The adapter on Linux: a TUN interface from /dev/net/tun carrying bare IP
// packets. A blocked receive waits in poll() on the device and an eventfd,
// so shutdown wakes it without depending on close() semantics.
#include "vpn/embedded/adapter.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace vpn::embedded {
namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr std::size_t kPacketBuffer = 65536;

std::string os_error(int err) { return std::system_category().message(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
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
  TunAdapter(Fd tun, Fd wake, std::string name)
      : tun_(std::move(tun)), wake_(std::move(wake)), name_(std::move(name)), buffer_(kPacketBuffer) {}

  std::optional<std::span<const std::uint8_t>> receive() override {
    for (;;) {
      if (shut_.load(std::memory_order_acquire)) return std::nullopt;
      ssize_t n = ::read(tun_.get(), buffer_.data(), buffer_.size());
      if (n > 0) return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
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
    for (;;) {
      ssize_t n = ::read(tun_.get(), buffer_.data(), buffer_.size());
      if (n > 0) return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n));
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  }

  bool send(std::span<const std::uint8_t> packet) override {
    for (;;) {
      ssize_t n = ::write(tun_.get(), packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n) == packet.size();
      if (errno != EINTR) return false;
    }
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
  Fd tun_;
  Fd wake_;
  std::string name_;
  std::vector<std::uint8_t> buffer_;
  std::atomic<bool> shut_{false};
};

}  // namespace

std::expected<std::unique_ptr<Adapter>, AdapterError> open_adapter(const std::filesystem::path& driver,
                                                                   const AdapterOptions& options) {
  using Stage = AdapterError::Stage;
  if (options.name.empty() || options.name.size() >= IFNAMSIZ) {
    return std::unexpected(AdapterError{Stage::Create, os_error(EINVAL)});
  }
  Fd tun(::open(driver.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!tun) return std::unexpected(AdapterError{Stage::Load, os_error(errno)});

  // Exclusive: an existing interface of that name (a persistent TUN device
  // included) is refused rather than adopted, since it is not ours to use or
  // to leave behind.
  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);  // EXCL is the sign bit
  std::memcpy(request.ifr_name, options.name.data(), options.name.size());
  if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) {
    const int err = errno;
    if (err == EBUSY) {
      return std::unexpected(AdapterError{Stage::Create, "an interface named " + options.name + " already exists"});
    }
    return std::unexpected(AdapterError{Stage::Create, os_error(err)});
  }

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(AdapterError{Stage::Session, os_error(errno)});

  std::string name(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  return std::make_unique<TunAdapter>(std::move(tun), std::move(wake), std::move(name));
}

std::optional<std::filesystem::path> adapter_driver_path() { return std::filesystem::path(kTunDevice); }

std::string adapter_driver_label(const std::filesystem::path& driver) { return driver.string(); }

}  // namespace vpn::embedded
