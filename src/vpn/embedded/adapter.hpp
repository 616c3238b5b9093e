// The virtual network adapter the tunnel moves packets through: create it,
// receive the packets the system routes into it, send packets out of it.
//
// One backend per platform: /dev/net/tun on Linux (adapter_linux.cpp); the
// Windows backend over wintun.dll implements the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vpn::embedded {

// Where opening an adapter failed; each stage has its own message.
struct AdapterError {
  enum class Stage : std::uint8_t {
    Load,     // the driver could not be opened or loaded
    Create,   // the interface could not be created
    Session,  // the packet session could not be started
  };
  Stage stage;
  std::string text;  // the operating system's or the library's own text
};

class Adapter {
 public:
  Adapter() = default;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  // Closing the adapter removes the interface.
  virtual ~Adapter() = default;

  // Blocks until the system hands the adapter one packet and returns it; the
  // view stays valid until the next receive. After shutdown (or a fault) it
  // returns nullopt at once. Only one thread receives.
  virtual std::optional<std::span<const std::uint8_t>> receive() = 0;

  // The next packet if one is already waiting, else nullopt at once; the
  // same view rules as receive. Lets the caller drain a burst in one go.
  virtual std::optional<std::span<const std::uint8_t>> try_receive() = 0;

  // Queues one IP packet for the system as if it arrived on the interface;
  // false when it was dropped. May be called from another thread than
  // receive, but from one thread only. A backend may hold the packet back
  // to join it with the next ones of its flow until flush.
  virtual bool send(std::span<const std::uint8_t> packet) = 0;

  // Hands the system every packet send held back. The sender calls it after
  // each burst.
  virtual void flush() {}

  // Wakes a blocked receive and makes every later receive return nullopt.
  // Safe to call from any thread, more than once.
  virtual void shutdown() = 0;

  // The interface name the system gave the adapter.
  virtual const std::string& name() const = 0;
};

struct AdapterOptions {
  std::string name;            // "wg0"
  std::string tunnel_type;     // used where the platform groups adapters by type
  std::uint32_t ring_capacity; // bytes of packet ring, where the platform has one
  // Checksum and segmentation offload where the platform has it: larger
  // reads and writes, the same packets. Falls back to none when refused.
  bool offloads = true;
  // Further offload flags to ask for; only tests set any (an unknown one
  // makes the system refuse, which exercises the fallback).
  unsigned extra_offload_flags = 0;
};

// Opens the driver at `driver`, creates the interface and starts its packet
// session. An interface that already has the name is refused (Create), never
// adopted.
std::expected<std::unique_ptr<Adapter>, AdapterError> open_adapter(
    const std::filesystem::path& driver, const AdapterOptions& options);

// The driver the adapter needs: a library beside the executable on Windows,
// the TUN device node on Linux. nullopt when it cannot be determined.
std::optional<std::filesystem::path> adapter_driver_path();

// How messages name the driver ("wintun.dll", "/dev/net/tun").
std::string adapter_driver_label(const std::filesystem::path& driver);

}  // namespace vpn::embedded
