// The curl transport on the wire: credentials of every kind, TLS trust and
// its failure texts, Go-shaped network errors, cancellation, streaming with
// back-pressure and connection pools. Servers are MiniHttpServer instances on
// 127.0.0.1.
// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "kube/transport/transport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/mini_http_server.h"

namespace halcyra::kube {
namespace {

using halcyra::testing::CertSpec;
using halcyra::testing::MiniHttpServer;
using halcyra::testing::MiniRequest;
using halcyra::testing::MiniResponse;
using halcyra::testing::TestCert;
using halcyra::testing::TestPki;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An engine per test keeps pools and connection counts apart.
struct TransportTest : ::testing::Test {
  // Transports receive this as a raw pointer. As a fixture member it outlives the locals of the
  // test body, transports and streams among them.
  std::unique_ptr<CurlEngine> engine = CurlEngine::New();

  // Without `creds` the credentials come from `config`; tests that renew tokens pass a provider
  // instead. The pool name decides which transports on this engine may share connections. A failed
  // construction is reported with its text and gives null.
  std::shared_ptr<ClusterTransport> Make(RestConfig config, std::string pool = "default",
                                         std::shared_ptr<CredentialProvider> creds = nullptr) {
    TransportOptions opts;
    opts.pool = std::move(pool);
    opts.engine = engine.get();
    opts.credentials = std::move(creds);
    auto t = ClusterTransport::New(config, std::move(opts));
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
    return t ? *t : nullptr;
  }

  static RestConfig Config(const std::string& host) {
    RestConfig c;
    c.host = host;
    return c;
  }
};

// Answers 200 with the same fixed body whatever the request holds. The body is captured by value,
// so the handler stays valid after the argument is gone.
MiniHttpServer::Handler Echo(std::string body = "{}") {
  return [body](const MiniRequest&, MiniResponse& r) { r.Reply(200, body); };
}

// Gives a loopback port where a connection is refused: the socket is bound so that the kernel
// picks a number, but it never listens and is closed before the return.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0, which asks bind for any free port; getsockname then writes the
  // chosen one back into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A file that lives as long as the object. The process id keeps parallel test runs apart, and the
// object's address keeps apart the files alive at one time in a process.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& content) {
    path = std::filesystem::temp_directory_path() /
           ("k8srest-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    Write(content);
  }
  // The temporary stream truncates the file and closes at the end of the statement, so the new
  // content is on disk before the next request reads it.
  void Write(const std::string& content) const { std::ofstream(path) << content; }
  ~TempFile() { std::filesystem::remove(path); }
};

TEST_F(TransportTest, SendsEachCredentialKindOnTheWire) {
  MiniHttpServer server(Echo());
  // The newline is there on purpose: it must not end up in the header.
  TempFile token_file("file-token\n");
  struct Case {
    std::string name;
    std::function<void(RestConfig&)> set;
    std::string authorization;
  };
  // Each `set` changes a fresh config. The basic auth value is the base64 form of "admin:s3cret".
  // When both a token and a token file are set, the file wins. An empty `authorization` means that
  // no such header was sent.
  std::vector<Case> cases = {
      {"bearer token", [](RestConfig& c) { c.bearer_token = "abc123"; }, "Bearer abc123"},
      {"token file (trimmed)", [&](RestConfig& c) { c.bearer_token_file = token_file.path; }, "Bearer file-token"},
      {"token file wins over token", [&](RestConfig& c) { c.bearer_token = "t"; c.bearer_token_file = token_file.path; },
       "Bearer file-token"},
      {"basic auth", [](RestConfig& c) { c.username = "admin"; c.password = "s3cret"; }, "Basic YWRtaW46czNjcmV0"},
      {"nothing", [](RestConfig&) {}, ""},
  };
  for (const auto& c : cases) {
    RestConfig config = Config(server.url());
    c.set(config);
    auto transport = Make(config);
    auto resp = transport->Do(Context::Background(), HttpRequest{.url = "/api"});
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    // Requests go out one after another, so the last one recorded belongs to this case.
    EXPECT_EQ(server.requests().back().Header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(server.requests().back().Header("User-Agent"), "halcyra") << c.name;
  }
}

TEST_F(TransportTest, TokenFileIsReadAgainForEachRequest) {
  MiniHttpServer server(Echo());
  TempFile token_file("one");
  RestConfig config = Config(server.url());
  config.bearer_token_file = token_file.path;
  auto transport = Make(config);
  ASSERT_TRUE(transport->Do(Context::Background(), HttpRequest{.url = "/api"}));
  // The same transport is used before and after this write, so the new token can only come from
  // reading the file again.
  token_file.Write("two");
  ASSERT_TRUE(transport->Do(Context::Background(), HttpRequest{.url = "/api"}));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer one");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer two");
}

// The token file is read while the transport is being built, so a missing one shows up before any
// request; nothing has to listen on port 1.
TEST_F(TransportTest, MissingTokenFileFailsConstruction) {
  RestConfig config = Config("https://127.0.0.1:1");
  config.bearer_token_file = "/nonexistent/token";
  auto t = ClusterTransport::New(config);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(),
            "failed to read token file \"/nonexistent/token\": open /nonexistent/token: no such file or directory");
}

