// RecordTable: the one description of a store record's columns. Each column
// is listed once, in table order, with its SQL declaration, the record field
// it holds and the record's JSON key; the schema (TableSpec), the select list,
// the row reader, the binders of inserts and whole-row writes, and the JSON
// writer all come from that list. Adding a column is one edit, and a column
// cannot be read from or bound to another column's position.
//
// A table is built once (a function-local static) and only read afterwards:
// safe for concurrent use.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/time.h"
#include "db/connection.h"
#include "db/schema.h"

namespace halcyra::db {

namespace record_detail {

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// Column values by field type. Integers and booleans are stored as integers,
// times as the store's text, absent times as NULL.
inline void Read(const Stmt& s, int col, std::string& v) { v = s.Text(col); }
inline void Read(const Stmt& s, int col, bool& v) { v = s.Bool(col); }
inline void Read(const Stmt& s, int col, double& v) { v = s.Double(col); }
inline void Read(const Stmt& s, int col, Time& v) { v = s.TimeAt(col); }
inline void Read(const Stmt& s, int col, std::optional<Time>& v) { v = s.OptTimeAt(col); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void Read(const Stmt& s, int col, T& v) {
  v = static_cast<T>(s.Int(col));
}

// JSON values by field type: times as RFC 3339 text (absent ones as null).
inline void Write(JsonWriter& w, const std::string& v) { w.String(v); }
inline void Write(JsonWriter& w, bool v) { w.Bool(v); }
inline void Write(JsonWriter& w, double v) { w.Double(v); }
inline void Write(JsonWriter& w, const Time& v) { w.String(v.FormatRFC3339Nano()); }
inline void Write(JsonWriter& w, const std::optional<Time>& v) {
  if (v) {
    w.String(v->FormatRFC3339Nano());
  } else {
    w.Null();
  }
}
template <std::integral T>
  requires(!std::same_as<T, bool>)
void Write(JsonWriter& w, T v) {
  if constexpr (std::is_unsigned_v<T>) {
    w.Uint(v);
  } else {
    w.Int(v);
  }
}

inline bool IsZero(const std::string& v) { return v.empty(); }
inline bool IsZero(const Time& v) { return v.IsZero(); }
inline bool IsZero(const std::optional<Time>& v) { return !v.has_value(); }
template <class T>
  requires(std::integral<T> || std::floating_point<T>)
bool IsZero(T v) {
  return v == T{};
}

}  // namespace record_detail

template <class R>
class RecordTable {
 public:
  // How a column's field is stored.
  enum class Storage {
    kValue,  // by the field's type
    kKey,    // the integer primary key: a zero id binds NULL, so that SQLite assigns it
    kBlob,   // a string field held as a blob
  };

  struct Column {
    std::string_view name;
    // Type and column constraints as in CREATE TABLE ("text NOT NULL").
    std::string_view decl;
    // The record's JSON key; empty for a record without a JSON form.
    std::string_view json_key;
    Storage storage;
    void (*read)(const Stmt&, int col, R&);
    void (*bind)(Stmt&, int param, const R&);
    void (*write)(JsonWriter&, const R&);
    // Whether the field holds its type's zero ("", 0, false, the zero time,
    // no time).
    bool (*is_zero)(const R&);
  };

  // REQUIRES: `columns` are the table's, in table order; the texts are the
  // store's own (they become SQL text).
  RecordTable(std::string_view name, std::vector<Column> columns, std::string_view constraints = {},
              std::vector<IndexSpec> indexes = {})
      : columns_(std::move(columns)) {
    spec_.name = name;
    spec_.constraints = constraints;
    spec_.indexes = std::move(indexes);
    std::string values;
    for (const Column& c : columns_) {
      spec_.columns.push_back({c.name, c.decl});
      select_ += fmt::format("{}{}", select_.empty() ? "" : ", ", c.name);
      if (c.storage == Storage::kKey) continue;
      insert_columns_ += fmt::format("{}{}", insert_columns_.empty() ? "" : ", ", c.name);
      values += values.empty() ? "?" : ", ?";
      sets_ += fmt::format("{}{} = ?", sets_.empty() ? "" : ", ", c.name);
    }
    insert_ = fmt::format("INSERT INTO {} ({}) VALUES ({})", name, insert_columns_, values);
    std::string keyed_values;
    for (size_t i = 0; i < columns_.size(); ++i) keyed_values += i == 0 ? "?" : ", ?";
    insert_keyed_ = fmt::format("INSERT INTO {} ({}) VALUES ({})", name, select_, keyed_values);
    values_ = "(" + values + ")";
  }
  RecordTable(const RecordTable&) = delete;
  RecordTable& operator=(const RecordTable&) = delete;

