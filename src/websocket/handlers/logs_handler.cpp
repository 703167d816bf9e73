/*
 * Runs pod log streams: a request opens a stream that reads the recent lines of one or more pods,
 * sends them in time order and then, if asked, keeps sending new ones. HandleMessage only
 * registers or cancels a stream; RunStream does the work on a pool task, through run. In the live
 * phase follower tasks push lines into the stream's queue, and the one collector, on the stream's
 * own task, turns them into numbered batches. A workload also has a tracker task that starts
 * followers for added pods. The tasks share the Stream object, and cancelling its context is what
 * stops them.
 */
#include "websocket/handlers/logs_handler.h"

#include <algorithm>
#include <atomic>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/bounded_queue.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "kube/apimachinery/errors.h"
#include "kube/apimachinery/labels.h"
#include "kube/rest/logs.h"
#include "kube/rest/watch.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"
#include "websocket/core/connection.h"

namespace halcyra::websocket::handlers {

namespace json = boost::json;
using core::ConnectionPtr;

namespace {

constexpr JsonFieldReader::Style kPayloadStyle{.into = "Go struct field", .number_text = true};
constexpr int64_t kDefaultTailLines = 1000;

// Returns null both for a missing key and for a value of another type, so callers need one check.
// The pointer looks into `o` and is valid only while `o` is alive and unchanged.
const json::array* ArrayAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}
const json::object* ObjectAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}
// Accepts a null object, so the result of ObjectAt can be passed straight in; a missing or
// non-string value gives an empty string.
std::string StringAt(const json::object* o, std::string_view key) {
  if (!o) return "";
  const auto* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string PodName(const json::value& pod) {
  return pod.is_object() ? StringAt(ObjectAt(pod.get_object(), "metadata"), "name") : "";
}

// The names of the pod's containers under spec.<field>, in spec order.
std::vector<std::string> ContainerNames(const json::value& pod, std::string_view field) {
  std::vector<std::string> names;
  if (!pod.is_object()) return names;
  const auto* spec = ObjectAt(pod.get_object(), "spec");
  const auto* list = spec ? ArrayAt(*spec, field) : nullptr;
  if (!list) return names;
  for (const auto& c : *list) {
    // A container without a string name still adds an empty name, so the result has one entry for
    // each object in the list.
    if (c.is_object()) names.push_back(StringAt(&c.get_object(), "name"));
  }
  return names;
}

// The pod rows of the "pods" reply.
json::array PodInfoList(const json::array& pods) {
  json::array rows;
  for (const auto& pod : pods) {
    if (!pod.is_object()) continue;
    const auto* status = ObjectAt(pod.get_object(), "status");
    bool ready = false;
    int64_t restarts = 0;
    if (status) {
      if (const auto* conditions = ArrayAt(*status, "conditions")) {
        for (const auto& c : *conditions) {
          // A pod counts as ready only through a condition of type "Ready" whose status is the
          // text "True"; with no status or no such condition it stays false.
          if (c.is_object() && StringAt(&c.get_object(), "type") == "Ready" &&
              StringAt(&c.get_object(), "status") == "True") {
            ready = true;
          }
        }
      }
      if (const auto* statuses = ArrayAt(*status, "containerStatuses")) {
        for (const auto& s : *statuses) {
          if (!s.is_object()) continue;
          int64_t n = 0;
          // Restarts are summed over the containers: counts of 2 and 3 give 5. A count that is
          // missing or does not read as an integer adds nothing.
          if (const auto* r = s.get_object().if_contains("restartCount"); r && JsonToInt(*r, n)) restarts += n;
        }
      }
    }
    json::array containers;
    for (auto& name : ContainerNames(pod, "containers")) containers.emplace_back(name);
    rows.emplace_back(json::object{{"name", PodName(pod)},
                                   {"status", StringAt(status, "phase")},
                                   {"ready", ready},
                                   {"restartCount", restarts},
                                   {"containers", std::move(containers)}});
  }
  return rows;
}

json::value LineObject(const LogEntry& e) {
  return json::object{{"data", e.data},
                      {"podName", e.pod_name},
                      {"container", e.container},
                      {"timestamp", e.timestamp.FormatRFC3339Nano()}};
}

}  // namespace

