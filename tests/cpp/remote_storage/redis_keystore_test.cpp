/*
 * Runs the Redis store against real servers (plain, TLS, asking for client certificates, wrongly
 * named, full) and against bare sockets and scripted servers for situations those do not produce
 * on demand. One part plugs the store into the shared keystore contract; the rest opens
 * RedisKeystore directly and checks error texts, the keys as the server sees them and the calls
 * that follow a failure. Those later calls matter because commands and replies share one ordered
 * connection: a command or reply left behind by a failure shows in the next answer.
 */
#include "remote_storage/redis_keystore.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "fake_resp_server.h"
#include "redis_test_support.h"
#include "remote_storage/redis_index_listing.h"
#include "remote_storage/remote_store_kinds.h"
#include "silent_server.h"
#include "storage/keystore_contract.h"
#include "support/failing_allocations.h"
#include "support/log_capture.h"
#include "support/resident_memory.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::ThrownMessage;
using zelvor::test_support::LogCapture;

using internal::backing_store::RedisKeystore;
using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;

// The process id keeps test programs that run at the same time on one server out of each other's
// config entries. The static builds the name once, so stores opened at different times in one run
// share it.
const std::string& ConfigHashName() {
  static const std::string name = "contract_config_" + std::to_string(::getpid());
  return name;
}

std::unique_ptr<Keystore> MakeStore(const std::string& connection, BackingStoreType role) {
  DBConfig config(Location::Redis, ConfigHashName(), connection);
  // Registration comes before the factory is asked for a store. The cast below then checks that
  // the factory chose the Redis store and not another kind.
  RegisterRemoteStoreKinds();
  std::unique_ptr<Keystore> store = Keystore::CreateKeystore(config, role);
  EXPECT_NE(dynamic_cast<RedisKeystore*>(store.get()), nullptr);
  return store;
}

// 64 rows of 1 MiB, and the two ways a batch of them reaches Redis: as fixed rows and as
// variable values.
struct MegabyteRowBatch {
  static constexpr size_t kRow = 1 << 20;
  struct LabelledPush {
    const char* label;
    std::function<void(RedisKeystore&, uint64_t index_id)> push;
  };

  // Members are initialised in the order of their declaration, so keys has its 64 entries before
  // values takes its size from them.
  MegabyteRowBatch() : keys(64), values(keys.size(), std::vector<uint8_t>(kRow, 7)) {
    std::iota(keys.begin(), keys.end(), 0);
    rows = PatternRows(keys, kRow);
    pushes = {
        {"fixed rows",
         [this](RedisKeystore& store, uint64_t index_id) { store.BatchPushItemsImpl(index_id, keys, rows); }},
        {"variable values",
         [this](RedisKeystore& store, uint64_t index_id) { store.BatchPushVariableImpl(index_id, keys, values); }},
    };
  }
  // The pushes capture this, so those in a copy would still push the rows of the original, and
  // would dangle once it is gone.
  MegabyteRowBatch(const MegabyteRowBatch&) = delete;
  MegabyteRowBatch& operator=(const MegabyteRowBatch&) = delete;

  std::vector<uint64_t> keys;
  Array2D<unsigned char> rows;
  std::vector<std::vector<uint8_t>> values;
  std::vector<LabelledPush> pushes;
};

KeystoreDifferences RedisDifferences() {
  KeystoreDifferences differences;
  // Map entries sit in a hash apart from that of the items, as KeyLayoutAsRedisSeesIt shows, so
  // they do not count as items.
  differences.map_entries_are_items = false;
  differences.reads_short_values_as_prefix = true;
  return differences;
}

// The service strings are looked up inside the factories, when a test asks for its store, and not
// while the suites are being registered. The folder argument goes unused because the data lives on
// the server.
INSTANTIATE_TEST_SUITE_P(
    Redis, KeystoreContractTest,
    testing::Values(KeystoreContractParam{"RedisPlain", Location::Redis,
                                          [](BackingStoreType role, const std::filesystem::path&) {
                                            return MakeStore(RequireTestService(kRedis), role);
                                          },
                                          RedisDifferences()},
                    KeystoreContractParam{"RedisTls", Location::Redis,
                                          [](BackingStoreType role, const std::filesystem::path&) {
                                            return MakeStore(TlsConnection(kRedisMtls, true), role);
                                          },
                                          RedisDifferences()}),
    ContractParamName);

