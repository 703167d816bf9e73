// AWSProvider: EKS discovery (by profile or over the accounts of an SSO
// session, blocking or streamed), the access test of one cluster, and the
// import of a cluster into the application kubeconfig.
//
// Work runs on bounded pools, never one thread per item: region and job
// tasks through ParallelFor (the caller works too), the jobs of blocking SSO
// discovery on a pool of 10 fed while the account loop goes on, and the
// access tests of a streamed scan on a pool of 3 of their own (each test also
// holds one of the provider's 3 slots).
#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/aws/client.h"
#include "cloud/aws/services.h"
#include "cloud/aws_provider.h"
#include "common/base64.h"
#include "kube/clientcmd/kubeconfig.h"
#include "kube/rest/client.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"

namespace halcyra::cloud {

// One SSO account ready to be scanned. The config carries credentials for the preferred role,
// while the full role list is kept so that streamed clusters can offer the others.
struct AWSProvider::AccountCreds {
  SSOAccount account;
  aws::Config config;
  std::vector<std::string> roles;
  std::string role;  // the preferred one
};

namespace {

// These limits bound the work in flight: regions of a profile scan, account-region jobs of an SSO
// scan, and accounts whose credentials are being resolved.
constexpr size_t kRegionTasks = 5;
constexpr size_t kJobTasks = 10;
constexpr size_t kAccountTasks = 5;
constexpr size_t kAccessTestTasks = 3;
// Applied as the REST client's timeout, so it covers the version request and not the wait for a
// slot or the profile setup.
constexpr auto kAccessTestTimeout = std::chrono::seconds(5);

// Used when the caller names no region. The list is built once and handed out by reference; a scan
// over it reports a total of 34 regions.
const std::vector<std::string>& DefaultRegions() {
  static const std::vector<std::string> regions = {
      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",   "ca-west-1",
      "sa-east-1",      "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-central-1",   "eu-central-2",
      "eu-north-1",     "eu-south-1",     "eu-south-2",     "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
      "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-6",
      "ap-southeast-7", "ap-south-1",     "ap-south-2",     "ap-east-1",      "ap-east-2",      "me-south-1",
      "me-central-1",   "af-south-1",     "il-central-1",   "mx-central-1"};
  return regions;
}

// The regions to scan, each checked (they become endpoints and plug-in
// arguments).
Result<std::vector<std::string>> RegionsToScan(const std::vector<std::string>& regions) {
  if (regions.empty()) return DefaultRegions();
  // One bad region fails the whole request before any call is made, instead of being skipped.
  for (const auto& r : regions) {
    if (auto ok = aws::ValidateRegion(r); !ok) return Fail(ok.error());
  }
  return regions;
}

// An empty list passes and later means that no account is filtered out.
Status CheckAccountIDs(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!ValidAccountID(id)) return Failf("invalid account id {}", aws::GoQuote(id));
  }
  return {};
}

// Serves as the id of a discovered cluster and as the entry name of an imported one, so both sides
// must build it here. Region "eu-west-1", account "123456789012" and name "dev" give
// "arn:aws:eks:eu-west-1:123456789012:cluster/dev".
std::string ClusterARN(std::string_view region, std::string_view account, std::string_view name) {
  return fmt::format("arn:aws:eks:{}:{}:cluster/{}", region, account, name);
}

// Copies the description into the record sent to callers. The certificate data is left out, so
// code that tests access has to pass it along separately, and the access fields are for the caller
// to fill.
DiscoveredCluster RecordOf(const aws::EKSCluster& d, const std::string& name, const std::string& region,
                           const std::string& account) {
  DiscoveredCluster c;
  c.id = ClusterARN(region, account, name);
  c.name = name;
  c.provider = std::string(kProviderAWS);
  c.region = region;
  c.accountId = account;
  c.endpoint = d.endpoint;
  c.version = d.version;
  c.status = d.status;
  c.tags = d.tags;
  return c;
}

// Every name of the region's pages; a failed page ends the listing, and its
// error comes back with the names read before it.
struct Listing {
  std::vector<std::string> names;
  std::optional<Error> error;
};
// Callers choose what a partial listing is worth: the profile and SSO scans that return a list
// drop the region on an error, while StreamRegion goes on with the names it got.
Listing ListAllClusters(const Context& ctx, const aws::Config& config) {
  Listing out;
  std::string next;
  do {
    // The first round passes an empty token, which asks for the first page; each later round
    // passes the token of the page before.
    auto page = aws::ListClusters(ctx, config, next);
    if (!page) {
      out.error = page.error();
      break;
    }
    for (auto& n : page->names) out.names.push_back(std::move(n));
    next = page->next_token;
  } while (!next.empty());
  return out;
}

