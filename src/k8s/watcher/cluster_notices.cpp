// Cluster error notices: "cluster_error" to every connection when listing or
// watching a cluster fails (transient codes only from the third report
// within 30 s), "cluster_error_cleared" when it works again after one was
// sent, the rebuild of a cluster's clients on credential errors, and the
// virtual-cluster tests that let a watch loop ride out a reconnecting
// tunnel.
#include <algorithm>
#include <array>

#include "k8s/cluster_errors.h"
#include "k8s/watcher/messages.h"
#include "k8s/watcher/service.h"
#include "logger/logger.h"

namespace halcyra::watcher {
namespace {

// Codes are compared whole. A code that is not listed here is broadcast on its first report
// instead of being counted first.
constexpr std::array<std::string_view, 3> kTransientErrorCodes = {"timeout", "connection_failed", "cluster_error"};

bool IsTransientCode(std::string_view code) {
  return std::find(kTransientErrorCodes.begin(), kTransientErrorCodes.end(), code) != kTransientErrorCodes.end();
}

}  // namespace

// Works from the message text alone, so the wording of the error decides the class. No error gives
// a value-initialized Classified.
Service::Classified Service::IsCredentialError(const std::optional<Error>& err) {
  if (!err) return {};
  auto c = k8s::ClassifyClusterError(err->message());
  return {c.matched, c.code, c.message};
}

// True only for a virtual cluster's id together with an error text that points to a dropped
// connection. The same text from an ordinary cluster gives false.
bool Service::IsVClusterTransient(const std::optional<Error>& err, const std::string& cluster) {
  if (!err || !k8s::IsVClusterID(cluster)) return false;
  std::string text = err->message();
  // Lower-casing lets the needles match any spelling: "unexpected EOF" is found through "eof". The
  // unsigned char parameter matters because std::tolower is undefined for negative values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view needle :
       {"connection refused", "broken pipe", "use of closed network connection", "eof", "connection reset"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Works in three steps: rebuild clients for credential codes, count the failure, then broadcast.
// The mutex is taken separately for the first two and is not held during the client refresh or the
// broadcast, so a slow call there does not block reports from other watches.
void Service::SendClusterErrorWithDetails(const std::string& cluster, const std::string& code,
                                          const std::string& message, const std::string& details, bool recoverable) {
  auto now = clock_.SteadyNow();
  // Substring tests, so a code such as "unauthorized" also counts, through "auth".
  if (code.find("expired") != std::string::npos || code.find("auth") != std::string::npos) {
    // Every watch of the cluster reports the same failure; its clients are
    // rebuilt once per few seconds, not once per report.
    bool refresh = false;
    {
      std::lock_guard lock(cluster_err_mu_);
      auto it = last_auth_refresh_.find(cluster);
      if (it == last_auth_refresh_.end() || now - it->second >= settings_.auth_refresh_interval) {
        // The time is stored under the lock before the refresh runs, so a second report arriving
        // meanwhile sees it and skips its own refresh.
        last_auth_refresh_.insert_or_assign(cluster, now);
        refresh = true;
      }
    }
    if (refresh) {
      client_->RefreshClusterCache(cluster);
      logger::Logf("Invalidated cached clients for cluster {} due to auth error", cluster);
    }
  }
  {
    std::lock_guard lock(cluster_err_mu_);
    if (IsTransientCode(code)) {
      auto it = cluster_err_.find(cluster);
      // The window runs from the first failure counted, not from the latest. With a 30 s window,
      // failures at 0, 20 and 31 s do not add up to three: the last one starts a new count at 1.
      if (it == cluster_err_.end() || now - it->second.first_at > settings_.transient_window) {
        it = cluster_err_.insert_or_assign(cluster, ClusterErrState{0, now, "", false}).first;
      }
      ClusterErrState& state = it->second;
      state.failures++;
      state.last_code = code;
      // With a threshold of 3, failures 1 and 2 end here with a log line. The third is sent, and
      // so is each further one inside the window.
      if (state.failures < settings_.transient_threshold) {
        logger::Logf("Suppressed transient cluster error for {} (failure {}/{}): {}", cluster, state.failures,
                     settings_.transient_threshold, code);
        return;
      }
      state.sent = true;
    } else {
      // Starting at the threshold means a transient failure that follows within the window is sent
      // at once: with a threshold of 3 it counts as the fourth.
      cluster_err_.insert_or_assign(cluster, ClusterErrState{settings_.transient_threshold, now, code, true});
    }
  }
  auto notice = std::make_shared<ClusterErrorMessage>();
  notice->cluster = cluster;
  notice->error_code = code;
  notice->error_message = message;
  notice->details = details;
  notice->recoverable = recoverable;
  if (auto st = hub_->BroadcastAll(notice); !st) {
    logger::Logf("Failed to broadcast cluster error for {}: {}", cluster, st.error());
  } else {
    logger::Logf("Sent cluster error notification for {}: {} - {}", cluster, code, message);
  }
}

// Forgets the cluster's failures, so the next transient one counts from 1 again. Calls for a
// cluster without an entry return early, which makes repeated calls cheap and keeps them from
// announcing a recovery twice.
void Service::MarkClusterHealthy(const std::string& cluster) {
  bool sent = false;
  {
    std::lock_guard lock(cluster_err_mu_);
    auto it = cluster_err_.find(cluster);
    if (it == cluster_err_.end()) return;
    // Copied out first, because erasing the entry invalidates the iterator.
    sent = it->second.sent;
    cluster_err_.erase(it);
  }
  // Failures that were all suppressed were never shown to clients, so there is nothing to clear.
  if (!sent) return;
  auto notice = std::make_shared<ClusterErrorMessage>(kClusterErrorClearedType);
  notice->cluster = cluster;
  notice->recoverable = true;
  if (auto st = hub_->BroadcastAll(notice); !st) {
    logger::Logf("Failed to broadcast cluster error cleared for {}: {}", cluster, st.error());
  } else {
    logger::Logf("Cluster {} recovered; broadcast cluster_error_cleared", cluster);
  }
}

// An ordinary cluster has no tunnel to wait for and passes at once. A virtual cluster without a
// supervisor fails at once.
bool Service::WaitForVClusterHealthy(const Context& ctx, const std::string& cluster, Clock::Duration limit) {
  if (!k8s::IsVClusterID(cluster)) return true;
  auto supervisor = client_->GetVClusterSupervisor(cluster);
  if (!supervisor) return false;
  // The wait ends when the caller's context ends or the limit passes, whichever comes first. The
  // configuration it yields is dropped; only success counts.
  Context bounded = Context::WithTimeout(ctx, limit);
  auto healthy = supervisor->WaitHealthy(bounded, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  bounded.Cancel();
  return static_cast<bool>(healthy);
}

void Service::EvictVClusterClients(const std::string& cluster) { client_->EvictVClusterCaches(cluster); }

// Keeps its caller busy until Pop yields no status. A failed broadcast is logged and the loop goes
// on with the next status.
void Service::RelayVClusterStatus() {
  auto [subscriber, queue] = client_->SubscribeVClusterStatus();
  while (auto status = queue->Pop(life_)) {
    auto message = std::make_shared<VClusterStatusMessage>();
    message->cluster = status->id;
    message->state = status->state;
    message->generation = status->generation;
    message->local_port = status->local_port;
    message->detail = status->detail;
    if (auto st = hub_->BroadcastAll(message); !st) {
      logger::Logf("Failed to broadcast vcluster_status for {}: {}", status->id, st.error());
    }
  }
  // Given back only when the service itself goes (tests make many).
  if (life_.Done()) client_->UnsubscribeVClusterStatus(subscriber);
}

}  // namespace halcyra::watcher
