/*
 * Linux file helpers. File picking runs zenity, or else kdialog, when found on PATH, and reads the
 * chosen paths from its output. The download folder comes from the XDG user-dirs file, falling
 * back to ~/Downloads or a temporary folder, with a Velantrix subfolder created.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "download_name.hpp"
#include "file_dialog.hpp"
#include "vx/capture/files.hpp"
#include "vx/core/child_process.hpp"

namespace vx::capture {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_path(const char* name) {
  // An unset variable and an empty one are treated alike.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return fs::path(value);
}

// One value of user-dirs.dirs: a double-quoted shell word, either "$HOME/..." or
// an absolute path, with backslash escapes. Anything else is not a usable folder.
std::optional<fs::path> user_dir_value(std::string_view quoted, const fs::path& home) {
  // The value must start with a double quote. A backslash takes the next character literally, and
  // the first unescaped closing quote ends the value; without one, the rest of the line is taken.
  if (quoted.size() < 2 || quoted.front() != '"') {
    return std::nullopt;
  }
  std::string value;
  for (std::size_t i = 1; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"') {
      break;
    }
    if (c == '\\' && i + 1 < quoted.size()) {
      value.push_back(quoted[++i]);
    } else {
      value.push_back(c);
    }
  }
  constexpr std::string_view kHome = "$HOME";
  // For example, "$HOME/Downloads" with home /home/u gives /home/u/Downloads. "$HOMEX/a" is
  // rejected, because $HOME must be followed by / or nothing.
  if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    return home / fs::path(value.substr(kHome.size())).relative_path();
  }
  if (value.starts_with('/')) {
    return fs::path(value);
  }
  return std::nullopt;
}

fs::path user_download_folder(const fs::path& home) {
  const fs::path config = env_path("XDG_CONFIG_HOME").value_or(home / ".config");
  // A missing file simply yields no lines, leaving the ~/Downloads fallback.
  std::ifstream dirs(config / "user-dirs.dirs");
  std::optional<fs::path> found;
  for (std::string line; std::getline(dirs, line);) {
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (line.starts_with(kKey)) {
      // The last assignment wins, as when the shell reads the file.
      found = user_dir_value(std::string_view(line).substr(kKey.size()), home);
    }
  }
  return found.value_or(home / "Downloads");
}

std::vector<fs::path> ask_program(const std::vector<std::string>& argv, std::stop_token stop) {
  auto run = run_program(argv, std::move(stop));
  // A program that could not run, or that exits non-zero (for example, when the user cancels),
  // gives an empty list.
  if (!run || run->exit_code != 0) {
    return {};
  }
  return paths_from_helper(run->out);
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    return false;
  }
  std::string_view dirs(path);
  // PATH is split on ':'. Empty entries are skipped rather than taken as the current directory,
  // and the program must be executable.
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const auto dir = dirs.substr(0, end);
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
      return true;
    }
    dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
  }
  return false;
}

}  // namespace

// The helper programs' windows are their own; nothing here takes an owner.
WindowRef top_window_of_this_thread() { return WindowRef::none; }

std::vector<fs::path> pick_files(WindowRef /*owner*/, std::stop_token stop) {
  // zenity is tried first, then kdialog; with neither on PATH the result is an empty list.
  if (on_path("zenity")) {
    return ask_program({"zenity", "--file-selection", "--multiple", "--separator=\n"},
                       std::move(stop));
  }
  if (on_path("kdialog")) {
    return ask_program({"kdialog", "--getopenfilename", "--multiple", "--separate-output"},
                       std::move(stop));
  }
  return {};
}

void wait_for_dialog_thread(const std::atomic<bool>& ended) {
  // atomic::wait returns once the value is no longer false. The loop re-checks in case it returns
  // without a change.
  while (!ended.load()) {
    ended.wait(false);
  }
}

bool has_desktop_picker() { return on_path("zenity") || on_path("kdialog"); }

fs::path download_dir() {
  const auto home = env_path("HOME");
  const fs::path dir = home ? user_download_folder(*home) / "Velantrix"
                            : fs::temp_directory_path() / "Downloads" / "Velantrix";
  std::error_code ignored;
  // Failure to create the folder is ignored; the path is returned anyway.
  fs::create_directories(dir, ignored);
  return dir;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace vx::capture
