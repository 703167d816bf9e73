// bench_cost_pricing: one region's EC2 offer file (generated, over 100 MB,
// in the published layout and proportions) priced three ways, each in a
// child process of its own so that its peak memory is its own:
//   stream: our OfferReader fed the file in 1 MiB reads;
//   dom:    the anchor: the file read whole, parsed by Boost.JSON into a
//           tree, and the same walk over the tree (as a plain reader does);
//   load:   our AWSPricingProvider loading the region from a loopback
//           offer-file server (in this parent process) through curl.
// Prints time and peak RSS of each and our figures over the anchor's.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "cost/pricing/aws_pricing.h"
#include "cost/pricing/offer_reader.h"
#include "support/fake_price_lists.h"
#include "support/offer_file.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLocation = "US East (N. Virginia)";

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The anchor: the whole text, a tree, then the walk over products and
// on-demand terms with the same rules as our reader.
size_t DomPrices(const std::string& path) {
  std::string text(std::filesystem::file_size(path), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (std::fread(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
  boost::json::value doc = boost::json::parse(text);
  const auto& root = doc.as_object();
  const auto& products = root.at("products").as_object();
  const auto* on_demand = root.at("terms").as_object().if_contains("OnDemand");
  auto text_of = [](const boost::json::object& attrs, const char* key) -> std::string {
    const auto* v = attrs.if_contains(key);
    if (v == nullptr) return "";
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_int64()) return std::to_string(v->get_int64());
    return "";
  };
  size_t priced = 0;
  for (const auto& [sku, product] : products) {
    if (!product.is_object()) continue;
    const auto* attrs_v = product.as_object().if_contains("attributes");
    if (attrs_v == nullptr || !attrs_v->is_object()) continue;
    const auto& attrs = attrs_v->get_object();
    if (text_of(attrs, "location") != kLocation || text_of(attrs, "operatingSystem") != "Linux" ||
        text_of(attrs, "tenancy") != "Shared" || text_of(attrs, "preInstalledSw") != "NA" ||
        text_of(attrs, "capacitystatus") != "Used" || text_of(attrs, "instanceType").empty()) {
      continue;
    }
    long cores = std::atol(text_of(attrs, "vcpu").c_str());
    double price = 0;
    if (on_demand != nullptr) {
      if (const auto* terms = on_demand->as_object().if_contains(sku)) {
        for (const auto& [code, term] : terms->as_object()) {
          for (const auto& [rate, dim] : term.at("priceDimensions").as_object()) {
            const auto* usd = dim.at("pricePerUnit").as_object().if_contains("USD");
            if (usd != nullptr && usd->is_string()) {
              price = std::atof(usd->get_string().c_str());
              break;
            }
          }
        }
      }
    }
    if (price > 0 && cores > 0) ++priced;
  }
  return priced;
}

size_t StreamPrices(const std::string& path) {
  halcyra::cost::OfferReader reader(kLocation);
  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
    if (!reader.Write(std::string_view(buf.data(), n))) std::abort();
  }
  std::fclose(f);
  if (!reader.Finish()) std::abort();
  return reader.Prices().size();
}

size_t LoadPrices(const std::string& url, const std::string& cache_dir) {
  halcyra::cost::PricingSettings settings;
  settings.aws_url = url;
  settings.cache_dir = cache_dir;
  halcyra::cost::AWSPricingProvider aws(settings);
  if (!aws.ensureRegionLoaded("us-east-1")) std::abort();
  return static_cast<size_t>(aws.GetStatus().instanceCount);
}

struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  size_t priced = 0;
};

// A child running this program as `--child MODE ARG...`, its standard
// output (and, when asked, its standard input) on pipes.
struct Spawned {
  pid_t pid = 0;
  int out = -1;
  int in = -1;
};

Spawned Spawn(const std::vector<std::string>& args, bool with_stdin = false) {
  std::vector<std::string> argv_s = {"/proc/self/exe", "--child"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], in[2] = {-1, -1};
  if (pipe(out) != 0 || (with_stdin && pipe(in) != 0)) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
  }
  Spawned child;
  if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (with_stdin) close(in[0]);
  child.out = out[0];
  child.in = in[1];
  return child;
}