// Searching backwards from position 0 can only match at the very start, so the rest of a long text
// is not scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Bypasses the factory that MakeStore uses, so a test gets the concrete type with its Impl methods
// and sees directly what the constructor throws.
std::unique_ptr<RedisKeystore> Open(const std::string& connection, BackingStoreType role = BackingStoreType::Vectors,
                                    const std::string& table = ConfigHashName()) {
  return std::make_unique<RedisKeystore>(DBConfig(Location::Redis, table, connection), role);
}

// GoogleTest builds a new fixture for each test, so each one draws its own index id, and a skip in
// SetUp keeps the test body from running.
class RedisKeystoreTest : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_SERVICE(kRedis); }
  uint64_t index_id_ = UniqueIndexId();
};

TEST_F(RedisKeystoreTest, KeyLayoutAsRedisSeesIt) {
  // Database 2 holds nothing but this test's keys.
  const std::string table = "layout_" + std::to_string(::getpid());
  // The service's string names a database already; the appended pair takes its place because the
  // parser lets the later one win.
  auto store = Open(RequireTestService(kRedis) + ",db:2", BackingStoreType::Vectors, table);
  const std::string row = "abcdefgh";
  store->BatchPushItemsImpl(7, {258}, Array2D<unsigned char>(std::vector<unsigned char>(row.begin(), row.end()), 8));
  const std::vector<uint8_t> map = {'m', 0, 'p'};
  ASSERT_TRUE(store->PushMapImpl(7, ~0ULL, map.data(), map.size(), 42, 0));
  store->PushConfigItem("idx.zei", map.data(), 1);

  // Items are stored in binary: the hash is named by slot 10 and the field by key 258, both as
  // eight little-endian bytes. 258 is 1 * 256 + 2, hence \x02\x01 and six zero bytes.
  EXPECT_EQ(RedisCli(kRedis, 2, "HGETALL \"\\x0a\\x00\\x00\\x00\\x00\\x00\\x00\\x00\""),
            "1) \"\\x02\\x01\\x00\\x00\\x00\\x00\\x00\\x00\"\n2) \"abcdefgh\"\n");
  // Maps use decimal text instead: the hash is "10", the key ~0ULL becomes field
  // 18446744073709551615, and field 42 holds the version 1 that the first push stored. The zero
  // byte inside the value shows that it travels by length and not as a C string.
  EXPECT_EQ(RedisCli(kRedis, 2, "HMGET 10 18446744073709551615 42"), "1) \"m\\x00p\"\n2) \"1\"\n");
  EXPECT_EQ(RedisCli(kRedis, 2, "HGETALL " + table), "1) \"idx.zei\"\n2) \"m\"\n");
  // Index 6 in role 4 is the same slot.
  auto metadata = Open(RequireTestService(kRedis) + ",db:2", BackingStoreType::Metadata, table);
  EXPECT_EQ(metadata->GetAllKeys(6), std::vector<uint64_t>{258});
  store->DeleteIndexImpl(7);
  store->DeleteConfigItem("idx.zei");
  // Redis removes a hash together with its last field, so an empty database proves that the item,
  // the map with its version and the config entry are all gone.
  EXPECT_EQ(RedisCli(kRedis, 2, "DBSIZE"), "(integer) 0\n");
}

TEST_F(RedisKeystoreTest, DatabaseSelection) {
  const std::string connection = RequireTestService(kRedis);
  // 99 is a valid number, so only the server can refuse it, and its reply becomes part of the
  // message. "1a" further down is refused by the check of the connection string itself.
  EXPECT_EQ(ThrownMessage<std::exception>([&] { Open(connection + ",db:99"); }),
            "Failed to select Redis database: unexpected reply: ERR DB index is out of range");
  // The lister refuses it as well instead of listing database 0.
  EXPECT_EQ(ThrownMessage<std::exception>(
                [&] { ListRedisIndexes(DBConfig(Location::Redis, "x", connection + ",db:99")); }),
            "Failed to select Redis database: ERR DB index is out of range");
  EXPECT_EQ(ThrownMessage<std::exception>([&] { Open(connection + ",db:1a"); }), "Invalid Redis DB value: 1a");
  EXPECT_EQ(ThrownMessage<std::exception>([&] { RedisKeystore(DBConfig(Location::Redis, std::nullopt, connection),
                                           BackingStoreType::Index); }),
            "Invalid DBConfig: missing db_connection_string or table_name.");
}

