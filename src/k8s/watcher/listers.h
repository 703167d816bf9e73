// Listers: what a watch loop lists and watches one resource type of one
// cluster through.
//
//   TypedLister    the 29 built-in (group, resource) pairs of
//                  TypedResourceVersion, always served at the table's
//                  version (autoscaling v2, policy v1 ...) whatever version
//                  was asked; Pod lists come back presimplified (finished
//                  rows) and Pod watch events are tagged typed, so their rows
//                  are built by the typed Pod builder. Its watch runs through
//                  a TypedWatchAdapter.
//   DynamicLister  every other resource, custom ones included.
//
// Listers hold no state beyond their fields, may serve many calls at once,
// and never retry: every client error (and "no typed client for %s/%s/%s")
// reaches the caller unchanged. Namespace makes a new lister.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/value.hpp>

#include "common/bounded_queue.h"
#include "common/context.h"
#include "common/error.h"
#include "kube/rest/client.h"
#include "kube/rest/watch.h"

namespace halcyra::watcher {

// One event of a lister's watch. `typed_pod`: the object is a Pod read
// through the typed client.
struct ListerEvent {
  kube::EventType type = kube::EventType::kAdded;
  boost::json::value object;
  bool typed_pod = false;
};

// A lister's event stream. Next blocks for the next event: nullopt once the
// stream ended, the context's error when it ended first. Stop ends the
// stream from any thread, any number of times.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual Result<std::optional<ListerEvent>> Next(const Context& ctx) = 0;
  virtual void Stop() = 0;
};

class ResourceLister {
 public:
  virtual ~ResourceLister() = default;
  // The list object as the API answers it ("metadata", "items"), or a
  // presimplified list.
  virtual Result<boost::json::value> List(const Context& ctx, const kube::ListOptions& opts) const = 0;
  virtual std::shared_ptr<const ResourceLister> Namespace(const std::string& ns) const = 0;
  virtual Result<std::unique_ptr<EventStream>> Watch(const Context& ctx, const kube::WatchOptions& opts) const = 0;
  // True for the typed lister (diagnostics, tests).
  virtual bool typed() const = 0;
};

// The version the typed lister serves (group, resource) at, or nullopt when
// the pair is not one of its 29.
std::optional<std::string_view> TypedResourceVersion(std::string_view group, std::string_view resource);

class DynamicLister final : public ResourceLister {
 public:
  DynamicLister(kube::DynamicClient client, kube::GroupVersionResource gvr, std::string ns = "");
  Result<boost::json::value> List(const Context& ctx, const kube::ListOptions& opts) const override;
  std::shared_ptr<const ResourceLister> Namespace(const std::string& ns) const override;
  Result<std::unique_ptr<EventStream>> Watch(const Context& ctx, const kube::WatchOptions& opts) const override;
  bool typed() const override { return false; }

 private:
  kube::ResourceClient Handle() const;
  kube::DynamicClient client_;
  kube::GroupVersionResource gvr_;
  std::string ns_;
};

class TypedLister final : public ResourceLister {
 public:
  // `queue_capacity`: room of the watch adapter's queue.
  TypedLister(kube::TypedClient client, kube::GroupVersionResource gvr, std::string ns = "",
              size_t queue_capacity = 32);
  Result<boost::json::value> List(const Context& ctx, const kube::ListOptions& opts) const override;
  std::shared_ptr<const ResourceLister> Namespace(const std::string& ns) const override;
  Result<std::unique_ptr<EventStream>> Watch(const Context& ctx, const kube::WatchOptions& opts) const override;
  bool typed() const override { return true; }

 private:
  // The client of the pair at the table's version, in the lister's namespace
  // when the resource is namespaced. Fails with "no typed client for
  // %s/%s/%s" outside the table.
  Result<kube::ResourceClient> Handle() const;
  kube::TypedClient client_;
  kube::GroupVersionResource gvr_;
  std::string ns_;
  size_t queue_capacity_;
};

// Runs a watch on a task of its own that hands its events to a queue of
// `capacity` (32 in the service), tagging Pod objects typed; the inner
// stream decodes ahead while the consumer works. The task waits while the
// queue is full. Stop ends the task (and the inner watch) promptly; the
// destructor stops and joins it.
class TypedWatchAdapter final : public EventStream {
 public:
  TypedWatchAdapter(std::unique_ptr<kube::Watch> inner, bool pods, size_t capacity);
  ~TypedWatchAdapter() override;
  Result<std::optional<ListerEvent>> Next(const Context& ctx) override;
  void Stop() override;

 private:
  void Run();

  std::unique_ptr<kube::Watch> inner_;
  const bool pods_;
  BoundedQueue<ListerEvent> out_;
  Context stop_;  // cancelled by Stop
  std::thread thread_;
};

}  // namespace halcyra::watcher