Result<LogsPayload> LogsPayload::Decode(const json::object& payload) {
  LogsPayload p;
  JsonFieldReader r(payload, "logsPayload", kPayloadStyle);
  // The braced list runs all the readers before the loop looks at any result, so the error
  // returned is the first in this order: with both `key` and `tailLines` of a wrong type, the one
  // for `key`.
  for (auto st : {r.String("action", p.action), r.String("key", p.key), r.String("cluster", p.cluster),
                  r.String("namespace", p.namespace_), r.String("name", p.name), r.String("container", p.container),
                  r.String("resourceType", p.resource_type), r.String("selectedContainer", p.selected_container),
                  r.Int("tailLines", p.tail_lines), r.Bool("follow", p.follow), r.Bool("previous", p.previous)}) {
    if (!st) return Fail(st.error());
  }
  return p;
}

// Only one space is cut after the time, so a message's own indentation survives. For "error: disk
// full" the text before the space is "error:", which is no time, so the whole line is kept and
// stamped `now`.
LogEntry ParseLogLine(std::string_view line, const std::string& pod, const std::string& container, Time now) {
  auto space = line.find(' ');
  if (space != std::string_view::npos && space > 0) {
    if (auto t = Time::ParseRFC3339(line.substr(0, space))) {
      return LogEntry{std::string(line.substr(space + 1)), pod, container, *t};
    }
  }
  return LogEntry{std::string(line), pod, container, now};
}

// One stream: its context, the request it serves and the state its tasks
// share.
struct LogsHandler::Stream {
  // Members are initialised in the order they are declared, so `ctx` reads the connection out of
  // `c` before `connection` moves it away. Keep `ctx` declared before `connection`. The derived
  // context ends with the connection's, or earlier when this stream alone is cancelled.
  Stream(ConnectionPtr c, LogsPayload p, size_t live_capacity)
      : ctx(Context::WithCancel(c->Context())), connection(std::move(c)), request(std::move(p)), live(live_capacity) {}

  const Context ctx;
  const ConnectionPtr connection;
  const LogsPayload request;

  // Settled by run.
  std::optional<kube::TypedClient> client;
  // The settings from here to `single_pod` are written by run before it starts a follower or the
  // tracker and only read afterwards, which is why they need no lock.
  std::string container;
  int64_t tail = kDefaultTailLines;
  bool single_pod = true;

  // The live phase: followers hand lines to the collector.
  BoundedQueue<LogEntry> live;
  // Guards `followed`, which holds the pods that have a follower now. It is what keeps one pod
  // from being followed twice when run and the tracker both ask for it.
  std::mutex followed_mu;
  std::set<std::string> followed;
  // Raised before a follower is submitted and lowered when it ends. For a single pod, the drop to
  // zero closes the queue and so leads to "end".
  std::atomic<int> followers_running{0};

  // --- senders
  void Send(json::object payload) const {
    auto message = core::NewOutgoingMessage("logs", json::value(std::move(payload)));
    auto encoded = message.MarshalShared();
    if (!encoded) return;  // a payload that does not encode is dropped
    // A failed send is only logged; the stream goes on until its context is cancelled.
    if (auto st = connection->Send(*encoded); !st) logger::Logf("Failed to send logs message: {}", st.error());
  }
  // The client's key goes back in each reply, so that a client with several streams on one
  // connection can tell them apart.
  json::object Payload(std::string_view type) const { return json::object{{"type", type}, {"key", request.key}}; }
  void sendConnected() const { Send(Payload("connected")); }
  void sendEnd() const { Send(Payload("end")); }
  void sendError(const Error& err) const {
    auto p = Payload("error");
    p["error"] = fmt::format("Failed to stream logs: {}", err.message());
    Send(std::move(p));
  }
  void sendPods(json::array rows) const {
    auto p = Payload("pods");
    p["pods"] = std::move(rows);
    Send(std::move(p));
  }
  void sendContainers(const json::array& pods) const {
    // Names are unique over all pods and both lists: three replicas with "app" and "proxy" give
    // two entries. Regular containers are read first, so a name found in both lists is reported
    // with `init` false.
    std::set<std::string> seen;
    json::array entries;
    for (std::string_view field : {"containers", "initContainers"}) {
      bool init = field == "initContainers";
      for (const auto& pod : pods) {
        for (auto& name : ContainerNames(pod, field)) {
          if (!seen.insert(name).second) continue;
          entries.emplace_back(json::object{{"name", name}, {"init", init}});
        }
      }
    }
    auto p = Payload("containers");
    p["containers"] = std::move(entries);
    Send(std::move(p));
  }
  // Chunks of batch_lines lines, each one "batch" with the next sequence
  // number (taken whether or not the send succeeded).
  void sendEntryBatches(const std::vector<LogEntry>& lines, int64_t& sequence, size_t batch_lines) const {
    // With 450 lines, batches of 200 and `sequence` at 1, this sends 200, 200 and 50 lines as
    // numbers 1, 2 and 3 and leaves `sequence` at 4 for the caller's next batch. `batch_lines`
    // must be above 0, or `at` would not advance.
    for (size_t at = 0; at < lines.size(); at += batch_lines) {
      json::array chunk;
      for (size_t i = at; i < std::min(lines.size(), at + batch_lines); ++i) chunk.push_back(LineObject(lines[i]));
      auto p = Payload("batch");
      p["lines"] = std::move(chunk);
      p["sequence"] = sequence++;
      Send(std::move(p));
    }
  }
};

