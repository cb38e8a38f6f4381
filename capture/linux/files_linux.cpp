#include <cstdlib>

#include "vx/capture/files.hpp"

namespace vx::capture {

std::optional<std::filesystem::path> pick_file() { return std::nullopt; }

std::filesystem::path download_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path dir =
      home ? std::filesystem::path(home) / "Downloads" / "Velantrix"
           : std::filesystem::temp_directory_path() / "Downloads" / "Velantrix";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

std::filesystem::path unique_download_path(std::string_view name) {
  return download_dir() / std::filesystem::path(name);
}

}  // namespace vx::capture
