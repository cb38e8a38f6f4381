/*
 * Starts a control server inside the test process and talks to it over loopback HTTP. start makes
 * a fresh temporary directory and either a SQLite file in it or a new PostgreSQL schema. It then
 * forces the listening, storage and hashing settings and hands the server a clock that reads the
 * TestServer's own counter, which tests move with advance. call sends each request on a new
 * client, and account and device are built on top of call. The destructor stops the server before
 * it drops the schema and the directory. raw_request skips the HTTP library and writes bytes on a
 * socket bound to a chosen source address.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "vx/core/hex.hpp"
#include "vx/core/random.hpp"
#include "vx/core/uuid.hpp"

namespace vx::server::testing {

using nlohmann::json;

// Returns an empty string when VX_TEST_POSTGRES is unset.
std::string postgres_url() {
  const char* url = std::getenv("VX_TEST_POSTGRES");
  return url ? url : "";
}

namespace {

// Opens one connection per statement. Returns true only when both the connection and the command
// succeed, and PQfinish runs even when the connection failed.
bool pg_exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

// 6 random bytes give 12 hex characters, so each run gets its own directory and schema name.
std::string random_suffix() {
  std::array<std::uint8_t, 6> b{};
  random_bytes(b);
  return to_hex(b);
}

}  // namespace

std::unique_ptr<TestServer> TestServer::start(Engine engine, ServerConfig config) {
  std::unique_ptr<TestServer> t(new TestServer());
  t->dir_ = (std::filesystem::temp_directory_path() / ("vx-control-" + random_suffix())).string();
  std::filesystem::create_directories(t->dir_);
  if (engine == Engine::sqlite) {
    t->db_url_ = "sqlite:" + t->dir_ + "/control.db";
  } else {
    t->pg_admin_url_ = postgres_url();
    // nullptr without a recorded failure tells the caller that PostgreSQL is not available.
    if (t->pg_admin_url_.empty()) return nullptr;
    t->pg_schema_ = "vx_test_" + random_suffix();
    if (!pg_exec(t->pg_admin_url_, "CREATE SCHEMA " + t->pg_schema_)) return nullptr;
    const char sep = t->pg_admin_url_.find('?') == std::string::npos ? '?' : '&';
    t->db_url_ = t->pg_admin_url_ + sep + "options=-csearch_path%3D" + t->pg_schema_;
  }
  // These settings override whatever the caller passed: loopback, any free port, this run's
  // database and key, no access log, and small Argon2 costs.
  config.host = "127.0.0.1";
  config.port = 0;
  config.db = t->db_url_;
  config.key_file = t->dir_ + "/control.key";
  config.access_log = "off";
  config.threads = 4;
  config.argon2_ops = 1;
  config.argon2_mem_kib = 8;
  // The clock lambda holds a raw pointer back to this object. The destructor resets server_ first,
  // so the server is gone before the counter it reads.
  TestServer* self = t.get();
  auto server = ControlServer::create(config, [self] { return self->now_.load(); });
  if (!server) {
    // A server that cannot be created is recorded as a test failure, unlike a missing PostgreSQL.
    ADD_FAILURE_AT(__FILE__, __LINE__);
    return nullptr;
  }
  t->server_ = std::move(*server);
  if (!t->server_->start()) return nullptr;
  return t;
}

TestServer::~TestServer() {
  // The server must stop before its schema and files are removed from under it.
  server_.reset();
  if (!pg_schema_.empty()) pg_exec(pg_admin_url_, "DROP SCHEMA " + pg_schema_ + " CASCADE");
  std::error_code ec;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

Reply TestServer::call(const std::string& method, const std::string& path,
                       const std::optional<json>& body, const std::string& bearer,
                       const std::string& device_token) {
  // A new client per call gives each request its own connection.
  httplib::Client client("127.0.0.1", port());
  httplib::Headers headers;
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  if (!device_token.empty()) headers.emplace("X-Device-Token", device_token);
  const std::string text = body ? body->dump() : std::string();
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(path, headers);
    if (method == "POST") {
      // A POST without a body sends an empty body and no content type.
      return body ? client.Post(path, headers, text, "application/json")
                  : client.Post(path, headers, std::string(), "");
    }
    if (method == "PUT") return client.Put(path, headers, text, "application/json");
    // Any method other than GET, POST or PUT is sent as DELETE.
    return client.Delete(path, headers);
  };
  auto res = send();
  // Status 0 with a null body means the request got no response at all.
  if (!res) return Reply{0, json()};
  // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
  // throwing.
  return Reply{res->status, json::parse(res->body, nullptr, false)};
}

Account TestServer::account(const std::string& email) {
  auto r =
      call("POST", "/api/v1/auth/register", json{{"email", email}, {"password", "pw-" + email}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  // Missing fields come back as empty strings; the EXPECT above has already recorded a failed
  // status.
  return Account{email, r.body.value("token", ""), r.body.value("user_id", "")};
}

Device TestServer::device(const Account& owner) {
  const auto id = Uuid::random_v4().to_string();
  auto r = call("POST", "/api/v1/devices/register", json{{"device_id", id}, {"device_name", "pc"}},
                owner.token);
  EXPECT_EQ(r.status, 200) << r.body.dump();
  // All four device fields come from the registration reply except the id, which the client chose.
  Device d{id, r.body.value("device_token", ""), r.body.value("device_code", ""),
           r.body.value("connect_password", "")};
  // A first heartbeat is what makes the returned device count as online.
  EXPECT_EQ(heartbeat(d).status, 200);
  return d;
}

Reply raw_request(const std::string& source_ip, int port, const std::string& request_text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The 5 s receive time-out makes recv fail when the server stalls, which ends the loop below.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
  // Binding the chosen source address before connecting makes the server see that address. Port 0
  // leaves the local port to the system.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) return {};
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) return {};
  if (::send(fd, request_text.data(), request_text.size(), MSG_NOSIGNAL) < 0) return {};
  std::string response;
  char buf[4096];
  // Reading stops on close or error, or once the head and the whole Content-Length body are in.
  // For example, with the head ending at 100 and a length of 20, reading stops at 124 bytes.
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    response.append(buf, static_cast<std::size_t>(n));
    const auto head_end = response.find("\r\n\r\n");
    const auto cl = response.find("Content-Length: ");
    if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
      // 16 is the length of "Content-Length: ".
      const auto len = std::stoul(response.substr(cl + 16));
      if (response.size() >= head_end + 4 + len) break;
    }
  }
  Reply r;
  // The status code starts after the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  if (response.size() > 12) r.status = std::atoi(response.c_str() + 9);
  const auto head_end = response.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    // A body that is not JSON becomes a discarded value, and an empty body does the same.
    r.body = json::parse(response.substr(head_end + 4), nullptr, false);
  }
  return r;
}

}  // namespace vx::server::testing