TEST_F(RedisKeystoreTest, ClosedPortFailsAtOnceAndASilentOneAtTheLimit) {
  // Port 0 in the zeroed address lets the system choose a free port. Once the socket is closed
  // nothing listens there, so a connection attempt is refused at once.
  const int closed = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownMessage<std::exception>([&] { Open("host:127.0.0.1,port:" + std::to_string(closed) + ",db:0"); }),
            "Failed to connect to Redis: Connection refused");
  // Well before the 5 s connect limit; a bound near zero would fail on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // A listener whose accept queue is full drops further connection attempts unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // A backlog of 0 keeps the accept queue at its smallest, and nothing here ever accepts, so a few
  // connections fill it and it stays full.
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // The sockets are non-blocking because an attempt that no longer fits in the queue would
    // otherwise hold up the test itself.
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), length);
  }
  start = std::chrono::steady_clock::now();
  const std::string text = ThrownMessage<std::exception>(
      [&] { Open("host:127.0.0.1,port:" + std::to_string(ntohs(address.sin_port)) + ",db:0"); });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "Failed to connect to Redis: Connection timed out");
  // The lower bound shows that the 5 s limit ended the wait and not some earlier failure; the
  // upper one leaves 3 s for a loaded machine.
  EXPECT_GT(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(8));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(RedisKeystoreTest, ASilentServerFailsTheSetUpAtTheConnectLimit) {
  // The text names the step that was waiting. On a plain connection that is the reply to selecting
  // the database; over TLS the handshake comes first and never completes. The store adds "(db=0)"
  // or "SSL configuration failed" to the wording of the lister.
  const struct {
    const char* label;
    const char* options;
    bool lister;
    const char* error;
  } cases[] = {
      {"store", "", false, "Failed to select Redis database (db=0): Connection timed out"},
      {"store over TLS", ",ssl:true", false,
       "SSL configuration failed: Failed to initiate SSL connection to Redis: Connection timed out"},
      {"lister", "", true, "Failed to select Redis database: Connection timed out"},
      {"lister over TLS", ",ssl:true", true, "Failed to initiate SSL connection to Redis: Connection timed out"},
  };
  const std::vector<SilentServerAttempt> attempts =
      AttemptsAgainstSilentServers(std::size(cases), std::chrono::seconds(20), [&](size_t i, int port) {
        const std::string connection = "host:127.0.0.1,port:" + std::to_string(port) + ",db:0" + cases[i].options;
        if (cases[i].lister) {
          ListRedisIndexes(DBConfig(Location::Redis, "silent", connection));
        } else {
          Open(connection);
        }
      });
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(attempts[i].error, cases[i].error);
    // Half a second below the 5 s limit allows for timer slack. A much shorter wait would mean
    // that the attempt failed for some other reason than the silence.
    EXPECT_GT(attempts[i].waited, std::chrono::milliseconds(4500));
    EXPECT_LT(attempts[i].waited, std::chrono::seconds(10));
  }
}

TEST_F(RedisKeystoreTest, TlsVerificationFollowsTheConnectionString) {
  SKIP_WITHOUT_SERVICE(kRedisTls);
  const std::string certs = RequireTestService(kCerts);
  {
    // The capture starts first, so that a warning logged while the store opens is caught. The call
    // on the store then shows that the unverified connection works.
    LogCapture log;  // no CA and no ssl_verify: encrypted, unverified, and said so
    auto store = Open(RequireTestService(kRedisTls) + ",ssl:true");
    EXPECT_EQ(store->GetTotalSize(index_id_), 0u);
    ASSERT_EQ(log.Messages("WARNING").size(), 1u);
    EXPECT_NE(log.Messages("WARNING")[0].find("does not verify the server's certificate"), std::string::npos);
  }
  // With the CA the server's name is checked: a certificate for another name is refused...
  const std::string other = RequireTestService(kRedisOtherName);
  EXPECT_TRUE(StartsWith(ThrownMessage<std::exception>([&] { Open(other + ",ssl:true,ca_cert:" + certs + "/ca.crt"); }),
                         "SSL configuration failed: Failed to initiate SSL connection to Redis"));
  // Here verification is asked for without naming a CA. The store has to refuse the server in this
  // case too, and not fall back to an unverified connection.
  EXPECT_TRUE(StartsWith(ThrownMessage<std::exception>([&] { Open(other + ",ssl:true,ssl_verify:true"); }),
                         "SSL configuration failed: Failed to initiate SSL connection to Redis"));
  // ... and accepted unverified.
  EXPECT_NO_THROW(Open(other + ",ssl:true"));

  // A server that requires client certificates refuses a store without them after the handshake.
  EXPECT_TRUE(StartsWith(ThrownMessage<std::exception>([&] { Open(TlsConnection(kRedisMtls, false)); }),
                         "Failed to select Redis database (db=0): "));
  // Only the client certificate differs from the attempt above, so its absence is what the server
  // refused there.
  EXPECT_NO_THROW(Open(TlsConnection(kRedisMtls, true)));

  // A CA file that cannot be loaded fails while the context is made, before any handshake, which
  // is why the text differs from that of a refused certificate.
  EXPECT_TRUE(StartsWith(ThrownMessage<std::exception>(
                             [&] { Open(RequireTestService(kRedisTls) + ",ssl:true,ca_cert:/no/such.pem"); }),
                         "SSL configuration failed: Failed to create Redis SSL context: "));
}

