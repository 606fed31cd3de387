// The reader's side of the crash-consistency program: what a reopened index holds,
// compared with what the writer's journal allows.
#pragma once

#include <cstdint>
#include <string>

#include "journal.h"
#include "stress_index.h"

namespace zelvor_stress {

struct CheckCounts {
  uint64_t checked = 0;      // items read back
  uint64_t lost = 0;         // an item that must be there is not found
  uint64_t torn = 0;         // a found item has a part missing or from no allowed write
  uint64_t resurrected = 0;  // an item whose removal was acknowledged is found
  uint64_t reused = 0;       // tokens an acknowledged add wrote that another add overwrote
  uint64_t mixed = 0;        // a found item whose parts come from two writes the kill cut
                             // between (each part whole; the stores are not one database)
  void Add(const CheckCounts& other);
  [[nodiscard]] bool Clean() const { return lost == 0 && torn == 0 && resurrected == 0 && reused == 0; }
};

CheckCounts CheckIndex(Client& client, const JournalSummary& journal);

}  // namespace zelvor_stress
