/*
 * Streams a cluster's Helm releases to the subscribers of that cluster's topic: first the full
 * list in batches, then an event for changes seen in the release Secrets. A subscribe request puts
 * a stream in a table and starts a task, which loads the list, broadcasts it and then stays in a
 * list-and-watch loop on the same thread of control. Added and modified releases are fetched on
 * further tasks, while deletions are announced straight from the loop. The stream table is shared
 * and guarded by the mutex; the watch state belongs to one stream's task and needs no lock.
 * Cancelling a stream's context is what winds its work down.
 */
#include "websocket/handlers/helm_handler.h"

#include <algorithm>
#include <thread>

#include "common/clock.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "kube/apimachinery/errors.h"
#include "kube/rest/client.h"
#include "kube/rest/watch.h"
#include "logger/logger.h"

namespace halcyra::websocket::handlers {
namespace {

using SteadyClock = std::chrono::steady_clock;

// OnTopicEmpty recovers the cluster by cutting off this same prefix, so the two must stay in step.
std::string Topic(const std::string& cluster) { return std::string(kHelmTopicPrefix) + cluster; }

// The revision is left out on purpose of the key's role: all revisions of one release share an
// entry in the thinning tables, and the revision is the second-level key in the revision table.
std::string ReleaseKey(const helm::Release& r) { return r.namespace_ + "/" + r.name; }

// Gives an empty string when the metadata or the version is missing or not a string; the watch
// loop then keeps the version it already has.
std::string ResourceVersionOf(const boost::json::value& object) {
  const auto* meta = object.is_object() ? object.get_object().if_contains("metadata") : nullptr;
  const auto* rv = meta && meta->is_object() ? meta->get_object().if_contains("resourceVersion") : nullptr;
  return rv && rv->is_string() ? std::string(rv->get_string()) : "";
}

}  // namespace

// An unset list is written as null and an empty one by the list writer, so the two stay distinct
// for the client. An empty namespace, a zero total and an unset progress leave their keys out,
// while "done" is written in both states.
Result<std::string> HelmReleasesMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("cluster", cluster);
  w.Key("releases");
  if (releases) {
    helm::WriteList(w, *releases);
  } else {
    w.Null();
  }
  if (!namespace_.empty()) w.Field("namespace", namespace_);
  w.Field("done", done);
  if (total != 0) w.Field("total", total);
  if (progress) {
    w.Key("progress");
    w.BeginObject();
    w.Field("namespacesTotal", progress->namespaces_total);
    w.Field("namespacesCompleted", progress->namespaces_completed);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<std::string> HelmReleaseEvent::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("cluster", cluster);
  w.Field("eventType", event_type);
  w.Key("release");
  release.ToJson(w);
  w.EndObject();
  return w.Take();
}

// One cluster's stream: its context ends it (the stop signal and the
// cancellation are one here).
struct HelmHandler::Stream {
  std::string cluster;
  std::string topic;
  // Each stream gets its own cancellable context, not the one of the request that started it, so
  // it can outlive that request.
  Context ctx = Context::WithCancel(Context::Background());
};

// What the watch of one stream knows: the revision Secrets it has seen (so
// that a relist after a 410 can tell what changed meanwhile) and the
// resource version to resume from. The thinning tables live as long as one
// watch.
struct HelmHandler::WatchState {
  std::map<std::string, std::map<int64_t, helm::Release>> revisions;  // release key -> revision -> from labels
  // False until the first list is stored. That first list is only the baseline; later ones are
  // compared with it and produce events.
  bool listed = false;
  std::string resource_version;
  // Last non-empty status seen for each release key; a different one lets a change through the
  // thinning.
  std::map<std::string, std::string> last_status;
  // When a fetch was last started for each release key. Suppressed changes do not move it.
  std::map<std::string, SteadyClock::time_point> last_admitted;
};

std::shared_ptr<HelmHandler> HelmHandler::NewHelmHandler(std::shared_ptr<helm::Service> service,
                                                         std::shared_ptr<core::Hub> hub, Options options) {
  return std::shared_ptr<HelmHandler>(new HelmHandler(std::move(service), std::move(hub), options));
}

// The tasks use this handler through a plain pointer, so destruction has to wait for them. The
// contexts are cancelled first so that the stream loops can end, and the lock is released before
// the join.
HelmHandler::~HelmHandler() {
  {
    std::lock_guard lock(mu_);
    for (auto& [cluster, stream] : streams_) stream->ctx.Cancel();
    streams_.clear();
  }
  tasks_.JoinAll();
}

size_t HelmHandler::ActiveStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// A missing or null field leaves its string empty, and an action other than the two known ones is
// accepted and ignored. A field of another type fails before anything is subscribed.
Status HelmHandler::HandleMessage(const Context&, const core::ConnectionPtr& connection,
                                  const core::IncomingMessage& message) {
  auto payload = message.PayloadObject();
  if (!payload) return Fail(payload.error());
  std::string action, cluster;
  for (auto [key, out] : {std::pair{"action", &action}, std::pair{"cluster", &cluster}}) {
    const auto* v = payload->if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return Failf("json: cannot unmarshal {} into Go struct field helmSubscriptionPayload.{} of type string",
                   JsonKindName(*v), key);
    }
    *out = v->get_string();
  }
  if (action == "subscribe") return handleSubscribe(connection, cluster);
  if (action == "unsubscribe") return handleUnsubscribe(connection, cluster);
  return {};
}