TEST_F(RedisKeystoreTest, ListerOverPlainAndTls) {
  SKIP_WITHOUT_SERVICE(kRedisTls);
  const std::string table = "listed_" + std::to_string(index_id_);
  auto store = Open(RequireTestService(kRedis), BackingStoreType::Config, table);
  // Index names are taken from the entries ending in ".zvs", with that ending cut off. "a.zei"
  // adds no second "a", and ".zvs" would leave an empty name and is passed over.
  for (const char* name : {"a.zvs", "a.zei", "b.zvs", ".zvs"}) store->PushConfigItem(name, nullptr, 0);
  std::vector<std::string> names = ListRedisIndexes(DBConfig(Location::Redis, table, RequireTestService(kRedis)));
  // Redis returns the fields of a hash in no fixed order, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // A hash that does not exist gives an empty list, not an error.
  EXPECT_TRUE(ListRedisIndexes(DBConfig(Location::Redis, table + "_none", RequireTestService(kRedis))).empty());

  const std::string tls = RequireTestService(kRedisTls) + ",ssl:true";
  auto tls_store = Open(tls, BackingStoreType::Config, table);
  tls_store->PushConfigItem("c.zvs", nullptr, 0);
  // The lister needs ssl_verify:false here, although the store opened without it: with the bare
  // string the lister verifies and refuses this server, as the next check shows.
  EXPECT_EQ(ListRedisIndexes(DBConfig(Location::Redis, table, tls + ",ssl_verify:false")),
            std::vector<std::string>{"c"});
  // Verified by default, against OpenSSL's default trust store, which SSL_CERT_FILE names.
  EXPECT_TRUE(StartsWith(ThrownMessage<std::exception>(
                             [&] { ListRedisIndexes(DBConfig(Location::Redis, table, tls)); }),
                         "Failed to initiate SSL connection to Redis"));
  const char* previous = std::getenv("SSL_CERT_FILE");
  // The value is copied before setenv, which may invalidate the pointer getenv returned; after
  // that, previous is only compared with null. Putting the old value back, or removing the
  // variable, keeps the change from reaching later tests in this process.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("SSL_CERT_FILE", (RequireTestService(kCerts) + "/ca.crt").c_str(), 1);
  EXPECT_EQ(ListRedisIndexes(DBConfig(Location::Redis, table, tls)), std::vector<std::string>{"c"});
  if (previous != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  tls_store->DeleteConfigItem("c.zvs");
}

// The lister reaches every TLS server its stores reach with the same connection string: one
// whose certificate only the given CA vouches for, and one that asks for a client certificate.
TEST_F(RedisKeystoreTest, ListerTakesTheStoresCertificates) {
  SKIP_WITHOUT_SERVICE(kRedisMtls);
  const std::string table = "listed_tls_" + std::to_string(index_id_);
  // The two rounds use different servers, so each pushes its own entry, lists it and removes it
  // again.
  for (const bool client_certificate : {false, true}) {
    SCOPED_TRACE(client_certificate ? "client certificate required" : "private CA");
    const std::string connection = TlsConnection(client_certificate ? kRedisMtls : kRedisTls, client_certificate);
    auto store = Open(connection, BackingStoreType::Config, table);
    store->PushConfigItem("d.zvs", nullptr, 0);
    EXPECT_EQ(ListRedisIndexes(DBConfig(Location::Redis, table, connection)), std::vector<std::string>{"d"});
    store->DeleteConfigItem("d.zvs");
  }
  // The given CA still decides: a server certificate for another name is refused.
  EXPECT_TRUE(StartsWith(ThrownMessage<std::exception>([&] {
                           // ssl_verify:false carries no weight beside a CA, so the name on the
                           // certificate is still checked and the connection refused.
                           ListRedisIndexes(DBConfig(Location::Redis, table,
                                                     RequireTestService(kRedisOtherName) + ",ssl:true,ca_cert:" +
                                                         RequireTestService(kCerts) + "/ca.crt,ssl_verify:false"));
                         }),
                         "Failed to initiate SSL connection to Redis"));
}

TEST_F(RedisKeystoreTest, PipelineDrainsTheRepliesAfterAnError) {
  // If the third of five commands fails, 5 - 3 = 2 replies are still to come and must be read. If
  // the fifth fails none are left, and no clean-up is logged.
  const struct {
    size_t failing;  // 1-based
    size_t drained;
  } cases[] = {{3, 2}, {5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // The server answers from this list in order, so the list has to match the commands the store
    // sends: two replies for opening it, five for the batch and one for the size.
    std::vector<std::string> replies = {"+OK\r\n", "+PONG\r\n"};
    for (size_t i = 1; i <= 5; ++i) replies.push_back(i == c.failing ? "-ERR boom\r\n" : ":1\r\n");
    replies.push_back(":7\r\n");  // HLEN: proves the next command gets its own reply
    FakeRespServer server(replies);
    auto store = Open("host:127.0.0.1,port:" + std::to_string(server.port()) + ",db:0");
    const std::vector<uint64_t> keys = {1, 2, 3, 4, 5};
    LogCapture log;
    EXPECT_EQ(ThrownMessage<std::exception>([&] { store->BatchPushItemsImpl(index_id_, keys, PatternRows(keys, 8)); }),
              "HSET command failed in batch execution: ERR boom");
    EXPECT_TRUE(log.Contains("ERROR", "Redis error in batch execution: ERR boom"));
    const auto warnings = log.Messages("WARNING");
    if (c.drained == 0) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{"Cleaning up 2 remaining pipeline commands after error"});
    }
    // Had the reply to the fourth or fifth row been left unread, this call would receive its ":1"
    // and return 1 instead of 7.
    EXPECT_EQ(store->GetTotalSize(index_id_), 7u);
  }
}

