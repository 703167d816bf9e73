// The backend process driven as the desktop shell drives it: spawn, read the
// port line, HTTP over loopback, signals and a pipe on standard input.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/backend_fixture.h"

namespace halcyra::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Comparing parsed values makes the match structural, so key order and spacing in a reply do not
// matter. Malformed text throws, which gtest reports as a failure of the test.
boost::json::value Json(const std::string& s) { return boost::json::parse(s); }

TEST(Frame, PrintsOnlyThePortLineFirstAndAnswersHealth) {
  Backend backend;
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  EXPECT_EQ(backend.first_line(), "HALCYRA_PORT=" + std::to_string(backend.port()));
  // With a start position of 0, rfind can match only at index 0, so this is a starts-with test.
  // Text ahead of the port line would give npos.
  EXPECT_EQ(backend.process().Stdout().rfind("HALCYRA_PORT=", 0), 0u) << "nothing may come before the port line";

  auto reply = backend.Client().Get("/api/v1/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Json(reply.body), Json(R"({"status":"ok"})"));
  EXPECT_EQ(backend.Client().Get("/api/v1/nope").body, "404 page not found");
  EXPECT_EQ(backend.Client().Get("/api/v1/nope").status, 404);
  // A method not registered for a path is a 404 too, never a 405.
  EXPECT_EQ(backend.Client().Request("POST", "/api/v1/health").status, 404);
}

// No route exists for /api/v1/nope, so the status shows how far a request got: 403 means the
// session check stopped it, 404 means it passed the check and reached routing.
TEST(Frame, SessionSecretGuardsEveryRouteButHealth) {
  Backend backend(Backend::Options{.env = {{"HALCYRA_SESSION_SECRET", "s3cret"}}});
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  auto client = backend.Client();

  EXPECT_EQ(client.Get("/api/v1/health").status, 200);

  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    int status;
    std::string error;  // expected "error" key of a 403
  };
  // An empty header and an empty query value count as missing, not as a mismatch. The header is
  // decisive when both are given. The value "s3cre" has five of the six characters, so a
  // comparison over only the supplied length would wrongly accept it.
  const std::vector<Case> cases = {
      {"missing", "/api/v1/nope", {}, 403, "session_secret_missing"},
      {"empty header and query", "/api/v1/nope?session_secret=", {{"X-Session-Secret", ""}}, 403, "session_secret_missing"},
      {"wrong header", "/api/v1/nope", {{"X-Session-Secret", "wrong"}}, 403, "session_secret_mismatch"},
      {"wrong header wins over right query", "/api/v1/nope?session_secret=s3cret", {{"X-Session-Secret", "wrong"}}, 403,
       "session_secret_mismatch"},
      {"prefix of the secret", "/api/v1/nope", {{"X-Session-Secret", "s3cre"}}, 403, "session_secret_mismatch"},
      {"right header", "/api/v1/nope", {{"X-Session-Secret", "s3cret"}}, 404, ""},
      {"right query", "/api/v1/nope?session_secret=s3cret", {}, 404, ""},
      {"profiling route", "/debug/pprof/cmdline", {}, 403, "session_secret_missing"},
      {"profiling route with secret", "/debug/pprof/cmdline", {{"X-Session-Secret", "s3cret"}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = client.Get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      // A refusal carries its hint twice, in this header and in the JSON body. The body lookups
      // use at(), which throws on an absent key, so a dropped field fails the test too.
      EXPECT_EQ(reply.Header("X-Session-Refresh-Required"), "true");
      auto body = Json(reply.body).as_object();
      EXPECT_EQ(body.at("error"), c.error.c_str());
      EXPECT_EQ(body.at("retry_hint"), "refresh_session");
      EXPECT_EQ(body.at("message"), c.error == "session_secret_missing" ? "Session secret not provided"
                                                                       : "Session secret mismatch");
    }
  }

  // The secret never reaches the access log.
  ASSERT_TRUE(backend.process().WaitForOutput("/api/v1/nope?session_secret="));
  // The wait above comes first because output without any request line would pass this search
  // without proving anything.
  EXPECT_EQ(backend.process().Stdout().find("s3cret"), std::string::npos);
  // Neither request carries the secret, so both methods must be stopped by the session check,
  // whatever the route would have answered.
  for (std::string method : {"POST", "GET"}) {
    EXPECT_EQ(client.Request(method, "/debug/pprof/symbol").status, 403) << method;
  }
}

// The backend has a secret and no request here supplies it. A 204 is therefore possible only if
// the CORS step answers before the session check runs.
TEST(Frame, CorsRunsBeforeTheSecretCheck) {
  Backend backend(Backend::Options{.env = {{"HALCYRA_SESSION_SECRET", "s3cret"}}});
  ASSERT_TRUE(backend.Start());
  auto client = backend.Client();
  const std::string self = "http://127.0.0.1:" + std::to_string(backend.port());

  // An accepted preflight is answered before the session check.
  auto pre = client.Request("OPTIONS", "/api/v1/clusters",
                            {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"),
            "Origin,Content-Type,Cache-Control,Upgrade,Connection,Sec-Websocket-Key,Sec-Websocket-Version,"
            "Sec-Websocket-Extensions,Sec-Websocket-Protocol,X-Session-Secret");
  // The vector comparison is exact in count and order: a preflight reply varies on three request
  // headers, while the plain GET at the end of this test expects Origin alone.
  EXPECT_EQ(pre.Headers("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                            "Access-Control-Request-Headers"}));

  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> origins = {
      {"http://localhost:3000", true}, {"http://localhost:5173", true}, {"http://localhost:9999", true},
      {"null", true},                  {"file://", true},               {"app://halcyra", true},
      {"capacitor://x", true},         {"https://localhost:5173", false}, {"http://evil.example", false},
      {"http://localhost.evil.example", false}, {"http://localhost:80@evil.example", false},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE(c.origin);
    // Unlike the preflight above, this request has no Access-Control-Request-Method. OPTIONS with
    // an accepted Origin is enough for the 204.
    auto reply = client.Request("OPTIONS", "/api/v1/clusters", {{"Origin", c.origin}});
    EXPECT_EQ(reply.status, c.allowed ? 204 : 403);
    if (!c.allowed) {
      EXPECT_EQ(reply.body, "");
      EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "");
    }
    // A refused origin never reaches the session check; an accepted one does.
    auto get = client.Get("/api/v1/nope", {{"Origin", c.origin}});
    EXPECT_EQ(get.status, 403);
    // Both outcomes are 403, so the status cannot tell them apart. Only the session check sets
    // this header, and its absence shows that the CORS step refused first.
    EXPECT_EQ(get.Header("X-Session-Refresh-Required"), c.allowed ? "true" : "");
  }

  // Same origin: no CORS headers at all.
  auto same = client.Get("/api/v1/health", {{"Origin", self}});
  // Health needs no secret, so the remaining requests get through and their headers show the CORS
  // step alone.
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.Header("Access-Control-Allow-Origin"), "");
  auto other = client.Get("/api/v1/health", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(other.Header("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(other.Header("Vary"), "Origin");
}

TEST(Frame, ForeignHostHeaderIsRefusedOnLoopback) {
  Backend backend;
  ASSERT_TRUE(backend.Start());
  auto client = backend.Client();
  const std::string port = std::to_string(backend.port());
  struct Case {
    std::string host;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"localhost:" + port, 200},
                                         {"LOCALHOST", 200},
                                         {"127.0.0.1:" + port, 200},
                                         {"127.1.2.3", 200},
                                         {"[::1]:" + port, 200},
                                         {"evil.example:" + port, 403},
                                         {"192.168.1.10", 403},
                                         {"localhost.evil.example", 403},
                                         {"[::2]", 403}}) {
    SCOPED_TRACE(c.host);
    auto reply = client.Get("/api/v1/health", {{"Host", c.host}});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) { EXPECT_EQ(reply.body, ""); }
  }
  // Refused requests are still logged.
  EXPECT_TRUE(backend.process().WaitForOutput("| 403 |"));
}

TEST(Frame, HostCheckIsOffWhenBoundBeyondLoopback) {
  Backend backend(Backend::Options{.env = {{"PORT", "0.0.0.0:0"}}});
  ASSERT_TRUE(backend.Start());
  EXPECT_EQ(backend.Client().Get("/api/v1/health", {{"Host", "my-desktop.lan"}}).status, 200);
}

TEST(Frame, SignalsShutDownInOrderWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Backend backend;
    ASSERT_TRUE(backend.Start());
    EXPECT_EQ(backend.Client().Get("/api/v1/health").status, 200);
    backend.process().Signal(sig);
    // Sent straight after the first, this one may land while the shutdown is under way. The exit
    // status must still be 0 rather than a death by signal.
    backend.process().Signal(sig);  // a second signal changes nothing
    EXPECT_EQ(backend.process().Wait(), 0);
  }
}

// With a secret, the standard input pipe acts as a lifeline: its end stops the process with status
// 0. Without one, the end of input is ignored.
TEST(Frame, EndOfStdinStopsTheProcessOnlyWithASecret) {
  {
    Backend backend(Backend::Options{.env = {{"HALCYRA_SESSION_SECRET", "x"}}});
    ASSERT_TRUE(backend.Start());
    backend.process().CloseStdin();
    EXPECT_EQ(backend.process().Wait(), 0);
  }
  {
    Backend backend;
    ASSERT_TRUE(backend.Start());
    backend.process().CloseStdin();
    // An empty result means the process had not exited within 500 ms. The health request then
    // shows that it still serves, and SIGTERM ends it normally.
    EXPECT_FALSE(backend.process().Wait(std::chrono::milliseconds(500)).has_value());
    EXPECT_EQ(backend.Client().Get("/api/v1/health").status, 200);
    backend.process().Signal(SIGTERM);
    EXPECT_EQ(backend.process().Wait(), 0);
  }
}

// The end of input is there from the start, yet the port line must come out before the process
// stops. BackendProcess is used directly, so HOME and PORT are set by hand, and home is declared
// first so that the folder outlives the process.
TEST(Frame, SecretWithStdinAlreadyClosedPrintsThePortAndStops) {
  TempHome home;
  BackendProcess process(BackendProcess::Options{.program = HALCYRA_BINARY,
                                                 .env = {{"HOME", home.path()}, {"PORT", "0"}, {"HALCYRA_SESSION_SECRET", "x"}},
                                                 .pipe_stdin = false});
  ASSERT_TRUE(process.Start());
  auto line = process.FirstLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_GT(BackendProcess::ParsePortLine(*line), 0);
  EXPECT_EQ(process.Wait(), 0);
}

TEST(Frame, StartupFailuresEndWithTheirStatusAndNoPortLine) {
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> prepare;
    int status;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"store folder is a file",
       [](const std::string& home) { std::ofstream(home + "/.halcyra") << "x"; }, 2,
       "Failed to initialize database"},
      {"theme folder is a file",
       [](const std::string& home) {
         // A real .halcyra folder gets startup past the failure of the first case, so the file in
         // place of the themes folder is what stops it, with status 1 instead of 2.
         std::filesystem::create_directories(home + "/.halcyra");
         std::ofstream(home + "/.halcyra/themes") << "x";
       },
       1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    c.prepare(home.path());
    Backend backend(Backend::Options{.home = home.path()});
    EXPECT_FALSE(backend.Start());
    EXPECT_EQ(backend.process().Wait(), c.status);
    EXPECT_EQ(backend.process().Stdout(), "");
    // An empty stderr_text is found at position 0 in any string, so the theme case checks only the
    // status and the empty standard output.
    EXPECT_NE(backend.process().Stderr().find(c.stderr_text), std::string::npos) << backend.process().Stderr();
  }
}

