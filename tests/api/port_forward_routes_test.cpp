// Port-forward routes against the fake API server: body and parameter
// failures, the pod a service forward picks (scores, ties, phases) and the
// port in it, the reply, reuse, and stop with catch-all ids. Creates and
// stops go to a recording stand-in, except in the end-to-end cases, which
// forward real bytes through the cluster access object (100 MB each way,
// checked, through a service's forward to the pod it picked).
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/handler.h"
#include "api_fixtures.h"
#include "k8s/cluster_client_util.h"
#include "support/loopback_socket.h"
#include "support/pattern_stream.h"

namespace halcyra::api {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::Json;
using testing::Reply;
using testing::Serve;

// Reads through the real access object; records creates and stops.
class RecordingForwards : public k8s::Interface {
 public:
  // Shares ownership of the real access object, so the reads passed on below stay valid for as
  // long as this recorder exists.
  explicit RecordingForwards(std::shared_ptr<k8s::ClusterClient> real) : real_(std::move(real)) {}
  Result<k8s::ClusterStatus> GetClusterStatus(const Context& ctx, const std::string& c) override {
    return real_->GetClusterStatus(ctx, c);
  }
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override { return real_->ListClusters(); }
  // Passed on to the real object, so the routes look up pods and services in the fake API server,
  // and an unknown cluster gives the real error.
  Result<kube::TypedClient> GetClientForCluster(const std::string& c) override { return real_->GetClientForCluster(c); }

  // Opens no socket. It notes the call and answers with a fixed local port and time, so that a
  // test can compare the reply as a whole text.
  Result<k8s::PortForward> CreatePortForward(const std::string& cluster, const std::string& ns, const std::string& pod,
                                             int port) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("create {} {}/{}:{}", cluster, ns, pod, port));
    // The time is given as seconds, nanoseconds and offset in seconds. 5000 ns becomes .000005 and
    // 3600 becomes +01:00, which makes 2025-12-16T05:40:00.000005+01:00 in the reply.
    return k8s::PortForward{.id = fmt::format("{}-{}-{}-{}", cluster, ns, pod, port),
                            .cluster = cluster,
                            .namespace_ = ns,
                            .pod_name = pod,
                            .local_port = 40000,
                            .remote_port = port,
                            .active = true,
                            .created_at = Time::FromUnix(1765860000, 5000, 3600)};
  }
  // Succeeds whatever the id, so the stop test sees exactly what the route took from the path.
  Status StopPortForward(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("stop " + id);
    return {};
  }

  // Guards the writes to calls. The tests read calls without it, after a request has been
  // answered.
  std::mutex mu;
  std::vector<std::string> calls;

 private:
  std::shared_ptr<k8s::ClusterClient> real_;
};

// A pod with two containers. The port named http is in the second one, so finding it means looking
// past the first container. The arguments are pasted into the JSON unescaped and must be plain
// names.
json::object Pod(const std::string& name, const std::string& app, const std::string& phase, bool ready,
                 bool deleting = false) {
  json::object pod = json::parse(R"({"apiVersion":"v1","kind":"Pod",
      "metadata":{"name":")" + name + R"(","namespace":"default","labels":{"app":")" + app + R"("}},
      "spec":{"containers":[{"name":"side","image":"x","ports":[{"name":"metrics","containerPort":9100}]},
                            {"name":"main","image":"x","ports":[{"name":"http","containerPort":9090}]}]},
      "status":{"phase":")" + phase + R"(","conditions":[{"type":"Ready","status":")" +
                                 (ready ? "True" : "False") + R"("}]}})")
                         .as_object();
  // In Kubernetes an object with a deletion timestamp stays around while it has a finalizer, so
  // the two are set together to make a pod that is going away but still listed.
  if (deleting) {
    pod["metadata"].as_object()["deletionTimestamp"] = "2026-01-01T00:00:00Z";
    pod["metadata"].as_object()["finalizers"] = json::array{"test/hold"};
  }
  return pod;
}

