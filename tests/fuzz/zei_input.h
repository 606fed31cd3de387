// A "<name>.zei" table made from a fuzz input. The first byte chooses between the rest of the
// input as it is (a damaged or foreign item) and a well-formed table whose numbers and version
// the input gives (which reaches every use of those numbers behind the FlatBuffers verifier).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encrypted/zei_generated.h"

namespace zelvor::fuzz {

inline std::vector<uint8_t> ZeiTableFrom(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  if (input.ConsumeBool()) return input.ConsumeRemainingBytes<uint8_t>();
  const auto tree_depth = input.ConsumeIntegral<uint64_t>();
  const auto vocab_size = input.ConsumeIntegral<uint64_t>();
  const auto payload_size = input.ConsumeIntegral<uint64_t>();
  const auto index_value_size = input.ConsumeIntegral<uint64_t>();
  const std::string version = input.ConsumeRemainingBytesAsString();
  flatbuffers::FlatBufferBuilder builder;
  const auto version_offset = builder.CreateString(version);
  builder.Finish(zelvor_encrypted_index::fb::CreateClientConfigTable(builder, tree_depth, vocab_size, payload_size,
                                                                     index_value_size, version_offset));
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace zelvor::fuzz
