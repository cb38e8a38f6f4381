// Files between a real host loop and a real viewer loop over loopback, with the
// control plane in process: both directions at once, each into its own download
// folder, checked byte for byte by SHA-256.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "local_control_plane.hpp"
#include "vx/capture/testing/fake_screen.hpp"
#include "vx/runtime/host_loop.hpp"
#include "vx/runtime/viewer_loop.hpp"
#include "xfer_fixture.hpp"

namespace vx::runtime {
namespace {

using namespace std::chrono_literals;
using capture::CapturedFrame;
using capture::CaptureRegion;
using capture::testing::FakeScreen;
using vx::testing::LocalControlPlane;
using xfer::testing::Bytes;
using xfer::testing::TempDir;

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

// Digests the whole buffer with libsodium's SHA-256, so two files compare equal only when every
// byte matches.
Digest sha256(const Bytes& bytes) {
  Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

// Fills the buffer from a 64-bit Mersenne Twister seeded by the caller, so the same seed always
// rebuilds the same bytes and different seeds give different files.
Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes out(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = gen();
    // Each word covers 8 bytes and the last one only what is left: for 8,000,777 bytes the final
    // pass starts at 8,000,776 and copies a single byte.
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

// Under the sanitizers a pass costs several times more; CI keeps the size down
// and the benchmark moves the full 50 MB. VX_E2E_FILE_MB overrides.
std::size_t file_size() {
  // The variable is read as whole megabytes of 1,000,000 bytes; std::atoi yields 0 for text that
  // isn't a number, which makes the size 0.
  if (const char* mb = std::getenv("VX_E2E_FILE_MB")) {
    return static_cast<std::size_t>(std::atoi(mb)) * 1'000'000;
  }
  return 8'000'000;
}

// Builds a tightly packed RGBA frame of one grey value: at 64x48 the stride is 256 bytes and the
// buffer 12,288 bytes, all 0x60.
CapturedFrame flat_picture(std::uint32_t width, std::uint32_t height) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.pixels.assign(std::size_t{frame.stride} * height, 0x60);
  return frame;
}

// Both ends of a session in one process: a local control plane and the host record it hands out,
// three temporary folders (host downloads, viewer downloads, source files), the two shared states
// the loops publish into, and the loops themselves. The host starts in the constructor and the
// viewer only in connect_viewer, so a test can act before any viewer exists.
struct Sides {
  LocalControlPlane plane;
  vx::testing::OnlineHost online = plane.host("host@example.org");
  TempDir host_folder;
  TempDir viewer_folder;
  TempDir sources;
  std::shared_ptr<SharedState> host_state = make_shared_state();
  std::shared_ptr<SharedState> viewer_state = make_shared_state();
  std::unique_ptr<HostLoop> host;
  std::unique_ptr<ViewerLoop> viewer;
  // Copied into both loops' options; the host's copy gets a different seed.
  net::ImpairmentConfig network;  // in front of each side's socket

  explicit Sides(net::ImpairmentConfig lossy = {}) : network(lossy) {
    // The host accepts the password the plane issued for it, and connect_viewer presents that same
    // password.
    host_state->connection_password.store(online.password);
    const CapturedFrame picture = flat_picture(64, 48);
    HostLoopOptions options;
    // Every capture the host opens is a fresh FakeScreen over a 64x48 region, configured with the
    // flat picture and a 16 ms interval; the output number is ignored.
    options.facilities.open_screen = [picture](std::uint32_t) {
      auto screen = std::make_unique<FakeScreen>(CaptureRegion{0, 0, 64, 48});
      screen->otherwise(picture).every(16ms);
      return capture::DesktopResult<std::unique_ptr<capture::ScreenCapture>>(std::move(screen));
    };
    options.download_folder = host_folder.path();
    options.impairment = network;
    // The viewer keeps network.seed unchanged, so the host's impairment is seeded one higher and
    // the two sides never share a seed.
    options.impairment.seed = network.seed + 1;
    auto started = HostLoop::start(online.client, host_state, std::move(options));
    // The message is read only when start failed; on failure host stays null and each test's
    // ASSERT_TRUE(sides.host) stops it.
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (started) {
      host = std::move(*started);
    }
  }

  // Starts the viewer with an account from the same plane plus the host's code and password,
  // downloading into its own folder behind the same impairment settings. ASSERT_TRUE returns only
  // from this void method, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void connect_viewer() {
    claim_viewing(*viewer_state);
    ViewerDeps deps;
    deps.download_folder = viewer_folder.path();
    deps.impairment = network;
    auto started =
        ViewerLoop::start({plane.account("viewer@example.org"), online.code, online.password},
                          viewer_state, std::move(deps));
    ASSERT_TRUE(started) << started.error().message;
    viewer = std::move(*started);
  }

  // Alternates one host pass and, once it exists, one viewer pass, checking done after every round
  // until the wall-clock limit runs out. A failed pass is recorded without ending the loop; false
  // means done never held within the limit.
  bool drive(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = PathClock::now() + limit;
    while (PathClock::now() < until) {
      EXPECT_TRUE(host->pass());
      if (viewer) {
        EXPECT_TRUE(viewer->pass());
      }
      if (done()) {
        return true;
      }
    }
    return false;
  }
};

TEST(SessionFiles, FilesCrossBothWaysAtOnceAndArriveWhole) {
  Sides sides;
  ASSERT_TRUE(sides.host);
  const Bytes to_viewer = random_bytes(file_size(), 1);
  // Seeds 1 and 2 and the extra 777 bytes make the two files differ in both content and length:
  // 8,000,000 and 8,000,777 bytes by default.
  const Bytes to_host = random_bytes(file_size() + 777, 2);
  const auto host_file = sides.sources.path() / "from host.bin";
  const auto viewer_file = sides.sources.path() / "from viewer.bin";
  xfer::testing::write_file(host_file, to_viewer);
  xfer::testing::write_file(viewer_file, to_host);

  // Picked before any viewer holds a key: the request waits in its slot.
  sides.host_state->host.file_to_send.store(host_file);
  // Twenty host passes with no viewer connected; the picked file must still be waiting afterwards,
  // as the check below shows.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sides.host->pass());
  }
  ASSERT_NO_FATAL_FAILURE(sides.connect_viewer());
  EXPECT_EQ(sides.host_state->host.file_to_send.load(), host_file);

