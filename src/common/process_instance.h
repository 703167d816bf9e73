// ProcessInstance<T>: the process's current instance of a piece of shared
// machinery (the elastic pool, the deadline timer, the curl engine, the
// channel's I/O threads, the standard-output writer) for code that is not
// handed a reference to it.
//
// The owner (the runtime that the entry builds, app/runtime.h) installs its
// object with an Installer for as long as the object lives: installed at the
// owner's construction, cleared once the owner has shut the object down,
// joined its threads and destroyed it. A program that never installs one (unit tests,
// benchmarks, small tools) gets a default made on first use that lives until
// the process exits. Faults that abort with a message on standard error:
// installing a second instance while one is installed, and using the
// instance after its owner cleared it and before another one is installed
// (a task that outlived the runtime). Thread-safe.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace halcyra {

template <class T>
class ProcessInstance {
 public:
  // Installs `instance` until destroyed. REQUIRES: none installed; `instance`
  // outlives this object.
  class Installer {
   public:
    explicit Installer(T& instance) : instance_(&instance) {
      T* expected = nullptr;
      if (!Slot().compare_exchange_strong(expected, &instance, std::memory_order_acq_rel)) {
        Fatal("a second process instance installed while one is");
      }
      Ended().store(false, std::memory_order_release);
    }
    ~Installer() {
      Ended().store(true, std::memory_order_release);
      T* expected = instance_;
      Slot().compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

   private:
    T* instance_;
  };

  // The installed instance; in a program that never installed one, the one
  // `make_default()` returned on the first such call.
  template <class MakeDefault>
  static T& Get(MakeDefault make_default) {
    if (T* installed = Slot().load(std::memory_order_acquire)) return *installed;
    if (Ended().load(std::memory_order_acquire)) Fatal("a process instance used after its owner ended");
    static T* fallback = make_default();  // programs without a runtime only
    return *fallback;
  }

  static bool Installed() { return Slot().load(std::memory_order_acquire) != nullptr; }

 private:
  [[noreturn]] static void Fatal(const char* what) {
    std::fprintf(stderr, "fatal: %s (%s)\n", what, __PRETTY_FUNCTION__);
    std::abort();
  }
  static std::atomic<T*>& Slot() {
    static std::atomic<T*> slot{nullptr};
    return slot;
  }
  static std::atomic<bool>& Ended() {
    static std::atomic<bool> ended{false};
    return ended;
  }
};

}  // namespace halcyra