namespace {

using StreamPtr = std::shared_ptr<LogsHandler::Stream>;

// Finds the label selector that picks a workload's pods, by reading the workload and formatting
// its spec.selector. `kind` must already be in lower case, since the table is compared exactly;
// "pod" is not in it because run handles a single pod itself.
Result<std::string> workloadSelector(const kube::TypedClient& client, const Context& ctx, const std::string& kind,
                                     const std::string& ns, const std::string& name) {
  struct Reader {
    std::string_view kind;
    kube::ResourceClient (kube::TypedClient::*resource)(std::string) const;
  };
  static constexpr Reader kReaders[] = {
      {"job", &kube::TypedClient::Jobs},
      {"daemonset", &kube::TypedClient::DaemonSets},
      {"deployment", &kube::TypedClient::Deployments},
      {"replicaset", &kube::TypedClient::ReplicaSets},
      {"statefulset", &kube::TypedClient::StatefulSets},
  };
  for (const auto& r : kReaders) {
    // Each row pairs a kind with the client method that gives its resource, so supporting another
    // kind takes a row here and no new branch.
    if (r.kind != kind) continue;
    auto obj = (client.*r.resource)(ns).Get(ctx, name);
    if (!obj) return Fail(Error::Wrapf(obj.error(), "failed to get {}", kind));
    const json::value* selector = nullptr;
    if (obj->is_object()) {
      if (const auto* spec = ObjectAt(obj->get_object(), "spec")) selector = spec->if_contains("selector");
    }
    return kube::FormatLabelSelector(selector);
  }
  return Failf("unsupported resource type: {}", kind);
}

// The history of one pod: at most `tail` lines in log order. Cancellation
// (or the history's time limit) returns what was read; a failed read or an
// over-long line ends the reading without an error.
Result<std::vector<LogEntry>> fetchTail(const Context& ctx, kube::TypedClient& client, const std::string& ns,
                                        const std::string& pod, int64_t tail, const std::string& container,
                                        bool previous) {
  kube::PodLogOptions opts;
  opts.container = container;
  opts.timestamps = true;
  opts.tail_lines = tail;
  opts.previous = previous;
  auto stream = kube::OpenPodLogs(ctx, client.client(), ns, pod, opts);
  if (!stream) return Fail(stream.error());
  std::vector<LogEntry> lines;
  for (;;) {
    auto line = (*stream)->ReadLine(ctx);
    if (!line || !*line || (*line)->truncated) break;
    // Timestamps are requested, so a line with no text at all carries not even a time and is no
    // log entry.
    if ((*line)->text.empty()) continue;
    lines.push_back(ParseLogLine((*line)->text, pod, container, Time::NowLocal()));
  }
  return lines;
}

}  // namespace

std::shared_ptr<LogsHandler> LogsHandler::NewLogsHandler(std::shared_ptr<k8s::Interface> client) {
  return NewLogsHandler(std::move(client), Options{});
}

std::shared_ptr<LogsHandler> LogsHandler::NewLogsHandler(std::shared_ptr<k8s::Interface> client, Options options) {
  return std::shared_ptr<LogsHandler>(new LogsHandler(std::move(client), options));
}

LogsHandler::LogsHandler(std::shared_ptr<k8s::Interface> client, Options options)
    : k8s_client_(std::move(client)), options_(options) {}

