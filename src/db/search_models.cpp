/*
 * Stores and queries search documents, indexing progress and search history in SQLite. Each table
 * is described once by a static RecordTable, and the migration, the row reads, the inserts and the
 * JSON output all work from that description. MigrateSearch has to run before the other DB
 * methods: they need the tables, and the batch upsert also needs the unique natural key index. The
 * saving methods write the current time into the caller's records before storing them.
 */
#include "db/search_models.h"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "db/database.h"
#include "db/schema.h"

namespace halcyra::db {

// The table is built on the first call and shared from then on. Each entry ties a member to its
// column; search_text has no entry, which keeps it out of both the database and the JSON.
// idx_sr_natural_key must cover the same columns as the ON CONFLICT clause in UpsertResourceSql,
// because SQLite rejects an upsert whose target matches no unique index.
const RecordTable<SearchableResource>& SearchableResourcesTable() {
  using T = RecordTable<SearchableResource>;
  static const T table{
      "searchable_resources",
      {T::Key<&SearchableResource::id>("id", "integer PRIMARY KEY", "id"),
       T::Col<&SearchableResource::resource_id>("resource_id", "text NOT NULL", "resource_id"),
       T::Col<&SearchableResource::cluster>("cluster", "text NOT NULL", "cluster"),
       T::Col<&SearchableResource::kind>("kind", "text NOT NULL", "kind"),
       T::Col<&SearchableResource::api_version>("api_version", "text", "api_version"),
       T::Col<&SearchableResource::name>("name", "text NOT NULL", "name"),
       T::Col<&SearchableResource::namespace_>("namespace", "text", "namespace"),
       T::Col<&SearchableResource::labels>("labels", "text", "labels"),
       T::Col<&SearchableResource::annotations>("annotations", "text", "annotations"),
       T::Col<&SearchableResource::description>("description", "text", "description"),
       T::Col<&SearchableResource::keywords>("keywords", "text", "keywords"),
       T::Col<&SearchableResource::category>("category", "text", "category"),
       T::Col<&SearchableResource::resource_group>("resource_group", "text", "resource_group"),
       T::Col<&SearchableResource::resource_version>("resource_version", "text", "resource_version"),
       T::Col<&SearchableResource::created_at>("created_at", "datetime", "created_at"),
       T::Col<&SearchableResource::updated_at>("updated_at", "datetime", "updated_at"),
       T::Col<&SearchableResource::indexed_at>("indexed_at", "datetime", "indexed_at")},
      "",
      {{"idx_searchable_resources_resource_id", true, "resource_id", ""},
       {"idx_searchable_resources_category", false, "category", ""},
       {"idx_searchable_resources_indexed_at", false, "indexed_at", ""},
       {"idx_sr_cluster", false, "cluster", ""},
       {"idx_sr_cluster_kind", false, "cluster, kind", ""},
       {"idx_sr_cluster_ns", false, "cluster, namespace", ""},
       {"idx_sr_kind", false, "kind", ""},
       {"idx_sr_name", false, "name", ""},
       {"idx_sr_natural_key", true, "cluster, kind, name, namespace, resource_group", ""}}};
  return table;
}

// The unique index on cluster allows one status row per cluster, so the status methods can look a
// row up by cluster alone.
const RecordTable<IndexingStatus>& IndexingStatusesTable() {
  using T = RecordTable<IndexingStatus>;
  static const T table{"indexing_statuses",
                       {T::Key<&IndexingStatus::id>("id", "integer PRIMARY KEY", "id"),
                        T::Col<&IndexingStatus::cluster>("cluster", "text NOT NULL", "cluster"),
                        T::Col<&IndexingStatus::is_running>("is_running", "numeric", "is_running"),
                        T::Col<&IndexingStatus::progress>("progress", "real", "progress"),
                        T::Col<&IndexingStatus::total_resources>("total_resources", "integer", "total_resources"),
                        T::Col<&IndexingStatus::indexed_resources>("indexed_resources", "integer", "indexed_resources"),
                        T::Col<&IndexingStatus::current_resource>("current_resource", "text", "current_resource"),
                        T::Col<&IndexingStatus::started_at>("started_at", "datetime", "started_at"),
                        T::Col<&IndexingStatus::completed_at>("completed_at", "datetime", "completed_at"),
                        T::Col<&IndexingStatus::last_error>("last_error", "text", "last_error"),
                        T::Col<&IndexingStatus::updated_at>("updated_at", "datetime", "updated_at")},
                       "",
                       {{"idx_indexing_statuses_cluster", true, "cluster", ""}}};
  return table;
}

// No unique index guards against repeated entries here; SaveSearchHistory removes the earlier
// entry for the same object itself.
const RecordTable<SearchHistory>& SearchHistoriesTable() {
  using T = RecordTable<SearchHistory>;
  static const T table{"search_histories",
                       {T::Key<&SearchHistory::id>("id", "integer PRIMARY KEY", "id"),
                        T::Col<&SearchHistory::name>("name", "text NOT NULL", "name"),
                        T::Col<&SearchHistory::kind>("kind", "text NOT NULL", "kind"),
                        T::Col<&SearchHistory::namespace_>("namespace", "text", "namespace"),
                        T::Col<&SearchHistory::cluster>("cluster", "text NOT NULL", "cluster"),
                        T::Col<&SearchHistory::api_version>("api_version", "text", "api_version"),
                        T::Col<&SearchHistory::category>("category", "text", "category"),
                        T::Col<&SearchHistory::created_at>("created_at", "datetime", "created_at")}};
  return table;
}

void SearchableResource::ToJson(JsonWriter& w) const { SearchableResourcesTable().WriteJson(w, *this); }
void IndexingStatus::ToJson(JsonWriter& w) const { IndexingStatusesTable().WriteJson(w, *this); }
void SearchHistory::ToJson(JsonWriter& w) const { SearchHistoriesTable().WriteJson(w, *this); }

namespace {

// Appends the UTF-8 form of `cp`.
void AppendUtf8(std::string& out, char32_t cp) {
  // The ranges follow how many payload bits fit: 7, 11, 16 or 21. U+00E9 takes the two-byte
  // branch: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower-cases every letter of UTF-8 text (not only ASCII); bytes that are not
// valid UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s) {
  // Created once and kept for the life of the process. If the system lacks this locale the handle
  // is null, and then only ASCII letters are lower-cased.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    // The lead byte tells the sequence length. A length of 0 marks a continuation byte (0x80 to
    // 0xBF) with no lead before it; that byte, or a lead whose sequence would run past the end of
    // the text, is copied alone.
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The mask strips the length bits from the lead byte, and each continuation byte then adds six
    // bits. For C3 89, 0xC3 & 0x1F is 3, and (3 << 6) | 9 gives U+00C9, which lower-cases to
    // U+00E9.
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    bool valid = true;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Only the lead byte is copied and the position moves by one, so the bytes after it are
    // examined afresh and a character that starts among them is still lower-cased.
    if (!valid) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t lower = utf8 != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    // The lower-case form may take a different number of bytes than the original, so the output
    // grows on its own while the input advances by the length that was read.
    AppendUtf8(out, lower);
    i += static_cast<size_t>(len);
  }
  return out;
}

// The batch upsert: insert by natural key, or refresh what the index keeps
// current; category, created_at and updated_at stay as first stored.
const std::string& UpsertResourceSql() {
  // "excluded" is SQLite's name for the row the INSERT tried to add. A column left out of the SET
  // list keeps its stored value on a conflict, so a new column that should follow the index must
  // be added here too.
  static const std::string sql =
      SearchableResourcesTable().InsertSql() +
      " ON CONFLICT(cluster, kind, name, namespace, resource_group) DO UPDATE SET "
      "resource_id = excluded.resource_id, api_version = excluded.api_version, labels = excluded.labels, "
      "annotations = excluded.annotations, description = excluded.description, keywords = excluded.keywords, "
      "resource_version = excluded.resource_version, indexed_at = excluded.indexed_at";
  return sql;
}

// SQLite's message for a duplicate resource_id, compared as a whole in
// BatchUpsertSearchableResources. It contains the table and column names, so renaming either means
// changing this text as well.
constexpr std::string_view kResourceIdClash = "UNIQUE constraint failed: searchable_resources.resource_id";

}  // namespace

