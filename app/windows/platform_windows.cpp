#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "vx/app/platform.hpp"
#include "vx/core/path_text.hpp"

namespace vx::app {
namespace {

// UTF-16 from the system to UTF-8; nothing when it holds an unpaired surrogate.
std::optional<std::string> from_wide(std::wstring_view text) {
  if (text.empty()) {
    return std::string();
  }
  const int size = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr,
                                        0, nullptr, nullptr);
  if (bytes <= 0) {
    return std::nullopt;
  }
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), bytes, nullptr,
                      nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  const std::u16string units = utf16_from_utf8(text);
  return std::wstring(units.begin(), units.end());
}

}  // namespace

void declare_dpi_awareness() {
  // Looked up at run time: systems older than the per-monitor v2 context lack it.
  using SetContext = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) {
    return;
  }
  auto set_context = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set_context != nullptr) {
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
  }
}

bool is_valid_utf8(std::string_view text) {
  if (text.empty()) {
    return true;
  }
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), nullptr, 0) > 0;
}

// The wide environment: the narrow one is in the system code page and would
// mangle any name outside it. Asked of the system, which copies the value out under
// its own lock: the C runtime's _wgetenv hands out a pointer into a table of its
// own that is not safe to use from several threads, and several threads ask.
std::optional<std::string> env_text(const char* name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD units =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (units == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (units < value.size()) {
      value.resize(units);
      return from_wide(value);
    }
    value.resize(units);  // too small: units is the size the value needs
  }
}

std::string device_name() {
  if (auto name = env_text("COMPUTERNAME"); name && !name->empty()) {
    return *name;
  }
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(buffer, &size) && size > 0) {
    if (auto name = from_wide(std::wstring_view(buffer, size)); name && !name->empty()) {
      return *name;
    }
  }
  return "Velantrix-PC";
}

std::filesystem::path executable_dir() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) {
      return {};
    }
    if (got < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), got)).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The system's fonts, then those one user installed for themselves.
std::vector<std::filesystem::path> font_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto windows = env_text("WINDIR"); windows && !windows->empty()) {
    dirs.push_back(std::filesystem::path(to_wide(*windows)) / "Fonts");
  }
  if (auto local = env_text("LOCALAPPDATA"); local && !local->empty()) {
    dirs.push_back(std::filesystem::path(to_wide(*local)) / "Microsoft" / "Windows" / "Fonts");
  }
  return dirs;
}

// Protected values need no key file here (the system keeps the user's key), but
// the folder still names where per-user private data would go.
std::filesystem::path user_data_dir() {
  if (auto local = env_text("LOCALAPPDATA"); local && !local->empty()) {
    return std::filesystem::path(to_wide(*local)) / "Velantrix";
  }
  return {};
}

// The profile folders inherit the user's own access rules from APPDATA.
void make_private_dirs(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);
}

bool write_private_file(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path temp =
      path.wstring() + L".tmp" + std::to_wstring(GetCurrentProcessId());
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  const bool ok =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size() && FlushFileBuffers(file);
  CloseHandle(file);
  if (!ok || !MoveFileExW(temp.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string content;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > limit) {
      return std::nullopt;
    }
  }
  if (in.bad()) {
    return std::nullopt;
  }
  return content;
}

}  // namespace vx::app
