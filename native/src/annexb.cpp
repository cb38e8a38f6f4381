/*
 * Turns a hardware encoder's output into Annex-B access units. sequence_header parses the stream's
 * configuration blob once into parameter sets with 4-byte start codes, plus the size of the NAL
 * length field. to_annexb uses that size to rewrite each length-prefixed output. place_output then
 * copies the unit into the caller's buffer and puts the sets in front the first time. The caller
 * keeps the SequenceHeader and the header_sent flag between calls; nothing here keeps state of its
 * own.
 */
#include "annexb.hpp"

#include <algorithm>
#include <optional>

#include "vx/native/native_codec.h"

namespace vx::native {

namespace {

// Blobs above this size are refused before any parsing; kMaxHeader caps both the Annex-B sets
// built from a record and the AV1 header that is kept.
constexpr std::size_t kMaxBlob = 8192;
constexpr std::size_t kMaxHeader = 4096;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

// Reads a configuration record front to back; every read is checked, so a truncated
// record simply stops the reader.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::uint32_t> u8() {
    if (pos_ + 1 > data_.size()) {
      return std::nullopt;
    }
    return data_[pos_++];
  }
  std::optional<std::uint32_t> u16() {
    if (pos_ + 2 > data_.size()) {
      return std::nullopt;
    }
    const std::uint32_t v = std::uint32_t{data_[pos_]} << 8 | data_[pos_ + 1];
    pos_ += 2;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    // pos_ never passes data_.size(), because every advance is either checked or clamped by skip,
    // so this subtraction cannot wrap.
    if (n > data_.size() - pos_) {
      return std::nullopt;
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { pos_ = std::min(data_.size(), pos_ + n); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// One parameter set (a 2-byte length and its bytes) appended with a start code.
bool copy_set(Reader& in, std::vector<std::uint8_t>& out) {
  const auto n = in.u16();
  if (!n) {
    return false;
  }
  const auto set = in.bytes(*n);
  if (!set) {
    return false;
  }
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), set->begin(), set->end());
  // The limit is checked after the append, so one large set may briefly push annexb past 4096
  // bytes before the whole header is refused.
  return out.size() <= kMaxHeader;
}

SequenceHeader avc_header(std::span<const std::uint8_t> record) {
  if (record.size() < 7) {
    return {};
  }
  SequenceHeader header;
  // In an avcC record, the low two bits of byte 4 hold the length size minus one, so 0b11 gives 4.
  // The SPS count is the low five bits of byte 5.
  header.nal_length_size = (record[4] & 3) + 1;
  Reader in(record);
  in.skip(5);
  const auto sps = in.u8();
  // The record has at least 7 bytes, so the count byte after the five skipped bytes is always
  // present.
  for (std::uint32_t i = 0; i < (*sps & 0x1F); ++i) {
    if (!copy_set(in, header.annexb)) {
      return {};
    }
  }
  const auto pps = in.u8();
  if (!pps) {
    return {};
  }
  for (std::uint32_t i = 0; i < *pps; ++i) {
    if (!copy_set(in, header.annexb)) {
      return {};
    }
  }
  return header;
}

SequenceHeader hevc_header(std::span<const std::uint8_t> record) {
  if (record.size() < 23) {
    return {};
  }
  SequenceHeader header;
  // An hvcC record has 22 fixed bytes: byte 21 carries the length size and byte 22 the number of
  // arrays. Each array is a type byte, a 16-bit count and that many sets.
  header.nal_length_size = (record[21] & 3) + 1;
  Reader in(record);
  in.skip(22);
  const auto arrays = in.u8();
  for (std::uint32_t a = 0; a < *arrays; ++a) {
    const auto type = in.u8();
    const auto count = in.u16();
    if (!type || !count) {
      return {};
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (!copy_set(in, header.annexb)) {
        return {};
      }
    }
  }
  return header;
}

}  // namespace

bool starts_with_start_code(std::span<const std::uint8_t> d) {
  return (d.size() >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) ||
         (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1);
}

SequenceHeader sequence_header(int codec, std::span<const std::uint8_t> blob) {
  if (blob.empty() || blob.size() > kMaxBlob) {
    return {};
  }
  if (codec == 3) {
    // AV1 gets no length rewrite and no sets in front (place_output skips codec 3), so its blob is
    // kept as raw bytes with the default length size of 4.
    const auto kept = blob.first(std::min(blob.size(), kMaxHeader));
    return {{kept.begin(), kept.end()}, 4};
  }
  if (starts_with_start_code(blob)) {
    return {{blob.begin(), blob.end()}, 4};
  }
  return codec == 2 ? hevc_header(blob) : avc_header(blob);
}

std::vector<std::uint8_t> to_annexb(std::span<const std::uint8_t> data, int nal_length_size) {
  const std::vector<std::uint8_t> unchanged(data.begin(), data.end());
  if (starts_with_start_code(data)) {
    return unchanged;
  }
  // Example: with field 4 and data 00 00 00 05 followed by 5 bytes, n is 5, and the output is 00
  // 00 00 01 followed by the same 5 bytes.
  const std::size_t field = nal_length_size >= 1 && nal_length_size <= 4 ? nal_length_size : 4;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() + 16);
  std::size_t pos = 0;
  while (pos + field <= data.size()) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < field; ++i) {
      n = n << 8 | data[pos + i];
    }
    if (n == 0 || n > data.size() - pos - field) {
      break;
    }
    // With 4-byte fields the output is exactly as long as the input. With 2-byte fields each unit
    // grows by 2 bytes, so a ninth unit would exceed the 16-byte allowance, and the input comes
    // back unchanged.
    if (out.size() + 4 + n > data.size() + 16) {
      return unchanged;
    }
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), data.begin() + pos + field, data.begin() + pos + field + n);
    pos += field + n;
  }
  // Input from which nothing parsed is returned as it came. A parse that stops after some units
  // returns only those units.
  return out.empty() ? unchanged : out;
}

int place_output(int codec, std::span<const std::uint8_t> unit, const SequenceHeader& header,
                 bool& header_sent, std::span<std::uint8_t> out, int& length) {
  length = 0;
  const auto& sets = header.annexb;
  // Only as many bytes as both spans hold are compared. Output that already opens with the sets is
  // therefore not given a second copy.
  const bool already_there =
      starts_with_start_code(unit) &&
      std::equal(unit.begin(), unit.begin() + std::min(unit.size(), sets.size()), sets.begin());
  const bool prefix = !header_sent && codec != 3 && !sets.empty() && !already_there;
  const std::size_t total = unit.size() + (prefix ? sets.size() : 0);
  if (total > out.size()) {
    return VX_NATIVE_BUFFER_TOO_SMALL;
  }
  auto end = out.begin();
  if (prefix) {
    end = std::copy(sets.begin(), sets.end(), end);
  }
  std::copy(unit.begin(), unit.end(), end);
  // The flag is set even when nothing was prefixed (AV1, or no sets), so the sets go out at most
  // once for each flag.
  header_sent = true;
  length = static_cast<int>(total);
  return 0;
}

}  // namespace vx::native
