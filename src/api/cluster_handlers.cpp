// Cluster group and alias routes: the store's groups, assignments and
// aliases over HTTP. Every read and write goes to the store; nothing is
// cached or announced. A store failure is answered with the route's success
// status and the error object, so clients tell failure by the key "error".
#include <boost/json.hpp>

#include "api/binding.h"
#include "api/handler.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "logger/logger.h"

namespace halcyra::api {
namespace {

// The request records of these routes.

struct GroupBody {
  std::string name;  // required
  std::string description;

  // Works in three steps, each ending the call at its first failure: parse the text as JSON, copy
  // the known fields, then check what is required. CreateClusterGroup and UpdateClusterGroup both
  // decode here, so a rule added for one binds the other, and an update has to carry the name too.
  static Result<GroupBody> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    GroupBody b;
    if (auto st = RecordReader(*v, "CreateGroupRequest").String("name", b.name).String("description", b.description).Done();
        !st) {
      return Fail(st.error());
    }
    // Only the empty string is refused; a name of one space passes and goes to the store as sent.
    // The description has no check, so an empty one is handed on as empty, on an update as well.
    if (auto st = Validator("CreateGroupRequest").Required("Name", !b.name.empty()).Done(); !st) {
      return Fail(st.error());
    }
    return b;
  }
};

struct AssignmentBody {
  std::string cluster_name;  // required
  // Zero stands for "not given", so {"clusterName": "dev", "groupId": 0} fails the required check
  // below just as a body without a groupId does.
  uint64_t group_id = 0;     // required

  static Result<AssignmentBody> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    AssignmentBody b;
    if (auto st = RecordReader(*v, "AssignClusterRequest")
                      .String("clusterName", b.cluster_name)
                      .Uint("groupId", b.group_id)
                      .Done();
        !st) {
      return Fail(st.error());
    }
    if (auto st = Validator("AssignClusterRequest")
                      .Required("ClusterName", !b.cluster_name.empty())
                      .Required("GroupID", b.group_id != 0)
                      .Done();
        !st) {
      return Fail(st.error());
    }
    return b;
  }
};

struct AliasBody {
  std::string cluster_name;  // required
  std::string alias;         // required

  static Result<AliasBody> Decode(std::string_view body) {
    auto v = DecodeJsonBody(body);
    if (!v) return Fail(v.error());
    AliasBody b;
    if (auto st =
            RecordReader(*v, "SetAliasRequest").String("clusterName", b.cluster_name).String("alias", b.alias).Done();
        !st) {
      return Fail(st.error());
    }
    if (auto st = Validator("SetAliasRequest")
                      .Required("ClusterName", !b.cluster_name.empty())
                      .Required("Alias", !b.alias.empty())
                      .Done();
        !st) {
      return Fail(st.error());
    }
    return b;
  }
};

// A JSON array of {"id", "order"}; null or [] is an empty list.
Result<std::vector<db::GroupOrder>> DecodeGroupOrder(std::string_view body) {
  auto v = DecodeJsonBody(body);
  if (!v) return Fail(v.error());
  std::vector<db::GroupOrder> orders;
  // This has to come before the array test: a JSON null is not an array and would otherwise be
  // answered with the unmarshal error.
  if (v->is_null()) return orders;
  if (!v->is_array()) {
    return Fail(Error("json: cannot unmarshal " + JsonKindText(*v) + " into value of type []GroupOrderUpdate",
                      ErrorKind::kInvalid));
  }
  for (const auto& item : v->get_array()) {
    db::GroupOrder o;
    uint64_t id = 0;
    // One bad element fails the whole list, so the store is never handed part of an order.
    if (auto st = RecordReader(item, "GroupOrderUpdate").Uint("id", id).Int("order", o.order).Done(); !st) {
      return Fail(st.error());
    }
    o.id = id;
    orders.push_back(o);
  }
  return orders;
}

// The function-local static is built once, on the first call, even when several requests arrive
// together. It is const and lives until the process ends, so the write routes can share the
// reference; a route that needs further keys must build its own body.
const ReplyBody& Success() {
  static const ReplyBody body(boost::json::object{{"success", true}});
  return body;
}