// The description of a listed name; names the service would not accept in
// a path are refused before any call.
Result<aws::EKSCluster> Describe(const Context& ctx, const aws::Config& config, const std::string& name) {
  // The listed name goes into a request path, which is why even a name that came from the service
  // is checked.
  if (auto ok = aws::ValidateEKSClusterName(name); !ok) return Fail(ok.error());
  return aws::DescribeCluster(ctx, config, name);
}

// Takes the config by value, so the caller's copy keeps its region and one set of credentials can
// serve many regions.
aws::Config InRegion(aws::Config config, const std::string& region) {
  config.region = region;
  return config;
}

// Describes how a Kubernetes client gets its token: it runs "aws eks get-token" and reads the
// credential from the output. The access test and the import share it, so a test exercises the
// same command that an imported entry will run.
kube::ExecConfig EKSExec(const std::string& cluster_name, const std::string& region, const std::string& profile) {
  kube::ExecConfig exec;
  exec.api_version = "client.authentication.k8s.io/v1beta1";
  exec.command = "aws";
  // Each argument is its own element, so the name and region are not split or joined on the way to
  // the command.
  exec.args = {"eks", "get-token", "--cluster-name", cluster_name, "--region", region};
  // With no profile the variable is not set, and the command picks its credentials by its own
  // default rules.
  if (!profile.empty()) exec.env.emplace_back("AWS_PROFILE", profile);
  // Tells the client not to hand its standard input to the command, which therefore cannot stop to
  // ask a question.
  exec.interactive_mode = "Never";
  exec.provide_cluster_info = false;
  return exec;
}

// Closes the event queue when the streamed call returns, on every path.
struct CloseOnReturn {
  DiscoveryEventQueue& queue;
  // Readers learn from the closed queue that nothing more will come, even when the call ended
  // early with an error event.
  ~CloseOnReturn() { queue.Close(); }
};

// Builds a progress event that carries a status text and no counts. A total of 0 is passed while
// the number of jobs is still unknown.
DiscoveryEvent PhaseEvent(std::string status, int64_t total) {
  DiscoveryProgress p;
  p.status = std::move(status);
  p.totalRegions = total;
  return DiscoveryEvent{std::string(kEventProgress), std::nullopt, p, {}};
}

// The state of one streamed scan: its queue, its two counters under one
// lock, and the pool of its access tests.
class StreamScan {
 public:
  // The context and the queue are held by reference, so both must outlive the scan. Three workers
  // run the tests, with room for 256 waiting ones.
  StreamScan(const Context& ctx, DiscoveryEventQueue& events, int64_t total)
      : ctx_(ctx), events_(events), total_(total),
        tests_(WorkerPool::Options{kAccessTestTasks, 256, TaskGuardTexts{}}) {}

  void Send(DiscoveryEvent e) { SendDiscoveryEvent(ctx_, events_, std::move(e)); }

  void SendCluster(DiscoveredCluster c) {
    {
      // The lock covers the counter only. Sending happens after it is released, so a slow reader
      // of the queue does not hold up other tasks at the counters.
      std::lock_guard lock(mu_);
      ++found_;
    }
    Send(DiscoveryEvent{std::string(kEventCluster), std::move(c), std::nullopt, {}});
  }

  void SendScanned(const std::string& region, const std::string& account) {
    DiscoveryProgress p;
    p.region = region;
    p.accountId = account;
    p.totalRegions = total_;
    {
      // Raising one counter and reading the other under the same lock gives each event a matching
      // pair. As the send comes later, two tasks may still queue their events in the other order,
      // say 4 before 3.
      std::lock_guard lock(mu_);
      p.regionsScanned = ++scanned_;
      p.clustersFound = found_;
    }
    Send(DiscoveryEvent{std::string(kEventProgress), std::nullopt, p, {}});
  }

  // Queues the access test of a cluster just sent; its outcome follows as a
  // "status_update".
  void StartAccessTest(std::string id, std::function<std::pair<bool, std::string>()> test) {
    // The task owns the id and the test, because the region task that started it may be finished
    // by the time it runs. It also uses this object, so the scan has to live until WaitForTests
    // returns.
    auto run = [this, id = std::move(id), test = std::move(test)] {
      auto [ok, reason] = test();
      // Only the id and the access fields are set; a reader matches the update to the cluster
      // event sent earlier by its id.
      DiscoveredCluster update;
      update.id = id;
      update.hasAccess = ok;
      update.accessChecked = true;
      update.accessError = reason;
      Send(DiscoveryEvent{std::string(kEventStatusUpdate), std::move(update), std::nullopt, {}});
    };
    // Only an ended context refuses the task: its events would be dropped.
    (void)tests_.Submit(ctx_, std::move(run));
  }

