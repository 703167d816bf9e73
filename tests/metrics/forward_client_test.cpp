// The pooled forward's HTTP client reads a range answer while it arrives:
// however the body is cut into chunks, the result is the one the whole text
// gives, a body that is no JSON fails as the whole text fails, and a body
// that breaks off is a read failure, not a parse failure.
#include <gtest/gtest.h>

#include "kube/transport/transport.h"
#include "metrics/prometheus.h"
#include "support/mini_http_server.h"

namespace halcyra::metrics {
namespace {

using testing::MiniHttpServer;
using testing::MiniRequest;
using testing::MiniResponse;

constexpr std::string_view kAnswer =
    R"({"status":"success","data":{"resultType":"matrix","result":[)"
    R"({"metric":{"pod":"a"},"values":[[1700000000,"0.25"],[1700000060,"1e3"],[1700000120,"NaN"]]},)"
    R"({"metric":{"pod":"b"},"values":[[1700000000,"7"]]}]}})";

TEST(ForwardHttpClient, AnswerReadAsItArrives) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* path;
    std::string body;
    size_t chunk;         // bytes per chunk; 0: one whole answer
    bool breaks_off;      // the connection closes inside the body
  };
  const std::string answer(kAnswer);
  const Case cases[] = {
      {"/whole", answer, 0, false},
      {"/bytes", answer, 1, false},
      {"/sevens", answer, 7, false},
      {"/html", "<html>502 Bad Gateway</html>", 3, false},
      {"/trailing", answer + " {}", 5, false},
      {"/empty", "", 0, false},
      {"/cut", answer.substr(0, 40), 4, true},
      {"/html-cut", "<html>502 Bad", 3, true},  // the read failure wins over the parse failure
  };
  MiniHttpServer server([&](const MiniRequest& req, MiniResponse& r) {
    for (const auto& c : cases) {
      if (req.path != c.path) continue;
      if (c.breaks_off) {
        r.Begin(200);
        for (size_t i = 0; i < c.body.size(); i += c.chunk) r.Chunk(c.body.substr(i, c.chunk));
        r.Close();
      } else if (c.chunk == 0) {
        r.Reply(200, c.body);
      } else {
        r.Begin(200);
        for (size_t i = 0; i < c.body.size(); i += c.chunk) r.Chunk(c.body.substr(i, c.chunk));
        r.End();
      }
      return;
    }
    r.Reply(404, "");
  });
  auto engine = kube::CurlEngine::New();
  ForwardHttpClient client(*engine, "forward-client-test", std::chrono::seconds(5), std::chrono::seconds(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool read_failed = false;
    auto body = client.GetJson(Context::Background(), server.url() + c.path, &read_failed);
    if (c.breaks_off) {
      EXPECT_FALSE(body);
      EXPECT_TRUE(read_failed);
      continue;
    }
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_FALSE(read_failed);
    auto streamed = ParseRangeResponse(*body, "millicores", false);
    auto whole = ParseRangeResponse(c.body, "millicores", false);
    ASSERT_EQ(bool(streamed), bool(whole));
    if (!whole) {
      EXPECT_EQ(streamed.error().message(), whole.error().message());
      continue;
    }
    ASSERT_EQ(streamed->size(), whole->size());
    for (size_t i = 0; i < whole->size(); ++i) {
      EXPECT_EQ((*streamed)[i].metric, (*whole)[i].metric);
      EXPECT_EQ((*streamed)[i].series.labels, (*whole)[i].series.labels);
      EXPECT_EQ((*streamed)[i].series.values, (*whole)[i].series.values);
    }
  }
  // The whole answer itself: two series, the NaN left out.
  auto whole = ParseRangeResponse(answer, "millicores", false);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ(whole->front().series.values, (std::vector<double>{0.25, 1000}));
}

}  // namespace
}  // namespace halcyra::metrics
