// Writes through our client: create and update with their conflicts, the
// four patch types, delete with finalizers and preconditions, the status and
// scale subresources, and the Status texts our error classifier reads.
#include "conformance.h"
#include "kube/apimachinery/errors.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;
using kube::PatchType;

// Checks what writes do on each target server, and compares refusals by code, reason and message
// text. Calls go through the client where it can express them, and through raw requests where the
// test needs a status code, a media type or a body of its own. Within a test the steps build on
// each other: later expectations rest on the versions, replica counts and labels that earlier
// writes left. This manifest is the common starting point for deployments; its one replica, its
// "app" label and its two containers, the first with an env entry, are all relied on below.
constexpr const char* kDeployment = R"({"apiVersion":"apps/v1","kind":"Deployment",
  "metadata":{"name":"web","labels":{"app":"web"}},
  "spec":{"replicas":1,"selector":{"matchLabels":{"app":"web"}},
    "template":{"metadata":{"labels":{"app":"web"}},
      "spec":{"containers":[{"name":"app","image":"nginx:1","env":[{"name":"A","value":"1"}]},
                            {"name":"side","image":"busybox:1"}]}}}})";

using WriteTest = ConformanceTest;

TEST_P(WriteTest, CreateUpdateConflictsAndTheirTexts) {
  std::string ns = Namespace("write");
  auto cms = Resource(resources::kConfigMaps, ns);
  json::value cm = Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"},"data":{"a":"1"}})");
  auto created = cms.Create(ctx(), cm);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Str(*created, "kind"), "ConfigMap");
  EXPECT_EQ(Str(*created, "metadata.namespace"), ns);
  EXPECT_FALSE(Str(*created, "metadata.uid").empty());
  EXPECT_FALSE(Str(*created, "metadata.creationTimestamp").empty());
  // Kept as the baseline that the first update has to move past.
  std::string rv = Str(*created, "metadata.resourceVersion");
  ASSERT_FALSE(rv.empty());
  // Config maps have no generation (workloads do; see below).
  EXPECT_TRUE(At(*created, "metadata.generation").is_null()) << json::serialize(*created);

  // One refused request. The call is stored and not made at once, so each row runs inside the loop
  // under its own trace; `is` may be null where no classifier applies.
  struct Failure {
    std::string name;
    std::function<Result<json::value>()> call;
    StatusParts want;
    std::function<bool(const Error&)> is;
  };
  // Copies the object with its resourceVersion. The first update with it succeeds and moves the
  // stored version on, and that makes this same copy stale for the conflict case in the table.
  json::value stale = *created;
  stale.as_object()["data"].as_object()["a"] = "2";
  auto updated = cms.Update(ctx(), stale);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_GT(std::stoll(Str(*updated, "metadata.resourceVersion")), std::stoll(rv));
  const std::string conflict =
      "Operation cannot be fulfilled on configmaps \"x\": the object has been modified; please apply your changes to "
      "the latest version and try again";
  // Taken from the updated object, so its resourceVersion is current and the changed name is the
  // only thing left to refuse.
  json::value renamed = *updated;
  renamed.as_object()["metadata"].as_object()["name"] = "y";
  // A new object has no version yet, so a create that carries one is refused whatever its value.
  json::value with_rv = Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"z","resourceVersion":"5"}})");
  // The lambdas hold references to `cm`, `stale` and `with_rv`, and run only in the loop below,
  // after the update. Changing those objects before then would change what the rows send.
  const std::vector<Failure> failures = {
      {"create twice", [&] { return cms.Create(ctx(), cm); },
       {409, "AlreadyExists", "configmaps \"x\" already exists"}, kube::IsAlreadyExists},
      {"update from a stale version", [&] { return cms.Update(ctx(), stale); }, {409, "Conflict", conflict},
       kube::IsConflict},
      {"get of a missing object", [&] { return cms.Get(ctx(), "nope"); },
       {404, "NotFound", "configmaps \"nope\" not found"}, kube::IsNotFound},
      {"update of a missing object",
       [&] { return cms.Update(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"nope"}})")); },
       {404, "NotFound", "configmaps \"nope\" not found"}, kube::IsNotFound},
      {"create in a missing namespace",
       [&] { return Resource(resources::kConfigMaps, "missing-ns").Create(ctx(), cm); },
       {404, "NotFound", "namespaces \"missing-ns\" not found"}, kube::IsNotFound},
      {"get of a missing deployment", [&] { return Resource(resources::kDeployments, ns).Get(ctx(), "nope"); },
       {404, "NotFound", "deployments.apps \"nope\" not found"}, kube::IsNotFound},
      {"create with a resourceVersion", [&] { return cms.Create(ctx(), with_rv); },
       {500, "", "resourceVersion should not be set on objects to be created"}, nullptr},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto r = f.call();
    ASSERT_FALSE(r);
    // The row for a create with a resourceVersion expects an empty reason, since the server gives
    // only a code and a message there.
    EXPECT_EQ(PartsOfError(r.error()), f.want);
    // The error reads as the server's message.
    EXPECT_EQ(r.error().message(), f.want.message);
    // Calling an empty std::function throws, so rows without a classifier are skipped here.
    if (f.is) {
      EXPECT_TRUE(f.is(r.error()));
    }
  }
  // A name that does not match the URL (raw: our client takes the name from the object).
  auto mismatch = Raw({.method = "PUT", .path = "/api/v1/namespaces/" + ns + "/configmaps/x", .body = json::serialize(renamed)});
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(PartsOfStatus(ParseJson(mismatch.body)),
            (StatusParts{400, "BadRequest", "the name of the object (y) does not match the name on the URL (x)"}));

  // An update without a resourceVersion is unconditional.
  json::value blind = Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x"},"data":{"a":"3"}})");
  auto unconditional = cms.Update(ctx(), blind);
  ASSERT_TRUE(unconditional) << unconditional.error().message();
  EXPECT_EQ(Str(*unconditional, "data.a"), "3");

  // Deployments count spec changes in metadata.generation; labels do not count.
  auto deployments = Resource(resources::kDeployments, ns);
  auto d = deployments.Create(ctx(), Obj(kDeployment));
  ASSERT_TRUE(d) << d.error().message();
  // Generation starts at 1 on creation, goes to 2 with the replicas patch, and is still 2 after
  // the label patch.
  EXPECT_EQ(At(*d, "metadata.generation"), json::value(1));
  auto spec = deployments.Patch(ctx(), "web", PatchType::kMerge, R"({"spec":{"replicas":2}})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(At(*spec, "metadata.generation"), json::value(2));
  auto labels = deployments.Patch(ctx(), "web", PatchType::kMerge, R"({"metadata":{"labels":{"x":"y"}}})");
  ASSERT_TRUE(labels) << labels.error().message();
  EXPECT_EQ(At(*labels, "metadata.generation"), json::value(2));
}

