// The exchange against the published vectors of draft-irtf-cfrg-cpace-21 for
// CPACE-RISTR255-SHA512 (appendix B.3: generator, shares, K, ISK, scalar_mult_vfy
// with valid and invalid points) and the string helpers (appendix A.1). The draft
// leaves the confirmation MAC and the key derivation to the application: their
// vectors below were computed for the draft's inputs with Python's hashlib and hmac.
#include "vx/net/cpace.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "vx/core/hex.hpp"

namespace vx::net::cpace {
namespace {

// Test inputs are fixed hex, so a parse failure throws from value() and ends the test.
std::vector<std::uint8_t> hex(std::string_view text) { return from_hex(text).value(); }

// A size mismatch is recorded as a failure but still yields an array, truncated or zero-filled, so
// the remaining checks run.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
  const auto bytes = hex(text);
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// These are the bytes of the text, without a terminating zero.
std::vector<std::uint8_t> ascii(std::string_view text) { return {text.begin(), text.end()}; }

// Appendix B.3.
const auto kPrs = ascii("Password");
const auto kCi =
    hex("0b415f696e69746961746f720b425f726573706f6e646572");  // A_initiator, B_responder
const auto kSid = hex("7e4b4791d6a8ef019b936c79fb7f2c57");
const auto kAda = ascii("ADa");
const auto kAdb = ascii("ADb");
constexpr std::string_view kYa = "da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08";
constexpr std::string_view kYb = "d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d";
const auto kShareA = fixed<32>("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157");
const auto kShareB = fixed<32>("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258");
const auto kK = fixed<32>("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f");
const auto kIsk = fixed<64>(
    "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
    "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447");

Scalar scalar(std::string_view text) { return Scalar(fixed<32>(text)); }

// The length prefix takes 7 bits per byte, with 0x80 marking that another byte follows. 127 fits
// in one byte, 0x7f, while 128 becomes 0x80 0x01, so 128 data bytes make 130. lv_cat prefixes each
// piece, an empty one as 00.
TEST(Cpace, StringHelpersMatchTheDraft) {
  EXPECT_EQ(to_hex(prepend_len({})), "00");
  EXPECT_EQ(to_hex(prepend_len(ascii("1234"))), "0431323334");
  std::vector<std::uint8_t> run(128);
  std::iota(run.begin(), run.end(), 0);
  const auto short_run = prepend_len(std::span(run).first(127));
  EXPECT_EQ(short_run.size(), 128u);
  EXPECT_EQ(short_run[0], 0x7f);
  const auto long_run = prepend_len(run);  // 128 needs two length bytes
  EXPECT_EQ(to_hex(std::span(long_run).first(4)), "80010001");
  EXPECT_EQ(long_run.size(), 130u);
  EXPECT_EQ(to_hex(lv_cat({ascii("1234"), ascii("5"), {}, ascii("678")})),
            "043132333401350003363738");
}

TEST(Cpace, GeneratorMatchesTheDraft) {
  // 200 hex digits stand for the 100 zero bytes of padding.
  const std::string zeros(200, '0');  // ZPAD of 100 bytes
  EXPECT_EQ(to_hex(generator_string(kPrs, kCi, kSid)),
            "11435061636552697374726574746f3235350850617373776f726464" + zeros +
                "180b415f696e69746961746f720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
                "2c57");
  EXPECT_EQ(to_hex(calculate_generator(kPrs, kCi, kSid)),
            "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56");
}

// Each side's scalar times the other's share must give the same K. The ISK over sid, K, both
// shares and both associated data must equal the draft's.
TEST(Cpace, SharesSecretPointAndIskMatchTheDraft) {
  const Element g = calculate_generator(kPrs, kCi, kSid);
  EXPECT_EQ(scalar_mult_vfy(scalar(kYa), g).value(), kShareA);
  EXPECT_EQ(scalar_mult_vfy(scalar(kYb), g).value(), kShareB);
  EXPECT_EQ(scalar_mult_vfy(scalar(kYa), kShareB).value(), kK);
  EXPECT_EQ(scalar_mult_vfy(scalar(kYb), kShareA).value(), kK);
  EXPECT_EQ(intermediate_session_key(kSid, kK, kShareA, kAda, kShareB, kAdb), kIsk);
}

// A valid point yields a product. A point off the group (Y_i1) and the identity must both fail
// with the same error.
TEST(Cpace, ScalarMultVerifiesThePoint) {
  const auto s = scalar("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
  const auto valid = fixed<32>("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
  EXPECT_EQ(to_hex(scalar_mult_vfy(s, valid).value()),
            "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");
  const Element invalid[] = {
      fixed<32>("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"),  // Y_i1
      Element{},  // the identity, G.I
  };
  for (const auto& point : invalid) {
    EXPECT_EQ(scalar_mult_vfy(s, point), io_error("cpace: invalid share")) << to_hex(point);
  }
}

// start_with fixes the scalars, so shares and keys can be compared with the vectors.
TEST(Cpace, PartiesAgreeAndConfirmEachOther) {
  auto a = Party::start_with(Role::initiator, scalar(kYa), kPrs, kCi, kSid, kAda);
  auto b = Party::start_with(Role::responder, scalar(kYb), kPrs, kCi, kSid, kAdb);
  EXPECT_EQ(a.share(), kShareA);
  EXPECT_EQ(b.share(), kShareB);
  ASSERT_TRUE(a.finish(b.share(), kAdb));
  ASSERT_TRUE(b.finish(a.share(), kAda));
  EXPECT_TRUE(std::ranges::equal(a.isk(), kIsk));
  EXPECT_TRUE(std::ranges::equal(b.isk(), kIsk));
  // The draft's confirmation with HMAC-SHA-512, each over its own share and AD.
  EXPECT_EQ(to_hex(a.own_tag()),
            "30478d28d83ae3b214295e91f4a3eb62999a8ed94575075db4a7d3bc3e4d26f1"
            "6c51adba12dc7771372637a46b5134e0937cddd7d820bfdd83be335e339eb57a");
  EXPECT_EQ(to_hex(b.own_tag()),
            "e927a7da291676f8878caae9cb70407d2f14117e6f9ff9adcfda797c4bcf2bd2"
            "fefd2ca3f2ddcce81b7386996c895b2f359010cc92069d5ff4ad49a977de79a6");
  EXPECT_TRUE(a.is_peer_tag(b.own_tag()));
  EXPECT_TRUE(b.is_peer_tag(a.own_tag()));
  // Each tag covers its owner's share and associated data, so a party's own tag never passes as
  // its peer's.
  EXPECT_FALSE(a.is_peer_tag(a.own_tag())) << "a reflected tag is not the peer's";
  // finish works only once; a second call returns the finished error.
  EXPECT_EQ(a.finish(b.share(), kAdb), io_error("cpace: finished"));
}

// Every case changes one input on B's side, or the associated data A receives with B's share. Both
// finish calls still succeed because finish cannot see the mismatch; only the tag check exposes
// it.
TEST(Cpace, AnythingTheTwoSidesSeeDifferentlyBreaksTheConfirmation) {
  // B's view of the inputs, and the associated data of B's share as A receives it.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> prs_b, ci_b, sid_b, adb_seen_by_a;
  };
  const Case cases[] = {
      {"another password", ascii("Passwort"), kCi, kSid, kAdb},
      {"an empty password on one side", {}, kCi, kSid, kAdb},
      {"roles swapped in the channel identifier", kPrs,
       hex("0b425f726573706f6e6465720b415f696e69746961746f72"), kSid, kAdb},
      {"another session", kPrs, kCi, hex("7e4b4791d6a8ef019b936c79fb7f2c58"), kAdb},
      {"associated data altered on the way", kPrs, kCi, kSid, ascii("ADc")},
  };
  for (const auto& c : cases) {
    // start chooses the scalars itself, so this test relies on the tags rather than on fixed
    // shares.
    auto a = Party::start(Role::initiator, kPrs, kCi, kSid, kAda);
    auto b = Party::start(Role::responder, c.prs_b, c.ci_b, c.sid_b, kAdb);
    ASSERT_TRUE(a.finish(b.share(), c.adb_seen_by_a)) << c.what;
    ASSERT_TRUE(b.finish(a.share(), kAda)) << c.what;
    EXPECT_FALSE(a.is_peer_tag(b.own_tag())) << c.what;
    EXPECT_FALSE(b.is_peer_tag(a.own_tag())) << c.what;
  }
}

// The 150-byte HKDF output below needs three SHA-512 blocks of 64 bytes (64 + 64 + 22), each
// chained from the one before.
TEST(Cpace, SessionSecretsSplitByDirection) {
  const auto secrets = session_secrets(kIsk);
  EXPECT_EQ(to_hex(secrets.initiator_to_responder.bytes()),
            "fa31aa82113e3fdc2fbcb65e0857528df81ac70bb63d7aa06946ab0aab31ff4a");
  EXPECT_EQ(to_hex(secrets.responder_to_initiator.bytes()),
            "b23b16a1029722199d51d443529760299d65f3df692673203139cd90eba8bbfc");
  EXPECT_EQ(secrets.short_code, "362 999");
  // Output longer than one block chains the blocks (RFC 5869 section 2.3).
  EXPECT_EQ(to_hex(hkdf_sha512(ascii("salt"), ascii("ikm"), ascii("info"), 150)),
            "f8666bd3fdd88840c947614272dd065c71c541b0de03ff738644dffc3facec646317f3819f453c7f0c4b"
            "4fb70680b07f020c3e26ce190895b104a4f8d4770f076ab726fd6ad78fc6cfd7a5faa507fb5f45a3b059"
            "4b286d665b4d31fe8b1325a2010263e36d7f430c7d8d84da9fda0066cada0cf9a5eb41f5a39ed909331d"
            "30ad74d985b5d8e87bf642defea8b8bce2526b7d2d8e842b");
}

}  // namespace
}  // namespace vx::net::cpace
