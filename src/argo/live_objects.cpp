/*
 * Each name is answered from memory where possible: first from a list of its namespace, then from
 * an earlier Get. Read splits the unanswered refs into lists and single Gets, finishes the lists,
 * then runs the Gets, and both store what they learn in the two maps that Known searches. One
 * mutex guards those maps and is released during requests, so tasks never wait for each other's
 * network calls.
 */
#include "argo/live_objects.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/json_fields.h"
#include "kube/apimachinery/errors.h"
#include "runtime/worker_pool.h"

namespace halcyra::argo {

namespace json = boost::json;

namespace {

// Marks a slot of Read that no request has filled. Read recognises it by its text, so no real
// error may use these words.
constexpr std::string_view kNotRead = "not read";

// The answer the server gives for a Get of a name its list does not hold.
Error NotFoundFor(const LiveObjects::Ref& ref) {
  // Group "apps" gives "deployments.apps", the core group just "pods".
  std::string qualified = ref.gvr.group.empty() ? ref.gvr.resource : ref.gvr.resource + "." + ref.gvr.group;
  json::value status{{"kind", "Status"},
                     {"apiVersion", "v1"},
                     {"status", "Failure"},
                     {"reason", "NotFound"},
                     {"code", 404},
                     {"message", fmt::format("{} \"{}\" not found", qualified, ref.name)}};
  return *kube::ErrorFromStatus(status);
}

}  // namespace

LiveObjects::GroupKey LiveObjects::GroupOf(const Ref& ref) {
  return {ref.gvr.group, ref.gvr.version, ref.gvr.resource, ref.namespace_};
}

LiveObjects::ObjectKey LiveObjects::KeyOf(const Ref& ref) {
  return {ref.gvr.group, ref.gvr.version, ref.gvr.resource, ref.namespace_, ref.name};
}

// A list settles every name of its group, missing ones included, and wins over an earlier Get of
// the same name.
bool LiveObjects::Known(const Ref& ref, Result<json::value>& out) const {
  std::lock_guard lock(mu_);
  if (!ref.namespace_.empty()) {
    if (auto it = listed_.find(GroupOf(ref)); it != listed_.end()) {
      auto obj = it->second->byName.find(ref.name);
      if (obj == it->second->byName.end()) {
        out = Fail(NotFoundFor(ref));
      } else {
        // A deep copy, so the answer stays valid after the lock is released and the list is
        // dropped.
        out = json::value(*obj->second);
      }
      return true;
    }
  }
  if (auto it = got_.find(KeyOf(ref)); it != got_.end()) {
    out = it->second;
    return true;
  }
  return false;
}

void LiveObjects::Remember(const Ref& ref, const Result<json::value>& got) {
  if (!got && !kube::IsNotFound(got.error())) return;
  std::lock_guard lock(mu_);
  // Two tasks may Get the same name at once, because the lock is not held during the request; the
  // later answer replaces the earlier.
  got_.insert_or_assign(KeyOf(ref), got);
}

Result<json::value> LiveObjects::Get(const Context& ctx, const Ref& ref) {
  Result<json::value> known = Fail(Error(std::string(kNotRead)));
  if (Known(ref, known)) return known;
  auto rc = client_.Resource(ref.gvr);
  auto got = ref.namespace_.empty() ? rc.Get(ctx, ref.name) : rc.Namespace(ref.namespace_).Get(ctx, ref.name);
  Remember(ref, got);
  return got;
}

std::vector<Result<json::value>> LiveObjects::Read(const Context& ctx, const std::vector<Ref>& refs,
                                                  size_t at_once) {
  std::vector<Result<json::value>> out(refs.size(), Fail(Error(std::string(kNotRead))));
  // Group the namespaced names not read yet by resource and namespace.
  std::map<GroupKey, std::vector<size_t>> groups;
  std::vector<size_t> singles;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (Known(refs[i], out[i])) continue;
    if (refs[i].namespace_.empty()) {
      singles.push_back(i);
    } else {
      groups[GroupOf(refs[i])].push_back(i);
    }
  }
  std::vector<std::vector<size_t>> lists;
  for (auto& [key, members] : groups) {
    // Repeated refs count separately: ten refs make a list, nine stay nine Gets.
    if (members.size() >= kListFrom) {
      lists.push_back(std::move(members));
    } else {
      singles.insert(singles.end(), members.begin(), members.end());
    }
  }
  // Lists first (each one stands for many Gets), then the single Gets;
  // the names of a list that failed join them.
  std::mutex fallback_mu;
  (void)ParallelForIndex(ctx, lists.size(), at_once, [&](size_t l) {
    const Ref& first = refs[lists[l].front()];
    auto list = client_.Resource(first.gvr).Namespace(first.namespace_).List(ctx);
    if (!list) {
      std::lock_guard lock(fallback_mu);
      singles.insert(singles.end(), lists[l].begin(), lists[l].end());
      return;
    }
    // The list is moved in before byName is filled, and the heap object never moves afterwards, so
    // its pointers stay valid.
    auto listed = std::make_shared<Listed>();
    listed->list = std::move(*list);
    for (const auto& item : listed->list.items()) {
      const json::object* o = item.if_object();
      if (!o) continue;
      listed->byName[json_fields::Text(json_fields::Map(o, "metadata"), "name")] = o;
    }
    {
      std::lock_guard lock(mu_);
      listed_.insert_or_assign(GroupOf(first), std::move(listed));
    }
    // Works only after the list is stored above. Each index belongs to one group, so tasks write
    // different slots of `out` without a lock.
    for (size_t i : lists[l]) (void)Known(refs[i], out[i]);
  });
  Status gets = ParallelForIndex(ctx, singles.size(), at_once, [&](size_t k) { out[singles[k]] = Get(ctx, refs[singles[k]]); });
  if (!gets || ctx.Done()) {
    // Whatever the ended context left unread answers its error.
    Error ended = ctx.Err().value_or(CanceledError());
    // Real failures keep their own error; only slots still holding the marker change.
    for (auto& r : out) {
      if (!r && r.error().message() == kNotRead) r = Fail(ended);
    }
  }
  return out;
}

}  // namespace halcyra::argo
