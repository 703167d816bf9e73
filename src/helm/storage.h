// ReleaseStorage: the writer of Helm's release records in one namespace, as
// Helm's Secret driver writes them (see release_record.h for the format).
//
//   - Create stores a new revision: a Secret labelled with the release's own
//     labels, createdAt (Unix seconds), name, owner=helm, status and
//     version. An existing one fails with Helm's "release: already exists".
//   - Update replaces the revision's Secret whole, labelled as Create does
//     but with modifiedAt in place of createdAt (Helm drops createdAt then).
//   - Delete removes one revision; Get reads one; DeployedAll reads those
//     whose status label is deployed ("has no deployed releases" when none).
//
// Records are written back with every key they were read with; only the
// parts an action changed differ. Thread-compatible (a value over a client).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "helm/config.h"
#include "kube/rest/client.h"

namespace halcyra::helm {

inline constexpr std::string_view kReleaseExists = "release: already exists";
inline constexpr std::string_view kNoDeployedReleases = "has no deployed releases";

class ReleaseStorage {
 public:
  ReleaseStorage(kube::TypedClient client, std::string ns) : client_(std::move(client)), namespace__(std::move(ns)) {}

  Status Create(const Context& ctx, const LoadedRevision& rev) const;
  Status Update(const Context& ctx, const LoadedRevision& rev) const;
  Status Delete(const Context& ctx, const std::string& name, int64_t version) const;
  Result<LoadedRevision> Get(const Context& ctx, const std::string& name, int64_t version) const;
  Result<std::vector<LoadedRevision>> DeployedAll(const Context& ctx, const std::string& name) const;

  // The Secret that holds a revision, with the labels Create (`created`) or
  // Update gives it.
  static boost::json::object SecretFor(const LoadedRevision& rev, bool created);

 private:
  kube::TypedClient client_;
  std::string namespace__;
};

}  // namespace halcyra::helm