// An explicitly requested port has no fallback, unlike the default one. The exit status is 0 even
// so, which leaves the missing port line as the sign of failure.
TEST(Frame, TakenExplicitPortExitsZeroWithoutPortLine) {
  Backend first;
  ASSERT_TRUE(first.Start());
  Backend second(Backend::Options{.env = {{"PORT", std::to_string(first.port())}}});
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.process().Wait(), 0);
  EXPECT_EQ(second.process().Stdout(), "");
}

TEST(Frame, PortFormsBindLoopbackOrAsWritten) {
  for (std::string form : {"{}", ":{}", "127.0.0.1:{}"}) {
    int port = FreeLoopbackPort();
    std::string value = form;
    // Replaces the two characters of the placeholder: with port 8080, ":{}" becomes ":8080".
    value.replace(value.find("{}"), 2, std::to_string(port));
    SCOPED_TRACE(value);
    Backend backend(Backend::Options{.env = {{"PORT", value}}});
    ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
    EXPECT_EQ(backend.port(), port);
  }
  EXPECT_EQ(app::ConfiguredAddress(""), "127.0.0.1:53727");
  EXPECT_EQ(app::ConfiguredAddress("8080"), "127.0.0.1:8080");
  EXPECT_EQ(app::ConfiguredAddress(":8080"), "127.0.0.1:8080");
  EXPECT_EQ(app::ConfiguredAddress("0.0.0.0:8080"), "0.0.0.0:8080");
  EXPECT_EQ(app::ConfiguredAddress("0"), "127.0.0.1:0");
}

