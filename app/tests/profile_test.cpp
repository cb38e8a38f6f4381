/*
 * Tests of the profile module: how the profile folder follows the environment, and how server.url
 * beside the executable is trimmed and used. They cover how the device and account files are
 * created, checked, replaced and migrated, and how their secrets are stored through the SecretBox
 * key. They also cover how settings.json holds both the host setting and the window placement.
 * ProfileTest keeps every file in a temporary folder. spit plants raw, often damaged content and
 * slurp checks the exact bytes stored, so the tests pin the on-disk format as well as the loaded
 * values.
 */
#include <nlohmann/json.hpp>

#include "profile_fixture.hpp"
#include "vx/app/platform.hpp"
#include "vx/core/device_code.hpp"

namespace vx::app {
namespace {

using testing::mode_of;
using testing::ProfileTest;
using testing::slurp;
using testing::spit;

// The cases show the precedence: APPDATA, then XDG_CONFIG_HOME, then HOME with .config added. A
// relative VELANTRIX_PROFILE is appended as a subfolder, an empty one is ignored and an absolute
// one replaces the whole path.
TEST_F(ProfileTest, DirectoryFollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> appdata, xdg, home, profile;
    std::string expected;  // "{root}" stands for the temporary folder
  };
  const Case cases[] = {
      {"APPDATA wins", "{root}/a", "{root}/x", "{root}/h", std::nullopt, "{root}/a/Velantrix"},
      {"XDG next", std::nullopt, "{root}/x", "{root}/h", std::nullopt, "{root}/x/Velantrix"},
      {"then HOME", std::nullopt, std::nullopt, "{root}/h", std::nullopt,
       "{root}/h/.config/Velantrix"},
      {"relative profile", "{root}/a", std::nullopt, std::nullopt, "second",
       "{root}/a/Velantrix/second"},
      {"empty profile ignored", "{root}/a", std::nullopt, std::nullopt, "", "{root}/a/Velantrix"},
      {"absolute profile replaces", "{root}/a", std::nullopt, std::nullopt, "{root}/elsewhere",
       "{root}/elsewhere"},
  };
  // Replaces only the first {root}, which is 6 characters; each case string holds at most one.
  auto expand = [&](std::string text) {
    if (auto at = text.find("{root}"); at != std::string::npos) {
      text.replace(at, 6, root_.string());
    }
    return text;
  };
  auto apply = [&](const char* var, const std::optional<std::string>& value) {
    // Every case sets or unsets all four variables, so nothing carries over from the case before.
    value ? set(var, expand(*value)) : unset(var);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    apply("APPDATA", c.appdata);
    apply("XDG_CONFIG_HOME", c.xdg);
    apply("HOME", c.home);
    apply("VELANTRIX_PROFILE", c.profile);
    const auto dir = profile_dir();
    EXPECT_EQ(dir, std::filesystem::path(expand(c.expected)));
    // profile_dir is expected to create the folder it returns, with mode 0700.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST(ServerUrl, TrimmingRules) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  http://127.0.0.1:9080//\n", "http://127.0.0.1:9080"},
      {"https://cp.example.org/base/", "https://cp.example.org/base"},
      {"\thttp://h:1 \r\n", "http://h:1"},
      {"http://h /", "http://h "},  // stripping stops at the first non-slash
      {"http://", "http:"},
      {"127.0.0.1:9080", std::nullopt},
      {"ftp://h", std::nullopt},
      {"HTTP://h", std::nullopt},
      {"", std::nullopt},
      {"http://h\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(parse_server_url(content), expected) << content;
  }
}

// With no server.url the built-in address is used; once the file exists, its trimmed content wins.
TEST_F(ProfileTest, ServerUrlLivesBesideTheExecutable) {
  EXPECT_EQ(read_server_url(env_), std::nullopt);
  EXPECT_EQ(default_server(env_), "http://127.0.0.1:9080");
  spit(env_.exe_dir / "server.url", "https://cp.example.org/\n");
  EXPECT_EQ(default_server(env_), "https://cp.example.org");
}

// A second call returns the stored identity. The first call writes compact JSON with the id, then
// an empty token, readable only by the owner.
TEST_F(ProfileTest, IdentityIsKeptAndInvalidFilesAreReplaced) {
  const DeviceFile first = load_or_create_identity(env_);
  EXPECT_EQ(load_or_create_identity(env_).device_id, first.device_id);
  EXPECT_EQ(first.device_token, "");
  EXPECT_EQ(slurp(device_path()),
            R"({"device_id":")" + first.device_id.to_string() + R"(","device_token":""})");
  EXPECT_EQ(mode_of(device_path()), 0600u);

  const std::string invalid[] = {
      "",
      "not json",
      R"({"device_id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"})",  // token missing
      R"({"device_id":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9","device_token":5})",
      R"({"device_id":"zz","device_token":""})",
      R"({"device_token":""})",
      "[1]",
      "{\"device_id\":\"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9\",\"device_token\":\"\xc3\"}",
  };
  // Each invalid file is replaced by a fresh random identity that is written back at once, and the
  // old id is not kept. This includes files whose id is well formed but whose token is missing, of
  // the wrong type or not UTF-8.
  for (const std::string& content : invalid) {
    SCOPED_TRACE(content);
    spit(device_path(), content);
    const DeviceFile fresh = load_or_create_identity(env_);
    EXPECT_NE(fresh.device_id.to_string(), "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
    EXPECT_EQ(load_device_file(env_), fresh);  // rewritten at once
  }

  std::filesystem::remove(device_path());
  // A deleted file also yields a new id, not the first one.
  EXPECT_NE(load_or_create_identity(env_).device_id, first.device_id);
}

// Tokens and passwords are stored behind the "vxp1:" prefix, with no plain text on disk, and load
// back unchanged. The key itself is a 32-byte file with mode 0600, in a 0700 folder outside the
// profile.
TEST_F(ProfileTest, SecretsAreProtectedOnDisk) {
  const DeviceFile device{Uuid::random_v4(), "device-secret"};
  save_device_file(env_, device);
  const auto json = nlohmann::json::parse(slurp(device_path()));
  const std::string stored = json["device_token"];
  EXPECT_TRUE(stored.starts_with("vxp1:")) << stored;
  EXPECT_EQ(stored.find("device-secret"), std::string::npos);
  EXPECT_EQ(load_device_file(env_), device);

  save_account_file(env_, {"a@b", "hunter2", "http://h"});
  EXPECT_EQ(slurp(account_path()).find("hunter2"), std::string::npos);
  EXPECT_EQ(load_account_file(env_), (AccountFile{"a@b", "hunter2", "http://h"}));

  // The key sits in the user's data folder, private, and never in the profile.
  const auto key = root_ / "data" / "velantrix" / "secret.key";
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // Walks the whole profile tree, so a copy of the key in any subfolder would be caught.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir())) {
    EXPECT_NE(entry.path().filename(), "secret.key");
  }
}

