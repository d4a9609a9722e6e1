#include "platform/operations/operation.h"

#include <cstdio>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/exception.h"
#include "platform/operations/operation_queue.h"

namespace platform {

namespace {
thread_local Operation::CompletionBatch* tCompletionBatch = nullptr;
// The list storage of the thread's last batch, handed to the next one: a
// batch per finished load would otherwise allocate its list every time.
thread_local std::vector<std::function<void()>> tSpareBlocks;
}  // namespace

Operation::CompletionBatch::CompletionBatch() : previous_(tCompletionBatch) {
  tCompletionBatch = this;
  blocks_.swap(tSpareBlocks);
}

Operation::CompletionBatch::~CompletionBatch() {
  run();
  tCompletionBatch = previous_;
  if (blocks_.capacity() > tSpareBlocks.capacity()) blocks_.swap(tSpareBlocks);
}

void Operation::CompletionBatch::run() {
  // A block may finish another operation here, whose block joins the list.
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    std::function<void()> block = std::move(blocks_[i]);
    blocks_[i] = nullptr;
    block();
  }
  blocks_.clear();
}

Operation::Operation() = default;

Operation::~Operation() {
  if (!extras_) return;
  for (const Dependency& d : extras_->dependencies) d.operation->removeObserver(d.token);
}

Operation::Extras& Operation::extrasLocked() {
  if (!extras_) extras_ = std::make_unique<Extras>();
  return *extras_;
}

// --- running -------------------------------------------------------------

void Operation::start() {
  if (!isCancelled() && !isReady()) return;
  // Only one start wins.
  if (finished_.load() || started_.exchange(true)) return;
  if (isCancelled()) {
    OperationQueue::finishingInStart(*this);
    markFinished();
    return;
  }
  markExecuting();
  if (!isCancelled()) main();
  if (!isConcurrent()) {
    OperationQueue::finishingInStart(*this);
    markFinished();
  }
}

void Operation::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || finished_) return;
  }
  willChangeValueForKey(kOperationIsCancelledKey);
  willChangeValueForKey(kOperationIsReadyKey);
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  didChangeValueForKey(kOperationIsCancelledKey);
  didChangeValueForKey(kOperationIsReadyKey);
}

void Operation::markExecuting() {
  willChangeValueForKey(kOperationIsExecutingKey);
  executing_.store(true);
  didChangeValueForKey(kOperationIsExecutingKey);
}

void Operation::markFinished() {
  if (finished_.load()) return;
  const bool wasExecuting = executing_.load();
  if (wasExecuting) willChangeValueForKey(kOperationIsExecutingKey);
  willChangeValueForKey(kOperationIsFinishedKey);
  {
    std::lock_guard lock(mutex_);
    executing_ = false;
    finished_ = true;
    started_ = true;
  }
  if (wasExecuting) didChangeValueForKey(kOperationIsExecutingKey);
  didChangeValueForKey(kOperationIsFinishedKey);
}

void Operation::transitionState(const StateChange& change) {
  // The key list borrows this thread's spare buffer so that a state change
  // does not allocate. An observer may change another operation's state
  // from inside the announcements below: that nested call finds the spare
  // taken (empty) and uses a buffer of its own.
  thread_local std::vector<std::string_view> spare;
  std::vector<std::string_view> announce = std::move(spare);
  announce.clear();
  {
    std::lock_guard lock(mutex_);
    change(announce);
  }
  for (std::string_view key : announce) willChangeValueForKey(key);
  for (std::string_view key : announce) didChangeValueForKey(key);
  announce.clear();
  if (announce.capacity() >= spare.capacity()) spare = std::move(announce);
}

// --- state ---------------------------------------------------------------

bool Operation::isReady() const {
  if (cancelled_.load() || !hadDependency_.load()) return true;
  std::vector<Ptr> deps;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || !extras_) return true;
    for (const Dependency& d : extras_->dependencies) deps.push_back(d.operation);
  }
  for (const Ptr& d : deps) {
    if (!d->isFinished()) return false;
  }
  return true;
}

