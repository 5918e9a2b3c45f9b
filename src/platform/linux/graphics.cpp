// The OpenGL renderer, asked through EGL. libEGL is opened at run time: a machine without it has
// no OpenGL, which is an answer, not a failure to start.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/graphics.hpp"

namespace kova::platform {

namespace {

// The value is written here because no GL header is included; glGetString itself is fetched
// through eglGetProcAddress.
constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER
using GlGetString = const unsigned char* (*)(unsigned);

template <typename Fn>
Fn symbol(void* library, const char* name) {
  // Gives nullptr when the library has no such name.
  return reinterpret_cast<Fn>(::dlsym(library, name));
}

struct Egl {
  PFNEGLGETPROCADDRESSPROC get_proc_address = nullptr;
  PFNEGLGETDISPLAYPROC get_display = nullptr;
  // This one is optional: load does not require it, and open_display checks it for null before
  // use.
  PFNEGLGETPLATFORMDISPLAYPROC get_platform_display = nullptr;
  PFNEGLQUERYSTRINGPROC query_string = nullptr;
  PFNEGLINITIALIZEPROC initialize = nullptr;
  PFNEGLTERMINATEPROC terminate = nullptr;
  PFNEGLBINDAPIPROC bind_api = nullptr;
  PFNEGLCHOOSECONFIGPROC choose_config = nullptr;
  PFNEGLCREATEPBUFFERSURFACEPROC create_pbuffer = nullptr;
  PFNEGLDESTROYSURFACEPROC destroy_surface = nullptr;
  PFNEGLCREATECONTEXTPROC create_context = nullptr;
  PFNEGLDESTROYCONTEXTPROC destroy_context = nullptr;
  PFNEGLMAKECURRENTPROC make_current = nullptr;
  PFNEGLRELEASETHREADPROC release_thread = nullptr;

