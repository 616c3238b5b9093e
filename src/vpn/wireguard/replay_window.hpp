// Sliding window of received counters (RFC 6479's ring of bitmap words): a
// counter is accepted once, in any order, while it is no more than kWindow
// behind the highest one seen. `check` does not change the window, so a packet
// is tested before decryption and marked only once it has authenticated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vpn::wireguard {

class ReplayWindow {
 public:
  static constexpr std::size_t kBits = 8192;
  static constexpr std::size_t kWindow = kBits - 64;  // counters this far back still accepted
  static constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

  bool check(std::uint64_t counter) const {
    if (counter >= kRejectAfterMessages) return false;
    if (counter >= top_) return true;
    if (top_ - counter > kWindow) return false;
    return (words_[word_of(counter)] >> (counter & 63) & 1) == 0;
  }

  // Marks a counter that passed `check`; false when it had not.
  bool mark(std::uint64_t counter) {
    if (!check(counter)) return false;
    if (counter >= top_) {
      const std::uint64_t new_word = counter >> 6;
      if (top_ == 0 || new_word - ((top_ - 1) >> 6) >= kWords) {
        words_.fill(0);
      } else {
        for (std::uint64_t w = ((top_ - 1) >> 6) + 1; w <= new_word; ++w) words_[w % kWords] = 0;
      }
      top_ = counter + 1;
    }
    words_[word_of(counter)] |= std::uint64_t{1} << (counter & 63);
    return true;
  }

 private:
  static constexpr std::size_t kWords = kBits / 64;
  static std::size_t word_of(std::uint64_t counter) { return static_cast<std::size_t>((counter >> 6) % kWords); }

  std::uint64_t top_ = 0;  // highest counter seen + 1; 0 before the first
  std::array<std::uint64_t, kWords> words_{};
};

}  // namespace vpn::wireguard
