// How the server holds up against connections that send little or nothing, and
// how its schema versions move forward.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "receive_deadlines.hpp"
#include "repository.hpp"
#include "schema.hpp"
#include "sql.hpp"
#include "test_server.hpp"
#include "vx/core/uuid.hpp"

namespace vx::server::testing {
namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connection from `source_ip` that has sent `text` and nothing more.
Socket open_connection(const std::string& source_ip, int port, const std::string& text) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
  if (!text.empty()) ::send(s.get(), text.data(), text.size(), MSG_NOSIGNAL);
  return s;
}

// Whether the server closed the connection within `seconds`.
bool closed_by_server(const Socket& s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[256];
  const auto n = ::recv(s.get(), buf, sizeof(buf), 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ConnectionsTest, SlowAndIdleClientsDoNotDelayHeartbeats) {
  auto t = TestServer::start(Engine::sqlite);
  ASSERT_NE(t, nullptr);
  auto owner = t->account("o@x");
  auto host = t->device(owner);
  std::vector<Socket> held;
  // Half a request header from many addresses, and connections that send nothing.
  for (int i = 0; i < 100; ++i) {
    held.push_back(open_connection("127.0.2." + std::to_string(i + 1), t->port(),
                                   "POST /api/v1/host/heartbeat HTTP/1.1\r\nHost: x\r\nX-"));
    held.push_back(open_connection("127.0.3." + std::to_string(i + 1), t->port(), ""));
  }
  const auto started = std::chrono::steady_clock::now();
  const auto reply = t->heartbeat(host);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply.status, 200);
  // Generous: a server that parks a thread on each of these waits for a time-out (~10 s).
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(ConnectionsTest, EachAddressHasItsCapAndSilentConnectionsAreClosed) {
  ServerConfig config;
  config.max_connections_per_address = 4;
  config.idle_timeout_s = 1;
  auto t = TestServer::start(Engine::sqlite, config);
  ASSERT_NE(t, nullptr);
  std::vector<Socket> held;
  for (int i = 0; i < 4; ++i) held.push_back(open_connection("127.0.4.1", t->port(), "GET /api"));
  // The fifth from the same address is turned away; another address is served.
  auto fifth = open_connection("127.0.4.1", t->port(), "");
  EXPECT_TRUE(closed_by_server(fifth, 2));
  EXPECT_EQ(raw_request("127.0.4.2", t->port(),
                        "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .status,
            200);
  // Silence ends a connection, half-sent header or not.
  EXPECT_TRUE(closed_by_server(held.front(), 5));
  auto idle = open_connection("127.0.4.3", t->port(), "");
  EXPECT_TRUE(closed_by_server(idle, 5));
}

// However steadily a client trickles its request, it must arrive whole within
// the deadline; silence-based time-outs alone never end such a connection.
TEST(ConnectionsTest, TricklingRequestsAreCutAtTheirDeadline) {
  ServerConfig config;
  config.request_timeout_s = 1;
  config.idle_timeout_s = 30;
  auto t = TestServer::start(Engine::sqlite, config);
  ASSERT_NE(t, nullptr);
  auto owner = t->account("o@x");
  auto host = t->device(owner);
  // One trickles its header, one its body; the third sends nothing after its
  // first answer, which the silence limit alone would allow for 30 s.
  std::vector<Socket> trickling;
  trickling.push_back(open_connection("127.0.5.1", t->port(), "GET /api/v1/health HTTP/1.1\r\n"));
  trickling.push_back(open_connection(
      "127.0.5.2", t->port(),
      "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{"));
  trickling.push_back(
      open_connection("127.0.5.3", t->port(), "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  std::vector<bool> cut(trickling.size(), false);
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(8)) {
    for (std::size_t i = 0; i < trickling.size(); ++i) {
      if (cut[i]) continue;
      if (i < 2) ::send(trickling[i].get(), "a", 1, MSG_NOSIGNAL);
      char buf[512];
      for (;;) {
        const auto n = ::recv(trickling[i].get(), buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) continue;  // the third's answer
        cut[i] = n == 0 || errno == ECONNRESET || errno == EPIPE;
        break;
      }
    }
    if (std::find(cut.begin(), cut.end(), false) == cut.end()) break;
    EXPECT_EQ(t->heartbeat(host).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (std::size_t i = 0; i < cut.size(); ++i) EXPECT_TRUE(cut[i]) << "connection " << i;
  // Generous: one deadline plus one pass of the housekeeping, on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  // A request sent whole is not affected by the deadline of those before it.
  EXPECT_EQ(t->heartbeat(host).status, 200);
}

// Overdue connections go a batch at a time, so clients that arrived together are
// not all torn down in one instant; a request already in does not count.
TEST(ConnectionsTest, OverdueConnectionsAreCutInBatches) {
  ReceiveDeadlines deadlines;
  std::vector<Socket> ends;
  std::vector<ReceiveDeadlines::Link*> links;
  for (int i = 0; i < 4; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ends.emplace_back(pair[0]);
    ends.emplace_back(pair[1]);
    links.push_back(deadlines.opened(pair[0]));
  }
  deadlines.received(links[3]);
  const auto later = ReceiveDeadlines::Clock::now() + std::chrono::seconds(5);
  const auto limit = std::chrono::seconds(1);
  EXPECT_EQ(deadlines.cut_overdue(ReceiveDeadlines::Clock::now(), limit, 10), 0u);
  EXPECT_EQ(deadlines.cut_overdue(later, limit, 2), 2u);
  EXPECT_EQ(deadlines.cut_overdue(later, limit, 2), 1u);
  EXPECT_EQ(deadlines.cut_overdue(later, limit, 2), 0u);
  // The peer of every cut end sees the end of the stream; the answered one does not.
  for (int i = 0; i < 4; ++i) {
    char byte;
    const auto n = ::recv(ends[2 * i + 1].get(), &byte, 1, MSG_DONTWAIT);
    EXPECT_EQ(n == 0, i != 3) << "connection " << i;
  }
  for (auto* link : links) deadlines.closed(link);
}

TEST(ConnectionsTest, MetricsCountRoutesWithoutNamingAnyone) {
  auto t = TestServer::start(Engine::sqlite);
  ASSERT_NE(t, nullptr);
  auto owner = t->account("owner@example.org");
  auto viewer = t->account("viewer@example.org");
  auto host = t->device(owner);
  auto connected = t->connect(viewer, host.code, host.password);
  const auto id = connected.body.value("session_id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(t->call("GET", "/api/v1/sessions/" + id, {}, viewer.token).status, 200);
  EXPECT_EQ(t->connect(viewer, host.code, "wrong").status, 403);

  const auto text = [&] {
    std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    Socket s = open_connection("127.0.0.1", t->port(), request);
    std::string all;
    char buf[4096];
    for (;;) {
      const auto n = ::recv(s.get(), buf, sizeof(buf), 0);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }();
  EXPECT_NE(text.find("200 OK"), std::string::npos) << text.substr(0, 200);
  for (const char* expected : {
           "velantrix_http_requests_total{route=\"/api/v1/sessions/{id}\",status=\"200\"} 1",
           "velantrix_http_requests_total{route=\"/api/v1/sessions/connect\",status=\"403\"} 1",
           "velantrix_http_request_duration_seconds_bucket{le=\"+Inf\"}",
           "velantrix_sessions{state=\"connected\"} 1",
           "velantrix_lockouts 0",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  for (const std::string& secret : {id, host.code, host.password, host.token, host.id, viewer.token,
                                    viewer.user_id, std::string("example.org")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// Commits go to the write-ahead log; the background checkpointer must carry
// them into the database file, or the log grows for as long as the server runs.
TEST(SqliteTest, CommitsReachTheDatabaseFile) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vx-wal-" + Uuid::random_v4().to_string());
  std::filesystem::create_directories(dir);
  const auto file = dir / "c.db";
  {
    auto db = open_database("sqlite:" + file.string(), 1);
    ASSERT_TRUE(db) << db.error().message;
    {
      auto lease = (*db)->acquire();
      ASSERT_TRUE(migrate_schema(*lease, (*db)->engine(), schema_migrations()));
      Repository repo(*lease);
      ASSERT_TRUE(repo.create_user("u-wal", "w@x", "w@x", "hash", 1));
    }
    // The file holds only its first page until a checkpoint copies the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::file_size(file) <= 4096 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GT(std::filesystem::file_size(file), 4096u) << "nothing was checkpointed";
  }
  std::filesystem::remove_all(dir);
}

// A database written by this schema opens after a migration added later, and
// a server that knows fewer migrations refuses the upgraded database.
TEST(SchemaTest, MigrationsMoveForwardAndANewerDatabaseIsRefused) {
  std::vector<std::string> urls;
  const auto dir =
      std::filesystem::temp_directory_path() / ("vx-schema-" + Uuid::random_v4().to_string());
  std::filesystem::create_directories(dir);
  urls.push_back("sqlite:" + (dir / "c.db").string());
  std::unique_ptr<TestServer> pg;
  if (!postgres_url().empty()) {
    // A fresh PostgreSQL schema, of which only the address is used here.
    pg = TestServer::start(Engine::postgres);
    ASSERT_NE(pg, nullptr);
    urls.push_back(pg->db_url());
  }
  const auto current = schema_migrations();
  std::vector<std::string_view> upgraded(current.begin(), current.end());
  upgraded.push_back("ALTER TABLE users ADD COLUMN nickname TEXT");

  for (const auto& url : urls) {
    SCOPED_TRACE(url.substr(0, 10));
    {
      auto db = open_database(url, 1);
      ASSERT_TRUE(db) << db.error().message;
      auto lease = (*db)->acquire();
      ASSERT_TRUE(migrate_schema(*lease, (*db)->engine(), current));
      Repository repo(*lease);
      ASSERT_TRUE(repo.create_user("u-mig", "m@x", "m@x", "hash", 1));
    }
    {
      auto db = open_database(url, 1);
      ASSERT_TRUE(db);
      auto lease = (*db)->acquire();
      auto r = migrate_schema(*lease, (*db)->engine(), upgraded);
      ASSERT_TRUE(r) << r.error().message;
      // Twice is the same as once.
      ASSERT_TRUE(migrate_schema(*lease, (*db)->engine(), upgraded));
      const SqlValue id[] = {std::string("u-mig")};
      auto row = lease->query("SELECT email, nickname FROM users WHERE id = ?", id);
      ASSERT_TRUE(row) << row.error().message;
      ASSERT_EQ(row->size(), 1u);
      EXPECT_EQ(row->front().str(0), "m@x");
      EXPECT_TRUE(row->front().is_null(1));

      auto older = migrate_schema(*lease, (*db)->engine(), current);
      ASSERT_FALSE(older);
      EXPECT_NE(older.error().message.find("newer than this server"), std::string::npos)
          << older.error().message;
    }
  }
  // The server itself reports it and does not start.
  ServerConfig config;
  config.port = 0;
  config.db = urls.front();
  config.key_file = (dir / "c.key").string();
  config.access_log = "off";
  auto refused = ControlServer::create(config);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(fmt::format("schema version {}", upgraded.size())),
            std::string::npos)
      << refused.error().message;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vx::server::testing
