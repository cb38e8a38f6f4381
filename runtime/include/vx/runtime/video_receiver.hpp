#pragma once
// The viewer's side of video that survives loss, used once the host's Hello says
// it takes receiver reports: several frames reassembled at once (fragments may come
// late, again or out of order), frames handed to the decoder strictly in order, a
// frame whose reference never arrived held back rather than decoded into garbage,
// and the report that tells the host what arrived, what to send again and when a
// key frame is needed.
//
// Memory is bounded: at most kMaxFramesInFlight frames and kMaxBytesInFlight bytes
// of fragments, the oldest dropped first; frames older than kFrameHorizon go.
//
// Ownership and threading: one per viewer session, driven by its thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "vx/net/fragment.hpp"
#include "vx/runtime/session_path.hpp"

namespace vx::runtime {

inline constexpr std::size_t kMaxFramesInFlight = 64;
inline constexpr std::size_t kMaxBytesInFlight = 32u << 20;
inline constexpr std::chrono::milliseconds kFrameHorizon{700};
inline constexpr std::chrono::milliseconds kFeedbackInterval{50};
// A gap is reported at once, but reports come no closer together than this.
inline constexpr std::chrono::milliseconds kFeedbackMinGap{4};
// How many host sequences the arrival record remembers.
inline constexpr std::size_t kArrivalSlots = 4096;

struct VideoReceiveStats {
  std::uint64_t datagrams = 0;  // from the host, every kind
  std::uint64_t gaps = 0;       // sequences seen missing
  std::uint64_t requested = 0;  // of them, asked for again
  std::uint64_t late = 0;       // missing sequences that arrived after all (reordered)
  std::uint64_t recovered = 0;  // missing sequences whose frame completed after all
  std::uint64_t repaired = 0;   // fragments rebuilt from parity
  std::uint64_t key_requests = 0;
  std::uint64_t frames_decoded = 0;
  std::uint64_t frames_dropped = 0;  // given up: too old, or their chain broke
  std::uint64_t reports = 0;
  std::uint64_t report_bytes = 0;
  std::chrono::microseconds longest_freeze{0};          // between two decoded frames
  std::optional<std::chrono::microseconds> turnaround;  // request to resent arrival
};

// A complete frame, ready to decode.
struct ReadyFrame {
  std::uint32_t id = 0;
  bool key = false;
  net::VideoFrame frame;
};

class VideoReceiver {
 public:
  VideoReceiver();

  // Every datagram from the host, whatever its kind, by its sealed sequence.
  void on_datagram(std::uint32_t sequence, PathClock::time_point now);
  // A kind-1 payload. Malformed or useless fragments are dropped.
  void on_video(std::uint32_t sequence, std::span<const std::uint8_t> payload,
                PathClock::time_point now);
  // A kind-10 payload: parity over one frame's fragments.
  void on_repair(std::span<const std::uint8_t> payload, PathClock::time_point now);

  // The next frame in decoding order, if one is complete: the successor of the last
  // decoded frame, or a newer key frame (which makes everything older moot).
  std::optional<ReadyFrame> next_frame(PathClock::time_point now);
  // What became of the frame next_frame returned: a frame the decoder refused
  // breaks the chain until the next key frame.
  void decoded(const ReadyFrame& frame, bool ok, PathClock::time_point now);
  // The same in two halves, for a decoder that answers later: handed lets the next
  // frame in order follow at once; finished tells how the decoder fared. A refused
  // frame breaks the chain unless a newer key frame has been handed since.
  void handed(const ReadyFrame& frame);
  void finished(std::uint32_t id, bool ok, PathClock::time_point now);

  // A Feedback payload when one is due (gaps seen, a key frame wanted, or the
  // interval passed while datagrams arrive).
  std::optional<std::vector<std::uint8_t>> feedback(std::uint32_t features,
                                                    PathClock::time_point now);

  bool wants_key_frame() const { return key_wanted_; }
  const VideoReceiveStats& stats() const { return stats_; }

 private:
  struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t codec = 0;
    std::uint16_t count = 0;
    std::vector<std::vector<std::uint8_t>> slots;
    std::vector<bool> have;
    std::size_t missing = 0;
    std::size_t bytes = 0;
    // Sequence of fragment 0's first sending, from the first fragment seen (an
    // original nearly always), so that a rebuilt fragment's gap can be closed.
    std::optional<std::uint32_t> anchor;
    // From the frame's parity: its length and fragment size, and the shards.
    std::optional<std::uint32_t> frame_bytes;
    std::uint16_t fragment_size = 0;
    struct Parity {
      std::uint16_t first = 0;
      std::uint16_t size = 0;
      std::uint8_t index = 0;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Parity> parity;
    PathClock::time_point first_seen{};
    PathClock::time_point last_fill{};
    std::optional<PathClock::time_point> completed;
    bool key = false;
  };
  struct Arrival {
    bool valid = false;
    std::uint32_t sequence = 0;
    PathClock::time_point at{};
  };
  struct Missing {
    std::uint32_t sequence = 0;
    PathClock::time_point seen{};
    std::optional<PathClock::time_point> requested;
    int asked = 0;
  };

  bool newer_than_last(std::uint32_t id) const;
  Frame* frame_for(std::uint32_t id, std::uint32_t width, std::uint32_t height, std::uint8_t codec,
                   std::uint16_t count, PathClock::time_point now);
  void fill(Frame& frame, std::size_t index, std::span<const std::uint8_t> bytes,
            PathClock::time_point now);
  void complete(Frame& frame, PathClock::time_point now);
  void try_repair(Frame& frame, std::size_t index, PathClock::time_point now);
  PathClock::duration request_grace(PathClock::time_point now) const;
  bool askable(const Missing& missing, PathClock::duration grace, PathClock::time_point now) const;
  void close_gaps(const Frame& frame, PathClock::time_point now);
  void drop(std::map<std::uint32_t, Frame>::iterator it);
  void drop_through(std::uint32_t id);
  void prune(PathClock::time_point now);
  bool stalled(PathClock::time_point now) const;
  PathClock::duration stall_timeout() const;
  std::uint32_t clock_units(PathClock::time_point t) const;

  // Keyed by frame id; ordered by serial distance from the last decoded frame in use.
  std::map<std::uint32_t, Frame> frames_;
  std::size_t bytes_ = 0;
  std::optional<std::uint32_t> last_;
  std::optional<std::uint32_t> last_key_handed_;
  bool need_key_ = true;
  bool key_wanted_ = false;
  std::optional<PathClock::time_point> last_picture_;

  std::vector<Arrival> arrivals_;
  std::optional<std::uint32_t> highest_;
  std::optional<std::uint32_t> report_from_;
  std::vector<Missing> missing_;
  std::optional<PathClock::time_point> parity_seen_;
  bool key_news_ = false;
  std::optional<PathClock::time_point> last_report_;
  PathClock::time_point epoch_;
  VideoReceiveStats stats_;
};

}  // namespace vx::runtime
