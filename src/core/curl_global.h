// libcurl's process-wide state, shared by every libcurl user of the library (the telemetry
// sender, the S3 store).
//
// Owner and lifetime: libcurl is initialised once per process, on the first call of
// EnsureCurlGlobalInit (MakeCurlEasyHandle calls it), with libcurl's default flags. Its state
// is cleaned up at process exit, after static destructors start running, but only when no
// easy handle made by MakeCurlEasyHandle is still alive then: a client that was never
// released keeps its telemetry worker and handle to the end, and cleaning up under a live
// handle is undefined. The operating system reclaims the state in that case.
//
// Thread safety: both functions may be called from any thread at any time.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace zelvor::internal {

// Initialises libcurl's global state unless this process already did. Throws
// std::runtime_error "Failed to initialize libcurl: " + libcurl's text when libcurl refuses;
// every later call throws the same.
void EnsureCurlGlobalInit();

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept;
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

// A new easy handle after making sure the global state exists; null when libcurl gives none.
// Handles made here are counted so that the exit clean-up can tell whether one is alive.
CurlEasyHandle MakeCurlEasyHandle();

}  // namespace zelvor::internal