// ---------------------------------------------------------------- schema

Status DB::MigrateSearch() {
  // The order matters: the outdated index goes first, then duplicate rows, and only then does
  // MigrateTable create the unique index, which SQLite refuses to build while duplicates of its
  // key remain.
  return Run([](Conn& conn) -> Status {
    // An index of an older layout whose key lacks resource_group goes.
    std::string index_sql;
    auto found = FirstRow(
        conn, "SELECT sql FROM sqlite_master WHERE type='index' AND name='idx_sr_natural_key'",
        [&](const Stmt& s) { index_sql = s.Text(0); });
    // The explicit drop is needed because MigrateTable leaves an index alone when its name exists,
    // whatever its columns. A failed lookup or an absent index skips the drop.
    if (found && *found && index_sql.find("resource_group") == std::string::npos) {
      (void)conn.Exec("DROP INDEX IF EXISTS idx_sr_natural_key");
    }
    // The oldest row of each natural key survives (fails harmlessly on a new
    // file, where the table does not exist yet).
    (void)conn.Exec(
        "DELETE FROM searchable_resources WHERE rowid NOT IN (SELECT MIN(rowid) FROM searchable_resources "
        "GROUP BY cluster, kind, name, namespace, resource_group)");
    for (const TableSpec* table :
         {&SearchableResourcesTable().spec(), &IndexingStatusesTable().spec(), &SearchHistoriesTable().spec()}) {
      if (auto s = MigrateTable(conn, *table); !s) return s;
    }
    return {};
  });
}

