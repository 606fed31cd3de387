// Checks on text that leaves the library as Python str: identifiers and index names are
// decoded as UTF-8 whenever they are listed or returned, so bytes that do not decode must be
// refused when they come in, or every later listing fails.
#pragma once

#include <string_view>

namespace zelvor {

// True when `text` is well-formed UTF-8 as Python's strict decoder reads it: no overlong
// forms, no surrogate code points (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence
// cut short. The empty text is valid.
[[nodiscard]] bool IsValidUtf8(std::string_view text);

}  // namespace zelvor