size_t LogsHandler::ActiveStreams() const {
  std::lock_guard lock(mu_);
  return active_streams_.size();
}

Status LogsHandler::HandleMessage(const Context& ctx, const ConnectionPtr& connection,
                                  const core::IncomingMessage& message) {
  (void)ctx;  // a stream lives on the connection's context, not the message's
  auto object = message.PayloadObject();
  if (!object) return Fail(Error::Wrap("failed to unmarshal logs payload", object.error()));
  auto payload = LogsPayload::Decode(*object);
  if (!payload) return Fail(Error::Wrap("failed to unmarshal logs payload", payload.error()));
  if (payload->action == "start") {
    handleStart(connection, std::move(*payload));
    return {};
  }
  if (payload->action == "stop") {
    handleStop(connection, *payload);
    return {};
  }
  return Failf("unknown action: {}", payload->action);
}

void LogsHandler::handleStart(const ConnectionPtr& connection, LogsPayload payload) {
  // Built before the payload is moved into the stream, which would leave `payload.key` unusable.
  // The connection's ID is part of the key, so two clients may choose the same name.
  StreamKey key{connection->ID(), payload.key};
  auto stream = std::make_shared<Stream>(connection, std::move(payload), options_.live_queue);
  {
    std::lock_guard lock(mu_);
    // Looking up, cancelling and replacing happen under one lock, so two starts with the same key
    // cannot both stay in the table. A new key gets an empty slot, hence the null test.
    auto& slot = active_streams_[key];
    if (slot) slot->ctx.Cancel();  // not waited for: its task ends by itself
    slot = stream;
  }
  // Sent before the task is submitted, so that "connected" comes ahead of anything this stream's
  // task sends.
  stream->sendConnected();
  auto self = shared_from_this();
  // The task holds the handler as well as the stream, because RunStream uses both until its end.
  // If the pool refuses it, RunStream will never run, so the report, the cancelling and the
  // removal from the table are done here.
  if (!ElasticPool::Shared().TrySubmit([self, stream] { self->RunStream(stream); })) {
    stream->sendError(Error("no worker free for the log stream"));
    stream->ctx.Cancel();
    Forget(key, stream);
  }
}

// Only cancels. The entry stays in the table, and in ActiveStreams, until RunStream removes it; an
// unknown key is ignored, and the client gets no reply from here.
void LogsHandler::handleStop(const ConnectionPtr& connection, const LogsPayload& payload) {
  std::lock_guard lock(mu_);
  if (auto it = active_streams_.find({connection->ID(), payload.key}); it != active_streams_.end()) {
    it->second->ctx.Cancel();
  }
}

void LogsHandler::OnConnectionClose(const ConnectionPtr& connection) {
  std::lock_guard lock(mu_);
  for (auto it = active_streams_.begin(); it != active_streams_.end();) {
    if (it->first.first == connection->ID()) {
      it->second->ctx.Cancel();
      // Erased at once rather than left to the stream's task; the Forget that follows later then
      // finds nothing to remove.
      it = active_streams_.erase(it);
    } else {
      ++it;
    }
  }
}

void LogsHandler::Forget(const StreamKey& key, const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mu_);
  // The pointer is compared as well as the key: after a second "start" with the same key, the
  // older task arrives here while the slot already holds its successor, which must stay.
  if (auto it = active_streams_.find(key); it != active_streams_.end() && it->second == stream) {
    active_streams_.erase(it);
  }
}

void LogsHandler::RunStream(const std::shared_ptr<Stream>& stream) {
  auto st = run(stream);
  // A "not found" failure and a failure after cancellation are neither logged nor sent to the
  // client; other failures become an "error" message.
  if (!st && !kube::IsNotFound(st.error()) && !stream->ctx.Done()) {
    logger::Logf("Error streaming logs for {}: {}", stream->request.key, st.error());
    stream->sendError(st.error());
  }
  // Reached on success too. Followers and the tracker can still be waiting on this context when
  // run returns, and this is what lets them end.
  stream->ctx.Cancel();
  Forget({stream->connection->ID(), stream->request.key}, stream);
}

namespace {

// The live phase of a stream: followers, the pod tracker and the collector.
class LivePhase {
 public:
  LivePhase(StreamPtr stream, const LogsHandler::Options& options, std::string ns)
      : s_(std::move(stream)), options_(options), ns_(std::move(ns)) {}

