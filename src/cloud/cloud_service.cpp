/*
 * Puts the three cloud providers and the session store behind one set of calls. A request is
 * routed by its provider name; whole-account queries fan out to the clouds in parallel and gather
 * into a mutex-guarded local. A batch import is registered under importMu_ before its thread
 * starts, the workers then update the shared job under that same mutex, and readers poll it by
 * taking copies. Session calls join the provider's token cache with stored rows, using the
 * normalized start URL as the common key. Provider failures come back as error values, except in
 * the fan-outs, where a failing account just adds nothing.
 */
#include "cloud/cloud_service.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "common/time.h"
#include "db/database.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::cloud {
namespace {

namespace json = boost::json;

// An empty region gives an empty list rather than a list holding one empty string, so the provider
// sees "no region named", the same argument DiscoverAllClusters passes.
std::vector<std::string> RegionList(const std::string& region) {
  if (region.empty()) return {};
  return {region};
}

std::string ProfileOrDefault(const std::string& profile) { return profile.empty() ? "default" : profile; }

Error UnsupportedProvider(const Provider& provider) { return Error(fmt::format("unsupported provider: {}", provider)); }

// An empty list as the providers give it reads as none (null on the wire).
std::optional<std::vector<DiscoveredCluster>> NoneWhenEmpty(std::vector<DiscoveredCluster> clusters) {
  if (clusters.empty()) return std::nullopt;
  return clusters;
}

// The generator is kept per thread because a Boost random_generator must not be used by several
// threads at once. It can throw when the system's random source fails; the catch turns that into
// an error value, so StartBatchImport fails before any job is registered.
Result<std::string> NewJobID() {
  try {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    return Failf("failed to generate job id: {}", e.what());
  }
}

}  // namespace

// Held by shared_ptr from both importJobs_ and the job's thread, so neither side can leave the
// other with a dangling job.
struct Service::JobState {
  BatchImportJob job;  // guarded by the service's importMu_
};

Result<BatchImportRequest> BatchImportRequest::FromJson(const json::value& v) {
  if (!v.is_object()) return Failf("invalid batch import request: not a JSON object");
  BatchImportRequest out;
  const json::value* clusters = v.get_object().if_contains("clusters");
  if (!clusters || clusters->is_null()) return out;
  if (!clusters->is_array()) return Failf("invalid batch import request: clusters has the wrong type");
  for (const auto& item : clusters->get_array()) {
    // A null item becomes a default request instead of being dropped, so the job's total and
    // result positions still match the list that was sent.
    if (item.is_null()) {
      out.clusters.emplace_back();
      continue;
    }
    auto request = ImportRequest::FromJson(item);
    // One malformed item rejects the whole batch; nothing has been started at this point.
    if (!request) return Failf("invalid batch import request: {}", request.error().message());
    out.clusters.push_back(std::move(*request));
  }
  return out;
}

void BatchImportResult::Write(JsonWriter& w) const {
  w.BeginObject();
  w.Field("clusterId", clusterId);
  w.Field("name", name);
  w.Field("success", success);
  if (!error.empty()) w.Field("error", error);
  w.EndObject();
}

// Takes no lock, so it must be given a copy such as GetBatchImportJob returns, not the job the
// workers are still changing.
void BatchImportJob::Write(JsonWriter& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("total", total);
  w.Field("completed", completed);
  w.Field("successful", successful);
  w.Field("failed", failed);
  w.Field("inProgress", inProgress);
  w.Key("results");
  w.BeginArray();
  for (const auto& r : results) r.Write(w);
  w.EndArray();
  w.Field("startedAt", startedAt);
  w.EndObject();
}

