// Port-forward against the fake API server: 100 MB each way with the bytes
// checked at both ends, concurrent connections, a local reader that falls
// behind, the local side ending, the server's error channel, a missing pod,
// and Stop while bytes flow; then the
// port-forward manager of the cluster access object: reuse, joining a start,
// the pod's deletion, a missing pod, and stop.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "kube/streams/portforward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_apiserver.h"
#include "cluster_client_util.h"
#include "kube/io_threads.h"
#include "support/eventually.h"
#include "support/loopback_socket.h"
#include "support/pattern_stream.h"

namespace halcyra::k8s {
namespace {

using fake::AuthMode;
using fake::FakeApiServer;
using fake::FakeOptions;
using kube::session_test::IoThreads;
using kube::session_test::PutPod;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using halcyra::testing::ConnectLoopback;
using halcyra::testing::Eventually;
using halcyra::testing::ListenLoopback;
using halcyra::testing::ExchangePatterns;
using halcyra::testing::ExpectExchanged;
using halcyra::testing::PatternTarget;
using halcyra::testing::ReceiveAll;
using halcyra::testing::SendPattern;
using Target = halcyra::testing::LoopbackTarget;

// Checks port forwarding at two levels against the fake API server. PortForwardTest uses
// kube::PortForwarder directly: Serve starts the server and builds the transport, Route ties a pod
// port to a loopback target that plays the pod's process, and Forward opens the local listener, so
// bytes run from a test socket through forwarder and server to the target and back. Serve has to
// come first, because Forward passes on the transport it made. Failures of single connections
// arrive in errors, guarded by errors_mu. ManagerTest goes through the cluster access object,
// which adds ids, reuse and cleanup when the pod goes.
struct PortForwardTest : ::testing::Test {
  IoThreads io;
  FakeApiServer server;
  std::shared_ptr<kube::ClusterTransport> transport;
  std::mutex errors_mu;
  std::condition_variable errors_cv;
  std::vector<std::string> errors;

