// The credential store on Linux: an item of the Secret Service (the desktop's keyring) in its
// default collection, found by the attributes "service" and "user".
#include <libsecret/secret.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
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

// The calls under way, each with its cancellable; closing cancels them all. Never destroyed: a
// call abandoned at its time-out may still finish while the program ends.
struct Calls {
  std::mutex mutex;
  std::set<GCancellable*> running;
  bool closed = false;
};
Calls& calls() {
  static Calls* c = new Calls;
  return *c;
}

constexpr const char* kClosedText = "kova is shutting down.";
constexpr const char* kTimedOutText = "the Secret Service did not answer in time";
constexpr std::chrono::milliseconds kWaitSlice{50};

bool store_closed() {
  std::lock_guard lock(calls().mutex);
  return calls().closed;
}

// The store's error text (or why the call was cut short); the GError is freed.
[[noreturn]] void fail_call(GCancellable* cancellable, GError* error, const char* fallback) {
  std::string text = error && error->message && *error->message ? error->message : fallback;
  g_clear_error(&error);
  if (g_cancellable_is_cancelled(cancellable)) text = store_closed() ? kClosedText : kTimedOutText;
  throw CredentialError(text);
}

// One store call, run on a thread of its own with a cancellable that the time-out and closing
// cancel. The caller waits at most kCredentialTimeout (not at all once the store is closed): a bus
// that ignores the cancellation can't hold it up either; such a call is left to end by itself.
template <class T>
T bounded_call(std::function<T(GCancellable*)> call) {
  struct Pending {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    GCancellable* cancellable = g_cancellable_new();
    ~Pending() { g_object_unref(cancellable); }
  };
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard lock(calls().mutex);
    if (calls().closed) throw CredentialError(kClosedText);
    calls().running.insert(pending->cancellable);
  }
  std::thread([pending, call = std::move(call)] {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value = call(pending->cancellable);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(pending->mutex);
    pending->value = std::move(value);
    pending->error = error;
    pending->done = true;
    pending->done_cv.notify_all();
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + kCredentialTimeout;
  bool done = false;
  {
    std::unique_lock lock(pending->mutex);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      done = pending->done_cv.wait_for(lock, kWaitSlice, [&] { return pending->done; });
      if (!done) {
        lock.unlock();
        const bool closed = store_closed();
        lock.lock();
        if (closed) break;
      }
    }
    done = pending->done;
  }
  {
    std::lock_guard lock(calls().mutex);
    calls().running.erase(pending->cancellable);
  }
  if (!done) {
    g_cancellable_cancel(pending->cancellable);
    throw CredentialError(store_closed() ? kClosedText : kTimedOutText);
  }
  if (pending->error) std::rethrow_exception(pending->error);
  return std::move(*pending->value);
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
  return bounded_call<std::optional<std::string>>([service = service_, user = user_](
                                                      GCancellable* cancellable) -> std::optional<std::string> {
    const Lookup lookup(service, user);
    GError* error = nullptr;
    const Value value(secret_password_lookupv_binary_sync(lookup.schema(), lookup.attributes(), cancellable, &error));
    if (error) fail_call(cancellable, error, "The secret store couldn't be read.");
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  });
}

void CredentialEntry::write(std::string_view secret, std::string_view label) const {
  bounded_call<bool>([service = service_, user = user_, secret = std::string(secret),
                      label = std::string(label)](GCancellable* cancellable) {
    const Lookup lookup(service, user);
    const Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    const gboolean stored =
        secret_password_storev_binary_sync(lookup.schema(), lookup.attributes(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.get(), cancellable, &error);
    if (error || !stored) fail_call(cancellable, error, "The secret store refused the secret.");
    return true;
  });
}

bool CredentialEntry::remove() const {
  return bounded_call<bool>([service = service_, user = user_](GCancellable* cancellable) {
    const Lookup lookup(service, user);
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(lookup.schema(), lookup.attributes(), cancellable, &error);
    if (error) fail_call(cancellable, error, "The secret store couldn't delete the secret.");
    return removed != FALSE;
  });
}

}  // namespace kova::platform
