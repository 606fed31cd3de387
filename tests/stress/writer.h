// The writer process of the crash-consistency program.
#pragma once

#include <cstdint>
#include <string>

namespace zelvor_stress {

// Opens (or creates) the index under `directory` and writes batches until killed. `run`
// numbers this writer among all writers of the directory and seeds its choices.
int RunWriter(const std::string& directory, const std::string& journal_path, uint64_t run);

}  // namespace zelvor_stress