// `aws` must not be null, since its calls are made without a test. A null `db` is accepted: the
// stored-session calls then fail with "no store", and GetAWSSSOSessions falls back to the cached
// tokens.
Service::Service(std::shared_ptr<AWSProvider> aws, std::shared_ptr<GCPProvider> gcp,
                 std::shared_ptr<AzureProvider> azure, std::shared_ptr<db::DB> db, Options options)
    : aws_(std::move(aws)),
      gcp_(std::move(gcp)),
      azure_(std::move(azure)),
      db_(std::move(db)),
      clock_(options.clock ? options.clock : &SystemClock()),
      importer_(std::move(options.importer)) {}

// Cancelling comes first so that running imports can end early; joining first would wait for each
// to run its course. The join must finish before the members go, because job threads use `this`.
Service::~Service() {
  lifetime_.Cancel();
  jobs_.JoinAll();
}

// Wall-clock time from the replaceable clock. Job start times and the ages compared with them both
// come from here, so they stay on one scale.
int64_t Service::NowMs() const { return clock_->Now().UnixMillis(); }

// ----- status and discovery

std::map<Provider, bool> Service::GetAuthStatus(const Context& ctx) {
  std::mutex mu;
  std::map<Provider, bool> status;
  auto put = [&](std::string_view key, bool value) {
    std::lock_guard lock(mu);
    status[Provider(key)] = value;
  };
  (void)ParallelForIndex(Context::Background(), 3, 3, [&](size_t i) {
    // Each index is one cloud. The caller's ctx goes to the provider checks only, while the loop
    // itself runs under a background context. The tasks write through references to locals, so the
    // loop has to be over before this method returns.
    switch (i) {
      case 0: {
        auto profiles = aws_->ListProfiles();
        // AWS counts as signed in when at least one profile is listed; a failed or empty listing
        // gives false.
        put(kProviderAWS, profiles && !profiles->empty());
        break;
      }
      case 1:
        put(kProviderGCP, GCPAuthenticated(ctx));
        break;
      default:
        put(kProviderAzure, AzureAuthenticated(ctx));
        break;
    }
  });
  return status;
}

Result<std::optional<std::vector<DiscoveredCluster>>> Service::DiscoverClusters(const Context& ctx,
                                                                               const DiscoverRequest& request) {
  auto regions = RegionList(request.region);
  // A start URL selects the SSO scan, and the request's profile is then ignored. Without one the
  // named profile is scanned, or "default" when none is named; accountIds matter only to the SSO
  // scan.
  if (request.provider == kProviderAWS) {
    auto clusters = request.ssoStartUrl.empty()
                        ? aws_->DiscoverClusters(ctx, ProfileOrDefault(request.profile), regions)
                        : aws_->DiscoverClustersWithSSO(ctx, request.ssoStartUrl, regions, request.accountIds);
    if (!clusters) return std::unexpected(clusters.error());
    return NoneWhenEmpty(std::move(*clusters));
  }
  if (request.provider == kProviderGCP) return GCPDiscover(ctx, request.projectId, regions);
  if (request.provider == kProviderAzure) return AzureDiscover(ctx, request.subscription);
  return std::unexpected(UnsupportedProvider(request.provider));
}

std::optional<std::vector<DiscoveredCluster>> Service::DiscoverAllClusters(const Context& ctx) {
  std::mutex mu;
  std::vector<DiscoveredCluster> all;
  auto append = [&](Result<std::optional<std::vector<DiscoveredCluster>>> found) {
    // Errors and empty finds are dropped here, before the lock, so one failing account does not
    // stop the others. Clusters of different clouds may interleave in `all`, depending on which
    // scan ends first.
    if (!found || !*found) return;
    std::lock_guard lock(mu);
    for (auto& c : **found) all.push_back(std::move(c));
  };
  (void)ParallelForIndex(Context::Background(), 3, 3, [&](size_t i) {
    if (i == 0) {
      auto profiles = aws_->ListProfiles();
      // Without a profile list only the AWS share is missing; this return leaves the task, not the
      // method.
      if (!profiles) return;
      for (const auto& profile : *profiles) {
        auto found = aws_->DiscoverClusters(ctx, profile.Name, {});
        if (found) append(NoneWhenEmpty(std::move(*found)));
      }
    } else if (i == 1) {
      auto projects = GCPProjectIDs(ctx);
      if (!projects) return;
      for (const auto& project : *projects) append(GCPDiscover(ctx, project, {}));
    } else {
      auto subscriptions = AzureSubscriptionIDs(ctx);
      if (!subscriptions) return;
      for (const auto& subscription : *subscriptions) append(AzureDiscover(ctx, subscription));
    }
  });
  if (all.empty()) return std::nullopt;
  return all;
}

