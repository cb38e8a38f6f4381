/*
 * Turns command-line options and "key = value" files into a ServerConfig by sending every pair
 * through apply(), which checks numbers, stores strings and recurses into further files for the
 * "config" key. Options take effect in the order given, so a later one overrides an earlier one,
 * except "stun", which accumulates, and a file named by --config is applied at its position. The
 * two effective_ functions derive values that depend on other settings or on the machine.
 */
#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include "vx/core/text.hpp"
#include "vx/server/config.hpp"

namespace vx::server {
namespace {

// Accepts only a whole decimal integer within [min, max]: "8x", " 8", "+8" and an empty text all
// fail, as does "0" for --threads, whose minimum is 1.
Result<std::int64_t> number(std::string_view key, std::string_view text, std::int64_t min,
                            std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < min || v > max) {
    return fail(fill("--{}: expected a number from {} to {}", key, min, max));
  }
  return v;
}

Result<void> parse_listen(ServerConfig& c, std::string_view text) {
  // The last colon splits host from port, so only the text after it must be a number; ":9080" with
  // no host is refused, and port 0 is allowed.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail("--listen: expected HOST:PORT, for example 127.0.0.1:9080");
  }
  auto port = number("listen", text.substr(colon + 1), 0, 65535);
  if (!port) return std::unexpected(port.error());
  c.host = std::string(text.substr(0, colon));
  c.port = static_cast<int>(*port);
  return {};
}

// Only the first line counts, with trailing carriage returns and spaces removed; an empty file is
// an error.
Result<std::string> read_first_line(std::string_view key, const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return fail(fill("--{}: cannot read {}", key, path));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Declared ahead because apply() and apply_file() call each other.
Result<void> apply_file(ServerConfig& c, const std::string& path, int depth);

// Applies one option whose key has no "--". Strings are stored as given, even when empty; a
// numeric key that fails leaves its field unchanged and reports the allowed range.
Result<void> apply(ServerConfig& c, std::string_view key, std::string_view value, int depth) {
  const std::string v(value);
  // Returns parse_listen's own result; host is set only after the port has parsed, so a bad port
  // changes nothing.
  if (key == "listen") return parse_listen(c, value);
  if (key == "db") {
    c.db = v;
  } else if (key == "key-file") {
    c.key_file = v;
  } else if (key == "stun") {
    // Repeatable: each occurrence appends a STUN server.
    c.ice.stun.push_back(v);
  } else if (key == "turn-url") {
    c.ice.turn_url = v;
  } else if (key == "turn-user") {
    c.ice.turn_user = v;
  } else if (key == "turn-pass") {
    c.ice.turn_pass = v;
  } else if (key == "turn-secret") {
    c.ice.turn_secret = v;
  } else if (key == "turn-secret-file") {
    // Sets the same field as turn-secret, so whichever of the two comes later wins.
    auto s = read_first_line(key, v);
    if (!s) return std::unexpected(s.error());
    c.ice.turn_secret = *s;
  } else if (key == "turn-ttl") {
    // From one minute to thirty days, in seconds.
    auto n = number(key, value, 60, 30LL * 86400);
    if (!n) return std::unexpected(n.error());
    c.ice.turn_ttl_s = *n;
  } else if (key == "threads") {
    auto n = number(key, value, 1, 1024);
    if (!n) return std::unexpected(n.error());
    c.threads = static_cast<std::size_t>(*n);
  } else if (key == "db-connections") {
    auto n = number(key, value, 1, 1024);
    if (!n) return std::unexpected(n.error());
    c.db_connections = static_cast<std::size_t>(*n);
  } else if (key == "idle-timeout") {
    auto n = number(key, value, 1, 3600);
    if (!n) return std::unexpected(n.error());
    c.idle_timeout_s = static_cast<int>(*n);
  } else if (key == "request-timeout") {
    auto n = number(key, value, 1, 3600);
    if (!n) return std::unexpected(n.error());
    c.request_timeout_s = static_cast<int>(*n);
  } else if (key == "max-connections") {
    auto n = number(key, value, 16, 1'000'000);
    if (!n) return std::unexpected(n.error());
    c.max_connections = static_cast<std::size_t>(*n);
  } else if (key == "max-connections-per-address") {
    auto n = number(key, value, 1, 1'000'000);
    if (!n) return std::unexpected(n.error());
    c.max_connections_per_address = static_cast<std::size_t>(*n);
  } else if (key == "access-log") {
    c.access_log = v;
  } else if (key == "argon2-ops") {
    auto n = number(key, value, 1, 16);
    if (!n) return std::unexpected(n.error());
    c.argon2_ops = static_cast<unsigned long long>(*n);
  } else if (key == "argon2-mem-kib") {
    auto n = number(key, value, 8, 4 * 1024 * 1024);
    if (!n) return std::unexpected(n.error());
    c.argon2_mem_kib = static_cast<std::size_t>(*n);
  } else if (key == "heartbeat-write-ms") {
    auto n = number(key, value, 0, 2000);
    if (!n) return std::unexpected(n.error());
    c.timings.heartbeat_write_ms = *n;
  } else if (key == "config") {
    // Each nested file raises depth, so a file that names itself ends in an error instead of
    // recursing forever.
    return apply_file(c, v, depth + 1);
  } else {
    return fail(fill("unknown option --{}", key));
  }
  return {};
}

// Strips spaces and tabs at both ends and a carriage return at the end, so files with CRLF line
// endings parse.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Result<void> apply_file(ServerConfig& c, const std::string& path, int depth) {
  // The command line's --config arrives with depth 1, so files may nest four deep and a fifth
  // level fails.
  if (depth > 4) return fail("--config: files include each other too deeply");
  std::ifstream in(path);
  if (!in) return fail(fill("--config: cannot read {}", path));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto text = trim(line);
    // Blank lines and lines starting with "#" after trimming are skipped; a "#" later in a line is
    // part of the value.
    if (text.empty() || text.front() == '#') continue;
    // Only the first "=" splits, so a value may itself contain "=".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
      return fail(fill("{}:{}: expected key = value", path, number));
    auto r = apply(c, trim(text.substr(0, eq)), trim(text.substr(eq + 1)), depth);
    // Errors gain the file and line, so a failure in a nested file reads "outer:3: inner:7:
    // message".
    if (!r) return fail(fill("{}:{}: {}", path, number, r.error().message));
  }
  return {};
}

}  // namespace

