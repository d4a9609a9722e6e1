/*
 * Drives a schedule from a dispatch timer on a background-priority global queue.
 * scheduleWithBlock() arms the timer for one interval. The timer's handler calls fire(), which
 * runs the block with a completion handler. completed() then re-arms the same timer or stops it.
 * All settings and the current schedule live in one shared State guarded by one mutex, and a
 * generation number makes timer events and completions left over from an earlier schedule do
 * nothing.
 */
#include "platform/operations/background_activity_scheduler.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/dispatch/dispatch.h"

namespace platform {

// Everything a run needs, shared with the timer's handler and the completion
// handlers (which hold it weakly, so a destroyed scheduler ends the schedule).
struct BackgroundActivityScheduler::State : std::enable_shared_from_this<State> {
  mutable std::mutex mutex;
  double interval = 0;
  double tolerance = 0;
  bool repeats = false;
  // Bumped by every schedule and invalidate: a timer firing or a completion
  // of an older schedule sees a different number and does nothing.
  std::uint64_t generation = 0;
  bool active = false;
  ActivityBlock block;
  std::shared_ptr<dispatch::Source> timer;

  // The caller holds the mutex. Bumping the generation turns any event or completion already in
  // flight into a no-op. Cancelling and dropping the timer stops new events, and clearing the
  // block releases what it captured.
  void stopLocked() {
    ++generation;
    active = false;
    block = nullptr;
    if (timer) {
      timer->cancel();
      timer.reset();
    }
  }

  // Does nothing once stopLocked() has dropped the timer. A negative delay becomes 0: an interval
  // of -5 fires as soon as it can.
  void armLocked(double delaySeconds) {
    if (timer)
      timer->setTimer(dispatch::seconds(delaySeconds > 0 ? delaySeconds : 0),
                      dispatch::Duration::zero());
  }

  void fire(std::uint64_t firedGeneration) {
    ActivityBlock run;
    {
      std::lock_guard lock(mutex);
      if (firedGeneration != generation || !active || !block) return;
      // The block is copied under the lock and run outside it, so the block may call invalidate()
      // or scheduleWithBlock() without deadlocking.
      run = block;
    }
    // Shared by every copy of the handler, so only the first call counts.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<State> weak = weak_from_this();
    run([weak, done, firedGeneration](Result result) {
      if (done->exchange(true)) return;
      if (auto self = weak.lock()) self->completed(firedGeneration, result);
    });
  }

  void completed(std::uint64_t firedGeneration, Result result) {
    std::lock_guard lock(mutex);
    if (firedGeneration != generation || !active) return;
    // Example: with interval 60 and tolerance 0, a Deferred result re-arms for 60 s; with
    // tolerance 10 it re-arms for 10 s.
    if (result == Result::Deferred) {
      armLocked(tolerance > 0 ? tolerance : interval);
    } else if (repeats) {
      armLocked(interval);
    } else {
      stopLocked();
    }
  }
};

BackgroundActivityScheduler::BackgroundActivityScheduler(std::string identifier)
    : identifier_(std::move(identifier)), state_(std::make_shared<State>()) {}

// Handlers hold State only weakly, so once State is destroyed with the scheduler their locks fail
// and they do nothing.
BackgroundActivityScheduler::~BackgroundActivityScheduler() { invalidate(); }

double BackgroundActivityScheduler::interval() const {
  std::lock_guard lock(state_->mutex);
  return state_->interval;
}

void BackgroundActivityScheduler::setInterval(double seconds) {
  std::lock_guard lock(state_->mutex);
  state_->interval = seconds;
}

double BackgroundActivityScheduler::tolerance() const {
  std::lock_guard lock(state_->mutex);
  return state_->tolerance;
}

void BackgroundActivityScheduler::setTolerance(double seconds) {
  std::lock_guard lock(state_->mutex);
  state_->tolerance = seconds;
}

bool BackgroundActivityScheduler::repeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->repeats;
}

void BackgroundActivityScheduler::setRepeats(bool repeats) {
  std::lock_guard lock(state_->mutex);
  state_->repeats = repeats;
}

void BackgroundActivityScheduler::scheduleWithBlock(ActivityBlock block) {
  std::shared_ptr<dispatch::Source> timer =
      dispatch::Source::timer(dispatch::Queue::global(dispatch::Priority::Background));
  std::lock_guard lock(state_->mutex);
  state_->stopLocked();
  state_->active = true;
  state_->block = std::move(block);
  // This is read after stopLocked() bumped it, so this timer's events match only this schedule.
  const std::uint64_t generation = state_->generation;
  std::weak_ptr<State> weak = state_;
  timer->setEventHandler([weak, generation] {
    if (auto self = weak.lock()) self->fire(generation);
  });
  state_->timer = timer;
  // The timer is armed before it is resumed, and fire() needs the mutex held here, so the first
  // run never happens inside this call.
  state_->armLocked(state_->interval);
  timer->resume();
}

void BackgroundActivityScheduler::invalidate() {
  std::lock_guard lock(state_->mutex);
  state_->stopLocked();
}

bool BackgroundActivityScheduler::isScheduled() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

}  // namespace platform
