/*
 * Runs cluster discoveries for clients and forwards their events as channel messages. A start
 * registers a stream in a table guarded by mu_ and launches a forwarding task, which launches the
 * discovery itself; the two are linked by a bounded event queue and share the stream's context.
 * Stop, restart, connection close and destruction all work by cancelling that context. The
 * forwarding task then takes its own entry out of the table and signals its end, which a restart
 * of the same key waits for.
 */
#include "websocket/handlers/cloud_discovery_handler.h"

#include <future>

#include <boost/json.hpp>

#include "common/json_reader.h"
#include "logger/logger.h"
#include "websocket/core/connection.h"
#include "websocket/core/message.h"

namespace halcyra::websocket::handlers {
namespace {

using core::ConnectionPtr;

constexpr JsonFieldReader::Style kPayloadStyle{.into = "Go struct field", .number_text = true};

bool IsFinalEvent(const cloud::DiscoveryEvent& event) {
  return event.type == cloud::kEventComplete || event.type == cloud::kEventError;
}

}  // namespace

Result<CloudDiscoverPayload> CloudDiscoverPayload::Decode(const boost::json::object& payload) {
  CloudDiscoverPayload p;
  JsonFieldReader r(payload, "cloudDiscoverPayload", kPayloadStyle);
  // The braced list is evaluated in full, left to right, before the loop looks at it: all ten
  // fields are read, and the first failure in this order is the one returned.
  for (auto st : {r.String("action", p.action), r.String("key", p.key), r.String("provider", p.provider),
                  r.String("ssoStartUrl", p.ssoStartUrl), r.String("profile", p.profile),
                  r.StringList("accountIds", p.accountIds), r.String("region", p.region),
                  r.Bool("allRegions", p.allRegions), r.String("projectId", p.projectId),
                  r.String("subscription", p.subscription)}) {
    if (!st) return Fail(st.error());
  }
  return p;
}

// `action` and `key` are left out because they only steer this handler.
cloud::DiscoverRequest CloudDiscoverPayload::Request() const {
  cloud::DiscoverRequest r;
  r.provider = provider;
  r.ssoStartUrl = ssoStartUrl;
  r.profile = profile;
  r.accountIds = accountIds;
  r.region = region;
  r.projectId = projectId;
  r.subscription = subscription;
  return r;
}

// One stream: its context (a child of the connection's), the connection and
// the request, and the signal its forwarding raises once it has ended.
struct CloudDiscoveryHandler::Stream {
  Stream(const Context& parent, ConnectionPtr c, CloudDiscoverPayload p)
      : ctx(Context::WithCancel(parent)), connection(std::move(c)), payload(std::move(p)), done(ended.get_future()) {}

  const Context ctx;
  const ConnectionPtr connection;
  const CloudDiscoverPayload payload;
  // Must stay declared before `done`: members are initialised in declaration order, and `done`
  // takes its future from this promise.
  std::promise<void> ended;
  const std::shared_future<void> done;
};

std::shared_ptr<CloudDiscoveryHandler> CloudDiscoveryHandler::NewCloudDiscoveryHandler(
    std::shared_ptr<cloud::Service> service) {
  return NewCloudDiscoveryHandler(std::move(service), Options{});
}

std::shared_ptr<CloudDiscoveryHandler> CloudDiscoveryHandler::NewCloudDiscoveryHandler(
    std::shared_ptr<cloud::Service> service, Options options) {
  return std::shared_ptr<CloudDiscoveryHandler>(new CloudDiscoveryHandler(std::move(service), options));
}

CloudDiscoveryHandler::CloudDiscoveryHandler(std::shared_ptr<cloud::Service> service, Options options)
    : cloudService_(std::move(service)), options_(options) {}

CloudDiscoveryHandler::~CloudDiscoveryHandler() {
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, stream] : activeStreams_) stream->ctx.Cancel();
  }
  // Joined after mu_ is released, because each ending stream task takes mu_ to remove its entry;
  // joining under the lock would deadlock.
  tasks_.JoinAll();
}

size_t CloudDiscoveryHandler::ActiveStreams() const {
  std::lock_guard lock(mu_);
  return activeStreams_.size();
}