  // Starts a follower of `pod` unless one runs. `since`: deliver only lines
  // after it; else the last `tail` lines first.
  void StartFollower(std::shared_ptr<LivePhase> self, const std::string& pod, std::optional<Time> since) {
    {
      std::lock_guard lock(s_->followed_mu);
      // The insert is both the test and the claim, made under the lock, so of two concurrent
      // callers for one pod only one goes on.
      if (!s_->followed.insert(pod).second) return;
    }
    // Must come before the submit: a follower that ended at once would otherwise lower the count
    // before it was raised, and the test for the last follower would miss.
    s_->followers_running.fetch_add(1);
    bool started = ElasticPool::Shared().TrySubmit([self, pod, since] {
      self->followPod(pod, since);
      self->FollowerEnded(pod);
    });
    // A refused task is undone as if it had run: the pod's claim and the count are released, and a
    // single pod's queue is closed, so the collector still ends.
    if (!started) FollowerEnded(pod);
  }

  void watchPods(std::shared_ptr<LivePhase> self, const std::string& selector) {
    kube::WatchOptions opts;
    opts.label_selector = selector;
    auto watch = s_->client->Pods(ns_).Watch(s_->ctx, opts);
    if (!watch) return;  // the stream goes on without tracking
    // Empty at first, so the first successful listing is sent even when it equals the rows run has
    // already sent.
    std::optional<std::string> last_sent;
    for (;;) {
      auto event = (*watch)->Next(s_->ctx);
      if (!event || !*event) break;
      const auto& ev = **event;
      // Errors, bookmarks and Status objects describe the watch and not a pod, so they start no
      // follower and cause no listing.
      if (ev.type == kube::EventType::kError || ev.type == kube::EventType::kBookmark || !ev.object.is_object() ||
          StringAt(&ev.object.get_object(), "kind") == "Status") {
        continue;
      }
      // A pod that already has a follower is left alone by the claim in StartFollower. A new one
      // is given no start time, so its last `tail` lines come first.
      if (ev.type == kube::EventType::kAdded) StartFollower(self, PodName(ev.object), std::nullopt);
      kube::ListOptions list_opts;
      list_opts.label_selector = selector;
      // The event serves only as a signal; the rows come from a fresh list, so each "pods" message
      // is the full set and not a change to it. If the list fails, the next event tries again.
      auto pods = s_->client->Pods(ns_).List(s_->ctx, list_opts);
      if (!pods) continue;
      json::array rows = PodInfoList(pods->items());
      std::string text = MarshalSorted(rows);
      // Many pod changes do not touch the fields shown in the rows. Comparing the encoded text
      // keeps those from sending the same list again.
      if (last_sent && *last_sent == text) continue;
      last_sent = std::move(text);
      s_->sendPods(std::move(rows));
    }
    (*watch)->Stop();
  }