// Writes one object under `key` with a member per map entry, so {"dev": "Development"} under
// "aliases" becomes {"aliases": {"dev": "Development"}}, and an empty map gives {"aliases": {}}.
// The value type picks the JSON form at compile time: a string list becomes an array, a uint64_t a
// number, and anything else must be something w.String accepts.
template <typename Map>
ReplyBody MapReply(std::string_view key, const Map& map) {
  return ReplyBody::Write([&](JsonWriter& w) {
    w.BeginObject();
    w.Key(key);
    w.BeginObject();
    for (const auto& [k, v] : map) {  // std::map: keys already sorted
      w.Key(k);
      // v is a reference to const, so its type is decayed before the comparison; otherwise neither
      // test would match, and lists and numbers would fall to the String branch.
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<std::string>>) {
        w.BeginArray();
        for (const auto& s : v) w.String(s);
        w.EndArray();
      } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, uint64_t>) {
        w.Uint(v);
      } else {
        w.String(v);
      }
    }
    w.EndObject();
    w.EndObject();
  });
}

bool Digit(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) and leaves lower-case letters alone, so one
  // range covers both cases. Letters count only in base 16.
  char lower = static_cast<char>(c | 0x20);
  return base == 16 && lower >= 'a' && lower <= 'f';
}

// A literal in integer-literal notation (base from its prefix, single
// underscores between digits). None when it is not one or overflows.
std::optional<uint64_t> ParseUintLiteral(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  size_t i = 0;
  bool prefixed = false;  // "0b", "0o", "0x": the prefix counts as a digit before "_"
  if (s[0] == '0' && s.size() >= 2) {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      if (s.size() < 3) return std::nullopt;
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      i = 2;
      prefixed = true;
    } else {
      // i stays at 0, so the leading zero is read as the first octal digit: "017" gives 0, then 1,
      // then 1 * 8 + 7 = 15. "0_17" is valid for the same reason, as its underscore follows a
      // digit.
      base = 8;
    }
  }
  uint64_t value = 0;
  // Starting from `prefixed` allows one underscore straight after a base prefix, as in "0x_1F".
  // "_1" has nothing before its underscore and is refused, and so is "1__0", whose first
  // underscore clears this flag before the second is seen.
  bool last_digit = prefixed;  // what came before an underscore
  bool last_underscore = false;
  bool any_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!last_digit) return std::nullopt;
      last_digit = false;
      last_underscore = true;
      continue;
    }
    if (!Digit(c, base)) return std::nullopt;
    // Digit has already accepted c, so a character outside '0' to '9' is a hex letter here: 'F'
    // becomes 'f' - 'a' + 10 = 15.
    uint64_t d = (c >= '0' && c <= '9') ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>((c | 0x20) - 'a' + 10);
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10 with
    // value 1844674407370955161, a digit 5 gives the limit (UINT64_MAX - 5) / 10 =
    // 1844674407370955161 and passes, yielding exactly UINT64_MAX; a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + d;
    last_digit = true;
    last_underscore = false;
    any_digit = true;
  }
  // The loop looks only at what precedes an underscore, so a trailing one, as in "12_", has to be
  // caught here.
  if (last_underscore || (!any_digit && prefixed)) return std::nullopt;
  return value;
}

}  // namespace

