// ItemResult: one item fetched by EncryptedIndex::Get.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvor {

struct ItemResult {
  std::string id;
  std::vector<float> vector;       // the stored payload bytes read as consecutive floats
  std::vector<uint8_t> contents;   // decrypted contents
  std::string metadata;            // metadata JSON text
};

}  // namespace zelvor
