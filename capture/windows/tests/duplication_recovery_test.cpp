// Getting desktop duplication back after a desktop switch or mode change: which
// results mean what, and the re-open's order and pace. Wine cannot take a
// duplication away, so a stand-in session takes the duplication's place.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "duplication_recovery.hpp"
#include "win32.hpp"

namespace vx::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DuplicationRecovery, AcquireResults) {
  struct Case {
    long hr;
    AcquireStep step;
  };
  const Case cases[] = {
      {S_OK, AcquireStep::frame},
      {DXGI_ERROR_WAIT_TIMEOUT, AcquireStep::none},
      {DXGI_ERROR_ACCESS_LOST, AcquireStep::reopen},
      {DXGI_ERROR_DEVICE_REMOVED, AcquireStep::reopen},
      {DXGI_ERROR_DEVICE_RESET, AcquireStep::reopen},
      {DXGI_ERROR_INVALID_CALL, AcquireStep::fail},  // a frame still held: our fault
      {E_INVALIDARG, AcquireStep::fail},
      {E_FAIL, AcquireStep::fail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acquire_step(c.hr), c.step) << win::hresult_text(c.hr);
  }
}

TEST(DuplicationRecovery, WhichFailedReopensAreRetried) {
  struct Case {
    const char* label;
    std::vector<long> adapters;
    bool retry;
  };
  const Case cases[] = {
      {"secure desktop", {E_ACCESSDENIED}, true},
      {"mode duplication cannot serve", {DXGI_ERROR_UNSUPPORTED}, true},
      {"session disconnected", {DXGI_ERROR_SESSION_DISCONNECTED}, true},
      {"full-screen program", {DXGI_ERROR_NOT_CURRENTLY_AVAILABLE}, true},
      {"mode change under way", {DXGI_ERROR_MODE_CHANGE_IN_PROGRESS}, true},
      {"lost again", {DXGI_ERROR_ACCESS_LOST}, true},
      {"driver reset", {DXGI_ERROR_DEVICE_REMOVED}, true},
      {"output gone from every adapter", {DXGI_ERROR_NOT_FOUND, DXGI_ERROR_NOT_FOUND}, true},
      {"no adapter", {}, true},
      {"second adapter refuses", {DXGI_ERROR_NOT_FOUND, E_ACCESSDENIED}, true},
      {"not implemented", {E_NOTIMPL}, false},
      {"bad argument", {E_INVALIDARG}, false},
      {"no IDXGIOutput1", {E_NOINTERFACE}, false},
      {"the adapter with the output decides", {E_INVALIDARG, DXGI_ERROR_NOT_FOUND}, false},
      {"the first adapter with the output decides", {E_NOTIMPL, E_ACCESSDENIED}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reopen_worth_retrying(c.adapters), c.retry) << c.label;
  }
}

// Counts the sessions alive, as the system counts duplications of an output.
struct FakeSession {
  explicit FakeSession(int& live) : live(&live) { ++live; }
  FakeSession(FakeSession&& other) noexcept : live(std::exchange(other.live, nullptr)) {}
  FakeSession& operator=(FakeSession&&) = delete;
  ~FakeSession() {
    if (live != nullptr) {
      --*live;
    }
  }
  int* live;
};

// An opener that answers from a script and notes, per attempt, how many sessions
// were alive when it was asked.
struct ScriptedOpener {
  enum class Answer { open, retry, fatal };
  std::deque<Answer> script;
  std::vector<int> alive_at_attempt;
  int live = 0;

  Reopener<FakeSession>::Open open() {
    return [this]() -> std::expected<FakeSession, OpenFailure> {
      alive_at_attempt.push_back(live);
      const Answer answer = script.empty() ? Answer::open : script.front();
      if (!script.empty()) {
        script.pop_front();
      }
      switch (answer) {
        case Answer::open:
          return FakeSession(live);
        case Answer::retry:
          return std::unexpected(
              OpenFailure{{DesktopError::Kind::DirectX, "secure desktop"}, true});
        case Answer::fatal:
          break;
      }
      return std::unexpected(OpenFailure{{DesktopError::Kind::DirectX, "no duplication"}, false});
    };
  }
};

TEST(DuplicationRecovery, LostSessionIsReleasedBeforeTheNextOpens) {
  ScriptedOpener opener;
  Reopener<FakeSession> reopener(FakeSession(opener.live), opener.open(), 250ms);
  const auto t0 = Clock::now();
  ASSERT_NE(*reopener.session(t0), nullptr);
  EXPECT_TRUE(opener.alive_at_attempt.empty());  // the open session is kept

  reopener.lose();
  EXPECT_EQ(opener.live, 0);
  auto again = reopener.session(t0 + 1ms);  // at once after a loss
  ASSERT_TRUE(again);
  ASSERT_NE(*again, nullptr);
  EXPECT_EQ(opener.alive_at_attempt, std::vector<int>{0});
  EXPECT_EQ(opener.live, 1);
}

TEST(DuplicationRecovery, RefusedReopenGivesNoFrameAndRetriesAtItsPace) {
  using Answer = ScriptedOpener::Answer;
  ScriptedOpener opener;
  opener.script = {Answer::retry, Answer::retry, Answer::open};
  Reopener<FakeSession> reopener(FakeSession(opener.live), opener.open(), 250ms);
  const auto t0 = Clock::now();
  reopener.lose();
  struct Step {
    std::chrono::milliseconds at;
    bool session;
    std::size_t attempts;
  };
  const Step steps[] = {
      {0ms, false, 1},                       // tried at once, refused: no frame, no error
      {100ms, false, 1},                     // within the pace: not tried
      {249ms, false, 1}, {250ms, false, 2},  // tried again, refused again
      {400ms, false, 2}, {500ms, true, 3},   // the desktop is back
      {501ms, true, 3},
  };
  for (const auto& step : steps) {
    auto got = reopener.session(t0 + step.at);
    ASSERT_TRUE(got) << step.at.count() << " ms: " << got.error().text;
    EXPECT_EQ(*got != nullptr, step.session) << step.at.count() << " ms";
    EXPECT_EQ(opener.alive_at_attempt.size(), step.attempts) << step.at.count() << " ms";
  }
}

TEST(DuplicationRecovery, SessionTakenAwayAgainAtOnceWaitsForThePace) {
  ScriptedOpener opener;
  Reopener<FakeSession> reopener(FakeSession(opener.live), opener.open(), 250ms);
  const auto t0 = Clock::now();
  reopener.lose();
  ASSERT_NE(*reopener.session(t0), nullptr);
  reopener.lose();  // e.g. the desktop switches while the new duplication starts
  EXPECT_EQ(*reopener.session(t0 + 10ms), nullptr);
  EXPECT_EQ(opener.alive_at_attempt.size(), 1u);
  EXPECT_NE(*reopener.session(t0 + 250ms), nullptr);
  EXPECT_EQ(opener.alive_at_attempt.size(), 2u);
}

TEST(DuplicationRecovery, ReopenThatCannotSucceedEndsCapture) {
  using Answer = ScriptedOpener::Answer;
  ScriptedOpener opener;
  opener.script = {Answer::retry, Answer::fatal};
  Reopener<FakeSession> reopener(FakeSession(opener.live), opener.open(), 250ms);
  const auto t0 = Clock::now();
  reopener.lose();
  EXPECT_EQ(*reopener.session(t0), nullptr);
  auto ended = reopener.session(t0 + 250ms);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(), "directx: no duplication");
}

}  // namespace
}  // namespace vx::capture
