/*
 * Turns each topic's stream of messages into batch messages. Add encodes a message, stores the
 * bytes in the topic's batch and arms a timer or, when the batch is full, starts a flush. The
 * timer, the size trigger, FlushTopic and CleanupTopic all end in FlushExtracted, which empties
 * the batch and sends its contents through SendBatches. Impl holds the batches and sort
 * preferences and is shared with flushes running on the pool, while the Scheduler supplies the
 * thread that waits for due times.
 */
#include "websocket/batcher.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <boost/json.hpp>

#include "runtime/crash_guard.h"
#include "common/json_writer.h"
#include "runtime/worker_pool.h"
#include "logger/logger.h"
#include "websocket/broadcaster.h"

namespace halcyra::websocket {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The row a live-list message is about: its "item", when that is a row.
watcher::ItemRef ItemOf(const watcher::WireMap& data) {
  auto it = data.find("item");
  if (it == data.end()) return nullptr;
  if (const auto* item = std::get_if<watcher::ItemRef>(&it->second)) return *item;
  return nullptr;
}

// A missing key and a value that is not a string both read as empty. The view points into `row`,
// which must outlive it.
std::string_view TextOf(const boost::json::object& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->value().is_string()) return {};
  return it->value().as_string();
}

// The key under which messages about one object share a slot, or nothing.
std::optional<std::string> SlotKey(const watcher::ItemRef& item) {
  if (!item) return std::nullopt;
  // The "u:" and "n:" prefixes keep a uid from colliding with a namespace and name pair. A row
  // with just the name "web" gets "n:default/web".
  if (auto uid = TextOf(*item, "uid"); !uid.empty()) return fmt::format("u:{}", uid);
  auto name = TextOf(*item, "name");
  if (name.empty()) return std::nullopt;
  auto ns = TextOf(*item, "namespace");
  return fmt::format("n:{}/{}", ns.empty() ? std::string_view("default") : ns, name);
}

constexpr size_t kMinBatchSize = 100;

}  // namespace

Result<std::string> BatchedMessage::Marshal() const {
  JsonWriter w(JsonMode::kChannel);
  w.BeginObject();
  WriteEnvelope(w);
  w.Field("topic", topic);
  w.Key("events");
  w.BeginArray();
  for (const auto& event : events) w.Raw(event);
  w.EndArray();
  w.Field("count", count);
  w.EndObject();
  return w.Take();
}

// Runs callbacks at their time, on one thread of its own.
class EventBatcher::Scheduler {
 public:
  using Fire = std::function<void()>;

  Scheduler()
      : thread_([this] {
          InstallThreadSignalStack();
          Run();
        }) {}
  ~Scheduler() { Stop(); }

  void Add(SteadyClock::time_point when, Fire fire) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      queue_.emplace(when, std::move(fire));
    }
    // The new entry may be due before the one the thread is waiting for, so the thread has to look
    // at the queue again.
    changed_.notify_one();
  }

  // Drops what is still queued and joins the thread. Idempotent.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_.clear();
    }
    changed_.notify_one();
    // Waits for a callback that is already running, so none runs after Stop returns.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // Copied, not referenced: the wait releases the lock, and Stop may clear the queue
      // meanwhile.
      auto when = queue_.begin()->first;
      if (SteadyClock::now() < when) {
        changed_.wait_until(lock, when);
        continue;
      }
      Fire fire = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // Callbacks run unlocked, so they may call Add and do not block other threads that do.
      lock.unlock();
      fire();
      // Destroys the callback's captures before the lock is taken again, so their destructors do
      // not run under it.
      fire = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  // Ordered by due time; entries with equal times run in the order they were added.
  std::multimap<SteadyClock::time_point, Fire> queue_;
  bool stopped_ = false;
  // Declared last so that the lock, the queue and the flag exist before the thread starts using
  // them.
  std::thread thread_;
};

// One topic's pending messages.
struct TopicBatch {
  TopicBatch(std::string topic, size_t capacity) : topic(std::move(topic)) {
    events.reserve(capacity);
    index.reserve(capacity);
  }
  const std::string topic;
  std::mutex mu;        // events, index, timer
  std::mutex flush_mu;  // held for one whole flush, the send included
  std::vector<std::string> events;
  std::unordered_map<std::string, size_t> index;  // coalescing key -> slot
  uint64_t timer = 0;   // the armed timer's id; 0 when none
};

