#pragma once
// The file transfer of one session loop, joined to that loop's path and to its
// role's corner of SharedState: file messages go out sealed as kind File on the
// path, the status line goes to the shared file status, progress to the role's
// progress slots.
//
// Ownership and threading: made, driven and dropped by the loop's thread. The
// path and the shared state must outlive the transfer (the loop owns both, and
// drops the transfer first).
#include <filesystem>
#include <limits>
#include <memory>

#include "vx/runtime/peer_hello.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/shared_state.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::runtime {

// folder: where received files land; empty means the user's download folder.
std::unique_ptr<xfer::FileTransfer> make_session_files(xfer::Role role, SessionPath& path,
                                                       SharedState& shared, RoleState& granted,
                                                       const std::filesystem::path& folder);

// The permissions the control plane last gave this role's session.
xfer::Permissions permissions_of(const RoleState& granted);

// The loops' "files out" step: the transfers are held to the session's
// permissions and the incoming one to its idle time-out; then, with a key and a
// ready route, the waiting request (if any) is taken and one pump step runs.
// Transfers are acknowledged when both Hellos announce FileAck; none starts before
// the peer's Hello arrived or kSilentPeerPatience passed without it. Without a key
// and a ready route the request stays put. bulk_budget: bytes the host's pacer lets
// file chunks send now (the picture goes first); a step waits while it is zero.
// Returns the bytes of file data sent to a peer that acknowledges.
std::size_t files_out_step(xfer::FileTransfer& files, SessionPath& path, RoleState& granted,
                           const PeerHello& hello, PathClock::time_point now,
                           std::size_t bulk_budget = std::numeric_limits<std::size_t>::max());

}  // namespace vx::runtime
