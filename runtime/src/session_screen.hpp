#pragma once
// The screen beyond the picture, on both sides of a session: the host's outputs
// and the viewer's choice among them (Displays, ViewerControl), and the pointer for
// a viewer that draws it itself (Cursor). Used only with a peer whose Hello
// announces them; a base-protocol viewer keeps the host's first output with the
// pointer drawn into the video.
//
// Ownership and threading: each is owned and driven by its session loop's thread,
// with that loop's clock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_pump.hpp"
#include "vx/capture/facilities.hpp"
#include "vx/net/cursor.hpp"
#include "vx/net/displays.hpp"
#include "vx/runtime/peer_hello.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

// How often a host looks for changed outputs, and how often an unanswered wish
// or an unconfirmed pointer shape goes again.
inline constexpr std::chrono::milliseconds kOutputsInterval{1000};
inline constexpr std::chrono::milliseconds kViewerControlInterval{1000};
inline constexpr std::chrono::milliseconds kCursorShapeResend{300};
// A still pointer's place is repeated this often, so a lost report heals.
inline constexpr std::chrono::milliseconds kCursorPlaceRefresh{500};

// The host's pointer for the viewer: its place on every pass it moved, its shape
// in parts until the viewer says it holds it (session_cursor.cpp).
class HostCursor {
 public:
  void reset();
  // The viewer's newest complete shape, from its ViewerControl.
  void viewer_holds(std::uint64_t shape, PathClock::time_point now);
  void step(SessionPath& path, const ScreenFacts& screen, PathClock::time_point now);

 private:
  void send_shape(SessionPath& path, const net::Cursor& place);

  std::uint64_t shape_serial_ = 0;
  std::uint64_t shape_hash_ = 0;
  std::shared_ptr<const capture::PointerShape> shape_;
  std::uint64_t viewer_shape_ = 0;
  // Shapes the viewer said it held in this session (it keeps as many).
  std::deque<std::uint64_t> known_;
  std::optional<net::Cursor> last_place_;
  std::optional<PathClock::time_point> place_sent_;
  std::optional<PathClock::time_point> shape_sent_;
  std::uint64_t shape_sent_hash_ = 0;
};

// The host's side: announces the outputs, switches the capture to the viewer's
// pick (the injector maps through the capture's region, so input follows), and
// leaves the pointer out of the video for a viewer that draws it
// (session_displays.cpp).
class HostScreenSteps {
 public:
  explicit HostScreenSteps(std::uint32_t first_output) : first_output_(first_output) {}

  // Every pass, after the screen step. The pump's capture may be replaced by one of
  // another output; a capture that cannot be opened leaves the old one.
  void step(SessionPath& path, const PeerHello& hello, const capture::DesktopFacilities& desktop,
            CapturePump& pump, PathClock::time_point now);
  void on_control(std::span<const std::uint8_t> payload, PathClock::time_point now);

 private:
  void follow_session(const SessionPath& path);
  bool apply(const PeerHello& hello, const capture::DesktopFacilities& desktop, CapturePump& pump,
             const ScreenFacts& screen, PathClock::time_point now);
  void announce(SessionPath& path, const ScreenFacts& screen, PathClock::time_point now);

  std::uint32_t first_output_;
  std::optional<std::string> session_;
  std::optional<net::ViewerControl> wish_;
  bool answer_due_ = false;
  bool pointer_out_ = false;
  std::optional<bool> pointer_asked_;  // what the capture was last asked for
  std::optional<PathClock::time_point> refused_at_;
  std::uint32_t refused_output_ = 0;
  std::optional<PathClock::time_point> outputs_read_;
  std::vector<capture::DisplayOutput> outputs_;
  std::optional<std::vector<std::uint8_t>> announced_;
  HostCursor cursor_;
};

// The viewer's side: publishes what the host announced, asks for the user's pick
// and for the pointer to be left out of the video, and keeps the pointer's shapes.
class ViewerScreenSteps {
 public:
  explicit ViewerScreenSteps(SharedState& state) : state_(state) {}

  // Every pass: sends the ViewerControl when a wish changed or went unanswered.
  void step(SessionPath& path, const PeerHello& hello, PathClock::time_point now);
  void on_displays(std::span<const std::uint8_t> payload);
  void on_cursor(std::span<const std::uint8_t> payload);

 private:
  net::ViewerControl wish(const PeerHello& hello) const;
  void take_part(std::uint64_t hash, const net::CursorPart& part);
  void show_shape(std::shared_ptr<const RemotePointerShape> shape);

  SharedState& state_;
  std::optional<net::ViewerControl> sent_;
  std::optional<PathClock::time_point> sent_at_;
  bool answered_ = false;
  std::uint64_t shape_ = 0;  // the shape on show
  // The shape being put together from parts, and which of its pixels came.
  std::shared_ptr<RemotePointerShape> building_;
  std::vector<bool> arrived_;
  std::size_t missing_ = 0;
  // Shapes seen in this session, newest last.
  std::deque<std::shared_ptr<const RemotePointerShape>> cache_;
};

// Shapes a viewer keeps, and so shapes a host may count on it holding.
inline constexpr std::size_t kCursorShapesKept = 16;

}  // namespace vx::runtime
