#pragma once
// A session's TURN relay: the allocation made during gathering, kept alive for as
// long as the session loop runs, and freed at once when the loop lets go of it.
//
// Allocations, permissions and channel bindings expire on the server. TurnRelay
// refreshes the allocation at half its granted lifetime and renews the bound
// peer's permission and channel at half the shortest lifetime ever granted, and
// at least every four minutes (permissions last five; servers do not say). The answers arrive on
// the shared media socket while the session runs and reach it through unwrap(), which consumes
// them: a success notes the new lifetime; a 438 (stale nonce) takes the server's new nonce and the
// next maintain() sends that request once more. A request left unanswered is sent again after two
// seconds. Nothing here ever waits for the network.
//
// Release: release(), or the destructor, sends a Refresh with lifetime 0 so the
// server frees the relay at once. It goes out through a second handle on the media
// socket taken at allocation (UdpEndpoint::duplicate), so it leaves from the
// session's port even when the loop drops its endpoint before its relay. The
// answer is not awaited; when the loop still reads the socket, unwrap() consumes it.
//
// Owned by the session loop and used on that loop's thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vx/net/gather.hpp"
#include "vx/net/relay.hpp"
#include "vx/net/stun.hpp"
#include "vx/net/turn.hpp"

namespace vx::net {

// Refresh requests include the final one of release().
struct TurnRelayStats {
  int refreshes_sent = 0;
  int refreshes_granted = 0;
  int permissions_sent = 0;  // the first one of set_peer included
  int permissions_granted = 0;
  int channel_binds_sent = 0;
  int channel_binds_granted = 0;
  int stale_nonces = 0;  // 438 answers whose nonce was taken
  int other_errors = 0;
  std::optional<int> last_error_code;
  std::chrono::seconds granted_lifetime{0};  // of the latest grant
  bool released = false;                     // the lifetime-0 Refresh went out
  bool release_confirmed = false;            // and the server answered it
  bool lost = false;                         // the server no longer knows the allocation (437)
};

class TurnRelay final : public RelayLink {
 public:
  using Clock = std::chrono::steady_clock;

  // release_handle: a duplicate of the endpoint the allocation was made from (or
  // nothing, and then release has no way out). allocated_at: when the grant came.
  TurnRelay(TurnAllocation allocation, std::optional<UdpEndpoint> release_handle,
            Clock::time_point allocated_at);
  TurnRelay(const TurnRelay&) = delete;
  TurnRelay& operator=(const TurnRelay&) = delete;
  ~TurnRelay() override;

  const SocketAddress& server() const override { return allocation_.server; }
  std::optional<SocketAddress> peer() const override { return allocation_.peer; }
  // Io "peer not ipv4", "turn allocation gone" (released or forgotten by the
  // server), or the send's failure.
  NetResult<void> set_peer(UdpEndpoint& endpoint, const SocketAddress& peer) override;
  NetResult<void> send(UdpEndpoint& endpoint, std::span<const std::uint8_t> datagram) override;
  std::optional<std::vector<std::uint8_t>> unwrap(const SocketAddress& from,
                                                  std::span<const std::uint8_t> datagram) override;
  void maintain(UdpEndpoint& endpoint, Clock::time_point now) override;

  // Sends the lifetime-0 Refresh now; later calls do nothing. After it the relay
  // sends nothing more except that request once again after a 438.
  void release();

  const TurnAllocation& allocation() const { return allocation_; }
  const TurnRelayStats& stats() const { return stats_; }

 private:
  enum class Duty { Refresh, Permission, Channel };
  struct Pending {
    TransactionId id{};
    bool stale_retry = false;  // already the second attempt after a 438
  };
  struct DutyState {
    bool active = false;
    std::optional<Pending> pending;
    Clock::time_point due{};
    bool stale_retry_next = false;
  };

  DutyState& state(Duty duty);
  Clock::duration renew_interval(Duty duty) const;
  std::vector<std::uint8_t> request(Duty duty, const TransactionId& id) const;
  void send_duty(Duty duty, UdpEndpoint& endpoint, Clock::time_point now);
  void note_sent(Duty duty);
  void consume_answer(std::span<const std::uint8_t> answer);
  void on_success(Duty duty, std::span<const std::uint8_t> answer);
  void on_error(Duty duty, const Pending& pending, std::span<const std::uint8_t> answer);

  TurnAllocation allocation_;
  std::optional<UdpEndpoint> release_handle_;
  Clock::time_point now_;                   // of the latest maintain(); answers are timed by it
  std::chrono::seconds shortest_lifetime_;  // of every grant so far
  DutyState refresh_;
  DutyState permission_;
  DutyState channel_;
  TurnRelayStats stats_;
};

// turn_allocate, and on success the relay that keeps the allocation.
NetResult<std::unique_ptr<TurnRelay>> allocate_turn_relay(UdpEndpoint& endpoint,
                                                          std::string_view url,
                                                          std::string_view user,
                                                          std::string_view password,
                                                          std::chrono::milliseconds timeout);

// The allocator a session loop hands to gather_candidates. on_error, when given,
// hears why an allocation failed (gathering itself drops it).
RelayAllocator turn_relay_allocator(std::function<void(const NetError&)> on_error = {});

}  // namespace vx::net
