// The file chooser portal through GDBus, on a thread with a main context of its own: OpenFile,
// then the request object's Response signal. The signal is subscribed to before the call, at the
// object path the portal makes from the caller's name and the handle token, so that an answer
// that comes at once is not missed.
#include "platform/file_chooser.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/glib_ptr.hpp"

namespace kova::platform {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooserInterface = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// OpenFile answers at once (the dialog's answer comes later); a portal being started by the bus
// may take a few seconds.
constexpr int kCallTimeoutMs = 20000;

using glib::VariantPtr;
using BusPtr = std::unique_ptr<GDBusConnection, glib::ObjectUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, glib::ObjectUnref>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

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
  std::function<void(const FileChooserAnswer&)> done;
  std::thread thread;
  std::atomic<bool> stop{false};
  CancellablePtr cancellable{g_cancellable_new()};
  std::mutex mutex;
  GMainContext* context = nullptr;  // the thread's, while it runs; under mutex
  // Set by the Response signal (on the thread).
  bool answered = false;
  FileChooserAnswer answer;
};

namespace {

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* state = static_cast<PortalFileChooser::State*>(data);
  if (state->answered || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  VariantPtr owned(results);
  state->answered = true;
  if (response != 0) {
    // 1: the user cancelled; 2: the dialog ended some other way. Nothing was chosen either way.
    state->answer.kind = FileChooserAnswer::Kind::Cancelled;
    return;
  }
  std::vector<std::string> uris;
  if (VariantPtr list{g_variant_lookup_value(results, "uris", G_VARIANT_TYPE_STRING_ARRAY)}) {
    gsize count = 0;
    const gchar** items = g_variant_get_strv(list.get(), &count);
    for (gsize i = 0; i < count; ++i) uris.emplace_back(items[i]);
    g_free(items);
  }
  state->answer.files = local_paths_of(uris);
  state->answer.kind =
      state->answer.files.empty() ? FileChooserAnswer::Kind::Cancelled : FileChooserAnswer::Kind::Chosen;
}

// Asks the portal to close the request's dialog, without waiting for its answer: a portal that
// answers nothing must not hold up the one who stops the chooser (a new opening, kova's exit).
void close_request(GDBusConnection* bus, const std::string& handle) {
  g_dbus_connection_call(bus, kPortalName, handle.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

FileChooserAnswer unavailable(GError* error, const char* what) {
  FileChooserAnswer answer;
  answer.reason = std::string(what) + (error ? std::string(": ") + error->message : std::string());
  return answer;
}

// The whole exchange, on the chooser's thread. Returns nothing when stopped before an answer.
std::optional<FileChooserAnswer> ask(PortalFileChooser::State& state, GMainContext* context) {
  GError* error = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, state.cancellable.get(), &error));
  if (!bus) {
    FileChooserAnswer answer = unavailable(error, "no session bus");
    g_clear_error(&error);
    return answer;
  }
  const std::string token = next_token();
  std::string handle = request_path(bus.get(), token);
  auto subscribe = [&](const std::string& path) {
    return g_dbus_connection_signal_subscribe(bus.get(), kPortalName, kRequestInterface, "Response", path.c_str(),
                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &state, nullptr);
  };
  guint subscription = subscribe(handle);
  VariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, kFileChooserInterface, "OpenFile",
      g_variant_new("(ss@a{sv})", state.request.parent_window.c_str(), state.request.title.c_str(),
                    options_variant(state.request, token)),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, state.cancellable.get(), &error));
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    if (state.stop) {
      // The portal may have made the request (and shown its dialog) without having answered yet.
      close_request(bus.get(), handle);
      g_clear_error(&error);
      return std::nullopt;
    }
    FileChooserAnswer answer = unavailable(error, "the file chooser portal did not answer");
    g_clear_error(&error);
    return answer;
  }
  const gchar* returned = nullptr;
  g_variant_get(reply.get(), "(&o)", &returned);
  if (handle != returned) {
    // An older portal names the request object its own way.
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    handle = returned;
    subscription = subscribe(handle);
  }
  while (!state.answered && !state.stop) g_main_context_iteration(context, TRUE);
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  if (state.answered) return state.answer;
  // Stopped while the dialog is open: it goes.
  close_request(bus.get(), handle);
  return std::nullopt;
}

}  // namespace

PortalFileChooser::PortalFileChooser(FileChooserRequest request, std::function<void(const FileChooserAnswer&)> done)
    : state_(std::make_shared<State>()) {
  state_->request = std::move(request);
  state_->done = std::move(done);
  state_->thread = std::thread([state = state_.get()] {
    ContextPtr context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    {
      std::lock_guard lock(state->mutex);
      state->context = context.get();
    }
    std::optional<FileChooserAnswer> answer;
    if (!state->stop) answer = ask(*state, context.get());
    {
      std::lock_guard lock(state->mutex);
      state->context = nullptr;
    }
    // What the bus still holds for this context is dispatched before it goes.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
    if (answer && !state->stop) state->done(*answer);
  });
}

PortalFileChooser::~PortalFileChooser() {
  state_->stop = true;
  g_cancellable_cancel(state_->cancellable.get());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->context) g_main_context_wakeup(state_->context);
  }
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace kova::platform
