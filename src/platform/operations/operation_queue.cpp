#include "platform/operations/operation_queue.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/exception.h"

namespace platform {
namespace {

thread_local OperationQueue* tCurrentQueue = nullptr;

class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(OperationQueue* queue) : previous_(tCurrentQueue) {
    tCurrentQueue = queue;
  }
  ~CurrentQueueScope() { tCurrentQueue = previous_; }

 private:
  OperationQueue* previous_;
};

// The operation whose start() this thread runs for a queue (run()), and
// whether it finished at the end of Operation's own start(), where the
// queue's search for the next operation is left to this thread.
struct RunScope {
  OperationQueue* queue = nullptr;
  Operation* operation = nullptr;
  bool finishing = false;   // in the tail of Operation::start()
  bool pumpWanted = false;  // its finish freed a place: pump once start() returned
};
thread_local RunScope tRun;

// Operations one block of the target queue runs in a row before it hands
// the next one on as a block of its own, so that other work of the target
// queue gets its turn.
constexpr int kChainLimit = 64;

std::string defaultName(const void* queue) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "NSOperationQueue %p", queue);
  return buffer;
}

}  // namespace

OperationQueue::Ptr OperationQueue::create(std::string name) {
  auto queue = std::make_shared<OperationQueue>(
      Passkey{}, std::move(name), dispatch::Queue::global(), kDefaultMaxConcurrentOperationCount);
  if (queue->name_.empty()) queue->name_ = defaultName(queue.get());
  return queue;
}

OperationQueue::Ptr OperationQueue::mainQueue() {
  static const Ptr* queue = new Ptr(std::make_shared<OperationQueue>(
      Passkey{}, "NSOperationQueue Main Queue", dispatch::Queue::main(), 1));
  return *queue;
}

OperationQueue::Ptr OperationQueue::currentQueue() {
  if (tCurrentQueue) return tCurrentQueue->shared_from_this();
  auto dispatchQueue = dispatch::Queue::current();
  if (dispatchQueue && dispatchQueue->isMain()) return mainQueue();
  return nullptr;
}

OperationQueue::OperationQueue(Passkey, std::string name, dispatch::QueuePtr target, long width)
    : target_(std::move(target)),
      control_(dispatch::Queue::createSerial("OperationQueue.control")),
      width_(width),
      name_(std::move(name)) {}

OperationQueue::~OperationQueue() {
  std::vector<Operation::Ptr> held;
  held.reserve(count_);
  for (Operation* operation = first_; operation; operation = operation->queueSlot_.next) {
    link(*operation, nullptr);
    operation->queueSlot_.inserted = false;
    held.push_back(std::move(operation->queueSlot_.hold));
  }
}

void OperationQueue::link(Operation& operation, const Ptr& queue) {
  std::lock_guard lock(operation.mutex_);
  operation.queue_ = queue;
}

void OperationQueue::finishingInStart(Operation& operation) {
  if (tRun.operation == &operation) tRun.finishing = true;
}

void OperationQueue::operationChanged(const Ptr& queue, Operation& operation,
                                      std::string_view key) {
  if (key == kOperationIsFinishedKey) {
    if (operation.isFinished()) queue->operationFinished(operation);
    return;
  }
  {
    std::lock_guard lock(queue->mutex_);
    // Before it is in the queue, addOperation makes it a candidate.
    if (!operation.queueSlot_.inserted) return;
    // Started, finished or a candidate already (the move from ready to
    // executing announces "isReady" too): whoever made it so asked for the
    // pump then, and nothing changed for it.
    if (!queue->makeCandidateLocked(operation)) return;
  }
  queue->schedulePump();
}

// --- adding ------------------------------------------------------------------

