/*
 * Turns rows describing cluster resources into search documents, keeps the in-memory index in step
 * with add, update and delete events, and copies the changes to the database in batches. An event
 * becomes a document with a stable ID and a content fingerprint; when the stored fingerprint
 * matches and the index still holds the document, the event ends there. Otherwise the document is
 * indexed first, then its fingerprint is recorded, then a store row is queued. BatchWriter owns
 * that queue and one flusher thread, which writes when the interval passes, when enough rows wait,
 * or on Stop. The handler guards its fingerprints with fpMu_ and the writer guards its queue with
 * mu_.
 */
#include "search/event_handler.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/strings.h"
#include "logger/logger.h"
#include "search/helpers.h"
#include "utils/pluralize.h"

namespace halcyra::search {

namespace {

namespace json = boost::json;

// "group/version" gives both; anything else is a version of the core group.
std::pair<std::string, std::string> SplitAPIVersion(std::string_view api_version) {
  auto slash = api_version.find('/');
  // The second find rejects a value with two slashes: "apps/v1" gives {"apps", "v1"}, while
  // "a/b/c" stays whole as a version with an empty group.
  if (slash != std::string_view::npos && api_version.find('/', slash + 1) == std::string_view::npos) {
    return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
  }
  return {"", std::string(api_version)};
}

// Keys must be lower case and singular, because getCategoryForKind lowers and singularizes before
// it looks here. The views point at string literals, so they stay valid for the life of the
// process.
const std::unordered_map<std::string_view, std::string_view>& CategoryTable() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> t;
    auto put = [&](std::string_view category, std::initializer_list<std::string_view> kinds) {
      // emplace keeps the first entry, so a kind listed under two categories would stay in the
      // earlier one.
      for (auto k : kinds) t.emplace(k, category);
    };
    put("Workloads", {"pod", "deployment", "replicaset", "statefulset", "daemonset", "job", "cronjob"});
    put("Networking", {"service", "ingress", "ingressclass", "endpoints", "endpointslice", "networkpolicy"});
    put("Configuration", {"configmap", "secret"});
    put("Storage", {"persistentvolume", "persistentvolumeclaim", "storageclass", "volumeattachment"});
    put("Cluster", {"namespace", "node", "componentstatus", "event"});
    put("Security", {"serviceaccount", "role", "rolebinding", "clusterrole", "clusterrolebinding",
                     "podsecuritypolicy"});
    put("Autoscaling", {"horizontalpodautoscaler", "verticalpodautoscaler"});
    put("Policy", {"poddisruptionbudget", "limitrange", "resourcequota"});
    return t;
  }();
  return table;
}

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// FNV-1a: xor first, then multiply modulo 2^64. Reading bytes as unsigned char matters, since a
// signed char of 0x80 or more would be sign-extended and change the upper bits of the hash.
void Mix(uint64_t& h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
}
void MixByte(uint64_t& h, unsigned char c) {
  h ^= c;
  h *= kFnvPrime;
}

}  // namespace