// ---------------------------------------------------------------- search rows

Result<std::pair<std::vector<SearchableResource>, int64_t>> DB::SearchResources(
    const std::string& query, const std::vector<std::string>& clusters, int limit, int offset) {
  using Page = std::pair<std::vector<SearchableResource>, int64_t>;
  // An empty cluster list means no cluster filter, and an empty query no text filter. Values are
  // never pasted into the SQL; three clusters give "IN (?,?,?)".
  std::string where;
  if (!clusters.empty()) {
    where = " WHERE cluster IN (";
    for (size_t i = 0; i < clusters.size(); ++i) where += i == 0 ? "?" : ",?";
    where += ")";
  }
  std::string pattern;
  if (!query.empty()) {
    // The pattern is lower-cased to match the LOWER() on the columns, and the percent signs let
    // the query match anywhere inside a value.
    pattern = "%" + ToLowerUnicode(query) + "%";
    where += where.empty() ? " WHERE " : " AND ";
    where +=
        "(LOWER(name) LIKE ? OR LOWER(kind) LIKE ? OR LOWER(namespace) LIKE ? OR LOWER(description) LIKE ? OR "
        "LOWER(keywords) LIKE ?)";
  }
  // Binds values in the order their placeholders appear in the WHERE text and returns the last
  // position used. With two clusters and a query, the clusters take 1 and 2, the pattern takes 3
  // to 7, and the result is 7. Both the count and the page statement use it, so the two filter
  // alike.
  auto bind_where = [&](Stmt& s) {
    int p = 0;
    for (const std::string& c : clusters) s.Bind(++p, c);
    if (!query.empty()) {
      for (int k = 0; k < 5; ++k) s.Bind(++p, pattern);
    }
    return p;
  };

  return Run([&](Conn& conn) -> Result<Page> {
    int64_t total = 0;
    // The total covers all rows that match the filter, not just the page. The lambda also confines
    // the count statement to its own scope, so it is gone before the page is read.
    Status counted = [&]() -> Status {
      auto count = conn.Prepare("SELECT COUNT(*) FROM searchable_resources" + where);
      if (!count) return Fail(count.error());
      bind_where(*count);
      auto row = count->Step();
      if (!row) return Fail(row.error());
      if (*row) total = count->Int(0);
      return {};
    }();
    // With a query a failed count fails the search; without one it only
    // leaves the total at 0.
    if (!counted && !query.empty()) return Fail(counted.error());
    const auto& table = SearchableResourcesTable();
    auto read = conn.Prepare(fmt::format("SELECT {} FROM searchable_resources{} ORDER BY kind, name LIMIT ? OFFSET ?",
                                         table.SelectList(), where));
    if (!read) return Fail(read.error());
    int p = bind_where(*read);
    // The two placeholders after the filter follow bind_where's last position, so 7 puts the limit
    // at 8 and the offset at 9. SQLite reads a limit of -1 as no limit, which is what zero or a
    // negative limit gives here.
    read->Bind(p + 1, limit > 0 ? limit : -1).Bind(p + 2, offset > 0 ? offset : 0);
    Page page{{}, total};
    for (;;) {
      auto row = read->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      page.first.push_back(table.Read(*read));
    }
    return page;
  });
}

