/*
 * Presents several broadcasters as one by passing each call to the members in list order, on the
 * caller's thread. A member that fails is logged and does not keep the later ones from being
 * called; the failures come back joined in one status. Sort preferences are written to every
 * member but read from the first. No lock is taken here, so concurrent calls reach the members
 * concurrently.
 */
#include "k8s/watcher/composite_broadcaster.h"

#include <utility>

#include "logger/logger.h"

namespace halcyra::watcher {

namespace {

// Collects member failures and joins them, one text per line.
class JoinedErrors {
 public:
  void Add(const Error& err) {
    if (!text_.empty()) text_.push_back('\n');
    text_ += err.message();
    ++count_;
  }
  Status Joined() const {
    // The count decides, not the text, so a failure with an empty message still comes back as a
    // failure.
    if (count_ == 0) return {};
    return Fail(text_);
  }

 private:
  std::string text_;
  int count_ = 0;
};

}  // namespace

CompositeBroadcaster::CompositeBroadcaster(std::vector<std::shared_ptr<Broadcaster>> broadcasters)
    : broadcasters_(std::move(broadcasters)) {}

// Every member gets a pointer to the same message object, not a copy of it. With no members the
// result is success.
Status CompositeBroadcaster::Broadcast(const std::string& topic, MessagePtr message) {
  JoinedErrors errors;
  for (const auto& member : broadcasters_) {
    if (Status s = member->Broadcast(topic, message); !s) {
      logger::Logf("Broadcast error on topic {}: {}", topic, s.error());
      errors.Add(s.error());
    }
  }
  return errors.Joined();
}

Status CompositeBroadcaster::BroadcastAll(MessagePtr message) {
  JoinedErrors errors;
  for (const auto& member : broadcasters_) {
    if (Status s = member->BroadcastAll(message); !s) {
      logger::Logf("BroadcastAll error: {}", s.error());
      errors.Add(s.error());
    }
  }
  return errors.Joined();
}

// A member that is slow to return delays the ones after it, since the calls are made in turn.
Status CompositeBroadcaster::BroadcastDirect(const std::string& topic, MessagePtr message) {
  JoinedErrors errors;
  for (const auto& member : broadcasters_) {
    if (Status s = member->BroadcastDirect(topic, message); !s) {
      logger::Logf("BroadcastDirect error on topic {}: {}", topic, s.error());
      errors.Add(s.error());
    }
  }
  return errors.Joined();
}

void CompositeBroadcaster::CleanupTopic(const std::string& topic) {
  for (const auto& member : broadcasters_) member->CleanupTopic(topic);
}

Status CompositeBroadcaster::FlushTopic(const std::string& topic) {
  JoinedErrors errors;
  for (const auto& member : broadcasters_) {
    if (Status s = member->FlushTopic(topic); !s) {
      logger::Logf("FlushTopic error on topic {}: {}", topic, s.error());
      errors.Add(s.error());
    }
  }
  return errors.Joined();
}

SortPreference CompositeBroadcaster::GetSortPreference(const std::string& topic) {
  if (broadcasters_.empty()) return SortPreference{"age", "desc"};
  // Only the first member is asked, so the order of the list matters: a preference stored solely
  // in a later member is not seen.
  return broadcasters_.front()->GetSortPreference(topic);
}

void CompositeBroadcaster::SetSortPreference(const std::string& topic, const std::string& sort_by,
                                             const std::string& sort_order) {
  for (const auto& member : broadcasters_) member->SetSortPreference(topic, sort_by, sort_order);
}

}  // namespace halcyra::watcher