// A missing key and a value that is not a string both give an empty string. Callers that must tell
// these from a real empty string look at the row themselves.
std::string StringField(const json::object& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Expects lower-case input. Suffix order matters: "policies" must meet "ies" before the plain "s"
// rule, and "ingresses" must lose "es" to become "ingress". A word that is already singular but
// ends in "s" is cut too: "ingress" becomes "ingres".
std::string singularize(std::string_view word) {
  if (word.empty() || word == "endpoints" || word == "componentstatus") return std::string(word);
  if (word.ends_with("ies")) return std::string(word.substr(0, word.size() - 3)) + "y";
  if (word.ends_with("ses") || word.ends_with("xes") || word.ends_with("ches") || word.ends_with("shes")) {
    return std::string(word.substr(0, word.size() - 2));
  }
  if (word.ends_with("s")) return std::string(word.substr(0, word.size() - 1));
  return std::string(word);
}

std::string getCategoryForKind(std::string_view kind) {
  const std::string lower = ToLower(kind);
  const auto& table = CategoryTable();
  // The word is tried as it stands first, so that "Ingress" is found before singularize can
  // shorten it to "ingres". "Deployments" misses here and is found by the second lookup as
  // "deployment".
  if (auto it = table.find(lower); it != table.end()) return std::string(it->second);
  if (auto it = table.find(singularize(lower)); it != table.end()) return std::string(it->second);
  return "Other";
}

// Decides whether a resource has changed, so UpdatedAt is left out: convertToSearchable stamps it
// anew each time and no two fingerprints would match. An absent label table hashes like an empty
// one.
uint64_t fingerprintSearchable(const SearchableResource& r) {
  uint64_t h = kFnvOffset;
  for (const std::string* field : {&r.ID, &r.Cluster, &r.Kind, &r.APIVersion, &r.Name, &r.Namespace, &r.Category}) {
    Mix(h, *field);
    // The zero byte ends each field, so "ab" followed by "c" does not hash like "a" followed by
    // "bc".
    MixByte(h, 0);
  }
  for (const auto* table : {&r.Labels, &r.Annotations}) {
    if (!*table) continue;
    for (const auto& [k, v] : **table) {  // std::map: ascending key order
      Mix(h, k);
      MixByte(h, '=');
      Mix(h, v);
      MixByte(h, 0);
    }
  }
  return h;
}

// The cluster must stay the first part, since forgetCluster finds a cluster's entries by that
// prefix. With the plural "pods", a core pod gives "c1//v1/pods/default/web", the empty group
// leaving two slashes; without a namespace that part is left out altogether.
std::string searchableID(std::string_view cluster, std::string_view group, std::string_view version,
                         std::string_view kind, std::string_view ns, std::string_view name) {
  const std::string plural = utils::PluralizeKind(kind);
  if (!ns.empty()) return fmt::format("{}/{}/{}/{}/{}/{}", cluster, group, version, plural, ns, name);
  return fmt::format("{}/{}/{}/{}/{}", cluster, group, version, plural, name);
}

// ---------------------------------------------------------------- batch writer

BatchWriter::BatchWriter(std::shared_ptr<db::DB> db, std::function<void(const std::vector<std::string>&)> on_dropped,
                         std::chrono::steady_clock::duration interval)
    : db_(std::move(db)), onDropped_(std::move(on_dropped)), interval_(interval) {
  pendingWrites_.reserve(kBatchSize);
  // Started last, when the members set above are ready for the new thread to use.
  flusherThread_ = std::thread([this] { flusher(); });
}

BatchWriter::~BatchWriter() { Stop(); }

void BatchWriter::Add(db::SearchableResource row) {
  std::lock_guard lock(mu_);
  if (addLocked(std::move(row))) {
    flushNow_ = true;
    wake_.notify_one();
  }
}

void BatchWriter::AddAll(std::vector<db::SearchableResource> rows) {
  std::lock_guard lock(mu_);
  pendingWrites_.reserve(pendingWrites_.size() + rows.size());
  pendingIndex_.reserve(pendingIndex_.size() + rows.size());
  bool due = false;
  // The call stands left of || on purpose: with "due || addLocked(...)" the rows after the one
  // that filled the batch would never be queued.
  for (auto& row : rows) due = addLocked(std::move(row)) || due;
  if (due) {
    flushNow_ = true;
    wake_.notify_one();
  }
}

// REQUIRES: mu_ held. An id is never waiting both as an upsert and as a deletion: this cancels a
// waiting deletion, and Delete cancels a waiting upsert. Returns true when a new id brings the
// distinct waiting ids to kBatchSize or more.
bool BatchWriter::addLocked(db::SearchableResource row) {
  if (pendingDeleteSet_.erase(row.resource_id) > 0) {
    std::erase(pendingDeletes_, row.resource_id);
  }
  if (auto it = pendingIndex_.find(row.resource_id); it != pendingIndex_.end()) {
    // The newest row takes over the old slot, so the positions in pendingIndex_ stay right. Its
    // count of failed tries starts again at 0.
    pendingWrites_[it->second] = Pending{std::move(row), 0};
    return false;
  }
  // The id is copied and the slot number taken before the row is moved; pendingWrites_.size() is
  // the position push_back is about to fill.
  pendingIndex_.emplace(row.resource_id, pendingWrites_.size());
  pendingWrites_.push_back(Pending{std::move(row), 0});
  return pendingIndex_.size() >= kBatchSize;
}

void BatchWriter::Delete(std::string resource_id) {
  std::lock_guard lock(mu_);
  if (auto it = pendingIndex_.find(resource_id); it != pendingIndex_.end()) {
    // Left in place as an empty slot; flush skips it.
    pendingWrites_[it->second].row.resource_id.clear();
    pendingIndex_.erase(it);
  }
  // The set keeps a repeated deletion from entering the list twice.
  if (pendingDeleteSet_.insert(resource_id).second) pendingDeletes_.push_back(std::move(resource_id));
}

// The flusher makes one last flush before it ends, so rows must be added before this call. A later
// call finds the thread no longer joinable and returns.
void BatchWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (flusherThread_.joinable()) flusherThread_.join();
}

