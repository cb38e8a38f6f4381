#pragma once
// What the program remembers between runs: the device identity and the account,
// two JSON files in the per-user profile folder, plus the optional "server.url"
// beside the executable. No cache and no lock: every call resolves the folder
// from the environment again and reads or replaces a whole file, so any thread
// may call. Secrets are kept on disk only in protected form (SecretBox).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vx/app/secret_box.hpp"
#include "vx/core/uuid.hpp"

namespace vx::app {

inline constexpr std::string_view kBuiltInServer = "http://127.0.0.1:9080";

struct DeviceFile {
  Uuid device_id;
  std::string device_token;  // empty until the control plane registered the device

  friend bool operator==(const DeviceFile&, const DeviceFile&) = default;
};

// The host's own settings. Read leniently: a missing or unreadable file, or a
// value of the wrong type, gives the default.
struct HostSettings {
  // Refuse viewers that cannot upgrade the session key.
  bool end_to_end_only = false;

  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// Where the window was on the desktop when the program last closed, in screen
// coordinates of the desktop (points where the desktop scales).
struct WindowPlacement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

struct AccountFile {
  std::string email;
  std::string password;
  std::string server;

  friend bool operator==(const AccountFile&, const AccountFile&) = default;
};

// Where the profile's inputs come from besides the environment. Tests point both
// at temporary folders.
struct ProfileEnv {
  std::filesystem::path exe_dir;  // holds the optional "server.url"
  SecretBox secrets;

  static ProfileEnv current();
};

// base ("APPDATA", else $XDG_CONFIG_HOME, else $HOME/.config, else ".") /
// "Velantrix" [/ "VELANTRIX_PROFILE" when set and not empty]; created with
// mode 0700 when missing.
std::filesystem::path profile_dir();

std::optional<DeviceFile> load_device_file(const ProfileEnv& env);
void save_device_file(const ProfileEnv& env, const DeviceFile& file);
std::optional<AccountFile> load_account_file(const ProfileEnv& env);
void save_account_file(const ProfileEnv& env, const AccountFile& file);
// "settings.json": {"end_to_end_only": bool, "window": {"x", "y", "width", "height"}}.
// Each save replaces only its own keys and keeps the rest of the file.
HostSettings load_host_settings();
void save_host_settings(const HostSettings& settings);
// Nothing when the file has no placement, or one with a number missing, of the
// wrong type or out of range (sizes 1..100000, positions within ±100000).
std::optional<WindowPlacement> load_window_placement();
void save_window_placement(const WindowPlacement& placement);

// The address in "server.url" content: trimmed, "http://" or "https://", without
// trailing "/"; anything else gives nothing.
std::optional<std::string> parse_server_url(std::string_view content);
std::optional<std::string> read_server_url(const ProfileEnv& env);
std::string default_server(const ProfileEnv& env);

// "local@" + the name's ASCII letters (lower-cased), digits and "-" + ".velantrix".
std::string local_email(std::string_view device_name);

// The start-up sequence: the stored identity, or a new one saved at once.
DeviceFile load_or_create_identity(const ProfileEnv& env);

// The stored account (moved to the "server.url" address when it still names the
// built-in one), or a new local account for device_name, saved at once.
AccountFile load_or_create_account(const ProfileEnv& env, std::string_view device_name);

}  // namespace vx::app
