// platform::OperationQueue: runs Operations (platform/operations/operation.h)
// on dispatch queues, at most "width" (maxConcurrentOperationCount) at once.
//
// Guarantees:
//  1. An operation is started (its start() called) only when it is ready,
//     the queue is not suspended and fewer than the width of operations the
//     queue started are unfinished. Among ready operations, those added
//     first start first.
//  2. An operation leaves the queue (operations(), operationCount()) when it
//     announces it is finished. A concurrent operation holds its place, and
//     a share of the width, from its start until then.
//  3. A cancelled operation that is still queued becomes ready, is started
//     like any other, sees the cancel and finishes without running its work.
//  4. The main queue (mainQueue()) runs its operations one at a time on the
//     main dispatch queue, i.e. on the main thread while its run loop runs.
//     Other queues start operations on the global concurrent dispatch queue,
//     or on the operation's own thread when it takes its start
//     (Operation::takeStart). start() is never called inside addOperation.
//     Concurrent operations (isConcurrent()) due at about the same time may
//     be started one after another by a single block, in the order of
//     guarantee 1.
//  5. During an operation's start(), currentQueue() is the queue that
//     started it.
//  6. Adding, starting, finishing and cancelling an operation cost the
//     same however many operations the queue holds: operations waiting for
//     a dependency are asked for their readiness again only when they
//     announce "isReady".
//  7. When an operation finishes inside the start() that the queue called
//     (Operation's own start(), as a block operation's does), the thread
//     that ran it looks for the next operations to start once that start()
//     returned, instead of handing the search to another thread, and may
//     run the next non-concurrent one itself: a backlog of short
//     operations runs without a thread hop for each. Only one search runs
//     at a time, so guarantee 1 holds. (A subclass's start() that calls
//     Operation::start() and goes on working after it delays the queue's
//     next start until it returns.)
// Not promised: which thread runs an operation; any order between
// operations that are ready at different times.
//
// A queue lives while a reference or a running start() holds it. Operations
// still queued when the last reference goes are dropped without starting.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/operations/operation.h"

namespace platform {

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
  struct Passkey {};
  friend class Operation;

 public:
  using Ptr = std::shared_ptr<OperationQueue>;
  // The width that lets the system decide (a generous fixed width here).
  static constexpr long kDefaultMaxConcurrentOperationCount = -1;
  static constexpr long kDefaultWidth = 64;

  static Ptr create(std::string name = {});
  // The queue of the main thread (width 1).
  static Ptr mainQueue();
  // The queue whose operation is starting on this thread, else the main
  // queue when the current dispatch queue is the main one (as it is on the
  // main thread), else nullptr.
  static Ptr currentQueue();

  OperationQueue(Passkey, std::string name, dispatch::QueuePtr target, long width);
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  // Throws platform::Exception kInvalidArgumentException for nullptr, an
  // operation already in a queue, an executing or a finished one.
  void addOperation(const Operation::Ptr& operation);
  // Adds them all (checking each as addOperation does); with `wait`, blocks
  // until every one is finished.
  void addOperations(const std::vector<Operation::Ptr>& operations, bool wait);
  // Adds a BlockOperation running `block` and returns it.
  std::shared_ptr<BlockOperation> addOperationWithBlock(std::function<void()> block);

  // Cancels every operation in the queue (see guarantee 3).
  void cancelAllOperations();
  // The unfinished operations, in the order they were added.
  std::vector<Operation::Ptr> operations() const;
  std::size_t operationCount() const;

  long maxConcurrentOperationCount() const;
  // -1 (the default) or a width of at least 1; 0 and other negative values
  // are treated as 1 and -1.
  void setMaxConcurrentOperationCount(long width);
  bool isSuspended() const;
  void setSuspended(bool suspended);

  std::string name() const;
  void setName(std::string name);

  // Blocks until the queue holds no operation (including ones added while
  // waiting); with a timeout, false when it passed first. Never call it from
  // an operation of this queue.
  bool waitUntilAllOperationsAreFinished(std::optional<dispatch::Duration> timeout = std::nullopt);

