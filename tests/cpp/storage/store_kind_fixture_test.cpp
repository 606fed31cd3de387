#include "support/store_kind_fixture.h"

#include <gtest/gtest.h>

#include "core/store_config.h"

namespace zelvor::test_support {
namespace {

// The fixture gives every kind that can run here a working place and skips the others; a
// value written through one store object of the place is read back through another.
class StoreKindFixtureTest : public StoreKindTest {};

TEST_P(StoreKindFixtureTest, EachPlaceHoldsWhatItsStoresWrite) {
  EXPECT_EQ(config().location, GetParam());
  const std::unique_ptr<Keystore> writer = MakeStore(BackingStoreType::Id);
  const std::vector<uint8_t> value = {1, 2, 3};
  writer->BatchPushVariableImpl(7, {11}, {value});
  if (!writer->KeepsConfigItems()) return;  // a memory store keeps nothing beyond its object
  const std::unique_ptr<Keystore> reader = MakeStore(BackingStoreType::Id);
  EXPECT_EQ(reader->BatchGetVariableImpl(7, {11})[0], value);
  reader->DeleteIndexImpl(7);
}

// The remote kinds are not registered in this binary and show as skipped, with the reason.
INSTANTIATE_TEST_SUITE_P(EveryKind, StoreKindFixtureTest, ::testing::ValuesIn(AllStoreKinds()), StoreKindName);

}  // namespace
}  // namespace zelvor::test_support
