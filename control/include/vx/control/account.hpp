#pragma once
// Bringing a PC online: waiting for the control plane, the account, the device.
// All calls block the calling thread; the client passed by reference is the
// caller's own copy.
#include <chrono>
#include <functional>
#include <string_view>

#include "vx/control/client.hpp"
#include "vx/core/uuid.hpp"

namespace vx {

inline constexpr int kStartupHealthAttempts = 40;

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Polls GET /api/v1/health until any JSON answer arrives. After failed attempt i
// it sleeps 250 + 50 * i ms (also after the last one). When every attempt fails,
// or the client's cancel switch is thrown: "сервер не відповідає". sleep defaults
// to std::this_thread::sleep_for.
Result<void> wait_for_server(const ControlPlaneClient& client, int attempts,
                             const Sleeper& sleep = {});

// Registers the account, or logs in when registration fails for any reason. On
// success client.token holds the answer's "token" (empty when not a string).
Result<nlohmann::json> log_in_or_register(ControlPlaneClient& client, std::string_view email,
                                          std::string_view password);

// On success client.device_token holds the answer's "device_token" (empty when not
// a string); the answer also carries "device_code" and "connect_password". On
// failure the client is unchanged.
Result<nlohmann::json> register_device(ControlPlaneClient& client, const Uuid& device_id,
                                       std::string_view device_name);

}  // namespace vx
