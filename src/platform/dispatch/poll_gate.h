// PollGate: whether the threads that poll for work before they sleep (the
// network thread, the loaders, the drainer of ended operations, a run loop
// with nothing to run, the dispatch workers and event thread) may do so
// right now.
//
// Polling pays while processors are free: an answer that comes some
// microseconds later is taken without a wake-up. On a machine whose
// processors are all taken it costs instead: the polling thread holds a
// processor that the server or the caller it waits for needs, the time it
// burns is taken from the user's other programs, and each of its yields may
// hand the processor away for a whole scheduler slice, so an answer that
// came in microseconds is taken milliseconds later. A thread that sleeps is
// woken by the answer itself.
//
// Guarantees:
//  1. A poll window (one stretch of polling, at most
//     SpinBudget::kMaxMicros of looking) that ends more than kOverrun after
//     it began shows that its thread waited for a processor: the gate
//     closes for the back-off, which starts at kFirstBackOff and doubles
//     with each overrun, up to kLongestBackOff. Meanwhile isOpen is false
//     and the threads sleep at once.
//  2. A window that ends in time sets the back-off to kFirstBackOff again.
//  3. The gate starts open.
//
// Thread safety: any thread; the members are atomics, and a race between
// two windows' reports at worst closes the gate for the shorter back-off.
#pragma once

#include <atomic>
#include <chrono>

namespace platform::dispatch {

class PollGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kOverrun{500};
  static constexpr std::chrono::milliseconds kFirstBackOff{10};
  static constexpr std::chrono::milliseconds kLongestBackOff{250};

  PollGate() = default;
  PollGate(const PollGate&) = delete;
  PollGate& operator=(const PollGate&) = delete;

  // The gate every polling thread of the process goes by.
  static PollGate& shared();

  // Whether a thread may poll at `now` (guarantee 1).
  bool isOpen(Clock::time_point now = Clock::now()) const {
    return now.time_since_epoch().count() >= closedUntil_.load(std::memory_order_relaxed);
  }
  // A poll window ran from `start` to `end`; false when it overran and
  // closed the gate.
  bool windowEnded(Clock::time_point start, Clock::time_point end);

 private:
  std::atomic<Clock::rep> closedUntil_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<Clock::rep> backOff_{
      std::chrono::duration_cast<Clock::duration>(kFirstBackOff).count()};
};

}  // namespace platform::dispatch
