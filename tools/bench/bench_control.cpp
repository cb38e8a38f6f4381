// velantrix-bench control: load on the control plane as desktop programs make it.
// N hosts heartbeat every 400 ms and M viewers poll their session every 300 ms,
// every request on a new TCP connection from a loopback address of its own (as
// PCs come from many addresses). Optionally S slow clients hold connections open
// with a request header sent a byte at a time, and several server nodes share
// one database. Reports requests per second, latency percentiles, the server
// processes' CPU and memory and, on PostgreSQL, the database's CPU.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string db = "sqlite";  // "sqlite" (a fresh file) or a postgresql:// URL
  std::string server;         // HOST:PORT of a running server; empty starts one
  std::string control_bin;
  int hosts = 2000;
  int viewers = 200;
  double seconds = 10;
  int threads = 0;         // server request threads; 0 keeps its default
  int db_connections = 0;  // server's PostgreSQL pool; 0 keeps its default
  int heartbeat_write_ms = -1;
  int nodes = 1;  // servers started on the same database; clients spread over them
  int slow = 0;   // connections that trickle a never-ending request header
  bool slow_one_address = false;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in address(const std::string& host_port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto colon = host_port.rfind(':');
  ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1))));
  return a;
}

// Loopback has all of 127.0.0.0/8; agent i speaks from 127.1.x.y and slow
// client j from 127.2.x.y (or all from 127.3.0.1), so per-address limits see
// what they would see in the field.
sockaddr_in source(int net, std::size_t i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto host = static_cast<std::uint32_t>(i % 65000) + 1;
  a.sin_addr.s_addr = htonl((127u << 24) | (static_cast<std::uint32_t>(net) << 16) | host);
  return a;
}

std::string request_text(const std::string& method, const std::string& path,
                         const std::string& bearer, const std::string& device,
                         const std::string& body) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n", method, path);
  if (!bearer.empty()) r += fmt::format("Authorization: Bearer {}\r\n", bearer);
  if (!device.empty()) r += fmt::format("X-Device-Token: {}\r\n", device);
  if (!body.empty()) r += "Content-Type: application/json\r\n";
  if (method == "POST" || !body.empty()) r += fmt::format("Content-Length: {}\r\n", body.size());
  return r + "\r\n" + body;
}

// The status of a complete response, or nothing while more bytes are needed.
std::optional<int> complete_status(const std::string& in, std::string* body = nullptr) {
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::size_t length = 0;
  if (const auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < head_end) {
    std::from_chars(in.data() + cl + 16, in.data() + head_end, length);
  }
  if (in.size() < head_end + 4 + length) return std::nullopt;
  if (body) *body = in.substr(head_end + 4, length);
  int status = 0;
  if (in.size() > 12) std::from_chars(in.data() + 9, in.data() + 12, status);
  return status;
}

// Blocking exchange for the set-up phase.
std::pair<int, json> blocking_exchange(const sockaddr_in& to, const std::string& text) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return {0, {}};
  if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) return {0, {}};
  std::string in;
  char buf[8192];
  std::string body;
  for (;;) {
    if (auto s = complete_status(in, &body)) return {*s, json::parse(body, nullptr, false)};
    const auto n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n <= 0) return {0, {}};
    in.append(buf, static_cast<std::size_t>(n));
  }
}

struct Agent {
  std::string request;  // the one request this agent repeats
  double period_ms = 0;
  bool heartbeat = false;
  bool busy = false;
  std::size_t node = 0;  // which server it talks to
};

struct Flight {
  Fd fd;
  std::size_t agent = 0;
  Clock::time_point started;
  std::string in;
  std::size_t sent = 0;
};

struct Stats {
  std::vector<double> heartbeat_ms, poll_ms;
  std::size_t errors = 0, late = 0;
  std::size_t slow_open = 0, slow_reopened = 0;  // slow connections at the end; re-opened
};

// Connections that send the start of a request header and then one byte every
// few seconds: enough to stay under any idle time-out, never a whole request.
// They are tended on a thread of their own: a thousand blocking re-connects in
// the measuring loop would stall it, and the answers waiting meanwhile would be
// counted as the server's slowness.
class SlowClients {
 public:
  SlowClients(const sockaddr_in& to, int count, bool one_address)
      : to_(to), one_address_(one_address), fds_(static_cast<std::size_t>(count)) {}

