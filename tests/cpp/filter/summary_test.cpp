// Per-centroid summaries: the walk's records, the merge, the stored bytes and the reader.
// Expected hashes are CRC-32 values computed outside this code (Python's zlib.crc32).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/logger.h"
#include "filter/summary_format.h"
#include "filter/summary_merge.h"
#include "filter/summary_walk.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Follows a field's summary from JSON to stored bytes and back. Walking a document yields records
// by field path, merging folds those records into the buffers already stored, and reading decodes
// a buffer into summaries by centroid. Two ranges recur: B to -B is the empty range, which the
// first number replaces at both ends, while -B to B is the full one, carried by string and boolean
// records and by stored entries left at their defaults. Format tests compare exact bytes; merge
// tests mostly decode first, so that only the content counts.
constexpr double B = kSummaryBound;
// Numeric order matters in the expectations: kCrcFalse is lowest, then kCrcA, then kCrcBob. Merged
// summaries list hashes ascending, while records fresh from the walk keep the order in which
// values were met.
constexpr uint32_t kCrcBob = 0xf5cbb140, kCrcTrue = 0xfdfc4c8d, kCrcFalse = 0x2bcd6830, kCrcA = 0xe8b7be43;
constexpr uint32_t kCrcMixedArray = 0xf7208fb5;  // ["a",2,false,5,null,{"x":1}]

// Leaves the trailing flag of the struct at its default, which suits numbers, arrays, objects and
// nulls as well as decoded entries; single strings and booleans need TextRecord instead.
CentroidFieldSummary Summary(uint32_t id, double min, double max, std::vector<uint32_t> hashes) {
  return CentroidFieldSummary{id, min, max, std::move(hashes)};
}

// The new record of a single string or boolean.
CentroidFieldSummary TextRecord(uint32_t id, std::vector<uint32_t> hashes) {
  // The trailing true is what tells the merge to ignore this range. Without it, -B to B would be
  // taken for real numbers and widen the stored range to its limits.
  return CentroidFieldSummary{id, -B, B, std::move(hashes), true};
}

// Starts with fresh records on each call but adds to the caller's keys, so a test that needs
// records to accumulate calls the walk directly.
SummaryRecords Walk(const std::string& text, uint32_t centroid, FieldPathSet& keys) {
  SummaryRecords records;
  RetrieveKeysAndMetadataCentroidMap(json::parse(text), keys, centroid, records, "");
  return records;
}

// A number becomes a one-point range without a hash, here 30 to 30; a string or boolean becomes
// one hash with the flagged full range.
TEST(SummaryWalkTest, ScalarsGiveOneRecordEach) {
  FieldPathSet keys;
  const SummaryRecords records = Walk(R"({"age": 30, "name": "bob", "ok": true})", 7, keys);
  EXPECT_EQ(keys, (FieldPathSet{"age", "name", "ok"}));
  EXPECT_EQ(records, (SummaryRecords{{"age", {Summary(7, 30.0, 30.0, {})}},
                                     {"name", {TextRecord(7, {kCrcBob})}},
                                     {"ok", {TextRecord(7, {kCrcTrue})}}}));
}

TEST(SummaryWalkTest, ArraysHashTheirTextAndElementsAndRecordNestedObjects) {
  FieldPathSet keys;
  const SummaryRecords records = Walk(R"({"tags": ["a", 2, false, 5, null, {"x": 1}]})", 3, keys);
  EXPECT_EQ(keys, (FieldPathSet{"tags", "tags.x"}));
  // The hash of the whole array's text comes first, then those of "a" and false. The numbers 2 and
  // 5 set the range and add no hash, null adds nothing, and the object's member gets its own path.
  // The hashes are not sorted yet; that happens in the merge.
  EXPECT_EQ(records, (SummaryRecords{{"tags", {Summary(3, 2.0, 5.0, {kCrcMixedArray, kCrcA, kCrcFalse})}},
                                     {"tags.x", {Summary(3, 1.0, 1.0, {})}}}));
}

TEST(SummaryWalkTest, ObjectsAndNullsKeepTheEmptyRange) {
  FieldPathSet keys;
  const SummaryRecords records = Walk(R"({"a": {"b": null}})", 1, keys);
  // Both paths get a record although neither holds a number or text. The record alone shows that
  // the field is present, which would be lost if nulls or objects were skipped.
  EXPECT_EQ(records, (SummaryRecords{{"a", {Summary(1, B, -B, {})}}, {"a.b", {Summary(1, B, -B, {})}}}));
}

