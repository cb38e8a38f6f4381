#include "input_numbering.hpp"

namespace vx::runtime {

std::vector<std::uint8_t> InputNumbering::encode(const net::InputEvent& event) const {
  net::NumberedInput input{.event = event, .serial = serial_, .listed = {}};
  input.listed.reserve(listed_.size());
  for (const Listed& one : listed_) {
    input.listed.push_back(one.event);
  }
  return net::encode_numbered_input(input);
}

std::vector<std::uint8_t> InputNumbering::payload(const net::InputEvent& event,
                                                  PathClock::time_point now) {
  // Old ones go from the front only, so the list always ends at number serial_.
  while (!listed_.empty() && now - listed_.front().sent > kInputListedFor) {
    listed_.pop_front();
  }
  if (net::numbered_kind(event.kind)) {
    ++serial_;
    listed_.push_back({event, now});
    if (listed_.size() > net::kMaxListedInput) {
      listed_.pop_front();
    }
    repeats_sent_ = 0;
  }
  return encode(event);
}

std::optional<std::vector<std::uint8_t>> InputNumbering::repeat(PathClock::time_point now) {
  if (listed_.empty() || repeats_sent_ >= kInputRepeatsAfter.size()) {
    return std::nullopt;
  }
  const auto since = now - listed_.back().sent;
  if (since < kInputRepeatsAfter[repeats_sent_]) {
    return std::nullopt;
  }
  // A loop that was held up sends one repeat for every time it missed.
  while (repeats_sent_ < kInputRepeatsAfter.size() && since >= kInputRepeatsAfter[repeats_sent_]) {
    ++repeats_sent_;
  }
  return encode(listed_.back().event);
}

std::vector<net::InputEvent> InputOrder::take(std::span<const std::uint8_t> payload,
                                              bool numbered) {
  std::vector<net::InputEvent> out;
  // A viewer sends plain events until it hears this side's Hello, which may come
  // after this side heard the viewer's.
  if (!numbered || payload.size() < net::kNumberedInputHeader) {
    if (auto event = net::parse_input(payload)) {
      out.push_back(*event);
    }
    return out;
  }
  auto input = net::parse_numbered_input(payload);
  if (!input) {
    return out;
  }
  // The list ends at number serial; what was replayed already, or is older than
  // something replayed, stays out, so nothing is replayed twice or out of order.
  const std::uint32_t first = input->serial - static_cast<std::uint32_t>(input->listed.size()) + 1;
  for (std::size_t i = 0; i < input->listed.size(); ++i) {
    const std::uint32_t number = first + static_cast<std::uint32_t>(i);
    if (number > replayed_) {
      out.push_back(input->listed[i]);
      replayed_ = number;
    }
  }
  if (!net::numbered_kind(input->event.kind)) {
    out.push_back(input->event);
  } else if (input->listed.empty() && input->serial > replayed_) {
    // A sender that numbers but lists nothing still gets its event replayed once.
    out.push_back(input->event);
    replayed_ = input->serial;
  }
  return out;
}

}  // namespace vx::runtime