  // Opens every connection before the load starts: what is measured is the
  // server holding them, not a thousand connects arriving in the first second.
  void open_all() { tend(); }
  // Tends the connections about once a second until `end` or until stopped.
  void start(Clock::time_point end) {
    thread_ = std::jthread([this, end](std::stop_token stop) {
      auto next = Clock::now() + std::chrono::seconds(1);
      while (!stop.stop_requested() && Clock::now() < end) {
        if (Clock::now() >= next) {
          tend();
          next += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // Joins the tending thread and adds its figures.
  void finish(Stats& stats) {
    thread_ = std::jthread();
    stats.slow_open = open_count();
    stats.slow_reopened = reopened_;
  }

 private:
  // Opens what is closed and sends the next byte on each.
  void tend() {
    const auto now = Clock::now();
    const bool drip = now >= next_drip_;
    if (drip) next_drip_ = now + std::chrono::seconds(4);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      auto& fd = fds_[i];
      if (fd.get() >= 0 && drip) {
        if (::send(fd.get(), "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
          fd.reset();
        } else {
          char sink[256];
          if (::recv(fd.get(), sink, sizeof(sink), MSG_DONTWAIT) == 0) fd.reset();
        }
      }
      if (fd.get() >= 0) continue;
      if (opened_) ++reopened_;
      fd = open(i);
    }
    opened_ = true;
  }

  std::size_t open_count() const {
    return static_cast<std::size_t>(
        std::count_if(fds_.begin(), fds_.end(), [](const Fd& f) { return f.get() >= 0; }));
  }

  Fd open(std::size_t i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto from = one_address_ ? source(3, 0) : source(2, i);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)) != 0) {
      return Fd();
    }
    const std::string_view start = "POST /api/v1/host/heartbeat HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    ::send(fd.get(), start.data(), start.size(), MSG_NOSIGNAL);
    return fd;
  }

  sockaddr_in to_;
  bool one_address_;
  std::vector<Fd> fds_;
  Clock::time_point next_drip_ = Clock::now() + std::chrono::seconds(4);
  bool opened_ = false;
  std::size_t reopened_ = 0;
  std::jthread thread_;  // last: joined before the connections it tends go
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Drives every agent on its period from one epoll loop, so the load generator
// itself stays cheap next to the server on a small machine.
Stats run_load(const std::vector<sockaddr_in>& nodes, std::vector<Agent>& agents, double seconds,
               SlowClients* slow) {
  Stats stats;
  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  using Due = std::pair<Clock::time_point, std::size_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue;
  const auto begin = Clock::now();
  const auto end =
      begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  if (slow != nullptr) slow->start(end);
  // Each kind spread evenly over its own period, as independent desktops would
  // be: spread over all agents, the viewers (listed last) all polled within the
  // last tenth of their period and queued behind one another.
  const auto hosts = static_cast<std::size_t>(
      std::count_if(agents.begin(), agents.end(), [](const Agent& a) { return a.heartbeat; }));
  std::size_t seen_hosts = 0, seen_viewers = 0;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const bool host = agents[i].heartbeat;
    const auto rank = static_cast<double>(host ? seen_hosts++ : seen_viewers++);
    const auto kind_count = static_cast<double>(host ? hosts : agents.size() - hosts);
    const auto offset = agents[i].period_ms * rank / kind_count;
    queue.emplace(begin + std::chrono::microseconds(static_cast<long>(offset * 1000)), i);
  }
  std::vector<std::unique_ptr<Flight>> flights(65536);
  std::size_t in_flight = 0;
  auto finish = [&](int fd, bool ok, int status) {
    auto& f = flights[static_cast<std::size_t>(fd)];
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f->started).count();
    auto& a = agents[f->agent];
    a.busy = false;
    --in_flight;
    if (!ok || status != 200) {
      ++stats.errors;
    } else {
      (a.heartbeat ? stats.heartbeat_ms : stats.poll_ms).push_back(ms);
    }
    f.reset();  // closing the socket also takes it out of the epoll set
  };
  std::vector<epoll_event> events(1024);
  char buf[16384];
  while (true) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.top().first <= now) {
      auto [due, i] = queue.top();
      queue.pop();
      if (due >= end) continue;
      auto& a = agents[i];
      queue.emplace(due + std::chrono::microseconds(static_cast<long>(a.period_ms * 1000)), i);
      if (a.busy) {
        ++stats.late;  // a desktop client would still be waiting for the previous answer
        continue;
      }
      Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() < 0 || static_cast<std::size_t>(fd.get()) >= flights.size()) {
        ++stats.errors;
        continue;
      }
      int one = 1;
      // The port is picked at connect(), where the kernel checks the 4-tuple only,
      // instead of searching for a port no socket on this address is bound to.
      ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
      const auto from = source(1, i);
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof(from));
      const auto& to = nodes[a.node % nodes.size()];
      const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      if (rc != 0 && errno != EINPROGRESS) {
        ++stats.errors;
        continue;
      }
      const int raw = fd.get();
      epoll_event ev{};
      // Edge-triggered: the request goes out in one send once connected, so
      // nothing has to re-arm the socket; the generator spends its share of the
      // machine on as few system calls per request as it can.
      ev.events = EPOLLOUT | EPOLLIN | EPOLLET;
      ev.data.fd = raw;
      ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, raw, &ev);
      flights[static_cast<std::size_t>(raw)] =
          std::make_unique<Flight>(Flight{std::move(fd), i, now, {}, 0});
      a.busy = true;
      ++in_flight;
    }
    if (queue.empty() && in_flight == 0) break;
    int timeout = 1;
    if (!queue.empty()) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(queue.top().first - Clock::now())
              .count();
      timeout = static_cast<int>(std::clamp<long>(wait, 0, 50));
    }
    const int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), timeout);
    for (int k = 0; k < n; ++k) {
      const int fd = events[static_cast<std::size_t>(k)].data.fd;
      auto& f = flights[static_cast<std::size_t>(fd)];
      if (!f) continue;
      const auto& req = agents[f->agent].request;
      if ((events[static_cast<std::size_t>(k)].events & EPOLLOUT) && f->sent < req.size()) {
        const auto w = ::send(fd, req.data() + f->sent, req.size() - f->sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          finish(fd, false, 0);
          continue;
        }
        if (w > 0) f->sent += static_cast<std::size_t>(w);
      }
      if (events[static_cast<std::size_t>(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          const auto r = ::recv(fd, buf, sizeof(buf), 0);
          if (r > 0) {
            f->in.append(buf, static_cast<std::size_t>(r));
            if (auto status = complete_status(f->in)) {
              finish(fd, true, *status);
              break;
            }
            continue;
          }
          if (r < 0 && errno == EAGAIN) break;
          finish(fd, false, 0);
          break;
        }
      }
    }
  }
  if (slow != nullptr) slow->finish(stats);
  return stats;
}