// The root's empty prefix and a member named "" looked alike, so "" / "x" was recorded as "x".
TEST(SummaryWalkTest, MembersOfAnEmptyNameStartWithADot) {
  FieldPathSet keys;
  // Children join their parent's path with a dot even when that path is empty: "" and "x" give
  // ".x", and "" and "" give ".".
  const SummaryRecords records = Walk(R"({"": {"x": 1, "": 2}})", 4, keys);
  EXPECT_EQ(keys, (FieldPathSet{"", ".", ".x"}));
  EXPECT_EQ(records.at(".x"), (std::vector<CentroidFieldSummary>{Summary(4, 1.0, 1.0, {})}));
  EXPECT_EQ(records.at("."), (std::vector<CentroidFieldSummary>{Summary(4, 2.0, 2.0, {})}));
}

TEST(SummaryWalkTest, RootArraysContributeTopLevelPathsAndRecordsAccumulate) {
  FieldPathSet keys;
  SummaryRecords records;
  // Objects at either array depth are walked as if they were at the root, so both give "p". The
  // bare 5 has no member name and so leaves neither a key nor a record, as does the root 5 below.
  RetrieveKeysAndMetadataCentroidMap(json::parse(R"([{"p": 4}, [{"p": "a"}], 5])"), keys, 2, records, "");
  RetrieveKeysAndMetadataCentroidMap(json::parse(R"({"p": -1.5})"), keys, 6, records, "");
  RetrieveKeysAndMetadataCentroidMap(json::parse("5"), keys, 6, records, "");
  EXPECT_EQ(keys, (FieldPathSet{"p"}));
  // Records are appended in document order and not combined: centroid 2 keeps separate entries for
  // 4 and "a". Folding them is left to the merge.
  EXPECT_EQ(records.at("p"), (std::vector<CentroidFieldSummary>{Summary(2, 4.0, 4.0, {}), TextRecord(2, {kCrcA}),
                                                                 Summary(6, -1.5, -1.5, {})}));
}

// Hand-laid FlatBuffers bytes (the builder writes back to front; addresses below are from the
// start). Centroid 0 has every scalar at its default, centroid 9 the empty range written in full
// and the same vtable as centroid 7, which the builder shares.
const std::vector<uint8_t> kGoldenThreeSummaries = {
    0x0C, 0x00, 0x00, 0x00,                          // 0: offset of the root table (12)
    0x00, 0x00,                                      // 4: padding (the buffer aligns to 8)
    0x06, 0x00, 0x08, 0x00, 0x04, 0x00,              // 6: root vtable: 6 bytes, table 8, summaries @4
    0x06, 0x00, 0x00, 0x00,                          // 12: root table: vtable at 12 - 6
    0x04, 0x00, 0x00, 0x00,                          // 16: summaries at 16 + 4
    0x03, 0x00, 0x00, 0x00,                          // 20: 3 summaries
    0x6C, 0x00, 0x00, 0x00,                          // 24: centroid 0 at 24 + 108 = 132
    0x38, 0x00, 0x00, 0x00,                          // 28: centroid 7 at 28 + 56 = 84
    0x04, 0x00, 0x00, 0x00,                          // 32: centroid 9 at 32 + 4 = 36
    0xDC, 0xFF, 0xFF, 0xFF,                          // 36: centroid 9: vtable at 36 + 36 = 72 (shared)
    0x09, 0x00, 0x00, 0x00,                          // 40: centroid_id 9
    0x14, 0x00, 0x00, 0x00,                          // 44: value_hashes at 44 + 20 = 64
    0x00, 0x00, 0x58, 0xB7, 0x80, 0x65, 0x02, 0x42,  // 48: min +9876543211.0
    0x00, 0x00, 0x58, 0xB7, 0x80, 0x65, 0x02, 0xC2,  // 56: max -9876543211.0
    0x01, 0x00, 0x00, 0x00, 0x88, 0x77, 0x66, 0x55,  // 64: [0x55667788]
    0x0C, 0x00, 0x1C, 0x00,                          // 72: vtable: 12 bytes, table 28 bytes,
    0x04, 0x00, 0x0C, 0x00, 0x14, 0x00, 0x08, 0x00,  //     id @4, min @12, max @20, hashes @8
    0x0C, 0x00, 0x00, 0x00,                          // 84: centroid 7: vtable at 84 - 12 = 72
    0x07, 0x00, 0x00, 0x00,                          // 88: centroid_id 7
    0x14, 0x00, 0x00, 0x00,                          // 92: value_hashes at 92 + 20 = 112
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // 96: min 1.0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40,  // 104: max 2.0
    0x01, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11,  // 112: [0x11223344]
    0x0C, 0x00, 0x08, 0x00,                          // 120: vtable: 12 bytes, table 8 bytes,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,  //      only hashes @4
    0x0C, 0x00, 0x00, 0x00,                          // 132: centroid 0: vtable at 132 - 12 = 120
    0x04, 0x00, 0x00, 0x00,                          // 136: value_hashes at 136 + 4 = 140
    0x00, 0x00, 0x00, 0x00,                          // 140: []
};