// The four ports cover the ways a target port can be given: 80 leads to a number, 81 to a name, 82
// has none and 83 names a port that the pods do not have.
json::object Service(const std::string& name, const std::string& selector_app) {
  json::object svc = json::parse(R"({"apiVersion":"v1","kind":"Service",
      "metadata":{"name":")" + name + R"(","namespace":"default"},
      "spec":{"ports":[{"name":"a","port":80,"targetPort":8080},{"name":"b","port":81,"targetPort":"http"},
                       {"name":"c","port":82},{"name":"d","port":83,"targetPort":"nope"}]}})")
                         .as_object();
  // An empty argument leaves the selector out altogether, which is the case of the service "bare".
  if (!selector_app.empty()) svc["spec"].as_object()["selector"] = json::object{{"app", selector_app}};
  return svc;
}

// Fixture with a fixed set of pods and services in the fake API server. The handler reads them
// through the recorder, so choosing a pod is real while creating and stopping are noted in calls.
class PortForwardRoutes : public ::testing::Test {
 protected:
  PortForwardRoutes() {
    auto& store = c.server.store();
    // For "web" there is a ready pod b, a ready pod a that is being deleted, and c, which is not
    // ready. For "tie", web-2 is stored ahead of web-1, so picking web-1 does not follow from the
    // order of insertion.
    for (const auto& obj : {Pod("b", "web", "Running", true), Pod("a", "web", "Running", true, true),
                            Pod("c", "web", "Running", false), Pod("web-2", "tie", "Running", true),
                            Pod("web-1", "tie", "Running", true), Pod("p", "pending", "Pending", false),
                            Pod("q", "slow", "Running", false), Service("web", "web"), Service("tie", "tie"),
                            Service("pending", "pending"), Service("slow", "slow"), Service("none", "none"),
                            Service("bare", "")}) {
      // gtest allows no ASSERT_ macros in a constructor, so a failed write is reported here and
      // the setup goes on.
      EXPECT_TRUE(store.Put(obj));
    }
    handler = Handler::FromParts({.k8s = forwards});
    handler->RegisterRoutes(engine.Group("/api/v1"));
  }
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(engine, method, "/api/v1" + target, body);
  }

  k8s::testutil::FakeCluster c;
  // Initialized from c.access, so c has to stay declared above it: members are built in the order
  // of their declaration.
  std::shared_ptr<RecordingForwards> forwards = std::make_shared<RecordingForwards>(c.access);
  std::shared_ptr<Handler> handler;
  http::Engine engine;
};

TEST_F(PortForwardRoutes, ServiceForwardsPickThePodAndThePort) {
  struct Case {
    std::string service;
    int port;
    int status;
    std::string want;  // the create call, or the error
  };
  // The statuses tell the failures apart. A port that cannot be resolved or a missing selector is
  // 400, a selector that matches no pod is 404, and pods that exist but are not running or not
  // ready give 503. "slow" shows that a running pod which is not ready is refused rather than used
  // as a last resort.
  for (const auto& k : std::vector<Case>{
           {"web", 80, 200, "create fake default/b:8080"},  // b 110 beats a 100 and c 10
           {"web", 81, 200, "create fake default/b:9090"},  // named port, second container
           {"web", 82, 200, "create fake default/b:82"},    // no target port: the service port
           {"web", 83, 400, "named port nope not found in pod containers"},
           {"web", 99, 400, "port 99 not found on service"},
           {"tie", 80, 200, "create fake default/web-1:8080"},
           {"pending", 80, 503, "no running pods found for service (found 1 total pods, none in Running phase)"},
           {"slow", 80, 503, "no ready pods found for service (found 1 running pods, none ready)"},
           {"none", 80, 404, "no pods found matching service selector app=none"},
           {"bare", 80, 400, "service has no selector"},
       }) {
    SCOPED_TRACE(k.service + ":" + std::to_string(k.port));
    // Taken before the request so that a refused one can be shown to have created nothing.
    size_t before = forwards->calls.size();
    // The "_" in the path stands for a namespace; the recorded calls show that it becomes
    // "default".
    Reply r = Call("POST", "/cluster/services/_/" + k.service + "/portforward?cluster=fake",
                   fmt::format(R"({{"port":{}}})", k.port));
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 200) {
      ASSERT_EQ(forwards->calls.size(), before + 1);
      EXPECT_EQ(forwards->calls.back(), k.want);
    } else {
      EXPECT_EQ(Json(r.body).at("error"), k.want.c_str());
      EXPECT_EQ(forwards->calls.size(), before);
    }
  }
  // The same two failures that stop the lookup itself: a service that does not exist is 404, a
  // cluster that is not configured is 500.
  Reply missing = Call("POST", "/cluster/services/default/gone/portforward?cluster=fake", R"({"port":80})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(std::string(Json(missing.body).at("error").as_string()), StartsWith("service not found: "));
  Reply unknown = Call("POST", "/cluster/services/default/web/portforward?cluster=other", R"({"port":80})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(Json(unknown.body).at("error"),
            "failed to get cluster client: context other not found in any kubeconfig");
}

