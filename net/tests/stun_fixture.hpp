#pragma once
// A scripted STUN server on loopback for the client tests: it waits for one
// request and answers with whatever datagrams the script builds for its id.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vx/net/endpoint.hpp"
#include "vx/net/stun.hpp"

namespace vx::net::testing {

// A socket on 127.0.0.1 with a port of the system's choosing; aborts the test
// program when even that fails, since nothing else could run.
UdpEndpoint bind_loopback();

using Datagram = std::vector<std::uint8_t>;
using Script = std::function<std::vector<Datagram>(const TransactionId& request_id)>;
// For servers that read what they were asked.
using RequestScript = std::function<std::vector<Datagram>(std::span<const std::uint8_t> request)>;

class ScriptedStunServer {
 public:
  // An empty script gives a server that reads requests and never answers.
  explicit ScriptedStunServer(Script script);
  struct ReadsRequests {};
  ScriptedStunServer(ReadsRequests, RequestScript script);
  ~ScriptedStunServer();

  const SocketAddress& address() const { return address_; }
  // "stun:127.0.0.1:<port>"
  std::string url() const;
  int requests_seen() const { return requests_; }

 private:
  void serve(std::stop_token stop);

  UdpEndpoint socket_;
  SocketAddress address_;
  RequestScript script_;
  std::atomic<int> requests_ = 0;
  std::jthread thread_;
};

// A Binding success response carrying one XOR-MAPPED-ADDRESS for the given address.
Datagram binding_success(const TransactionId& id, const SocketAddress& mapped);

}  // namespace vx::net::testing
