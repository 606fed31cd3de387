// Retrievals running while other clients open the same index on the same store objects, as
// the indexes of one Python client share its stores and open while others query without the
// interpreter lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "encrypted/client_test_support.h"

namespace zelvor_encrypted_index::testing {
namespace {

TEST(RetrieveConcurrentTest, ClientsOpeningOnTheSharedStoresLeaveRunningRetrievalsAlone) {
  ScratchDirectory directory;
  const std::string name = UniqueIndexName("retrieve_open");
  const Bytes32 key = CountingKey(13);
  StoreSet stores(zelvor::Location::RocksDB, directory.str());
  NewIndexConfig config = NewConfig(name, key, stores, 1, 8);
  Client reader(config, QuietLogger());
  ItemBatch batch = MakeBatch("o", 200, 2);
  reader.AddItems(batch, std::vector<uint32_t>(200, 0));

  std::atomic<bool> opening{true};
  std::atomic<int> wrong{0};
  std::thread retrievals([&] {
    try {
      RetrieveNeighborsResult result;
      while (opening.load()) {
        std::vector<uint32_t> probe = {0};
        reader.RetrieveNeighbors(probe, result);
        if (result.present != std::vector<uint8_t>(200, 1)) ++wrong;
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "retrieval failed: " << error.what();
    }
  });
  for (int round = 0; round < 10; ++round) {
    ExistingIndexConfig existing = ExistingConfig(name, key, stores);
    const Client opened(existing, QuietLogger());
  }
  opening.store(false);
  retrievals.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
