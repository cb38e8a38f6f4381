#pragma once
// The API itself: one call per HTTP request, independent of the HTTP library.
// Thread-safe: handle() and sweep() may run on any number of threads at once;
// all shared state lives in the database.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "metrics.hpp"
#include "repository.hpp"
#include "secrets.hpp"
#include "sql.hpp"
#include "vx/server/config.hpp"

namespace vx::server {

struct ApiRequest {
  std::string_view method;
  std::string_view path;
  std::string_view authorization;  // the raw "Authorization" header
  std::string_view device_token;   // the raw "X-Device-Token" header
  std::string_view body;
  std::string_view remote_addr;
};

struct ApiReply {
  int status = 200;
  nlohmann::json body;
  std::string allow;  // methods of the path, for 405
};

ApiReply error_reply(int status, std::string_view text);

class Service {
 public:
  Service(std::unique_ptr<SqlDatabase> db, ServerKey key, ServerConfig config, Clock clock);

  ApiReply handle(const ApiRequest& req);

  // The route template of a request, for metrics: never an identifier.
  static std::string_view route_label(std::string_view method, std::string_view path);
  StoredCounts stored_counts();

  // Applies the time rules to every open session and prunes what has expired.
  // handle() applies the same rules to what it reads, so this is housekeeping.
  void sweep();

 private:
  template <typename T>
  using Outcome = std::expected<T, ApiReply>;

  ApiReply route(const ApiRequest& req);

  ApiReply health();
  ApiReply register_account(const ApiRequest& req);
  ApiReply log_in(const ApiRequest& req);
  ApiReply register_device(const ApiRequest& req);
  ApiReply connect(const ApiRequest& req);
  ApiReply get_session(const ApiRequest& req, const std::string& id);
  ApiReply post_candidates(const ApiRequest& req, const std::string& id);
  ApiReply accept(const ApiRequest& req, const std::string& id);
  ApiReply end_session(const ApiRequest& req, const std::string& id);
  ApiReply heartbeat(const ApiRequest& req);
  ApiReply revoke_trust(const ApiRequest& req);
  ApiReply ice(const ApiRequest& req);

  Outcome<std::optional<UserRow>> bearer_user(Repository& repo, const ApiRequest& req);
  Outcome<std::optional<DeviceRow>> token_device(Repository& repo, const ApiRequest& req);
  Outcome<UserRow> require_user(Repository& repo, const ApiRequest& req);
  // A session together with which of its two parties the caller is. Anyone else
  // gets the same 404 as for a session that does not exist.
  struct SessionParty {
    SessionRow session;
    bool is_host = false;
    bool is_viewer = false;
  };
  Outcome<SessionParty> session_party(Repository& repo, const ApiRequest& req,
                                      const std::string& id);
  Outcome<DeviceRow> require_device(Repository& repo, const ApiRequest& req);
  // Brings stored sessions up to date with the time rules; drops the ended ones.
  Outcome<std::vector<SessionRow>> settle(Repository& repo, std::vector<SessionRow> sessions,
                                          std::int64_t now);
  // The wrong-password scopes of a request and whether one is locked; the same
  // limits guard connection passwords and account passwords.
  Outcome<bool> locked_out(Repository& repo, const std::vector<std::string>& keys,
                           std::int64_t now);
  Outcome<void> count_failure(Repository& repo, const std::vector<std::string>& keys,
                              std::int64_t now);
  // A host's failed key exchange counts as one wrong connection password, against
  // the keys the viewer's connect was checked against.
  Outcome<void> count_exchange_failure(Repository& repo, const std::string& session_id,
                                       std::int64_t now);
  Outcome<std::string> issue_token(Repository& repo, const std::string& user_id, std::int64_t now);

  std::unique_ptr<SqlDatabase> db_;
  const ServerKey key_;
  const ServerConfig config_;
  const Clock clock_;
  const PasswordCost cost_;
  // Argon2 is memory-hard on purpose; more hashes at once than cores only adds
  // memory, not throughput.
  std::counting_semaphore<256> hashing_slots_;
  const std::string dummy_hash_;  // verified against for unknown e-mails, so timing tells nothing
};

// Helpers shared by the handler files.
ApiReply too_many_failures();
ApiReply storage_failure(const DbError& e);
std::expected<nlohmann::json, ApiReply> parse_object(std::string_view body, bool allow_empty);
std::expected<std::optional<std::string>, ApiReply> opt_string(const nlohmann::json& obj,
                                                               const char* key);
std::expected<std::optional<bool>, ApiReply> opt_bool(const nlohmann::json& obj, const char* key);
nlohmann::json session_json(const SessionRow& s);
// Tokens we issue are 64 lower-case hex digits; anything else is not looked up.
bool plausible_token(std::string_view token);
// The token of an "Authorization: Bearer <token>" header, the scheme in any case.
std::optional<std::string_view> bearer_token(std::string_view header);

}  // namespace vx::server