struct EventBatcher::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::shared_ptr<TopicBroadcaster> hub, Duration interval, size_t max_batch, int64_t max_message_size)
      : hub(std::move(hub)), interval(interval), max_batch(max_batch), max_message_size(max_message_size) {}

  // The shared pointer keeps the batch alive for a flush even if CleanupTopic erases it from the
  // map meanwhile.
  std::shared_ptr<TopicBatch> Find(const std::string& topic) {
    std::shared_lock lock(mu);
    auto it = batches.find(topic);
    return it == batches.end() ? nullptr : it->second;
  }

  Status FlushBatch(const std::string& topic) {
    auto batch = Find(topic);
    if (!batch) return {};
    return FlushExtracted(*batch);
  }

  void OnTimer(const std::string& topic, uint64_t id) {
    auto batch = Find(topic);
    if (!batch) return;
    {
      std::lock_guard lock(batch->mu);
      if (batch->timer != id) return;  // stopped, or replaced by a later one
    }
    (void)FlushExtracted(*batch);
  }

  Status FlushExtracted(TopicBatch& batch) {
    // Held through the send, so a second flush of this topic cannot overtake the first. The
    // batch's own lock is released before sending, which lets producers go on adding.
    std::lock_guard flush_lock(batch.flush_mu);
    std::vector<std::string> pending;
    {
      std::lock_guard lock(batch.mu);
      // Cleared under the same lock as the swap, so the next message arms a new timer and one
      // still queued no longer matches.
      batch.timer = 0;
      if (batch.events.empty()) return {};
      pending.swap(batch.events);
      batch.events.reserve(max_batch);
      // The slots point into the vector just taken; a stale entry would send a later message to a
      // wrong or missing position.
      batch.index = {};
      batch.index.reserve(max_batch);
    }
    return SendBatches(batch.topic, std::move(pending));
  }

  // Sends the events as few batch messages as the size limit allows, in order.
  Status SendBatches(const std::string& topic, std::vector<std::string> events) {
    BatchedMessage empty;
    empty.topic = topic;
    // The envelope, the topic and room for the count's digits.
    const size_t overhead = empty.Marshal()->size() + 20;
    // Clamped because a negative limit would turn into a huge unsigned one. With a limit of 0,
    // each event travels alone.
    const size_t limit = static_cast<size_t>(std::max<int64_t>(max_message_size, 0));

    std::optional<Error> first_error;
    auto send = [&](std::vector<std::string> chunk) {
      BatchedMessage message;
      message.topic = topic;
      message.count = static_cast<int64_t>(chunk.size());
      message.events = std::move(chunk);
      if (auto st = hub->Broadcast(topic, message); !st && !first_error) first_error = st.error();
    };
    std::vector<std::string> chunk;
    size_t chunk_bytes = overhead;
    for (auto& event : events) {
      // The extra byte is the comma. With overhead 100, limit 300 and three events of 90 bytes,
      // the size goes 191, 282, then 373 would exceed it, so the third starts a new chunk. An
      // event too large by itself is still sent, alone.
      if (!chunk.empty() && chunk_bytes + event.size() + 1 > limit) {
        send(std::move(chunk));
        chunk = {};
        chunk_bytes = overhead;
      }
      chunk_bytes += event.size() + 1;
      chunk.push_back(std::move(event));
    }
    if (!chunk.empty()) send(std::move(chunk));
    if (first_error) return Fail(*first_error);
    return {};
  }

  const std::shared_ptr<TopicBroadcaster> hub;
  const Duration interval;
  const size_t max_batch;
  const int64_t max_message_size;
  // Starts at 1, since 0 in a batch means that no timer is armed.
  std::atomic<uint64_t> next_timer_id{1};

  mutable SharedMutex mu;  // batches, sort_prefs
  std::unordered_map<std::string, std::shared_ptr<TopicBatch>> batches;
  std::unordered_map<std::string, watcher::SortPreference> sort_prefs;
};

EventBatcher::EventBatcher(std::shared_ptr<TopicBroadcaster> hub, Duration batch_interval, size_t max_batch_size,
                           int64_t max_message_size)
    : impl_(std::make_shared<Impl>(std::move(hub), batch_interval, std::max(max_batch_size, kMinBatchSize),
                                   max_message_size)),
      scheduler_(std::make_unique<Scheduler>()) {}

// Flush tasks already handed to the pool hold their own reference to Impl and may still send after
// this returns.
EventBatcher::~EventBatcher() { scheduler_->Stop(); }

size_t EventBatcher::max_batch_size() const { return impl_->max_batch; }

Status EventBatcher::AddEvent(const std::string& topic, const core::Message& message) {
  return Add(topic, message, std::nullopt);
}