struct ProcSample {
  double cpu_s = 0;
  long rss_kib = 0, hwm_kib = 0;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
      if (c == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    if (fields.size() > 13) {
      s.cpu_s = static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) /
                static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) s.hwm_kib = std::stol(line.substr(6));
  }
  return s;
}

// CPU seconds of every PostgreSQL process on this machine: a database on the
// same machine competes with the server for the same cores.
double postgres_cpu_s() {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    if (!std::getline(comm, command) || command != "postgres") continue;
    total += sample(std::stoi(name)).cpu_s;
  }
  return total;
}

struct Child {
  pid_t pid = -1;
  std::string address;
  std::filesystem::path dir;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Node n keeps its files in the first node's directory, so all share one key.
bool start_server(const Options& o, Child& child, const std::filesystem::path& shared, int n) {
  if (n == 0) {
    child.dir = shared;
    std::filesystem::create_directories(child.dir);
  }
  const std::string db = o.db == "sqlite" ? "sqlite:" + (shared / "control.db").string() : o.db;
  std::vector<std::string> args{
      o.control_bin, "--listen", "127.0.0.1:0", "--db", db, "--key-file",
      (shared / "control.key").string(), "--access-log",
      (shared / fmt::format("access{}.log", n)).string(),
      // Set-up registers hundreds of accounts; login cost is not measured.
      "--argon2-ops", "1", "--argon2-mem-kib", "64"};
  if (o.threads > 0) args.insert(args.end(), {"--threads", std::to_string(o.threads)});
  if (o.db_connections > 0) {
    args.insert(args.end(), {"--db-connections", std::to_string(o.db_connections)});
  }
  if (o.heartbeat_write_ms >= 0) {
    args.insert(args.end(), {"--heartbeat-write-ms", std::to_string(o.heartbeat_write_ms)});
  }
  int out[2];
  if (::pipe(out) != 0) return false;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  const auto at = line.find("listening on ");
  if (at == std::string::npos) return false;
  child.address = line.substr(at + 13);
  return true;
}

int bench_control(std::span<const std::string_view> args) {
  Options o;
  o.control_bin =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velantrix-control")
          .string();
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const auto k = args[i];
    const std::string v(args[i + 1]);
    if (k == "--db")
      o.db = v;
    else if (k == "--server")
      o.server = v;
    else if (k == "--control-bin")
      o.control_bin = v;
    else if (k == "--hosts")
      o.hosts = std::stoi(v);
    else if (k == "--viewers")
      o.viewers = std::stoi(v);
    else if (k == "--seconds")
      o.seconds = std::stod(v);
    else if (k == "--threads")
      o.threads = std::stoi(v);
    else if (k == "--db-connections")
      o.db_connections = std::stoi(v);
    else if (k == "--heartbeat-write-ms")
      o.heartbeat_write_ms = std::stoi(v);
    else if (k == "--nodes")
      o.nodes = std::max(1, std::stoi(v));
    else if (k == "--slow")
      o.slow = std::stoi(v);
    else if (k == "--slow-from")
      o.slow_one_address = v == "one";
    else {
      fmt::print(stderr, "control: unknown option {}\n", k);
      return 2;
    }
  }
  o.viewers = std::min(o.viewers, o.hosts);
  rlimit files{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &files);

