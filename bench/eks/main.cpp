// bench_eks: EKS discovery and imports beside the AWS tools, in the same run,
// against moto (tests/support/aws/moto_peer.py) that answers every call
// after a 30 ms delay, as a distant region would.
//
// 1. A streamed scan by profile of the 34 default regions holding 200
//    clusters: time to the first "cluster" event and to "complete", beside
//    boto3 scanning the same regions with the same concurrency (5 region
//    workers, bench/eks/boto3_scan.py, timed inside Python); after an
//    untimed boto3 scan that warms moto up, the two alternate for three
//    rounds and the medians are printed. Our
//    "complete" also waits for the access test of every cluster (GET
//    /version on a fake API server through a stand-in plug-in, 3 at a
//    time), which boto3 does not do.
// 2. 20 parallel imports of 20 clusters into one application kubeconfig,
//    beside 20 runs of `aws eks update-kubeconfig` into a copy of it.
// Targets: the scan within 1.2x of boto3's time, the imports at least 20x
// faster.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cloud/aws_provider.h"
#include "common/base64.h"
#include "common/json_writer.h"
#include "common/process.h"
#include "fake_apiserver.h"
#include "kube/transport/transport.h"
#include "support/aws_peers.h"

namespace {

using namespace halcyra;
using Steady = std::chrono::steady_clock;

constexpr int kClusters = 200;
constexpr int kImports = 20;
constexpr int kScanRounds = 3;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const std::vector<std::string> kRegions = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "ca-central-1",   "ca-west-1",
    "sa-east-1",      "eu-west-1",      "eu-west-2",      "eu-west-3",      "eu-central-1",   "eu-central-2",
    "eu-north-1",     "eu-south-1",     "eu-south-2",     "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
    "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4", "ap-southeast-5", "ap-southeast-6",
    "ap-southeast-7", "ap-south-1",     "ap-south-2",     "ap-east-1",      "ap-east-2",      "me-south-1",
    "me-central-1",   "af-south-1",     "il-central-1",   "mx-central-1"};

int Quit(const std::string& why) {
  fmt::print(stderr, "bench_eks: {}\n", why);
  return 1;
}

}  // namespace

