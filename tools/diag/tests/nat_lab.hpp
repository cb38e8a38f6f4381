#pragma once
// Network namespaces for the relay tests, all made by the test and all deleted
// when the object goes away:
//
//   ha 10.200.11.2 -- 10.200.11.1 ra 10.200.1.2 --+
//                                                  +-- pub 10.200.0.1 (coturn, control plane)
//   hb 10.200.12.2 -- 10.200.12.1 rb 10.200.2.2 --+
//
// The routers ra and rb masquerade their LAN behind their WAN address and drop
// whatever arrives unasked at their WAN side. Symmetric NATs give every
// destination a random port (hole punching fails); cone NATs keep the port. The
// public namespace forwards between the two WAN networks. Nothing is connected to
// the machine's own network. Needs root and iproute2 with iptables.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vx::diag::testing {

enum class NatKind { symmetric, cone };

inline constexpr const char* kPublicAddress = "10.200.0.1";

class NatLab {
 public:
  // Empty with the reason in why_not when the lab cannot be built here.
  static std::unique_ptr<NatLab> create(NatKind nat, std::string& why_not) {
    if (::geteuid() != 0) {
      why_not = "network namespaces need root";
      return nullptr;
    }
    std::unique_ptr<NatLab> lab(new NatLab(fmt::format("vxt{}", ::getpid() % 100000)));
    if (!lab->run(fmt::format("ip netns add {}", lab->ns("pub")))) {
      why_not = "ip netns is not available";
      return nullptr;
    }
    lab->made_.push_back(lab->ns("pub"));
    if (!lab->build(nat)) {
      why_not = "building the namespaces failed at: " + lab->failed_;
      return nullptr;
    }
    return lab;
  }

  ~NatLab() {
    for (const auto& name : made_) {
      run(fmt::format("ip netns del {}", name));
    }
  }

  std::string ns(const std::string& role) const { return prefix_ + "-" + role; }

  // argv run inside the namespace.
  std::vector<std::string> inside(const std::string& role, std::vector<std::string> argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", ns(role)};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  bool run_in(const std::string& role, const std::string& command) {
    return run(fmt::format("ip netns exec {} {}", ns(role), command));
  }

  // coturn on the public side, unprivileged, minting TURN REST credentials under
  // `secret`; its own pid file at `pidfile`.
  std::vector<std::string> coturn_command(const std::string& secret,
                                          const std::string& pidfile) const {
    const std::string ip = kPublicAddress;
    return inside("pub", {"setpriv",
                          "--reuid=nobody",
                          "--regid=nogroup",
                          "--clear-groups",
                          "turnserver",
                          "-n",
                          "--no-cli",
                          "--no-tls",
                          "--no-dtls",
                          "--listening-ip",
                          ip,
                          "--relay-ip",
                          ip,
                          "--listening-port",
                          "3478",
                          "--min-port",
                          "49160",
                          "--max-port",
                          "49199",
                          "--use-auth-secret",
                          "--static-auth-secret",
                          secret,
                          "--realm",
                          "r",
                          "--fingerprint",
                          "--log-file",
                          "stdout",
                          "--simple-log",
                          "--pidfile",
                          pidfile});
  }

  // Waits up to 10 s for the public side's coturn to listen.
  bool coturn_listening() {
    for (int i = 0; i < 100; ++i) {
      if (run_in("pub", fmt::format("sh -c \"ss -Hlun | grep -q '{}:3478 '\"", kPublicAddress))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  explicit NatLab(std::string prefix) : prefix_(std::move(prefix)) {}

  bool run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) {
      return true;
    }
    failed_ = command;
    return false;
  }

  bool build(NatKind nat) {
    for (const char* role : {"ra", "rb", "ha", "hb"}) {
      if (!run(fmt::format("ip netns add {}", ns(role)))) return false;
      made_.push_back(ns(role));
    }
    for (const char* role : {"pub", "ra", "rb", "ha", "hb"}) {
      if (!run(fmt::format("ip -n {} link set lo up", ns(role)))) return false;
    }
    const std::string masquerade =
        nat == NatKind::symmetric ? "-j MASQUERADE --random-fully" : "-j MASQUERADE";
    const std::vector<std::string> steps = {
        fmt::format("ip -n {} addr add {}/32 dev lo", ns("pub"), kPublicAddress),
        fmt::format("ip netns exec {} sysctl -qw net.ipv4.ip_forward=1", ns("pub")),
    };
    for (const auto& step : steps) {
      if (!run(step)) return false;
    }
    return site("a", "1", "11", masquerade) && site("b", "2", "12", masquerade);
  }

  // One side: router r<x> between the public namespace and host h<x>.
  bool site(const std::string& x, const std::string& wan, const std::string& lan,
            const std::string& masquerade) {
    const std::string router = ns("r" + x);
    const std::string host = ns("h" + x);
    const std::vector<std::string> steps = {
        fmt::format("ip -n {} link add p{} type veth peer name wan netns {}", ns("pub"), x, router),
        fmt::format("ip -n {} link add lan type veth peer name eth0 netns {}", router, host),
        fmt::format("ip -n {} addr add 10.200.{}.1/24 dev p{}", ns("pub"), wan, x),
        fmt::format("ip -n {} link set p{} up", ns("pub"), x),
        fmt::format("ip -n {} addr add 10.200.{}.2/24 dev wan", router, wan),
        fmt::format("ip -n {} link set wan up", router),
        fmt::format("ip -n {} addr add 10.200.{}.1/24 dev lan", router, lan),
        fmt::format("ip -n {} link set lan up", router),
        fmt::format("ip -n {} route add default via 10.200.{}.1", router, wan),
        fmt::format("ip -n {} addr add 10.200.{}.2/24 dev eth0", host, lan),
        fmt::format("ip -n {} link set eth0 up", host),
        fmt::format("ip -n {} route add default via 10.200.{}.1", host, lan),
        fmt::format("ip netns exec {} sysctl -qw net.ipv4.ip_forward=1", router),
        fmt::format("ip netns exec {} iptables -t nat -A POSTROUTING -o wan {}", router,
                    masquerade),
        fmt::format("ip netns exec {} iptables -A INPUT -i wan -m conntrack --ctstate NEW -j DROP",
                    router),
    };
    for (const auto& step : steps) {
      if (!run(step)) return false;
    }
    return true;
  }

  std::string prefix_;
  std::vector<std::string> made_;
  std::string failed_;
};

}  // namespace vx::diag::testing