// Reads a number from the start of a path segment in two stages: find the longest run of
// characters that could belong to it, then let ParseUintLiteral judge that run. Leading white
// space and whatever follows the run are ignored, so " 12abc" gives 12 and "0x1Fz" gives 31. No
// sign is accepted, so "-1" gives none, as do a blank segment and a value beyond 64 bits.
std::optional<uint64_t> ParseGroupID(std::string_view segment) {
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < segment.size() && space(segment[i])) ++i;
  if (i == segment.size()) return std::nullopt;

  // The characters that may continue the number: the digits of its base and
  // "_"; a leading "0" may be followed by a base letter.
  auto accepts = [](char c, std::string_view digits) { return digits.find(c) != std::string_view::npos; };
  std::string_view digits = "0123456789_";
  bool have_digits = false;
  size_t start = i;
  if (segment[i] == '0') {
    ++i;
    have_digits = true;
    // The '\0' stands for the end of the segment and matches no base letter, so a lone "0" takes
    // the last branch and parses as 0.
    char p = i < segment.size() ? segment[i] : '\0';
    if (p == 'b' || p == 'B') {
      ++i;
      digits = "01_";
    } else if (p == 'o' || p == 'O') {
      ++i;
      digits = "01234567_";
    } else if (p == 'x' || p == 'X') {
      ++i;
      digits = "0123456789aAbBcCdDeEfF_";
    } else {
      // A leading zero means octal, so the scan stops at the first 8 or 9: "017" gives 15, while
      // "08" keeps just "0" and gives 0.
      digits = "01234567_";
    }
  }
  // A leading "0" has already supplied a digit, so this test is for the other starts. A prefix
  // with no digit behind it, such as "0x", passes here and is refused by ParseUintLiteral.
  if (!have_digits && (i >= segment.size() || !accepts(segment[i], digits))) return std::nullopt;
  while (i < segment.size() && accepts(segment[i], digits)) ++i;
  return ParseUintLiteral(segment.substr(start, i - start));
}

// Answers the request itself when there is no store, so a caller must return at once on false and
// not reply again. The group, assignment and alias routes call it first, before they use db_ or
// read the body.
bool Handler::RequireStore(http::RequestContext& rc) const {
  if (db_) return true;
  respond(rc, 500, Error("database not initialized"));
  return false;
}

