#pragma once
// Long calls that Ctrl-C stops. Only the main thread runs Python's signal handlers, and it cannot
// while it computes without the interpreter lock; so a call made there computes on a thread of its
// own, while the main thread waits in short slices and, between them, takes the lock back to run
// the pending handlers. When one raises (KeyboardInterrupt for Ctrl-C), the call's cancel flag is
// raised, the computation stops at its next poll, and the call raises that exception.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <type_traits>

#include "common/cancel.hpp"
#include "python/py_ref.hpp"

namespace qelvo::python {

// Notes which thread is the interpreter's main thread, the one that runs signal handlers; at
// module set-up. False with a Python exception set on failure.
bool record_main_thread();
// Whether the calling thread is that thread.
bool on_main_thread();

// Waits without the lock until `finished` (which waits up to the given time) says the computation
// is done, running signal handlers between slices; raises `cancel` when one raised. Called with
// the lock held; true when a handler raised (its exception is set).
bool wait_running_handlers(const std::function<bool(std::chrono::milliseconds)>& finished, CancelFlag& cancel);

// Runs `work` without the interpreter lock; nullopt, with the handler's exception set, when a
// signal handler raised meanwhile (`work` was told through `cancel` to stop, and its result is
// dropped). Exceptions thrown by `work` reach the caller. Work that is `quick` (a few
// milliseconds) runs on the calling thread: a thread of its own would cost more than it does.
template <typename F>
std::optional<std::invoke_result_t<F&>> without_gil_interruptible(CancelFlag& cancel, bool quick, F&& work) {
  if (quick || !on_main_thread()) return without_gil(work);
  std::future<std::invoke_result_t<F&>> result;
  try {
    result = std::async(std::launch::async, std::ref(work));
  } catch (const std::system_error&) {  // no thread to spare: compute here, uninterruptibly
    return without_gil(work);
  }
  const auto finished = [&](std::chrono::milliseconds slice) {
    return result.wait_for(slice) == std::future_status::ready;
  };
  if (wait_running_handlers(finished, cancel)) return std::nullopt;
  return result.get();
}

}  // namespace qelvo::python