// Plain values in existing files load as they are, and loading alone leaves the plain text on
// disk. Only an explicit save rewrites them in protected form, and that form still loads back to
// the same values.
TEST_F(ProfileTest, PlainValuesAreAcceptedAndProtectedAtTheNextSave) {
  const std::string id = "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9";
  spit(device_path(), R"({"device_id":")" + id + R"(","device_token":"old-plain"})");
  spit(account_path(), R"({"email":"e@x","password":"plainpw","server":"http://s"})");

  auto device = load_device_file(env_);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->device_token, "old-plain");
  auto account = load_or_create_account(env_, "pc");
  EXPECT_EQ(account, (AccountFile{"e@x", "plainpw", "http://s"}));
  EXPECT_NE(slurp(account_path()).find("plainpw"), std::string::npos);  // not saved for that alone

  save_device_file(env_, *device);
  save_account_file(env_, account);
  EXPECT_EQ(slurp(device_path()).find("old-plain"), std::string::npos);
  EXPECT_EQ(slurp(account_path()).find("plainpw"), std::string::npos);
  EXPECT_EQ(load_device_file(env_)->device_token, "old-plain");
  EXPECT_EQ(load_account_file(env_)->password, "plainpw");
}

// A key that cannot decrypt counts as a missing secret, not a broken file: the id, email and
// server survive. load_or_create_account with the other key neither recreates the account nor
// rewrites the file, as the original key still reading "pw" shows. COMPUTERNAME is set so that
// device_name() has a fixed value here.
TEST_F(ProfileTest, UndecryptableSecretsCountAsMissing) {
  set("COMPUTERNAME", "Office-PC");
  const DeviceFile device{Uuid::random_v4(), "tok"};
  save_device_file(env_, device);
  save_account_file(env_, {"e@x", "pw", "http://s"});

  // The same profile seen by another user: another key.
  const ProfileEnv other{env_.exe_dir, SecretBox(root_ / "other" / "secret.key")};
  auto seen = load_device_file(other);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->device_id, device.device_id);
  EXPECT_EQ(seen->device_token, "");
  // Only the password is missing: the account and its server stay, on disk too.
  const AccountFile kept{"e@x", "", "http://s"};
  EXPECT_EQ(load_account_file(other), kept);
  EXPECT_EQ(load_or_create_account(other, device_name()), kept);
  EXPECT_EQ(load_account_file(env_), (AccountFile{"e@x", "pw", "http://s"}));

  // A damaged protected text is no better.
  spit(device_path(), R"({"device_id":")" + device.device_id.to_string() +
                          R"(","device_token":"vxp1:!!notbase64"})");
  // The prefix is present but the rest cannot be decoded, which also gives an empty token.
  EXPECT_EQ(load_device_file(env_)->device_token, "");
}

