// The viewer's decoding thread: what it decodes, drops and refuses, how pictures
// reach the view, and the receiver's side of a decoder that answers later.
#include "vx/runtime/picture_decoder.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "vx/runtime/shared_state.hpp"
#include "vx/runtime/video_receiver.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;

// A stand-in decoder: frame n decodes to a 2x1 picture whose first byte is n, and
// the frames listed as refused fail. It can be held at its next frame.
class ScriptedDecoder {
 public:
  explicit ScriptedDecoder(std::set<std::uint32_t> refused = {}) : refused_(std::move(refused)) {}

  DecodeFunction function() {
    return [this](const net::VideoFrame& f, codec::DecodedFrame& out) -> Result<bool> {
      const std::uint32_t id = f.data.at(0);
      {
        std::unique_lock lock(mutex_);
        seen_.push_back(id);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
      }
      if (refused_.contains(id)) {
        return fail("refused");
      }
      out.width = 2;
      out.height = 1;
      out.rgba.resize(8);
      out.rgba[0] = static_cast<std::uint8_t>(id);
      return true;
    };
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until the decoder has begun `count` frames.
  bool began(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 2s, [&] { return seen_.size() >= count; });
  }
  std::vector<std::uint32_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::set<std::uint32_t> refused_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::uint32_t> seen_;
};

DecodeJob job(std::uint32_t id, bool key) {
  return {id, key, net::VideoFrame{2, 1, 1, {static_cast<std::uint8_t>(id)}}};
}

// Collects outcomes until `id`'s has come (or two seconds passed).
std::vector<DecodeOutcome> outcomes_through(PictureDecoder& decoder, std::uint32_t id) {
  std::vector<DecodeOutcome> all;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    for (const DecodeOutcome& o : decoder.take_outcomes()) {
      all.push_back(o);
    }
    if (!all.empty() && all.back().id == id) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return all;
}

std::vector<std::uint32_t> ids(const std::vector<DecodeOutcome>& outcomes, bool ok) {
  std::vector<std::uint32_t> out;
  for (const DecodeOutcome& o : outcomes) {
    if (o.ok == ok) out.push_back(o.id);
  }
  return out;
}