  if (o.db == "sqlite") o.nodes = 1;  // one process per SQLite file
  std::vector<Child> children(static_cast<std::size_t>(o.server.empty() ? o.nodes : 0));
  std::vector<sockaddr_in> nodes;
  std::string target = o.server;
  const auto shared =
      std::filesystem::temp_directory_path() / fmt::format("vx-bench-{}", ::getpid());
  for (std::size_t n = 0; n < children.size(); ++n) {
    if (!start_server(o, children[n], shared, static_cast<int>(n))) {
      fmt::print(stderr, "control: could not start {}\n", o.control_bin);
      return 1;
    }
    target += (n == 0 ? "" : " ") + children[n].address;
    nodes.push_back(address(children[n].address));
  }
  if (children.empty()) nodes.push_back(address(target));
  const auto to = nodes.front();
  const std::string engine = o.db == "sqlite" ? "sqlite" : "postgresql";
  fmt::print(
      "control: server {} ({}), {} hosts every 400 ms, {} viewers every 300 ms, {} slow "
      "connections from {}, {} s\n",
      target, o.server.empty() ? engine : "external", o.hosts, o.viewers, o.slow,
      o.slow_one_address ? "one address" : "as many addresses", o.seconds);

  // Set-up: one account owns every host; each viewer has its own account and one
  // connected session with host i.
  // Runs against one PostgreSQL database must not collide on ids.
  const auto run_id = std::random_device{}();
  const auto tag = fmt::format("{:08x}", run_id);
  auto account = [&](const std::string& email) {
    const auto body = json{{"email", email}, {"password", "bench-password"}}.dump();
    auto [s, j] =
        blocking_exchange(to, request_text("POST", "/api/v1/auth/register", "", "", body));
    if (s != 200)
      std::tie(s, j) =
          blocking_exchange(to, request_text("POST", "/api/v1/auth/login", "", "", body));
    return j.value("token", std::string());
  };
  const auto owner = account("owner-" + tag + "@bench");
  std::vector<Agent> agents;
  std::vector<std::pair<std::string, std::string>> devices;  // code, password
  for (int i = 0; i < o.hosts; ++i) {
    const auto body = json{
        {"device_id", fmt::format("{:08x}-0000-4000-8000-{:012}", run_id, i + 1)},
        {"device_name",
         "bench"}}.dump();
    auto [s, j] =
        blocking_exchange(to, request_text("POST", "/api/v1/devices/register", owner, "", body));
    if (s != 200) {
      fmt::print(stderr, "control: device registration failed ({})\n", s);
      return 1;
    }
    const auto token = j.value("device_token", std::string());
    devices.emplace_back(j.value("device_code", std::string()),
                         j.value("connect_password", std::string()));
    const auto hb = request_text("POST", "/api/v1/host/heartbeat", "", token, "");
    blocking_exchange(to, hb);
    agents.push_back(Agent{hb, 400, true, false, static_cast<std::size_t>(i)});
  }
  for (int i = 0; i < o.viewers; ++i) {
    const auto viewer = account(fmt::format("viewer{}-{}@bench", i, tag));
    const auto body = json{{"device_code", devices[static_cast<std::size_t>(i)].first},
                           {"password", devices[static_cast<std::size_t>(i)].second}}
                          .dump();
    // Set-up of thousands of hosts on a busy machine outlasts the host silence
    // limit; the host must be online when its viewer connects.
    blocking_exchange(to, agents[static_cast<std::size_t>(i)].request);
    auto [s, j] =
        blocking_exchange(to, request_text("POST", "/api/v1/sessions/connect", viewer, "", body));
    if (s != 200) {
      fmt::print(stderr, "control: connect failed ({}): {}\n", s, j.dump());
      return 1;
    }
    agents.push_back(
        Agent{request_text("GET", "/api/v1/sessions/" + j.value("session_id", std::string()),
                           viewer, "", ""),
              300, false, false, static_cast<std::size_t>(i) + 1});
  }

