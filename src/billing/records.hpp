// The billing service's records, read strictly from its JSON answers, and the
// small rules around them: whether a configuration service has billing at
// all, the path of a purchase-history page, the text of a refusal and the
// block-explorer link of a purchase's transaction.
//
// Money stays the decimal text the service sent; the screens format it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpn {
struct ConfigService;
}

namespace billing {

// Where transaction links point: the public Stellar block explorer.
inline constexpr std::string_view kExplorerOrigin = "https://stellar.expert";

struct Offer {
  std::string id;
  std::string tier;
  std::int32_t term_months = 0;
  std::string price_usdc;
  std::optional<std::string> xlm_estimate;
  bool available = false;
  std::uint64_t daily_bytes = 0;
  std::uint64_t monthly_bytes = 0;

  static std::optional<Offer> read(const nlohmann::json& value);
  bool operator==(const Offer&) const = default;
};

struct Catalog {
  bool enabled = false;
  bool payments_enabled = false;
  std::string network;
  std::optional<std::uint64_t> free_daily_bytes;
  std::optional<std::uint64_t> free_monthly_bytes;
  std::vector<Offer> offers;

  static std::optional<Catalog> read(const nlohmann::json& value);
  bool operator==(const Catalog&) const = default;
};

struct Holding {
  std::string tier;
  std::uint64_t starts_at = 0;
  std::uint64_t ends_at = 0;
  std::optional<std::uint64_t> daily_bytes;
  std::optional<std::uint64_t> monthly_bytes;

  static std::optional<Holding> read(const nlohmann::json& value);
  bool operator==(const Holding&) const = default;
};

struct PendingPurchase {
  std::string offer_id;

  static std::optional<PendingPurchase> read(const nlohmann::json& value);
  bool operator==(const PendingPurchase&) const = default;
};

struct Status {
  Catalog catalog;
  bool selection_required = false;
  std::string tier;
  std::optional<std::uint64_t> paid_until;
  std::optional<PendingPurchase> pending_purchase;
  std::vector<Holding> holdings;  // absent reads as empty

  static std::optional<Status> read(const nlohmann::json& value);

  // Of the holdings for `tier`, the one that ends last (the later of equals).
  const Holding* holding(std::string_view tier) const;
  // The first offer for this tier and term.
  const Offer* offer(std::string_view tier, std::int32_t term_months) const;

  bool operator==(const Status&) const = default;
};

struct Purchase {
  std::string payment_id;
  std::string order_id;
  std::string tier;
  std::int32_t term_months = 0;
  std::string price_usdc;
  std::string pay_asset;
  std::string network;
  std::string transaction_hash;
  std::string payment_status;
  std::optional<std::string> access_status;
  std::string confirmed_at;
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;

  static std::optional<Purchase> read(const nlohmann::json& value);
  bool operator==(const Purchase&) const = default;
};

struct PurchaseHistory {
  std::vector<Purchase> entries;  // newest first
  std::optional<std::string> next_cursor;

  static std::optional<PurchaseHistory> read(const nlohmann::json& value);
  bool operator==(const PurchaseHistory&) const = default;
};

// Billing sits beside the configuration service only when the service's path
// is longer than 10 characters and ends with "/vpn/config".
bool supported(const vpn::ConfigService& service);
bool supported_path(std::string_view path);

// "history", or "history?before={cursor}" with the cursor form-urlencoded.
std::string history_path(const std::optional<std::string>& cursor);

// The answer's "message" when it is a string with something to show, else
// "The billing request was refused.", summarised for showing.
std::string refusal(const nlohmann::json& answer);

// The explorer page of a transaction, for the "public" and "testnet" networks
// and a hash of 64 hexadecimal digits (lower-cased in the link); else none.
std::optional<std::string> stellar_expert_url(std::string_view network, std::string_view hash);

}  // namespace billing