// The connection joins the topic before the stream is started, so it is already listed when the
// first batch goes out. If the cluster has a table entry, nothing new is started.
Status HelmHandler::handleSubscribe(const core::ConnectionPtr& connection, const std::string& cluster) {
  auto hub = hub_.lock();
  if (!hub) return {};
  auto added = hub->Subscribe(Topic(cluster), connection);
  if (!added) return Fail(added.error());
  std::lock_guard lock(mu_);
  if (streams_.contains(cluster)) return {};
  auto stream = std::make_shared<Stream>();
  stream->cluster = cluster;
  stream->topic = Topic(cluster);
  streams_[cluster] = stream;
  // The task holds its own reference to the stream, which therefore stays valid after StopStream
  // has erased the table entry.
  tasks_.Start([this, stream] { streamReleases(stream); });
  logger::Logf("[HelmHandler] Started streaming for cluster: {}", cluster);
  return {};
}

Status HelmHandler::handleUnsubscribe(const core::ConnectionPtr& connection, const std::string& cluster) {
  auto hub = hub_.lock();
  if (!hub) return {};
  auto removed = hub->Unsubscribe(Topic(cluster), connection);
  if (!removed) return Fail(removed.error());
  // Other connections may still listen to the topic; the stream is stopped only when the hub
  // reports none.
  if (!hub->Subscribers(Topic(cluster)).empty()) return {};
  StopStream(cluster);
  return {};
}

void HelmHandler::OnTopicEmpty(const std::string& topic) {
  if (!topic.starts_with(kHelmTopicPrefix)) return;
  StopStream(topic.substr(kHelmTopicPrefix.size()));
}

// Does nothing for a cluster without an entry, so it may be called twice for the same ending. It
// signals the task and does not wait for it; a new subscribe can create a fresh stream while the
// old one is still winding down.
void HelmHandler::StopStream(const std::string& cluster) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(cluster);
  if (it == streams_.end()) return;
  it->second->ctx.Cancel();
  streams_.erase(it);
  logger::Logf("[HelmHandler] Stopped streaming for cluster: {}", cluster);
}

// The last argument is spliced into the log text right after "broadcasting", hence the leading
// space in the callers' strings. A failed broadcast is logged and the stream carries on.
void HelmHandler::Broadcast(const Stream& stream, const core::Message& message, std::string_view what) {
  auto hub = hub_.lock();
  if (!hub) return;
  if (auto st = hub->Broadcast(stream.topic, message); !st) {
    logger::Logf("[HelmHandler] Error broadcasting{}: {}", what, st.error().message());
  }
}

