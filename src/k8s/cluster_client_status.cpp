// The cluster health probe and cloud provider detection.
#include <chrono>
#include <optional>

#include <boost/json.hpp>

#include "common/bounded_queue.h"
#include "common/strings.h"
#include "runtime/worker_pool.h"
#include "k8s/cluster_client.h"
#include "logger/logger.h"

namespace halcyra::k8s {
namespace {

namespace json = boost::json;

// Public API-server domains of the managed offerings, and Google's
// container API host.
constexpr std::string_view kEksDomain = "eks.amazonaws.com";
constexpr std::string_view kGkeDomain = "gke.goog";
constexpr std::string_view kGoogleContainerApi = "container.googleapis.com";
constexpr std::string_view kAksDomain = "azmk8s.io";

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string ArnRegion(std::string_view context) {
  auto fields = Split(context, ':');
  return fields.size() > 3 ? fields[3] : std::string();
}

std::string GkeLocation(std::string_view context) {
  auto fields = Split(context, '_');
  return fields.size() > 2 ? fields[2] : std::string();
}

std::string VersionText(const json::value& info, std::string_view key) {
  if (!info.is_object()) return "";
  const json::value* v = info.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string_view JsonTypeName(const json::value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_bool()) return "bool";
  return "number";
}

// Why a /version answer cannot be used (Go's json texts for a body that does
// not decode into version.Info), or nothing. An answer without gitVersion
// says nothing about the server either.
std::optional<std::string> VersionProblem(const json::value& info) {
  if (info.is_null()) return "unexpected end of JSON input";
  if (!info.is_object()) return fmt::format("json: cannot unmarshal {} into Go value of type version.Info", JsonTypeName(info));
  for (const auto& [key, value] : info.as_object()) {
    if (value.is_string() || value.is_null()) continue;
    if (key == "major" || key == "minor" || key == "gitVersion" || key == "gitCommit" || key == "gitTreeState" ||
        key == "buildDate" || key == "goVersion" || key == "compiler" || key == "platform") {
      return fmt::format("json: cannot unmarshal {} into Go struct field Info.{} of type string", JsonTypeName(value),
                         std::string_view(key));
    }
  }
  if (VersionText(info, "gitVersion").empty()) return "the answer has no gitVersion";
  return std::nullopt;
}

}  // namespace

CloudProvider DetectCloudProvider(std::string_view host, std::string_view context) {
  std::string lower = ToLower(host);
  auto labels = Split(lower, '.');
  if (Contains(lower, kEksDomain)) {
    CloudProvider p{"aws", ""};
    for (size_t i = 2; i < labels.size(); ++i) {
      if (labels[i] == "eks") {
        p.region = labels[i - 1];
        break;
      }
    }
    if (p.region.empty() && context.starts_with("arn:aws:eks:")) p.region = ArnRegion(context);
    return p;
  }
  if (Contains(lower, kGkeDomain) || Contains(lower, kGoogleContainerApi)) {
    return {"gcp", context.starts_with("gke_") ? GkeLocation(context) : ""};
  }
  if (Contains(lower, kAksDomain) || Contains(lower, "azure")) {
    CloudProvider p{"azure", ""};
    if (Contains(lower, ".hcp.")) {
      for (size_t i = 0; i + 1 < labels.size(); ++i) {
        if (labels[i] == "hcp") {
          p.region = labels[i + 1];
          break;
        }
      }
    }
    return p;
  }
  if (context.starts_with("arn:aws:eks:")) return {"aws", ArnRegion(context)};
  if (context.starts_with("gke_")) return {"gcp", GkeLocation(context)};
  return {"other", ""};
}

Result<ClusterStatus> ClusterClient::GetClusterStatus(const Context& ctx, const std::string& cluster) {
  const auto start = std::chrono::steady_clock::now();
  ClusterStatus status;
  status.name = cluster;
  auto finish = [&]() -> Result<ClusterStatus> {
    status.response_time_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return status;
  };

  auto client = GetClientAndConfig(cluster);
  if (!client) {
    status.error = fmt::format("Failed to create client: {}", client.error().message());
    return finish();
  }
  // Provider and region from the configuration this probe uses, so the
  // answer is the same whether the configuration was cached, built just now
  // or rebuilt by a forced refresh.
  CloudProvider provider = DetectCloudProvider(client->config->host, cluster);
  status.provider = std::move(provider.provider);
  status.region = std::move(provider.region);

  // The counts' deadline. The version request has a time-out of the same
  // length of its own.
  const Context count_ctx = Context::WithTimeout(ctx, options_.timeouts.status_probe);
  using Slot = BoundedQueue<Result<int64_t>>;
  // On every path from here on the counts are cancelled and awaited: a count
  // task must not outlive the probe (nor, at exit, the TLS library it uses).
  struct Counts {
    const Context& c;
    std::vector<std::shared_ptr<Slot>> pending;
    Result<int64_t> Take(const std::shared_ptr<Slot>& slot) {
      std::erase(pending, slot);
      return *slot->Pop(Context::Background());
    }
    ~Counts() {
      c.Cancel();
      for (auto& slot : pending) (void)slot->Pop(Context::Background());
    }
  } counts{count_ctx, {}};

  kube::RestConfig bounded = *client->config;
  bounded.timeout = options_.timeouts.status_probe;
  auto discovery_rest = NewRestClient(bounded, kube::kDefaultPool);
  if (!discovery_rest) {
    status.error = fmt::format("Failed to create discovery client: {}", discovery_rest.error().message());
    return finish();
  }
  kube::DiscoveryClient discovery(*discovery_rest);

  // The counts run as tasks of their own, each answering into a slot of one,
  // so a task never waits for a probe that stopped listening.
  auto start_count = [&](const kube::GroupVersionResource& gvr) {
    auto slot = std::make_shared<Slot>(1);
    counts.pending.push_back(slot);
    // The task lets go of the access object before it answers: the probe
    // may return (and its caller drop the last other reference) as soon as
    // the slot is filled.
    auto task = [self = shared_from_this(), slot, count_ctx, cluster, gvr]() mutable {
      auto count = self->GetResourceCount(count_ctx, cluster, gvr);
      self.reset();
      slot->TryPush(std::move(count));
    };
    if (!ElasticPool::Shared().TrySubmit(task)) task();  // every helper busy: count here
    return slot;
  };
  auto nodes = start_count(kube::resources::kNodes);
  auto namespaces = start_count(kube::resources::kNamespaces);

  auto version = discovery.ServerVersion(ctx);
  if (!version) {
    std::string text = version.error().message();
    status.error = ToLower(text).find("sso session") != std::string::npos
                       ? "AWS SSO session expired or invalid"
                       : fmt::format("Failed to get server version: {}", text);
    return finish();
  }
  if (auto problem = VersionProblem(*version)) {
    status.error = fmt::format("Failed to get server version: unable to parse the server version: {}", *problem);
    return finish();
  }
  status.version = VersionText(*version, "major") + "." + VersionText(*version, "minor");
  status.git_version = VersionText(*version, "gitVersion");
  status.platform = VersionText(*version, "platform");

  auto node_count = counts.Take(nodes);
  if (!node_count) {
    logger::Logf("Failed to list nodes for {}: {}", cluster, node_count.error().message());
    status.error = fmt::format("Failed to list nodes: {}", node_count.error().message());
    return finish();
  }
  status.node_count = *node_count;

  auto namespace_count = counts.Take(namespaces);
  if (!namespace_count) {
    logger::Logf("Failed to list namespaces for {}: {}", cluster, namespace_count.error().message());
    status.error = fmt::format("Failed to list namespaces: {}", namespace_count.error().message());
    return finish();
  }
  status.namespace_count = *namespace_count;
  status.healthy = true;
  return finish();
}

}  // namespace halcyra::k8s
