#include "remote_storage/s3_http_client.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <charconv>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "remote_storage/preallocated_stream_buf.h"
#include "remote_storage/s3_config.h"
#include "remote_storage/s3_xml.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr long kConnectTimeoutMs = 5000;
// A transfer that moves less than a byte a second for this long has stalled. No limit is put
// on a transfer that keeps moving: a large slab on a slow link, or one of an index's slabs all
// downloaded at once, may need far longer.
constexpr long kStallLimitS = 30;
constexpr long kKeepAliveIntervalS = 30;
constexpr long kPollIntervalMs = 1000;
constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kFirstRetryDelay{50};

// How long to wait before attempt `attempt` + 1, doubling from the first retry on, so that a
// service asking to slow down is given time.
std::chrono::milliseconds RetryDelay(int attempt) { return kFirstRetryDelay * (1 << (attempt - 1)); }

// Failures that another attempt may not meet: no reply or a body cut short, the service's
// own faults and its requests to slow down (some services throttle with 429 Too Many
// Requests). Other refusals (4xx) are answers and are not retried.
bool IsTransient(const S3Reply& reply) {
  if (reply.ok()) return false;
  return reply.status == 0 || reply.status >= 500 || reply.status == 429 ||
         (reply.status >= 200 && reply.status <= 299) ||
         reply.error_code == "RequestTimeout" || reply.error_code == "SlowDown";
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

// "name:" at the start of a header line, in any case; the trimmed value after it.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() <= name.size()) return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  return value;
}

std::string Base64Md5(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not compute an MD5 digest");
  }
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];  // EVP_EncodeBlock ends with a NUL
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
}

// An empty key would name the bucket itself: a get would list it, a put would be refused
// in a way that looks like a service fault.
S3Reply EmptyKeyReply() {
  S3Reply reply;
  reply.error = "An S3 object key must not be empty";
  return reply;
}

}  // namespace

struct S3HttpClient::Request {
  std::string method;
  std::string key;  // empty: the bucket itself
  S3NameValues query;
  std::string_view body;
  S3NameValues headers;  // sent and signed
};