void HelmHandler::streamReleases(const std::shared_ptr<Stream>& stream) {
  const Context& ctx = stream->ctx;
  Result<helm::ReleaseStream> releases = Fail("not started");
  // The wait doubles after each failure up to the cap: with a start of 1 s and a cap of 5 s it
  // would be 1, 2, 4, 5, 5 s.
  for (Duration delay = options_.start_retry;;) {
    releases = service_->StreamReleases(ctx, stream->cluster);
    if (releases) break;
    logger::Logf("[HelmHandler] Error starting stream for {}: {}", stream->cluster, releases.error().message());
    // Tried again while someone still listens; the table entry stays either
    // way, so a later subscribe joins this stream.
    auto hub = hub_.lock();
    if (ctx.Done() || !hub || !hub->HasSubscribers(stream->topic)) return;
    if (!SystemClock().SleepFor(ctx, delay)) return;
    delay = std::min<Duration>(delay * 2, options_.start_retry_max);
  }

  // Stays unset if no batch arrives, so the final message then carries null for the releases and
  // no total.
  std::optional<std::vector<helm::Release>> all;
  std::optional<LoadProgress> progress;
  // Empties the progress queue without waiting and keeps the newest entry, so a message reports
  // the latest count and not a backlog.
  auto drain_progress = [&] {
    while (auto p = releases->progress->TryPop()) progress = LoadProgress{p->total, p->completed};
  };
  while (auto batch = releases->batches->Pop(ctx)) {
    drain_progress();
    if (!all) all.emplace();
    // Copied into the running list before the batch is moved into the message. The total is
    // cumulative: batches of 10 and 5 releases are sent with totals 10 and 15, and the final
    // message repeats all 15.
    all->insert(all->end(), batch->begin(), batch->end());
    HelmReleasesMessage msg;
    msg.cluster = stream->cluster;
    msg.releases = std::move(*batch);
    msg.total = static_cast<int64_t>(all->size());
    msg.progress = progress;
    Broadcast(*stream, msg, "");
  }
  // The loop above also ends on cancellation. Without this check a list cut short would be
  // announced as done.
  if (ctx.Done()) return;
  drain_progress();
  HelmReleasesMessage final_msg;
  final_msg.cluster = stream->cluster;
  final_msg.releases = all;
  final_msg.done = true;
  final_msg.total = all ? static_cast<int64_t>(all->size()) : 0;
  final_msg.progress = progress;
  Broadcast(*stream, final_msg, " final");
  // Runs on this same task after the final message, so the events of the watch follow the complete
  // list.
  watchHelmSecrets(stream);
}

