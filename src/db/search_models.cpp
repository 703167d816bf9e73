#include "db/search_models.h"

#include <locale.h>
#include <wctype.h>

#include <variant>

#include <fmt/format.h>

#include "db/database.h"
#include "db/schema.h"

namespace halcyra::db {
namespace {

constexpr std::string_view kResourceColumns = kSearchableResourceColumns;

}  // namespace

SearchableResource ReadSearchableResource(const Stmt& s) {
  SearchableResource r;
  r.id = static_cast<uint64_t>(s.Int(0));
  r.resource_id = s.Text(1);
  r.cluster = s.Text(2);
  r.kind = s.Text(3);
  r.api_version = s.Text(4);
  r.name = s.Text(5);
  r.namespace_ = s.Text(6);
  r.labels = s.Text(7);
  r.annotations = s.Text(8);
  r.description = s.Text(9);
  r.keywords = s.Text(10);
  r.category = s.Text(11);
  r.resource_group = s.Text(12);
  r.resource_version = s.Text(13);
  r.created_at = s.TimeAt(14);
  r.updated_at = s.TimeAt(15);
  r.indexed_at = s.TimeAt(16);
  return r;
}

namespace {

constexpr std::string_view kStatusColumns =
    "id, cluster, is_running, progress, total_resources, indexed_resources, current_resource, started_at, "
    "completed_at, last_error, updated_at";

IndexingStatus ReadStatus(const Stmt& s) {
  IndexingStatus st;
  st.id = static_cast<uint64_t>(s.Int(0));
  st.cluster = s.Text(1);
  st.is_running = s.Bool(2);
  st.progress = s.Double(3);
  st.total_resources = s.Int(4);
  st.indexed_resources = s.Int(5);
  st.current_resource = s.Text(6);
  st.started_at = s.OptTimeAt(7);
  st.completed_at = s.OptTimeAt(8);
  st.last_error = s.Text(9);
  st.updated_at = s.TimeAt(10);
  return st;
}

constexpr std::string_view kHistoryColumns = "id, name, kind, namespace, cluster, api_version, category, created_at";

SearchHistory ReadHistory(const Stmt& s) {
  SearchHistory h;
  h.id = static_cast<uint64_t>(s.Int(0));
  h.name = s.Text(1);
  h.kind = s.Text(2);
  h.namespace_ = s.Text(3);
  h.cluster = s.Text(4);
  h.api_version = s.Text(5);
  h.category = s.Text(6);
  h.created_at = s.TimeAt(7);
  return h;
}

// Appends the UTF-8 form of `cp`.
void AppendUtf8(std::string& out, char32_t cp) {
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
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    bool valid = true;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t lower = utf8 != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp;
    AppendUtf8(out, lower);
    i += static_cast<size_t>(len);
  }
  return out;
}

const TableSpec& SearchableResourcesTable() {
  static const TableSpec spec{
      "searchable_resources",
      {{"id", "integer PRIMARY KEY"},
       {"resource_id", "text NOT NULL"},
       {"cluster", "text NOT NULL"},
       {"kind", "text NOT NULL"},
       {"api_version", "text"},
       {"name", "text NOT NULL"},
       {"namespace", "text"},
       {"labels", "text"},
       {"annotations", "text"},
       {"description", "text"},
       {"keywords", "text"},
       {"category", "text"},
       {"resource_group", "text"},
       {"resource_version", "text"},
       {"created_at", "datetime"},
       {"updated_at", "datetime"},
       {"indexed_at", "datetime"}},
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
  return spec;
}

const TableSpec& IndexingStatusesTable() {
  static const TableSpec spec{"indexing_statuses",
                              {{"id", "integer PRIMARY KEY"},
                               {"cluster", "text NOT NULL"},
                               {"is_running", "numeric"},
                               {"progress", "real"},
                               {"total_resources", "integer"},
                               {"indexed_resources", "integer"},
                               {"current_resource", "text"},
                               {"started_at", "datetime"},
                               {"completed_at", "datetime"},
                               {"last_error", "text"},
                               {"updated_at", "datetime"}},
                              "",
                              {{"idx_indexing_statuses_cluster", true, "cluster", ""}}};
  return spec;
}

const TableSpec& SearchHistoriesTable() {
  static const TableSpec spec{"search_histories",
                              {{"id", "integer PRIMARY KEY"},
                               {"name", "text NOT NULL"},
                               {"kind", "text NOT NULL"},
                               {"namespace", "text"},
                               {"cluster", "text NOT NULL"},
                               {"api_version", "text"},
                               {"category", "text"},
                               {"created_at", "datetime"}},
                              "",
                              {}};
  return spec;
}

constexpr std::string_view kUpsertResource =
    "INSERT INTO searchable_resources (resource_id, cluster, kind, api_version, name, namespace, labels, "
    "annotations, description, keywords, category, resource_group, resource_version, created_at, updated_at, "
    "indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(cluster, kind, name, namespace, resource_group) DO UPDATE SET "
    "resource_id = excluded.resource_id, api_version = excluded.api_version, labels = excluded.labels, "
    "annotations = excluded.annotations, description = excluded.description, keywords = excluded.keywords, "
    "resource_version = excluded.resource_version, indexed_at = excluded.indexed_at";

constexpr std::string_view kResourceIdClash = "UNIQUE constraint failed: searchable_resources.resource_id";

void BindResource(Stmt& s, const SearchableResource& r) {
  s.BindAll(r.resource_id, r.cluster, r.kind, r.api_version, r.name, r.namespace_, r.labels, r.annotations,
            r.description, r.keywords, r.category, r.resource_group, r.resource_version, r.created_at, r.updated_at,
            r.indexed_at);
}

}  // namespace

// ---------------------------------------------------------------- schema

Status DB::MigrateSearch() {
  return Run([](Conn& conn) -> Status {
    // An index of an older layout whose key lacks resource_group goes.
    std::string index_sql;
    auto found = FirstRow(
        conn, "SELECT sql FROM sqlite_master WHERE type='index' AND name='idx_sr_natural_key'",
        [&](const Stmt& s) { index_sql = s.Text(0); });
    if (found && *found && index_sql.find("resource_group") == std::string::npos) {
      (void)conn.Exec("DROP INDEX IF EXISTS idx_sr_natural_key");
    }
    // The oldest row of each natural key survives (fails harmlessly on a new
    // file, where the table does not exist yet).
    (void)conn.Exec(
        "DELETE FROM searchable_resources WHERE rowid NOT IN (SELECT MIN(rowid) FROM searchable_resources "
        "GROUP BY cluster, kind, name, namespace, resource_group)");
    for (const TableSpec* table : {&SearchableResourcesTable(), &IndexingStatusesTable(), &SearchHistoriesTable()}) {
      if (auto s = MigrateTable(conn, *table); !s) return s;
    }
    return {};
  });
}

// ---------------------------------------------------------------- search rows

Result<std::pair<std::vector<SearchableResource>, int64_t>> DB::SearchResources(
    const std::string& query, const std::vector<std::string>& clusters, int limit, int offset) {
  using Page = std::pair<std::vector<SearchableResource>, int64_t>;
  std::string where;
  if (!clusters.empty()) {
    where = " WHERE cluster IN (";
    for (size_t i = 0; i < clusters.size(); ++i) where += i == 0 ? "?" : ",?";
    where += ")";
  }
  std::string pattern;
  if (!query.empty()) {
    pattern = "%" + ToLowerUnicode(query) + "%";
    where += where.empty() ? " WHERE " : " AND ";
    where +=
        "(LOWER(name) LIKE ? OR LOWER(kind) LIKE ? OR LOWER(namespace) LIKE ? OR LOWER(description) LIKE ? OR "
        "LOWER(keywords) LIKE ?)";
  }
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
    auto read = conn.Prepare(fmt::format("SELECT {} FROM searchable_resources{} ORDER BY kind, name LIMIT ? OFFSET ?",
                                         kResourceColumns, where));
    if (!read) return Fail(read.error());
    int p = bind_where(*read);
    read->Bind(p + 1, limit > 0 ? limit : -1).Bind(p + 2, offset > 0 ? offset : 0);
    Page page{{}, total};
    for (;;) {
      auto row = read->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      page.first.push_back(ReadSearchableResource(*read));
    }
    return page;
  });
}

