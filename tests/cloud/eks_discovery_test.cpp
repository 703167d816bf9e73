// EKS discovery against moto (signatures checked) and, over SSO, our fake
// of the SSO portal: the records' JSON forms; by profile over the 34 default
// regions with clusters in three of them (one region over two pages),
// blocking and streamed, with the events' order read from the queue; a
// profile whose configuration fails; a reader that stops part-way; over SSO
// with an account filter, an account whose roles fail and a failing account
// listing. Every cluster's endpoint is a fake API server on loopback; the
// access tests there run through a stand-in `aws` that prints a token the
// fake accepts (the real `aws eks get-token` is in eks_access_import_test).
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/aws_provider.h"
#include "cloud/discovery.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "fake_apiserver.h"
#include "kube/transport/transport.h"
#include "support/aws_peers.h"

namespace halcyra::cloud {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::FakeSSO;
using halcyra::testing::MotoServer;
using halcyra::testing::ScopedHome;
namespace fs = std::filesystem;

// SetUp of the SSO fixture stores the access token under the normalized form of this URL, while
// streamed records are expected to carry it exactly as written here.
constexpr const char* kStartURL = "https://corp.awsapps.com/start";

// Used both for comparing records as text, which makes key order part of the expected value, and
// for encoding the cluster list sent to moto.
std::string Json(const boost::json::value& v) { return EncodeJson(v, JsonMode::kChannel); }

// Pins down which keys survive when their value is empty or false, since a reader of the JSON has
// to tell a missing key from a default. The second half parses requests back and fixes the exact
// error texts.
TEST(DiscoveryRecords, JsonFormsLeaveOutWhatIsEmpty) {
  DiscoveredCluster full;
  full.id = "arn:aws:eks:eu-west-1:123456789012:cluster/a";
  full.name = "a";
  full.provider = "aws";
  full.region = "eu-west-1";
  full.accountId = "123456789012";
  full.endpoint = "https://x";
  full.version = "1.31";
  full.status = "ACTIVE";
  full.hasAccess = true;
  // Set to empty on purpose: the expected text has no accessError key, although hasAccess and
  // accessChecked on either side of it are written even when false.
  full.accessError = "";
  full.tags = {{"team", "core"}};
  full.profile = "dev";
  full.availableRoles = {"Dev", "Admin"};
  // Only the id and the check's result are filled in. In the expected text name, provider, region,
  // endpoint and status still appear as empty strings, while accountId, version, tags, profile and
  // availableRoles vanish.
  DiscoveredCluster update;
  update.id = full.id;
  update.accessChecked = true;
  update.accessError = "unauthorized access";
  // The counters left at their default are written as 0, so a phase event shows "regionsScanned":0
  // and "clustersFound":0 next to the 34, but it has no region key.
  DiscoveryProgress phase;
  phase.status = "Scanning regions...";
  phase.totalRegions = 34;

  struct Case {
    boost::json::value got;
    std::string want;
  } cases[] = {
      {full.ToJson(),
       R"({"id":"arn:aws:eks:eu-west-1:123456789012:cluster/a","name":"a","provider":"aws","region":"eu-west-1",)"
       R"("accountId":"123456789012","endpoint":"https://x","version":"1.31","status":"ACTIVE","isImported":false,)"
       R"("hasAccess":true,"accessChecked":false,"tags":{"team":"core"},"profile":"dev","availableRoles":["Dev","Admin"]})"},
      {DiscoveryEvent{"status_update", update, std::nullopt, {}}.ToJson(),
       R"({"type":"status_update","cluster":{"id":"arn:aws:eks:eu-west-1:123456789012:cluster/a","name":"","provider":"",)"
       R"("region":"","endpoint":"","status":"","isImported":false,"hasAccess":false,"accessChecked":true,)"
       R"("accessError":"unauthorized access"}})"},
      {DiscoveryEvent{"progress", std::nullopt, phase, {}}.ToJson(),
       R"({"type":"progress","progress":{"status":"Scanning regions...","regionsScanned":0,"totalRegions":34,"clustersFound":0}})"},
      {DiscoveryEvent{"error", std::nullopt, std::nullopt, "boom"}.ToJson(), R"({"type":"error","error":"boom"})"},
      {DiscoveryEvent{"complete", std::nullopt, std::nullopt, {}}.ToJson(), R"({"type":"complete"})"},
      {DiscoverRequest{"aws", "", {"111111111111"}, "dev", "", true, "", "", ""}.ToJson(),
       R"({"provider":"aws","accountIds":["111111111111"],"profile":"dev","allRegions":true})"},
      {ImportRequest{"aws", "id", "a", "eu-west-1", "", "", "", "dev", "", ""}.ToJson(),
       R"({"provider":"aws","clusterId":"id","name":"a","region":"eu-west-1","profile":"dev"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.got), c.want);

  // The unknown key "x" must be ignored, the keys left out must not be an error, and an explicit
  // false must be accepted as a boolean.
  auto req = DiscoverRequest::FromJson(boost::json::parse(
      R"({"provider":"aws","accountIds":["1","2"],"region":"us-east-1","allRegions":false,"ssoStartUrl":"u","x":1})"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->accountIds, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req->ssoStartUrl, "u");
  auto imp = ImportRequest::FromJson(boost::json::parse(R"({"name":"a","ssoRoleName":"Admin"})"));
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->ssoRoleName, "Admin");
  // Each message must name the offending field, or say that the whole value is not an object; the
  // comparison is on the full text.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"accountIds":"1"})", "invalid discovery request: accountIds has the wrong type"},
      {R"({"allRegions":"yes"})", "invalid discovery request: allRegions has the wrong type"},
      {R"([1])", "invalid discovery request: not a JSON object"},
  };
  for (const auto& b : bad) {
    auto r = DiscoverRequest::FromJson(boost::json::parse(b.json));
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().message(), b.error);
  }
  auto bad_import = ImportRequest::FromJson(boost::json::parse(R"({"name":7})"));
  ASSERT_FALSE(bad_import);
  EXPECT_EQ(bad_import.error().message(), "invalid import request: name has the wrong type");
}

// moto (EKS, STS) with the user's profile "dev", a fake API server that
// accepts the stand-in plug-in's token, and that stand-in first on PATH.
class EksDiscoveryTest : public ::testing::Test {
 protected:
  // An early return, by skip or by a failed ASSERT, leaves the rest of the fixture unset. The fake
  // API server has to be up before Clusters() runs, because that puts the server's URL and CA into
  // the clusters' tags.
  void SetUp() override {
    if (halcyra::testing::PythonProgram().empty()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(moto.Start()) << moto.Log();
    fake::FakeOptions fo;
    fo.tls = true;
    fo.auth = fake::AuthMode::kToken;
    // The token must equal the one printed by the script below; otherwise the fake refuses the
    // access tests and hasAccess turns false.
    fo.tokens = {{"standin-eks-token", "arn:aws:iam::123456789012:user/halcyra"}};
    auto url = fake.Start(fo);
    ASSERT_TRUE(url) << url.error().message();
    engine = kube::CurlEngine::New();
    home.Write(".aws/credentials", fmt::format("[dev]\naws_access_key_id = {}\naws_secret_access_key = {}\n",
                                               moto.access_key_id(), moto.secret_access_key()));
    // endpoint_url in the profile sends the AWS calls made with "dev" to moto. Only this profile
    // exists, so any other name fails to configure.
    home.Write(".aws/config", fmt::format("[profile dev]\nregion = us-east-1\nendpoint_url = {}\n", moto.endpoint()));
    std::string bin = home.path() + "/bin";
    fs::create_directories(bin);
    // The script logs one line per run, the profile and then its arguments, to plugin-runs in the
    // home directory, where tests read it back. The stream is a temporary, so the file is flushed
    // and closed at the end of this statement, before chmod and before anything executes it.
    std::ofstream(bin + "/aws") << "#!/bin/sh\n"
                                   "echo \"$AWS_PROFILE $*\" >> \"$HOME/plugin-runs\"\n"
                                   "echo '{\"kind\":\"ExecCredential\",\"apiVersion\":"
                                   "\"client.authentication.k8s.io/v1beta1\",\"status\":{\"token\":"
                                   "\"standin-eks-token\"}}'\n";
    ::chmod((bin + "/aws").c_str(), 0755);
    // Saved just before PATH changes, so it stays empty when SetUp returned earlier.
    old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp. An empty old_path then means that PATH
    // was never touched and needs no restoring.
    if (!old_path.empty()) setenv("PATH", old_path.c_str(), 1);
  }

  // The engine is passed as a plain pointer and stays owned by the fixture, which outlives the
  // providers that tests create as locals. The shared state is the fixture's own object, so
  // credentials placed in it beforehand are visible to the provider.
  AWSProviderOptions Options() {
    AWSProviderOptions o;
    o.engine = engine.get();
    o.shared = shared;
    return o;
  }
  // `count` clusters "<prefix>-NNN" in `region`, reaching the fake.
  boost::json::array Clusters(const std::string& region, const std::string& prefix, int count) {
    boost::json::array out;
    for (int i = 0; i < count; ++i) {
      out.push_back(boost::json::object{
          {"region", region},
          {"name", fmt::format("{}-{:03}", prefix, i)},
          {"tags",
           boost::json::object{{"halcyra-test-endpoint", fake.url()},
                               {"halcyra-test-ca", EncodeBase64(fake.ca_pem())},
                               {"team", prefix}}}});
    }
    return out;
  }
  // Joins the groups into one array, so moto gets all regions' clusters in a single request. It
  // returns void because ASSERT_TRUE requires that.
  void Create(std::initializer_list<boost::json::array> groups) {
    boost::json::array all;
    for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
    ASSERT_TRUE(moto.CreateClusters(Json(all))) << moto.Log();
  }

  // Members are destroyed in reverse order, so the engine goes before the servers it talks to, and
  // the home directory goes last.
  ScopedHome home;
  MotoServer moto;
  fake::FakeApiServer fake;
  std::unique_ptr<kube::CurlEngine> engine;
  std::shared_ptr<AWSSharedState> shared = std::make_shared<AWSSharedState>();
  std::string old_path;
};

// Reads every event until the queue is closed.
std::vector<DiscoveryEvent> Drain(DiscoveryEventQueue& q) {
  std::vector<DiscoveryEvent> out;
  while (auto e = q.Pop(Context::Background())) out.push_back(std::move(*e));
  return out;
}

// Checks the order rules of a streamed scan that ran to its end and returns
// the "cluster" records by id.
std::map<std::string, DiscoveredCluster> CheckStreamOrder(const std::vector<DiscoveryEvent>& events,
                                                          const std::vector<std::string>& phases, int64_t total) {
  // Expects the phases in order, then a mix of counters, clusters and updates, then "complete".
  // With two phases, 34 regions and no clusters that is 2 + 34 + 1 = 37 events.
  std::map<std::string, DiscoveredCluster> clusters;
  EXPECT_GE(events.size(), phases.size() + 1);
  // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
  // this return protects the indexing and back() below.
  if (events.size() < phases.size() + 1) return clusters;
  for (size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(events[i].type, "progress");
    EXPECT_EQ(events[i].progress ? events[i].progress->status : "", phases[i]) << i;
  }
  EXPECT_EQ(events.back().type, "complete");
  // Holds the regionsScanned values seen. Being distinct, total in number, with 1 as smallest and
  // total as largest, they must be exactly 1 to total. The order in which they arrive is not
  // checked.
  std::set<int64_t> scanned;
  std::set<std::string> updated;
  int64_t found = 0;
  // Starts behind the phases and stops before the last event, which was checked above.
  for (size_t i = phases.size(); i + 1 < events.size(); ++i) {
    const auto& e = events[i];
    if (e.type == "progress") {
      if (!e.progress) {
        ADD_FAILURE() << "progress event without progress";
        continue;
      }
      // An empty status is what sets a counter event apart from a phase event of the same type.
      EXPECT_TRUE(e.progress->status.empty());
      EXPECT_EQ(e.progress->totalRegions, total);
      EXPECT_TRUE(scanned.insert(e.progress->regionsScanned).second) << "counter repeated";
    } else if (e.type == "cluster") {
      ++found;
      // A cluster is announced before its access test has a result, so both flags must still be
      // false here.
      EXPECT_FALSE(e.cluster->hasAccess);
      EXPECT_FALSE(e.cluster->accessChecked);
      EXPECT_TRUE(clusters.emplace(e.cluster->id, *e.cluster).second) << e.cluster->id;
    } else if (e.type == "status_update") {
      // The map holds only clusters from earlier events, so finding the id proves the order as
      // well as the existence.
      EXPECT_TRUE(clusters.count(e.cluster->id)) << "status_update before its cluster: " << e.cluster->id;
      EXPECT_TRUE(updated.insert(e.cluster->id).second);
      EXPECT_TRUE(e.cluster->accessChecked);
      // An update carries the id and the result, not a second copy of the record; a reader has to
      // merge it into the cluster it already holds.
      EXPECT_TRUE(e.cluster->name.empty() && e.cluster->region.empty() && e.cluster->endpoint.empty());
    } else {
      ADD_FAILURE() << "unexpected " << e.type << " " << e.error;
    }
  }
  EXPECT_EQ(static_cast<int64_t>(scanned.size()), total);
  if (!scanned.empty()) {
    EXPECT_EQ(*scanned.begin(), 1);
    EXPECT_EQ(*scanned.rbegin(), total);
  }
  // Each updated id is known and appears once, so equal sizes mean that no cluster was left
  // without its update.
  EXPECT_EQ(updated.size(), clusters.size()) << "one status_update per cluster";
  return clusters;
}

TEST_F(EksDiscoveryTest, ByProfileOverTheDefaultRegionsBlockingAndStreamed) {
  // 101 clusters make two pages of moto's 100.
  Create({Clusters("us-east-1", "east", 101), Clusters("eu-west-1", "west", 2), Clusters("mx-central-1", "mx", 1)});
  AWSProvider provider(Options());

  // An empty region list selects the default regions. The expected total is 101 + 2 + 1 = 104.
  auto blocking = provider.DiscoverClusters(Context::Background(), "dev", {});
  ASSERT_TRUE(blocking) << blocking.error().message();
  ASSERT_EQ(blocking->size(), 104u) << moto.Log();
  std::map<std::string, std::vector<std::string>> by_region;
  for (const auto& c : *blocking) {
    by_region[c.region].push_back(c.name);
    EXPECT_EQ(c.id, fmt::format("arn:aws:eks:{}:{}:cluster/{}", c.region, moto.account(), c.name));
    EXPECT_EQ(c.accountId, moto.account());
    EXPECT_EQ(c.endpoint, fake.url());
    EXPECT_EQ(c.status, "ACTIVE");
    EXPECT_FALSE(c.version.empty());
    // The blocking form reports access directly in the record and leaves accessChecked false. The
    // profile is empty here too, whereas the streamed records carry "dev".
    EXPECT_TRUE(c.hasAccess) << c.name << ": " << c.accessError;
    EXPECT_FALSE(c.accessChecked);
    EXPECT_TRUE(c.profile.empty());
    // Checks that tags belong to their own cluster: for "east-007" the dash is at 4, which gives
    // "east", the prefix stored as team.
    EXPECT_EQ(c.tags.at("team"), c.name.substr(0, c.name.find('-')));
  }
  // Must come before the lookups below, because operator[] would add a missing region and change
  // the size.
  ASSERT_EQ(by_region.size(), 3u);
  EXPECT_EQ(by_region["us-east-1"].size(), 101u);
  // The region spans two pages, so this also shows that the second page is appended after the
  // first.
  EXPECT_TRUE(std::is_sorted(by_region["us-east-1"].begin(), by_region["us-east-1"].end()))
      << "a region's clusters in listing order";
  // Blocking records of a region are contiguous.
  std::vector<std::string> region_runs;
  for (const auto& c : *blocking) {
    // Adds an entry only when the region changes. If one region's records were split by another's,
    // it would be listed twice and the count would exceed 3.
    if (region_runs.empty() || region_runs.back() != c.region) region_runs.push_back(c.region);
  }
  EXPECT_EQ(region_runs.size(), 3u);

  // Far smaller than the 2 + 34 + 104 + 104 + 1 = 245 events expected, so the scan has to wait for
  // the reader again and again.
  DiscoveryEventQueue queue(8);
  std::thread scan([&] { provider.DiscoverClustersStreaming(Context::Background(), "dev", {}, queue); });
  auto events = Drain(queue);
  // Drain ends only once the scan closes the queue. Joining before draining would hang, with the
  // scan waiting for room that nobody makes.
  scan.join();
  auto clusters = CheckStreamOrder(events, {"Preparing profile dev...", "Scanning regions..."}, 34);
  EXPECT_EQ(events[0].progress->totalRegions, 34);
  EXPECT_EQ(clusters.size(), 104u);
  for (const auto& [id, c] : clusters) EXPECT_EQ(c.profile, "dev");
  for (const auto& e : events) {
    if (e.type == "status_update") {
      EXPECT_TRUE(e.cluster->hasAccess) << e.cluster->accessError;
    }
  }
  // One region alone: totalRegions 1.
  DiscoveryEventQueue one(4);
  std::thread scan_one([&] { provider.DiscoverClustersStreaming(Context::Background(), "dev", {"eu-west-1"}, one); });
  auto single = Drain(one);
  scan_one.join();
  EXPECT_EQ(CheckStreamOrder(single, {"Preparing profile dev...", "Scanning regions..."}, 1).size(), 2u);
  // The plug-in ran with the profile and the cluster's own arguments.
  EXPECT_NE(home.Read("plugin-runs").find("dev eks get-token --cluster-name west-001 --region eu-west-1"),
            std::string::npos);
}

// A profile that cannot be configured is not an error in either form: the blocking call succeeds
// with an empty list, and the stream still counts through its regions.
TEST_F(EksDiscoveryTest, ProfileWhoseConfigurationFailsScansNothingAndCompletes) {
  AWSProvider provider(Options());
  auto blocking = provider.DiscoverClusters(Context::Background(), "nosuch", {});
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(blocking->empty());

  // Room for all 37 events, so the scan can run on this thread and be drained afterwards.
  DiscoveryEventQueue queue(64);
  provider.DiscoverClustersStreaming(Context::Background(), "nosuch", {}, queue);
  EXPECT_TRUE(queue.closed());
  auto events = Drain(queue);
  ASSERT_EQ(events.size(), 37u);
  CheckStreamOrder(events, {"Preparing profile nosuch...", "Scanning regions..."}, 34);
  // Indexes 2 to 35 are the 34 counter events, between the two phases and "complete". Each still
  // names its region although nothing was scanned there.
  for (size_t i = 2; i < 36; ++i) {
    EXPECT_EQ(events[i].progress->clustersFound, 0);
    EXPECT_FALSE(events[i].progress->region.empty());
  }
}

// One bad entry refuses the whole request, even next to a valid region. The blocking form returns
// the error; the stream sends it as its only event, with no phase before it and no "complete"
// after it.
TEST_F(EksDiscoveryTest, BadRegionsAreRefusedBeforeAnyCall) {
  AWSProvider provider(Options());
  auto blocking = provider.DiscoverClusters(Context::Background(), "dev", {"us-east-1", "x.evil.com/"});
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().message(), "invalid region: \"x.evil.com/\"");
  DiscoveryEventQueue queue(4);
  provider.DiscoverClustersWithSSOStreaming(Context::Background(), kStartURL, {}, {"12345"}, queue);
  auto events = Drain(queue);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "error");
  EXPECT_EQ(events[0].error, "invalid account id \"12345\"");
}

