// The credential store on Linux: an item of the Secret Service (the desktop's keyring) in its
// default collection, found by the attributes "service" and "user".
//
// A locked item or collection is unlocked first, in a step of its own: the service's answer to
// the unlock is bounded like every other call, but the desktop's prompt then waits for the user
// as long as the user takes (only the program's end cuts it short).
#define SECRET_API_SUBJECT_TO_CHANGE 1  // the unlock and prompt calls by object path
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
#include <string_view>
#include <thread>
#include <vector>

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
constexpr const char* kNoServiceText = "no Secret Service runs on the session bus";
constexpr std::chrono::milliseconds kWaitSlice{50};

bool store_closed() {
  std::lock_guard lock(calls().mutex);
  return calls().closed;
}

bool timed_out(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

// The bus has no Secret Service (none runs, and none can be started).
bool no_service(const GError* error) {
  static constexpr GDBusError kAbsent[] = {G_DBUS_ERROR_SERVICE_UNKNOWN,         G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                                           G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, G_DBUS_ERROR_SPAWN_EXEC_FAILED,
                                           G_DBUS_ERROR_SPAWN_CHILD_EXITED,      G_DBUS_ERROR_NO_SERVER};
  for (const GDBusError code : kAbsent)
    if (g_error_matches(error, G_DBUS_ERROR, code)) return true;
  return false;
}

// Why a call failed, in kova's words (`fallback` where nothing more precise is known), with the
// store's own text as the detail; the GError is freed. `reaching` is the first step, the
// connection to the bus and the service: any failure there means there is no store to ask.
[[noreturn]] void fail_call(GCancellable* cancellable, GError* error, const char* fallback, bool reaching = false) {
  const std::string detail = error && error->message ? error->message : "";
  const bool cancelled = g_cancellable_is_cancelled(cancellable);
  const bool late = !cancelled && error && timed_out(error);
  const bool absent = !cancelled && !late && (no_service(error) || (reaching && error));
  g_clear_error(&error);
  if (cancelled) throw CredentialError(store_closed() ? kClosedText : kTimedOutText);
  if (late) throw CredentialError(kTimedOutText, detail);
  if (absent) throw CredentialUnavailable(kNoServiceText, detail);
  throw CredentialError(fallback, detail);
}

// What a call's body gets: the cancellable that the time-out and closing cancel, and the switch
// that hands the wait to the user (while an unlock prompt is open, no time-out runs).
class CallScope {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool users_turn = false;
    std::chrono::steady_clock::time_point deadline;
  };
  CallScope(GCancellable* cancellable, std::shared_ptr<State> state)
      : cancellable_(cancellable), state_(std::move(state)) {}
  GCancellable* cancellable() const { return cancellable_; }
  // Runs step with no time bound; the service's next answer gets a full time-out again.
  template <class Step>
  auto users_turn(Step step) const {
    set_users_turn(true);
    struct Back {
      const CallScope* scope;
      ~Back() { scope->set_users_turn(false); }
    } back{this};
    return step();
  }

 private:
  void set_users_turn(bool on) const {
    std::lock_guard lock(state_->mutex);
    state_->users_turn = on;
    state_->deadline = std::chrono::steady_clock::now() + kCredentialTimeout;
    state_->changed.notify_all();
  }
  GCancellable* cancellable_;
  std::shared_ptr<State> state_;
};

