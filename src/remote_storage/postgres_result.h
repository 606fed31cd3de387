// Small libpq helpers shared by the PostgreSQL store and its lister.
#pragma once

#include <libpq-fe.h>

#include <memory>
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

inline bool HasStatus(const PgResult& result, ExecStatusType status) {
  return result && PQresultStatus(result.get()) == status;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
