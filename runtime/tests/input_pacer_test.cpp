/*
 * Tests an InputPacer that wraps a RecordingInjector and limits, under an InputBudget, what each
 * pass injects. Paced feeds a pass's events through inject_input, closes it with end_pass and
 * reads back everything recorded so far. Word strings from input_words stand for the events. Table
 * cases check which pointer events and presses are dropped and which releases still get through. A
 * seeded random flood checks the per-pass bound and the held keys over 200 passes.
 */
#include "input_pacer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "input_words.hpp"
#include "vx/capture/testing/fake_input.hpp"

namespace vx::runtime {
namespace {

using capture::testing::InputRecording;
using capture::testing::RecordingInjector;
using testing::events;
using testing::Held;
using testing::replay;

// The recording is declared before the pacer so that it is already built when the pacer's injector
// is given a share of it.
struct Paced {
  std::shared_ptr<InputRecording> recording = std::make_shared<InputRecording>();
  InputPacer pacer;

  explicit Paced(InputBudget budget)
      : pacer(std::make_unique<RecordingInjector>(recording), budget) {}

  // Each event must be accepted, against a fixed 640 by 360 region. end_pass closes the pass, so
  // in the last case below "w w w" twice yields four w: two from each pass's pointer share of 2.
  void pass(const std::vector<InputEvent>& sent) {
    for (const auto& e : sent) {
      ASSERT_TRUE(pacer.inject_input(e.kind, e.x, e.y, e.code, {0, 0, 640, 360}));
    }
    pacer.end_pass();
  }

  // Returns everything injected since the start, not just the last pass; the region is left out so
  // that events compare by position, code and kind only.
  std::vector<InputEvent> injected() const {
    std::vector<InputEvent> out;
    for (const auto& e : recording->events()) {
      out.push_back({e.x, e.y, e.code, e.kind});
    }
    return out;
  }
};

TEST(InputPacer, PassesDropPointerEventsThenPressesButNeverTheReleaseOfAHeldKey) {
  struct Case {
    const char* name;
    std::vector<const char*> passes;
    const char* injected;
  };
  // Four events a pass, two of them moves or wheel steps, two keys down at once.
  const InputBudget small{4, 2, 2};
  // Each case's passes run in order on a fresh pacer, and the expected string lists everything
  // injected across all of them.
  const Case cases[] = {
      {"a wheel flood stops at the pointer share; keys still pass",
       {"w w w w w +k65 -k65"},
       "w w +k65 -k65"},
      {"the budget stops presses, not the releases of held keys",
       {"+k1 -k9 -k8 -k7 +k2 -k1"},
       "+k1 -k9 -k8 -k7 -k1"},
      {"once the budget is spent, a release whose press was dropped goes too",
       {"m m +k1 +k2 +k3 -k3"},
       "m m +k1 +k2"},
      {"keys held from an earlier pass are let go in a flood",
       {"+k1 +b2", "w w -k7 -k8 w w +k5 -k1 m -b2"},
       "+k1 +b2 w w -k7 -k8 -k1 -b2"},
      {"past the held limit the longest held key loses its sure release",
       {"+k1 +k2 +k3", "w w w w w -k2 -k3 +k4 -k1"},
       "+k1 +k2 +k3 w w -k2 -k3"},
      {"the last dropped move is replayed when the pass ends",
       {"m1 m2 m3 m4 +k1", "m5 m6 m7 +b1 -b1"},
       "m1 m2 +k1 m4 m5 m6 +b1 -b1"},
      {"every pass starts with the whole budget", {"w w w", "w w w"}, "w w w w"},
  };
  for (const auto& c : cases) {
    Paced paced(small);
    for (const char* pass : c.passes) {
      paced.pass(events(pass));
    }
    EXPECT_EQ(paced.injected(), events(c.injected)) << c.name;
  }
}

// release_all makes one release call on the injector and empties the held set, so k3 and k4 fit
// under the held limit of 2 again. Kind 9 is accepted ten times without being injected.
TEST(InputPacer, ReleaseAllForgetsWhatWasHeldAndIgnoredKindsCostNothing) {
  Paced paced({4, 2, 2});
  paced.pass(events("+k1 +k2"));
  paced.pacer.release_all();
  EXPECT_EQ(paced.recording->releases(), 1);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(paced.pacer.inject_input(9, 0, 0, 0, {}));
  }
  paced.pass(events("+k3 +k4 w"));
  EXPECT_EQ(paced.injected(), events("+k1 +k2 +k3 +k4"));
  paced.pass(events("-k1 -k2"));  // no longer held: released like any other event
  EXPECT_EQ(paced.injected(), events("+k1 +k2 +k3 +k4 -k1 -k2"));
}

// A hostile mix over many passes at the real budget: no pass injects more than its
// budget, its held keys' releases and one replayed move, and nothing stays held that
// the viewer let go of.
TEST(InputPacer, GeneratedFloodsStayWithinTheBudgetAndLeaveNothingHeld) {
  // The default budget, as the session uses it.
  const InputBudget budget;
  const auto words = events("m w w w +k1 -k1 +k2 -k2 +k3 -k3 +b1 -b1 +b2 -b2 +b0 -b7");
  // A fixed seed keeps the flood the same on every run.
  std::mt19937 random(9);
  Paced paced(budget);
  Held wanted;
  Held got;
  std::size_t seen = 0;
  for (int pass = 0; pass < 200; ++pass) {
    std::vector<InputEvent> burst;
    const int length = std::uniform_int_distribution<int>(0, 600)(random);
    for (int i = 0; i < length; ++i) {
      burst.push_back(
          words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random)]);
    }
    // Keys 100 and up: a chord of many keys, let go of at the end of the burst.
    const int chord = std::uniform_int_distribution<int>(0, 20)(random);
    for (const auto kind : {InputKind::KeyDown, InputKind::KeyUp}) {
      for (int i = 0; i < chord; ++i) {
        burst.push_back(
            {0, 0, static_cast<std::uint16_t>(100 + i), static_cast<std::uint8_t>(kind)});
      }
    }
    paced.pass(burst);
    const auto injected = paced.injected();
    // Only this pass's events: those recorded after the count seen at the end of the previous
    // pass.
    const std::vector<InputEvent> fresh(injected.begin() + static_cast<std::ptrdiff_t>(seen),
                                        injected.end());
    seen = injected.size();
    // A pass may exceed per_pass only by releases of held keys and by the one replayed move.
    EXPECT_LE(fresh.size(), budget.per_pass + budget.held + 1) << pass;
    // replay tracks which keys are down; every key the pacer leaves held must still be held by the
    // viewer.
    wanted = replay(wanted, burst);
    got = replay(got, fresh);
    for (const auto& held : got) {
      ASSERT_TRUE(wanted.contains(held)) << "pass " << pass << ": key " << held.second;
    }
  }
  // Shows that the floods went beyond the budget, so the bound above was actually tested.
  EXPECT_GT(paced.pacer.dropped(), 0u);
}

}  // namespace
}  // namespace vx::runtime
