#include "core/curl_global.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zelvor::internal {
namespace {

// Trivially destructible, so they stay usable by threads still running during exit.
std::atomic<int64_t> g_live_handles{0};
std::once_flag g_init_once;
CURLcode g_init_result = CURLE_OK;  // written once, inside g_init_once

// Built right after a successful initialisation, so its destructor runs at exit before the
// destructors of anything built earlier, including the TLS library's own exit handler.
struct CurlExitCleanup {
  ~CurlExitCleanup() {
    if (g_live_handles.load(std::memory_order_acquire) == 0) curl_global_cleanup();
  }
};

}  // namespace

void EnsureCurlGlobalInit() {
  std::call_once(g_init_once, [] {
    g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (g_init_result == CURLE_OK) static CurlExitCleanup cleanup;
  });
  if (g_init_result != CURLE_OK) {
    throw std::runtime_error(std::string("Failed to initialize libcurl: ") + curl_easy_strerror(g_init_result));
  }
}

void CurlEasyDeleter::operator()(CURL* handle) const noexcept {
  curl_easy_cleanup(handle);
  g_live_handles.fetch_sub(1, std::memory_order_acq_rel);
}

CurlEasyHandle MakeCurlEasyHandle() {
  EnsureCurlGlobalInit();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return CurlEasyHandle();
  g_live_handles.fetch_add(1, std::memory_order_acq_rel);
  return CurlEasyHandle(handle);
}

}  // namespace zelvor::internal
