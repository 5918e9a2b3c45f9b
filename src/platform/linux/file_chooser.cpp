// The file chooser portal through GDBus, on one thread for the whole run with a main context of its
// own, where every call is asynchronous: OpenFile, then the request object's Response signal. The
// signal is subscribed to before the call, at the object path the portal makes from the caller's
// name and the handle token, so that an answer that comes at once is not missed, and so that the
// request can be closed even while the call that makes it has not returned.
//
// A working portal answers OpenFile at once (1-53 ms here); one that the bus has to start first
// answered in 0.65-1.95 s (xdg-desktop-portal 1.16 with its GTK backend, started by D-Bus
// activation, on 8 cores at load averages of 23 to 43), so OpenFile gets kOpenBoundMs. Past that
// the request is given up: its Close is sent at once (after OpenFile on the same connection, so the
// portal reads it after the call, even through the bus's activation queue), and again to the path
// the call returns if it returns later, until the portal takes it, so its dialog never stays up
// late. A Response for a given-up request is not taken. While a given-up call has not returned, the
// portal is not asked again: a later opening is answered Unavailable at once.
#include "platform/file_chooser.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/linux/glib_ptr.hpp"

namespace kova::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// How long OpenFile may take to return the request before the request is given up.
constexpr guint kOpenBoundMs = 5000;
// How long the one who stops a chooser waits for its Close to have been written to the bus.
constexpr auto kCloseWait = std::chrono::seconds(1);

using glib::VariantPtr;

// "(sa(us))": a filter's name and its patterns (0) and media types (1).
GVariant* filter_variant(const FileFilter& filter) {
  GVariantBuilder rules;
  g_variant_builder_init(&rules, G_VARIANT_TYPE("a(us)"));
  for (const std::string& pattern : filter.patterns) g_variant_builder_add(&rules, "(us)", 0u, pattern.c_str());
  for (const std::string& type : filter.media_types) g_variant_builder_add(&rules, "(us)", 1u, type.c_str());
  return g_variant_new("(s@a(us))", filter.name.c_str(), g_variant_builder_end(&rules));
}

GVariant* options_variant(const FileChooserRequest& request, const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(request.multiple ? TRUE : FALSE));
  if (!request.filters.empty()) {
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    for (const FileFilter& f : request.filters) g_variant_builder_add_value(&filters, filter_variant(f));
    g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&filters));
    g_variant_builder_add(&options, "{sv}", "current_filter", filter_variant(request.filters.front()));
  }
  // A byte string ending in a NUL, as the portal wants a path.
  if (!request.folder.empty())
    g_variant_builder_add(&options, "{sv}", "current_folder", g_variant_new_bytestring(request.folder.c_str()));
  return g_variant_builder_end(&options);
}

// The request object the portal makes for this caller and token: the caller's unique name without
// its ':' and with '_' for every '.'.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string("/org/freedesktop/portal/desktop/request/") + sender + "/" + token;
}

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "kova" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

FileChooserAnswer unavailable(const std::string& reason) {
  FileChooserAnswer answer;
  answer.reason = reason;
  return answer;
}

// The thread every exchange with the portal runs on: started at the first opening, it runs until
// the process ends and never waits for the portal, so nobody ever has to wait for it.
GMainContext* chooser_context() {
  static GMainContext* context = [] {
    GMainContext* made = g_main_context_new();
    std::thread([made] {
      g_main_context_push_thread_default(made);
      for (;;) g_main_context_iteration(made, TRUE);
    }).detach();
    return made;
  }();
  return context;
}

