/*
 * Reads the field names of one Redis hash and returns those ending in ".zvs" with that suffix cut
 * off. It runs in a straight line over a connection that lives only for the call: check the
 * configuration, connect, start TLS if asked, SELECT, then HKEYS. The order matters, because TLS
 * has to be up before the first command and SELECT decides which database HKEYS reads.
 */
#include "remote_storage/redis_index_listing.h"

#include <memory>
#include <stdexcept>

#include "remote_storage/redis_connection.h"
#include "remote_storage/redis_connection_string.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index {

using internal::backing_store::FailOperation;
using internal::backing_store::RedisConnection;
using internal::backing_store::RedisParams;
using internal::backing_store::RedisReply;
using internal::backing_store::RefuseArgument;
using internal::backing_store::ReplyText;

std::vector<std::string> ListRedisIndexes(const zelvor::DBConfig& config) {
  if (!config.table_name) RefuseArgument("table_name is not set in DBConfig.");
  if (!config.connection_string) RefuseArgument("Database connection string is missing in the configuration.");
  const RedisParams params = internal::backing_store::ParseConnectionString(*config.connection_string);
  // Runs before the lookups below, so that a missing key is refused by its name.
  for (const char* key : {"host", "port", "db"}) {
    if (!params.contains(key)) RefuseArgument(std::string("Redis connection string missing required key: '") + key + "'");
  }
  const std::string host = params.at("host");
  const int port = internal::backing_store::PortNumber(params.at("port"));
  const int db = internal::backing_store::LenientInt(params.at("db"));

  std::unique_ptr<RedisConnection> conn;
  try {
    conn = std::make_unique<RedisConnection>(host, port, internal::backing_store::kRedisConnectLimit);
  } catch (const std::runtime_error& e) {
    FailOperation(std::string("Failed to connect to Redis: ") + e.what());
  }
  if (internal::backing_store::WantsTls(params)) {
    conn->StartTls(host, internal::backing_store::ListerTlsSettings(params));
  }
  RedisReply selected = conn->Command("SELECT %d", db);
  if (!selected || conn->HasError()) throw std::runtime_error("Failed to select Redis database: " + conn->ErrorText());
  // A refused database number must not silently list database 0.
  if (selected->type == REDIS_REPLY_ERROR) {
    throw std::runtime_error("Failed to select Redis database: " + ReplyText(*selected));
  }
  // HKEYS on a large hash may take longer than a set-up step, so the limit ends here.
  conn->LiftTimeLimit();
  RedisReply fields = conn->Command("HKEYS %s", config.table_name->c_str());
  if (!fields || conn->HasError()) FailOperation("HKEYS command failed for table_name: " + *config.table_name);
  if (fields->type == REDIS_REPLY_ERROR) FailOperation("Redis HKEYS error: " + ReplyText(*fields));

  constexpr std::string_view kStateSuffix = ".zvs";
  std::vector<std::string> names;
  // HKEYS answers a missing hash with an empty array, so an absent table gives an empty list and
  // no error.
  if (fields->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < fields->elements; ++i) {
      const std::string field = ReplyText(*fields->element[i]);
      // Strictly longer, so a field that is just ".zvs" never yields an empty name. "docs.zvs" has
      // 8 bytes against 4 and gives "docs".
      if (field.size() > kStateSuffix.size() && field.ends_with(kStateSuffix)) {
        names.push_back(field.substr(0, field.size() - kStateSuffix.size()));
      }
    }
  }
  return names;
}

}  // namespace zelvor_encrypted_index
