/*
 * Tests the core helpers, mostly by tables of inputs and expected results: device code digits,
 * random codes, the uniform draw, per-thread generators, UUID forms, hex, Base64, CRC-32, template
 * filling and the UTF-8/UTF-16 conversions. The random tests sample many draws and check counts
 * against wide margins rather than exact values.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "vx/core/base64.hpp"
#include "vx/core/crc32.hpp"
#include "vx/core/device_code.hpp"
#include "vx/core/hex.hpp"
#include "vx/core/path_text.hpp"
#include "vx/core/random.hpp"
#include "vx/core/text.hpp"
#include "vx/core/uuid.hpp"

namespace vx {
namespace {

TEST(DeviceCode, ShapeCheck) {
  struct Case {
    const char* input;
    std::optional<std::string> digits;
  };
  const Case cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {"123-456-789", "123456789"},
      {" 1a2b3c4d5e6f7g8h9 ", "123456789"},
      {"012345678", std::nullopt},   // leading zero
      {"12345678", std::nullopt},    // eight digits
      {"1234567890", std::nullopt},  // ten digits
      {"", std::nullopt},
      // Full-width digits: dropped, so nothing remains.
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97"
       "\xEF\xBC\x98\xEF\xBC\x99",
       std::nullopt},
      // Eight ASCII digits plus one Arabic-Indic digit: still only eight.
      {"12345678\xD9\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_code_digits(c.input), c.digits) << c.input;
  }
}

TEST(RandomCode, OnlyAlphabetAndEveryCharacterReachable) {
  std::map<char, int> counts;
  constexpr int kCodes = 4000;
  for (int i = 0; i < kCodes; ++i) {
    std::string code = random_code();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) {
      ASSERT_NE(kRandomCodeAlphabet.find(c), std::string_view::npos) << c;
      counts[c]++;
    }
  }
  // Each of the 32 symbols must show up; with 32000 draws, one missing by chance has probability
  // about (31/32)^32000.
  EXPECT_EQ(counts.size(), 32u);
  for (char banned : {'I', 'O', '0', '1'}) {
    EXPECT_EQ(counts.count(banned), 0u);
  }
  // 32000 draws over 32 symbols: 1000 expected each; a biased mapping such as
  // byte % 32 over a non-multiple range would still pass, so the uniform draw
  // itself is checked below on a range that does not divide 2^32.
  for (auto& [c, n] : counts) {
    // A margin of 200 around the expected 1000 per symbol.
    EXPECT_GT(n, 800) << c;
    EXPECT_LT(n, 1200) << c;
  }
}

TEST(RandomUniform, UnbiasedOnRangeThatDoesNotDivideTwoToThe32) {
  // For upper = 3 * 2^30 a plain modulo would make [0, 2^30) twice as likely as the
  // rest: the lower third would get half of all draws instead of a third.
  constexpr std::uint32_t upper = 3u << 30;
  int low = 0;
  constexpr int kDraws = 30000;
  for (int i = 0; i < kDraws; ++i) {
    std::uint32_t v = random_uniform(upper);
    ASSERT_LT(v, upper);
    if (v < (1u << 30)) low++;
  }
  // A tolerance of 0.03 around one third lies far from the 0.5 a plain modulo would give.
  EXPECT_NEAR(low / double(kDraws), 1.0 / 3.0, 0.03);
  // With upper 1 the only possible value is 0.
  EXPECT_EQ(random_uniform(1), 0u);
}

TEST(Random, ThreadsGetIndependentStreams) {
  std::array<std::uint64_t, 2> values{};
  std::thread a([&] { values[0] = random_u64(); });
  std::thread b([&] { values[1] = random_u64(); });
  a.join();
  b.join();
  // Each thread seeds its own generator from the system, so equal values here would point to a
  // shared stream.
  EXPECT_NE(values[0], values[1]);
}

TEST(Uuid, RandomV4IsVersionFourVariantOne) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::random_v4();
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    // Byte 6 is printed as characters 14 and 15, after two dashes, so s[14] is the version digit.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(s);
  }
  // 100 distinct strings: no repeat among the draws.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParseForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  auto u = Uuid::parse(canonical);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), canonical);
  for (const char* same :
       {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "6ba7b8109dad11d180b400c04fd430c8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(Uuid::parse(same), u) << same;
  }
  // Refused: empty, one digit short, one too many, a dash moved, a non-hex 'g', and a leading
  // space.
  for (const char* bad :
       {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",
        "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
        " 6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Hex, RoundTripAndErrors) {
  const std::vector<std::uint8_t> bytes{0x00, 0x7f, 0x80, 0xff, 0x0a};
  EXPECT_EQ(to_hex(bytes), "007f80ff0a");
  EXPECT_EQ(from_hex("007F80ff0A").value(), bytes);
  EXPECT_TRUE(from_hex("").value().empty());
  EXPECT_EQ(from_hex("abc").error().message, "odd number of hex digits");
  EXPECT_EQ(from_hex("zz").error().message, "invalid hex digit");
  // from_hex does not trim, so a space is an invalid digit.
  EXPECT_EQ(from_hex(" 0").error().message, "invalid hex digit");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    std::string p(plain);
    std::vector<std::uint8_t> bytes(p.begin(), p.end());
    EXPECT_EQ(to_base64(bytes), encoded);
    EXPECT_EQ(from_base64(encoded), bytes);
  }
  EXPECT_FALSE(from_base64("Zm9v!"));
  // The test expects padding that falls short of a full group of four to be refused.
  EXPECT_FALSE(from_base64("Zg="));
}

TEST(Crc32, CheckValueAndIncremental) {
  const std::string s = "123456789";
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(crc32(bytes), 0xCBF43926u);
  // Splitting after four bytes and passing the first result on gives the same checksum.
  EXPECT_EQ(crc32(bytes.subspan(4), crc32(bytes.first(4))), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(Text, FillsTemplatesAndNeverThrows) {
  EXPECT_EQ(fill("файл: {}", "a.txt"), "файл: a.txt");
  EXPECT_EQ(fill("{}: status code {}", "http://x", 404), "http://x: status code 404");
  // A malformed template, or one with more fields than arguments, comes back unchanged.
  EXPECT_EQ(fill("broken {", 1), "broken {");
  EXPECT_EQ(fill("{} {}", 1), "{} {}");
}

TEST(PathText, Utf16ConversionsReplaceWhatCannotBeConverted) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case round_trips[] = {
      {"report.pdf", u"report.pdf"},
      {"звіт.txt", u"звіт.txt"},
      {"\xF0\x9F\x98\x80.png", u"\U0001F600.png"},  // beyond the basic plane: a pair
      {"", u""},
  };
  for (const auto& c : round_trips) {
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf8_from_utf16(c.utf16), c.utf8) << c.utf8;
  }
  const Case from_bad_utf8[] = {
      {"a\xC0\xAF"
       "b",
       u"a\uFFFD\uFFFDb"},                                // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"x\xE2\x82", u"x\uFFFD\uFFFD"},                    // cut short
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : from_bad_utf8) {
    EXPECT_EQ(utf16_from_utf8(c.utf8), c.utf16);
  }
  const std::u16string lone_high = {u'a', char16_t(0xD83D), u'b'};
  const std::u16string lone_low = {char16_t(0xDE00)};
  // The lone high surrogate becomes EF BF BD, and the 'b' after it is kept.
  EXPECT_EQ(utf8_from_utf16(lone_high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_from_utf16(lone_low), "\xEF\xBF\xBD");
}

TEST(PathText, NamesKeepTheirCharactersThroughAPath) {
  for (const std::string name : {"report.pdf", "звіт 2024.txt", "\xF0\x9F\x98\x80"}) {
    const auto path = std::filesystem::path("folder") / path_from_utf8(name);
    // The name goes into a path and comes back out through filename() with every character intact.
    EXPECT_EQ(utf8_from_path(path.filename()), name);
  }
}

}  // namespace
}  // namespace vx
