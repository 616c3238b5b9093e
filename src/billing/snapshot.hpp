// What the window reads of the billing controller every frame: a copy of
// its state taken under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "billing/records.hpp"

namespace billing {

struct Snapshot {
  std::optional<Status> status;
  std::optional<std::string> error;
  bool busy = false;
  bool continued = false;
  bool forbidden = false;
  std::optional<PurchaseHistory> history;
  bool history_loading = false;
  std::optional<std::string> history_error;
  std::uint64_t generation = 0;

  bool operator==(const Snapshot&) const = default;
};

}  // namespace billing
