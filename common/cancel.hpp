#pragma once
// A caller's request that a long call stop early. The caller raises it from any thread; the
// call polls it at short intervals (per row of a tile, per chunk of a pass over a volume) and
// then returns its "cancelled" error instead of a result.
#include <atomic>

namespace qelvo {

class CancelFlag {
 public:
  void raise() noexcept { raised_.store(true, std::memory_order_relaxed); }
  bool raised() const noexcept { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

// Polled where a flag is optional: no flag is never raised.
inline bool raised(const CancelFlag* flag) { return flag != nullptr && flag->raised(); }

}  // namespace qelvo