bool Operation::isExecuting() const { return executing_.load(); }

bool Operation::isFinished() const { return finished_.load(); }

bool Operation::isCancelled() const { return cancelled_.load(); }

// --- dependencies ----------------------------------------------------------

void Operation::addDependency(const Ptr& operation) {
  if (!operation || operation.get() == this) return;
  std::weak_ptr<Operation> weakSelf = weak_from_this();
  if (weakSelf.expired()) {
    throw Exception(kInvalidArgumentException, "an operation must be owned by a shared_ptr");
  }
  {
    std::lock_guard lock(mutex_);
    for (const Dependency& d : extrasLocked().dependencies) {
      if (d.operation == operation) return;
    }
  }
  willChangeValueForKey(kOperationIsReadyKey);
  ObserverToken token =
      operation->addObserver(kOperationIsFinishedKey, [weakSelf](Operation&, std::string_view) {
        if (auto self = weakSelf.lock()) {
          self->willChangeValueForKey(kOperationIsReadyKey);
          self->didChangeValueForKey(kOperationIsReadyKey);
        }
      });
  bool duplicate = false;
  {
    std::lock_guard lock(mutex_);
    std::vector<Dependency>& dependencies = extrasLocked().dependencies;
    for (const Dependency& d : dependencies) duplicate = duplicate || d.operation == operation;
    if (!duplicate) {
      dependencies.push_back({operation, token});
      hadDependency_.store(true);
    }
  }
  if (duplicate) operation->removeObserver(token);  // lost a race with the same add
  didChangeValueForKey(kOperationIsReadyKey);
}

void Operation::removeDependency(const Ptr& operation) {
  std::optional<ObserverToken> token;
  willChangeValueForKey(kOperationIsReadyKey);
  {
    std::lock_guard lock(mutex_);
    if (extras_) {
      std::vector<Dependency>& dependencies = extras_->dependencies;
      for (auto it = dependencies.begin(); it != dependencies.end(); ++it) {
        if (it->operation == operation) {
          token = it->token;
          dependencies.erase(it);
          break;
        }
      }
    }
  }
  if (token) operation->removeObserver(*token);
  didChangeValueForKey(kOperationIsReadyKey);
}

std::vector<Operation::Ptr> Operation::dependencies() const {
  std::lock_guard lock(mutex_);
  std::vector<Ptr> out;
  if (extras_) {
    for (const Dependency& d : extras_->dependencies) out.push_back(d.operation);
  }
  return out;
}

// --- completion, name, waiting ---------------------------------------------

void Operation::setCompletionBlock(std::function<void()> block) {
  std::function<void()> old;
  {
    std::lock_guard lock(mutex_);
    if (!block && !extras_) return;
    old = std::exchange(extrasLocked().completion, std::move(block));
  }
  // `old` (and what it captured) is released here, outside the lock.
}

bool Operation::hasCompletionBlock() const {
  std::lock_guard lock(mutex_);
  return extras_ && extras_->completion;
}

std::string Operation::name() const {
  std::lock_guard lock(mutex_);
  return extras_ ? extras_->name : std::string();
}

void Operation::setName(std::string name) {
  std::lock_guard lock(mutex_);
  if (name.empty() && !extras_) return;
  extrasLocked().name = std::move(name);
}

bool Operation::waitUntilFinished(std::optional<Duration> timeout) {
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  // Made before the first look at isFinished: a finish after that look
  // finds the waiters and wakes them.
  Waiters& w = waiters();
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(w.mutex);
      seen = w.finishGeneration;
    }
    // Asked outside the waiters' mutex: a subclass's isFinished may take its
    // own lock, which it also holds while announcing.
    if (isFinished()) return true;
    std::unique_lock lock(w.mutex);
    auto changed = [&] { return w.finishGeneration != seen; };
    if (timeout) {
      if (!w.cv.wait_until(lock, deadline, changed)) {
        lock.unlock();  // isFinished may take the subclass's lock (see above)
        return isFinished();
      }
    } else {
      w.cv.wait(lock, changed);
    }
  }
}

