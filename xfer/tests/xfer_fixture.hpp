#pragma once
// Two FileTransfer objects joined by an in-memory hop that can lose, repeat and
// reorder file messages, each with a folder of its own on the real disk.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vx/capture/testing/temp_dir.hpp"
#include "vx/core/crc32.hpp"
#include "vx/core/path_text.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::xfer::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using capture::testing::TempDir;

// What the system says of a file that is not there: error 2 on Linux and Windows
// alike, without the full stop Windows puts after it.
inline std::string no_such_file_text() {
  std::string text = std::error_code(2, std::system_category()).message();
  while (!text.empty() &&
         (text.back() == '.' || text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// A symbolic link, or false where this system (or user) may not make one.
inline bool make_symlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}

inline Bytes pattern_bytes(std::size_t size, unsigned seed = 7) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(gen());
  }
  return out;
}

inline void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in a folder, sorted, so a leftover ".part" shows in a failure message.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(vx::utf8_from_path(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What a sender of the base protocol sends for one file: the offer, every chunk
// and the done message.
inline std::vector<net::FileMessage> whole_file(std::uint32_t id, const std::string& name,
                                                const Bytes& content) {
  std::vector<net::FileMessage> out{net::FileOffer{id, content.size(), name}};
  for (std::size_t at = 0; at < content.size(); at += kChunkSize) {
    const std::size_t end = std::min(at + kChunkSize, content.size());
    out.push_back(net::FileChunk{id, at,
                                 Bytes(content.begin() + static_cast<std::ptrdiff_t>(at),
                                       content.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  out.push_back(net::FileDone{id, vx::crc32(content)});
  return out;
}

// What one side said and sent.
struct Recorder {
  std::vector<Bytes> sent;
  std::vector<Bytes> acks;  // kind FileAck
  std::vector<std::string> statuses;

  FileLink link() {
    return FileLink{
        [this](std::span<const std::uint8_t> p) { sent.emplace_back(p.begin(), p.end()); },
        [this](std::string s) { statuses.push_back(std::move(s)); },
        {},
        [this](std::span<const std::uint8_t> p) { acks.emplace_back(p.begin(), p.end()); }};
  }
  std::string last_status() const { return statuses.empty() ? "" : statuses.back(); }
};

// How the hop mistreats the messages of one direction.
struct Faults {
  std::optional<std::uint64_t> drop_chunk_at{};  // offset of a chunk that never arrives
  bool duplicate = false;                        // every message twice
  bool reverse = false;                          // each step's chunks in reverse order
  double loss = 0;                               // share of all messages lost, both ways
  bool shuffle = false;    // each step's messages, acknowledgements too, in random order
  Clock::duration tick{};  // the clock's advance per step
  int latency = 0;         // steps a message spends on the way, both ways
};

class Hop {
 public:
  Hop(Role sender_role, Permissions sender_perms, Role receiver_role, Permissions receiver_perms,
      std::unique_ptr<Disk> sender_disk, std::unique_ptr<Disk> receiver_disk,
      std::unique_ptr<DiskStage> receiver_stage = nullptr)
      : sender_perms_(sender_perms),
        receiver_perms_(receiver_perms),
        sender(sender_role, sender_log.link(), std::move(sender_disk)),
        receiver(receiver_role, receiver_log.link(), std::move(receiver_disk),
                 std::move(receiver_stage)) {}

  // Both sides speak FileAck.
  void acknowledging() {
    sender.peer_acknowledges(true);
    receiver.peer_acknowledges(true);
  }

  // Both sides step, the sender with the request first (and the receiver with its
  // own, if any), each step's messages crossing to the other side, until both are
  // idle. Loss and shuffling apply both ways, the other faults to the sender's
  // messages only. Returns the steps taken.
  int run(std::optional<fs::path> request, const Faults& faults = {}, int max_steps = 100000,
          std::optional<fs::path> back = std::nullopt,
          const std::function<void(int step)>& each_step = {}) {
    std::deque<Recorder> forth_line, back_line;  // what is on the way, oldest first
    for (int step = 0; step < max_steps; ++step) {
      sender.files_out(step == 0 ? request : std::nullopt, sender_perms_, now_);
      receiver.files_out(step == 0 ? back : std::nullopt, receiver_perms_, now_);
      if (each_step) {
        each_step(step);
      }
      Recorder& forth = arrive(forth_line, sender_log, faults.latency);
      Recorder& backward = arrive(back_line, receiver_log, faults.latency);
      deliver(forth, receiver, receiver_perms_, faults);
      deliver(backward, sender, sender_perms_, {.loss = faults.loss, .shuffle = faults.shuffle});
      const auto quiet = [](const std::deque<Recorder>& line) {
        return std::ranges::all_of(
            line, [](const Recorder& r) { return r.sent.empty() && r.acks.empty(); });
      };
      if (!sender.outgoing() && !receiver.outgoing() && sender.queued().empty() &&
          sender_log.sent.empty() && receiver_log.sent.empty() && sender_log.acks.empty() &&
          receiver_log.acks.empty() && quiet(forth_line) && quiet(back_line)) {
        return step + 1;
      }
      now_ += faults.tick;
    }
    ADD_FAILURE() << "the transfer did not settle";
    return max_steps;
  }

  // What arrives this step on a line `latency` steps long: this step's messages
  // join its end, and those sent `latency` steps ago leave it.
  static Recorder& arrive(std::deque<Recorder>& line, Recorder& from, int latency) {
    if (latency == 0) {
      return from;
    }
    while (line.size() > static_cast<std::size_t>(latency)) {
      line.pop_front();  // delivered the step before
    }
    line.push_back({std::exchange(from.sent, {}), std::exchange(from.acks, {}), {}});
    return line.size() > static_cast<std::size_t>(latency) ? line.front() : empty_;
  }

  void deliver(Recorder& from, FileTransfer& to, Permissions perms, const Faults& faults) {
    std::vector<Bytes> acks = std::move(from.acks);
    from.acks.clear();
    for (const auto& payload : acks) {
      if (!lost(faults)) {
        to.on_file_ack(payload, now_);
      }
    }
    std::vector<Bytes> batch = std::move(from.sent);
    from.sent.clear();
    if (faults.shuffle) {
      std::shuffle(batch.begin(), batch.end(), random_);
    }
    if (faults.reverse) {
      // Offers and done messages keep their places; a chunk overtaking its offer
      // is lost by design and would only test that.
      std::vector<std::size_t> chunks;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].empty() && batch[i][0] == 2) {
          chunks.push_back(i);
        }
      }
      for (std::size_t a = 0, b = chunks.size(); a + 1 < b; ++a, --b) {
        std::swap(batch[chunks[a]], batch[chunks[b - 1]]);
      }
    }
    for (const auto& payload : batch) {
      if ((faults.drop_chunk_at && is_chunk_at(payload, *faults.drop_chunk_at)) || lost(faults)) {
        continue;
      }
      for (int copy = 0; copy < (faults.duplicate ? 2 : 1); ++copy) {
        to.on_file_payload(payload, perms, now_);
      }
    }
  }

  bool lost(const Faults& faults) {
    return faults.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < faults.loss;
  }

  static bool is_chunk_at(const Bytes& payload, std::uint64_t offset) {
    auto message = net::parse_file_message(payload);
    const auto* chunk = message ? std::get_if<net::FileChunk>(&*message) : nullptr;
    return chunk != nullptr && chunk->offset == offset;
  }

  inline static Recorder empty_;
  Permissions sender_perms_;
  Permissions receiver_perms_;
  Clock::time_point now_ = Clock::now();
  std::mt19937 random_{11};
  Recorder sender_log;
  Recorder receiver_log;
  FileTransfer sender;
  FileTransfer receiver;
};

}  // namespace vx::xfer::testing
