/*
 * Pins how Redis connection strings are split, validated and turned into a database number, a port
 * and TLS settings, for both the store and the lister of indexes. The parser only splits text into
 * pairs and the checks work on the resulting map, so a mistyped key surfaces later as a missing
 * one. The store and the lister give the same text for a bad port, but differ in their texts for
 * missing keys and in whether they verify the server by default.
 */
#include "remote_storage/redis_connection_string.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "redis_test_support.h"
#include "remote_storage/redis_index_listing.h"
#include "remote_storage/redis_keystore.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::ThrownMessage;
using zelvor::DBConfig;
using internal::backing_store::LenientInt;
using internal::backing_store::ListerTlsSettings;
using internal::backing_store::ParseConnectionString;
using internal::backing_store::PortNumber;
using internal::backing_store::RedisKeystore;
using internal::backing_store::RedisParams;
using internal::backing_store::RedisTlsSettings;
using internal::backing_store::StoreTlsSettings;
using internal::backing_store::ValidateConnectionParams;
using internal::backing_store::WantsTls;

// A key runs up to the next ":" and its value from there to the next ",". In "host:h,junk,port:1"
// the second key therefore ends only at the colon behind "port" and becomes "junk,port".
TEST(RedisConnectionStringTest, Parsing) {
  const struct {
    const char* text;
    RedisParams expected;
  } cases[] = {
      {"host:h,port:6380,db:2,ssl:true", {{"host", "h"}, {"port", "6380"}, {"db", "2"}, {"ssl", "true"}}},
      {"host:h,port:6379,db:0,host:g", {{"host", "g"}, {"port", "6379"}, {"db", "0"}}},  // the later pair wins
      {"host:h,port:", {{"host", "h"}}},                        // an empty value at the very end is dropped
      {"host:h,port:,db:1", {{"host", "h"}, {"port", ""}, {"db", "1"}}},  // ... but kept before a comma
      {"host:h,junk", {{"host", "h"}}},                         // a last segment without ":" is dropped
      {"host:h,junk,port:1", {{"host", "h"}, {"junk,port", "1"}}},  // ... an earlier one joins the next key
      {"ca_cert:/a:b/c.pem,host:h", {{"ca_cert", "/a:b/c.pem"}, {"host", "h"}}},  // values may hold ":"
      {"host:h, port:1", {{"host", "h"}, {" port", "1"}}},      // nothing is trimmed
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseConnectionString(c.text), c.expected);
  }
}

// An empty string lacks all three keys and is reported for the host alone. The key " port", with
// its space, does not count as "port", because the parser keeps white space.
TEST(RedisConnectionStringTest, ValidationOfRequiredKeysAndTheDatabase) {
  const struct {
    const char* text;
    const char* error;  // nullptr: valid
    int db;
  } cases[] = {
      {"host:h,port:1,db:3", nullptr, 3},
      {"host:h,port:1,db: 4", nullptr, 4},  // leading white space is accepted
      {"", "Missing Redis key: 'host'", 0},
      {"port:6379,db:0", "Missing Redis key: 'host'", 0},
      {"host:h, port:6379,db:0", "Missing Redis key: 'port'", 0},
      {"host:h,port:6379", "Missing Redis key: 'db'", 0},
      {"host:h,port:6379,db:1a", "Invalid Redis DB value: 1a", 0},
      {"host:h,port:6379,db:abc", "Invalid Redis DB value (not a number): abc", 0},
      {"host:h,port:6379,db:99999999999", "Invalid Redis DB value (out of range): 99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RedisParams params = ParseConnectionString(c.text);
    if (c.error == nullptr) {
      EXPECT_EQ(ValidateConnectionParams(params), c.db);
    } else {
      EXPECT_EQ(ThrownMessage<std::exception>([&] { ValidateConnectionParams(params); }), c.error);
    }
  }
  // The port is read leniently, as the standard conversion does.
  EXPECT_EQ(LenientInt("6379x"), 6379);
  // Reading stops at the first character that is not a digit, so "6379x" still gives a number,
  // while text without leading digits has nothing to give and throws.
  EXPECT_THROW(LenientInt("abc"), std::invalid_argument);
}

// 71915 is 6379 + 65536, which a resolver that wraps would take for 6379. "abc", the empty text
// and "99999999999" fail in the conversion itself, yet must end in the same message as a number
// outside the range.
TEST(RedisConnectionStringTest, PortsOutsideOneTo65535AreRefused) {
  EXPECT_EQ(PortNumber("1"), 1);
  EXPECT_EQ(PortNumber("65535"), 65535);
  EXPECT_EQ(PortNumber("6379x"), 6379);  // read leniently, as the standard conversion does
  // The store and the lister refuse before connecting. The resolver takes a port modulo
  // 65536, so the test server's port plus 65536 would reach the test server.
  std::vector<std::string> refused = {"0", "65536", "71915", "-1", "-6379", "abc", "", "99999999999"};
  // This value needs a configured test server. The others are checked without one, since they are
  // refused before any connection is made.
  if (const auto redis = TestService(kRedis)) refused.push_back(std::to_string(PortOf(*redis) + 65536));
  for (const std::string& port : refused) {
    SCOPED_TRACE(port);
    const std::string text = "Invalid Redis port: " + port + " (must be 1 to 65535)";
    EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { PortNumber(port); }), text);
    const DBConfig config(zelvor::Location::Redis, "config", "host:127.0.0.1,port:" + port + ",db:0");
    // The constructor and the lister have to pass on the text of PortNumber unchanged, so a caller
    // sees one message for a bad port whichever way it comes in.
    EXPECT_EQ(ThrownMessage<std::invalid_argument>(
                  [&] { RedisKeystore(config, zelvor_encrypted_index::BackingStoreType::Vectors); }),
              text);
    EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { ListRedisIndexes(config); }), text);
  }
}

