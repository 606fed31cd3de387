#include "remote_storage/s3_connection_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote_storage/s3_client_maker.h"
#include "remote_storage/s3_request_signer.h"
#include "remote_storage/test_services.h"
#include "support/log_capture.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::ParseS3ConnectionString;
using internal::backing_store::S3Client;
using internal::backing_store::S3Config;
using internal::backing_store::S3ConnectionManager;
using internal::backing_store::S3Sha256Hex;
using internal::backing_store::S3UriEncode;
using internal::backing_store::ScopedS3ClientMaker;
using zelvor::test_support::LogCapture;
using zelvor::test_support::LogLine;

// Stands in for a client where only identity matters: every request fails.
class OfflineClient final : public S3Client {
 public:
  using Reply = internal::backing_store::S3Reply;
  Reply HeadBucket() override { return {}; }
  Reply PutObject(const std::string&, std::string_view, const internal::backing_store::S3PutConditions&) override {
    return {};
  }
  Reply GetObject(const std::string&) override { return {}; }
  Reply HeadObject(const std::string&) override { return {}; }
  Reply DeleteObject(const std::string&) override { return {}; }
  internal::backing_store::S3DeleteOutcome DeleteObjects(const std::vector<std::string>&) override { return {}; }
  internal::backing_store::S3ListPage ListObjectsPage(const std::string&, const std::string&, int) override {
    return {};
  }
  std::vector<Reply> GetObjects(const std::vector<std::string>& keys) override {
    return std::vector<Reply>(keys.size());
  }
};

constexpr const char* kSecret = "secret-of-no-log";

// Each test uses buckets of its own: the manager is one per process.
S3Config Config(const std::string& bucket, const std::string& access_key = "AK-OF-NO-LOG") {
  return ParseS3ConnectionString("s3://" + bucket + "?access_key=" + access_key + "&secret_key=" + kSecret);
}

// The log names a client by its place alone: its key carries the access key and a hash of
// the secret, which would let a reader of the log confirm a guessed secret.
TEST(S3ConnectionManagerTest, SharesCountsAndReleasesWithItsLogLines) {
  std::vector<std::string> made;
  ScopedS3ClientMaker maker([&](const S3Config& config) {
    made.push_back(config.bucket);
    return std::make_shared<OfflineClient>();
  });
  LogCapture log;
  S3ConnectionManager& manager = S3ConnectionManager::Instance();
  const S3Config config = Config("shared-bucket");

  std::weak_ptr<S3Client> first = manager.GetClient(config);
  std::weak_ptr<S3Client> second = manager.GetClient(Config("shared-bucket"));
  std::weak_ptr<S3Client> other_identity = manager.GetClient(Config("shared-bucket", "OTHER"));
  EXPECT_EQ(first.lock(), second.lock());
  EXPECT_NE(first.lock(), other_identity.lock());
  EXPECT_EQ(made, (std::vector<std::string>{"shared-bucket", "shared-bucket"}));

  manager.ReleaseClient(config);
  EXPECT_FALSE(first.expired());  // one holder left
  manager.ReleaseClient(config);
  EXPECT_TRUE(first.expired());
  manager.ReleaseClient(config);
  manager.ReleaseClient(Config("shared-bucket", "OTHER"));

  const std::string place = "shared-bucket|us-east-1|";
  std::vector<LogLine> expected = {
      {"INFO", "Created new S3 client for: " + place},
      {"INFO", "Reusing existing S3 client for: " + place + " (ref_count: 2)"},
      {"INFO", "Created new S3 client for: " + place},
      {"INFO", "Released S3 client for: " + place + " (ref_count: 1)"},
      {"INFO", "Released S3 client for: " + place + " (ref_count: 0)"},
      {"INFO", "Destroyed S3 client for: " + place},
      {"WARNING", "Attempted to release non-existent S3 client for: " + place},
      {"INFO", "Released S3 client for: " + place + " (ref_count: 0)"},
      {"INFO", "Destroyed S3 client for: " + place},
  };
  std::vector<LogLine> lines = log.Lines();
  if (!lines.empty() && lines.front().message == "S3 client layer initialized") lines.erase(lines.begin());
  EXPECT_EQ(lines, expected);
  const std::string secret_hash = S3Sha256Hex(kSecret).substr(0, 16);
  for (const LogLine& line : lines) {
    for (const std::string& credential : {std::string("AK-OF-NO-LOG"), std::string("OTHER"), secret_hash}) {
      EXPECT_EQ(line.message.find(credential), std::string::npos) << line.message;
    }
  }
}

TEST(S3ConnectionManagerTest, AFailedCreationLeavesNoEntryAndShutdownDropsEveryEntry) {
  S3ConnectionManager& manager = S3ConnectionManager::Instance();
  {
    ScopedS3ClientMaker failing([](const S3Config&) -> std::shared_ptr<S3Client> {
      throw std::runtime_error("no credentials here");
    });
    EXPECT_EQ(zelvor::test_support::ThrownMessage<std::runtime_error>([&] { (void)manager.GetClient(Config("fails")); }),
              "no credentials here");
  }
  ScopedS3ClientMaker maker([](const S3Config&) { return std::make_shared<OfflineClient>(); });
  LogCapture log;
  manager.ReleaseClient(Config("fails"));
  EXPECT_TRUE(log.Contains("WARNING", "Attempted to release non-existent S3 client for: fails|us-east-1|"));

  std::weak_ptr<S3Client> dropped = manager.GetClient(Config("left-open"));
  std::shared_ptr<S3Client> still_held = manager.GetClient(Config("held-by-a-store"));
  S3ConnectionManager::Shutdown();
  EXPECT_TRUE(dropped.expired());
  ASSERT_TRUE(still_held);  // a holder keeps its client past shutdown
  log.Clear();
  (void)manager.GetClient(Config("after-shutdown"));
  EXPECT_EQ(log.Messages("INFO"), (std::vector<std::string>{"S3 client layer initialized",
                                                            "Created new S3 client for: after-shutdown|us-east-1|"}));
  manager.ReleaseClient(Config("after-shutdown"));
}

// The real client, made from an address, reaches the test server: with the address's keys,
// and with the environment's when the address has none.
TEST(S3ConnectionManagerTest, MadeClientsSignWithTheKeysTheyFind) {
  SKIP_WITHOUT_SERVICE("ZELVOR_TEST_S3");
  const std::string endpoint = RequireTestService("ZELVOR_TEST_S3");
  const std::string keys = RequireTestService("ZELVOR_TEST_S3_KEYS");
  const std::string access = keys.substr(0, keys.find(':'));
  const std::string secret = keys.substr(keys.find(':') + 1);

  const auto head = [](const std::string& address) {
    return S3ConnectionManager::CreateClient(ParseS3ConnectionString(address))->HeadBucket();
  };
  const std::string base = "s3://zelvor-test?endpoint=" + endpoint;
  // Query values are URL-decoded: a "+" of the secret must be written as "%2B".
  const auto with_keys = head(base + "&access_key=" + access + "&secret_key=" + S3UriEncode(secret, false));
  EXPECT_TRUE(with_keys.ok()) << with_keys.error;
  EXPECT_EQ(head(base + "&access_key=" + access + "&secret_key=wrong").status, 403);

  ::setenv("AWS_ACCESS_KEY_ID", access.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1);
  const auto from_environment = head(base);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_TRUE(from_environment.ok()) << from_environment.error;
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
