// PrometheusPeer: Debian's real Prometheus on 127.0.0.1 port 0, filled
// before it starts by `promtool tsdb create-blocks-from openmetrics` with
// cAdvisor-shaped series of known rates, one sample a minute from 26 hours
// ago up to the minute it was made:
//   pods "web-1", "web.1" and "webx1" in "shop" on node "node-a":
//     container_cpu_usage_seconds_total (container "app") rising 0.5, 0.25
//       and 0.75 CPU seconds per second; web-1 also has a "POD" container
//       rising 10 per second (to be left out);
//     container_memory_usage_bytes of web-1's "app": 256 MiB;
//     container_fs_reads/writes_bytes_total and
//       container_network_receive/transmit_bytes_total of web-1: 10240 B/s;
//   with `bench_pods` > 0 also pods "bench-000"... in "bench", each with a
//   CPU counter of its own rate.
// Uses no test framework, so benchmarks can use it too. Not thread-safe;
// the destructor stops the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/backend_process.h"

namespace halcyra::testing {

class PrometheusPeer {
 public:
  struct Options {
    int bench_pods = 0;
    // With a prefix ("/prometheus") the web API answers under it only
    // (--web.route-prefix).
    std::string route_prefix;
  };

  // Whether /usr/bin/prometheus and /usr/bin/promtool are installed.
  static bool Available();

  explicit PrometheusPeer(Options options);
  PrometheusPeer() : PrometheusPeer(Options{}) {}
  ~PrometheusPeer();

  // Writes the series, builds the blocks, starts Prometheus and waits for
  // its listening line and readiness. The failure text on error (empty on
  // success).
  std::string Start();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The last sample's time (Unix seconds, a whole minute); the first is
  // 26 hours before it.
  int64_t end_time() const { return end_; }
  const std::string& dir() const { return dir_; }

 private:
  Options options_;
  std::string dir_;
  std::unique_ptr<TempHome> temp_;
  std::unique_ptr<BackendProcess> process_;
  int port_ = 0;
  int64_t end_ = 0;
};

}  // namespace halcyra::testing
