// Small libpq helpers shared by the PostgreSQL store and its lister.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

struct PgResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
// A statement result, cleared when it goes out of scope.
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

struct PgConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
// A connection, closed when it goes out of scope.
using PgConnection = std::unique_ptr<PGconn, PgConnDeleter>;

// libpq's text for the connection's last failure, unchanged (it usually ends in a newline).
inline std::string PgErrorText(PGconn* conn) { return PQerrorMessage(conn); }

// The most bytes one bytea value holds (1 GiB less its 4-byte length header).
inline constexpr size_t kMaxPgValueBytes = (size_t{1} << 30) - 1 - 4;

// `length` as libpq's parameter length. A longer value is refused: libpq takes an int length,
// so 4 GiB + n bytes would be stored as its first n bytes, and a value the server cannot hold
// makes it end the session, which this store never reopens. Throws std::invalid_argument.
inline int PgValueLength(size_t length) {
  if (length > kMaxPgValueBytes) {
    throw std::invalid_argument("Value of " + std::to_string(length) + " bytes is larger than the " +
                                std::to_string(kMaxPgValueBytes) + " bytes PostgreSQL stores in one value");
  }
  return static_cast<int>(length);
}

inline bool HasStatus(const PgResult& result, ExecStatusType status) {
  return result && PQresultStatus(result.get()) == status;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