 private:
  // A candidate: an operation whose readiness the pump is to ask. Records
  // whose operation stopped being a candidate stay until they are taken
  // (and are then skipped); they hold their operation meanwhile.
  struct Candidate {
    std::uint64_t sequence;
    Operation::Ptr operation;
    // Orders the heap with the smallest sequence on top.
    bool operator<(const Candidate& other) const { return sequence > other.sequence; }
  };

  // Called by `operation` after it announced "isReady" or "isFinished",
  // on the thread that changed it, while it still holds this queue. Does as
  // little as possible: the operation's own lock may be held.
  static void operationChanged(const Ptr& queue, Operation& operation, std::string_view key);
  // Sets the queue `operation` tells of its changes, or (nullptr) ends it.
  static void link(Operation& operation, const Ptr& queue);
  // Called by Operation::start() just before it marks `operation` finished
  // and returns: a finish the queue may follow up on this thread once
  // start() returned (guarantee 7).
  static void finishingInStart(Operation& operation);
  long effectiveWidthLocked() const;
  // True when a pump could start something now.
  bool pumpUsefulLocked() const;
  // Has pump() run on the control queue, unless one is running already
  // (which then looks again before it ends).
  void schedulePump();
  // Runs pump() on the calling thread, unless one is running already.
  Operation::Ptr pumpHere(bool keepOne);
  // Starts the ready candidates while places are free, in order. With
  // `keepOne`, the first non-concurrent one it starts is returned instead
  // of dispatched, for the caller to run on its own thread.
  Operation::Ptr pump(bool keepOne);
  // Starts `operation` (already counted as started) on the target queue.
  void dispatchStart(const Operation::Ptr& operation);
  void runConcurrentStarts();
  // Runs `operation`'s start(); with `chain`, then runs on this thread the
  // next non-concurrent operations the pump started (a bounded number).
  void run(Operation::Ptr operation, bool chain);
  void operationFinished(Operation& operation);
  // Puts an unstarted operation among the candidates, once; false when it
  // was not made one (started, finished, out of the list or one already).
  bool makeCandidateLocked(Operation& operation);
  // The first candidate (in the order added), or nullptr when none.
  // Records of former candidates met on the way (and all that are left
  // when no candidate is) go to `stale`, to be released outside the lock.
  Operation::Ptr takeCandidateLocked(std::vector<Operation::Ptr>& stale);
  void insertLocked(const Operation::Ptr& operation);
  // Unlinks it from the list; returns the list's reference.
  Operation::Ptr removeLocked(Operation& operation);

  const dispatch::QueuePtr target_;
  const dispatch::QueuePtr control_;  // serial: runs pump()

  mutable std::mutex mutex_;  // never held while calling an Operation
  std::condition_variable idleCv_;
  // Every unfinished operation, in the order added, linked through its
  // queue slot, so one leaves in constant time and none costs a node.
  Operation* first_ = nullptr;
  Operation* last_ = nullptr;
  std::size_t count_ = 0;
  // The unstarted operations whose readiness the pump must ask, in the
  // order added: each one once when it is added or gives its start back,
  // and again after each "isReady" announcement. One found not ready
  // leaves until its next announcement, so the pump never walks the
  // operations that wait (the cost of an operation does not grow with the
  // queue). Ready ones arrive mostly in order: those later than every
  // record in inOrder_ go to its end (constant time, no allocation each);
  // the others to a heap. The first candidate is the smaller of the two
  // fronts.
  std::deque<Candidate> inOrder_;
  std::vector<Candidate> outOfOrder_;  // a heap (std::push_heap)
  std::size_t candidates_ = 0;         // operations marked candidate
  std::uint64_t nextSequence_ = 0;
  long running_ = 0;
  long unstarted_ = 0;  // operations neither started nor finished
  // Concurrent operations whose start() is due, run by one block.
  std::vector<Operation::Ptr> concurrentStarts_;
  bool concurrentStartsScheduled_ = false;
  long width_;
  bool suspended_ = false;
  bool pumpActive_ = false;  // a pump is scheduled or running
  bool pumpAgain_ = false;   // the running pump is to look again before it ends
  std::string name_;
};

}  // namespace platform
