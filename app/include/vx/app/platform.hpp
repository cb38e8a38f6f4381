#pragma once
// The few operating-system facts the application shell needs, read on every call
// (nothing is cached). Callable from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::app {

// Asks the system for physical pixels on every monitor (per-monitor DPI awareness),
// before any window exists; where the system has no such request, or refuses it,
// nothing changes. Call once, first thing at program entry.
void declare_dpi_awareness();

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// "COMPUTERNAME" when set and not empty, else the system host name, else "Velantrix-PC".
std::string device_name();

// The folder that holds the running executable; empty when it cannot be found.
std::filesystem::path executable_dir();

// Where per-user private data lives: $XDG_DATA_HOME/velantrix, else
// ~/.local/share/velantrix. Empty when neither variable is usable.
std::filesystem::path user_data_dir();

// Where the system keeps its font files, most likely first; folders that do not
// exist may be among them.
std::vector<std::filesystem::path> font_dirs();

bool is_valid_utf8(std::string_view text);

// Creates every missing folder of path with mode 0700. Failures are left to the
// later file access to report.
void make_private_dirs(const std::filesystem::path& path);

// Replaces the whole file at once: a reader sees either the old or the new
// content, never a half-written one. The file ends up with mode 0600.
bool write_private_file(const std::filesystem::path& path, std::string_view content);

// The file's content, or nothing when it is missing, unreadable or larger than limit.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t limit = 1 << 20);

}  // namespace vx::app