  // Sends live lines in batches every collect interval (or at once when a
  // batch is full) until the followers of a single pod have ended ("end")
  // or the stream is cancelled (no "end").
  void Collect(int64_t sequence) {
    std::vector<LogEntry> buffer;
    buffer.reserve(options_.batch_lines);
    // The buffer is flushed as soon as it reaches `batch_lines`, so one flush makes at most one
    // message. `sequence` carries on from the history's numbers.
    auto flush = [&] {
      if (buffer.empty()) return;
      s_->sendEntryBatches(buffer, sequence, options_.batch_lines);
      buffer.clear();
    };
    auto next_tick = std::chrono::steady_clock::now() + options_.collect_interval;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        flush();
        // After a slow send the missed ticks are dropped instead of made up one by one: with a 100
        // ms interval, a tick due at 100 and reached at 350 moves to max(200, 350) = 350.
        next_tick = std::max(next_tick + options_.collect_interval, now);
        continue;
      }
      // Waits no longer than the time left to the next tick, so lines already in the buffer go out
      // on time even when no new ones come.
      auto line = s_->live.PopFor(s_->ctx, next_tick - now);
      if (line) {
        buffer.push_back(std::move(*line));
        if (buffer.size() >= options_.batch_lines) flush();
        continue;
      }
      // Tested before the closed queue, so a cancelled stream sends its buffered lines but no
      // "end", even if its follower has closed the queue meanwhile.
      if (s_->ctx.Done()) {
        flush();
        return;
      }
      // Closed alone is not enough: lines queued before the close must still be taken out before
      // "end" is sent.
      if (s_->live.closed() && s_->live.size() == 0) {
        flush();
        s_->sendEnd();
        return;
      }
    }
  }

 private:
  static std::string MarshalSorted(const json::array& rows) {
    JsonWriter w(JsonMode::kHttp);
    w.Value(rows);
    return w.Take();
  }

  void FollowerEnded(const std::string& pod) {
    {
      std::lock_guard lock(s_->followed_mu);
      // Releasing the name lets a later Added event for the same pod start a new follower.
      s_->followed.erase(pod);
    }
    // A single pod's stream ends with its follower: the collector drains the
    // queue and sends "end".
    if (s_->followers_running.fetch_sub(1) == 1 && s_->single_pod) s_->live.Close();
  }

  // Waits the retry delay; false when the stream was cancelled meanwhile.
  bool Pause() const { return !s_->ctx.WaitFor(options_.retry_delay); }

  // Follows one pod's log, opening it again whenever it ends, until the stream is cancelled, the
  // pod cannot be read or too many attempts in a row bring no line. With the default 30 attempts
  // and 2 s delay, a log that never opens is given up after about a minute of pauses.
  void followPod(const std::string& pod, std::optional<Time> since) {
    const Context& ctx = s_->ctx;
    int attempts = 0;
    while (!ctx.Done() && attempts < options_.max_attempts_without_progress) {
      kube::PodLogOptions opts;
      opts.follow = true;
      opts.timestamps = true;
      opts.container = s_->container;
      // `since` moves with each delivered line, so a reopened log continues from there; the tail
      // is asked for only while nothing has been delivered and no start time was given.
      if (since) {
        opts.since_time = *since;
      } else if (s_->tail > 0) {
        opts.tail_lines = s_->tail;
      }
      auto stream = kube::OpenPodLogs(ctx, s_->client->client(), ns_, pod, opts);
      if (!stream) {
        // A missing pod or a cancelled stream ends the follower at once; other failures wait and
        // count as an attempt. Pause is tested last, so no delay is spent when the answer is
        // already final.
        if (kube::IsNotFound(stream.error()) || ctx.Done() || !Pause()) return;
        ++attempts;
        continue;
      }
      bool delivered = false;
      for (;;) {
        auto line = (*stream)->ReadLine(ctx);
        if (!line || !*line || (*line)->truncated) break;
        if ((*line)->text.empty()) continue;
        LogEntry entry = ParseLogLine((*line)->text, pod, s_->container, Time::NowLocal());
        // The log may serve lines again from around the requested time, so only those strictly
        // later than the last delivered one pass.
        if (since && !(entry.timestamp > *since)) continue;
        // Copied first because the push moves the entry away. `since` takes it only after the push
        // succeeds, so it never names a line that was not handed over.
        Time stamp = entry.timestamp;
        if (!s_->live.Push(ctx, std::move(entry))) {
          (*stream)->Close();
          return;
        }
        since = stamp;
        attempts = 0;
        delivered = true;
      }
      (*stream)->Close();
      if (ctx.Done()) return;
      if (!s_->client->Pods(ns_).Get(ctx, pod)) return;  // the pod is gone
      if (!Pause()) return;
      // A log that opened but gave nothing new also counts as an attempt, while a delivered line
      // has reset the count to 0.
      if (!delivered) ++attempts;
    }
  }

  const StreamPtr s_;
  const LogsHandler::Options& options_;
  const std::string ns_;
};

}  // namespace

