/*
 * Tests the checks on a batch's metadata texts and ids: which texts count as blank, how many texts
 * a batch needs, which JSON is refused and which of several equal ids survives. Refusals are
 * checked by their message as well as their type, so a change of wording fails here.
 */
#include "index/metadata_checks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "index/duplicate_ids.h"
#include "support/quiet_logger.h"

namespace zelvor {
namespace {

Logger& Quiet() { return test_support::QuietLogger(); }

TEST(MetadataChecksTest, BlankTextsStandForNoMetadata) {
  for (const std::string text : {"", " ", "\t\r\n ", "\n"}) EXPECT_TRUE(IsBlankMetadata(text)) << "[" << text << "]";
  // Vertical tab and form feed are not blank here, although std::isspace accepts both, so a check
  // built on it would fail this line.
  for (const std::string text : {"{}", " x", "\v", "\f"}) EXPECT_FALSE(IsBlankMetadata(text)) << "[" << text << "]";
}

TEST(MetadataChecksTest, ListMustBeEmptyOrOnePerVector) {
  RequireMetadataPerVector({}, 3, Quiet());
  RequireMetadataPerVector({"", "", ""}, 3, Quiet());
  try {
    RequireMetadataPerVector({"{}", "{}"}, 3, Quiet());
    ADD_FAILURE() << "two texts for three vectors accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Mismatch between the number of vectors and metadata.");
  }
}

TEST(MetadataChecksTest, StrictJsonOnlyAndThePositionIsNamed) {
  RequireParsableMetadata({"{\"a\": 1}", "", "  ", "[1, 2]", "\"text\"", "3.5"}, Quiet());
  struct Case {
    std::vector<std::string> metadata;
    std::string position;
  };
  // The NUL case gives its length, 8 + 1 + 8 = 17. Without it the string would end at the NUL and
  // hold only the first, valid object.
  const std::vector<Case> cases = {
      {{"{}", "{\"x\": NaN}"}, "index 1:"},          // Python's json writes float NaN so
      {{"{\"x\": Infinity}"}, "index 0:"},
      {{"{}", "{}", "{\"a\": 1} // note"}, "index 2:"},  // comments are not JSON
      {{"{", "{}"}, "index 0:"},
      {{"{}", "'single'"}, "index 1:"},
      {{std::string("{\"a\": 1}\0{\"b\": 2}", 17)}, "index 0:"},  // a NUL ends no text
      {{"{}", std::string(300, '[') + std::string(300, ']')}, "index 1:"},  // deeper than the walk allows
  };
  for (const Case& c : cases) {
    try {
      RequireParsableMetadata(c.metadata, Quiet());
      ADD_FAILURE() << "accepted " << c.metadata.back();
    } catch (const std::invalid_argument& error) {
      const std::string text = error.what();
      // rfind with start 0 matches only at the beginning, so the text after the position is left
      // open.
      EXPECT_EQ(text.rfind("Invalid JSON metadata at " + c.position, 0), 0u) << text;
    }
  }
}

TEST(DuplicateIdsTest, LastOccurrenceWinsInOriginalOrder) {
  EXPECT_FALSE(WarnOnDuplicateIds({"a", "b", "c"}, Quiet()));
  // "a" stands at 0 and 2, "b" at 1 and 4, "c" at 3. The last ones are 2, 3 and 4, which gives the
  // order a, c, b. Row r of the vectors and of the contents holds the value r, so each kept row
  // shows where it came from.
  const std::vector<std::string> ids = {"a", "b", "a", "c", "b"};
  EXPECT_TRUE(WarnOnDuplicateIds(ids, Quiet()));
  const Array2D<float> vectors({0, 0, 1, 1, 2, 2, 3, 3, 4, 4}, 2);
  const std::vector<std::vector<uint8_t>> contents = {{0}, {1}, {2}, {3}, {4}};
  const UpsertItems items = KeepLastOccurrences(ids, vectors, contents, {});
  EXPECT_EQ(items.ids, (std::vector<std::string>{"a", "c", "b"}));
  ASSERT_EQ(items.vectors.rows, 3u);
  EXPECT_EQ(items.vectors.row(0)[1], 2.0f);
  EXPECT_EQ(items.vectors.row(1)[0], 3.0f);
  EXPECT_EQ(items.vectors.row(2)[1], 4.0f);
  EXPECT_EQ(items.contents, (std::vector<std::vector<uint8_t>>{{2}, {3}, {4}}));
  EXPECT_TRUE(items.metadata.empty());
}

}  // namespace
}  // namespace zelvor
