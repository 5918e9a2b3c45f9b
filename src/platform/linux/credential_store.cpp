// The credential store on Linux: an item of the Secret Service (the desktop's keyring) in its
// default collection, found by the attributes "service" and "user".
#include <libsecret/secret.h>

#include <unistd.h>
#include <condition_variable>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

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

// The calls under way, each with its cancellable; closing cancels them all.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<GCancellable*> running;
  bool closed = false;
};
Calls& calls() {
  static Calls c;
  return c;
}

constexpr const char* kClosedText = "kova is shutting down.";
constexpr const char* kTimedOutText = "the Secret Service did not answer in time";

// One store call: its cancellable is cancelled when the call takes longer than the time-out or
// the store is closed. A call that was cut short fails with the reason.
class CallGuard {
 public:
  CallGuard() : cancellable_(g_cancellable_new()) {
    Calls& c = calls();
    std::lock_guard lock(c.mutex);
    if (c.closed) {
      g_object_unref(cancellable_);
      throw CredentialError(kClosedText);
    }
    c.running.insert(cancellable_);
    timer_ = std::thread([this] { time_out(); });
  }
  ~CallGuard() {
    {
      Calls& c = calls();
      std::lock_guard lock(c.mutex);
      c.running.erase(cancellable_);
      done_ = true;
    }
    calls().changed.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  // The error text to give when the call failed: why it was cut short, else the store's text.
  std::string reason(const char* store_text) const {
    if (!g_cancellable_is_cancelled(cancellable_)) return store_text;
    Calls& c = calls();
    std::lock_guard lock(c.mutex);
    return c.closed ? kClosedText : kTimedOutText;
  }

 private:
  void time_out() {
    Calls& c = calls();
    std::unique_lock lock(c.mutex);
    if (!c.changed.wait_for(lock, kCredentialTimeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  bool done_ = false;  // guarded by calls().mutex
  std::thread timer_;
};

// The store's error text (or why the call was cut short); the GError is freed.
[[noreturn]] void fail_call(const CallGuard& call, GError* error, const char* fallback) {
  const std::string text = call.reason(error && error->message && *error->message ? error->message : fallback);
  g_clear_error(&error);
  throw CredentialError(text);
}

}  // namespace

void avoid_session_bus_autolaunch() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime && *runtime ? std::string(runtime) : "/run/user/" + std::to_string(::getuid());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder + "/bus").c_str(), 1);
}

void close_credential_store() {
  Calls& c = calls();
  std::lock_guard lock(c.mutex);
  c.closed = true;
  for (GCancellable* cancellable : c.running) g_cancellable_cancel(cancellable);
}

CredentialEntry::CredentialEntry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {
  if (service_.empty()) throw CredentialError("The credential's service name is empty.");
  if (user_.empty()) throw CredentialError("The credential's user name is empty.");
}

std::optional<std::string> CredentialEntry::read() const {
  const Lookup lookup(service_, user_);
  const CallGuard call;
  GError* error = nullptr;
  const Value value(
      secret_password_lookupv_binary_sync(lookup.schema(), lookup.attributes(), call.cancellable(), &error));
  if (error) fail_call(call, error, "The secret store couldn't be read.");
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::string(bytes, length);
}

void CredentialEntry::write(std::string_view secret, std::string_view label) const {
  const Lookup lookup(service_, user_);
  const Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label_text(label);
  const CallGuard call;
  GError* error = nullptr;
  const gboolean stored =
      secret_password_storev_binary_sync(lookup.schema(), lookup.attributes(), SECRET_COLLECTION_DEFAULT,
                                         label_text.c_str(), value.get(), call.cancellable(), &error);
  if (error || !stored) fail_call(call, error, "The secret store refused the secret.");
}

bool CredentialEntry::remove() const {
  const Lookup lookup(service_, user_);
  const CallGuard call;
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clearv_sync(lookup.schema(), lookup.attributes(), call.cancellable(), &error);
  if (error) fail_call(call, error, "The secret store couldn't delete the secret.");
  return removed;
}

}  // namespace kova::platform
