// The stored metadata summaries: arbitrary bytes given to the reader and to the merge as the
// stored buffer of a field. A malformed buffer is refused with an exception, never read out
// of bounds; one that reads is written back by our writer to bytes that read the same.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "filter/summary_format.h"
#include "filter/summary_merge.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvor::filter;
  zelvor::fuzz::SilenceLogs();
  if (size == 0) return 0;  // an empty buffer is only warned about (on standard error)
  const std::vector<uint8_t> buffer(data, data + size);
  try {
    const MetadataCentroidMap map = DeserializeMetadataCentroidMap({"f"}, {buffer});
    const std::vector<uint8_t> ours = SerializeFieldSummaries(map.at("f"));
    const std::vector<uint8_t> again = SerializeFieldSummaries(DeserializeMetadataCentroidMap({"f"}, {ours}).at("f"));
    if (again != ours) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  // New records for a stored centroid and a fresh one, as an upsert brings them.
  const SummaryRecords records = {{"f", {CentroidFieldSummary{data[0], 1.0, 2.0, {data[size - 1]}},
                                         CentroidFieldSummary{7, -3.0, -3.0, {}}}}};
  try {
    (void)SerializeMetadataCentroidMaps({"f"}, {buffer}, records);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
