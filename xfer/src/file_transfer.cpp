#include "vx/xfer/file_transfer.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "vx/core/crc32.hpp"
#include "vx/core/path_text.hpp"
#include "vx/core/text.hpp"

namespace vx::xfer {

struct FileTransfer::Outgoing {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::uint32_t crc = 0;  // running, in the form vx::crc32 continues from
  bool offer_sent = false;
  std::unique_ptr<SourceFile> file;
  Clock::time_point started;
};

struct FileTransfer::Incoming {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t chunk_count = 0;
  std::vector<std::uint64_t> chunk_map;  // bit i of word i / 64: chunk i arrived
  std::unique_ptr<PartFile> file;        // deleted with the transfer unless committed
  Clock::time_point started;
  Clock::time_point last_chunk;  // or the offer, before any chunk
};

namespace {

std::string file_error(std::string_view error) { return vx::fill("файл: {}", error); }

std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100 : done * 100 / total;
}

// A final path component as the sender offers it. A Linux name is bytes, so "not
// valid Unicode" is the sanitizer's UTF-8 refusal; a Windows name is UTF-16, and
// one with an unpaired surrogate does not come back unchanged from its UTF-8 form.
Result<std::string> offered_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const std::string raw = vx::utf8_from_path(name);
  if (raw.empty() || vx::path_from_utf8(raw) != name) {
    return fail("ім'я файлу");
  }
  auto safe = net::sanitize_file_name(raw);
  if (!safe) {
    return fail(safe.error().text == "file name utf8" ? "ім'я файлу" : safe.error().display());
  }
  return *safe;
}

}  // namespace

bool may_send(Role role, Permissions granted) {
  return granted.files && (role == Role::host || !granted.view_only);
}

bool may_receive(Role role, Permissions granted) {
  return granted.files && (role == Role::viewer || !granted.view_only);
}

double bytes_per_second(const TransferProgress& progress, Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - progress.started;
  return elapsed.count() > 0 ? static_cast<double>(progress.done) / elapsed.count() : 0.0;
}

FileTransfer::FileTransfer(Role role, FileLink link, std::unique_ptr<Disk> disk)
    : role_(role), link_(std::move(link)), disk_(std::move(disk)) {}

FileTransfer::~FileTransfer() = default;

void FileTransfer::files_out(std::optional<std::filesystem::path> request, Permissions granted,
                             Clock::time_point now) {
  hold_to(granted);
  if (request && may_send(role_, granted)) {
    start_sending(*request, now);
  }
  pump(now);
}

void FileTransfer::on_file_payload(std::span<const std::uint8_t> payload, Permissions granted,
                                   Clock::time_point now) {
  if (auto message = net::parse_file_message(payload)) {
    on_file_message(*message, granted, now);
  }
}

void FileTransfer::on_file_message(const net::FileMessage& message, Permissions granted,
                                   Clock::time_point now) {
  hold_to(granted);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, net::FileOffer>) {
          on_offer(m, may_receive(role_, granted), now);
        } else if constexpr (std::is_same_v<M, net::FileChunk>) {
          on_chunk(m, now);
        } else if constexpr (std::is_same_v<M, net::FileDone>) {
          on_done(m);
        } else {
          on_abort(m);
        }
      },
      message);
}

void FileTransfer::start_sending(const std::filesystem::path& path, Clock::time_point now) {
  auto outcome = [&]() -> Result<std::unique_ptr<Outgoing>> {
    if (out_) {
      return fail("вже надсилається файл");
    }
    auto info = disk_->inspect(path);
    if (!info) {
      return std::unexpected(info.error());
    }
    if (!info->regular) {
      return fail("це не файл");
    }
    if (info->size > kMaxFileSize) {
      return fail("файл більший за 512 МіБ");
    }
    auto name = offered_name(path);
    if (!name) {
      return std::unexpected(name.error());
    }
    auto file = disk_->open_source(path);
    if (!file) {
      return std::unexpected(file.error());
    }
    auto out = std::make_unique<Outgoing>();
    out->name = std::move(*name);
    out->size = info->size;
    out->file = std::move(*file);
    out->started = now;
    return out;
  }();
  if (!outcome) {
    status(file_error(outcome.error().message));
    return;
  }
  out_ = std::move(*outcome);
  last_sent_id_.reset();
  out_->id = next_id_;
  next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
  status(vx::fill("надсилаю {} (0%)", out_->name));
  report(Direction::outgoing);
}