  // A column of field `Member`, stored and written by its type.
  template <auto Member>
  static Column Col(std::string_view name, std::string_view decl, std::string_view json_key = {}) {
    return Make<Member, Storage::kValue>(name, decl, json_key);
  }
  // The integer primary key held in field `Member`.
  template <auto Member>
  static Column Key(std::string_view name, std::string_view decl, std::string_view json_key = {}) {
    return Make<Member, Storage::kKey>(name, decl, json_key);
  }
  // A string field stored as a blob.
  template <auto Member>
  static Column BlobCol(std::string_view name, std::string_view decl, std::string_view json_key = {}) {
    return Make<Member, Storage::kBlob>(name, decl, json_key);
  }

  const TableSpec& spec() const { return spec_; }
  std::string_view name() const { return spec_.name; }
  const std::vector<Column>& columns() const { return columns_; }

  // Every column, in table order ("id, name, ...").
  const std::string& SelectList() const { return select_; }
  // Every column of a table named `qualifier` in a join ("g." gives "g.id, g.name, ...").
  std::string SelectList(std::string_view qualifier) const {
    std::string list;
    for (const Column& c : columns_) list += fmt::format("{}{}{}", list.empty() ? "" : ", ", qualifier, c.name);
    return list;
  }
  // The columns but the key, in table order.
  const std::string& InsertColumns() const { return insert_columns_; }
  // "INSERT INTO t (every column but the key) VALUES (?, ...)".
  const std::string& InsertSql() const { return insert_; }
  // One row's placeholders of InsertSql ("(?, ?, ...)"), for multi-row inserts.
  const std::string& InsertValues() const { return values_; }
  // The number of parameters one row of InsertSql binds.
  int InsertWidth() const { return static_cast<int>(columns_.size()) - (HasKey() ? 1 : 0); }
  // "UPDATE t SET every column but the key = ? WHERE <key> = ?".
  std::string UpdateSql() const { return fmt::format("UPDATE {} SET {} WHERE {} = ?", name(), sets_, KeyName()); }
  // "SELECT <every column> FROM t " + `rest`.
  std::string Select(std::string_view rest) const { return fmt::format("SELECT {} FROM {} {}", select_, name(), rest); }

  // The record of the current row, whose columns start at `first` in table
  // order (a select of SelectList()).
  R Read(const Stmt& s, int first = 0) const {
    R r{};
    int col = first;
    for (const Column& c : columns_) c.read(s, col++, r);
    return r;
  }
  // Binds every column but the key to parameters first, first + 1, ...;
  // answers the next free parameter.
  int BindInsert(Stmt& s, const R& r, int first = 1) const {
    int p = first;
    for (const Column& c : columns_) {
      if (c.storage != Storage::kKey) c.bind(s, p++, r);
    }
    return p;
  }
  // Binds UpdateSql: every column but the key, then the key.
  void BindUpdate(Stmt& s, const R& r) const {
    int p = BindInsert(s, r);
    for (const Column& c : columns_) {
      if (c.storage == Storage::kKey) c.bind(s, p, r);
    }
  }

