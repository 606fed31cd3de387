// The "<name>.zei" reader of the encrypted client on arbitrary tables: it takes the table or
// refuses it with an exception, and a table it took is written back to bytes it reads the same.
#include <cstdint>
#include <exception>
#include <vector>

#include "encrypted/client.h"
#include "fuzz_support.h"
#include "memory_index.h"
#include "zei_input.h"

namespace {

using zelvor_encrypted_index::Client;

// One client of a new index, kept for the whole run.
Client& ReaderClient() {
  static Client* client = [] {
    auto config = zelvor::fuzz::OnMemoryStores<zelvor_encrypted_index::NewIndexConfig>("fuzz-zei-reader");
    config.tree_depth = 32;
    config.vocab_size = 1;
    config.payload_size = 4;
    return new Client(config, zelvor::fuzz::SilenceLogs());
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Client& client = ReaderClient();
  zelvor::fuzz::SilenceLogs();
  try {
    client.DeserializeIndexConfig(zelvor::fuzz::ZeiTableFrom(data, size));
  } catch (const std::exception&) {
    return 0;
  }
  const std::vector<uint8_t> written = client.SerializeIndexConfig();
  client.DeserializeIndexConfig(written);
  if (client.SerializeIndexConfig() != written) __builtin_trap();
  return 0;
}