TEST(PictureDecoder, AKeyFrameMakesQueuedFramesMootAndOnlyTheNewestPictureWaits) {
  auto state = make_shared_state();
  ScriptedDecoder scripted;
  PictureDecoder decoder(scripted.function(),
                         [state](auto picture) { show_picture(*state, std::move(picture)); });
  scripted.hold();
  decoder.push(job(1, true));
  ASSERT_TRUE(scripted.began(1));
  for (std::uint32_t id : {2, 3}) decoder.push(job(id, false));
  decoder.push(job(4, true));
  decoder.push(job(5, false));
  scripted.release();

  const auto outcomes = outcomes_through(decoder, 5);
  EXPECT_EQ(scripted.seen(), (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_EQ(ids(outcomes, true), (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_TRUE(ids(outcomes, false).empty()) << "superseded frames are no refusals";
  // The hand-over holds one picture, the newest: nothing queues behind it.
  EXPECT_EQ(state->picture_serial.load(), 3u);
  ASSERT_TRUE(state->latest_picture.load());
  EXPECT_EQ(state->latest_picture.load()->rgba[0], 5);
}

TEST(PictureDecoder, ARefusedFrameRefusesItsFollowersUntilAKeyFrame) {
  ScriptedDecoder scripted({2});
  std::vector<std::uint8_t> shown;
  std::mutex shown_mutex;
  PictureDecoder decoder(scripted.function(), [&](auto picture) {
    std::lock_guard lock(shown_mutex);
    shown.push_back(picture->rgba[0]);
  });
  std::vector<DecodeOutcome> outcomes;
  for (std::uint32_t id = 1; id <= 6; ++id) {
    decoder.push(job(id, id == 1 || id == 5));
    for (const auto& o : outcomes_through(decoder, id)) outcomes.push_back(o);
  }
  EXPECT_EQ(ids(outcomes, true), (std::vector<std::uint32_t>{1, 5, 6}));
  EXPECT_EQ(ids(outcomes, false), (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(scripted.seen(), (std::vector<std::uint32_t>{1, 2, 5, 6}))
      << "frames after a refusal are not decoded into garbage";
  std::lock_guard lock(shown_mutex);
  EXPECT_EQ(shown, (std::vector<std::uint8_t>{1, 5, 6}));
}

TEST(PictureDecoder, AQueueThatOutgrowsTheDecoderIsGivenUp) {
  ScriptedDecoder scripted;
  PictureDecoder decoder(scripted.function(), [](auto) {});
  scripted.hold();
  decoder.push(job(1, true));
  ASSERT_TRUE(scripted.began(1));
  const std::uint32_t last = 2 + kMaxQueuedFrames + 3;
  for (std::uint32_t id = 2; id <= last; ++id) decoder.push(job(id, false));
  decoder.push(job(last + 1, true));
  scripted.release();
  const auto outcomes = outcomes_through(decoder, last + 1);
  EXPECT_EQ(scripted.seen(), (std::vector<std::uint32_t>{1, last + 1}))
      << "none of the late frames is decoded";
  EXPECT_EQ(ids(outcomes, true), (std::vector<std::uint32_t>{1, last + 1}));
  // The frames that overflowed the queue are refused (the receiver then asks for a
  // key frame); those after them are made moot by the key frame.
  EXPECT_EQ(ids(outcomes, false).size(), kMaxQueuedFrames + 1);
}

TEST(PictureDecoder, PicturesComeFromAFewReusedBuffers) {
  ScriptedDecoder scripted;
  // Like the view: it keeps the newest picture and the one before.
  std::shared_ptr<const codec::DecodedFrame> newest;
  std::shared_ptr<const codec::DecodedFrame> before;
  std::set<const void*> buffers;
  std::mutex mutex;
  PictureDecoder decoder(scripted.function(), [&](auto picture) {
    std::lock_guard lock(mutex);
    buffers.insert(picture->rgba.data());
    before = std::exchange(newest, std::move(picture));
  });
  for (std::uint32_t id = 1; id <= 40; ++id) {
    decoder.push(job(id, id == 1));
    (void)outcomes_through(decoder, id);
  }
  std::lock_guard lock(mutex);
  EXPECT_LE(buffers.size(), kPicturePool);
  EXPECT_EQ(newest->rgba[0], 40);
}

// The receiver hands frames on before they are decoded; a refusal that comes back
// later breaks the chain, unless a newer key frame was already handed.
TEST(PictureDecoder, ReceiverFollowsADecoderThatAnswersLater) {
  VideoReceiver rx;
  const auto now = PathClock::now();
  std::uint32_t sequence = 100;
  auto send = [&](std::uint32_t id, bool key) {
    std::vector<std::uint8_t> data(600, 0xAA);
    const std::uint8_t nal = key ? 0x65 : 0x41;  // H.264 IDR or non-IDR slice
    std::copy_n(std::array<std::uint8_t, 5>{0, 0, 0, 1, nal}.begin(), 5, data.begin());
    for (const auto& fragment : net::build_video_fragments(64, 48, id, 1, data)) {
      rx.on_datagram(sequence, now);
      rx.on_video(sequence++, fragment, now);
    }
  };
  auto hand = [&]() -> std::optional<std::uint32_t> {
    auto frame = rx.next_frame(now);
    if (!frame) return std::nullopt;
    rx.handed(*frame);
    return frame->id;
  };

  send(1, true);
  send(2, false);
  send(3, false);
  EXPECT_EQ(hand(), 1u);
  EXPECT_EQ(hand(), 2u) << "the successor follows before its reference is decoded";
  EXPECT_EQ(hand(), 3u);
  rx.finished(1, true, now);
  rx.finished(2, false, now);
  send(4, false);
  EXPECT_EQ(hand(), std::nullopt) << "after a refusal only a key frame goes on";
  send(5, true);
  EXPECT_EQ(hand(), 5u);
  send(6, false);
  EXPECT_EQ(hand(), 6u);
  rx.finished(3, false, now);  // an answer about a frame the key frame already replaced
  send(7, false);
  EXPECT_EQ(hand(), 7u);
  // The two refusals, and frame 4, which the key frame made moot.
  EXPECT_EQ(rx.stats().frames_dropped, 3u);
}

}  // namespace
}  // namespace vx::runtime
