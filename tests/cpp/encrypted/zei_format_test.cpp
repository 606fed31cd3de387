// The stored bytes of "<name>.zei", written out by hand from the table's field order and
// the rule that scalars equal to 0 are left out, and read back through the real client.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "encrypted/client_test_support.h"
#include "encrypted/zei_generated.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::testing {
namespace {

// A FlatBuffers table is built back to front: the version string first (at the end of the
// buffer), then the scalars from field 3 down to field 0 (8-byte aligned), the string's
// offset, the table's offset to its vtable, the vtable, alignment padding and the root
// offset. Offsets below are byte positions in the finished buffer.
//
// tree_depth 32, vocab_size 1, payload_size 0 (left out), index_value_size 8, "0.16.0".
const Bytes kWithoutPayload = {
    0x18, 0x00, 0x00, 0x00,                          // 0: root table at 24
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // 4: padding
    0x0e, 0x00, 0x24, 0x00,                          // 10: vtable of 14 bytes, table of 36
    0x08, 0x00, 0x10, 0x00, 0x00, 0x00, 0x18, 0x00,  // fields 0..3 at 8, 16, absent, 24
    0x04, 0x00,                                      // field 4 at 4
    0x0e, 0x00, 0x00, 0x00,                          // 24: the vtable is 14 bytes before
    0x20, 0x00, 0x00, 0x00,                          // 28: string at 28 + 32 = 60
    0x20, 0, 0, 0, 0, 0, 0, 0,                       // 32: tree_depth 32
    0x01, 0, 0, 0, 0, 0, 0, 0,                       // 40: vocab_size 1
    0x08, 0, 0, 0, 0, 0, 0, 0,                       // 48: index_value_size 8
    0x00, 0x00, 0x00, 0x00,                          // 56: padding
    0x06, 0x00, 0x00, 0x00,                          // 60: string length 6
    '0', '.', '1', '6', '.', '0', 0x00, 0x00,        // 64: text, terminator, padding
};

// tree_depth 32, vocab_size 3, payload_size 12, index_value_size 8, "0.16.0".
const Bytes kWithPayload = {
    0x18, 0x00, 0x00, 0x00,                          // 0: root table at 24
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // 4: padding
    0x0e, 0x00, 0x2c, 0x00,                          // 10: vtable of 14 bytes, table of 44
    0x08, 0x00, 0x10, 0x00, 0x18, 0x00, 0x20, 0x00,  // fields 0..3 at 8, 16, 24, 32
    0x04, 0x00,                                      // field 4 at 4
    0x0e, 0x00, 0x00, 0x00,                          // 24: the vtable is 14 bytes before
    0x28, 0x00, 0x00, 0x00,                          // 28: string at 28 + 40 = 68
    0x20, 0, 0, 0, 0, 0, 0, 0,                       // 32: tree_depth 32
    0x03, 0, 0, 0, 0, 0, 0, 0,                       // 40: vocab_size 3
    0x0c, 0, 0, 0, 0, 0, 0, 0,                       // 48: payload_size 12
    0x08, 0, 0, 0, 0, 0, 0, 0,                       // 56: index_value_size 8
    0x00, 0x00, 0x00, 0x00,                          // 64: padding
    0x06, 0x00, 0x00, 0x00,                          // 68: string length 6
    '0', '.', '1', '6', '.', '0', 0x00, 0x00,        // 72: text, terminator, padding
};

// The plaintext of the stored item, opened with OpenSSL alone.
Bytes StoredZei(Keystore& config_store, const std::string& name, const Bytes32& key) {
  const zelvor::Array2D<uint8_t> record = config_store.LoadConfigItem(name + ".zei");
  const std::optional<Bytes> plaintext = OracleGcmOpen(key, {record.data, static_cast<size_t>(record.cols)});
  if (!plaintext) throw std::runtime_error("the stored .zei does not authenticate");
  return *plaintext;
}

struct ZeiCase {
  int vocab_size;
  size_t payload_size;
  const Bytes* expected;
};

TEST(ZeiFormat, TheStoredTableMatchesTheHandWrittenBytes) {
  for (const ZeiCase& c : {ZeiCase{1, 0, &kWithoutPayload}, ZeiCase{3, 12, &kWithPayload}}) {
    const std::string name = UniqueIndexName("zei");
    StoreSet stores(zelvor::Location::ThreadSafeMemory);
    NewIndexConfig config = NewConfig(name, CountingKey(1), stores, c.vocab_size, c.payload_size);
    Client client(config, QuietLogger());
    EXPECT_EQ(StoredZei(stores.config(), name, CountingKey(1)), *c.expected) << "payload " << c.payload_size;
    EXPECT_EQ(client.SerializeIndexConfig(), *c.expected);
  }
}

TEST(ZeiFormat, ATableWithoutThePayloadFieldReadsAsPayloadZero) {
  const std::string name = UniqueIndexName("zei_read");
  const OracleIndex oracle(name, CountingKey(2));
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  // The item is written by OpenSSL alone, so the client reads bytes it never produced.
  const Bytes record = OracleGcmSeal(CountingKey(2), Bytes(12, 0x5a), kWithoutPayload);
  stores.config().PushConfigItem(name + ".zei", record.data(), record.size());
  ExistingIndexConfig config = ExistingConfig(name, CountingKey(2), stores);
  Client client(config, QuietLogger());
  EXPECT_EQ(client.tree_depth(), 32);
  EXPECT_EQ(client.vocab_size(), 1);
  EXPECT_EQ(client.payload_size(), 0u);
  EXPECT_EQ(client.index_value_size(), 8u);
  EXPECT_EQ(client.version(), "0.16.0");
  EXPECT_EQ(stores.vectors().GetValueSizeImpl(oracle.index_id), 28u);
}

TEST(ZeiFormat, EmptyAndMalformedTablesAreRefusedWithTheirTexts) {
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  NewIndexConfig config = NewConfig(UniqueIndexName("zei_bad"), CountingKey(), stores, 1, 4);
  Client client(config, QuietLogger());
  try {
    client.DeserializeIndexConfig({});
    FAIL() << "an empty table was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Could not deserialize index config: buffer is empty");
  }
  Bytes truncated(kWithPayload.begin(), kWithPayload.begin() + 40);
  try {
    client.DeserializeIndexConfig(truncated);
    FAIL() << "a truncated table was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not deserialize index config: buffer is invalid");
  }
  EXPECT_EQ(client.payload_size(), 4u);  // nothing was taken from the refused tables
}

