/*
 * Fills the UI thread's AppState from the profile at startup and then, once per frame, copies into
 * it what the worker threads published in SharedState. A ready line on the status line fills the
 * device code and connection password and is then cleared; any other status text is copied as it
 * is. Only the end-to-end setting flows back to disk, and only when it changed. With the test
 * variable set, session-key and file-status lines are written to standard error for automated
 * runs.
 */
#include "vx/app/app_state.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "ui/session_key.hpp"
#include "vx/core/device_code.hpp"

namespace vx::app {
namespace {

constexpr std::string_view kReadyPrefix = "ready|";

// Splits at the first bar after the prefix, so "ready|123456789|ab|c" gives code "123456789" and
// password "ab|c". A line with no second bar changes nothing. The ready status replaces the status
// only when device_code_digits accepts the code.
void apply_ready_line(AppState& app, std::string_view line) {
  std::string_view rest = line.substr(kReadyPrefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    return;
  }
  app.device_code = std::string(rest.substr(0, bar));
  app.connection_password = std::string(rest.substr(bar + 1));
  if (device_code_digits(app.device_code)) {
    app.status = std::string(kReadyStatus);
  }
}

// Compares SharedState's flag with the last saved value, so the file is written only when the flag
// changes, not every frame.
void save_changed_settings(AppState& app) {
  const bool only = app.shared->end_to_end_only.load(std::memory_order_relaxed);
  if (only != app.end_to_end_only) {
    app.end_to_end_only = only;
    save_host_settings(HostSettings{.end_to_end_only = only});
  }
}

// "key|host|наскрізний ключ|123 456", once per change.
void report_session_keys(AppState& app) {
  // Index 0 is the host and 1 the viewer, the same order as printed_keys.
  const std::pair<const char*, const runtime::RoleState*> roles[] = {
      {"host", &app.shared->host}, {"viewer", &app.shared->viewer}};
  for (std::size_t i = 0; i < std::size(roles); ++i) {
    const auto& [name, role] = roles[i];
    const auto key = role->session_key.load(std::memory_order_relaxed);
    const std::string line =
        fmt::format("key|{}|{}|{}", name, ui::session_key_label(key), role->short_code.load());
    // Prints only while a key is set and the line differs from the last one. The line is recorded
    // even while the key is None, so a key that goes to None and comes back is printed again.
    if (key != runtime::SessionKey::None && line != app.printed_keys[i]) {
      fmt::print(stderr, "{}\n", line);
      std::fflush(stderr);
    }
    app.printed_keys[i] = line;
  }
}

// Each new file status as "file|{text}", for a test that watches files go.
void report_file_status(AppState& app) {
  std::string status = app.shared->file_status.load();
  if (status != app.printed_file_status) {
    fmt::print(stderr, "file|{}\n", status);
    std::fflush(stderr);
    app.printed_file_status = std::move(status);
  }
}

}  // namespace

AppState create_app_state(const ProfileEnv& env, std::string_view device_name) {
  // The identity is loaded or created before the account, and either one is written to the profile
  // when it is new.
  const DeviceFile device = load_or_create_identity(env);
  const AccountFile account = load_or_create_account(env, device_name);
  AppState app;
  app.server = account.server;
  app.email = account.email;
  app.password = account.password;
  // The bearer token starts empty; take_shared_updates fills it once the startup worker publishes
  // it.
  app.client = ControlPlaneClient{account.server, "", device.device_token};
  app.shared = runtime::make_shared_state();
  app.device_id = device.device_id;
  // The worker threads see the device id and the saved end-to-end setting only through
  // SharedState.
  app.shared->device_id.store(app.device_id.to_string());
  app.end_to_end_only = load_host_settings().end_to_end_only;
  app.shared->end_to_end_only.store(app.end_to_end_only);
  const char* print = std::getenv("VELANTRIX_TEST_PRINT_READY");
  // Only a value whose first character is '1' turns on the stderr reports.
  app.print_session_keys = print != nullptr && *print == '1';
  return app;
}

void take_shared_updates(AppState& app, const ProfileEnv& env) {
  // The token is taken only while it is empty, so once set, later publications are not read.
  if (app.client.token.empty()) {
    app.client.token = app.shared->bearer_token.load();
  }

  const std::string line = app.shared->status_line.load();
  // Text that is not a ready line is not cleared, so it is applied again every frame until another
  // thread replaces it.
  if (line.size() > 5 && line.starts_with(kReadyPrefix)) {
    apply_ready_line(app, line);
    // Consumed once; a text another thread wrote meanwhile stays for the next frame.
    app.shared->status_line.modify([&](std::string& current) {
      if (current == line) {
        current.clear();
      }
    });
  } else if (!line.empty()) {
    app.status = line;
  }

  // Re-read every frame while empty, because the startup worker saves the device token to the
  // device file rather than to SharedState.
  if (app.client.device_token.empty()) {
    if (auto device = load_device_file(env)) {
      app.client.device_token = device->device_token;
    }
  }
  save_changed_settings(app);
  if (app.print_session_keys) {
    report_session_keys(app);
    report_file_status(app);
  }
}

}  // namespace vx::app
