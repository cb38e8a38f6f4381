#pragma once
// Records that the control-plane client and the media transport both speak: the
// network candidates a side publishes and the STUN/TURN servers it gathers with.
#include <optional>
#include <string>
#include <vector>

namespace vx {

// One address at which a side may be reachable. kind is "host", "srflx" or
// "relay"; addr is an IPv4 socket address as text ("192.0.2.10:50000").
struct Candidate {
  std::string kind;
  std::string addr;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The STUN and TURN servers a session gathers with. TURN is used only when
// turn_ok is true and all three TURN fields are present. The TURN password is a
// run-time credential: it is never written to disk or logged.
struct IceServers {
  std::vector<std::string> stun;
  bool turn_ok = false;
  std::optional<std::string> turn_url;
  std::optional<std::string> turn_user;
  std::optional<std::string> turn_pass;

  bool turn_usable() const { return turn_ok && turn_url && turn_user && turn_pass; }
};

}  // namespace vx
