// The pure rules of the Argo CD views: list rows and statistics, the
// tree's readings of an Application, the plural fallback, local
// destinations, server normalisation, and the topology's health words.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "argo/destinations.h"
#include "argo/stats.h"
#include "argo/topology.h"
#include "argo/tree.h"
#include "common/clock.h"
#include "common/json_writer.h"

namespace halcyra::argo {
namespace {

namespace json = boost::json;

// Serialises through the type's own ToJson in HTTP mode, so the expected strings pin field order
// and the leaving out of empty fields as well as the values.
template <typename T>
std::string Encode(const T& v) {
  JsonWriter w(JsonMode::kHttp);
  v.ToJson(w);
  return w.Take();
}

// Each case goes from JSON text through appEntryFromUnstructured and back to text. The name,
// namespace, sync status and health are written even when empty, while other empty fields
// disappear, as the last case shows.
TEST(AppListEntry, ReadsTheApplicationsFieldsAndTheHistoryRule) {
  struct Case {
    const char* name;
    const char* app;
    const char* want;
  };
  // The last history element supplies lastSyncedAt when the operation has no finishedAt, so "t1"
  // wins over "t0". With no operation at all the phase becomes Succeeded, but operationPhase stays
  // absent. If the last element is no object, the earlier "t" is not used instead. Creation times
  // are converted to UTC: 04:05:06+01:00 becomes 03:05:06Z.
  const Case cases[] = {
      {"no status",
       R"({"metadata":{"name":"a","namespace":"argocd","creationTimestamp":"2026-01-02T04:05:06+01:00"},
           "spec":{"project":"p","source":{"repoURL":"r","path":"x","targetRevision":"HEAD"},
                   "destination":{"server":"s","namespace":"d","name":"n"}}})",
       R"({"name":"a","namespace":"argocd","project":"p","syncStatus":"","health":"","destNamespace":"d","destName":"n","destServer":"s","repoUrl":"r","path":"x","targetRevision":"HEAD","createdAt":"2026-01-02T03:05:06Z"})"},
      {"operation without finishedAt, history gives the time",
       R"({"metadata":{"name":"b"},"status":{"operationState":{"phase":"Running"},
           "history":[{"deployedAt":"t0"},{"deployedAt":"t1"}]}})",
       R"({"name":"b","namespace":"","syncStatus":"","health":"","lastSyncedAt":"t1","lastSyncPhase":"Running","operationPhase":"Running"})"},
      {"history alone succeeded",
       R"({"metadata":{"name":"c"},"status":{"sync":{"status":"Synced","revision":"abc"},"health":{"status":"Healthy"},
           "reconciledAt":"r","history":[{"deployedAt":"t2"}]}})",
       R"({"name":"c","namespace":"","syncStatus":"Synced","health":"Healthy","revision":"abc","reconciledAt":"r","lastSyncedAt":"t2","lastSyncPhase":"Succeeded"})"},
      {"several sources, last history element no object, wrong types",
       R"({"metadata":{"name":7},"spec":{"sources":[{"repoURL":"r"}],"project":3},"status":{"history":[{"deployedAt":"t"},"x"]}})",
       R"({"name":"","namespace":"","syncStatus":"","health":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(appEntryFromUnstructured(json::parse(c.app))), c.want) << c.name;
  }
}