TEST(Frame, StoreFileHoldsTheSchemaWithPrivateModes) {
  Backend backend;
  ASSERT_TRUE(backend.Start());
  // Stopping the backend first means the files are examined after their writer has ended.
  backend.process().Signal(SIGTERM);
  ASSERT_EQ(backend.process().Wait(), 0);

  const std::string dir = backend.home() + "/.halcyra";
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits: a folder mode of 040700 becomes 0700, access for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/halcyra.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read-only opening cannot create the file, so a missing store throws instead of appearing as an
  // empty database.
  SQLite::Database db(dir + "/halcyra.db", SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA page_size").getInt(), 8192);
  // A table added to or removed from the schema changes this count.
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM sqlite_master WHERE type='table'").getInt(), 12);
  // Sorting by sort_order makes the comparison below check the stored order as well as the names.
  // Columns 2 and 3 are is_predefined and is_deleted, counted from zero.
  SQLite::Statement groups(db, "SELECT name, sort_order, is_predefined, is_deleted FROM cluster_groups ORDER BY sort_order");
  std::vector<std::string> names;
  while (groups.executeStep()) {
    names.push_back(groups.getColumn(0).getString());
    EXPECT_EQ(groups.getColumn(2).getInt(), 1);
    EXPECT_EQ(groups.getColumn(3).getInt(), 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dev", "qa", "stg", "prod", "lab"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/themes/themes"));
}

}  // namespace
}  // namespace halcyra::testing
