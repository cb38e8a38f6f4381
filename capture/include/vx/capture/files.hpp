#pragma once
// File picking and the folder where received files land.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vx::capture {

// Shows the desktop's file dialog and blocks the calling thread until it closes:
// call it off the UI thread. Cancel or failure: nothing.
std::optional<std::filesystem::path> pick_file();

// The download folder, created (with parents) first; a failure to create is left
// for the file creation to report.
std::filesystem::path download_dir();

// A path in the download folder that does not exist yet, for an already safe name.
std::filesystem::path unique_download_path(std::string_view name);

}  // namespace vx::capture
