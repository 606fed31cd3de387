// What the fuzz targets share: splitting one input into several texts, and a logger that
// writes nothing (every refused input would otherwise print its error line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/logger.h"

namespace zelvor::fuzz {

// The input's bytes cut at every `separator`; there is always at least one text.
inline std::vector<std::string> SplitTexts(const uint8_t* data, size_t size, char separator) {
  std::vector<std::string> texts(1);
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == separator) {
      texts.emplace_back();
    } else {
      texts.back() += c;
    }
  }
  return texts;
}

// Makes a logger that drops every line current for the library and for the encrypted layer
// (encrypted clients are also given it); alive until the process exits.
inline Logger& SilenceLogs() {
  static Logger* logger = [] {
    auto* quiet = new Logger();
    quiet->Configure("critical", true, "/dev/null");
    return quiet;
  }();
  SetCurrentLogger(logger);
  zelvor_encrypted_index::internal::encrypted_index::GlobalContext::s_logger.store(logger);
  return *logger;
}

}  // namespace zelvor::fuzz