TEST_F(RedisKeystoreTest, ABatchThatFailsWhileQueueingSendsNothingLater) {
  // The queue outgrows a 16 MiB allocation limit some rows in. The commands queued before
  // must neither reach the server later nor take the replies of later commands.
  const MegabyteRowBatch batch;
  for (const auto& push : batch.pushes) {
    SCOPED_TRACE(push.label);
    auto store = Open(RequireTestService(kRedis));
    store->SetValueSizeImpl(index_id_, MegabyteRowBatch::kRow);
    {
      // The limit covers the push alone and ends with the block, so the calls that follow have
      // memory again.
      zelvor::test_support::AllocationLimit limit(16 << 20);
      EXPECT_THROW(push.push(*store, index_id_), std::bad_alloc);
    }
    EXPECT_EQ(store->GetTotalSize(index_id_), 0u);
    const std::vector<uint8_t> item = {1, 2, 3, 4};
    // Key 1000 lies outside the batch's keys 0 to 63. A row sent late would show up as key 0 or in
    // the list of keys, and a stray reply would come back in place of this item.
    store->PushItem(index_id_, 1000, item.data(), item.size());
    EXPECT_EQ(RowBytes(store->GetItem(index_id_, 1000), 0), item);
    EXPECT_EQ(store->GetItem(index_id_, 0).rows, 0u);
    EXPECT_EQ(store->GetAllKeys(index_id_), std::vector<uint64_t>{1000});
    EXPECT_EQ(store->GetTotalSize(index_id_), 1u);
    store->DeleteIndexImpl(index_id_);
  }
}

