/*
 * Starts each end-of-session request on a thread of its own, kept with a shared finished flag so
 * the owner can tell which threads are done. Finished threads are joined on the next send. The
 * destructor polls every 10 ms until none is in flight or the grace period runs out, then joins
 * the finished threads and detaches the rest.
 */
#include "session_ends.hpp"

namespace vx::runtime {

SessionEnds::SessionEnds(ControlPlaneClient client, EndSessionRequest request,
                         std::chrono::milliseconds grace)
    : client_(std::move(client)), request_(std::move(request)), grace_(grace) {}

SessionEnds::~SessionEnds() {
  const auto until = std::chrono::steady_clock::now() + grace_;
  while (in_flight() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (Pending& p : pending_) {
    if (p.finished->load()) {
      p.thread.join();
    } else {
      p.thread.detach();  // it holds only its own copies
    }
  }
}

void SessionEnds::reap() {
  // Only threads whose flag is set are joined here, so reaping never blocks on a request still
  // running.
  std::erase_if(pending_, [](Pending& p) {
    if (!p.finished->load()) {
      return false;
    }
    p.thread.join();
    return true;
  });
}

std::size_t SessionEnds::in_flight() const {
  std::size_t count = 0;
  for (const Pending& p : pending_) {
    count += p.finished->load() ? 0 : 1;
  }
  return count;
}

void SessionEnds::send(std::string session_id, std::string_view reason) {
  reap();
  if (!request_) {
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The thread captures copies of the client, the request function, the id and the reason, so it
  // needs nothing from this object once started.
  std::thread thread([client = client_, request = request_, id = std::move(session_id),
                      why = std::string(reason), finished] {
    (void)request(client, id, why);  // a lost request changes nothing here: the session is over
    finished->store(true);
  });
  pending_.push_back({std::move(thread), std::move(finished)});
}

}  // namespace vx::runtime