// Rows are matched by resource_id here, unlike the batch version, which matches by natural key.
// Lookup and write share one RunTx call, since the choice between insert and update rests on what
// the lookup saw.
Status DB::UpsertSearchableResource(SearchableResource& row) {
  const Time now = Now();
  row.indexed_at = now;
  return RunTx([&](Conn& conn) -> Status {
    int64_t id = 0;
    auto found = FirstRow(
        conn, "SELECT id FROM searchable_resources WHERE resource_id = ? ORDER BY id LIMIT 1",
        [&](const Stmt& s) { id = s.Int(0); }, row.resource_id);
    if (!found) return Fail(found.error());
    const auto& table = SearchableResourcesTable();
    if (!*found) {
      // Times the caller has set are kept; only zero ones get the current time. The id of the new
      // row is handed back through row.id.
      if (row.created_at.IsZero()) row.created_at = now;
      if (row.updated_at.IsZero()) row.updated_at = now;
      auto inserted = table.Insert(conn, row);
      if (!inserted) return Fail(inserted.error());
      row.id = static_cast<uint64_t>(*inserted);
      return {};
    }
    // Only the fields that are set overwrite the stored row.
    return table.UpdateSetFields(conn, row, id);
  });
}

// An empty batch returns before any transaction starts. All rows get the same indexed_at, taken
// once before the first write. The first row that cannot be stored ends the batch with its error.
Status DB::BatchUpsertSearchableResources(std::vector<SearchableResource>& rows) {
  if (rows.empty()) return {};
  const Time now = Now();
  for (SearchableResource& r : rows) r.indexed_at = now;
  return RunTx([&](Conn& conn) -> Status {
    const auto& table = SearchableResourcesTable();
    // One prepared statement serves the whole batch, so each pass has to bind all insert values
    // again before running it.
    auto upsert = conn.Prepare(UpsertResourceSql());
    if (!upsert) return Fail(upsert.error());
    for (const SearchableResource& r : rows) {
      table.BindInsert(*upsert, r);
      auto stored = upsert->Exec();
      // The ON CONFLICT clause covers only the natural key, so a duplicate resource_id still comes
      // back as an error. Say id "u1" is stored for name "a" and the batch brings "u1" for name
      // "b": the row of "a" is deleted and "b" is then stored. The NOT condition spares a row that
      // already has the new natural key, so that row is updated and keeps its category and
      // created_at.
      if (!stored && stored.error().message() == kResourceIdClash) {
        // The id now belongs to this object: the row of another natural key
        // that still holds it is stale and gives way.
        if (auto s = conn.Exec(
                "DELETE FROM searchable_resources WHERE resource_id = ? AND NOT (cluster = ? AND kind = ? AND "
                "name = ? AND namespace = ? AND resource_group = ?)",
                r.resource_id, r.cluster, r.kind, r.name, r.namespace_, r.resource_group);
            !s) {
          return s;
        }
        // Nothing is bound again: the retry uses the values from BindInsert above. It is tried
        // once, and a second failure is returned like any other error.
        stored = upsert->Exec();
      }
      if (!stored) return stored;
    }
    return {};
  });
}