TEST_F(PortForwardRoutes, BodiesAndTheReply) {
  struct Case {
    std::string target;
    std::string body;
    std::string error;
  };
  const std::string remote =
      "invalid request body: Key: 'PortForwardRequest.RemotePort' Error:Field validation for 'RemotePort' failed on "
      "the 'required' tag";
  // A port of 0 gets the same answer as a missing one, because the required check treats zero as
  // not given. The first case has a valid body, so its error can come only from the missing
  // parameter.
  for (const auto& k : std::vector<Case>{
           {"/cluster/pods/_/b/portforward", R"({"remotePort":80})", "cluster parameter is required"},
           {"/cluster/pods/_/b/portforward?cluster=fake", "{}", remote},
           {"/cluster/pods/_/b/portforward?cluster=fake", R"({"remotePort":0})", remote},
           {"/cluster/pods/_/b/portforward?cluster=fake", "", "invalid request body: EOF"},
           {"/cluster/services/_/web/portforward?cluster=fake", R"({"port":0})",
            "invalid request body: Key: 'ServicePortForwardRequest.Port' Error:Field validation for 'Port' failed "
            "on the 'required' tag"},
       }) {
    SCOPED_TRACE(k.target + " " + k.body);
    Reply r = Call("POST", k.target, k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json(r.body).at("error"), k.error.c_str());
  }
  // None of the refused requests got as far as creating a forward.
  EXPECT_THAT(forwards->calls, ::testing::IsEmpty());

  Reply r = Call("POST", "/cluster/pods/_/b/portforward?cluster=fake", R"({"remotePort":8080})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Five keys in alphabetical order. The cluster, namespace and pod of the forward are not
  // separate fields; they show in the id.
  EXPECT_EQ(r.body, R"({"active":true,"createdAt":"2025-12-16T05:40:00.000005+01:00","id":"fake-default-b-8080",)"
                    R"("localPort":40000,"remotePort":8080})");

  // The id is the rest of the path, passed on unchanged. Colons and slashes survive, and an empty
  // id is handed to the stop call as well.
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"/cluster/portforward/fake-default-b-8080", "fake-default-b-8080"},
           {"/cluster/portforward/vcluster:h:ns:n/x", "vcluster:h:ns:n/x"},
           {"/cluster/portforward/", ""},
       }) {
    SCOPED_TRACE(path);
    Reply stop = Call("DELETE", path);
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(stop.body, R"({"success":true})");
    EXPECT_EQ(forwards->calls.back(), "stop " + id);
  }
}

