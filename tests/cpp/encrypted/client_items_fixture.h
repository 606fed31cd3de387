// A fixture for the item tests: one index on the stores of a backend, run through loaded
// RAM caches and straight against the stores.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "encrypted/client_test_support.h"

namespace zelvor_encrypted_index::testing {

class ClientItemsTest : public ::testing::TestWithParam<Backend> {
 protected:
  ClientItemsTest()
      : stores_(GetParam() == Backend::ThreadSafeMemory ? zelvor::Location::ThreadSafeMemory
                                                        : zelvor::Location::RocksDB,
                GetParam() == Backend::ThreadSafeMemory ? std::string() : directory_.str()) {}

  // A new index named `name_` (or `name`). Without caches the stores are detached after
  // construction, so every read and write reaches the stores.
  std::unique_ptr<Client> Create(int vocab_size, size_t payload_size, const std::string& name = "") {
    NewIndexConfig config = NewConfig(name.empty() ? name_ : name, key_, stores_, vocab_size, payload_size);
    auto client = std::make_unique<Client>(config, QuietLogger());
    if (GetParam() == Backend::RocksDBUncached) stores_.DetachCaches();
    return client;
  }

  // The store of a role itself, never its cache.
  Keystore& Raw(BackingStoreType role) { return *stores_.Pointer(role); }

  ScratchDirectory directory_;
  StoreSet stores_;
  const std::string name_ = UniqueIndexName("items");
  const Bytes32 key_ = CountingKey(21);
  const OracleIndex oracle_{name_, key_};
};

inline std::string ParamName(const ::testing::TestParamInfo<Backend>& info) { return BackendName(info.param); }

// Every backend the item tests run on.
inline const auto kItemBackends =
    ::testing::Values(Backend::ThreadSafeMemory, Backend::RocksDBCached, Backend::RocksDBUncached);

}  // namespace zelvor_encrypted_index::testing
