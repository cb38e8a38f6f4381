#include "win32.hpp"
// After windows.h, which it relies on.
#include <commdlg.h>

#include <vector>

#include "download_name.hpp"
#include "vx/capture/files.hpp"

namespace vx::capture {
namespace {

constexpr DWORD kPathUnits = 32768;

// The system's copy of the variable, not the C runtime's: _wgetenv is not safe
// from several threads, and every transfer thread asks for this folder.
std::filesystem::path profile_or_temp() {
  std::wstring profile(MAX_PATH, L'\0');
  for (;;) {
    const DWORD units =
        GetEnvironmentVariableW(L"USERPROFILE", profile.data(), static_cast<DWORD>(profile.size()));
    if (units == 0) {
      return std::filesystem::temp_directory_path();
    }
    if (units < profile.size()) {
      profile.resize(units);
      return std::filesystem::path(profile);
    }
    profile.resize(units);  // too small: units is the size the value needs
  }
}

std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(win::to_utf16(text));
}

}  // namespace

// The system's open dialog is always there.
bool has_desktop_picker() { return true; }

std::optional<std::filesystem::path> pick_file() {
  std::vector<wchar_t> buffer(kPathUnits, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = kPathUnits;
  dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) {
    return std::nullopt;
  }
  const std::wstring_view units(buffer.data(), buffer.size());
  const auto end = units.find(L'\0');
  if (end == std::wstring_view::npos || end == 0) {
    return std::nullopt;
  }
  // Through UTF-8 so that an unpaired surrogate becomes U+FFFD, as in every other
  // text this program shows or sends.
  return from_utf8(win::to_utf8(units.substr(0, end)));
}

std::filesystem::path download_dir() {
  std::filesystem::path dir = profile_or_temp() / "Downloads" / "Velantrix";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace vx::capture