Status CloudDiscoveryHandler::HandleMessage(const Context& ctx, const ConnectionPtr& connection,
                                            const core::IncomingMessage& message) {
  auto object = message.PayloadObject();
  if (!object) return Fail(Error::Wrap("failed to unmarshal cloud.discover payload", object.error()));
  auto payload = CloudDiscoverPayload::Decode(*object);
  if (!payload) return Fail(Error::Wrap("failed to unmarshal cloud.discover payload", payload.error()));
  if (payload->action == "stop") {
    handleStop(connection, payload->key);
    return {};
  }
  if (payload->action == "start") {
    handleStart(ctx, connection, *payload);
    return {};
  }
  return Failf("unknown action: {}", payload->action);
}

void CloudDiscoveryHandler::handleStart(const Context& ctx, const ConnectionPtr& connection,
                                        const CloudDiscoverPayload& payload) {
  StreamKey key{connection->ID(), payload.key};
  std::shared_ptr<Stream> previous;
  {
    std::lock_guard lock(mu_);
    if (auto it = activeStreams_.find(key); it != activeStreams_.end()) previous = it->second;
  }
  if (previous) {
    // Short: the old forwarding waits only for an event or its cancellation
    // (or offers its last event again, which the cancellation also ends).
    previous->ctx.Cancel();
    // Waiting happens outside mu_, since the old task needs that lock before it can signal. Once
    // this returns, no event of the old stream can follow one of the new stream under the same
    // key.
    previous->done.wait();
  }
  auto stream = std::make_shared<Stream>(ctx, connection, payload);
  {
    std::lock_guard lock(mu_);
    activeStreams_[key] = stream;
  }
  // `this` outlives the task: the destructor cancels every stream and joins.
  tasks_.Start([this, stream, key] {
    runDiscovery(stream);
    // Forwarding is over, so a discovery that is still running is told to stop; nobody reads its
    // queue any more.
    stream->ctx.Cancel();
    {
      std::lock_guard lock(mu_);
      auto it = activeStreams_.find(key);
      // The entry may already be gone after a connection close, or may belong to another stream,
      // so the task erases it only when it is still its own.
      if (it != activeStreams_.end() && it->second == stream) activeStreams_.erase(it);
    }
    // Signalled last, after the table is clean, so a waiting start can insert its stream without
    // meeting this one.
    stream->ended.set_value();
  });
}

void CloudDiscoveryHandler::handleStop(const ConnectionPtr& connection, const std::string& key) {
  std::lock_guard lock(mu_);
  // The entry stays in the table until the task removes it, so a start that follows at once still
  // finds the old stream and waits for it. An unknown key is ignored.
  if (auto it = activeStreams_.find({connection->ID(), key}); it != activeStreams_.end()) it->second->ctx.Cancel();
}

void CloudDiscoveryHandler::OnConnectionClose(const ConnectionPtr& connection) {
  std::lock_guard lock(mu_);
  for (auto it = activeStreams_.begin(); it != activeStreams_.end();) {
    if (it->first.first == connection->ID()) {
      it->second->ctx.Cancel();
      it = activeStreams_.erase(it);
    } else {
      ++it;
    }
  }
}

void CloudDiscoveryHandler::runDiscovery(const std::shared_ptr<Stream>& stream) {
  // Shared by both threads, because the discovery may still be pushing after the forwarding loop
  // has left; the task keeps the queue, stream and service alive by itself.
  auto events = std::make_shared<cloud::DiscoveryEventQueue>(options_.event_queue);
  tasks_.Start([service = cloudService_, stream, events] {
    service->DiscoverClustersStreaming(stream->ctx, stream->payload.Request(), *events);
  });
  while (auto event = events->Pop(stream->ctx)) sendEvent(*stream, *event);
}

void CloudDiscoveryHandler::sendEvent(const Stream& stream, const cloud::DiscoveryEvent& event) const {
  auto message = core::NewOutgoingMessage("cloud.discover", event.ToJson());
  auto bytes = message.MarshalShared();
  if (!bytes) return;
  auto st = stream.connection->Send(*bytes);
  if (st) return;
  logger::Logf("Failed to send cloud discovery event: {}", st.error().message());
  // Progress may be lost under load, but without its last event a client could not tell that the
  // discovery had ended.
  if (!IsFinalEvent(event)) return;
  // The last event of a stream: offered again while only the queue is full.
  while (!st && core::IsError(st.error(), core::ErrRateLimitExceeded()) &&
         stream.connection->State() == core::ConnectionState::kOpen) {
    // True means the stream was cancelled during the wait. With the default interval of 20 ms the
    // same encoded bytes are offered up to about 50 times a second.
    if (stream.ctx.WaitFor(options_.final_event_retry)) return;
    st = stream.connection->Send(*bytes);
  }
}

}  // namespace halcyra::websocket::handlers
