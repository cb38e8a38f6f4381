#pragma once
// The viewer's decoder on a thread of its own, so that receiving, receiver reports
// and input never wait while a picture decodes.
//
// Frames go in strictly in decoding order. Nothing waits in line for long: a key
// frame makes every frame queued before it moot (they are dropped unseen), and a
// queue that still grows past kMaxQueuedFrames is given up as broken, so the
// picture on screen is never more than a few frames behind. After a frame the
// decoder refused, frames up to the next key frame are refused without decoding;
// each outcome is reported back so that the receiver can ask for a key frame.
//
// Pictures are decoded into a few reused buffers: a buffer goes back into use
// once nobody else holds it (the hand-over slot and the view let go of it).
//
// Threading: push, take_outcomes and the destructor belong to the viewer session
// thread; decode and publish are called on the decoder's own thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vx/codec/video_decoder.hpp"
#include "vx/core/error.hpp"
#include "vx/net/fragment.hpp"

namespace vx::runtime {

// About a quarter of a second at 60 frames a second: a decoder that falls this far
// behind is not catching up, while a busy machine's scheduling hiccup (which costs
// a few frames) does not cost a key frame.
inline constexpr std::size_t kMaxQueuedFrames = 16;
inline constexpr std::size_t kPicturePool = 4;

struct DecodeJob {
  std::uint32_t id = 0;
  bool key = false;
  net::VideoFrame frame;
};

struct DecodeOutcome {
  std::uint32_t id = 0;
  bool ok = false;
};

// Decodes into the given picture; false when there is nothing to show yet.
using DecodeFunction = std::function<Result<bool>(const net::VideoFrame&, codec::DecodedFrame&)>;
// Hands a decoded picture on (to the view).
using PicturePublish = std::function<void(std::shared_ptr<const codec::DecodedFrame>)>;

class PictureDecoder {
 public:
  PictureDecoder(DecodeFunction decode, PicturePublish publish);
  ~PictureDecoder();
  PictureDecoder(const PictureDecoder&) = delete;
  PictureDecoder& operator=(const PictureDecoder&) = delete;

  void push(DecodeJob job);
  // What became of the frames decoded (or refused) since the last call, in order.
  std::vector<DecodeOutcome> take_outcomes();

 private:
  void run(std::stop_token stop);
  std::shared_ptr<codec::DecodedFrame> free_picture();

  DecodeFunction decode_;
  PicturePublish publish_;
  std::mutex mutex_;  // guards queue_, outcomes_
  std::condition_variable_any wake_;
  std::deque<DecodeJob> queue_;
  std::vector<DecodeOutcome> outcomes_;
  // The decoder thread's own.
  std::vector<std::shared_ptr<codec::DecodedFrame>> pool_;
  bool broken_ = false;
  std::jthread thread_;  // last: joined before the rest goes
};

}  // namespace vx::runtime