// Reads until `fd` ends, or the first line when `line` is set.
std::string ReadOutput(int fd, bool line = false) {
  std::string text;
  char c;
  while (read(fd, &c, 1) == 1) {
    if (line && c == '\n') break;
    text += c;
  }
  return text;
}

// Waits for the child; its peak RSS in kB. Exits when it failed.
long Reap(const Spawned& child, const std::string& name) {
  int status = 0;
  struct rusage usage {};
  wait4(child.pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", name.c_str());
    std::exit(1);
  }
  return usage.ru_maxrss;
}

// Runs one measured child and reads its "seconds priced" line.
Run Child(const std::vector<std::string>& args) {
  Spawned child = Spawn(args);
  std::string out = ReadOutput(child.out);
  close(child.out);
  Run r;
  r.max_rss_kb = Reap(child, args[0]);
  std::sscanf(out.c_str(), "%lf %zu", &r.seconds, &r.priced);
  return r;
}

int ChildMain(int argc, char** argv) {
  std::string mode = argv[2];
  auto start = Clock::now();
  size_t priced = 0;
  if (mode == "stream") priced = StreamPrices(argv[3]);
  if (mode == "dom") priced = DomPrices(argv[3]);
  if (mode == "load") priced = LoadPrices(argv[3], argv[4]);
  if (mode == "generate") {
    auto generated = halcyra::testing::GenerateOfferFile(std::stoul(argv[4]) << 20, kLocation);
    std::ofstream(argv[3], std::ios::binary) << generated.text;
    std::printf("%zu %zu %zu\n", generated.text.size(), generated.products, generated.matching);
    return 0;
  }
  if (mode == "serve") {
    // The offer-file server in a process of its own, until its input ends.
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    halcyra::testing::FakeAwsPriceList fake;
    fake.SetOffer("us-east-1", ss.str());
    std::printf("%s\n", fake.url().c_str());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
  }
  std::printf("%.6f %zu\n", Seconds(start), priced);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argc, argv);
  size_t min_bytes = size_t{110} << 20;
  if (argc >= 2) min_bytes = std::stoul(argv[1]) << 20;

  // This process stays small: every large piece of memory lives in a
  // child, so each child's peak is its own.
  char dir_template[] = "/tmp/bench-cost-pricing-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string path = dir + "/index.json";
  size_t bytes = 0, products = 0, matching = 0;
  {
    Spawned gen = Spawn({"generate", path, std::to_string(min_bytes >> 20)});
    std::string out = ReadOutput(gen.out);
    close(gen.out);
    Reap(gen, "generate");
    std::sscanf(out.c_str(), "%zu %zu %zu", &bytes, &products, &matching);
  }
  std::printf("offer file: %.1f MB, %zu products, %zu matching (%.1f%%), on-demand and reserved terms\n",
              bytes / 1e6, products, matching, 100.0 * matching / products);

  Run dom = Child({"dom", path});
  Run stream = Child({"stream", path});
  Spawned server = Spawn({"serve", path}, true);
  std::string url = ReadOutput(server.out, true);
  Run load = Child({"load", url, dir + "/cache"});
  close(server.in);
  close(server.out);
  Reap(server, "serve");
  std::printf("%-44s %9s %12s %8s\n", "", "seconds", "max RSS MB", "priced");
  auto row = [](const char* name, const Run& r) {
    std::printf("%-44s %9.3f %12.1f %8zu\n", name, r.seconds, r.max_rss_kb / 1024.0, r.priced);
  };
  row("anchor: read whole + Boost.JSON DOM + walk", dom);
  row("ours: OfferReader over 1 MiB reads", stream);
  row("ours: AWSPricingProvider load over loopback", load);
  std::printf("ratio stream/anchor: time %.2f, peak memory %.3f (target: time <= 1, memory <= 0.1)\n",
              stream.seconds / dom.seconds, static_cast<double>(stream.max_rss_kb) / dom.max_rss_kb);
  std::printf("ratio load/anchor:   time %.2f, peak memory %.3f\n", load.seconds / dom.seconds,
              static_cast<double>(load.max_rss_kb) / dom.max_rss_kb);
  std::filesystem::remove_all(dir);
  bool ok = stream.priced == dom.priced && load.priced == dom.priced;
  if (!ok) std::printf("MISMATCH: the three ways priced different counts\n");
  return ok ? 0 : 1;
}
