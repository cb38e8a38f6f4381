// Clipboard synchronisation between a host and a viewer, each with an in-memory
// clipboard, over a hop that hands fragments straight across.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vx/capture/testing/fake_clipboard.hpp"
#include "vx/runtime/clipboard_sync.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::testing::FakeClipboard;

// Every gate is open, so both sending and applying go ahead; each test copies this and closes one
// field to test one gate alone.
constexpr ClipboardGates kOpen{
    .clipboard = true, .view_only = false, .key_held = true, .route_ready = true};

// Takes the gates by value and returns a changed copy, so kOpen itself stays the same everywhere.
ClipboardGates with_view_only(ClipboardGates g) {
  g.view_only = true;
  return g;
}

// Reads the first four bytes of a fragment as a big-endian id, for example bytes 0,0,0,3 give 3;
// the fragment must hold at least four bytes, as nothing checks its length.
std::uint32_t clip_id(const std::vector<std::uint8_t>& fragment) {
  return (std::uint32_t{fragment[0]} << 24) | (std::uint32_t{fragment[1]} << 16) |
         (std::uint32_t{fragment[2]} << 8) | fragment[3];
}

// The clipboard is declared before sync because members are built in declaration order, and sync
// is handed a reference to the clipboard while it is built.
struct Side {
  Side(ClipboardSide side, ClipboardClock::time_point now) : sync(side, clipboard, now) {}
  FakeClipboard clipboard;
  ClipboardSync sync;
};

class ClipboardSyncTest : public ::testing::Test {
 protected:
  // Runs one clipboard-out step on `from` and hands what it sends to `to`.
  net::Fragments step(Side& from, Side& to, ClipboardGates from_gates = kOpen,
                      ClipboardGates to_gates = kOpen) {
    // Every payload from tick is gathered first and delivered only after tick returns, so the
    // peer's on_fragment never runs inside the sender's callback.
    net::Fragments sent;
    from.sync.tick(now, from_gates, [&](std::span<const std::uint8_t> payload) {
      sent.emplace_back(payload.begin(), payload.end());
    });
    for (const auto& payload : sent) {
      to.sync.on_fragment(payload, to_gates);
    }
    return sent;
  }

  // Declared before host and viewer so it is set when they are built; tests move it forward by
  // hand, and both sides start at the same instant.
  ClipboardClock::time_point now{std::chrono::seconds(1000)};
  Side host{ClipboardSide::host, now};
  Side viewer{ClipboardSide::viewer, now};
};

