/*
 * A client message is decoded, turned into a topic and used to open or close an entry in streams_.
 * Opening one puts a loop on the shared elastic pool; each tick of that loop puts a fetch on the
 * same pool and waits for its reply through a one-slot queue, so a slow query can be abandoned at
 * the deadline. Cancellation flows downwards, from the connection's context to its streams and
 * from a stream to its current refresh. A loop removes only its own entry, since its key may have
 * passed to a newer stream.
 */
#include "websocket/handlers/metrics_handler.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/bounded_queue.h"
#include "common/json_reader.h"
#include "logger/logger.h"
#include "runtime/worker_pool.h"
#include "websocket/core/connection.h"

namespace halcyra::websocket::handlers {

namespace json = boost::json;
using core::ConnectionPtr;

namespace {

constexpr JsonFieldReader::Style kRequestStyle{.into = "Go struct field", .number_text = true};
constexpr std::string_view kTimedOut = "metrics provider unavailable: query timed out";
constexpr int kSeriesAttempts = 3;

json::value SeriesValue(const metrics::MetricResponse& r) {
  json::array labels, values;
  labels.reserve(r.labels.size());
  values.reserve(r.values.size());
  for (const auto& l : r.labels) labels.emplace_back(l);
  for (double v : r.values) values.emplace_back(v);
  json::object o{{"labels", std::move(labels)}, {"values", std::move(values)}};
  // An empty unit leaves the key out of the reply instead of sending an empty string.
  if (!r.unit.empty()) o["unit"] = r.unit;
  return o;
}

json::value WorkloadValue(const metrics::WorkloadMetricResponse& r) {
  json::object pods;
  for (const auto& [name, series] : r.pods) pods[name] = SeriesValue(series);
  return json::object{{"pods", std::move(pods)}};
}

// The reply payload: type, topic, timestamp, then data or error.
struct StreamReply {
  // Set only when the query succeeded; a fetch fills either this or error, never both.
  std::optional<json::value> data;
  std::string error;
};

// What a refresh's fetch has learnt so far, for a deadline that cuts it.
struct FetchProgress {
  // Guards both fields below: the fetch task writes them while the refresh may already be reading
  // them after its deadline.
  std::mutex mu;
  int answered = 0;  // attempts that came back (with an error)
  std::optional<Error> last_error;
};

}  // namespace

Result<MetricsStreamRequest> MetricsStreamRequest::Decode(const json::object& payload) {
  MetricsStreamRequest r;
  JsonFieldReader f(payload, "MetricsStreamRequest", kRequestStyle);
  // The braced list runs every read, left to right, before the loop looks at any status. With
  // several bad fields the error returned is therefore that of the first one in this order.
  for (auto st : {f.String("action", r.action), f.String("cluster", r.cluster), f.String("namespace", r.namespace_),
                  f.String("pod", r.pod), f.StringList("podNames", r.pod_names), f.String("nodeName", r.node_name),
                  f.String("container", r.container), f.String("metricType", r.metric_type),
                  f.String("timeRange", r.time_range), f.String("provider", r.provider),
                  f.Int("streamingRate", r.streaming_rate)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

std::string buildTopic(const MetricsStreamRequest& r) {
  if (!r.pod_names.empty()) {
    return fmt::format("workload_metrics:{}:{}:{}:{}", r.cluster, r.namespace_, r.metric_type, r.time_range);
  }
  // A node name wins over a pod name when both are given. Cluster c1, namespace ns1, pod p1, type
  // cpu and range 1h give "metrics:c1:ns1:p1:cpu:1h"; adding node n1 puts n1 in the place of p1.
  return fmt::format("metrics:{}:{}:{}:{}:{}", r.cluster, r.namespace_, r.node_name.empty() ? r.pod : r.node_name,
                     r.metric_type, r.time_range);
}

struct MetricsStreamHandler::Stream {
  // ctx is declared before connection, so it is initialised first and reads c before c is moved
  // from. Keep that member order.
  Stream(ConnectionPtr c, std::string k, std::string t, MetricsStreamRequest r, std::chrono::nanoseconds i)
      : ctx(Context::WithCancel(c->Context())),
        connection(std::move(c)),
        key(std::move(k)),
        topic(std::move(t)),
        request(std::move(r)),
        interval(i) {}

  const Context ctx;
  const ConnectionPtr connection;
  const std::string key;
  const std::string topic;
  const MetricsStreamRequest request;
  const std::chrono::nanoseconds interval;

  bool workload() const { return !request.pod_names.empty(); }
  std::string_view reply_type() const { return workload() ? "workload_metrics" : "metrics"; }
};

std::shared_ptr<MetricsStreamHandler> MetricsStreamHandler::NewMetricsStreamHandler(
    std::shared_ptr<metrics::Service> service, Options options) {
  // The constructor is private, which rules out make_shared. The handler must be owned by a
  // shared_ptr because its tasks call shared_from_this.
  return std::shared_ptr<MetricsStreamHandler>(new MetricsStreamHandler(std::move(service), options));
}

MetricsStreamHandler::MetricsStreamHandler(std::shared_ptr<metrics::Service> service, Options options)
    : metrics_service_(std::move(service)),
      options_(options),
      clock_(options.clock ? *options.clock : SystemClock()) {}

Status MetricsStreamHandler::HandleMessage(const Context& ctx, const ConnectionPtr& connection,
                                           const core::IncomingMessage& message) {
  return Handle(ctx, connection, message);
}

Status MetricsStreamHandler::Handle(const Context& ctx, const ConnectionPtr& connection,
                                    const core::IncomingMessage& message) {
  (void)ctx;  // a stream lives on the connection's context
  auto object = message.PayloadObject();
  if (!object) return Fail(Error::Wrap("failed to unmarshal metrics request", object.error()));
  auto request = MetricsStreamRequest::Decode(*object);
  if (!request) return Fail(Error::Wrap("failed to unmarshal metrics request", request.error()));
  // Start and stop build the key the same way, so a stop has to repeat the cluster, namespace,
  // target, metric type and range of its start. Otherwise it finds no stream and still succeeds.
  std::string topic = buildTopic(*request);
  std::string key = connection->ID() + ":" + topic;
  if (request->action == "stop") return stopStream(key);
  if (request->action == "start") {
    startStream(connection, key, topic, std::move(*request));
    return {};
  }
  return Failf("unknown action: {}", request->action);
}

void MetricsStreamHandler::startStream(const ConnectionPtr& connection, const std::string& key,
                                       const std::string& topic, MetricsStreamRequest request) {
  (void)stopStream(key);
  auto interval = metrics::StreamInterval(request.time_range, request.streaming_rate);
  auto stream = std::make_shared<Stream>(connection, key, topic, std::move(request), interval);
  {
    std::lock_guard lock(mu_);
    auto& slot = streams_[key];
    if (slot) slot->ctx.Cancel();  // a start that raced in between
    slot = stream;
  }
  auto self = shared_from_this();
  // Counted before submission, so a task that finishes at once cannot take the unsigned counter
  // below zero. The failure branch takes the count back.
  ++running_tasks_;
  if (!ElasticPool::Shared().TrySubmit([self, stream] {
        self->RunStream(stream);
        --self->running_tasks_;
      })) {
    --running_tasks_;
    logger::Logf("Failed to start metrics stream {}: no worker", topic);
    stopOwnStream(stream);
  }
}

Status MetricsStreamHandler::stopStream(const std::string& key) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(key);
    if (it == streams_.end()) return {};
    stream = std::move(it->second);
    streams_.erase(it);
  }
  // The entry has already left the map, so a start of the same key can fill the slot again without
  // being touched by this cancel.
  stream->ctx.Cancel();
  return {};
}

void MetricsStreamHandler::stopOwnStream(const std::shared_ptr<Stream>& stream) {
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream->key);
    // Comparing the pointer and not just the key protects a replacement: if a second start has
    // taken the slot, the old stream cancels itself and leaves the new entry alone.
    if (it != streams_.end() && it->second == stream) streams_.erase(it);
  }
  stream->ctx.Cancel();
}

