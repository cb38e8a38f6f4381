// velantrix-bench xfer: what one file transfer costs on this machine, first without
// the session loops (then between them, bench_xfer_loops.cpp): the sender's pump steps (read, CRC,
// chunk messages), the receiver's chunk writes and its final check (flush, read back, CRC, rename),
// between two FileTransfer objects joined in memory.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench.hpp"
#include "vx/core/random.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::bench {

// bench_xfer_loops.cpp; rate_mbit 0: no limit
int xfer_between_loops(std::size_t megabytes, double loss_percent, double rate_mbit, bool one_way);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Sums user and system time for the whole process, covering every thread rather than only the
// calling one.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes the file in 1 MiB blocks of fresh random bytes, with a shorter last block. For example,
// 50,000,000 bytes is 47 full blocks (49,283,072 bytes) and 716,928 bytes more.
fs::path write_random_file(const fs::path& dir, std::size_t bytes) {
  const fs::path path = dir / "payload.bin";
  std::ofstream out(path, std::ios::binary);
  Bytes block(1 << 20);
  for (std::size_t left = bytes; left > 0;) {
    const std::size_t n = std::min(left, block.size());
    vx::random_bytes(std::span(block.data(), n));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

int run(std::span<const std::string_view> args) {
  std::size_t megabytes = 50;
  double loss_percent = 0;
  double rate_mbit = 0;
  bool one_way = false;
  // Options are read in name/value pairs.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--one-way") {
      one_way = true;
      // --one-way has no value. Stepping back one lets the next += 2 land on the following option.
      --i;  // a flag without a value
    } else if (has_value && args[i] == "--mb") {
      // from_chars leaves megabytes at 50 when the value is not a number. strtod below gives 0
      // instead.
      std::from_chars(args[i + 1].data(), args[i + 1].data() + args[i + 1].size(), megabytes);
    } else if (has_value && args[i] == "--loss") {
      loss_percent = std::strtod(std::string(args[i + 1]).c_str(), nullptr);
    } else if (has_value && args[i] == "--rate") {
      rate_mbit = std::strtod(std::string(args[i + 1]).c_str(), nullptr);
    } else {
      fmt::print(
          stderr,
          "usage: velantrix-bench xfer [--mb N] [--loss PERCENT] [--rate MBIT] [--one-way]\n");
      return 2;
    }
  }
  // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
  std::string pattern = (fs::temp_directory_path() / "vx-bench-xfer-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path inbox = dir / "in";
  fs::create_directory(inbox);
  // Megabytes here are decimal: 50 gives 50,000,000 bytes.
  const fs::path source = write_random_file(dir, megabytes * 1'000'000);

  // The sender's send callback appends every payload here. After each step, the receiver is fed
  // them in the order they were sent.
  std::vector<Bytes> wire;
  std::string receiver_status;
  // The sender's disk is rooted at the folder holding the payload. The receiver's disk is the
  // inbox. The receiver's own outgoing messages are dropped, and its status callback keeps only
  // the latest status.
  xfer::FileTransfer sender(
      xfer::Role::host,
      {[&](std::span<const std::uint8_t> p) { wire.emplace_back(p.begin(), p.end()); }, {}, {}, {}},
      xfer::make_disk(dir));
  xfer::FileTransfer receiver(xfer::Role::viewer,
                              {[](std::span<const std::uint8_t>) {},
                               [&](std::string s) { receiver_status = std::move(s); },
                               {},
                               {}},
                              xfer::make_disk(inbox));
  const xfer::Permissions granted{.files = true, .view_only = false};

  double pump_s = 0;
  double receive_s = 0;
  double finish_s = 0;
  std::size_t steps = 0;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  // The path is handed to files_out only on the first step, because std::exchange empties request.
  // Afterwards, steps run while the sender still reports outgoing work.
  std::optional<fs::path> request = source;
  while (request || sender.outgoing()) {
    auto t = Clock::now();
    sender.files_out(std::exchange(request, std::nullopt), granted, t);
    pump_s += since(t);
    ++steps;
    t = Clock::now();
    for (const auto& payload : wire) {
      // Each payload is parsed here only to spot the FileDone message, so the receiver's handling
      // of it can be timed apart as the final check.
      auto message = net::parse_file_message(payload);
      const bool done = message && std::holds_alternative<net::FileDone>(*message);
      const auto t_msg = Clock::now();
      receiver.on_file_payload(payload, granted, t_msg);
      if (done) {
        finish_s += since(t_msg);
      }
    }
    receive_s += since(t);
    wire.clear();
  }
  const double total_s = since(start);
  const double cpu_s = cpu_seconds() - cpu_start;
  const double mb = static_cast<double>(megabytes);

  fmt::print("file {} MB, {} pump steps of at most {} chunks\n", megabytes, steps,
             xfer::kChunksPerStep);
  fmt::print("{:<40} {:>10.1f} MB/s\n", "end to end (no pacing)", mb / total_s);
  fmt::print("{:<40} {:>10.1f} us/step\n", "sender pump step", pump_s / steps * 1e6);
  fmt::print("{:<40} {:>10.1f} us/step\n", "receiver, one step's messages",
             (receive_s - finish_s) / steps * 1e6);
  fmt::print("{:<40} {:>10.1f} ms\n", "receiver final check and rename", finish_s * 1e3);
  fmt::print("{:<40} {:>10.0f} %\n", "CPU of one core", cpu_s / total_s * 100);
  // This is the rate if one step's chunks went out every 8 ms. For example, a step carrying
  // 1,000,000 bytes would bound it at 125 MB/s.
  fmt::print("{:<40} {:>10.1f} MB/s\n", "pacing bound, one step per 8 ms pass",
             xfer::kChunkSize * xfer::kChunksPerStep / 0.008 / 1e6);
  fmt::print("outcome: {}\n", receiver_status);
  // The temporary folder is removed before the loop part, which works in the control plane's own
  // folder.
  fs::remove_all(dir);
  // The loop part runs only when the receiver's final status starts with this prefix. Any other
  // outcome exits with 1.
  if (!receiver_status.starts_with("збережено")) {
    return 1;
  }
  return xfer_between_loops(megabytes, loss_percent, rate_mbit, one_way);
}

}  // namespace

VX_BENCH("xfer",
         "xfer [--mb N] [--loss P] [--rate M]   file transfer cost alone, then between a host "
         "and a viewer loop (P % of datagrams lost, M Mbit/s into each end)",
         run);

}  // namespace vx::bench