  // Inserts the record (its key assigned by SQLite) and answers the new row id.
  Result<int64_t> Insert(Conn& conn, const R& r) const {
    auto stmt = conn.Prepare(insert_);
    if (!stmt) return Fail(stmt.error());
    BindInsert(*stmt, r);
    if (auto s = stmt->Exec(); !s) return Fail(s.error());
    return conn.LastInsertRowId();
  }
  // Inserts the record with every column, the key included (a zero key lets
  // SQLite assign it), and answers the new row id.
  Result<int64_t> InsertKeyed(Conn& conn, const R& r) const {
    auto stmt = conn.Prepare(insert_keyed_);
    if (!stmt) return Fail(stmt.error());
    int p = 1;
    for (const Column& c : columns_) c.bind(*stmt, p++, r);
    if (auto s = stmt->Exec(); !s) return Fail(s.error());
    return conn.LastInsertRowId();
  }
  // Inserts the record; its new row id is dropped.
  Status InsertRow(Conn& conn, const R& r) const {
    auto id = Insert(conn, r);
    if (!id) return Fail(id.error());
    return {};
  }
  // Writes every column of the record over the row of its key.
  Status Update(Conn& conn, const R& r) const {
    auto stmt = conn.Prepare(UpdateSql());
    if (!stmt) return Fail(stmt.error());
    BindUpdate(*stmt, r);
    return stmt->Exec();
  }

  // Writes the fields of the record that are not zero over the row whose key
  // is `key`; the others keep their columns. Nothing to write is success.
  Status UpdateSetFields(Conn& conn, const R& r, int64_t key) const {
    std::string sets;
    for (const Column& c : columns_) {
      if (c.storage == Storage::kKey || c.is_zero(r)) continue;
      sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", c.name);
    }
    if (sets.empty()) return {};
    auto stmt = conn.Prepare(fmt::format("UPDATE {} SET {} WHERE {} = ?", name(), sets, KeyName()));
    if (!stmt) return Fail(stmt.error());
    int p = 1;
    for (const Column& c : columns_) {
      if (c.storage == Storage::kKey || c.is_zero(r)) continue;
      c.bind(*stmt, p++, r);
    }
    stmt->Bind(p, key);
    return stmt->Exec();
  }

  // The record's JSON keys, in table order, into the object `w` has open.
  void WriteFields(JsonWriter& w, const R& r) const {
    for (const Column& c : columns_) {
      if (c.json_key.empty()) continue;
      w.Key(c.json_key);
      c.write(w, r);
    }
  }
  // The record as one JSON object.
  void WriteJson(JsonWriter& w, const R& r) const {
    w.BeginObject();
    WriteFields(w, r);
    w.EndObject();
  }

 private:
  template <auto Member, Storage kStorage>
  static Column Make(std::string_view name, std::string_view decl, std::string_view json_key) {
    using M = record_detail::MemberOf<decltype(Member)>;
    static_assert(std::is_same_v<typename M::Class, R>, "a column of another record");
    using T = typename M::Type;
    Column c{name, decl, json_key, kStorage, nullptr, nullptr, nullptr, nullptr};
    if constexpr (kStorage == Storage::kBlob) {
      static_assert(std::is_same_v<T, std::string>, "a blob is held in a string");
      c.read = [](const Stmt& s, int col, R& r) { r.*Member = s.BlobAt(col); };
      c.bind = [](Stmt& s, int p, const R& r) { s.Bind(p, Blob{r.*Member}); };
    } else if constexpr (kStorage == Storage::kKey) {
      static_assert(std::is_integral_v<T>, "the key is an integer");
      c.read = [](const Stmt& s, int col, R& r) { record_detail::Read(s, col, r.*Member); };
      c.bind = [](Stmt& s, int p, const R& r) {
        if (r.*Member == 0) {
          s.Bind(p, nullptr);
        } else {
          s.Bind(p, static_cast<int64_t>(r.*Member));
        }
      };
    } else {
      c.read = [](const Stmt& s, int col, R& r) { record_detail::Read(s, col, r.*Member); };
      c.bind = [](Stmt& s, int p, const R& r) { s.Bind(p, r.*Member); };
    }
    c.write = [](JsonWriter& w, const R& r) { record_detail::Write(w, r.*Member); };
    c.is_zero = [](const R& r) { return record_detail::IsZero(r.*Member); };
    return c;
  }

  bool HasKey() const {
    for (const Column& c : columns_) {
      if (c.storage == Storage::kKey) return true;
    }
    return false;
  }
  std::string_view KeyName() const {
    for (const Column& c : columns_) {
      if (c.storage == Storage::kKey) return c.name;
    }
    return "rowid";
  }

  TableSpec spec_;
  std::vector<Column> columns_;
  std::string select_;
  std::string insert_columns_;
  std::string sets_;
  std::string insert_;
  std::string insert_keyed_;
  std::string values_;
};

}  // namespace halcyra::db