void Handler::RegisterRoutes(const http::RouteGroup& api) {
  // Turns a member function into a callable for the engine. The inner lambda holds a raw this
  // pointer and no ownership, so the Handler must outlive the routes registered here.
  auto bind = [this](void (Handler::*route)(http::RequestContext&)) {
    return [this, route](http::RequestContext& rc) { (this->*route)(rc); };
  };
  api.GET("/cluster-groups", bind(&Handler::ListClusterGroups));
  api.POST("/cluster-groups", bind(&Handler::CreateClusterGroup));
  api.PUT("/cluster-groups/order", bind(&Handler::UpdateGroupOrder));
  api.PUT("/cluster-groups/:id", bind(&Handler::UpdateClusterGroup));
  api.DELETE("/cluster-groups/:id", bind(&Handler::DeleteClusterGroup));
  api.POST("/cluster-groups/assign", bind(&Handler::AssignClusterToGroup));
  // The catch-all takes the rest of the path, so a cluster name that contains slashes stays one
  // parameter; the handler reads it through CatchAllParam.
  api.DELETE("/cluster-groups/assign/*clusterName", bind(&Handler::RemoveClusterFromGroup));
  api.GET("/cluster-groups/clusters", bind(&Handler::GetClustersByGroup));
  api.GET("/cluster-groups/assignments", bind(&Handler::GetClusterAssignments));
  api.GET("/cluster-aliases", bind(&Handler::GetClusterAliases));
  api.POST("/cluster-aliases", bind(&Handler::SetClusterAlias));
  api.DELETE("/cluster-aliases/*clusterName", bind(&Handler::DeleteClusterAlias));
  RegisterSearchRoutes(api);
  api.GET("/cluster/categories", bind(&Handler::GetCategoriesQuery));
  auto warm = [this](http::RequestContext& rc) { return WarmResourceList(rc); };
  api.HandleInlineWhen("GET", "/cluster/resources", warm, bind(&Handler::ListResourcesQuery));
  api.GET("/resources/categories", bind(&Handler::GetCategoriesQuery));
  api.HandleInlineWhen("GET", "/resources/list", warm, bind(&Handler::ListResourcesQuery));
  api.GET("/cluster/api-resources", bind(&Handler::ListAPIResources));
  api.GET("/cluster/resource/:group/:version/:kind/:namespace/:name", bind(&Handler::GetResourceDetailsQuery));
  api.DELETE("/cluster/resources/:group/:version/:kind", bind(&Handler::DeleteResources));
  api.POST("/cluster/resources/:group/:version/:kind/remove-finalizers", bind(&Handler::RemoveFinalizers));
  api.POST("/cluster/resources/:group/:version/:kind/force-refresh", bind(&Handler::ForceRefreshResources));
  api.POST("/cache/invalidate/api-resources", bind(&Handler::InvalidateAPIResourcesCache));
  api.POST("/cluster/resources/:group/:version/:kind/:namespace/:name/scale", bind(&Handler::ScaleResource));
  api.POST("/cluster/resources/:group/:version/:kind/:namespace/:name/restart", bind(&Handler::RestartResource));
  api.POST("/cluster/cronjobs/:namespace/:name/trigger", bind(&Handler::TriggerCronJob));
  api.POST("/cluster/resources/bulk-restart", bind(&Handler::BulkRestartResources));
  api.GET("/cluster/resources/:group/:version/:kind/:namespace/:name/rollout-status",
          bind(&Handler::GetRolloutStatus));
  api.POST("/cluster/batch-rollout-status", bind(&Handler::GetBatchRolloutStatus));
  api.POST("/cluster/nodes/:name/taint", bind(&Handler::TaintNode));
  api.DELETE("/cluster/nodes/:name/taint", bind(&Handler::RemoveTaint));
  api.POST("/cluster/nodes/:name/drain", bind(&Handler::DrainNode));
  api.POST("/cluster/nodes/:name/cordon", bind(&Handler::CordonNode));
  api.GET("/cluster/crossplane/check/:group/:version/:kind", bind(&Handler::CheckCrossplaneResource));
  api.GET("/cluster/crossplane/trace/:group/:version/:kind/:namespace/:name", bind(&Handler::TraceCrossplaneResource));
  api.GET("/cluster/argo/detect", bind(&Handler::GetArgoDetection));
  api.GET("/cluster/argo/destinations", bind(&Handler::GetArgoDestinations));
  api.GET("/cluster/argo/stats", bind(&Handler::GetArgoStats));
  api.GET("/cluster/argo/applications-summary", bind(&Handler::GetArgoApplicationsSummary));
  api.GET("/cluster/argo/applications/:namespace/:name/tree", bind(&Handler::GetArgoApplicationTree));
  api.GET("/cluster/argo/applications/:namespace/:name/topology", bind(&Handler::GetArgoApplicationTopology));
  api.GET("/cluster/argo/applications/:namespace/:name/managed-resources", bind(&Handler::GetArgoManagedResources));
  api.POST("/cluster/argo/applications/:namespace/:name/sync", bind(&Handler::ArgoSyncApplication));
  api.POST("/cluster/argo/applications/:namespace/:name/refresh", bind(&Handler::ArgoRefreshApplication));
  api.POST("/cluster/argo/applications/:namespace/:name/rollback", bind(&Handler::ArgoRollbackApplication));
  api.POST("/cluster/pods/:namespace/:pod/portforward", bind(&Handler::CreatePortForward));
  api.POST("/cluster/services/:namespace/:service/portforward", bind(&Handler::CreateServicePortForward));
  api.DELETE("/cluster/portforward/*id", bind(&Handler::StopPortForward));
  api.GET("/cluster/resource-events/:group/:version/:kind/:namespace/:name",
          bind(&Handler::GetResourceEventsQuery));
  api.GET("/cluster/dashboard", bind(&Handler::GetClusterDashboard));
  api.GET("/cluster/dashboard/stream", bind(&Handler::StreamClusterDashboard));
  api.GET("/cluster/vclusters", bind(&Handler::ListVClusters));
  api.POST("/cluster/vclusters/connect", bind(&Handler::ConnectVCluster));
  api.DELETE("/cluster/vclusters/*id", bind(&Handler::DisconnectVCluster));
  RegisterEditTemplateAndNavigationRoutes(api);
  RegisterMetricsRoutes(api);
}

