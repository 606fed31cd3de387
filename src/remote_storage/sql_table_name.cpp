/*
 * Checks a table name by splitting it at the first dot and testing each part against fixed ASCII
 * ranges, so the result does not depend on the locale.
 */
#include "remote_storage/sql_table_name.h"

#include <stdexcept>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr size_t kMaxIdentifierBytes = 63;

bool IsIdentifierStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

bool IsIdentifier(const std::string& part) {
  if (part.empty() || part.size() > kMaxIdentifierBytes || !IsIdentifierStart(part[0])) return false;
  for (char c : part) {
    if (!IsIdentifierChar(c)) return false;
  }
  return true;
}

}  // namespace

void CheckSqlTableName(const std::string& name) {
  const size_t dot = name.find('.');
  // A further dot stays in the right-hand part and fails there, so "a.b.c" is refused; ".t" and
  // "s." fail on their empty part.
  const bool valid = dot == std::string::npos
                         ? IsIdentifier(name)
                         : IsIdentifier(name.substr(0, dot)) && IsIdentifier(name.substr(dot + 1));
  if (!valid) throw std::invalid_argument("Invalid table name: '" + name + "'");
}

}  // namespace zelvor_encrypted_index::internal::backing_store
