// Decisions that need no server: time rules, candidate addresses, the command
// line, TURN credentials, and the executable itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "rules.hpp"
#include "secrets.hpp"
#include "test_server.hpp"
#include "vx/server/config.hpp"

namespace vx::server {
namespace {

// The cases fix the accepted form as a dotted quad followed by a port from 1 to 65535. Octets and
// port may have no leading zeros, the port may not be missing or empty, and surrounding
// whitespace, brackets and letters are refused.
TEST(RulesTest, Ipv4Endpoints) {
  struct Case {
    const char* text;
    bool valid;
  };
  for (const auto& c : std::initializer_list<Case>{{"127.0.0.1:9080", true},
                                                   {"0.0.0.0:1", true},
                                                   {"255.255.255.255:65535", true},
                                                   {"256.0.0.1:80", false},
                                                   {"1.2.3:80", false},
                                                   {"1.2.3.4.5:80", false},
                                                   {"1.2.3.4", false},
                                                   {"1.2.3.4:0", false},
                                                   {"1.2.3.4:65536", false},
                                                   {"1.2.3.4:080", false},
                                                   {"01.2.3.4:80", false},
                                                   {"[::1]:80", false},
                                                   {"a.b.c.d:80", false},
                                                   {"1.2.3.4:", false},
                                                   {" 1.2.3.4:80", false},
                                                   {"1..3.4:80", false},
                                                   {"1.2.3.4:8a", false},
                                                   {"", false}}) {
    // Streaming the text names the failing case in the test output.
    EXPECT_EQ(valid_ipv4_endpoint(c.text), c.valid) << c.text;
  }
}

// Deadlines that follow from the table: a connected session ends 5000 ms after the host's last
// time and 10000 ms after the viewer's. A pending session is denied 120000 ms after created_ms.
// When several deadlines have passed, the earliest one decides both the new state and its time.
TEST(RulesTest, EarliestDeadlineDecidesHowASessionEnds) {
  Timings t;
  t.heartbeat_write_ms = 0;  // every request's time stored: no slack
  // One row is reused for every case; created_ms stays 0, so the pending deadline is 120000
  // throughout.
  SessionRow s;
  s.created_ms = 0;
  s.viewer_seen_ms = 0;
  s.host_seen_ms = 0;
  struct Case {
    const char* what;
    std::string state;
    std::int64_t host_seen, viewer_seen, now;
    std::optional<std::string> expect;
    std::int64_t at;
  };
  // Boundaries in the table: silence of exactly 5000 ms (100000 to 105000) is still fresh, and 1
  // ms more ends the session. In "pending too long" both parties were seen at 121000, later than
  // now, so only the created_ms deadline applies.
  const std::vector<Case> cases{
      {"all fresh", "connected", 100'000, 100'000, 104'000, std::nullopt, 0},
      {"host silent exactly 5 s", "connected", 100'000, 104'000, 105'000, std::nullopt, 0},
      {"host silent", "connected", 100'000, 105'000, 105'001, "ended", 105'000},
      {"viewer silent", "connected", 110'000, 100'000, 110'001, "ended", 110'000},
      {"pending too long", "pending", 121'000, 121'000, 120'001, "denied", 120'000},
      {"host died before deadline", "pending", 100'000, 120'000, 121'000, "ended", 105'000},
      {"already ended", "ended", 0, 0, 1'000'000, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    s.state = c.state;
    s.host_seen_ms = c.host_seen;
    s.viewer_seen_ms = c.viewer_seen;
    // at_ms is the deadline itself, not the time of the check: a host seen at 100000 and checked
    // at 105001 gives 105000.
    const auto due = due_transition(s, c.now, t);
    // ASSERT stops the case on a mismatch, so *c.expect is only read when a transition was
    // expected.
    ASSERT_EQ(due.has_value(), c.expect.has_value()) << c.what;
    if (due) {
      EXPECT_EQ(due->state, *c.expect) << c.what;
      EXPECT_EQ(due->at_ms, c.at) << c.what;
    }
  }
}

// Times stored at most once a second may lag the last request by that second;
// the rules allow for exactly that lag and no more.
TEST(RulesTest, StoredTimesMayLagByTheWriteInterval) {
  // Each allowance grows by the write interval: the host may be silent for 6000 ms and the viewer
  // for 11000 ms.
  Timings t;
  t.heartbeat_write_ms = 1'000;
  SessionRow s;
  s.state = "connected";
  s.created_ms = 0;
  struct Case {
    const char* what;
    std::int64_t host_seen, viewer_seen, now;
    std::optional<std::int64_t> ended_at;
  };
  // For example, a host stored at 100000 and checked at 106001 is past 100000 + 5000 + 1000, so
  // the session ends at 106000.
  const std::vector<Case> cases{
      {"host stored 6 s ago", 100'000, 105'000, 106'000, std::nullopt},
      {"host stored just over 6 s ago", 100'000, 105'000, 106'001, 106'000},
      {"viewer stored 11 s ago", 110'000, 100'000, 111'000, std::nullopt},
      {"viewer stored just over 11 s ago", 110'000, 100'000, 111'001, 111'000},
  };
  for (const auto& c : cases) {
    s.host_seen_ms = c.host_seen;
    s.viewer_seen_ms = c.viewer_seen;
    const auto due = due_transition(s, c.now, t);
    ASSERT_EQ(due.has_value(), c.ended_at.has_value()) << c.what;
    if (due) {
      EXPECT_EQ(due->at_ms, *c.ended_at) << c.what;
    }
  }
  // host_online uses the same allowance: a gap of 6000 ms is still online, and 6001 ms is not.
  EXPECT_TRUE(host_online(100'000, 106'000, t));
  EXPECT_FALSE(host_online(100'000, 106'001, t));
}

// Settings come from both the file and the command line. In the file, '#' lines are skipped,
// spaces around keys and values are trimmed, and "key = value" and "key=value" are both read.
TEST(ConfigTest, CommandLineAndFile) {
  const auto dir = std::filesystem::temp_directory_path() / "vx-config-test";
  std::filesystem::create_directories(dir);
  const auto file = (dir / "control.conf").string();
  // The file sets threads to 3, while the command line asks for 5 database connections.
  std::ofstream(file) << "# comment\nstun = stun:a:3478\n turn-url = turn:b:3478 \n"
                         "turn-secret=s3cret\nthreads = 3\n";
  std::vector<std::string_view> args{"--listen",         "0.0.0.0:0",        "--db",
                                     "postgresql://x/y", "--config",         file,
                                     "--stun=stun:c:1",  "--db-connections", "5"};
  // On failure the result carries an error whose message is printed.
  auto c = parse_command_line(args);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->host, "0.0.0.0");
  EXPECT_EQ(c->port, 0);
  EXPECT_EQ(c->db, "postgresql://x/y");
  // STUN entries from both sources are kept; the file's entry comes first because --config
  // precedes --stun.
  EXPECT_EQ(c->ice.stun, (std::vector<std::string>{"stun:a:3478", "stun:c:1"}));
  EXPECT_EQ(c->ice.turn_url, "turn:b:3478");
  EXPECT_EQ(c->ice.turn_secret, "s3cret");
  EXPECT_EQ(c->threads, 3u);
  // 5 requested connections are capped at the 3 worker threads.
  EXPECT_EQ(effective_db_connections(*c), 3u) << "more connections than workers sit idle";
  // Without a SQLite database the key file has a fixed name. With SQLite it sits beside the
  // database file with ".key" appended.
  EXPECT_EQ(effective_key_file(*c), "velantrix-control.key");
  ServerConfig sqlite;
  sqlite.db = "sqlite:/var/lib/v/c.db";
  EXPECT_EQ(effective_key_file(sqlite), "/var/lib/v/c.db.key");

  // Each vector must be refused: a listen address without a port or with a port over 65535, zero
  // threads or connections, an unknown option, an option without its value, a bare argument, and a
  // config file that cannot be read.
  for (const auto& bad :
       std::vector<std::vector<std::string_view>>{{"--listen", "9080"},
                                                  {"--listen", "h:70000"},
                                                  {"--threads", "0"},
                                                  {"--db-connections", "0"},
                                                  {"--bogus", "1"},
                                                  {"--db"},
                                                  {"stray"},
                                                  {"--config", "/nonexistent/file"}}) {
    // bad.front() names the case that unexpectedly parsed.
    EXPECT_FALSE(parse_command_line(bad)) << bad.front();
  }
  std::filesystem::remove_all(dir);
}

TEST(SecretsTest, TurnRestCredentialsMatchTheHmacForm) {
  // Reference computed independently: base64(HMAC-SHA1("north-relay", "1700000600:8b2f")).
  const auto c = turn_rest_credentials("north-relay", "8b2f", 1'700'000'600);
  // The user name is the expiry time, a colon, and the second argument.
  EXPECT_EQ(c.user, "1700000600:8b2f");
  EXPECT_EQ(c.pass, "YjjkyzvEXyTnQkYOT5utIcDbbCE=");
}

// A key is created with owner-only permissions, and a second load returns the same bytes. A file
// with the wrong contents is refused.
TEST(SecretsTest, KeyFileIsCreatedPrivateAndReadBack) {
  const auto dir = std::filesystem::temp_directory_path() / "vx-key-test";
  // Removing the directory first makes the first load_or_create_key create the file instead of
  // reading an old one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = (dir / "k").string();
  auto first = load_or_create_key(path);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto second = load_or_create_key(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // The digest depends on the key and on the device.
  ServerKey other = *first;
  // Flipping one bit of the first byte gives a key that differs from the first in that bit alone.
  other[0] ^= 1;
  EXPECT_NE(connect_password_digest(*first, "d1", "PASSWORD"),
            connect_password_digest(other, "d1", "PASSWORD"));
  EXPECT_NE(connect_password_digest(*first, "d1", "PASSWORD"),
            connect_password_digest(*first, "d2", "PASSWORD"));
  // The file is overwritten with a few text bytes, and loading it must then fail.
  std::ofstream(path, std::ios::trunc) << "short\n";
  EXPECT_FALSE(load_or_create_key(path));
  std::filesystem::remove_all(dir);
}

// The executable: port 0 prints the chosen port, the access log names requests
// but never their credentials, and SIGTERM stops it cleanly.
TEST(ExecutableTest, ServesPrintsPortAndLogsWithoutSecrets) {
  // The real binary runs in a child process. Its stdout goes through a pipe so the test can read
  // the announced port.
  const auto dir = std::filesystem::temp_directory_path() / "vx-exe-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto log = (dir / "access.log").string();
  std::array<int, 2> out{};
  ASSERT_EQ(::pipe(out.data()), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, the pipe's write end replaces stdout before execl. _exit(127) runs only if execl
  // fails, and it skips the test process's exit handlers in the forked copy.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    // A SQLite path in the temporary directory places the key file at c.db.key, which is checked
    // at the end. The small Argon2 settings keep registration quick.
    const auto db = "sqlite:" + (dir / "c.db").string();
    ::execl(VX_CONTROL_BIN, VX_CONTROL_BIN, "--listen", "127.0.0.1:0", "--db", db.c_str(),
            "--access-log", log.c_str(), "--argon2-ops", "1", "--argon2-mem-kib", "8", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::FILE* child_out = ::fdopen(out[0], "r");
  char line[256] = {};
  // The child's first line of output must name the port it bound.
  ASSERT_NE(std::fgets(line, sizeof(line), child_out), nullptr);
  std::string text(line);
  ASSERT_NE(text.find("listening on 127.0.0.1:"), std::string::npos) << text;
  const int port = std::stoi(text.substr(text.rfind(':') + 1));
  ASSERT_GT(port, 0);

  // This password and the token returned below must not appear in the access log.
  const std::string body = R"({"email":"e@x","password":"hunter2"})";
  auto reg = testing::raw_request(
      "127.0.0.1", port,
      "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_EQ(reg.status, 200);
  const auto token = reg.body["token"].get<std::string>();
  auto ice = testing::raw_request("127.0.0.1", port,
                                  "GET /api/v1/media/ice HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                  "Bearer " +
                                      token + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ice.status, 200);

  // A request under way when the signal comes is still answered.
  const std::string late = R"({"email":"late@x","password":"pw"})";
  // A plain socket lets the test send part of a request, deliver SIGTERM, and only then send the
  // rest.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const std::string head = "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(late.size()) + "\r\nConnection: close\r\n\r\n";
  // The header promises the whole body, but only the first 10 bytes go out now.
  const std::string first = head + late.substr(0, 10);
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  // The pauses order the steps: the partial request reaches the server before the signal, and the
  // rest follows after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::send(fd, late.data() + 10, late.size() - 10, MSG_NOSIGNAL);
  std::string answer;
  char buf[1024];
  // The request asked for Connection: close, so reading stops when the server closes the
  // connection.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) {
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The half-sent request is still answered with 200 after SIGTERM.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;

  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(child_out);
  // The server must exit normally with status 0 after the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The log is read only after the child has exited.
  std::ifstream in(log);
  const std::string logged((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(logged.find("POST /api/v1/auth/register 200"), std::string::npos) << logged;
  EXPECT_NE(logged.find("GET /api/v1/media/ice 200"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos);
  EXPECT_EQ(logged.find("hunter2"), std::string::npos);
  struct stat st {};
  // The key created beside the SQLite database must be owner-only.
  ASSERT_EQ(::stat((dir / "c.db.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vx::server
