/*
 * Keeps the device identity, the account and the settings as JSON files in the profile folder,
 * resolving the folder again on every call. Loads go through read_json_file, which treats missing,
 * oversized, non-UTF-8 or malformed files as absent. Saves go through write_json, which replaces
 * the whole file. Secrets are sealed by protect_for_disk on the way out and opened by
 * SecretBox::reveal on the way in; a failed protect skips the save entirely. The load_or_create
 * functions form the startup path: they return what is stored, or make, save and return a new
 * value.
 */
#include "vx/app/profile.hpp"

#include <nlohmann/json.hpp>

#include "vx/app/platform.hpp"
#include "vx/core/device_code.hpp"
#include "vx/core/path_text.hpp"

namespace vx::app {
namespace {

constexpr const char* kDeviceFileName = "device.json";
constexpr const char* kAccountFileName = "account.json";
constexpr const char* kSettingsFileName = "settings.json";

// A read failure, invalid UTF-8 or a parse error all collapse to nothing, so callers handle a
// single absent case.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto content = read_small_file(path);
  if (!content || !is_valid_utf8(*content)) {
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(*content);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Gives nothing unless the value is an object whose key holds a string; a number or null under the
// key counts as missing.
std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An empty secret has nothing to hide and stays readable as such.
std::optional<std::string> protect_for_disk(const ProfileEnv& env, const std::string& secret) {
  if (secret.empty()) {
    return secret;
  }
  auto sealed = env.secrets.protect(secret);
  return sealed ? std::optional(*sealed) : std::nullopt;
}

// Compact, keys in the order given, the whole file replaced at once.
void write_json(const char* name, const nlohmann::ordered_json& value) {
  // error_handler_t::replace writes U+FFFD in place of invalid UTF-8 instead of throwing, so
  // dumping never fails on text content.
  write_private_file(profile_dir() / name,
                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

ProfileEnv ProfileEnv::current() {
  return ProfileEnv{executable_dir(), SecretBox::for_current_user()};
}

// Every call creates the folder when it is missing, so each save can write straight into it. With
// HOME=/home/u, VELANTRIX_PROFILE=test and neither APPDATA nor XDG_CONFIG_HOME set, the result is
// /home/u/.config/Velantrix/test.
std::filesystem::path profile_dir() {
  std::filesystem::path dir;
  // The variables are UTF-8 texts here; a Windows path is UTF-16, not the code page.
  if (auto appdata = env_text("APPDATA")) {
    dir = path_from_utf8(*appdata);
  } else if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    dir = path_from_utf8(*xdg);
  } else if (auto home = env_text("HOME"); home && !home->empty()) {
    dir = path_from_utf8(*home) / ".config";
  } else {
    dir = ".";
  }
  dir /= "Velantrix";
  if (auto name = env_text("VELANTRIX_PROFILE"); name && !name->empty()) {
    dir /= path_from_utf8(*name);
  }
  make_private_dirs(dir);
  return dir;
}

std::optional<DeviceFile> load_device_file(const ProfileEnv& env) {
  auto json = read_json_file(profile_dir() / kDeviceFileName);
  if (!json) {
    return std::nullopt;
  }
  // Both fields are required. A file without device_token counts as absent, and
  // load_or_create_identity then makes a new identity.
  auto id_text = string_field(*json, "device_id");
  auto token = string_field(*json, "device_token");
  if (!id_text || !token) {
    return std::nullopt;
  }
  auto id = Uuid::parse(*id_text);
  if (!id) {
    return std::nullopt;
  }
  // A token that cannot be decrypted is no token: the device registers again.
  return DeviceFile{*id, env.secrets.reveal(*token).value_or(std::string())};
}

void save_device_file(const ProfileEnv& env, const DeviceFile& file) {
  auto token = protect_for_disk(env, file.device_token);
  if (!token) {
    return;  // never write a credential in the clear
  }
  write_json(kDeviceFileName,
             {{"device_id", file.device_id.to_string()}, {"device_token", *token}});
}

std::optional<AccountFile> load_account_file(const ProfileEnv& env) {
  auto json = read_json_file(profile_dir() / kAccountFileName);
  if (!json) {
    return std::nullopt;
  }
  auto email = string_field(*json, "email");
  auto stored_password = string_field(*json, "password");
  if (!email || !stored_password) {
    // Email and password are required; the server field is optional.
    return std::nullopt;
  }
  // A password protected for another user or machine is lost, but the account
  // it belongs to is not: the user types the password again, nothing more.
  auto password = env.secrets.reveal(*stored_password).value_or(std::string());
  auto server = string_field(*json, "server");
  // A file without a server field takes the server.url address, or else the built-in one.
  return AccountFile{*email, password, server ? *server : default_server(env)};
}

void save_account_file(const ProfileEnv& env, const AccountFile& file) {
  auto password = protect_for_disk(env, file.password);
  if (!password) {
    return;
  }
  write_json(kAccountFileName,
             {{"email", file.email}, {"password", *password}, {"server", file.server}});
}

std::optional<std::string> parse_server_url(std::string_view content) {
  if (!is_valid_utf8(content)) {
    return std::nullopt;
  }
  while (!content.empty() && is_blank(content.front())) {
    content.remove_prefix(1);
  }
  while (!content.empty() && is_blank(content.back())) {
    content.remove_suffix(1);
  }
  if (!content.starts_with("http://") && !content.starts_with("https://")) {
    return std::nullopt;
  }
  while (!content.empty() && content.back() == '/') {
    content.remove_suffix(1);
  }
  return std::string(content);
}

std::optional<std::string> read_server_url(const ProfileEnv& env) {
  // Without a known executable folder there is no server.url to read.
  if (env.exe_dir.empty()) {
    return std::nullopt;
  }
  auto content = read_small_file(env.exe_dir / "server.url");
  return content ? parse_server_url(*content) : std::nullopt;
}

std::string default_server(const ProfileEnv& env) {
  return read_server_url(env).value_or(std::string(kBuiltInServer));
}

HostSettings load_host_settings() {
  HostSettings settings;
  auto json = read_json_file(profile_dir() / kSettingsFileName);
  // The key is taken only when it holds a boolean, so a missing or wrongly typed value keeps the
  // default false.
  if (json && json->is_object()) {
    auto it = json->find("end_to_end_only");
    if (it != json->end() && it->is_boolean()) {
      settings.end_to_end_only = it->get<bool>();
    }
  }
  return settings;
}

namespace {

// The settings file with one key replaced; an unreadable file starts afresh.
void save_setting(const char* key, nlohmann::ordered_json value) {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  if (auto content = read_small_file(profile_dir() / kSettingsFileName);
      content && is_valid_utf8(*content)) {
    // Parsing with exceptions off yields a discarded value on bad JSON. That value is not an
    // object, so the file starts over as an empty object and the keys it held are dropped.
    settings = nlohmann::ordered_json::parse(*content, nullptr, false);
    if (!settings.is_object()) {
      settings = nlohmann::ordered_json::object();
    }
  }
  // Only this key changes; every other key already in the file is written back in its existing
  // order.
  settings[key] = std::move(value);
  write_json(kSettingsFileName, settings);
}

// The value is read as a 64-bit integer and range-checked before narrowing, so a value beyond int
// cannot wrap into range. Floating-point numbers are rejected.
std::optional<int> bounded_int(const nlohmann::json& object, const char* key, int low, int high) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  const auto value = it->get<std::int64_t>();
  if (value < low || value > high) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

void save_host_settings(const HostSettings& settings) {
  save_setting("end_to_end_only", settings.end_to_end_only);
}

std::optional<WindowPlacement> load_window_placement() {
  constexpr int kFar = 100000;
  auto json = read_json_file(profile_dir() / kSettingsFileName);
  if (!json || !json->is_object()) {
    return std::nullopt;
  }
  auto it = json->find("window");
  if (it == json->end() || !it->is_object()) {
    return std::nullopt;
  }
  const auto x = bounded_int(*it, "x", -kFar, kFar);
  const auto y = bounded_int(*it, "y", -kFar, kFar);
  const auto width = bounded_int(*it, "width", 1, kFar);
  const auto height = bounded_int(*it, "height", 1, kFar);
  // A placement with any field missing or out of range is dropped whole rather than partly used.
  if (!x || !y || !width || !height) {
    return std::nullopt;
  }
  return WindowPlacement{*x, *y, *width, *height};
}

void save_window_placement(const WindowPlacement& placement) {
  save_setting("window", {{"x", placement.x},
                          {"y", placement.y},
                          {"width", placement.width},
                          {"height", placement.height}});
}

std::string local_email(std::string_view device_name) {
  std::string name;
  for (char c : device_name) {
    if (c >= 'A' && c <= 'Z') {
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      name.push_back(c);
    }
  }
  return "local@" + name + ".velantrix";
}

// A missing or unusable device file gives a fresh random id with an empty token. It is saved at
// once, so the next run keeps the same id.
DeviceFile load_or_create_identity(const ProfileEnv& env) {
  if (auto stored = load_device_file(env)) {
    return *stored;
  }
  DeviceFile fresh{Uuid::random_v4(), ""};
  save_device_file(env, fresh);
  return fresh;
}

AccountFile load_or_create_account(const ProfileEnv& env, std::string_view device_name) {
  if (auto stored = load_account_file(env)) {
    auto url = read_server_url(env);
    // A stored account follows server.url only while its server is empty or the built-in address;
    // any other server stays. The account is saved again only when it moves.
    if (url && (stored->server.empty() || stored->server == kBuiltInServer)) {
      stored->server = *url;
      save_account_file(env, *stored);
    }
    return *stored;
  }
  // The new account's password is two random_code results joined together; save_account_file
  // protects it before it reaches disk.
  AccountFile fresh{local_email(device_name), random_code() + random_code(), default_server(env)};
  save_account_file(env, fresh);
  return fresh;
}

}  // namespace vx::app