TEST_F(TransportTest, RejectsBadTlsMaterialAtConstruction) {
  TestCert ca = TestPki::MakeCa();
  // A second authority supplies a key that parses well but belongs to another certificate, which
  // the last case needs.
  TestCert other = TestPki::MakeCa("other");
  // The first three cases fail while parsing, each on a different input. The last has a valid
  // certificate and a valid key and fails only when the two are compared. New reports them all, so
  // no connection is made.
  struct Case {
    std::function<void(RestConfig&)> set;
    std::string error;
  } cases[] = {
      {[](RestConfig& c) { c.ca_data = "not pem"; }, "unable to load root certificates: unable to parse bytes as PEM block"},
      {[&](RestConfig& c) { c.cert_data = "junk"; c.key_data = ca.key_pem; }, "tls: failed to find any PEM data in certificate input"},
      {[&](RestConfig& c) { c.cert_data = ca.cert_pem; c.key_data = "junk"; }, "tls: failed to find any PEM data in key input"},
      {[&](RestConfig& c) { c.cert_data = ca.cert_pem; c.key_data = other.key_pem; }, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    RestConfig config = Config("https://127.0.0.1:1");
    c.set(config);
    auto t = ClusterTransport::New(config);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.error);
  }
}

// Members are initialized in the order they are declared, so `ca` has to stay above `server_cert`,
// which is issued from it.
struct TlsFixture : TransportTest {
  TestCert ca = TestPki::MakeCa();
  TestCert server_cert = TestPki::LoopbackServer(ca);
};

TEST_F(TlsFixture, TrustsTheConfiguredAuthorityAndSendsTheClientCertificate) {
  // The handler below answers with the common name the server saw in the client certificate. The
  // body "alice" thus proves that the certificate was sent, and the success proves that the
  // server's own was accepted.
  TestCert client = TestPki::Issue(ca, CertSpec{.common_name = "alice", .client = true});
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) { r.Reply(200, req.client_cert_cn, "text/plain"); },
                        {.tls = true, .server_cert = server_cert, .client_ca_pem = ca.cert_pem});
  RestConfig config = Config(server.url());
  config.ca_data = ca.cert_pem;
  config.cert_data = client.cert_pem;
  config.key_data = client.key_pem;
  auto resp = Make(config)->Do(Context::Background(), HttpRequest{.url = "/version"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "alice");
}

