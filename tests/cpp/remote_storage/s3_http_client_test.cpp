#include "remote_storage/s3_http_client.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "remote_storage/fake_http_server.h"
#include "remote_storage/loopback_server.h"
#include "remote_storage/test_services.h"
#include "support/failing_allocations.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::S3Credentials;
using internal::backing_store::S3DeleteOutcome;
using internal::backing_store::S3ListPage;
using internal::backing_store::S3HttpClient;
using internal::backing_store::S3PutConditions;
using internal::backing_store::S3Reply;
using internal::backing_store::S3RequestSigner;
using internal::backing_store::S3Sha256Hex;

constexpr const char* kService = "ZELVOR_TEST_S3";

// The server checks signatures: the user scripts/test-services made is allowed everything.
S3Credentials TestUser() {
  const std::string keys = RequireTestService("ZELVOR_TEST_S3_KEYS");
  const size_t colon = keys.find(':');
  return S3Credentials{keys.substr(0, colon), keys.substr(colon + 1), ""};
}

S3HttpClient ClientFor(const std::string& bucket, S3Credentials credentials = TestUser()) {
  return S3HttpClient(bucket, "us-east-1", RequireTestService(kService), std::move(credentials));
}

// Each test writes below a folder of its own: the tests share one bucket and run in parallel.
std::string KeyPrefix() {
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
}

std::string BodyOf(const std::string& key) { return "body of " + key; }

// Puts every key with BodyOf(key) from a few threads (the server is slow one by one).
void PutAll(S3HttpClient& client, const std::vector<std::string>& keys) {
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < keys.size(); i = next++) {
        const S3Reply put = client.PutObject(keys[i], BodyOf(keys[i]));
        std::lock_guard lock(error_mutex);
        if (!put.ok()) errors.push_back(keys[i] + ": " + put.error);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(errors.empty()) << errors.size() << " puts failed, the first " << errors.front();
}

std::vector<std::string> NumberedKeys(const std::string& prefix, size_t count) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back(prefix + std::to_string(100000 + i));
  return keys;
}

// Every key under `prefix`, following continuation tokens with pages of `max_keys`.
std::vector<std::string> ListAll(S3HttpClient& client, const std::string& prefix, int max_keys, int* pages = nullptr) {
  std::vector<std::string> keys;
  std::string token;
  int count = 0;
  do {
    const S3ListPage page = client.ListObjectsPage(prefix, token, max_keys);
    EXPECT_TRUE(page.reply.ok()) << page.reply.error;
    if (!page.reply.ok()) break;
    for (const auto& object : page.objects) keys.push_back(object.key);
    token = page.truncated ? page.next_continuation_token : "";
    ++count;
  } while (!token.empty());
  if (pages != nullptr) *pages = count;
  return keys;
}

// The value of header `name` (any case) in a request head; empty when it has none.
std::string HeaderOf(const std::string& head, const std::string& name) {
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t end = std::min(head.find("\r\n", at + 2), head.size());
    const std::string line = head.substr(at + 2, end - at - 2);
    if (line.size() > name.size() && line[name.size()] == ':' && ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
  }
  return "";
}

TEST(S3HttpClientTest, ObjectsRoundTripUnderTheirLiteralKeys) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  ASSERT_TRUE(client.HeadBucket().ok()) << client.HeadBucket().error;

  const std::string odd = KeyPrefix() + "idx 1/../sl?ab+=&\xC3\xA9~";
  const std::string plain = KeyPrefix() + "sl?ab+=&\xC3\xA9~";  // what folding ".." would have named
  const std::string bytes("\x00\x01 value\xFF", 9);
  const S3Reply put = client.PutObject(odd, bytes);
  ASSERT_TRUE(put.ok()) << put.error;
  EXPECT_FALSE(put.etag.empty());

  const S3Reply got = client.GetObject(odd);
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.etag, put.etag);
  EXPECT_EQ(client.HeadObject(odd).etag, put.etag);
  const S3Reply missing = client.GetObject(plain);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error_code, "NoSuchKey");

  ASSERT_TRUE(client.DeleteObject(odd).ok());
  const S3Reply gone = client.GetObject(odd);
  EXPECT_EQ(gone.status, 404);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(client.HeadObject(odd).status, 404);
}

