// bench_themes: two figures of the theme feature, each beside a reference
// measured in the same run.
//
// 1. Reading the themes of a 20 MiB package holding 30 declared theme files
//    (about 12 MiB of theme JSON, the rest incompressible images, as real
//    packages carry): ExtractThemesFromVSIX on the bytes in memory (open,
//    inflate the manifest and the 30 files, clean and decode each) beside
//    `unzip -p` of the same 30 entries plus Python's json.load of each (timed
//    inside Python, without its start-up). Target: within 2x.
// 2. GET /api/v1/themes with 500 stored themes beside GET /api/v1/health on
//    the same running backend (HALCYRA_BINARY), keep-alive, median of many
//    requests. Target: within 20x.
#include <curl/curl.h>
#include <signal.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../tests/support/backend_process.h"
#include "common/process.h"
#include "common/json_writer.h"
#include "themes/extractor.h"
#include "themes/storage.h"

namespace {

using namespace halcyra;
using halcyra::testing::BackendProcess;
using halcyra::testing::TempHome;
using Steady = std::chrono::steady_clock;

constexpr int kThemes = 30;
constexpr int kStoredThemes = 500;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A colour theme file of about 400 KiB: many colours and token rules, a
// block comment and trailing commas, as editor theme files are written.
std::string ThemeFile(int n) {
  std::string out = fmt::format("{{\n  \"$schema\": \"vscode://schemas/color-theme\",\n  \"name\": \"Bench Theme {}\",\n"
                                "  \"type\": \"dark\",\n  /* workbench */\n  \"colors\": {{\n",
                                n);
  for (int i = 0; i < 2000; ++i) out += fmt::format("    \"workbench.part{}.background\": \"#{:06x}\",\n", i, (i * 7919 + n) & 0xffffff);
  out += "  },\n  \"tokenColors\": [\n";
  for (int i = 0; i < 1500; ++i) {
    out += fmt::format(
        "    {{ \"name\": \"Rule {0}\", \"scope\": [\"source.lang{0}\", \"meta.block{0}\"], "
        "\"settings\": {{ \"foreground\": \"#{1:06x}\", \"fontStyle\": \"italic\" }} }},\n",
        i, (i * 104729 + n) & 0xffffff);
  }
  out += "  ]\n}\n";
  return out;
}

std::string BuildPackage(std::vector<std::string>& theme_entries, size_t target) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string manifest = R"({"name":"bench","contributes":{"themes":[)";
  for (int i = 0; i < kThemes; ++i) {
    std::string path = fmt::format("themes/theme-{}.json", i);
    manifest += fmt::format(R"({}{{"label":"T{}","path":"./{}"}})", i ? "," : "", i, path);
    theme_entries.push_back("extension/" + path);
    entries.emplace_back("extension/" + path, ThemeFile(i));
  }
  manifest += "]}}";
  entries.insert(entries.begin(), {"extension/package.json", manifest});
  std::mt19937_64 rng(42);
  auto zip_once = [&](size_t image_bytes) {
    std::vector<std::pair<std::string, std::string>> all = entries;
    for (size_t done = 0, k = 0; done < image_bytes; ++k) {
      size_t n = std::min<size_t>(1 << 20, image_bytes - done);
      std::string img(n, '\0');
      for (auto& c : img) c = static_cast<char>(rng());
      all.emplace_back(fmt::format("extension/images/shot-{}.png", k), std::move(img));
      done += n;
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(memory);
    zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : all) {
      zip_file_add(archive, name.c_str(), zip_source_buffer(archive, content.data(), content.size(), 0), 0);
    }
    zip_close(archive);
    zip_source_open(memory);
    zip_source_seek(memory, 0, SEEK_END);
    std::string out(static_cast<size_t>(zip_source_tell(memory)), '\0');
    zip_source_seek(memory, 0, SEEK_SET);
    zip_source_read(memory, out.data(), out.size());
    zip_source_close(memory);
    zip_source_free(memory);
    return out;
  };
  std::string themes_only = zip_once(0);
  return zip_once(target > themes_only.size() ? target - themes_only.size() : 0);
}

Result<ProcessResult> Run(const std::vector<std::string>& argv) {
  ProcessOptions opts;
  opts.argv = argv;
  return RunProcess(Context::WithTimeout(Context::Background(), std::chrono::minutes(2)), opts);
}

