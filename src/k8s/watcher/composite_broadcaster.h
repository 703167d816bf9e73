// CompositeBroadcaster: the Broadcaster the process gives the live-list
// service. It forwards every call to its members in list order (the channel
// broadcaster, then the search feeder); a member's failure never stops the
// others, and the caller learns of every failure through one joined error.
//
// Holds no state but the member list and takes no lock: as safe for
// concurrent calls as its members are. The list is fixed at construction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "k8s/watcher/broadcaster.h"

namespace halcyra::watcher {

class CompositeBroadcaster final : public Broadcaster {
 public:
  explicit CompositeBroadcaster(std::vector<std::shared_ptr<Broadcaster>> broadcasters);

  // Each error-returning call logs every member's failure and returns none
  // when no member failed, else one error whose text is the members' error
  // texts in member order, one per line.
  Status Broadcast(const std::string& topic, MessagePtr message) override;
  Status BroadcastAll(MessagePtr message) override;
  Status BroadcastDirect(const std::string& topic, MessagePtr message) override;
  void CleanupTopic(const std::string& topic) override;
  Status FlushTopic(const std::string& topic) override;
  // The first member's answer only; ("age", "desc") with no members.
  SortPreference GetSortPreference(const std::string& topic) override;
  void SetSortPreference(const std::string& topic, const std::string& sort_by,
                         const std::string& sort_order) override;

 private:
  std::vector<std::shared_ptr<Broadcaster>> broadcasters_;
};

}  // namespace halcyra::watcher
