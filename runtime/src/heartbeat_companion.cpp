/*
 * Runs exchange_heartbeat on a worker thread that sleeps on the mailbox. request sets both
 * requested and busy. serve clears requested and runs the exchange with the lock released, leaving
 * the answer in result. take clears busy when it hands the answer over, so busy spans from request
 * to take and a second request before take is dropped.
 */
#include "heartbeat_companion.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vx::runtime {

struct HeartbeatCompanion::Mailbox {
  std::mutex mutex;
  std::condition_variable wake;
  bool requested = false;  // asked for, not yet picked up by the thread
  bool busy = false;       // asked for, answer not yet taken by the loop
  bool stopping = false;
  std::optional<HeartbeatExchange> result;
};

void HeartbeatCompanion::serve(const std::shared_ptr<Mailbox>& box,
                               const ControlPlaneClient& client,
                               const std::vector<Candidate>& local) {
  std::unique_lock lock(box->mutex);
  while (true) {
    // stopping wins over a pending request.
    box->wake.wait(lock, [&] { return box->requested || box->stopping; });
    if (box->stopping) {
      break;
    }
    box->requested = false;
    // Unlocked, so in_flight and take never wait on the network.
    lock.unlock();
    HeartbeatExchange exchange = exchange_heartbeat(client, local);
    lock.lock();
    box->result = std::move(exchange);
  }
}

HeartbeatCompanion::HeartbeatCompanion(ControlPlaneClient client,
                                       std::vector<Candidate> local_candidates)
    : mailbox_(std::make_shared<Mailbox>()), cancel_(client.cancel.child()) {
  client.cancel = cancel_;
  thread_ = std::thread([box = mailbox_, client = std::move(client),
                         local = std::move(local_candidates)] { serve(box, client, local); });
}

HeartbeatCompanion::~HeartbeatCompanion() {
  {
    std::lock_guard lock(mailbox_->mutex);
    // Set before the cancel, so an exchange cut short ends the loop rather than starting another.
    mailbox_->stopping = true;
    mailbox_->wake.notify_all();
  }
  cancel_.cancel();
  thread_.join();
}

bool HeartbeatCompanion::in_flight() const {
  std::lock_guard lock(mailbox_->mutex);
  return mailbox_->busy;
}

void HeartbeatCompanion::request() {
  std::lock_guard lock(mailbox_->mutex);
  if (mailbox_->busy) {
    return;
  }
  mailbox_->busy = true;
  mailbox_->requested = true;
  mailbox_->wake.notify_all();
}

std::optional<HeartbeatExchange> HeartbeatCompanion::take() {
  std::lock_guard lock(mailbox_->mutex);
  if (!mailbox_->result) {
    return std::nullopt;
  }
  mailbox_->busy = false;
  return std::exchange(mailbox_->result, std::nullopt);
}

}  // namespace vx::runtime
