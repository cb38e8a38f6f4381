#include "vx/runtime/key_upgrade.hpp"

#include <string_view>

#include "vx/net/hello.hpp"

namespace vx::runtime {
namespace {

using net::cpace::Bytes;

constexpr std::string_view kViewerIdentity = "velantrix viewer";
constexpr std::string_view kHostIdentity = "velantrix host";

Bytes bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Initiator first, each role named, so a share is never good in the other direction.
const std::vector<std::uint8_t>& channel_identifier() {
  static const std::vector<std::uint8_t> ci =
      net::cpace::lv_cat({bytes(kViewerIdentity), bytes(kHostIdentity)});
  return ci;
}

}  // namespace

struct KeyUpgrade::Exchange {
  Exchange(net::cpace::Party p, PathClock::time_point now)
      : party(std::move(p)), started(now), last_sent(now) {}

  net::cpace::Party party;
  std::optional<net::cpace::Element> peer_share;
  std::uint32_t own_switch = 0;
  std::optional<std::uint32_t> peer_switch;
  bool checked = false;  // the peer's tag verified
  bool done = false;     // each side knows the other's switch
  PathClock::time_point started;
  PathClock::time_point last_sent;
};

KeyUpgrade::KeyUpgrade(PathRole role, KeyUpgradeOptions options, RoleState& published)
    : role_(role), options_(std::move(options)), published_(published) {}

// The panels show nothing of a session whose loop is gone.
KeyUpgrade::~KeyUpgrade() {
  short_code_.clear();
  publish(SessionKey::None);
}

void KeyUpgrade::attach(SessionPath& path) {
  if (options_.enabled) {
    path.require_settled_key();
  }
}

void KeyUpgrade::reset() {
  state_ = KeyState::waiting;
  exchange_.reset();
  heard_exchange_ = false;
  no_password_ = false;
  short_code_.clear();
  publish(SessionKey::None);
}

bool KeyUpgrade::follow_session(SessionPath& path) {
  if (path.session_id() != session_) {
    session_ = path.session_id();
    reset();
  }
  return session_.has_value() && path.has_key();
}

void KeyUpgrade::publish(SessionKey key) {
  published_.session_key.store(key, std::memory_order_relaxed);
  published_.short_code.store(key == SessionKey::EndToEnd || key == SessionKey::EndToEndNoPassword
                                  ? short_code_
                                  : std::string());
}

bool KeyUpgrade::peer_speaks(const PeerHello& hello) const {
  return heard_exchange_ || hello.peer_speaks(net::kFeatureKeyExchange);
}

void KeyUpgrade::send(SessionPath& path, const net::KeyExchangeMessage& message) {
  // A message that finds no route is as good as lost: the viewer's resends and
  // the host's answers to them make up for both.
  (void)path.send(net::MessageKind::KeyExchange, net::build_key_exchange(message));
}

void KeyUpgrade::tick(SessionPath& path, const PeerHello& hello, PathClock::time_point now) {
  if (!follow_session(path) || !hello.open_since()) {
    return;
  }
  if (!options_.enabled) {
    if (state_ == KeyState::waiting) {
      state_ = KeyState::server;
      publish(SessionKey::Server);
    }
    return;
  }
  if (state_ == KeyState::failed || state_ == KeyState::refused) {
    return;
  }
  if (role_ == PathRole::viewer) {
    tick_viewer(path, hello, now);
  } else {
    tick_host(path, hello, now);
  }
}

void KeyUpgrade::tick_viewer(SessionPath& path, const PeerHello& hello, PathClock::time_point now) {
  const bool silent =
      !peer_speaks(hello) && (hello.heard() || now - *hello.open_since() >= options_.patience);
  if (!exchange_) {
    if (hello.heard() && !peer_speaks(hello)) {
      if (state_ == KeyState::waiting) settle_on_server(path);
    } else if (state_ == KeyState::waiting || peer_speaks(hello)) {
      offer(path, now);
    }
    return;
  }
  if (state_ == KeyState::exchanging && silent) {
    settle_on_server(path);  // a reply that comes later still upgrades the session
  }
  if (exchange_->done) {
    return;
  }
  if (now - exchange_->started >= options_.limit) {
    if (peer_speaks(hello)) {
      fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
    } else {
      exchange_.reset();  // a base-protocol host: stop asking
    }
    return;
  }
  if (now - exchange_->last_sent >= kKeyExchangeResend) {
    resend(path, now);
  }
}

void KeyUpgrade::tick_host(SessionPath& path, const PeerHello& hello, PathClock::time_point now) {
  if (exchange_) {
    if (!exchange_->done && now - exchange_->started >= options_.limit) {
      fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
    }
    return;
  }
  if (state_ != KeyState::waiting) {
    return;
  }
  const auto waited = now - *hello.open_since();
  if (peer_speaks(hello)) {
    // The viewer announced the exchange but its share never came.
    if (waited >= options_.limit) {
      fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
    }
  } else if (hello.heard() || waited >= options_.patience) {
    settle_on_server(path);
  }
}

void KeyUpgrade::offer(SessionPath& path, PathClock::time_point now) {
  const std::string password = options_.password ? options_.password() : std::string();
  no_password_ = password.empty();
  const auto ad = net::key_exchange_ad(no_password_ ? net::kKeyOptionNoPassword : 0);
  exchange_ = std::make_unique<Exchange>(
      net::cpace::Party::start(net::cpace::Role::initiator, bytes(password), channel_identifier(),
                               bytes(*session_), ad),
      now);
  if (state_ == KeyState::waiting) {
    state_ = KeyState::exchanging;
  }
  resend(path, now);
}

void KeyUpgrade::resend(SessionPath& path, PathClock::time_point now) {
  Exchange& x = *exchange_;
  if (x.checked) {
    send(path, net::KeyConfirm{x.own_switch, x.party.own_tag()});
  } else {
    send(path, net::KeyShare{x.party.own_ad()[1], x.party.share()});
  }
  x.last_sent = now;
}

void KeyUpgrade::on_message(const Delivery& delivery, SessionPath& path,
                            PathClock::time_point now) {
  if (!options_.enabled || !delivery.message || !follow_session(path) ||
      state_ == KeyState::failed || state_ == KeyState::refused || !path.from_peer(delivery)) {
    return;
  }
  auto message = net::parse_key_exchange(delivery.message->payload);
  if (!message) {
    return;
  }
  heard_exchange_ = true;
  const bool host = role_ == PathRole::host;
  if (auto* share = std::get_if<net::KeyShare>(&*message); share && host) {
    on_share(*share, path, now);
  } else if (auto* reply = std::get_if<net::KeyReply>(&*message); reply && !host) {
    on_reply(*reply, path, now);
  } else if (auto* confirm = std::get_if<net::KeyConfirm>(&*message); confirm && host) {
    on_confirm(*confirm, path);
  } else if (auto* done = std::get_if<net::KeyDone>(&*message); done && !host) {
    on_done(*done, path);
  } else if (std::holds_alternative<net::KeyAbort>(*message)) {
    on_abort(path);
  }
}

bool KeyUpgrade::derive(SessionPath& path, const net::cpace::Element& peer_share,
                        std::uint8_t peer_options) {
  Exchange& x = *exchange_;
  if (!x.party.finish(peer_share, net::key_exchange_ad(peer_options))) {
    return false;
  }
  x.peer_share = peer_share;
  const auto secrets = net::cpace::session_secrets(x.party.isk());
  const bool viewer = role_ == PathRole::viewer;
  // The message about to go out carries the switch: the derived key starts after it.
  x.own_switch = path.next_sequence() + 1;
  path.upgrade_key(viewer ? secrets.initiator_to_responder : secrets.responder_to_initiator,
                   viewer ? secrets.responder_to_initiator : secrets.initiator_to_responder,
                   x.own_switch);
  short_code_ = secrets.short_code;
  return true;
}

void KeyUpgrade::on_share(const net::KeyShare& share, SessionPath& path,
                          PathClock::time_point now) {
  if (exchange_) {
    // The same share again: our reply was lost. Any other share is a second
    // handshake, and the host answers one per session.
    if (!exchange_->done && exchange_->peer_share == share.share) {
      send(path, net::KeyReply{0, exchange_->party.share(), exchange_->own_switch,
                               exchange_->party.own_tag()});
    }
    return;
  }
  no_password_ = (share.options & net::kKeyOptionNoPassword) != 0;
  const std::string password =
      no_password_ || !options_.password ? std::string() : options_.password();
  exchange_ = std::make_unique<Exchange>(
      net::cpace::Party::start(net::cpace::Role::responder, bytes(password), channel_identifier(),
                               bytes(*session_), net::key_exchange_ad(0)),
      now);
  if (!derive(path, share.share, share.options)) {
    fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
    return;
  }
  if (state_ == KeyState::waiting) {
    state_ = KeyState::exchanging;
  }
  send(path, net::KeyReply{0, exchange_->party.share(), exchange_->own_switch,
                           exchange_->party.own_tag()});
}

void KeyUpgrade::on_reply(const net::KeyReply& reply, SessionPath& path,
                          PathClock::time_point now) {
  if (!exchange_) {
    return;
  }
  Exchange& x = *exchange_;
  if (x.checked) {
    if (!x.done && x.peer_share == reply.share) {
      resend(path, now);  // the host repeats itself: our confirm was lost
    }
    return;
  }
  if (!derive(path, reply.share, reply.options)) {
    fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
    return;
  }
  if (!x.party.is_peer_tag(reply.tag)) {
    send(path, net::KeyAbort{});
    fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
    return;
  }
  x.checked = true;
  path.peer_switches_at(reply.switch_sequence);
  // The host's pictures may be shown now; what this side sends (sealed with the
  // derived key from here on) waits until the host's done shows that the host can
  // open it, so nothing is sent that would be dropped.
  path.open_user_data(false, true);
  resend(path, now);
}

void KeyUpgrade::on_confirm(const net::KeyConfirm& confirm, SessionPath& path) {
  if (!exchange_ || !exchange_->peer_share) {
    return;  // ahead of the share it confirms
  }
  Exchange& x = *exchange_;
  if (x.done) {
    if (confirm.switch_sequence == x.peer_switch) {
      send(path, net::KeyDone{confirm.switch_sequence});  // our done was lost
    }
    return;
  }
  if (!x.party.is_peer_tag(confirm.tag)) {
    send(path, net::KeyAbort{});
    fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
    return;
  }
  x.checked = true;
  x.peer_switch = confirm.switch_sequence;
  path.peer_switches_at(confirm.switch_sequence);
  send(path, net::KeyDone{confirm.switch_sequence});
  settle_end_to_end(path);
}

void KeyUpgrade::on_done(const net::KeyDone& done, SessionPath& path) {
  if (!exchange_ || !exchange_->checked || exchange_->done ||
      done.switch_sequence != exchange_->own_switch) {
    return;
  }
  settle_end_to_end(path);
}

void KeyUpgrade::on_abort(SessionPath& path) {
  // Only an exchange under way can be aborted; once done, the peer has shown that
  // it holds the key, and an abort can only come from someone else.
  if (exchange_ && !exchange_->done) {
    fail(path, kReasonKeyExchangeFailed, kKeyCheckFailed);
  }
}

void KeyUpgrade::settle_on_server(SessionPath& path) {
  if (role_ == PathRole::host && options_.end_to_end_only && options_.end_to_end_only()) {
    fail(path, kReasonEndToEndRequired, kEndToEndRequired);
    return;
  }
  state_ = KeyState::server;
  path.open_user_data(true, true);
  published_.key_notice.store({});
  publish(SessionKey::Server);
}

void KeyUpgrade::settle_end_to_end(SessionPath& path) {
  exchange_->done = true;
  state_ = KeyState::end_to_end;
  path.open_user_data(true, true);
  published_.key_notice.store({});
  publish(no_password_ ? SessionKey::EndToEndNoPassword : SessionKey::EndToEnd);
}

void KeyUpgrade::fail(SessionPath& path, std::string_view reason, std::string_view text) {
  state_ = reason == kReasonEndToEndRequired ? KeyState::refused : KeyState::failed;
  path.open_user_data(false, false);
  short_code_.clear();
  publish(SessionKey::None);
  // The viewer's loop ends with the text as its error; the host keeps hosting and
  // shows it until the next session settles.
  if (role_ == PathRole::host) {
    published_.key_notice.store(std::string(text));
  }
  verdict_ = KeyVerdict{session_.value_or(std::string()), reason, text};
}

}  // namespace vx::runtime
