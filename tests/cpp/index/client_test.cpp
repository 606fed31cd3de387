/*
 * Drives Client through creating, loading, listing and deleting indexes on plain memory,
 * thread-safe memory and RocksDB, and checks the exact kind and text of each refusal. Thread-safe
 * memory, the quantizer cache and the writer locks outlive a single client and are shared by the
 * tests in the process. The tests therefore take mostly unique names, delete many of their indexes
 * and compare lock counts with a starting value. RocksDB tests work in a scratch folder of their
 * own, which lets them expect exact listings.
 */
#include "index/client.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "index/index_write_lock.h"
#include "index/search_routines.h"
#include "index_test_support.h"
#include "storage/store_kinds.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor {
namespace {

using testing::FailureOf;
using testing::MakeClient;
using testing::QuietLogger;
using testing::TestKey;
using testing::UniqueIndexName;
using zelvor_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

// Asks the keystore class directly instead of a Client, so a check on what was stored does not
// depend on the code under test.
std::vector<std::string> ListedThreadSafeNames() {
  std::vector<std::string> names = ThreadSafeMemoryKeystore::ListAllConfigItems();
  std::sort(names.begin(), names.end());
  return names;
}

// Takes a fresh listing on each call, so the answer reflects the store at that moment.
bool Listed(const std::string& name) {
  const std::vector<std::string> names = ListedThreadSafeNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Rows that break two rules at once pin the order of the checks: the name comes before the key,
// and the key before the configuration. Callers see only the first refusal, so reordering the
// checks in CreateIndex changes these texts.
TEST(IndexClientTest, CreateIndexRefusalsInOrderAndNothingCreated) {
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  const std::array<uint8_t, 32> zero_key{};
  std::array<uint8_t, 32> last_byte_key{};
  last_byte_key[31] = 1;
  // One character past the limit of 255; the accepted limit itself is tried after the table.
  const std::string long_name(256, 'n');
  IndexIVFFlat good(4);
  IndexIVFFlat no_lists(4);
  // The setter takes 0 without complaint, so the refusal has to come from CreateIndex.
  no_lists.set_n_lists(0);
  IndexIVF bad_type(4);
  // The cast makes a value that the create checks must refuse. Building the configuration does not
  // throw, so an invalid type can reach CreateIndex.
  bad_type.index_type = static_cast<IndexType>(4);
  IndexIVF bad_metric(4, static_cast<DistanceMetric>(3));
  // 2^62 x 4 bytes wraps to a payload of 0 in 64 bits.
  IndexIVFFlat wrapping_dimension(uint64_t{1} << 62);
  // One past the largest dimension, 262144. Together with the wrapping dimension it shows that the
  // limit is compared with the dimension itself, not with a payload size computed from it.
  IndexIVFSQ too_wide(262145, 8);
  // The stored state keeps 32 bits: it would read back as 8 bits.
  IndexIVFPQ wrapping_pq_bits(4, 0, (uint64_t{1} << 32) + 8);

  // An empty text marks a row that must succeed. The rows hold plain pointers to the
  // configurations above, which therefore have to outlive the table.
  const struct {
    const char* label;
    std::string name;
    std::array<uint8_t, 32> key;
    IndexConfig* config;
    std::optional<DistanceMetric> metric;
    std::string text;
  } cases[] = {
      {"256-byte name", long_name, TestKey(), &good, std::nullopt, "Index name cannot be longer than 255 characters."},
      {"long name before zero key", long_name, zero_key, &no_lists, std::nullopt,
       "Index name cannot be longer than 255 characters."},
      {"empty name", "", TestKey(), &good, std::nullopt, "Index name cannot be an empty string."},
      {"empty name before zero key", "", zero_key, &good, std::nullopt, "Index name cannot be an empty string."},
      // libpq cuts a name at its NUL, so "tenant\0alpha" would become "tenant".
      {"NUL in the name", std::string("tenant\0alpha", 12), TestKey(), &good, std::nullopt,
       "Index name cannot contain a NUL character."},
      {"NUL before zero key", std::string("\0", 1), zero_key, &good, std::nullopt,
       "Index name cannot contain a NUL character."},
      {"stray byte in the name", "bad\xff", TestKey(), &good, std::nullopt, "Index name must be valid UTF-8 text."},
      {"overlong NUL in the name", "a\xc0\x80", TestKey(), &good, std::nullopt, "Index name must be valid UTF-8 text."},
      {"zero key", UniqueIndexName("zero"), zero_key, &good, std::nullopt, "Index key cannot be an empty array."},
      {"zero key before n_lists", UniqueIndexName("zero"), zero_key, &no_lists, std::nullopt,
       "Index key cannot be an empty array."},
      {"n_lists 0", UniqueIndexName("lists"), TestKey(), &no_lists, std::nullopt, "n_lists cannot be 0."},
      {"n_lists 0 even with a metric", UniqueIndexName("lists"), TestKey(), &no_lists, DistanceMetric::Cosine,
       "n_lists cannot be 0."},
      {"index type 4", UniqueIndexName("type"), TestKey(), &bad_type, std::nullopt,
       "Index type must be IVF, IVFFLAT, IVFPQ, or IVFSQ."},
      {"configured metric 3", UniqueIndexName("metric"), TestKey(), &bad_metric, std::nullopt,
       "Metric must be Cosine, Euclidean or SquaredEuclidean."},
      {"given metric 3", UniqueIndexName("metric"), TestKey(), &good, static_cast<DistanceMetric>(3),
       "Metric must be Cosine, Euclidean or SquaredEuclidean."},
      {"given metric overrides a bad configured one", UniqueIndexName("metric"), TestKey(), &bad_metric,
       DistanceMetric::Cosine, ""},
      {"dimension whose payload wraps", UniqueIndexName("dim"), TestKey(), &wrapping_dimension, std::nullopt,
       "Dimension 4611686018427387904 is too large: the largest is 262144."},
      {"dimension one past the largest", UniqueIndexName("dim"), TestKey(), &too_wide, std::nullopt,
       "Dimension 262145 is too large: the largest is 262144."},
      {"pq_bits beyond 32 bits", UniqueIndexName("bits"), TestKey(), &wrapping_pq_bits, std::nullopt,
       "pq_bits 4294967304 is too large to store"},
      {"non-ASCII name", UniqueIndexName("\xc3\xa9t\xc3\xa9"), TestKey(), &good, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // FailureOf turns the outcome into a kind and a text, with the kind "none" when nothing was
    // thrown, so refusals and successes go through the same call.
    const testing::Failure failure = FailureOf([&] {
      (void)client->CreateIndex(c.name, c.key, c.config, c.metric, &QuietLogger());
    });
    if (c.text.empty()) {
      EXPECT_EQ(failure.kind, "none") << failure.text;
      continue;
    }
    EXPECT_EQ(failure, (testing::Failure{"invalid_argument", c.text}));
    if (!c.name.empty()) {
      // A refused create must leave no entry behind, which requires every check to run before the
      // store is written.
      EXPECT_FALSE(Listed(c.name));
    }
  }

  // The limits themselves are accepted.
  const std::string longest(255, 'x');
  // This also passes a null logger, which CreateIndex has to accept.
  EXPECT_EQ(FailureOf([&] { (void)client->CreateIndex(longest, last_byte_key, &good, std::nullopt, nullptr); }).kind,
            "none");
  // The handle from the create was discarded, so the index is loaded again with the same key to be
  // deleted. Its name is fixed, not unique, and a leftover would make a repeated run in the same
  // process fail with "already exists".
  auto made = client->LoadIndex(longest, last_byte_key, &QuietLogger());
  made->DeleteIndex();
  // Exactly the largest dimension, so the comparison in the check must let equality pass.
  IndexIVFFlat widest(262144);
  auto wide = client->CreateIndex(UniqueIndexName("wide"), TestKey(), &widest, std::nullopt, &QuietLogger());
  EXPECT_EQ(wide->GetIndexConfig()->dimension, 262144u);
  wide->DeleteIndex();
}

// Writer locks and the quantizer cache are keyed by the store identity: every spelling of
// one RocksDB folder must give the same one, and another folder another.
TEST(IndexClientTest, SpellingsOfOneRocksDBFolderAreOneStore) {
  testing::ScratchDirectory dir;
  testing::ScratchDirectory other;
  const std::string folder = dir.str();
  // The client is a temporary that is gone at the end of the statement, as are those in the loop,
  // so two clients never hold the same RocksDB folder open at once.
  const std::string identity = MakeClient(testing::RocksDBLocation(folder))->StoreIdentity();
  // This spelling leaves the folder and comes back in, as in dir/../dir. Trimming slashes and dots
  // from the end would not make it equal; the path has to be resolved.
  const std::string through_parent = (dir.path() / ".." / dir.path().filename()).string();
  for (const std::string& spelling : {folder + "/", folder + "//", folder + "/.", through_parent}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(MakeClient(testing::RocksDBLocation(spelling))->StoreIdentity(), identity);
  }
  // Without this check an identity that ignored the folder altogether would pass the loop above.
  EXPECT_NE(MakeClient(testing::RocksDBLocation(other.str()))->StoreIdentity(), identity);
}

// The thread-safe memory store ignores the table name and connection text, and RocksDB and S3
// ignore the table name: clients that differ only there reach the same indexes, so they must
// share the writer locks (a training through one would otherwise rewrite the items while the
// other upserts) and the cached quantizers.
TEST(IndexClientTest, LocationFieldsAStoreIgnoresGiveNoOtherIdentity) {
  testing::ScratchDirectory dir;
  // In each row the two locations differ only in fields that the store ignores, so any difference
  // in identity comes from such a field.
  const struct {
    const char* label;
    DBConfig plain;
    DBConfig spelled;
  } cases[] = {
      {"thread-safe memory with a table", testing::ThreadSafeMemoryLocation(),
       DBConfig(Location::ThreadSafeMemory, "items", std::nullopt)},
      {"thread-safe memory with a connection", testing::ThreadSafeMemoryLocation(),
       DBConfig(Location::ThreadSafeMemory, std::nullopt, "anything")},
      {"RocksDB with a table", testing::RocksDBLocation(dir.str()), DBConfig(Location::RocksDB, "items", dir.str())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string identity = MakeClient(c.plain)->StoreIdentity();
    EXPECT_EQ(MakeClient(c.spelled)->StoreIdentity(), identity);
  }
}

// A plain memory client's indexes die with it and its identity is never given again, so the
// quantizers they cached and their locks would be kept for nothing (each client's few hundred
// bytes of locks, left between larger freed blocks, held tens of KB of heap each); indexes of a
// store that outlives its client keep theirs for the next client to open them.
TEST(IndexClientTest, OnlyAMemoryClientTakesItsCachedQuantizersAndLocksWithIt) {
  // The kept flag says whether the cached quantizers and the lock are expected to survive the
  // client.
  const struct {
    const char* label;
    DBConfig location;
    bool kept;
  } cases[] = {
      {"memory", testing::MemoryLocation(), false},
      {"thread-safe memory", testing::ThreadSafeMemoryLocation(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = UniqueIndexName("cached");
    // The count covers the whole process and may include locks left by earlier tests, so only the
    // difference from this value is checked.
    const size_t locks_before = IndexLockCount();
    // Declared outside the block because it is used for the lookup after the client and the index
    // are gone.
    QuantizerCacheKey cache_key;
    {
      auto client = MakeClient(c.location);
      IndexIVFFlat config(2);
      auto index = client->CreateIndex(name, TestKey(), &config, std::nullopt, &QuietLogger());
      Array2D<float> vectors(std::vector<float>{1, 2}, 2);
      index->Upsert({"a"}, vectors, {}, {});  // caches the quantizers and takes the writer lock
      // The key has to be read while the index is still alive.
      cache_key = EncryptedIndexTestPeer::CacheKey(*index);
      // Proves that the entry existed. Otherwise its absence after the block could mean that
      // nothing was ever cached. The lock count is asserted for the same reason.
      ASSERT_TRUE(QuantizerCache::Instance().Contains(cache_key));
      ASSERT_EQ(IndexLockCount(), locks_before + 1);
    }
    // By now the block has destroyed the index first and the client after it, in reverse order of
    // declaration.
    EXPECT_EQ(QuantizerCache::Instance().Contains(cache_key), c.kept);
    EXPECT_EQ(IndexLockCount(), locks_before + (c.kept ? 1 : 0));
    // For the store that outlives its client, a new client must still be able to load the index;
    // deleting it keeps it out of later tests.
    if (c.kept) MakeClient(c.location)->LoadIndex(name, TestKey(), &QuietLogger())->DeleteIndex();
  }
}

TEST(IndexClientTest, MetricOverrideKeepsTheClassAndResetsTheLists) {
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  // The values differ from one another, so a field lost or swapped while the configuration is
  // copied with the new metric would be noticed.
  IndexIVFPQ pq(16, 4, 6, DistanceMetric::Euclidean);
  pq.set_n_lists(8);
  pq.embedding_model = "model-a";
  auto overridden = client->CreateIndex(UniqueIndexName("pq"), TestKey(), &pq, DistanceMetric::Cosine, nullptr);
  const IndexConfig* config = overridden->GetIndexConfig();
  // The cast fails if the override copied only the base part of the configuration, which would
  // lose the PQ settings.
  ASSERT_NE(dynamic_cast<const IndexIVFPQ*>(config), nullptr);
  // A given metric puts the list count back to 1, although the caller had set 8.
  EXPECT_EQ(config->n_lists(), 1u);
  EXPECT_EQ(config->metric, DistanceMetric::Cosine);
  EXPECT_EQ(config->dimension, 16u);
  EXPECT_EQ(config->pq_dim(), 4u);
  EXPECT_EQ(config->pq_bits(), 6u);
  EXPECT_EQ(config->embedding_model, "model-a");
  EXPECT_EQ(pq.n_lists(), 8u) << "the caller's configuration is only read";

  IndexIVFSQ sq(8, 8);
  sq.set_n_lists(8);
  // An absent model must stay absent through both the plain create and the one with an override.
  sq.embedding_model.reset();
  auto kept = client->CreateIndex(UniqueIndexName("sq"), TestKey(), &sq, std::nullopt, nullptr);
  // The counterpart to the override: with no metric given, the 8 lists are kept.
  EXPECT_EQ(kept->GetIndexConfig()->n_lists(), 8u);
  EXPECT_FALSE(kept->GetIndexConfig()->embedding_model.has_value());
  // Repeats the override for a second class, so the copying cannot be right for PQ alone.
  auto sq_override = client->CreateIndex(UniqueIndexName("sq"), TestKey(), &sq, DistanceMetric::SquaredEuclidean,
                                         nullptr);
  ASSERT_NE(dynamic_cast<const IndexIVFSQ*>(sq_override->GetIndexConfig()), nullptr);
  EXPECT_EQ(sq_override->GetIndexConfig()->sq_bits(), 8u);
  EXPECT_FALSE(sq_override->GetIndexConfig()->embedding_model.has_value());
  // The loop borrows raw pointers; the handles above still own the indexes.
  for (auto* index : {overridden.get(), kept.get(), sq_override.get()}) index->DeleteIndex();
}

TEST(IndexClientTest, DefaultConfigurationIsSixteenBitSq) {
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  // This overload takes no configuration, so the values checked below are the ones the client
  // fills in itself.
  auto index = client->CreateIndex(UniqueIndexName("default"), TestKey(), std::nullopt, nullptr);
  const IndexConfig* config = index->GetIndexConfig();
  ASSERT_NE(dynamic_cast<const IndexIVFSQ*>(config), nullptr);
  EXPECT_EQ(config->sq_bits(), 16u);
  EXPECT_EQ(config->metric, DistanceMetric::Euclidean);
  // No dimension was given, and the create must accept the resulting 0: the dimension check
  // refuses only values that are too large.
  EXPECT_EQ(config->dimension, 0u);
  EXPECT_EQ(config->n_lists(), 1u);
  EXPECT_EQ(config->embedding_model, "");
  index->DeleteIndex();
}

// Compares through the base class, so one helper serves all index kinds. Because the class is
// polymorphic, typeid on a reference gives the actual class, and a configuration loaded as another
// kind fails even if all its numbers agree.
void ExpectSameConfig(const IndexConfig& a, const IndexConfig& b) {
  EXPECT_EQ(typeid(a), typeid(b));
  EXPECT_EQ(a.dimension, b.dimension);
  EXPECT_EQ(a.metric, b.metric);
  EXPECT_EQ(a.n_lists(), b.n_lists());
  EXPECT_EQ(a.pq_dim(), b.pq_dim());
  EXPECT_EQ(a.pq_bits(), b.pq_bits());
  EXPECT_EQ(a.sq_bits(), b.sq_bits());
  EXPECT_EQ(a.embedding_model, b.embedding_model);
}

TEST(IndexClientTest, CreatedIndexLoadsWithItsConfigurationFromThreadSafeMemoryAndRocksDB) {
  testing::ScratchDirectory dir;
  // The same steps run on a store living in the process and on one read back from disk, so a field
  // that is never written to the stored state fails in the RocksDB round.
  for (const DBConfig& location : {testing::ThreadSafeMemoryLocation(), testing::RocksDBLocation(dir.str())}) {
    SCOPED_TRACE(static_cast<int>(location.location));
    const std::string name = UniqueIndexName("load");
    // Dimension 12, pq_dim 3, 8 bits and 5 lists are all different, so two fields exchanged in the
    // stored state cannot go unnoticed.
    IndexIVFPQ config(12, 3, 8, DistanceMetric::SquaredEuclidean);
    config.set_n_lists(5);
    config.embedding_model = "model-b";
    {
      auto client = MakeClient(location);
      auto created = client->CreateIndex(name, TestKey(3), &config, std::nullopt, &QuietLogger());
      EXPECT_EQ(created->GetIndexName(), name);
      EXPECT_FALSE(created->IsTrained());
    }
    // The first client ended with the block above. That order matters for RocksDB, which lets only
    // one opener hold a database folder for writing.
    auto client = MakeClient(location);  // RocksDB: reopened from disk
    auto loaded = client->LoadIndex(name, TestKey(3), &QuietLogger());
    // The list count of 5 comes back although the index was never trained: it is part of the
    // configuration and does not imply that lists exist.
    ExpectSameConfig(*loaded->GetIndexConfig(), config);
    EXPECT_EQ(loaded->GetIndexName(), name);
    EXPECT_FALSE(loaded->IsTrained());
    EXPECT_EQ(loaded->GetNumVectors(), 0u);

    // A second create of the name fails and leaves the stored index as it was.
    IndexIVF other(3);
    // The second attempt differs in key, class and dimension, so overwriting any part of the
    // stored index would break the reload below.
    const testing::Failure again = FailureOf([&] {
      (void)client->CreateIndex(name, TestKey(4), &other, std::nullopt, &QuietLogger());
    });
    EXPECT_EQ(again, (testing::Failure{"runtime_error", "Index name " + name + " already exists"}));
    // Loading with the first key shows that the failed create replaced neither the key nor the
    // configuration.
    auto reloaded = client->LoadIndex(name, TestKey(3), &QuietLogger());
    ExpectSameConfig(*reloaded->GetIndexConfig(), config);
    loaded->DeleteIndex();
  }
}

TEST(IndexClientTest, LoadRefusesMemoryLocationsAndEmptyNames) {
  const DBConfig memory = testing::MemoryLocation();
  const DBConfig shared = testing::ThreadSafeMemoryLocation();
  const std::string text = "Memory location is not supported for loading an existing index.";
  // Each round puts plain memory in just one of the three store locations, so a check that looked
  // at only one of them would miss two rounds.
  for (int which = 0; which < 3; ++which) {
    // The constructor is called directly because MakeClient is given a single location, while this
    // test needs the three to differ.
    Client client("key", which == 0 ? memory : shared, which == 1 ? memory : shared, which == 2 ? memory : shared, 0,
                  {});
    ::testing::internal::CaptureStderr();
    const testing::Failure failure = FailureOf([&] { (void)client.LoadIndex("any", TestKey(), &QuietLogger()); });
    // The leading colons are needed: inside this namespace, testing alone names the project's own
    // helpers, not GoogleTest. Reading the captured text also ends the capture, which must happen
    // before the next round starts another, since GoogleTest allows one stderr capture at a time.
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure, (testing::Failure{"invalid_argument", text})) << which;
    EXPECT_NE(stderr_text.find("[ERROR] Exception in LoadIndex: " + text), std::string::npos);
  }
  auto client = MakeClient(shared);
  ::testing::internal::CaptureStderr();
  // The logger is null here and a quiet one above, yet the message is expected on stderr in both,
  // so it does not depend on the logger passed in.
  EXPECT_EQ(FailureOf([&] { (void)client->LoadIndex("", TestKey(), nullptr); }),
            (testing::Failure{"invalid_argument", "Index name cannot be an empty string."}));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[ERROR] Exception in LoadIndex: Index name cannot be an empty string."),
            std::string::npos);
}

TEST(IndexClientTest, AccessorsAndThreadCount) {
  // Read before the client exists, so a change made by the constructor or by the create would be
  // seen.
  const int before = omp_get_max_threads();
  auto client = MakeClient(testing::ThreadSafeMemoryLocation(), -3, GPUConfig{GPUConfig::kTrain});
  // The negative count is returned as given, neither clamped nor replaced by the number in effect.
  EXPECT_EQ(client->get_cpu_threads(), -3);
  EXPECT_TRUE(client->is_gpu_enabled());
  EXPECT_EQ(client->get_gpu_config().flags, GPUConfig::kTrain);
  auto index = client->CreateIndex(UniqueIndexName("threads"), TestKey(), std::nullopt, nullptr);
  EXPECT_EQ(omp_get_max_threads(), before) << "a negative count leaves the process's thread count alone";
  index->DeleteIndex();
  // A client made without a GPU configuration must report it as disabled.
  EXPECT_FALSE(MakeClient(testing::ThreadSafeMemoryLocation())->is_gpu_enabled());
}

TEST(IndexClientTest, CreatedIndexRoutesItsGpuBitsAndALoadedOneNever) {
  const uint8_t flags = GPUConfig::kTrain | GPUConfig::kQuery;
  auto client = MakeClient(testing::ThreadSafeMemoryLocation(), 0, GPUConfig{flags});
  const std::string name = UniqueIndexName("gpu");
  IndexIVFFlat config(4);
  auto created = client->CreateIndex(name, TestKey(), &config, std::nullopt, nullptr);
  EXPECT_EQ(EncryptedIndexTestPeer::GpuFlags(*created), flags);
  // The flags read from the index are fed to the selection of routines, which links what the
  // client was given to what would actually run.
  const SearchRoutines routines = SelectRoutines(EncryptedIndexTestPeer::GpuFlags(*created));
  // With the training bit set, the selected train_kmeans is expected to fail with kNoCudaMessage
  // even for empty input. That text shows the bit reached the selection; a routine that simply ran
  // would give the kind "none".
  EXPECT_EQ(FailureOf([&] { (void)routines.train_kmeans(Array2D<float>(), {}, DistanceMetric::Euclidean); }),
            (testing::Failure{"runtime_error", kNoCudaMessage}));
  // The same client, still holding both bits, loads the index, so the 0 below comes from loading
  // and not from a different configuration.
  auto loaded = client->LoadIndex(name, TestKey(), nullptr);
  EXPECT_EQ(EncryptedIndexTestPeer::GpuFlags(*loaded), 0);
  created->DeleteIndex();
}

TEST(IndexClientTest, ListingIsSortedPerLocationKind) {
  const std::string a = UniqueIndexName("list_a");
  const std::string b = UniqueIndexName("list_b");
  {
    auto shared = MakeClient(testing::ThreadSafeMemoryLocation());
    // The later name is created first, so a listing in creation order would not be sorted.
    auto second = shared->CreateIndex(b, TestKey(), std::nullopt, nullptr);
    auto first = shared->CreateIndex(a, TestKey(), std::nullopt, nullptr);
    auto memory = MakeClient(testing::MemoryLocation());
    // The plain memory client is expected to list both names too, although they were created
    // through the other client.
    for (auto* client : {shared.get(), memory.get()}) {
      const std::vector<std::string> names = client->ListIndexes();
      // Other tests may have left names in this store, so only the order and the presence of the
      // two names are checked, not the whole listing.
      EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
      EXPECT_NE(std::find(names.begin(), names.end(), a), names.end());
      EXPECT_NE(std::find(names.begin(), names.end(), b), names.end());
    }
    first->DeleteIndex();
    const std::vector<std::string> after = shared->ListIndexes();
    EXPECT_EQ(std::find(after.begin(), after.end(), a), after.end());
    second->DeleteIndex();
  }

  testing::ScratchDirectory dir;
  // Declared after the scratch folder and therefore destroyed before it, so the database is closed
  // by the time the folder goes away.
  auto rocks = MakeClient(testing::RocksDBLocation(dir.str()));
  EXPECT_TRUE(rocks->ListIndexes().empty());
  auto second = rocks->CreateIndex("zeta", TestKey(), std::nullopt, nullptr);
  auto first = rocks->CreateIndex("alpha", TestKey(), std::nullopt, nullptr);
  // The folder is new and belongs to this test, so the complete listing can be compared. The order
  // again differs from that of creation.
  EXPECT_EQ(rocks->ListIndexes(), (std::vector<std::string>{"alpha", "zeta"}));
  second->DeleteIndex();
  EXPECT_EQ(rocks->ListIndexes(), (std::vector<std::string>{"alpha"}));
}

namespace fake_redis {

// Serves the Redis location from thread-safe memory, so a client for it can be built with no
// server running. The given location is ignored and only the role is passed on.
std::unique_ptr<zelvor_encrypted_index::internal::backing_store::Keystore> Make(
    DBConfig& /*config*/, const zelvor_encrypted_index::BackingStoreType& role) {
  DBConfig shared = testing::ThreadSafeMemoryLocation();
  return std::make_unique<ThreadSafeMemoryKeystore>(shared, role);
}

// Throws a runtime_error, while the test expects an invalid_argument, so the client has to catch
// this and report something else.
std::vector<std::string> FailingList(const DBConfig& /*config*/) { throw std::runtime_error("server went away"); }

}  // namespace fake_redis

TEST(IndexClientTest, ListerFailureIsWrittenAndReportedAsUnsupported) {
  using zelvor_encrypted_index::internal::backing_store::RegisterStoreKind;
  // The store kind has to be registered before the client is built, because the client needs it to
  // make its stores.
  RegisterStoreKind(Location::Redis, &fake_redis::Make, &fake_redis::FailingList);
  // The address is never contacted, as both registered functions ignore the location they receive.
  const DBConfig redis(Location::Redis, std::string("table"), std::string("host:127.0.0.1"));
  auto client = std::make_unique<Client>("key", redis, redis, redis, 0, GPUConfig{});
  ::testing::internal::CaptureStderr();
  const testing::Failure failure = FailureOf([&] { (void)client->ListIndexes(); });
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  // The client goes before its store kind is unregistered, and both happen before the
  // expectations, so later tests do not find these functions still in place.
  client.reset();
  RegisterStoreKind(Location::Redis, nullptr, nullptr);
  // The caller gets only the general text; the cause, "server went away", appears on stderr alone,
  // which is why both are checked.
  EXPECT_EQ(failure, (testing::Failure{"invalid_argument",
                                       "Listing indexes is only supported for Postgres, Redis, RocksDB, Memory, "
                                       "and S3 locations."}));
  EXPECT_NE(stderr_text.find("Error in ListIndexes for Redis: server went away\n"), std::string::npos);
}

}  // namespace
}  // namespace zelvor