// One request on one pooled easy handle, from its options to its reply. It gives the handle
// back to the pool (after detaching it from a multi handle) when destroyed, so an exception
// never loses a handle. Neither copied nor moved: libcurl holds pointers into it.
class S3HttpClient::Transfer {
 public:
  Transfer(S3HttpClient& client, const Request& request, zelvor::internal::CurlEasyHandle handle)
      : client_(client),
        handle_(std::move(handle)),
        method_(request.method),
        // An empty body still gets storage: a buffer without any refuses every seek.
        upload_(reinterpret_cast<const uint8_t*>(request.body.empty() ? "" : request.body.data()), request.body.size()) {
    // Path style puts the bucket first; an empty key names the bucket itself.
    std::string path = client.path_style_ ? "/" + client.bucket_ : "";
    if (!request.key.empty() || !client.path_style_) path += "/" + request.key;

    const S3SignableRequest signable{request.method, client.host_,   path,
                                     request.query,  request.headers, S3Sha256Hex(request.body)};
    const S3SignedRequest signed_request = client.signer_.Sign(signable);
    // The Host signed, sent as it is: libcurl's own would drop a port the scheme implies.
    headers_.Add("Host: " + client.host_);
    for (const auto& [name, value] : request.headers) headers_.Add(name + ": " + value);
    for (const auto& [name, value] : signed_request.headers) headers_.Add(name + ": " + value);
    headers_.Add("Expect:");  // no 100-continue round trip before a body
    url_ = client.base_url_ + S3UriEncode(path, true);
    if (!request.query.empty()) {
      url_ += '?';
      url_ += S3CanonicalQuery(request.query);
    }

    CURL* curl = handle_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.list);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalS);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallLimitS);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
      // Object bodies stream from the caller's bytes, read in place; libcurl seeks back to
      // the start when it has to send a body again.
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::ReadBody);
      curl_easy_setopt(curl, CURLOPT_READDATA, &upload_);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &Transfer::SeekBody);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload_);
    } else if (request.method == "POST") {
      // libcurl reads the caller's bytes in place; a null pointer would mean "no body set".
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, handle_.get());
    client_.ReturnHandle(std::move(handle_));
  }

  CURL* curl() const { return handle_.get(); }

  void AttachTo(CURLM* multi) {
    if (curl_multi_add_handle(multi, handle_.get()) != CURLM_OK) throw std::runtime_error("libcurl refused a transfer");
    multi_ = multi;
  }

  // The reply once libcurl has finished with `code`. Throws what a callback of the transfer
  // threw (no memory for the reply).
  S3Reply Finish(CURLcode code) {
    if (callback_failure_) std::rethrow_exception(callback_failure_);
    curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &reply_.status);
    if (code != CURLE_OK) {
      reply_.error = curl_easy_strerror(code);
      reply_.body.clear();  // a body cut short must never pass for the object
    } else if (reply_.status < 200 || reply_.status > 299) {
      const std::string status = "HTTP " + std::to_string(reply_.status);
      if (const std::optional<S3ErrorBody> parsed = ParseS3ErrorBody(reply_.body)) {
        reply_.error_code = parsed->code;
        reply_.error = parsed->code + ": " + parsed->message + " (" + status + ")";
      } else {
        reply_.error = reply_.body.empty() ? status : status + ": " + reply_.body;
      }
    } else if (method_ != "HEAD" && reply_.content_length && *reply_.content_length != reply_.body.size()) {
      reply_.error = "S3 reply body has " + std::to_string(reply_.body.size()) + " bytes, Content-Length said " +
                     std::to_string(*reply_.content_length);
      reply_.body.clear();
    }
    return std::move(reply_);
  }

 private:
  static size_t ReadBody(char* buffer, size_t size, size_t count, void* body) {
    return static_cast<size_t>(static_cast<PreallocatedStreamBuf*>(body)->sgetn(buffer, static_cast<std::streamsize>(size * count)));
  }

  static int SeekBody(void* body, curl_off_t offset, int origin) {
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    const auto position = static_cast<PreallocatedStreamBuf*>(body)->pubseekpos(offset, std::ios_base::in);
    return position == std::streampos(std::streamoff(-1)) ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    Transfer& transfer = *static_cast<Transfer*>(self);
    return transfer.Guarded(size * count, [&] { transfer.reply_.body.append(data, size * count); });
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    Transfer& transfer = *static_cast<Transfer*>(self);
    return transfer.Guarded(size * count, [&] { transfer.ReadHeader(std::string_view(data, size * count)); });
  }

  // Runs a callback's work. An exception must not unwind through libcurl: the handle would
  // stay inside a transfer that never ended, and every later request on it would fail. It is
  // kept for Finish instead, and the count returned short, which ends the transfer.
  template <typename Work>
  size_t Guarded(size_t bytes, const Work& work) noexcept {
    try {
      work();
      return bytes;
    } catch (...) {
      callback_failure_ = std::current_exception();
      return 0;
    }
  }

  void ReadHeader(std::string_view line) {
    if (line.starts_with("HTTP/")) {  // a new reply's headers: forget any earlier ones
      reply_.etag.clear();
      reply_.content_length.reset();
    } else if (const auto etag = HeaderValue(line, "etag:")) {
      reply_.etag = std::string(*etag);
    } else if (const auto length = HeaderValue(line, "content-length:")) {
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (error == std::errc() && end == length->data() + length->size()) reply_.content_length = value;
    }
  }

  S3HttpClient& client_;
  zelvor::internal::CurlEasyHandle handle_;
  std::string method_;
  PreallocatedStreamBuf upload_;  // the body of a put, over the caller's bytes
  std::string url_;
  HeaderList headers_;
  S3Reply reply_;
  std::exception_ptr callback_failure_;  // what a callback threw; the transfer ended there
  CURLM* multi_ = nullptr;
};

S3HttpClient::S3HttpClient(std::string bucket, std::string region, std::string endpoint, S3Credentials credentials,
                           bool use_path_style, S3RequestSigner::Clock clock)
    : bucket_(std::move(bucket)),
      path_style_(!endpoint.empty() || use_path_style),
      signer_(std::move(credentials), region, std::move(clock)),
      pool_process_(::getpid()) {
  if (endpoint.empty()) {
    host_ = (path_style_ ? "" : bucket_ + ".") + "s3." + region + ".amazonaws.com";
    base_url_ = "https://" + host_;
  } else {
    base_url_ = S3EndpointUrl(std::move(endpoint));
    host_ = base_url_.substr(base_url_.find("://") + 3);
    host_ = host_.substr(0, host_.find('/'));
  }
  // Returning a handle must not allocate: it runs in destructors.
  idle_handles_.reserve(kMaxConnections);
}

S3Reply S3HttpClient::HeadBucket() {
  // No bucket name holds a "/". One in ours would move every request to another place:
  // "bucket/" in path style answers this check, then puts each object under a key that
  // begins with "/", where no listing of the store's prefix finds it.
  if (bucket_.find('/') != std::string::npos) {
    S3Reply reply;
    reply.error = "An S3 bucket name cannot contain '/'";
    return reply;
  }
  return Send({"HEAD", "", {}, {}, {}});
}

