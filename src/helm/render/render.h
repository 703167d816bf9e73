// Rendering a release's stored chart as Helm renders it for an upgrade: the
// chart's default values coalesced with the user's (a null deletes a key),
// the templates parsed in Helm's order (deeper paths first, so a parent's
// defines win) and executed with .Values, .Release, .Chart, .Capabilities,
// .Files and .Template, "<no value>" removed, NOTES.txt taken out, each
// document parsed for its head, hooks split off by their annotation, and
// the rest in Helm's kind order, each under a "# Source:" header.
//
// Pure functions over values; thread-compatible.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "helm/template/funcs.h"
#include "helm/template/value.h"

namespace halcyra::helm::render {

struct ChartFile {
  std::string name;
  std::string data;
};

// A chart as a release record stores it: the parent's metadata, templates,
// default values, schema and other files (never its subcharts).
struct Chart {
  boost::json::object metadata;
  std::vector<ChartFile> templates;
  boost::json::object values;
  std::string schema;
  std::vector<ChartFile> files;

  std::string Name() const;
  bool HasDependencies() const;
};

// The chart of a release record (Helm's JSON form: base64 file data).
Result<Chart> ChartFromRecord(const boost::json::object& chart);

struct Capabilities {
  std::string kube_version = "v1.20.0";  // Helm's default when no cluster says otherwise
  std::string kube_major = "1";
  std::string kube_minor = "20";
  // Group versions ("apps/v1") and group-version kinds ("apps/v1/Deployment").
  std::vector<std::string> api_versions;
  std::string helm_version = "v3.22.0";
};

struct ReleaseOptions {
  std::string name;
  std::string ns;
  int64_t revision = 1;
  bool is_upgrade = false;
  bool is_install = false;
};

struct Hook {
  std::string name;
  std::string kind;
  std::string path;
  std::string manifest;
  std::vector<std::string> events;
  int weight = 0;
  std::vector<std::string> delete_policies;
};

struct Rendered {
  std::string manifest;  // "---\n# Source: PATH\nDOC\n" per object, in kind order
  std::vector<Hook> hooks;
  std::string notes;
};

// Helm's coalescing of the chart's defaults with the user's values.
tmpl::Value CoalesceValues(const Chart& chart, const tmpl::Value& user);

// Renders the chart with the coalesced values. Errors carry Helm's texts
// ("parse error at (NAME:LINE): ...", "execution error at (...)",
// "YAML parse error on PATH: ...").
Result<Rendered> RenderChart(const Chart& chart, const tmpl::Value& values, const ReleaseOptions& options,
                             const Capabilities& caps, tmpl::LookupFn lookup = nullptr);

// Helm's splitting of one rendered file into documents (at "---" lines),
// each trimmed, empty ones dropped.
std::vector<std::string> SplitManifests(std::string_view text);

}  // namespace halcyra::helm::render