TEST(RedisConnectionStringTest, ListerNamesTheMissingKey) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"port:6379,db:0", "Redis connection string missing required key: 'host'"},
      {"host:h,db:0", "Redis connection string missing required key: 'port'"},
      {"host:h,port:6379", "Redis connection string missing required key: 'db'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ListRedisIndexes(zelvor::DBConfig(zelvor::Location::Redis, "config", std::string(c.text)));
      // Without this, a lister that throws nothing would let the case pass.
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // With no hash name the call fails with the same exception type; the text is not compared.
  EXPECT_THROW(ListRedisIndexes(zelvor::DBConfig(zelvor::Location::Redis, std::nullopt, std::string("host:h"))),
               std::invalid_argument);
}

TEST(RedisConnectionStringTest, TlsSwitchAndVerificationRules) {
  // The switch compares exact text: "true" and "1" turn TLS on, while spellings such as "TRUE" and
  // "yes" leave it off.
  const auto tls = [](const char* text) { return WantsTls(ParseConnectionString(text)); };
  EXPECT_TRUE(tls("ssl:true"));
  EXPECT_TRUE(tls("ssl:1"));
  EXPECT_FALSE(tls("ssl:TRUE"));
  EXPECT_FALSE(tls("ssl:yes"));
  EXPECT_FALSE(tls("host:h"));

  // The store does not verify by default. A CA file or directory turns verification on, and so
  // does ssl_verify with "true" or "yes", so "yes" counts here although it does not for ssl.
  const auto verifies = [](const char* text) { return StoreTlsSettings(ParseConnectionString(text)).verify_peer; };
  EXPECT_FALSE(verifies("ssl:true"));
  EXPECT_TRUE(verifies("ssl:true,ca_cert:/ca.pem"));
  EXPECT_TRUE(verifies("ssl:true,ca_path:/certs"));
  EXPECT_TRUE(verifies("ssl:true,ssl_verify:true"));
  EXPECT_TRUE(verifies("ssl:true,ssl_verify:yes"));
  EXPECT_FALSE(verifies("ssl:true,ssl_verify:false"));
  EXPECT_FALSE(verifies("ssl:true,ssl_verify:0"));
  EXPECT_TRUE(verifies("ssl:true,ssl_verify:0,ca_cert:/ca.pem"));  // a CA given always verifies

  // The lister verifies by default, and takes the store's files.
  const auto lister_verifies = [](const char* text) {
    return ListerTlsSettings(ParseConnectionString(text)).verify_peer;
  };
  EXPECT_TRUE(lister_verifies("ssl:true"));
  EXPECT_FALSE(lister_verifies("ssl:true,ssl_verify:false"));
  EXPECT_TRUE(lister_verifies("ssl:true,ssl_verify:0,ca_cert:/ca.pem"));
  // The four paths are all different, so a key that landed in another key's field would show.
  const RedisTlsSettings lister =
      ListerTlsSettings(ParseConnectionString("ssl:true,ca_cert:/ca.pem,ca_path:/certs,cert:/c.pem,key:/k.pem"));
  EXPECT_EQ(lister.ca_file, "/ca.pem");
  EXPECT_EQ(lister.ca_directory, "/certs");
  EXPECT_EQ(lister.cert_file, "/c.pem");
  EXPECT_EQ(lister.key_file, "/k.pem");
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