TEST_P(WriteTest, FourPatchTypes) {
  std::string ns = Namespace("patch");
  auto deployments = Resource(resources::kDeployments, ns);
  ASSERT_TRUE(deployments.Create(ctx(), Obj(kDeployment)));

  // The patches run on one deployment in turn: replicas go from 1 to 5 here and to 4 with the JSON
  // patch, and the apply below must leave them at 4.
  auto merged = deployments.Patch(ctx(), "web", PatchType::kMerge, R"({"spec":{"replicas":5}})");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(At(*merged, "spec.replicas"), json::value(5));

  // In a JSON patch, "replace" needs its path to exist already; the refused cases below use a path
  // that does not.
  auto json_patched = deployments.Patch(ctx(), "web", PatchType::kJson, R"([{"op":"replace","path":"/spec/replicas","value":4}])");
  ASSERT_TRUE(json_patched) << json_patched.error().message();
  EXPECT_EQ(At(*json_patched, "spec.replicas"), json::value(4));

  // Strategic merge: containers merge by name.
  auto strategic = deployments.Patch(ctx(), "web", PatchType::kStrategicMerge,
                                     R"({"spec":{"template":{"spec":{"containers":[{"name":"app","image":"nginx:2"}]}}}})");
  ASSERT_TRUE(strategic) << strategic.error().message();
  // A reference into the reply, so `strategic` has to stay alive for as long as it is used.
  const json::value& containers = At(*strategic, "spec.template.spec.containers");
  ASSERT_EQ(containers.as_array().size(), 2u) << json::serialize(containers);
  EXPECT_EQ(Str(containers, "0.image"), "nginx:2");
  EXPECT_EQ(Str(containers, "0.env.0.name"), "A");
  EXPECT_EQ(Str(containers, "1.name"), "side");
  // A merge patch replaces lists whole.
  auto replaced = deployments.Patch(ctx(), "web", PatchType::kMerge,
                                    R"({"spec":{"template":{"spec":{"containers":[{"name":"only","image":"nginx:3"}]}}}})");
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(At(*replaced, "spec.template.spec.containers").as_array().size(), 1u);

  // Server-side apply: the manager owns what it applied.
  constexpr const char* kApply = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  labels:\n    owner: {}\n";
  // The applied document names only the owner label. The "app" label and the replicas belong to
  // earlier writers, and apply leaves alone what the document does not mention.
  auto applied = deployments.Patch(ctx(), "web", PatchType::kApply, fmt::format(kApply, "ssa"), {.field_manager = "ssa"});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(Str(*applied, "metadata.labels.owner"), "ssa");
  EXPECT_EQ(Str(*applied, "metadata.labels.app"), "web");
  EXPECT_EQ(At(*applied, "spec.replicas"), json::value(4));
  // The earlier creates and patches leave entries of their own in managedFields, so the search
  // asks for both the manager and the Apply operation.
  bool has_apply_entry = false;
  for (const auto& entry : At(*applied, "metadata.managedFields").as_array()) {
    if (Str(entry, "manager") == "ssa" && Str(entry, "operation") == "Apply") has_apply_entry = true;
  }
  EXPECT_TRUE(has_apply_entry) << json::serialize(At(*applied, "metadata.managedFields"));
  // Another manager setting the same field conflicts, unless it forces.
  auto clash = deployments.Patch(ctx(), "web", PatchType::kApply, fmt::format(kApply, "other"), {.field_manager = "other"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(PartsOfError(clash.error()),
            (StatusParts{409, "Conflict", "Apply failed with 1 conflict: conflict with \"ssa\": .metadata.labels.owner"}));
  EXPECT_TRUE(kube::IsConflict(clash.error()));
  // Force takes the field over from its owner, and the label changes.
  auto forced = deployments.Patch(ctx(), "web", PatchType::kApply, fmt::format(kApply, "other"),
                                  {.field_manager = "other", .force = true});
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(Str(*forced, "metadata.labels.owner"), "other");
  // Apply makes what is not there yet: 201.
  auto made = Raw({.method = "PATCH",
                   .path = "/api/v1/namespaces/" + ns + "/configmaps/applied",
                   .query = {{"fieldManager", "ssa"}},
                   .body = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: applied\ndata:\n  k: v\n",
                   .content_type = "application/apply-patch+yaml"});
  EXPECT_EQ(made.status, 201) << made.body;

  // What the server refuses.
  struct Refused {
    // Only labels the trace; the other fields make up the request and the expected Status.
    std::string name;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> query;
    StatusParts want;
  };
  // The rows rest on the state reached above: replicas are 4, so the test for 9 fails, and
  // /spec/nothing does not exist, so there is nothing to replace. The first row leaves its query
  // empty, which is how the field manager goes missing.
  const std::vector<Refused> refused = {
      {"apply without a field manager", "application/apply-patch+yaml", fmt::format(kApply, "x"), {},
       {422, "Invalid",
        "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is required for apply patch"}},
      {"a JSON patch whose path is missing", "application/json-patch+json",
       R"([{"op":"replace","path":"/spec/nothing/x","value":4}])", {},
       {422, "Invalid", "the server rejected our request due to an error in our request"}},
      {"a JSON patch test that fails", "application/json-patch+json", R"([{"op":"test","path":"/spec/replicas","value":9}])",
       {}, {422, "Invalid", "the server rejected our request due to an error in our request"}},
      {"an unknown patch type", "text/plain", "{}", {}, {415, "UnsupportedMediaType", "415: Unsupported Media Type"}},
  };
  // Each request is refused and changes nothing, so the rows do not depend on their order.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto resp = Raw({.method = "PATCH", .path = "/apis/apps/v1/namespaces/" + ns + "/deployments/web", .query = r.query,
                     .body = r.body, .content_type = r.content_type});
    EXPECT_EQ(PartsOfStatus(ParseJson(resp.body)), r.want) << resp.body;
  }
  // Of the patch types, only apply creates a missing object; a merge patch needs one to start
  // from.
  auto missing = Resource(resources::kConfigMaps, ns).Patch(ctx(), "nope", PatchType::kMerge, R"({"data":{"a":"b"}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(PartsOfError(missing.error()), (StatusParts{404, "NotFound", "configmaps \"nope\" not found"}));
}