void Service::DiscoverClustersStreaming(const Context& ctx, const DiscoverRequest& request,
                                        DiscoveryEventQueue& events) {
  if (request.provider == kProviderAWS) {
    // The AWS scans send their own events and close the queue.
    auto regions = RegionList(request.region);
    if (!request.ssoStartUrl.empty()) {
      aws_->DiscoverClustersWithSSOStreaming(ctx, request.ssoStartUrl, regions, request.accountIds, events);
    } else {
      aws_->DiscoverClustersStreaming(ctx, ProfileOrDefault(request.profile), regions, events);
    }
    // Returning here skips the Close below, which belongs to the other providers; the AWS scan has
    // already closed the queue.
    return;
  }
  // GCP and Azure are searched in full before the first event goes out. An unsupported provider
  // also takes this path and ends up as an error event.
  auto clusters = DiscoverClusters(ctx, request);
  if (!clusters) {
    SendDiscoveryEvent(ctx, events, DiscoveryEvent{std::string(kEventError), std::nullopt, std::nullopt,
                                                   clusters.error().message()});
  } else {
    if (*clusters) {
      for (const auto& c : **clusters) {
        SendDiscoveryEvent(ctx, events, DiscoveryEvent{std::string(kEventCluster), c, std::nullopt, ""});
      }
    }
    // Sent only after success, so a stream ends with either an error or a completion, not both. A
    // search that finds nothing sends this event alone.
    SendDiscoveryEvent(ctx, events, DiscoveryEvent{std::string(kEventComplete), std::nullopt, std::nullopt, ""});
  }
  events.Close();
}

// ----- imports

Status Service::DispatchImport(const Context& ctx, const ImportRequest& request) {
  if (request.provider == kProviderAWS) return aws_->ImportCluster(ctx, request);
  if (request.provider == kProviderGCP) return GCPImport(ctx, request);
  if (request.provider == kProviderAzure) return AzureImport(ctx, request);
  return std::unexpected(UnsupportedProvider(request.provider));
}

Status Service::ImportCluster(const Context& ctx, const ImportRequest& request) {
  // A supplied importer replaces the whole dispatch, including the check for unsupported
  // providers. Batch imports come through here too.
  if (importer_) return importer_(ctx, request);
  return DispatchImport(ctx, request);
}

Result<std::string> Service::StartBatchImport(const BatchImportRequest& request) {
  auto id = NewJobID();
  if (!id) return std::unexpected(id.error());
  auto state = std::make_shared<JobState>();
  // Filled in without the lock, which is fine because no other thread can reach the job until it
  // enters the map below.
  BatchImportJob& job = state->job;
  job.id = *id;
  job.total = static_cast<int64_t>(request.clusters.size());
  // All slots exist before the workers start, so each can write results[i] by index and the vector
  // never grows under them.
  job.results.resize(request.clusters.size());
  job.startedAt = NowMs();
  {
    std::unique_lock lock(importMu_);
    for (auto it = importJobs_.begin(); it != importJobs_.end();) {
      const BatchImportJob& old = it->second->job;
      // Running jobs stay whatever their age. With a retention of 3600000 ms, a finished job
      // started 3600000 ms ago is kept and one started 3600001 ms ago is erased; erase returns the
      // next position, so only the other branch advances.
      if (!old.inProgress && job.startedAt - old.startedAt > kBatchJobRetentionMs) {
        it = importJobs_.erase(it);
      } else {
        ++it;
      }
    }
    // Registered before the thread starts, so the returned id can be looked up at once.
    importJobs_[job.id] = state;
  }
  // The request is copied into the task because the caller's object may be gone while the imports
  // run. The captured `state` keeps the job alive, and the destructor's join keeps `this` valid.
  jobs_.Start([this, state, clusters = request.clusters]() mutable { RunBatch(state, std::move(clusters)); });
  return *id;
}

