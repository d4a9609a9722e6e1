/*
 * Keeps one process-wide gate and judges each reported poll window: a window within kOverrun
 * resets the back-off, while an overrun closes the gate until its end plus the current back-off,
 * then doubles that back-off up to the cap.
 */
#include "platform/dispatch/poll_gate.h"

#include <algorithm>

namespace platform::dispatch {

PollGate& PollGate::shared() {
  static PollGate* gate = new PollGate();  // serves to the end, threads included
  return *gate;
}

bool PollGate::windowEnded(Clock::time_point start, Clock::time_point end) {
  const Clock::rep first = std::chrono::duration_cast<Clock::duration>(kFirstBackOff).count();
  if (end - start <= kOverrun) {
    // Only a change is written: threads report their windows often.
    if (backOff_.load(std::memory_order_relaxed) != first) {
      backOff_.store(first, std::memory_order_relaxed);
    }
    return true;
  }
  const Clock::rep longest = std::chrono::duration_cast<Clock::duration>(kLongestBackOff).count();
  const Clock::rep backOff = backOff_.load(std::memory_order_relaxed);
  closedUntil_.store(end.time_since_epoch().count() + backOff, std::memory_order_relaxed);
  // Example: overruns starting from 10 ms close the gate for 10, 20, 40, 80, 160, then 250 ms each
  // time.
  backOff_.store(std::min(2 * backOff, longest), std::memory_order_relaxed);
  return false;
}

}  // namespace platform::dispatch
