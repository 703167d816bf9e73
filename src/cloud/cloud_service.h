// Service: the one front of the cloud accounts. It holds the AWS, GCP and
// Azure providers and the store, and offers what the cloud routes and the
// channel's discovery streams call: the sign-in status of the three clouds,
// discovery (one account, every account at once, or streamed as events),
// single and batch imports into the application kubeconfig, the merged list
// of AWS SSO sessions, and the stored SSO sessions and active account.
//
// The providers share no interface; the request's provider name, compared
// exactly ("aws", "gcp", "azure"; "AWS" is none), picks the one called. Most
// operations pass straight through to one provider or to the store.
//
// The start-up builds two instances over the one store, each with providers
// of its own: the channel's (discovery streams only; its batch callback only
// resets the cluster list cache) and the HTTP routes'. They share only the
// store and the files on disk.
//
// Batch imports: StartBatchImport returns at once; the job runs on a thread
// of the service, its imports at most kBatchImportParallelism at once, each
// under the service's own context (never the request's). Finished jobs are
// pruned an hour after they started, by the next StartBatchImport.
//
// Thread-safe: every operation may run from many request threads at once.
// Lifetime: from start-up to exit; the destructor cancels the imports still
// running and joins the job threads. The store and the providers are shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "cloud/aws_provider.h"
#include "cloud/discovery.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json_writer.h"
#include "common/shared_mutex.h"
#include "runtime/task_threads.h"

namespace halcyra::db {
class DB;
struct SSOActiveAccount;
}  // namespace halcyra::db

namespace halcyra::cloud {

class GCPProvider;
class AzureProvider;

// Imports of one batch running at once.
inline constexpr size_t kBatchImportParallelism = 8;
// A finished job is pruned once it started this long ago.
inline constexpr int64_t kBatchJobRetentionMs = 3600000;
// A finished job is still the active one this long after it started.
inline constexpr int64_t kActiveJobWindowMs = 60000;

// {"clusters": [ImportRequest]}; an absent or null list is empty.
struct BatchImportRequest {
  std::vector<ImportRequest> clusters;

  // Errors: "invalid batch import request: %s".
  static Result<BatchImportRequest> FromJson(const boost::json::value& v);
};

// The outcome of one cluster of a job; empty until its import has ended.
struct BatchImportResult {
  std::string clusterId;
  std::string name;
  bool success = false;
  std::string error;  // left out when empty

  void Write(JsonWriter& w) const;
};

struct BatchImportJob {
  std::string id;  // random version-4 UUID
  int64_t total = 0;
  int64_t completed = 0;
  int64_t successful = 0;
  int64_t failed = 0;
  bool inProgress = true;  // until the job's task, callback included, ended
  std::vector<BatchImportResult> results;  // always `total` entries
  int64_t startedAt = 0;  // Unix milliseconds

  void Write(JsonWriter& w) const;
};

class Service {
 public:
  using Callback = std::function<void()>;
  // One import by provider name; the dispatch of ImportCluster by default.
  using Importer = std::function<Status(const Context&, const ImportRequest&)>;

  struct Options {
    Clock* clock = nullptr;  // null: SystemClock()
    Importer importer;       // empty: the providers' imports
  };

