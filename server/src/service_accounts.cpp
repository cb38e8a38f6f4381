// Accounts and devices: what brings a PC online.
#include <fmt/format.h>

#include "rules.hpp"
#include "service.hpp"
#include "vx/core/device_code.hpp"
#include "vx/core/random.hpp"
#include "vx/core/uuid.hpp"

namespace vx::server {

using nlohmann::json;

namespace {

// Caps on byte lengths (std::string::size), checked by read_credentials and register_device before
// any lookup or hashing. A 254-byte e-mail passes and 255 bytes gets a 400.
constexpr std::size_t kMaxEmail = 254;
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxDeviceName = 256;

// The two fields of a register or log-in body, with absent keys already turned into empty strings.
struct Credentials {
  std::string email;
  std::string password;
};

// Type errors are 400 for both calls; empty values only make a registration
// invalid (a login with them simply fails).
std::expected<Credentials, ApiReply> read_credentials(std::string_view body, bool registering) {
  auto obj = parse_object(body, false);
  if (!obj) return std::unexpected(obj.error());
  auto email = opt_string(*obj, "email");
  if (!email) return std::unexpected(email.error());
  auto password = opt_string(*obj, "password");
  if (!password) return std::unexpected(password.error());
  Credentials c{email->value_or(""), password->value_or("")};
  if (registering && (c.email.empty() || c.password.empty())) {
    return std::unexpected(error_reply(400, "e-mail and password must not be empty"));
  }
  // The caps apply to log-ins too, so an oversized password is refused before it reaches the
  // semaphore-limited hash.
  if (c.email.size() > kMaxEmail || c.password.size() > kMaxPassword) {
    return std::unexpected(error_reply(400, "e-mail or password too long"));
  }
  return c;
}

// register_account and log_in both answer with this shape, so a client can treat a fresh account
// and a log-in alike.
json account_reply(const std::string& token, const std::string& user_id, const std::string& email) {
  return json{{"token", token}, {"user_id", user_id}, {"email", email}};
}

std::string random_device_code() {
  // The unsigned offset keeps the text from starting with a zero, so codes are never shorter than
  // nine digits.
  return std::to_string(100'000'000u + random_uniform(900'000'000u));
}

}  // namespace

ApiReply Service::register_account(const ApiRequest& req) {
  auto creds = read_credentials(req.body, true);
  if (!creds) return creds.error();
  // The same key serves the existence check and the insert, so both look for the same stored row.
  const auto key = email_key(creds->email);
  {
    // This lease is scoped to the block, so the connection goes back before the slow hash below.
    auto lease = db_->acquire();
    Repository repo(*lease);
    auto existing = repo.user_by_email(key);
    if (!existing) return storage_failure(existing.error());
    if (*existing) return error_reply(409, "e-mail already registered");
  }
  Result<std::string> hash = [&] {
    // The slot is held only around hash_password, so the number of concurrent hashes stays bounded
    // by the semaphore.
    hashing_slots_.acquire();
    auto h = hash_password(creds->password, cost_);
    hashing_slots_.release();
    return h;
  }();
  if (!hash) return error_reply(503, hash.error().message);
  const auto now = clock_();
  const auto user_id = Uuid::random_v4().to_string();
  auto lease = db_->acquire();
  Repository repo(*lease);
  auto created = repo.create_user(user_id, creds->email, key, *hash, now);
  if (!created) return storage_failure(created.error());
  // create_user answering false means another registration took the key between the check above
  // and this insert, so the reply matches the early 409.
  if (!*created) return error_reply(409, "e-mail already registered");
  auto token = issue_token(repo, user_id, now);
  if (!token) return token.error();
  return ApiReply{200, account_reply(*token, user_id, creds->email), {}};
}

ApiReply Service::log_in(const ApiRequest& req) {
  auto creds = read_credentials(req.body, false);
  if (!creds) return creds.error();
  // Guessing is limited per account and per client address, checked before the
  // costly hash so that a locked scope also costs the server nothing.
  const std::vector<std::string> limit_keys{"login:" + email_key(creds->email),
                                            fmt::format("login-addr:{}", req.remote_addr)};
  // Stays empty for an unknown e-mail. The hash below then runs against dummy_hash_, and the call
  // takes about as long as for a real account.
  std::optional<UserRow> user;
  {
    auto lease = db_->acquire();
    Repository repo(*lease);
    auto locked = locked_out(repo, limit_keys, clock_());
    if (!locked) return locked.error();
    if (*locked) return too_many_failures();
    auto found = repo.user_by_email(email_key(creds->email));
    if (!found) return storage_failure(found.error());
    user = std::move(*found);
  }
  // The lookup lease was already returned, so no database connection waits on the hash.
  hashing_slots_.acquire();
  const bool ok = verify_password(user ? user->password_hash : dummy_hash_, creds->password);
  hashing_slots_.release();
  auto lease = db_->acquire();
  Repository repo(*lease);
  // An unknown e-mail and a wrong password share this path and message. Each counts one failure
  // against both scopes in limit_keys.
  if (!user || !ok) {
    if (auto r = count_failure(repo, limit_keys, clock_()); !r) return r.error();
    return error_reply(401, "wrong e-mail or password");
  }
  // The clock is read again because the hash may have taken noticeable time since the lockout
  // check.
  auto token = issue_token(repo, user->id, clock_());
  if (!token) return token.error();
  return ApiReply{200, account_reply(*token, user->id, user->email), {}};
}

ApiReply Service::register_device(const ApiRequest& req) {
  auto lease = db_->acquire();
  Repository repo(*lease);
  auto user = require_user(repo, req);
  if (!user) return user.error();
  auto obj = parse_object(req.body, false);
  if (!obj) return obj.error();
  auto id_text = opt_string(*obj, "device_id");
  if (!id_text) return id_text.error();
  auto name = opt_string(*obj, "device_name");
  if (!name) return name.error();
  const auto uuid = Uuid::parse(id_text->value_or(""));
  if (!uuid || uuid->is_nil()) return error_reply(400, "device_id must be a UUID");
  if (name->value_or("").size() > kMaxDeviceName) return error_reply(400, "device_name too long");
  const auto device_id = uuid->to_string();
  const auto device_name = name->value_or("");

  // These are made once, before the loop, so every attempt stores the same digests. Only digests
  // are written; the raw token and password leave the server only in this reply.
  const auto token = new_token();
  const auto password = random_code();
  const auto token_dig = token_digest(token);
  const auto password_dig = connect_password_digest(key_, device_id, password);
  const auto now = clock_();
  std::string code;
  // A lost race for the id or a clash of codes sends the registration round again.
  for (int attempt = 0; attempt < 16 && code.empty(); ++attempt) {
    auto existing = repo.device_by_id(device_id);
    if (!existing) return storage_failure(existing.error());
    if (*existing) {
      if ((*existing)->owner_id != user->id) {
        return error_reply(403, "device belongs to another account");
      }
      // Re-registering one's own device keeps its code but replaces name, token digest and
      // password digest, so the previous token and password no longer match.
      auto renewed = repo.renew_device(device_id, device_name, token_dig, password_dig);
      if (!renewed) return storage_failure(renewed.error());
      code = (*existing)->code;
      break;
    }
    const auto candidate = random_device_code();
    auto inserted = repo.insert_device(device_id, user->id, device_name, candidate, token_dig,
                                       password_dig, now);
    if (!inserted) return storage_failure(inserted.error());
    // A false insert leaves code empty. The next round reads the id again: if another registration
    // now holds it, the round ends in renewal or 403; otherwise a new candidate code is drawn.
    if (*inserted) code = candidate;
  }
  // Reached only after 16 rounds without a successful insert or renewal.
  if (code.empty()) return error_reply(503, "no free device code; try again");
  return ApiReply{200,
                  json{{"device_id", device_id},
                       {"device_name", device_name},
                       {"device_code", code},
                       {"device_token", token},
                       {"connect_password", password}},
                  {}};
}

}  // namespace vx::server
