// Doubles of the search indexing tests: cluster access over the fake API
// server whose discovery a test may replace (and that records the order in
// which types are listed), a live-list service that counts watch references,
// and a pump that moves a fake clock while the code under test waits on it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "k8s/cluster_client_util.h"
#include "k8s/watcher/live_list_service.h"
#include "service_fixture.h"
#include "topics/topics.h"
#include "utils/pluralize.h"

namespace halcyra::search::testing {

// One API resource record as discovery reports it.
inline json::object ApiResource(std::string group, std::string version, std::string name, std::string kind,
                                std::vector<std::string> verbs = {"list", "watch", "get"}, bool namespaced = true) {
  json::array v;
  for (auto& verb : verbs) v.emplace_back(verb);
  return json::object{{"name", name},     {"kind", kind},          {"group", group},
                      {"version", version}, {"namespaced", namespaced}, {"verbs", std::move(v)}};
}

// The fake's cluster access, with a discovery answer a test may set and the
// types listed, in order: a listing asks for the metadata client and then,
// on the same thread, for the type's resource name (a run also resolves the
// names of its later types ahead on a helper; those are not listings).
class AccessDouble : public k8s::Interface {
 public:
  explicit AccessDouble(std::shared_ptr<k8s::ClusterClient> real) : real_(std::move(real)) {}

  Result<k8s::ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& cluster) override {
    return real_->GetClusterStatus(ctx, cluster);
  }
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override { return real_->ListClusters(); }
  Result<kube::MetadataClient> GetBulkMetadataClient(const std::string& cluster) override {
    listing_ = true;
    return real_->GetBulkMetadataClient(cluster);
  }
  Result<json::value> ListAPIResources(const std::string& cluster) override {
    {
      std::lock_guard lock(mu_);
      ++discoveries_;
      if (resources_) return json::value(*resources_);
    }
    return real_->ListAPIResources(cluster);
  }
  std::string GetResourceName(const std::string& cluster, const std::string& group, const std::string& version,
                              const std::string& kind) override {
    std::string name = real_->GetResourceName(cluster, group, version, kind);
    if (!std::exchange(listing_, false)) return name;
    std::lock_guard lock(mu_);
    listed_.push_back(name);
    return name;
  }

  // Discovery answers `list` from now on (none: the fake's own).
  void SetResources(std::optional<json::array> list) {
    std::lock_guard lock(mu_);
    resources_ = std::move(list);
  }
  // The resource names listed since the last call.
  std::vector<std::string> TakeListed() {
    std::lock_guard lock(mu_);
    return std::exchange(listed_, {});
  }
  int Discoveries() {
    std::lock_guard lock(mu_);
    return discoveries_;
  }

 private:
  std::shared_ptr<k8s::ClusterClient> real_;
  std::mutex mu_;
  std::optional<json::array> resources_;
  std::vector<std::string> listed_;
  int discoveries_ = 0;
  static inline thread_local bool listing_ = false;
};

// A live-list service that counts references per topic; a topic with a
// reference and the empty namespace is watched cluster-wide.
class LiveListDouble : public watcher::LiveListService {
 public:
  struct Start {
    std::string topic, sort_by, sort_order;
  };

  Status StartWatch(const std::string& cluster, const std::string& group, const std::string& version,
                    const std::string& kind, const std::string& ns, const std::string& sort_by,
                    const std::string& sort_order) override {
    std::lock_guard lock(mu_);
    const std::string topic = topics::BuildItemsTopic(cluster, group, version, kind, ns);
    starts_.push_back({topic, sort_by, sort_order});
    ++refs_[topic];
    return {};
  }
  void StopWatch(const std::string& cluster, const std::string& group, const std::string& version,
                 const std::string& kind, const std::string& ns) override {
    std::lock_guard lock(mu_);
    auto it = refs_.find(topics::BuildItemsTopic(cluster, group, version, kind, ns));
    if (it != refs_.end() && --it->second == 0) refs_.erase(it);
  }
  bool IsWatching(const std::string& cluster, const std::string& group, const std::string& version,
                  const std::string& resource) override {
    std::lock_guard lock(mu_);
    return refs_.contains(topics::BuildItemsTopic(cluster, group, version, resource, ""));
  }
  void StopAllForCluster(const std::string&) override {}
  void Resync(const std::string&) override {}
  void SetOnClusterWatched(std::function<void(const std::string&)>) override {}
  void Shutdown() override {}

  std::vector<Start> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::map<std::string, int> Refs() {
    std::lock_guard lock(mu_);
    return refs_;
  }

 private:
  std::mutex mu_;
  std::vector<Start> starts_;
  std::map<std::string, int> refs_;
};

// Moves `clock` by `step` every millisecond while it lives, so that the
// pauses of the code under test pass in real milliseconds.
class ClockPump {
 public:
  ClockPump(FakeClock& clock, Clock::Duration step) : thread_([this, &clock, step] {
    while (!stop_) {
      clock.Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline json::object ConfigMapObject(const std::string& ns, const std::string& name, json::object annotations = {},
                                    json::object labels = {}) {
  json::object meta{{"name", name}, {"namespace", ns}};
  if (!annotations.empty()) meta["annotations"] = std::move(annotations);
  if (!labels.empty()) meta["labels"] = std::move(labels);
  return json::object{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", std::move(meta)},
                      {"data", json::object{{"k", "v"}}}};
}

// The search service over the fake API server (through AccessDouble) and
// the fixture's store, cache and fake clock.
class IndexingTest : public SearchServiceTest {
 protected:
  Service& StartIndexing(ServiceOptions options = {}) {
    access_ = std::make_shared<AccessDouble>(fake_.access);
    Service& s = Start(std::move(options), true, access_);
    Settle();
    return s;
  }
  // Blocks until `n` threads sleep on the clock (the reindex timer is one).
  void WaitSleepers(size_t n) {
    ASSERT_TRUE(clock_.BlockUntilSleepers(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)), n));
  }
  void DeleteConfigMap(const std::string& ns, const std::string& name) {
    auto t = fake_.server.store().Find("", "v1", "configmaps");
    ASSERT_TRUE(t);
    ASSERT_TRUE(fake_.server.store().Delete(*t, ns, name, {}));
  }
  void PutConfigMaps(const std::string& ns, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(fake_.server.store().Put(ConfigMapObject(ns, fmt::format("cm-{:04}", i))));
  }

  k8s::testutil::FakeCluster fake_{fake::FakeOptions{}};
  std::shared_ptr<AccessDouble> access_;
};

}  // namespace halcyra::search::testing