TEST_F(EksDiscoveryTest, AReaderThatStopsLeavesNoTaskBlocked) {
  Create({Clusters("us-east-1", "east", 30)});
  AWSProvider provider(Options());
  auto ctx = Context::WithCancel(Context::Background());
  // With room for one event, the scan is soon waiting to push. About 97 events are due (2 + 34 +
  // 30 + 30 + 1) and only five are read, so only the cancel can let it finish.
  DiscoveryEventQueue queue(1);
  std::atomic<bool> returned{false};
  std::thread scan([&] {
    provider.DiscoverClustersStreaming(ctx, "dev", {}, queue);
    returned = true;
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.Pop(Context::Background()));
  ctx.Cancel();  // the reader stops here
  scan.join();   // would hang on a blocked task
  EXPECT_TRUE(returned);
  // The queue is closed after a cancelled scan too, so a reader still waiting on it would be
  // released.
  EXPECT_TRUE(queue.closed());
}

// The portal's accounts: 111 (roles Developer, ReadOnlyAccess, Admin), 222
// (its role listing fails), 333 (roles Developer, Ops); the role
// credentials are moto's key, so each account reaches the same moto clusters.
class EksSsoDiscoveryTest : public EksDiscoveryTest {
 protected:
  void SetUp() override {
    EksDiscoveryTest::SetUp();
    // A skip or failed ASSERT in the base SetUp returns only from that function, so it must be
    // checked here before using moto.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(sso.Start());
    // These variables point the SSO and EKS calls at the local servers; the endpoint_url set by
    // the base fixture applies to the "dev" profile only.
    setenv("AWS_ENDPOINT_URL_SSO", sso.endpoint().c_str(), 1);
    setenv("AWS_ENDPOINT_URL_EKS", moto.endpoint().c_str(), 1);
    // Two entries per page against three accounts forces a second page of the account listing.
    // Doubled braces are fmt's escape for a literal brace.
    ASSERT_TRUE(sso.SetState(fmt::format(
        R"({{"page_size": 2, "accounts": [{{"accountId": "111111111111", "accountName": "a"}},
             {{"accountId": "222222222222", "accountName": "b"}}, {{"accountId": "333333333333", "accountName": "c"}}],
             "roles": {{"111111111111": ["Developer", "ReadOnlyAccess", "Admin"], "222222222222": ["Admin"],
                        "333333333333": ["Developer", "Ops"]}},
             "fail_roles": ["222222222222"],
             "role_credentials": {{"accessKeyId": "{}", "secretAccessKey": "{}", "sessionToken": "",
                                   "expiration": 1893456000000}}}})",
        moto.access_key_id(), moto.secret_access_key())));
    // Stands in for a finished sign-in: a token valid for an hour, stored under the normalized URL
    // so that the provider finds it.
    shared->ssoCredentials[normalizeStartURL(kStartURL)] = {"fake-access-token", "eu-west-1",
                                                            Time::NowUTC().Add(std::chrono::hours(1))};
    Create({Clusters("us-east-1", "east", 2), Clusters("eu-west-1", "west", 1)});
  }
  FakeSSO sso;
};

