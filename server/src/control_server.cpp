/*
 * Serves the API on libmicrohttpd: create() opens the database, migrates the schema, loads the
 * key, opens the access log and binds an IPv4 socket, and start() hands that socket to an epoll
 * daemon beside a worker pool and a housekeeping thread. HTTP threads gather each request into an
 * Exchange, suspend the connection and post it to a worker, which builds the Answer through
 * Service and resumes the connection so an HTTP thread queues the response. stop() quiesces the
 * daemon, waits for in_flight_ to drain, then tears down workers, daemon and housekeeping in that
 * order.
 */
#include "vx/server/control_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "access_log.hpp"
#include "metrics.hpp"
#include "receive_deadlines.hpp"
#include "repository.hpp"
#include "schema.hpp"
#include "secrets.hpp"
#include "service.hpp"
#include "vx/core/random.hpp"
#include "vx/core/text.hpp"
#include "worker_pool.hpp"

namespace vx::server {
namespace {

// Bodies above this are discarded as they arrive and answered 413.
constexpr std::size_t kMaxBody = 64 * 1024;
// Every desktop request opens a connection; a short backlog would overflow in
// bursts and stall clients for a second in SYN retransmission.
constexpr int kListenBacklog = 4096;
// Requests waiting for a worker beyond this are answered 503 at once.
constexpr std::size_t kMaxQueued = 20'000;
// How long a stop waits for requests in flight.
constexpr auto kDrainLimit = std::chrono::seconds(10);

// Holds the listening descriptor so it closes with Impl, also when bind() fails after the socket
// was made.
struct FdCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
using OwnedFd = std::unique_ptr<int, FdCloser>;

struct DaemonStopper {
  void operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStopper>;

// What a worker hands back: status, body, content type, and an Allow value that is sent only when
// non-empty.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string allow;
};

// Dumps compactly; invalid UTF-8 in the reply is replaced instead of throwing, so serialising
// never fails a worker.
Answer json_answer(const ApiReply& reply) {
  return Answer{reply.status,
                reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                "application/json", reply.allow};
}

Answer error_answer(int status, std::string_view text) {
  return json_answer(error_reply(status, text));
}

// A missing header yields an empty string.
std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? std::string(v) : std::string();
}

// The peer address in numeric form, or "-" when the library gives none or the family is neither
// IPv4 nor IPv6.
std::string client_address(MHD_Connection* c) {
  const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  char text[INET6_ADDRSTRLEN] = "-";
  if (info->client_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(info->client_addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
  } else if (info->client_addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(info->client_addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
  }
  return text;
}

// One request from its complete header to its answer. Created by the HTTP
// thread, handed to one worker while the connection is suspended, and freed by
// the HTTP thread when the library reports the request finished.
struct Exchange {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string method, path, authorization, device_token, remote;
  std::string body;
  bool too_large = false;
  // Keeps later calls for the same request from posting it a second time while a worker has it.
  bool dispatched = false;
  bool after_stop = false;       // arrived once the server was stopping: answered 503
  std::optional<Answer> answer;  // written by the worker before it resumes the connection
};

}  // namespace

// The state shared by the HTTP threads, the workers and the housekeeping thread; ControlServer
// only forwards to it.
class ControlServer::Impl {
 public:
  Impl(ServerConfig config, std::unique_ptr<Service> service, std::unique_ptr<AccessLog> log)
      : config_(std::move(config)), service_(std::move(service)), log_(std::move(log)) {}

  ~Impl() { stop(); }

  // Runs before start() so port() is known at once, and port 0 reads its chosen port back through
  // getsockname. Only IPv4 literals are accepted, with "localhost" taken as 127.0.0.1.
  Result<void> bind() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("cannot create a socket");
    listen_fd_.reset(new int(fd));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(config_.port));
    const std::string host = config_.host == "localhost" ? "127.0.0.1" : config_.host;
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
      return fail(
          fill("cannot listen on {}:{}: expected an IPv4 address", config_.host, config_.port));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
      return fail(fill("cannot listen on {}:{}", config_.host, config_.port));
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return {};
  }

  int port() const { return port_; }

