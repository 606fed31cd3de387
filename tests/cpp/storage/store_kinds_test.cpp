#include "storage/store_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "support/log_capture.h"
#include "storage/memory_keystore.h"
#include "storage/rocksdb_test_support.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::LogCapture;

using internal::backing_store::FindStoreKind;
using internal::backing_store::Keystore;
using internal::backing_store::MemoryKeystore;
using internal::backing_store::RegisterStoreKind;
using internal::backing_store::StoreKind;
using internal::backing_store::ThreadSafeMemoryKeystore;
using zelvor::DBConfig;
using zelvor::Location;

// Puts a remote kind back to "not built" however the test ends.
class ScopedRegistration {
 public:
  // Either function may be null; the listing tests register a lister alone. Use it only for kinds
  // that start out unregistered: the destructor clears the entry instead of restoring an earlier
  // one, so wrapping Memory or RocksDB would leave them without a maker for later tests.
  ScopedRegistration(Location location, internal::backing_store::StoreMaker make,
                     internal::backing_store::IndexLister list)
      : location_(location) {
    RegisterStoreKind(location, make, list);
  }
  ~ScopedRegistration() { RegisterStoreKind(location_, nullptr, nullptr); }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;

 private:
  Location location_;
};

// Ignores the location in the config, so a test can recognise by the dynamic type that this maker
// was called.
std::unique_ptr<Keystore> MakeMemoryStandIn(DBConfig& config, const BackingStoreType& role) {
  return std::make_unique<MemoryKeystore>(config, role);
}
// The first name echoes the config, which shows that the caller's config reaches the lister. The
// config must have a table name, since it is dereferenced unchecked.
std::vector<std::string> ListTwoNames(const DBConfig& config) { return {*config.table_name, "b"}; }
std::vector<std::string> ListFailing(const DBConfig&) { throw std::runtime_error("server gone"); }
// An int does not derive from std::exception, so a handler for standard exceptions does not catch
// it.
std::vector<std::string> ListThrowingInt(const DBConfig&) { throw 7; }

TEST(StoreKindsTest, EveryLocationHasItsNameAndOnlyLocalKindsAreBuilt) {
  struct Case {
    int location;
    const char* name;  // nullptr: no kind
    bool built;
  };
  // Values 0 to 6 with a gap at 3, plus one value beyond each end. Values 1 and 5 are different
  // kinds that share the display name "Memory".
  const std::vector<Case> cases = {{0, "Redis", false},  {1, "Memory", true}, {2, "Postgres", false},
                                   {3, nullptr, false},  {4, "RocksDB", true}, {5, "Memory", true},
                                   {6, "S3", false},     {7, nullptr, false}, {-1, nullptr, false}};
  for (const Case& c : cases) {
    const std::optional<StoreKind> kind = FindStoreKind(static_cast<Location>(c.location));
    ASSERT_EQ(kind.has_value(), c.name != nullptr) << c.location;
    if (!kind) continue;
    EXPECT_STREQ(kind->display_name, c.name);
    EXPECT_EQ(kind->make != nullptr, c.built) << c.location;
    EXPECT_EQ(kind->list != nullptr, c.built) << c.location;
  }
}

TEST(StoreKindsTest, LocalStoresStateWhatTheyAllow) {
  struct Case {
    Location location;
    bool concurrent_reads, config_items, ram_cache;
  };
  ScratchDirectory scratch;
  for (const Case& c : std::vector<Case>{{Location::Memory, false, false, false},
                                         {Location::ThreadSafeMemory, true, true, false},
                                         {Location::RocksDB, true, true, true}}) {
    DBConfig config(c.location, std::nullopt, scratch.str());
    const std::unique_ptr<Keystore> store = Keystore::CreateKeystore(config, BackingStoreType::Vectors);
    EXPECT_EQ(store->AllowsConcurrentReads(), c.concurrent_reads) << static_cast<int>(c.location);
    EXPECT_EQ(store->KeepsConfigItems(), c.config_items) << static_cast<int>(c.location);
    EXPECT_EQ(store->MayHaveRamCache(), c.ram_cache) << static_cast<int>(c.location);
  }
}