void Handler::ListClusterGroups(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto groups = db_->GetGroups();
  if (!groups) return respond(rc, 200, groups.error());
  respond(rc, 200, ReplyBody::Write([&](JsonWriter& w) {
            w.BeginObject();
            w.Key("groups");
            w.BeginArray();
            for (const auto& g : *groups) g.ToJson(w);
            w.EndArray();
            w.EndObject();
          }));
}

void Handler::CreateClusterGroup(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto body = GroupBody::Decode(rc.body());
  if (!body) return respond(rc, 400, body.error());
  auto group = db_->CreateGroup(body->name, body->description);
  if (!group) return respond(rc, 201, group.error());
  respond(rc, 201, ReplyBody::Write([&](JsonWriter& w) { group->ToJson(w); }));
}

void Handler::UpdateGroupOrder(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto orders = DecodeGroupOrder(rc.body());
  if (!orders) {
    logger::Logf("Failed to bind group order payload: {}", orders.error().message());
    return respond(rc, 400, orders.error());
  }
  // An empty list, sent as null or [], is not answered early: the store is still called and its
  // result decides the reply.
  if (auto st = db_->UpdateGroupOrder(*orders); !st) return respond(rc, 200, st.error());
  respond(rc, 200, Success());
}

void Handler::UpdateClusterGroup(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto id = ParseGroupID(rc.Param("id"));
  // The test is on the optional, not the number: "0" parses to 0 and goes on to the store, unlike
  // in an assignment body, where 0 is refused. The id is checked before the body, so a request
  // wrong in both gets this error.
  if (!id) return respond(rc, 400, Error("invalid group ID", ErrorKind::kInvalid));
  auto body = GroupBody::Decode(rc.body());
  if (!body) return respond(rc, 400, body.error());
  if (auto st = db_->UpdateGroup(*id, body->name, body->description); !st) return respond(rc, 200, st.error());
  respond(rc, 200, Success());
}

void Handler::DeleteClusterGroup(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto id = ParseGroupID(rc.Param("id"));
  if (!id) return respond(rc, 400, Error("invalid group ID", ErrorKind::kInvalid));
  if (auto st = db_->DeleteGroup(*id); !st) return respond(rc, 200, st.error());
  respond(rc, 200, Success());
}

void Handler::AssignClusterToGroup(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto body = AssignmentBody::Decode(rc.body());
  if (!body) return respond(rc, 400, body.error());
  if (auto st = db_->AssignClusterToGroup(body->cluster_name, body->group_id); !st) {
    return respond(rc, 200, st.error());
  }
  respond(rc, 200, Success());
}

void Handler::RemoveClusterFromGroup(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  // The name comes from the path, so the required check that an assignment body goes through does
  // not apply here.
  if (auto st = db_->RemoveClusterFromGroup(CatchAllParam(rc, "clusterName")); !st) {
    return respond(rc, 200, st.error());
  }
  respond(rc, 200, Success());
}

void Handler::GetClustersByGroup(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto by_group = db_->GetClustersByGroup();
  if (!by_group) return respond(rc, 200, by_group.error());
  respond(rc, 200, MapReply("clustersByGroup", *by_group));
}

void Handler::GetClusterAssignments(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto assignments = db_->GetAllClusterAssignments();
  if (!assignments) return respond(rc, 200, assignments.error());
  respond(rc, 200, MapReply("assignments", *assignments));
}

void Handler::GetClusterAliases(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto aliases = db_->GetAllClusterAliases();
  if (!aliases) return respond(rc, 200, aliases.error());
  respond(rc, 200, MapReply("aliases", *aliases));
}

void Handler::SetClusterAlias(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  auto body = AliasBody::Decode(rc.body());
  if (!body) return respond(rc, 400, body.error());
  if (auto st = db_->SetClusterAlias(body->cluster_name, body->alias); !st) return respond(rc, 200, st.error());
  respond(rc, 200, Success());
}

void Handler::DeleteClusterAlias(http::RequestContext& rc) {
  if (!RequireStore(rc)) return;
  if (auto st = db_->DeleteClusterAlias(CatchAllParam(rc, "clusterName")); !st) return respond(rc, 200, st.error());
  respond(rc, 200, Success());
}

}  // namespace halcyra::api
