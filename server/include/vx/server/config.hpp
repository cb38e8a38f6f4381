#pragma once
// Settings of velantrix-control, from the command line and an optional file of
// "key = value" lines whose keys are the option names without "--".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vx/core/error.hpp"

namespace vx::server {

// Wall-clock time in Unix milliseconds. Wall time rather than a monotonic clock,
// because stored times are compared by every node that shares a database.
using Clock = std::function<std::int64_t()>;
std::int64_t system_clock_ms();

// The time rules of sessions, brute-force limits and token life, in milliseconds.
struct Timings {
  std::int64_t host_silence_ms = 5'000;      // a host silent longer is offline; its sessions end
  std::int64_t viewer_silence_ms = 10'000;   // a session whose viewer stops polling ends
  std::int64_t pending_ms = 120'000;         // a request nobody accepts is denied
  std::int64_t retention_ms = 600'000;       // ended/denied sessions stay readable this long
  std::int64_t failure_window_ms = 600'000;  // wrong connection passwords counted over this
  int failure_limit = 5;
  std::int64_t lockout_ms = 600'000;
  std::int64_t token_lifetime_ms = 30LL * 24 * 3600 * 1000;
  // Heartbeats and viewer polls store their time only when the stored one is at
  // least this old, so liveness costs a write per second per device, not one per
  // request; silence is then judged with this much slack, so a stored time that
  // lags never ends a live session. 0 stores every request's time.
  std::int64_t heartbeat_write_ms = 1'000;
  std::int64_t sweep_interval_ms = 2'000;
};

struct IceConfig {
  std::vector<std::string> stun;
  std::string turn_url;
  std::string turn_user;  // static credentials ...
  std::string turn_pass;
  std::string turn_secret;  // ... or TURN REST credentials minted per request (preferred)
  std::int64_t turn_ttl_s = 86'400;
};

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = 9080;
  std::string db = "sqlite:velantrix-control.db";
  // Holds the key for connection-password digests; created (0600) when missing.
  // Empty: "<sqlite file>.key", or "velantrix-control.key" for PostgreSQL. Every
  // node on one PostgreSQL database needs the same key file.
  std::string key_file;
  IceConfig ice;
  // Request workers. Connections do not hold a worker: only a complete request
  // does, for the time it takes to answer (password hashing included).
  std::size_t threads = 8;
  // PostgreSQL connections the workers share; 0 sizes the pool to this machine.
  std::size_t db_connections = 0;
  // A connection that sends nothing for this long is closed, mid-header or idle.
  int idle_timeout_s = 10;
  // A request must arrive whole (headers and body) within this, however steadily
  // its bytes trickle in; for the first request it counts from the connection's
  // start, for later ones from the previous answer.
  int request_timeout_s = 10;
  std::size_t max_connections = 16'384;
  // Per client address, so one address cannot use up the connections of all.
  std::size_t max_connections_per_address = 256;
  std::string access_log = "-";  // "-" standard output, "off", or a file to append to
  unsigned long long argon2_ops = 2;
  std::size_t argon2_mem_kib = 64 * 1024;
  Timings timings;
};

// Options as given after the program name; "--config FILE" applies the file's
// settings at that point. "--help" is the caller's business.
Result<ServerConfig> parse_command_line(std::span<const std::string_view> args);
std::string usage_text();

// The key file actually used for a configuration.
std::string effective_key_file(const ServerConfig& config);

// The PostgreSQL pool size: as configured, or two per core (a database on the
// same few cores serves fewer backends faster), never more than the workers.
std::size_t effective_db_connections(const ServerConfig& config);

}  // namespace vx::server