// For each invalid account file, a local account is made from the device name and saved. Worked
// case: "Bob's PC-2 ✓" becomes "bobspc-2", lowercased, with the apostrophe, space and non-ASCII
// mark dropped and the hyphen kept. The password is 16 characters from kRandomCodeAlphabet and the
// server is the built-in address.
TEST_F(ProfileTest, LocalAccountIsMadeForInvalidFiles) {
  const std::string invalid[] = {
      "", "{}", R"({"email":"e"})", R"({"password":"p"})", R"({"email":1,"password":"p"})", "[]"};
  for (const std::string& content : invalid) {
    SCOPED_TRACE(content);
    spit(account_path(), content);
    const AccountFile account = load_or_create_account(env_, "Bob's PC-2 ✓");
    EXPECT_EQ(account.email, "local@bobspc-2.velantrix");
    ASSERT_EQ(account.password.size(), 16u);
    for (char c : account.password) {
      EXPECT_NE(kRandomCodeAlphabet.find(c), std::string_view::npos);
    }
    EXPECT_EQ(account.server, "http://127.0.0.1:9080");
    EXPECT_EQ(load_account_file(env_), account);
  }
  // A name in which no character survives leaves an empty host part.
  EXPECT_EQ(local_email("Ωмега"), "local@.velantrix");
}