S3Reply S3HttpClient::PutObject(const std::string& key, std::string_view body, const S3PutConditions& conditions) {
  if (key.empty()) return EmptyKeyReply();
  S3NameValues headers{{"Content-Type", "binary/octet-stream"}};
  if (conditions.if_match) headers.emplace_back("If-Match", *conditions.if_match);
  if (conditions.if_none_match) headers.emplace_back("If-None-Match", *conditions.if_none_match);
  return Send({"PUT", key, {}, body, std::move(headers)});
}

S3Reply S3HttpClient::GetObject(const std::string& key) {
  return key.empty() ? EmptyKeyReply() : Send({"GET", key, {}, {}, {}});
}

S3Reply S3HttpClient::HeadObject(const std::string& key) {
  return key.empty() ? EmptyKeyReply() : Send({"HEAD", key, {}, {}, {}});
}

S3Reply S3HttpClient::DeleteObject(const std::string& key) {
  return key.empty() ? EmptyKeyReply() : Send({"DELETE", key, {}, {}, {}});
}

S3DeleteOutcome S3HttpClient::DeleteObjects(const std::vector<std::string>& keys) {
  S3DeleteOutcome outcome;
  if (keys.empty()) return outcome;
  if (keys.size() > kMaxDeleteKeys) {
    outcome.reply.error = "A multi-object delete takes at most " + std::to_string(kMaxDeleteKeys) + " keys, got " +
                          std::to_string(keys.size());
    return outcome;
  }
  const std::optional<std::string> body = S3DeleteRequestBody(keys);
  if (!body) {
    outcome.reply.error = "A key to delete holds a control character that a multi-object delete cannot carry";
    return outcome;
  }
  // The service refuses a multi-object delete whose body carries no checksum.
  outcome.reply = Send({"POST", "", {{"delete", ""}}, *body,
                        {{"Content-Type", "application/xml"}, {"Content-MD5", Base64Md5(*body)}}});
  if (!outcome.reply.ok()) return outcome;
  std::optional<std::vector<S3DeleteFailure>> failures = ParseS3DeleteFailures(outcome.reply.body);
  if (!failures) {
    outcome.reply.error = "The multi-object delete reply is not a DeleteResult";
    return outcome;
  }
  outcome.failures = std::move(*failures);
  outcome.reply.body.clear();
  return outcome;
}

S3ListPage S3HttpClient::ListObjectsPage(const std::string& prefix, const std::string& continuation_token,
                                         int max_keys) {
  // Keys come URL-encoded, so that any byte of a key survives the XML of the reply.
  S3NameValues query{{"list-type", "2"}, {"prefix", prefix}, {"encoding-type", "url"}};
  if (!continuation_token.empty()) query.emplace_back("continuation-token", continuation_token);
  if (max_keys > 0) query.emplace_back("max-keys", std::to_string(max_keys));
  S3ListPage page;
  page.reply = Send({"GET", "", std::move(query), {}, {}});
  if (!page.reply.ok()) return page;
  page.reply.error = ParseS3ListPage(page.reply.body, page);
  if (!page.reply.ok()) {
    page.objects.clear();
    page.truncated = false;
    page.next_continuation_token.clear();
    return page;
  }
  page.reply.body.clear();
  return page;
}

