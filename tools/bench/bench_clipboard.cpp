// Copy-to-pasteable time between two clipboard syncs on two X displays, joined by
// an in-memory hop: a program copies on one display, the other display's clipboard
// is polled by a second program until the text is there.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench.hpp"
#include "figures.hpp"
#include "vx/capture/clipboard.hpp"
#include "vx/runtime/clipboard_sync.hpp"

namespace vx::bench {
namespace {

using namespace std::chrono_literals;

constexpr runtime::ClipboardGates kOpen{
    .clipboard = true, .view_only = false, .key_held = true, .route_ready = true};
// The viewer loop's receive time-out, which paces its clipboard step.
constexpr auto kPass = 2ms;

struct Display {
  std::unique_ptr<capture::Clipboard> user;    // the program the user copies in
  std::unique_ptr<capture::Clipboard> loop;    // the session loop's clipboard
  std::unique_ptr<capture::Clipboard> paster;  // the program the user pastes in
};

bool open_display(const std::string& name, Display& out) {
  for (auto* slot : {&out.user, &out.loop, &out.paster}) {
    auto clipboard = capture::open_x11_clipboard(name);
    if (!clipboard) {
      fmt::print(stderr, "{}: {}\n", name, clipboard.error().display());
      return false;
    }
    *slot = std::move(*clipboard);
  }
  return true;
}

// Drives both syncs until the paster on `to` reads `text`; the time taken, or
// nothing after 3 s.
std::optional<double> one_copy(Display& from, Display& to, runtime::ClipboardSync& from_sync,
                               runtime::ClipboardSync& to_sync, const std::string& text) {
  const auto start = Clock::now();
  if (!from.user->clipboard_write(text)) {
    return std::nullopt;
  }
  std::uint32_t seen = to.paster->clipboard_sequence();
  while (Clock::now() - start < 3s) {
    const auto now = Clock::now();
    from_sync.tick(now, kOpen, [&](auto payload) { to_sync.on_fragment(payload, kOpen); });
    to_sync.tick(now, kOpen, [&](auto payload) { from_sync.on_fragment(payload, kOpen); });
    const std::uint32_t sequence = to.paster->clipboard_sequence();
    if (sequence != seen) {
      seen = sequence;
      if (to.paster->clipboard_read() == text) {
        return ms_since(start);
      }
    }
    std::this_thread::sleep_for(kPass);
  }
  return std::nullopt;
}

void report(const char* label, std::vector<double> ms) {
  const Spread s(std::move(ms));
  if (s.empty()) {
    fmt::print("{}: no copy arrived\n", label);
    return;
  }
  fmt::print("{}: {} copies, median {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms\n", label, s.size(),
             s.at(0.5), s.at(0.9), s.max());
}

int run(std::span<const std::string_view> args) {
  if (args.size() < 2) {
    fmt::print(stderr, "usage: clipboard DISPLAY_A DISPLAY_B [ROUNDS] [BYTES]\n");
    return 2;
  }
  std::size_t rounds = 20;
  std::size_t bytes = 64;
  if (args.size() > 2) std::from_chars(args[2].data(), args[2].data() + args[2].size(), rounds);
  if (args.size() > 3) std::from_chars(args[3].data(), args[3].data() + args[3].size(), bytes);
  Display a;
  Display b;
  if (!open_display(std::string(args[0]), a) || !open_display(std::string(args[1]), b)) {
    return 1;
  }
  const auto now = Clock::now();
  runtime::ClipboardSync host(runtime::ClipboardSide::host, *a.loop, now);
  runtime::ClipboardSync viewer(runtime::ClipboardSide::viewer, *b.loop, now);
  std::vector<double> host_to_viewer;
  std::vector<double> viewer_to_host;
  int lost = 0;
  for (std::size_t i = 0; i < rounds; ++i) {
    std::string text = fmt::format("copy {} ", i);
    text.resize(std::max(bytes, text.size()), 'x');
    const bool forward = i % 2 == 0;
    auto ms = forward ? one_copy(a, b, host, viewer, text) : one_copy(b, a, viewer, host, text);
    if (!ms) {
      ++lost;
    } else {
      (forward ? host_to_viewer : viewer_to_host).push_back(*ms);
    }
    // Copies land at random points of the 200 ms check cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 7)));
  }
  fmt::print("clipboard, {} bytes, 200 ms checks, {} ms passes, in-memory hop\n", bytes,
             kPass.count());
  report("host to viewer", host_to_viewer);
  report("viewer to host", viewer_to_host);
  if (lost > 0) {
    fmt::print("lost: {}\n", lost);
  }
  return lost == 0 ? 0 : 1;
}

}  // namespace

VX_BENCH("clipboard", "clipboard DISPLAY_A DISPLAY_B [ROUNDS] [BYTES]", run);

}  // namespace vx::bench
