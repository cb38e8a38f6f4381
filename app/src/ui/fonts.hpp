#pragma once
// The program's fonts, found on the system at run time. They cover Latin,
// Cyrillic and the general punctuation block (dashes, typographic quotes).
#include <imgui.h>

#include "vx/core/error.hpp"

namespace vx::app::ui {

struct Fonts {
  ImFont* body = nullptr;     // also the default font
  ImFont* heading = nullptr;  // larger, bold when the system has it
  ImFont* mono = nullptr;     // codes and passwords
};

// Adds the fonts to the current ImGui context's atlas, sized for the display's
// content scale. Fails when no suitable font file is installed.
Result<Fonts> load_fonts(float scale);

}  // namespace vx::app::ui