TEST_F(EksSsoDiscoveryTest, PreferredRolesAvailableRolesAndAnAccountFilter) {
  AWSProvider provider(Options());
  // ap-south-1 has no clusters but still counts as a region to scan.
  const std::vector<std::string> regions = {"us-east-1", "eu-west-1", "ap-south-1"};
  auto blocking = provider.DiscoverClustersWithSSO(Context::Background(), kStartURL, regions, {});
  ASSERT_TRUE(blocking) << blocking.error().message();
  std::map<std::string, int> per_account;
  for (const auto& c : *blocking) {
    ++per_account[c.accountId];
    // Both accounts reach the same moto clusters, so the id has to use the portal's account id.
    // With moto's own, the two accounts' records would collide.
    EXPECT_EQ(c.id, fmt::format("arn:aws:eks:{}:{}:cluster/{}", c.region, c.accountId, c.name));
    // The blocking SSO form gives no access result: both flags are false and the error is empty,
    // which must not be read as a refusal.
    EXPECT_FALSE(c.hasAccess || c.accessChecked);
    EXPECT_TRUE(c.accessError.empty() && c.ssoStartUrl.empty() && c.availableRoles.empty());
  }
  // Each account yields 2 + 1 + 0 = 3 clusters. The account whose role listing fails is left out
  // without failing the call.
  EXPECT_EQ(per_account, (std::map<std::string, int>{{"111111111111", 3}, {"333333333333", 3}}));

  DiscoveryEventQueue queue(4);
  std::thread scan([&] {
    provider.DiscoverClustersWithSSOStreaming(Context::Background(), kStartURL, regions, {}, queue);
  });
  // Draining runs beside the scan because the queue holds only 4 events.
  auto events = Drain(queue);
  scan.join();
  auto clusters =
      CheckStreamOrder(events, {"Fetching accounts...", "Preparing 3 account(s)...", "Scanning regions..."}, 6);
  ASSERT_EQ(clusters.size(), 6u);
  // The preparing phase announces all 3 accounts, but the total is 2 accounts times 3 regions = 6:
  // the failing account drops out before the regions are counted.
  for (const auto& [id, c] : clusters) {
    EXPECT_EQ(c.ssoStartUrl, kStartURL);
    EXPECT_TRUE(c.profile.empty());
    if (c.accountId == "111111111111") {
      // All roles are listed in the portal's order, not just the one used for the scan.
      EXPECT_EQ(c.availableRoles, (std::vector<std::string>{"Developer", "ReadOnlyAccess", "Admin"}));
    } else {
      EXPECT_EQ(c.availableRoles, (std::vector<std::string>{"Developer", "Ops"}));
    }
  }
  for (const auto& e : events) {
    if (e.type == "status_update") {
      EXPECT_TRUE(e.cluster->hasAccess) << e.cluster->accessError;
    }
  }
  // The tests ran with each account's preferred role's profile.
  std::string runs = home.Read("plugin-runs");
  // ReadOnlyAccess is used for the first account although Developer is listed before it; the other
  // account has no such role and gets Developer.
  EXPECT_NE(runs.find("halcyra-sso-111111111111-ReadOnlyAccess eks get-token"), std::string::npos) << runs;
  EXPECT_NE(runs.find("halcyra-sso-333333333333-Developer eks get-token"), std::string::npos) << runs;
  // The plug-in is given a profile name, so that profile has to exist in the config file in the
  // home directory.
  EXPECT_NE(home.Read(".aws/config").find("[profile halcyra-sso-111111111111-ReadOnlyAccess]"), std::string::npos);

  // A filter keeps only its accounts; one that matches none still completes.
  DiscoveryEventQueue filtered(64);
  provider.DiscoverClustersWithSSOStreaming(Context::Background(), kStartURL, regions, {"333333333333"}, filtered);
  auto only = Drain(filtered);
  auto kept = CheckStreamOrder(only, {"Fetching accounts...", "Preparing 1 account(s)...", "Scanning regions..."}, 3);
  EXPECT_EQ(kept.size(), 3u);
  DiscoveryEventQueue none(64);
  provider.DiscoverClustersWithSSOStreaming(Context::Background(), kStartURL, regions, {"999999999999"}, none);
  auto nothing = Drain(none);
  // Three phases and "complete", with no counters because there is nothing to scan. The size is
  // asserted before the fixed indexes are used.
  ASSERT_EQ(nothing.size(), 4u);
  EXPECT_EQ(nothing[1].progress->status, "Preparing 0 account(s)...");
  EXPECT_EQ(nothing[2].progress->totalRegions, 0);
  EXPECT_EQ(nothing[3].type, "complete");
}