TEST_F(TlsFixture, CertificateFailuresReadAsGo) {
  // Both offsets are negative, so the validity window closed before the test began. The name and
  // the authority are right, which leaves the dates as the only thing to refuse.
  TestCert expired = TestPki::Issue(ca, CertSpec{.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"},
                                                 .not_before = -7200, .not_after = -3600});
  // Signed by the trusted authority but issued for DNS names alone, while the URL holds an IP
  // address, so the check finds no address to compare with.
  TestCert wrong_name = TestPki::Issue(ca, CertSpec{.common_name = "kube", .dns_names = {"kube.example", "api.example"}});
  // The client trusts this authority while the server shows a certificate from `ca`, which makes a
  // sound certificate unknown.
  TestCert stranger_ca = TestPki::MakeCa("stranger");
  struct Case {
    std::string name;
    TestCert served;
    std::string trusted_ca;
    std::string expect;
  } cases[] = {
      {"unknown authority", server_cert, stranger_ca.cert_pem,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"expired", expired, ca.cert_pem,
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: current time "},
      {"host name", wrong_name, ca.cert_pem,
       "tls: failed to verify certificate: x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
  };
  for (const auto& c : cases) {
    MiniHttpServer server(Echo(), {.tls = true, .server_cert = c.served});
    RestConfig config = Config(server.url());
    config.ca_data = c.trusted_ca;
    auto resp = Make(config)->Do(Context::Background(), HttpRequest{.url = "/api"});
    ASSERT_FALSE(resp) << c.name;
    // Compares just the start, because the text for the expired certificate goes on with the
    // current time.
    EXPECT_THAT(resp.error().message(), StartsWith("Get \"" + server.url() + "/api\": " + c.expect)) << c.name;
  }
}

TEST_F(TlsFixture, ExpiredTextNamesTheExpiryTime) {
  TestCert expired = TestPki::Issue(ca, CertSpec{.common_name = "x", .ip_addresses = {"127.0.0.1"},
                                                 .not_before = -7200, .not_after = -3600});
  MiniHttpServer server(Echo(), {.tls = true, .server_cert = expired});
  RestConfig config = Config(server.url());
  config.ca_data = ca.cert_pem;
  auto resp = Make(config)->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_FALSE(resp);
  // MatchesRegex has to match the whole text, hence the leading ".*" for the method and URL.
  // "[0-9:]{8}" takes a time such as 12:34:56.
  EXPECT_THAT(resp.error().message(), ::testing::MatchesRegex(
      ".*x509: certificate has expired or is not yet valid: current time "
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z is after [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
}

TEST_F(TlsFixture, ServerNameOverridesTheCheckedNameButNotTheDestination) {
  TestCert named = TestPki::Issue(ca, CertSpec{.common_name = "kube", .dns_names = {"kube.internal"}});
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) { r.Reply(200, req.Header("Host"), "text/plain"); },
                        {.tls = true, .server_cert = named});
  RestConfig config = Config(server.url());
  config.ca_data = ca.cert_pem;
  config.tls_server_name = "kube.internal";
  auto resp = Make(config)->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "127.0.0.1:" + std::to_string(server.port()));

  // Same server, but a new transport is made from the changed config. The failure shows that the
  // override is really checked and does not switch verification off.
  config.tls_server_name = "other.internal";
  auto wrong = Make(config)->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("x509: certificate is valid for kube.internal, not other.internal"));
}

TEST_F(TlsFixture, InsecureSkipsVerification) {
  MiniHttpServer server(Echo("ok"), {.tls = true, .server_cert = server_cert});
  RestConfig config = Config(server.url());
  // No ca_data is set, so with verification on this certificate would be refused as signed by an
  // unknown authority.
  config.insecure_skip_tls_verify = true;
  auto resp = Make(config)->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
}

// The server is given a client authority, yet the handshake completes without a client
// certificate. The refusal therefore arrives as an ordinary 401 response, and Do succeeds instead
// of returning a TLS error.
TEST_F(TlsFixture, MissingClientCertificateIsTheServersAnswer) {
  MiniHttpServer server(
      [](const MiniRequest& req, MiniResponse& r) {
        if (req.client_cert_cn.empty()) {
          r.Reply(401, R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"Unauthorized","reason":"Unauthorized","code":401})");
        } else {
          r.Reply(200, "{}");
        }
      },
      {.tls = true, .server_cert = server_cert, .client_ca_pem = ca.cert_pem});
  RestConfig config = Config(server.url());
  config.ca_data = ca.cert_pem;
  auto resp = Make(config)->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
}

