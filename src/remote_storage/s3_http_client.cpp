#include "remote_storage/s3_http_client.h"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 30000;
constexpr long kKeepAliveIntervalS = 30;

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t ReadEtag(char* data, size_t size, size_t count, void* target) {
  const std::string_view line(data, size * count);
  constexpr std::string_view kName = "etag:";
  if (line.size() > kName.size()) {
    bool matches = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      matches = matches && std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (matches) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
      *static_cast<std::string*>(target) = std::string(value);
    }
  }
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

}  // namespace

S3HttpClient::S3HttpClient(std::string bucket, std::string region, std::string endpoint, S3Credentials credentials,
                           S3RequestSigner::Clock clock)
    : bucket_(std::move(bucket)),
      path_style_(!endpoint.empty()),
      signer_(std::move(credentials), region, std::move(clock)) {
  if (endpoint.empty()) {
    host_ = bucket_ + ".s3." + region + ".amazonaws.com";
    base_url_ = "https://" + host_;
  } else {
    if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
    while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
    base_url_ = endpoint;
    host_ = endpoint.substr(endpoint.find("://") + 3);
    host_ = host_.substr(0, host_.find('/'));
  }
}

S3Reply S3HttpClient::HeadBucket() { return Send("HEAD", "", "", {}); }

S3Reply S3HttpClient::PutObject(const std::string& key, const std::string& body, const S3PutConditions& conditions) {
  S3NameValues headers{{"Content-Type", "binary/octet-stream"}};
  if (conditions.if_match) headers.emplace_back("If-Match", *conditions.if_match);
  if (conditions.if_none_match) headers.emplace_back("If-None-Match", *conditions.if_none_match);
  return Send("PUT", key, body, headers);
}

S3Reply S3HttpClient::GetObject(const std::string& key) { return Send("GET", key, "", {}); }

S3Reply S3HttpClient::HeadObject(const std::string& key) { return Send("HEAD", key, "", {}); }

S3Reply S3HttpClient::DeleteObject(const std::string& key) { return Send("DELETE", key, "", {}); }

zelvor::internal::CurlEasyHandle S3HttpClient::TakeHandle() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_handles_.empty()) {
      zelvor::internal::CurlEasyHandle handle = std::move(idle_handles_.back());
      idle_handles_.pop_back();
      curl_easy_reset(handle.get());
      return handle;
    }
  }
  zelvor::internal::CurlEasyHandle handle = zelvor::internal::MakeCurlEasyHandle();
  if (!handle) throw std::runtime_error("libcurl gave no handle for an S3 request");
  return handle;
}

void S3HttpClient::ReturnHandle(zelvor::internal::CurlEasyHandle handle) {
  std::lock_guard lock(pool_mutex_);
  idle_handles_.push_back(std::move(handle));
}

S3Reply S3HttpClient::Send(const std::string& method, const std::string& key, const std::string& body,
                           const S3NameValues& headers) {
  // Path-style puts the bucket first; an empty key names the bucket itself.
  std::string path = path_style_ ? "/" + bucket_ : "";
  if (!key.empty() || !path_style_) path += "/" + key;

  S3SignableRequest request{method, host_, path, {}, headers, S3Sha256Hex(body)};
  const S3SignedRequest signed_request = signer_.Sign(request);

  HeaderList header_list;
  for (const auto& [name, value] : headers) header_list.Add(name + ": " + value);
  for (const auto& [name, value] : signed_request.headers) header_list.Add(name + ": " + value);
  header_list.Add("Expect:");  // no 100-continue round trip before a body

  zelvor::internal::CurlEasyHandle handle = TakeHandle();
  CURL* curl = handle.get();
  const std::string url = base_url_ + S3UriEncode(path, true);
  S3Reply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalS);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kRequestTimeoutMs / 1000);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadEtag);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.etag);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_off_t announced = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  ReturnHandle(std::move(handle));

  if (code != CURLE_OK) {
    reply.error = curl_easy_strerror(code);
  } else if (reply.status < 200 || reply.status > 299) {
    reply.error = "HTTP " + std::to_string(reply.status) + (reply.body.empty() ? "" : ": " + reply.body);
  } else if (method == "GET" && announced >= 0 && static_cast<size_t>(announced) != reply.body.size()) {
    reply.error = "S3 reply body has " + std::to_string(reply.body.size()) + " bytes, Content-Length said " +
                  std::to_string(announced);
  }
  return reply;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
