#pragma once
// The one request operation every control-plane call goes through. Requests are
// blocking and run on the caller's thread; each call builds its own HTTP handle,
// so any number of threads may call at once, each with its own client copy.
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vx/core/error.hpp"

namespace vx {

// A switch that aborts control-plane requests from another thread. Copies share
// one switch: once it is thrown, a request in flight whose client carries it ends
// within a few milliseconds with "request cancelled", and a later one fails so
// before any network activity. A child is thrown by its own cancel(), by its
// parent's, or once its deadline has passed; throwing a child leaves the parent
// alone. So the program holds one switch for closing, and each owner of a thread
// that makes requests can end just its own.
//
// Threading: any thread may copy, throw and test a switch.
class RequestCancel {
 public:
  // A new switch of its own, not thrown.
  RequestCancel();

  RequestCancel child() const;
  RequestCancel child_until(std::chrono::steady_clock::time_point deadline) const;
  void cancel() const;
  bool cancelled() const;

 private:
  struct Node;
  explicit RequestCancel(std::shared_ptr<Node> node);
  std::shared_ptr<Node> node_;
};

// The credentials of a request. A plain value: every thread that talks to the
// control plane holds its own copy and publishes token changes itself.
struct ControlPlaneClient {
  std::string base;          // e.g. "http://127.0.0.1:9080"; trailing "/" are ignored
  std::string token;         // account bearer token; empty while not logged in
  std::string device_token;  // device credential; empty while not registered
  // Aborts this client's requests; copies of the client share it.
  RequestCancel cancel{};
};

enum class DeviceToken : bool { omit = false, send = true };

// method is "GET" or "POST" (anything else fails with "method" before any network
// activity); path starts with "/". A body, when given, is sent as compact JSON.
// The result is the parsed response body; errors are display texts:
// "{address}: status code {N}" for a status of 400 or above, followed by ": " and
// the control plane's reason when its body carries one ({"error": "..."}), the HTTP client's
// description of a transport failure, "Failed to read JSON: ..." for a body that
// is not JSON (an empty body included), "request cancelled" once the client's
// cancel switch is thrown.
Result<nlohmann::json> request(const ControlPlaneClient& client, std::string_view method,
                               std::string_view path,
                               const std::optional<nlohmann::json>& body = std::nullopt,
                               DeviceToken device_token = DeviceToken::omit);

// base without its trailing "/" characters, followed by path.
std::string request_address(std::string_view base, std::string_view path);

}  // namespace vx
