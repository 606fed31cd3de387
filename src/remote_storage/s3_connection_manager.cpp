/*
 * Hands out one counted S3 client per cache key and lets a test replace the function that builds
 * clients. GetClient looks in the map first and calls CreateClient only on a miss; each call needs
 * a matching ReleaseClient with a config of the same key. Two mutexes are in play: the manager's
 * own, held through a whole GetClient, and g_maker_mutex, taken briefly inside it to read the
 * current maker.
 */
#include "remote_storage/s3_connection_manager.h"

#include <cstdlib>
#include <utility>

#include "core/curl_global.h"
#include "core/logger.h"
#include "remote_storage/s3_client_maker.h"
#include "remote_storage/s3_credentials.h"
#include "remote_storage/s3_http_client.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

using encrypted_index::GetLogger;

std::mutex g_maker_mutex;
S3ClientMaker g_maker;  // guarded by g_maker_mutex; empty: MakeS3HttpClient

}  // namespace

// Credentials are resolved before the client is constructed, so when none are found the exception
// leaves no client behind.
std::shared_ptr<S3Client> MakeS3HttpClient(const S3Config& config) {
  return std::make_shared<S3HttpClient>(config.bucket, config.region, config.endpoint, ResolveS3Credentials(config),
                                        config.use_path_style);
}

// Scopes must end in the reverse order of their creation. If an outer one ended first, the inner
// one would later put the outer's maker back in place.
ScopedS3ClientMaker::ScopedS3ClientMaker(S3ClientMaker maker) {
  std::lock_guard lock(g_maker_mutex);
  previous_ = std::exchange(g_maker, std::move(maker));
}

ScopedS3ClientMaker::~ScopedS3ClientMaker() {
  std::lock_guard lock(g_maker_mutex);
  g_maker = std::move(previous_);
}

S3ConnectionManager& S3ConnectionManager::Instance() {
  static S3ConnectionManager manager;
  return manager;
}

S3ConnectionManager::~S3ConnectionManager() {
  std::lock_guard lock(mutex_);
  clients_.clear();
}

std::shared_ptr<S3Client> S3ConnectionManager::GetClient(const S3Config& config) {
  std::lock_guard lock(mutex_);
  if (!initialized_) {
    zelvor::internal::EnsureCurlGlobalInit();
    initialized_ = true;
    // Instance() has finished constructing the manager by now, and exit handlers run in reverse
    // order, which puts Shutdown ahead of the destructor. The static keeps this to one
    // registration even when GetClient initializes again after a Shutdown.
    static const bool registered = std::atexit(&S3ConnectionManager::Shutdown) == 0;
    (void)registered;
    GetLogger().Log(zelvor::LogLevel::INFO, "S3 client layer initialized");
  }
  const std::string key = config.GetCacheKey();
  if (const auto found = clients_.find(key); found != clients_.end()) {
    ++found->second.ref_count;
    GetLogger().Log(zelvor::LogLevel::INFO, "Reusing existing S3 client for: " + config.LogName() +
                                                " (ref_count: " + std::to_string(found->second.ref_count) + ")");
    return found->second.client;
  }
  // Created before the map is touched, so an exception adds no entry. The manager's mutex is held
  // here: a maker must not call GetClient or ReleaseClient, which would lock it again.
  std::shared_ptr<S3Client> client = CreateClient(config);
  clients_.emplace(key, Entry{client, 1});
  GetLogger().Log(zelvor::LogLevel::INFO, "Created new S3 client for: " + config.LogName());
  return client;
}

void S3ConnectionManager::ReleaseClient(const S3Config& config) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(config.GetCacheKey());
  if (found == clients_.end()) {
    GetLogger().Log(zelvor::LogLevel::WARNING, "Attempted to release non-existent S3 client for: " + config.LogName());
    return;
  }
  // An entry starts at 1 and is erased on reaching 0, so this unsigned count is at least 1 here
  // and cannot wrap.
  --found->second.ref_count;
  GetLogger().Log(zelvor::LogLevel::INFO, "Released S3 client for: " + config.LogName() +
                                              " (ref_count: " + std::to_string(found->second.ref_count) + ")");
  if (found->second.ref_count == 0) {
    clients_.erase(found);
    GetLogger().Log(zelvor::LogLevel::INFO, "Destroyed S3 client for: " + config.LogName());
  }
}

std::shared_ptr<S3Client> S3ConnectionManager::CreateClient(const S3Config& config) {
  S3ClientMaker maker;
  {
    // The maker is copied under the lock and called after it is released, so a slow maker does not
    // block the making or ending of a scope.
    std::lock_guard lock(g_maker_mutex);
    maker = g_maker;
  }
  return maker ? maker(config) : MakeS3HttpClient(config);
}

void S3ConnectionManager::Shutdown() {
  S3ConnectionManager& manager = Instance();
  std::lock_guard lock(manager.mutex_);
  manager.clients_.clear();
  // A later GetClient then runs the set-up again. Stores that release after this find no entry and
  // get just the warning.
  manager.initialized_ = false;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