// A provider like an exec plug-in: hands out "token-N", renewed after 401.
class CountingProvider : public CredentialProvider {
 public:
  // Hands out the stored credentials and makes new ones only when there are none, so `runs` counts
  // renewals, not requests. It goes up before the name is built, which makes the first token
  // "token-1".
  Result<Credentials> Get(const Context&) override {
    std::lock_guard lock(mu);
    if (!current) {
      ++runs;
      current = Credentials{.token = "token-" + std::to_string(runs)};
    }
    return *current;
  }
  // Drops the stored credentials only if they are the ones refused. A late 401 for token-1 thus
  // leaves an already renewed token-2 in place. The counter goes up either way.
  void Invalidate(const Credentials& rejected) override {
    std::lock_guard lock(mu);
    ++invalidations;
    if (current && *current == rejected) current.reset();
  }
  // Guards `current` and both counters for callers on different threads.
  std::mutex mu;
  std::optional<Credentials> current;
  int runs = 0;
  int invalidations = 0;
};

// The transport gets token-1, is refused, calls Invalidate with it, asks Get again and sends the
// request once more with token-2. The handler refuses token-1 alone and echoes what it accepted.
TEST_F(TransportTest, ProviderRunsOnceMoreAfter401AndTheRequestIsRetried) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    if (req.Header("Authorization") == "Bearer token-1") {
      r.Reply(401, "Unauthorized", "text/plain");
    } else {
      r.Reply(200, req.Header("Authorization"), "text/plain");
    }
  });
  auto provider = std::make_shared<CountingProvider>();
  auto transport = Make(Config(server.url()), "default", provider);
  auto resp = transport->Do(Context::Background(), HttpRequest{.method = "POST", .url = "/api/v1/pods", .body = "{}"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "Bearer token-2");
  EXPECT_EQ(provider->runs, 2);
  auto reqs = server.requests();
  // Must hold before reqs[1] is read below; a fatal assertion keeps a missing retry from indexing
  // past the end.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, "{}");  // the body went again
}

// This handler refuses every token, so the count of attempts is decided by the transport: one
// request, one renewal, one retry. The second 401 then comes back as a normal response, not as an
// error.
TEST_F(TransportTest, ASecond401IsReturnedNotRetriedForever) {
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) { r.Reply(401, "Unauthorized", "text/plain"); });
  auto provider = std::make_shared<CountingProvider>();
  auto resp = Make(Config(server.url()), "default", provider)->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(provider->runs, 2);
  EXPECT_EQ(server.requests().size(), 2u);
}