Operation::Waiters& Operation::waiters() {
  std::lock_guard lock(mutex_);
  if (!waiters_) waiters_ = std::make_unique<Waiters>();
  return *waiters_;
}

// --- observers -------------------------------------------------------------

Operation::ObserverToken Operation::addObserver(std::string key, Observer observer) {
  auto shared = std::make_shared<Observer>(std::move(observer));
  std::lock_guard lock(mutex_);
  Extras& extras = extrasLocked();
  hadObserver_.store(true);
  ObserverToken token = extras.nextToken++;
  extras.observers.emplace(token, ObserverRecord{std::move(key), std::move(shared)});
  return token;
}

void Operation::removeObserver(ObserverToken token) {
  std::shared_ptr<Observer> released;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (!extras_) return;
  auto it = extras_->observers.find(token);
  if (it == extras_->observers.end()) return;
  released = std::move(it->second.observer);
  extras_->observers.erase(it);
}

void Operation::willChangeValueForKey(std::string_view) {}

void Operation::didChangeValueForKey(std::string_view key) {
  // Only observers hear of the other keys. A queue that started the
  // operation has nothing to do with its "isReady" (the move from ready to
  // executing announces one): the start is only given back by the queue
  // itself, which then looks at the operation's readiness again.
  const bool queueKey =
      key == kOperationIsFinishedKey ||
      (key == kOperationIsReadyKey && !queueSlot_.started.load(std::memory_order_relaxed));
  if (!queueKey && !hadObserver_.load()) return;
  std::vector<std::pair<ObserverToken, std::shared_ptr<Observer>>> toCall;
  std::shared_ptr<OperationQueue> queue;
  // Kept alive through the queue's part: leaving the queue may drop the
  // last other reference.
  Ptr self;
  {
    std::lock_guard lock(mutex_);
    if (extras_) {
      for (const auto& [token, record] : extras_->observers) {
        if (record.key == key) toCall.emplace_back(token, record.observer);
      }
    }
    if (queueKey) queue = queue_.lock();
  }
  if (queue) self = weak_from_this().lock();
  if (key == kOperationIsFinishedKey) onFinishedAnnounced();
  for (const auto& [token, observer] : toCall) {
    {
      // Skip observers removed by an earlier observer of this same change.
      std::lock_guard lock(mutex_);
      if (!extras_->observers.count(token)) continue;
    }
    (*observer)(*this, key);
  }
  if (queue && self) OperationQueue::operationChanged(queue, *this, key);
}

void Operation::onFinishedAnnounced() {
  // Asked outside the lock: a subclass's isFinished may read its state
  // through readState.
  const bool finished = isFinished();
  Waiters* w;
  std::function<void()> block;
  {
    std::lock_guard lock(mutex_);
    w = waiters_.get();
    if (finished && !completionDone_) {
      completionDone_ = true;
      if (extras_) {
        block = std::move(extras_->completion);
        extras_->completion = nullptr;
      }
    }
  }
  // Waiters first, then the completion block.
  if (w) {
    {
      std::lock_guard lock(w->mutex);
      ++w->finishGeneration;
    }
    w->cv.notify_all();
  }
  if (!block) return;
  if (tCompletionBatch) {
    tCompletionBatch->blocks_.push_back(std::move(block));
  } else {
    dispatch::Queue::global()->async(std::move(block));
  }
}

std::string Operation::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  std::string n = name();
  std::string out = "<Operation " + (n.empty() ? std::string(address) : n) + ": ";
  out += isFinished() ? "finished" : isExecuting() ? "executing" : isReady() ? "ready" : "waiting";
  if (isCancelled()) out += ", cancelled";
  return out + ">";
}

// --- BlockOperation ----------------------------------------------------------

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

BlockOperation::BlockOperation(std::function<void()> block) : block_(std::move(block)) {}

void BlockOperation::main() {
  std::function<void()> block = readState([this] { return std::exchange(block_, nullptr); });
  if (block) block();
}

}  // namespace platform
