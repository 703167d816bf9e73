/*
 * Carries out rollback, upgrade and uninstall of Helm releases by building objects from stored
 * manifests, changing the cluster and running the release's hooks before and after. Rollback and
 * upgrade store the new revision before they touch any object and mark it deployed only after the
 * post hooks succeed. ExecHook writes each hook's progress into the release record it is given, so
 * the caller's next save carries it along. Progress is saved through Record, which tolerates
 * failures, while the closing save of rollback and upgrade goes straight to storage_ and decides
 * the result.
 */
#include "helm/actions.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/time.h"
#include "helm/manifest.h"
#include "logger/logger.h"

namespace halcyra::helm {
namespace json = boost::json;

namespace {

std::string Now() { return Time::NowLocal().FormatRFC3339Nano(); }

json::object& Info(LoadedRevision& rel) {
  // A missing or malformed info is replaced by an empty object inside the record, so callers can
  // write to the returned reference without checking.
  auto& info = rel.record.json()["info"];
  if (!info.is_object()) info = json::object();
  return info.get_object();
}

void SetStatus(LoadedRevision& rel, std::string_view status, std::optional<std::string> description = std::nullopt) {
  auto& info = Info(rel);
  info["status"] = status;
  // Without a new description the old one stays: a finished rollback is marked deployed and still
  // reads "Rollback to 3".
  if (description) info["description"] = *description;
}

std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

std::vector<std::string> Strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = o.if_contains(key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

int64_t Weight(const json::object& hook) {
  const auto* w = hook.if_contains("weight");
  // A missing or non-numeric weight counts as 0, which puts such hooks between negative and
  // positive weights.
  return w && w->is_number() ? w->to_number<int64_t>() : 0;
}

std::string JoinErrors(const std::vector<Error>& errs) {
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.message());
  return fmt::format("{}", fmt::join(texts, "; "));
}

// Helm's new revision for a rollback: the target's chart, values, manifest,
// hooks and labels under the next version, in Helm's key order.
LoadedRevision RollbackRevision(const LoadedRevision& current, const LoadedRevision& previous, int64_t version) {
  const auto& cur = current.record.json();
  const auto& prev = previous.record.json();
  const auto* cur_info = cur.if_contains("info");
  const auto* prev_info = prev.if_contains("info");
  json::object info;
  // The first deployment date belongs to the release and not to a revision, so it comes from the
  // current record and not from the target.
  const json::value* first = cur_info && cur_info->is_object() ? cur_info->get_object().if_contains("first_deployed")
                                                               : nullptr;
  info["first_deployed"] = first ? *first : json::value("");
  info["last_deployed"] = Now();
  info["deleted"] = "";
  info["description"] = fmt::format("Rollback to {}", version);
  info["status"] = "pending-rollback";
  // The notes come from the target revision, whose chart is being restored.
  if (prev_info && prev_info->is_object()) {
    std::string notes = Text(prev_info->get_object(), "notes");
    if (!notes.empty()) info["notes"] = notes;
  }
  // boost::json keeps keys in the order they are inserted, so the order of these statements is the
  // order in the stored record. Empty parts are left out altogether.
  json::object rec;
  rec["name"] = current.record.Name();
  rec["info"] = std::move(info);
  if (const auto* chart = prev.if_contains("chart"); chart && !chart->is_null()) rec["chart"] = *chart;
  if (const auto* config = prev.if_contains("config"); config && config->is_object() && !config->get_object().empty()) {
    rec["config"] = *config;
  }
  if (std::string manifest = previous.record.Manifest(); !manifest.empty()) rec["manifest"] = manifest;
  if (const auto* hooks = prev.if_contains("hooks"); hooks && hooks->is_array() && !hooks->get_array().empty()) {
    rec["hooks"] = *hooks;
  }
  // Numbers only go up: rolling back from revision 5 to revision 3 creates revision 6 with the
  // content of 3.
  rec["version"] = current.record.Version() + 1;
  if (std::string ns = current.record.Namespace(); !ns.empty()) rec["namespace"] = ns;
  return LoadedRevision{ReleaseRecord(std::move(rec)), previous.labels};
}

}  // namespace

ReleaseActions::ReleaseActions(const ActionConfig& config, kube::TypedClient client,
                               std::shared_ptr<SchemaCache> schemas, ChangeSettings settings)
    : config_(config),
      storage_(client, config.namespace_()),
      applier_(client, config.namespace_(), std::move(schemas), ApplierOptions{settings.poll}),
      settings_(settings) {}

void ReleaseActions::Record(const Context& ctx, const LoadedRevision& rel) {
  // A failed save is only logged, so that trouble with the bookkeeping neither stops the action
  // nor hides its real outcome.
  if (auto st = storage_.Update(ctx, rel); !st) {
    logger::Logf("[Helm] warning: Failed to update release {}: {}", rel.record.Name(), st.error().message());
  }
}

Status ReleaseActions::DeleteHookByPolicy(const Context& ctx, json::object& hook, std::string_view policy) {
  // Definitions are never deleted: that would take their resources along.
  if (Text(hook, "kind") == "CustomResourceDefinition") return {};
  auto policies = Strings(hook, "delete_policies");
  // A hook that does not list this policy is left alone, and that counts as success. Callers can
  // therefore try a policy on each hook without checking first.
  if (std::find(policies.begin(), policies.end(), policy) == policies.end()) return {};
  auto resources = applier_.Build(ctx, Text(hook, "manifest"));
  if (!resources) {
    return Fail(Error::Wrapf(resources.error(), "unable to build kubernetes object for deleting hook {}",
                             Text(hook, "path")));
  }
  if (auto errs = applier_.Delete(ctx, *resources); !errs.empty()) return Fail(JoinErrors(errs));
  // Waiting matters for before-hook-creation: the new object usually has the same name, and
  // creating it would fail while the old one still exists.
  return applier_.WaitForDelete(*resources, settings_.timeout);
}

Status ReleaseActions::ExecHook(const Context& ctx, LoadedRevision& rel, std::string_view event) {
  auto* hooks_v = rel.record.json().if_contains("hooks");
  if (!hooks_v || !hooks_v->is_array()) return {};
  auto& hooks = hooks_v->get_array();
  // These pointers lead into the record's own hooks array, so changes made through them end up in
  // `rel`. The array must not grow or shrink while they are in use.
  std::vector<json::object*> executing;
  for (auto& h : hooks) {
    if (!h.is_object()) continue;
    auto events = Strings(h.get_object(), "events");
    if (std::find(events.begin(), events.end(), event) != events.end()) executing.push_back(&h.get_object());
  }
  // The stored hooks are in kind order already; that order stays among equals.
  std::stable_sort(executing.begin(), executing.end(), [](const json::object* a, const json::object* b) {
    // Lower weights run first and names break ties: "b" with 0, "z" with -5 and "a" with 0 run as
    // z, a, b.
    if (Weight(*a) != Weight(*b)) return Weight(*a) < Weight(*b);
    return Text(*a, "name") < Text(*b, "name");
  });

  for (size_t i = 0; i < executing.size(); ++i) {
    auto& h = *executing[i];
    // A hook without policies gets Helm's default, which removes what an earlier run left behind.
    // It is written into the record and so is stored with it.
    if (Strings(h, "delete_policies").empty()) h["delete_policies"] = json::array{"before-hook-creation"};
    if (auto st = DeleteHookByPolicy(ctx, h, "before-hook-creation"); !st) return st;
    auto resources = applier_.Build(ctx, Text(h, "manifest"));
    if (!resources) {
      return Fail(Error::Wrapf(resources.error(), "unable to build kubernetes object for {} hook {}", event,
                               Text(h, "path")));
    }
    json::object last_run;
    last_run["started_at"] = Now();
    last_run["completed_at"] = "";
    last_run["phase"] = "Running";
    h["last_run"] = last_run;
    // Saved before the hook starts, so anyone reading the release meanwhile sees it as running.
    Record(ctx, rel);
    // The assignment above copied last_run, so later changes must go through this reference to
    // reach the record. In memory the phase stays "Unknown" until the outcome is known.
    auto& run = h["last_run"].get_object();
    run["phase"] = "Unknown";
    if (auto st = applier_.Create(ctx, *resources); !st) {
      run["completed_at"] = Now();
      run["phase"] = "Failed";
      return Fail(Error::Wrapf(st.error(), "warning: Hook {} {} failed", event, Text(h, "path")));
    }
    auto watched = applier_.WatchUntilReady(*resources, settings_.timeout);
    run["completed_at"] = Now();
    if (!watched) {
      run["phase"] = "Failed";
      // A failed clean-up is only logged here, because the hook's own failure is what the caller
      // needs to hear about.
      if (auto st = DeleteHookByPolicy(ctx, h, "hook-failed"); !st) {
        logger::Logf("[Helm] error deleting the hook resource on hook failure: {}", st.error().message());
      }
      // The hooks before this one did succeed, so their hook-succeeded policy is applied now. If
      // the third hook fails, i is 2 and hooks 0 and 1 are handled.
      for (size_t j = 0; j < i; ++j) {
        if (auto st = DeleteHookByPolicy(ctx, *executing[j], "hook-succeeded"); !st) return st;
      }
      return watched;
    }
    run["phase"] = "Succeeded";
  }
  // Runs only after all hooks have finished, so a later hook can still use what an earlier one
  // created. The reverse order removes dependants before the things they rely on.
  for (size_t i = executing.size(); i-- > 0;) {
    if (auto st = DeleteHookByPolicy(ctx, *executing[i], "hook-succeeded"); !st) return st;
  }
  return {};
}

Status ReleaseActions::Rollback(const Context& ctx, const std::string& name, int64_t version) {
  if (version < 0) return Fail("invalid release revision", ErrorKind::kInvalid);
  auto current = config_.Last(ctx, name);
  if (!current) return Fail(current.error());
  // Version 0 means the revision before the current one: at revision 5 it selects 4, while an
  // explicit 3 selects 3.
  int64_t previous_version = version == 0 ? current->record.Version() - 1 : version;
  auto history = config_.History(ctx, name);
  if (!history) return Fail(history.error());
  // Checking the history first reports an unknown target before anything has been written or
  // changed.
  bool exists = std::any_of(history->begin(), history->end(),
                            [&](const LoadedRevision& r) { return r.record.Version() == previous_version; });
  if (!exists) return Failf("release has no {} version", previous_version);
  logger::Logf("[Helm] rolling back {} (current: v{}, target: v{})", name, current->record.Version(),
               previous_version);
  auto previous = storage_.Get(ctx, name, previous_version);
  if (!previous) return Fail(previous.error());
  LoadedRevision target = RollbackRevision(*current, *previous, previous_version);
  // From here on the attempt is visible in the history as "pending-rollback", and the hooks have a
  // stored record to update.
  if (auto st = storage_.Create(ctx, target); !st) return st;

  auto current_objects = applier_.Build(ctx, current->record.Manifest());
  if (!current_objects) {
    return Fail(Error::Wrap("unable to build kubernetes objects from current release manifest",
                            current_objects.error()));
  }
  auto target_objects = applier_.Build(ctx, target.record.Manifest());
  if (!target_objects) {
    return Fail(Error::Wrap("unable to build kubernetes objects from new release manifest", target_objects.error()));
  }
  if (auto st = ExecHook(ctx, target, "pre-rollback"); !st) return st;
  // The marks go onto the built objects, not into the stored manifest, and must be set before
  // Update sends the objects to the cluster.
  SetOwnership(*target_objects, name, target.record.Namespace());
  if (auto applied = applier_.Update(ctx, *current_objects, *target_objects); !applied) {
    std::string msg = fmt::format("Rollback \"{}\" failed: {}", name, applied.error().message());
    logger::Logf("[Helm] warning: {}", msg);
    SetStatus(*current, "superseded");
    // The failure text goes into the description, so the reason can be read from the release
    // history later.
    SetStatus(target, "failed", msg);
    Record(ctx, *current);
    Record(ctx, target);
    return Fail(applied.error());
  }
  if (settings_.wait) {
    if (auto st = applier_.Wait(*target_objects, settings_.timeout); !st) {
      SetStatus(target, "failed", fmt::format("Release \"{}\" failed: {}", name, st.error().message()));
      Record(ctx, *current);
      Record(ctx, target);
      return Fail(Error::Wrapf(st.error(), "release {} failed", name));
    }
  }
  if (auto st = ExecHook(ctx, target, "post-rollback"); !st) return st;

  // The deployed revision need not be the current one: if 5 failed, 4 may still be marked
  // deployed. All of them are looked up, and finding none is no error. The new revision is still
  // pending in storage, so it is not among them.
  auto deployed = storage_.DeployedAll(ctx, name);
  if (!deployed && !deployed.error().HasMessage(kNoDeployedReleases)) return Fail(deployed.error());
  if (deployed) {
    for (auto& rel : *deployed) {
      logger::Logf("[Helm] superseding previous deployment {}", rel.record.Version());
      SetStatus(rel, "superseded");
      Record(ctx, rel);
    }
  }
  SetStatus(target, "deployed");
  // This save makes the rollback official, so its failure is returned and not just logged as in
  // Record.
  return storage_.Update(ctx, target);
}

Status ReleaseActions::Upgrade(const Context& ctx, LoadedRevision& current, LoadedRevision& target) {
  const std::string name = target.record.Name();
  logger::Logf("[Helm] upgrading {} (current: v{}, target: v{})", name, current.record.Version(),
               target.record.Version());
  // The caller supplies the finished target revision. If it cannot be stored, nothing has changed
  // yet, so there is no failure to record and the error is returned directly.
  if (auto st = storage_.Create(ctx, target); !st) return st;
  // Failures between the creation above and the final save leave through here, so the target does
  // not stay pending. The caller gets the plain error, while the longer text goes into the log and
  // the description.
  auto fail_release = [&](const Error& err) -> Status {
    std::string msg = fmt::format("Upgrade \"{}\" failed: {}", name, err.message());
    logger::Logf("[Helm] warning: {}", msg);
    SetStatus(current, "superseded");
    SetStatus(target, "failed", msg);
    Record(ctx, current);
    Record(ctx, target);
    return Fail(err);
  };
  auto current_objects = applier_.Build(ctx, current.record.Manifest());
  if (!current_objects) {
    return fail_release(
        Error::Wrap("unable to build kubernetes objects from current release manifest", current_objects.error()));
  }
  auto target_objects = applier_.Build(ctx, target.record.Manifest());
  if (!target_objects) {
    return fail_release(
        Error::Wrap("unable to build kubernetes objects from new release manifest", target_objects.error()));
  }
  if (auto st = ExecHook(ctx, target, "pre-upgrade"); !st) {
    return fail_release(Error::Wrap("pre-upgrade hooks failed", st.error()));
  }
  SetOwnership(*target_objects, name, target.record.Namespace());
  if (auto applied = applier_.Update(ctx, *current_objects, *target_objects); !applied) {
    return fail_release(applied.error());
  }
  if (settings_.wait) {
    if (auto st = applier_.Wait(*target_objects, settings_.timeout); !st) return fail_release(st.error());
  }
  if (auto st = ExecHook(ctx, target, "post-upgrade"); !st) {
    return fail_release(Error::Wrap("post-upgrade hooks failed", st.error()));
  }
  // Happens only after the post-upgrade hooks, since a failure until then must still reach
  // fail_release. Saving the current revision first avoids storing both as deployed, provided that
  // save succeeds.
  SetStatus(current, "superseded");
  Record(ctx, current);
  SetStatus(target, "deployed", "Upgrade complete");
  return storage_.Update(ctx, target);
}

Status ReleaseActions::Uninstall(const Context& ctx, const std::string& name, bool keep_history) {
  auto rels = config_.History(ctx, name);
  if (!rels) return Fail(Error::Wrapf(rels.error(), "uninstall: Release not loaded: {}", name));
  if (rels->empty()) return Fail("no release provided");
  // History comes newest first.
  auto purge = [&]() -> Status {
    // Stops at the first failed delete, which leaves the older revisions in storage.
    for (const auto& r : *rels) {
      if (auto st = storage_.Delete(ctx, r.record.Name(), r.record.Version()); !st) return st;
    }
    return {};
  };
  // A copy, so status changes do not touch the list that purge walks. Only this newest revision's
  // manifest and hooks are used for the uninstall.
  LoadedRevision rel = rels->front();
  // This is a release uninstalled earlier with its history kept. Uninstalling it again without
  // keep_history removes the leftover records; with it there is nothing left to do, which is an
  // error.
  if (rel.record.Status() == "uninstalled") {
    if (!keep_history) {
      if (auto st = purge(); !st) return Fail(Error::Wrap("uninstall: Failed to purge the release", st.error()));
      return {};
    }
    return Failf("the release named \"{}\" is already deleted", name);
  }

  logger::Logf("[Helm] uninstall: Deleting {}", name);
  // Set before the hooks run, because ExecHook saves the record and would otherwise store the
  // previous status.
  SetStatus(rel, "uninstalling", "Deletion in progress (or silently failed)");
  Info(rel)["deleted"] = Now();
  if (auto st = ExecHook(ctx, rel, "pre-delete"); !st) return st;
  Record(ctx, rel);

  // The manifest's objects in Helm's uninstall order (its documents taken
  // by the text order of their names "manifest-N", then by kind); those the
  // manifest marks to keep stay.
  std::vector<Error> errs;
  auto objects = applier_.Build(ctx, rel.record.Manifest());
  if (!objects) {
    errs.push_back(Error::Wrap("unable to build kubernetes objects for delete", objects.error()));
  } else {
    std::vector<std::pair<std::string, Resource>> named;
    // The names sort as text, not by number: with eleven documents the order is manifest-0,
    // manifest-1, manifest-10, manifest-2 and so on.
    for (size_t i = 0; i < objects->size(); ++i) named.emplace_back(fmt::format("manifest-{}", i), (*objects)[i]);
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ResourceList doomed;
    for (auto& [_, r] : named) {
      const auto* meta = r.object.if_contains("metadata");
      const auto* ann = meta && meta->is_object() ? meta->get_object().if_contains("annotations") : nullptr;
      // Only the exact value "keep" spares an object; any other value, or no annotation, lets it
      // be deleted.
      bool keep = ann && ann->is_object() && Text(ann->get_object(), kResourcePolicyAnnotation) == "keep";
      if (!keep) doomed.push_back(std::move(r));
    }
    SortByKind(doomed, KindOrder::kUninstall, [](const Resource& r) -> std::string_view { return r.kind; });
    errs = applier_.Delete(ctx, doomed);
  }
  // Stops before the post-delete hooks and the purge. The release is not marked "uninstalled", so
  // a repeated call goes through the deletion again.
  if (!errs.empty()) {
    logger::Logf("[Helm] uninstall: Failed to delete release: {}", JoinErrors(errs));
    return Failf("failed to delete release: {}", name);
  }
  errs.clear();
  // The objects are already gone, so a failing hook is collected and the records are still brought
  // to their final state.
  if (auto st = ExecHook(ctx, rel, "post-delete"); !st) errs.push_back(st.error());
  SetStatus(rel, "uninstalled", "Uninstallation complete");

  // The "uninstalled" status set above reaches storage only when the history is kept; otherwise
  // the records themselves are removed.
  if (!keep_history) {
    if (auto st = purge(); !st) errs.push_back(Error::Wrap("uninstall: Failed to purge the release", st.error()));
  } else {
    Record(ctx, rel);
    // An older revision may still be marked deployed, for example 4 when 5 had failed. It is
    // superseded so that the kept history does not show the release as running.
    auto deployed = storage_.DeployedAll(ctx, name);
    if (!deployed && !deployed.error().HasMessage(kNoDeployedReleases)) return Fail(deployed.error());
    if (deployed) {
      for (auto& r : *deployed) {
        SetStatus(r, "superseded");
        Record(ctx, r);
      }
    }
  }
  // An error from here means that the objects were deleted but a hook or the purge failed; all
  // such messages are joined into one.
  if (!errs.empty()) return Failf("uninstallation completed with {} error(s): {}", errs.size(), JoinErrors(errs));
  return {};
}

}  // namespace halcyra::helm