  Service(std::shared_ptr<AWSProvider> aws, std::shared_ptr<GCPProvider> gcp, std::shared_ptr<AzureProvider> azure,
          std::shared_ptr<db::DB> db)
      : Service(std::move(aws), std::move(gcp), std::move(azure), std::move(db), Options{}) {}
  // NewService. `gcp` and `azure` may be null: their operations then fail
  // with "GCP provider is not available" / "Azure provider is not available",
  // their sign-in status is false and discovery over every account skips them.
  Service(std::shared_ptr<AWSProvider> aws, std::shared_ptr<GCPProvider> gcp, std::shared_ptr<AzureProvider> azure,
          std::shared_ptr<db::DB> db, Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Start-up, before the service is handed on.
  void SetOnBatchComplete(Callback callback) { onBatchComplete_ = std::move(callback); }

  // {"aws", "gcp", "azure"}: the three checks run at once.
  std::map<Provider, bool> GetAuthStatus(const Context& ctx);
  // Errors: "unsupported provider: %s", the provider's.
  Result<std::optional<std::vector<DiscoveredCluster>>> DiscoverClusters(const Context& ctx,
                                                                        const DiscoverRequest& request);
  // Every AWS profile, GCP project and Azure subscription, the three clouds
  // at once and the accounts of one cloud one after another; failures are
  // left out. Nullopt when nothing was found.
  std::optional<std::vector<DiscoveredCluster>> DiscoverAllClusters(const Context& ctx);
  // Writes the discovery's events into `events` and closes it on every path.
  void DiscoverClustersStreaming(const Context& ctx, const DiscoverRequest& request, DiscoveryEventQueue& events);
  // Errors: "unsupported provider: %s", the provider's.
  Status ImportCluster(const Context& ctx, const ImportRequest& request);

  // The job id; the job runs on its own (the caller's context is not used).
  Result<std::string> StartBatchImport(const BatchImportRequest& request);
  // Copies taken under the lock.
  std::optional<BatchImportJob> GetBatchImportJob(const std::string& id) const;
  // A job in progress, else one that started less than 60 s ago, else none.
  std::optional<BatchImportJob> GetActiveBatchImportJob() const;

  // The stored sessions (newest first) with the signed-in token of each,
  // then the tokens of sessions never stored. Nullopt when there is none.
  std::optional<std::vector<SSOSessionStatus>> GetAWSSSOSessions();
  Status SaveSSOSession(const std::string& start_url, const std::string& region, const std::string& label,
                        int64_t expires_at);
  Status UpdateSSOSessionLabel(const std::string& start_url, const std::string& label);
  // Forgets the token (a failure is only logged), then the stored session.
  Status DeleteSSOSession(const std::string& start_url);
  Status SetSSOActiveAccount(const std::string& start_url, const std::string& account_id,
                             const std::string& account_name, const std::string& profile_name,
                             const std::string& role_name, int64_t expires_at);
  Result<db::SSOActiveAccount> GetSSOActiveAccount();
  Status ClearSSOActiveAccount();

  // --- AWS, straight through
  Result<std::vector<AWSProfile>> ListAWSProfiles() const { return aws_->ListProfiles(); }
  Status LoginAWS(const Context& ctx, const std::string& profile) { return aws_->LoginWithProfile(ctx, profile); }
  Status RefreshAWSCredentials(const Context& ctx, const std::string& profile) {
    return aws_->LoginWithProfile(ctx, profile);
  }
  Result<std::string> GetAWSAccountID(const Context& ctx, const std::string& profile) {
    return aws_->GetAccountID(ctx, profile);
  }
  Result<SSOLoginResponse> StartAWSSSOLogin(const Context& ctx, const std::string& start_url,
                                            const std::string& region) {
    return aws_->StartSSOLogin(ctx, start_url, region);
  }
  Result<std::optional<std::vector<SSOAccount>>> GetAWSSSOAccounts(const Context& ctx, const std::string& start_url) {
    return aws_->GetSSOAccounts(ctx, start_url);
  }
  Result<std::optional<std::vector<std::string>>> GetAWSSSOAccountRoles(const Context& ctx,
                                                                         const std::string& start_url,
                                                                         const std::string& account_id) {
    return aws_->GetSSORoles(ctx, start_url, account_id);
  }
  Result<SSOActivateResponse> ActivateAWSSSOAccount(const Context& ctx, const std::string& start_url,
                                                    const std::string& account_id, const std::string& role_name,
                                                    const std::string& region) {
    return aws_->ActivateSSOAccount(ctx, start_url, account_id, role_name, region);
  }
  Status DeactivateAWSSSOAccount(const Context& ctx) { return aws_->DeactivateSSOAccount(ctx); }
  std::optional<std::vector<std::string>> GetImportedClusterIDs() const { return aws_->GetImportedClusterIDs(); }
  AWSProvider& AWS() const { return *aws_; }

  // --- GCP and Azure. The lists come as their JSON arrays (null when the
  // provider gave none).
  Result<boost::json::value> ListGCPProjects(const Context& ctx);
  Status LoginGCP(const Context& ctx);
  // The 24 locations GKE discovery knows, whatever the project.
  std::vector<std::string> GetGCPLocations(const Context& ctx, const std::string& project_id);
  Status UseGCPServiceAccount(const Context& ctx, const std::string& key_file_path);
  Result<boost::json::value> ListAzureSubscriptions(const Context& ctx);
  Status LoginAzure(const Context& ctx);

 private:
  struct JobState;

  Status DispatchImport(const Context& ctx, const ImportRequest& request);
  void RunBatch(const std::shared_ptr<JobState>& job, std::vector<ImportRequest> clusters);
  int64_t NowMs() const;

  // Provider calls of the clouds whose providers may be absent.
  Result<std::optional<std::vector<DiscoveredCluster>>> GCPDiscover(const Context& ctx, const std::string& project,
                                                                   const std::vector<std::string>& locations);
  Result<std::optional<std::vector<DiscoveredCluster>>> AzureDiscover(const Context& ctx,
                                                                     const std::string& subscription);
  Status GCPImport(const Context& ctx, const ImportRequest& request);
  Status AzureImport(const Context& ctx, const ImportRequest& request);
  bool GCPAuthenticated(const Context& ctx);
  bool AzureAuthenticated(const Context& ctx);
  // Project ids / subscription ids in listed order.
  Result<std::vector<std::string>> GCPProjectIDs(const Context& ctx);
  Result<std::vector<std::string>> AzureSubscriptionIDs(const Context& ctx);

  std::shared_ptr<AWSProvider> aws_;
  std::shared_ptr<GCPProvider> gcp_;
  std::shared_ptr<AzureProvider> azure_;
  std::shared_ptr<db::DB> db_;
  Clock* clock_;
  Importer importer_;
  Callback onBatchComplete_;

  mutable SharedMutex importMu_;  // guards importJobs_ and every job in it
  std::map<std::string, std::shared_ptr<JobState>> importJobs_;
  // Cancelled by the destructor: the imports of unfinished jobs end with it.
  Context lifetime_ = Context::WithCancel(Context::Background());
  TaskThreads jobs_{TaskGuardTexts{"[PANIC] BatchImport: %v", "panic in batch import: %v"}};
};

}  // namespace halcyra::cloud
