// The desktop's file dialog on a thread of its own; the dialog itself and the wait
// for its thread come from the platform back-end.
#include "file_dialog.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "vx/capture/files.hpp"

namespace vx::capture {

struct FileDialog::Pick {
  std::mutex mutex;  // guards open and picked
  bool open = false;
  std::vector<std::filesystem::path> picked;
  std::atomic<bool> ended{true};  // the thread's last act
  std::jthread thread;            // last: it uses the members above
};

FileDialog::FileDialog(WindowRef owner) : owner_(owner), pick_(std::make_unique<Pick>()) {}

FileDialog::~FileDialog() { close(); }

bool FileDialog::open() {
  if (is_open()) {
    return false;
  }
  close();  // the last dialog's thread has ended: only its join is left
  {
    std::lock_guard lock(pick_->mutex);
    pick_->open = true;
    pick_->picked.clear();
  }
  pick_->ended.store(false);
  pick_->thread = std::jthread([pick = pick_.get(), owner = owner_](std::stop_token stop) {
    auto picked = pick_files(owner, stop);
    {
      std::lock_guard lock(pick->mutex);
      pick->picked = std::move(picked);
      pick->open = false;
    }
    pick->ended.store(true);
    pick->ended.notify_all();
  });
  return true;
}

bool FileDialog::is_open() const {
  std::lock_guard lock(pick_->mutex);
  return pick_->open;
}

std::vector<std::filesystem::path> FileDialog::take() {
  std::lock_guard lock(pick_->mutex);
  return std::exchange(pick_->picked, {});
}

void FileDialog::close() {
  if (!pick_->thread.joinable()) {
    return;
  }
  pick_->thread.request_stop();
  wait_for_dialog_thread(pick_->ended);
  pick_->thread.join();
}

std::vector<std::filesystem::path> paths_from_helper(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.remove_suffix(1);
  }
  std::vector<std::string> names;
  while (!out.empty()) {
    const auto end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    if (line.starts_with('/')) {
      names.emplace_back(line);
    } else if (!names.empty()) {
      names.back().append("\n").append(line);
    } else {
      return {};
    }
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
  }
  return {names.begin(), names.end()};
}

std::vector<std::wstring> paths_from_open_dialog(std::wstring_view units) {
  std::vector<std::wstring_view> parts;
  while (!units.empty() && units.front() != L'\0') {
    const auto end = units.find(L'\0');
    if (end == std::wstring_view::npos) {
      return {};  // not ended: cut short
    }
    parts.push_back(units.substr(0, end));
    units.remove_prefix(end + 1);
  }
  if (parts.size() <= 1) {
    return {parts.begin(), parts.end()};
  }
  std::wstring folder(parts.front());
  if (folder.back() != L'\\') {
    folder.push_back(L'\\');  // a drive's root already ends with one
  }
  std::vector<std::wstring> paths;
  for (auto name = parts.begin() + 1; name != parts.end(); ++name) {
    paths.push_back(folder + std::wstring(*name));
  }
  return paths;
}

}  // namespace vx::capture