TEST(ComputeStats, CountsRecentSyncsAndOrdersTheUnhealthy) {
  // The time is fixed so that the ages below fall exactly inside, outside or on the edge of the
  // one-hour and 24-hour windows.
  FakeClock clock(*Time::ParseRFC3339("2026-03-01T12:00:00Z"));
  std::vector<AppListEntry> entries;
  // Seven entries go in from g down to a, so the expected a to e proves both the ordering by name
  // and the cut to five.
  for (char n = 'g'; n >= 'a'; --n) {
    entries.push_back({.name = std::string(1, n), .namespace_ = "argocd", .project = "p", .sync_status = "Synced",
                       .health = "Degraded"});
  }
  entries.push_back({.name = "m", .health = "Missing"});
  // Health words are counted as spelled: the lower-case word gets its own bucket beside
  // "Degraded".
  entries.push_back({.name = "lower", .health = "degraded", .last_synced_at = "2026-03-01T11:30:00Z"});
  entries.push_back({.name = "two-hours", .last_synced_at = "2026-03-01T10:00:00Z", .operation_phase = "Running"});
  // This is exactly 24 hours before the clock, so it misses the daily window. Terminating counts
  // as syncing, just as Running does.
  entries.push_back({.name = "one-day", .last_synced_at = "2026-02-28T12:00:00Z", .operation_phase = "Terminating"});
  // A time ahead of the clock has a negative age and therefore falls into both windows.
  entries.push_back({.name = "future", .last_synced_at = "2026-03-02T12:00:00Z", .operation_phase = "Succeeded"});
  // A time that does not parse still counts towards the total, but in neither window.
  entries.push_back({.name = "garbled", .last_synced_at = "yesterday"});
  AppStats s = ComputeStats(entries, clock);
  EXPECT_EQ(s.total, 13);
  EXPECT_EQ(s.recent_sync_1h, 2);   // 30 minutes ago and the future
  EXPECT_EQ(s.recent_sync_24h, 3);  // and two hours ago; exactly a day is neither
  EXPECT_EQ(s.syncing, 2);
  // The six entries added after the loop have no sync status and are gathered under "Unknown";
  // four of them also lack a health word.
  EXPECT_EQ(s.by_sync, (std::map<std::string, int64_t>{{"Synced", 7}, {"Unknown", 6}}));
  EXPECT_EQ(s.by_health, (std::map<std::string, int64_t>{{"Degraded", 7}, {"Missing", 1}, {"Unknown", 4}, {"degraded", 1}}));
  // Unlike sync and health, an empty project or namespace gets no bucket, so only the seven looped
  // entries appear here and in the next map.
  EXPECT_EQ(s.by_project, (std::map<std::string, int64_t>{{"p", 7}}));
  EXPECT_EQ(s.by_namespace, (std::map<std::string, int64_t>{{"argocd", 7}}));
  std::vector<std::string> top;
  for (const auto& e : s.top_unhealthy) top.push_back(e.name);
  EXPECT_EQ(top, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // With no entries the maps are still written as empty objects, but the list of unhealthy
  // applications is left out.
  EXPECT_EQ(Encode(ComputeStats({}, clock)),
            R"({"total":0,"bySync":{},"byHealth":{},"byProject":{},"byNamespace":{},"syncing":0,"recentSync1h":0,"recentSync24h":0})");
}

TEST(AppTreeRules, PluralsLocalDestinationsAndHistory) {
  // The plural follows from the spelling of the kind alone, after lower-casing: a final s takes
  // "es", a final y becomes "ies", and the others here take "s".
  for (auto [kind, want] : std::vector<std::pair<std::string, std::string>>{
           {"Ingress", "ingresses"}, {"NetworkPolicy", "networkpolicies"}, {"Service", "services"},
           {"Gateway", "gatewaies"}, {"Pod", "pods"}}) {
    EXPECT_EQ(kindToResource(kind), want) << kind;
  }
  struct Dest {
    std::string server, name;
    bool local;
  };
  // The name decides only when the server is empty, and two empty fields mean local. The server is
  // compared as text: port 443 may be spelled out, while another port or upper-case letters make
  // it remote.
  for (const auto& d : std::vector<Dest>{{"", "", true},
                                         {"in-cluster", "", true},
                                         {"https://kubernetes.default.svc", "in-cluster", true},
                                         {"https://kubernetes.default.svc:443", "", true},
                                         {"https://kubernetes.default.svc:6443", "", false},
                                         {"", "in-cluster", true},
                                         {"", "other", false},
                                         {"https://KUBERNETES.default.svc", "", false}}) {
    EXPECT_EQ(IsLocalDestination(d.server, d.name), d.local) << d.server << " " << d.name;
  }
  // Four elements give three entries because the string is skipped. An id of 3.9 is cut to 3 and
  // the text "7" reads as 0. The last id is 2^53 + 1, which a double cannot hold, so it survives
  // only if read as an integer.
  auto history = extractHistory(json::parse(R"([{"id":3.9,"revision":"r","initiatedBy":{"username":"u"},
      "source":{"repoURL":"","path":"apps"}},"skip",{"id":"7"},{"id":9007199254740993,"source":{}}])").as_array());
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(Encode(history[0]), R"({"id":3,"revision":"r","source":" @ apps","initiator":"u"})");
  EXPECT_EQ(history[1].id, 0);
  EXPECT_EQ(history[2].id, 9007199254740993);
  // A source object without fields gives an empty string, not a bare " @ " separator.
  EXPECT_EQ(history[2].source, "");

  // The resource that is a number is dropped, and the remaining one is written twice: inside
  // syncResult and again at the top level.
  auto op = extractOperationState(json::parse(R"({"phase":"Failed","finishedAt":"t","syncResult":{"revision":"r",
      "resources":[{"kind":"Pod","name":"p","hookType":"PreSync"},1]}})").as_object());
  EXPECT_EQ(Encode(op),
            R"({"phase":"Failed","finishedAt":"t","syncResult":{"revision":"r","resources":[{"kind":"Pod","name":"p","hookType":"PreSync"}]},"resources":[{"kind":"Pod","name":"p","hookType":"PreSync"}]})");
}