// Each argument must start with "--"; its value follows "=" in the same argument or is the next
// argument, so "--threads=4" and "--threads 4" are the same, and a final option with nothing after
// it fails.
Result<ServerConfig> parse_command_line(std::span<const std::string_view> args) {
  ServerConfig c;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) return fail(fill("unexpected argument {}", arg));
    arg.remove_prefix(2);
    std::string_view value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return fail(fill("--{} needs a value", arg));
      value = args[++i];
    }
    auto r = apply(c, arg, value, 0);
    if (!r) return std::unexpected(r.error());
  }
  return c;
}

// An explicit key file wins; otherwise "sqlite:data/vx.db" gives "data/vx.db.key", and any other
// database gives the fixed name in the working directory.
std::string effective_key_file(const ServerConfig& config) {
  if (!config.key_file.empty()) return config.key_file;
  if (config.db.starts_with("sqlite:")) return config.db.substr(7) + ".key";
  return "velantrix-control.key";
}

// With db_connections 0 on an 8-core machine 16 are wanted, and with 8 threads that is clamped to
// 8; hardware_concurrency() returning 0 counts as one core, so the result is never below 1.
std::size_t effective_db_connections(const ServerConfig& config) {
  const std::size_t wanted = config.db_connections != 0
                                 ? config.db_connections
                                 : 2 * std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(1, config.threads));
}

// Lists the options apply() accepts, with their defaults.
std::string usage_text() {
  return R"(usage: velantrix-control [OPTIONS]
  --listen HOST:PORT        address to serve on (default 127.0.0.1:9080; port 0 picks one
                            and prints it)
  --db sqlite:PATH | postgresql://...
                            storage (default sqlite:velantrix-control.db)
  --key-file PATH           server key for connection-password digests, created (0600) when
                            missing (default: beside the SQLite file, else
                            ./velantrix-control.key; share it between nodes)
  --stun URL                a STUN server handed to clients (repeatable)
  --turn-url URL            the TURN server handed to clients
  --turn-secret SECRET      mint TURN REST credentials (coturn use-auth-secret)
  --turn-secret-file PATH   the same, read from a file (keeps it out of the process list)
  --turn-ttl SECONDS        lifetime of minted TURN credentials (default 86400)
  --turn-user USER --turn-pass PASS
                            static TURN credentials instead of minted ones
  --threads N               request workers (default 8)
  --db-connections N        PostgreSQL connections the workers share (default two per
                            core, at most --threads)
  --idle-timeout SECONDS    close connections silent this long (default 10)
  --request-timeout SECONDS close connections whose request has not arrived whole
                            this long after it could start (default 10)
  --max-connections N       open connections at most (default 16384, within the
                            descriptor limit)
  --max-connections-per-address N
                            open connections per client address (default 256)
  --access-log -|off|PATH   one line per request (default standard output)
  --argon2-ops N --argon2-mem-kib N
                            account password hashing cost (default 2 and 65536)
  --heartbeat-write-ms N    store heartbeat and poll times at most this often (default 1000)
  --config FILE             read "option = value" lines (option names without --)
  --help                    this text
)";
}

}  // namespace vx::server