// Runs fn on the chooser's thread.
void post(std::function<void()> fn) {
  g_main_context_invoke_full(
      chooser_context(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Given-up OpenFile calls that have not returned yet (chooser's thread only).
int unreturned_calls = 0;

// Asks the portal to close the request's dialog, without waiting for its answer. Auto-start stays
// allowed: an OpenFile still queued for a portal the bus is starting is followed by its Close.
void close_request(GDBusConnection* bus, const std::string& handle) {
  g_dbus_connection_call(bus, kPortalName, handle.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// A Close of a request whose OpenFile has returned, sent again every kCloseRetryMs until the portal
// takes it: xdg-desktop-portal 1.16 answers OpenFile before its backend has made the request of its
// own, and refuses a Close until then ("Object does not exist"); a backend that had stopped makes it
// a moment after it goes on (3 or 4 tries of 100 ms here), and shows its dialog then.
constexpr guint kCloseRetryMs = 100;
constexpr int kCloseTries = 100;

struct Closing {
  std::unique_ptr<GDBusConnection, glib::ObjectUnref> bus;
  std::string handle;
  int tries = 0;
};

void send_close(Closing* closing);

void on_closed(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* closing = static_cast<Closing*>(data);
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
  if (reply || ++closing->tries >= kCloseTries) {
    g_clear_error(&error);
    delete closing;
    return;
  }
  g_clear_error(&error);
  GSource* again = g_timeout_source_new(kCloseRetryMs);
  g_source_set_callback(
      again,
      [](gpointer data) -> gboolean {
        send_close(static_cast<Closing*>(data));
        return G_SOURCE_REMOVE;
      },
      closing, nullptr);
  g_source_attach(again, chooser_context());
  g_source_unref(again);
}

void send_close(Closing* closing) {
  g_dbus_connection_call(closing->bus.get(), kPortalName, closing->handle.c_str(), kRequestInterface, "Close", nullptr,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_closed, closing);
  g_dbus_connection_flush_sync(closing->bus.get(), nullptr, nullptr);
}

void close_until_taken(GDBusConnection* bus, const std::string& handle) {
  send_close(new Closing{std::unique_ptr<GDBusConnection, glib::ObjectUnref>(G_DBUS_CONNECTION(g_object_ref(bus))),
                         handle, 0});
}

}  // namespace

std::vector<std::filesystem::path> local_paths_of(const std::vector<std::string>& uris) {
  std::vector<std::filesystem::path> out;
  for (const std::string& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path) out.emplace_back(path);
    g_free(path);
  }
  return out;
}

struct PortalFileChooser::State {
  FileChooserRequest request;

  // Shared with the owner's thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void(const FileChooserAnswer&)> done;  // empty once called or stopped
  bool close_sent = false;                             // the owner's stop has been carried out

  // The chooser's thread only.
  std::unique_ptr<GDBusConnection, glib::ObjectUnref> bus;
  std::string handle;
  guint subscription = 0;
  GSource* bound = nullptr;
  bool returned = false;  // OpenFile has returned (with the request or an error)
  bool ended = false;     // answered, given up or stopped: nothing more is taken
  bool closed = false;    // its Close has been sent (given up or stopped)
  bool given_up = false;  // counted in unreturned_calls until OpenFile returns
};

namespace {

using StatePtr = std::shared_ptr<PortalFileChooser::State>;

// A copy of the state's pointer for a GLib callback's data, and its release.
gpointer hold(const StatePtr& state) { return new StatePtr(state); }
void release(gpointer data) { delete static_cast<StatePtr*>(data); }
PortalFileChooser::State& held(gpointer data) { return **static_cast<StatePtr*>(data); }

// Hands the answer to the owner, once, unless it has stopped the chooser.
void deliver(PortalFileChooser::State& state, const FileChooserAnswer& answer) {
  std::lock_guard lock(state.mutex);
  if (auto done = std::exchange(state.done, nullptr)) done(answer);
}

void unsubscribe(PortalFileChooser::State& state) {
  if (state.subscription) g_dbus_connection_signal_unsubscribe(state.bus.get(), std::exchange(state.subscription, 0));
}

void drop_bound(PortalFileChooser::State& state) {
  if (state.bound) {
    g_source_destroy(state.bound);
    g_source_unref(std::exchange(state.bound, nullptr));
  }
}

// Ends the request without taking anything more from it; its dialog is closed. Before OpenFile
// has returned, one Close goes (the portal may not have the request yet); another follows the
// return.
void end_and_close(PortalFileChooser::State& state) {
  state.ended = true;
  unsubscribe(state);
  drop_bound(state);
  state.closed = true;
  if (state.returned)
    close_until_taken(state.bus.get(), state.handle);
  else
    close_request(state.bus.get(), state.handle);
}

FileChooserAnswer answer_of(GVariant* parameters) {
  FileChooserAnswer answer;
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  VariantPtr owned(results);
  // 1: the user cancelled; 2: the dialog ended some other way. Nothing was chosen either way.
  answer.kind = FileChooserAnswer::Kind::Cancelled;
  if (response != 0) return answer;
  std::vector<std::string> uris;
  if (VariantPtr list{g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)}) {
    gsize count = 0;
    const gchar** items = g_variant_get_strv(list.get(), &count);
    for (gsize i = 0; i < count; ++i) uris.emplace_back(items[i]);
    g_free(items);
  }
  answer.files = local_paths_of(uris);
  if (!answer.files.empty()) answer.kind = FileChooserAnswer::Kind::Chosen;
  return answer;
}

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  PortalFileChooser::State& state = held(data);
  if (state.ended || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  state.ended = true;
  unsubscribe(state);
  drop_bound(state);
  deliver(state, answer_of(parameters));
}

void subscribe(PortalFileChooser::State& state, const StatePtr& owner) {
  state.subscription = g_dbus_connection_signal_subscribe(state.bus.get(), kPortalName, kRequestInterface, "Response",
                                                          state.handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_response, hold(owner), release);
}

void on_open_returned(GObject* bus, GAsyncResult* result, gpointer data) {
  const StatePtr owner = *static_cast<StatePtr*>(data);
  release(data);
  PortalFileChooser::State& state = *owner;
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
  state.returned = true;
  drop_bound(state);
  if (state.given_up) --unreturned_calls;
  const gchar* returned = nullptr;
  if (reply) g_variant_get(reply.get(), "(&o)", &returned);
  if (state.closed) {
    // Given up or stopped before it returned: the request the portal made after all is closed too,
    // in case the first Close came before the request was there.
    if (returned) close_until_taken(state.bus.get(), returned);
  } else if (!reply) {
    state.ended = true;
    unsubscribe(state);
    deliver(state, unavailable(std::string("the file chooser portal failed: ") + error->message));
  } else if (!state.ended && state.handle != returned) {
    // An older portal names the request object its own way.
    unsubscribe(state);
    state.handle = returned;
    subscribe(state, owner);
  }
  g_clear_error(&error);
}

gboolean on_bound(gpointer data) {
  PortalFileChooser::State& state = held(data);
  g_source_unref(std::exchange(state.bound, nullptr));
  if (state.ended || state.returned) return G_SOURCE_REMOVE;
  state.given_up = true;
  ++unreturned_calls;
  end_and_close(state);
  deliver(state,
          unavailable("the file chooser portal did not answer within " + std::to_string(kOpenBoundMs / 1000) + " s"));
  return G_SOURCE_REMOVE;
}

// The opening, on the chooser's thread.
void ask(const StatePtr& owner) {
  PortalFileChooser::State& state = *owner;
  {
    std::lock_guard lock(state.mutex);
    if (!state.done) return;  // stopped before it began
  }
  if (unreturned_calls > 0) {
    state.ended = true;
    deliver(state, unavailable("the file chooser portal has not answered an earlier opening"));
    return;
  }
  GError* error = nullptr;
  state.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!state.bus) {
    state.ended = true;
    deliver(state, unavailable(std::string("no session bus: ") + (error ? error->message : "")));
    g_clear_error(&error);
    return;
  }
  const std::string token = next_token();
  state.handle = request_path(state.bus.get(), token);
  subscribe(state, owner);
  g_dbus_connection_call(state.bus.get(), kPortalName, kPortalPath, kFileChooserInterface, "OpenFile",
                         g_variant_new("(ss@a{sv})", state.request.parent_window.c_str(), state.request.title.c_str(),
                                       options_variant(state.request, token)),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_open_returned,
                         hold(owner));
  state.bound = g_timeout_source_new(kOpenBoundMs);
  g_source_set_callback(state.bound, on_bound, hold(owner), release);
  g_source_attach(state.bound, chooser_context());
}

// The owner stopped the chooser: a request still open is closed.
void stop(const StatePtr& owner) {
  PortalFileChooser::State& state = *owner;
  if (!state.ended && state.bus) end_and_close(state);
  state.ended = true;
  std::lock_guard lock(state.mutex);
  state.close_sent = true;
  state.changed.notify_all();
}

}  // namespace

PortalFileChooser::PortalFileChooser(FileChooserRequest request, std::function<void(const FileChooserAnswer&)> done)
    : state_(std::make_shared<State>()) {
  state_->request = std::move(request);
  state_->done = std::move(done);
  post([state = state_] { ask(state); });
}

PortalFileChooser::~PortalFileChooser() {
  std::unique_lock lock(state_->mutex);
  state_->done = nullptr;
  lock.unlock();
  post([state = state_] { stop(state); });
  // The Close is written before the owner goes on (kova may be on its way out); the chooser's
  // thread never waits for the portal, so this is short, and bounded all the same.
  lock.lock();
  state_->changed.wait_for(lock, kCloseWait, [&] { return state_->close_sent; });
}

}  // namespace kova::platform
