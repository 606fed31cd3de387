// FaultInjectingKeystore: a Keystore that passes every call to a store it borrows, except
// the calls it was told to fail.
//
//   FaultInjectingKeystore faulty(real_store);
//   faulty.FailNthCall(KeystoreOperation::BatchGetVariable, 2, std::runtime_error("disk gone"));
//
// makes the second BatchGetVariableImpl call from now throw that error without reaching the
// real store; all other calls reach it. For failures a real server or disk cannot be made to
// produce on demand. PauseNthCall holds a call instead, so a test can act while its caller is
// at a known step. Calls may come from any thread; set the plan before sharing the object.
// The cache hook (cache_, cache_loaded_) is the wrapper's own, not the inner store's. The
// wrapper reports the inner store's location unless given another one (to stand in for a
// store kind that cannot run here; the capabilities stay the inner store's), and loads whole indexes into a RAM cache through the
// loader it was given (none: "not handled").
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/keystore.h"
#include "support/gate.h"

namespace zelvor_encrypted_index::testing_support {

using internal::backing_store::Keystore;
using internal::backing_store::MapAndVersion;
using internal::backing_store::ThreadSafeMemoryKeystore;

enum class KeystoreOperation {
  BatchPushItems,
  BatchPushVariable,
  PushItem,
  PushMap,
  BatchDeleteItems,
  DeleteItem,
  GetItem,
  GetMap,
  BatchGetItems,
  BatchGetVariable,
  PushConfigItem,
  LoadConfigItem,
  ConfigItemExists,
  DeleteConfigItem,
  DeleteIndex,
  GetTotalSize,
  GetAllKeys,
  SetValueSize,
  kCount,
};

class FaultInjectingKeystore final : public Keystore {
 public:
  explicit FaultInjectingKeystore(Keystore& inner, std::optional<zelvor::Location> reported_location = std::nullopt)
      : inner_(inner), reported_location_(reported_location) {}

  // The `n`th call of `operation` counted from now (1 = the next one) throws `error`.
  template <typename Exception>
  void FailNthCall(KeystoreOperation operation, size_t n, const Exception& error) {
    failures_[Slot(operation)][Calls(operation) + n] = std::make_exception_ptr(error);
  }

  // The `n`th call of `operation` counted from now opens `arrived`, then waits until `resume`
  // opens before it goes on (to a planned failure or the real store).
  void PauseNthCall(KeystoreOperation operation, size_t n, zelvor::test_support::Gate& arrived,
                    zelvor::test_support::Gate& resume) {
    pauses_[Slot(operation)][Calls(operation) + n] = {&arrived, &resume};
  }

  // Stands in for a store's own whole-index load (Keystore::LoadWholeIndex).
  using WholeIndexLoader = std::function<bool(const uint64_t& index_id, ThreadSafeMemoryKeystore& cache)>;
  void SetWholeIndexLoader(WholeIndexLoader loader) { whole_index_loader_ = std::move(loader); }

  // How many calls of `operation` arrived, failed ones included.
  size_t Calls(KeystoreOperation operation) const { return calls_[Slot(operation)].load(); }

