#pragma once
// The UI thread's own record, and the per-frame step that brings into it what
// the worker threads published in SharedState. Only the UI thread touches an
// AppState.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vx/app/profile.hpp"
#include "vx/control/client.hpp"
#include "vx/core/uuid.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::app {

inline constexpr std::string_view kStartingStatus = "Запуск control plane…";
inline constexpr std::string_view kReadyStatus =
    "ПК готовий як хост. Підключення — кнопкою «Підключитись», без авто-петлі.";

enum class LayoutMode : std::uint8_t { Fit = 0, Fill = 1, Stretch = 2, OneToOne = 3, Integer = 4 };

struct ModifiersSent {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  // Other keys whose press went to the host and whose release has not, as
  // virtual-key codes: released there whenever keys stop going to the host.
  std::vector<std::uint16_t> keys_down;
};

// The remote view's window mode: asked for by the panel, its bar and F11, applied
// by the window each frame.
struct ViewWindow {
  bool full_screen = false;     // asked for
  bool grab_in_window = false;  // the desktop's shortcuts go to the host in the window too
  // As applied this frame: the keyboard grab is held, so the desktop's shortcuts
  // (Super, Print Screen) are sent as well.
  bool keyboard_grabbed = false;
  // The release chord gave the keyboard back: no keys go to the host until the
  // view is clicked again.
  bool keys_paused = false;
  // The full-screen bar: since when the pointer rests at the top edge (seconds of
  // the toolkit's clock, negative while it is elsewhere) and whether it shows.
  double top_edge_since = -1.0;
  bool bar_shown = false;
  // The side panel's footer as last drawn, in pixels.
  float footer_height = 0.0f;
};

struct AppState {
  // Account form.
  std::string server;
  std::string email;
  std::string password;
  ControlPlaneClient client;
  // This PC as a host, as the startup worker announced it.
  std::string device_code;
  std::string connection_password;
  // Viewer form.
  std::string host_code_input;
  std::string host_password_input;
  std::string status{kStartingStatus};
  std::shared_ptr<runtime::SharedState> shared;
  Uuid device_id;
  // Remote view.
  std::pair<double, double> pan{0.5, 0.5};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> last_pointer;
  ModifiersSent modifiers_sent;
  ViewWindow view_window;
  bool remember = true;
  LayoutMode layout = LayoutMode::Fit;
  // The host setting as last saved; the panel edits SharedState's copy.
  bool end_to_end_only = false;
  // Automated runs read which key protects each role's session off standard
  // error (VELANTRIX_TEST_PRINT_READY=1), as they read the ready line; the last
  // line written per role.
  bool print_session_keys = false;
  std::array<std::string, 2> printed_keys;
  std::string printed_file_status;
};

// Application creation before the first frame: identity, account, host settings,
// a fresh SharedState. Starts no thread.
AppState create_app_state(const ProfileEnv& env, std::string_view device_name);

// Per frame, before drawing: takes the published bearer token, consumes the
// status line (the ready line once, any other text as the status), re-reads the
// device file while no device token is known, saves the host settings when the
// panel changed them, and reports a changed session key when asked to.
void take_shared_updates(AppState& app, const ProfileEnv& env);

}  // namespace vx::app
