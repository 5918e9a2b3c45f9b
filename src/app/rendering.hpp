#pragma once
// How kova's web views are drawn: through OpenGL where a graphics processor does the drawing,
// by Qt Quick's software scene graph where OpenGL would itself draw on the processor (llvmpipe
// and its kin) or is missing. Drawing each animated frame through a software OpenGL costs
// several cores and a slower first paint, where the software scene graph costs next to nothing.
#include <optional>
#include <string>

namespace kova {

// What the desktop's own setting asks for, when it names the scene graph: software for
// QT_QUICK_BACKEND=software, the toolkit's own choice (OpenGL here) for any other value of it
// or of QSG_RHI_BACKEND; nullopt when neither is set and kova chooses.
std::optional<bool> software_rendering_from_environment();

// Software drawing for a renderer name (GL_RENDERER) that is a software one, and for no OpenGL
// at all (nullopt); OpenGL for every other renderer.
bool wants_software_rendering(const std::optional<std::string>& renderer);

}  // namespace kova