// When the renewal gives nothing new, the refusal itself is the answer, body
// and all: also when the renewal outlived the request's deadline (a slow
// plug-in on a loaded machine), which once left the reader a 401 without
// its Status.
TEST_F(TransportTest, ARefusalKeepsItsBodyWhenNoOtherCredentialsCome) {
  const std::string status =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"Unauthorized","reason":"Unauthorized","code":401})";
  MiniHttpServer server([&](const MiniRequest&, MiniResponse& r) { r.Reply(401, status); });
  // Hands out "token-1"; once told of a 401 it either gives the same token
  // again (a plug-in whose token did not change) or waits for the context
  // to end (a plug-in that outlives the deadline).
  struct Renewal : CredentialProvider {
    // Chosen by the test before the first request: false repeats the same token, true waits the
    // deadline out.
    bool outlives = false;
    // Set by Invalidate, so the first Get answers at once in both variants and only the renewal
    // differs.
    bool told = false;
    Result<Credentials> Get(const Context& ctx) override {
      if (told && outlives) {
        // Blocks until the request's context ends, then passes on the context's own error. The
        // transport thus gets a failed renewal at a time when the deadline is already over.
        ctx.Wait();
        return Fail(*ctx.Err());
      }
      return Credentials{.token = "token-1"};
    }
    void Invalidate(const Credentials&) override { told = true; }
  };
  // In both rounds Do must succeed with the first 401 and its body. The failed renewal and the
  // passed deadline must not replace it, and a token equal to the refused one must not be sent
  // again.
  for (bool outlives : {false, true}) {
    SCOPED_TRACE(outlives ? "the renewal outlives the deadline" : "the same token again");
    auto provider = std::make_shared<Renewal>();
    provider->outlives = outlives;
    auto transport = Make(Config(server.url()), "default", provider);
    // Both rounds use one server, so the request count is taken as a difference.
    const size_t before = server.requests().size();
    // In the second round this is also how long Do takes, since the renewal waits for the
    // deadline.
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    auto resp = transport->Do(ctx, HttpRequest{.url = "/version"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 401);
    EXPECT_EQ(resp->body, status);
    EXPECT_EQ(server.requests().size() - before, 1u);
  }
}

TEST_F(TransportTest, ExecPluginRunsAgainAfter401) {
  // A real plug-in: a script that counts its runs and answers token-N.
  auto dir = std::filesystem::temp_directory_path() / ("k8srest-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "plugin.sh";
  // The count lives in a file because each run is a new process. On the first run cat fails and
  // gives 0, so n becomes 1 and the script prints token-1; the next run reads 1 and prints
  // token-2.
  std::ofstream(script) << "n=$(cat " << (dir / "runs").string() << " 2>/dev/null || echo 0)\n"
                        << "n=$((n+1)); echo $n > " << (dir / "runs").string() << "\n"
                        << "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                           "\"status\":{\"token\":\"token-%s\"}}' $n\n";
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // The cast to void lets the call be returned from a lambda that has no result.
    if (req.Header("Authorization") == "Bearer token-1") return (void)r.Reply(401, "Unauthorized", "text/plain");
    r.Reply(200, req.Header("Authorization"), "text/plain");
  });
  RestConfig config = Config(server.url());
  // The shell gets the script as an argument, so the file needs no execute permission.
  config.exec = ExecConfig{.command = "/bin/sh", .args = {script.string()}, .api_version = "client.authentication.k8s.io/v1"};
  auto transport = Make(config);
  auto resp = transport->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "Bearer token-2");
  auto again = transport->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "Bearer token-2");  // cached, no third run
  // The script's own counter is the proof: one run for the first request, one after its 401, none
  // for the second request.
  std::ifstream runs(dir / "runs");
  int n = 0;
  runs >> n;
  EXPECT_EQ(n, 2);
  std::filesystem::remove_all(dir);
}

// A provider that cannot give credentials stops the request before it is sent: its text follows
// the usual method and URL, and the server must have seen nothing.
TEST_F(TransportTest, ProviderFailureIsTheRequestError) {
  struct Failing : CredentialProvider {
    Result<Credentials> Get(const Context&) override {
      return Fail("getting credentials: exec: executable aws failed with exit code 255");
    }
    void Invalidate(const Credentials&) override {}
  };
  MiniHttpServer server(Echo());
  auto resp = Make(Config(server.url()), "default", std::make_shared<Failing>())
                  ->Do(Context::Background(), HttpRequest{.url = "/api"});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(),
            "Get \"" + server.url() + "/api\": getting credentials: exec: executable aws failed with exit code 255");
  EXPECT_TRUE(server.requests().empty());
}