  void BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                          const zelvor::Array2D<unsigned char>& values) override {
    Enter(KeystoreOperation::BatchPushItems);
    inner_.BatchPushItemsImpl(index_id, keys, values);
  }
  void BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override {
    Enter(KeystoreOperation::BatchPushVariable);
    inner_.BatchPushVariableImpl(index_id, keys, values);
  }
  void PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) override {
    Enter(KeystoreOperation::PushItem);
    inner_.PushItem(index_id, key, data, length);
  }
  [[nodiscard]] bool PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                                 const uint64_t& version_key, const uint64_t& expected_version) override {
    Enter(KeystoreOperation::PushMap);
    return inner_.PushMapImpl(index_id, map_key, data, length, version_key, expected_version);
  }
  void BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) override {
    Enter(KeystoreOperation::BatchDeleteItems);
    inner_.BatchDeleteItemsImpl(index_id, keys);
  }
  void DeleteItem(const uint64_t& index_id, const uint64_t& key) override {
    Enter(KeystoreOperation::DeleteItem);
    inner_.DeleteItem(index_id, key);
  }
  [[nodiscard]] zelvor::Array2D<unsigned char> GetItem(const uint64_t& index_id, const uint64_t& key) override {
    Enter(KeystoreOperation::GetItem);
    return inner_.GetItem(index_id, key);
  }
  [[nodiscard]] MapAndVersion GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                         const uint64_t& version_key) override {
    Enter(KeystoreOperation::GetMap);
    return inner_.GetMapImpl(index_id, map_key, version_key);
  }
  [[nodiscard]] zelvor::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index_id,
                                                                 const std::vector<uint64_t>& keys) override {
    Enter(KeystoreOperation::BatchGetItems);
    return inner_.BatchGetItemsImpl(index_id, keys);
  }
  [[nodiscard]] std::vector<std::vector<uint8_t>> BatchGetVariableImpl(const uint64_t& index_id,
                                                                       const std::vector<uint64_t>& keys) override {
    Enter(KeystoreOperation::BatchGetVariable);
    return inner_.BatchGetVariableImpl(index_id, keys);
  }
  void PushConfigItem(const std::string& name, const uint8_t* data, size_t length) override {
    Enter(KeystoreOperation::PushConfigItem);
    inner_.PushConfigItem(name, data, length);
  }
  [[nodiscard]] zelvor::Array2D<unsigned char> LoadConfigItem(const std::string& name) override {
    Enter(KeystoreOperation::LoadConfigItem);
    return inner_.LoadConfigItem(name);
  }
  [[nodiscard]] bool ConfigItemExists(const std::string& name) override {
    Enter(KeystoreOperation::ConfigItemExists);
    return inner_.ConfigItemExists(name);
  }
  void DeleteConfigItem(const std::string& name) override {
    Enter(KeystoreOperation::DeleteConfigItem);
    inner_.DeleteConfigItem(name);
  }
  void DeleteIndexImpl(const uint64_t& index_id) override {
    Enter(KeystoreOperation::DeleteIndex);
    inner_.DeleteIndexImpl(index_id);
  }
  [[nodiscard]] size_t GetTotalSize(const uint64_t& index_id) override {
    Enter(KeystoreOperation::GetTotalSize);
    return inner_.GetTotalSize(index_id);
  }
  [[nodiscard]] std::vector<uint64_t> GetAllKeys(const uint64_t& index_id) override {
    Enter(KeystoreOperation::GetAllKeys);
    return inner_.GetAllKeys(index_id);
  }
  void SetValueSizeImpl(const uint64_t& index_id, size_t value_size) override {
    Enter(KeystoreOperation::SetValueSize);
    inner_.SetValueSizeImpl(index_id, value_size);
  }
  [[nodiscard]] size_t GetValueSizeImpl(const uint64_t& index_id) const override {
    return inner_.GetValueSizeImpl(index_id);
  }
  [[nodiscard]] zelvor::Location GetLocation() const override {
    return reported_location_.value_or(inner_.GetLocation());
  }
  [[nodiscard]] BackingStoreType GetBackingStoreType() const override { return inner_.GetBackingStoreType(); }
  [[nodiscard]] bool AllowsConcurrentReads() const override { return inner_.AllowsConcurrentReads(); }
  [[nodiscard]] bool KeepsConfigItems() const override { return inner_.KeepsConfigItems(); }
  [[nodiscard]] bool MayHaveRamCache() const override { return inner_.MayHaveRamCache(); }

 protected:
  [[nodiscard]] bool LoadWholeIndex(const uint64_t& index_id, ThreadSafeMemoryKeystore& cache) override {
    return whole_index_loader_ && whole_index_loader_(index_id, cache);
  }

 private:
  static constexpr size_t kOperations = static_cast<size_t>(KeystoreOperation::kCount);
  static size_t Slot(KeystoreOperation operation) { return static_cast<size_t>(operation); }

  struct Pause {
    zelvor::test_support::Gate* arrived;
    zelvor::test_support::Gate* resume;
  };

  // Counts the call, holds it when it is one of the planned pauses and throws when it is one of
  // the planned failures.
  void Enter(KeystoreOperation operation) {
    const size_t call = ++calls_[Slot(operation)];
    if (auto pause = pauses_[Slot(operation)].find(call); pause != pauses_[Slot(operation)].end()) {
      pause->second.arrived->Open();
      pause->second.resume->Wait();
    }
    const auto& planned = failures_[Slot(operation)];
    auto it = planned.find(call);
    if (it != planned.end()) std::rethrow_exception(it->second);
  }

  Keystore& inner_;
  std::optional<zelvor::Location> reported_location_;
  WholeIndexLoader whole_index_loader_;  // set before sharing
  std::array<std::atomic<size_t>, kOperations> calls_{};
  std::array<std::map<size_t, std::exception_ptr>, kOperations> failures_;  // written before sharing
  std::array<std::map<size_t, Pause>, kOperations> pauses_;                 // written before sharing
};

}  // namespace zelvor_encrypted_index::testing_support
