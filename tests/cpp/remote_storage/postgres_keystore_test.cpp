/*
 * Runs the PostgreSQL key store through the shared keystore contract and then through cases of its
 * own: table creation and races, connection strings and time limits, large batches, oversized
 * values, the versioned map and lost sessions. MakePostgres serves the contract suite, while
 * PostgresKeystoreTest gives each test fresh table names and an index id and opens stores through
 * Open. PgSession connections beside the store inspect or disturb the same tables, so that many
 * results are checked against what the server holds. The fixture skips its tests when the service
 * is not configured.
 */
#include "remote_storage/postgres_keystore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <utility>

#include "pg_session.h"
#include "remote_storage/postgres_connect.h"
#include "remote_storage/postgres_index_listing.h"
#include "remote_storage/postgres_result.h"
#include "remote_storage/postgres_tables.h"
#include "remote_storage/remote_store_kinds.h"
#include "silent_server.h"
#include "storage/store_kinds.h"
#include "storage/keystore_contract.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "test_services.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::ThrownMessage;
using zelvor::test_support::Gate;
using zelvor::test_support::LogCapture;

using internal::backing_store::PostgresKeystore;
using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;

constexpr const char* kPostgres = "ZELVOR_TEST_POSTGRES";

// A table name no other test process uses.
std::string UniqueTableName(const std::string& stem) {
  // The process id separates processes and the counter separates calls within one, whatever the
  // stem: process 4711 might get "pg_items_4711_0" and then "pg_config_4711_1". The counter is
  // atomic, so threads may ask for names at once.
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// The factory the contract suite calls for each store it needs. Config stores go to one table and
// the other roles share the second, because the two layouts differ and opening a store on the
// wrong one is refused. The path argument is not used, as the data lives on the server.
std::unique_ptr<Keystore> MakePostgres(BackingStoreType role, const std::filesystem::path&) {
  // One data table and one config table per test process, shared by its tests.
  static const std::string data_table = UniqueTableName("contract_data");
  static const std::string config_table = UniqueTableName("contract_config");
  DBConfig config(Location::Postgres, role == BackingStoreType::Config ? config_table : data_table,
                  RequireTestService(kPostgres));
  // Has to come before CreateKeystore, which is given just a location and must already know the
  // kind that serves it.
  RegisterRemoteStoreKinds();
  std::unique_ptr<Keystore> store = Keystore::CreateKeystore(config, role);
  // Makes sure the factory picked the PostgreSQL store; otherwise the contract could pass on some
  // other implementation.
  EXPECT_NE(dynamic_cast<PostgresKeystore*>(store.get()), nullptr);
  return store;
}

// Tells the contract suite where this store's expected behaviour departs from the defaults of
// KeystoreDifferences. Fields not set here keep those defaults.
KeystoreDifferences PostgresDifferences() {
  KeystoreDifferences differences;
  differences.reads_short_values_as_prefix = true;
  differences.config_role_keeps_only_config_items = true;
  differences.variable_count_mismatch_text = "Mismatch between number of keys and values";
  return differences;
}

INSTANTIATE_TEST_SUITE_P(Postgres, KeystoreContractTest,
                         testing::Values(KeystoreContractParam{"Postgres", Location::Postgres, MakePostgres,
                                                               PostgresDifferences()}),
                         ContractParamName);

// Tests are kept apart by names and not by cleaning up: each one gets its own data table,
// configuration table and index id, and can therefore count rows without seeing another test's.
class PostgresKeystoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, and the next line may read the service's
    // value because it is known to be set.
    SKIP_WITHOUT_SERVICE(kPostgres);
    connection_ = *TestService(kPostgres);
    table_ = UniqueTableName("pg_items");
    config_table_ = UniqueTableName("pg_config");
  }

  // The options are appended to the connection string as they are, so they must be in keyword form
  // and begin with a space. An option named twice takes its later value in libpq, which is how a
  // test overrides the user.
  std::unique_ptr<PostgresKeystore> Open(BackingStoreType role, const std::string& table,
                                         const std::string& extra_options = "") {
    DBConfig config(Location::Postgres, table, connection_ + extra_options);
    return std::make_unique<PostgresKeystore>(config, role);
  }
  std::unique_ptr<PostgresKeystore> Open(BackingStoreType role = BackingStoreType::Vectors) {
    // Chooses the table whose layout fits the role, so a test can open both kinds without naming
    // tables.
    return Open(role, role == BackingStoreType::Config ? config_table_ : table_);
  }
  // PgSession cannot be copied; returning it by value works because the object is built directly
  // in the caller.
  PgSession Session() { return PgSession(connection_); }

  std::string connection_;
  std::string table_;
  std::string config_table_;
  uint64_t index_id_ = UniqueIndexId();
};