TEST_P(WriteTest, DeleteWithFinalizersAndPreconditions) {
  std::string ns = Namespace("delete");
  auto cms = Resource(resources::kConfigMaps, ns);
  // Two finalizers, so that removing one can be told apart from removing the last.
  ASSERT_TRUE(cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap",
    "metadata":{"name":"held","finalizers":["example.com/a","example.com/b"]}})")));
  // Held: the answer is the object, now with a deletion timestamp.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first delete" : "second delete");
    auto held = cms.Delete(ctx(), "held");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(Str(*held, "kind"), "ConfigMap");
    EXPECT_FALSE(Str(*held, "metadata.deletionTimestamp").empty());
    EXPECT_EQ(At(*held, "metadata.deletionGracePeriodSeconds"), json::value(0));
  }
  auto still = cms.Get(ctx(), "held");
  ASSERT_TRUE(still) << still.error().message();
  // One finalizer gone: still there; the last gone: gone.
  ASSERT_TRUE(cms.Patch(ctx(), "held", PatchType::kJson, R"([{"op":"remove","path":"/metadata/finalizers/0"}])"));
  EXPECT_TRUE(cms.Get(ctx(), "held"));
  // In a merge patch null removes the key, and with it the last finalizer. The object is already
  // marked, so this write completes the deletion; the reply still shows the object with its
  // deletion timestamp.
  auto last = cms.Patch(ctx(), "held", PatchType::kMerge, R"({"metadata":{"finalizers":null}})");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_FALSE(Str(*last, "metadata.deletionTimestamp").empty());
  auto gone = cms.Get(ctx(), "held");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(kube::IsNotFound(gone.error()));

  // Nothing holds it: a Success Status naming what went.
  auto plain = cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"plain"}})"));
  ASSERT_TRUE(plain);
  auto deleted = cms.Delete(ctx(), "plain");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(Str(*deleted, "kind"), "Status");
  EXPECT_EQ(Str(*deleted, "status"), "Success");
  // Compared as text, so the members, their order and the absence of any other count. Config maps
  // are in the core group, hence no "group" here, while the deployment below has one.
  EXPECT_EQ(json::serialize(At(*deleted, "details")),
            json::serialize(json::object{{"name", "plain"}, {"kind", "configmaps"}, {"uid", Str(*plain, "metadata.uid")}}));
  auto deployments = Resource(resources::kDeployments, ns);
  auto d = deployments.Create(ctx(), Obj(kDeployment));
  ASSERT_TRUE(d);
  // (Orphan or Foreground would add a finalizer for the garbage collector,
  // which the real server here does not run; the fake plays it at once.)
  auto d_deleted = deployments.Delete(ctx(), "web", {.propagation_policy = "Background"});
  ASSERT_TRUE(d_deleted) << d_deleted.error().message();
  EXPECT_EQ(Str(*d_deleted, "details.group"), "apps");
  EXPECT_EQ(Str(*d_deleted, "details.kind"), "deployments");

  auto missing = cms.Delete(ctx(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(PartsOfError(missing.error()), (StatusParts{404, "NotFound", "configmaps \"nope\" not found"}));

  auto target = cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"target"}})"));
  ASSERT_TRUE(target);
  // The uid and the version go into the expected messages, which quote the stored values, so they
  // must be read from the object the server returned.
  std::string uid = Str(*target, "metadata.uid");
  std::string rv = Str(*target, "metadata.resourceVersion");
  struct Refused {
    std::string body;
    StatusParts want;
  };
  // The first two rows name a uid and a version that the record does not have; the third fails the
  // check of the options themselves.
  const std::vector<Refused> refused = {
      {R"({"preconditions":{"uid":"nope"}})",
       {409, "Conflict",
        fmt::format("Operation cannot be fulfilled on ConfigMap \"target\": the UID in the precondition (nope) does not "
                    "match the UID in record ({}). The object might have been deleted and then recreated",
                    uid)}},
      {R"({"preconditions":{"resourceVersion":"1"}})",
       {409, "Conflict",
        fmt::format("Operation cannot be fulfilled on ConfigMap \"target\": the ResourceVersion in the precondition (1) "
                    "does not match the ResourceVersion in record ({}). The object might have been modified",
                    rv)}},
      {R"({"propagationPolicy":"Sideways"})",
       {422, "Invalid",
        "DeleteOptions.meta.k8s.io \"\" is invalid: propagationPolicy: Unsupported value: \"Sideways\": supported "
        "values: \"Foreground\", \"Background\", \"Orphan\", \"nil\""}},
  };
  // All rows aim at the same object. A refused delete leaves its uid and version as they were, so
  // the messages built above hold for every row.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.body);
    auto resp = Raw({.method = "DELETE", .path = "/api/v1/namespaces/" + ns + "/configmaps/target", .body = r.body});
    EXPECT_EQ(PartsOfStatus(ParseJson(resp.body)), r.want) << resp.body;
  }
  // Confirms that the refusals did more than return an error: the object is still there.
  EXPECT_TRUE(cms.Get(ctx(), "target"));
}

