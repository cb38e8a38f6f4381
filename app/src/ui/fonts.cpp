#include "fonts.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vx::app::ui {
namespace {

// The atlas keeps a pointer to the ranges, so they live for the whole program.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF,                  // Basic Latin, Latin-1 (guillemets)
    0x0400, 0x052F,                  // Cyrillic and its supplement
    0x2000, 0x206F,                  // General punctuation: dashes, quotes, ellipsis
    0x2DE0, 0x2DFF, 0xA640, 0xA69F,  // Cyrillic extended
    0,
};

std::optional<std::filesystem::path> find_font(const char* file) {
  std::vector<std::filesystem::path> dirs = {"/usr/share/fonts/truetype/dejavu",
                                             "/usr/share/fonts/dejavu",
                                             "/usr/share/fonts/TTF",
                                             "/usr/local/share/fonts",
                                             "/usr/share/fonts/dejavu-sans-fonts",
                                             "/usr/share/fonts/dejavu-sans-mono-fonts"};
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    dirs.push_back(std::filesystem::path(home) / ".local/share/fonts");
  }
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / file, ec)) {
      return dir / file;
    }
  }
  return std::nullopt;
}

ImFont* add_font(const std::filesystem::path& path, float size) {
  ImFontConfig config;
  config.OversampleH = 2;
  return ImGui::GetIO().Fonts->AddFontFromFileTTF(path.c_str(), size, &config, kGlyphRanges);
}

}  // namespace

Result<Fonts> load_fonts(float scale) {
  auto sans = find_font("DejaVuSans.ttf");
  auto mono = find_font("DejaVuSansMono.ttf");
  if (!sans || !mono) {
    return fail("no DejaVu Sans font found (install fonts-dejavu-core)");
  }
  auto bold = find_font("DejaVuSans-Bold.ttf");
  Fonts fonts;
  fonts.body = add_font(*sans, 16.0f * scale);
  fonts.heading = add_font(bold ? *bold : *sans, 21.0f * scale);
  fonts.mono = add_font(*mono, 16.0f * scale);
  if (fonts.body == nullptr || fonts.heading == nullptr || fonts.mono == nullptr) {
    return fail("cannot load " + sans->string());
  }
  return fonts;
}

}  // namespace vx::app::ui