TEST_F(PostgresKeystoreTest, CreatesBothTableLayouts) {
  Open(BackingStoreType::Index);
  Open(BackingStoreType::Config);
  PgSession session = Session();
  // Reads the layout from the server's catalogue, in column order, so the comparison also fixes
  // the position of each column.
  const auto columns = [&](const std::string& table) {
    return session.Exec(
        "SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_name = '" + table +
        "' ORDER BY ordinal_position");
  };
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(columns(table_), (Rows{{"key", "character varying", "NO"},
                                   {"value", "bytea", "NO"},
                                   {"index_name", "bigint", "NO"}}));
  EXPECT_EQ(columns(config_table_), (Rows{{"index_name", "character varying", "NO"}, {"config", "bytea", "NO"}}));
}

TEST_F(PostgresKeystoreTest, ExistingTableIsCheckedAndARacedCreateOnlyWarns) {
  PgSession session = Session();
  // The column names are those of the data layout, but value is TEXT and not bytea, so a probe
  // that compared names alone would accept this table.
  session.Exec("CREATE TABLE " + table_ + " (key VARCHAR(255), value TEXT NOT NULL, index_name BIGINT NOT NULL)");
  EXPECT_EQ(ThrownMessage<std::exception>([&] { Open(BackingStoreType::Vectors); }),
            "Table " + table_ + " exists but does not match the expected schema.");
  // The same table is not a config table either.
  EXPECT_EQ(ThrownMessage<std::exception>([&] { Open(BackingStoreType::Config, table_); }),
            "Table " + table_ + " exists but does not match the expected schema.");

  // Another process creating the table between the probe and CREATE TABLE: a warning only.
  Open(BackingStoreType::Config);
  LogCapture log;
  // The table exists by now, so calling CreateConfigTable directly skips the probe and ends up
  // where the loser of a race would.
  internal::backing_store::PgConnection conn(PQconnectdb(connection_.c_str()));
  // The warning goes both to stderr and to the log, and each is checked on its own.
  testing::internal::CaptureStderr();
  internal::backing_store::CreateConfigTable(conn.get(), config_table_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Table " + config_table_ + " already exists.\n");
  EXPECT_TRUE(log.Contains("WARNING", "Table " + config_table_ + " already exists."));
}

TEST_F(PostgresKeystoreTest, StoresOpenedAtOnceOnANewTableAllOpen) {
  // Sessions that create one table at the same moment lose the race in several ways (duplicate
  // table, a unique violation in pg_type, duplicate object); each loser must take the table.
  constexpr int kSessions = 8;
  for (int round = 0; round < 6; ++round) {
    // Even rounds race on the data layout and odd rounds on the configuration layout, three each
    // and always on a new table. Repeating them gives the different ways of losing the race more
    // chances to occur.
    const BackingStoreType role = round % 2 == 0 ? BackingStoreType::Vectors : BackingStoreType::Config;
    const std::string table = UniqueTableName("pg_raced");
    Gate start;
    // Sized before the threads start, so each thread writes its own element and no lock is needed;
    // the elements are read after the joins.
    std::vector<std::string> failures(kSessions);
    std::vector<std::thread> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.emplace_back([&, i] {
        // Holds the threads back until all of them exist, so that their table creations overlap.
        start.Wait();
        // An exception leaving a thread would end the whole process, so its text is carried out
        // and compared after the joins.
        try {
          Open(role, table);
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    start.Open();
    for (std::thread& session : sessions) session.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "") << "round " << round;
  }
}

// A login role of its own, dropped with everything it owns at the end of the test.
class PgRole {
 public:
  // The name is put into the SQL unquoted, so it must be a plain lower-case identifier. The role
  // needs the right to create in public because the stores opened under it create their tables
  // there.
  PgRole(PgSession& admin, std::string name) : admin_(admin), name_(std::move(name)) {
    admin_.Exec("CREATE ROLE " + name_ + " LOGIN; GRANT CREATE ON SCHEMA public TO " + name_);
  }
  ~PgRole() {
    try {
      // The owned objects go first, since PostgreSQL refuses to drop a role that still owns
      // something. An exception must not leave a destructor, so a failure here is reported as a
      // test failure.
      admin_.Exec("DROP OWNED BY " + name_ + "; DROP ROLE " + name_);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  const std::string& name() const { return name_; }

 private:
  // Held by reference: the session must outlive the role, because the destructor still runs SQL on
  // it.
  PgSession& admin_;
  std::string name_;
};

TEST_F(PostgresKeystoreTest, ASchemaNamedAfterTheRoleDoesNotHideTheTablesInPublic) {
  // Under the default search_path ("$user", public) a schema named after the login role comes
  // in front of public once it exists; statements still reach the tables in public, and so
  // must the stores opened afterwards. A role of its own keeps the schema from other tests.
  PgSession admin = Session();
  // Declared after the admin session and therefore destroyed before it, while the session can
  // still drop the role.
  const PgRole role(admin, UniqueTableName("tenant"));
  const std::string as_role = " user=" + role.name();
  const std::vector<uint8_t> blob = {4, 5, 6};
  // These two stores create the tables in public and fill them while the role has no schema of its
  // own.
  Open(BackingStoreType::Config, config_table_, as_role)->PushConfigItem("a.zvs", blob.data(), blob.size());
  Open(BackingStoreType::Vectors, table_, as_role)->PushItem(index_id_, 7, blob.data(), blob.size());

  // From here on "$user" in the search path resolves to a real schema that comes before public.
  admin.Exec("CREATE SCHEMA " + role.name() + " AUTHORIZATION " + role.name());
  {
    auto config = Open(BackingStoreType::Config, config_table_, as_role);
    auto items = Open(BackingStoreType::Vectors, table_, as_role);
    EXPECT_TRUE(config->ConfigItemExists("a.zvs"));
    EXPECT_EQ(items->GetTotalSize(index_id_), 1u);
    EXPECT_EQ(ListPostgresIndexes(DBConfig(Location::Postgres, config_table_, connection_ + as_role)),
              std::vector<std::string>{"a"});
  }
  // Finding the old rows is not enough: the stores must not have created a second set of tables in
  // the new schema either.
  EXPECT_EQ(admin.Value("SELECT count(*) FROM pg_tables WHERE schemaname = '" + role.name() + "'"), "0");
}

TEST_F(PostgresKeystoreTest, RefusedTableNamesAndMissingSettings) {
  // Covers quotes and semicolons, a leading digit, too many parts, an empty name, an empty schema
  // and a part of 64 characters. PostgreSQL keeps 63 bytes of an identifier and cuts the rest, so
  // two longer names could end up as one table.
  const std::vector<std::string> refused = {"items'; DROP TABLE x; --", "items;", "it\"ems", "1items", "a.b.c", "",
                                           ".items", std::string(64, 'a'), "s." + std::string(64, 'a')};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    DBConfig config(Location::Postgres, name, connection_);
    EXPECT_THROW(PostgresKeystore(config, BackingStoreType::Index), std::invalid_argument);
    // The lister puts the name into SQL of its own, so it has to refuse the same names as the
    // store.
    EXPECT_THROW(ListPostgresIndexes(config), std::invalid_argument);
  }
  // The longest accepted names, with and without a schema.
  EXPECT_NO_THROW(Open(BackingStoreType::Index, std::string(63, 'q')));
  EXPECT_NO_THROW(Open(BackingStoreType::Index, "public." + table_));

  EXPECT_EQ(ThrownMessage<std::exception>([&] {
              PostgresKeystore(DBConfig(Location::Postgres, std::nullopt, connection_), BackingStoreType::Index);
            }),
            "Invalid DBConfig: missing db_connection_string or table_name.");
  EXPECT_EQ(ThrownMessage<std::exception>([&] { PostgresKeystore(DBConfig(Location::Postgres, table_, std::nullopt),
                                              BackingStoreType::Index); }),
            "Invalid DBConfig: missing db_connection_string or table_name.");
}

TEST_F(PostgresKeystoreTest, UnreachableServerIsAConnectionError) {
  LogCapture log;
  // Nothing normally listens on port 1, so the connection is refused at once; connect_timeout
  // bounds the wait if it is not.
  DBConfig config(Location::Postgres, table_, "host=127.0.0.1 port=1 connect_timeout=2");
  const std::string text = ThrownMessage<std::exception>([&] { PostgresKeystore(config, BackingStoreType::Index); });
  // rfind with position 0 looks at the start of the text only, so a result of 0 means "begins
  // with". The same test is used throughout the file.
  EXPECT_EQ(text.rfind("Postgres connection error: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Postgres connection error: ").size());
  const auto critical = log.Messages("CRITICAL");  // libpq's text runs over several lines
  ASSERT_EQ(critical.size(), 1u);
  // The comparison is turned round here: the exception holds libpq's full text, and the captured
  // log message must be its beginning.
  EXPECT_EQ(text.rfind(critical[0], 0), 0u);
}

// The connection string is taken apart to add the default connect_timeout and put together
// again: each form must still reach the server with every option it names, percent-encoded
// URI values decoded, and keep a limit of its own.
TEST_F(PostgresKeystoreTest, KeywordAndUriConnectionStringsKeepTheirOptions) {
  using internal::backing_store::PgConnection;
  // A connection made without the store's code supplies the host and port from which the URI forms
  // below are built.
  const PgConnection plain(PQconnectdb(connection_.c_str()));
  const std::string server = std::string(PQhost(plain.get())) + ":" + PQport(plain.get());
  // Reads the limit the open connection was really made with. The option array ends at a null
  // keyword, an unset option has a null value, and the array is released through PQconninfoFree.
  const auto connect_timeout = [](PGconn* conn) {
    const std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(conn), PQconninfoFree);
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
      if (std::string(option->keyword) == "connect_timeout" && option->val != nullptr) return std::string(option->val);
    }
    return std::string();
  };
  // The quoted form reaches libpq as 'a b\'c' and the URI form as a%20b%27c; both mean a b'c.
  // Cases that set no limit must end up with the default of 10 seconds, while the last keeps its
  // 3.
  const struct {
    const char* form;
    std::string text;
    const char* application_name;
    const char* connect_timeout;
  } cases[] = {
      {"keywords, quoted value", connection_ + " application_name='a b\\'c'", "a b'c", "10"},
      {"URI, encoded value", "postgresql://postgres@" + server + "/postgres?application_name=a%20b%27c", "a b'c", "10"},
      {"URI, own limit", "postgres://postgres@" + server + "/postgres?connect_timeout=3&application_name=x", "x", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const PgConnection conn(internal::backing_store::ConnectPostgres(c.text));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    // The server reports this parameter back, so the check covers what arrived there and not
    // merely what was parsed locally.
    EXPECT_STREQ(PQparameterStatus(conn.get(), "application_name"), c.application_name);
    EXPECT_EQ(connect_timeout(conn.get()), c.connect_timeout);
  }
}

// A server that accepts the connection and never answers: libpq, given no connect_timeout,
// waited for it forever.
TEST_F(PostgresKeystoreTest, ASilentServerFailsTheConnectionAtTheLimit) {
  // The bounds surround the limit in force: 9 to 25 seconds for the default of 10, and 1.5 to 6
  // for a limit of 2. The lower bound catches a connection that failed early for another reason;
  // the upper one leaves room for a slow machine.
  const struct {
    const char* label;
    const char* options;
    bool lister;
    const char* prefix;
    double least_seconds, most_seconds;
  } cases[] = {
      {"store", "", false, "Postgres connection error: ", 9, 25},
      {"lister", "", true, "Failed to connect to PostgreSQL: ", 9, 25},
      {"store, its own limit", " connect_timeout=2", false, "Postgres connection error: ", 1.5, 6},
  };
  const std::vector<SilentServerAttempt> attempts =
      AttemptsAgainstSilentServers(std::size(cases), std::chrono::seconds(40), [&](size_t i, int port) {
        const DBConfig config(Location::Postgres, table_,
                              "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=postgres" +
                                  cases[i].options);
        // The store and the lister report connection errors under different prefixes, so the limit
        // is checked for each of them.
        if (cases[i].lister) {
          ListPostgresIndexes(config);
        } else {
          PostgresKeystore(config, BackingStoreType::Index);
        }
      });
  for (size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string& text = attempts[i].error;
    const double seconds = std::chrono::duration<double>(attempts[i].waited).count();
    EXPECT_EQ(text.rfind(cases[i].prefix, 0), 0u) << text;
    // This is libpq's wording for an expired connect_timeout, and it tells the case apart from a
    // refused or dropped connection.
    EXPECT_NE(text.find("timeout expired"), std::string::npos) << text;
    EXPECT_GT(seconds, cases[i].least_seconds);
    EXPECT_LT(seconds, cases[i].most_seconds);
  }
}

TEST_F(PostgresKeystoreTest, DuplicateKeysAndEmptyValuesInLargeBatches) {
  auto store = Open(BackingStoreType::Metadata);
  // 1,500 distinct keys, each named twice (the second row wins), across two statements.
  std::vector<uint64_t> keys(3000);
  // Positions 0 and 1500 both name key 0, positions 1 and 1501 both name key 1, and so on up to
  // key 1499.
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i % 1500;
  std::vector<std::vector<uint8_t>> values(keys.size());
  // Both content and length depend on the position, so a value read back shows which of the two
  // rows was kept.
  for (size_t i = 0; i < keys.size(); ++i) values[i] = PatternBytes(i, 1 + i % 7);
  values[2999].clear();  // key 1499: only its first value is non-empty
  store->BatchPushVariableImpl(index_id_, keys, values);
  EXPECT_EQ(store->GetTotalSize(index_id_), 1500u);
  const auto read = store->BatchGetVariableImpl(index_id_, {0, 1498, 1499});
  // Key 0 was last written at position 1500; 1500 % 7 is 2, so three bytes are expected.
  EXPECT_EQ(read[0], PatternBytes(1500, 1 + 1500 % 7));
  EXPECT_EQ(read[1], PatternBytes(2998, 1 + 2998 % 7));
  // The empty value at position 2999 does not replace the earlier one, so key 1499 still has the
  // value of position 1499: 1499 % 7 is 1, hence two bytes.
  EXPECT_EQ(read[2], PatternBytes(1499, 1 + 1499 % 7));

  // Keys whose only values are empty are not written.
  store->BatchPushVariableImpl(index_id_, {9000, 9001}, {{}, {}});
  EXPECT_EQ(store->GetTotalSize(index_id_), 1500u);

  // A repeated key in a read gets its value at every position.
  const Array2D<unsigned char> rows = Open(BackingStoreType::Vectors)->BatchGetItemsImpl(index_id_, {5, 6, 5});
  // Two distinct keys give three rows, because the result follows the positions asked for and not
  // the rows found.
  EXPECT_EQ(rows.rows, 3u);
}

TEST_F(PostgresKeystoreTest, AFailedThirdStatementStoresNothing) {
  auto store = Open();
  PgSession session = Session();
  // Makes the server itself refuse one row late in the batch. Keys are stored as text, hence the
  // quoted number.
  session.Exec("ALTER TABLE " + table_ + " ADD CONSTRAINT no_2400 CHECK (key <> '2400')");
  std::vector<uint64_t> keys(2500);
  std::iota(keys.begin(), keys.end(), 0);
  LogCapture log;
  EXPECT_EQ(ThrownMessage<std::exception>([&] { store->BatchPushItemsImpl(index_id_, keys, PatternRows(keys, 8)); }),
            "Error executing Batch Push. Rolling back transaction.");
  // The rows ahead of key 2400 had already been accepted by earlier statements, so a count of zero
  // shows that the whole push is one transaction.
  EXPECT_EQ(store->GetTotalSize(index_id_), 0u);
  const auto errors = log.Messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  // The first message carries the server's own reason, including the constraint's name, which the
  // exception's general text leaves out.
  EXPECT_EQ(errors[0].rfind("Postgres query execution failed: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("no_2400"), std::string::npos) << errors[0];

  // Without the failing key the same push stores all rows; the connection is usable again.
  keys.erase(keys.begin() + 2400);
  store->BatchPushItemsImpl(index_id_, keys, PatternRows(keys, 8));
  EXPECT_EQ(store->GetTotalSize(index_id_), 2499u);
  // Key 2499 now sits at position 2498 of the batch, so reading it by key checks that keys and
  // rows stayed paired.
  EXPECT_EQ(RowBytes(store->BatchGetItemsImpl(index_id_, {2499}), 0), PatternBytes(2499, 8));
}

TEST_F(PostgresKeystoreTest, ValuesLongerThanOneValueHoldsAreRefusedUnsent) {
  // Only the first bytes of each "value" exist: a push that refuses its value reads none of
  // them. libpq takes an int length, so 4 GiB + 3 bytes used to be stored as 3 bytes.
  auto store = Open(BackingStoreType::Index);
  auto config = Open(BackingStoreType::Config);
  uint8_t bytes[3] = {1, 2, 3};
  // 4294967299 becomes 3 when cut to 32 bits, which would pass unnoticed as a small value. The
  // second length is 1073741820, a single byte over the limit.
  for (const size_t length : {(size_t{1} << 32) + 3, internal::backing_store::kMaxPgValueBytes + 1}) {
    SCOPED_TRACE(length);
    // The value size has to agree with the row width, so that the batch push is refused for its
    // length and not for a mismatch.
    store->SetValueSizeImpl(index_id_, length);
    const Array2D<unsigned char> row(1, length, bytes, nullptr);
    const struct {
      const char* label;
      std::function<void()> push;
    } pushes[] = {
        {"batch", [&] { store->BatchPushItemsImpl(index_id_, {1}, row); }},
        {"item", [&] { store->PushItem(index_id_, 2, bytes, length); }},
        {"map", [&] { (void)store->PushMapImpl(index_id_, ~0ULL, bytes, length, 42, 0); }},
        {"config", [&] { config->PushConfigItem("big.zvs", bytes, length); }},
    };
    for (const auto& push : pushes) {
      SCOPED_TRACE(push.label);
      // The map push is included on purpose: it answers a version conflict or a lost session with
      // false, but an oversized value must be an exception there too.
      EXPECT_EQ(ThrownMessage<std::invalid_argument>(push.push),
                "Value of " + std::to_string(length) + " bytes is larger than the 1073741819 bytes PostgreSQL " +
                    "stores in one value");
    }
  }
  EXPECT_EQ(store->GetTotalSize(index_id_), 0u);
  EXPECT_FALSE(config->ConfigItemExists("big.zvs"));
  // The session is still there.
  ASSERT_TRUE(store->PushMapImpl(index_id_, ~0ULL, bytes, 3, 42, 0));
  // The refused map push used up no version: the first accepted one still takes the map from 0 to
  // 1.
  EXPECT_EQ(store->GetMapImpl(index_id_, ~0ULL, 42).version, 1u);
}

// PushMapImpl stores the map and its version under two keys and succeeds only when the caller's
// expected version is the stored one. A first push expects 0 and leaves 1; each later success adds
// one. The rows are read through a separate session, which pins down the stored bytes and not just
// what the store reads back.
TEST_F(PostgresKeystoreTest, MapCompareAndSetStoresLittleEndianVersions) {
  auto store = Open(BackingStoreType::Index);
  const std::vector<uint8_t> map = {0xAB, 0xCD, 0x00, 0xEF};
  const uint64_t map_key = ~0ULL, version_key = 42;
  ASSERT_TRUE(store->PushMapImpl(index_id_, map_key, map.data(), map.size(), version_key, 0));
  PgSession session = Session();
  const std::string where = " FROM " + table_ + " WHERE index_name = " + store->IndexTag(index_id_);
  // Version 1 as eight bytes, lowest byte first.
  EXPECT_EQ(session.Value("SELECT encode(value, 'hex')" + where + " AND key = '42'"), "0100000000000000");
  // The key ~0ULL is stored as its unsigned decimal text. The map must come back past its zero
  // byte, so it cannot have been treated as a C string.
  EXPECT_EQ(session.Value("SELECT encode(value, 'hex')" + where + " AND key = '18446744073709551615'"), "abcd00ef");

  LogCapture log;
  // The stored version is 1 by now, so a push that still expects 0 is stale and must change
  // nothing.
  EXPECT_FALSE(store->PushMapImpl(index_id_, map_key, map.data(), map.size(), version_key, 0));
  EXPECT_TRUE(log.Contains("WARNING", "Version mismatch detected: expected 0"));
  EXPECT_TRUE(log.Contains("WARNING", "Version check failed, no update performed. Expected: 0"));
  // Expecting 1 succeeds and raises the version to 2; the shorter map also shows that the length
  // may change between versions.
  ASSERT_TRUE(store->PushMapImpl(index_id_, map_key, map.data(), 1, version_key, 1));
  EXPECT_EQ(session.Value("SELECT encode(value, 'hex')" + where + " AND key = '42'"), "0200000000000000");

  // A version row shorter than 8 bytes reads as version 0.
  session.Exec("UPDATE " + table_ + " SET value = '\\x0102'::bytea" + where.substr(where.find(" WHERE")) +
               " AND key = '42'");
  // The two bytes left in the row are not read as the number 513; a row of the wrong length counts
  // as no version at all.
  EXPECT_EQ(store->GetMapImpl(index_id_, map_key, version_key).version, 0u);

  // Index ids that differ only in the top bit share their rows (the tag keeps 63 bits).
  EXPECT_EQ(store->IndexTag(index_id_), store->IndexTag(index_id_ ^ (1ULL << 63)));
}

// A server, database or role may turn standard_conforming_strings off, which makes a backslash
// in a plain string literal an escape: every statement must mean the same either way.
TEST_F(PostgresKeystoreTest, MapPushesWorkWithBackslashEscapesInStrings) {
  auto store = Open(BackingStoreType::Index, table_, " options='-c standard_conforming_strings=off'");
  // The first two bytes spell \x, the prefix PostgreSQL uses for hexadecimal bytea, so a map
  // handled as text anywhere on the way would come back altered.
  const std::vector<uint8_t> map = {0x5C, 0x78, 0x00};
  ASSERT_TRUE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
  EXPECT_FALSE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
  ASSERT_TRUE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 1));
  const auto stored = store->GetMapImpl(index_id_, ~0ULL, 42);
  // Two pushes succeeded and the refused one in between added nothing.
  EXPECT_EQ(stored.version, 2u);
  EXPECT_EQ(RowBytes(stored.map, 0), map);
}

TEST_F(PostgresKeystoreTest, HeldAdvisoryLockMakesTheMapPushGiveUp) {
  // The lock is database-wide: a database of its own keeps other tests' map pushes free.
  const std::string database = UniqueTableName("lockdb");
  Session().Exec("CREATE DATABASE " + database);
  // The second dbname overrides one that the base string may already hold, as libpq keeps the
  // later value.
  const std::string connection = connection_ + " dbname=" + database;
  {
    DBConfig config(Location::Postgres, table_, connection);
    PostgresKeystore store(config, BackingStoreType::Index);
    PgSession holder(connection);
    // A session-level lock: it lasts until it is unlocked below or the holder disconnects, so the
    // push cannot get it by waiting.
    holder.Exec("SELECT pg_advisory_lock(42)");
    const std::vector<uint8_t> map = {1, 2, 3};
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The push must wait for a while before giving up, but it must not block for as long as the
    // holder lives.
    EXPECT_GT(seconds, 2.5);
    EXPECT_LT(seconds, 10.0);
    const auto errors = log.Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to update map: Failed to acquire lock: ", 0), 0u) << errors[0];

    holder.Exec("SELECT pg_advisory_unlock(42)");
    // The same expected version works once the lock is free, so the failed attempt left neither a
    // map nor a version behind.
    EXPECT_TRUE(store.PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
  }
  // Runs after the inner block has closed the store and the holder, since PostgreSQL will not drop
  // a database that has sessions.
  Session().Exec("DROP DATABASE " + database);
}

TEST_F(PostgresKeystoreTest, ReadsThrowOnceTheBackendIsGone) {
  // An application name of its own lets the next statement end this store's backend and leave the
  // sessions of other tests alone.
  const std::string application = UniqueTableName("killed");
  auto store = Open(BackingStoreType::Index, table_, " application_name=" + application);
  store->BatchPushItemsImpl(index_id_, {1}, PatternRows({1}, 8));
  Session().Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" + application +
                 "'");
  // Each read must throw under its own prefix. Returning an empty result would make a lost session
  // look like an index without data.
  const struct {
    const char* prefix;
    std::function<void()> read;
  } reads[] = {
      {"Failed to get item: ", [&] { (void)store->GetItem(index_id_, 1); }},
      {"Failed to get map: ", [&] { (void)store->GetMapImpl(index_id_, ~0ULL, 42); }},
      {"Batch get failed: ", [&] { (void)store->BatchGetItemsImpl(index_id_, {1}); }},
      {"Batch get failed: ", [&] { (void)store->BatchGetVariableImpl(index_id_, {1}); }},
      {"Failed to count items: ", [&] { (void)store->GetTotalSize(index_id_); }},
      {"Failed to get all keys: ", [&] { (void)store->GetAllKeys(index_id_); }},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.prefix);
    try {
      read.read();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(read.prefix, 0), 0u) << e.what();
    }
  }
  const std::vector<uint8_t> map = {1};
  // Unlike the reads, a map push on a dead session reports failure through its return value.
  EXPECT_FALSE(store->PushMapImpl(index_id_, ~0ULL, map.data(), map.size(), 42, 0));
}

// A process forked from the opener holds a copy of the store on the opener's socket; closing
// that copy told the server the session had ended, and the opener's store failed from then on.
TEST_F(PostgresKeystoreTest, DestroyingTheCopyInAForkedProcessKeepsTheOpenersSession) {
  auto store = Open();
  store->BatchPushItemsImpl(index_id_, {1}, PatternRows({1}, 8));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child runs just the store's destructor and leaves through _exit, which skips exit handlers
  // and keeps it from carrying on with the parent's test run.
  if (child == 0) {
    store.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that crashed in the destructor fails here, before the parent's session is tried.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // This read uses the opener's own connection after the copy is gone, so it works only if the
  // server still regards the session as open.
  EXPECT_EQ(RowBytes(store->GetItem(index_id_, 1), 0), PatternBytes(1, 8));
}

TEST_F(PostgresKeystoreTest, ConfigItemsBelongToTheConfigRole) {
  auto config = Open(BackingStoreType::Config);
  auto data = Open(BackingStoreType::Index);
  const std::vector<uint8_t> blob = {1, 2, 3};
  // Writing and deleting are refused with fixed messages that name the role. The two reads below
  // fail with query errors instead, so only their prefixes are compared.
  EXPECT_EQ(ThrownMessage<std::exception>([&] { data->PushConfigItem("a.zei", blob.data(), blob.size()); }),
            "Cannot store config items in a non-config keystore");
  EXPECT_EQ(ThrownMessage<std::exception>([&] { data->DeleteConfigItem("a.zei"); }),
            "Cannot delete config items in a non-config keystore");
  EXPECT_EQ(ThrownMessage<std::exception>(
                [&] { (void)data->LoadConfigItem("a.zei"); }).rfind("Postgres get_item error: ", 0), 0u);
  EXPECT_EQ(ThrownMessage<std::exception>(
                [&] { (void)data->ConfigItemExists("a.zei"); }).rfind("PostgreSQL query error: ", 0), 0u);

  LogCapture log;
  EXPECT_EQ(ThrownMessage<std::exception>(
                [&] { (void)config->LoadConfigItem("abc.zei"); }), "Index name 'abc' does not exist in Postgres.");
  // The log names the stored item in full, while the exception drops ".zei" and gives the index
  // name the caller knows.
  EXPECT_TRUE(log.Contains("ERROR", "Index name 'abc.zei' does not exist in Postgres."));
  config->PushConfigItem("abc.zei", blob.data(), blob.size());
  EXPECT_EQ(RowBytes(config->LoadConfigItem("abc.zei"), 0), blob);

  // Deleting an index on the config store leaves its configuration items alone.
  config->DeleteIndexImpl(index_id_);
  const auto warnings = log.Messages("WARNING");
  // Exactly one warning is expected: the failed deletion is noted and does not throw.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Note: Failed to delete index numeric representation: ", 0), 0u) << warnings[0];
  EXPECT_TRUE(config->ConfigItemExists("abc.zei"));
}

TEST_F(PostgresKeystoreTest, ListsStateItemsOfTheFoldedTable) {
  // PostgreSQL folds unquoted names to lower case, so the probe and the lister must look for the
  // folded name to find the table again.
  const std::string table = "Caps_" + UniqueTableName("Config");
  auto config = Open(BackingStoreType::Config, table);
  // Found again by the probe: no CREATE TABLE, so no already-exists warning.
  LogCapture log;
  auto again = Open(BackingStoreType::Config, table);
  EXPECT_TRUE(log.Messages("WARNING").empty());

  const std::vector<uint8_t> blob = {7};
  // Only a.zvs and c.zvs count as indexes: a.zei has another suffix, .zvs leaves an empty name,
  // and b.ZVS differs in case.
  for (const char* name : {"a.zvs", "a.zei", ".zvs", "b.ZVS", "c.zvs"}) config->PushConfigItem(name, blob.data(), 1);
  std::vector<std::string> names = ListPostgresIndexes(DBConfig(Location::Postgres, table, connection_));
  // Sorted because the comparison should not depend on the order in which the server returns the
  // rows.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  // The same through the store-kind table, once the kind is registered.
  RegisterRemoteStoreKinds();
  names = ListIndexesOfKind(Location::Postgres, DBConfig(Location::Postgres, table, connection_));
  EXPECT_EQ(names.size(), 2u);

  // A configuration table that does not exist is an error for the lister and is not reported as an
  // empty list.
  EXPECT_EQ(ThrownMessage<std::exception>(
                [&] { ListPostgresIndexes(DBConfig(Location::Postgres, config_table_ + "_never", connection_)); })
                .rfind("Failed to execute query: ", 0),
            0u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
