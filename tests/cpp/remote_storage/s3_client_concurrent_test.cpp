// Many threads on one shared client: its handle pool, single requests and concurrent gets at
// the same time, and the manager handing out and taking back that client meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "remote_storage/s3_connection_manager.h"
#include "remote_storage/s3_request_signer.h"
#include "remote_storage/test_services.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::ParseS3ConnectionString;
using internal::backing_store::S3Client;
using internal::backing_store::S3Config;
using internal::backing_store::S3ConnectionManager;
using internal::backing_store::S3UriEncode;

TEST(S3ClientConcurrentTest, ThreadsShareOneClientThroughTheManager) {
  SKIP_WITHOUT_SERVICE("ZELVOR_TEST_S3");
  const std::string keys = RequireTestService("ZELVOR_TEST_S3_KEYS");
  const S3Config config = ParseS3ConnectionString(
      "s3://zelvor-test?endpoint=" + RequireTestService("ZELVOR_TEST_S3") + "&access_key=" +
      keys.substr(0, keys.find(':')) + "&secret_key=" + S3UriEncode(keys.substr(keys.find(':') + 1), false));
  S3ConnectionManager& manager = S3ConnectionManager::Instance();
  const std::shared_ptr<S3Client> held = manager.GetClient(config);  // keeps one entry throughout

  constexpr int kThreads = 12;
  constexpr int kObjectsPerThread = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::shared_ptr<S3Client> client = manager.GetClient(config);
      if (client != held) ++failures;
      std::vector<std::string> names;
      for (int i = 0; i < kObjectsPerThread; ++i) {
        names.push_back("ThreadsShareOneClient/" + std::to_string(t) + "/" + std::to_string(i));
        if (!client->PutObject(names.back(), names.back()).ok()) ++failures;
      }
      const auto replies = client->GetObjects(names);
      for (size_t i = 0; i < names.size(); ++i) {
        if (!replies[i].ok() || replies[i].body != names[i]) ++failures;
      }
      const auto page = client->ListObjectsPage("ThreadsShareOneClient/" + std::to_string(t) + "/", "", 3);
      if (!page.reply.ok() || page.objects.size() != 3) ++failures;
      if (!client->DeleteObjects(names).failures.empty()) ++failures;
      manager.ReleaseClient(config.GetCacheKey());
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  manager.ReleaseClient(config.GetCacheKey());
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
