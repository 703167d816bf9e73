// The records every cloud provider's discovery and import share (AWS, Azure,
// GCP), with the cloud service, its routes and the channel handler: the
// discovery query, one cluster found, the progress of a streamed scan, its
// events, and one cluster to import. Plain values; JSON keys in the order
// below, the optional ones left out when empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"

namespace halcyra::cloud {

// "aws", "gcp" or "azure".
using Provider = std::string;
inline constexpr std::string_view kProviderAWS = "aws";
inline constexpr std::string_view kProviderGCP = "gcp";
inline constexpr std::string_view kProviderAzure = "azure";

struct DiscoverRequest {
  Provider provider;
  std::string accountId;                // accepted, read by nothing
  std::vector<std::string> accountIds;  // AWS SSO: only these accounts
  std::string profile;
  std::string region;
  bool allRegions = false;  // accepted, read by nothing
  std::string projectId;
  std::string subscription;
  std::string ssoStartUrl;

  boost::json::value ToJson() const;
  // Keys of the wrong type fail with "invalid discovery request: %s".
  static Result<DiscoverRequest> FromJson(const boost::json::value& v);
};

struct DiscoveredCluster {
  std::string id;
  std::string name;
  Provider provider;
  std::string region;
  std::string accountId;
  std::string projectId;
  std::string resourceGroup;
  std::string endpoint;
  std::string version;
  std::string status;
  int64_t nodeCount = 0;
  bool isImported = false;
  bool hasAccess = false;
  bool accessChecked = false;
  std::string accessError;
  std::map<std::string, std::string> tags;
  std::string ssoStartUrl;
  std::string profile;
  std::vector<std::string> availableRoles;

  boost::json::value ToJson() const;
};

struct DiscoveryProgress {
  std::string status;
  std::string region;
  std::string accountId;
  int64_t regionsScanned = 0;
  int64_t totalRegions = 0;
  int64_t clustersFound = 0;

  boost::json::value ToJson() const;
};

// "progress", "cluster", "status_update", "error", "complete".
using DiscoveryEventType = std::string;
inline constexpr std::string_view kEventProgress = "progress";
inline constexpr std::string_view kEventCluster = "cluster";
inline constexpr std::string_view kEventStatusUpdate = "status_update";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventComplete = "complete";

struct DiscoveryEvent {
  DiscoveryEventType type;
  std::optional<DiscoveredCluster> cluster;
  std::optional<DiscoveryProgress> progress;
  std::string error;

  boost::json::value ToJson() const;
};

// The queue a streamed discovery puts its events into; the caller makes it
// and reads it until it is closed.
using DiscoveryEventQueue = BoundedQueue<DiscoveryEvent>;

// Puts `event` into `queue`, waiting while it is full; once `ctx` has ended
// it gives up at once and the event is dropped (a reader that stopped never
// blocks a scan).
void SendDiscoveryEvent(const Context& ctx, DiscoveryEventQueue& queue, DiscoveryEvent event);

struct ImportRequest {
  Provider provider;
  std::string clusterId;
  std::string name;
  std::string region;
  std::string accountId;
  std::string projectId;
  std::string resourceGroup;
  std::string profile;
  std::string ssoStartUrl;
  std::string ssoRoleName;

  boost::json::value ToJson() const;
  // No key is required; keys of the wrong type fail with "invalid import
  // request: %s".
  static Result<ImportRequest> FromJson(const boost::json::value& v);
};

}  // namespace halcyra::cloud