void Service::RunBatch(const std::shared_ptr<JobState>& state, std::vector<ImportRequest> clusters) {
  BatchImportJob& job = state->job;
  // A bounded pool, not one thread per cluster: at most 8 imports at once.
  (void)ParallelForIndex(Context::Background(), clusters.size(), kBatchImportParallelism, [&](size_t i) {
    const ImportRequest& request = clusters[i];
    // Runs outside the lock, so progress readers and other workers don't wait for a slow import.
    auto st = ImportCluster(lifetime_, request);
    {
      std::unique_lock lock(importMu_);
      if (st) {
        ++job.successful;
      } else {
        ++job.failed;
      }
    }
    std::unique_lock lock(importMu_);
    // The slot follows the request's position, not the order of finishing: if cluster 2 ends
    // before cluster 0, its outcome still lands in results[2].
    BatchImportResult& result = job.results[i];
    result.clusterId = request.clusterId;
    result.name = request.name;
    result.success = st.has_value();
    if (!st) result.error = st.error().message();
    // Counted under the same lock that fills the result, so a copy showing completed = 5 holds
    // five filled results.
    ++job.completed;
  });
  bool any_success = false;
  {
    std::shared_lock lock(importMu_);
    any_success = job.successful > 0;
  }
  // Called without holding importMu_, so the callback may query jobs without deadlocking. A batch
  // that is empty or failed throughout skips it.
  if (onBatchComplete_ && any_success) onBatchComplete_();
  std::unique_lock lock(importMu_);
  // Cleared after the callback, so whoever sees the job finished knows the callback has returned.
  // Until then pruning leaves the job alone.
  job.inProgress = false;
}

std::optional<BatchImportJob> Service::GetBatchImportJob(const std::string& id) const {
  std::shared_lock lock(importMu_);
  auto it = importJobs_.find(id);
  if (it == importJobs_.end()) return std::nullopt;
  return it->second->job;
}

std::optional<BatchImportJob> Service::GetActiveBatchImportJob() const {
  std::shared_lock lock(importMu_);
  // Two passes, so that a running job wins over a recently finished one. Within a pass the first
  // in id order is taken, and ids are random, so this is not necessarily the newest.
  for (const auto& [id, state] : importJobs_) {
    if (state->job.inProgress) return state->job;
  }
  int64_t now = NowMs();
  for (const auto& [id, state] : importJobs_) {
    // A finished job started 59999 ms ago still qualifies; at 60000 ms it no longer does.
    if (now - state->job.startedAt < kActiveJobWindowMs) return state->job;
  }
  return std::nullopt;
}

// ----- SSO sessions and the active account