Status DB::UpsertSearchableResource(SearchableResource& row) {
  const Time now = Now();
  row.indexed_at = now;
  return RunTx([&](Conn& conn) -> Status {
    int64_t id = 0;
    auto found = FirstRow(
        conn, "SELECT id FROM searchable_resources WHERE resource_id = ? ORDER BY id LIMIT 1",
        [&](const Stmt& s) { id = s.Int(0); }, row.resource_id);
    if (!found) return Fail(found.error());
    if (!*found) {
      if (row.created_at.IsZero()) row.created_at = now;
      if (row.updated_at.IsZero()) row.updated_at = now;
      auto insert = conn.Prepare(
          "INSERT INTO searchable_resources (resource_id, cluster, kind, api_version, name, namespace, labels, "
          "annotations, description, keywords, category, resource_group, resource_version, created_at, updated_at, "
          "indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!insert) return Fail(insert.error());
      BindResource(*insert, row);
      if (auto s = insert->Exec(); !s) return s;
      row.id = static_cast<uint64_t>(conn.LastInsertRowId());
      return {};
    }
    // Only the fields that are set overwrite the stored row.
    std::string sets;
    std::vector<std::variant<std::string_view, Time>> values;
    auto text = [&](std::string_view column, const std::string& v) {
      if (v.empty()) return;
      sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", column);
      values.emplace_back(std::string_view(v));
    };
    auto time = [&](std::string_view column, const Time& v) {
      if (v.IsZero()) return;
      sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", column);
      values.emplace_back(v);
    };
    text("resource_id", row.resource_id);
    text("cluster", row.cluster);
    text("kind", row.kind);
    text("api_version", row.api_version);
    text("name", row.name);
    text("namespace", row.namespace_);
    text("labels", row.labels);
    text("annotations", row.annotations);
    text("description", row.description);
    text("keywords", row.keywords);
    text("category", row.category);
    text("resource_group", row.resource_group);
    text("resource_version", row.resource_version);
    time("created_at", row.created_at);
    time("updated_at", row.updated_at);
    time("indexed_at", row.indexed_at);
    auto update = conn.Prepare(fmt::format("UPDATE searchable_resources SET {} WHERE id = ?", sets));
    if (!update) return Fail(update.error());
    int p = 0;
    for (const auto& v : values) std::visit([&](const auto& x) { update->Bind(++p, x); }, v);
    update->Bind(++p, id);
    return update->Exec();
  });
}

Status DB::BatchUpsertSearchableResources(std::vector<SearchableResource>& rows) {
  if (rows.empty()) return {};
  const Time now = Now();
  for (SearchableResource& r : rows) r.indexed_at = now;
  return RunTx([&](Conn& conn) -> Status {
    auto upsert = conn.Prepare(kUpsertResource);
    if (!upsert) return Fail(upsert.error());
    for (const SearchableResource& r : rows) {
      BindResource(*upsert, r);
      auto stored = upsert->Exec();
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
        stored = upsert->Exec();
      }
      if (!stored) return stored;
    }
    return {};
  });
}