// Only a JSON object whose end_to_end_only is the boolean true turns the setting on. Strings,
// numbers, arrays, unparsable and empty files all read as false, and unknown keys are ignored.
// Saving writes settings.json with mode 0600.
TEST_F(ProfileTest, HostSettingsAreReadLeniently) {
  EXPECT_FALSE(load_host_settings().end_to_end_only) << "no file yet";
  save_host_settings({.end_to_end_only = true});
  EXPECT_TRUE(load_host_settings().end_to_end_only);
  EXPECT_EQ(mode_of(profile_dir() / "settings.json"), 0600u);
  const std::pair<std::string, bool> cases[] = {
      {R"({"end_to_end_only":true,"later":1})", true},
      {R"({"end_to_end_only":false})", false},
      {R"({"end_to_end_only":"yes"})", false},
      {R"({"end_to_end_only":1})", false},
      {"[true]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& [content, want] : cases) {
    spit(profile_dir() / "settings.json", content);
    EXPECT_EQ(load_host_settings().end_to_end_only, want) << content;
  }
}

// The window's place shares the settings file with the host setting: saving one
// keeps the other, and a damaged or partial placement is ignored as a whole.
TEST_F(ProfileTest, WindowPlacementSharesTheSettingsFileAndIsReadLeniently) {
  EXPECT_EQ(load_window_placement(), std::nullopt) << "no file yet";
  save_host_settings({.end_to_end_only = true});
  // Negative coordinates are kept, so a window partly off the left edge comes back where it was.
  save_window_placement({-40, 25, 1300, 900});
  EXPECT_EQ(load_window_placement(), (WindowPlacement{-40, 25, 1300, 900}));
  EXPECT_TRUE(load_host_settings().end_to_end_only);
  save_host_settings({.end_to_end_only = false});
  EXPECT_EQ(load_window_placement(), (WindowPlacement{-40, 25, 1300, 900}));

  // All four fields must be present as integers. A missing height, a zero width, a fraction, a
  // string, the too-large 9999999999 and an array are each rejected, while extra keys are ignored.
  const std::pair<std::string, std::optional<WindowPlacement>> cases[] = {
      {R"({"window":{"x":1,"y":2,"width":3,"height":4,"more":5}})", WindowPlacement{1, 2, 3, 4}},
      {R"({"window":{"x":1,"y":2,"width":3}})", std::nullopt},
      {R"({"window":{"x":1,"y":2,"width":0,"height":4}})", std::nullopt},
      {R"({"window":{"x":1.5,"y":2,"width":3,"height":4}})", std::nullopt},
      {R"({"window":{"x":"1","y":2,"width":3,"height":4}})", std::nullopt},
      {R"({"window":{"x":1,"y":2,"width":3,"height":9999999999}})", std::nullopt},
      {R"({"window":[1,2,3,4]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [content, want] : cases) {
    spit(profile_dir() / "settings.json", content);
    EXPECT_EQ(load_window_placement(), want) << content;
  }
  // A damaged file is replaced by one that holds what was saved.
  save_window_placement({5, 6, 700, 500});
  // Saving over a file that is not JSON at all still succeeds and reads back.
  EXPECT_EQ(load_window_placement(), (WindowPlacement{5, 6, 700, 500}));
}

// A stored server is moved to the server.url address, and the file rewritten, only when it equals
// the built-in address or is empty. A trailing-slash variant or any other address is kept as
// stored. A file without a server field gets the server.url address in memory but is not
// rewritten.
TEST_F(ProfileTest, ServerUrlMovesOnlyTheBuiltInAddress) {
  struct Case {
    std::string file;  // account.json as stored
    std::string server;
    bool rewritten;
  };
  const Case cases[] = {
      {R"({"email":"e","password":"p","server":"http://127.0.0.1:9080"})", "https://cp.org", true},
      {R"({"email":"e","password":"p","server":""})", "https://cp.org", true},
      {R"({"email":"e","password":"p","server":"http://127.0.0.1:9080/"})",
       "http://127.0.0.1:9080/", false},
      {R"({"email":"e","password":"p","server":"http://mine"})", "http://mine", false},
      {R"({"email":"e","password":"p"})", "https://cp.org", false},
  };
  spit(env_.exe_dir / "server.url", "https://cp.org/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    spit(account_path(), c.file);
    const AccountFile account = load_or_create_account(env_, "pc");
    EXPECT_EQ(account.server, c.server);
    // rewritten compares the raw bytes on disk with the planted text.
    EXPECT_EQ(slurp(account_path()) != c.file, c.rewritten);
  }

  std::filesystem::remove(env_.exe_dir / "server.url");
  spit(account_path(), R"({"email":"e","password":"p"})");
  // Without server.url, a missing server falls back to the built-in address.
  EXPECT_EQ(load_or_create_account(env_, "pc").server, "http://127.0.0.1:9080");
}

// COMPUTERNAME wins when set; otherwise a non-empty host name is used, assumed here to differ from
// the test value.
TEST_F(ProfileTest, DeviceNameFallsBackToTheHostName) {
  set("COMPUTERNAME", "Office-PC");
  EXPECT_EQ(device_name(), "Office-PC");
  unset("COMPUTERNAME");
  const std::string name = device_name();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "Office-PC");
}

}  // namespace
}  // namespace vx::app
