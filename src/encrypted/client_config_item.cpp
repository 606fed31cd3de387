// The configuration items of an index: "<name>.zei" (this client's parameters, a
// ClientConfigTable, see zei.fbs) and "<name>.zvs" (opaque bytes of the index front). Each is
// one AES-256-GCM record under the index key, decrypted strictly: whether an item exists is
// decided by the config store, never by the look of its bytes.
#include <flatbuffers/flatbuffers.h>

#include <stdexcept>

#include "core/log_and_throw.h"
#include "encrypted/aes_gcm_records.h"
#include "encrypted/client.h"
#include "encrypted/counter_map_record.h"
#include "encrypted/zei_generated.h"

namespace zelvor_encrypted_index {
namespace {

using internal::cryptography::DecryptRecord;
using internal::cryptography::EncryptItemsFixed;
using internal::encrypted_index::MatrixBytes;

constexpr size_t kInitialBuilderSize = 1024;

}  // namespace

void Client::StoreConfig(const std::string& name, const std::vector<uint8_t>& bytes) {
  RequireLiveIndex();
  if (bytes.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  const zelvor::Array2D<uint8_t> record = EncryptItemsFixed(bytes.data(), 1, bytes.size(), keys_.index_key);
  config_store_->PushConfigItem(name, record.data, record.cols);
}

std::vector<uint8_t> Client::LoadConfig(const std::string& name) {
  RequireLiveIndex();
  const zelvor::Array2D<uint8_t> record = config_store_->LoadConfigItem(name);
  return DecryptRecord(MatrixBytes(record), keys_.index_key);
}

// The configuration items are found by the name alone, every other record of the index under
// the index id its key gives. A client whose index another object deleted, and whose name was
// then given to an index under another key, would delete that index's configuration items:
// the index would be gone from listings and no one could open it, while its records stayed.
void Client::RequireOwnConfigItems() {
  if (!config_store_->KeepsConfigItems()) return;
  for (const std::string& name : {ZeiName(), ZvsName()}) {
    if (!config_store_->ConfigItemExists(name)) continue;
    const zelvor::Array2D<uint8_t> record = config_store_->LoadConfigItem(name);
    try {
      std::vector<uint8_t> plaintext = DecryptRecord(MatrixBytes(record), keys_.index_key);
      internal::cryptography::WipeAndClear(plaintext);
    } catch (const std::runtime_error&) {
      LogAndThrowRuntime("The configuration of index " + index_name_ +
                         " does not open under this key (the name was given to another index, or the item is "
                         "damaged); nothing was deleted");
    }
  }
}

void Client::StoreIndexConfig(const std::vector<uint8_t>& bytes) { StoreConfig(ZvsName(), bytes); }

std::vector<uint8_t> Client::LoadIndexConfig() { return LoadConfig(ZvsName()); }

// The adding order below fixes the byte layout of the table: scalars from the last field to
// the first, then the string's offset.
std::vector<uint8_t> Client::SerializeIndexConfig() const {
  flatbuffers::FlatBufferBuilder builder(kInitialBuilderSize);
  const auto version = builder.CreateString(version_);
  fb::ClientConfigTableBuilder table(builder);
  table.add_index_value_size(index_value_size_);
  table.add_payload_size(payload_size_);
  table.add_vocab_size(static_cast<uint64_t>(vocab_size_));
  table.add_tree_depth(static_cast<uint64_t>(tree_depth_));
  table.add_version(version);
  builder.Finish(table.Finish());
  return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

void Client::DeserializeIndexConfig(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    zelvor::LogAndThrow<std::invalid_argument>(*logger_, "Could not deserialize index config: buffer is empty");
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!fb::VerifyClientConfigTableBuffer(verifier)) {
    LogAndThrowRuntime("Could not deserialize index config: buffer is invalid");
  }
  const fb::ClientConfigTable* table = fb::GetClientConfigTable(bytes.data());
  // The numbers drive allocations and loops; a table from another writer (or a damaged
  // one that still authenticates) must not make the client spin or exhaust memory.
  RequireParametersInRange<std::runtime_error>("Could not deserialize index config: ", table->tree_depth(),
                                               table->vocab_size(), table->payload_size(),
                                               table->index_value_size());
  tree_depth_ = static_cast<int64_t>(table->tree_depth());
  vocab_size_ = static_cast<int64_t>(table->vocab_size());
  payload_size_ = table->payload_size();
  index_value_size_ = table->index_value_size();
  // A table without a version keeps the version empty.
  version_ = table->version() != nullptr ? std::string(table->version()->c_str()) : std::string();
  SetVectorsValueSize();
}

}  // namespace zelvor_encrypted_index