// Each map key repeats the id inside its summary. Centroid 0 uses id 0 and the full range because
// those equal the stored defaults, so its table holds nothing but the hash vector.
const CentroidSummaries kThreeSummaries = {{0, Summary(0, -B, B, {})},
                                           {7, Summary(7, 1.0, 2.0, {0x11223344})},
                                           {9, Summary(9, B, -B, {0x55667788})}};

// The empty list: no doubles, so the buffer aligns to 4.
const std::vector<uint8_t> kGoldenEmptyList = {
    0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,              // root at 12, padding
    0x06, 0x00, 0x08, 0x00, 0x04, 0x00,              // root vtable
    0x06, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // root table, summaries at 16 + 4
    0x00, 0x00, 0x00, 0x00,                          // no summaries
};

TEST(SummaryFormatTest, WritesTheGoldenBytes) {
  // Comparing bytes rather than decoded content also pins the layout: omitted defaults, the shared
  // vtable and the padding.
  EXPECT_EQ(SerializeFieldSummaries(kThreeSummaries), kGoldenThreeSummaries);
  EXPECT_EQ(SerializeFieldSummaries({}), kGoldenEmptyList);
}

TEST(SummaryFormatTest, ReadsBackWhatWasWritten) {
  // Names and buffers are paired by position. An empty list still yields an entry for "g", with no
  // centroids in it.
  const MetadataCentroidMap map =
      DeserializeMetadataCentroidMap({"f", "g"}, {kGoldenThreeSummaries, kGoldenEmptyList});
  EXPECT_EQ(map, (MetadataCentroidMap{{"f", kThreeSummaries}, {"g", {}}}));
}

