// The sound server through libpulse's threaded main loop: one context, connected without ever
// starting a server (no autospawn), kept while it works and replaced by the next call once it has
// failed. Every request waits a bounded time for its answer; a server that does not answer counts
// as lost. Level monitors are peak-detecting record streams on the output's monitor source (one
// per playback stream, tied to it), read at a low rate; a timer of the loop closes them once
// levels have not been asked for a while.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/sound.hpp"

namespace kova::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = SoundError::Kind;

// Levels younger than this make up a stream's current level (the monitors deliver 25 a second).
constexpr auto kLevelWindow = std::chrono::milliseconds(300);
constexpr std::uint32_t kLevelRate = 25;
constexpr auto kIdleCheck = std::chrono::milliseconds(1000);

// The levels a monitor has read lately, newest last.
struct Monitor {
  // Owned by this monitor and released only through close_monitor.
  pa_stream* stream = nullptr;
  // Set by the stream's state callback when the stream fails or terminates; read_levels then
  // closes this monitor and opens a new one.
  bool ended = false;
  // A slot whose time point is still the default (count 0) has never been written, and current()
  // skips it.
  std::array<std::pair<Clock::time_point, float>, 16> levels{};
  // Counts every add. The slot written is next % 16, so the 17th level overwrites the first.
  std::size_t next = 0;

  void add(float level) {
    levels[next % levels.size()] = {Clock::now(), level};
    ++next;
  }
  // The highest level younger than the window, clamped to 1.0 because float samples can exceed
  // full scale. For example, 0.2 from 100 ms ago and 0.7 from 350 ms ago give 0.2. A monitor with
  // no recent levels gives 0.
  float current(Clock::time_point now) const {
    float peak = 0;
    for (const auto& [at, level] : levels) {
      if (at.time_since_epoch().count() != 0 && now - at <= kLevelWindow && level > peak) peak = level;
    }
    return std::min(peak, 1.0F);
  }
};

// A null list, a missing key and an empty value all come back as "".
std::string property(const pa_proplist* props, const char* key) {
  const char* value = props ? pa_proplist_gets(props, key) : nullptr;
  return value ? value : "";
}

// The whole text must be a decimal number and nonzero. "123abc", "0" and "" all give nullopt.
std::optional<std::uint32_t> parse_pid(const std::string& text) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

// Reading one byte less into a zeroed buffer keeps a terminator even when the name is cut short.
// When the call fails, only streams that name no host keep a pid.
std::string own_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The program file of a process of this machine; empty when it can't be read.
std::string program_file_of(std::uint32_t pid) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// Bounded by PA_CHANNELS_MAX as well as by the channel count, so it never reads past the values
// array.
std::vector<std::uint32_t> channels_of(const pa_cvolume& volume) {
  std::vector<std::uint32_t> out;
  for (std::uint8_t i = 0; i < volume.channels && i < PA_CHANNELS_MAX; ++i) out.push_back(volume.values[i]);
  return out;
}

