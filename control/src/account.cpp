/*
 * Account calls against the control plane: waiting until the health endpoint answers, getting a
 * bearer token by registering or else logging in, and registering this device for a device token.
 * Each call goes through request(), and any token received is written back into the client so that
 * later requests carry it.
 */
#include "vx/control/account.hpp"

#include <thread>

#include "vx/control/json_fields.hpp"

namespace vx {
namespace {

nlohmann::json credentials_body(std::string_view email, std::string_view password) {
  return nlohmann::json{{"email", std::string(email)}, {"password", std::string(password)}};
}

}  // namespace

Result<void> wait_for_server(const ControlPlaneClient& client, int attempts, const Sleeper& sleep) {
  for (int i = 0; i < attempts; ++i) {
    if (request(client, "GET", "/api/v1/health")) {
      return {};
    }
    if (client.cancel.cancelled()) {
      break;
    }
    // A pause follows every failed try, the last one included, and grows by 50 ms each time, so 3
    // attempts pause for 250, 300 and 350 ms.
    const std::chrono::milliseconds pause(250 + 50 * i);
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return fail("сервер не відповідає");
}

Result<nlohmann::json> log_in_or_register(ControlPlaneClient& client, std::string_view email,
                                          std::string_view password) {
  const nlohmann::json body = credentials_body(email, password);
  auto answer = request(client, "POST", "/api/v1/auth/register", body);
  // Any failure to register, whether a refusal such as 409 or a body that is not JSON, leads to a
  // login with the same body, and the login's result, good or bad, is returned.
  if (!answer) {
    answer = request(client, "POST", "/api/v1/auth/login", body);
  }
  if (answer) {
    // A missing or non-string token empties the stored token; when both calls fail, the old token
    // stays.
    client.token = json_string_or_empty(*answer, "token");
  }
  return answer;
}

Result<nlohmann::json> register_device(ControlPlaneClient& client, const Uuid& device_id,
                                       std::string_view device_name) {
  const nlohmann::json body{{"device_id", device_id.to_string()},
                            {"device_name", std::string(device_name)}};
  auto answer = request(client, "POST", "/api/v1/devices/register", body);
  if (answer) {
    // As with the bearer token, a successful answer without a string device_token clears the
    // stored one, and a failure keeps it.
    client.device_token = json_string_or_empty(*answer, "device_token");
  }
  return answer;
}

}  // namespace vx