void PackageFigure() {
  TempHome work;
  std::vector<std::string> names;
  std::string bytes = BuildPackage(names, size_t{20} << 20);
  std::string pkg = work.path() + "/bench.vsix";
  std::ofstream(pkg, std::ios::binary) << bytes;
  fmt::print("package: {:.1f} MiB, {} theme files\n", bytes.size() / 1048576.0, names.size());

  // The anchor: unzip -p of the same entries, then json.load of each file
  // (extracted once beforehand; timed inside Python).
  std::filesystem::create_directories(work.path() + "/x");
  std::vector<std::string> unzip{"unzip", "-p", pkg};
  unzip.insert(unzip.end(), names.begin(), names.end());
  auto extract = Run({"unzip", "-q", "-o", pkg, "extension/themes/*", "-d", work.path() + "/x"});
  if (!extract || !extract->Success()) {
    fmt::print("  unzip is missing or failed; package figure skipped\n");
    return;
  }
  // Python's json needs the text cleaned as ours does; the files are
  // cleaned with the same rules first, so it parses what we parse.
  for (const auto& name : names) {
    std::string path = work.path() + "/x/" + name;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(path, std::ios::binary) << themes::cleanJSONContent(text);
  }
  std::string script = fmt::format(
      "import json,time,glob\nfiles=sorted(glob.glob('{}/x/extension/themes/*.json'))\nt=time.perf_counter()\n"
      "for f in files:\n  json.load(open(f))\nprint((time.perf_counter()-t)*1000)\n",
      work.path());

  std::vector<double> ours, unzip_ms, json_ms;
  for (int run = 0; run < 7; ++run) {
    auto start = Steady::now();
    auto themes = themes::ExtractThemesFromVSIX(bytes);
    ours.push_back(Ms(Steady::now() - start));
    if (!themes || themes->size() != kThemes) {
      fmt::print("  extraction failed: {}\n", themes ? "wrong count" : themes.error().message());
      return;
    }
    start = Steady::now();
    auto u = Run(unzip);
    unzip_ms.push_back(Ms(Steady::now() - start));
    auto py = Run({"python3", "-c", script});
    if (!u || !u->Success() || !py || !py->Success()) {
      fmt::print("  anchor failed\n");
      return;
    }
    json_ms.push_back(std::stod(py->stdout_data));
  }
  double o = Median(ours), u = Median(unzip_ms), j = Median(json_ms);
  fmt::print("read the 30 themes of the package: ours {:.1f} ms; unzip -p {:.1f} ms + python json.load {:.1f} ms = "
             "{:.1f} ms; ratio {:.2f} (target <= 2)\n",
             o, u, j, u + j, o / (u + j));
}

size_t Sink(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

// Median ms of `count` keep-alive GETs of `url`.
double TimeGets(CURL* curl, const std::string& url, int count, size_t* bytes) {
  std::vector<double> ms;
  curl_slist* headers = curl_slist_append(nullptr, "X-Session-Secret: bench");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Sink);
  for (int i = 0; i < count; ++i) {
    *bytes = 0;
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, bytes);
    auto start = Steady::now();
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) return -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return -1;
    ms.push_back(Ms(Steady::now() - start));
  }
  curl_slist_free_all(headers);
  return Median(ms);
}

void ListFigure() {
  TempHome home;
  BackendProcess backend({.program = HALCYRA_BINARY,
                          .env = {{"HOME", home.path()}, {"PORT", "0"}, {"KUBECONFIG", ""},
                                  {"HALCYRA_SESSION_SECRET", "bench"}}});
  auto line = backend.Start() ? backend.FirstLine() : std::nullopt;
  int port = line ? BackendProcess::ParsePortLine(*line) : 0;
  if (!port) {
    fmt::print("  backend did not start: {}\n", backend.Stderr());
    return;
  }
  std::string dir = home.path() + "/.halcyra/themes/themes";
  for (int i = 0; i < kStoredThemes; ++i) {
    std::ofstream(fmt::format("{}/theme-{:03}.json", dir, i), std::ios::binary) << fmt::format(
        R"({{"id":"theme-{0:03}","name":"Theme {0}","type":"custom","colors":{{"editor.background":"#1e1e1e","editor.foreground":"#d4d4d4","activityBar.background":"#333333","sideBar.background":"#252526","statusBar.background":"#007acc","tab.activeBackground":"#1e1e1e"}},"tokenColors":[{{"scope":"comment","settings":{{"foreground":"#6a9955"}}}},{{"scope":["string","string.quoted"],"settings":{{"foreground":"#ce9178"}}}}],"createdAt":"2026-01-02T03:04:05.123456789+01:00","updatedAt":"2026-01-02T03:04:05.123456789+01:00"}})",
        i);
  }
  // Themes are installed once and listed many times: the figures are of
  // files that settled (a listing reads a file changed within the last
  // second again each time).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Where the route's time goes: the storage's listing and the reply's
  // encoding, in this process on the same files.
  if (auto storage = themes::NewFileStorage(home.path() + "/.halcyra/themes")) {
    std::vector<double> list_ms, encode_ms;
    for (int i = 0; i < 2000; ++i) {
      auto start = Steady::now();
      auto listed = (*storage)->ListThemesForReply();
      list_ms.push_back(Ms(Steady::now() - start));
      start = Steady::now();
      JsonWriter w(JsonMode::kHttp);
      w.BeginArray();
      for (const auto& t : *listed) w.Raw(t->replyJson);
      w.EndArray();
      encode_ms.push_back(Ms(Steady::now() - start));
    }
    fmt::print("  in process: listing {:.3f} ms, encoding {:.3f} ms\n", Median(list_ms), Median(encode_ms));
  }
  CURL* curl = curl_easy_init();
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  size_t list_bytes = 0, health_bytes = 0;
  TimeGets(curl, base + "/api/v1/themes", 20, &list_bytes);  // warm
  TimeGets(curl, base + "/api/v1/health", 20, &health_bytes);
  double list = TimeGets(curl, base + "/api/v1/themes", 300, &list_bytes);
  double health = TimeGets(curl, base + "/api/v1/health", 300, &health_bytes);
  curl_easy_cleanup(curl);
  backend.Signal(SIGTERM);
  backend.Wait();
  if (list < 0 || health < 0) {
    fmt::print("  requests failed\n");
    return;
  }
  fmt::print("GET /api/v1/themes with {} stored themes ({} KiB): ours {:.3f} ms; GET /api/v1/health {:.3f} ms; "
             "ratio {:.1f} (target <= 20)\n",
             kStoredThemes, list_bytes / 1024, list, health, list / health);
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  PackageFigure();
  ListFigure();
  return 0;
}
