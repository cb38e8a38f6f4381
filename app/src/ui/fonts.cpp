#include "fonts.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vx/app/platform.hpp"
#include "vx/core/path_text.hpp"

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

// Candidates per role, this system's usual files first: DejaVu on Linux, Segoe UI,
// Arial or Tahoma on Windows (each with Cyrillic).
constexpr std::array kSansFiles = {"DejaVuSans.ttf", "segoeui.ttf", "arial.ttf", "tahoma.ttf"};
constexpr std::array kBoldFiles = {"DejaVuSans-Bold.ttf", "segoeuib.ttf", "arialbd.ttf",
                                   "tahomabd.ttf"};
constexpr std::array kMonoFiles = {"DejaVuSansMono.ttf", "consola.ttf", "cour.ttf"};

template <std::size_t N>
std::optional<std::filesystem::path> find_font(const std::vector<std::filesystem::path>& dirs,
                                               const std::array<const char*, N>& files) {
  for (const char* file : files) {
    for (const auto& dir : dirs) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(dir / file, ec)) {
        return dir / file;
      }
    }
  }
  return std::nullopt;
}

// The toolkit opens the file by a UTF-8 name on every system.
ImFont* add_font(const std::filesystem::path& path, float size) {
  ImFontConfig config;
  config.OversampleH = 2;
  return ImGui::GetIO().Fonts->AddFontFromFileTTF(vx::utf8_from_path(path).c_str(), size, &config,
                                                  kGlyphRanges);
}

#ifdef _WIN32
// The toolkit's own font, scaled: Latin only, but the window still opens on a
// system whose font folder is empty and whose program folder lost its fonts.
ImFont* add_default_font(float size) {
  ImFontConfig config;
  config.SizePixels = size;
  return ImGui::GetIO().Fonts->AddFontDefault(&config);
}
#endif

}  // namespace

Result<Fonts> load_fonts(float scale) {
  auto dirs = font_dirs();
  auto sans = find_font(dirs, kSansFiles);
  auto mono = find_font(dirs, kMonoFiles);
  if (!sans && !mono) {
    // The system's own fonts come first; the copies shipped beside the program only
    // serve a system without any of them, whose interface would otherwise show no
    // Cyrillic at all.
    dirs = {executable_dir() / "fonts"};
    sans = find_font(dirs, kSansFiles);
    mono = find_font(dirs, kMonoFiles);
  }
  if (!sans && !mono) {
#ifdef _WIN32
    Fonts fonts;
    fonts.body = add_default_font(16.0f * scale);
    fonts.heading = add_default_font(21.0f * scale);
    fonts.mono = fonts.body;
    return fonts;
#else
    return fail("no DejaVu Sans font found (install fonts-dejavu-core)");
#endif
  }
  if (!sans || !mono) {
    sans = sans ? sans : mono;
    mono = mono ? mono : sans;
  }
  auto bold = find_font(dirs, kBoldFiles);
  Fonts fonts;
  fonts.body = add_font(*sans, 16.0f * scale);
  fonts.heading = add_font(bold ? *bold : *sans, 21.0f * scale);
  fonts.mono = add_font(*mono, 16.0f * scale);
  if (fonts.body == nullptr || fonts.heading == nullptr || fonts.mono == nullptr) {
    return fail("cannot load " + vx::utf8_from_path(*sans));
  }
  return fonts;
}

}  // namespace vx::app::ui
