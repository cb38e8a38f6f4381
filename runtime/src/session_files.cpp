#include "session_files.hpp"

#include "vx/runtime/key_upgrade.hpp"

namespace vx::runtime {

std::unique_ptr<xfer::FileTransfer> make_session_files(xfer::Role role, SessionPath& path,
                                                       SharedState& shared, RoleState& granted,
                                                       const std::filesystem::path& folder) {
  xfer::FileLink link;
  link.send = [&path](std::span<const std::uint8_t> payload) {
    (void)path.send(net::MessageKind::File, payload);  // a lost message is not retried
  };
  link.send_ack = [&path](std::span<const std::uint8_t> payload) {
    (void)path.send(net::MessageKind::FileAck, payload);  // the next one says it again
  };
  link.status = [&shared](std::string text) { shared.file_status.store(std::move(text)); };
  link.progress = [&granted](xfer::Direction direction,
                             const std::optional<xfer::TransferProgress>& progress) {
    auto& slot = direction == xfer::Direction::outgoing ? granted.sending : granted.receiving;
    slot.store(progress);
  };
  auto files = std::make_unique<xfer::FileTransfer>(role, std::move(link), xfer::make_disk(folder),
                                                    xfer::make_threaded_disk_stage());
  files->set_own_device(shared.device_id.load());
  return files;
}

xfer::Permissions permissions_of(const RoleState& granted) {
  return {.files = granted.files.load(std::memory_order_relaxed),
          .view_only = granted.view_only.load(std::memory_order_relaxed)};
}

std::size_t files_out_step(xfer::FileTransfer& files, SessionPath& path, RoleState& granted,
                           const PeerHello& hello, PathClock::time_point now,
                           std::size_t bulk_budget) {
  files.peer_acknowledges(hello.both_speak(net::kFeatureFileAck));
  // A withdrawn permission or a quiet sender ends a transfer even while the route
  // is down, so no ".part" waits for a route that may never come back.
  files.supervise(permissions_of(granted), now);
  // A transfer keeps the way it started: none starts before the peer's Hello says
  // whether it acknowledges, or its silence says it never will.
  const auto& opened = hello.open_since();
  const bool settled = hello.heard() || (opened && now - *opened >= kSilentPeerPatience);
  if (!path.has_key() || !path.route_ready(now) || !settled || bulk_budget == 0) {
    granted.queued_files.store(files.queued());
    return 0;
  }
  if (auto more = granted.files_to_queue.take(); !more.empty()) {
    files.enqueue(more);
  }
  if (granted.cancel_all_sending.exchange(false)) {
    files.cancel_all();
  } else if (granted.cancel_sending.exchange(false)) {
    files.cancel_outgoing();
  }
  const std::size_t sent =
      files.files_out(granted.file_to_send.take(), permissions_of(granted), now, bulk_budget);
  granted.queued_files.store(files.queued());
  return sent;
}

}  // namespace vx::runtime
