// Shared S3 clients: every store of one identity (same cache key, S3Config::GetCacheKey) uses
// one client, and with it one pool of connections. The manager counts the stores that hold
// each client; the last release drops it.
//
// Lifetime: the manager is made at its first use and lives until process exit. Shutdown
// drops every client entry (stores still holding a client keep it alive) and is registered
// with atexit at the first GetClient of the process, so it runs before the manager's own
// destructor. libcurl's process-wide state is left to core/curl_global.h: it is set up at
// the first GetClient and never torn down here, because the telemetry sender may still be
// using it.
//
// Thread safety: every operation may be called from any thread; GetClient, ReleaseClient
// and Shutdown each run entirely under the manager's mutex. Every log line goes to the
// encrypted layer's current logger at INFO, except a release of an unknown key (WARNING), and
// names the client by S3Config::LogName, never by its key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "remote_storage/s3_client.h"
#include "remote_storage/s3_config.h"

namespace zelvor_encrypted_index::internal::backing_store {

class S3ConnectionManager {
 public:
  static S3ConnectionManager& Instance();

  // The shared client of config's cache key, made by CreateClient when there is none;
  // counts one more holder. Throws what CreateClient throws (no credentials, no libcurl),
  // leaving no entry behind.
  [[nodiscard]] std::shared_ptr<S3Client> GetClient(const S3Config& config);

  // One holder fewer for config's cache key; the entry goes at zero.
  void ReleaseClient(const S3Config& config);

  // A new, unshared client for `config`: credentials as s3_credentials.h finds them, path
  // style with an endpoint or when asked for. Tests may substitute it (s3_client_maker.h).
  [[nodiscard]] static std::shared_ptr<S3Client> CreateClient(const S3Config& config);

  static void Shutdown();

  ~S3ConnectionManager();
  S3ConnectionManager(const S3ConnectionManager&) = delete;
  S3ConnectionManager& operator=(const S3ConnectionManager&) = delete;

 private:
  S3ConnectionManager() = default;

  struct Entry {
    std::shared_ptr<S3Client> client;
    std::uint64_t ref_count = 0;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> clients_;  // guarded by mutex_
  bool initialized_ = false;                         // guarded by mutex_
};

}  // namespace zelvor_encrypted_index::internal::backing_store
