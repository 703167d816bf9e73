// The search service's test fixture: the real store in a temporary folder, a
// process cache, a bus and a fake clock for the versions; list rows built by
// hand as the live lists build them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "cache/cache.h"
#include "cache/invalidation.h"
#include "common/clock.h"
#include "db/database.h"
#include "search/service.h"
#include "search/fixtures.h"
#include "support/backend_process.h"
#include "support/eventually.h"

namespace halcyra::search::testing {

using halcyra::testing::Eventually;
namespace json = boost::json;

// A list row: name, namespace (left out when empty), kind, apiVersion and,
// when given, labels.
inline Row MakeRow(std::string_view kind, std::string_view api_version, std::string_view ns, std::string_view name,
                   json::object labels = {}) {
  json::object row;
  row["name"] = name;
  if (!ns.empty()) row["namespace"] = ns;
  row["kind"] = kind;
  row["apiVersion"] = api_version;
  row["uid"] = std::string(name) + "-uid";
  if (!labels.empty()) row["labels"] = std::move(labels);
  return std::make_shared<const json::object>(std::move(row));
}

// The stored row of a document as the writer stores it.
inline db::SearchableResource StoredRow(const std::string& cluster, const std::string& kind, const std::string& ns,
                                        const std::string& name, const std::string& group = "",
                                        const std::string& version = "v1") {
  db::SearchableResource r;
  r.cluster = cluster;
  r.kind = kind;
  r.namespace_ = ns;
  r.name = name;
  r.resource_group = group;
  r.resource_version = version;
  r.api_version = group.empty() ? version : group + "/" + version;
  r.resource_id = searchableID(cluster, group, version, kind, ns, name);
  r.category = getCategoryForKind(kind);
  r.updated_at = Time::FromUnix(1700000000);
  return r;
}

class SearchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(home_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    cache_ = std::make_shared<cache::Cache>(std::chrono::minutes(5), std::chrono::nanoseconds(0));
    bus_ = std::make_shared<cache::InvalidationBus>();
  }
  void TearDown() override {
    if (service_) service_->Stop();
    service_.reset();
    if (db_) (void)db_->Close();
  }

  // The service over the fixture's store (or none), without warm tiers.
  Service& Start(ServiceOptions options = {}, bool with_store = true,
                 std::shared_ptr<k8s::Interface> client = nullptr) {
    options.clock = &clock_;
    if (!options.warm_tier_dir) options.warm_tier_dir = "";
    service_ = Service::NewService(std::move(client), cache_, with_store ? db_ : nullptr, bus_, std::move(options));
    return *service_;
  }

  void Store(std::vector<db::SearchableResource> rows) {
    auto st = db_->BatchUpsertSearchableResources(rows);
    ASSERT_TRUE(st) << st.error().message();
  }

  int64_t StoredCount() {
    auto page = db_->SearchResources("", {}, 1, 0);
    return page ? page->second : -1;
  }
  bool Stored(const std::string& id) {
    auto page = db_->SearchResources("", {}, -1, 0);
    if (!page) return false;
    for (const auto& r : page->first) {
      if (r.resource_id == id) return true;
    }
    return false;
  }

  // Waits until the loader has ended and no event or row waits.
  void Settle() {
    ASSERT_TRUE(Eventually([&] { return service_->LoadDone(); }, std::chrono::seconds(30)));
  }

  static std::vector<std::string> Ids(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.Resource.ID);
    return out;
  }

  halcyra::testing::TempHome home_;
  FakeClock clock_;
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<cache::InvalidationBus> bus_;
  std::shared_ptr<Service> service_;
};

}  // namespace halcyra::search::testing
