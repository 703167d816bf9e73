// The per-thread alternate signal stack on which the fatal-signal handler
// (runtime/crash_guard.h) runs. Thread-safe: each call touches only the
// calling thread's own stack.
#pragma once

namespace halcyra {

// Gives the calling thread an alternate signal stack of its own (released
// when the thread ends), so that a fatal signal on it, a stack overflow
// included, is reported as on the main thread. Every thread the process
// starts calls it first thing; InstallFatalHandlers calls it for the main
// thread. Idempotent per thread. In sanitizer builds the sanitizer gives
// every thread its stack and this does nothing.
void InstallThreadSignalStack();

}  // namespace halcyra
