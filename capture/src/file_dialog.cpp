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
  std::optional<std::filesystem::path> picked;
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
    pick_->picked.reset();
  }
  pick_->ended.store(false);
  pick_->thread = std::jthread([pick = pick_.get(), owner = owner_](std::stop_token stop) {
    auto picked = pick_file(owner, stop);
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

std::optional<std::filesystem::path> FileDialog::take() {
  std::lock_guard lock(pick_->mutex);
  return std::exchange(pick_->picked, std::nullopt);
}

void FileDialog::close() {
  if (!pick_->thread.joinable()) {
    return;
  }
  pick_->thread.request_stop();
  wait_for_dialog_thread(pick_->ended);
  pick_->thread.join();
}

}  // namespace vx::capture