int main() {
  if (testing::PythonProgram().empty()) return Quit("python3 not found");
  if (!LookPath("aws")) return Quit("the AWS CLI is not installed");
  testing::ScopedHome home;
  setenv("HALCYRA_MOTO_DELAY_MS", "30", 1);
  testing::MotoServer moto;
  if (!moto.Start()) return Quit("moto did not start: " + moto.Log());
  unsetenv("HALCYRA_MOTO_DELAY_MS");
  fake::FakeApiServer fake;
  fake::FakeOptions fo;
  fo.tls = true;
  fo.auth = fake::AuthMode::kToken;
  fo.tokens = {{"bench-token", "bench"}};
  if (auto url = fake.Start(fo); !url) return Quit(url.error().message());

  home.Write(".aws/credentials", fmt::format("[dev]\naws_access_key_id = {}\naws_secret_access_key = {}\n",
                                             moto.access_key_id(), moto.secret_access_key()));
  home.Write(".aws/config", fmt::format("[profile dev]\nregion = us-east-1\nendpoint_url = {}\n", moto.endpoint()));
  // The access tests' plug-in: a stand-in that prints the token at once.
  std::string bin = home.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/aws")
      << "#!/bin/sh\necho '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
         "\"status\":{\"token\":\"bench-token\"}}'\n";
  ::chmod((bin + "/aws").c_str(), 0755);
  std::string real_path = getenv("PATH") ? getenv("PATH") : "";

  boost::json::array clusters;
  std::string ca = EncodeBase64(fake.ca_pem());
  for (int i = 0; i < kClusters; ++i) {
    clusters.push_back(boost::json::object{
        {"region", kRegions[static_cast<size_t>(i) % kRegions.size()]},
        {"name", fmt::format("c{:03}", i)},
        {"tags", boost::json::object{{"halcyra-test-endpoint", fake.url()}, {"halcyra-test-ca", ca}}}});
  }
  if (!moto.CreateClusters(EncodeJson(clusters, JsonMode::kChannel))) return Quit("cluster set-up failed");

  auto engine = kube::CurlEngine::New();
  cloud::AWSProviderOptions options;
  options.engine = engine.get();
  options.shared = std::make_shared<cloud::AWSSharedState>();

  // --- 1. the streamed scan ---
  // moto answers its first calls of a region slower than the later ones, so
  // an untimed boto3 scan warms it up; then the two scans alternate and
  // the medians of kScanRounds rounds are printed.
  struct Scan {
    double first_ms = 0, complete_ms = 0;
  };
  auto ours_scan = [&]() -> Result<Scan> {
    setenv("PATH", (bin + ":" + real_path).c_str(), 1);
    Scan out;
    int found = 0, tested = 0, ok = 0;
    {
      cloud::AWSProvider provider(options);
      cloud::DiscoveryEventQueue queue(64);
      auto start = Steady::now();
      std::thread scan([&] { provider.DiscoverClustersStreaming(Context::Background(), "dev", {}, queue); });
      int shown = 0;
      while (auto e = queue.Pop(Context::Background())) {
        if (getenv("BENCH_EKS_TRACE") && (shown++ < 4 || e->type == "progress" || e->type == "complete")) {
          fmt::print("  {:.0f} ms {} {}\n", Ms(Steady::now() - start), e->type,
                     e->progress ? e->progress->status + " " + e->progress->region : "");
        }
        if (e->type == "cluster" && found++ == 0) out.first_ms = Ms(Steady::now() - start);
        if (e->type == "status_update") {
          ++tested;
          ok += e->cluster->hasAccess;
        }
        if (e->type == "complete") out.complete_ms = Ms(Steady::now() - start);
      }
      scan.join();
    }
    setenv("PATH", real_path.c_str(), 1);
    if (found != kClusters || tested != kClusters || ok != kClusters) {
      return Failf("scan found {} clusters, {} tested, {} open", found, tested, ok);
    }
    return out;
  };
  auto boto3_scan = [&]() -> Result<Scan> {
    auto anchor = testing::RunTool({testing::PythonProgram(), std::string(HALCYRA_SOURCE_DIR) + "/bench/eks/boto3_scan.py",
                                    moto.endpoint(), moto.access_key_id(), moto.secret_access_key(), [] {
                                      std::string all;
                                      for (const auto& r : kRegions) all += (all.empty() ? "" : ",") + r;
                                      return all;
                                    }()});
    if (anchor.exit_code != 0) return Failf("boto3 scan failed: {}", anchor.err);
    auto a = boost::json::parse(anchor.out).as_object();
    if (a.at("clusters").to_number<int>() != kClusters) return Failf("boto3 scan found {}", anchor.out);
    return Scan{a.at("first_ms").to_number<double>(), a.at("complete_ms").to_number<double>()};
  };
  if (auto warm = boto3_scan(); !warm) return Quit(warm.error().message());
  std::vector<double> firsts, completes, b_firsts, b_completes;
  for (int round = 0; round < kScanRounds; ++round) {
    auto ours = ours_scan();
    if (!ours) return Quit(ours.error().message());
    auto theirs = boto3_scan();
    if (!theirs) return Quit(theirs.error().message());
    firsts.push_back(ours->first_ms);
    completes.push_back(ours->complete_ms);
    b_firsts.push_back(theirs->first_ms);
    b_completes.push_back(theirs->complete_ms);
  }
  if (getenv("BENCH_EKS_TRACE")) fmt::print("  connections opened by the scans: {}\n", engine->connections_opened());
  const double first_ms = Median(firsts), complete_ms = Median(completes);
  const double b_first = Median(b_firsts), b_complete = Median(b_completes);

  // --- 2. imports ---
  std::string file = home.path() + "/.kube/halcyra-clusters";
  double ours_import = 0;
  {
    cloud::AWSProvider provider(options);
    auto start = Steady::now();
    std::vector<std::thread> imports;
    std::atomic<int> failed{0};
    for (int i = 0; i < kImports; ++i) {
      imports.emplace_back([&, i] {
        cloud::ImportRequest r;
        r.name = fmt::format("c{:03}", i);
        r.region = kRegions[static_cast<size_t>(i) % kRegions.size()];
        r.accountId = moto.account();
        r.profile = "dev";
        if (!provider.ImportCluster(Context::Background(), r)) ++failed;
      });
    }
    for (auto& t : imports) t.join();
    ours_import = Ms(Steady::now() - start);
    if (failed) return Quit(fmt::format("{} imports failed", failed.load()));
  }
  std::string copy = home.path() + "/cli-kubeconfig";
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  auto cli_start = Steady::now();
  for (int i = 0; i < kImports; ++i) {
    auto r = testing::RunTool({"aws", "eks", "update-kubeconfig", "--name", fmt::format("c{:03}", i), "--region",
                      kRegions[static_cast<size_t>(i) % kRegions.size()], "--kubeconfig", copy},
                     {{"AWS_PROFILE", "dev"}});
    if (r.exit_code != 0) return Quit("aws eks update-kubeconfig failed: " + r.err);
  }
  double cli_import = Ms(Steady::now() - cli_start);

  fmt::print("EKS scan, 34 regions, {} clusters, moto +30 ms per call, 5 region workers, median of {} rounds\n",
             kClusters, kScanRounds);
  fmt::print("  first cluster: ours {:.0f} ms, boto3 {:.0f} ms, ratio {:.2f}\n", first_ms, b_first, first_ms / b_first);
  fmt::print("  complete:      ours {:.0f} ms (with {} access tests), boto3 {:.0f} ms, ratio {:.2f} (target <= 1.2)\n",
             complete_ms, kClusters, b_complete, complete_ms / b_complete);
  fmt::print("{} imports into one file: ours {:.0f} ms in parallel, aws eks update-kubeconfig x{} {:.0f} ms, "
             "{:.1f}x faster (target >= 20x)\n",
             kImports, ours_import, kImports, cli_import, cli_import / ours_import);
  return 0;
}