class PulseSoundServer final : public SoundServer {
 public:
  // When the loop cannot be made or started, loop_ stays null and every later call fails as
  // unreachable through Locked. No connection is made until the first request.
  explicit PulseSoundServer(SoundServerOptions options) : options_(std::move(options)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  // shutdown runs first, so the context and the timer are freed under the loop's lock before the
  // loop itself is freed.
  ~PulseSoundServer() override {
    shutdown();
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  PulseSoundServer(const PulseSoundServer&) = delete;
  PulseSoundServer& operator=(const PulseSoundServer&) = delete;

  // Runs at most once: closed_ is set under the loop's lock, and shutdown_mutex_ keeps a second
  // caller out until the first has set it. Stopping joins the loop's thread, so it happens only
  // after the lock is released.
  void shutdown() {
    pa_threaded_mainloop* loop = nullptr;
    {
      std::lock_guard guard(shutdown_mutex_);
      if (!loop_ || closed_) return;
      pa_threaded_mainloop_lock(loop_);
      closed_ = true;
      drop_context();
      wake();  // calls waiting for an answer see the context gone and fail
      if (idle_timer_) {
        api()->time_free(idle_timer_);
        idle_timer_ = nullptr;
      }
      pa_threaded_mainloop_unlock(loop_);
      loop = loop_;
    }
    // The loop itself stays allocated until the destructor: a call that raced with the shutdown
    // may still hold it, and then finds it closed.
    pa_threaded_mainloop_stop(loop);
  }

  // Server info, the default output, its streams and their levels are all read under one hold of
  // the lock, so they describe the same moment. Any step can throw a SoundError, and then nothing
  // is returned.
  SoundSnapshot snapshot(bool levels) override {
    SoundSnapshot snap;
    {
      Locked lock(*this);
      pa_context* context = ready_context();
      const std::string sink_name = default_output_name(context);
      std::string monitor_source;
      snap.output = output_named(context, sink_name, monitor_source);
      snap.streams = streams_on(context, snap.output.index);
      if (levels) read_levels(context, snap, monitor_source);
    }
    // The processes' program files, read without holding the loop.
    for (SoundStream& stream : snap.streams) {
      if (stream.pid) stream.program_file = program_file_of(*stream.pid);
    }
    return snap;
  }

  // cvolume_of throws before the loop is touched. The lambda's reference to cv stays valid because
  // request_success runs the request and waits for it before returning.
  void set_output_volume(std::uint32_t index, const std::vector<std::uint32_t>& volume) override {
    const pa_cvolume cv = cvolume_of(volume);
    request_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
      return pa_context_set_sink_volume_by_index(c, index, &cv, cb, data);
    });
  }
  void set_output_mute(std::uint32_t index, bool muted) override {
    request_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
      return pa_context_set_sink_mute_by_index(c, index, muted ? 1 : 0, cb, data);
    });
  }
  // The index here is a stream's (sink input's) index, not an output's.
  void set_stream_volume(std::uint32_t index, const std::vector<std::uint32_t>& volume) override {
    const pa_cvolume cv = cvolume_of(volume);
    request_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
      return pa_context_set_sink_input_volume(c, index, &cv, cb, data);
    });
  }
  void set_stream_mute(std::uint32_t index, bool muted) override {
    request_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
      return pa_context_set_sink_input_mute(c, index, muted ? 1 : 0, cb, data);
    });
  }

 private:
  // Holds the loop's lock; fails as unreachable when the loop could not start or has stopped.
  class Locked {
   public:
    // closed_ is read under the loop's lock, the same lock shutdown sets it under. A constructor
    // that throws gets no destructor run, so the lock is released here by hand.
    explicit Locked(PulseSoundServer& server) : server_(server) {
      if (!server_.loop_) throw SoundError(Kind::Unreachable, "the sound client could not start");
      pa_threaded_mainloop_lock(server_.loop_);
      if (server_.closed_) {
        pa_threaded_mainloop_unlock(server_.loop_);
        throw SoundError(Kind::Unreachable, "kova is shutting down");
      }
    }
    ~Locked() { pa_threaded_mainloop_unlock(server_.loop_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    PulseSoundServer& server_;
  };

  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  // A zero second argument means the signaller does not wait for a waiter to take the signal.
  void wake() { pa_threaded_mainloop_signal(loop_, 0); }

  // For example, {70000, 200000} gives two channels, with each value capped at PA_VOLUME_MAX. An
  // empty vector, or one longer than PA_CHANNELS_MAX, fails as invalid.
  static pa_cvolume cvolume_of(const std::vector<std::uint32_t>& volume) {
    if (volume.empty() || volume.size() > PA_CHANNELS_MAX) {
      throw SoundError(Kind::Failed, pa_strerror(PA_ERR_INVALID));
    }
    pa_cvolume cv{};
    cv.channels = static_cast<std::uint8_t>(volume.size());
    for (std::size_t i = 0; i < volume.size(); ++i) cv.values[i] = std::min<std::uint32_t>(volume[i], PA_VOLUME_MAX);
    return cv;
  }

  bool context_alive() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

  // Waits (lock held) until done() or the time-out; false on the time-out.
  template <class Done>
  bool wait_until(Done done) {
    // Lives on this stack frame. The time event is freed before the return, so the alarm callback
    // can never touch it afterwards.
    struct Alarm {
      bool rang = false;
      pa_threaded_mainloop* loop = nullptr;
    } alarm{false, loop_};
    timeval when{};
    pa_gettimeofday(&when);
    // The time-out is in milliseconds and the loop counts microseconds: a 2000 ms time-out adds
    // 2,000,000 µs.
    pa_timeval_add(&when, static_cast<pa_usec_t>(options_.timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* event = api()->time_new(
        api(), &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          a->rang = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    api()->time_free(event);
    // Checked once more, so an answer that arrived together with the alarm still counts.
    return done();
  }

  // Forgets the context and everything on it (lock held).
  void drop_context() {
    // Monitors go first, because their streams belong to this context.
    close_monitors();
    if (!context_) return;
    // Cleared before the disconnect, so no state change of the old context reaches this object.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  [[noreturn]] void fail_context(const std::string& text) {
    drop_context();
    throw SoundError(Kind::Unreachable, text);
  }

  std::string context_error() const {
    // With no context left, the error given is that the connection was terminated.
    return pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED);
  }

  // The connected context, connecting a new one when there is none or the last one failed.
  pa_context* ready_context() {
    // A context that is still connecting counts as good, so it is kept and waited on below rather
    // than replaced.
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_context();
    if (!context_) {
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "kova");
      pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kova");
      context_ = pa_context_new_with_proplist(api(), "kova", props);
      pa_proplist_free(props);
      if (!context_) throw SoundError(Kind::Unreachable, pa_strerror(PA_ERR_INTERNAL));
      pa_context_set_state_callback(
          context_, [](pa_context*, void* data) { static_cast<PulseSoundServer*>(data)->wake(); }, this);
      const char* address = options_.address ? options_.address->c_str() : nullptr;
      // A null address lets libpulse pick its default server.
      if (pa_context_connect(context_, address, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail_context(context_error());
      }
    }
    pa_context* context = context_;
    const bool settled = wait_until([&] {
      return context_ != context || pa_context_get_state(context) == PA_CONTEXT_READY ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    });
    // Another caller dropped this context during the wait and may already have made a new one, so
    // fail_context, which would drop that new one, is not called.
    if (context_ != context) throw SoundError(Kind::Unreachable, pa_strerror(PA_ERR_CONNECTIONTERMINATED));
    if (!settled) fail_context(pa_strerror(PA_ERR_TIMEOUT));
    if (pa_context_get_state(context) != PA_CONTEXT_READY) fail_context(context_error());
    return context;
  }

  // Runs one request whose answer sets `done` (lock held): waits for it; a lost context or a
  // server that does not answer fails as unreachable.
  void await(pa_operation* op, const bool& done) {
    // A null operation on a live context means the request itself was refused, which fails as
    // Failed and leaves the context in place.
    if (!op) {
      if (!context_alive()) fail_context(context_error());
      throw SoundError(Kind::Failed, context_error());
    }
    pa_context* context = context_;
    const bool answered = wait_until([&] { return done || context_ != context || !context_alive(); });
    // Cancelling keeps a late answer from running a callback that would write into the caller's
    // Answer after it has gone off the stack.
    if (!answered || !done) pa_operation_cancel(op);
    pa_operation_unref(op);
    // Another caller may have dropped (and freed) the context while this one waited, even after
    // this answer came: the answer then goes unused.
    if (context_ != context) throw SoundError(Kind::Unreachable, pa_strerror(PA_ERR_CONNECTIONTERMINATED));
    if (done) return;
    // Answered but not done means the context died, so its own error is given; otherwise the
    // server timed out.
    fail_context(answered ? context_error() : pa_strerror(PA_ERR_TIMEOUT));
  }

  std::string default_output_name(pa_context* context) {
    struct Answer {
      PulseSoundServer* self;
      bool done = false;
      std::string sink;
    } answer{this, false, {}};
    pa_operation* op = pa_context_get_server_info(
        context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* a = static_cast<Answer*>(data);
          if (info && info->default_sink_name) a->sink = info->default_sink_name;
          a->done = true;
          a->self->wake();
        },
        &answer);
    await(op, answer.done);
    // A server with no default output answers with a null name, which ends here as NoOutput.
    if (answer.sink.empty()) throw SoundError(Kind::NoOutput, "the sound server has no output device");
    return answer.sink;
  }

  SoundOutput output_named(pa_context* context, const std::string& name, std::string& monitor_source) {
    struct Answer {
      PulseSoundServer* self;
      bool done = false;
      bool found = false;
      SoundOutput output;
      std::string monitor;
    } answer{this, false, false, {}, {}};
    pa_operation* op = pa_context_get_sink_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* a = static_cast<Answer*>(data);
          // The first record is taken and any others are ignored.
          if (info && !a->found) {
            a->found = true;
            a->output.index = info->index;
            a->output.name = info->name ? info->name : "";
            a->output.volume = channels_of(info->volume);
            a->output.muted = info->mute != 0;
            a->monitor = info->monitor_source_name ? info->monitor_source_name : "";
          }
          // A nonzero eol ends the list, and a negative eol, an error, ends it too: the call then
          // finishes with found false and fails as NoOutput.
          if (eol != 0) {
            a->done = true;
            a->self->wake();
          }
        },
        &answer);
    await(op, answer.done);
    if (!answer.found) throw SoundError(Kind::NoOutput, "the sound server has no output device");
    monitor_source = answer.monitor;
    return answer.output;
  }

  std::vector<SoundStream> streams_on(pa_context* context, std::uint32_t sink) {
    struct Answer {
      PulseSoundServer* self;
      std::uint32_t sink;
      std::string host;
      bool done = false;
      std::vector<SoundStream> streams;
    } answer{this, sink, own_host_name(), false, {}};
    pa_operation* op = pa_context_get_sink_input_info_list(
        context,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* a = static_cast<Answer*>(data);
          if (info && info->sink == a->sink) {
            SoundStream s;
            s.index = info->index;
            const std::string host = property(info->proplist, PA_PROP_APPLICATION_PROCESS_HOST);
            // A process id names a process of this machine only.
            if (host.empty() || host == a->host) {
              s.pid = parse_pid(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
            }
            s.app_name = property(info->proplist, PA_PROP_APPLICATION_NAME);
            s.role = property(info->proplist, PA_PROP_MEDIA_ROLE);
            // Without has_volume, the stream's volume stays empty.
            if (info->has_volume) s.volume = channels_of(info->volume);
            s.muted = info->mute != 0;
            s.corked = info->corked != 0;
            a->streams.push_back(std::move(s));
          }
          if (eol != 0) {
            a->done = true;
            a->self->wake();
          }
        },
        &answer);
    await(op, answer.done);
    return std::move(answer.streams);
  }

  // A request answered by success or failure; Gone when the thing named no longer exists.
  template <class Start>
  void request_success(Start start) {
    Locked lock(*this);
    pa_context* context = ready_context();
    struct Answer {
      PulseSoundServer* self;
      bool done = false;
      bool ok = false;
    } answer{this};
    pa_operation* op = start(
        context,
        [](pa_context*, int success, void* data) {
          auto* a = static_cast<Answer*>(data);
          a->ok = success != 0;
          a->done = true;
          a->self->wake();
        },
        &answer);
    await(op, answer.done);
    if (answer.ok) return;
    // The failure's cause is read from the context. A missing entity becomes Gone, so a caller can
    // tell a vanished stream or output from other failures.
    const int error = pa_context_errno(context);
    throw SoundError(error == PA_ERR_NOENTITY ? Kind::Gone : Kind::Failed, pa_strerror(error));
  }

  // Level monitors (lock held).

  Monitor* open_monitor(pa_context* context, const std::string& source, std::optional<std::uint32_t> stream_index) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kLevelRate, 1};
    pa_stream* stream = pa_stream_new(context, "kova level", &spec, nullptr);
    if (!stream) return nullptr;
    auto monitor = std::make_unique<Monitor>();
    monitor->stream = stream;
    // Here the monitor is freed by its unique_ptr and the stream is released by hand, since it was
    // never connected.
    if (stream_index && pa_stream_set_monitor_stream(stream, *stream_index) < 0) {
      pa_stream_unref(stream);
      return nullptr;
    }
    pa_stream_set_read_callback(
        stream,
        [](pa_stream* s, std::size_t, void* data) {
          auto* m = static_cast<Monitor*>(data);
          const void* bytes = nullptr;
          std::size_t size = 0;
          while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &bytes, &size) == 0) {
            // A zero size means nothing is left to read. It is not dropped, which would be an
            // error.
            if (size == 0) break;
            // A null pointer with a nonzero size is a hole in the data. It is still dropped, but
            // it adds no level.
            if (bytes) {
              float peak = 0;
              const auto* levels = static_cast<const float*>(bytes);
              for (std::size_t i = 0; i < size / sizeof(float); ++i) {
                const float level = std::fabs(levels[i]);
                if (level > peak) peak = level;  // NaN never replaces the running maximum
              }
              m->add(peak);
            }
            pa_stream_drop(s);
          }
        },
        monitor.get());
    pa_stream_set_state_callback(
        stream,
        [](pa_stream* s, void* data) {
          const pa_stream_state_t state = pa_stream_get_state(s);
          if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) static_cast<Monitor*>(data)->ended = true;
        },
        monitor.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // A fragment of one float asks for each peak to be delivered on its own, 25 a second, instead
    // of being gathered into larger reads.
    attr.fragsize = sizeof(float);
    // DONT_MOVE means that when the source goes away the stream fails and is marked ended, rather
    // than following to another source. The last flag keeps monitoring from holding the device
    // awake.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT |
                                                      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
      close_monitor(monitor.release());
      return nullptr;
    }
    return monitor.release();
  }

  static void close_monitor(Monitor* monitor) {
    if (!monitor) return;
    // Both callbacks are cleared before the Monitor is deleted, so neither can run into freed
    // memory.
    pa_stream_set_read_callback(monitor->stream, nullptr, nullptr);
    pa_stream_set_state_callback(monitor->stream, nullptr, nullptr);
    // A stream whose connect failed, or that never connected, is released without being
    // disconnected.
    if (pa_stream_get_state(monitor->stream) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(monitor->stream);
    pa_stream_unref(monitor->stream);
    delete monitor;
  }

  void close_monitors() {
    for (auto& [index, monitor] : stream_monitors_) close_monitor(monitor);
    stream_monitors_.clear();
    close_monitor(output_monitor_);
    output_monitor_ = nullptr;
  }

  void read_levels(pa_context* context, SoundSnapshot& snap, const std::string& source) {
    const auto now = Clock::now();
    // Stamped before the empty-source return, so every ask for levels holds off the idle close.
    levels_asked_ = now;
    if (source.empty()) return;
    // A monitor left on an output that is no longer the default, or one that has ended, is
    // replaced.
    if (output_monitor_ && (output_monitor_for_ != snap.output.index || output_monitor_->ended)) {
      close_monitor(output_monitor_);
      output_monitor_ = nullptr;
    }
    if (!output_monitor_) {
      output_monitor_ = open_monitor(context, source, std::nullopt);
      output_monitor_for_ = snap.output.index;
    }
    // A monitor opened just now has no levels yet, so it reads 0 on its first snapshot.
    if (output_monitor_) snap.output.peak = output_monitor_->current(now);

    // The map is rebuilt from this snapshot's streams. For example, with monitors for 3 and 5 and
    // streams 5 and 7: 5 is kept, 7 gets a new monitor, and 3 is left in the old map and closed
    // below.
    std::map<std::uint32_t, Monitor*> kept;
    for (SoundStream& stream : snap.streams) {
      Monitor* monitor = nullptr;
      if (const auto it = stream_monitors_.find(stream.index); it != stream_monitors_.end()) {
        monitor = it->second;
        stream_monitors_.erase(it);
      }
      if (monitor && monitor->ended) {
        close_monitor(monitor);
        monitor = nullptr;
      }
      if (!monitor) monitor = open_monitor(context, source, stream.index);
      if (!monitor) continue;
      stream.peak = monitor->current(now);
      kept.emplace(stream.index, monitor);
    }
    for (auto& [index, monitor] : stream_monitors_) close_monitor(monitor);  // their streams have gone
    stream_monitors_ = std::move(kept);
    arm_idle_timer();
  }

  void arm_idle_timer() {
    // While a check is pending, it is not pushed back, so checks keep coming about once a second
    // even when levels are asked for more often.
    if (idle_timer_armed_) return;
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(kIdleCheck.count()) * PA_USEC_PER_MSEC);
    if (!idle_timer_) {
      idle_timer_ = api()->time_new(
          api(), &when,
          [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            static_cast<PulseSoundServer*>(data)->on_idle_check();
          },
          this);
    } else {
      // The one time event is reused, not freed and made again.
      api()->time_restart(idle_timer_, &when);
    }
    idle_timer_armed_ = true;
  }

  // On the loop's thread, with its lock: closes the monitors once levels are no longer asked for.
  void on_idle_check() {
    // Cleared first, so arm_idle_timer below can schedule the next check. With no monitors open,
    // no check is scheduled until read_levels arms the timer again.
    idle_timer_armed_ = false;
    if (stream_monitors_.empty() && !output_monitor_) return;
    // For example, with idle_levels at 10 s and the last ask at t=0, the monitors close at the
    // first check at or after t=10 s, which is at most about one kIdleCheck later.
    if (Clock::now() - levels_asked_ >= options_.idle_levels) {
      close_monitors();
      return;
    }
    arm_idle_timer();
  }

  SoundServerOptions options_;
  // Serializes shutdown alone. The loop's own lock cannot do this, because the loop may never have
  // been made.
  std::mutex shutdown_mutex_;
  // Set only in the constructor, so it is read without any lock.
  pa_threaded_mainloop* loop_ = nullptr;
  // Below: only with the loop's lock.
  bool closed_ = false;
  pa_context* context_ = nullptr;
  std::map<std::uint32_t, Monitor*> stream_monitors_;
  Monitor* output_monitor_ = nullptr;
  // The output index output_monitor_ was opened for.
  std::uint32_t output_monitor_for_ = 0;
  Clock::time_point levels_asked_{};
  pa_time_event* idle_timer_ = nullptr;
  bool idle_timer_armed_ = false;
};

// Set once the shared server has been built, so closing it never builds a server only to shut it
// down.
std::atomic<bool> shared_made{false};

PulseSoundServer& shared_server() {
  // Built on first use, with default options. At exit its destructor shuts it down, and shutdown
  // does nothing if close_desktop_sound_server already ran.
  static PulseSoundServer server{SoundServerOptions{}};
  shared_made = true;
  return server;
}

}  // namespace

std::unique_ptr<SoundServer> open_sound_server(SoundServerOptions options) {
  // Each server made here has its own loop and context, apart from the shared one.
  return std::make_unique<PulseSoundServer>(std::move(options));
}

SoundServer& desktop_sound_server() { return shared_server(); }

void close_desktop_sound_server() {
  if (shared_made) shared_server().shutdown();  // never made: nothing to close
}

}  // namespace kova::platform
