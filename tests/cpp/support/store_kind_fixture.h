// StoreKindTest: runs a test suite once per store kind, on a place where that kind's stores
// live for the length of one test.
//
//   class MyStoreTest : public zelvor::test_support::StoreKindTest {};
//   TEST_P(MyStoreTest, Something) { auto store = MakeStore(BackingStoreType::Index); ... }
//   INSTANTIATE_TEST_SUITE_P(EveryKind, MyStoreTest, ::testing::ValuesIn(AllStoreKinds()), StoreKindName);
//
// A kind whose maker is not registered in the test binary (store_kinds.h), or that has no
// place here, is skipped with a message saying why. Only the local kinds have places: memory
// needs nothing and RocksDB gets a scratch directory. A suite with its own SetUp calls
// StoreKindTest::SetUp() first and returns when IsSkipped().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store_config.h"
#include "storage/keystore.h"

namespace zelvor::test_support {

using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::Keystore;

// Where the stores of one test live; whatever it holds (a directory, a server) lasts as long
// as the object.
class StorePlace {
 public:
  virtual ~StorePlace() = default;
  [[nodiscard]] virtual DBConfig Config() const = 0;
};

// Opens a place for one test, or returns nullptr after writing why into `unavailable`.
using StorePlaceOpener = std::function<std::unique_ptr<StorePlace>(std::string& unavailable)>;

// Every store kind, in Location order.
std::vector<Location> AllStoreKinds();
// "Redis", "Memory", "Postgres", "RocksDB", "ThreadSafeMemory" or "S3", for test names.
std::string StoreKindName(const ::testing::TestParamInfo<Location>& info);

class StoreKindTest : public ::testing::TestWithParam<Location> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The configuration of this test's place (its location is GetParam()).
  DBConfig& config() { return config_; }
  // A store of this test's place in `role`, made through Keystore::CreateKeystore.
  std::unique_ptr<Keystore> MakeStore(BackingStoreType role);

 private:
  std::unique_ptr<StorePlace> place_;
  DBConfig config_;
};

}  // namespace zelvor::test_support
