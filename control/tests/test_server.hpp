#pragma once
// A control plane stand-in on loopback: records every request it receives and
// answers through a handler the test sets.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    // A missing header reads as an empty string; has_header tells that apart from a header sent
    // empty.
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body = "{}";
};

class TestServer {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  TestServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, req.body, req.headers};
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
        // The handler is copied under the lock but called after the lock is released, so a handler
        // may itself call seen() or on() without deadlocking on the non-recursive mutex.
        handler = handler_;
      }
      // With no handler set, every request gets status 200 and body "{}".
      Answer answer = handler ? handler(seen) : Answer{};
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::yield();
    }
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void on(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<SeenRequest> seen_;
};

}  // namespace vx::testing
