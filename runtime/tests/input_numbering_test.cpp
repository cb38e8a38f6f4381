// Numbered input between the viewer's numbering and the host's order, through
// delivery patterns that lose, repeat and reorder datagrams.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "input_numbering.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using net::InputEvent;
using net::InputKind;

InputEvent ev(InputKind kind, std::uint16_t code, std::int32_t x = 0, std::int32_t y = 0) {
  return {.x = x, .y = y, .code = code, .kind = static_cast<std::uint8_t>(kind)};
}

struct Timed {
  int at_ms;
  InputEvent event;
};

// A click, a drag, fast typing (press and release in the same millisecond), a wheel
// step and a key held across a pause.
const std::vector<Timed> kScript = {
    {0, ev(InputKind::Move, 0, 10, 10)},      {1, ev(InputKind::ButtonDown, 1, 10, 10)},
    {2, ev(InputKind::ButtonUp, 1, 10, 10)},  {40, ev(InputKind::ButtonDown, 1, 20, 20)},
    {45, ev(InputKind::Move, 0, 30, 30)},     {50, ev(InputKind::Move, 0, 40, 40)},
    {60, ev(InputKind::ButtonUp, 1, 40, 40)}, {300, ev(InputKind::KeyDown, 0x41)},
    {300, ev(InputKind::KeyUp, 0x41)},        {300, ev(InputKind::KeyDown, 0x42)},
    {301, ev(InputKind::KeyUp, 0x42)},        {302, ev(InputKind::KeyDown, 0x43)},
    {302, ev(InputKind::KeyUp, 0x43)},        {400, ev(InputKind::Wheel, 120, 5, 5)},
    {500, ev(InputKind::KeyDown, 0x10)},      {900, ev(InputKind::KeyUp, 0x10)},
};

std::vector<InputEvent> numbered_only(const std::vector<InputEvent>& events) {
  std::vector<InputEvent> out;
  std::ranges::copy_if(events, std::back_inserter(out),
                       [](const InputEvent& e) { return net::numbered_kind(e.kind); });
  return out;
}

// Every datagram the viewer sends for the script, in order, a pass each millisecond.
std::vector<std::vector<std::uint8_t>> sent_for_script() {
  InputNumbering numbering;
  std::vector<std::vector<std::uint8_t>> sent;
  const PathClock::time_point t0{};
  std::size_t next = 0;
  for (int ms = 0; ms <= 1200; ++ms) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    while (next < kScript.size() && kScript[next].at_ms <= ms) {
      sent.push_back(numbering.payload(kScript[next++].event, now));
    }
    if (auto again = numbering.repeat(now)) sent.push_back(std::move(*again));
  }
  return sent;
}

std::vector<InputEvent> replay(const std::vector<std::vector<std::uint8_t>>& delivered,
                               bool numbered = true) {
  InputOrder order;
  std::vector<InputEvent> out;
  for (const auto& payload : delivered) {
    for (const auto& event : order.take(payload, numbered)) out.push_back(event);
  }
  return out;
}

// Whatever one lost datagram or a burst of them takes, every press, release and
// wheel step is replayed exactly once and in the order it was made.
TEST(InputNumbering, EveryPressAndReleaseArrivesOnceAndInOrderThroughLoss) {
  struct Case {
    const char* what;
    std::function<bool(std::size_t)> lost;
  };
  const Case cases[] = {
      {"nothing lost", [](std::size_t) { return false; }},
      {"every other datagram", [](std::size_t i) { return i % 2 == 1; }},
      {"three of every four", [](std::size_t i) { return i % 4 != 3; }},
      {"a burst over the click, the drag and the typing",
       [](std::size_t i) { return i >= 1 && i < 14; }},
      {"every datagram that first carries a release",
       [](std::size_t i) { return i == 2 || i == 6 || i == 8 || i == 10 || i == 12; }},
  };
  const auto sent = sent_for_script();
  std::vector<InputEvent> made;
  for (const auto& t : kScript) made.push_back(t.event);
  for (const auto& c : cases) {
    std::vector<std::vector<std::uint8_t>> delivered;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (!c.lost(i)) delivered.push_back(sent[i]);
    }
    const auto replayed = replay(delivered);
    EXPECT_EQ(numbered_only(replayed), numbered_only(made)) << c.what;
    if (std::string_view(c.what) == "nothing lost") {
      EXPECT_EQ(replayed, made);
    }
  }
}