TEST_P(WriteTest, StatusAndScaleSubresources) {
  std::string ns = Namespace("subres");
  auto deployments = Resource(resources::kDeployments, ns);
  ASSERT_TRUE(deployments.Create(ctx(), Obj(kDeployment)));

  // The scale is a view the server builds from the deployment: one replica from its spec, and the
  // matchLabels selector written as the string "app=web".
  auto scale = deployments.Get(ctx(), "web", "scale");
  ASSERT_TRUE(scale) << scale.error().message();
  EXPECT_EQ(Str(*scale, "kind"), "Scale");
  EXPECT_EQ(Str(*scale, "apiVersion"), "autoscaling/v1");
  EXPECT_EQ(Str(*scale, "metadata.name"), "web");
  EXPECT_EQ(At(*scale, "spec.replicas"), json::value(1));
  EXPECT_EQ(Str(*scale, "status.selector"), "app=web");

  // The empty braces stand for default patch options; the subresource is the last argument. The
  // reply is a Scale, not a Deployment.
  auto scaled = deployments.Patch(ctx(), "web", PatchType::kMerge, R"({"spec":{"replicas":7}})", {}, "scale");
  ASSERT_TRUE(scaled) << scaled.error().message();
  EXPECT_EQ(Str(*scaled, "kind"), "Scale");
  EXPECT_EQ(At(*scaled, "spec.replicas"), json::value(7));
  // Read from the main resource to show that a write through the scale reaches the deployment's
  // own spec.
  auto after = deployments.Get(ctx(), "web");
  ASSERT_TRUE(after);
  EXPECT_EQ(At(*after, "spec.replicas"), json::value(7));

  // PUT of the scale object itself.
  json::value put = *scaled;
  put.as_object()["spec"].as_object()["replicas"] = 3;
  auto updated_scale = deployments.Update(ctx(), put, "scale");
  ASSERT_TRUE(updated_scale) << updated_scale.error().message();
  EXPECT_EQ(At(*updated_scale, "spec.replicas"), json::value(3));

  // The status subresource takes the status alone; the main resource ignores it.
  json::value obj = *deployments.Get(ctx(), "web");
  // Replaces the whole status and not single fields. The object was read just before, so its
  // version is current.
  obj.as_object()["status"] = json::object{{"replicas", 2}, {"readyReplicas", 1}, {"observedGeneration", 1}};
  // A bait: 9 must be dropped by the status update, and the reply must still show the 3 set
  // through the scale.
  obj.as_object()["spec"].as_object()["replicas"] = 9;
  auto status = deployments.Update(ctx(), obj, "status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(At(*status, "status.readyReplicas"), json::value(1));
  EXPECT_EQ(At(*status, "spec.replicas"), json::value(3));
  // Built from the reply to the status update, so that its version is current and the write is not
  // refused as stale.
  json::value main = *status;
  main.as_object()["status"].as_object()["readyReplicas"] = 2;
  // A change the main resource does accept. It proves that the update was carried out, so the
  // status staying at 1 means it was ignored and not that nothing was written.
  main.as_object()["metadata"].as_object()["labels"].as_object()["changed"] = "yes";
  auto kept = deployments.Update(ctx(), main);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(At(*kept, "status.readyReplicas"), json::value(1));
  EXPECT_EQ(Str(*kept, "metadata.labels.changed"), "yes");
  // A status patch.
  auto patched = deployments.Patch(ctx(), "web", PatchType::kMerge, R"({"status":{"readyReplicas":2}})", {}, "status");
  ASSERT_TRUE(patched) << patched.error().message();
  EXPECT_EQ(At(*patched, "status.readyReplicas"), json::value(2));

  // Config maps have neither.
  auto none = Resource(resources::kConfigMaps, ns).Get(ctx(), "x", "scale");
  ASSERT_FALSE(none);
  EXPECT_EQ(PartsOfError(none.error()), (StatusParts{404, "NotFound", "the server could not find the requested resource"}));
}

CONFORMANCE_TARGETS(WriteTest);

}  // namespace
}  // namespace halcyra::conformance