BatchWriter::Stats BatchWriter::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// Counts ids, not slots, so upserts cancelled by Delete are left out. A batch the flusher has
// already taken is not counted either.
size_t BatchWriter::Waiting() const {
  std::lock_guard lock(mu_);
  return pendingIndex_.size() + pendingDeletes_.size();
}

void BatchWriter::flusher() {
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, next, [&] { return stopping_ || flushNow_; });
      stop = stopping_;
      // Cleared before the flush, so a request that arrives while flush runs sets it again and the
      // next wait returns at once.
      flushNow_ = false;
    }
    // An early wake for a full batch leaves the schedule alone; the deadline moves on only once it
    // has been reached.
    if (std::chrono::steady_clock::now() >= next) next += interval_;
    flush();
    if (stop) return;
    // A flush longer than the interval skips the ticks it missed.
    auto now = std::chrono::steady_clock::now();
    // With an interval of 5 s and a tick at 5, next becomes 10; if the flush ends at 17, next
    // becomes 22 rather than firing at once for the missed ticks.
    if (next <= now) next = now + interval_;
  }
}

// Takes the whole queue under mu_ and talks to the database without it, so Add and Delete do not
// wait for a slow write. Upserts may go before deletions because no id is in both lists.
void BatchWriter::flush() {
  std::vector<Pending> batch;
  std::vector<std::string> deletes;
  {
    std::lock_guard lock(mu_);
    if (pendingIndex_.empty() && pendingDeletes_.empty()) return;
    batch.swap(pendingWrites_);
    pendingWrites_.reserve(kBatchSize);
    pendingIndex_.clear();
    deletes.swap(pendingDeletes_);
    pendingDeleteSet_.clear();
  }
  // Removes the slots that Delete emptied.
  std::erase_if(batch, [](const Pending& p) { return p.row.resource_id.empty(); });
  // Without a database the queue has still been emptied above, so it cannot grow without bound.
  if (!db_) return;
  if (!batch.empty()) {
    // The rows are lent to the store and given back for another try.
    std::vector<db::SearchableResource> rows;
    rows.reserve(batch.size());
    for (auto& p : batch) rows.push_back(std::move(p.row));
    if (auto st = db_->BatchUpsertSearchableResources(rows); !st) {
      logger::Logf("Failed to batch upsert {} searchable resources: {}", rows.size(), st.error().message());
      // Relies on rows keeping its size and order during the call, so that rows[i] still belongs
      // to batch[i].
      for (size_t i = 0; i < batch.size(); ++i) batch[i].row = std::move(rows[i]);
      std::vector<std::string> dropped;
      {
        std::lock_guard lock(mu_);
        ++stats_.failedBatches;
        for (auto& p : batch) {
          // The first failure raises tries to 1 and the row is queued again; the second raises it
          // to 2 and the row is given up. Requeuing does not set flushNow_, so the retry waits for
          // the next tick or a full batch.
          if (++p.tries >= 2) {
            dropped.push_back(std::move(p.row.resource_id));
            continue;
          }
          // A newer upsert or a deletion that came meanwhile wins.
          const std::string& id = p.row.resource_id;
          if (pendingIndex_.contains(id) || pendingDeleteSet_.contains(id)) continue;
          pendingIndex_.emplace(id, pendingWrites_.size());
          pendingWrites_.push_back(std::move(p));
        }
        stats_.rowsDropped += dropped.size();
      }
      if (!dropped.empty()) {
        logger::Logf("Dropped {} searchable resources after a second failed write", dropped.size());
        // Called on the flusher thread without mu_, so the callback may use the writer's queue. It
        // must not call Stop, which would join the thread it runs on.
        if (onDropped_) onDropped_(dropped);
      }
    } else {
      std::lock_guard lock(mu_);
      stats_.rowsWritten += rows.size();
    }
  }
  // Each deletion stands alone: a failure is logged and the loop goes on with the next id.
  for (const auto& id : deletes) {
    if (auto st = db_->DeleteSearchableResource(id); !st) {
      logger::Logf("Failed to delete searchable resource {}: {}", id, st.error().message());
      continue;
    }
    std::lock_guard lock(mu_);
    ++stats_.rowsDeleted;
  }
}

// ---------------------------------------------------------------- handler

ResourceEventHandler::ResourceEventHandler(ShardedIndex& index, std::shared_ptr<db::DB> db, BatchWriter* writer,
                                           Clock& clock)
    : index_(index), db_(std::move(db)), batchWriter_(writer), clock_(clock) {
  fingerprints_.reserve(1024);
}

