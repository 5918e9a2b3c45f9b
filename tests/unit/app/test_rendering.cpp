/*
 * Checks how kova decides on software rendering. The check looks at the OpenGL renderer's name,
 * treats having no OpenGL at all as software, and reads two Qt variables that the desktop may set:
 * QT_QUICK_BACKEND=software always wins, and any other value of either variable, even an empty
 * one, means hardware. The variables are changed only inside ScopedVariable scopes, so each case
 * starts from the test process's own environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/rendering.hpp"
#include "platform/graphics.hpp"

namespace {

// Sets (or, with nullptr, removes) a variable for the scope and puts the old value back.
class ScopedVariable {
 public:
  // The old value is saved before the change, so the destructor can put it back; a variable that
  // was unset before is removed again rather than left empty.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Matching ignores case ("LLVMPIPE"). A software word inside a hardware name does not count:
// "LLVM" in the AMD string and "virgl" over an Intel GPU both count as hardware.
TEST(Rendering, SoftwareRenderersAreKnownByName) {
  const std::pair<const char*, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"LLVMPIPE", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"lavapipe", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
      {"", false},
  };
  for (const auto& [renderer, software] : cases) {
    EXPECT_EQ(kova::platform::is_software_renderer(renderer), software) << renderer;
    // For a name that is present, wants_software_rendering gives the same answer as
    // is_software_renderer; only an absent name (no OpenGL) differs.
    EXPECT_EQ(kova::wants_software_rendering(std::string(renderer)), software) << renderer;
  }
  // No OpenGL at all: nothing to draw with but the processor.
  EXPECT_TRUE(kova::wants_software_rendering(std::nullopt));
}

TEST(Rendering, TheDesktopsOwnSettingStands) {
  struct Case {
    const char* quick;
    const char* rhi;
    std::optional<bool> software;
  };
  // Both variables unset gives no answer (nullopt). Once either one is set, the answer is always a
  // bool.
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"software", nullptr, true},
      {"software", "opengl", true},
      {"rhi", nullptr, false},
      {"", nullptr, false},
      {nullptr, "opengl", false},
      {nullptr, "", false},
  };
  // The two ScopedVariables are destroyed at the end of each pass, so no case leaks into the next
  // one.
  for (const Case& c : cases) {
    ScopedVariable quick("QT_QUICK_BACKEND", c.quick);
    ScopedVariable rhi("QSG_RHI_BACKEND", c.rhi);
    EXPECT_EQ(kova::software_rendering_from_environment(), c.software)
        << (c.quick ? c.quick : "(unset)") << " / " << (c.rhi ? c.rhi : "(unset)");
  }
}

}  // namespace
