// What the servers make of request paths, bodies and encodings at the edge
// of what they serve: discovery paths with a trailing slash, request bodies
// of a media type the server does not decode, and gzip for large answers,
// measured as sent (libcurl with content decoding off).
#include <curl/curl.h>

#include <fstream>
#include <thread>

#include "common/protowire.h"
#include "common/strings.h"
#include "conformance.h"
#include "fake_apiserver.h"
#include "support/real_apiserver.h"

namespace halcyra::conformance {
namespace {

namespace resources = kube::resources;

// One answer as it came over the wire.
struct WireReply {
  long status = 0;
  std::string content_encoding;
  std::string body;  // as sent: gzipped when content_encoding is gzip
};

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t ReadEncoding(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "content-encoding:";
  if (line.size() > kName.size() && EqualFold(line.substr(0, kName.size()), kName)) {
    *static_cast<std::string*>(out) = std::string(TrimSpace(line.substr(kName.size())));
  }
  return size * n;
}

class WireFormsTest : public ConformanceTest {
 protected:
  void SetUp() override {
    ConformanceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (real()) {
      ca_file_ = target().real_server->ca_file();
      token_ = target().real_server->admin_token();
    } else {
      ca_file_ = WriteFile("ca.pem", target().fake->ca_pem());
      token_ = target().fake->token();
    }
  }

  // GET `path` as the admin with `accept_encoding` ("" sends none), body
  // left as sent.
  WireReply Get(const std::string& path, const std::string& accept_encoding = "") {
    WireReply reply;
    CURL* curl = curl_easy_init();
    std::string url = target().server + path;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
    headers = curl_slist_append(headers, "Accept: application/json");
    if (!accept_encoding.empty()) headers = curl_slist_append(headers, ("Accept-Encoding: " + accept_encoding).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &ReadEncoding);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.content_encoding);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << path << ": " << curl_easy_strerror(rc);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
  }

 private:
  std::string ca_file_;
  std::string token_;
};

TEST_P(WireFormsTest, DiscoveryPathsTakeOneTrailingSlash) {
  for (const char* path : {"/version", "/api", "/apis", "/api/v1", "/apis/apps", "/apis/apps/v1"}) {
    SCOPED_TRACE(path);
    auto plain = Raw({.path = path});
    auto slashed = Raw({.path = std::string(path) + "/"});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(slashed.status, 200);
    EXPECT_EQ(slashed.headers.Get("Content-Type"), plain.headers.Get("Content-Type"));
    EXPECT_EQ(ParseJson(slashed.body), ParseJson(plain.body));
  }
  // The OpenAPI handlers take no trailing slash: an empty 404.
  for (const char* path : {"/openapi/v3/", "/openapi/v3/api/v1/", "/openapi/v3/apis/nothing.example.com/v1"}) {
    SCOPED_TRACE(path);
    auto r = Raw({.path = path});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.Get("Content-Type"), "");
  }
  auto v2 = Raw({.path = "/openapi/v2/"});
  EXPECT_EQ(v2.status, 404);
  EXPECT_EQ(v2.body, "404 page not found\n");
}

// The body of a ConfigMap in the server's protobuf envelope: the magic
// "k8s\0" and a runtime.Unknown of the type and the encoded object.
std::string ProtobufConfigMap(const std::string& name) {
  using protowire::LengthDelimited;
  std::string meta, entry, cm, type, unknown;
  LengthDelimited(meta, 1, name);  // ObjectMeta.name
  LengthDelimited(entry, 1, "k");
  LengthDelimited(entry, 2, "v");
  LengthDelimited(cm, 1, meta);    // ConfigMap.metadata
  LengthDelimited(cm, 2, entry);   // ConfigMap.data
  LengthDelimited(type, 1, "v1");  // TypeMeta.apiVersion
  LengthDelimited(type, 2, "ConfigMap");
  LengthDelimited(unknown, 1, type);  // Unknown.typeMeta
  LengthDelimited(unknown, 2, cm);    // Unknown.raw
  return std::string("k8s\0", 4) + unknown;
}