SearchableResource ResourceEventHandler::convertToSearchable(const std::string& cluster,
                                                             const json::object& row) const {
  SearchableResource r;
  r.Cluster = cluster;
  r.Kind = StringField(row, "kind");
  r.APIVersion = StringField(row, "apiVersion");
  r.Name = StringField(row, "name");
  r.Namespace = StringField(row, "namespace");
  // A row without a string kind keeps the default category instead of getting "Other".
  if (auto it = row.find("kind"); it != row.end() && it->value().is_string()) r.Category = getCategoryForKind(r.Kind);
  std::tie(r.Group, r.Version) = SplitAPIVersion(r.APIVersion);
  // Must follow the split above, as the ID contains group and version.
  r.ID = searchableID(cluster, r.Group, r.Version, r.Kind, r.Namespace, r.Name);
  r.Labels = StringTableAt(row, "labels");
  r.Annotations = StringTableAt(row, "annotations");
  r.UpdatedAt = clock_.Now();
  return r;
}

// A matching fingerprint alone does not prove that the document is in the index: markChanged
// records it before the document is indexed. The methods here call this with fpMu_ held.
bool ResourceEventHandler::holds(const SearchableResource& doc) const {
  return index_.Shard(index_.ShardFor(doc.Cluster)).HasDocument(doc.ID);
}

// Returns true when the document was indexed, false when the row is an event object or nothing
// changed.
Result<bool> ResourceEventHandler::OnAdd(const std::string& cluster, const json::object& row) {
  if (auto it = row.find("kind"); it != row.end() && it->value().is_string()) {
    if (utils::PluralizeKind(it->value().get_string()) == "events") return false;
  }
  SearchableResource doc = convertToSearchable(cluster, row);
  const uint64_t fp = fingerprintSearchable(doc);
  {
    std::shared_lock lock(fpMu_);
    auto it = fingerprints_.find(doc.ID);
    if (it != fingerprints_.end() && it->second == fp && holds(doc)) return false;
  }
  if (auto st = index_.Index(doc); !st) return std::unexpected(st.error());
  {
    std::unique_lock lock(fpMu_);
    // Recorded only after Index succeeded, so a failed document is tried again at its next event
    // instead of passing for unchanged.
    fingerprints_[doc.ID] = fp;
  }
  if (db_) persistResource(doc);
  return true;
}

// The old row is not needed: OnAdd compares the new one with the recorded fingerprint.
Result<bool> ResourceEventHandler::OnUpdate(const std::string& cluster, const json::object&,
                                            const json::object& new_row) {
  return OnAdd(cluster, new_row);
}

Status ResourceEventHandler::OnDelete(const std::string& cluster, const json::object& row) {
  return onDeleteWithCoords(cluster, "", "", "", row);
}

// The arguments only fill gaps: the row's own apiVersion replaces both group and version, and its
// kind wins over the one passed. Without a name, or without a kind from either side, no ID can be
// built and the call does nothing.
Status ResourceEventHandler::onDeleteWithCoords(const std::string& cluster, const std::string& group,
                                                const std::string& version, const std::string& kind,
                                                const json::object& row) {
  const std::string name = StringField(row, "name");
  const std::string ns = StringField(row, "namespace");
  const std::string row_kind = StringField(row, "kind");
  const std::string api_version = StringField(row, "apiVersion");
  std::string g = group, v = version;
  if (!api_version.empty()) std::tie(g, v) = SplitAPIVersion(api_version);
  if (name.empty() || (row_kind.empty() && kind.empty())) return {};
  const std::string& k = row_kind.empty() ? kind : row_kind;
  const std::string id = searchableID(cluster, g, v, k, ns, name);
  MemoryIndex& shard = index_.Shard(index_.ShardFor(cluster));
  // The ID contains group and version, so a document indexed under another version is missed by
  // Remove; the fallback searches without them.
  if (!shard.Remove(id)) shard.RemoveByCoordinates(cluster, ns, name, k);
  {
    std::unique_lock lock(fpMu_);
    fingerprints_.erase(id);
  }
  // Runs even when the index held nothing, so a row left in the store is deleted as well.
  deleteFromDB(id);
  return {};
}

