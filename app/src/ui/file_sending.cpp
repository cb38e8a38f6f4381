/*
 * The UI thread's side of file transfer: it picks which running session gets a file, puts picked
 * or dropped files on that session's RoleState, and draws each role's progress bars and queue.
 * Nothing here sends: the session loops take files_to_queue and file_to_send and set the sending,
 * receiving and queue values drawn here. Both pickers are polled once a frame, and
 * draw_role_progress runs once per role.
 */
#include "file_sending.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "transfer_progress.hpp"

namespace vx::app::ui {
namespace {

// A relaxed read, used only for the permission flags in drop_target.
bool on(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }

void draw_one(const char* verb, const std::optional<xfer::TransferProgress>& progress) {
  if (!progress) {
    return;
  }
  // The speed is taken at drawing time from the progress and the current clock.
  const TransferFigures figures{progress->done, progress->total,
                                xfer::bytes_per_second(*progress, xfer::Clock::now())};
  // The resend count is added only after a resend has happened; with zero resends the label is
  // just the verb and the name.
  draw_transfer_progress(progress->resends == 0 ? fmt::format("{} {}", verb, progress->name)
                                                : fmt::format("{} {} · повтор {}", verb,
                                                              progress->name, progress->resends),
                         figures);
}

// The files waiting behind the running one, a few by name, and the cancel buttons.
void draw_queue(runtime::RoleState& role, bool sending) {
  // With 7 files queued, the line shows the count 7, the first five names and a trailing ellipsis.
  constexpr std::size_t kShown = 5;
  const auto queued = role.queued_files.load();
  if (!queued.empty()) {
    std::string names;
    for (std::size_t i = 0; i < std::min(queued.size(), kShown); ++i) {
      names += (i == 0 ? "" : ", ") + queued[i];
    }
    if (queued.size() > kShown) {
      names += ", …";
    }
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(fmt::format("у черзі {}: {}", queued.size(), names).c_str());
    ImGui::PopTextWrapPos();
  }
  // Cancel for the running file appears only while one is going out. Cancel-all appears only when
  // files are waiting, and it shares the row only if the first button was drawn.
  if (sending && ImGui::SmallButton("скасувати")) {
    role.cancel_sending.store(true);
  }
  if (!queued.empty()) {
    if (sending) {
      ImGui::SameLine();
    }
    if (ImGui::SmallButton("скасувати все")) {
      role.cancel_all_sending.store(true);
    }
  }
}

}  // namespace

SendTarget drop_target(const runtime::SharedState& shared) {
  // The viewer side comes first when both could take the file. It needs a running viewer session
  // that may send files and is not view-only; the host side needs only its files flag.
  if (shared.viewer_running.load() && on(shared.viewer.files) && !on(shared.viewer.view_only)) {
    return SendTarget::viewer_session;
  }
  if (on(shared.host.files)) {
    return SendTarget::host_session;
  }
  return SendTarget::none;
}

bool queue_files(runtime::SharedState& shared, std::span<const std::filesystem::path> files) {
  runtime::RoleState* role = nullptr;
  switch (drop_target(shared)) {
    case SendTarget::viewer_session:
      role = &shared.viewer;
      break;
    case SendTarget::host_session:
      role = &shared.host;
      break;
    case SendTarget::none:
      return false;
  }
  // The whole batch is appended in one modify, in the order given.
  role->files_to_queue.modify([&](std::vector<std::filesystem::path>& queue) {
    queue.insert(queue.end(), files.begin(), files.end());
  });
  return true;
}

bool send_dropped(runtime::SharedState& shared, const std::filesystem::path& file) {
  switch (drop_target(shared)) {
    case SendTarget::viewer_session:
      // A single file goes into the role's slot, not its queue.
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
  // Files picked together, or while a file goes out, wait their turn in the queue.
  const auto queue = [](runtime::RoleState& role, std::vector<std::filesystem::path> picked) {
    // An empty pick, whether nothing was chosen or the user cancelled, leaves the queue untouched.
    if (picked.empty()) {
      return;
    }
    role.files_to_queue.modify([&](std::vector<std::filesystem::path>& files) {
      files.insert(files.end(), std::make_move_iterator(picked.begin()),
                   std::make_move_iterator(picked.end()));
    });
  };
  // The pickers are crossed: the viewer's picker feeds the host session, whose peer is the viewer,
  // and the host's picker feeds the viewer session.
  queue(shared_->host, for_viewer_.poll(scale));
  queue(shared_->viewer, for_host_.poll(scale));
}

void FileSending::dropped(std::span<const std::filesystem::path> files) {
  // Several dropped go out one after another. Anything that is not a file is
  // refused by the loop with its own status text when its turn comes.
  if (!files.empty()) {
    (void)queue_files(*shared_, files);
  }
}

void draw_role_progress(runtime::RoleState& role) {
  // The role's address scopes the IDs, so the host and the viewer can both show cancel buttons
  // with the same labels without clashing in the toolkit.
  ImGui::PushID(&role);
  // Loaded once, so the bar and the cancel button agree within the frame.
  const auto sending = role.sending.load();
  draw_one("надсилаю", sending);
  draw_queue(role, sending.has_value());
  draw_one("отримую", role.receiving.load());
  ImGui::PopID();
}

}  // namespace vx::app::ui
