/*
 * Checks the HMAC and SHA-3 functions in two ways: against fixed answers, which pin the exact
 * bytes, and against an OpenSSL oracle that is given the digest by name. The fixed-size functions
 * return arrays and the mode-driven ones return vectors, and both forms must agree where they
 * overlap. Refused arguments have to throw and also leave an error in the log, so those checks
 * read the exception first and the captured text afterwards.
 */
#include "encrypted/hmac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"
#include "encrypted/openssl_oracle.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::internal::cryptography {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::StringBytes;
using zelvor::test_support::ThrownMessage;

TEST(HmacTest, KnownAnswers) {
  const Bytes32 key = testing::CountingKey();
  const Bytes32 expected =
      testing::ToArray(FromHex("632f618ac17ba24355d9ee1fd187cf75bb5b68e6948804bf6674bf5ee7f1c345"));
  EXPECT_EQ(ComputeHMAC256(key, StringBytes("abc")), expected);
  // Choosing SHA3_256 by mode must give the same bytes as the dedicated function. The array is
  // copied into a vector because the two return types can't be compared directly.
  const std::vector<uint8_t> by_mode = ComputeHMAC(key, StringBytes("abc"), HMACMode::SHA3_256);
  EXPECT_EQ(by_mode, Bytes(expected.begin(), expected.end()));
  // An empty message (the name key of an index named "") is valid.
  EXPECT_EQ(ComputeHMAC256(key, {}), testing::OracleHmacSha3_256(key, Bytes{}));
  // RFC 4231, test case 2.
  EXPECT_EQ(ComputeHMAC(StringBytes("Jefe"), StringBytes("what do ya want for nothing?"), HMACMode::SHA256),
            FromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

// The length is checked apart from the bytes: it is the digest's bits divided by 8, so SHA3-384
// gives 48. SHA-2 and SHA-3 share their lengths, so only the comparison with the oracle can reveal
// a mode mapped to the wrong family.
TEST(HmacTest, EveryModeUsesItsDigest) {
  const struct {
    HMACMode mode;
    const char* digest;
    size_t size;
  } cases[] = {{HMACMode::SHA224, "SHA2-224", 28},   {HMACMode::SHA256, "SHA2-256", 32},
               {HMACMode::SHA384, "SHA2-384", 48},   {HMACMode::SHA512, "SHA2-512", 64},
               {HMACMode::SHA3_224, "SHA3-224", 28}, {HMACMode::SHA3_256, "SHA3-256", 32},
               {HMACMode::SHA3_384, "SHA3-384", 48}, {HMACMode::SHA3_512, "SHA3-512", 64}};
  const Bytes key = StringBytes("a key");
  const Bytes data = StringBytes("some data to authenticate");
  for (const auto& c : cases) {
    const std::vector<uint8_t> mac = ComputeHMAC(key, data, c.mode);
    EXPECT_EQ(mac.size(), c.size) << c.digest;
    EXPECT_EQ(mac, testing::OracleHmac(c.digest, key, data)) << c.digest;
  }
}

TEST(HmacTest, RefusedArgumentsAreLoggedAndThrown) {
  // The functions under test take no logger, so the capture must exist before the first call and
  // stay alive until its text is read.
  zelvor::test_support::LogCapture log;
  // HMAC itself allows an empty key; the layer refuses it.
  EXPECT_EQ(ThrownMessage<std::runtime_error>([] { (void)ComputeHMAC(Bytes{}, StringBytes("abc"), HMACMode::SHA256); }),
            "Failed to compute HMAC hash");
  // 8 lies just past the eight modes in the table above, and 4 just past the four SHA-3 modes. The
  // number appears in the log line but not in the exception's message.
  EXPECT_EQ(ThrownMessage<std::invalid_argument>(
                [] { (void)ComputeHMAC(StringBytes("k"), StringBytes("abc"), static_cast<HMACMode>(8)); }),
            "Unsupported HMAC mode");
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([] { (void)ComputeSHA3(StringBytes("abc"), static_cast<SHA3Mode>(4)); }),
            "Invalid SHA3 mode");
  const std::string text = log.Text();
  EXPECT_THAT(text, ::testing::HasSubstr("[ERROR] Failed to compute HMAC hash"));
  EXPECT_THAT(text, ::testing::HasSubstr("[ERROR] Unsupported HMAC mode: 8"));
  EXPECT_THAT(text, ::testing::HasSubstr("[ERROR] Invalid SHA3 mode: 4"));
}

TEST(OpenSslSha3Test, DigestsMatchTheirStandard) {
  const Bytes abc = StringBytes("abc");
  const Bytes32 expected =
      testing::ToArray(FromHex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
  // The text and byte overloads must hash the same three bytes: a terminating zero counted by the
  // text form would change the digest.
  EXPECT_EQ(ComputeSHA3256(std::string("abc")), expected);
  EXPECT_EQ(ComputeSHA3256(abc), expected);
  const struct {
    SHA3Mode mode;
    const char* digest;
  } cases[] = {{SHA3Mode::SHA3_224, "SHA3-224"},
               {SHA3Mode::SHA3_256, "SHA3-256"},
               {SHA3Mode::SHA3_384, "SHA3-384"},
               {SHA3Mode::SHA3_512, "SHA3-512"}};
  for (const auto& c : cases) EXPECT_EQ(ComputeSHA3(abc, c.mode), testing::OracleDigest(c.digest, abc)) << c.digest;
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::cryptography