// Alternates between two phases. A list sets the baseline, or after a lost position finds what
// changed, and yields the resource version; a watch then continues from there. A new list is made
// only when that version is gone; other interruptions resume from the last version seen.
void HelmHandler::watchHelmSecrets(const std::shared_ptr<Stream>& stream) {
  const Context& ctx = stream->ctx;
  logger::Logf("[HelmHandler] Starting Helm secrets watch for cluster: {}", stream->cluster);
  auto client = service_->GetK8sClient(stream->cluster);
  if (!client) {
    logger::Logf("[HelmHandler] Failed to get k8s client for watch: {}", client.error().message());
    return;
  }
  auto secrets = client->client.Secrets("");
  WatchState state;
  bool need_list = true;
  while (!ctx.Done()) {
    if (need_list) {
      kube::ListOptions opts;
      opts.label_selector = std::string(helm::kOwnerSelector);
      auto list = secrets.List(ctx, opts);
      if (!list) {
        logger::Logf("[HelmHandler] Failed to list secrets for watch: {}", list.error().message());
        (void)SystemClock().SleepFor(ctx, options_.watch_retry);
        continue;
      }
      // What the watch missed: every revision Secret that appeared, changed
      // status or went away since the last one seen.
      std::map<std::string, std::map<int64_t, helm::Release>> now;
      // Holds pointers into the list's items, so the list must stay alive and unmodified until the
      // changes are handled below.
      std::vector<std::pair<const boost::json::value*, std::string_view>> changed;
      for (const auto& item : list->items()) {
        auto parsed = helm::Service::ParseReleaseFromSecret(item);
        if (!parsed) continue;
        now[ReleaseKey(*parsed)][parsed->revision] = *parsed;
        if (!state.listed) continue;
        const auto* seen = [&]() -> const helm::Release* {
          auto k = state.revisions.find(ReleaseKey(*parsed));
          if (k == state.revisions.end()) return nullptr;
          auto r = k->second.find(parsed->revision);
          return r == k->second.end() ? nullptr : &r->second;
        }();
        // Say revision 3 was last seen as pending-upgrade. If the list now has it as deployed, it
        // counts as MODIFIED; a revision 4 not in the table counts as ADDED; an unchanged status
        // yields nothing.
        if (!seen) {
          changed.emplace_back(&item, "ADDED");
        } else if (seen->status != parsed->status) {
          changed.emplace_back(&item, "MODIFIED");
        }
      }
      if (state.listed) {
        // Entries left by the ended watch must not hold back the changes found by this list.
        state.last_status.clear();
        state.last_admitted.clear();
        // The comparison is by revision, not by release: if revisions 1 and 2 were known and only
        // 2 is listed, one "deleted" event goes out, carrying revision 1.
        for (const auto& [key, revisions] : state.revisions) {
          for (const auto& [revision, release] : revisions) {
            auto k = now.find(key);
            if (k != now.end() && k->second.contains(revision)) continue;
            logger::Logf("[HelmHandler] Helm release deleted: {}", key);
            HelmReleaseEvent event;
            event.cluster = stream->cluster;
            event.event_type = "deleted";
            event.release = release;
            Broadcast(*stream, event, " delete event");
          }
        }
      }
      // Replaced after the deletions were derived from the old table and before HandleChange runs,
      // since that function writes to the table too.
      state.revisions = std::move(now);
      for (const auto& [item, type] : changed) HandleChange(stream, state, type, *item);
      state.listed = true;
      // Starting the watch at the list's own version joins the two without a gap.
      state.resource_version = list->resource_version;
      need_list = false;
    }

    logger::Logf("[HelmHandler] Starting watch from ResourceVersion: {}", state.resource_version);
    kube::WatchOptions opts;
    opts.label_selector = std::string(helm::kOwnerSelector);
    opts.resource_version = state.resource_version;
    // Bookmarks move the version forward even when no Secret changes, which makes it less likely
    // to have expired when the watch is restarted.
    opts.allow_bookmarks = true;
    auto watch = secrets.Watch(ctx, opts);
    if (!watch) {
      // An expired version cannot be retried, so this goes back to the list without a pause. Other
      // errors wait and try the same version again.
      if (kube::IsGone(watch.error())) {
        need_list = true;
        continue;
      }
      logger::Logf("[HelmHandler] Failed to start watch: {}", watch.error().message());
      (void)SystemClock().SleepFor(ctx, options_.watch_retry);
      continue;
    }

    // The event loop of this watch; its thinning tables start empty.
    state.last_status.clear();
    state.last_admitted.clear();
    for (;;) {
      auto event = (*watch)->Next(ctx);
      // Covers both a failed read and the ordinary end of the watch; either way the code below
      // decides how to go on.
      if (!event || !*event) break;
      const kube::WatchEvent& e = **event;
      if (e.type == kube::EventType::kError) {
        if (kube::IsGone(e.AsError())) need_list = true;
        break;
      }
      // Advanced before the event is handled, and also for bookmarks and Secrets that do not
      // parse, so a restarted watch resumes after them.
      if (auto rv = ResourceVersionOf(e.object); !rv.empty()) state.resource_version = rv;
      if (e.type == kube::EventType::kBookmark) continue;
      HandleChange(stream, state, kube::EventTypeName(e.type), e.object);
    }
    (*watch)->Stop();
    if (ctx.Done()) return;
    if (need_list) continue;  // the resource version is gone: relist at once
    if (!SystemClock().SleepFor(ctx, options_.watch_restart)) return;
    logger::Logf("[HelmHandler] Restarting watch for cluster: {}", stream->cluster);
  }
}

