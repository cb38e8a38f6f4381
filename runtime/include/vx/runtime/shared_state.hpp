#pragma once
// The one record through which the interface and the background threads (startup
// worker, host loop, viewer loop) meet. Created by the interface and shared by
// reference counting (std::shared_ptr); every thread holds its own reference and
// the record lives as long as its longest holder.
//
// Texts and lists sit each behind their own lock (Locked<T>); flags and numbers
// are atomics. The running flags change by sequentially consistent exchange; all
// other atomics are independent values, read and written relaxed.
//
// The host loop and a viewer loop run side by side in one program, so each role
// has its own permissions, path kind and file-to-send slot (RoleState): neither
// loop can then clear or take what belongs to the other's session.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vx/control/session_records.hpp"
#include "vx/core/error.hpp"
#include "vx/runtime/input_event.hpp"
#include "vx/runtime/link_statistics.hpp"
#include "vx/runtime/locked.hpp"
#include "vx/runtime/remote_screen.hpp"
#include "vx/xfer/file_transfer.hpp"

namespace vx::codec {
struct DecodedFrame;
}

namespace vx::runtime {

enum class PathKind : std::uint32_t { None = 0, Direct = 1, Relay = 2 };

enum class QualityPreset : std::uint32_t { Text = 0, Balanced = 1, Motion = 2 };

// Which key protects a session's datagrams: none settled yet, the control plane's,
// or one the two sides derived themselves (with the host's password, or without
// one when the viewer left it empty and the host accepted by hand).
enum class SessionKey : std::uint32_t {
  None = 0,
  Server = 1,
  EndToEnd = 2,
  EndToEndNoPassword = 3
};

// What one session's control plane granted, and how that session's media travels.
struct RoleState {
  std::atomic<bool> view_only{false};
  std::atomic<bool> clipboard{false};
  std::atomic<bool> files{false};
  std::atomic<PathKind> path_kind{PathKind::None};
  // Put by the interface (replacing a request still waiting), taken by the loop.
  Locked<std::optional<std::filesystem::path>> file_to_send;
  // Files picked or dropped together: appended by the interface, moved by the loop
  // into its queue; they go out one after another.
  Locked<std::vector<std::filesystem::path>> files_to_queue;
  // Names of the files waiting behind the running one, for the progress area.
  Locked<std::vector<std::string>> queued_files;
  // The interface cancels the running outgoing transfer, or it and the queue.
  std::atomic<bool> cancel_sending{false};
  std::atomic<bool> cancel_all_sending{false};
  // This loop's running transfers for the progress bars; empty while idle.
  Locked<std::optional<xfer::TransferProgress>> sending;
  Locked<std::optional<xfer::TransferProgress>> receiving;
  std::atomic<SessionKey> session_key{SessionKey::None};
  // The six digits both people may compare ("123 456") while an end-to-end key
  // protects the session; empty otherwise.
  Locked<std::string> short_code;
  // Why the key check ended or refused the host's last session; empty when none did
  // (a viewer's session ends with the text as its error instead).
  Locked<std::string> key_notice;
};

struct SharedState {
  Locked<std::string> host_error;
  Locked<std::string> viewer_error;
  // Messages for the user, and the startup worker's "ready|{code}|{password}".
  Locked<std::string> status_line;
  Locked<std::vector<InputEvent>> input_queue;
  Locked<std::vector<SessionRecord>> sessions;
  Locked<std::vector<TrustRecord>> trust;
  Locked<std::string> bearer_token;
  Locked<std::string> encoder_label;
  // This PC's device id, set once at start: the file transfers name their side by it.
  Locked<std::string> device_id;
  Locked<std::string> file_status;
  // Replaced by the viewer thread; the remote view keeps drawing the same picture
  // until the next one arrives. Shared immutably, so a reader never copies pixels
  // under the lock.
  Locked<std::shared_ptr<const codec::DecodedFrame>> latest_picture;
  // Raised after each new latest picture, so the view uploads only what is new.
  std::atomic<std::uint64_t> picture_serial{0};
  // Called (from the decoding thread) after each new picture, so that an idle
  // window draws it at once; set by the program that shows pictures. Must be
  // callable from any thread.
  std::atomic<void (*)()> picture_wake{nullptr};
  // Raised by the view each time a new picture reached the screen.
  std::atomic<std::uint64_t> pictures_presented{0};

  std::atomic<std::uint32_t> host_fps{0};
  std::atomic<std::uint32_t> last_frame_size{0};
  std::atomic<std::uint32_t> viewer_fps{0};
  // A QualityPreset value; the interface may store anything, the host clamps.
  std::atomic<std::uint32_t> quality_preset{static_cast<std::uint32_t>(QualityPreset::Balanced)};
  std::atomic<bool> host_running{false};
  std::atomic<bool> viewer_running{false};
  // Raised by every claim of the viewer role, so that a session thread can tell
  // whether the running flag is still its own.
  std::atomic<std::uint64_t> viewer_generation{0};
  std::atomic<bool> host_audio{false};
  std::atomic<bool> viewer_audio{false};
  // This PC's connection password as the control plane issued it: the host's
  // secret in the key exchange. Written by the startup worker.
  Locked<std::string> connection_password;
  // The host's setting: a viewer that cannot upgrade the session key is refused.
  std::atomic<bool> end_to_end_only{false};

  RoleState host;
  RoleState viewer;
  LinkStatistics viewer_link;
  // The viewer's session: the host's outputs and pointer.
  RemoteScreen remote_screen;
};

std::shared_ptr<SharedState> make_shared_state();

// Start hosting: true when this call set the host running flag, false when a host
// loop already runs (the caller then starts nothing).
bool claim_hosting(SharedState& state);

// One claim of the viewer role, held by the session thread it was made for.
struct ViewerClaim {
  std::uint64_t generation = 0;  // 0 stands for whichever claim is the current one
};

// Start a viewer session: sets the running flag whatever it was, resets the
// viewer's path kind and answers the new claim. The program claims only once the
// previous session's thread has finished (ViewerSessions sees to that).
ViewerClaim claim_viewing(SharedState& state);

// Whether no newer claim than this one has been made.
bool viewing_claim_current(const SharedState& state, ViewerClaim claim);

// A session thread's last acts: its error (if any) into its error text, then its
// running flag cleared. The caller drops its reference afterwards. A viewer
// thread whose claim is no longer the current one leaves both alone: they belong
// to the newer session.
void finish_hosting(SharedState& state, const Result<void>& outcome);

// A decoded picture becomes the latest one, and whoever shows pictures is woken.
void show_picture(SharedState& state, std::shared_ptr<const codec::DecodedFrame> picture);
void finish_viewing(SharedState& state, const Result<void>& outcome, ViewerClaim claim = {});

}  // namespace vx::runtime
