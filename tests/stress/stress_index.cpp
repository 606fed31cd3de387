/*
 * Sets up the stores, key and client of the test index, and encodes an item's number and version
 * into its payload, metadata and contents. Every client made by OpenOrCreateIndex gets the same
 * name, key and store roles, so an index left by one process can be opened by the next. Each
 * decoder rebuilds or matches what its encoder would have written for the given identifier, and
 * returns kNoVersion on a mismatch, so a part of another item does not pass as this one's.
 */
#include "stress_index.h"

#include <array>
#include <cstring>

#include "core/logger.h"

namespace zelvor_stress {
namespace {

using zelvor_encrypted_index::BackingStoreType;

const std::string kIndexName = "crash_consistency";

std::array<uint8_t, 32> IndexKey() {
  std::array<uint8_t, 32> key{};
  // The key has to be the same in each process for stored data to decrypt after a reopen. The
  // largest value, 7 * 31 + 1 = 218, fits a byte.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(7 * i + 1);
  return key;
}

// Writes nothing: the program reports through its own output.
zelvor::Logger& SilentLogger() {
  static zelvor::Logger* logger = [] {
    auto* made = new zelvor::Logger();  // never destroyed: stores may log during exit
    made->Configure("critical", true, "/dev/null");
    return made;
  }();
  return *logger;
}

template <typename Config>
Config ConfigFor(Stores& stores) {
  Config config;
  config.index_name = kIndexName;
  config.index_key = IndexKey();
  // These positions must follow the numeric order of BackingStoreType, because Stores creates
  // store n for role n.
  config.index_store = &stores[0];
  config.config_store = &stores[1];
  config.contents_store = &stores[2];
  config.vectors_store = &stores[3];
  config.metadata_store = &stores[4];
  config.id_store = &stores[5];
  config.cpu_threads = 0;
  return config;
}

int64_t ParseVersionAfter(const std::string& text, const std::string& prefix) {
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return kNoVersion;
  // With at most 15 digits the version stays below 10^15, so the loop cannot overflow int64_t.
  // Text "i12@7" with prefix "i12@" gives 7.
  if (text.size() - prefix.size() > 15) return kNoVersion;
  int64_t version = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return kNoVersion;
    version = version * 10 + (text[i] - '0');
  }
  return version;
}

}  // namespace

Stores::Stores(const std::string& directory) {
  zelvor::DBConfig config(zelvor::Location::RocksDB, std::nullopt, directory);
  for (int role = 0; role < 6; ++role) {
    stores_.push_back(Keystore::CreateKeystore(config, static_cast<BackingStoreType>(role)));
  }
}

std::unique_ptr<Client> OpenOrCreateIndex(Stores& stores) {
  // The global logger is set before the client is built; its pointer stays valid because
  // SilentLogger never destroys the object.
  zelvor_encrypted_index::internal::encrypted_index::GlobalContext::s_logger.store(&SilentLogger());
  // An existing index is opened without stating its sizes; only a new one is given them below.
  if (stores[1].ConfigItemExists(kIndexName + ".zei")) {
    auto config = ConfigFor<zelvor_encrypted_index::ExistingIndexConfig>(stores);
    return std::make_unique<Client>(config, SilentLogger());
  }
  auto config = ConfigFor<zelvor_encrypted_index::NewIndexConfig>(stores);
  config.tree_depth = 32;
  config.vocab_size = kCentroids;
  // Four floats of 4 bytes make 16 bytes, the exact length DecodePayload accepts.
  config.payload_size = kPayloadFloats * sizeof(float);
  return std::make_unique<Client>(config, SilentLogger());
}

// Built by appending: GCC 12 warns (wrongly) on a literal + std::string here.
std::string Joined(const std::string& head, const char* separator, uint64_t number) {
  std::string text = head;
  text.append(separator);
  text.append(std::to_string(number));
  return text;
}

std::string ItemId(uint32_t number) { return Joined("", "i", number); }

// Item 12 at version 7 becomes {12, 7, 12.5, 1}. A float holds whole numbers exactly only up to
// 2^24, so versions must stay within that to decode unchanged.
std::vector<float> EncodePayload(uint32_t number, uint64_t version) {
  return {static_cast<float>(number), static_cast<float>(version), static_cast<float>(number) + 0.5f, 1.0f};
}

std::string EncodeMetadata(const std::string& id, uint64_t version) { return Joined(id, "@", version); }

std::vector<uint8_t> EncodeContents(const std::string& id, uint64_t version) {
  const std::string text = Joined(id, "#", version);
  return {text.begin(), text.end()};
}

int64_t DecodePayload(const std::string& id, const std::vector<uint8_t>& payload) {
  // The size check keeps the copy below inside values, and an identifier of two characters or more
  // leaves something to parse after its leading "i".
  if (payload.size() != kPayloadFloats * sizeof(float) || id.size() < 2) return kNoVersion;
  float values[kPayloadFloats];
  std::memcpy(values, payload.data(), payload.size());
  const uint32_t number = static_cast<uint32_t>(std::stoul(id.substr(1)));
  const uint64_t version = static_cast<uint64_t>(values[1]);
  // Encoding again and comparing all four floats ties the payload to its item: {12, 7, 12.5, 1}
  // gives 7 for "i12" but kNoVersion for "i13".
  if (EncodePayload(number, version) != std::vector<float>(values, values + kPayloadFloats)) return kNoVersion;
  return static_cast<int64_t>(version);
}

int64_t DecodeMetadata(const std::string& id, const std::string& metadata) {
  // The separator ends the number, so prefix "i1@" does not match "i12@7"; using '#' for contents
  // keeps one part from passing as the other.
  return ParseVersionAfter(metadata, id + '@');
}

int64_t DecodeContents(const std::string& id, const std::vector<uint8_t>& contents) {
  return ParseVersionAfter(std::string(contents.begin(), contents.end()), id + '#');
}

}  // namespace zelvor_stress
