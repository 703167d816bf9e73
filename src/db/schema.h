// Bringing a table up to date: create it when missing, add each missing
// column, create each missing index. Columns are never dropped, and an index
// that exists under its name is left as it is.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/connection.h"

namespace halcyra::db {

struct ColumnSpec {
  std::string_view name;
  // Type and column constraints as in CREATE TABLE ("text NOT NULL").
  std::string_view decl;
};

struct IndexSpec {
  std::string_view name;
  bool unique = false;
  std::string_view columns;  // "cluster, kind"
  std::string_view where;    // partial index condition, or empty
};

struct TableSpec {
  std::string_view name;
  std::vector<ColumnSpec> columns;
  // Table constraints after the columns (foreign keys), or empty.
  std::string_view constraints;
  std::vector<IndexSpec> indexes;
};

// REQUIRES: the spec's texts are the store's own (they become SQL text).
Status MigrateTable(Conn& conn, const TableSpec& table);

}  // namespace halcyra::db
