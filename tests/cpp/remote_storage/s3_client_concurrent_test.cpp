// Many threads on one shared client: its handle pool, single requests and concurrent gets at
// the same time, and the manager handing out and taking back that client meanwhile.
#include <gtest/gtest.h>

#include <mutex>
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
  std::mutex error_mutex;
  std::vector<std::string> errors;
  const auto fail = [&](const std::string& what) {
    std::lock_guard lock(error_mutex);
    errors.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::shared_ptr<S3Client> client = manager.GetClient(config);
      if (client != held) fail("the manager made a second client");
      std::vector<std::string> names;
      for (int i = 0; i < kObjectsPerThread; ++i) {
        names.push_back("ThreadsShareOneClient/" + std::to_string(t) + "/" + std::to_string(i));
        const auto put = client->PutObject(names.back(), names.back());
        if (!put.ok()) fail("put " + names.back() + ": " + put.error);
      }
      const auto replies = client->GetObjects(names);
      for (size_t i = 0; i < names.size(); ++i) {
        if (!replies[i].ok() || replies[i].body != names[i]) fail("get " + names[i] + ": " + replies[i].error);
      }
      const auto page = client->ListObjectsPage("ThreadsShareOneClient/" + std::to_string(t) + "/", "", 3);
      if (!page.reply.ok() || page.objects.size() != 3) fail("list: " + page.reply.error);
      const auto deleted = client->DeleteObjects(names);
      if (!deleted.reply.ok() || !deleted.failures.empty()) fail("delete: " + deleted.reply.error);
      manager.ReleaseClient(config);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(errors.empty()) << errors.size() << " failures, the first " << errors.front();
  manager.ReleaseClient(config);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
