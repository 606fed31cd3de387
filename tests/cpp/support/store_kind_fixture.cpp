/*
 * Gives a parameterised test a place for its store kind, or skips the test. SetUp() looks for a
 * registered maker, then for a place opener, and only then copies the place's configuration, from
 * which MakeStore() builds stores. TearDown() drops the place after the test body has ended.
 */
#include "support/store_kind_fixture.h"

#include <map>
#include <optional>

#include "storage/store_kinds.h"
#include "support/unique_index_name.h"

namespace zelvor::test_support {
namespace {

// A place needing nothing but its configuration (the memory kinds).
class FixedPlace final : public StorePlace {
 public:
  explicit FixedPlace(DBConfig config) : config_(std::move(config)) {}
  DBConfig Config() const override { return config_; }

 private:
  DBConfig config_;
};

// The directory is created with the place and deleted with it, so repeated Config() calls name the
// same path.
class RocksDBPlace final : public StorePlace {
 public:
  DBConfig Config() const override { return DBConfig(Location::RocksDB, std::nullopt, directory_.str()); }

 private:
  ScratchDirectory directory_;
};

StorePlaceOpener FixedPlaceOf(Location kind) {
  return [kind](std::string&) { return std::make_unique<FixedPlace>(DBConfig(kind, std::nullopt, std::nullopt)); };
}

std::optional<StorePlaceOpener> OpenerOf(Location kind) {
  // Redis, Postgres and S3 are absent here, so they get nullopt and SetUp() skips them.
  static const std::map<Location, StorePlaceOpener> by_kind = {
      {Location::Memory, FixedPlaceOf(Location::Memory)},
      {Location::ThreadSafeMemory, FixedPlaceOf(Location::ThreadSafeMemory)},
      {Location::RocksDB, [](std::string&) { return std::make_unique<RocksDBPlace>(); }},
  };
  const auto it = by_kind.find(kind);
  if (it != by_kind.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::vector<Location> AllStoreKinds() {
  return {Location::Redis, Location::Memory, Location::Postgres, Location::RocksDB, Location::ThreadSafeMemory,
          Location::S3};
}

std::string StoreKindName(const ::testing::TestParamInfo<Location>& info) {
  // Named without consulting the kind table; another kind that the table lacks becomes "Location"
  // plus its number.
  if (info.param == Location::ThreadSafeMemory) return "ThreadSafeMemory";
  const auto kind = zelvor_encrypted_index::internal::backing_store::FindStoreKind(info.param);
  return kind ? kind->display_name : "Location" + std::to_string(static_cast<int>(info.param));
}

void StoreKindTest::SetUp() {
  const Location kind = GetParam();
  const auto row = zelvor_encrypted_index::internal::backing_store::FindStoreKind(kind);
  // Checked before a place is opened, so an unregistered kind creates no directory. GTEST_SKIP
  // returns from SetUp() and the test body does not run.
  if (!row || row->make == nullptr) {
    GTEST_SKIP() << "The " << StoreKindName({kind, 0}) << " store is not registered in this test binary";
  }
  std::string unavailable;
  if (const std::optional<StorePlaceOpener> opener = OpenerOf(kind)) {
    place_ = (*opener)(unavailable);
  } else {
    unavailable = "no place to run it is registered in this test binary";
  }
  if (!place_) GTEST_SKIP() << "The " << StoreKindName({kind, 0}) << " store cannot run here: " << unavailable;
  config_ = place_->Config();
}

// After a skip place_ is already null and the reset does nothing.
void StoreKindTest::TearDown() { place_.reset(); }

std::unique_ptr<Keystore> StoreKindTest::MakeStore(BackingStoreType role) { return Keystore::CreateKeystore(config_, role); }

}  // namespace zelvor::test_support