TEST(S3HttpClientTest, EmptyAndLargeBodies) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& body : {std::string(), large}) {
    const std::string key = KeyPrefix() + std::to_string(body.size());
    ASSERT_TRUE(client.PutObject(key, body).ok());
    const S3Reply got = client.GetObject(key);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got.body, body);
  }
}

TEST(S3HttpClientTest, ConditionalPutsAreRefusedWith412) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  const std::string key = KeyPrefix() + "map";
  ASSERT_TRUE(client.DeleteObject(key).ok());  // the server may outlive one run
  const S3Reply first = client.PutObject(key, "v1", S3PutConditions{std::nullopt, "*"});
  ASSERT_TRUE(first.ok()) << first.error;
  const S3Reply refused = client.PutObject(key, "v2", S3PutConditions{std::nullopt, "*"});
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(refused.error_code, "PreconditionFailed");
  EXPECT_EQ(client.PutObject(key, "v2", S3PutConditions{"\"not-the-etag\"", std::nullopt}).status, 412);
  const S3Reply second = client.PutObject(key, "v2", S3PutConditions{first.etag, std::nullopt});
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(client.GetObject(key).body, "v2");
}

TEST(S3HttpClientTest, WrongSecretMissingBucketAndUnreachableServerAreErrors) {
  SKIP_WITHOUT_SERVICE(kService);
  S3Credentials wrong = TestUser();
  wrong.secret_key += "x";
  const S3Reply refused_signature = ClientFor("zelvor-test", wrong).HeadBucket();
  EXPECT_EQ(refused_signature.status, 403);
  const S3Reply refused_put = ClientFor("zelvor-test", wrong).PutObject(KeyPrefix() + "k", "v");
  EXPECT_EQ(refused_put.status, 403);
  EXPECT_EQ(refused_put.error_code, "SignatureDoesNotMatch");
  EXPECT_NE(refused_put.error.find("SignatureDoesNotMatch"), std::string::npos) << refused_put.error;

  const S3Reply missing = ClientFor("zelvor-no-such-bucket").HeadBucket();
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());

  // Port 1 on loopback: nothing listens, the connection is refused at once.
  S3HttpClient nowhere("zelvor-test", "us-east-1", "http://127.0.0.1:1", TestUser());
  const S3Reply refused = nowhere.HeadBucket();
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.ok());
}

TEST(S3HttpClientTest, PagedListingFollowsContinuationTokensOverOddKeys) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  std::vector<std::string> keys = NumberedKeys(KeyPrefix() + "n/", 20);
  for (const char* odd : {"a b", "a+b", "a%20b", "a?b=c&d", "../up", "\xC3\xA9t\xC3\xA9", "tab\there", "<x>&'\""}) {
    keys.push_back(KeyPrefix() + odd);
  }
  PutAll(client, keys);
  std::vector<std::string> expected = keys;
  std::sort(expected.begin(), expected.end());  // the service lists in ascending byte order

  int pages = 0;
  EXPECT_EQ(ListAll(client, KeyPrefix(), 7, &pages), expected);
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(ListAll(client, KeyPrefix(), 0), expected);

  const S3ListPage first = client.ListObjectsPage(KeyPrefix() + "n/", "", 5);
  ASSERT_TRUE(first.reply.ok()) << first.reply.error;
  ASSERT_EQ(first.objects.size(), 5u);
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.objects[0].size, BodyOf(first.objects[0].key).size());
  EXPECT_EQ(first.objects[0].etag, client.HeadObject(first.objects[0].key).etag);
  EXPECT_TRUE(client.ListObjectsPage(KeyPrefix() + "nothing-here/", "", 0).objects.empty());
}

