// PgSession: a plain libpq connection for tests that look at or change the server directly.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelvor_encrypted_index::testing_support {

class PgSession {
 public:
  explicit PgSession(const std::string& connection_string) : conn_(PQconnectdb(connection_string.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string text = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("test connection failed: " + text);
    }
  }
  ~PgSession() { PQfinish(conn_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs `sql`; returns the rows of its last result, every value as text ("NULL" for null).
  std::vector<std::vector<std::string>> Exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string text = PQerrorMessage(conn_);
      PQclear(result);
      throw std::runtime_error("test statement failed: " + sql + ": " + text);
    }
    std::vector<std::vector<std::string>> rows(PQntuples(result));
    for (int r = 0; r < PQntuples(result); ++r) {
      for (int c = 0; c < PQnfields(result); ++c) {
        rows[r].push_back(PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c));
      }
    }
    PQclear(result);
    return rows;
  }

  std::string Value(const std::string& sql) { return Exec(sql).at(0).at(0); }

 private:
  PGconn* conn_;
};

}  // namespace zelvor_encrypted_index::testing_support