void MetricsStreamHandler::OnConnectionClose(const ConnectionPtr& connection) {
  std::vector<std::string> keys;
  // The colon closes the id, so "c1:" does not match a key that begins with "c10:". The map is
  // ordered, so keys sharing the prefix lie next to each other.
  std::string prefix = connection->ID() + ":";
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.lower_bound(prefix); it != streams_.end() && it->first.starts_with(prefix); ++it) {
      keys.push_back(it->first);
    }
  }
  // stopStream locks mu_ itself, and the mutex is not recursive, so the keys are gathered first
  // and stopped after the lock is released.
  for (const auto& key : keys) (void)stopStream(key);
}

size_t MetricsStreamHandler::ActiveStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

void MetricsStreamHandler::RunStream(const std::shared_ptr<Stream>& stream) {
  try {
    auto interval = std::chrono::duration_cast<Clock::Duration>(stream->interval);
    // Ticks stay on a fixed grid counted from here. With a 2 s interval, a refresh that runs from
    // 2 s to 7 s makes the wait for 4 s return at once; next then moves past 6 s to 8 s, giving
    // one refresh at 7 s and not two. The interval must be positive, or that catch-up loop would
    // not end.
    auto next = clock_.SteadyNow() + interval;
    // False means the stream is already cancelled, so the loop can simply return.
    if (!fetchAndSendWithTimeout(stream)) return;
    while (clock_.WaitUntil(stream->ctx, next)) {
      // Ticks missed while a refresh ran collapse into this one.
      auto now = clock_.SteadyNow();
      while (next <= now) next += interval;
      if (!fetchAndSendWithTimeout(stream)) return;
    }
  } catch (const std::exception& e) {
    // Catching here lets RunStream return normally, so the task still lowers running_tasks_.
    logger::Logf("[PANIC] metrics stream {}: {}", stream->topic, e.what());
    stopOwnStream(stream);
  }
}