void OperationQueue::addOperation(const Operation::Ptr& operation) {
  if (!operation) {
    throw Exception(kInvalidArgumentException, "addOperation: the operation is nil");
  }
  if (operation->isFinished()) {
    throw Exception(kInvalidArgumentException,
                    "addOperation: operation is finished and cannot be enqueued");
  }
  if (operation->isExecuting()) {
    throw Exception(kInvalidArgumentException,
                    "addOperation: operation is executing and cannot be enqueued");
  }
  if (operation->enqueued_.exchange(true)) {
    throw Exception(kInvalidArgumentException,
                    "addOperation: operation is already enqueued on a queue");
  }
  // From here on its "isReady" and "isFinished" announcements reach the
  // queue (operationChanged).
  link(*operation, shared_from_this());
  // Asked before taking the queue's lock, which is never held while calling
  // an operation.
  const bool ready = operation->isReady();
  Operation::QueueSlot& slot = operation->queueSlot_;
  bool startNow = false;
  bool finishedEarly = false;
  {
    std::lock_guard lock(mutex_);
    if (slot.finished) {
      // It finished between the link and here: it never joins.
      finishedEarly = true;
    } else {
      slot.sequence = nextSequence_++;
      insertLocked(operation);
      // Nothing added before it waits to start: a ready operation may start
      // at once, without a round through the control queue, and the order
      // of guarantee 1 still holds.
      if (ready && unstarted_ == 0 && !suspended_ && running_ < effectiveWidthLocked()) {
        slot.started = true;
        ++running_;
        startNow = true;
      } else {
        ++unstarted_;
        // Asked once by the pump; one that is not ready yet comes back with
        // its "isReady" announcement.
        makeCandidateLocked(*operation);
      }
    }
  }
  if (finishedEarly) {
    link(*operation, nullptr);
    return;
  }
  // It may have finished between the check above and the link (a
  // cancelled operation started by someone else, say).
  if (operation->isFinished()) {
    operationFinished(*operation);
    return;
  }
  if (startNow) {
    dispatchStart(operation);
  } else {
    schedulePump();
  }
}

void OperationQueue::addOperations(const std::vector<Operation::Ptr>& operations, bool wait) {
  for (const Operation::Ptr& operation : operations) addOperation(operation);
  if (wait) {
    for (const Operation::Ptr& operation : operations) operation->waitUntilFinished();
  }
}

std::shared_ptr<BlockOperation> OperationQueue::addOperationWithBlock(std::function<void()> block) {
  auto operation = BlockOperation::create(std::move(block));
  addOperation(operation);
  return operation;
}

// --- inspection and control -------------------------------------------------------

void OperationQueue::cancelAllOperations() {
  for (const Operation::Ptr& operation : operations()) operation->cancel();
}

std::vector<Operation::Ptr> OperationQueue::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<Operation::Ptr> out;
  out.reserve(count_);
  for (Operation* operation = first_; operation; operation = operation->queueSlot_.next) {
    out.push_back(operation->queueSlot_.hold);
  }
  return out;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(mutex_);
  return count_;
}

long OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(mutex_);
  return width_;
}

void OperationQueue::setMaxConcurrentOperationCount(long width) {
  {
    std::lock_guard lock(mutex_);
    width_ = width < 0 ? kDefaultMaxConcurrentOperationCount : std::max(width, 1L);
  }
  schedulePump();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(mutex_);
    suspended_ = suspended;
  }
  if (!suspended) schedulePump();
}

std::string OperationQueue::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

bool OperationQueue::waitUntilAllOperationsAreFinished(std::optional<dispatch::Duration> timeout) {
  std::unique_lock lock(mutex_);
  auto empty = [&] { return count_ == 0; };
  if (!timeout) {
    idleCv_.wait(lock, empty);
    return true;
  }
  return idleCv_.wait_for(lock, *timeout, empty);
}

// --- scheduling -------------------------------------------------------------------

long OperationQueue::effectiveWidthLocked() const { return width_ < 0 ? kDefaultWidth : width_; }

void OperationQueue::insertLocked(const Operation::Ptr& operation) {
  Operation::QueueSlot& slot = operation->queueSlot_;
  slot.previous = last_;
  slot.next = nullptr;
  slot.hold = operation;
  slot.inserted = true;
  if (last_) {
    last_->queueSlot_.next = operation.get();
  } else {
    first_ = operation.get();
  }
  last_ = operation.get();
  ++count_;
}

Operation::Ptr OperationQueue::removeLocked(Operation& operation) {
  Operation::QueueSlot& slot = operation.queueSlot_;
  (slot.previous ? slot.previous->queueSlot_.next : first_) = slot.next;
  (slot.next ? slot.next->queueSlot_.previous : last_) = slot.previous;
  slot.previous = slot.next = nullptr;
  slot.inserted = false;
  --count_;
  return std::move(slot.hold);
}

