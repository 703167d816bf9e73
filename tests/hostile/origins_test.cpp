// Origins a web page can send, with and without a session secret, on a
// plain route, a preflight and the channel upgrade. "null" (a sandboxed
// frame) and "file://" pass only while a secret guards every route;
// without one they are refused like any foreign origin.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_fixture.h"
#include "support/channel_client.h"

namespace halcyra::testing {
namespace {

constexpr std::string_view kSecret = "s3cret";

struct OriginCase {
  std::string origin;
  bool http_with_secret, http_without;        // plain route and preflight
  bool channel_with_secret, channel_without;  // the upgrade of /api/v1/ws
};

const std::vector<OriginCase>& Origins() {
  static const std::vector<OriginCase> cases = {
      {"null", true, false, true, false},
      {"file://", true, false, true, false},
      {"http://localhost:5173", true, true, true, true},
      // The application schemes pass the CORS check; the channel's own
      // rule has never admitted them.
      {"app://x", true, true, false, false},
      {"capacitor://localhost", true, true, false, false},
      {"https://evil.example", false, false, false, false},
  };
  return cases;
}

void CheckOrigins(bool with_secret) {
  Backend::Options options;
  if (with_secret) options.env["HALCYRA_SESSION_SECRET"] = std::string(kSecret);
  Backend backend(options);
  ASSERT_TRUE(backend.Start()) << backend.process().Stderr();
  std::vector<std::pair<std::string, std::string>> secret;
  if (with_secret) secret.emplace_back("X-Session-Secret", std::string(kSecret));

  for (const auto& c : Origins()) {
    SCOPED_TRACE(c.origin + (with_secret ? " with a secret" : " without a secret"));
    bool http_ok = with_secret ? c.http_with_secret : c.http_without;
    bool channel_ok = with_secret ? c.channel_with_secret : c.channel_without;
    auto client = backend.Client();

    auto headers = secret;
    headers.emplace_back("Origin", c.origin);
    auto plain = client.Get("/api/v1/cluster-groups", headers);
    EXPECT_EQ(plain.status, http_ok ? 200 : 403);
    EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), http_ok ? c.origin : "");
    if (!http_ok) { EXPECT_EQ(plain.body, ""); }

    auto preflight = client.Request("OPTIONS", "/api/v1/cluster-groups",
                                    {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(preflight.status, http_ok ? 204 : 403);
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), http_ok ? c.origin : "");

    TestClientOptions ws = TestClientOptions::Origin(c.origin);
    if (with_secret) ws.target += "?session_secret=" + std::string(kSecret);
    TestClient channel(backend.port(), ws);
    EXPECT_EQ(channel.Connect(), channel_ok ? 101 : 403);
  }
}

TEST(HostileOrigins, WithASessionSecret) { CheckOrigins(true); }
TEST(HostileOrigins, WithoutASessionSecret) { CheckOrigins(false); }

}  // namespace
}  // namespace halcyra::testing