// A datagram that overtakes an earlier one never brings an older press or release
// back after a newer one, and nothing is replayed twice.
TEST(InputNumbering, OvertakingDatagramsNeverReplayOutOfOrder) {
  auto sent = sent_for_script();
  for (std::size_t i = 0; i + 1 < sent.size(); i += 2) std::swap(sent[i], sent[i + 1]);
  const auto replayed = numbered_only(replay(sent));
  const auto made = [] {
    std::vector<InputEvent> m;
    for (const auto& t : kScript) m.push_back(t.event);
    return numbered_only(m);
  }();
  // The replayed presses and releases are the made ones, in order, with none twice.
  std::size_t at = 0;
  for (const auto& event : replayed) {
    while (at < made.size() && !(made[at] == event)) ++at;
    ASSERT_LT(at, made.size()) << "replayed out of order or twice";
    ++at;
  }
  EXPECT_GE(replayed.size(), made.size() - 1);
}

TEST(InputNumbering, RepeatsFollowOnlyTheNewestNumberedEvent) {
  InputNumbering numbering;
  const PathClock::time_point t0{};
  (void)numbering.payload(ev(InputKind::Move, 0), t0);
  EXPECT_FALSE(numbering.repeat(t0 + 500ms)) << "moves are not repeated";
  (void)numbering.payload(ev(InputKind::KeyDown, 0x41), t0 + 1s);
  std::vector<int> repeats_at;
  for (int ms = 0; ms <= 400; ++ms) {
    if (numbering.repeat(t0 + 1s + std::chrono::milliseconds(ms))) repeats_at.push_back(ms);
  }
  EXPECT_EQ(repeats_at, (std::vector<int>{15, 50, 150}));
  // A loop held up past every repeat sends one, not three.
  (void)numbering.payload(ev(InputKind::KeyUp, 0x41), t0 + 2s);
  EXPECT_TRUE(numbering.repeat(t0 + 3s));
  EXPECT_FALSE(numbering.repeat(t0 + 4s));
}

TEST(InputOrder, PayloadsOfAPeerThatDoesNotNumberAndHostileListsAreSafe) {
  const auto key = ev(InputKind::KeyDown, 0x41);
  const auto plain = net::encode_input(key);
  InputNumbering numbering;
  const auto numbered = numbering.payload(key, PathClock::time_point{});

  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    bool session_numbers;
    std::vector<InputEvent> want;
  };
  auto huge_serial =
      net::encode_numbered_input({.event = key, .serial = 0xFFFFFFFF, .listed = {key}});
  const Case cases[] = {
      {"plain event", {plain.begin(), plain.end()}, false, {key}},
      {"a numbered payload read by a host that does not number: its own event only",
       numbered,
       false,
       {key}},
      {"plain event in a numbered session, sent before the viewer heard the host",
       {plain.begin(), plain.end()},
       true,
       {key}},
      {"the list cut short", {numbered.begin(), numbered.end() - 1}, true, {}},
      {"a list longer than its serial",
       net::encode_numbered_input({.event = key, .serial = 1, .listed = {key, key}}),
       true,
       {}},
      {"the highest serial", huge_serial, true, {key}},
  };
  for (const auto& c : cases) {
    InputOrder order;
    EXPECT_EQ(order.take(c.payload, c.session_numbers), c.want) << c.what;
  }
  // After the highest serial nothing numbered wraps round to be replayed again.
  InputOrder order;
  (void)order.take(huge_serial, true);
  EXPECT_TRUE(order.take(huge_serial, true).empty());
  order.reset();
  EXPECT_EQ(order.take(numbered, true), std::vector<InputEvent>{key}) << "a new session";
}

}  // namespace
}  // namespace vx::runtime
