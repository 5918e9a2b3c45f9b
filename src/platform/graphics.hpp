#pragma once
// Which OpenGL renderer this desktop gives a program: a graphics processor's driver, or one
// that draws on the processor (Mesa's llvmpipe and its kin), which makes every animated frame
// cost several cores.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kova::platform {

// The renderer's name (GL_RENDERER) of a small OpenGL context made on the desktop's default
// display, or nullopt when no context can be made (no OpenGL library, no display, no driver).
// The context is gone again when it returns, but the driver stays loaded in the process.
std::optional<std::string> opengl_renderer();

// The same question asked by a short-lived child process, so that the driver (a large library
// for the software ones) never loads into the program, while the program goes on starting.
class RendererProbe {
 public:
  // Forks the child. Call it while the program has no other thread yet.
  static RendererProbe start();
  RendererProbe(RendererProbe&& other) noexcept;
  RendererProbe& operator=(RendererProbe&&) = delete;
  RendererProbe(const RendererProbe&) = delete;
  ~RendererProbe();  // ends and collects a child that is still running

  // Waits for the child's answer, at most `limit`: the renderer's name, or nullopt when there is
  // no OpenGL, the child could not start or failed, or it took longer.
  std::optional<std::string> result(std::chrono::milliseconds limit);

 private:
  RendererProbe(int pid, int fd) : pid_(pid), fd_(fd) {}
  void finish();
  int pid_ = -1;
  int fd_ = -1;
};

// True when the renderer draws on the processor: llvmpipe, softpipe, swrast, "Software
// Rasterizer", lavapipe; case-insensitive.
bool is_software_renderer(std::string_view renderer);

}  // namespace kova::platform