// Unlike one account's failing role listing, a failed account listing ends the whole scan, in both
// forms.
TEST_F(EksSsoDiscoveryTest, AFailingAccountListingGivesOneErrorAndNoComplete) {
  ASSERT_TRUE(sso.SetState(R"({"fail_accounts": true})"));
  AWSProvider provider(Options());
  auto blocking = provider.DiscoverClustersWithSSO(Context::Background(), kStartURL, {"us-east-1"}, {});
  ASSERT_FALSE(blocking);
  EXPECT_NE(blocking.error().message().find("failed to list SSO accounts"), std::string::npos);
  DiscoveryEventQueue queue(8);
  provider.DiscoverClustersWithSSOStreaming(Context::Background(), kStartURL, {"us-east-1"}, {}, queue);
  auto events = Drain(queue);
  // The phase was already sent when the listing failed, so the error is the second and last event.
  // A reader must take "error" as an end of the stream as well as "complete".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].progress->status, "Fetching accounts...");
  EXPECT_EQ(events[1].type, "error");
  // Only the start is compared, so the text after the status code is free to vary.
  EXPECT_TRUE(events[1].error.starts_with(
      "failed to list SSO accounts: operation error SSO: ListAccounts, https response error StatusCode: 500"))
      << events[1].error;
}

}  // namespace
}  // namespace halcyra::cloud