TEST(StoreKindsTest, RegisteredRemoteKindIsMadeByItsMakerUntilUnregistered) {
  DBConfig config(Location::Redis, std::string("t"), std::string("c"));
  {
    // The inner block ends the registration before the same config is tried again below. The store
    // is declared later and so is destroyed before its kind is unregistered.
    ScopedRegistration redis(Location::Redis, &MakeMemoryStandIn, &ListTwoNames);
    const std::unique_ptr<Keystore> store = Keystore::CreateKeystore(config, BackingStoreType::Id);
    EXPECT_NE(dynamic_cast<MemoryKeystore*>(store.get()), nullptr);
    EXPECT_EQ(ListIndexesOfKind(Location::Redis, config), (std::vector<std::string>{"t", "b"}));
    EXPECT_STREQ(FindStoreKind(Location::Redis)->display_name, "Redis");
  }
  LogCapture log;
  try {
    (void)Keystore::CreateKeystore(config, BackingStoreType::Id);
    ADD_FAILURE() << "an unregistered kind was made";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The Redis store is not built yet");
  }
}

TEST(StoreKindsTest, RegisteringALocationWithoutAKindIsRefused) {
  for (int location : {3, 7, -1}) {
    try {
      RegisterStoreKind(static_cast<Location>(location), &MakeMemoryStandIn, nullptr);
      ADD_FAILURE() << location;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid location for backing store");
    }
  }
}

TEST(StoreKindsTest, MemoryKindsListTheSharedConfigStoreWhateverTheConfigSays) {
  DBConfig config;
  ThreadSafeMemoryKeystore store(config, BackingStoreType::Config);
  const std::string name = "store_kinds_listing_" + std::to_string(::getpid());
  const uint8_t byte = 1;
  // The listing drops the ".zvs" suffix, so the name without it is searched for below. The process
  // id keeps the name apart from those of other runs.
  store.PushConfigItem(name + ".zvs", &byte, 1);
  for (Location kind : {Location::Memory, Location::ThreadSafeMemory}) {
    const std::vector<std::string> names =
        ListIndexesOfKind(kind, DBConfig(Location::RocksDB, std::string("x"), std::string("/nonexistent")));
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  }
  // The item belongs to the shared config store and would outlive this object, showing up in later
  // listings.
  store.DeleteConfigItem(name + ".zvs");
}

TEST(StoreKindsTest, ListingFailuresBecomeTheUnsupportedRefusal) {
  struct Case {
    Location kind;
    internal::backing_store::IndexLister lister;  // registered for Postgres when not null
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {Location::Postgres, &ListFailing, "Error in ListIndexes for Postgres: server gone\n"},
      {Location::S3, nullptr, ""},  // not registered: no lister
      {static_cast<Location>(3), nullptr, ""},
  };
  for (const Case& c : cases) {
    // With a null lister this equals leaving Postgres unregistered, so the last two cases run with
    // no remote lister at all.
    ScopedRegistration postgres(Location::Postgres, nullptr, c.lister);
    ::testing::internal::CaptureStderr();
    try {
      (void)ListIndexesOfKind(c.kind, DBConfig());
      ADD_FAILURE() << static_cast<int>(c.kind);
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Listing indexes is only supported for Postgres, Redis, RocksDB, Memory, and S3 locations.");
    }
    // Fetching the text also ends the capture, which must happen in each round because GoogleTest
    // allows one stderr capturer at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
  }
}

TEST(StoreKindsTest, ListerExceptionsThatAreNotStandardPassUnchanged) {
  ScopedRegistration postgres(Location::Postgres, nullptr, &ListThrowingInt);
  EXPECT_THROW((void)ListIndexesOfKind(Location::Postgres, DBConfig()), int);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
