// ResumeWatch: notices when the helper comes back from a pause in which time
// went by without it, so that a connection that may have died meanwhile is
// checked at once instead of being shown as up until OpenVPN's own
// keep-alive gives up:
//  - the system slept: logind says so (PrepareForSleep(false) on the system
//    bus once the system is awake again), and the boot clock, which counts
//    the sleep, gains on the monotonic clock, which does not;
//  - the process was stopped (SIGSTOP, a frozen cgroup): its look at the
//    clocks, due every `interval`, comes far later than due.
//
// Guarantees:
//  1. A look runs every `interval` seconds on the watch's queue. It reports
//     a pause when, since the previous look (or report), the monotonic time
//     went on by more than `interval + pause` (the look came late), or the
//     boot time went on by more than the monotonic time did plus `pause`
//     (the system slept). A pause is reported once: each report is the new
//     start of the measure, so a sleep told by logind and seen by the
//     clocks too is reported once.
//  2. PrepareForSleep(false) counts only when it comes from the unique name
//     that owns "org.freedesktop.login1" when it arrives (every user of the
//     system bus may send a signal of that name to anyone).
//  3. Without a system bus or without logind the clocks alone are watched;
//     nothing fails, and one line says so.
//  4. The handler runs on the watch's queue, one call at a time, with the
//     reason in words; after `stop` it is not called again.
//
// Thread safety: start and stop on one thread; the rest runs on the watch's
// own serial queue (the bus is watched on it too, no thread of its own).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/time_source.h"

namespace helper {

class ResumeWatch : public std::enable_shared_from_this<ResumeWatch> {
 public:
  struct Options {
    // Seconds between two looks at the clocks, and the time lost (seconds)
    // that counts as a pause: far more than a busy machine delays a timer,
    // far less than a server takes to drop a silent client.
    double interval = 2;
    double pause = 10;
    // The monotonic time the looks follow (none: the steady clock).
    platform::dispatch::TimeSourcePtr clock;
    // The boot time (none: CLOCK_BOOTTIME).
    std::function<std::chrono::nanoseconds()> bootTime;
    // Follow logind's PrepareForSleep; on the bus at `busAddress` (empty:
    // the system bus).
    bool watchLogind = true;
    std::string busAddress;
  };
  using Handler = std::function<void(const std::string& why)>;

  static std::shared_ptr<ResumeWatch> create(Options options, Handler resumed);
  ~ResumeWatch();

  // Starts the looks and, when asked, the watch of logind (connecting to
  // the bus happens on the watch's queue).
  void start();
  void stop();
  // Looks made so far (for tests, which wait for one before they move the
  // clocks on).
  std::uint64_t looks() const { return looks_.load(); }
  // The queue the looks and the handler run on.
  const platform::dispatch::QueuePtr& queue() const { return queue_; }

 private:
  struct Bus;
  ResumeWatch(Options options, Handler resumed);
  void look();
  void report(const std::string& why);
  void watchLogind();
  void sleepSignal(bool sleeping, const std::string& sender);
  std::chrono::nanoseconds bootNow() const;

  Options options_;
  Handler resumed_;
  platform::dispatch::QueuePtr queue_;
  std::shared_ptr<platform::dispatch::Source> timer_;
  std::unique_ptr<Bus> bus_;  // on the queue only
  bool stopped_ = false;      // on the queue only
  // The clocks at the previous look or report (on the queue only).
  platform::dispatch::TimeSource::time_point lastMonotonic_;
  std::chrono::nanoseconds lastBoot_{0};
  std::atomic<std::uint64_t> looks_{0};
};

}  // namespace helper