  // The configured cap, lowered to what the descriptor limit lets us hold.
  unsigned connection_limit() const {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Keeps 64 descriptors back: a soft limit of 1024 allows 960 connections, and a limit of 128
    // or less allows 64.
    const auto room = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
    return static_cast<unsigned>(std::min<rlim_t>(config_.max_connections, room));
  }

  // Does nothing when already started or once stopped. The pool exists before the daemon because
  // the daemon's threads post to it from their first request; if the daemon fails, the pool is
  // dropped again.
  Result<void> start() {
    std::lock_guard guard(lock_);
    if (daemon_ || stopped_) return {};
    {
      std::lock_guard workers_guard(workers_lock_);
      workers_ = std::make_unique<WorkerPool>(config_.threads, kMaxQueued);
    }
    const unsigned io_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    const unsigned flags =
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    daemon_.reset(MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::on_request, this, MHD_OPTION_EXTERNAL_LOGGER,
        &Impl::on_library_error, this, MHD_OPTION_LISTEN_SOCKET, *listen_fd_,
        MHD_OPTION_THREAD_POOL_SIZE, io_threads, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(config_.idle_timeout_s), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(config_.max_connections_per_address), MHD_OPTION_CONNECTION_LIMIT,
        connection_limit(), MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, this, MHD_OPTION_END));
    if (!daemon_) {
      workers_.reset();
      return fail("the HTTP server could not start");
    }
    start_housekeeping();
    return {};
  }

  // Blocks on wake_ until stop() sets stopped_; a failed start returns its error at once.
  Result<void> run() {
    if (auto r = start(); !r) return r;
    std::unique_lock lock(lock_);
    wake_.wait(lock, [this] { return stopped_; });
    return {};
  }

  // Stops taking connections, lets the requests in flight finish, then shuts
  // the HTTP threads and the workers down.
  void stop() {
    {
      // Only the first caller goes on, so the destructor's stop() after an explicit one does
      // nothing.
      std::lock_guard guard(lock_);
      if (stopped_) return;
      stopped_ = true;
    }
    // The atomic copy the HTTP threads read, so requests that arrive from now on get a 503.
    stopping_ = true;
    wake_.notify_all();
    if (daemon_) {
      // Quiescing stops new connections; the wait for in_flight_ to reach zero lasts at most
      // kDrainLimit, after which shutdown goes on regardless.
      MHD_quiesce_daemon(daemon_.get());
      std::unique_lock lock(lock_);
      drained_.wait_for(lock, kDrainLimit, [this] { return in_flight_ == 0; });
    }
    // The workers first: a connection must not stay suspended when the library
    // stops, and every job resumes its connection before it ends.
    std::unique_ptr<WorkerPool> workers;
    {
      std::lock_guard guard(workers_lock_);
      workers = std::move(workers_);
    }
    // Released outside workers_lock_; meanwhile dispatch() sees workers_ null and the request is
    // answered 503 busy.
    workers.reset();
    daemon_.reset();
    if (housekeeping_.joinable()) housekeeping_.join();
    log_->flush();
  }

  void sweep() { service_->sweep(); }

 private:
  // Called several times per request: first with the headers, where the Exchange is made, then
  // once per uploaded chunk, then with an empty upload once the body is complete, and again after
  // each resume.
  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char*, const char* upload, std::size_t* upload_size,
                               void** state) {
    auto* self = static_cast<Impl*>(cls);
    auto* x = static_cast<Exchange*>(*state);
    if (x == nullptr) {
      auto fresh = std::make_unique<Exchange>();
      fresh->method = method;
      fresh->path = url;
      fresh->authorization = header(c, MHD_HTTP_HEADER_AUTHORIZATION);
      fresh->device_token = header(c, "X-Device-Token");
      fresh->remote = client_address(c);
      // A missing or unparsable Content-Length leaves length 0, and the size is still checked
      // chunk by chunk below.
      const auto declared = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
      std::uint64_t length = 0;
      std::from_chars(declared.data(), declared.data() + declared.size(), length);
      // Too large is answered once the body has been read past: a client still
      // sending when the answer comes would see its connection reset instead.
      fresh->too_large = length > kMaxBody;
      fresh->after_stop = self->stopping_;
      *state = fresh.release();
      // in_flight_ counts each Exchange until on_completed frees it.
      std::lock_guard guard(self->lock_);
      ++self->in_flight_;
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // Chunks are kept while the total stays within kMaxBody; past it the body is cleared and the
      // rest only consumed, so a 70 KiB upload is read to its end before the 413.
      if (!x->too_large && x->body.size() + *upload_size <= kMaxBody) {
        x->body.append(upload, *upload_size);
      } else {
        x->too_large = true;
        x->body.clear();
      }
      *upload_size = 0;
      return MHD_YES;
    }
    // From here the request has arrived whole, and deadlines_ is told so for this connection.
    self->deadlines_.received(link_of(c));
    // Set on the call after a worker, or the busy path below, resumed the connection.
    if (x->answer) return self->respond(c, *x);
    if (x->too_large) {
      x->answer = error_answer(413, "request body too large");
      return self->respond(c, *x);
    }
    if (x->dispatched) return MHD_YES;
    x->dispatched = true;
    if (x->after_stop) {
      x->answer = error_answer(503, "server stopping");
      return self->respond(c, *x);
    }
    // Suspending before posting means the worker's resume can never precede the suspend.
    MHD_suspend_connection(c);
    const bool queued = self->dispatch([self, x, c] {
      x->answer = self->serve(*x);
      MHD_resume_connection(c);
    });
    // The pool is full or gone; the connection is already suspended, so it is resumed for the next
    // call to send the 503.
    if (!queued) {
      x->answer = error_answer(503, "server busy");
      MHD_resume_connection(c);
    }
    return MHD_YES;
  }

  bool dispatch(std::function<void()> job) {
    std::lock_guard guard(workers_lock_);
    return workers_ && workers_->post(std::move(job));
  }

  // The Link that on_connection stored as the socket context, or null when none was stored.
  static ReceiveDeadlines::Link* link_of(MHD_Connection* c) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ReceiveDeadlines::Link*>(info->socket_context) : nullptr;
  }

  // A new connection gets a Link from deadlines_ for its descriptor; any other notification
  // releases it.
  static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) *socket_context = self->deadlines_.opened(info->connect_fd);
    } else {
      self->deadlines_.closed(static_cast<ReceiveDeadlines::Link*>(*socket_context));
      *socket_context = nullptr;
    }
  }

  // Runs for each finished request and frees its Exchange on the HTTP thread. A null state means
  // on_request never ran for it and in_flight_ was never raised, so nothing is counted down.
  static void on_completed(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
    auto* self = static_cast<Impl*>(cls);
    self->deadlines_.answered(link_of(c));
    std::unique_ptr<Exchange> x(static_cast<Exchange*>(*state));
    *state = nullptr;
    if (!x) return;
    bool drained = false;
    {
      std::lock_guard guard(self->lock_);
      drained = --self->in_flight_ == 0;
    }
    if (drained) self->drained_.notify_all();
  }

  static void on_library_error(void*, const char* format, va_list args) {
    std::fputs("velantrix-control: http: ", stderr);
    std::vfprintf(stderr, format, args);
  }

  // Runs on an HTTP thread. The body is copied into the response, which is released right after
  // queueing; a null response returns MHD_NO, which drops the connection.
  MHD_Result respond(MHD_Connection* c, const Exchange& x) {
    const Answer& a = *x.answer;
    MHD_Response* raw = MHD_create_response_from_buffer(
        a.body.size(), const_cast<char*>(a.body.data()), MHD_RESPMEM_MUST_COPY);
    if (raw == nullptr) return MHD_NO;
    std::unique_ptr<MHD_Response, decltype(&MHD_destroy_response)> res(raw, &MHD_destroy_response);
    MHD_add_response_header(raw, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
    if (!a.allow.empty()) MHD_add_response_header(raw, MHD_HTTP_HEADER_ALLOW, a.allow.c_str());
    const auto result = MHD_queue_response(c, static_cast<unsigned>(a.status), raw);
    // Measured from the complete header to the queued answer: seconds for metrics, milliseconds
    // for the log.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - x.started).count();
    metrics_.record(Service::route_label(x.method, x.path), a.status, seconds);
    log_->write(x.remote, x.method, x.path, a.status, seconds * 1000);
    return result;
  }

  // Runs on a worker. /metrics is answered here from the stored counts in Prometheus text format;
  // any other path goes to Service.
  Answer serve(const Exchange& x) {
    if (x.path == "/metrics") {
      if (x.method != "GET" && x.method != "HEAD") {
        Answer a = error_answer(405, "method not allowed");
        a.allow = "GET";
        return a;
      }
      return Answer{
          200, metrics_.render(service_->stored_counts()), "text/plain; version=0.0.4", {}};
    }
    ApiRequest api;
    api.method = x.method;
    api.path = x.path;
    api.authorization = x.authorization;
    api.device_token = x.device_token;
    api.body = x.body;
    api.remote_addr = x.remote;
    return json_answer(service_->handle(api));
  }

  // Applies the time rules and prunes every sweep interval; cuts requests past
  // their deadline and flushes the access log every tick. Overdue connections
  // are cut a batch a tick: a thousand slow clients that arrived together would
  // otherwise all be torn down, and all reconnect, in the same instant, and the
  // heartbeats queued behind that burst would wait for it.
  static constexpr auto kHousekeepingTick = std::chrono::milliseconds(100);
  static constexpr std::size_t kCutsPerTick = 64;

  // lock_ is held only to test stopped_ and wait, so stop() is not held up by a sweep. next_sweep
  // starts at now, so the first tick sweeps at once; at 64 cuts per 100 ms tick, up to 640 overdue
  // connections close each second.
  void start_housekeeping() {
    housekeeping_ = std::thread([this] {
      auto next_sweep = std::chrono::steady_clock::now();
      std::unique_lock lock(lock_);
      while (!stopped_) {
        const auto now = std::chrono::steady_clock::now();
        lock.unlock();
        if (now >= next_sweep) {
          service_->sweep();
          next_sweep = now + std::chrono::milliseconds(config_.timings.sweep_interval_ms);
        }
        deadlines_.cut_overdue(std::chrono::steady_clock::now(),
                               std::chrono::seconds(config_.request_timeout_s), kCutsPerTick);
        log_->flush();
        lock.lock();
        wake_.wait_for(lock, kHousekeepingTick, [this] { return stopped_; });
      }
    });
  }

  const ServerConfig config_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<AccessLog> log_;
  Metrics metrics_;
  ReceiveDeadlines deadlines_;  // outlives the daemon, whose threads report to it
  OwnedFd listen_fd_;
  int port_ = -1;
  std::mutex lock_;  // guards stopped_ and in_flight_
  std::condition_variable wake_;
  std::condition_variable drained_;
  bool stopped_ = false;
  std::size_t in_flight_ = 0;
  std::atomic<bool> stopping_{false};  // read by the HTTP threads before they hand a job on
  // Declared after what their threads use, so they stop before it goes.
  std::mutex workers_lock_;  // guards workers_ (posted to by the HTTP threads)
  std::unique_ptr<WorkerPool> workers_;
  Daemon daemon_;
  std::thread housekeeping_;
};