// Runs a forward with the real access object: service route, local port, pod, echo server and
// back. Then it asks for the same forward again and stops it while a connection is open.
TEST(PortForwardRoutesEndToEnd, ForwardsThroughTheAccessObjectAndStops) {
  k8s::testutil::FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Pod("b", "web", "Running", true)));
  ASSERT_TRUE(c.server.store().Put(Service("web", "web")));
  int echo_port = 0;
  int listener = halcyra::testing::ListenLoopback(&echo_port);
  // Serves one connection at a time and sends back what it reads until the peer closes. The thread
  // ends when accept fails, which the shutdown at the end of the test brings about.
  std::thread echo([listener] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) (void)::send(fd, buf, static_cast<size_t>(n), 0);
      ::close(fd);
    }
  });
  // Port 8080 of pod b leads to the echo server. The request below asks for service port 80, whose
  // target port is 8080.
  c.server.SetPortForwardTarget("default", "b", 8080, fmt::format("127.0.0.1:{}", echo_port));
  auto handler = Handler::FromParts({.k8s = c.access});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));

  Reply r = Serve(engine, "POST", "/api/v1/cluster/services/default/web/portforward?cluster=fake", R"({"port":80})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = Json(r.body);
  EXPECT_EQ(reply.at("id"), "fake-default-b-8080");
  EXPECT_EQ(reply.at("active"), true);
  // The creation time comes from the real object here, so only its form can be checked.
  EXPECT_THAT(std::string(reply.at("createdAt").as_string()), MatchesRegex(".*T.*(Z|[+-][0-9]{2}:[0-9]{2})"));
  int local = static_cast<int>(reply.at("localPort").as_int64());

  int fd = halcyra::testing::ConnectLoopback(local);
  ASSERT_GE(fd, 0);
  // With MSG_NOSIGNAL a broken relay makes send fail with an error instead of ending the test
  // process with SIGPIPE.
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  char back[5];
  // TCP may deliver the five bytes in pieces; MSG_WAITALL waits until they are together.
  ASSERT_EQ(::recv(fd, back, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(back, 5), "hello");

  // The first request came through the service, this one names the pod directly. Both mean port
  // 8080 of pod b, so the existing forward is returned with the same local port.
  Reply again = Serve(engine, "POST", "/api/v1/cluster/pods/_/b/portforward?cluster=fake", R"({"remotePort":8080})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json(again.body).at("localPort"), local);

  // The client connection is still open, so the stop has to end a live relay and not just the
  // listening port. The recv below waits for that.
  Reply stop = Serve(engine, "DELETE", "/api/v1/cluster/portforward/fake-default-b-8080");
  EXPECT_EQ(stop.status, 200);
  EXPECT_LE(::recv(fd, back, 1, 0), 0);  // the relay ended
  ::close(fd);
  EXPECT_FALSE(c.access->GetPortForward("fake-default-b-8080"));

  ::shutdown(listener, SHUT_RDWR);
  // The shutdown makes the waiting accept return, so the join can finish. The listener is closed
  // after the join, so its descriptor number cannot be reused while the thread still holds it.
  echo.join();
  ::close(listener);
}

// Moves a large amount of data in both directions through a service's forward and checks that the
// bytes reach the ready pod and not the other one.
TEST(PortForwardRoutesEndToEnd, AServiceForwardCarriesAHundredMegabytesEachWayToThePickedPod) {
  k8s::testutil::FakeCluster c;
  ASSERT_TRUE(c.server.store().Put(Pod("b", "web", "Running", true)));
  ASSERT_TRUE(c.server.store().Put(Pod("c", "web", "Running", false)));
  ASSERT_TRUE(c.server.store().Put(Service("web", "web")));
  // 100 * 1048576 = 104857600 bytes for each direction.
  constexpr size_t kBytes = 100u << 20;
  halcyra::testing::PatternTarget picked(2, kBytes);
  // Has nothing to do with a connection but counts the ones it gets. Pod c leads here, so a wrong
  // choice would show up as an accepted connection.
  halcyra::testing::LoopbackTarget passed_over([](int) {});
  c.server.SetPortForwardTarget("default", "b", 8080, fmt::format("127.0.0.1:{}", picked.port()));
  c.server.SetPortForwardTarget("default", "c", 8080, fmt::format("127.0.0.1:{}", passed_over.port()));
  auto handler = Handler::FromParts({.k8s = c.access});
  http::Engine engine;
  handler->RegisterRoutes(engine.Group("/api/v1"));

  Reply r = Serve(engine, "POST", "/api/v1/cluster/services/_/web/portforward?cluster=fake", R"({"port":80})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r.body).at("id"), "fake-default-b-8080");
  int fd = halcyra::testing::ConnectLoopback(static_cast<int>(Json(r.body).at("localPort").as_int64()));
  ASSERT_GE(fd, 0);
  // The client end is given 1 where the pod end was given 2, and both get the same byte count.
  auto client = halcyra::testing::ExchangePatterns(fd, 1, kBytes);
  ::close(fd);

  // What the picked pod's end saw on its first connection, to be compared with the client's view
  // of the same exchange.
  auto pod = picked.First();
  halcyra::testing::ExpectExchanged(client, pod, kBytes);
  EXPECT_EQ(passed_over.accepted(), 0);
  EXPECT_EQ(Serve(engine, "DELETE", "/api/v1/cluster/portforward/fake-default-b-8080").status, 200);
  // After the stop the access object no longer knows the id, so the forward is gone and not just
  // marked inactive.
  EXPECT_FALSE(c.access->GetPortForward("fake-default-b-8080"));
}

}  // namespace
}  // namespace halcyra::api