  // File requests only go out once the viewer's path holds the session key, and by then the
  // viewer's files flag must be set too.
  ASSERT_TRUE(sides.drive([&] { return sides.viewer->path().has_key(); }, 10s));
  EXPECT_TRUE(sides.viewer_state->viewer.files.load());
  sides.viewer_state->viewer.file_to_send.store(viewer_file);

  const auto arrived_at_viewer = sides.viewer_folder.path() / "from host.bin";
  const auto arrived_at_host = sides.host_folder.path() / "from viewer.bin";
  const auto idle = [](const RoleState& role) {
    return !role.sending.load() && !role.receiving.load();
  };
  bool seen_progress = false;
  ASSERT_TRUE(sides.drive(
      [&] {
        // Progress may already be gone by the time the transfer ends, so the viewer's receiving
        // state is sampled on every round and latched once seen.
        seen_progress = seen_progress || sides.viewer_state->viewer.receiving.load().has_value();
        // Finished means both files exist under their own names and neither side is still sending
        // or receiving.
        return std::filesystem::exists(arrived_at_viewer) &&
               std::filesystem::exists(arrived_at_host) && idle(sides.host_state->host) &&
               idle(sides.viewer_state->viewer);
      },
      120s))
      << "host: " << sides.host_state->file_status.load()
      << "; viewer: " << sides.viewer_state->file_status.load();
  EXPECT_TRUE(seen_progress);

