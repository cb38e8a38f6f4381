#include "win32.hpp"
// After windows.h, which they rely on.
#include <commdlg.h>
#include <objbase.h>

#include <array>
#include <cwchar>
#include <vector>

#include "download_name.hpp"
#include "file_dialog.hpp"
#include "vx/capture/files.hpp"

namespace vx::capture {
namespace {

constexpr DWORD kPathUnits = 32768;
// Several picked names share one buffer: room for a few hundred long ones.
constexpr DWORD kPickUnits = 16 * kPathUnits;
constexpr UINT kStopCheckMs = 50;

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

HWND to_hwnd(WindowRef window) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
}

// The common dialogs are COM objects that want a single-threaded apartment on the
// thread that shows them; set up for the pick and undone after it.
class ComApartment {
 public:
  ComApartment()
      : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(hr_)) {
      CoUninitialize();
    }
  }

 private:
  HRESULT hr_;
};

BOOL CALLBACK close_if_dialog(HWND window, LPARAM) {
  std::array<wchar_t, 16> name{};
  if (IsWindowVisible(window) &&
      GetClassNameW(window, name.data(), static_cast<int>(name.size())) > 0 &&
      std::wcscmp(name.data(), L"#32770") == 0) {
    PostMessageW(window, WM_CLOSE, 0, 0);  // what the dialog takes as cancel
  }
  return TRUE;
}

// The stop request of the pick on this thread, for the timer below.
thread_local const std::stop_token* t_pick_stop = nullptr;

void CALLBACK check_pick_stop(HWND, UINT, UINT_PTR, DWORD) {
  if (t_pick_stop != nullptr && t_pick_stop->stop_requested()) {
    EnumThreadWindows(GetCurrentThreadId(), &close_if_dialog, 0);
  }
}

// A thread timer that the dialog's own message loop serves: it closes the dialog
// once a stop is requested. Checked again and again rather than once, so that a stop
// that comes while the dialog is still being made closes it as soon as it shows.
class StopWatch {
 public:
  explicit StopWatch(const std::stop_token& stop)
      : timer_(SetTimer(nullptr, 0, kStopCheckMs, &check_pick_stop)) {
    t_pick_stop = &stop;
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  ~StopWatch() {
    if (timer_ != 0) {
      KillTimer(nullptr, timer_);
    }
    t_pick_stop = nullptr;
  }

 private:
  UINT_PTR timer_;
};

BOOL CALLBACK first_unowned_shown(HWND window, LPARAM found) {
  if (IsWindowVisible(window) && GetWindow(window, GW_OWNER) == nullptr) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

WindowRef top_window_of_this_thread() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), &first_unowned_shown, reinterpret_cast<LPARAM>(&found));
  return static_cast<WindowRef>(reinterpret_cast<std::uintptr_t>(found));
}

void wait_for_dialog_thread(const std::atomic<bool>& ended) {
  while (!ended.load()) {
    // PeekMessage answers the messages sent to this thread's windows before it
    // looks at the queue; the posted ones stay there for the frame loop.
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE);
  }
}

// The system's open dialog is always there.
bool has_desktop_picker() { return true; }

std::vector<std::filesystem::path> pick_files(WindowRef owner, std::stop_token stop) {
  ComApartment com;
  if (stop.stop_requested()) {
    return {};
  }
  HWND owner_window = to_hwnd(owner);
  if (owner_window != nullptr && IsWindow(owner_window) == FALSE) {
    owner_window = nullptr;
  }
  StopWatch watch(stop);
  std::vector<wchar_t> buffer(kPickUnits, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner_window;
  dialog.lpstrFile = buffer.data();
  dialog.nMaxFile = kPickUnits;
  dialog.Flags =
      OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
  if (!GetOpenFileNameW(&dialog)) {
    return {};
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& units :
       paths_from_open_dialog(std::wstring_view(buffer.data(), buffer.size()))) {
    // Through UTF-8 so that an unpaired surrogate becomes U+FFFD, as in every other
    // text this program shows or sends.
    paths.push_back(from_utf8(win::to_utf8(units)));
  }
  return paths;
}

std::filesystem::path download_dir() {
  std::filesystem::path dir = profile_or_temp() / "Downloads" / "Velantrix";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace vx::capture