std::vector<S3Reply> S3HttpClient::GetObjects(const std::vector<std::string>& keys) {
  std::vector<S3Reply> replies(keys.size());
  if (keys.empty()) return replies;
  zelvor::internal::EnsureCurlGlobalInit();
  const CurlMultiHandle multi(curl_multi_init());
  if (!multi) throw std::runtime_error("libcurl gave no multi handle for S3 requests");
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kMaxConnections));

  // Positions still to send, each with the earliest time it may go: retries of transient
  // failures wait their back-off at the back.
  using Clock = std::chrono::steady_clock;
  struct Waiting {
    size_t position;
    Clock::time_point not_before;
  };
  std::deque<Waiting> waiting;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < keys.size(); ++i) waiting.push_back({i, start});
  std::vector<int> attempts(keys.size(), 0);
  // Declared after `multi`, so that transfers still running on an exception detach first.
  std::vector<std::pair<size_t, std::unique_ptr<Transfer>>> running;
  while (!waiting.empty() || !running.empty()) {
    // Wait for a handle only when nothing runs: waiting while holding handles could starve
    // another caller that holds the rest.
    bool out_of_handles = false;
    while (!waiting.empty() && waiting.front().not_before <= Clock::now()) {
      const size_t next = waiting.front().position;
      if (keys[next].empty()) {
        replies[next] = EmptyKeyReply();
        waiting.pop_front();
        continue;
      }
      std::optional<zelvor::internal::CurlEasyHandle> handle =
          running.empty() ? std::optional(TakeHandle()) : TryTakeHandle();
      if (!handle) {
        out_of_handles = true;
        break;
      }
      auto transfer = std::make_unique<Transfer>(*this, Request{"GET", keys[next], {}, {}, {}}, std::move(*handle));
      transfer->AttachTo(multi.get());
      running.emplace_back(next, std::move(transfer));
      waiting.pop_front();
      ++attempts[next];
    }
    if (running.empty()) {
      if (!waiting.empty()) std::this_thread::sleep_until(waiting.front().not_before);
      continue;
    }
    int still_running = 0;
    if (curl_multi_perform(multi.get(), &still_running) != CURLM_OK) {
      throw std::runtime_error("libcurl failed to drive concurrent S3 requests");
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto done = std::find_if(running.begin(), running.end(),
                                     [&](const auto& entry) { return entry.second->curl() == message->easy_handle; });
      if (done == running.end()) continue;
      const size_t position = done->first;
      replies[position] = done->second->Finish(message->data.result);
      running.erase(done);  // the message points into the handle: read nothing of it after this
      out_of_handles = false;  // its handle is back in the pool
      if (attempts[position] < kMaxAttempts && IsTransient(replies[position])) {
        waiting.push_back({position, Clock::now() + RetryDelay(attempts[position])});
      }
    }
    if (!running.empty() && still_running > 0) {
      // Wake for the next retry that falls due, not only for the running transfers. A request
      // already due that found no handle sleeps until one of ours ends (or for the interval,
      // when another caller holds the rest) instead of spinning.
      long timeout_ms = kPollIntervalMs;
      if (!waiting.empty() && !out_of_handles) {
        const auto due = std::chrono::ceil<std::chrono::milliseconds>(waiting.front().not_before - Clock::now());
        timeout_ms = std::clamp<long>(static_cast<long>(due.count()), 0, kPollIntervalMs);
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(timeout_ms), nullptr);
    }
  }
  return replies;
}

S3Reply S3HttpClient::Send(const Request& request) {
  for (int attempt = 1;; ++attempt) {
    S3Reply reply;
    {
      Transfer transfer(*this, request, TakeHandle());
      reply = transfer.Finish(curl_easy_perform(transfer.curl()));
    }
    if (attempt == kMaxAttempts || !IsTransient(reply)) return reply;
    std::this_thread::sleep_for(RetryDelay(attempt));
  }
}

void S3HttpClient::LeaveInheritedHandlesLocked() {
  const pid_t process = ::getpid();
  if (process == pool_process_) return;
  // The copies are left open, never cleaned up: closing one could end a TLS session the
  // parent still uses. Handles in use at the fork belong to threads this process lacks.
  for (zelvor::internal::CurlEasyHandle& handle : idle_handles_) (void)handle.release();
  idle_handles_.clear();
  handles_made_ = 0;
  pool_process_ = process;
}

zelvor::internal::CurlEasyHandle S3HttpClient::TakeHandleLocked(std::unique_lock<std::mutex>& lock) {
  if (!idle_handles_.empty()) {
    zelvor::internal::CurlEasyHandle handle = std::move(idle_handles_.back());
    idle_handles_.pop_back();
    lock.unlock();
    curl_easy_reset(handle.get());  // keeps the handle's open connection
    return handle;
  }
  ++handles_made_;
  lock.unlock();
  zelvor::internal::CurlEasyHandle handle;
  try {
    handle = zelvor::internal::MakeCurlEasyHandle();
  } catch (...) {
    lock.lock();
    --handles_made_;
    handle_returned_.notify_one();
    throw;
  }
  if (!handle) {
    lock.lock();
    --handles_made_;
    handle_returned_.notify_one();
    throw std::runtime_error("libcurl gave no handle for an S3 request");
  }
  return handle;
}

zelvor::internal::CurlEasyHandle S3HttpClient::TakeHandle() {
  std::unique_lock lock(pool_mutex_);
  LeaveInheritedHandlesLocked();
  handle_returned_.wait(lock, [&] { return !idle_handles_.empty() || handles_made_ < kMaxConnections; });
  return TakeHandleLocked(lock);
}

std::optional<zelvor::internal::CurlEasyHandle> S3HttpClient::TryTakeHandle() {
  std::unique_lock lock(pool_mutex_);
  LeaveInheritedHandlesLocked();
  if (idle_handles_.empty() && handles_made_ >= kMaxConnections) return std::nullopt;
  return TakeHandleLocked(lock);
}

void S3HttpClient::ReturnHandle(zelvor::internal::CurlEasyHandle handle) {
  {
    std::lock_guard lock(pool_mutex_);
    idle_handles_.push_back(std::move(handle));
  }
  handle_returned_.notify_one();
}

}  // namespace zelvor_encrypted_index::internal::backing_store
