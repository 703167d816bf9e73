// ResourceEventHandler and BatchWriter: how a list row of a watched object
// becomes a search document in the index and a row in the store.
//
// The handler converts a row (the live lists' compact map of one object)
// into a document, skips it when its 64-bit fingerprint and the index say
// nothing that counts changed, indexes it and hands its store row to the
// batch writer. Deletions leave the index at once and reach the store through
// the same writer, so a row is never written back after its deletion.
//
// The writer groups store writes: every 2 s, or at once when 500 upserts
// wait. A deletion drops a waiting upsert of its identifier and is written
// after a write already running; an upsert drops a waiting deletion of its
// identifier. A failed group of upserts is kept for one more try at the next
// flush; after a second failure its rows are dropped and the owner is told
// their identifiers (the handler then forgets their fingerprints, so the next
// event of each object writes it again).
//
// Thread safety: both guard themselves; every method may be called from many
// threads. Lifetime: the writer's flusher thread runs from construction until
// Stop (or destruction), which writes what still waits. The handler holds the
// index and the writer by reference: both outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/shared_mutex.h"
#include "db/database.h"
#include "search/storage/sharded_index.h"

namespace halcyra::search {

// The text under `key` of a list row (or of any JSON object); "" when it is
// missing or not a string.
std::string StringField(const boost::json::object& row, std::string_view key);

// The lower-cased kind's category from the fixed table of 34 kinds, else of
// its singular form, else "Other".
std::string getCategoryForKind(std::string_view kind);
// "policies" -> "policy", "ingresses" -> "ingress", "pods" -> "pod"; empty,
// "endpoints" and "componentstatus" stay as they are.
std::string singularize(std::string_view word);
// FNV-1a 64 over identifier, cluster, kind, API version, name, namespace and
// category, each followed by a zero byte, then the labels and annotations
// as key=value and a zero byte in key order. Times, keywords, group, version
// and description do not count.
uint64_t fingerprintSearchable(const SearchableResource& r);
// The identifier a row of `kind` gets: six "/" parts with a namespace, five
// without, the kind's plural in the middle.
std::string searchableID(std::string_view cluster, std::string_view group, std::string_view version,
                         std::string_view kind, std::string_view ns, std::string_view name);

class BatchWriter {
 public:
  static constexpr size_t kBatchSize = 500;
  static constexpr std::chrono::seconds kFlushInterval{2};

  struct Stats {
    uint64_t rowsWritten = 0;      // upserted rows
    uint64_t rowsDeleted = 0;      // deletions written
    uint64_t failedBatches = 0;    // upsert groups that failed
    uint64_t rowsDropped = 0;      // rows given up after two failures
  };

  // With a null store nothing is written. `on_dropped` gets the identifiers
  // of rows given up after their second failure (on the flusher thread).
  // `interval`: the flush period (tests lengthen it).
  explicit BatchWriter(std::shared_ptr<db::DB> db,
                       std::function<void(const std::vector<std::string>&)> on_dropped = {},
                       std::chrono::steady_clock::duration interval = kFlushInterval);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Queues the row (replacing a waiting one of the same identifier); the
  // 500th waiting row starts a flush at once.
  void Add(db::SearchableResource row);
  // Add of every row in order, under one lock; one flush signal at most.
  void AddAll(std::vector<db::SearchableResource> rows);
  // Queues the deletion of the row with this identifier.
  void Delete(std::string resource_id);
  // Ends the flusher after one last flush. Idempotent.
  void Stop();
  Stats stats() const;
  // Upserts and deletions waiting.
  size_t Waiting() const;

 private:
  struct Pending {
    db::SearchableResource row;
    int tries = 0;  // failed writes so far
  };

  void flusher();
  void flush();
  // Add's work; returns true when a flush is due. REQUIRES: mu_ held.
  bool addLocked(db::SearchableResource row);

  std::shared_ptr<db::DB> db_;
  std::function<void(const std::vector<std::string>&)> onDropped_;
  std::chrono::steady_clock::duration interval_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Pending> pendingWrites_;
  std::unordered_map<std::string, size_t> pendingIndex_;  // resource_id -> position
  std::vector<std::string> pendingDeletes_;
  std::unordered_set<std::string> pendingDeleteSet_;
  bool flushNow_ = false;
  bool stopping_ = false;
  Stats stats_;
  std::thread flusherThread_;
};

class ResourceEventHandler {
 public:
  // `db` and `writer` may be null (nothing is stored). `clock` stamps the
  // documents' update times.
  ResourceEventHandler(ShardedIndex& index, std::shared_ptr<db::DB> db, BatchWriter* writer, Clock& clock);
  ResourceEventHandler(const ResourceEventHandler&) = delete;
  ResourceEventHandler& operator=(const ResourceEventHandler&) = delete;

  // Indexes and stores the row's document unless it is an Event or its
  // fingerprint is unchanged and the index holds it. True when it changed.
  Result<bool> OnAdd(const std::string& cluster, const boost::json::object& row);
  Result<bool> OnUpdate(const std::string& cluster, const boost::json::object& old_row,
                        const boost::json::object& new_row);
  Status OnDelete(const std::string& cluster, const boost::json::object& row);
  // Removes the row's document (when the index does not know its identifier,
  // the documents of that cluster, namespace and name of a kind with the
  // same plural) and its store row. A row without a name, or without a kind
  // in the row and the arguments, changes nothing.
  Status onDeleteWithCoords(const std::string& cluster, const std::string& group, const std::string& version,
                            const std::string& kind, const boost::json::object& row);

  SearchableResource convertToSearchable(const std::string& cluster, const boost::json::object& row) const;
  // The documents that are new or changed, their fingerprints recorded.
  std::vector<SearchableResource> filterChanged(std::vector<SearchableResource> docs);
  // filterChanged over documents whose fingerprints are known (fingerprints[i]
  // of *docs[i]): true at the places of the new and changed ones, whose
  // fingerprints it records.
  std::vector<bool> markChanged(const std::vector<const SearchableResource*>& docs,
                                const std::vector<uint64_t>& fingerprints);
  // True when `fingerprint` is the one recorded for the document and the
  // index holds it, so that filterChanged would drop it now. Records nothing.
  bool unchanged(const SearchableResource& doc, uint64_t fingerprint) const;
  void forgetFingerprints(const std::vector<std::string>& ids);
  // Every fingerprint of the cluster's objects and kind documents.
  void forgetCluster(std::string_view cluster);
  // Queues the document's store row (labels and annotations left empty,
  // keywords joined with blanks, the API version's version part in
  // resource_version).
  void persistResource(const SearchableResource& doc);
  // The store row persistResource queues for the document.
  db::SearchableResource storeRow(const SearchableResource& doc) const;
  // Queues rows made by storeRow, in order, in one step.
  void persistRows(std::vector<db::SearchableResource> rows);
  // Queues the deletion of the identifier's store row.
  void deleteFromDB(const std::string& id);

  size_t FingerprintCount() const;
  // The recorded fingerprint of a document, if any.
  std::optional<uint64_t> FingerprintOf(const std::string& id) const;

 private:
  bool holds(const SearchableResource& doc) const;

  ShardedIndex& index_;
  std::shared_ptr<db::DB> db_;
  BatchWriter* batchWriter_;
  Clock& clock_;
  mutable SharedMutex fpMu_;
  std::unordered_map<std::string, uint64_t> fingerprints_;
};

}  // namespace halcyra::search
