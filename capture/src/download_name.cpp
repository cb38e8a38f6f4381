// The names received files get, the same on every platform: the offered name, then
// numbered ones, then the process id. Only the process id comes from the back-end.
#include "download_name.hpp"

#include <string>

#include "vx/capture/files.hpp"
#include "vx/core/path_text.hpp"

namespace vx::capture {
namespace {

namespace fs = std::filesystem;

// Taken when anything at all answers to the name, even a link whose target is gone:
// a file moved there would land elsewhere.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

std::string numbered_download_name(std::string_view name, std::uint64_t number) {
  if (number == 0) {
    return std::string(name);
  }
  // The extension follows the last dot, unless that dot opens the name.
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot != 0;
  std::string stem(has_ext ? name.substr(0, dot) : name);
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  if (stem.empty()) {
    stem = "file";
  }
  return stem + "_" + std::to_string(number) + std::string(ext);
}

fs::path unique_download_path(const fs::path& folder, std::string_view name) {
  for (std::uint64_t k = 0; k <= kNumberedNameLimit; ++k) {
    const fs::path candidate = folder / path_from_utf8(numbered_download_name(name, k));
    if (!name_taken(candidate)) {
      return candidate;
    }
  }
  return folder / path_from_utf8(numbered_download_name(name, current_process_id()));
}

fs::path unique_download_path(std::string_view name) {
  return unique_download_path(download_dir(), name);
}

}  // namespace vx::capture
