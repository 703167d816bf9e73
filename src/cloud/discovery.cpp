/*
 * Converts the discovery and import records to and from JSON and hands scan events to a queue. The
 * ToJson methods write required keys directly and pass optional ones through PutText and PutList,
 * which leave empty values out. Each FromJson gives the input object to one Reader, which fills
 * the fields and remembers the first type error, so a single look at bad() after the last read
 * decides the result. On an error the partly filled record is discarded and just the message is
 * returned.
 */
#include "cloud/discovery.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace halcyra::cloud {
namespace {

namespace json = boost::json;

void PutText(json::object& o, std::string_view key, const std::string& value) {
  // boost::json objects keep insertion order, so the order of the calls in a ToJson is the key
  // order of its output.
  if (!value.empty()) o[key] = value;
}

// An empty list leaves the key out instead of writing [], so a consumer must treat a missing key
// as an empty list.
void PutList(json::object& o, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  json::array a;
  for (const auto& v : values) a.emplace_back(v);
  o[key] = std::move(a);
}

// Reads the keys of a request object; the first key of the wrong type is
// the error.
class Reader {
 public:
  // Keeps a reference, so the JSON object must outlive the Reader.
  explicit Reader(const json::object& o) : o_(o) {}

  void Text(std::string_view key, std::string& out) {
    const json::value* v = o_.if_contains(key);
    // A missing key and an explicit null both leave `out` at its default: {"region": null} reads
    // like {}.
    if (!v || v->is_null()) return;
    if (!v->is_string()) return Bad(key);
    out = std::string(v->get_string());
  }
  void Bool(std::string_view key, bool& out) {
    const json::value* v = o_.if_contains(key);
    if (!v || v->is_null()) return;
    // Nothing is converted: the string "true" or the number 1 counts as the wrong type.
    if (!v->is_bool()) return Bad(key);
    out = v->get_bool();
  }
  void List(std::string_view key, std::vector<std::string>& out) {
    const json::value* v = o_.if_contains(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return Bad(key);
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return Bad(key);
      // Items are appended as they are checked, so ["a", 1] leaves "a" in `out` when the error is
      // recorded; FromJson then drops the whole record.
      out.emplace_back(item.get_string());
    }
  }
  const std::string& bad() const { return bad_; }

 private:
  void Bad(std::string_view key) {
    // Later errors are ignored. "First" follows the order of the reads in FromJson, not that of
    // the input: with both provider and region wrong, provider is named.
    if (bad_.empty()) bad_ = fmt::format("{} has the wrong type", key);
  }
  const json::object& o_;
  std::string bad_;
};

}  // namespace

json::value DiscoverRequest::ToJson() const {
  json::object o;
  o["provider"] = provider;
  PutText(o, "accountId", accountId);
  PutList(o, "accountIds", accountIds);
  PutText(o, "profile", profile);
  PutText(o, "region", region);
  // Written just when true; FromJson reads a missing key back as false.
  if (allRegions) o["allRegions"] = true;
  PutText(o, "projectId", projectId);
  PutText(o, "subscription", subscription);
  PutText(o, "ssoStartUrl", ssoStartUrl);
  return o;
}

Result<DiscoverRequest> DiscoverRequest::FromJson(const json::value& v) {
  if (!v.is_object()) return Failf("invalid discovery request: not a JSON object");
  Reader r(v.get_object());
  DiscoverRequest out;
  r.Text("provider", out.provider);
  r.Text("accountId", out.accountId);
  r.List("accountIds", out.accountIds);
  r.Text("profile", out.profile);
  r.Text("region", out.region);
  r.Bool("allRegions", out.allRegions);
  r.Text("projectId", out.projectId);
  r.Text("subscription", out.subscription);
  r.Text("ssoStartUrl", out.ssoStartUrl);
  // A bad key does not stop the reads after it, so this check has to follow the last one.
  if (!r.bad().empty()) return Failf("invalid discovery request: {}", r.bad());
  return out;
}

json::value DiscoveredCluster::ToJson() const {
  json::object o;
  o["id"] = id;
  o["name"] = name;
  o["provider"] = provider;
  o["region"] = region;
  PutText(o, "accountId", accountId);
  PutText(o, "projectId", projectId);
  PutText(o, "resourceGroup", resourceGroup);
  o["endpoint"] = endpoint;
  PutText(o, "version", version);
  o["status"] = status;
  // A count of 0 is left out, so the output does not tell zero nodes from a count that was not
  // set.
  if (nodeCount != 0) o["nodeCount"] = nodeCount;
  o["isImported"] = isImported;
  o["hasAccess"] = hasAccess;
  o["accessChecked"] = accessChecked;
  PutText(o, "accessError", accessError);
  if (!tags.empty()) {
    json::object t;
    // `tags` is a std::map, so the tags come out sorted by key.
    for (const auto& [k, val] : tags) t[k] = val;
    o["tags"] = std::move(t);
  }
  PutText(o, "ssoStartUrl", ssoStartUrl);
  PutText(o, "profile", profile);
  PutList(o, "availableRoles", availableRoles);
  return o;
}

json::value DiscoveryProgress::ToJson() const {
  json::object o;
  PutText(o, "status", status);
  PutText(o, "region", region);
  PutText(o, "accountId", accountId);
  // The counters are written even at 0, unlike the texts above.
  o["regionsScanned"] = regionsScanned;
  o["totalRegions"] = totalRegions;
  o["clustersFound"] = clustersFound;
  return o;
}

json::value DiscoveryEvent::ToJson() const {
  json::object o;
  o["type"] = type;
  if (cluster) o["cluster"] = cluster->ToJson();
  if (progress) o["progress"] = progress->ToJson();
  PutText(o, "error", error);
  return o;
}

void SendDiscoveryEvent(const Context& ctx, DiscoveryEventQueue& queue, DiscoveryEvent event) {
  // Tested before Push so that nothing is offered to the queue once the context has ended.
  if (ctx.Done()) return;
  (void)queue.Push(ctx, std::move(event));
}

json::value ImportRequest::ToJson() const {
  json::object o;
  o["provider"] = provider;
  o["clusterId"] = clusterId;
  o["name"] = name;
  o["region"] = region;
  PutText(o, "accountId", accountId);
  PutText(o, "projectId", projectId);
  PutText(o, "resourceGroup", resourceGroup);
  PutText(o, "profile", profile);
  PutText(o, "ssoStartUrl", ssoStartUrl);
  PutText(o, "ssoRoleName", ssoRoleName);
  return o;
}

// Unknown keys are ignored, and {} gives a record of empty strings, so a caller that needs a
// provider or a cluster ID must check for it.
Result<ImportRequest> ImportRequest::FromJson(const json::value& v) {
  if (!v.is_object()) return Failf("invalid import request: not a JSON object");
  Reader r(v.get_object());
  ImportRequest out;
  r.Text("provider", out.provider);
  r.Text("clusterId", out.clusterId);
  r.Text("name", out.name);
  r.Text("region", out.region);
  r.Text("accountId", out.accountId);
  r.Text("projectId", out.projectId);
  r.Text("resourceGroup", out.resourceGroup);
  r.Text("profile", out.profile);
  r.Text("ssoStartUrl", out.ssoStartUrl);
  r.Text("ssoRoleName", out.ssoRoleName);
  if (!r.bad().empty()) return Failf("invalid import request: {}", r.bad());
  return out;
}

}  // namespace halcyra::cloud
