// The store contract suite: one body of tests that every Keystore class must pass.
//
// A store class joins by instantiating the suite with one KeystoreContractParam:
//
//   #include "storage/keystore_contract.h"
//   INSTANTIATE_TEST_SUITE_P(Redis, KeystoreContractTest,
//                            testing::Values(KeystoreContractParam{"Redis", Location::Redis, MakeRedis, {...}}),
//                            ContractParamName);
//
// and by linking the object library zelvor_keystore_contract (tests/cpp/storage), which holds
// the test bodies. `differences` lists the few places where classes may behave differently;
// everything else is the same contract for all of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/keystore.h"

namespace zelvor_encrypted_index::testing_support {

using internal::backing_store::Keystore;

// Where a store class may depart from the common contract. Defaults describe the RocksDB store.
struct KeystoreDifferences {
  bool keeps_config_items = true;          // false: push ignored, exists false, load throws
  bool missing_config_item_throws = true;  // false: loading a missing name gives an empty matrix
  bool checks_row_width = true;            // false: rows of any width are stored
  bool stores_empty_variable_values = false;  // false: an empty value leaves the key as it was
  bool reads_short_values_as_prefix = false;  // fixed-row read of another length: prefix (true) or zero row
  bool map_entries_are_items = true;       // the map and its version are two items of the key space
  bool persistent = true;                  // data survives the store object
  bool batch_reads_see_single_items = true;  // false: PushItem values are seen by GetItem alone
  // true: config items live only in a store of role config, and items only in the others
  bool config_role_keeps_only_config_items = false;
  std::string count_mismatch_text = "Mismatch between number of keys and batch size";
  std::string variable_count_mismatch_text;  // a variable push's text when it differs from the above
};

struct KeystoreContractParam {
  std::string name;  // test-name suffix: letters and digits only
  zelvor::Location location;
  // A fresh store object of `role`. `scratch` is an empty directory owned by the test (the
  // same for every call within one test); stores kept outside the file system ignore it.
  std::function<std::unique_ptr<Keystore>(BackingStoreType role, const std::filesystem::path& scratch)> make;
  KeystoreDifferences differences;
};

std::string ContractParamName(const testing::TestParamInfo<KeystoreContractParam>& info);

class KeystoreContractTest : public testing::TestWithParam<KeystoreContractParam> {
 protected:
  void SetUp() override;
  void TearDown() override;

  const KeystoreDifferences& differences() const { return GetParam().differences; }
  // The test's store of `role`, made on first use.
  Keystore& Store(BackingStoreType role = BackingStoreType::Vectors);
  // Destroys the test's store of `role` and makes a new one over the same scratch directory.
  Keystore& Reopen(BackingStoreType role = BackingStoreType::Vectors);

  // Index ids no other test of the process uses, far enough apart that key spaces of
  // different roles never meet.
  uint64_t index_id_ = 0;
  uint64_t other_index_id_ = 0;
  std::string name_prefix_;  // unique per test, for configuration item names

 private:
  std::filesystem::path scratch_;
  std::map<BackingStoreType, std::unique_ptr<Keystore>> stores_;
};

// An index id no other call in this process returns, 256 apart from the others so that key
// spaces of different roles never meet. Process-wide stores need one per test.
uint64_t UniqueIndexId();

// Bytes that differ from key to key and column to column, so a misplaced or mixed-up row
// shows.
std::vector<uint8_t> PatternBytes(uint64_t key, size_t length);
// One row of PatternBytes(key, width) per key.
zelvor::Array2D<unsigned char> PatternRows(const std::vector<uint64_t>& keys, size_t width);
// Row r of a matrix as a byte vector.
std::vector<uint8_t> RowBytes(const zelvor::Array2D<unsigned char>& matrix, uint64_t r);

}  // namespace zelvor_encrypted_index::testing_support