Status DB::DeleteSearchableResourcesByCluster(const std::string& cluster) {
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM searchable_resources WHERE cluster = ?", cluster); });
}

Status DB::DeleteSearchableResource(const std::string& resource_id) {
  return Run(
      [&](Conn& conn) { return conn.Exec("DELETE FROM searchable_resources WHERE resource_id = ?", resource_id); });
}

// ---------------------------------------------------------------- indexing status

Result<std::optional<IndexingStatus>> DB::GetIndexingStatus(const std::string& cluster) {
  return Run([&](Conn& conn) -> Result<std::optional<IndexingStatus>> {
    std::optional<IndexingStatus> status;
    auto found = FirstRow(
        conn, fmt::format("SELECT {} FROM indexing_statuses WHERE cluster = ? ORDER BY id LIMIT 1", kStatusColumns),
        [&](const Stmt& s) { status = ReadStatus(s); }, cluster);
    if (!found) return Fail(found.error());
    return status;
  });
}

Status DB::UpdateIndexingStatus(IndexingStatus& status) {
  status.updated_at = Now();
  return Run([&](Conn& conn) -> Status {
    int64_t id = 0;
    auto found = FirstRow(
        conn, "SELECT id FROM indexing_statuses WHERE cluster = ? ORDER BY id LIMIT 1",
        [&](const Stmt& s) { id = s.Int(0); }, status.cluster);
    if (!found) return Fail(found.error());
    if (!*found) {
      auto inserted = conn.Exec(
          "INSERT INTO indexing_statuses (cluster, is_running, progress, total_resources, indexed_resources, "
          "current_resource, started_at, completed_at, last_error, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          status.cluster, status.is_running, status.progress, status.total_resources, status.indexed_resources,
          status.current_resource, status.started_at, status.completed_at, status.last_error, status.updated_at);
      if (!inserted) return inserted;
      status.id = static_cast<uint64_t>(conn.LastInsertRowId());
      return {};
    }
    // A field at zero, false or empty leaves its column as it is.
    std::string sets;
    std::vector<std::variant<int64_t, double, std::string_view, Time>> values;
    auto set = [&](std::string_view column, auto value) {
      sets += fmt::format("{}{} = ?", sets.empty() ? "" : ", ", column);
      values.emplace_back(value);
    };
    set("cluster", std::string_view(status.cluster));
    if (status.is_running) set("is_running", int64_t{1});
    if (status.progress != 0) set("progress", status.progress);
    if (status.total_resources != 0) set("total_resources", status.total_resources);
    if (status.indexed_resources != 0) set("indexed_resources", status.indexed_resources);
    if (!status.current_resource.empty()) set("current_resource", std::string_view(status.current_resource));
    if (status.started_at) set("started_at", *status.started_at);
    if (status.completed_at) set("completed_at", *status.completed_at);
    if (!status.last_error.empty()) set("last_error", std::string_view(status.last_error));
    set("updated_at", status.updated_at);
    auto update = conn.Prepare(fmt::format("UPDATE indexing_statuses SET {} WHERE id = ?", sets));
    if (!update) return Fail(update.error());
    int p = 0;
    for (const auto& v : values) std::visit([&](const auto& x) { update->Bind(++p, x); }, v);
    update->Bind(++p, id);
    return update->Exec();
  });
}