TEST(S3HttpClientTest, MultiObjectDeleteInBatchesReportsRefusedKeys) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  const std::vector<std::string> keys = NumberedKeys(KeyPrefix(), 2500);
  // The test bucket's policy refuses deleting anything under "undeletable/".
  const std::vector<std::string> kept = NumberedKeys("undeletable/" + KeyPrefix(), 3);
  std::vector<std::string> all = keys;
  all.insert(all.begin() + 1200, kept.begin(), kept.end());
  PutAll(client, all);

  std::vector<std::string> refused;
  for (size_t start = 0; start < all.size(); start += S3HttpClient::kMaxDeleteKeys) {
    const size_t end = std::min(all.size(), start + S3HttpClient::kMaxDeleteKeys);
    const S3DeleteOutcome outcome = client.DeleteObjects({all.begin() + start, all.begin() + end});
    ASSERT_TRUE(outcome.reply.ok()) << outcome.reply.error;
    for (const auto& failure : outcome.failures) {
      EXPECT_EQ(failure.code, "AccessDenied") << failure.key;
      EXPECT_FALSE(failure.message.empty());
      refused.push_back(failure.key);
    }
  }
  EXPECT_EQ(refused, kept);
  EXPECT_TRUE(ListAll(client, KeyPrefix(), 0).empty());
  EXPECT_EQ(ListAll(client, "undeletable/" + KeyPrefix(), 0), kept);

  EXPECT_TRUE(client.DeleteObjects({}).reply.ok());
  const S3DeleteOutcome too_many = client.DeleteObjects(NumberedKeys(KeyPrefix(), 1001));
  EXPECT_EQ(too_many.reply.status, 0);  // refused before any request
  EXPECT_FALSE(too_many.reply.ok());
}

TEST(S3HttpClientTest, GetObjectsFetchesManyConcurrentlyInKeyOrder) {
  SKIP_WITHOUT_SERVICE(kService);
  S3HttpClient client = ClientFor("zelvor-test");
  // More keys than the client has connections, so some wait for a handle to come back.
  std::vector<std::string> keys = NumberedKeys(KeyPrefix(), S3HttpClient::kMaxConnections + 44);
  PutAll(client, keys);
  keys.insert(keys.begin() + 7, KeyPrefix() + "missing");
  keys.insert(keys.begin() + 9, "");  // would name the bucket: refused without a request

  const std::vector<S3Reply> replies = client.GetObjects(keys);
  ASSERT_EQ(replies.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i == 7) {
      EXPECT_EQ(replies[i].status, 404);
      EXPECT_EQ(replies[i].error_code, "NoSuchKey");
      continue;
    }
    if (i == 9) {
      EXPECT_EQ(replies[i].status, 0);
      EXPECT_EQ(replies[i].error, "An S3 object key must not be empty");
      continue;
    }
    ASSERT_TRUE(replies[i].ok()) << keys[i] << ": " << replies[i].error;
    EXPECT_EQ(replies[i].body, BodyOf(keys[i]));
    EXPECT_EQ(replies[i].content_length, BodyOf(keys[i]).size());
    EXPECT_FALSE(replies[i].etag.empty());
  }
  EXPECT_TRUE(client.GetObjects({}).empty());
}

// Answers the first request of every connection with `reply` after `delay`, each connection on
// a thread of its own, so that many requests are kept waiting at once.
class SlowHttpServer {
 public:
  SlowHttpServer(std::string reply, std::chrono::milliseconds delay)
      : reply_(std::move(reply)), delay_(delay), server_(1024, [this](int listener) { Serve(listener); }) {}

  int port() const { return server_.port(); }

