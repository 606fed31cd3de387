// The versioned map and the configuration items of RedisKeystore.
#include <stdexcept>

#include "remote_storage/redis_keystore.h"
#include "storage/byte_rows.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// KEYS: map hash, map field, version field. ARGV: map bytes, expected version, new version.
// Versions compare as text; an absent version is "0".
constexpr const char* kCompareAndSetScript = R"lua(
local current = redis.call('HGET', KEYS[1], KEYS[3])
if (not current and ARGV[2] == '0') or current == ARGV[2] then
  redis.call('HSET', KEYS[1], KEYS[2], ARGV[1])
  redis.call('HSET', KEYS[1], KEYS[3], ARGV[3])
  return 1
end
return 0
)lua";

// Serves the log line in PushMapImpl only; a reply type without a case here still gets a printable
// name.
const char* ReplyTypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING: return "STRING";
    case REDIS_REPLY_ARRAY: return "ARRAY";
    case REDIS_REPLY_INTEGER: return "INTEGER";
    case REDIS_REPLY_NIL: return "NIL";
    case REDIS_REPLY_STATUS: return "STATUS";
    case REDIS_REPLY_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

}  // namespace

// Stores the map and expected_version + 1 only if the stored version still equals
// expected_version. The test and both writes run in one script, so no other client can come
// between them. If "7" is stored, a writer expecting 7 leaves "8"; a second writer also expecting
// 7 then gets false and has to read the map again before retrying. A first push expects 0, which
// matches an absent version.
bool RedisKeystore::PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                                const uint64_t& version_key, const uint64_t& expected_version) {
  const auto lock = LockOwnConnection();
  LogInfo("Pushing map and version to Redis. Expected version: " + std::to_string(expected_version));
  CheckValueLength(length);  // a map too long to send is an error, not a lost compare-and-set
  // The script compares versions as text, so the stored and the expected one must be written
  // alike; std::to_string gives both the same plain decimal form.
  const std::string hash = GetEffectiveHashName(index_id), map_field = std::to_string(map_key),
                    version_field = std::to_string(version_key), expected = std::to_string(expected_version),
                    next = std::to_string(expected_version + 1);
  // The 3 tells Redis that the next three arguments are KEYS and the rest ARGV. Each placeholder
  // becomes one whole argument, so the spaces and line breaks of the script do not split it. The
  // map goes as %b because it may hold zero bytes.
  RedisReply reply = conn_->Command("EVAL %s 3 %s %s %s %b %s %s", kCompareAndSetScript, hash.c_str(),
                                    map_field.c_str(), version_field.c_str(), data, length, expected.c_str(),
                                    next.c_str());
  if (!reply || conn_->HasError()) FailOperation("EVAL command failed");
  LogInfo(std::string("Redis reply type: ") + ReplyTypeName(reply->type) +
          (reply->type == REDIS_REPLY_INTEGER ? ", value: " + std::to_string(reply->integer) : std::string()));
  bool stored = false;
  switch (reply->type) {
    // The script's own results, 1 and 0, arrive as integers, so this is the normal path.
    case REDIS_REPLY_INTEGER: stored = reply->integer == 1; break;
    case REDIS_REPLY_STRING: {
      const std::string text = ReplyText(*reply);
      LogInfo("String reply: " + text);
      stored = text == "1" || text == "true" || text == "success";
      break;
    }
    case REDIS_REPLY_NIL: LogWarning("Redis returned NIL"); break;
    // stored remains false, so the version warning below is logged as well; this line is what
    // tells a server error from a real mismatch.
    case REDIS_REPLY_ERROR: LogError("Redis error: " + ReplyText(*reply)); break;
    default: break;
  }
  if (stored) {
    LogInfo("Map and version successfully pushed to Redis. New version: " + next);
  } else {
    LogWarning("Version check failed, update aborted");
  }
  LogInfo(std::string("Map stored successfully: ") + (stored ? "1" : "0"));
  return stored;
}

