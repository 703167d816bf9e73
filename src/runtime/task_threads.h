// TaskThreads: one thread per task, for an object whose tasks each end by
// themselves after a while (a session that waits for its process, a stream
// that reads until its source closes) and that must still join every thread
// it started.
//
// Start runs a task on a new thread under the crash guard (crash_guard.h)
// with the given texts. A thread whose task has returned is joined at the
// next Start or JoinAll, so finished threads do not pile up.
//
// Thread-safe; a task may call Start of its own owner. Destroying the object
// joins every thread: the owner must first make its tasks end.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/worker_pool.h"

namespace halcyra {

class TaskThreads {
 public:
  explicit TaskThreads(TaskGuardTexts guard = {});
  // JoinAll.
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Starts `task` on a thread of its own.
  void Start(std::function<void()> task);
  // Waits until every task started so far has returned, and joins.
  // REQUIRES: not called from one of these tasks.
  void JoinAll();
  // Tasks that have not returned yet.
  size_t running() const;

 private:
  struct Entry;
  void ReapLocked();  // REQUIRES: mu_ held

  const TaskGuardTexts guard_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace halcyra