// One store call, run on a thread of its own with a cancellable that the time-out and closing
// cancel. The caller waits for the service at most kCredentialTimeout at a time (not at all once
// the store is closed): a bus that ignores the cancellation can't hold it up either; such a call
// is left to end by itself. While the user has an unlock prompt, the wait has no bound.
template <class T>
T bounded_call(std::function<T(const CallScope&)> call) {
  struct Pending : CallScope::State {
    std::optional<T> value;
    std::exception_ptr error;
    GCancellable* cancellable = g_cancellable_new();
    ~Pending() { g_object_unref(cancellable); }
  };
  auto pending = std::make_shared<Pending>();
  pending->deadline = std::chrono::steady_clock::now() + kCredentialTimeout;
  {
    std::lock_guard lock(calls().mutex);
    if (calls().closed) throw CredentialError(kClosedText);
    calls().running.insert(pending->cancellable);
  }
  std::thread([pending, call = std::move(call)] {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value = call(CallScope(pending->cancellable, pending));
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(pending->mutex);
    pending->value = std::move(value);
    pending->error = error;
    pending->done = true;
    pending->changed.notify_all();
  }).detach();

  bool done = false;
  {
    std::unique_lock lock(pending->mutex);
    for (;;) {
      if (pending->done) break;
      if (!pending->users_turn && std::chrono::steady_clock::now() >= pending->deadline) break;
      pending->changed.wait_for(lock, kWaitSlice);
      if (pending->done) break;
      lock.unlock();
      const bool closed = store_closed();
      lock.lock();
      if (closed) break;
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

struct ObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, ObjectFree>;
using Collection = std::unique_ptr<SecretCollection, ObjectFree>;
using Item = std::unique_ptr<SecretItem, ObjectFree>;

struct VariantFree {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

Service connect_service(const CallScope& scope) {
  GError* error = nullptr;
  Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, scope.cancellable(), &error));
  if (!service || error) fail_call(scope.cancellable(), error, "the keyring couldn't be reached", true);
  return service;
}

// The entry's items, locked or not, in the service's order.
std::vector<Item> find_items(SecretService* service, const Lookup& lookup, const CallScope& scope) {
  GError* error = nullptr;
  GList* found = secret_service_search_sync(service, lookup.schema(), lookup.attributes(), SECRET_SEARCH_ALL,
                                            scope.cancellable(), &error);
  if (error) fail_call(scope.cancellable(), error, "the keyring couldn't be read");
  std::vector<Item> items;
  for (GList* l = found; l; l = l->next) items.emplace_back(static_cast<SecretItem*>(l->data));
  g_list_free(found);
  return items;
}

constexpr const char* kStayedLocked = "the keyring was not unlocked";

// Unlocks the objects (items or collections) by their paths. The service's answer is bounded;
// the prompt it may open waits for the user. Throws when the user leaves them locked.
void unlock(SecretService* service, const std::vector<std::string>& paths, const CallScope& scope) {
  if (paths.empty()) return;
  std::vector<const gchar*> list;
  for (const std::string& path : paths) list.push_back(path.c_str());
  list.push_back(nullptr);
  GError* error = nullptr;
  const Variant answer(g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "Unlock", g_variant_new("(^ao)", list.data()),
                                              G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kCredentialTimeout.count()),
                                              scope.cancellable(), &error));
  if (!answer || error) fail_call(scope.cancellable(), error, "the keyring couldn't be unlocked");
  const gchar* prompt = nullptr;
  GVariant* unlocked_now = nullptr;
  g_variant_get(answer.get(), "(@ao&o)", &unlocked_now, &prompt);
  const Variant unlocked_at_once(unlocked_now);
  if (prompt == nullptr || std::string_view(prompt) == "/") {
    if (g_variant_n_children(unlocked_at_once.get()) == 0) throw CredentialLocked(kStayedLocked);
    return;
  }
  const std::string prompt_path(prompt);
  const Variant unlocked(scope.users_turn([&] {
    return secret_service_prompt_at_dbus_path_sync(service, prompt_path.c_str(), scope.cancellable(),
                                                   G_VARIANT_TYPE("ao"), &error);
  }));
  if (error) fail_call(scope.cancellable(), error, "the keyring couldn't be unlocked");
  if (!unlocked || g_variant_n_children(unlocked.get()) == 0) throw CredentialLocked(kStayedLocked);
}

// Unlocks the locked ones among the items.
void unlock_items(SecretService* service, const std::vector<Item>& items, const CallScope& scope) {
  std::vector<std::string> locked;
  for (const Item& item : items)
    if (secret_item_get_locked(item.get())) locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get())));
  unlock(service, locked, scope);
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
  return bounded_call<std::optional<std::string>>(
      [service = service_, user = user_](const CallScope& scope) -> std::optional<std::string> {
        const Lookup lookup(service, user);
        const Service secrets = connect_service(scope);
        const std::vector<Item> items = find_items(secrets.get(), lookup, scope);
        if (items.empty()) return std::nullopt;
        // The first unlocked item, else the first one, unlocked now.
        SecretItem* item = items.front().get();
        for (const Item& candidate : items) {
          if (!secret_item_get_locked(candidate.get())) {
            item = candidate.get();
            break;
          }
        }
        if (secret_item_get_locked(item))
          unlock(secrets.get(), {g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))}, scope);
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item, scope.cancellable(), &error) || error)
          fail_call(scope.cancellable(), error, "the keyring couldn't be read");
        const Value value(secret_item_get_secret(item));
        if (!value) throw CredentialError("the keyring couldn't be read");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
      });
}

void CredentialEntry::write(std::string_view secret, std::string_view label) const {
  bounded_call<bool>([service = service_, user = user_, secret = std::string(secret),
                      label = std::string(label)](const CallScope& scope) {
    const Lookup lookup(service, user);
    const Service secrets = connect_service(scope);
    GError* error = nullptr;
    const Collection collection(secret_collection_for_alias_sync(secrets.get(), "default", SECRET_COLLECTION_NONE,
                                                                 scope.cancellable(), &error));
    if (error) fail_call(scope.cancellable(), error, "the keyring couldn't be reached");
    const Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const auto store = [&] {
      return secret_password_storev_binary_sync(lookup.schema(), lookup.attributes(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value.get(), scope.cancellable(), &error);
    };
    gboolean stored = FALSE;
    if (collection) {
      if (secret_collection_get_locked(collection.get()))
        unlock(secrets.get(), {g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()))}, scope);
      stored = store();
    } else {
      // No default collection yet: the service asks the user to make one.
      stored = scope.users_turn(store);
    }
    if (error || !stored) fail_call(scope.cancellable(), error, "the keyring refused the secret");
    return true;
  });
}

bool CredentialEntry::remove() const {
  return bounded_call<bool>([service = service_, user = user_](const CallScope& scope) {
    const Lookup lookup(service, user);
    const Service secrets = connect_service(scope);
    const std::vector<Item> items = find_items(secrets.get(), lookup, scope);
    if (items.empty()) return false;
    unlock_items(secrets.get(), items, scope);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(lookup.schema(), lookup.attributes(), scope.cancellable(), &error);
    if (error) fail_call(scope.cancellable(), error, "the keyring couldn't delete the secret");
    return removed != FALSE;
  });
}

}  // namespace kova::platform