void FileTransfer::pump(Clock::time_point) {
  if (!out_) {
    return;
  }
  if (!out_->offer_sent) {
    auto offer = net::build_file_offer(out_->id, out_->size, out_->name);
    if (!offer) {
      fail_outgoing(offer.error().display());
      return;
    }
    send(*offer);
    out_->offer_sent = true;
    if (out_->size == 0) {
      send(net::build_file_done(out_->id, 0));
      finish_outgoing();
      return;
    }
  }
  std::array<std::uint8_t, kChunkSize> buffer{};
  for (int i = 0; i < kChunksPerStep; ++i) {
    auto got = out_->file->read(buffer);
    if (!got) {
      fail_outgoing(got.error().message);
      return;
    }
    if (*got == 0) {
      send(net::build_file_done(out_->id, out_->crc));
      finish_outgoing();
      return;
    }
    const std::span bytes(buffer.data(), *got);
    out_->crc = vx::crc32(bytes, out_->crc);
    auto chunk = net::build_file_chunk(out_->id, out_->sent, bytes);
    if (!chunk) {
      fail_outgoing(chunk.error().display());
      return;
    }
    send(*chunk);
    out_->sent += *got;
  }
  status(vx::fill("надсилаю {} ({}%)", out_->name, percent(out_->sent, out_->size)));
  report(Direction::outgoing);
}

void FileTransfer::on_offer(const net::FileOffer& offer, bool allowed, Clock::time_point now) {
  if (in_ && in_->id == offer.id) {
    // The same offer again (a duplicated datagram): an abort under this id would
    // cancel the very transfer that is running.
    return;
  }
  // The parser never lets a larger offer through; a caller that built one itself
  // gets the same answer as a refused one.
  if (!allowed || in_ || offer.size > kMaxFileSize) {
    send(net::build_file_abort(offer.id));
    return;
  }
  auto part = disk_->create_part(offer.name, offer.size);
  if (!part) {
    send(net::build_file_abort(offer.id));
    status(file_error(part.error().message));
    return;
  }
  auto in = std::make_unique<Incoming>();
  in->id = offer.id;
  in->name = offer.name;
  in->size = offer.size;
  in->chunk_count = (offer.size + kChunkSize - 1) / kChunkSize;
  in->chunk_map.assign((in->chunk_count + 63) / 64, 0);
  in->file = std::move(*part);
  in->started = now;
  in->last_chunk = now;
  in_ = std::move(in);
  status(vx::fill("отримую {} (0%)", in_->name));
  report(Direction::incoming);
}

Result<void> FileTransfer::write_chunk(Incoming& in, const net::FileChunk& chunk) {
  if (in.size == 0) {
    return fail("зайвий фрагмент");
  }
  if (chunk.offset % kChunkSize != 0) {
    return fail("зсув фрагмента");
  }
  const std::uint64_t index = chunk.offset / kChunkSize;
  if (index >= in.chunk_count) {
    return fail("фрагмент поза файлом");
  }
  const std::uint64_t expected = std::min<std::uint64_t>(kChunkSize, in.size - chunk.offset);
  if (chunk.data.size() != expected) {
    return fail("розмір фрагмента");
  }
  std::uint64_t& word = in.chunk_map[index / 64];
  const std::uint64_t bit = std::uint64_t{1} << (index % 64);
  if ((word & bit) != 0) {
    return {};
  }
  word |= bit;
  if (auto written = in.file->write_at(chunk.offset, chunk.data); !written) {
    return written;
  }
  in.received += chunk.data.size();
  return {};
}

void FileTransfer::on_chunk(const net::FileChunk& chunk, Clock::time_point now) {
  if (!in_ || in_->id != chunk.id) {
    return;
  }
  in_->last_chunk = now;
  if (auto written = write_chunk(*in_, chunk); !written) {
    send(net::build_file_abort(chunk.id));
    end_incoming();
    status(file_error(written.error().message));
    return;
  }
  status(vx::fill("отримую {} ({}%)", in_->name, percent(in_->received, in_->size)));
  report(Direction::incoming);
}