  EXPECT_EQ(sha256(xfer::testing::read_file(arrived_at_viewer)), sha256(to_viewer));
  EXPECT_EQ(sha256(xfer::testing::read_file(arrived_at_host)), sha256(to_host));
  // Nothing half-written stays behind, and no progress bar lingers.
  EXPECT_EQ(xfer::testing::listing(sides.viewer_folder.path()),
            std::vector<std::string>{"from host.bin"});
  EXPECT_EQ(xfer::testing::listing(sides.host_folder.path()),
            std::vector<std::string>{"from viewer.bin"});
  EXPECT_FALSE(sides.viewer_state->viewer.receiving.load());
  EXPECT_FALSE(sides.host_state->host.receiving.load());
}

// Both programs speak FileAck, so a path that loses 2 % of all datagrams each way
// only costs resends: both files arrive whole.
TEST(SessionFiles, FilesCrossALossyPathWhole) {
  // A 2 % loss with seed 5 on the viewer's impairment and, through Sides, seed 6 on the host's.
  Sides sides({.seed = 5, .loss = 0.02});
  ASSERT_TRUE(sides.host);
  ASSERT_NO_FATAL_FAILURE(sides.connect_viewer());
  ASSERT_TRUE(sides.drive([&] { return sides.viewer->path().has_key(); }, 20s));
  // Quarter-size files keep the lossy run shorter: 2,000,000 and 2,000,099 bytes by default.
  const Bytes to_viewer = random_bytes(file_size() / 4, 3);
  const Bytes to_host = random_bytes(file_size() / 4 + 99, 4);
  const auto host_file = sides.sources.path() / "lossy to viewer.bin";
  const auto viewer_file = sides.sources.path() / "lossy to host.bin";
  xfer::testing::write_file(host_file, to_viewer);
  xfer::testing::write_file(viewer_file, to_host);
  sides.host_state->host.file_to_send.store(host_file);
  sides.viewer_state->viewer.file_to_send.store(viewer_file);

  const auto at_viewer = sides.viewer_folder.path() / "lossy to viewer.bin";
  const auto at_host = sides.host_folder.path() / "lossy to host.bin";
  bool resent = false;
  ASSERT_TRUE(sides.drive(
      [&] {
        const auto sending = sides.host_state->host.sending.load();
        // Resends are sampled on every round while the host's send is in progress, because its
        // sending state is cleared when the send ends.
        resent = resent || (sending && sending->resends > 0);
        return std::filesystem::exists(at_viewer) && std::filesystem::exists(at_host) &&
               !sides.host_state->host.sending.load() && !sides.viewer_state->viewer.sending.load();
      },
      120s))
      << "host: " << sides.host_state->file_status.load()
      << "; viewer: " << sides.viewer_state->file_status.load();
  EXPECT_TRUE(resent) << "no chunk was lost on a lossy path?";
  EXPECT_EQ(sha256(xfer::testing::read_file(at_viewer)), sha256(to_viewer));
  EXPECT_EQ(sha256(xfer::testing::read_file(at_host)), sha256(to_host));
}

// The host's session stops allowing files while a file goes each way: both end on
// both sides, and neither keeps a ".part".
TEST(SessionFiles, WithdrawnPermissionEndsBothDirectionsOnBothSides) {
  Sides sides;
  ASSERT_TRUE(sides.host);
  ASSERT_NO_FATAL_FAILURE(sides.connect_viewer());
  ASSERT_TRUE(sides.drive([&] { return sides.viewer->path().has_key(); }, 10s));
  for (const char* name : {"to viewer.bin", "to host.bin"}) {
    const auto path = sides.sources.path() / name;
    // The comma expression creates the empty file through a temporary ofstream and yields the
    // path; resize_file then extends it to 64 MiB (67,108,864 bytes) without writing data, large
    // enough that both transfers are still running when permission goes.
    std::filesystem::resize_file((std::ofstream(path), path), 64u << 20);  // sparse
  }
  sides.host_state->host.file_to_send.store(sides.sources.path() / "to viewer.bin");
  sides.viewer_state->viewer.file_to_send.store(sides.sources.path() / "to host.bin");
  // Waits until each side is receiving the other's file, so the withdrawal hits both directions
  // mid-transfer.
  ASSERT_TRUE(sides.drive(
      [&] {
        return sides.host_state->host.receiving.load() &&
               sides.viewer_state->viewer.receiving.load();
      },
      20s));

  // The files-out step alone: a heartbeat would grant the permission back.
  sides.host_state->host.files.store(false);
  // files_out is called directly with the current time rather than through a pass; afterwards the
  // host has dropped its send and its receive and left nothing in its download folder.
  sides.host->files_out(PathClock::now());
  EXPECT_FALSE(sides.host_state->host.sending.load());
  EXPECT_FALSE(sides.host_state->host.receiving.load());
  EXPECT_TRUE(xfer::testing::listing(sides.host_folder.path()).empty());
  EXPECT_EQ(sides.host_state->file_status.load(), "файл: передачу файлів заборонено");

  // Only the viewer loop runs from here, for at most 5 seconds, until it has neither a send nor a
  // receive in progress.
  const auto idle = [&] {
    return !sides.viewer_state->viewer.sending.load() &&
           !sides.viewer_state->viewer.receiving.load();
  };
  const auto until = PathClock::now() + 5s;
  while (!idle() && PathClock::now() < until) {
    ASSERT_TRUE(sides.viewer->pass());
  }
  EXPECT_TRUE(idle()) << sides.viewer_state->file_status.load();
  EXPECT_TRUE(xfer::testing::listing(sides.viewer_folder.path()).empty());
}

}  // namespace
}  // namespace vx::runtime
