/*
 * Turns stored Secrets into release records and picks the revisions a caller wants. List, Last and
 * History all obtain a client, check that the cluster answers, query Secrets by label and then
 * decode, stopping at the first step that fails. Between query and decode the revisions are
 * handled as pointers into the vector Query returned, so that vector has to stay alive and
 * unchanged until selection is done. The state shared between calls is the cached client and the
 * configuration it was made from, both guarded by one mutex.
 */
#include "helm/config.h"

#include <algorithm>
#include <unordered_map>

#include "kube/rest/client.h"
#include "logger/logger.h"

namespace halcyra::helm {
namespace {

// List applies this to the newest revision alone, so a release whose newest status is, say,
// "uninstalled" is left out even when an older revision still reads "deployed".
bool Listed(std::string_view status) { return status == "deployed" || status == "failed"; }

// Every decodable revision of one release, newest first by its record.
std::vector<LoadedRevision> DecodeAll(const std::vector<const StoredRevision*>& revisions) {
  std::vector<LoadedRevision> out;
  for (const auto* rev : revisions) {
    auto record = rev->Decode();
    if (!record) {
      logger::Logf("[Helm] failed to decode release {}/{} v{}: {}", rev->namespace_, rev->name, rev->version,
                   record.error().message());
      // One unreadable record is logged and skipped so that it does not hide the others. The
      // result may therefore be shorter than the input, or empty, and callers check for that.
      continue;
    }
    out.push_back(LoadedRevision{std::move(*record), rev->UserLabels()});
  }
  // Orders by the version inside the record, not by the label. Records with equal versions keep
  // the order in which they were stored.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.record.Version() > b.record.Version(); });
  return out;
}

// The newest revision of one release: the one its version label names,
// when its record says the same; else the newest of every decoded record.
std::optional<LoadedRevision> Newest(const std::vector<const StoredRevision*>& revisions) {
  const StoredRevision* top = nullptr;
  for (const auto* rev : revisions) {
    if (!top || rev->version > top->version) top = rev;
  }
  if (!top) return std::nullopt;
  // With labels 1, 2 and 3, only revision 3 is decoded when its record agrees on version and name.
  // If it fails to decode, or its record says 2, all three are decoded and the highest version
  // found in a record wins.
  if (auto record = top->Decode(); record && record->Version() == top->version && record->Name() == top->name) {
    return LoadedRevision{std::move(*record), top->UserLabels()};
  }
  auto all = DecodeAll(revisions);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

}  // namespace

Error ReleaseNotFoundError() { return Error(std::string(kReleaseNotFound), ErrorKind::kNotFound); }

Result<kube::TypedClient> ActionConfig::Client() const {
  auto cc = access_.GetClientAndConfig(cluster_);
  if (!cc) return Fail(cc.error());
  // Without a configuration there is nothing to build from, so the access object's client is
  // handed out and the cache stays untouched.
  if (!cc->config) return cc->client;
  // Held while the client is built too, so concurrent callers wait for one client instead of each
  // making their own.
  std::lock_guard lock(client_mu_);
  // Compares pointers, not settings: a new configuration object with equal contents still causes a
  // rebuild. Keeping the shared pointer in client_config_ also prevents a later configuration from
  // reusing the old address and matching by accident.
  if (client_ && client_config_ == cc->config) return *client_;
  auto made = kube::Client::New(*cc->config);
  if (!made) return Fail(made.error());
  // Both members change only after New has succeeded, so a failed build leaves the previous client
  // paired with its own configuration.
  client_config_ = cc->config;
  client_.emplace(std::move(*made));
  return *client_;
}

Status ActionConfig::CheckReachable(const Context& ctx, const kube::TypedClient& client) const {
  kube::RestRequest req;
  req.path = "/version";
  // The answer's content is not looked at; any successful reply counts as reachable.
  auto version = client.client().DoJson(ctx, std::move(req));
  if (!version) return Fail(Error::Wrap("Kubernetes cluster unreachable", version.error()));
  return {};
}

Result<std::vector<StoredRevision>> ActionConfig::Query(const Context& ctx, const kube::TypedClient& client,
                                                        const std::string& selector) const {
  kube::ListOptions opts;
  opts.label_selector = selector;
  auto list = client.Secrets(namespace__).List(ctx, opts);
  if (!list) return Fail(list.error());
  std::vector<StoredRevision> out;
  out.reserve(list->items().size());
  for (const auto& item : list->items()) {
    auto rev = ReadStoredRevision(item);
    // Secrets that ReadStoredRevision does not accept are dropped without an error, so the result
    // can be smaller than the list.
    if (rev) out.push_back(std::move(*rev));
  }
  return out;
}

Result<std::vector<Release>> ActionConfig::List(const Context& ctx) const {
  auto client = Client();
  if (!client) return Fail(client.error());
  if (auto st = CheckReachable(ctx, *client); !st) return Fail(st.error());
  auto stored = Query(ctx, *client, std::string(kOwnerSelector));
  if (!stored) return Fail(Error::Wrap("list: failed to list", stored.error()));

  // The revisions of each release (namespace and name), in list order.
  std::unordered_map<std::string, size_t> index;
  std::vector<std::vector<const StoredRevision*>> releases;
  for (const auto& rev : *stored) {
    // The size is taken before the new group is appended, so it equals that group's index. "a/web"
    // and "b/web" are separate releases, and Kubernetes names cannot contain "/", so two pairs
    // never share a key.
    auto [it, added] = index.try_emplace(rev.namespace_ + "/" + rev.name, releases.size());
    if (added) releases.emplace_back();
    releases[it->second].push_back(&rev);
  }
  std::vector<Release> out;
  for (const auto& revisions : releases) {
    auto newest = Newest(revisions);
    if (newest && Listed(newest->record.Status())) out.push_back(newest->Summary());
  }
  // Compares names alone, so releases of the same name in different namespaces stay in the order
  // in which the query first showed them.
  std::stable_sort(out.begin(), out.end(), [](const Release& a, const Release& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<StoredRevision>> ActionConfig::Revisions(const Context& ctx, const std::string& name) const {
  auto client = Client();
  if (!client) return Fail(client.error());
  if (auto st = CheckReachable(ctx, *client); !st) return Fail(st.error());
  // The comma in a label selector means "and": the Secret must carry this name and also match the
  // owner selector.
  auto stored = Query(ctx, *client, "name=" + name + "," + std::string(kOwnerSelector));
  if (!stored) return Fail(Error::Wrap("query: failed to query with labels", stored.error()));
  return stored;
}

Result<LoadedRevision> ActionConfig::Last(const Context& ctx, const std::string& name) const {
  auto stored = Revisions(ctx, name);
  if (!stored) return Fail(stored.error());
  std::vector<const StoredRevision*> revisions;
  for (const auto& rev : *stored) revisions.push_back(&rev);
  auto newest = Newest(revisions);
  // Reached when nothing is stored and also when no stored record could be decoded. Unlike List,
  // there is no filter on status here.
  if (!newest) return Fail(ReleaseNotFoundError());
  return std::move(*newest);
}

Result<std::vector<LoadedRevision>> ActionConfig::History(const Context& ctx, const std::string& name) const {
  auto stored = Revisions(ctx, name);
  if (!stored) return Fail(stored.error());
  std::vector<const StoredRevision*> revisions;
  for (const auto& rev : *stored) revisions.push_back(&rev);
  auto all = DecodeAll(revisions);
  if (all.empty()) return Fail(ReleaseNotFoundError());
  return all;
}

}  // namespace halcyra::helm