  auto server_sample = [&] {
    ProcSample total;
    for (const auto& c : children) {
      const auto s = sample(c.pid);
      total.cpu_s += s.cpu_s;
      total.rss_kib += s.rss_kib;
      total.hwm_kib += s.hwm_kib;
    }
    return total;
  };
  std::optional<SlowClients> slow;
  if (o.slow > 0) {
    slow.emplace(to, o.slow, o.slow_one_address);
    slow->open_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the server take them in
  }
  const bool postgres = engine == "postgresql";
  const auto before = server_sample();
  const double db_before = postgres ? postgres_cpu_s() : 0;
  rusage self_before{};
  ::getrusage(RUSAGE_SELF, &self_before);
  const auto t0 = Clock::now();
  auto stats = run_load(nodes, agents, o.seconds, slow ? &*slow : nullptr);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto after = server_sample();
  const double db_after = postgres ? postgres_cpu_s() : 0;
  rusage self_after{};
  ::getrusage(RUSAGE_SELF, &self_after);
  auto cpu = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };

  const auto hb = stats.heartbeat_ms.size();
  const auto polls = stats.poll_ms.size();
  fmt::print(
      "  requests/s   {:.0f} (heartbeats {:.0f}/s, polls {:.0f}/s), errors {}, skipped (still "
      "busy) {}\n",
      static_cast<double>(hb + polls) / wall, static_cast<double>(hb) / wall,
      static_cast<double>(polls) / wall, stats.errors, stats.late);
  fmt::print("  heartbeat    p50 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms\n",
             percentile(stats.heartbeat_ms, 0.5), percentile(stats.heartbeat_ms, 0.99),
             percentile(stats.heartbeat_ms, 1.0));
  fmt::print("  poll         p50 {:.2f} ms  p99 {:.2f} ms  max {:.2f} ms\n",
             percentile(stats.poll_ms, 0.5), percentile(stats.poll_ms, 0.99),
             percentile(stats.poll_ms, 1.0));
  if (o.slow > 0) {
    fmt::print(
        "  slow         {} of {} connections open at the end, {} re-opened after the "
        "server closed them\n",
        stats.slow_open, o.slow, stats.slow_reopened);
  }
  if (!children.empty()) {
    fmt::print("  server CPU   {:.0f}% of one core; memory RSS {} KiB (peak {} KiB)\n",
               100.0 * (after.cpu_s - before.cpu_s) / wall, after.rss_kib, after.hwm_kib);
  }
  if (postgres) {
    fmt::print("  PostgreSQL CPU {:.0f}% of one core (every postgres process here)\n",
               100.0 * (db_after - db_before) / wall);
  }
  fmt::print("  load generator CPU {:.0f}% of one core (it shares the machine)\n",
             100.0 * (cpu(self_after) - cpu(self_before)) / wall);
  return stats.errors == 0 ? 0 : 1;
}

VX_BENCH("control",
         "control [--db sqlite|postgresql://...] [--server HOST:PORT] [--hosts N] [--viewers M] "
         "[--seconds S] [--threads N] [--db-connections N] [--heartbeat-write-ms N] [--nodes N] "
         "[--slow N] "
         "[--slow-from one|many] [--control-bin PATH]",
         bench_control);

}  // namespace
