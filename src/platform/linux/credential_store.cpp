// The credential store on Linux: an item of the Secret Service (the desktop's keyring) in its
// default collection, found by the attributes "service" and "user".
#include <libsecret/secret.h>

#include <memory>

#include "platform/credential_store.hpp"

namespace kova::platform {
namespace {

// Items carry the schema name "<service>.Credential" (xdg:schema) besides their two attributes.
SecretSchema schema_for(const std::string& name) {
  SecretSchema schema{};
  schema.name = name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

struct HashTableFree {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableFree>;

struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueFree>;

// The store's error text; the GError is freed.
[[noreturn]] void fail(GError* error, const char* fallback) {
  std::string text = error && error->message && *error->message ? error->message : fallback;
  g_clear_error(&error);
  throw CredentialError(text);
}

// What one call needs: the schema and the entry's attributes (borrowed from the entry).
class Lookup {
 public:
  Lookup(const std::string& service, const std::string& user)
      : schema_name_(service + ".Credential"),
        schema_(schema_for(schema_name_)),
        attributes_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(attributes_.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes_.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  }
  const SecretSchema* schema() const { return &schema_; }
  GHashTable* attributes() const { return attributes_.get(); }

 private:
  std::string schema_name_;
  SecretSchema schema_;
  Attributes attributes_;
};

}  // namespace

CredentialEntry::CredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {
  if (service_.empty()) throw CredentialError("The credential's service name is empty.");
  if (user_.empty()) throw CredentialError("The credential's user name is empty.");
}

std::optional<std::string> CredentialEntry::read() const {
  const Lookup lookup(service_, user_);
  GError* error = nullptr;
  const Value value(secret_password_lookupv_binary_sync(lookup.schema(), lookup.attributes(), nullptr, &error));
  if (error) fail(error, "The secret store couldn't be read.");
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

void CredentialEntry::write(std::string_view secret, std::string_view label) const {
  const Lookup lookup(service_, user_);
  const Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label_text(label);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_storev_binary_sync(lookup.schema(), lookup.attributes(), SECRET_COLLECTION_DEFAULT,
                                         label_text.c_str(), value.get(), nullptr, &error);
  if (error || !stored) fail(error, "The secret store refused the secret.");
}

bool CredentialEntry::remove() const {
  const Lookup lookup(service_, user_);
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(lookup.schema(), lookup.attributes(), nullptr, &error);
  if (error) fail(error, "The secret store couldn't delete the secret.");
  return removed;
}

}  // namespace kova::platform