// Reads the map and its version with one HMGET, so a concurrent PushMapImpl cannot slip in and
// pair an old map with a new version. The version returned is the one to pass back as
// expected_version. A field that is absent leaves its part of the result at its initial value.
MapAndVersion RedisKeystore::GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                        const uint64_t& version_key) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting map and version from Redis");
  const std::string hash = GetEffectiveHashName(index_id), map_field = std::to_string(map_key),
                    version_field = std::to_string(version_key);
  RedisReply reply = Expect(conn_->Command("HMGET %s %s %s", hash.c_str(), map_field.c_str(), version_field.c_str()),
                            "HMGET command failed", "HMGET");
  MapAndVersion map;
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) return map;
  const redisReply* bytes = reply->element[0];
  if (bytes->type == REDIS_REPLY_STRING) map.map = OneRow(bytes->str, bytes->len);
  const redisReply* version = reply->element[1];
  if (version->type == REDIS_REPLY_STRING) {
    LogInfo("Version reply type: " + std::to_string(version->type));
    try {
      // std::stoull throws when the text has no leading number or the number is too large. The map
      // is then still returned, with the version at its initial value.
      map.version = std::stoull(ReplyText(*version));
      LogInfo("Retrieved version: " + std::to_string(map.version));
    } catch (const std::exception& e) {
      LogWarning(std::string("Failed to parse version: ") + e.what());
    }
  } else {
    LogInfo("Version reply is not a string or is null");
  }
  return map;
}

// Config items share the one hash named by the table, whatever the role of the store, so two
// stores with the same table name and database see each other's items. An existing item of that
// name is replaced.
void RedisKeystore::PushConfigItem(const std::string& name, const uint8_t* data, size_t length) {
  const auto lock = LockOwnConnection();
  CheckValueLength(length);
  RedisReply reply = conn_->Command("HSET %s %b %b", table_.c_str(), name.data(), name.size(), data, length);
  if (!reply) {
    LogStore(zelvor::LogLevel::CRITICAL, "Redis HSET error: connection failure.");
    throw std::runtime_error("Redis set_item error: connection failure.");
  }
  if (reply->type == REDIS_REPLY_ERROR) FailOperation("Redis HSET error: " + ReplyText(*reply));
}

// A missing item throws here, whereas GetItem returns an empty array for a missing key.
Array2D<unsigned char> RedisKeystore::LoadConfigItem(const std::string& name) {
  const auto lock = LockOwnConnection();
  RedisReply reply = conn_->Command("HGET %s %b", table_.c_str(), name.data(), name.size());
  if (!reply) {
    LogStore(zelvor::LogLevel::CRITICAL, "Redis HGET error: connection failure.");
    throw std::runtime_error("Redis get_item error: connection failure.");
  }
  if (reply->type == REDIS_REPLY_ERROR) FailOperation("Redis HGET error: " + ReplyText(*reply));
  if (reply->type == REDIS_REPLY_NIL) {
    LogError("Index name '" + name + "' does not exist in Redis.");
    // Drops the last four bytes so that the message names the index: "docs.zvs" gives "docs".
    // Shorter names stay whole, because the unsigned size() - 4 would wrap around.
    const std::string index = name.size() < 4 ? name : name.substr(0, name.size() - 4);
    throw std::runtime_error("Index name '" + index + "' does not exist in Redis.");
  }
  if (reply->type != REDIS_REPLY_STRING) return {};
  if (reply->len == 0) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  return OneRow(reply->str, reply->len);
}

// Lets a caller test for an item without the exception of LoadConfigItem. The answer holds only
// for that moment, since another client can add or delete the item right after.
bool RedisKeystore::ConfigItemExists(const std::string& name) {
  const auto lock = LockOwnConnection();
  RedisReply reply = conn_->Command("HEXISTS %s %b", table_.c_str(), name.data(), name.size());
  if (!reply) FailOperation("Redis HEXISTS error: connection failure.");
  if (reply->type == REDIS_REPLY_ERROR) FailOperation("Redis HEXISTS error: " + ReplyText(*reply));
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

void RedisKeystore::DeleteConfigItem(const std::string& name) {
  const auto lock = LockOwnConnection();
  RedisReply reply = Expect(conn_->Command("HDEL %s %b", table_.c_str(), name.data(), name.size()),
                            "HDEL command failed for config item", "HDEL");
  // HDEL answers with the number of fields removed, here 0 or 1, so deleting an absent item only
  // logs a warning.
  if (reply->integer != 0) {
    LogInfo("Deleted config item for index " + name);
  } else {
    LogWarning("No config item found for index " + name + " to delete.");
  }
}

}  // namespace zelvor_encrypted_index::internal::backing_store