  // Waits until every access test has reported.
  void WaitForTests() { tests_.Shutdown(WorkerPool::ShutdownMode::kDrain); }

  const Context& ctx() const { return ctx_; }

 private:
  const Context& ctx_;
  DiscoveryEventQueue& events_;
  const int64_t total_;
  std::mutex mu_;
  int64_t scanned_ = 0;
  int64_t found_ = 0;
  // Declared last, so it is destroyed first, while the members its tasks use still exist.
  WorkerPool tests_;
};

// One region (or account-region job) of a streamed scan: lists, describes,
// sends each cluster and starts its test, then reports the region scanned.
void StreamRegion(StreamScan& scan, const aws::Config& config, const std::string& region,
                  const std::string& account, const std::function<void(DiscoveredCluster&)>& fill,
                  const std::function<std::pair<bool, std::string>(const DiscoveredCluster&, const std::string&)>&
                      test) {
  // A listing error is not reported here; the names read before it are still described and sent.
  Listing listing = ListAllClusters(scan.ctx(), config);
  for (const auto& name : listing.names) {
    auto d = Describe(scan.ctx(), config, name);
    // A cluster that cannot be described is left out, and the rest of the region goes on.
    if (!d) continue;
    DiscoveredCluster c = RecordOf(*d, name, region, account);
    // The caller adds what this function does not know, such as the profile or the SSO URL and
    // roles. It has to happen before the copies below are made, so that they carry it too.
    fill(c);
    std::string ca = d->certificate_authority_data;
    std::string id = c.id;
    // A copy is kept for the test because the record itself is moved into the event on the next
    // line.
    DiscoveredCluster tested = c;
    scan.SendCluster(std::move(c));
    // Sending first and testing second puts the cluster in the queue before its status update. The
    // test function is captured by value, since the caller's object may be gone when the task
    // runs.
    scan.StartAccessTest(std::move(id), [test, tested = std::move(tested), ca] { return test(tested, ca); });
  }
  // Sent even when the listing failed or was empty, so the scanned count still moves toward the
  // total.
  scan.SendScanned(region, account);
}

}  // namespace

// Looks up the login held for a start URL; an empty result means there is none. Nothing is fetched
// here.
std::optional<ssoCredCache> AWSProvider::HeldSSOToken(const std::string& start_url) const {
  std::shared_lock lock(shared_->mu);
  auto it = shared_->ssoCredentials.find(normalizeStartURL(start_url));
  if (it == shared_->ssoCredentials.end()) return std::nullopt;
  // Returns a copy, so the caller can use the token's fields after the shared lock is released.
  return it->second;
}

// Goes from an account to usable credentials in three steps: its roles, the preferred one among
// them, and that role's credentials. An empty result means the account is skipped; log_failures
// only decides whether a failed call is logged.
std::optional<AWSProvider::AccountCreds> AWSProvider::resolveSSOAccount(const Context& ctx,
                                                                       const std::string& start_url,
                                                                       const SSOAccount& account, bool log_failures) {
  auto roles = GetSSORoles(ctx, start_url, account.accountId);
  if (!roles) {
    if (log_failures) logger::Logf("Failed to get roles for account {}: {}", account.accountId, roles.error());
    return std::nullopt;
  }
  // The call can succeed with no list or with an empty one; both mean there is no role to use.
  // This also guards preferredSSORole, which is called on the list next.
  if (!*roles || (*roles)->empty()) return std::nullopt;
  std::string role = preferredSSORole(**roles);
  auto config = GetSSOCredentials(ctx, start_url, account.accountId, role);
  if (!config) {
    if (log_failures) {
      logger::Logf("Failed to get credentials for {}/{}: {}", account.accountId, role, config.error());
    }
    return std::nullopt;
  }
  return AccountCreds{account, *config, **roles, role};
}

// --- discovery by profile ------------------------------------------------------