struct ZeiNumbers {
  uint64_t tree_depth = 32;
  uint64_t vocab_size = 1;
  uint64_t payload_size = 4;
  uint64_t index_value_size = 8;
};

Bytes ZeiTable(const ZeiNumbers& numbers) {
  flatbuffers::FlatBufferBuilder builder;
  const auto version = builder.CreateString("0.16.0");
  fb::ClientConfigTableBuilder table(builder);
  table.add_index_value_size(numbers.index_value_size);
  table.add_payload_size(numbers.payload_size);
  table.add_vocab_size(numbers.vocab_size);
  table.add_tree_depth(numbers.tree_depth);
  table.add_version(version);
  builder.Finish(table.Finish());
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Numbers no client writes: each would make the first add spin (a depth of 2^32 - 1 hashes
// that many levels per position) or ask for a huge allocation on open or read.
TEST(ZeiFormat, NumbersOutsideWhatAClientWritesAreRefusedBeforeUse) {
  const std::vector<std::pair<ZeiNumbers, std::string>> cases = {
      {{.tree_depth = 0xFFFFFFFFULL}, "tree depth 4294967295 is outside 0 to 64"},
      {{.tree_depth = 65}, "tree depth 65 is outside 0 to 64"},
      {{.vocab_size = 1ULL << 40}, "vocabulary size 1099511627776 is outside 0 to 4194304"},
      {{.payload_size = (1ULL << 20) + 1}, "payload size 1048577 is outside 0 to 1048576"},
      {{.index_value_size = 9}, "index value size 9 is outside 8 to 8"},
  };
  for (const auto& [numbers, reason] : cases) {
    SCOPED_TRACE(reason);
    const std::string name = UniqueIndexName("zei_range");
    StoreSet stores(zelvor::Location::ThreadSafeMemory);
    NewIndexConfig config = NewConfig(name, CountingKey(3), stores, 1, 4);
    Client client(config, QuietLogger());
    try {
      client.DeserializeIndexConfig(ZeiTable(numbers));
      FAIL() << "the table was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Could not deserialize index config: " + reason);
    }
    EXPECT_EQ(client.tree_depth(), 32);
    EXPECT_EQ(client.vocab_size(), 1);
    EXPECT_EQ(client.payload_size(), 4u);

    // Opening an index whose stored item holds the numbers fails the same way.
    const Bytes record = OracleGcmSeal(CountingKey(3), Bytes(12, 0x11), ZeiTable(numbers));
    stores.config().PushConfigItem(name + ".zei", record.data(), record.size());
    ExistingIndexConfig existing = ExistingConfig(name, CountingKey(3), stores);
    EXPECT_THROW(Client(existing, QuietLogger()), std::runtime_error);
  }
  // A caller is held to the same limits, so every index it makes can be opened again.
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  NewIndexConfig deep = NewConfig(UniqueIndexName("zei_deep"), CountingKey(3), stores, 1, 4);
  deep.tree_depth = 65;
  EXPECT_THROW(Client(deep, QuietLogger()), std::invalid_argument);
  NewIndexConfig fine = NewConfig(UniqueIndexName("zei_fine"), CountingKey(3), stores, 1, 4);
  Client client(fine, QuietLogger());
  EXPECT_THROW(client.payload_size((1ULL << 20) + 1), std::invalid_argument);
  EXPECT_THROW(client.ResizeVocabulary((1ULL << 22) + 1), std::invalid_argument);
  EXPECT_EQ(client.vocab_size(), 1);
}

TEST(ZeiFormat, AZeroPrefixedConfigRecordIsCheckedLikeAnyOther) {
  // A record whose first 16 bytes are zero is not "missing": its tag still has to verify.
  const std::string name = UniqueIndexName("zei_zero");
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  NewIndexConfig config = NewConfig(name, CountingKey(), stores, 1, 4);
  { Client client(config, QuietLogger()); }
  zelvor::Array2D<uint8_t> record = stores.config().LoadConfigItem(name + ".zei");
  std::fill(record.data, record.data + 16, 0);
  stores.config().PushConfigItem(name + ".zei", record.data, record.cols);
  ExistingIndexConfig existing = ExistingConfig(name, CountingKey(), stores);
  EXPECT_THROW(Client(existing, QuietLogger()), std::runtime_error);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
