#pragma once
// The upgrade of a served session's key, from the one the control plane handed
// out to one that only the two sides know, so that whoever reads or runs the
// control plane cannot open the session's datagrams.
//
// The exchange is CPace (vx/net/cpace.hpp) over KeyExchange datagrams
// (vx/net/key_exchange.hpp), with the viewer as the initiator: its share carries
// whether its user typed the host's password, which decides the password both
// sides run with. The secret is the host's connection password: the viewer's as
// typed, the host's own. The channel identifier names both roles and the
// session id is CPace's sid, so a share is good for one session and one
// direction only.
//
//   viewer                                     host
//   share (Ya)  ---------------------------->  derives ISK, switches after its reply
//               <----------------------------  reply (Yb, switch, Tb)
//   checks Tb, switches after its confirm
//   confirm (switch, Ta) ------------------->  checks Ta: done, user data flows
//               <----------------------------  done (echoes the viewer's switch)
//   done: the viewer's user data flows
//
// The viewer resends what is unanswered every 250 ms; the host answers repeats.
// Each side sends user data only once it knows the other can open it: the host
// after the viewer's confirm, the viewer after the host's done, and the viewer
// shows pictures once it has checked the host's reply. A wrong password (or
// anyone in between who does not know it) fails the confirmation: the session
// ends with "наскрізна перевірка не вдалася", nothing shown and nothing injected.
// The host answers one share per session, so whoever tries a password gets one
// guess per session, and a session whose exchange does not finish counts as a
// failed guess too.
//
// A peer that announces no KeyExchange in its Hello, or stays silent for
// kSilentPeerPatience after the route opened, is a base-protocol peer: the session
// goes on under the control plane's key, unless the host refuses such sessions
// (end_to_end_only). An exchange that starts later still upgrades the session.
//
// Ownership and threading: one per session loop, owned and driven by that loop's
// thread with the loop's clock; it forgets everything when the path serves another
// session. It publishes which key protects the session, the short authentication
// string and its notices into the RoleState given at construction (which must
// outlive it).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vx/net/cpace.hpp"
#include "vx/net/key_exchange.hpp"
#include "vx/runtime/peer_hello.hpp"
#include "vx/runtime/session_path.hpp"
#include "vx/runtime/shared_state.hpp"

namespace vx::runtime {

inline constexpr std::chrono::milliseconds kSilentPeerPatience{1500};
inline constexpr std::chrono::milliseconds kKeyExchangeLimit{10000};
inline constexpr std::chrono::milliseconds kKeyExchangeResend{250};

inline constexpr std::string_view kKeyCheckFailed = "наскрізна перевірка не вдалася";
inline constexpr std::string_view kEndToEndRequired =
    "сесію відхилено: переглядач не підтримує наскрізного шифрування";
// Why the host ends a session, as the control plane is told.
inline constexpr std::string_view kReasonKeyExchangeFailed = "key_exchange_failed";
inline constexpr std::string_view kReasonEndToEndRequired = "end_to_end_required";

struct KeyUpgradeOptions {
  // false: this side acts as a base-protocol peer (no exchange, the control
  // plane's key throughout); the loops then send no Hello either.
  bool enabled = true;
  // Read when the exchange starts: the host's own connection password, or the
  // viewer's as typed (empty: the exchange runs without a password).
  std::function<std::string()> password{};
  // The host's "only end-to-end" setting, read when a peer turns out not to speak
  // the exchange.
  std::function<bool()> end_to_end_only{};
  std::chrono::milliseconds patience = kSilentPeerPatience;
  std::chrono::milliseconds limit = kKeyExchangeLimit;
};

enum class KeyState { waiting, exchanging, server, end_to_end, failed, refused };

// A session the key check ended: the loop tells the control plane why and serves
// it no longer.
struct KeyVerdict {
  std::string session_id;
  std::string_view reason;
  std::string_view text;
};

class KeyUpgrade {
 public:
  KeyUpgrade(PathRole role, KeyUpgradeOptions options, RoleState& published);
  KeyUpgrade(const KeyUpgrade&) = delete;
  KeyUpgrade& operator=(const KeyUpgrade&) = delete;
  ~KeyUpgrade();

  // Once, before the loop's first pass: user data waits for each session's key.
  void attach(SessionPath& path);
  // The loop's key step, after the Hello step of the same pass.
  void tick(SessionPath& path, const PeerHello& hello, PathClock::time_point now);
  // A KeyExchange datagram. Only the path's peer is listened to; malformed,
  // repeated and out-of-turn messages change nothing.
  void on_message(const Delivery& delivery, SessionPath& path, PathClock::time_point now);

  // A failed or refused session, once.
  std::optional<KeyVerdict> take_verdict() { return std::exchange(verdict_, std::nullopt); }
  KeyState state() const { return state_; }
  // While an end-to-end key protects the session.
  const std::string& short_code() const { return short_code_; }
  bool without_password() const { return no_password_; }

 private:
  struct Exchange;

  bool follow_session(SessionPath& path);
  void reset();
  void tick_viewer(SessionPath& path, const PeerHello& hello, PathClock::time_point now);
  void tick_host(SessionPath& path, const PeerHello& hello, PathClock::time_point now);
  void offer(SessionPath& path, PathClock::time_point now);
  void resend(SessionPath& path, PathClock::time_point now);
  void on_share(const net::KeyShare& share, SessionPath& path, PathClock::time_point now);
  void on_reply(const net::KeyReply& reply, SessionPath& path, PathClock::time_point now);
  void on_confirm(const net::KeyConfirm& confirm, SessionPath& path);
  void on_done(const net::KeyDone& done, SessionPath& path);
  void on_abort(SessionPath& path);
  bool derive(SessionPath& path, const net::cpace::Element& peer_share, std::uint8_t peer_options);
  void settle_on_server(SessionPath& path);
  void settle_end_to_end(SessionPath& path);
  void fail(SessionPath& path, std::string_view reason, std::string_view text);
  void send(SessionPath& path, const net::KeyExchangeMessage& message);
  void publish(SessionKey key);
  bool peer_speaks(const PeerHello& hello) const;

  PathRole role_;
  KeyUpgradeOptions options_;
  RoleState& published_;

  std::optional<std::string> session_;
  KeyState state_ = KeyState::waiting;
  std::unique_ptr<Exchange> exchange_;
  bool heard_exchange_ = false;  // a well-formed message of the exchange came from the peer
  bool no_password_ = false;
  std::string short_code_;
  std::optional<KeyVerdict> verdict_;
};

}  // namespace vx::runtime