// Turns one Secret change into an event. Deletions are sent at once from the parsed Secret and are
// not thinned; additions and modifications only trigger a fetch, which broadcasts the release's
// current data. Secrets that do not parse and other event types are dropped before any state is
// touched.
void HelmHandler::HandleChange(const std::shared_ptr<Stream>& stream, WatchState& state, std::string_view type,
                               const boost::json::value& object) {
  auto parsed = helm::Service::ParseReleaseFromSecret(object);
  if (!parsed) return;
  std::string event_type = type == "ADDED" ? "added" : type == "MODIFIED" ? "modified" : type == "DELETED" ? "deleted" : "";
  if (event_type.empty()) return;
  std::string key = ReleaseKey(*parsed);
  if (event_type == "deleted") {
    if (auto k = state.revisions.find(key); k != state.revisions.end()) {
      k->second.erase(parsed->revision);
      // Drops the release's entry with its last revision, so no empty entries pile up.
      if (k->second.empty()) state.revisions.erase(k);
    }
    logger::Logf("[HelmHandler] Helm release deleted: {}", key);
    state.last_status.erase(key);
    HelmReleaseEvent event;
    event.cluster = stream->cluster;
    event.event_type = "deleted";
    event.release = *parsed;
    Broadcast(*stream, event, " delete event");
    return;
  }
  // Recorded before the thinning, so a suppressed change still counts as seen when a later list is
  // compared.
  state.revisions[key][parsed->revision] = *parsed;
  bool status_changed = false;
  // The first status seen for a release is not a change, and an empty one neither counts as a
  // change nor overwrites the stored one.
  if (auto it = state.last_status.find(key);
      it != state.last_status.end() && !parsed->status.empty() && parsed->status != it->second) {
    status_changed = true;
    logger::Logf("[HelmHandler] Status changed for {}: {} -> {}", key, it->second, parsed->status);
  }
  if (!parsed->status.empty()) state.last_status[key] = parsed->status;
  auto now = SteadyClock::now();
  // The window runs from the last admitted change. With a window of 5 s and one status throughout,
  // changes at 0, 2 and 6 s lead to fetches at 0 and 6; a new status at 2 s would pass at once and
  // restart the window.
  if (auto it = state.last_admitted.find(key);
      !status_changed && it != state.last_admitted.end() && now - it->second < options_.thinning) {
    return;
  }
  state.last_admitted[key] = now;
  // A separate task keeps the fetch's waits and retries from holding up the watch loop. The names
  // are copied because the parsed release ends with this call.
  tasks_.Start([this, stream, event_type, ns = parsed->namespace_, name = parsed->name] {
    Fetch(stream, event_type, ns, name);
  });
}

// Makes up to three attempts, as a read may fail or return a release without its chart or status.
// Only the last attempt's result is used.
void HelmHandler::Fetch(const std::shared_ptr<Stream>& stream, std::string event_type, std::string ns,
                        std::string name) {
  Result<helm::Release> result = Fail("not fetched");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The pause grows by one step each time: with a step of 100 ms, none before the first attempt,
    // then 100 and 200 ms.
    if (attempt > 1) std::this_thread::sleep_for(options_.fetch_step * (attempt - 1));
    result = service_->GetReleaseBasic(stream->ctx, stream->cluster, ns, name);
    if (!result) {
      logger::Logf("[HelmHandler] Attempt {}: Failed to fetch release {}/{}: {}", attempt, ns, name,
                   result.error().message());
      continue;
    }
    if (!result->chart.empty() && !result->status.empty()) break;
    logger::Logf("[HelmHandler] Attempt {}: Got incomplete data for {}/{}, retrying...", attempt, ns, name);
  }
  // After the last attempt a missing status is tolerated, but without a chart no event is sent.
  if (!result || result->chart.empty()) {
    logger::Logf("[HelmHandler] Failed to get complete release data for {}/{} after retries", ns, name);
    return;
  }
  logger::Logf("[HelmHandler] Helm release {}: {}/{} (chart={}, status={}, rev={})", event_type, ns, name,
               result->chart, result->status, result->revision);
  HelmReleaseEvent event;
  event.cluster = stream->cluster;
  event.event_type = event_type;
  event.release = std::move(*result);
  Broadcast(*stream, event, " event");
}

}  // namespace halcyra::websocket::handlers
