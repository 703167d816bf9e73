/*
 * Brings one SQLite table in line with its TableSpec. The spec first becomes a CREATE TABLE that
 * does nothing when the table exists; the columns really present are then read back and the
 * missing ones added one by one, before the indexes are made. The first failing statement ends the
 * run with its error.
 */
#include "db/schema.h"

#include <set>
#include <string>

#include <fmt/format.h>

namespace halcyra::db {
namespace {

// SQLite cannot add a NOT NULL column without a default to a table that may
// hold rows: such a column is added with its type's zero as the default.
std::string AddColumnDecl(const ColumnSpec& column) {
  std::string decl(column.decl);
  // "text NOT NULL" becomes "text NOT NULL DEFAULT ''", and "integer NOT NULL" gets DEFAULT 0. The
  // match is case-sensitive, so a spec has to write these keywords in capitals and the type in
  // lower case.
  if (decl.find("NOT NULL") != std::string::npos && decl.find("DEFAULT") == std::string::npos) {
    decl += decl.starts_with("text") ? " DEFAULT ''" : " DEFAULT 0";
  }
  return fmt::format("`{}` {}", column.name, decl);
}

}  // namespace

Status MigrateTable(Conn& conn, const TableSpec& table) {
  std::string create = fmt::format("CREATE TABLE IF NOT EXISTS `{}` (", table.name);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) create += ",";
    create += fmt::format("`{}` {}", table.columns[i].name, table.columns[i].decl);
  }
  if (!table.constraints.empty()) {
    create += ",";
    create += table.constraints;
  }
  create += ")";
  if (auto created = conn.Exec(create); !created) return created;

  // std::less<> lets contains() below take a string_view without building a string.
  std::set<std::string, std::less<>> existing;
  {
    auto stmt = conn.Prepare("SELECT name FROM pragma_table_info(?)");
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, table.name);
    for (;;) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      existing.insert(stmt->Text(0));
    }
  }
  for (const ColumnSpec& column : table.columns) {
    if (existing.contains(column.name)) continue;
    if (auto added = conn.Exec(fmt::format("ALTER TABLE `{}` ADD COLUMN {}", table.name, AddColumnDecl(column)));
        !added) {
      return added;
    }
  }
  // Indexes come last because one may name a column that the loop above has just added.
  for (const IndexSpec& index : table.indexes) {
    std::string sql = fmt::format("CREATE {}INDEX IF NOT EXISTS `{}` ON `{}`({})", index.unique ? "UNIQUE " : "",
                                  index.name, table.name, index.columns);
    if (!index.where.empty()) sql += fmt::format(" WHERE {}", index.where);
    if (auto made = conn.Exec(sql); !made) return made;
  }
  return {};
}

}  // namespace halcyra::db
