// A chart folder read as Helm's loader reads it into the form a release
// stores: Chart.yaml as metadata, values.yaml as defaults, values.schema.json
// as schema, templates/** as templates, the rest as files.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "helm/render/render.h"

namespace halcyra::helm::testing {

Result<render::Chart> LoadChartDir(const std::filesystem::path& dir);

}  // namespace halcyra::helm::testing