 private:
  void Serve(int listener) {
    std::vector<std::thread> connections;
    for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0;) {
      connections.emplace_back([this, client] {
        (void)ReadRequestHead(client);
        std::this_thread::sleep_for(delay_);
        ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
      });
    }
    for (std::thread& connection : connections) connection.join();
  }

  std::string reply_;
  std::chrono::milliseconds delay_;
  LoopbackServer server_;  // last: its thread reads the members above
};

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(S3HttpClientTest, GetObjectsWaitingForAConnectionSleeps) {
  // More keys than connections: the last waits for one of the others to end, without
  // spinning on the processor meanwhile.
  const std::chrono::seconds delay(2);
  SlowHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", delay);
  S3HttpClient client("zelvor-test", "us-east-1", "http://127.0.0.1:" + std::to_string(server.port()),
                      S3Credentials{"AKID", "secret", ""});
  const std::vector<std::string> keys = NumberedKeys("k", S3HttpClient::kMaxConnections + 1);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_before = ThreadCpuSeconds();
  const std::vector<S3Reply> replies = client.GetObjects(keys);
  const double cpu = ThreadCpuSeconds() - cpu_before;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * delay);
  for (const S3Reply& reply : replies) ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_LT(cpu, 0.5) << "seconds of processor time while waiting";
}

TEST(S3HttpClientTest, ShortBodiesAndServerFaultsAreRetriedThenReported) {
  // A real server cannot be made to cut a reply short or fail on demand.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";  // 3 of 10 bytes, then closed
  const std::string busy = "HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\n\r\n";
  const std::string throttled = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n";
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nETag: \"e\"\r\n\r\nabc";
  const auto client_of = [](const FakeHttpServer& server) {
    return S3HttpClient("zelvor-test", "us-east-1", "http://127.0.0.1:" + std::to_string(server.port()),
                        S3Credentials{"AKID", "secret", ""});
  };
  {
    FakeHttpServer server({cut, cut, cut});
    const S3Reply reply = client_of(server).GetObject("k");
    EXPECT_FALSE(reply.ok());
    EXPECT_TRUE(reply.body.empty()) << reply.body;  // never the partial object
  }
  {
    FakeHttpServer server({busy, cut, whole});
    const S3Reply reply = client_of(server).GetObject("k");
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.body, "abc");
    EXPECT_EQ(reply.etag, "\"e\"");
  }
  {
    FakeHttpServer server({busy, busy, busy});
    EXPECT_EQ(client_of(server).PutObject("k", "v").status, 503);
  }
  {
    FakeHttpServer server({cut, whole, whole});
    const std::vector<S3Reply> replies = client_of(server).GetObjects({"a", "b"});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].body, "abc");
    EXPECT_EQ(replies[1].body, "abc");
  }
  for (const bool concurrent : {false, true}) {
    // Services that throttle with "429 Too Many Requests" ask to slow down as well.
    FakeHttpServer server({throttled, whole});
    const S3Reply reply = concurrent ? client_of(server).GetObjects({"k"}).at(0) : client_of(server).GetObject("k");
    EXPECT_TRUE(reply.ok()) << "concurrent " << concurrent << ": " << reply.error;
  }
  for (const bool concurrent : {false, true}) {
    // A service that asks to slow down is given time: 50 ms, then 100 ms, before the retries.
    FakeHttpServer server({busy, busy, whole});
    const auto start = std::chrono::steady_clock::now();
    const S3Reply reply = concurrent ? client_of(server).GetObjects({"k"}).at(0) : client_of(server).GetObject("k");
    EXPECT_TRUE(reply.ok()) << reply.error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << "concurrent " << concurrent;
  }
}

TEST(S3HttpClientTest, RunningOutOfMemoryForAReplyLeavesTheClientUsable) {
  // A reply is gathered inside libcurl's callbacks: an allocation failing there comes back as
  // the exception, and the pooled handle that carried it serves the next request. Unwound
  // through libcurl instead, it left the handle inside a transfer that never ended, and every
  // later request on it failed.
  const std::string large(256 << 10, 'x');
  const std::string large_reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large;
  const std::string small_reply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  for (const bool concurrent : {false, true}) {
    FakeHttpServer server({large_reply, small_reply});
    S3HttpClient client("zelvor-test", "us-east-1", "http://127.0.0.1:" + std::to_string(server.port()),
                        S3Credentials{"AKID", "secret", ""});
    const auto get = [&](const std::string& key) {
      return concurrent ? client.GetObjects({key}).at(0) : client.GetObject(key);
    };
    {
      zelvor::test_support::AllocationLimit limit(64 << 10);
      EXPECT_THROW((void)get("large"), std::bad_alloc) << "concurrent " << concurrent;
    }
    const S3Reply reply = get("small");
    EXPECT_TRUE(reply.ok()) << "concurrent " << concurrent << ": " << reply.error;
    EXPECT_EQ(reply.body, "abc") << "concurrent " << concurrent;
  }
}