// A buffer laid out differently from ours (every default forced, a repeated centroid, no hash
// vector), as another writer may produce.
std::vector<uint8_t> ForeignBuffer(bool with_summaries) {
  flatbuffers::FlatBufferBuilder builder;
  builder.ForceDefaults(true);
  std::vector<flatbuffers::Offset<stored::CentroidFieldSummary>> tables;
  if (with_summaries) {
    // The hash vector is created as an argument, so it is finished before its table is started;
    // FlatBuffers does not allow a vector to be built inside an open table.
    tables.push_back(stored::CreateCentroidFieldSummary(builder, 4, 1.0, 9.0, builder.CreateVector<uint32_t>({5})));
    tables.push_back(stored::CreateCentroidFieldSummary(builder, 4, 1.0, 9.0, builder.CreateVector<uint32_t>({kCrcA})));
    // A zero offset leaves the hash vector out altogether, which is a different encoding from a
    // vector of length zero.
    tables.push_back(stored::CreateCentroidFieldSummary(builder, 6, -B, B, 0));
  }
  const auto list = with_summaries ? builder.CreateVector(tables) : 0;
  builder.Finish(stored::CreateFieldSummaryList(builder, list));
  // Copies the bytes out, since the builder owns its buffer and releases it on return.
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(SummaryFormatTest, ReadsDefaultsAndLetsALaterCentroidReplaceAnEarlierOne) {
  const MetadataCentroidMap map =
      DeserializeMetadataCentroidMap({"f", "g"}, {ForeignBuffer(true), ForeignBuffer(false)});
  // The second entry for centroid 4 replaces the first instead of joining it, so hash 5 is gone
  // and just kCrcA remains. Centroid 6 reads its absent vector as no hashes.
  EXPECT_EQ(map, (MetadataCentroidMap{{"f", {{4, Summary(4, 1.0, 9.0, {kCrcA})}, {6, Summary(6, -B, B, {})}}},
                                      {"g", {}}}));
}

TEST(SummaryFormatTest, EmptyBufferIsWarnedAboutAndLeftOut) {
  Logger logger;
  logger.Configure("warning");
  SetCurrentLogger(&logger);
  CaptureStdout();
  CaptureStderr();
  // A buffer of zero bytes differs from a valid list without summaries: "a" is dropped with a
  // warning, while "b" stays as an empty entry.
  const MetadataCentroidMap map = DeserializeMetadataCentroidMap({"a", "b"}, {{}, kGoldenEmptyList});
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  // The logger is local to this test, so it has to be unset before it goes out of scope, or later
  // logging would reach a destroyed object.
  SetCurrentLogger(nullptr);
  EXPECT_EQ(err, "Warning: Empty metadata buffer for field 'a'.\n");
  EXPECT_NE(out.find("[WARNING] Warning: Empty metadata buffer for field 'a'.\n"), std::string::npos) << out;
  EXPECT_EQ(map, (MetadataCentroidMap{{"b", {}}}));
}

TEST(SummaryFormatTest, MalformedBuffersFailInsteadOfBeingReadOutOfBounds) {
  std::vector<uint8_t> truncated = kGoldenThreeSummaries;
  // Cutting at 100 bytes keeps the root and the list readable but leaves centroid 0's offset
  // pointing at 24 + 108 = 132, past the end. The three-byte buffer cannot even hold the four-byte
  // root offset.
  truncated.resize(100);
  for (const std::vector<uint8_t>& bad : {std::vector<uint8_t>{1, 2, 3}, truncated}) {
    // Capturing restarts for each buffer, and the matching read in the handler must end it, as
    // GoogleTest allows one stderr capture at a time.
    CaptureStderr();
    try {
      (void)DeserializeMetadataCentroidMap({"a"}, {bad});
      ADD_FAILURE() << "a malformed buffer was read";
    } catch (const std::runtime_error& e) {
      const std::string expected = "Error while converting buffer to map of centroid map: Metadata summary buffer for "
                                   "field 'a' is malformed (" + std::to_string(bad.size()) + " bytes)";
      EXPECT_EQ(e.what(), expected);
      EXPECT_NE(GetCapturedStderr().find("[CRITICAL] " + expected), std::string::npos);
    }
  }
  // The merge reads stored bytes even when there are no new records, so a malformed buffer fails
  // here too instead of being overwritten.
  EXPECT_THROW((void)SerializeMetadataCentroidMaps({"a"}, {truncated}, {}), std::runtime_error);
}

TEST(SummaryFormatTest, ListsOfDifferentLengthsAreRefused) {
  // A length mismatch is a caller's error and throws invalid_argument, unlike malformed bytes,
  // which throw runtime_error.
  EXPECT_THROW((void)DeserializeMetadataCentroidMap({"a", "b"}, {kGoldenEmptyList}), std::invalid_argument);
  EXPECT_THROW((void)SerializeMetadataCentroidMaps({"a"}, {}, {}), std::invalid_argument);
}

CentroidSummaries Decode(const std::vector<uint8_t>& buffer) {
  return DecodeFieldSummaryBuffer(ReadFieldSummaryList(buffer, "test"));
}

TEST(SummaryMergeTest, NewCentroidsAreAddedInAscendingOrder) {
  const std::vector<uint8_t> stored = SerializeFieldSummaries({{5, Summary(5, 1.0, 1.0, {})}});
  const SummaryRecords records = {
      {"f", {Summary(9, 3.0, 3.0, {}), Summary(2, -1.0, -1.0, {}), Summary(9, 7.0, 7.0, {})}}};
  const auto output = SerializeMetadataCentroidMaps({"f"}, {stored}, records);
  // Centroid 9's two records, 3 and 7, become the range 3 to 7. Centroid 5 has no new record and
  // is carried over, and the result is ascending although the records came as 9, 2, 9.
  EXPECT_EQ(Decode(output.at(0)), (CentroidSummaries{{2, Summary(2, -1.0, -1.0, {})},
                                                     {5, Summary(5, 1.0, 1.0, {})},
                                                     {9, Summary(9, 3.0, 7.0, {})}}));
}

TEST(SummaryMergeTest, StringsIntoAnEmptyStoreKeepTheEmptyRangeAndSortedDistinctHashes) {
  const SummaryRecords records = {
      {"f", {TextRecord(1, {kCrcBob}), TextRecord(1, {kCrcA}), TextRecord(1, {kCrcBob})}}};
  const auto output = SerializeMetadataCentroidMaps({"f"}, {{}}, records);
  // The second "bob" hash is dropped and kCrcA sorts before kCrcBob. The range stays empty because
  // flagged records contribute only their hashes.
  EXPECT_EQ(Decode(output.at(0)), (CentroidSummaries{{1, Summary(1, B, -B, {kCrcA, kCrcBob})}}));
}

// The merge told string records by their range, and an array spanning exactly the bound has
// the same range: its numbers were left out of the summary.
TEST(SummaryMergeTest, AnArraySpanningExactlyTheBoundWidensTheRange) {
  FieldPathSet keys;
  // Both records span -B to B, but only the one for "s" carries the flag, so the merge must widen
  // "n" and leave the range of "s" empty.
  const SummaryRecords records = Walk(R"({"n": [-9876543211, 9876543211], "s": "a"})", 1, keys);
  const auto output = SerializeMetadataCentroidMaps({"n", "s"}, {{}, {}}, records);
  EXPECT_EQ(Decode(output.at(0)).at(1).min, -B);
  EXPECT_EQ(Decode(output.at(0)).at(1).max, B);
  EXPECT_EQ(Decode(output.at(1)), (CentroidSummaries{{1, Summary(1, B, -B, {kCrcA})}}));
}

TEST(SummaryMergeTest, CoveredRecordsReturnTheStoredBytesAsTheyAre) {
  // Stored by another writer, so a rebuild would give different bytes.
  const std::vector<uint8_t> stored = ForeignBuffer(true);
  // None of these adds anything: 4 lies within 1 to 9, kCrcA is already stored, and an empty range
  // widens nothing. The stored bytes, repeated centroid included, therefore come back untouched.
  const SummaryRecords covered = {{"f", {Summary(4, 4.0, 4.0, {}), Summary(4, B, -B, {kCrcA}), Summary(6, B, -B, {})}}};
  EXPECT_EQ(SerializeMetadataCentroidMaps({"f"}, {stored}, covered).at(0), stored);

  // 12 exceeds the stored maximum of 9, which forces a rebuild. The range grows to 1 to 12, and
  // the repeated entry for centroid 4 collapses into one.
  const SummaryRecords wider = {{"f", {Summary(4, 12.0, 12.0, {})}}};
  const auto output = SerializeMetadataCentroidMaps({"f"}, {stored}, wider);
  EXPECT_EQ(Decode(output.at(0)), (CentroidSummaries{{4, Summary(4, 1.0, 12.0, {kCrcA})}, {6, Summary(6, -B, B, {})}}));
}

// The coverage check compares the record's full range with the stored 1 to 9 and finds it wider,
// although the hash is known. The rebuild then ignores that range, so the content stays the same
// while the foreign layout is replaced.
TEST(SummaryMergeTest, AKnownStringStillRebuildsSinceItsRangeIsNotCovered) {
  const std::vector<uint8_t> foreign = ForeignBuffer(true);
  const SummaryRecords records = {{"f", {TextRecord(4, {kCrcA})}}};
  const auto rebuilt = SerializeMetadataCentroidMaps({"f"}, {foreign}, records).at(0);
  EXPECT_NE(rebuilt, foreign);
  EXPECT_EQ(Decode(rebuilt), Decode(foreign));

  // Our own writer's bytes come back equal after the rebuild.
  const std::vector<uint8_t> ours = SerializeFieldSummaries(Decode(foreign));
  EXPECT_EQ(SerializeMetadataCentroidMaps({"f"}, {ours}, records).at(0), ours);
}

// Output follows the list of names, so the record for "other" produces nothing. A name without
// records is rewritten in our own layout rather than returned as stored, and both zero bytes and a
// buffer lacking its list become the empty list.
TEST(SummaryMergeTest, NamesWithoutRecordsAreRewrittenAndMissingListsReadAsEmpty) {
  const auto output = SerializeMetadataCentroidMaps({"f", "g", "h"}, {ForeignBuffer(true), {}, ForeignBuffer(false)},
                                                    {{"other", {Summary(1, 1.0, 1.0, {})}}});
  EXPECT_EQ(output.at(0), SerializeFieldSummaries(Decode(ForeignBuffer(true))));
  EXPECT_EQ(output.at(1), kGoldenEmptyList);
  EXPECT_EQ(output.at(2), kGoldenEmptyList);

  const SummaryRecords records = {{"h", {Summary(3, 2.0, 2.0, {})}}};
  // A stored buffer without a list still accepts new centroids, just as an empty one does.
  EXPECT_EQ(Decode(SerializeMetadataCentroidMaps({"h"}, {ForeignBuffer(false)}, records).at(0)),
            (CentroidSummaries{{3, Summary(3, 2.0, 2.0, {})}}));
}

}  // namespace
}  // namespace zelvor::filter