bool OperationQueue::makeCandidateLocked(Operation& operation) {
  Operation::QueueSlot& slot = operation.queueSlot_;
  if (slot.candidate || slot.started || slot.finished || !slot.inserted) return false;
  slot.candidate = true;
  ++candidates_;
  if (inOrder_.empty() || inOrder_.back().sequence < slot.sequence) {
    inOrder_.push_back({slot.sequence, slot.hold});
  } else {
    outOfOrder_.push_back({slot.sequence, slot.hold});
    std::push_heap(outOfOrder_.begin(), outOfOrder_.end());
  }
  return true;
}

Operation::Ptr OperationQueue::takeCandidateLocked(std::vector<Operation::Ptr>& stale) {
  while (candidates_ > 0) {
    Operation::Ptr operation;
    if (!outOfOrder_.empty() &&
        (inOrder_.empty() || outOfOrder_.front().sequence < inOrder_.front().sequence)) {
      std::pop_heap(outOfOrder_.begin(), outOfOrder_.end());
      operation = std::move(outOfOrder_.back().operation);
      outOfOrder_.pop_back();
    } else {
      operation = std::move(inOrder_.front().operation);
      inOrder_.pop_front();
    }
    Operation::QueueSlot& slot = operation->queueSlot_;
    if (!slot.candidate) {
      // It stopped being one after this record was made (or a second
      // record of it was taken first).
      stale.push_back(std::move(operation));
      continue;
    }
    slot.candidate = false;
    --candidates_;
    return operation;
  }
  // Only records of former candidates are left: let them go.
  for (Candidate& record : inOrder_) stale.push_back(std::move(record.operation));
  for (Candidate& record : outOfOrder_) stale.push_back(std::move(record.operation));
  inOrder_.clear();
  outOfOrder_.clear();
  return nullptr;
}

bool OperationQueue::pumpUsefulLocked() const {
  // Only candidates need the pump, and only while one may start; whoever
  // makes one (adding, an "isReady" announcement, a start given back) or
  // frees a place (a finish, resuming, a wider queue) asks for it again.
  return candidates_ > 0 && !suspended_ && running_ < effectiveWidthLocked();
}

void OperationQueue::schedulePump() {
  {
    std::lock_guard lock(mutex_);
    if (!pumpUsefulLocked()) return;
    if (pumpActive_) {
      pumpAgain_ = true;
      return;
    }
    pumpActive_ = true;
  }
  // The pump runs on the control queue, never inside a state observer, so it
  // asks operations for their readiness while holding none of their locks.
  control_->async([self = shared_from_this()] { self->pump(false); });
}

Operation::Ptr OperationQueue::pumpHere(bool keepOne) {
  {
    std::lock_guard lock(mutex_);
    if (!pumpUsefulLocked()) return nullptr;
    if (pumpActive_) {
      pumpAgain_ = true;
      return nullptr;
    }
    pumpActive_ = true;
  }
  return pump(keepOne);
}

Operation::Ptr OperationQueue::pump(bool keepOne) {
  // Records of former candidates, released once the lock is.
  std::vector<Operation::Ptr> stale;
  Operation::Ptr kept;
  for (;;) {
    Operation::Ptr operation;
    {
      std::lock_guard lock(mutex_);
      if (!suspended_ && running_ < effectiveWidthLocked()) operation = takeCandidateLocked(stale);
      if (!operation) {
        // A change since the last look asked for another one.
        if (pumpAgain_) {
          pumpAgain_ = false;
          continue;
        }
        pumpActive_ = false;
        return kept;
      }
    }
    // Not ready: it waits, out of the candidates, for its next "isReady"
    // announcement (one made while this asks puts it back).
    if (!operation->isReady()) continue;
    const bool keep = keepOne && !kept && !operation->isConcurrent();
    bool full;
    {
      std::lock_guard lock(mutex_);
      Operation::QueueSlot& slot = operation->queueSlot_;
      if (slot.started || slot.finished) continue;
      if (suspended_ || running_ >= effectiveWidthLocked()) {
        makeCandidateLocked(*operation);  // first in line when a place frees up
        continue;                         // (the look above ends the pump)
      }
      if (slot.candidate) {  // announced ready again meanwhile; its record goes stale
        slot.candidate = false;
        --candidates_;
      }
      slot.started = true;
      --unstarted_;
      ++running_;
      // The look at the top of the loop would end the pump: end it here
      // when nothing is left to hand on after it (which must happen before
      // another pump may run, to keep the order of the starts).
      full = keep && running_ >= effectiveWidthLocked() && !pumpAgain_;
      if (full) pumpActive_ = false;
    }
    if (keep) {
      kept = std::move(operation);
      if (full) return kept;
    } else {
      dispatchStart(operation);
    }
  }
}

