// The reload of stored search documents at start: one reader (pages of 2,000
// rows by row id), two converters, one builder that fills one data per shard
// off to the side, then one merge per shard (see MemoryIndex::SwapDataMerging).
#include <fmt/format.h>

#include "common/bounded_queue.h"
#include "logger/logger.h"
#include "runtime/crash_guard.h"
#include "search/service.h"
#include "search/storage/tokens.h"
#include "utils/pluralize.h"

namespace halcyra::search {

namespace {

// A failed prepare or step comes back as an error, so the loader can tell an unreadable table from
// one with 0 rows.
Result<int64_t> CountRows(db::DB& db) {
  int64_t total = 0;
  auto st = db.WithConnection([&](db::Conn& conn) -> Status {
    auto stmt = conn.Prepare("SELECT COUNT(*) FROM searchable_resources");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) total = stmt->Int(0);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return total;
}

// At most `limit` rows whose id is above `after`, by id.
Result<std::vector<db::SearchableResource>> ReadPage(db::DB& db, uint64_t after, size_t limit) {
  std::vector<db::SearchableResource> rows;
  rows.reserve(limit);
  const auto& table = db::SearchableResourcesTable();
  static const std::string sql =
      fmt::format("SELECT {} FROM searchable_resources WHERE id > ? ORDER BY id LIMIT ?", table.SelectList());
  auto st = db.WithConnection([&](db::Conn& conn) -> Status {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindAll(static_cast<int64_t>(after), static_cast<int64_t>(limit));
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.push_back(table.Read(*stmt));
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

}  // namespace

// Runs on the loader thread while the service already takes events and searches. Pages go from
// this reader through the converters to the builder over two bounded queues, so a slow builder
// holds back the database reads. The index gets the new data only after the worker threads have
// been joined.
void Service::loadPersistedIndexAsync() {
  struct Done {
    Service* s;
    bool swapped = false;
    // Runs on every way out, an exception included: without a swap, the load merge that Start
    // began is ended here. So loadDone_ says that the load is over, not that it succeeded.
    ~Done() {
      if (!swapped) s->index_.EndLoadMerge();
      s->loadDone_ = true;
    }
  } done{this};
  if (!db_) return;
  auto total = CountRows(*db_);
  if (!total) {
    logger::Logf("Failed to count persisted search documents: {}", total.error().message());
    return;
  }
  if (*total == 0) return;

  const size_t shards = index_.ShardCount();
  std::vector<std::shared_ptr<IndexData>> data(shards);
  // An even split plus slack for uneven shards: 10,000 rows over 8 shards give 1,250 + 1,000 =
  // 2,250 per shard.
  const int per_shard = static_cast<int>(*total / static_cast<int64_t>(shards)) + 1000;
  for (auto& d : data) d = newIndexDataWithCapacity(per_shard);
  BoundedQueue<std::vector<db::SearchableResource>> pages(4);
  BoundedQueue<std::vector<PreparedResource>> prepared(4);
  std::mutex listing_mu;
  std::map<std::string, std::map<std::string, Time>> listing;
  const Context bg = Context::Background();

  auto converter = [&] {
    while (auto page = pages.Pop(bg)) {
      std::vector<PreparedResource> list;
      list.reserve(page->size());
      for (const auto& row : *page) list.push_back(prepareResource(convertDBToSearchable(row)));
      (void)prepared.Push(bg, std::move(list));
    }
  };
  auto builder = [&] {
    std::vector<std::vector<PreparedResource>> routed(shards);
    size_t lists = 0;
    while (auto list = prepared.Pop(bg)) {
      // Routing goes by cluster through the index's own mapping, because data[s] is later merged
      // into shard s.
      for (auto& p : *list) routed[index_.ShardFor(p.Resource.Cluster)].push_back(std::move(p));
      for (size_t s = 0; s < shards; ++s) {
        if (routed[s].empty()) continue;
        BatchIndexToDataFast(*data[s], routed[s]);
      }
      if (++lists % 10 == 0) std::this_thread::yield();
      std::lock_guard lock(listing_mu);
      for (const auto& shard_list : routed) {
        // The documents are read again here after indexing, so the lists may be cleared only after
        // this pass.
        for (const auto& p : shard_list) {
          const SearchableResource& r = p.Resource;
          if (r.Kind == kKindDefinition) continue;
          const std::string type_key = fmt::format("{}/{}/{}", r.Group, r.Version, utils::PluralizeKind(r.Kind));
          Time& t = listing[r.Cluster][type_key];
          if (r.UpdatedAt > t) t = r.UpdatedAt;
        }
      }
      for (auto& shard_list : routed) shard_list.clear();
    }
  };
  auto guarded = [](const char* name, std::function<void()> fn) {
    return std::thread([name, fn = std::move(fn)] {
      InstallThreadSignalStack();
      // fmt fills in only the braces; the %v stays in both texts for GuardTask.
      GuardTask(fmt::format("[PANIC] Search index {}: %v", name), fmt::format("panic in search index {}: %v", name),
                fn);
    });
  };
  std::thread converters[2] = {guarded("converter", converter), guarded("converter", converter)};
  std::thread build = guarded("builder", builder);

  uint64_t last_id = 0;
  size_t page_number = 0;
  size_t rows_read = 0;
  bool stopped_early = false;
  for (;;) {
    if (stopping()) {
      stopped_early = true;
      break;
    }
    auto page = ReadPage(*db_, last_id, kLoadPage);
    if (!page) {
      logger::Logf("Failed to read persisted search documents: {}", page.error().message());
      // A read error ends the reading but not the load: the pages read before it are still indexed
      // and merged.
      break;
    }
    ++page_number;
    if (options_.on_load_page) options_.on_load_page(page->size());
    if (page->empty()) break;
    // The next page starts above the last id, which relies on the ORDER BY in ReadPage. With 4,500
    // rows the pages hold 2,000, 2,000, 500 and 0 rows; the empty one ends the loop.
    last_id = page->back().id;
    rows_read += page->size();
    (void)pages.Push(bg, std::move(*page));
    std::this_thread::yield();
    if (page_number % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pages.Close();
  for (auto& t : converters) t.join();
  // This queue may close only after both converters have ended, as they push to it until then.
  // Once the builder is joined, data and listing belong to this thread alone and need no lock.
  prepared.Close();
  build.join();
  // A stop discards what was built, and done ends the merge without a swap.
  if (stopped_early) return;

  for (auto& d : data) {
    if (d->docCount == 0) {
      d.reset();  // that shard keeps its data
    } else {
      FinalizeBulkLoad(*d);
    }
  }
  index_.SwapDataMerging(data);
  // Set right after the swap, so that done skips its EndLoadMerge call.
  done.swapped = true;
  {
    std::lock_guard lock(indexingMu_);
    for (auto& [cluster, types] : listing) {
      auto& mine = indexedResources_[cluster];
      // Published after the swap, so a stored type's listing time does not show up before its
      // documents do.
      for (auto& [type_key, t] : types) mine[type_key] = t;
    }
  }
  logger::Logf("Loaded {} persisted search documents", rows_read);
}

}  // namespace halcyra::search
