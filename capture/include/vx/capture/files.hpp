#pragma once
// File picking and the folder where received files land.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::capture {

// Shows the desktop's file dialog and blocks the calling thread until it closes:
// call it off the UI thread. Cancel or failure: nothing.
std::optional<std::filesystem::path> pick_file();

// Whether pick_file has a desktop dialog to show; without one the interface offers
// its own file browser.
bool has_desktop_picker();

// The download folder, created (with parents) first; a failure to create is left
// for the file creation to report.
std::filesystem::path download_dir();

// A path in the download folder that does not exist yet, for an already safe name.
std::filesystem::path unique_download_path(std::string_view name);

// The same in a given folder. Existence is judged without following a symbolic
// link, so a dangling link still occupies its name.
std::filesystem::path unique_download_path(const std::filesystem::path& folder,
                                           std::string_view name);

// The name a file gets when name is taken, for number = 1, 2, ...: report.pdf →
// report_1.pdf, archive.tar.gz → archive.tar_1.gz, .bashrc → .bashrc_1, notes →
// notes_1. Number 0 gives name itself.
std::string numbered_download_name(std::string_view name, std::uint64_t number);

// How many numbered names are tried before the process id is used instead.
inline constexpr std::uint64_t kNumberedNameLimit = 999;

}  // namespace vx::capture
