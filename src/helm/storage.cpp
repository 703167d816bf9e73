/*
 * Stores Helm release revisions as Kubernetes Secrets in one namespace and reads them back. Create
 * and Update send the JSON that SecretFor builds from a LoadedRevision, while Get and DeployedAll
 * go the other way, through ReadStoredRevision and Decode. A single revision is addressed by the
 * Secret name that ReleaseSecretName makes from release name and version, so the writing and
 * reading sides must keep using that same function.
 */
#include "helm/storage.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/time.h"
#include "kube/apimachinery/errors.h"

namespace halcyra::helm {
namespace json = boost::json;

json::object ReleaseStorage::SecretFor(const LoadedRevision& rev, bool created) {
  json::object labels;
  // The release's own labels go in first, so one that uses a reserved key such as "owner" or
  // "status" is overwritten by the assignments below.
  for (const auto& [k, v] : rev.labels) labels[k] = v;
  labels[created ? "createdAt" : "modifiedAt"] = fmt::format("{}", Time::NowUTC().Unix());
  labels["name"] = rev.record.Name();
  labels["owner"] = "helm";
  labels["status"] = rev.record.Status();
  labels["version"] = fmt::format("{}", rev.record.Version());

  json::object secret;
  secret["apiVersion"] = "v1";
  secret["kind"] = "Secret";
  json::object meta;
  meta["name"] = ReleaseSecretName(rev.record.Name(), rev.record.Version());
  meta["labels"] = std::move(labels);
  secret["metadata"] = std::move(meta);
  secret["type"] = kSecretType;
  json::object data;
  // Kubernetes wants each value under a Secret's data in base64, so this encoding is applied on
  // top of whatever EncodeRelease returns.
  data["release"] = EncodeBase64(EncodeRelease(rev.record.json()));
  secret["data"] = std::move(data);
  return secret;
}

Status ReleaseStorage::Create(const Context& ctx, const LoadedRevision& rev) const {
  auto made = client_.Secrets(namespace__).Create(ctx, SecretFor(rev, true));
  if (!made) {
    if (kube::IsAlreadyExists(made.error())) return Fail(std::string(kReleaseExists), ErrorKind::kAlreadyExists);
    return Fail(Error::Wrap("create: failed to create", made.error()));
  }
  return {};
}

Status ReleaseStorage::Update(const Context& ctx, const LoadedRevision& rev) const {
  auto updated = client_.Secrets(namespace__).Update(ctx, SecretFor(rev, false));
  if (!updated) return Fail(Error::Wrap("update: failed to update", updated.error()));
  return {};
}

Result<LoadedRevision> ReleaseStorage::Get(const Context& ctx, const std::string& name, int64_t version) const {
  std::string key = ReleaseSecretName(name, version);
  auto secret = client_.Secrets(namespace__).Get(ctx, key);
  if (!secret) {
    if (kube::IsNotFound(secret.error())) return Fail(ReleaseNotFoundError());
    return Fail(Error::Wrapf(secret.error(), "get: failed to get \"{}\"", key));
  }
  auto stored = ReadStoredRevision(*secret);
  // A Secret that exists but does not read as a stored revision counts as not found, while one
  // whose payload fails to decode is reported as an error.
  if (!stored) return Fail(ReleaseNotFoundError());
  auto record = stored->Decode();
  if (!record) return Fail(Error::Wrapf(record.error(), "get: failed to decode data \"{}\"", key));
  return LoadedRevision{std::move(*record), stored->UserLabels()};
}

Status ReleaseStorage::Delete(const Context& ctx, const std::string& name, int64_t version) const {
  // Helm reads the record first: a revision that is gone is not found.
  if (auto rev = Get(ctx, name, version); !rev) return Fail(rev.error());
  auto deleted = client_.Secrets(namespace__).Delete(ctx, ReleaseSecretName(name, version));
  if (!deleted) return Fail(deleted.error());
  return {};
}

Result<std::vector<LoadedRevision>> ReleaseStorage::DeployedAll(const Context& ctx, const std::string& name) const {
  kube::ListOptions opts;
  opts.label_selector = "name=" + name + ",owner=helm,status=deployed";
  auto list = client_.Secrets(namespace__).List(ctx, opts);
  if (!list) return Fail(Error::Wrap("query: failed to query with labels", list.error()));
  std::vector<LoadedRevision> out;
  for (const auto& item : list->items()) {
    auto stored = ReadStoredRevision(item);
    // Unreadable or undecodable items are skipped instead of failing the query. If nothing is
    // left, the result is the same not-found error as for an empty list.
    if (!stored) continue;
    auto record = stored->Decode();
    if (!record) continue;
    out.push_back(LoadedRevision{std::move(*record), stored->UserLabels()});
  }
  if (out.empty()) return Fail(std::string(kNoDeployedReleases), ErrorKind::kNotFound);
  return out;
}

}  // namespace halcyra::helm