TEST(S3HttpClientTest, AReplyThatKeepsComingIsReadToItsEndHoweverLongItTakes) {
  // A large slab on a slow link, or one of many downloaded at once, takes longer than the 30 s
  // a silent connection is given; it must not be cut off while its bytes keep arriving.
  const std::string body(3300, 'x');
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  FakeHttpServer server({reply}, HttpPacing{100, std::chrono::seconds(1)});  // about 33 s
  const S3Reply got = S3HttpClient("zelvor-test", "us-east-1", "http://127.0.0.1:" + std::to_string(server.port()),
                                   S3Credentials{"AKID", "secret", ""})
                          .GetObject("k");
  ASSERT_TRUE(got.ok()) << got.error;
  EXPECT_EQ(got.body, body);
}

TEST(S3HttpClientTest, RequestsAreSignedOverTheHostTheyCarry) {
  // libcurl leaves the scheme's own port out of the Host header: an endpoint written with it
  // must still be signed over the Host the service receives. The requests go through a proxy,
  // which sees them as the service would.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const S3Credentials credentials{"AKID", "secret", ""};
  const S3RequestSigner::Clock clock = [] { return std::chrono::system_clock::time_point(std::chrono::hours(500'000)); };
  for (const char* endpoint : {"http://s3.test:80", "http://s3.test:9000"}) {
    FakeHttpServer proxy({ok});
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    const S3Reply reply = S3HttpClient("zelvor-test", "us-east-1", endpoint, credentials, false, clock).GetObject("k");
    ::unsetenv("http_proxy");
    ASSERT_TRUE(reply.ok()) << endpoint << ": " << reply.error;
    const std::string head = proxy.requests().at(0);
    const std::string host = HeaderOf(head, "Host");
    const auto expected = S3RequestSigner(credentials, "us-east-1", clock)
                              .Sign({"GET", host, "/zelvor-test/k", {}, {}, S3Sha256Hex("")});
    EXPECT_EQ(HeaderOf(head, "Authorization"), expected.headers.back().second) << endpoint << ", Host " << host;
  }
}

// Keeps every connection open and answers each of its requests with the connection's number
// (1 for the first accepted) as the body.
void ServeNumberedConnections(int listener) {
  std::vector<int> clients;
  std::vector<std::thread> threads;
  for (int number = 1;; ++number) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) break;
    clients.push_back(client);
    threads.emplace_back([client, number] {
      const std::string body = std::to_string(number);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      while (!ReadRequestHead(client).empty()) {
        if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
  }
  for (const int client : clients) ::shutdown(client, SHUT_RDWR);
  for (std::thread& thread : threads) thread.join();
  for (const int client : clients) ::close(client);
}

TEST(S3HttpClientTest, AForkedProcessNeverSendsOverItsParentsConnections) {
  // Two processes writing requests into one connection read each other's replies: one
  // object's bytes taken for another's, a refusal taken for a success.
  LoopbackServer server(8, ServeNumberedConnections);
  S3HttpClient client("zelvor-test", "us-east-1", "http://127.0.0.1:" + std::to_string(server.port()),
                      S3Credentials{"AKID", "secret", ""});
  ASSERT_EQ(client.GetObject("k").body, "1");
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const std::string body = client.GetObject("k").body;
    const bool written = ::write(pipe_ends[1], body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  std::string child_body;
  char chunk[64];
  for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof(chunk))) > 0;) child_body.append(chunk, static_cast<size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(child_body, "2") << "the child's request went over the parent's connection";
  EXPECT_EQ(client.GetObject("k").body, "1") << "the parent keeps its connection";
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
