/*
 * Finds the display outputs of the default screen through RandR and orders them for numbering.
 * query_outputs uses RandR monitors on servers of version 1.5 or later, and otherwise walks the
 * screen resources, counting each active CRTC once. Both paths clip each rectangle to the root
 * window and drop any that lies wholly outside it. ordered_outputs sorts the places and turns them
 * into DisplayOutputs, and active_outputs joins the query and the sort and falls back to the whole
 * root when nothing is found. Each RandR reply is held by a unique_ptr whose deleter is the
 * matching free call.
 */
#include "x11_outputs.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace vx::capture::x11 {
namespace {

struct FreeResources {
  void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
};
struct FreeOutputInfo {
  void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
};
struct FreeCrtcInfo {
  void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
};
struct FreeMonitors {
  void operator()(XRRMonitorInfo* p) const { XRRFreeMonitors(p); }
};
struct FreeText {
  void operator()(char* p) const { XFree(p); }
};

// An output or monitor without a name atom gets an empty name and costs no server request.
std::string atom_name(Display* display, Atom atom) {
  if (atom == None) return {};
  std::unique_ptr<char, FreeText> name(XGetAtomName(display, atom));
  return name ? std::string(name.get()) : std::string();
}

// A CRTC can be larger than the root window (a shrunken screen keeps its mode);
// reading outside the root fails, so only the visible part counts.
std::optional<CaptureRegion> clip(const CaptureRegion& r, const CaptureRegion& root) {
  // The arithmetic runs in 64 bits so that left + width cannot overflow 32 bits. For example, r =
  // {1800, 0, 1920, 1080} on a 3000 x 1080 root gives right = min(3720, 3000) = 3000, so the
  // result is {1800, 0, 1200, 1080}.
  const std::int64_t left = std::max<std::int64_t>(r.left, root.left);
  const std::int64_t top = std::max<std::int64_t>(r.top, root.top);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{r.left} + r.width, root.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{r.top} + r.height, root.height);
  // A rectangle that lies wholly outside the root, or is cut down to zero width or height, is
  // dropped and not returned as empty.
  if (right <= left || bottom <= top) return std::nullopt;
  return CaptureRegion{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                       static_cast<std::uint32_t>(right - left),
                       static_cast<std::uint32_t>(bottom - top)};
}

// Passing True asks for active monitors only, and a null reply or a count of zero yields an empty
// list.
std::vector<OutputPlace> query_monitors(Display* display, const CaptureRegion& root_region) {
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, FreeMonitors> monitors(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
  std::vector<OutputPlace> places;
  for (int i = 0; monitors && i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    // The server reports monitor sizes as signed ints; non-positive ones are skipped before they
    // are cast to unsigned.
    if (m.width <= 0 || m.height <= 0) continue;
    auto visible =
        clip({m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)},
             root_region);
    if (!visible) continue;
    // The primary flag and the name come from the monitor itself, so a user-defined monitor can be
    // primary and named.
    places.push_back({*visible, m.primary != 0, atom_name(display, m.name)});
  }
  return places;
}

std::vector<OutputPlace> query_outputs(Display* display, const CaptureRegion& root_region) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Version 1.3 is needed for the current screen resources and the primary-output request used
  // below; anything older reports no outputs, and the caller then uses the whole root.
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 3)) {
    return {};
  }
  // Monitors arrived in RandR 1.5; for example, version 1.6 or 2.0 takes this path and 1.4 takes
  // the CRTC walk.
  if (major > 1 || minor >= 5) {
    return query_monitors(display, root_region);
  }
  const Window root = DefaultRootWindow(display);
  // The "Current" variant returns the server's known state without making it probe the hardware
  // again.
  std::unique_ptr<XRRScreenResources, FreeResources> resources(
      XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return {};
  // None when no primary is set, in which case no output compares equal and none is marked
  // primary.
  const RROutput primary = XRRGetOutputPrimary(display, root);
  std::vector<OutputPlace> places;
  std::vector<RRCrtc> seen;
  for (int i = 0; i < resources->noutput; ++i) {
    std::unique_ptr<XRROutputInfo, FreeOutputInfo> output(
        XRRGetOutputInfo(display, resources.get(), resources->outputs[i]));
    // An output with no CRTC is disconnected or switched off and shows nothing.
    if (!output || output->crtc == None) continue;
    // Mirrored outputs share one CRTC and show the same pixels: count it once.
    if (std::ranges::find(seen, output->crtc) != seen.end()) continue;
    seen.push_back(output->crtc);
    std::unique_ptr<XRRCrtcInfo, FreeCrtcInfo> crtc(
        XRRGetCrtcInfo(display, resources.get(), output->crtc));
    // A CRTC with no mode has zero size and shows nothing, so it is skipped.
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    auto visible = clip({crtc->x, crtc->y, crtc->width, crtc->height}, root_region);
    if (!visible) continue;
    // With mirroring, the name and the primary flag come from whichever output first reached this
    // CRTC in the server's output order.
    places.push_back({*visible, resources->outputs[i] == primary,
                      std::string(output->name, static_cast<std::size_t>(output->nameLen))});
  }
  return places;
}

}  // namespace

std::vector<DisplayOutput> ordered_outputs(std::vector<OutputPlace> outputs) {
  // The stable sort keeps server order among places that tie on the primary flag, left and top,
  // such as two monitors at the same origin.
  std::ranges::stable_sort(outputs, [](const OutputPlace& a, const OutputPlace& b) {
    // Primary sorts first. For example, a non-primary at left 0 and a primary at left 1920 come
    // out as the primary, then the one at left 0.
    if (a.primary != b.primary) return a.primary;
    if (a.region.left != b.region.left) return a.region.left < b.region.left;
    return a.region.top < b.region.top;
  });
  std::vector<DisplayOutput> ordered;
  ordered.reserve(outputs.size());
  for (auto& place : outputs) {
    ordered.push_back({std::move(place.name), place.region, place.primary});
  }
  return ordered;
}

// Only the regions survive, in the same order that ordered_outputs produces.
std::vector<CaptureRegion> order_outputs(std::vector<OutputPlace> outputs) {
  std::vector<CaptureRegion> regions;
  for (const auto& output : ordered_outputs(std::move(outputs))) regions.push_back(output.region);
  return regions;
}

// The screen's size as Xlib recorded it on the connection; it starts at 0, 0 as the root always
// does.
CaptureRegion whole_root(Display* display) {
  const int screen = DefaultScreen(display);
  return {0, 0, static_cast<std::uint32_t>(DisplayWidth(display, screen)),
          static_cast<std::uint32_t>(DisplayHeight(display, screen))};
}

std::vector<DisplayOutput> active_outputs(Display* display) {
  const CaptureRegion root = whole_root(display);
  auto outputs = ordered_outputs(query_outputs(display, root));
  // The fallback output is unnamed and marked primary, so a caller always gets at least one
  // output.
  if (outputs.empty()) outputs.push_back({"", root, true});
  return outputs;
}

}  // namespace vx::capture::x11
