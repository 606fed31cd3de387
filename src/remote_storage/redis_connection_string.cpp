/*
 * Splits the connection text into a map of strings, which the other functions read without
 * changing it. ValidateConnectionParams checks that the required keys are present but converts
 * only db; the port's value is checked by PortNumber. The TLS functions turn the same map into
 * settings for RedisConnection::StartTls, the lister's built on top of the store's.
 */
#include "remote_storage/redis_connection_string.h"

#include <sstream>
#include <stdexcept>

namespace zelvor_encrypted_index::internal::backing_store {

RedisParams ParseConnectionString(const std::string& text) {
  RedisParams params;
  std::istringstream stream(text);
  std::string key, value;
  // getline fails when it extracts nothing at all, which ends the loop as described above.
  while (std::getline(stream, key, ':') && std::getline(stream, value, ',')) params[key] = value;
  return params;
}

int ValidateConnectionParams(const RedisParams& params) {
  for (const char* key : {"host", "port", "db"}) {
    if (!params.contains(key)) throw std::runtime_error(std::string("Missing Redis key: '") + key + "'");
  }
  const std::string& text = params.at("db");
  size_t used = 0;
  int db = 0;
  try {
    db = std::stoi(text, &used);
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("Invalid Redis DB value (not a number): " + text);
  } catch (const std::out_of_range&) {
    throw std::runtime_error("Invalid Redis DB value (out of range): " + text);
  }
  // stoi stops at the first character it cannot use: "3x" gives 3 with used 1 against a size of 2,
  // and is refused.
  if (used != text.size()) throw std::runtime_error("Invalid Redis DB value: " + text);
  return db;
}

int LenientInt(const std::string& text) { return std::stoi(text); }

int PortNumber(const std::string& text) {
  constexpr int kLargestPort = 65535;
  // Stays 0 when the conversion throws, so text without a number fails the range check below;
  // "6379x" still gives 6379.
  int port = 0;
  try {
    port = LenientInt(text);
  } catch (const std::exception&) {
    // no number at all: refused below with the others
  }
  if (port < 1 || port > kLargestPort) {
    throw std::invalid_argument("Invalid Redis port: " + text + " (must be 1 to " + std::to_string(kLargestPort) + ")");
  }
  return port;
}

bool WantsTls(const RedisParams& params) {
  auto ssl = params.find("ssl");
  return ssl != params.end() && (ssl->second == "true" || ssl->second == "1");
}

bool VerificationTurnedOff(const RedisParams& params) {
  auto verify = params.find("ssl_verify");
  return verify != params.end() && (verify->second == "false" || verify->second == "0");
}

RedisTlsSettings StoreTlsSettings(const RedisParams& params) {
  RedisTlsSettings settings;
  // An absent key yields the empty string, which RedisTlsSettings reads as "not given".
  const auto value = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  settings.ca_file = value("ca_cert");
  settings.ca_directory = value("ca_path");
  settings.cert_file = value("cert");
  settings.key_file = value("key");
  settings.verify_peer = params.contains("ca_cert") || params.contains("ca_path") ||
                         (params.contains("ssl_verify") && !VerificationTurnedOff(params));
  // StartTls consults this only when verify_peer is set and both CA strings are empty, as with
  // "ssl_verify:true" alone.
  settings.default_trust = true;
  return settings;
}

RedisTlsSettings ListerTlsSettings(const RedisParams& params) {
  RedisTlsSettings settings = StoreTlsSettings(params);
  // Can only turn verification on: with neither ssl_verify nor a CA, the store's false becomes
  // true here, while "ssl_verify:false" beside a ca_cert keeps the store's true.
  settings.verify_peer = settings.verify_peer || !VerificationTurnedOff(params);
  return settings;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
