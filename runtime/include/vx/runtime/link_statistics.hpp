#pragma once
// How the viewer's video fares on its path, for a line of its own under the
// statistics line: written by the viewer loop once per statistics window, read by
// the interface. Zero while the host takes no receiver reports.
#include <atomic>
#include <cstdint>

namespace vx::runtime {

struct LinkStatistics {
  std::atomic<bool> active{false};              // the host takes receiver reports
  std::atomic<std::uint32_t> loss_permille{0};  // datagrams missing in the last window
  std::atomic<std::uint64_t> recovered{0};      // gaps closed by resends, this session
  std::atomic<std::uint64_t> repaired{0};       // fragments rebuilt from parity
  std::atomic<std::uint64_t> key_requests{0};
  std::atomic<std::uint32_t> round_trip_ms{0};      // request to resent arrival; 0 unknown
  std::atomic<std::uint32_t> longest_freeze_ms{0};  // between two decoded frames
  std::atomic<std::uint32_t> received_kbps{0};      // what the path carried in the last window
};

}  // namespace vx::runtime
