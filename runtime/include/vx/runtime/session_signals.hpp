#pragma once
// What the session loops do with the control plane's answers: the viewer's
// opening and polls, the host's heartbeat. Each call makes its requests on the
// calling session thread (blocking it), then writes the results into SharedState
// one field at a time, never holding a lock across a request, and hands the
// candidates to the loop's SessionPath. Permissions go to the caller's own role
// (state.viewer or state.host), so the host's idle beats never touch a viewer
// session's flags and vice versa.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vx/control/client.hpp"
#include "vx/control/signalling.hpp"
#include "vx/core/error.hpp"
#include "vx/net/seal.hpp"
#include "vx/net/turn_relay.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

inline constexpr std::chrono::milliseconds kViewerPollInterval{300};
inline constexpr std::chrono::milliseconds kHeartbeatInterval{400};

// The loop's start-up: binds the media socket (its failure is the loop's error),
// fetches the ICE list (the default when the control plane cannot say) and gathers,
// allocating a TURN relay when the list offers one. The loop then sets its own
// receive mode on path->endpoint().
Result<std::unique_ptr<SessionPath>> prepare_path(
    PathRole role, const ControlPlaneClient& client, std::atomic<PathKind>& published,
    const net::RelayAllocator& allocate_relay = net::turn_relay_allocator());

struct ViewerOpening {
  std::string session_id;
  std::optional<net::MediaKey> key;  // none when the answer had none or a bad one
};

// Connects to the host: status line "чекаю Accept на хості ({id})" while pending,
// otherwise "сесія {id}"; the viewer's permissions. Errors end the session: the
// request's text, or "no session".
Result<ViewerOpening> open_viewer_session(const ControlPlaneClient& client,
                                          std::string_view device_code, std::string_view password,
                                          SharedState& state);

// One poll. A failed request changes nothing and is no error. "denied" or "ended"
// is the error "сесію завершено". Otherwise: status, permissions, key (a refused
// key drops the path's key; an absent one keeps it), remote candidates, then
// probing and the relay fallback.
Result<void> poll_viewer_session(const ControlPlaneClient& client, std::string_view session_id,
                                 SharedState& state, SessionPath& path, PathClock::time_point now);

// The second half of a poll, for a loop that reads the session elsewhere (on a
// companion thread) and applies the answer on its own thread: the same effects.
Result<void> apply_viewer_poll(const Result<SessionSnapshot>& read, std::string_view session_id,
                               SharedState& state, SessionPath& path, PathClock::time_point now);

// What one heartbeat's requests brought back, before anything was done with it.
struct HeartbeatExchange {
  std::optional<HeartbeatAnswer> answer;  // none when the heartbeat itself failed
  // The served session's read (with the viewer's candidates), when it succeeded.
  std::optional<SessionSnapshot> served;
};

// The requests of one heartbeat and nothing else: the heartbeat, then for a
// connected session this side's candidates and the session read. Touches no shared
// state, so the host loop can make it on a companion thread with copies of the
// client and candidates.
HeartbeatExchange exchange_heartbeat(const ControlPlaneClient& client,
                                     const std::vector<Candidate>& local_candidates);

// Applies an exchange on the loop's thread: the session and trust lists, then the
// first connected session is served (permissions, key, remote candidates,
// probing). Without a connected session the host's clipboard and files flags are
// cleared (view_only stays) and the path forgets the session. A failed heartbeat
// changes nothing.
void apply_heartbeat(HeartbeatExchange exchange, SharedState& state, SessionPath& path,
                     PathClock::time_point now);

// Both of the above on the calling thread.
void host_heartbeat(const ControlPlaneClient& client, SharedState& state, SessionPath& path,
                    PathClock::time_point now);

}  // namespace vx::runtime