Status EventBatcher::AddEvent(const std::string& topic, const watcher::Message& message) {
  return Add(topic, message, SlotKey(ItemOf(message.GetData())));
}

Status EventBatcher::AddEvent(const std::string& topic, const WatcherMessage& message) {
  return Add(topic, message, SlotKey(ItemOf(message.Data())));
}

Status EventBatcher::Add(const std::string& topic, const core::Message& message, std::optional<std::string> key) {
  // Encoded before any lock is taken, so slow encoding blocks nobody and a failure leaves no empty
  // batch behind.
  auto bytes = message.Marshal();
  if (!bytes) return std::unexpected(bytes.error());

  std::shared_ptr<TopicBatch> batch;
  std::unique_lock<std::mutex> batch_lock;
  {
    std::unique_lock lock(impl_->mu);
    auto& slot = impl_->batches[topic];
    if (!slot) slot = std::make_shared<TopicBatch>(topic, impl_->max_batch);
    batch = slot;
    // Taken while the map is still locked. Otherwise CleanupTopic could remove and flush the batch
    // first, and this message would land in one that no flush can find.
    batch_lock = std::unique_lock(batch->mu);
  }

  if (key) {
    // The size before the push is the new slot's index. After objects A and B, a newer A
    // overwrites slot 0, leaving two events in the order A, B.
    auto [it, inserted] = batch->index.try_emplace(*key, batch->events.size());
    if (inserted) {
      batch->events.push_back(std::move(*bytes));
    } else {
      batch->events[it->second] = std::move(*bytes);  // keeps its first position, carries its latest message
    }
  } else {
    batch->events.push_back(std::move(*bytes));
  }

  // A weak reference, so a queued timer does not keep Impl alive.
  std::weak_ptr<Impl> weak = impl_;
  // Later messages do not restart the timer: with an interval of 250 ms, messages at 0, 100 and
  // 200 ms leave together at about 250 ms, unless the batch fills first.
  if (batch->timer == 0) {
    uint64_t id = impl_->next_timer_id++;
    batch->timer = id;
    scheduler_->Add(SteadyClock::now() + impl_->interval, [weak, topic, id] {
      auto impl = weak.lock();
      if (!impl) return;
      // A timer flush runs as a task of its own; its failure is ignored.
      if (!ElasticPool::Shared().TrySubmit([impl, topic, id] { impl->OnTimer(topic, id); })) impl->OnTimer(topic, id);
    });
  }
  if (batch->events.size() >= impl_->max_batch) {
    // Disowns the queued timer, whose id no longer matches when it fires.
    batch->timer = 0;
    auto flush = [impl = impl_, topic] {
      if (auto st = impl->FlushBatch(topic); !st) {
        logger::Logf("Failed to flush batch for topic {}: {}", topic, st.error());
      }
    };
    // If the pool refuses, the flush goes to the scheduler instead of running here: this thread
    // holds the batch's lock, which the flush needs too, so it would deadlock.
    if (!ElasticPool::Shared().TrySubmit(flush)) scheduler_->Add(SteadyClock::now(), flush);
  }
  return {};
}

Status EventBatcher::FlushTopic(const std::string& topic) { return impl_->FlushBatch(topic); }

void EventBatcher::CleanupTopic(const std::string& topic) {
  std::shared_ptr<TopicBatch> batch;
  {
    std::unique_lock lock(impl_->mu);
    if (auto it = impl_->batches.find(topic); it != impl_->batches.end()) {
      batch = std::move(it->second);
      impl_->batches.erase(it);
    }
    impl_->sort_prefs.erase(topic);
  }
  if (!batch) return;
  // Flushes through the pointer, because a lookup by topic no longer finds the batch.
  if (auto st = impl_->FlushExtracted(*batch); !st) {
    logger::Logf("CleanupTopic: failed to flush topic {} before cleanup: {}", topic, st.error());
  }
}

void EventBatcher::SetSortPreference(const std::string& topic, const std::string& sort_by,
                                     const std::string& sort_order) {
  std::unique_lock lock(impl_->mu);
  impl_->sort_prefs.insert_or_assign(
      topic, watcher::SortPreference{sort_by.empty() ? "age" : sort_by, sort_order.empty() ? "desc" : sort_order});
}

watcher::SortPreference EventBatcher::GetSortPreference(const std::string& topic) const {
  std::shared_lock lock(impl_->mu);
  if (auto it = impl_->sort_prefs.find(topic); it != impl_->sort_prefs.end()) return it->second;
  return watcher::SortPreference{"age", "desc"};
}

}  // namespace halcyra::websocket
