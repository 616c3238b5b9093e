/*
 * Reads the billing service's JSON into strict records and derives the small texts around them.
 * Each `read` passes a fill lambda to `read_record`, which wraps the value in `Fields`. Every
 * `Fields` accessor clears one shared ok flag on a missing required key or a wrong type and
 * returns a default, so the fill always runs to its end and the whole record is dropped
 * afterwards. Nested records and arrays go through `record` and `list`, so one bad offer makes the
 * whole status unreadable.
 */
#include "billing/records.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "infra/redact.hpp"
#include "infra/text.hpp"
#include "vpn/json_reader.hpp"
#include "vpn/service.hpp"

namespace billing {

namespace {

using nlohmann::json;
using vpn::json_reader::member;

// Reads the members of one object. Any miss on a required key, or a value of
// the wrong type anywhere, marks the whole record unreadable.
class Fields {
 public:
  // A non-object starts with `ok_` false, and `read_record` then returns before any accessor runs.
  explicit Fields(const json& value) : object_(value), ok_(value.is_object()) {}

  bool ok() const { return ok_; }

  std::string text(const char* key) {
    const json* v = required(key);
    // A missing key was already flagged by `required`; a present non-string fails here, so both
    // read as unreadable.
    if (v == nullptr || !v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  // An absent key is fine, but a present value that is not a string clears `ok_`.
  std::optional<std::string> optional_text(const char* key) {
    const json* v = member(object_, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_string()) return fail<std::optional<std::string>>();
    return v->get<std::string>();
  }
  bool flag(const char* key) {
    const json* v = required(key);
    if (v == nullptr || !v->is_boolean()) return fail<bool>();
    return v->get<bool>();
  }
  std::uint64_t u64(const char* key) {
    const json* v = required(key);
    // `required` has already cleared `ok_`, so the 0 is only a placeholder.
    if (v == nullptr) return 0;
    auto n = vpn::json_reader::as_u64(*v);
    if (!n) return fail<std::uint64_t>();
    return *n;
  }
  std::optional<std::uint64_t> optional_u64(const char* key) {
    const json* v = member(object_, key);
    if (v == nullptr) return std::nullopt;
    auto n = vpn::json_reader::as_u64(*v);
    if (!n) return fail<std::optional<std::uint64_t>>();
    return n;
  }
  std::int32_t i32(const char* key) {
    const json* v = required(key);
    if (v == nullptr) return 0;
    auto n = vpn::json_reader::as_i64(*v);
    // The value must fit in 32 bits: 2147483648 fails, while -5 reads as -5.
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
      return fail<std::int32_t>();
    }
    return static_cast<std::int32_t>(*n);
  }
  template <class T>
  std::vector<T> list(const char* key, bool required_key) {
    // An absent optional array reads as empty, which is how `Status::holdings` defaults; an absent
    // required one also returns empty but clears `ok_`.
    const json* v = required_key ? required(key) : member(object_, key);
    if (v == nullptr) return {};
    if (!v->is_array()) return fail<std::vector<T>>();
    std::vector<T> out;
    out.reserve(v->size());
    for (const json& item : *v) {
      auto record = T::read(item);
      // One bad item fails the whole list and discards the items read so far.
      if (!record) return fail<std::vector<T>>();
      out.push_back(std::move(*record));
    }
    return out;
  }
  template <class T>
  std::optional<T> record(const char* key, bool required_key) {
    const json* v = required_key ? required(key) : member(object_, key);
    if (v == nullptr) return std::nullopt;
    auto r = T::read(*v);
    // A failed nested read clears `ok_` here, which makes the enclosing `read_record` drop the
    // parent too.
    if (!r) ok_ = false;
    return r;
  }

 private:
  const json* required(const char* key) {
    const json* v = member(object_, key);
    // Every required accessor goes through this, so any missing key marks the record unreadable.
    if (v == nullptr) ok_ = false;
    return v;
  }
  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }

  const json& object_;
  bool ok_;
};

// One record from one object: `fill` reads its members into a fresh `T`;
// nothing comes back unless the value is an object and every member read.
template <class T, class Fill>
std::optional<T> read_record(const json& value, Fill fill) {
  Fields f(value);
  if (!f.ok()) return std::nullopt;
  T out;
  fill(f, out);
  // The second check is the one that drops a record whose fill hit any bad member.
  if (!f.ok()) return std::nullopt;
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<Offer> Offer::read(const json& value) {
  return read_record<Offer>(value, [](Fields& f, Offer& o) {
    o.id = f.text("id");
    o.tier = f.text("tier");
    o.term_months = f.i32("term_months");
    o.price_usdc = f.text("price_usdc");
    o.xlm_estimate = f.optional_text("xlm_estimate");
    o.available = f.flag("available");
    o.daily_bytes = f.u64("daily_bytes");
    o.monthly_bytes = f.u64("monthly_bytes");
  });
}

std::optional<Catalog> Catalog::read(const json& value) {
  return read_record<Catalog>(value, [](Fields& f, Catalog& c) {
    c.enabled = f.flag("enabled");
    c.payments_enabled = f.flag("payments_enabled");
    c.network = f.text("network");
    c.free_daily_bytes = f.optional_u64("free_daily_bytes");
    c.free_monthly_bytes = f.optional_u64("free_monthly_bytes");
    c.offers = f.list<Offer>("offers", true);
  });
}

std::optional<Holding> Holding::read(const json& value) {
  return read_record<Holding>(value, [](Fields& f, Holding& h) {
    h.tier = f.text("tier");
    h.starts_at = f.u64("starts_at");
    h.ends_at = f.u64("ends_at");
    h.daily_bytes = f.optional_u64("daily_bytes");
    h.monthly_bytes = f.optional_u64("monthly_bytes");
  });
}

std::optional<PendingPurchase> PendingPurchase::read(const json& value) {
  return read_record<PendingPurchase>(value, [](Fields& f, PendingPurchase& p) {
    p.offer_id = f.text("offer_id");
  });
}

std::optional<Status> Status::read(const json& value) {
  return read_record<Status>(value, [](Fields& f, Status& s) {
    // The catalog is required; when it fails, `s.catalog` stays default, but the whole status is
    // dropped anyway.
    if (auto catalog = f.record<Catalog>("catalog", true)) s.catalog = std::move(*catalog);
    s.selection_required = f.flag("selection_required");
    s.tier = f.text("tier");
    s.paid_until = f.optional_u64("paid_until");
    // The pending purchase may be absent, but when present it must read.
    s.pending_purchase = f.record<PendingPurchase>("pending_purchase", false);
    s.holdings = f.list<Holding>("holdings", false);
  });
}

const Holding* Status::holding(std::string_view t) const {
  const Holding* best = nullptr;
  for (const Holding& h : holdings) {
    // `>=` lets a later equal replace the earlier one: two holdings both ending at 100 yield the
    // second.
    if (h.tier == t && (best == nullptr || h.ends_at >= best->ends_at)) best = &h;
  }
  return best;
}

const Offer* Status::offer(std::string_view t, std::int32_t term_months) const {
  for (const Offer& o : catalog.offers) {
    // Only the first match counts; later offers with the same tier and term are never returned.
    if (o.tier == t && o.term_months == term_months) return &o;
  }
  return nullptr;
}

std::optional<Purchase> Purchase::read(const json& value) {
  return read_record<Purchase>(value, [](Fields& f, Purchase& p) {
    p.payment_id = f.text("payment_id");
    p.order_id = f.text("order_id");
    p.tier = f.text("tier");
    p.term_months = f.i32("term_months");
    p.price_usdc = f.text("price_usdc");
    p.pay_asset = f.text("pay_asset");
    p.network = f.text("network");
    p.transaction_hash = f.text("transaction_hash");
    p.payment_status = f.text("payment_status");
    p.access_status = f.optional_text("access_status");
    p.confirmed_at = f.text("confirmed_at");
    p.starts_at = f.optional_text("starts_at");
    p.ends_at = f.optional_text("ends_at");
  });
}

std::optional<PurchaseHistory> PurchaseHistory::read(const json& value) {
  return read_record<PurchaseHistory>(value, [](Fields& f, PurchaseHistory& h) {
    h.entries = f.list<Purchase>("entries", true);
    h.next_cursor = f.optional_text("next_cursor");
  });
}

bool supported_path(std::string_view path) {
  constexpr std::string_view kTail = "/vpn/config";
  // "/api/vpn/config" passes; "/vpn/configs" and "/api/vpn/config/" fail the suffix test.
  return path.size() > 10 && path.ends_with(kTail);
}

bool supported(const vpn::ConfigService& service) { return supported_path(service.url.path()); }

std::string history_path(const std::optional<std::string>& cursor) {
  if (!cursor) return "history";
  // `form_encode` appends the encoded cursor after "before=", so the cursor's own characters
  // cannot open a new query parameter.
  std::string out = "history?before=";
  infra::text::form_encode(out, *cursor);
  return out;
}

std::string refusal(const json& answer) {
  if (answer.is_object()) {
    auto it = answer.find("message");
    if (it != answer.end() && it->is_string()) {
      // A blank message would leave the user an empty error line.
      std::string text = infra::redact::summarize(it->get_ref<const std::string&>());
      if (!text.empty()) return text;
    }
  }
  // The fallback goes through `summarize` too, like the service's message.
  return infra::redact::summarize("The billing request was refused.");
}

std::optional<std::string> stellar_expert_url(std::string_view network, std::string_view hash) {
  // The network names are compared exactly, so "Public" gives no link.
  if (network != "public" && network != "testnet") return std::nullopt;
  if (hash.size() != 64) return std::nullopt;
  std::string lower;
  lower.reserve(64);
  for (char c : hash) {
    if (!is_hex(c)) return std::nullopt;
    // Only A to F are lowered; digits and a to f pass unchanged, and any other character gives no
    // link.
    lower.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // For network "testnet", this builds kExplorerOrigin + "/explorer/testnet/tx/" + the lower-cased
  // hash.
  std::string out(kExplorerOrigin);
  out += "/explorer/";
  out += network;
  out += "/tx/";
  out += lower;
  return out;
}

}  // namespace billing