// The URL part keeps the path and query, while the dial part names just the address and port.
TEST_F(TransportTest, ConnectionRefusedReadsAsGo) {
  int port = UnusedPort();
  auto resp = Make(Config("http://127.0.0.1:" + std::to_string(port)))
                  ->Do(Context::Background(), HttpRequest{.url = "/api?timeout=32s"});
  ASSERT_FALSE(resp);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(resp.error().message(),
            "Get \"http://" + addr + "/api?timeout=32s\": dial tcp " + addr + ": connect: connection refused");
}

TEST_F(TransportTest, ClosedAndResetConnectionsReadAsGo) {
  // Each path breaks the connection at a different point: /close before any byte of a response,
  // /reset likewise but by a reset, /cut in the middle of a body.
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    if (req.path == "/close") r.Close();
    if (req.path == "/reset") r.Reset();
    if (req.path == "/cut") {
      // Announces 100 bytes and sends 11, so the client knows that the body is incomplete.
      r.WriteRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":");
      r.Close();
    }
  });
  auto transport = Make(Config(server.url()));
  auto closed = transport->Do(Context::Background(), HttpRequest{.url = "/close"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "Get \"" + server.url() + "/close\": EOF");

  auto reset = transport->Do(Context::Background(), HttpRequest{.url = "/reset"});
  ASSERT_FALSE(reset);
  // Either text is accepted, because the client may see the reset or just the end of the
  // connection.
  EXPECT_THAT(reset.error().message(), ::testing::AnyOf(HasSubstr(": read: connection reset by peer"), HasSubstr(": EOF")));

  // Open returns once the headers are in, so it succeeds here. The failure belongs to ReadAll and
  // reads "unexpected EOF", without the URL, unlike the plain EOF above.
  auto cut = transport->Open(Context::Background(), HttpRequest{.url = "/cut"});
  ASSERT_TRUE(cut) << cut.error().message();
  auto body = (*cut)->ReadAll(Context::Background());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "unexpected EOF");
}

TEST_F(TransportTest, CancellationAbortsAWaitingRequest) {
  // Holds the request open without an answer until the client leaves; the 20 seconds keep a failed
  // cancellation from blocking the server for good.
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) { r.WaitClientGone(std::chrono::seconds(20)); r.Close(); });
  auto transport = Make(Config(server.url()));
  auto ctx = Context::WithCancel(Context::Background());
  // Cancels only after the server has recorded the request, so the cancellation hits a client that
  // waits for an answer and not one that is still connecting.
  std::thread canceller([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctx.Cancel();
  });
  auto resp = transport->Do(ctx, HttpRequest{.url = "/slow"});
  // Joined before the assertions, since a fatal one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + "/slow\": context canceled");
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCanceled));
}

TEST_F(TransportTest, DeadlineAbortsAStalledBody) {
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) {
    r.Begin(200);
    r.Chunk("{\"a\":");
    r.WaitClientGone(std::chrono::seconds(20));
  });
  auto transport = Make(Config(server.url()));
  // The deadline must fall after the headers arrived, and a loaded machine
  // may take longer than any fixed time to connect: a deadline that came
  // first is tried again with twice the time.
  Context ctx = Context::Background();
  // Starts as a failure so that the loop below is entered.
  Result<std::unique_ptr<ResponseStream>> stream = Fail("not opened");
  // Tries 100, 200, 400 ms and so on until the headers arrive in time. An error of another kind
  // ends the test, so a real failure is not retried.
  for (auto timeout = std::chrono::milliseconds(100); !stream; timeout *= 2) {
    ctx = Context::WithTimeout(Context::Background(), timeout);
    stream = transport->Open(ctx, HttpRequest{.url = "/stall"});
    if (!stream) {
      ASSERT_TRUE(stream.error().Is(ErrorKind::kDeadlineExceeded)) << stream.error().message();
    }
  }
  // ReadAll gets a context without a deadline, so the one that ends the read is the context given
  // to Open: it governs the stream for its whole life.
  auto body = (*stream)->ReadAll(Context::Background());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "context deadline exceeded");
  EXPECT_TRUE(body.error().Is(ErrorKind::kDeadlineExceeded));
}

