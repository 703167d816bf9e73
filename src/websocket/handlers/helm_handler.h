// HelmHandler: the channel's "helm" messages. A client subscribes to a
// cluster's Helm releases ({"action":"subscribe","cluster":K}); the topic
// "helm:releases:" + K then gets the releases in per-namespace batches
// (HelmReleasesMessage, `done` false, a growing `total`), one closing
// message with every release (`done` true), and from then on one
// HelmReleaseEvent per change seen by a watch of the Secrets labelled
// owner=helm: "deleted" at once for each deleted revision Secret, "added" and
// "modified" after a fetch of the release's newest revision (3 tries; a
// change that carries no new status passes at most once per 500 ms).
//
// One stream per cluster, shared by every subscriber. It ends when its topic
// empties: an "unsubscribe" of the last subscriber, or (OnTopicEmpty, from
// the hub) the last subscriber's connection closing. A start that fails is
// retried with back-off (5 s doubling to 60 s) while subscribers remain. The
// watch asks for bookmarks and resumes from the last resource version seen;
// after a 410 it lists again and sends, for every revision Secret that came,
// went or changed status meanwhile, the event the watch would have given.
//
// Thread-safe. Each stream runs on a task of its own (listing, then the watch
// with its event loop), plus one short task per fetch; the destructor stops
// every stream and joins them all. The handler keeps the Helm service alive;
// the hub it only refers to (the hub's router holds the handler), and once the
// hub is gone nothing is sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "helm/models.h"
#include "helm/service.h"
#include "runtime/task_threads.h"
#include "websocket/core/handler.h"
#include "websocket/core/hub.h"
#include "websocket/core/message.h"

namespace halcyra::websocket::handlers {

inline constexpr std::string_view kHelmTopicPrefix = "helm:releases:";

struct LoadProgress {
  int64_t namespaces_total = 0;
  int64_t namespaces_completed = 0;
};

// One batch of the initial listing, or (done) the closing message.
struct HelmReleasesMessage final : core::Message, core::BaseMessage {
  HelmReleasesMessage() : core::BaseMessage("helm") {}
  std::string cluster;
  std::optional<std::vector<helm::Release>> releases;  // null when none was ever listed
  std::string namespace_;                               // never set
  bool done = false;
  int64_t total = 0;
  std::optional<LoadProgress> progress;
  Result<std::string> Marshal() const override;
  const core::MessageType& Type() const override { return message_type; }
};

// One change of one release.
struct HelmReleaseEvent final : core::Message, core::BaseMessage {
  HelmReleaseEvent() : core::BaseMessage("helm") {}
  std::string cluster;
  std::string event_type;  // "added", "modified", "deleted"
  helm::Release release;
  Result<std::string> Marshal() const override;
  const core::MessageType& Type() const override { return message_type; }
};

class HelmHandler final : public core::MessageHandler {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct Options {
    Duration thinning = std::chrono::milliseconds(500);
    Duration fetch_step = std::chrono::milliseconds(500);  // before try n: (n-1) steps
    Duration watch_retry = std::chrono::seconds(5);
    Duration watch_restart = std::chrono::seconds(1);
    Duration start_retry = std::chrono::seconds(5);  // doubled each time
    Duration start_retry_max = std::chrono::seconds(60);
  };

  static std::shared_ptr<HelmHandler> NewHelmHandler(std::shared_ptr<helm::Service> service,
                                                     std::shared_ptr<core::Hub> hub, Options options);
  static std::shared_ptr<HelmHandler> NewHelmHandler(std::shared_ptr<helm::Service> service,
                                                     std::shared_ptr<core::Hub> hub) {
    return NewHelmHandler(std::move(service), std::move(hub), Options{});
  }
  // Stops every stream and joins its tasks.
  ~HelmHandler() override;

  // "subscribe" and "unsubscribe" (exactly so); other actions are ignored.
  // A payload that cannot be decoded is the error returned.
  Status HandleMessage(const Context& ctx, const core::ConnectionPtr& connection,
                       const core::IncomingMessage& message) override;
  std::vector<core::MessageType> MessageTypes() const override { return {"helm"}; }

  // The hub's topic-empty callback: stops the stream of a Helm topic.
  void OnTopicEmpty(const std::string& topic);
  // Streams in the table.
  size_t ActiveStreams() const;

 private:
  struct Stream;
  struct WatchState;
  HelmHandler(std::shared_ptr<helm::Service> service, std::shared_ptr<core::Hub> hub, Options options)
      : service_(std::move(service)), hub_(std::move(hub)), options_(options) {}

  Status handleSubscribe(const core::ConnectionPtr& connection, const std::string& cluster);
  Status handleUnsubscribe(const core::ConnectionPtr& connection, const std::string& cluster);
  void StopStream(const std::string& cluster);
  void streamReleases(const std::shared_ptr<Stream>& stream);
  void watchHelmSecrets(const std::shared_ptr<Stream>& stream);
  void HandleChange(const std::shared_ptr<Stream>& stream, WatchState& state, std::string_view type,
                    const boost::json::value& object);
  void Fetch(const std::shared_ptr<Stream>& stream, std::string event_type, std::string ns, std::string name);
  void Broadcast(const Stream& stream, const core::Message& message, std::string_view what);

  const std::shared_ptr<helm::Service> service_;
  // Weak: the hub's router holds this handler.
  const std::weak_ptr<core::Hub> hub_;
  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  TaskThreads tasks_{TaskGuardTexts{"[PANIC] HelmHandler: %v", "panic in HelmHandler: %v"}};
};

}  // namespace halcyra::websocket::handlers