  bool load(void* library) {
    get_proc_address = symbol<PFNEGLGETPROCADDRESSPROC>(library, "eglGetProcAddress");
    get_display = symbol<PFNEGLGETDISPLAYPROC>(library, "eglGetDisplay");
    get_platform_display = symbol<PFNEGLGETPLATFORMDISPLAYPROC>(library, "eglGetPlatformDisplay");
    query_string = symbol<PFNEGLQUERYSTRINGPROC>(library, "eglQueryString");
    initialize = symbol<PFNEGLINITIALIZEPROC>(library, "eglInitialize");
    terminate = symbol<PFNEGLTERMINATEPROC>(library, "eglTerminate");
    bind_api = symbol<PFNEGLBINDAPIPROC>(library, "eglBindAPI");
    choose_config = symbol<PFNEGLCHOOSECONFIGPROC>(library, "eglChooseConfig");
    create_pbuffer = symbol<PFNEGLCREATEPBUFFERSURFACEPROC>(library, "eglCreatePbufferSurface");
    destroy_surface = symbol<PFNEGLDESTROYSURFACEPROC>(library, "eglDestroySurface");
    create_context = symbol<PFNEGLCREATECONTEXTPROC>(library, "eglCreateContext");
    destroy_context = symbol<PFNEGLDESTROYCONTEXTPROC>(library, "eglDestroyContext");
    make_current = symbol<PFNEGLMAKECURRENTPROC>(library, "eglMakeCurrent");
    release_thread = symbol<PFNEGLRELEASETHREADPROC>(library, "eglReleaseThread");
    // Every entry except get_platform_display must resolve. Otherwise opengl_renderer answers
    // nullopt.
    return get_proc_address && get_display && query_string && initialize && terminate && bind_api && choose_config &&
           create_pbuffer && destroy_surface && create_context && destroy_context && make_current && release_thread;
  }
};

// Matches a whole name in a space-separated list. For "EGL_ab_c EGL_ab" and name "EGL_ab", the
// first hit is followed by '_' and is skipped; the second follows a space and ends at '\0', so it
// matches.
bool has_extension(const char* list, const char* name) {
  if (!list) return false;
  const std::size_t length = std::strlen(name);
  // Searching again from at + 1 finds the next occurrence, including one that overlaps the
  // rejected hit.
  for (const char* at = std::strstr(list, name); at; at = std::strstr(at + 1, name)) {
    const bool starts = at == list || at[-1] == ' ';
    const bool ends = at[length] == ' ' || at[length] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

// The display a program's first window would draw on; without one (a desktop of Wayland alone,
// no X display), Mesa's display without a window system.
EGLDisplay open_display(const Egl& egl) {
  EGLDisplay display = egl.get_display(EGL_DEFAULT_DISPLAY);
  EGLint major = 0, minor = 0;
  if (display != EGL_NO_DISPLAY && egl.initialize(display, &major, &minor)) return display;
  // Asking with EGL_NO_DISPLAY returns the client extensions, which is where the surfaceless
  // platform is listed.
  const char* client = egl.query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!egl.get_platform_display || !has_extension(client, "EGL_MESA_platform_surfaceless")) return EGL_NO_DISPLAY;
  display = egl.get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display != EGL_NO_DISPLAY && egl.initialize(display, &major, &minor)) return display;
  return EGL_NO_DISPLAY;
}

// Makes a 1x1 context current on the display and reads its renderer's name.
std::optional<std::string> read_renderer(const Egl& egl, EGLDisplay display) {
  struct Api {
    EGLenum api;
    EGLint renderable;
  };
  // Desktop OpenGL is tried first, then OpenGL ES 2. The first API whose context yields a name
  // wins, and a failure at any step moves on to the next API.
  for (const Api api : {Api{EGL_OPENGL_API, EGL_OPENGL_BIT}, Api{EGL_OPENGL_ES_API, EGL_OPENGL_ES2_BIT}}) {
    if (!egl.bind_api(api.api)) continue;
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, api.renderable,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint found = 0;
    if (!egl.choose_config(display, config_attributes, &config, 1, &found) || found < 1) continue;
    const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = egl.create_pbuffer(display, config, surface_attributes);
    if (surface == EGL_NO_SURFACE) continue;
    // ES contexts ask for client version 2 to match EGL_OPENGL_ES2_BIT; desktop contexts get no
    // attributes.
    const EGLint es_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context =
        egl.create_context(display, config, EGL_NO_CONTEXT, api.api == EGL_OPENGL_ES_API ? es_attributes : nullptr);
    std::optional<std::string> renderer;
    if (context != EGL_NO_CONTEXT && egl.make_current(display, surface, surface, context)) {
      // glGetString answers only while a context is current, so it is called inside this branch.
      const auto get_string = reinterpret_cast<GlGetString>(egl.get_proc_address("glGetString"));
      const unsigned char* name = get_string ? get_string(kGlRenderer) : nullptr;
      if (name) renderer = std::string(reinterpret_cast<const char*>(name));
      // The context is released before it and the surface are destroyed.
      egl.make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) egl.destroy_context(display, context);
    egl.destroy_surface(display, surface);
    if (renderer) return renderer;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> opengl_renderer() {
  // Stays loaded: drivers do not all survive being unloaded, and the toolkit loads it again.
  void* library = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  Egl egl;
  if (!egl.load(library)) return std::nullopt;
  EGLDisplay display = open_display(egl);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  std::optional<std::string> renderer = read_renderer(egl, display);
  // Tearing down the display and the thread's EGL state leaves nothing current; the library itself
  // stays open.
  egl.terminate(display);
  egl.release_thread();
  return renderer;
}

// Runs opengl_renderer in a forked child that writes one line, "R" and the name, or "N", to a
// pipe. A driver that hangs is bounded by result's time limit, and a crash ends only the child.
// When pipe or fork fails, the probe holds -1 for both, and result gives nullopt.
RendererProbe RendererProbe::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return RendererProbe(-1, -1);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return RendererProbe(-1, -1);
  }
  if (pid == 0) {
    // The child: one answer line, then out without running the program's exit handlers.
    ::close(fds[0]);
    const std::optional<std::string> renderer = opengl_renderer();
    const std::string line = renderer ? "R" + *renderer + "\n" : std::string("N\n");
    // A short or failed write leaves no newline for the parent, which then reads it as no answer.
    [[maybe_unused]] const ssize_t n = ::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  return RendererProbe(pid, fds[0]);
}

// The moved-from probe holds -1 for both, so its destructor's finish does nothing.
RendererProbe::RendererProbe(RendererProbe&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  other.pid_ = -1;
  other.fd_ = -1;
}

RendererProbe::~RendererProbe() { finish(); }

// Kills the child whether or not it has answered, then reaps it so no zombie remains. With pid_ at
// -1, only the descriptor is closed, so repeated calls are harmless.
void RendererProbe::finish() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// Reads until a newline, end of file, an error or the deadline. Each poll waits only for the time
// left: with a 500 ms limit and part of a line at 300 ms, the next poll waits about 200 ms.
std::optional<std::string> RendererProbe::result(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  // finish runs on every path, so a second call finds fd_ at -1 and returns nullopt.
  finish();
  const auto end = text.find('\n');
  // For "Rxyz\n", the newline is at 4 and substr(1, 3) gives "xyz". Empty text never reaches
  // front(), because find has already returned npos.
  if (end == std::string::npos || text.front() != 'R') return std::nullopt;
  return text.substr(1, end - 1);
}

}  // namespace kova::platform
