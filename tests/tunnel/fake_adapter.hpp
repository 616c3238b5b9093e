// An in-memory adapter for data-path tests that must not create a network
// device: the test injects packets "from the system" and collects what the
// tunnel delivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "vpn/embedded/adapter.hpp"

namespace qvtest {

using Packet = std::vector<std::uint8_t>;

struct FakeAdapterState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Packet> outgoing;   // waiting for the tunnel's receive
  std::vector<Packet> delivered; // what the tunnel sent to the system
  bool shut = false;
  int live = 0;      // adapters not yet destroyed
  int opened = 0;

  void inject(Packet p) {
    std::lock_guard lock(mutex);
    outgoing.push_back(std::move(p));
    changed.notify_all();
  }

  // Waits until at least `count` packets were delivered.
  bool wait_delivered(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return delivered.size() >= count; });
  }

  // Waits until the tunnel has taken every injected packet.
  bool wait_taken(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return outgoing.empty(); });
  }

  std::vector<Packet> delivered_copy() {
    std::lock_guard lock(mutex);
    return delivered;
  }
};

class FakeAdapter final : public vpn::embedded::Adapter {
 public:
  explicit FakeAdapter(std::shared_ptr<FakeAdapterState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->live;
    ++state_->opened;
  }
  ~FakeAdapter() override {
    std::lock_guard lock(state_->mutex);
    --state_->live;
  }

  std::optional<std::span<const std::uint8_t>> receive() override {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->shut || !state_->outgoing.empty(); });
    if (state_->shut) return std::nullopt;
    current_ = std::move(state_->outgoing.front());
    state_->outgoing.pop_front();
    state_->changed.notify_all();
    return std::span<const std::uint8_t>(current_);
  }

  std::optional<std::span<const std::uint8_t>> try_receive() override {
    std::lock_guard lock(state_->mutex);
    if (state_->shut || state_->outgoing.empty()) return std::nullopt;
    current_ = std::move(state_->outgoing.front());
    state_->outgoing.pop_front();
    state_->changed.notify_all();
    return std::span<const std::uint8_t>(current_);
  }

  bool send(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(state_->mutex);
    state_->delivered.emplace_back(packet.begin(), packet.end());
    state_->changed.notify_all();
    return true;
  }

  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->shut = true;
    state_->changed.notify_all();
  }

  const std::string& name() const override { return name_; }

 private:
  std::shared_ptr<FakeAdapterState> state_;
  Packet current_;
  std::string name_ = "fake0";
};

}  // namespace qvtest