TEST_F(ClipboardSyncTest, NewTextIsSentOnceWithIdsCountingFromTwo) {
  host.clipboard.copy("first");
  auto sent = step(host, viewer);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(clip_id(sent[0]), 2u);
  EXPECT_EQ(viewer.clipboard.text(), "first");

  // The content is unchanged, so even once the next check is due nothing goes out and the id is
  // not used up.
  host.clipboard.copy("first");  // the same text copied again
  now += 200ms;
  EXPECT_TRUE(step(host, viewer).empty());

  host.clipboard.copy("second");
  now += 200ms;
  sent = step(host, viewer);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(clip_id(sent[0]), 3u);
  EXPECT_EQ(viewer.clipboard.writes(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ClipboardSyncTest, ReceivedTextIsNotSentBackEitherWay) {
  host.clipboard.copy("from the host");
  ASSERT_FALSE(step(host, viewer).empty());
  ASSERT_EQ(viewer.clipboard.text(), "from the host");
  // The viewer's sync knows its own write of received text, so the change it sees is not echoed to
  // the host.
  EXPECT_TRUE(step(viewer, host).empty()) << "the viewer's own write looks like a copy";

  viewer.clipboard.copy("from the viewer");
  now += 200ms;
  ASSERT_FALSE(step(viewer, host).empty());
  EXPECT_EQ(host.clipboard.text(), "from the viewer");
  EXPECT_TRUE(step(host, viewer).empty());

  // A clipboard manager that takes the selection over with the same text.
  host.clipboard.copy("from the viewer");
  now += 200ms;
  EXPECT_TRUE(step(host, viewer).empty());
  EXPECT_EQ(viewer.clipboard.writes(), (std::vector<std::string>{"from the host"}));
}

TEST_F(ClipboardSyncTest, NothingReadableIsNotSentAndLeavesThePeerAlone) {
  host.clipboard.copy("kept");
  step(host, viewer);
  // The leading + turns each captureless lambda into a plain function pointer, so the braced list
  // has one element type; none of the three changes sends anything or disturbs the viewer.
  for (auto change :
       {+[](FakeClipboard& c) { c.clear(); }, +[](FakeClipboard& c) { c.copy_picture(); },
        +[](FakeClipboard& c) { c.copy(std::string(262145, 'x')); }}) {
    change(host.clipboard);
    now += 200ms;
    EXPECT_TRUE(step(host, viewer).empty());
  }
  EXPECT_EQ(viewer.clipboard.text(), "kept");
}

TEST_F(ClipboardSyncTest, TextAtTheLimitTravelsIn239Fragments) {
  const std::string text(capture::kClipboardMaxBytes, 'y');
  host.clipboard.copy(text);
  EXPECT_EQ(step(host, viewer).size(), 239u);
  EXPECT_EQ(viewer.clipboard.text(), text);
}

TEST_F(ClipboardSyncTest, ChecksRunEvery200MillisecondsWithEachSidesTimerRule) {
  ClipboardGates closed = kOpen;
  closed.route_ready = false;
  step(host, viewer);
  step(viewer, host);

  // The host's timer restarts even when its check may not run.
  now += 200ms;
  // At 1000.2 s the host's check is blocked by the closed route but its timer still restarts, so
  // 1000.3 s is too early and 1000.4 s sends.
  step(host, viewer, closed);
  host.clipboard.copy("host text");
  now += 100ms;
  EXPECT_TRUE(step(host, viewer).empty());
  now += 100ms;
  EXPECT_EQ(step(host, viewer).size(), 1u);

  // The viewer's restarts only when its check runs.
  viewer.clipboard.copy("viewer text");
  // The viewer last checked at 1000.0 s, so its check is due at 1000.4 s; blocked, it leaves the
  // timer alone, and the next step at the same instant sends.
  step(viewer, host, closed);
  EXPECT_EQ(step(viewer, host).size(), 1u);
  viewer.clipboard.copy("too soon");
  now += 199ms;
  EXPECT_TRUE(step(viewer, host).empty());
  now += 1ms;
  EXPECT_EQ(step(viewer, host).size(), 1u);
}

TEST_F(ClipboardSyncTest, ACopyMadeWhileClipboardIsOffIsSentOnceItIsOn) {
  ClipboardGates off = kOpen;
  off.clipboard = false;
  host.clipboard.copy("made while off");
  // Nothing is sent while the clipboard is off, and the change stays pending until a step with the
  // clipboard on.
  EXPECT_TRUE(step(host, viewer, off).empty());
  now += 200ms;
  EXPECT_TRUE(step(host, viewer, off).empty());
  now += 200ms;
  EXPECT_EQ(step(host, viewer).size(), 1u);
  EXPECT_EQ(viewer.clipboard.text(), "made while off");
}

TEST_F(ClipboardSyncTest, PermissionsGateEachSide) {
  ClipboardGates off = kOpen;
  off.clipboard = false;
  struct Case {
    const char* name;
    Side& from;
    Side& to;
    ClipboardGates from_gates;
    ClipboardGates to_gates;
    bool sent;
    bool applied;
  };
  const Case cases[] = {
      {"view-only host still sends", host, viewer, with_view_only(kOpen), kOpen, true, true},
      {"view-only viewer still receives", host, viewer, kOpen, with_view_only(kOpen), true, true},
      {"view-only viewer never sends", viewer, host, with_view_only(kOpen), kOpen, false, false},
      {"view-only host applies nothing", viewer, host, kOpen, with_view_only(kOpen), true, false},
      {"receiving viewer without clipboard", host, viewer, kOpen, off, true, false},
      {"receiving host without clipboard", viewer, host, kOpen, off, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies different text, so text left by an earlier case cannot make applied look
    // true.
    const std::string text = "case " + std::to_string(n++);
    c.from.clipboard.copy(text);
    now += 200ms;
    EXPECT_EQ(!step(c.from, c.to, c.from_gates, c.to_gates).empty(), c.sent);
    EXPECT_EQ(c.to.clipboard.text() == text, c.applied);
  }
}

TEST_F(ClipboardSyncTest, AHostChangeSeenWithoutAKeyIsConsumed) {
  ClipboardGates no_key = kOpen;
  no_key.key_held = false;
  host.clipboard.copy("before the viewer");
  // Without a key held the change is taken as seen, so the later open step finds nothing new to
  // send.
  EXPECT_TRUE(step(host, viewer, no_key).empty());
  now += 200ms;
  EXPECT_TRUE(step(host, viewer).empty());
  EXPECT_FALSE(viewer.clipboard.text().has_value());
}

TEST_F(ClipboardSyncTest, AFailedWriteIsForgottenAndTheTextCanArriveAgain) {
  viewer.clipboard.fail_writes(true);
  host.clipboard.copy("retry me");
  step(host, viewer);
  EXPECT_FALSE(viewer.clipboard.text().has_value());

  viewer.clipboard.fail_writes(false);
  // Copying other text in between means the second "retry me" is a new change for the host, and
  // the viewer, having forgotten the failed text, applies it.
  host.clipboard.copy("other");
  now += 200ms;
  step(host, viewer);
  host.clipboard.copy("retry me");
  now += 200ms;
  step(host, viewer);
  EXPECT_EQ(viewer.clipboard.writes(), (std::vector<std::string>{"other", "retry me"}));
}

TEST_F(ClipboardSyncTest, HalfATextFromOnePeerIsNotCompletedByTheNext) {
  // Both peers' first clipboards carry id 2, each in two fragments.
  const auto fragments = [](char fill) {
    const std::vector<std::uint8_t> text(1500, static_cast<std::uint8_t>(fill));
    return *net::build_clipboard_fragments(2, text);
  };
  const net::Fragments first = fragments('a');
  const net::Fragments next = fragments('b');
  ASSERT_EQ(first.size(), 2u);

  EXPECT_FALSE(host.sync.on_fragment(first[1], kOpen));  // its fragment 0 was lost
  // The stray second half of the first peer's text is dropped here, so the next peer's two
  // fragments with the same id make a whole text by themselves; on_fragment is true only for the
  // fragment that completes and applies one.
  host.sync.peer_changed();
  EXPECT_FALSE(host.sync.on_fragment(next[0], kOpen));
  EXPECT_FALSE(host.clipboard.text().has_value());
  EXPECT_TRUE(host.sync.on_fragment(next[1], kOpen));
  EXPECT_EQ(host.clipboard.writes(), std::vector<std::string>{std::string(1500, 'b')});
}

TEST_F(ClipboardSyncTest, RefusedFragmentsAreSilentAndTextPresentAtStartIsNotSent) {
  const std::vector<std::uint8_t> garbage{0, 0, 0, 9, 0, 0, 0, 1, 2, 'x'};  // format 2
  // A fragment marked as format 2 and a two-byte fragment are both refused without writing
  // anything.
  EXPECT_FALSE(viewer.sync.on_fragment(garbage, kOpen));
  EXPECT_FALSE(viewer.sync.on_fragment(std::vector<std::uint8_t>{1, 2}, kOpen));

  FakeClipboard clipboard;
  clipboard.copy("already there");
  // Text present when the sync is built becomes its starting point, so the first poll does not
  // count it as a copy.
  ClipboardSync late(ClipboardSide::host, clipboard, now);
  EXPECT_TRUE(late.poll(now, kOpen).empty());
}

}  // namespace
}  // namespace vx::runtime