TEST(NormalizeServer, DefaultPortsAndWhatIsDropped) {
  // The scheme is lower-cased, a missing port is filled in from http or https, and trailing
  // slashes go. User info, query and fragment are dropped, but the path "/base" is kept.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"https://vc.example:443/", "https://vc.example:443"},
           {"https://vc.example", "https://vc.example:443"},
           {"HTTPS://vc.example//", "https://vc.example:443"},
           {"http://10.0.0.1", "http://10.0.0.1:80"},
           {"https://user:pw@h:6443/base?x=1#f", "https://h:6443/base"},
           {"https://[::1]:8443", "https://::1:8443"},
           {"tcp://h", "tcp://h:"},
       }) {
    EXPECT_EQ(normalizeServer(in), want) << in;
  }
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(TopologyHealth, WorkloadsPodsAndJobs) {
  struct Case {
    const char* kind;
    const char* obj;
    const char* want;  // phase|ready|health|message
  };
  // Zero wanted replicas mean Suspended with no ratio; none ready is Degraded, some ready
  // Progressing, all ready Healthy. Fractions are cut, so 1.9 counts as 1. The DaemonSet's
  // 4294967298 is 2^32 + 2 and comes out as 2. For a Job, one failure outweighs a success. A
  // container status that is no object still counts in the total, hence 0/1.
  const Case cases[] = {
      {"Deployment", R"({"status":{"replicas":0},"spec":{"replicas":0}})", "||Suspended|"},
      {"Deployment", R"({"status":{"replicas":3}})", "|0/3|Degraded|"},
      {"StatefulSet", R"({"status":{"replicas":3,"readyReplicas":3}})", "|3/3|Healthy|"},
      {"ReplicaSet", R"({"status":{"replicas":3,"readyReplicas":1.9}})", "|1/3|Progressing|"},
      {"Deployment", R"({"status":{"readyReplicas":2},"spec":{"replicas":2}})", "|2/2|Healthy|"},
      {"DaemonSet", R"({"status":{"numberReady":1,"desiredNumberScheduled":4294967298}})", "|1/2|Progressing|"},
      {"Pod", R"({"status":{"phase":"Running","containerStatuses":[{"ready":true},{"ready":false}],"message":""}})",
       "Running|1/2|Progressing|"},
      {"Pod", R"({"status":{}})", "Unknown||Unknown|"},
      {"Pod", R"({"status":{"phase":"Evicted","message":"out of memory"}})", "Evicted|||out of memory"},
      {"Pod", R"({"status":{"phase":"Succeeded","containerStatuses":["x"]}})", "Succeeded|0/1|Healthy|"},
      {"Job", R"({"status":{"failed":1,"succeeded":1}})", "||Degraded|"},
      {"Job", R"({"status":{}})", "||Progressing|"},
      {"Service", R"({"status":{"phase":"Bound"}})", "Bound||keep|"},
      {"Service", R"({})", "||keep|"},
  };
  for (const auto& c : cases) {
    TopologyNode n;
    n.kind = c.kind;
    // This is no real health word, so finding it afterwards shows that the field was left alone,
    // as for a Service. The Evicted pod instead ends with an empty health, which proves an
    // overwrite.
    n.health = "keep";
    enrichFromLive(n, json::parse(c.obj));
    std::string got = n.phase + "|" + n.ready + "|" + n.health + "|" + n.message;
    EXPECT_EQ(got, c.want) << c.kind << " " << c.obj;
  }
  // The ratio is plain formatting: negative counts and a zero total pass through unchanged.
  EXPECT_EQ(formatRatio(-1, 0), "-1/0");
  // Phases match in any letter case. A running pod with no containers is Progressing, although 0
  // of 0 are ready.
  EXPECT_EQ(podHealth("PENDING", 0, 0), "Progressing");
  EXPECT_EQ(podHealth("failed", 0, 0), "Degraded");
  EXPECT_EQ(podHealth("running", 0, 0), "Progressing");
}

}  // namespace
}  // namespace halcyra::argo
