#pragma once
// velantrix-control as an object: opens the database, binds the address and
// serves the API on its own threads until stopped or destroyed. The executable
// and the tests use it alike.
#include <memory>

#include "vx/core/error.hpp"
#include "vx/server/config.hpp"

namespace vx::server {

class ControlServer {
 public:
  // Opens storage (creating the schema), loads or creates the key file and
  // binds the listening socket; serving starts with start() or run().
  static Result<std::unique_ptr<ControlServer>> create(const ServerConfig& config,
                                                       Clock clock = system_clock_ms);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // The bound port (the chosen one when the configuration asked for port 0).
  int port() const;

  // Serves on background threads; returns at once.
  Result<void> start();
  // Serves until stop() is called from another thread (a signal watcher).
  Result<void> run();
  // Stops accepting connections, finishes the requests in flight (for up to
  // 10 s) and stops the threads. Idempotent; the destructor calls it.
  void stop();

  // Applies the time rules to all sessions now (normally done every few seconds).
  void sweep();

  class Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::server
