/*
 * Runs a repeating timer that, on each tick, adds a stored block to an operation queue as one
 * operation. The factories build the timer and then call scheduleTimer, which uses either a
 * dispatch source or a background activity scheduler, chosen by useDispatchTimer_. Both mechanisms
 * capture the shared Firing object and the queue, never the timer itself. The destructor therefore
 * closes Firing under its lock before stopping the mechanisms. mutex_ guards the interval, the
 * flag and both handles, while Firing's own mutex guards the block and the open flag.
 */
#include "sdk/analytics/tly_timer.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/format.h"
#include "platform/operations/background_activity_scheduler.h"

namespace sdk {

TLYTimer::Ptr TLYTimer::initWithTimeInterval(double seconds, platform::OperationQueue::Ptr queue,
                                             std::string timerIdentifier, Block block) {
  auto timer = std::make_shared<TLYTimer>(Passkey{}, seconds, std::move(queue),
                                          std::move(timerIdentifier), std::move(block));
  timer->scheduleTimer();
  return timer;
}

TLYTimer::Ptr TLYTimer::initWithDispatchTimer(double seconds, platform::OperationQueue::Ptr queue,
                                              std::string timerIdentifier, Block block,
                                              platform::dispatch::TimeSourcePtr clock) {
  auto timer =
      std::make_shared<TLYTimer>(Passkey{}, seconds, std::move(queue), std::move(timerIdentifier),
                                 std::move(block), std::move(clock));
  // The constructor leaves the flag false, so it must be set before scheduleTimer for the first
  // schedule to pick the dispatch source.
  timer->useDispatchTimer_ = true;
  timer->scheduleTimer();
  return timer;
}

TLYTimer::TLYTimer(Passkey, double seconds, platform::OperationQueue::Ptr queue,
                   std::string timerIdentifier, Block block,
                   platform::dispatch::TimeSourcePtr clock)
    : timerIdentifier_(std::move(timerIdentifier)),
      queue_(std::move(queue)),
      clock_(std::move(clock)),
      timeInterval_(boundedInterval(seconds)),
      firing_(std::make_shared<Firing>()) {
  firing_->block = std::move(block);
}

double TLYTimer::boundedInterval(double seconds) {
  // A NaN compares false, so it lands here too. For example, -5 gives 0, 0.05 gives 0.1, 30 stays
  // 30, and 1e12 gives 86400.
  if (!(seconds > 0)) return 0;  // also NaN
  return std::clamp(seconds, kTLYTimerMinimumInterval, kTLYTimerMaximumInterval);
}

TLYTimer::~TLYTimer() {
  {
    // A firing under way finishes its add first; none adds after this.
    std::lock_guard<std::mutex> lock(firing_->mutex);
    // A tick racing with destruction either already holds the lock and completes its add, or sees
    // open false afterwards and adds nothing.
    firing_->open = false;
  }
  unschedule();
}

void TLYTimer::Firing::fire(const platform::OperationQueue::Ptr& queue) {
  std::lock_guard<std::mutex> lock(mutex);
  // Nothing is added when the timer is closed, the block is empty or the queue is null.
  if (!open || !block || !queue) return;
  queue->addOperationWithBlock(block);
}

void TLYTimer::unschedule() {
  std::unique_ptr<platform::BackgroundActivityScheduler> scheduler;
  std::shared_ptr<platform::dispatch::Source> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The handles are moved out under the lock and stopped outside it, so invalidate and cancel
    // never run while mutex_ is held. A repeated call finds both empty and does nothing.
    scheduler = std::move(backgroundActivityScheduler_);
    source = std::move(timerSource_);
  }
  if (scheduler) scheduler->invalidate();
  if (source) source->cancel();
}

double TLYTimer::timeInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timeInterval_;
}

void TLYTimer::setTimeInterval(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  timeInterval_ = boundedInterval(seconds);
}

TLYTimer::Block TLYTimer::timerBlock() const {
  std::lock_guard<std::mutex> lock(firing_->mutex);
  return firing_->block;
}

void TLYTimer::setTimerBlock(Block block) {
  std::lock_guard<std::mutex> lock(firing_->mutex);
  firing_->block = std::move(block);
}

// For example, an interval of 30 s gives 3 s.
double TLYTimer::tolerance() const { return timeInterval() / 10; }

bool TLYTimer::usesDispatchTimer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return useDispatchTimer_;
}

void TLYTimer::scheduleTimer() {
  // No interval: nothing fires (a zero period would fire without pause).
  if (timeInterval() <= 0) {
    // A bounded interval of zero also stops any mechanism already running.
    unschedule();
    return;
  }
  if (usesDispatchTimer()) {
    scheduleDispatchTimer();
  } else {
    scheduleBackgroundActivityWithName(timerIdentifier_);
  }
}

void TLYTimer::scheduleDispatchTimer() {
  double interval = timeInterval();
  auto source = platform::dispatch::Source::timer(
      platform::dispatch::Queue::global(platform::dispatch::Priority::Default), clock_);
  // The handler holds copies of firing_ and queue_, not this, so a pending tick does not keep the
  // timer alive.
  source->setEventHandler([firing = firing_, queue = queue_] { firing->fire(queue); });
  // The first tick comes one interval after the start, then one every interval, with a leeway of a
  // tenth of the interval.
  source->setTimer(platform::dispatch::seconds(interval), platform::dispatch::seconds(interval),
                   platform::dispatch::seconds(interval / 10));
  std::shared_ptr<platform::dispatch::Source> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(timerSource_, source);
  }
  // The replaced source is cancelled after the lock is released.
  if (previous) previous->cancel();
  source->resume();
}

void TLYTimer::scheduleBackgroundActivityWithName(const std::string& name) {
  double interval = timeInterval();
  auto scheduler = std::make_unique<platform::BackgroundActivityScheduler>(
      platform::format(kTLYTimerActivityFormat, name));
  scheduler->setRepeats(true);
  scheduler->setInterval(interval);
  scheduler->setTolerance(interval / 10);
  scheduler->scheduleWithBlock([firing = firing_, queue = queue_](
                                   platform::BackgroundActivityScheduler::CompletionHandler done) {
    firing->fire(queue);
    // Finished is reported even when fire added nothing.
    done(platform::BackgroundActivityScheduler::Result::Finished);
  });
  std::unique_ptr<platform::BackgroundActivityScheduler> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(backgroundActivityScheduler_, std::move(scheduler));
  }
  // An earlier scheduler of this timer stops here.
  if (previous) previous->invalidate();
}

// A manual firing goes through the same open, block and queue checks as a scheduled one.
void TLYTimer::executeBlock() { firing_->fire(queue_); }

}  // namespace sdk
