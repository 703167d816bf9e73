/*
 * Builds a render::Chart from a folder on disk. The metadata, values and schema files are read by
 * name first, then a sorted walk sorts the remaining files into templates and plain files. YAML
 * that fails to parse ends the load with its error.
 */
#include "support/helm/chart_dir.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "kube/apimachinery/yaml_json.h"

namespace halcyra::helm::testing {

namespace fs = std::filesystem;

namespace {
// A file that can't be opened gives "", just like an empty one, hence the exists checks on
// optional files below.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

Result<render::Chart> LoadChartDir(const fs::path& dir) {
  render::Chart chart;
  auto meta = kube::YamlToJson(Slurp(dir / "Chart.yaml"));
  if (!meta) return std::unexpected(meta.error());
  if (meta->is_object()) chart.metadata = meta->get_object();
  if (fs::exists(dir / "values.yaml")) {
    auto v = kube::YamlToJson(Slurp(dir / "values.yaml"));
    if (!v) return std::unexpected(v.error());
    if (v->is_object()) chart.values = v->get_object();
  }
  if (fs::exists(dir / "values.schema.json")) chart.schema = Slurp(dir / "values.schema.json");
  std::vector<fs::path> all;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) all.push_back(e.path());
  }
  // Directory iteration order is unspecified; sorting makes the result repeatable.
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    // Paths keep their folder: "templates/a/b.yaml" becomes a template under that full name,
    // "README.md" a plain file, and anything below "charts/" is dropped.
    std::string rel = fs::relative(p, dir).generic_string();
    if (rel == "Chart.yaml" || rel == "values.yaml" || rel == "values.schema.json" || rel == "Chart.lock" ||
        rel == "requirements.yaml" || rel == "requirements.lock" || rel.starts_with("charts/")) {
      continue;
    }
    if (rel.starts_with("templates/")) {
      chart.templates.push_back(render::ChartFile{rel, Slurp(p)});
    } else {
      chart.files.push_back(render::ChartFile{rel, Slurp(p)});
    }
  }
  return chart;
}

}  // namespace halcyra::helm::testing