// Here the stream is opened without a deadline and a single Read has one. Its 10 ms run out during
// the server's 150 ms pause, which fails that Read and nothing else: the next call still receives
// the whole body.
TEST_F(TransportTest, AReadWaitEndsWithItsOwnContextAndTheStreamGoesOn) {
  MiniHttpServer server([](const MiniRequest&, MiniResponse& r) {
    r.Begin(200, "text/plain");
    r.Sleep(std::chrono::milliseconds(150));
    r.Chunk("late");
    r.End();
  });
  // The transport is a temporary and is gone after this statement; the stream goes on without it.
  auto stream = Make(Config(server.url()))->Open(Context::Background(), HttpRequest{.url = "/"});
  ASSERT_TRUE(stream);
  auto short_wait = (*stream)->Read(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(10)));
  ASSERT_FALSE(short_wait);
  EXPECT_TRUE(short_wait.error().Is(ErrorKind::kDeadlineExceeded));
  auto rest = (*stream)->ReadAll(Context::Background());
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "late");
}

TEST_F(TransportTest, StreamsALargeBodyThroughASmallBufferIntact) {
  std::string payload;
  // Running numbers make the content depend on its position, so lost, repeated or swapped pieces
  // change the result; a single repeated letter would hide them.
  for (int i = 0; payload.size() < 6 * 1024 * 1024; ++i) payload += std::to_string(i) + ",";
  MiniHttpServer server([&](const MiniRequest&, MiniResponse& r) {
    r.Begin(200, "text/plain");
    // The last piece is shorter, as substr stops at the end of the payload.
    for (size_t off = 0; off < payload.size(); off += 100000) r.Chunk(std::string_view(payload).substr(off, 100000));
    r.End();
  });
  // The body is over 6 MiB and the buffer 32 KiB, so the transfer has to pause and resume many
  // times.
  auto stream = Make(Config(server.url()))->Open(Context::Background(), HttpRequest{.url = "/big", .max_buffered = 32 * 1024});
  ASSERT_TRUE(stream);
  std::string got;
  // Checked at the end against 98304 bytes: the 32 KiB asked for plus 64 KiB of room for data that
  // arrives in one go.
  size_t largest = 0;
  for (;;) {
    auto chunk = (*stream)->Read(Context::Background());
    ASSERT_TRUE(chunk) << chunk.error().message();
    // An empty chunk without an error marks the end of the body.
    if (chunk->empty()) break;
    largest = std::max(largest, chunk->size());
    got += *chunk;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a slow reader
  }
  EXPECT_EQ(got.size(), payload.size());
  // A plain comparison, so that a failure does not print two texts of 6 MiB each.
  EXPECT_TRUE(got == payload);
  // The engine paused instead of buffering without bound.
  EXPECT_LE(largest, 32u * 1024 + 64 * 1024);
}

// The first two transports have the same config and pool name, and their six requests run one at a
// time, so one connection is enough. The third differs in its pool name alone and must open its
// own, although an idle connection to the same server exists.
TEST_F(TransportTest, PoolsShareConnectionsWithinAndNotAcross) {
  MiniHttpServer server(Echo());
  RestConfig config = Config(server.url());
  auto shared_a = Make(config);
  auto shared_b = Make(config);
  auto interactive = Make(config, std::string(kInteractivePool));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shared_a->Do(Context::Background(), HttpRequest{.url = "/a"}));
    ASSERT_TRUE(shared_b->Do(Context::Background(), HttpRequest{.url = "/b"}));
  }
  EXPECT_EQ(server.connections(), 1);
  ASSERT_TRUE(interactive->Do(Context::Background(), HttpRequest{.url = "/i"}));
  EXPECT_EQ(server.connections(), 2);
  // The engine's own count must agree with what the server saw.
  EXPECT_EQ(engine->connections_opened(), 2u);
}

