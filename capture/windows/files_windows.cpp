#include "win32.hpp"
// After windows.h, which it relies on.
#include <commdlg.h>

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "vx/capture/files.hpp"

namespace vx::capture {
namespace {

constexpr DWORD kPathUnits = 32768;

std::filesystem::path profile_or_temp() {
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE")) {
    return std::filesystem::path(profile);
  }
  return std::filesystem::temp_directory_path();
}

// The stem and ".ext" of a name; a leading dot alone starts no extension.
std::pair<std::string, std::string> split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Taken when anything at all answers to the name, even a dangling link.
bool taken(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

std::filesystem::path from_utf8(std::string_view text) {
  return std::filesystem::path(win::to_utf16(text));
}

}  // namespace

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

std::filesystem::path unique_download_path(std::string_view name) {
  const std::filesystem::path dir = download_dir();
  std::filesystem::path path = dir / from_utf8(name);
  if (!taken(path)) {
    return path;
  }
  auto [stem, ext] = split_name(name);
  if (stem.empty()) {
    stem = "file";
  }
  for (int k = 1; k <= 999; ++k) {
    path = dir / from_utf8(fmt::format("{}_{}{}", stem, k, ext));
    if (!taken(path)) {
      return path;
    }
  }
  return dir / from_utf8(fmt::format("{}_{}{}", stem, GetCurrentProcessId(), ext));
}

}  // namespace vx::capture
