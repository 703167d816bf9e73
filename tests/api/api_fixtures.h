// Fixtures of the resource-API tests: a request run through an engine
// in-process, a reader of the process log's fault lines, a listener that
// records the keys announced on an invalidation bus, and the base of the
// cluster doubles.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cache/invalidation.h"
#include "common/json_writer.h"
#include "http/engine.h"
#include "http/request_context.h"
#include "k8s/interface.h"
#include "logger/logger.h"

namespace halcyra::api::testing {

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
};

inline Reply Serve(const http::Engine& engine, const std::string& method, const std::string& target,
                   const std::string& body = "") {
  http::RequestContext rc(method, target, {}, body, "127.0.0.1:50000", Context::Background());
  engine.Serve(rc);
  std::string content_type;
  for (const auto& [k, v] : rc.response_headers()) {
    if (k == "Content-Type") content_type = v;
  }
  return Reply{rc.status(), rc.response_body(), content_type};
}

inline boost::json::value Json(std::string_view text) {
  boost::json::value v;
  std::string err;
  EXPECT_TRUE(ParseJson(text, v, &err)) << err << " in " << text;
  return v;
}

// Collects the process log while alive; the log is discarded again after.
class LogCapture {
 public:
  LogCapture() {
    logger::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::SetSink({}); }

  // The "[ERROR] ..." lines written by fault capture.
  std::vector<std::string> Faults() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind("[ERROR] ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A cluster double that reaches no cluster: the two operations every
// double must have fail; a test overrides what its routes call.
class NoCluster : public k8s::Interface {
 public:
  Result<k8s::ClusterStatus> GetClusterStatus(const Context&, const std::string&) override { return Fail("no"); }
  Result<std::vector<k8s::ClusterInfo>> ListClusters() override { return Fail("no"); }
};

// Records every key announced on the bus it is subscribed to.
class Recorder : public cache::InvalidationListener {
 public:
  void OnInvalidate(std::string_view key) override {
    std::lock_guard lock(mu_);
    keys_.emplace_back(key);
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> keys_;
};

}  // namespace halcyra::api::testing