TEST_F(TransportTest, MethodsAndBodiesGoAsGiven) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) {
    // Echoes the parts joined by single spaces. With neither content type nor body, "GET /x?a=1"
    // is followed by two spaces, which is why some expected texts below end that way.
    r.Reply(200, req.method + " " + req.target + " " + req.Header("Content-Type") + " " + req.body, "text/plain");
  });
  auto transport = Make(Config(server.url()));
  struct Case {
    std::string method, body, expect;
  } cases[] = {
      {"GET", "", "GET /x?a=1  "},
      {"POST", "{\"a\":1}", "POST /x?a=1 application/json {\"a\":1}"},
      {"PUT", "{}", "PUT /x?a=1 application/json {}"},
      {"PATCH", "[]", "PATCH /x?a=1 application/json []"},
      {"DELETE", "", "DELETE /x?a=1  "},
      {"DELETE", "{\"gracePeriodSeconds\":0}", "DELETE /x?a=1 application/json {\"gracePeriodSeconds\":0}"},
  };
  for (const auto& c : cases) {
    HttpRequest req{.method = c.method, .url = "/x?a=1", .body = c.body};
    // The content type is set here by the caller. The rows without a body expect none, so the
    // transport must not add one by itself.
    if (!c.body.empty()) req.headers.Add("Content-Type", "application/json");
    auto resp = transport->Do(Context::Background(), req);
    ASSERT_TRUE(resp) << c.method;
    EXPECT_EQ(resp->body, c.expect);
  }
}

// The host has no scheme, so plain HTTP is used. Its path goes in front of the request's, and the
// slash at its end must not double the one that "/api/v1/pods" starts with.
TEST_F(TransportTest, HostPrefixAndDefaultScheme) {
  MiniHttpServer server([](const MiniRequest& req, MiniResponse& r) { r.Reply(200, req.target, "text/plain"); });
  RestConfig config = Config("127.0.0.1:" + std::to_string(server.port()) + "/k8s/clusters/c-1/");
  auto resp = Make(config)->Do(Context::Background(), HttpRequest{.url = "/api/v1/pods"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "/k8s/clusters/c-1/api/v1/pods");
}

TEST(ProxyFromEnvironmentTest, FollowsGoRules) {
  // An empty `expect` means a direct connection. A proxy without a scheme gets http, and socks5
  // becomes socks5h, with which curl leaves name lookup to the proxy. HTTP_PROXY does not apply to
  // https URLs, and loopback hosts go direct. In NO_PROXY, "example.com" covers the domain and its
  // subdomains, ".example.com" not the domain itself.
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string expect;
  } cases[] = {
      {{{"HTTPS_PROXY", "proxy:3128"}}, "https://api.example:6443", "http://proxy:3128"},
      {{{"https_proxy", "http://p:1"}}, "https://api.example", "http://p:1"},
      {{{"HTTPS_PROXY", "socks5://p:1080"}}, "https://api.example", "socks5h://p:1080"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://api.example", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://api.example", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:6443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost:6443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://api.example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://example.com", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3:6443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.1.2.3:6443", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "api.example:443"}}, "https://api.example", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "api.example:8443"}}, "https://api.example", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://api.example", ""},
  };
  for (const auto& c : cases) {
    // Stands in for getenv, with null for an unset variable, so the real environment has no
    // influence. The pointers lead into `c.env`, which outlives the call.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // On failure this prints the first variable of the case, so a row needs at least one.
    EXPECT_EQ(ProxyFromEnvironment(c.url, env), c.expect) << c.url << " " << c.env.begin()->first;
  }
}

TEST(GoMethodNameTest, CapitalizesLikeUrlError) {
  EXPECT_EQ(GoMethodName("GET"), "Get");
  EXPECT_EQ(GoMethodName("DELETE"), "Delete");
  EXPECT_EQ(GoMethodName("PATCH"), "Patch");
}

}  // namespace
}  // namespace halcyra::kube
