// The Helm actions that change a release, as Helm's rollback and uninstall
// perform them, over the release records (storage.h) and the objects of the
// manifests (apply.h).
//
// Rollback to revision V (0: the one before the current; below 0: "invalid
// release revision"; one not in the history: "release has no %d version"):
// a new revision with the chart, values, manifest, hooks and labels of V is
// stored as pending-rollback ("Rollback to V"), pre-rollback hooks run, the
// objects are updated from the current manifest to V's with Helm's
// ownership metadata, their readiness is waited for when asked, post-rollback
// hooks run, every deployed revision becomes superseded and the new one
// deployed. A failed update marks the new revision failed ("Rollback %q
// failed: %s") and the current superseded; a failed wait marks it failed
// ("Release %q failed: %s") and fails with "release %s failed: %w".
//
// Uninstall: the newest revision is marked uninstalling, pre-delete hooks
// run, the manifest's objects are deleted in Helm's uninstall order (those
// annotated helm.sh/resource-policy: keep stay), post-delete hooks run; then
// every record is removed, or with keep-history the newest is marked
// uninstalled ("Uninstallation complete") and any deployed one superseded.
//
// Hooks of an event run one at a time, by weight then name: the old hook
// object is deleted first (before-hook-creation, the policy of hooks that
// name none), the new one created and, for Jobs and Pods, watched until it
// completes; hook-succeeded and hook-failed delete it afterwards. Each hook's
// last_run (started_at, completed_at, phase) is kept in the revision.
//
// Thread-compatible: one object per action.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "helm/apply.h"
#include "helm/config.h"
#include "helm/storage.h"

namespace halcyra::helm {

// The settings of a change. Helm's time-out is 300 s; tests shorten it.
struct ChangeSettings {
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  std::chrono::milliseconds poll{std::chrono::seconds(2)};
  bool wait = true;  // rollback only; uninstall never waits
};

class ReleaseActions {
 public:
  ReleaseActions(const ActionConfig& config, kube::TypedClient client, std::shared_ptr<SchemaCache> schemas,
                 ChangeSettings settings);

  Status Rollback(const Context& ctx, const std::string& name, int64_t version);
  Status Uninstall(const Context& ctx, const std::string& name, bool keep_history);
  // Upgrade from `current` to `target` (the next revision, prepared as
  // pending-upgrade): `target` is stored, pre-upgrade hooks run, the objects
  // are updated from the current manifest to the target's, their readiness
  // waited for when asked, post-upgrade hooks run; then `current` is
  // superseded and `target` deployed ("Upgrade complete"). A failure marks
  // `target` failed ("Upgrade %q failed: %s") and `current` superseded.
  // `target` holds the stored state when this returns.
  Status Upgrade(const Context& ctx, LoadedRevision& current, LoadedRevision& target);

  // The hooks of `event` of a revision, run and recorded as above.
  Status ExecHook(const Context& ctx, LoadedRevision& rel, std::string_view event);

 private:
  Status DeleteHookByPolicy(const Context& ctx, boost::json::object& hook, std::string_view policy);
  void Record(const Context& ctx, const LoadedRevision& rel);

  const ActionConfig& config_;
  ReleaseStorage storage_;
  Applier applier_;
  ChangeSettings settings_;
};

}  // namespace halcyra::helm