// Removes the search documents alone; the cluster's indexing status and search history stay.
Status DB::DeleteSearchableResourcesByCluster(const std::string& cluster) {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM searchable_resources WHERE cluster = ?", cluster); });
}

// resource_id is unique across clusters, so this removes one row at most.
Status DB::DeleteSearchableResource(const std::string& resource_id) {
  return Run(
      [&](Conn& conn) { return conn.Exec("DELETE FROM searchable_resources WHERE resource_id = ?", resource_id); });
}

// ---------------------------------------------------------------- indexing status

Result<std::optional<IndexingStatus>> DB::GetIndexingStatus(const std::string& cluster) {
  // A cluster without a status row gives an empty optional, not an error; an error means the query
  // itself failed.
  return Run([&](Conn& conn) -> Result<std::optional<IndexingStatus>> {
    const auto& table = IndexingStatusesTable();
    std::optional<IndexingStatus> status;
    auto found = FirstRow(
        conn, table.Select("WHERE cluster = ? ORDER BY id LIMIT 1"), [&](const Stmt& s) { status = table.Read(s); },
        cluster);
    if (!found) return Fail(found.error());
    return status;
  });
}

Status DB::UpdateIndexingStatus(IndexingStatus& status) {
  // Set before the write, so the update path below also finds a non-zero updated_at and stores it.
  status.updated_at = Now();
  return Run([&](Conn& conn) -> Status {
    int64_t id = 0;
    auto found = FirstRow(
        conn, "SELECT id FROM indexing_statuses WHERE cluster = ? ORDER BY id LIMIT 1",
        [&](const Stmt& s) { id = s.Int(0); }, status.cluster);
    if (!found) return Fail(found.error());
    const auto& table = IndexingStatusesTable();
    // The first report for a cluster creates its row and hands the new id back through status.id;
    // later reports update that row by the id just looked up.
    if (!*found) {
      auto inserted = table.Insert(conn, status);
      if (!inserted) return Fail(inserted.error());
      status.id = static_cast<uint64_t>(*inserted);
      return {};
    }
    // A field at zero, false or empty leaves its column as it is.
    return table.UpdateSetFields(conn, status, id);
  });
}

// ---------------------------------------------------------------- search history

Status DB::SaveSearchHistory(SearchHistory& entry) {
  // Deleting the earlier entry before inserting means that opening the same object again moves it
  // to the top of the recent list instead of listing it twice. The result of the delete is
  // ignored, so its failure does not stop the new entry from being saved.
  return Run([&](Conn& conn) -> Status {
    (void)conn.Exec("DELETE FROM search_histories WHERE name = ? AND kind = ? AND namespace = ? AND cluster = ?",
                    entry.name, entry.kind, entry.namespace_, entry.cluster);
    // Any created_at the caller set is replaced, because GetRecentSearches orders by the time of
    // the latest save.
    entry.created_at = Now();
    auto inserted = SearchHistoriesTable().Insert(conn, entry);
    if (!inserted) return Fail(inserted.error());
    entry.id = static_cast<uint64_t>(*inserted);
    return {};
  });
}

Result<std::vector<SearchHistory>> DB::GetRecentSearches(int limit) {
  return Run([&](Conn& conn) -> Result<std::vector<SearchHistory>> {
    const auto& table = SearchHistoriesTable();
    std::vector<SearchHistory> entries;
    // The id settles the order of entries with equal times, putting the later insert first. A
    // limit of zero or less is passed as -1, which returns the whole history.
    auto read = ForEachRow(
        conn, table.Select("ORDER BY created_at DESC, id DESC LIMIT ?"),
        [&](const Stmt& s) { entries.push_back(table.Read(s)); }, limit > 0 ? limit : -1);
    if (!read) return Fail(read.error());
    return entries;
  });
}

Status DB::CleanupOldSearchHistory(int days) {
  // With days = 30 the cutoff is this moment 30 days ago. The comparison is strict, so an entry
  // exactly at the cutoff stays; days = 0 removes everything saved before now.
  const Time cutoff = Now().AddDate(0, 0, -days);
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM search_histories WHERE created_at < ?", cutoff); });
}

}  // namespace halcyra::db
