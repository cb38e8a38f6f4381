/*
 * Decides each frame whether the window needs another redraw. Everything the window shows, apart
 * from the live statistics, is hashed into one value: status and credential fields, error and
 * status strings, transfer progress, sessions, trust entries, flags, the picture serial and the
 * remote pointer state. RedrawWatch keeps the previous value. A differing value, or any
 * interaction in progress, makes the frame busy.
 */
#include "redraw.hpp"

#include <imgui.h>

#include <functional>
#include <string_view>

namespace vx::app::ui {
namespace {

struct Fingerprint {
  std::size_t value = 0x9e3779b97f4a7c15ULL;

  template <typename T>
  void add(const T& part) {
    // Folds each part's std::hash into the running value. Two different states that hash alike
    // would go unnoticed for that frame.
    value ^= std::hash<T>{}(part) + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2);
  }
};

// The host's monitors and a pointer the view draws itself change without a new
// picture; that pointer also follows the hand, which moves with no button held.
void remote_screen_state(const runtime::RemoteScreen& screen, Fingerprint& f) {
  // Only the number of monitors enters, together with the shown index and the pointer report
  // counter.
  f.add(screen.outputs.load().size());
  f.add(screen.shown.load(std::memory_order_relaxed));
  f.add(screen.pointer_reports.load(std::memory_order_relaxed));
  // The hand's position matters only while the pointer is drawn here, since each move then changes
  // the drawn pointer.
  if (screen.pointer_local.load(std::memory_order_relaxed)) {
    const ImVec2 hand = ImGui::GetIO().MousePos;
    f.add(hand.x);
    f.add(hand.y);
  }
}

std::size_t shown_state(const AppState& app) {
  const runtime::SharedState& shared = *app.shared;
  Fingerprint f;
  f.add(app.status);
  f.add(app.device_code);
  f.add(app.connection_password);
  f.add(shared.host_error.load());
  f.add(shared.viewer_error.load());
  f.add(shared.encoder_label.load());
  f.add(shared.file_status.load());
  for (const runtime::RoleState* role : {&shared.host, &shared.viewer}) {
    for (const auto& progress : {role->sending.load(), role->receiving.load()}) {
      // Adding 1 keeps a transfer at zero progress distinct from no transfer at all.
      f.add(progress ? progress->done + 1 : 0);
    }
  }
  for (const auto& s : shared.sessions.load()) {
    f.add(s.session_id);
    f.add(s.state);
    f.add(s.viewer_user_id);
    // Packs the four flags into bits 0–3, so toggling any one changes the hashed value.
    f.add(int(s.view_only) | int(s.clipboard) << 1 | int(s.files) << 2 | int(s.trusted) << 3);
  }
  // A marker between the session and trust lists, so that where one list ends and the other begins
  // also enters the hash.
  f.add(std::size_t{0xFFFF});
  for (const auto& t : shared.trust.load()) {
    f.add(t.viewer_user_id);
    f.add(t.viewer_email);
    f.add(int(t.allow_control) | int(t.allow_clipboard) << 1 | int(t.allow_files) << 2);
  }
  f.add(static_cast<std::uint32_t>(shared.host.path_kind.load(std::memory_order_relaxed)));
  f.add(static_cast<std::uint32_t>(shared.viewer.path_kind.load(std::memory_order_relaxed)));
  f.add(shared.host.files.load(std::memory_order_relaxed));
  f.add(shared.viewer.files.load(std::memory_order_relaxed));
  f.add(shared.viewer_running.load(std::memory_order_relaxed));
  f.add(shared.quality_preset.load(std::memory_order_relaxed));
  // A new remote picture is told by its serial: a picture's address comes back
  // as soon as the allocator reuses it.
  f.add(shared.picture_serial.load(std::memory_order_acquire));
  remote_screen_state(shared.remote_screen, f);
  return f.value;
}

bool interacting() {
  const ImGuiIO& io = ImGui::GetIO();
  // Any held mouse button counts as interaction, even outside the window's items.
  for (bool down : io.MouseDown) {
    if (down) return true;
  }
  return ImGui::IsAnyItemActive() || io.WantTextInput ||
         ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
}

}  // namespace

bool RedrawWatch::busy(const AppState& app) {
  const std::size_t now = shown_state(app);
  // The first call reports a change, since there is no earlier value to compare with.
  const bool changed = first_ || now != last_;
  first_ = false;
  last_ = now;
  // Interaction is checked even on unchanged frames, so drags, typing and open popups keep
  // redrawing.
  return changed || interacting();
}

}  // namespace vx::app::ui