// Each step can fail before anything serves: entropy, a pool sized by effective_db_connections,
// schema, key, access log, then the socket.
Result<std::unique_ptr<ControlServer>> ControlServer::create(const ServerConfig& config,
                                                             Clock clock) {
  if (!crypto_init()) return fail("libsodium cannot initialise (no entropy source?)");
  auto db = open_database(config.db, effective_db_connections(config));
  if (!db) return fail(db.error().message);
  {
    // The lease ends with this block, before the database moves into Service.
    auto lease = (*db)->acquire();
    if (auto r = migrate_schema(*lease, (*db)->engine(), schema_migrations()); !r) {
      return fail(r.error().message);
    }
  }
  auto key = load_or_create_key(effective_key_file(config));
  if (!key) return std::unexpected(key.error());
  auto log = AccessLog::open(config.access_log);
  if (!log) return std::unexpected(log.error());
  auto service = std::make_unique<Service>(std::move(*db), *key, config, std::move(clock));
  auto impl = std::make_unique<Impl>(config, std::move(service), std::move(*log));
  if (auto r = impl->bind(); !r) return std::unexpected(r.error());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

// Public methods forward to Impl; the defaulted destructor runs ~Impl, which calls stop().
ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() = default;
int ControlServer::port() const { return impl_->port(); }
Result<void> ControlServer::start() { return impl_->start(); }
Result<void> ControlServer::run() { return impl_->run(); }
void ControlServer::stop() { impl_->stop(); }
void ControlServer::sweep() { impl_->sweep(); }

}  // namespace vx::server
