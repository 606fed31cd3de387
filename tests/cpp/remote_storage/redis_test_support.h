// Helpers for the Redis store tests: the servers of scripts/test-services and raw access to them.
#pragma once

#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "remote_storage/redis_connection.h"
#include "remote_storage/redis_connection_string.h"
#include "test_services.h"

namespace zelvor_encrypted_index::testing_support {

inline constexpr const char* kRedis = "ZELVOR_TEST_REDIS";
inline constexpr const char* kRedisTls = "ZELVOR_TEST_REDIS_TLS";
inline constexpr const char* kRedisMtls = "ZELVOR_TEST_REDIS_MTLS";
inline constexpr const char* kRedisOtherName = "ZELVOR_TEST_REDIS_TLS_OTHER_NAME";
inline constexpr const char* kRedisFull = "ZELVOR_TEST_REDIS_FULL";
inline constexpr const char* kCerts = "ZELVOR_TEST_CERTS";

inline int PortOf(const std::string& connection_string) {
  return std::stoi(internal::backing_store::ParseConnectionString(connection_string).at("port"));
}

// The connection string of a TLS service with the test CA and, when asked, the client certificate.
inline std::string TlsConnection(const char* service, bool client_certificate) {
  const std::string certs = RequireTestService(kCerts);
  std::string text = RequireTestService(service) + ",ssl:true,ca_cert:" + certs + "/ca.crt";
  if (client_certificate) text += ",cert:" + certs + "/client.crt,key:" + certs + "/client.key";
  return text;
}

// A plain connection to a plain service, for setting up what a test needs behind the store's back.
inline std::unique_ptr<internal::backing_store::RedisConnection> RawRedis(const char* service) {
  return std::make_unique<internal::backing_store::RedisConnection>("127.0.0.1", PortOf(RequireTestService(service)),
                                                                     std::nullopt);
}

// What redis-cli prints (quoted, escaped: --no-raw) for the commands fed to it on stdin, less
// the "(0.57s)" lines it adds after a reply that took half a second or more (a loaded machine).
inline std::string RedisCli(const char* service, int db, const std::string& commands) {
  const std::string command = "redis-cli --no-raw -h 127.0.0.1 -p " +
                              std::to_string(PortOf(RequireTestService(service))) + " -n " + std::to_string(db) +
                              " <<'END_OF_COMMANDS'\n" + commands + "\nEND_OF_COMMANDS\n";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run redis-cli");
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  static const std::regex kTimingLine(R"(\(\d+\.\d+s\))");
  std::istringstream lines(output);
  std::string replies;
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, kTimingLine)) replies += line + "\n";
  }
  return replies;
}

}  // namespace zelvor_encrypted_index::testing_support
