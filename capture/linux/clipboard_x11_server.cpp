/*
 * SelectionServer keeps the X CLIPBOARD on a thread of its own. start opens the connection and an
 * eventfd, then launches run. own queues a Request under the mutex, rouses the thread through the
 * eventfd and waits for the answer. Each round, run waits for X input or a wake-up, claims the
 * selection for queued texts, feeds X events to handle and drops idle INCR transfers. Pastes are
 * answered from a UTF-8 or Latin-1 copy of the text: small texts in one property write, larger
 * ones by INCR, which continue_transfer moves one chunk per PropertyDelete. Only pending_ and
 * shown_ are shared with the caller's thread, under mutex_.
 */
#include "clipboard_x11_server.hpp"

#include <X11/Xatom.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "clipboard_text.hpp"

namespace vx::capture::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Texts above this go by INCR: below the smallest request size any server allows
// for a whole property, and small enough not to stall the connection.
constexpr std::size_t kChunkBytes = 65536;
// A requestor that stops taking chunks (it exited, or it is stuck) is given up.
constexpr auto kTransferIdle = std::chrono::seconds(3);
// How long own() waits for the serving thread to confirm or refuse the claim before it reports the
// owner as not answering.
constexpr auto kOwnTimeout = std::chrono::seconds(1);

// XExtendedMaxRequestSize gives 0 without BIG-REQUESTS, so the max falls back to the plain size.
// Sizes are in 4-byte units, and 1024 bytes are kept back for the request header. For example,
// 65535 units give 262140 − 1024 = 261116 bytes, so the 65536 cap wins.
std::size_t chunk_limit(Display* display) {
  const long units = std::max(XExtendedMaxRequestSize(display), XMaxRequestSize(display));
  return std::min<std::size_t>(kChunkBytes, static_cast<std::size_t>(units) * 4 - 1024);
}

}  // namespace

// One INCR transfer in progress. data shares the text with utf8_ or latin1_, so a later own() that
// replaces those keeps this transfer's bytes alive. offset counts the bytes already sent, and
// last_activity feeds drop_stale_transfers.
struct SelectionServer::Transfer {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  Clock::time_point last_activity;
};

DesktopResult<std::unique_ptr<SelectionServer>> SelectionServer::start(
    const std::string& display_name) {
  auto connection = open_connection(display_name, NoEventMask);
  if (!connection) {
    return std::unexpected(connection.error());
  }
  // Non-blocking, so run's read of the counter returns at once when nothing was written since the
  // last round.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    return desktop_error(DesktopError::Kind::Input, "eventfd failed");
  }
  std::unique_ptr<SelectionServer> server(
      new SelectionServer(std::move(*connection), std::move(wake)));
  // The thread gets a raw pointer: the destructor joins it before any member is destroyed, so the
  // object outlives run.
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

SelectionServer::SelectionServer(XConnection connection, UniqueFd wake)
    : connection_(std::move(connection)), wake_(std::move(wake)) {}

SelectionServer::~SelectionServer() {
  // stop_ is set before the wake write, so the roused thread sees it at its loop check. After the
  // join, run has failed any requests still pending, and the connection member then closes, which
  // gives the selection up.
  stop_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) {
    thread_.join();
  }
}