// A batch's commands, values included, go out from one buffer. The connection used to keep that
// buffer at its largest for as long as it lived, so each store held a copy of the largest batch
// it had ever pushed.
TEST_F(RedisKeystoreTest, APushedBatchLeavesNoCopyOfItBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory resident";
#endif
  // Blocks of a megabyte and more are mapped on their own, so freeing them shows in the
  // resident size.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const MegabyteRowBatch batch;
  for (const auto& push : batch.pushes) {
    SCOPED_TRACE(push.label);
    auto store = Open(RequireTestService(kRedis));
    store->SetValueSizeImpl(index_id_, MegabyteRowBatch::kRow);
    // The first measurement comes after the batch and the store exist, so only what the push
    // leaves behind counts.
    const uint64_t before = zelvor::test_support::ResidentKiB("VmRSS");
    push.push(*store, index_id_);
    const uint64_t after = zelvor::test_support::ResidentKiB("VmRSS");
    // The batch holds 64 MiB of values, so a copy that stayed behind would go well past the 16 *
    // 1024 KiB, or 16 MiB, allowed for other growth.
    EXPECT_LT(after, before + 16 * 1024) << "KiB resident before " << before << ", after " << after;
    // A push that sent nothing would leave the memory unchanged as well; the count of 64 items
    // rules that out.
    EXPECT_EQ(store->GetTotalSize(index_id_), batch.keys.size());
    store->DeleteIndexImpl(index_id_);
  }
}

