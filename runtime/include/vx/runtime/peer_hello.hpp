#pragma once
// The Hello of one served session: tells the peer which extensions this side
// speaks and learns which ones the peer speaks. A peer that never sends one is a
// base-protocol peer, and every extension stays off for it.
//
// This side's Hello goes out once the route is open and again every second until
// the peer's arrives; a peer's Hello that has not heard ours is answered at once.
// Everything is forgotten when the path serves another session (or none), so a
// new viewer is asked afresh.
//
// Ownership and threading: one per session loop, owned and driven by that loop's
// thread, with the loop's clock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vx/net/erasure.hpp"
#include "vx/net/hello.hpp"
#include "vx/runtime/session_path.hpp"

namespace vx::runtime {

inline constexpr std::chrono::milliseconds kHelloInterval{1000};

// The extensions this program speaks, announced by both loops: each extension adds
// its bit (vx/net/hello.hpp) here once it is built. Parity needs the erasure coder,
// which not every build has.
inline constexpr std::uint32_t kSpokenFeatures =
    net::kFeatureKeyExchange | net::kFeatureFeedback | net::kFeatureFileAck |
    (net::kErasureBuilt ? net::kFeatureRepair : 0) | net::kFeatureDisplays |
    net::kFeatureViewerControl | net::kFeatureCursor;

class PeerHello {
 public:
  // own_features: the feature bits this side announces (vx/net/hello.hpp).
  // speaks false: a base-protocol side (for tests): it sends no Hello and ignores
  // the peer's, and only keeps track of when the route opened.
  explicit PeerHello(std::uint32_t own_features, bool speaks = true)
      : own_(own_features), speaks_(speaks) {}

  // The loop's Hello step, on every pass.
  void tick(SessionPath& path, PathClock::time_point now);
  // A Hello payload received on the path. A malformed one changes nothing.
  void on_hello(std::span<const std::uint8_t> payload, SessionPath& path,
                PathClock::time_point now);

  // Whether the peer's Hello arrived in this session, and what it announced.
  bool heard() const { return peer_.has_value(); }
  bool peer_speaks(std::uint32_t feature) const { return peer_ && (*peer_ & feature) == feature; }
  // Both sides announced the feature, so it is in use.
  bool both_speak(std::uint32_t feature) const {
    return (own_ & feature) == feature && peer_speaks(feature);
  }
  std::uint32_t own_features() const { return own_; }
  // Both sides number their input (a speaking side always does).
  bool numbered_input() const { return speaks_ && peer_numbered_input_; }
  // When the route first opened in this session (the clock of the patience with
  // a silent peer); unset while it never did.
  const std::optional<PathClock::time_point>& open_since() const { return open_since_; }

 private:
  void follow_session(const SessionPath& path);
  void send(SessionPath& path, PathClock::time_point now);

  std::uint32_t own_;
  bool speaks_;
  std::optional<std::string> session_;
  std::optional<std::uint32_t> peer_;
  bool peer_numbered_input_ = false;
  std::optional<PathClock::time_point> last_sent_;
  std::optional<PathClock::time_point> open_since_;
};

}  // namespace vx::runtime