DesktopResult<void> SelectionServer::own(std::string text) {
  std::future<DesktopResult<void>> done;
  {
    std::lock_guard lock(mutex_);
    // The future is taken under the lock, before the wake-up, so take_requests can never answer a
    // promise whose future does not exist yet.
    pending_.push_back(Request{std::move(text), {}});
    done = pending_.back().done.get_future();
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(wake_.get(), &one, sizeof one);
  // On time-out the request stays queued; the serving thread still answers it later, into a future
  // nobody reads.
  if (done.wait_for(kOwnTimeout) != std::future_status::ready) {
    return desktop_error(DesktopError::Kind::Input, "clipboard owner not answering");
  }
  return done.get();
}

std::optional<std::string> SelectionServer::served() const {
  // A copy taken under the mutex. It is empty after a refused claim or once another client takes
  // CLIPBOARD.
  std::lock_guard lock(mutex_);
  return shown_;
}

void SelectionServer::run() {
  Display* display = connection_.display.get();
  // A lost server ends serving: the connection may only be closed from then on.
  while (!stop_ && !connection_.display.lost()) {
    // The shorter wait while transfers are open lets drop_stale_transfers notice the 3-second idle
    // limit soon after it passes.
    const auto wait =
        transfers_.empty() ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(250);
    wait_readable(display, Clock::now() + wait, wake_.get());
    std::uint64_t count = 0;
    // Reading resets the eventfd counter, so the next wait does not return at once. One read
    // covers any number of own() calls, because take_requests takes them all.
    [[maybe_unused]] auto got = read(wake_.get(), &count, sizeof count);
    take_requests();
    // Events are drained while Xlib holds any, because events already in Xlib's queue do not make
    // the socket readable to wait_readable.
    while (!stop_ && !connection_.display.lost() && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
    drop_stale_transfers();
  }
  // Requests queued after the loop ends get an error, so no own() call waits for a thread that has
  // stopped.
  std::lock_guard lock(mutex_);
  for (Request& request : pending_) {
    request.done.set_value(desktop_error(DesktopError::Kind::Input, "clipboard closed"));
  }
  pending_.clear();
}

void SelectionServer::take_requests() {
  std::vector<Request> requests;
  {
    std::lock_guard lock(mutex_);
    // The queue is swapped out, so the X calls below run without holding the mutex.
    requests.swap(pending_);
  }
  Display* display = connection_.display.get();
  for (Request& request : requests) {
    latin1_ = std::make_shared<const std::string>(utf8_to_latin1(request.text));
    utf8_ = std::make_shared<const std::string>(request.text);
    // XSetSelectionOwner reports no failure. The following XGetSelectionOwner round trip is what
    // tells whether the claim took hold. When several requests are queued, each claims in turn and
    // the last one's text remains.
    XSetSelectionOwner(display, connection_.atoms.clipboard, connection_.window, CurrentTime);
    owned_ = XGetSelectionOwner(display, connection_.atoms.clipboard) == connection_.window;
    {
      std::lock_guard lock(mutex_);
      shown_ = owned_ ? std::optional<std::string>(std::move(request.text)) : std::nullopt;
    }
    if (owned_) {
      request.done.set_value({});
    } else {
      request.done.set_value(desktop_error(DesktopError::Kind::Input, "clipboard owner refused"));
    }
  }
}

void SelectionServer::handle(XEvent& event) {
  switch (event.type) {
    case SelectionRequest:
      answer(event.xselectionrequest);
      break;
    case SelectionClear:
      // Another client took CLIPBOARD. From now on, answer refuses pastes and served() returns
      // nothing.
      if (event.xselectionclear.selection == connection_.atoms.clipboard) {
        owned_ = false;
        std::lock_guard lock(mutex_);
        shown_.reset();
      }
      break;
    // These arrive only for requestor windows that put_text selected PropertyChangeMask on.
    case PropertyNotify:
      continue_transfer(event.xproperty);
      break;
    default:
      break;
  }
}

void SelectionServer::answer(const XSelectionRequestEvent& request) {
  Display* display = connection_.display.get();
  const ClipboardAtoms& atoms = connection_.atoms;
  // Every request gets a SelectionNotify. A reply whose property stays None tells the requestor
  // the conversion was refused, as happens for other selections, unknown targets or text we no
  // longer own.
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Clients from before ICCCM 2 name no property: the target doubles as one.
  const Atom property = request.property != None ? request.property : request.target;
  if (owned_ && request.selection == atoms.clipboard && utf8_) {
    if (request.target == atoms.targets) {
      const Atom offered[] = {atoms.targets, atoms.utf8_string, XA_STRING, atoms.text};
      XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 4);
      reply.property = property;
    } else if (request.target == atoms.utf8_string || request.target == atoms.text) {
      if (put_text(request.requestor, property, atoms.utf8_string, utf8_)) {
        reply.property = property;
      }
    } else if (request.target == XA_STRING) {
      if (put_text(request.requestor, property, XA_STRING, latin1_)) {
        reply.property = property;
      }
    }
  }
  // With an empty event mask, X delivers the event to the client that created the requestor
  // window.
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

bool SelectionServer::put_text(Window requestor, Atom property, Atom type,
                               std::shared_ptr<const std::string> data) {
  Display* display = connection_.display.get();
  // A text that fits goes in one replace. For example, 200000 bytes against a 65536 limit go by
  // INCR instead: chunks of 65536, 65536, 65536 and 3392 bytes, then one empty chunk.
  if (data->size() <= chunk_limit(display)) {
    XChangeProperty(display, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()),
                    static_cast<int>(data->size()));
    return true;
  }
  // A second request for the same property restarts that transfer.
  std::erase_if(transfers_, [&](const auto& t) {
    return t->requestor == requestor && t->property == property;
  });
  // This mask is this connection's selection on the requestor's window. It is what makes the
  // requestor's property deletions arrive here as PropertyNotify.
  XSelectInput(display, requestor, PropertyChangeMask);
  // Xlib takes format-32 property data as an array of long, so the total size is passed as one
  // long.
  const long size = static_cast<long>(data->size());
  XChangeProperty(display, requestor, property, connection_.atoms.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  transfers_.push_back(std::make_unique<Transfer>(
      Transfer{requestor, property, type, std::move(data), 0, Clock::now()}));
  return true;
}

void SelectionServer::continue_transfer(const XPropertyEvent& event) {
  // Only deletions matter: the requestor deleting the INCR marker or the last chunk asks for the
  // next one.
  if (event.state != PropertyDelete) {
    return;
  }
  const auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const auto& t) {
    return t->requestor == event.window && t->property == event.atom;
  });
  if (it == transfers_.end()) {
    return;
  }
  Display* display = connection_.display.get();
  Transfer& transfer = **it;
  const std::size_t n = std::min(chunk_limit(display), transfer.data->size() - transfer.offset);
  // The chunk after the last is empty: that is how the requestor knows the end.
  XChangeProperty(display, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(transfer.data->data() + transfer.offset),
                  static_cast<int>(n));
  transfer.offset += n;
  transfer.last_activity = Clock::now();
  // The empty chunk has been written, so the transfer is finished. The window's PropertyChangeMask
  // is cleared only if no other transfer still targets it.
  if (n == 0) {
    const Window requestor = transfer.requestor;
    transfers_.erase(it);
    const bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                        [&](const auto& t) { return t->requestor == requestor; });
    if (!still_used) {
      XSelectInput(display, requestor, NoEventMask);
    }
  }
  XFlush(display);
}

void SelectionServer::drop_stale_transfers() {
  const auto now = Clock::now();
  // Once a transfer is dropped here, later PropertyNotify events for it find no match in
  // continue_transfer and are ignored.
  std::erase_if(transfers_, [&](const auto& t) { return now - t->last_activity > kTransferIdle; });
}

}  // namespace vx::capture::x11