// Carries a stream from its request to its end: client, pods, container, history, then the live
// phase. The order matters, since the followers need the settings and last timestamps found
// earlier. When following, it returns only once the collector does.
Status LogsHandler::run(const std::shared_ptr<Stream>& stream) {
  const LogsPayload& req = stream->request;
  const Context& ctx = stream->ctx;
  auto client = k8s_client_->GetClientForCluster(req.cluster);
  if (!client) return Fail(Error::Wrapf(client.error(), "failed to get client for cluster {}", req.cluster));
  // The live tasks use this copy, since they may still be running after run and its local client
  // are gone.
  stream->client = *client;

  std::string kind = ToLower(req.resource_type);
  if (kind.empty()) kind = "pod";
  stream->container = !req.container.empty() ? req.container : req.selected_container;
  stream->tail = req.tail_lines > 0 ? req.tail_lines : kDefaultTailLines;
  // The log of a previous container is finished, so `previous` turns following off even when both
  // are requested.
  const bool following = req.follow && !req.previous;
  stream->single_pod = kind == "pod";

  json::array pods;
  std::string selector;
  if (stream->single_pod) {
    auto pod = client->Pods(req.namespace_).Get(ctx, req.name);
    if (!pod) return Fail(Error::Wrap("failed to get pod", pod.error()));
    pods.push_back(std::move(*pod));
    stream->sendContainers(pods);
  } else {
    auto sel = workloadSelector(*client, ctx, kind, req.namespace_, req.name);
    if (!sel) return Fail(sel.error());
    selector = std::move(*sel);
    kube::ListOptions opts;
    opts.label_selector = selector;
    auto list = client->Pods(req.namespace_).List(ctx, opts);
    if (!list) return Fail(Error::Wrap("failed to list pods", list.error()));
    pods = std::move(list->items());
    stream->sendPods(PodInfoList(pods));
    stream->sendContainers(pods);
  }
  // With no container named, the first container of the first pod is used, and for a workload that
  // one name is applied to all its pods.
  if (stream->container.empty() && !pods.empty()) {
    auto names = ContainerNames(pods.front(), "containers");
    if (!names.empty()) stream->container = names.front();
  }
  // Taken before the history is read, so that a pod with no history is followed from here and
  // lines written during the reading are not skipped.
  const Time start = Time::NowLocal();

  // History of every pod at once; a workload's reads share one time limit.
  std::vector<std::string> names;
  for (const auto& pod : pods) names.push_back(PodName(pod));
  std::mutex history_mu;
  std::vector<LogEntry> history;
  std::map<std::string, Time> last_stamp;
  std::optional<Error> single_failure;
  // A single pod's history has no limit of its own, only the stream's context. For a workload the
  // limit covers all the reads together, so one slow pod cannot hold back the stream.
  Context history_ctx = stream->single_pod ? ctx : Context::WithTimeout(ctx, options_.workload_history_limit);
  (void)ParallelFor(history_ctx, names, std::max<size_t>(1, std::min(names.size(), options_.history_parallelism)),
                    [&](const std::string& pod) {
                      auto lines = fetchTail(history_ctx, *client, req.namespace_, pod, stream->tail,
                                             stream->container, req.previous);
                      // The reads run in parallel; only the merging is under the lock. Each pod's
                      // lines are appended as one run, in log order.
                      std::lock_guard lock(history_mu);
                      if (!lines) {
                        single_failure = lines.error();
                        return;
                      }
                      if (!lines->empty()) last_stamp[pod] = lines->back().timestamp;
                      for (auto& l : *lines) history.push_back(std::move(l));
                    });
  // A failed read ends a single pod's stream with that error. In a workload the pod merely lacks
  // history and the others go on.
  if (stream->single_pod && single_failure) return Fail(*single_failure);
  // The sort must be stable: lines of one pod with equal timestamps keep their log order.
  std::stable_sort(history.begin(), history.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.timestamp < b.timestamp; });
  int64_t sequence = 1;
  stream->sendEntryBatches(history, sequence, options_.batch_lines);
  history.clear();

  if (!following) {
    stream->sendEnd();
    return {};
  }
  auto live = std::make_shared<LivePhase>(stream, options_, req.namespace_);
  // Started before the tracker, so these pods are already claimed when its Added events come. The
  // other way round, a pod could be followed from its tail and repeat lines the history has sent.
  for (const auto& pod : names) {
    auto it = last_stamp.find(pod);
    live->StartFollower(live, pod, it != last_stamp.end() ? it->second : start);
  }
  if (stream->single_pod && stream->followers_running.load() == 0) stream->live.Close();
  if (!stream->single_pod) {
    if (!ElasticPool::Shared().TrySubmit([live, selector] { live->watchPods(live, selector); })) {
      // Without the tracker the stream goes on with the pods it has; only new pods and "pods"
      // updates are missed.
      logger::Logf("Error streaming logs for {}: no worker free for the pod tracker", req.key);
    }
  }
  live->Collect(sequence);
  return {};
}

}  // namespace halcyra::websocket::handlers