Result<std::filesystem::path> FileTransfer::finish_incoming(Incoming& in, std::uint32_t checksum) {
  if (in.received != in.size) {
    return fail("файл неповний");
  }
  auto crc = in.file->finish();
  if (!crc) {
    return std::unexpected(crc.error());
  }
  if (*crc != checksum) {
    return fail("контрольна сума не збіглась");
  }
  return in.file->commit();
}

void FileTransfer::on_done(const net::FileDone& done) {
  if (!in_ || in_->id != done.id) {
    return;
  }
  auto placed = finish_incoming(*in_, done.checksum);
  // Dropping the transfer deletes the part file unless it was moved into place.
  end_incoming();
  status(placed ? vx::fill("збережено {}", vx::utf8_from_path(*placed))
                : file_error(placed.error().message));
}

void FileTransfer::on_abort(const net::FileAbort& abort) {
  if (in_ && in_->id == abort.id) {
    end_incoming();
    status("передачу файлу скасовано");
  }
  if (out_ && out_->id == abort.id) {
    end_outgoing();
    status("передачу файлу відхилено");
  } else if (last_sent_id_ == abort.id) {
    // A small file goes out whole in one step, before the receiver's refusal can
    // arrive; "sent" would otherwise stand for a file that was never kept.
    status("передачу файлу відхилено");
  }
  if (last_sent_id_ == abort.id) {
    last_sent_id_.reset();
  }
}

void FileTransfer::supervise(Permissions granted, Clock::time_point now) {
  hold_to(granted);
  if (in_ && now - in_->last_chunk >= kIncomingIdleTimeout) {
    abort_incoming();
    status(file_error("час очікування вичерпано"));
  }
}

void FileTransfer::hold_to(Permissions granted) {
  const bool sending = out_ && !may_send(role_, granted);
  const bool receiving = in_ && !may_receive(role_, granted);
  if (sending) {
    abort_outgoing();
  }
  if (receiving) {
    abort_incoming();
  }
  if (sending || receiving) {
    status(file_error("передачу файлів заборонено"));
  }
}

void FileTransfer::reset() {
  const bool running = out_ || in_;
  if (out_) {
    end_outgoing();
  }
  if (in_) {
    end_incoming();
  }
  // A refusal that arrives from the next peer under this id is not about our file.
  last_sent_id_.reset();
  if (running) {
    status(file_error("сесію завершено"));
  }
}

void FileTransfer::abort_incoming() {
  send(net::build_file_abort(in_->id));
  end_incoming();
}

void FileTransfer::finish_outgoing() {
  last_sent_id_ = out_->id;
  const std::string name = out_->name;
  end_outgoing();
  status(vx::fill("надіслано {}", name));
}

void FileTransfer::fail_outgoing(const std::string& error) {
  abort_outgoing();
  status(file_error(error));
}

void FileTransfer::abort_outgoing() {
  send(net::build_file_abort(out_->id));
  end_outgoing();
}

void FileTransfer::end_outgoing() {
  out_.reset();
  report(Direction::outgoing);
}

void FileTransfer::end_incoming() {
  in_.reset();
  report(Direction::incoming);
}

std::optional<TransferProgress> FileTransfer::outgoing() const {
  if (!out_) {
    return std::nullopt;
  }
  return TransferProgress{out_->name, out_->sent, out_->size, out_->started};
}

std::optional<TransferProgress> FileTransfer::incoming() const {
  if (!in_) {
    return std::nullopt;
  }
  return TransferProgress{in_->name, in_->received, in_->size, in_->started};
}

void FileTransfer::send(std::span<const std::uint8_t> payload) {
  if (link_.send) {
    link_.send(payload);
  }
}

void FileTransfer::status(std::string text) {
  if (link_.status) {
    link_.status(std::move(text));
  }
}

void FileTransfer::report(Direction direction) {
  if (link_.progress) {
    link_.progress(direction, direction == Direction::outgoing ? outgoing() : incoming());
  }
}

}  // namespace vx::xfer
