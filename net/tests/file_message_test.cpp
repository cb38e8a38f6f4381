/*
 * Checks the file-transfer message codec with its offer, chunk, done and abort types, the 512 MiB
 * limit on size and offset, and name sanitizing as seen in built offers, parsed offers and
 * sanitize_file_name. offer_bytes and chunk_bytes build payloads by hand, so the parser can be fed
 * values the builders would refuse. Sanitizing trims names, replaces forbidden characters with '_'
 * and cuts long names. It refuses separators, invalid UTF-8 and Windows device names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vx/net/file_message.hpp"

namespace vx::net {
namespace {

// This is 2^29 bytes, the largest size an offer may announce; a chunk's offset plus its length may
// reach it but not pass it.
constexpr std::uint64_t kLimit = 536870912;

// Writes type byte 1, the 4-byte transfer id 9, an 8-byte big-endian size, a 2-byte name length,
// then the name. name_length is written as given, so it can disagree with the name.
std::vector<std::uint8_t> offer_bytes(std::uint64_t size, std::uint16_t name_length,
                                      std::string_view name) {
  std::vector<std::uint8_t> out{1, 0, 0, 0, 9};  // type, transfer id 9
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(size >> shift));
  out.push_back(static_cast<std::uint8_t>(name_length >> 8));
  out.push_back(static_cast<std::uint8_t>(name_length));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

// Writes type 2, transfer id 9, an 8-byte big-endian offset, then data_length filler bytes; there
// is no length field, so the data length is whatever remains.
std::vector<std::uint8_t> chunk_bytes(std::uint64_t offset, std::size_t data_length) {
  std::vector<std::uint8_t> out{2, 0, 0, 0, 9};
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(offset >> shift));
  out.resize(out.size() + data_length, 0x5A);
  return out;
}

// Reduces a result to its error text, or to a marker no error uses, so acceptance and refusal
// compare in one EXPECT_EQ.
std::string error_of(const NetResult<FileMessage>& result) {
  return result ? "(accepted)" : result.error().text;
}

TEST(FileMessage, RoundTripsEveryType) {
  const std::vector<std::uint8_t> data{1, 2, 3};
  EXPECT_EQ(parse_file_message(build_file_offer(7, 1234, "Звіт за рік.pdf").value()).value(),
            FileMessage(FileOffer{7, 1234, "Звіт за рік.pdf"}));
  EXPECT_EQ(parse_file_message(build_file_chunk(7, 99, data).value()).value(),
            FileMessage(FileChunk{7, 99, data}));
  EXPECT_EQ(parse_file_message(build_file_done(7, 0xDEADBEEF)).value(),
            FileMessage(FileDone{7, 0xDEADBEEF}));
  EXPECT_EQ(parse_file_message(build_file_abort(0xFFFFFFFF)).value(),
            FileMessage(FileAbort{0xFFFFFFFF}));
}

TEST(FileMessage, OfferLayout) {
  const std::vector<std::uint8_t> expected{
      0x01,                                            // offer
      0x00, 0x00, 0x01, 0x02,                          // transfer id 258
      0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,  // size: the 512 MiB limit itself
      0x00, 0x05,                                      // name length
      'a',  '_',  'b',  '_',  'c',                     // sanitized name
  };
  EXPECT_EQ(build_file_offer(258, kLimit, " a<b>c ").value(), expected);
}

TEST(FileMessage, SizeAndOffsetLimitsAtTheirBoundaries) {
  // A chunk carries 1 to 1100 bytes. At offset kLimit - 1, one byte ends exactly at the limit and
  // two bytes end one past it. UINT64_MAX plus one would wrap to 0, yet that offset is still
  // refused.
  const std::vector<std::uint8_t> one(1), two(2), full(1100), over(1101);
  EXPECT_TRUE(build_file_offer(1, kLimit, "big.bin"));
  EXPECT_EQ(build_file_offer(1, kLimit + 1, "big.bin").error().display(), "io: file too large");
  EXPECT_TRUE(parse_file_message(offer_bytes(kLimit, 1, "x")));
  EXPECT_EQ(error_of(parse_file_message(offer_bytes(kLimit + 1, 1, "x"))), "bad file offer");

  EXPECT_TRUE(build_file_chunk(1, kLimit - 1, one));
  EXPECT_EQ(build_file_chunk(1, kLimit - 1, two).error().text, "file offset");
  EXPECT_EQ(build_file_chunk(1, UINT64_MAX, one).error().text, "file offset");  // no wrap
  EXPECT_TRUE(build_file_chunk(1, 0, full));
  EXPECT_EQ(build_file_chunk(1, 0, over).error().text, "file chunk");
  EXPECT_EQ(build_file_chunk(1, 0, {}).error().text, "file chunk");

  EXPECT_TRUE(parse_file_message(chunk_bytes(kLimit - 1, 1)));
  EXPECT_EQ(error_of(parse_file_message(chunk_bytes(kLimit - 1, 2))), "file offset");
  EXPECT_EQ(error_of(parse_file_message(chunk_bytes(UINT64_MAX - 1, 2))), "file offset");
  EXPECT_TRUE(parse_file_message(chunk_bytes(0, 1100)));
}

TEST(FileMessage, ParserRefusals) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::string error;
  };
  // The offer header is 15 bytes, so cutting to 14 stops inside the name length; dropping the last
  // byte leaves a name one byte shorter than its declared 3.
  auto offer_without_last_byte = offer_bytes(1, 3, "abc");
  offer_without_last_byte.pop_back();
  auto offer_header_cut = offer_bytes(1, 1, "x");
  offer_header_cut.resize(14);
  // A done message must be exactly 9 bytes (type, id, 4-byte value) and an abort exactly 5 (type,
  // id). Names of 0 or 181 bytes are refused, as is a declared length that disagrees with the
  // bytes present in either direction.
  const Case cases[] = {
      {"empty", {}, "short file"},
      {"offer header cut", offer_header_cut, "short file offer"},
      {"empty name", offer_bytes(1, 0, ""), "bad file offer"},
      {"name of 181 bytes", offer_bytes(1, 181, std::string(181, 'n')), "bad file offer"},
      {"name shorter than said", offer_without_last_byte, "bad file offer"},
      {"name longer than said", offer_bytes(1, 2, "abc"), "bad file offer"},
      {"name not utf-8", offer_bytes(1, 2, "\xC3\x28"), "file name utf8"},
      {"name with a separator", offer_bytes(1, 5, "../up"), "bad file name"},
      {"device name", offer_bytes(1, 7, "aux.txt"), "reserved file name"},
      {"chunk without data", chunk_bytes(0, 0), "short file data"},
      {"chunk of 1101 bytes", chunk_bytes(0, 1101), "bad file data"},
      {"done too short", {3, 0, 0, 0, 1, 0, 0, 0}, "bad file done"},
      {"done too long", {3, 0, 0, 0, 1, 0, 0, 0, 0, 0}, "bad file done"},
      {"abort too short", {4, 0, 0, 1}, "bad file abort"},
      {"abort too long", {4, 0, 0, 0, 1, 0}, "bad file abort"},
      {"type 0", {0, 0, 0, 0, 1}, "bad file kind"},
      {"type 5", {5, 0, 0, 0, 1}, "bad file kind"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_file_message(c.payload)), c.error) << c.what;
  }
}

TEST(FileMessage, ReceivedNamesAreSanitized) {
  auto parsed = parse_file_message(offer_bytes(5, 10, "  a\x01:b.txt"));
  // ':' is refused outright rather than replaced.
  EXPECT_EQ(error_of(parsed), "bad file name");
  // The leading space and trailing dot are trimmed, and the control byte and '<' each become '_',
  // giving a__b.txt.
  parsed = parse_file_message(offer_bytes(5, 10, " a\x01<b.txt."));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<FileOffer>(*parsed).name, "a__b.txt");
}

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string in;
    std::string out;  // or the error text when ok is false
    bool ok = true;
  };
  const std::string a180(180, 'a');
  // 200 a's are cut to 180 bytes, but a two-byte é straddling that cut is kept whole, giving 181
  // bytes. A trimmed stem is compared without case to CON, NUL, AUX, PRN and COM or LPT plus one
  // digit, with superscript ¹²³ also counting as digits. Longer stems such as com10 or console
  // pass.
  const Case cases[] = {
      {"  report.pdf  ", "report.pdf"},
      {"a<b>.txt", "a_b_.txt"},
      {"q\"|?*.md", "q____.md"},
      {"tab\there\x7F", "tab_here_"},
      {"x\xC2\x85y", "x_y"},                            // U+0085 inside the name
      {"\xE3\x80\x80 notes.txt\xC2\xA0", "notes.txt"},  // Unicode spaces trimmed
      {"..hidden. .", "hidden"},
      {"Звіт.pdf", "Звіт.pdf"},
      {"com10", "com10"},
      {"console", "console"},
      {"COM .txt", "COM .txt"},
      {"nul x.txt", "nul x.txt"},
      {"com\xC2\xB9"
       "0.txt",
       "com\xC2\xB9"
       "0.txt"},                               // com¹0: not a port name
      {"COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},  // COM⁴: only ¹²³ count as digits
      {std::string(200, 'a'), a180},
      {std::string(179, 'a') + "éxyz", std::string(179, 'a') + "é"},  // cut after 181 bytes
      {a180 + "  ", a180},
      {"con.txt", "reserved file name", false},
      {"NUL", "reserved file name", false},
      {"Com1.log", "reserved file name", false},
      {"lpt0", "reserved file name", false},
      {"PRN.tar.gz", "reserved file name", false},
      // Windows drops spaces and dots at the end of the stem before it compares.
      {"CON .txt", "reserved file name", false},
      {"NUL .txt", "reserved file name", false},
      {"CON.", "reserved file name", false},
      {"nul  ", "reserved file name", false},
      {"COM1 .log", "reserved file name", false},
      {"aux . .txt", "reserved file name", false},
      {"LPT\xC2\xB9", "reserved file name", false},       // LPT¹
      {"com\xC2\xB3 .log", "reserved file name", false},  // com³
      {"...", "bad file name", false},
      {". .", "bad file name", false},
      {"dir/x", "bad file name", false},
      {"dir\\x", "bad file name", false},
      {"c:x", "bad file name", false},
      {"..", "bad file name", false},
      {" \t\n", "bad file name", false},
      {"", "bad file name", false},
      {"bad\xFF", "file name utf8", false},
  };
  for (const auto& c : cases) {
    auto result = sanitize_file_name(c.in);
    if (c.ok) {
      // On an unexpected refusal, the error text is shown in the mismatch instead of an empty
      // string.
      EXPECT_EQ(result ? *result : "(refused: " + result.error().text + ")", c.out) << c.in;
    } else {
      ASSERT_FALSE(result) << c.in;
      EXPECT_EQ(result.error().text, c.out) << c.in;
    }
  }
}

TEST(SanitizeFileName, OfferRefusesANameThatEndsPastTheLimit) {
  // With 179 a's, é takes bytes 180 and 181, so the builder refuses the name. With 178 a's, é ends
  // exactly at byte 180 and the offer is built.
  const std::string name = std::string(179, 'a') + "é";
  EXPECT_EQ(build_file_offer(1, 10, name + ".txt").error().text, "file name");
  EXPECT_TRUE(build_file_offer(1, 10, std::string(178, 'a') + "é.txt"));
}

}  // namespace
}  // namespace vx::net
