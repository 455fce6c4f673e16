#pragma once

#include <chrono>
#include <functional>

namespace vexil {

// Threads that may outlive the call that started them: the worker of a run,
// the losing probe of a connectivity check. The process must not run its exit
// handlers while one of them is still alive, even one that is only unwinding
// its stack or its thread-local data: the libraries they used (Qt, libcurl
// and its TLS library) clean up their shared state at exit, and a thread
// freeing its part of that state at the same moment frees memory twice.
//
// Starts work on a thread of its own; false when no thread could be started
// (the work is then not done).
bool startBackgroundThread(std::function<void()> work);

// Waits up to limit for every background thread to end and joins each one
// that did. True when none is left running; false tells the caller to end the
// process at once, without exit handlers.
[[nodiscard]] bool joinBackgroundThreads(std::chrono::milliseconds limit);

}  // namespace vexil
