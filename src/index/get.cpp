// Get: stored items by identifier, with vectors a caller can use.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error_frame.h"
#include "index/encrypted_index.h"
#include "index/payload_layout.h"
#include "index/vector_reconstruction.h"

namespace zelvor {

namespace {

// Only codes need the quantizers, and only when the vectors are asked for.
bool NeedsQuantizers(PayloadForm form, const std::vector<ItemFields>& fields) {
  const bool codes = form == PayloadForm::kPQCodes || form == PayloadForm::kSQ8Codes || form == PayloadForm::kSQ16Codes;
  return codes && (fields.empty() || std::find(fields.begin(), fields.end(), ItemFields::Vector) != fields.end());
}

}  // namespace

std::vector<ItemResult> EncryptedIndex::Get(const std::vector<std::string>& ids,
                                            const std::vector<ItemFields>& fields) {
  return internal::ReportExceptions("Get", telemetry.get(), [&] {
    Log(LogLevel::INFO, "Get " + std::to_string(ids.size()));
    RequireConnected();
    // Items are stored in the form of the index's current state; another object or process
    // may have trained the index since this object last looked.
    SyncStoredIndexState();
    const PayloadForm form = PayloadFormOf(*config, is_trained);
    MatchPayloadSizeToState();
    std::optional<QuantizerScope> scope;
    if (NeedsQuantizers(form, fields)) scope.emplace(AcquireQuantizers());
    static const QuantizerSet kNoQuantizers;
    const QuantizerSet& set = scope && quantizers ? *quantizers : kNoQuantizers;

    std::vector<zelvor_encrypted_index::RetrievedItem> items = client->RetrieveItems(ids, fields);
    std::vector<ItemResult> results;
    results.reserve(items.size());
    for (zelvor_encrypted_index::RetrievedItem& item : items) {
      GetLogger().Log(LogLevel::INFO, "convertBytesToFloats");
      results.push_back(ItemResult{std::move(item.id), ReconstructVector(item.vector, form, *config, set.pq, set.sq),
                                   std::move(item.contents), std::move(item.metadata)});
    }
    if (static_cast<int32_t>(ids.size()) >= 1) {
      Count(internal::TelemetryEventType::Get, static_cast<int32_t>(ids.size()));
    }
    return results;
  });
}

}  // namespace zelvor