// Keeps the order of the changed documents. The views point into docs, so its elements are moved
// out only after markChanged has returned.
std::vector<SearchableResource> ResourceEventHandler::filterChanged(std::vector<SearchableResource> docs) {
  std::vector<const SearchableResource*> views;
  std::vector<uint64_t> fps;
  views.reserve(docs.size());
  fps.reserve(docs.size());
  for (const auto& doc : docs) {
    views.push_back(&doc);
    fps.push_back(fingerprintSearchable(doc));
  }
  const std::vector<bool> changed = markChanged(views, fps);
  std::vector<SearchableResource> kept;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (changed[i]) kept.push_back(std::move(docs[i]));
  }
  return kept;
}

// REQUIRES: fingerprints[i] belongs to docs[i]. Fingerprints are recorded here before the caller
// indexes anything, so a caller whose indexing fails must call forgetFingerprints; otherwise an
// older copy still in the index would make the new content look unchanged.
std::vector<bool> ResourceEventHandler::markChanged(const std::vector<const SearchableResource*>& docs,
                                                    const std::vector<uint64_t>& fingerprints) {
  std::vector<bool> changed(docs.size(), false);
  std::unique_lock lock(fpMu_);
  for (size_t i = 0; i < docs.size(); ++i) {
    const SearchableResource& doc = *docs[i];
    auto it = fingerprints_.find(doc.ID);
    if (it != fingerprints_.end() && it->second == fingerprints[i] && holds(doc)) continue;
    fingerprints_[doc.ID] = fingerprints[i];
    changed[i] = true;
  }
  return changed;
}

// The test of markChanged without recording anything, so a shared lock is enough.
bool ResourceEventHandler::unchanged(const SearchableResource& doc, uint64_t fingerprint) const {
  std::shared_lock lock(fpMu_);
  auto it = fingerprints_.find(doc.ID);
  return it != fingerprints_.end() && it->second == fingerprint && holds(doc);
}

// With its fingerprint gone, a resource counts as changed the next time it is seen, and is indexed
// and queued for the store again.
void ResourceEventHandler::forgetFingerprints(const std::vector<std::string>& ids) {
  std::unique_lock lock(fpMu_);
  for (const auto& id : ids) fingerprints_.erase(id);
}

void ResourceEventHandler::forgetCluster(std::string_view cluster) {
  // The closing separators keep "prod" from also matching "prod-eu": "prod/" is no prefix of
  // "prod-eu/apps/...".
  const std::string object_prefix = std::string(cluster) + "/";
  const std::string kind_prefix = "kind:" + std::string(cluster) + ":";
  std::unique_lock lock(fpMu_);
  std::erase_if(fingerprints_, [&](const auto& entry) {
    return entry.first.starts_with(object_prefix) || entry.first.starts_with(kind_prefix);
  });
}

void ResourceEventHandler::persistResource(const SearchableResource& doc) {
  if (!batchWriter_) return;
  batchWriter_->Add(storeRow(doc));
}

db::SearchableResource ResourceEventHandler::storeRow(const SearchableResource& doc) const {
  db::SearchableResource row;
  row.resource_id = doc.ID;
  row.cluster = doc.Cluster;
  row.kind = doc.Kind;
  row.api_version = doc.APIVersion;
  row.name = doc.Name;
  row.namespace_ = doc.Namespace;
  row.description = doc.Description;
  if (doc.Keywords) {
    for (const auto& k : *doc.Keywords) {
      // Joins with single spaces and none in front: "web" and "api" give "web api". Absent
      // keywords leave the column empty.
      if (!row.keywords.empty()) row.keywords += ' ';
      row.keywords += k;
    }
  }
  row.category = doc.Category;
  row.resource_group = doc.Group;
  row.resource_version = doc.Version;
  row.created_at = doc.CreatedAt;
  row.updated_at = doc.UpdatedAt;
  // The time the row was made for the store; updated_at keeps the time carried by the document.
  row.indexed_at = clock_.Now();
  return row;
}

void ResourceEventHandler::persistRows(std::vector<db::SearchableResource> rows) {
  if (batchWriter_ && !rows.empty()) batchWriter_->AddAll(std::move(rows));
}

void ResourceEventHandler::deleteFromDB(const std::string& id) {
  if (batchWriter_ && db_) batchWriter_->Delete(id);
}

size_t ResourceEventHandler::FingerprintCount() const {
  std::shared_lock lock(fpMu_);
  return fingerprints_.size();
}

// Returns a copy, so the caller needs no lock afterwards; an unknown id gives nullopt.
std::optional<uint64_t> ResourceEventHandler::FingerprintOf(const std::string& id) const {
  std::shared_lock lock(fpMu_);
  auto it = fingerprints_.find(id);
  if (it == fingerprints_.end()) return std::nullopt;
  return it->second;
}

}  // namespace halcyra::search