std::optional<std::vector<SSOSessionStatus>> Service::GetAWSSSOSessions() {
  auto started = std::chrono::steady_clock::now();
  auto stored = db_ ? db_->GetSSOSessions() : Result<std::vector<db::SSOSession>>(Failf("no store"));
  auto db_done = std::chrono::steady_clock::now();
  logger::Logf("[SSO] GetSSOSessions DB query took {}", FormatGoDuration(db_done - started));
  auto tokens = aws_->GetSSOSessions();
  auto aws_done = std::chrono::steady_clock::now();
  logger::Logf("[SSO] GetSSOSessions AWS cache took {}", FormatGoDuration(aws_done - db_done));

  std::optional<std::vector<SSOSessionStatus>> out;
  // With the store missing or failing, the cached tokens are returned as they are and the store's
  // error is not passed on.
  if (!stored) {
    out = std::move(tokens);
  } else {
    std::map<std::string, SSOSessionStatus> by_url;
    std::vector<std::string> order;  // first appearance of each key
    if (tokens) {
      for (auto& t : *tokens) {
        std::string key = normalizeStartURL(t.startUrl);
        // Two tokens with the same normalized URL share one entry: the later token replaces the
        // earlier, but the place in `order` stays that of the first.
        if (!by_url.contains(key)) order.push_back(key);
        by_url[key] = std::move(t);
      }
    }
    std::vector<SSOSessionStatus> merged;
    // Stored rows lead and keep their own URL, region and label; only expiry and validity come
    // from the token. With tokens A, B and stored rows B, C the result is B with its token's
    // state, C marked invalid with its stored expiry, then A.
    for (const auto& s : *stored) {
      SSOSessionStatus entry;
      entry.startUrl = s.start_url;
      entry.region = s.region;
      entry.label = s.label;
      auto it = by_url.find(normalizeStartURL(s.start_url));
      if (it != by_url.end()) {
        entry.expiresAt = it->second.expiresAt;
        entry.isValid = it->second.isValid;
        // Removed once matched, so the loop over `order` appends only the tokens that no stored
        // row claimed.
        by_url.erase(it);
      } else {
        entry.expiresAt = s.expires_at;
        entry.isValid = false;
      }
      merged.push_back(std::move(entry));
    }
    for (const auto& key : order) {
      auto it = by_url.find(key);
      if (it != by_url.end()) merged.push_back(std::move(it->second));
    }
    if (!merged.empty()) out = std::move(merged);
  }
  logger::Logf("[SSO] GetAWSSSOSessions total took {}, returning {} sessions",
               FormatGoDuration(std::chrono::steady_clock::now() - started), out ? out->size() : 0);
  return out;
}

Status Service::SaveSSOSession(const std::string& start_url, const std::string& region, const std::string& label,
                               int64_t expires_at) {
  if (!db_) return Fail("no store");
  db::SSOSession session;
  // Normalized on saving because the label update and the delete look the row up by the same
  // normalized URL.
  session.start_url = normalizeStartURL(start_url);
  session.region = region;
  session.label = label;
  session.expires_at = expires_at;
  session.created_at = session.updated_at = NowMs();
  return db_->SaveSSOSession(session);
}

Status Service::UpdateSSOSessionLabel(const std::string& start_url, const std::string& label) {
  if (!db_) return Fail("no store");
  return db_->UpdateSSOSessionLabel(normalizeStartURL(start_url), label);
}

Status Service::DeleteSSOSession(const std::string& start_url) {
  // The token is invalidated before the store is checked, so it is attempted even when the call
  // then fails with "no store".
  if (auto st = aws_->InvalidateSSOSession(start_url); !st) {
    logger::Logf("Warning: failed to invalidate SSO session: {}", st.error().message());
  }
  if (!db_) return Fail("no store");
  return db_->DeleteSSOSession(normalizeStartURL(start_url));
}

Status Service::SetSSOActiveAccount(const std::string& start_url, const std::string& account_id,
                                    const std::string& account_name, const std::string& profile_name,
                                    const std::string& role_name, int64_t expires_at) {
  if (!db_) return Fail("no store");
  db::SSOActiveAccount account;
  account.start_url = start_url;
  account.account_id = account_id;
  account.account_name = account_name;
  account.profile_name = profile_name;
  account.role_name = role_name;
  account.expires_at = expires_at;
  return db_->SetSSOActiveAccount(&account);
}

Result<db::SSOActiveAccount> Service::GetSSOActiveAccount() {
  if (!db_) return Failf("no store");
  return db_->GetSSOActiveAccount();
}

Status Service::ClearSSOActiveAccount() {
  if (!db_) return Fail("no store");
  return db_->ClearSSOActiveAccount();
}

}  // namespace halcyra::cloud