bool MetricsStreamHandler::fetchAndSendWithTimeout(const std::shared_ptr<Stream>& stream) {
  // One deadline for every attempt and pause of this refresh; the fetch
  // ends with the refresh.
  Context refresh = Context::WithTimeout(stream->ctx, options_.refresh_deadline);
  // One slot is enough because a fetch pushes at most one reply. Queue and progress are shared
  // pointers since the fetch may outlive this call.
  auto results = std::make_shared<BoundedQueue<StreamReply>>(1);
  auto progress = std::make_shared<FetchProgress>();
  auto service = metrics_service_;
  ++running_tasks_;
  // self keeps the handler alive until the fetch ends, and done lowers the counter on every way
  // out of the body.
  auto fetch = [self = shared_from_this(), service, stream, refresh, results, progress, this] {
    struct Done {
      std::atomic<size_t>& n;
      ~Done() { --n; }
    } done{running_tasks_};
    StreamReply reply;
    const auto& r = stream->request;
    if (stream->workload()) {
      metrics::WorkloadMetricQuery q{r.pod_names, r.namespace_, r.metric_type, r.time_range, ""};
      auto answer = service->QueryWorkloadMetrics(refresh, r.cluster, q);
      if (answer) {
        reply.data = WorkloadValue(*answer);
      } else if (!refresh.Done()) {
        reply.error = answer.error().message();
      } else {
        return;  // cut by the deadline: the refresh decides
      }
      (void)results->TryPush(std::move(reply));
      return;
    }
    metrics::MetricQuery q{r.pod, r.namespace_, r.container, r.node_name, r.metric_type, r.time_range, ""};
    for (int attempt = 1; attempt <= kSeriesAttempts; ++attempt) {
      auto answer = service->QueryMetrics(refresh, r.cluster, r.provider, q);
      if (answer) {
        reply.data = SeriesValue(*answer);
        (void)results->TryPush(std::move(reply));
        return;
      }
      if (refresh.Done()) return;  // cut by the deadline: the refresh reports what came before
      {
        std::lock_guard lock(progress->mu);
        progress->answered = attempt;
        progress->last_error = answer.error();
      }
      if (attempt == kSeriesAttempts) break;
      // With immediate errors and the default pauses, the attempts start at 0 s, 1 s and 3 s.
      auto pause = attempt == 1 ? options_.first_pause : options_.second_pause;
      if (!clock_.SleepFor(refresh, pause)) return;
    }
    // Reached only after three errors, so last_error is set; no lock is needed because this task
    // is its only writer.
    reply.error = fmt::format("Failed after {} attempts: {}", kSeriesAttempts, progress->last_error->message());
    (void)results->TryPush(std::move(reply));
  };
  // With no worker free, this tick is skipped without a reply and the stream tries again at the
  // next one.
  if (!ElasticPool::Shared().TrySubmit(std::move(fetch))) {
    --running_tasks_;
    refresh.Cancel();
    return !stream->ctx.Done();
  }

  // Waits for a reply or the end of the refresh. A fetch cut by the deadline pushes nothing, so
  // the branches below sort out why nothing came; the second TryPop picks up a reply that arrived
  // just as the wait ended.
  auto popped = results->Pop(refresh);
  std::optional<StreamReply> reply;
  if (popped) {
    reply = std::move(*popped);
  } else if (stream->ctx.Done()) {
    return false;  // stopped, replaced or closed: nothing more is sent
  } else if (auto late = results->TryPop()) {
    reply = std::move(*late);
  } else {
    std::lock_guard lock(progress->mu);
    // If attempt 1 fails at 1 s and attempt 2 hangs until the 10 s deadline, the client gets
    // "Failed after 1 attempts" and the stream goes on. Workload fetches never raise this count,
    // so a cut one is a time-out.
    if (progress->answered > 0) {
      reply = StreamReply{std::nullopt, fmt::format("Failed after {} attempts: {}", progress->answered,
                                                    progress->last_error->message())};
    }
  }
  // Tells a fetch that is still running to give up; after a delivered reply it has nothing left to
  // stop.
  refresh.Cancel();

  bool timed_out = !reply;
  if (timed_out) reply = StreamReply{std::nullopt, std::string(kTimedOut)};
  json::object payload{{"type", stream->reply_type()}, {"topic", stream->topic}, {"timestamp", clock_.Now().Unix()}};
  if (reply->data) payload["data"] = std::move(*reply->data);
  if (!reply->error.empty()) payload["error"] = reply->error;
  auto message = core::NewOutgoingMessage(stream->reply_type(), json::value(std::move(payload)));
  auto encoded = message.Marshal();
  Status sent = encoded ? stream->connection->Send(std::move(*encoded)) : Status(Fail(encoded.error()));
  if (!sent) logger::Logf("Failed to send metrics for {}: {}", stream->topic, sent.error().message());
  // An error reply that was sent does not end the stream; only silence until the deadline or a
  // failed send does.
  if (timed_out || !sent) {
    stopOwnStream(stream);
    return false;
  }
  return true;
}

}  // namespace halcyra::websocket::handlers