  // A failed ASSERT leaves only this helper, not the test, and transport then stays null.
  void Serve(FakeOptions opts) {
    bool token = opts.auth == AuthMode::kToken;
    auto url = server.Start(std::move(opts));
    ASSERT_TRUE(url) << url.error().message();
    PutPod(server, "web-0");
    kube::RestConfig config;
    config.host = server.url();
    config.ca_data = server.ca_pem();
    if (token) config.bearer_token = server.token();
    auto t = kube::ClusterTransport::New(config);
    ASSERT_TRUE(t) << t.error().message();
    transport = *t;
  }
  void Route(int pod_port, const Target& target) {
    server.SetPortForwardTarget("default", "web-0", pod_port, fmt::format("127.0.0.1:{}", target.port()));
  }
  // Returns null after recording a failure, so callers check the pointer before using it. No local
  // port is requested; tests read the one in use from local_port().
  std::unique_ptr<kube::PortForwarder> Forward(int pod_port, std::string pod = "web-0") {
    auto fwd = kube::PortForwarder::Start(io.io(), transport, {.namespace_ = "default", .pod = pod, .remote_port = pod_port},
                                    {.on_error = [this](const Error& e) {
                                      std::lock_guard lock(errors_mu);
                                      errors.push_back(e.message());
                                      errors_cv.notify_all();
                                    }});
    EXPECT_TRUE(fwd) << fwd.error().message();
    return fwd ? std::move(*fwd) : nullptr;
  }
  // Returns a copy taken under the lock, after at most 20 seconds even if fewer than n errors
  // came, so the caller has to check the size.
  std::vector<std::string> WaitErrors(size_t n) {
    std::unique_lock lock(errors_mu);
    errors_cv.wait_for(lock, 20s, [&] { return errors.size() >= n; });
    return errors;
  }
  static bool WaitIdle(const kube::PortForwarder& fwd) {
    // Relays may end some time after a socket closes. The wait is bounded at 2000 rounds of 5 ms,
    // about 10 seconds, and the last read decides the result.
    for (int i = 0; i < 2000 && fwd.connections() > 0; ++i) std::this_thread::sleep_for(5ms);
    return fwd.connections() == 0;
  }
};

FakeOptions Tls() {
  FakeOptions opts;
  opts.tls = true;
  opts.auth = AuthMode::kToken;
  return opts;
}

TEST_F(PortForwardTest, CarriesAHundredMegabytesEachWayIntact) {
  Serve(Tls());
  constexpr size_t kBytes = 100u << 20;
  // The two sides send different patterns, number 2 here and 1 at the client, so bytes handed back
  // to their own sender would not pass for the other side's.
  PatternTarget target(2, kBytes);
  server.SetPortForwardTarget("default", "web-0", 8080, fmt::format("127.0.0.1:{}", target.port()));
  auto fwd = Forward(8080);
  ASSERT_TRUE(fwd);

  int fd = ConnectLoopback(fwd->local_port());
  ASSERT_GE(fd, 0);
  auto client = ExchangePatterns(fd, 1, kBytes);
  ::close(fd);

  auto pod = target.First();
  ExpectExchanged(client, pod, kBytes);
  EXPECT_TRUE(WaitIdle(*fwd));
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

TEST_F(PortForwardTest, ConcurrentConnectionsEachGetTheirOwnStream) {
  Serve(FakeOptions{});
  Target echo([](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  Route(80, echo);
  auto fwd = Forward(80);
  ASSERT_TRUE(fwd);
  constexpr int kConnections = 8;
  constexpr size_t kBytes = 1u << 20;
  std::vector<int> fds;
  // All eight are connected before any byte is sent, so the streams really overlap.
  for (int i = 0; i < kConnections; ++i) {
    fds.push_back(ConnectLoopback(fwd->local_port()));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<std::thread> clients;
  std::vector<std::string> sent(kConnections);
  std::vector<std::pair<std::string, size_t>> received(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      // Sending and receiving run side by side because the target echoes as it reads: if nobody
      // took the echo, the buffers in both directions could fill and the whole chain would stall.
      // Each client writes only its own element of sent and received, so no lock is needed before
      // the joins.
      std::thread s([&] { sent[i] = SendPattern(fds[i], 100 + i, kBytes); });
      received[i] = ReceiveAll(fds[i], kBytes);
      s.join();
    });
  }
  for (auto& c : clients) c.join();
  // Checked while the sockets are still open: eight relays, and eight connections at the target,
  // so no two clients share a stream.
  EXPECT_EQ(fwd->connections(), static_cast<size_t>(kConnections));
  EXPECT_EQ(echo.accepted(), kConnections);
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(received[i].second, kBytes);
    EXPECT_EQ(received[i].first, sent[i]) << "connection " << i;
    ::close(fds[i]);
  }
  EXPECT_TRUE(WaitIdle(*fwd));
}

// The pod sends everything while the local reader, whose receive window is
// tiny, reads nothing yet: the local socket holds a few hundred kilobytes,
// the path behind the forwarder megabytes, so the forwarder's writes to the
// local socket find its buffer full and must wait and go on where they
// stopped. Then every byte arrives once, in order.
TEST_F(PortForwardTest, ALocalReaderThatFallsBehindGetsEveryByteInOrder) {
  Serve(FakeOptions{});
  constexpr size_t kBytes = 6u << 20;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> pod_sent;
  Target pod([&](int fd) {
    std::string hash = SendPattern(fd, 7, kBytes);
    {
      std::lock_guard lock(mu);
      pod_sent = hash;
    }
    cv.notify_all();
    // Keeps the pod's side open until the forward ends it, so the transfer is not mixed up with a
    // hang-up from the pod.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  Route(80, pod);
  auto fwd = Forward(80);
  ASSERT_TRUE(fwd);

  // Built by hand because ConnectLoopback returns a socket that is already connected, too late to
  // limit its window.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int window = 4096;  // before connect, so the window never grows past it
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(fwd->local_port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    std::unique_lock lock(mu);
    // Nothing is read until the pod has handed over all 6 MiB (6291456 bytes); this wait is what
    // builds up the backlog.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return pod_sent.has_value(); })) << "the pod could not send it all";
  }
  auto [received, count] = ReceiveAll(fd, kBytes);
  ::close(fd);
  EXPECT_EQ(count, kBytes);
  EXPECT_EQ(received, *pod_sent);
  EXPECT_TRUE(WaitIdle(*fwd));
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

TEST_F(PortForwardTest, LocalEndClosesThePodConnectionAndPodEndClosesTheLocalOne) {
  Serve(FakeOptions{});
  std::promise<std::string> heard;
  Target target([&](int fd) {
    std::string all;
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    heard.set_value(all);  // EOF: the forward ended the pod's connection
  });
  Route(5000, target);
  auto fwd = Forward(5000);
  ASSERT_TRUE(fwd);
  int fd = ConnectLoopback(fwd->local_port());
  ASSERT_EQ(::send(fd, "hello", 5, 0), 5);
  ::shutdown(fd, SHUT_WR);
  auto future = heard.get_future();
  // The client has closed only its sending half. The target sees EOF if the forwarder passes that
  // on, and the client can still read, which lets the check below see its own side being closed.
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(future.get(), "hello");
  char c;
  EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "the local connection stays open";
  ::close(fd);

  // The pod answers and hangs up: the answer arrives whole, then EOF.
  Target greeter([](int fd) {
    std::string hello(200000, 'g');
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  });
  Route(5001, greeter);
  auto fwd2 = Forward(5001);
  ASSERT_TRUE(fwd2);
  int fd2 = ConnectLoopback(fwd2->local_port());
  // With no limit to reach, reading stops only when the connection ends, so returning at all
  // proves the EOF and the count proves that nothing was cut off.
  auto [hash, count] = ReceiveAll(fd2, SIZE_MAX);
  EXPECT_EQ(count, 200000u);
  ::close(fd2);
  EXPECT_TRUE(WaitIdle(*fwd2));
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

TEST_F(PortForwardTest, ServerErrorsSurfaceAndCloseTheLocalConnection) {
  Serve(FakeOptions{});
  struct Case {
    std::string pod;
    int port;
    std::string starts;
    std::string contains;
  };
  const Case cases[] = {
      // Nothing listens on the pod's port: the error channel says so.
      {"web-0", 9999, "an error occurred forwarding ", "-> 9999: error forwarding port 9999 to pod "},
      // No such pod: the upgrade is refused.
      {"nope", 80, "error creating stream for port ", "-> 80: pods \"nope\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pod);
    {
      // Both cases share the fixture's list; a message left from the first would satisfy
      // WaitErrors in the second.
      std::lock_guard lock(errors_mu);
      errors.clear();
    }
    auto fwd = Forward(c.port, c.pod);
    // Starting succeeds in both cases, even for a pod that does not exist: the failure shows only
    // once a local connection needs a stream.
    ASSERT_TRUE(fwd);
    int fd = ConnectLoopback(fwd->local_port());
    ASSERT_GE(fd, 0);
    char ch;
    EXPECT_LE(::recv(fd, &ch, 1, 0), 0);
    ::close(fd);
    auto seen = WaitErrors(1);
    ASSERT_EQ(seen.size(), 1u);
    // With local port 40123, the first message starts with `an error occurred forwarding 40123`
    // and goes on with `-> 9999: error forwarding port 9999 to pod `.
    EXPECT_THAT(seen[0], StartsWith(c.starts + std::to_string(fwd->local_port())));
    EXPECT_THAT(seen[0], HasSubstr(c.contains));
    EXPECT_TRUE(WaitIdle(*fwd));
  }
}

TEST_F(PortForwardTest, StopEndsRelaysAndTheListener) {
  Serve(Tls());
  std::atomic<bool> target_done{false};
  Target endless([&](int fd) {
    // Sends until the forward's end resets the connection (a blocked send
    // fails at once).
    std::vector<char> buf(64 << 10, 'x');
    while (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
    }
    target_done = true;
  });
  Route(7000, endless);
  auto fwd = Forward(7000);
  ASSERT_TRUE(fwd);
  int port = fwd->local_port();
  int fd = ConnectLoopback(port);
  // Receiving 1 MiB first makes sure that Stop meets a relay in full flow.
  auto [hash, count] = ReceiveAll(fd, 1u << 20);
  ASSERT_EQ(count, 1u << 20);
  fwd->Stop();
  // The local connection ends (after what was in flight) ...
  std::vector<char> buf(1 << 16);
  while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
  }
  ::close(fd);
  EXPECT_TRUE(WaitIdle(*fwd));
  // ... the pod's connection ends with the WebSocket ...
  for (int i = 0; i < 2000 && !target_done; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(target_done);
  // ... and nobody listens any more.
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  fwd->Stop();  // idempotent
  EXPECT_THAT(errors, ::testing::IsEmpty());
}

TEST_F(PortForwardTest, AnIoContextGoneWithARelayQueuedFreesTheForwarder) {
  // The forwarder is stopped after its I/O threads, so the end of its open
  // relay is queued and then dropped with the io_context: the forwarder and
  // that relay must not keep each other alive.
  Serve(Tls());
  Target endless([](int fd) {
    std::vector<char> buf(64 << 10, 'x');
    while (::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  Route(7000, endless);
  // A forwarder or relay that stayed alive would keep its hold on the transport, so this count,
  // compared at the end, exposes the leak.
  const long before = transport.use_count();
  // An io_context of the test's own, hiding the fixture's io, because it has to be stopped and
  // destroyed midway. The work guard keeps run() from returning while nothing is queued.
  auto io = std::make_unique<boost::asio::io_context>();
  auto guard = boost::asio::make_work_guard(*io);
  std::thread runner([&] { io->run(); });
  auto fwd = kube::PortForwarder::Start(*io, transport, {.namespace_ = "default", .pod = "web-0", .remote_port = 7000});
  size_t count = 0;
  int fd = -1;
  // No ASSERT until the runner is joined: leaving the test early would destroy a joinable
  // std::thread, which ends the process.
  if (fwd) {
    fd = ConnectLoopback((*fwd)->local_port());
    count = ReceiveAll(fd, 1u << 16).second;
  }
  // Once the context is stopped and the runner joined, no handler runs any more, so what Stop
  // queues below stays queued.
  io->stop();
  runner.join();
  ASSERT_TRUE(fwd) << fwd.error().message();
  EXPECT_EQ(count, 1u << 16);
  (*fwd)->Stop();
  // The forwarder goes first, then the guard, which refers to the context, and the context last.
  // Destroying it discards the queued handlers unrun, together with whatever they hold.
  fwd->reset();
  guard.reset();
  io.reset();
  ::close(fd);
  EXPECT_EQ(transport.use_count(), before) << "the forwarder outlived its io_context";
}

TEST_F(PortForwardTest, DeletingThePodEndsItsStreams) {
  Serve(FakeOptions{});
  Target target([](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) (void)::send(fd, &c, 1, MSG_NOSIGNAL);
  });
  Route(8080, target);
  auto fwd = Forward(8080);
  ASSERT_TRUE(fwd);
  int fd = ConnectLoopback(fwd->local_port());
  ASSERT_GE(fd, 0);
  char c = 'x';
  // One byte there and back proves that the stream is up; otherwise the deletion could overtake
  // its setup and test a refused upgrade instead.
  ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::recv(fd, &c, 1, MSG_WAITALL), 1);
  auto type = server.store().Find("", "v1", "pods");
  ASSERT_TRUE(server.store().Delete(*type, "default", "web-0", {}));
  // The stream ends as a kubelet ends it; the local connection follows.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Exactly 0 is asked for, an orderly end: a reset gives -1, and so does the 10-second receive
  // limit when the stream hangs.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(WaitIdle(*fwd));
}

TEST_F(PortForwardTest, StartRefusesBadPortsAndTakenOnes) {
  Serve(FakeOptions{});
  int taken = 0;
  int fd = ListenLoopback(&taken);
  // Unlike a missing pod, a taken port or bad input is reported by Start itself.
  auto busy = kube::PortForwarder::Start(io.io(), transport,
                                   {.namespace_ = "default", .pod = "web-0", .remote_port = 80, .local_port = taken});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken));
  ::close(fd);
  auto bad = kube::PortForwarder::Start(io.io(), transport, {.namespace_ = "default", .pod = "web-0", .remote_port = 0});
  ASSERT_FALSE(bad);
  auto slash = kube::PortForwarder::Start(io.io(), transport, {.namespace_ = "default", .pod = "a/b", .remote_port = 80});
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(), "invalid resource name \"a/b\": [may not contain '/']");
}

// ----- the manager, through the cluster access object

struct ManagerTest : ::testing::Test {
  // Keeps the missing-pod test short, since a create that never becomes ready uses up this whole
  // wait.
  static ClusterClient::Timeouts ShortReadiness() {
    ClusterClient::Timeouts t;
    t.port_forward_ready = 1500ms;
    return t;
  }
  ManagerTest() : c(FakeOptions{}, "fake", ShortReadiness()) { PutPod(c.server, "web-0"); }
  void Route(const Target& target) {
    c.server.SetPortForwardTarget("default", "web-0", 8080, fmt::format("127.0.0.1:{}", target.port()));
  }
  // Echoes what it reads until the peer ends.
  static void Echo(int fd) {
    std::vector<char> buf(256 << 10);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      // send may take less than asked: of 1000 bytes it may accept 600, and the next round then
      // sends the 400 from offset 600.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(fd, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
  testutil::FakeCluster c;
};

TEST_F(ManagerTest, CarriesAHundredMegabytesAndReusesTheForward) {
  Target target(Echo);
  Route(target);
  auto fwd = c.access->CreatePortForward(c.context, "default", "web-0", 8080);
  ASSERT_TRUE(fwd) << fwd.error().message();
  // The id is made of context, namespace, pod and remote port, joined by dashes, so the same four
  // values find the same forward.
  EXPECT_EQ(fwd->id, "fake-default-web-0-8080");
  EXPECT_TRUE(fwd->active);
  EXPECT_GT(fwd->local_port, 0);
  EXPECT_EQ(fwd->remote_port, 8080);

  constexpr size_t kBytes = 100u << 20;
  int fd = ConnectLoopback(fwd->local_port);
  ASSERT_GE(fd, 0);
  std::string sent;
  std::thread sender([&] { sent = SendPattern(fd, 7, kBytes); });
  auto [received, count] = ReceiveAll(fd, kBytes);
  sender.join();
  EXPECT_EQ(count, kBytes);
  EXPECT_EQ(received, sent);

  // A second local connection gets a WebSocket (and a pod connection) of its own.
  int streams_before = target.accepted();
  int second = ConnectLoopback(fwd->local_port);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::send(second, "ping", 4, MSG_NOSIGNAL), 4);
  char echoed[4];
  // Waiting for the echo, and for all four bytes of it, makes sure that the target has accepted
  // the connection before its count is read.
  ASSERT_EQ(::recv(second, echoed, 4, MSG_WAITALL), 4);
  EXPECT_EQ(target.accepted(), streams_before + 1);

  auto again = c.access->CreatePortForward(c.context, "default", "web-0", 8080);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->local_port, fwd->local_port);
  EXPECT_EQ(again->created_at, fwd->created_at);
  auto found = c.access->GetPortForward(fwd->id);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->active);

  // Stop ends every relay and the listener; stopping again, or an unknown id, is no error.
  ASSERT_TRUE(c.access->StopPortForward(fwd->id));
  EXPECT_EQ(::recv(fd, echoed, 1, 0) <= 0, true);
  EXPECT_EQ(::recv(second, echoed, 1, 0) <= 0, true);
  ::close(fd);
  ::close(second);
  EXPECT_TRUE(Eventually([&] { return ConnectLoopback(fwd->local_port) == -1; }, 10s));
  EXPECT_FALSE(c.access->GetPortForward(fwd->id));
  EXPECT_TRUE(c.access->StopPortForward(fwd->id));
  EXPECT_TRUE(c.access->StopPortForward("no-such-forward"));
}

TEST_F(ManagerTest, CreatesForAStartingIdJoinIt) {
  Target target(Echo);
  Route(target);
  // Each slot starts as a failure, so a caller that stored nothing would be noticed, and each
  // thread writes only its own slot.
  std::vector<Result<PortForward>> results(4, Fail("not run"));
  std::vector<std::thread> callers;
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = c.access->CreatePortForward(c.context, "default", "web-0", 8080); });
  }
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    // One port for all four means one listener: the callers shared a single start instead of each
    // opening their own.
    EXPECT_EQ(r->local_port, results[0]->local_port);
  }
}