// ---------------------------------------------------------------- search history

Status DB::SaveSearchHistory(SearchHistory& entry) {
  return Run([&](Conn& conn) -> Status {
    (void)conn.Exec("DELETE FROM search_histories WHERE name = ? AND kind = ? AND namespace = ? AND cluster = ?",
                    entry.name, entry.kind, entry.namespace_, entry.cluster);
    entry.created_at = Now();
    auto inserted = conn.Exec(
        "INSERT INTO search_histories (name, kind, namespace, cluster, api_version, category, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        entry.name, entry.kind, entry.namespace_, entry.cluster, entry.api_version, entry.category, entry.created_at);
    if (!inserted) return inserted;
    entry.id = static_cast<uint64_t>(conn.LastInsertRowId());
    return {};
  });
}

Result<std::vector<SearchHistory>> DB::GetRecentSearches(int limit) {
  return Run([&](Conn& conn) -> Result<std::vector<SearchHistory>> {
    std::vector<SearchHistory> entries;
    auto read = ForEachRow(
        conn, fmt::format("SELECT {} FROM search_histories ORDER BY created_at DESC, id DESC LIMIT ?", kHistoryColumns),
        [&](const Stmt& s) { entries.push_back(ReadHistory(s)); }, limit > 0 ? limit : -1);
    if (!read) return Fail(read.error());
    return entries;
  });
}

Status DB::CleanupOldSearchHistory(int days) {
  const Time cutoff = Now().AddDate(0, 0, -days);
  return Run([&](Conn& conn) { return conn.Exec("DELETE FROM search_histories WHERE created_at < ?", cutoff); });
}

// ---------------------------------------------------------------- JSON

void SearchableResource::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("resource_id", resource_id);
  w.Field("cluster", cluster);
  w.Field("kind", kind);
  w.Field("api_version", api_version);
  w.Field("name", name);
  w.Field("namespace", namespace_);
  w.Field("labels", labels);
  w.Field("annotations", annotations);
  w.Field("description", description);
  w.Field("keywords", keywords);
  w.Field("category", category);
  w.Field("resource_group", resource_group);
  w.Field("resource_version", resource_version);
  w.Field("created_at", created_at.FormatRFC3339Nano());
  w.Field("updated_at", updated_at.FormatRFC3339Nano());
  w.Field("indexed_at", indexed_at.FormatRFC3339Nano());
  w.EndObject();
}

void IndexingStatus::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("cluster", cluster);
  w.Field("is_running", is_running);
  w.Field("progress", progress);
  w.Field("total_resources", total_resources);
  w.Field("indexed_resources", indexed_resources);
  w.Field("current_resource", current_resource);
  w.Key("started_at");
  if (started_at) {
    w.String(started_at->FormatRFC3339Nano());
  } else {
    w.Null();
  }
  w.Key("completed_at");
  if (completed_at) {
    w.String(completed_at->FormatRFC3339Nano());
  } else {
    w.Null();
  }
  w.Field("last_error", last_error);
  w.Field("updated_at", updated_at.FormatRFC3339Nano());
  w.EndObject();
}

void SearchHistory::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Field("name", name);
  w.Field("kind", kind);
  w.Field("namespace", namespace_);
  w.Field("cluster", cluster);
  w.Field("api_version", api_version);
  w.Field("category", category);
  w.Field("created_at", created_at.FormatRFC3339Nano());
  w.EndObject();
}

}  // namespace halcyra::db
