#include "file_sending.hpp"

#include <fmt/format.h>

#include "transfer_progress.hpp"

namespace vx::app::ui {
namespace {

bool on(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }

void draw_one(const char* verb, const std::optional<xfer::TransferProgress>& progress) {
  if (!progress) {
    return;
  }
  const TransferFigures figures{progress->done, progress->total,
                                xfer::bytes_per_second(*progress, xfer::Clock::now())};
  draw_transfer_progress(fmt::format("{} {}", verb, progress->name), figures);
}

}  // namespace

SendTarget drop_target(const runtime::SharedState& shared) {
  if (shared.viewer_running.load() && on(shared.viewer.files) && !on(shared.viewer.view_only)) {
    return SendTarget::viewer_session;
  }
  if (on(shared.host.files)) {
    return SendTarget::host_session;
  }
  return SendTarget::none;
}

bool send_dropped(runtime::SharedState& shared, const std::filesystem::path& file) {
  switch (drop_target(shared)) {
    case SendTarget::viewer_session:
      shared.viewer.file_to_send.store(file);
      return true;
    case SendTarget::host_session:
      shared.host.file_to_send.store(file);
      return true;
    case SendTarget::none:
      break;
  }
  return false;
}

FileSending::FileSending(std::shared_ptr<runtime::SharedState> shared, capture::WindowRef owner)
    : shared_(std::move(shared)), for_viewer_(owner), for_host_(owner) {}

void FileSending::pick_for_viewer() { for_viewer_.start(); }
void FileSending::pick_for_host() { for_host_.start(); }

void FileSending::poll(float scale) {
  if (auto picked = for_viewer_.poll(scale)) {
    shared_->host.file_to_send.store(std::move(*picked));
  }
  if (auto picked = for_host_.poll(scale)) {
    shared_->viewer.file_to_send.store(std::move(*picked));
  }
}

void FileSending::dropped(std::span<const std::filesystem::path> files) {
  // One file at a time goes out; of several dropped, the first is sent. Anything
  // that is not a file is refused by the loop with its own status text.
  if (!files.empty()) {
    (void)send_dropped(*shared_, files.front());
  }
}

void draw_role_progress(const runtime::RoleState& role) {
  draw_one("надсилаю", role.sending.load());
  draw_one("отримую", role.receiving.load());
}

}  // namespace vx::app::ui
