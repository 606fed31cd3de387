#include "remote_storage/s3_config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::ParseS3ConnectionString;
using internal::backing_store::S3Config;
using internal::backing_store::UrlDecode;

S3Config Config(std::string bucket, std::string region = "us-east-1", std::string prefix = "",
                std::string endpoint = "", std::string access_key = "", std::string secret_key = "",
                bool use_path_style = false) {
  return S3Config{std::move(bucket),     std::move(region),     std::move(prefix), std::move(endpoint),
                  std::move(access_key), std::move(secret_key), use_path_style};
}

void ExpectSameConfig(const S3Config& actual, const S3Config& expected) {
  EXPECT_EQ(actual.bucket, expected.bucket);
  EXPECT_EQ(actual.region, expected.region);
  EXPECT_EQ(actual.prefix, expected.prefix);
  EXPECT_EQ(actual.endpoint, expected.endpoint);
  EXPECT_EQ(actual.access_key, expected.access_key);
  EXPECT_EQ(actual.secret_key, expected.secret_key);
  EXPECT_EQ(actual.use_path_style, expected.use_path_style);
}

TEST(S3ConfigTest, ParsesBothAddressForms) {
  const struct {
    const char* text;
    S3Config expected;
  } cases[] = {
      {"s3://bkt", Config("bkt")},
      {"s3://bkt?region=eu-west-1&prefix=idx&endpoint=http%3A%2F%2F127.0.0.1%3A9000&access_key=AK&secret_key=S%2BK",
       Config("bkt", "eu-west-1", "idx/", "http://127.0.0.1:9000", "AK", "S+K")},
      {"s3://bkt?prefix=a/b/", Config("bkt", "us-east-1", "a/b/")},        // a final "/" is kept as it is
      {"s3://bkt?prefix=", Config("bkt")},                                 // an empty prefix stays empty
      {"s3://bkt/sub", Config("bkt/sub")},                                 // "/" is part of the bucket name
      {"s3://bkt?prefix=a+b%2", Config("bkt", "us-east-1", "a b%2/")},     // "+" is a space; a short escape is kept
      {"s3://bkt?%72egion=x&junk&region=r1&region=r2", Config("bkt", "r2")},  // keys are not decoded; last wins
      {"s3://bkt?use_path_style=true", Config("bkt", "us-east-1", "", "", "", "", true)},
      {"s3://bkt?use_path_style=1", Config("bkt", "us-east-1", "", "", "", "", true)},
      {"s3://bkt?use_path_style=TRUE", Config("bkt")},
      {"https://bkt.s3.eu-central-1.amazonaws.com/some/path", Config("bkt", "eu-central-1")},
      {"http://bkt.s3.eu-central-1.amazonaws.com", Config("bkt", "eu-central-1")},
      {"https://AK:S%2FK@bkt.s3.ap-south-1.amazonaws.com", Config("bkt", "ap-south-1", "", "", "AK", "S/K")},
      {"https://AK@bkt.s3.ap-south-1.amazonaws.com", Config("bkt", "ap-south-1", "", "", "AK")},
      {"https://bkt.s3.us-west-2", Config("bkt", "us-west-2")},            // host ends right after the region
      {"https://bkt.s3.us-west-2/index?x=1", Config("bkt", "us-west-2")},  // ... or a path follows it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectSameConfig(ParseS3ConnectionString(c.text), c.expected);
  }
}

TEST(S3ConfigTest, RefusesMalformedAddresses) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"s3://", "S3 bucket name is required in connection string"},
      {"s3://?region=eu-west-1", "S3 bucket name is required in connection string"},
      {"S3://bkt", "Invalid S3 connection string: must start with 's3://' or 'https://'"},
      {"HTTPS://bkt.s3.r.amazonaws.com", "Invalid S3 connection string: must start with 's3://' or 'https://'"},
      {"gs://bkt", "Invalid S3 connection string: must start with 's3://' or 'https://'"},
      {"", "Invalid S3 connection string: must start with 's3://' or 'https://'"},
      {"https://.s3.eu-west-1.amazonaws.com", "Invalid HTTPS S3 URI: bucket name is empty"},
      {"https://bkt.s3..amazonaws.com", "Invalid HTTPS S3 URI: region is empty"},
      {"https://bkt.s3.", "Invalid HTTPS S3 URI: region is empty"},
      {"https://bkt.storage.example.com",
       "Invalid HTTPS S3 URI: host must contain '.s3.' (expected <bucket>.s3.<region>.amazonaws.com)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)ParseS3ConnectionString(c.text);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(S3ConfigTest, UrlDecodeKeepsWhatIsNotAnEscape) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"a+b%20c", "a b c"},   {"%41%62", "Ab"},     {"%zz%4", "%zz%4"}, {"50%", "50%"},
      {"%-1% 1%0x", "%-1% 1%0x"},  // only hexadecimal digits count, not what strtol would skip
      {"%00", std::string(1, '\0')}, {"%e9", "\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UrlDecode(c.text), c.expected);
  }
}

TEST(S3ConfigTest, CacheKeySeparatesIdentitiesAndAddressing) {
  const S3Config base = ParseS3ConnectionString("s3://bkt?access_key=AK&secret_key=one");
  EXPECT_EQ(base.GetCacheKey(), ParseS3ConnectionString("s3://bkt?secret_key=one&access_key=AK").GetCacheKey());
  EXPECT_EQ(base.GetCacheKey().find("one"), std::string::npos) << "the secret must not show in the key";
  for (const char* other : {"s3://bkt?access_key=AK&secret_key=two", "s3://bkt?access_key=AK2&secret_key=one",
                            "s3://bkt?access_key=AK&secret_key=one&use_path_style=1",
                            "s3://bkt?access_key=AK&secret_key=one&region=eu-west-1",
                            "s3://bkt?access_key=AK&secret_key=one&endpoint=http://127.0.0.1:1"}) {
    EXPECT_NE(base.GetCacheKey(), ParseS3ConnectionString(other).GetCacheKey()) << other;
  }
  // With an endpoint the path style is used whatever was asked, so asking makes no new client.
  EXPECT_EQ(ParseS3ConnectionString("s3://bkt?endpoint=e").GetCacheKey(),
            ParseS3ConnectionString("s3://bkt?endpoint=e&use_path_style=1").GetCacheKey());
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