void OperationQueue::dispatchStart(const Operation::Ptr& operation) {
  if (!operation->isConcurrent()) {
    // Blocks of the main queue stay short: the run loop serves more than
    // this queue.
    target_->async([self = shared_from_this(), operation, chain = !target_->isMain()]() mutable {
      self->run(std::move(operation), chain);
    });
    return;
  }
  // An operation that runs its start on a thread of its own (takeStart)
  // gets it there directly; the main queue keeps its own thread.
  if (!target_->isMain()) {
    std::function<void()> start = [self = shared_from_this(), operation] {
      self->run(operation, false);
    };
    if (operation->takeStart(start)) return;
  }
  // A concurrent operation's start() only sets its work going, so the
  // starts due at about the same time share one block on the target queue
  // (in the order they became due) instead of waking a thread each.
  bool schedule;
  {
    std::lock_guard lock(mutex_);
    concurrentStarts_.push_back(operation);
    schedule = !concurrentStartsScheduled_;
    concurrentStartsScheduled_ = true;
  }
  if (schedule) target_->async([self = shared_from_this()] { self->runConcurrentStarts(); });
}

void OperationQueue::runConcurrentStarts() {
  for (;;) {
    std::vector<Operation::Ptr> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(concurrentStarts_);
      if (due.empty()) {
        concurrentStartsScheduled_ = false;
        return;
      }
    }
    for (Operation::Ptr& operation : due) run(std::move(operation), false);
  }
}

void OperationQueue::run(Operation::Ptr operation, bool chain) {
  for (int ran = 1; operation; ++ran) {
    const RunScope outer = tRun;  // a run loop inside start() may run another
    tRun = RunScope{this, operation.get()};
    {
      CurrentQueueScope scope(this);
      operation->start();
    }
    const bool pumpWanted = tRun.pumpWanted;
    tRun = outer;
    if (pumpWanted) {
      // operationFinished already took it out of the queue.
    } else if (operation->isFinished()) {
      operationFinished(*operation);
    } else if (!operation->isExecuting()) {
      // start() did nothing (the operation stopped being ready, or is paused
      // by its own rules): give its place back and wait for it to be ready.
      {
        std::lock_guard lock(mutex_);
        Operation::QueueSlot& slot = operation->queueSlot_;
        if (!slot.finished && slot.started) {
          slot.started = false;
          --running_;
          ++unstarted_;
          makeCandidateLocked(*operation);
        }
      }
      if (operation->isFinished()) {
        operationFinished(*operation);
      } else {
        schedulePump();
      }
    }
    // Otherwise it is executing: its "isFinished" announcement ends it.
    operation = nullptr;
    // Its finish left the search for the next operation to this thread,
    // which holds no lock of any operation now (guarantee 7).
    if (pumpWanted) operation = pumpHere(chain && ran < kChainLimit);
  }
}

void OperationQueue::operationFinished(Operation& operation) {
  // The list's reference, released once the lock is (the caller holds
  // another one).
  Operation::Ptr held;
  std::vector<Operation::Ptr> stale;
  bool empty;
  bool pumpUseful;
  {
    std::lock_guard lock(mutex_);
    Operation::QueueSlot& slot = operation.queueSlot_;
    if (slot.finished) return;
    slot.finished = true;
    // Not yet in the queue: addOperation sees it finished and drops it.
    if (!slot.inserted) return;
    if (slot.started) {
      --running_;
    } else {
      --unstarted_;
    }
    if (slot.candidate) {  // its record goes stale
      slot.candidate = false;
      --candidates_;
      if (candidates_ == 0) takeCandidateLocked(stale);
    }
    held = removeLocked(operation);
    empty = count_ == 0;
    // Nothing to start now: whoever makes a candidate or frees a place
    // later asks for the pump then.
    pumpUseful = pumpUsefulLocked();
  }
  link(operation, nullptr);
  if (empty) idleCv_.notify_all();
  if (tRun.finishing && tRun.operation == &operation && tRun.queue == this) {
    // Announced in the tail of the start() that run() called: run() pumps
    // once it returned.
    tRun.pumpWanted = true;
    return;
  }
  if (pumpUseful) schedulePump();
}

}  // namespace platform
