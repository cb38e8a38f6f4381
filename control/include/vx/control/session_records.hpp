#pragma once
// The host's view of viewers, as the heartbeat reports them.
#include <string>

namespace vx {

// One session request addressed to this host.
struct SessionRecord {
  std::string session_id;
  std::string state;  // "pending", "connected", ...
  bool view_only = false;
  bool clipboard = false;
  bool files = false;
  bool trusted = false;
  std::string viewer_user_id;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

// A viewer this host remembers; a permission missing from the answer counts as allowed.
struct TrustRecord {
  std::string viewer_user_id;
  std::string viewer_email;
  bool allow_control = true;
  bool allow_clipboard = true;
  bool allow_files = true;

  friend bool operator==(const TrustRecord&, const TrustRecord&) = default;
};

}  // namespace vx