Result<std::vector<DiscoveredCluster>> AWSProvider::discoverClustersInRegion(const Context& ctx,
                                                                            const std::string& profile,
                                                                            const std::string& region,
                                                                            const std::string& account_id) {
  // Scans one region from start to end on the calling thread: config, listing, then a description
  // and an access test for each cluster in turn.
  auto config = GetConfig(ctx, profile, region);
  if (!config) return Fail(config.error());
  Listing listing = ListAllClusters(ctx, *config);
  // Any failed page fails the region, even if earlier pages gave names.
  if (listing.error) return Fail(*listing.error);
  std::vector<DiscoveredCluster> out;
  for (const auto& name : listing.names) {
    auto d = Describe(ctx, *config, name);
    if (!d) {
      logger::Logf("Error describing cluster {}: {}", name, d.error());
      continue;
    }
    DiscoveredCluster c = RecordOf(*d, name, region, account_id);
    // The last three arguments are the SSO ones; leaving them empty makes the test use the
    // profile.
    auto [ok, reason] =
        testClusterAccess(ctx, name, d->endpoint, d->certificate_authority_data, region, profile, "", "", "");
    // A failed test does not drop the cluster; the reason is stored next to the flag.
    c.hasAccess = ok;
    c.accessError = reason;
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<DiscoveredCluster>> AWSProvider::DiscoverClusters(const Context& ctx, const std::string& profile,
                                                                    const std::vector<std::string>& regions) {
  auto scan = RegionsToScan(regions);
  if (!scan) return Fail(scan.error());
  // Stays empty when the lookup fails, and the scan goes on. The cluster ids then have an empty
  // account part, as in "arn:aws:eks:eu-west-1::cluster/dev".
  std::string account;
  if (auto id = GetAccountID(ctx, profile); id) {
    account = *id;
  } else {
    logger::Logf("Warning: could not get account ID: {}", id.error());
  }
  std::mutex mu;
  std::vector<DiscoveredCluster> out;
  (void)ParallelFor(ctx, *scan, kRegionTasks, [&](const std::string& region) {
    auto clusters = discoverClustersInRegion(ctx, profile, region, account);
    if (!clusters) {
      logger::Logf("Error discovering clusters in {}: {}", region, clusters.error());
      return;
    }
    // Held only to merge one finished region, not while it is scanned. The result is therefore
    // grouped by region in the order the regions finished.
    std::lock_guard lock(mu);
    for (auto& c : *clusters) out.push_back(std::move(c));
  });
  return out;
}

void AWSProvider::DiscoverClustersStreaming(const Context& ctx, const std::string& profile,
                                            const std::vector<std::string>& regions, DiscoveryEventQueue& events) {
  // Declared before the scan and so destroyed after it, when the test pool is already gone and no
  // task can send into a closed queue.
  CloseOnReturn closer{events};
  auto scan_regions = RegionsToScan(regions);
  if (!scan_regions) {
    // A request that fails its checks yields one error event and no "complete" event.
    SendDiscoveryEvent(ctx, events, DiscoveryEvent{std::string(kEventError), {}, {}, scan_regions.error().message()});
    return;
  }
  const auto total = static_cast<int64_t>(scan_regions->size());
  StreamScan scan(ctx, events, total);
  scan.Send(PhaseEvent(fmt::format("Preparing profile {}...", profile), total));
  std::string account;
  if (auto id = GetAccountID(ctx, profile); id) {
    account = *id;
  } else {
    logger::Logf("Warning: could not get account ID: {}", id.error());
  }
  scan.Send(PhaseEvent("Scanning regions...", total));
  auto fill = [&](DiscoveredCluster& c) { c.profile = profile; };
  // Runs later on the test pool. It refers to ctx and profile, which is sound because WaitForTests
  // returns before this function does.
  auto test = [this, &ctx, &profile](const DiscoveredCluster& c, const std::string& ca) {
    return testClusterAccess(ctx, c.name, c.endpoint, ca, c.region, profile, "", "", "");
  };
  (void)ParallelFor(ctx, *scan_regions, kRegionTasks, [&](const std::string& region) {
    auto config = GetConfig(ctx, profile, region);
    if (!config) {
      // A region without a config still counts as scanned; otherwise the progress would stop short
      // of the total.
      scan.SendScanned(region, account);
      return;
    }
    StreamRegion(scan, *config, region, account, fill, test);
  });
  // Must come before the "complete" event, so that no status update is queued behind it.
  scan.WaitForTests();
  scan.Send(DiscoveryEvent{std::string(kEventComplete), {}, {}, {}});
}

// --- discovery over SSO ----------------------------------------------------------

Result<std::vector<DiscoveredCluster>> AWSProvider::DiscoverClustersWithSSO(const Context& ctx,
                                                                           const std::string& start_url,
                                                                           const std::vector<std::string>& regions,
                                                                           const std::vector<std::string>& account_ids) {
  // Checks everything before the first call, then resolves accounts one after another on this
  // thread while the pool scans those already resolved. No access test is made on this path.
  auto scan = RegionsToScan(regions);
  if (!scan) return Fail(scan.error());
  if (auto ok = CheckAccountIDs(account_ids); !ok) return Fail(ok.error());
  auto accounts = GetSSOAccounts(ctx, start_url);
  if (!accounts) return Fail(accounts.error());
  std::mutex mu;
  std::vector<DiscoveredCluster> out;
  {
    // The jobs of the accounts resolved so far run while the next accounts
    // are looked up; Submit waits while the pool's queue is full.
    WorkerPool jobs(WorkerPool::Options{kJobTasks, 64, TaskGuardTexts{}});
    for (const auto& account : accounts->value_or(std::vector<SSOAccount>{})) {
      // An empty filter keeps every account of the session.
      if (!account_ids.empty() &&
          std::find(account_ids.begin(), account_ids.end(), account.accountId) == account_ids.end()) {
        continue;
      }
      auto creds = resolveSSOAccount(ctx, start_url, account, true);
      if (!creds) continue;
      for (const auto& region : *scan) {
        // Each job gets its own config, region and account id, because the account's credentials
        // go out of scope while jobs still wait. The mutex and the result are shared by reference,
        // which the drain below makes possible.
        auto job = [&ctx, &mu, &out, config = InRegion(creds->config, region), region,
                    account_id = account.accountId] {
          Listing listing = ListAllClusters(ctx, config);
          // The job has no one to return an error to; it ends, and the other regions go on.
          if (listing.error) return;
          for (const auto& name : listing.names) {
            auto d = Describe(ctx, config, name);
            if (!d) continue;
            DiscoveredCluster c = RecordOf(*d, name, region, account_id);
            // Taken after the description has arrived, so network waits of the jobs do not block
            // each other.
            std::lock_guard lock(mu);
            out.push_back(std::move(c));
          }
        };
        // Submit refuses a job once the context has ended, so the account's remaining regions are
        // not tried.
        if (!jobs.Submit(ctx, std::move(job))) break;
      }
    }
    // Waits for the queued and running jobs. The result may only be returned after this, since
    // they still write to it.
    jobs.Shutdown(WorkerPool::ShutdownMode::kDrain);
  }
  return out;
}

void AWSProvider::DiscoverClustersWithSSOStreaming(const Context& ctx, const std::string& start_url,
                                                   const std::vector<std::string>& regions,
                                                   const std::vector<std::string>& account_ids,
                                                   DiscoveryEventQueue& events) {
  CloseOnReturn closer{events};
  auto scan_regions = RegionsToScan(regions);
  // The account ids are looked at only when the regions passed, so one error at most is reported.
  Status checked = scan_regions ? CheckAccountIDs(account_ids) : Status(Fail(scan_regions.error()));
  if (!checked) {
    SendDiscoveryEvent(ctx, events, DiscoveryEvent{std::string(kEventError), {}, {}, checked.error().message()});
    return;
  }
  SendDiscoveryEvent(ctx, events, PhaseEvent("Fetching accounts...", 0));
  auto listed = GetSSOAccounts(ctx, start_url);
  if (!listed) {
    SendDiscoveryEvent(ctx, events, DiscoveryEvent{std::string(kEventError), {}, {}, listed.error().message()});
    // The scan object does not exist yet, which is why the events up to here go to the queue
    // directly.
    return;
  }
  std::vector<SSOAccount> accounts;
  for (const auto& a : listed->value_or(std::vector<SSOAccount>{})) {
    if (account_ids.empty() || std::find(account_ids.begin(), account_ids.end(), a.accountId) != account_ids.end()) {
      accounts.push_back(a);
    }
  }
  SendDiscoveryEvent(ctx, events, PhaseEvent(fmt::format("Preparing {} account(s)...", accounts.size()), 0));

  // The accounts' credentials, in the order their tasks finished.
  std::mutex creds_mu;
  // Filled completely before any job is made, because the jobs below keep pointers to its elements
  // and a later push_back could move them.
  std::vector<AccountCreds> resolved;
  (void)ParallelFor(ctx, accounts, kAccountTasks, [&](const SSOAccount& account) {
    auto creds = resolveSSOAccount(ctx, start_url, account, false);
    // An account that cannot be resolved drops out silently and is not part of the total.
    if (!creds) return;
    std::lock_guard lock(creds_mu);
    resolved.push_back(std::move(*creds));
  });

  struct RegionJob {
    const AccountCreds* creds;
    std::string region;
  };
  std::vector<RegionJob> jobs;
  // Pairs each resolved account with each region: 3 accounts and 2 regions give 6 jobs and a total
  // of 6. With no resolved account the scan goes straight to "complete".
  for (const auto& creds : resolved) {
    for (const auto& region : *scan_regions) jobs.push_back({&creds, region});
  }
  const auto total = static_cast<int64_t>(jobs.size());
  StreamScan scan(ctx, events, total);
  scan.Send(PhaseEvent("Scanning regions...", total));
  (void)ParallelFor(ctx, jobs, kJobTasks, [&](const RegionJob& job) {
    const AccountCreds& creds = *job.creds;
    auto fill = [&](DiscoveredCluster& c) {
      c.ssoStartUrl = start_url;
      c.availableRoles = creds.roles;
    };
    // Refers to the account's entry in the resolved list, not to this task's job, so it stays
    // usable when the task has ended. The empty profile argument selects the SSO branch of the
    // test.
    auto test = [this, &ctx, &start_url, &creds](const DiscoveredCluster& c, const std::string& ca) {
      return testClusterAccess(ctx, c.name, c.endpoint, ca, c.region, "", start_url, creds.account.accountId,
                               creds.role);
    };
    StreamRegion(scan, InRegion(creds.config, job.region), job.region, creds.account.accountId, fill, test);
  });
  scan.WaitForTests();
  scan.Send(DiscoveryEvent{std::string(kEventComplete), {}, {}, {}});
}

// --- access test ----------------------------------------------------------------

std::pair<bool, std::string> AWSProvider::testClusterAccess(const Context& ctx, const std::string& cluster_name,
                                                            const std::string& endpoint, const std::string& ca_data,
                                                            const std::string& region, const std::string& profile,
                                                            const std::string& sso_start_url,
                                                            const std::string& account_id,
                                                            const std::string& role_name) {
  // Waits for a slot, and gives up when the context ends before one is free. The slots belong to
  // the provider, so tests of separate scans share them.
  if (!accessTestSem_.Acquire(ctx)) return {false, "context cancelled"};
  // Made right after the slot was obtained, so that each return below gives it back.
  SemaphoreSlot slot(accessTestSem_);
  logger::Logf("[testClusterAccess] Testing access for cluster={} region={} profile={} ssoStartURL={} accountID={} "
               "roleName={}",
               cluster_name, region, profile, sso_start_url, account_id, role_name);
  // The name and region become plug-in arguments.
  if (auto ok = aws::ValidateEKSClusterName(cluster_name); !ok) return {false, ok.error().message()};
  if (auto ok = aws::ValidateRegion(region); !ok) return {false, ok.error().message()};
  // The description carries base64, while the client config below takes the decoded certificate.
  auto ca = DecodeBase64(ca_data);
  if (!ca) {
    logger::Logf("[testClusterAccess] Invalid CA data: {}", ca.error());
    return {false, fmt::format("invalid CA data: {}", ca.error().message())};
  }

  std::string aws_profile;
  // All three SSO values are needed for this branch. If one is empty, the profile is used, and if
  // that is empty too the test ends without a request.
  if (!sso_start_url.empty() && !account_id.empty() && !role_name.empty()) {
    auto name = SSOProfileName(account_id, role_name);
    if (!name) return {false, fmt::format("failed to setup SSO profile: {}", name.error().message())};
    auto token = HeldSSOToken(sso_start_url);
    logger::Logf("[testClusterAccess] SSO credentials found in cache: {} (url={})", token.has_value(),
                 normalizeStartURL(sso_start_url));
    // The test does not start a login. It needs the held token because the profile is written with
    // the SSO region recorded there, which can differ from the cluster's region.
    if (!token) {
      logger::Logf("[testClusterAccess] SSO credentials not in cache, cannot test access");
      return {false, "SSO session not found"};
    }
    // The aws command knows its credentials only by the profile name it is given, so the profile
    // has to exist before the client runs it.
    if (auto ok = ensureSSOProfile(*name, sso_start_url, token->region, account_id, role_name); !ok) {
      logger::Logf("[testClusterAccess] Failed to ensure SSO profile: {}", ok.error());
      return {false, fmt::format("failed to setup SSO profile: {}", ok.error().message())};
    }
    aws_profile = *name;
    logger::Logf("[testClusterAccess] Using SSO profile: {}", aws_profile);
  } else if (profile.empty()) {
    logger::Logf("[testClusterAccess] No auth method provided");
    return {false, "no authentication configured"};
  } else {
    aws_profile = profile;
    logger::Logf("[testClusterAccess] Using profile: {}", aws_profile);
  }

  // A kubeconfig built in memory with one cluster, one user and one context, joined by the name
  // "test". The application's own file is not touched.
  kube::Kubeconfig config;
  config.clusters["test"].server = endpoint;
  config.clusters["test"].certificate_authority_data = *ca;
  config.users["test"].exec = EKSExec(cluster_name, region, aws_profile);
  config.contexts["test"] = kube::KubeconfigContext{"test", "test", {}, {}};
  config.current_context = "test";
  auto rest = kube::ClientConfigFor(config, "test");
  if (!rest) {
    logger::Logf("[testClusterAccess] Config error: {}", rest.error());
    return {false, fmt::format("config error: {}", rest.error().message())};
  }
  rest->timeout = kAccessTestTimeout;
  kube::ClientOptions options;
  options.engine = options_.engine;
  auto client = kube::Client::New(*rest, options);
  if (!client) {
    logger::Logf("[testClusterAccess] Client error: {}", client.error());
    return {false, fmt::format("client error: {}", client.error().message())};
  }
  logger::Logf("[testClusterAccess] Requesting the server version of {}", cluster_name);
  kube::RestRequest req;
  req.path = "/version";
  // The request runs under a background context, so the timeout set above ends it, not the
  // caller's cancellation. An answer proves that the endpoint was reached and the credential
  // accepted.
  auto version = (*client)->DoJson(Context::Background(), std::move(req));
  if (!version) {
    const std::string& text = version.error().message();
    logger::Logf("[testClusterAccess] Version request for {} failed: {}", cluster_name, text);
    // The matching is by text and by case, and the first match decides. "context deadline
    // exceeded" becomes "connection timeout"; a text that matches neither group is returned as it
    // is.
    if (text.find("Unauthorized") != std::string::npos || text.find("forbidden") != std::string::npos) {
      return {false, "unauthorized access"};
    }
    if (text.find("timeout") != std::string::npos || text.find("deadline exceeded") != std::string::npos) {
      return {false, "connection timeout"};
    }
    return {false, text};
  }
  logger::Logf("[testClusterAccess] Access verified for {}", cluster_name);
  return {true, ""};
}

// --- import ----------------------------------------------------------------------

Status AWSProvider::ImportCluster(const Context& ctx, const ImportRequest& r) {
  // Works in two stages: first checks, credentials and the cluster's description, then one edit of
  // the kubeconfig. A failure in the first stage leaves the file unchanged.
  logger::Logf("[ImportCluster] Starting import: name={}, region={}, accountId={}, ssoStartUrl={}, profile={}, "
               "ssoRoleName={}",
               r.name, r.region, r.accountId, r.ssoStartUrl, r.profile, r.ssoRoleName);
  // Each of these ends up in a request path, a plug-in argument, a context
  // name or an INI section name.
  if (auto ok = aws::ValidateEKSClusterName(r.name); !ok) return ok;
  if (auto ok = aws::ValidateRegion(r.region); !ok) return ok;
  // An empty account id is let through here, since a profile import may come without one.
  if (!r.accountId.empty() && !ValidAccountID(r.accountId)) {
    return Failf("invalid account id {}", aws::GoQuote(r.accountId));
  }

  aws::Config config;
  // Set only on the SSO path; a non-empty sso_profile later tells the edit which kind of login to
  // write.
  std::string sso_profile, sso_role;
  if (!r.ssoStartUrl.empty()) {
    logger::Logf("[ImportCluster] Using SSO authentication with startUrl={}", r.ssoStartUrl);
    // A role named by the caller is used without fetching the role list.
    std::string role = r.ssoRoleName;
    if (!role.empty()) {
      logger::Logf("[ImportCluster] Using user-specified role: {}", role);
    } else {
      auto roles = GetSSORoles(ctx, r.ssoStartUrl, r.accountId);
      if (!roles || !*roles || (*roles)->empty()) {
        // When the call succeeded but returned no role there is no error text, and the message
        // ends after the colon.
        std::string why = roles ? "" : roles.error().message();
        logger::Logf("[ImportCluster] ERROR: Failed to get SSO roles: {}", why);
        return Failf("failed to get SSO roles for account {}: {}", r.accountId, why);
      }
      logger::Logf("[ImportCluster] Found {} roles: [{}]", (*roles)->size(), fmt::join(**roles, " "));
      role = preferredSSORole(**roles);
      logger::Logf("[ImportCluster] Auto-selected role: {}", role);
    }
    auto name = SSOProfileName(r.accountId, role);
    if (!name) return Fail(name.error());
    sso_profile = *name;
    sso_role = role;
    auto creds = GetSSOCredentials(ctx, r.ssoStartUrl, r.accountId, role);
    if (!creds) {
      logger::Logf("[ImportCluster] ERROR: Failed to get SSO credentials: {}", creds.error());
      return Fail(Error::Wrap("failed to get SSO credentials", creds.error()));
    }
    // EKS is addressed by region, so the role's credentials are paired with the cluster's region
    // here.
    config = InRegion(*creds, r.region);
  } else if (!r.profile.empty()) {
    logger::Logf("[ImportCluster] Using profile authentication with profile={}", r.profile);
    auto loaded = GetConfig(ctx, r.profile, r.region);
    if (!loaded) {
      logger::Logf("[ImportCluster] ERROR: Failed to get config for profile: {}", loaded.error());
      return Fail(loaded.error());
    }
    config = *loaded;
  } else {
    logger::Logf("[ImportCluster] WARNING: No SSO URL or profile specified");
    // The description uses the "default" profile, but the entry written later names no profile.
    auto loaded = GetConfig(ctx, "default", r.region);
    if (!loaded) {
      logger::Logf("[ImportCluster] ERROR: Failed to get default config: {}", loaded.error());
      return Fail(loaded.error());
    }
    config = *loaded;
  }

  logger::Logf("[ImportCluster] Describing cluster {} in region {}", r.name, r.region);
  auto described = aws::DescribeCluster(ctx, config, r.name);
  if (!described) {
    logger::Logf("[ImportCluster] ERROR: Failed to describe cluster: {}", described.error());
    return Fail(Error::Wrap("failed to describe cluster", described.error()));
  }
  logger::Logf("[ImportCluster] Cluster described successfully: endpoint={}", described->endpoint);
  // Decoded before the edit begins, so bad data is reported without the kubeconfig having been
  // opened.
  auto ca = DecodeBase64(described->certificate_authority_data);
  if (!ca) return Failf("invalid certificate-authority data: {}", ca.error().message());

  std::string path = HalcyraKubeconfigPath();
  logger::Logf("[ImportCluster] Loading kubeconfig from {}", path);
  // One name serves the cluster, the user and the context, so importing the same cluster again
  // addresses the same three entries.
  std::string name = ClusterARN(r.region, r.accountId, r.name);
  // Passed to UpdateAppKubeconfig, which applies it to the file's contents. Any error returned
  // from it stops the remaining steps. It captures locals by reference and is not kept beyond this
  // call.
  auto edit = [&](kube::KubeconfigFile& file) -> Status {
    logger::Logf("[ImportCluster] Using cluster/context name: {}", name);
    kube::KubeconfigCluster cluster;
    cluster.server = described->endpoint;
    cluster.certificate_authority_data = *ca;
    if (auto ok = file.SetCluster(name, cluster); !ok) return ok;

    std::string aws_profile;
    if (!sso_profile.empty()) {
      logger::Logf("[ImportCluster] Creating SSO profile: {}", sso_profile);
      auto token = HeldSSOToken(r.ssoStartUrl);
      // The SSO region and the cluster's region are separate things: a session in us-east-1 can
      // reach a cluster in eu-west-1. The cluster's region stands in only when no token is held or
      // it names none.
      std::string sso_region = token && !token->region.empty() ? token->region : r.region;
      if (auto ok = ensureSSOProfile(sso_profile, r.ssoStartUrl, sso_region, r.accountId, sso_role); !ok) {
        // Not fatal: the import goes on, and the user entry names this profile all the same.
        logger::Logf("[ImportCluster] WARNING: Failed to create SSO profile: {}", ok.error());
      } else {
        logger::Logf("[ImportCluster] SSO profile created/verified successfully");
      }
      aws_profile = sso_profile;
    } else if (!r.profile.empty()) {
      logger::Logf("[ImportCluster] Using existing profile: {}", r.profile);
      aws_profile = r.profile;
    } else {
      logger::Logf("[ImportCluster] WARNING: No profile or SSO URL, cluster may not authenticate properly");
    }
    kube::KubeconfigUser user;
    // No token is stored; the entry holds the command that fetches one when a client connects.
    user.exec = EKSExec(r.name, r.region, aws_profile);
    if (auto ok = file.SetUser(name, user); !ok) return ok;
    // The context refers to the cluster and user by name, so it must use the name given to both
    // above.
    if (auto ok = file.SetContext(name, kube::KubeconfigContext{name, name, {}, {}}); !ok) return ok;
    logger::Logf("[ImportCluster] Writing kubeconfig to {}", path);
    return {};
  };
  if (auto ok = UpdateAppKubeconfig(path, edit); !ok) {
    // The prefix only chooses which log line is written; the caller gets the same error either
    // way.
    if (ok.error().message().starts_with(kLoadFailure)) {
      logger::Logf("[ImportCluster] ERROR: Failed to load existing kubeconfig: {}", ok.error());
    } else {
      logger::Logf("[ImportCluster] ERROR: Failed to write kubeconfig: {}", ok.error());
    }
    return ok;
  }
  logger::Logf("[ImportCluster] SUCCESS: Cluster {} imported successfully", r.name);
  return {};
}

}  // namespace halcyra::cloud
