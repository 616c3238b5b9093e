// The Secret Service backend of the credential store, through libsecret:
// one item per (service, account) in the default collection, its secret the
// value's bytes.
#include <libsecret/secret.h>

#include "infra/keystore.hpp"

namespace infra::keystore {
namespace {

// Built once, on the first call; lookups, stores and clears match items on both the "service" and
// "account" string attributes, and the zeroed slots after them end the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "org.tollgate.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// Copies the text before freeing the GError, so each error is freed exactly once, here; a null
// error or a null message gives a fixed text.
std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return message;
}

class LibsecretBackend final : public SecretBackend {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& account) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", kService.data(),
                                                            "account", account.c_str(), nullptr);
    if (error) return std::unexpected(take_message(error));
    // A null value with no error means no item matched, which the interface reports as an absent
    // entry rather than a failure.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies by explicit length so that zero bytes inside the secret survive, then releases the
    // value.
    std::string out(bytes, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, std::string> write(const std::string& account, std::string_view bytes) override {
    // The explicit length keeps embedded zero bytes; the label is built from the service and
    // account names.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    const std::string label = std::string(kService) + ": " + account;
    GError* error = nullptr;
    // libsecret updates an existing item whose attributes match instead of adding a second one, so
    // a rewrite replaces the old value.
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                      "service", kService.data(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return std::unexpected(take_message(error));
    return {};
  }

  std::expected<void, std::string> remove(const std::string& account) override {
    GError* error = nullptr;
    // Clearing when no item matches sets no error, so removing a missing entry succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "service", kService.data(), "account", account.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_message(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretBackend> system_backend() { return std::make_shared<LibsecretBackend>(); }

}  // namespace infra::keystore
