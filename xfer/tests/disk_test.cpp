/*
 * Tests how a receiver stores incoming files: when its disk fills up, when symbolic links sit at
 * its part-file names, when the final name gets taken mid-transfer, and when two receivers share
 * one folder. FullDisk wraps a real Disk and passes every call through, except that the parts it
 * creates refuse writes beyond a byte budget. Some tests drive both ends through the fixture's
 * Hop, while others feed a lone FileTransfer hand-built offer, chunk and done messages, then check
 * the folder listing, file contents and the last status line.
 */
#include <gtest/gtest.h>

#include "vx/core/crc32.hpp"
#include "xfer_fixture.hpp"

namespace vx::xfer {
namespace {

using testing::Bytes;
using testing::Hop;
using testing::listing;
using testing::pattern_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr Permissions kFiles{.files = true, .view_only = false};

// The real disk, except that writes past a given number of bytes fail as on a
// full disk.
class FullDisk final : public Disk {
 public:
  // The room is a byte budget for each part file; every Part counts its own writes from zero.
  FullDisk(std::unique_ptr<Disk> real, std::uint64_t room) : real_(std::move(real)), room_(room) {}

  Result<SourceInfo> inspect(const fs::path& p) override { return real_->inspect(p); }
  Result<std::unique_ptr<SourceFile>> open_source(const fs::path& p) override {
    return real_->open_source(p);
  }
  Result<std::unique_ptr<PartFile>> create_part(std::string_view name,
                                                std::uint64_t size) override {
    auto part = real_->create_part(name, size);
    if (!part) {
      return part;
    }
    // A failed create is passed through unchanged; a successful one is wrapped so its writes count
    // against the room.
    return std::make_unique<Part>(std::move(*part), room_);
  }

 private:
  class Part final : public PartFile {
   public:
    Part(std::unique_ptr<PartFile> real, std::uint64_t room)
        : real_(std::move(real)), room_(room) {}
    Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
      // Checked before writing, so a refused write adds nothing. For example, with room 22000 and
      // 1100-byte writes, the 21st write fails because 22000 + 1100 > 22000.
      if (written_ + bytes.size() > room_) {
        return fail("No space left on device");
      }
      // Counted before the real write, so a write the real disk fails still uses up room.
      written_ += bytes.size();
      return real_->write_at(offset, bytes);
    }
    Result<std::uint32_t> finish() override { return real_->finish(); }
    Result<fs::path> commit() override { return real_->commit(); }

   private:
    std::unique_ptr<PartFile> real_;
    std::uint64_t room_;
    std::uint64_t written_ = 0;
  };

  std::unique_ptr<Disk> real_;
  std::uint64_t room_;
};

// 55000 bytes are offered against room for 22000; the receiver's failure must reach the sender as
// a refusal and leave no part file behind.
TEST(FileTransferDisk, FullDiskAbortsAndLeavesNoPart) {
  TempDir out;
  TempDir in;
  Hop hop(Role::viewer, kFiles, Role::host, kFiles, make_disk(out.path()),
          std::make_unique<FullDisk>(make_disk(in.path()), 1100 * 20));
  write_file(out.path() / "big.bin", pattern_bytes(1100 * 50));

  hop.run(out.path() / "big.bin");

  EXPECT_EQ(hop.receiver_log.last_status(), "файл: No space left on device");
  EXPECT_EQ(hop.sender_log.last_status(), "передачу файлу відхилено");
  EXPECT_TRUE(listing(in.path()).empty());
}

TEST(FileTransferDisk, PlantedLinkAtThePartNameIsNotFollowed) {
  TempDir out;
  TempDir in;
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  write_file(victim, Bytes{'k', 'e', 'e', 'p'});
  // The test is skipped where symbolic links cannot be made.
  if (!testing::make_symlink(victim, in.path() / "report.pdf.part")) {
    GTEST_SKIP() << "no symbolic links here";
  }
  // A dangling one too: creating through it would make a file elsewhere.
  ASSERT_TRUE(testing::make_symlink(elsewhere.path() / "new", in.path() / "report_1.pdf.part"));

  Hop hop(Role::viewer, kFiles, Role::host, kFiles, make_disk(out.path()), make_disk(in.path()));
  const Bytes content = pattern_bytes(5000);
  write_file(out.path() / "report.pdf", content);
  hop.run(out.path() / "report.pdf");

  EXPECT_EQ(read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(elsewhere.path() / "new"));
  // Both report.pdf.part and report_1.pdf.part are occupied by links, so the receiver must pass
  // over them to report_2 instead of writing through either link.
  EXPECT_EQ(read_file(in.path() / "report_2.pdf"), content);
  EXPECT_EQ(hop.receiver_log.last_status(),
            fmt::format("збережено {}", vx::utf8_from_path(in.path() / "report_2.pdf")));
}

TEST(FileTransferDisk, NameTakenMeanwhileIsNotReplaced) {
  TempDir in;
  testing::Recorder log;
  FileTransfer transfer(Role::host, log.link(), make_disk(in.path()));
  const auto now = Clock::now();
  const Bytes content = pattern_bytes(3000);
  // The offer creates its part before "notes" exists, so the name conflict only appears when the
  // transfer commits.
  transfer.on_file_message(net::FileOffer{4, 3000, "notes"}, kFiles, now);
  // Another receiver of this program finished a file of the same name first.
  write_file(in.path() / "notes", Bytes{'o', 't', 'h', 'e', 'r'});
  for (std::uint64_t at : {0, 1100, 2200}) {
    // Chunks start at 0, 1100 and 2200; the last one is clamped to 3000, so it carries 800 bytes.
    const auto end = content.begin() + std::min<std::uint64_t>(at + 1100, 3000);
    transfer.on_file_message(net::FileChunk{4, at, Bytes(content.begin() + at, end)}, kFiles, now);
  }
  // The done message carries the crc32 of the whole content, so the receiver's check passes and it
  // goes on to commit.
  transfer.on_file_message(net::FileDone{4, vx::crc32(content)}, kFiles, now);

  EXPECT_EQ(read_file(in.path() / "notes"), (Bytes{'o', 't', 'h', 'e', 'r'}));
  EXPECT_EQ(read_file(in.path() / "notes_1"), content);
  EXPECT_EQ(log.last_status(),
            fmt::format("збережено {}", vx::utf8_from_path(in.path() / "notes_1")));
}

TEST(FileTransferDisk, TwoReceiversOfOneNameInOneFolder) {
  TempDir in;
  testing::Recorder host_log;
  testing::Recorder viewer_log;
  FileTransfer host(Role::host, host_log.link(), make_disk(in.path()));
  FileTransfer viewer(Role::viewer, viewer_log.link(), make_disk(in.path()));
  const auto now = Clock::now();
  host.on_file_message(net::FileOffer{1, 0, "same.txt"}, kFiles, now);
  viewer.on_file_message(net::FileOffer{1, 0, "same.txt"}, kFiles, now);
  // Both parts exist at once, so the second offer is given the _1 name.
  EXPECT_EQ(listing(in.path()), (std::vector<std::string>{"same.txt.part", "same_1.txt.part"}));
  // Finishing in reverse order still gives each file the name its part was given.
  viewer.on_file_message(net::FileDone{1, 0}, kFiles, now);
  host.on_file_message(net::FileDone{1, 0}, kFiles, now);
  EXPECT_EQ(listing(in.path()), (std::vector<std::string>{"same.txt", "same_1.txt"}));
}

}  // namespace
}  // namespace vx::xfer
