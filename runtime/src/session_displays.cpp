// The host's outputs and the viewer's choice among them.
#include <algorithm>

#include "session_screen.hpp"

namespace vx::runtime {
namespace {

// Both the features this side announced and the peer's Hello must carry the flag; either alone
// returns false.
bool both_speak(const PeerHello& hello, std::uint32_t feature) {
  return (hello.own_features() & feature) != 0 && hello.peer_speaks(feature);
}

// The whole-desktop byte maps to the capture's whole-desktop index, the keep byte to the output
// now shown so no switch follows, and any other byte is taken as an output index.
std::uint32_t output_asked(std::uint8_t wire, std::uint32_t shown) {
  if (wire == net::kWholeDesktop) return capture::kWholeDesktop;
  if (wire == net::kKeepOutput) return shown;
  return wire;
}

std::uint8_t output_on_wire(std::uint32_t index) {
  if (index == capture::kWholeDesktop) return net::kWholeDesktop;
  // An index at or past kKeepOutput is sent as kKeepOutput - 1, so a shown output never reads as
  // the keep byte.
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(index, net::kKeepOutput - 1));
}

// A name cut to what the wire carries, never inside a UTF-8 sequence.
std::string wire_name(const std::string& name) {
  if (name.size() <= net::kMaxDisplayName) return name;
  std::size_t end = net::kMaxDisplayName;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

void HostScreenSteps::follow_session(const SessionPath& path) {
  // A new session id drops the wish, the refusal memory, the last announced bytes and the cursor
  // state, so the next viewer starts from the defaults and hears a fresh Displays.
  if (path.session_id() == session_) return;
  session_ = path.session_id();
  wish_.reset();
  answer_due_ = false;
  refused_at_.reset();
  announced_.reset();
  cursor_.reset();
}

void HostScreenSteps::step(SessionPath& path, const PeerHello& hello,
                           const capture::DesktopFacilities& desktop, CapturePump& pump,
                           PathClock::time_point now) {
  follow_session(path);
  ScreenFacts screen = pump.facts();
  // Facts are read again after a swap so announce and the cursor see the new output.
  if (apply(hello, desktop, pump, screen, now)) screen = pump.facts();
  // The capture follows the wish even without a route; only sending waits for a key and a ready
  // route.
  if (!path.has_key() || !path.route_ready(now)) return;
  if (both_speak(hello, net::kFeatureDisplays)) announce(path, screen, now);
  if (pointer_out_) cursor_.step(path, screen, now);
}

void HostScreenSteps::on_control(std::span<const std::uint8_t> payload, PathClock::time_point now) {
  auto control = net::parse_viewer_control(payload);
  // A payload that does not parse leaves the earlier wish in force.
  if (!control) return;
  wish_ = *control;
  // Every wish is answered, so a viewer whose Displays went missing hears again.
  answer_due_ = true;
  // pointer_shape is the shape the viewer last reported holding.
  cursor_.viewer_holds(control->pointer_shape, now);
}

// Without a wish (a base-protocol viewer, or none yet) the first output is shown
// with the pointer drawn in. True when the capture changed.
bool HostScreenSteps::apply(const PeerHello& hello, const capture::DesktopFacilities& desktop,
                            CapturePump& pump, const ScreenFacts& screen,
                            PathClock::time_point now) {
  bool changed = false;
  // The wish counts only when both sides speak ViewerControl; otherwise first_output_ is wanted.
  const bool wishes = wish_ && both_speak(hello, net::kFeatureViewerControl);
  const std::uint32_t shown = screen.shown_output;
  const std::uint32_t want = wishes ? output_asked(wish_->output, shown) : first_output_;
  // The same output refused within kOutputsInterval is not reopened on every pass; a different
  // output is tried at once.
  const bool refused_lately =
      refused_at_ && refused_output_ == want && now - *refused_at_ < kOutputsInterval;
  if (want != shown && !refused_lately && desktop.open_screen) {
    // Opened while the old capture goes on; only the swap pauses the capturer.
    auto opened = desktop.open_screen(want);
    bool refused = !opened;
    if (opened) {
      // A capture that opened on another output than asked is still swapped in, but is recorded as
      // a refusal so the retry waits.
      refused = (*opened)->shown_output() != want;
      pump.change_screen(
          [&](std::unique_ptr<capture::ScreenCapture>& capture) { capture = std::move(*opened); });
      changed = true;
      pointer_out_ = false;  // a fresh capture draws the pointer until told otherwise
      // Clearing pointer_asked_ makes the pointer step below ask the new capture again.
      pointer_asked_.reset();
      // Clearing outputs_read_ makes announce read the outputs from the new facts at once.
      outputs_read_.reset();
      answer_due_ = true;
    }
    if (refused) {
      refused_at_ = now;
      refused_output_ = want;
    }
  }
  const bool pointer_wanted =
      wishes && wish_->draws_pointer && both_speak(hello, net::kFeatureCursor);
  // Asked once per change of wish: a capture that cannot leave the pointer out is
  // not paused on every pass to hear it again.
  if (pointer_wanted != pointer_out_ && pointer_asked_ != pointer_wanted) {
    pointer_asked_ = pointer_wanted;
    // Starts from the current state so the value holds if the callback does not run.
    bool out = pointer_out_;
    pump.change_screen([&](std::unique_ptr<capture::ScreenCapture>& capture) {
      out = capture->leave_pointer_out(pointer_wanted);
    });
    changed = true;
    // The viewer hears again only when the capture's answer changed what it draws.
    if (out != pointer_out_) answer_due_ = true;
    pointer_out_ = out;
  }
  return changed;
}

void HostScreenSteps::announce(SessionPath& path, const ScreenFacts& screen,
                               PathClock::time_point now) {
  // Outputs are refreshed at most once per kOutputsInterval, or right after a swap, so a changing
  // list does not resend every pass.
  if (!outputs_read_ || now - *outputs_read_ >= kOutputsInterval) {
    outputs_ = screen.outputs;
    outputs_read_ = now;
  }
  net::Displays displays{.pointer_left_out = pointer_out_,
                         .whole_desktop = screen.whole_desktop,
                         .shown = output_on_wire(screen.shown_output),
                         .outputs = {}};
  for (const auto& output : outputs_) {
    // Outputs past kMaxDisplays are left out of the announcement.
    if (displays.outputs.size() == net::kMaxDisplays) break;
    displays.outputs.push_back({.left = output.region.left,
                                .top = output.region.top,
                                .width = output.region.width,
                                .height = output.region.height,
                                .primary = output.primary,
                                .name = wire_name(output.name)});
  }
  auto bytes = net::build_displays(displays);
  // Sends when the bytes differ from the last announced or an answer is due; a failed build sends
  // nothing and keeps answer_due_.
  if (!bytes || (!answer_due_ && announced_ == *bytes)) return;
  // A Displays that finds no route is as good as lost: the viewer asks again.
  (void)path.send(net::MessageKind::Displays, *bytes);
  // Kept even when the send failed, so unchanged bytes are not resent until a new wish makes an
  // answer due.
  announced_ = std::move(*bytes);
  answer_due_ = false;
}

net::ViewerControl ViewerScreenSteps::wish(const PeerHello& hello) const {
  const std::uint32_t picked = state_.remote_screen.wanted.load(std::memory_order_relaxed);
  std::uint8_t output = net::kKeepOutput;
  // Whole desktop maps to its wire byte, an index below kKeepOutput goes as is, and anything else
  // asks to keep the shown output.
  if (picked == kRemoteWholeDesktop) {
    output = net::kWholeDesktop;
  } else if (picked < net::kKeepOutput) {
    output = static_cast<std::uint8_t>(picked);
  }
  // Asks for the pointer to be left out whenever both sides speak Cursor.
  return {.draws_pointer = both_speak(hello, net::kFeatureCursor),
          .output = output,
          .pointer_shape = shape_};
}

void ViewerScreenSteps::step(SessionPath& path, const PeerHello& hello, PathClock::time_point now) {
  if (!both_speak(hello, net::kFeatureViewerControl) || !path.has_key() || !path.route_ready(now)) {
    return;
  }
  const net::ViewerControl wanted = wish(hello);
  const bool changed = !sent_ || *sent_ != wanted;
  // An unchanged wish goes again every kViewerControlInterval until a Displays answers it.
  if (!changed && (answered_ || (sent_at_ && now - *sent_at_ < kViewerControlInterval))) return;
  (void)path.send(net::MessageKind::ViewerControl, net::build_viewer_control(wanted));
  sent_ = wanted;
  sent_at_ = now;
  // Only a changed wish clears answered_, so a resend of the same wish keeps an answer already
  // had.
  if (changed) answered_ = false;
}

void ViewerScreenSteps::on_displays(std::span<const std::uint8_t> payload) {
  auto displays = net::parse_displays(payload);
  if (!displays) return;
  std::vector<RemoteOutput> outputs;
  outputs.reserve(displays->outputs.size());
  for (const auto& entry : displays->outputs) {
    outputs.push_back(
        {entry.name, entry.left, entry.top, entry.width, entry.height, entry.primary});
  }
  RemoteScreen& screen = state_.remote_screen;
  screen.outputs.store(std::move(outputs));
  screen.shown.store(displays->shown == net::kWholeDesktop ? kRemoteWholeDesktop : displays->shown,
                     std::memory_order_relaxed);
  screen.whole_desktop_offered.store(displays->whole_desktop, std::memory_order_relaxed);
  // The viewer draws the pointer only when the host left it out and the last sent wish asked for
  // that.
  screen.pointer_local.store(displays->pointer_left_out && sent_ && sent_->draws_pointer,
                             std::memory_order_relaxed);
  // Any Displays that parses counts as the answer, which stops resends of an unchanged wish.
  answered_ = true;
}

}  // namespace vx::runtime