TEST_F(ManagerTest, TheForwardEndsWithItsPod) {
  Target target(Echo);
  Route(target);
  auto fwd = c.access->CreatePortForward(c.context, "default", "web-0", 8080);
  ASSERT_TRUE(fwd) << fwd.error().message();
  auto client = c.access->GetClientForCluster(c.context);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Pods("default").Delete(Context::Background(), "web-0"));
  EXPECT_TRUE(Eventually([&] { return !c.access->GetPortForward(fwd->id).has_value(); }, 10s));
  EXPECT_TRUE(Eventually([&] { return ConnectLoopback(fwd->local_port) == -1; }, 10s));

  PutPod(c.server, "web-0");
  auto next = c.access->CreatePortForward(c.context, "default", "web-0", 8080);
  ASSERT_TRUE(next) << next.error().message();
  // The id is the same as before, so a new port shows that this is a new forward and not the ended
  // one.
  EXPECT_NE(next->local_port, fwd->local_port);
  EXPECT_TRUE(next->active);
}

TEST_F(ManagerTest, AMissingPodFailsAfterTheReadinessWait) {
  auto start = std::chrono::steady_clock::now();
  auto fwd = c.access->CreatePortForward(c.context, "default", "nope", 8080);
  ASSERT_FALSE(fwd);
  EXPECT_EQ(fwd.error().message(), "port forward failed to start");
  // The lower bound shows that the create sat out its readiness limit instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_FALSE(c.access->GetPortForward("fake-default-nope-8080"));

  auto unknown = c.access->CreatePortForward("other", "default", "web-0", 8080);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "port forward failed to start");
}

}  // namespace
}  // namespace halcyra::k8s
