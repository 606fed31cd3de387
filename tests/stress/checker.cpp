/*
 * Compares what a reopened index returns with the states the journal allows for each item, and
 * counts the disagreements by kind. CheckIndex fetches the journal's items in one call, has
 * PositionsPerId probe the centroids for the identifiers they hold, then judges the items one at a
 * time. An item gets at most one of lost, resurrected or torn, because each ends its turn; only an
 * item that passes all three goes on to the mixed and reused counts.
 */
#include "checker.h"

#include <algorithm>
#include <map>

namespace zelvor_stress {
namespace {

// A history built by ReadJournal has at least one state; an empty list would match nothing.
// Predicates that ignore the version are called with the default 0.
bool AnyState(const ItemHistory& item, bool (*accept)(const ItemState&, uint64_t), uint64_t version = 0) {
  return std::any_of(item.allowed.begin(), item.allowed.end(),
                     [&](const ItemState& state) { return accept(state, version); });
}

bool IsAbsent(const ItemState& state, uint64_t) { return !state.present; }
bool IsPresent(const ItemState& state, uint64_t) { return state.present; }
bool IsVersion(const ItemState& state, uint64_t version) { return state.present && state.version == version; }
bool IsVersionWithContents(const ItemState& state, uint64_t version) {
  return IsVersion(state, version) && state.with_contents;
}
bool IsWithoutContents(const ItemState& state, uint64_t) { return state.present && !state.with_contents; }

// How many positions of every centroid name each identifier.
std::map<std::string, uint64_t> PositionsPerId(Client& client) {
  std::vector<uint32_t> probe;
  // The index is created with kCentroids as its vocabulary size, so these probes name every
  // centroid.
  for (int centroid = 0; centroid < kCentroids; ++centroid) probe.push_back(static_cast<uint32_t>(centroid));
  zelvor_encrypted_index::RetrieveNeighborsResult result;
  client.RetrieveNeighbors(probe, result);
  std::vector<std::string> ids;
  client.RetrieveItemIDs(result.matching_ids, ids);
  std::map<std::string, uint64_t> positions;
  for (const std::string& id : ids) {
    // An identifier listed three times counts 3; empty identifiers belong to no item.
    if (!id.empty()) ++positions[id];
  }
  return positions;
}

}  // namespace

void CheckCounts::Add(const CheckCounts& other) {
  checked += other.checked;
  lost += other.lost;
  torn += other.torn;
  resurrected += other.resurrected;
  reused += other.reused;
  mixed += other.mixed;
}

CheckCounts CheckIndex(Client& client, const JournalSummary& journal) {
  CheckCounts counts;
  std::vector<std::string> ids;
  for (const auto& entry : journal.items) ids.push_back(ItemId(entry.first));
  std::map<std::string, zelvor_encrypted_index::RetrievedItem> found;
  for (zelvor_encrypted_index::RetrievedItem& item : client.RetrieveItems(ids, {})) found[item.id] = std::move(item);
  const std::map<std::string, uint64_t> positions = PositionsPerId(client);

  for (const auto& [number, history] : journal.items) {
    ++counts.checked;
    const std::string id = ItemId(number);
    const auto it = found.find(id);
    if (it == found.end()) {
      // An item whose only add was never acknowledged still allows absence, so missing it is no
      // loss.
      if (!AnyState(history, IsAbsent)) ++counts.lost;
      continue;
    }
    if (!AnyState(history, IsPresent)) {
      ++counts.resurrected;
      continue;
    }
    const zelvor_encrypted_index::RetrievedItem& item = it->second;
    const int64_t payload = DecodePayload(id, item.vector);
    const int64_t metadata = DecodeMetadata(id, item.metadata);
    const int64_t contents = item.contents.empty() ? kNoVersion : DecodeContents(id, item.contents);
    auto allowed = [&](int64_t version) {
      return version != kNoVersion && AnyState(history, IsVersion, static_cast<uint64_t>(version));
    };
    // Empty contents pass only if an allowed write carried none; other contents must name an
    // allowed version written with them.
    const bool contents_valid =
        item.contents.empty() ? AnyState(history, IsWithoutContents)
                              : contents != kNoVersion &&
                                    AnyState(history, IsVersionWithContents, static_cast<uint64_t>(contents));
    if (!allowed(payload) || !allowed(metadata) || !contents_valid) {
      ++counts.torn;
      continue;
    }
    // A payload of version 5 beside metadata of version 6 counts here when both are allowed.
    // Clean() ignores this count.
    if (payload != metadata || (contents != kNoVersion && contents != payload)) ++counts.mixed;
    const auto held = positions.find(id);
    const uint64_t holding = held == positions.end() ? 0 : held->second;
    // Three acknowledged adds with two positions left count 1. Extra positions, which an
    // unacknowledged add may leave, are not counted.
    if (holding < history.acknowledged_adds) counts.reused += history.acknowledged_adds - holding;
  }
  return counts;
}

}  // namespace zelvor_stress