// A command that cannot be put together for want of memory is an allocation failure of that
// call alone: nothing of it was queued, so the store goes on working. It used to put the
// connection in its error state for good ("Invalid format string"), and every later call
// of the store failed.
TEST_F(RedisKeystoreTest, ACommandWithoutMemoryToFormatItLeavesTheStoreWorking) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit below leaves";
#endif
  constexpr size_t kLength = size_t{64} << 20;
  // The limit set below applies to a whole process, so a child takes it and the test program stays
  // unaffected. The child leaves through _exit on each path, which keeps it out of the remaining
  // tests and exit handlers, and reports its result as the exit code.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto store = Open(RequireTestService(kRedis));
    // Pages that are never touched: the push fails before it reads them.
    void* pages = ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) _exit(2);
    size_t used_pages = 0;
    // The first number in statm is the total virtual size in pages, which is what RLIMIT_AS
    // restricts. It is read after the large mapping is made, so those pages are already counted; 0
    // means that the read failed.
    std::ifstream("/proc/self/statm") >> used_pages;
    rlimit limit{};
    if (used_pages == 0 || getrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const rlimit unlimited = limit;
    // This leaves room for 16 MiB more: enough for small allocations, but not for a command that
    // has to hold the 64 MiB value. Only the soft limit is lowered, so the process may raise it
    // again afterwards.
    limit.rlim_cur = used_pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    try {
      store->PushItem(index_id_, 1, static_cast<const uint8_t*>(pages), kLength);
      _exit(3);  // the limit did not bite: nothing shown
    } catch (const std::bad_alloc&) {
    } catch (const std::exception&) {
      _exit(4);
    }
    if (setrlimit(RLIMIT_AS, &unlimited) != 0) _exit(2);
    const std::vector<uint8_t> item = {1, 2, 3};
    try {
      store->PushItem(index_id_, 2, item.data(), item.size());
      // Both parts are needed: the second item comes back intact, and the failed push left nothing
      // under key 1.
      const bool kept = RowBytes(store->GetItem(index_id_, 2), 0) == item && store->GetItem(index_id_, 1).rows == 0;
      store->DeleteIndexImpl(index_id_);
      _exit(kept ? 0 : 5);
    } catch (const std::exception&) {
      _exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself, so an end by a signal is
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the store failed afterwards; 2: no limit could be set; 3: the push did "
                                       "not fail; 4: not reported as an allocation failure; 5: wrong items";
}

TEST_F(RedisKeystoreTest, ErrorRepliesAreErrors) {
  auto store = Open(RequireTestService(kRedis), BackingStoreType::Vectors, "wrongtype_" + std::to_string(index_id_));
  auto raw = RawRedis(kRedis);
  // Plain strings take the places of the items' hash, the config hash and the map's hash, so hash
  // commands on them are answered with WRONGTYPE. The name of the items' hash is binary and holds
  // zero bytes, so it is passed with its length through %b.
  const std::string hash = store->ItemHashKey(index_id_);
  ASSERT_TRUE(raw->Command("SET %b x", hash.data(), hash.size()));
  const std::string table = "wrongtype_" + std::to_string(index_id_);
  ASSERT_TRUE(raw->Command("SET %s x", table.c_str()));
  ASSERT_TRUE(raw->Command("SET %s x", store->GetEffectiveHashName(index_id_).c_str()));

  const std::vector<uint8_t> bytes(8, 1);
  // What follows WRONGTYPE is the server's own wording, so only the start of a text is compared.
  // It names the command that failed, which tells the calls apart: both batch pushes report from
  // the pipeline, a single push reports its own HSET.
  const struct {
    const char* prefix;
    std::function<void()> call;
  } calls[] = {
      {"HSET command failed in batch execution: WRONGTYPE", [&] { store->BatchPushItemsImpl(index_id_, {1}, PatternRows({1}, 8)); }},
      {"HSET command failed in batch execution: WRONGTYPE", [&] { store->BatchPushVariableImpl(index_id_, {1}, {bytes}); }},
      {"Redis HSET error: WRONGTYPE", [&] { store->PushItem(index_id_, 1, bytes.data(), bytes.size()); }},
      {"Redis HGET error: WRONGTYPE", [&] { (void)store->GetItem(index_id_, 1); }},
      {"Redis HMGET error: WRONGTYPE", [&] { (void)store->BatchGetItemsImpl(index_id_, {1}); }},
      {"Exception in BatchGetVariable: Redis HMGET error: WRONGTYPE", [&] { (void)store->BatchGetVariableImpl(index_id_, {1}); }},
      {"Redis HDEL error: WRONGTYPE", [&] { store->BatchDeleteItemsImpl(index_id_, {1}); }},
      {"Redis HDEL error: WRONGTYPE", [&] { store->DeleteItem(index_id_, 1); }},
      {"Redis HLEN error: WRONGTYPE", [&] { (void)store->GetTotalSize(index_id_); }},
      {"Redis HKEYS error: WRONGTYPE", [&] { (void)store->GetAllKeys(index_id_); }},
      {"Redis HMGET error: WRONGTYPE", [&] { (void)store->GetMapImpl(index_id_, ~0ULL, 42); }},
      {"Redis HSET error: WRONGTYPE", [&] { store->PushConfigItem("a.zei", bytes.data(), 1); }},
      {"Redis HGET error: WRONGTYPE", [&] { (void)store->LoadConfigItem("a.zei"); }},
      {"Redis HEXISTS error: WRONGTYPE", [&] { (void)store->ConfigItemExists("a.zei"); }},
      {"Redis HDEL error: WRONGTYPE", [&] { store->DeleteConfigItem("a.zei"); }},
      {"Redis HKEYS error: WRONGTYPE",
       [&] { ListRedisIndexes(DBConfig(Location::Redis, table, RequireTestService(kRedis))); }},
  };
  for (const auto& call : calls) {
    const std::string text = ThrownMessage<std::exception>(call.call);
    EXPECT_TRUE(StartsWith(text, call.prefix)) << text;
  }
  // A map push the server refuses is a failed compare-and-set, not an exception.
  LogCapture log;
  EXPECT_FALSE(store->PushMapImpl(index_id_, ~0ULL, bytes.data(), bytes.size(), 42, 0));
  ASSERT_EQ(log.Messages("ERROR").size(), 1u);
  EXPECT_TRUE(StartsWith(log.Messages("ERROR")[0], "Redis error: "));
  store->DeleteIndexImpl(index_id_);
  // DEL removes a key of any type, whereas the store's own HDEL is refused on this string.
  raw->Command("DEL %s", table.c_str());
}

TEST_F(RedisKeystoreTest, FullServerRefusesWrites) {
  SKIP_WITHOUT_SERVICE(kRedisFull);
  auto store = Open(RequireTestService(kRedisFull), BackingStoreType::Contents);
  const std::vector<uint64_t> keys = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight values of 300 KiB make 2400 KiB, more than this server takes, so it runs out of memory
  // within the batch.
  const std::vector<std::vector<uint8_t>> values(keys.size(), std::vector<uint8_t>(300 * 1024, 7));
  const std::string text = ThrownMessage<std::exception>(
                               [&] { store->BatchPushVariableImpl(index_id_, keys, values); });
  EXPECT_TRUE(StartsWith(text, "HSET command failed in batch execution: OOM")) << text;
  const std::vector<uint8_t> more(300 * 1024, 8);
  // A single push after the failed batch gets a refusal of its own, with the text for one item,
  // and not a reply left over from the batch.
  EXPECT_TRUE(StartsWith(ThrownMessage<std::exception>(
                             [&] { store->PushItem(index_id_, 99, more.data(), more.size()); }),
                         "Redis HSET error: OOM"));
  store->DeleteIndexImpl(index_id_);  // deleting is allowed when full
  EXPECT_EQ(store->GetTotalSize(index_id_), 0u);
}

TEST_F(RedisKeystoreTest, ValuesLongerThanRedisTakesAreRefusedUnsent) {
  // One byte over the 512 MiB of a Redis string, in pages that are never touched unless sent.
  // Sent, the server refused the bulk length and dropped the connection, so the push failed
  // with "Connection reset by peer" and every later call of the store failed as well.
  constexpr size_t kLength = (size_t{512} << 20) + 1;
  void* pages = ::mmap(nullptr, kLength, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const auto* bytes = static_cast<const uint8_t*>(pages);
  auto store = Open(RequireTestService(kRedis), BackingStoreType::Index);
  // The index's value size is set to the length of the row, so that the two agree.
  store->SetValueSizeImpl(index_id_, kLength);
  const Array2D<unsigned char> row(1, kLength, static_cast<unsigned char*>(pages), nullptr);
  // Each of these ways to write a value has to refuse it by its length alone, before sending
  // anything. 512 * 1024 * 1024 is 536870912, the limit in the text, and the value is one byte
  // longer.
  const struct {
    const char* label;
    std::function<void()> push;
  } pushes[] = {
      {"batch", [&] { store->BatchPushItemsImpl(index_id_, {1}, row); }},
      {"item", [&] { store->PushItem(index_id_, 2, bytes, kLength); }},
      {"map", [&] { (void)store->PushMapImpl(index_id_, ~0ULL, bytes, kLength, 42, 0); }},
      {"config", [&] { store->PushConfigItem("big.zvs", bytes, kLength); }},
  };
  for (const auto& push : pushes) {
    SCOPED_TRACE(push.label);
    EXPECT_EQ(ThrownMessage<std::invalid_argument>(push.push),
              "Value of 536870913 bytes is larger than the 536870912 bytes Redis takes in one value");
  }
  ::munmap(pages, kLength);
  // The connection is still there, and nothing was written.
  EXPECT_EQ(store->GetTotalSize(index_id_), 0u);
  EXPECT_FALSE(store->ConfigItemExists("big.zvs"));
  const std::vector<uint8_t> map = {1, 2, 3};
  // Version 0 is accepted only while no version is stored, so this push also shows that the
  // refused map left none behind.
  ASSERT_TRUE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
  store->DeleteIndexImpl(index_id_);
}

TEST_F(RedisKeystoreTest, CompareAndSetKeepsVersionsAsText) {
  auto store = Open(RequireTestService(kRedis), BackingStoreType::Index);
  auto raw = RawRedis(kRedis);
  const std::string hash = store->GetEffectiveHashName(index_id_);
  const std::vector<uint8_t> map = {1, 2, 3};
  // The last argument is the version the caller expects to find. Expecting 3 where nothing is
  // stored is refused, and the refusal must not create the hash.
  EXPECT_FALSE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 3));
  EXPECT_EQ(raw->Command("EXISTS %s", hash.c_str())->integer, 0);
  // Expecting 0 matches a map that has no version yet, and the push then stores version 1.
  ASSERT_TRUE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
  // The reply is a temporary that lives until the end of the statement, so its text is copied into
  // a string for the comparison.
  EXPECT_EQ(std::string(raw->Command("HGET %s 42", hash.c_str())->str), "1");
  LogCapture log;
  EXPECT_FALSE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
  EXPECT_TRUE(log.Contains("WARNING", "Version check failed, update aborted"));
  // The expected 1 matches the stored version this time, so the push goes through and the version
  // rises to 2.
  ASSERT_TRUE(store->PushMapImpl(index_id_, ~0ULL, map.data(), 1, 42, 1));
  EXPECT_EQ(std::string(raw->Command("HGET %s 42", hash.c_str())->str), "2");

  // A version is read up to the first character that is not a digit, so "12abc" counts as 12. Text
  // without leading digits, such as "abc" below, counts as 0 and leaves a warning, and the map can
  // still be read.
  raw->Command("HSET %s 42 12abc", hash.c_str());
  EXPECT_EQ(store->GetMapImpl(index_id_, ~0ULL, 42).version, 12u);
  raw->Command("HSET %s 42 abc", hash.c_str());
  EXPECT_EQ(store->GetMapImpl(index_id_, ~0ULL, 42).version, 0u);
  EXPECT_TRUE(log.Contains("WARNING", "Failed to parse version: stoull"));
  store->DeleteIndexImpl(index_id_);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
