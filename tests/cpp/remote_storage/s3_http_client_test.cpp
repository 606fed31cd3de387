#include "remote_storage/s3_http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "remote_storage/test_services.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::S3Credentials;
using internal::backing_store::S3HttpClient;
using internal::backing_store::S3PutConditions;
using internal::backing_store::S3Reply;

constexpr const char* kService = "ZELVOR_TEST_S3";

// The server checks signatures: the user scripts/test-services made is allowed everything.
S3Credentials TestUser() {
  const std::string keys = RequireTestService("ZELVOR_TEST_S3_KEYS");
  const size_t colon = keys.find(':');
  return S3Credentials{keys.substr(0, colon), keys.substr(colon + 1), ""};
}

S3HttpClient ClientFor(const std::string& bucket, S3Credentials credentials = TestUser()) {
  return S3HttpClient(bucket, "us-east-1", RequireTestService(kService), std::move(credentials));
}

// Each test writes below a folder of its own: the tests share one bucket and run in parallel.
std::string KeyPrefix() {
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
}

TEST(S3HttpClientTest, ObjectsRoundTripUnderTheirLiteralKeys) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  ASSERT_TRUE(client.HeadBucket().ok()) << client.HeadBucket().error;

  const std::string odd = KeyPrefix() + "idx 1/../sl?ab+=&\xC3\xA9~";
  const std::string plain = KeyPrefix() + "sl?ab+=&\xC3\xA9~";  // what folding ".." would have named
  const std::string bytes("\x00\x01 value\xFF", 9);
  const S3Reply put = client.PutObject(odd, bytes);
  ASSERT_TRUE(put.ok()) << put.error;
  EXPECT_FALSE(put.etag.empty());

  const S3Reply got = client.GetObject(odd);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.etag, put.etag);
  EXPECT_EQ(client.HeadObject(odd).etag, put.etag);
  EXPECT_EQ(client.GetObject(plain).status, 404);

  ASSERT_TRUE(client.DeleteObject(odd).ok());
  const S3Reply gone = client.GetObject(odd);
  EXPECT_EQ(gone.status, 404);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(client.HeadObject(odd).status, 404);
}

TEST(S3HttpClientTest, EmptyAndLargeBodies) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& body : {std::string(), large}) {
    const std::string key = KeyPrefix() + std::to_string(body.size());
    ASSERT_TRUE(client.PutObject(key, body).ok());
    const S3Reply got = client.GetObject(key);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got.body, body);
  }
}

TEST(S3HttpClientTest, ConditionalPutsAreRefusedWith412) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  const std::string key = KeyPrefix() + "map";
  const S3Reply first = client.PutObject(key, "v1", S3PutConditions{std::nullopt, "*"});
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(client.PutObject(key, "v2", S3PutConditions{std::nullopt, "*"}).status, 412);
  EXPECT_EQ(client.PutObject(key, "v2", S3PutConditions{"\"not-the-etag\"", std::nullopt}).status, 412);
  const S3Reply second = client.PutObject(key, "v2", S3PutConditions{first.etag, std::nullopt});
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(client.GetObject(key).body, "v2");
}

TEST(S3HttpClientTest, WrongSecretMissingBucketAndUnreachableServerAreErrors) {
  SKIP_WITHOUT_SERVICE(kService);
  S3Credentials wrong = TestUser();
  wrong.secret_key += "x";
  const S3Reply refused_signature = ClientFor("zelvor-test", wrong).HeadBucket();
  EXPECT_EQ(refused_signature.status, 403);
  EXPECT_EQ(ClientFor("zelvor-test", wrong).PutObject(KeyPrefix() + "k", "v").status, 403);

  const S3Reply missing = ClientFor("zelvor-no-such-bucket").HeadBucket();
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());

  // Port 1 on loopback: nothing listens, the connection is refused at once.
  S3HttpClient nowhere("zelvor-test", "us-east-1", "http://127.0.0.1:1", TestUser());
  const S3Reply refused = nowhere.HeadBucket();
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.ok());
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
