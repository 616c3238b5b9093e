// The billing answers: the status and history readers, the refusal text, the
// history path built from a cursor and the explorer link of each purchase.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "billing/records.hpp"
#include "vpn/json_reader.hpp"

namespace {

// The link is checked only when stellar_expert_url gives one, and it must then be for network
// "public" or "testnet". Its length is the 32-character prefix, the network name, four more
// characters and a 64-character lowercase hex tail. For "testnet" that is 32 + 7 + 4 + 64 = 107
// characters.
void check_link(const billing::Purchase& p) {
  auto link = billing::stellar_expert_url(p.network, p.transaction_hash);
  if (!link) return;
  const std::string_view prefix = "https://stellar.expert/explorer/";
  if (!link->starts_with(prefix) || (p.network != "public" && p.network != "testnet")) std::abort();
  if (link->size() != prefix.size() + p.network.size() + 4 + 64) std::abort();
  for (char c : link->substr(link->size() - 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = vpn::json_reader::parse(body);
  if (!doc) return 0;

  // A refusal is never blank and at most 160 characters and an ellipsis.
  const std::string why = billing::refusal(*doc);
  std::size_t chars = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
  // once and the trailing ellipsis counts as one.
  for (char c : why) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars == 0 || chars > 160 + 1) std::abort();

  if (auto status = billing::Status::read(*doc)) {
    for (const auto& h : status->holdings) {
      // For each tier, holding() must return a holding of that tier that ends no earlier than any
      // other holding of the tier.
      const billing::Holding* best = status->holding(h.tier);
      if (best == nullptr || best->tier != h.tier || best->ends_at < h.ends_at) std::abort();
    }
    for (const auto& o : status->catalog.offers) {
      // Only the tier of the returned offer is checked, so any offer of that tier passes.
      const billing::Offer* first = status->offer(o.tier, o.term_months);
      if (first == nullptr || first->tier != o.tier) std::abort();
    }
  }
  if (auto history = billing::PurchaseHistory::read(*doc)) {
    for (const auto& p : history->entries) check_link(p);
    // Whatever the cursor holds, the path must stay one printable ASCII segment, without spaces,
    // '#' or '/'.
    const std::string path = billing::history_path(history->next_cursor);
    if (!path.starts_with("history")) std::abort();
    for (char c : path) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == '#' || c == '/' || static_cast<unsigned char>(c) >= 0x7F) {
        std::abort();
      }
    }
  }
  return 0;
}