TEST_P(WireFormsTest, BodiesOfAMediaTypeNotTakenAnswer415) {
  std::string ns = Namespace("media");
  const std::string path = "/api/v1/namespaces/" + ns + "/configmaps";
  // What the server decodes besides JSON and YAML: protobuf on the real one.
  const std::string accepted = std::string("the body of the request was in an unknown format - accepted media types "
                                           "include: application/json, application/yaml") +
                               (real() ? ", application/vnd.kubernetes.protobuf" : "");
  for (const char* type : {"text/plain", "application/cbor"}) {
    SCOPED_TRACE(type);
    auto r = Raw({.method = "POST", .path = path, .body = R"({"metadata":{"name":"x"}})", .content_type = type});
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(PartsOfStatus(ParseJson(r.body)), (StatusParts{415, "UnsupportedMediaType", accepted}));
  }
  // A protobuf body (what kubectl 1.32 and later send for the objects its
  // create subcommands build): the real server creates the object, the fake
  // refuses it as a type it does not take, without claiming protobuf.
  auto r = Raw({.method = "POST", .path = path, .body = ProtobufConfigMap("proto"),
                .content_type = "application/vnd.kubernetes.protobuf"});
  if (real()) {
    EXPECT_EQ(r.status, 201) << r.body;
    auto created = Resource(resources::kConfigMaps, ns).Get(ctx(), "proto");
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(Str(*created, "data.k"), "v");
  } else {
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(PartsOfStatus(ParseJson(r.body)), (StatusParts{415, "UnsupportedMediaType", accepted}));
  }
}

TEST_P(WireFormsTest, AnswersPast128KiBAreGzippedWhenAsked) {
  std::string ns = Namespace("gzip");
  auto cms = Resource(resources::kConfigMaps, ns);
  const std::string path = "/api/v1/namespaces/" + ns + "/configmaps/sized";
  // A config map whose answer is `size` bytes long: its data grown or shrunk
  // by the difference until it is (the server's own fields vary a little).
  ASSERT_TRUE(cms.Create(ctx(), Obj(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"sized"},
                                        "data":{"a":"x"}})")));
  auto size_to = [&](size_t size) {
    for (int round = 0; round < 5; ++round) {
      size_t now = Get(path).body.size();
      if (now == size) return;
      auto current = cms.Get(ctx(), "sized");
      ASSERT_TRUE(current) << current.error().message();
      size_t data = Str(*current, "data.a").size() + size - now;
      ASSERT_TRUE(cms.Patch(ctx(), "sized", kube::PatchType::kMerge,
                            fmt::format(R"({{"data":{{"a":"{}"}}}})", std::string(data, 'x'))));
    }
    FAIL() << "could not size the answer to " << size;
  };
  struct Case {
    size_t size;
    std::string accept_encoding;
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {128 * 1024, "gzip", false},
      {128 * 1024 + 1, "gzip", true},
      {128 * 1024 + 1, "", false},
      {128 * 1024 + 1, "deflate, gzip", true},
      // The server takes the token "gzip" alone, no quality value.
      {128 * 1024 + 1, "gzip;q=1.0", false},
      {128 * 1024 + 1, "br", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, Accept-Encoding \"{}\"", c.size, c.accept_encoding));
    size_to(c.size);
    if (HasFatalFailure()) return;
    auto r = Get(path, c.accept_encoding);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_encoding, c.gzipped ? "gzip" : "");
    if (c.gzipped) {
      ASSERT_GE(r.body.size(), 2u);
      EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
      EXPECT_LT(r.body.size(), c.size / 10);
    } else {
      EXPECT_EQ(r.body.size(), c.size);
    }
  }
}

TEST_P(WireFormsTest, ListOf10000PodsIsGzipped) {
  std::string ns = Namespace("gzip-pods");
  constexpr int kPods = 10000;
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      auto pods = Resource(resources::kPods, ns);
      for (int i = w; i < kPods; i += kThreads) {
        auto created = pods.Create(ctx(), Obj(fmt::format(R"({{"apiVersion":"v1","kind":"Pod",
          "metadata":{{"name":"p{:05}","labels":{{"app":"a{}"}}}},
          "spec":{{"containers":[{{"name":"c","image":"nginx:1.27.3"}}]}}}})",
                                                          i, i % 10)));
        if (!created) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failed.load(), 0);

  const std::string path = "/api/v1/namespaces/" + ns + "/pods";
  WireReply plain = Get(path);
  WireReply gzipped = Get(path, "gzip");
  ASSERT_EQ(plain.status, 200);
  ASSERT_EQ(gzipped.status, 200);
  EXPECT_EQ(plain.content_encoding, "");
  EXPECT_EQ(gzipped.content_encoding, "gzip");
  EXPECT_GT(plain.body.size(), 5u << 20);
  EXPECT_LT(gzipped.body.size(), plain.body.size() / 5);
  std::cout << target().name << ": " << kPods << " pods, " << plain.body.size() << " bytes plain, "
            << gzipped.body.size() << " gzipped\n";

  // Our client asks for gzip and reads the list whole.
  auto list = Resource(resources::kPods, ns).List(ctx());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->items().size(), static_cast<size_t>(kPods));
}

CONFORMANCE_TARGETS(WireFormsTest);

}  // namespace
}  // namespace halcyra::conformance
