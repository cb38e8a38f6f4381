#include "vx/server/control_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "access_log.hpp"
#include "repository.hpp"
#include "secrets.hpp"
#include "service.hpp"
#include "vx/core/random.hpp"
#include "vx/core/text.hpp"

namespace vx::server {
namespace {

constexpr std::size_t kMaxBody = 64 * 1024;
// httplib listens with a backlog of 5; bursts of fresh connections (every
// desktop request opens one) would overflow it and stall clients for a second.
constexpr int kListenBacklog = 4096;

thread_local std::chrono::steady_clock::time_point t_request_start{};

const char* reason_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "request timeout";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 431:
      return "request headers too large";
    default:
      return status >= 500 ? "internal error" : "request refused";
  }
}

}  // namespace

class ControlServer::Impl {
 public:
  Impl(ServerConfig config, Clock clock, std::unique_ptr<Service> service,
       std::unique_ptr<AccessLog> log)
      : config_(std::move(config)),
        clock_(std::move(clock)),
        service_(std::move(service)),
        log_(std::move(log)) {}

  ~Impl() { stop(); }

  Result<void> bind() {
    const std::size_t threads = config_.threads;
    http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    http_.set_payload_max_length(kMaxBody);
    http_.set_read_timeout(5, 0);
    http_.set_write_timeout(10, 0);
    // Answers go out as header and body writes; with Nagle on, the second waits for
    // the client's delayed ACK and a share of requests takes 40 ms longer.
    http_.set_tcp_nodelay(true);
    http_.set_socket_options([this](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      listen_fd_ = sock;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    for (auto add : {&httplib::Server::Get, &httplib::Server::Put, &httplib::Server::Delete,
                     &httplib::Server::Options}) {
      (http_.*add)(".*", handler);
    }
    // Bodies are read by us: a request without Content-Length or Transfer-Encoding
    // has no body (HTTP/1.1), where httplib would wait for the peer to close.
    auto reading = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
      serve_with_body(req, res, reader);
    };
    http_.Post(".*", reading);
    http_.Patch(".*", reading);
    http_.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      t_request_start = std::chrono::steady_clock::now();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        res.set_content(nlohmann::json{{"error", reason_text(res.status)}}.dump(),
                        "application/json");
      }
    });
    http_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      double ms = 0;
      if (t_request_start != std::chrono::steady_clock::time_point{}) {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                       t_request_start)
                 .count();
        t_request_start = {};
      }
      log_->write(req.remote_addr, req.method, req.path, res.status, ms);
    });

    if (config_.port == 0) {
      port_ = http_.bind_to_any_port(config_.host);
    } else {
      port_ = http_.bind_to_port(config_.host, config_.port) ? config_.port : -1;
    }
    if (port_ <= 0) return fail(fill("cannot listen on {}:{}", config_.host, config_.port));
    if (listen_fd_ >= 0) ::listen(listen_fd_, kListenBacklog);
    return {};
  }

  int port() const { return port_; }

  void start() {
    {
      std::lock_guard guard(lock_);
      if (serving_) return;
      serving_ = true;
    }
    start_housekeeping();
    server_thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running() && server_thread_.joinable()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void run() {
    {
      std::lock_guard guard(lock_);
      serving_ = true;
    }
    start_housekeeping();
    http_.listen_after_bind();
  }

  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    http_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    if (housekeeping_.joinable()) housekeeping_.join();
    log_->flush();
  }

  void sweep() { service_->sweep(); }

 private:
  void serve_with_body(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) {
    std::string body;
    const auto declared = req.get_header_value<std::uint64_t>("Content-Length");
    if (declared > kMaxBody) {
      res.status = 413;
      res.set_content(nlohmann::json{{"error", reason_text(413)}}.dump(), "application/json");
      return;
    }
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      bool too_large = false;
      const bool ok = reader([&](const char* data, std::size_t len) {
        if (body.size() + len > kMaxBody) {
          too_large = true;
          return false;
        }
        body.append(data, len);
        return true;
      });
      if (too_large || !ok) {
        res.status = too_large ? 413 : 400;
        res.set_content(nlohmann::json{{"error", reason_text(res.status)}}.dump(),
                        "application/json");
        return;
      }
    }
    serve(req, res, body);
  }

  void serve(const httplib::Request& req, httplib::Response& res) { serve(req, res, req.body); }

  void serve(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    ApiRequest api;
    const std::string authorization = req.get_header_value("Authorization");
    const std::string device_token = req.get_header_value("X-Device-Token");
    api.method = req.method;
    api.path = req.path;
    api.authorization = authorization;
    api.device_token = device_token;
    api.body = body;
    api.remote_addr = req.remote_addr;
    ApiReply reply = service_->handle(api);
    res.status = reply.status;
    if (!reply.allow.empty()) res.set_header("Allow", reply.allow);
    res.set_content(reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
  }

  // Applies the time rules and prunes every sweep interval; flushes the access
  // log every second.
  void start_housekeeping() {
    housekeeping_ = std::thread([this] {
      auto next_sweep = std::chrono::steady_clock::now();
      std::unique_lock lock(lock_);
      while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_sweep) {
          lock.unlock();
          service_->sweep();
          lock.lock();
          next_sweep = now + std::chrono::milliseconds(config_.timings.sweep_interval_ms);
        }
        lock.unlock();
        log_->flush();
        lock.lock();
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
      }
    });
  }

  const ServerConfig config_;
  const Clock clock_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<AccessLog> log_;
  httplib::Server http_;
  std::atomic<socket_t> listen_fd_{-1};
  int port_ = -1;
  std::mutex lock_;  // guards serving_ and stopping_
  std::condition_variable wake_;
  bool serving_ = false;
  bool stopping_ = false;
  std::thread server_thread_;
  std::thread housekeeping_;
};

Result<std::unique_ptr<ControlServer>> ControlServer::create(const ServerConfig& config,
                                                             Clock clock) {
  if (!crypto_init()) return fail("libsodium cannot initialise (no entropy source?)");
  auto db = open_database(config.db, config.threads);
  if (!db) return fail(db.error().message);
  {
    auto lease = (*db)->acquire();
    if (auto r = Repository(*lease).create_schema(); !r) return fail(r.error().message);
  }
  auto key = load_or_create_key(effective_key_file(config));
  if (!key) return std::unexpected(key.error());
  auto log = AccessLog::open(config.access_log);
  if (!log) return std::unexpected(log.error());
  auto service = std::make_unique<Service>(std::move(*db), *key, config, clock);
  auto impl = std::make_unique<Impl>(config, std::move(clock), std::move(service), std::move(*log));
  if (auto r = impl->bind(); !r) return std::unexpected(r.error());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() = default;
int ControlServer::port() const { return impl_->port(); }
void ControlServer::start() { impl_->start(); }
void ControlServer::run() { impl_->run(); }
void ControlServer::stop() { impl_->stop(); }
void ControlServer::sweep() { impl_->sweep(); }

}  // namespace vx::server
