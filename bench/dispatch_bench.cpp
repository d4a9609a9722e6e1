// Serial dispatch queue against a baseline work queue made of one thread,
// a std::mutex and a std::condition_variable; run-loop threads and the main
// run loop on the same round trip; bursts onto the worker pool; and the
// lateness of `after`; and an operation queue draining a backlog of 1,000 to
// 100,000 operations, against the serial queue draining as many blocks and
// against as many plain heap-allocated closures run on one thread.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/operations/operation_queue.h"
#include "platform/runloop/run_loop.h"

namespace {
// Every allocation through operator new in this program, on any thread: the
// backlog rows report how many one operation costs. Only new is replaced:
// the standard library's operator delete releases with free(). The call
// through a volatile pointer keeps the compiler from pairing the malloc it
// would otherwise see with the library's delete.
std::atomic<std::uint64_t> gAllocations{0};
void* allocateBlock(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
void* (*volatile gAllocate)(std::size_t) = allocateBlock;
}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = gAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }

namespace {

using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

// Baseline: one worker thread draining a deque under a mutex.
class MutexCvQueue {
 public:
  MutexCvQueue() : worker_([this] { run(); }) {}
  ~MutexCvQueue() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void async(std::function<void()> f) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto f = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      f();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread worker_;
};

// One block posted and its completion awaited, per iteration.
void BM_RoundTrip_SerialQueue(benchmark::State& state) {
  auto q = Queue::createSerial("bench.roundtrip");
  Semaphore done;
  for (auto _ : state) {
    q->async([&] { done.signal(); });
    done.wait();
  }
}
BENCHMARK(BM_RoundTrip_SerialQueue)->UseRealTime();

void BM_RoundTrip_MutexCvBaseline(benchmark::State& state) {
  MutexCvQueue q;
  Semaphore done;
  for (auto _ : state) {
    q.async([&] { done.signal(); });
    done.wait();
  }
}
BENCHMARK(BM_RoundTrip_MutexCvBaseline)->UseRealTime();

// The same round trip through a thread that runs its own run loop.
void BM_RoundTrip_RunLoopThread(benchmark::State& state) {
  auto thread = platform::runloop::Thread::start("bench.loop");
  Semaphore done;
  for (auto _ : state) {
    thread->perform([&] { done.signal(); });
    done.wait();
  }
}
BENCHMARK(BM_RoundTrip_RunLoopThread)->UseRealTime();

// The shape of a request made from the main thread: the main run loop hands
// a block to the worker pool, which answers on the main queue.
void BM_RoundTrip_PoolToMainLoop(benchmark::State& state) {
  auto& loop = platform::runloop::RunLoop::main();
  for (auto _ : state) {
    bool done = false;
    Queue::global()->async([&] { Queue::main()->async([&] { done = true; }); });
    loop.runUntil([&] { return done; }, std::chrono::seconds(10));
  }
}
BENCHMARK(BM_RoundTrip_PoolToMainLoop)->UseRealTime();

// Sixteen short jobs posted at once onto the worker pool, then awaited.
void BM_Burst16_GlobalQueue(benchmark::State& state) {
  std::atomic<long> counter{0};
  for (auto _ : state) {
    Group group;
    for (int i = 0; i < 16; ++i) group.async(Queue::global(), [&] { counter.fetch_add(1); });
    group.wait();
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_Burst16_GlobalQueue)->UseRealTime();

constexpr int kBatch = 10000;

// kBatch small blocks posted back to back, then the last one awaited.
void BM_Throughput_SerialQueue(benchmark::State& state) {
  auto q = Queue::createSerial("bench.throughput");
  long counter = 0;
  for (auto _ : state) {
    Semaphore done;
    for (int i = 0; i < kBatch; ++i) q->async([&] { ++counter; });
    q->async([&] { done.signal(); });
    done.wait();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_SerialQueue)->UseRealTime();

void BM_Throughput_MutexCvBaseline(benchmark::State& state) {
  MutexCvQueue q;
  long counter = 0;
  for (auto _ : state) {
    Semaphore done;
    for (int i = 0; i < kBatch; ++i) q.async([&] { ++counter; });
    q.async([&] { done.signal(); });
    done.wait();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_MutexCvBaseline)->UseRealTime();

// Lateness of `after`: time from the deadline to the block, in microseconds.
void BM_AfterLatency(benchmark::State& state) {
  auto q = Queue::createSerial("bench.after");
  const auto delay = std::chrono::microseconds(state.range(0));
  double lateUs = 0;
  for (auto _ : state) {
    Semaphore done;
    auto due = std::chrono::steady_clock::now() + delay;
    std::chrono::steady_clock::time_point ran;
    q->after(delay, [&] {
      ran = std::chrono::steady_clock::now();
      done.signal();
    });
    done.wait();
    lateUs += std::chrono::duration<double, std::micro>(ran - due).count();
  }
  state.counters["late_us"] = benchmark::Counter(lateUs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AfterLatency)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

// The backlog rows' counters: time and allocations per operation.
void reportBacklogCounters(benchmark::State& state, long count, std::uint64_t allocations) {
  const auto operations = static_cast<double>(state.iterations() * count);
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_op"] =
      benchmark::Counter(operations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / operations;
}

// A backlog of range(0) block operations queued on a suspended queue of
// width 1 (the analytics event queue's shape), then drained, or first
// cancelled (cancelAllOperations: each operation is cancelled, started and
// finished without its work). per_op (the time per operation, adding and
// running or cancelling it) must stay flat from 1,000 to 100,000: the
// queue's cost per operation does not grow with what it holds.
void runBacklog(benchmark::State& state, const char* label, bool cancel) {
  const long count = state.range(0);
  auto queue = platform::OperationQueue::create(label);
  queue->setMaxConcurrentOperationCount(1);
  std::atomic<long> counter{0};
  auto round = [&] {
    queue->setSuspended(true);
    for (long i = 0; i < count; ++i) {
      queue->addOperationWithBlock([&] { counter.fetch_add(1, std::memory_order_relaxed); });
    }
    if (cancel) queue->cancelAllOperations();
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
  };
  // One round untimed: the first touch of the backlog's memory (page faults,
  // dear in a virtual machine) is the allocator's cost, not the queue's.
  round();
  const std::uint64_t allocationsBefore = gAllocations.load();
  for (auto _ : state) round();
  const std::uint64_t allocations = gAllocations.load() - allocationsBefore;
  if (cancel && counter.load() != 0) state.SkipWithError("a cancelled operation ran its work");
  reportBacklogCounters(state, count, allocations);
}

void BM_Backlog_OperationQueue(benchmark::State& state) {
  runBacklog(state, "bench.backlog", false);
}
BENCHMARK(BM_Backlog_OperationQueue)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Backlog_OperationQueueCancelled(benchmark::State& state) {
  runBacklog(state, "bench.backlog.cancelled", true);
}
BENCHMARK(BM_Backlog_OperationQueueCancelled)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Baseline for the growth from 1,000 to 100,000: no queue at all. As many
// heap-allocated closures, each as large as a block operation, are made and
// linked on this thread, then one worker thread runs and frees them. What
// per_op grows by here comes from the memory of the backlog (it stops
// fitting in the caches), not from work, and the operation queue pays it
// too.
struct BacklogClosure {
  std::function<void()> work;
  BacklogClosure* next = nullptr;
  char rest[sizeof(platform::BlockOperation) - sizeof(std::function<void()>) -
            sizeof(BacklogClosure*)]{};
};
static_assert(sizeof(BacklogClosure) == sizeof(platform::BlockOperation));

void BM_Backlog_HeapClosuresBaseline(benchmark::State& state) {
  const long count = state.range(0);
  MutexCvQueue worker;
  std::atomic<long> counter{0};
  auto round = [&] {
    BacklogClosure* head = nullptr;
    BacklogClosure** tail = &head;
    for (long i = 0; i < count; ++i) {
      auto* closure = new BacklogClosure{[&] { counter.fetch_add(1, std::memory_order_relaxed); }};
      *tail = closure;
      tail = &closure->next;
    }
    Semaphore done;
    worker.async([&] {
      while (head) {
        BacklogClosure* closure = std::exchange(head, head->next);
        closure->work();
        delete closure;
      }
      done.signal();
    });
    done.wait();
  };
  round();  // untimed, as in runBacklog
  const std::uint64_t allocationsBefore = gAllocations.load();
  for (auto _ : state) round();
  const std::uint64_t allocations = gAllocations.load() - allocationsBefore;
  reportBacklogCounters(state, count, allocations);
}
BENCHMARK(BM_Backlog_HeapClosuresBaseline)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Baseline: the same number of blocks through a serial dispatch queue.
void BM_Backlog_SerialQueueBaseline(benchmark::State& state) {
  const long count = state.range(0);
  auto q = Queue::createSerial("bench.backlog.baseline");
  long counter = 0;
  for (auto _ : state) {
    Semaphore done;
    for (long i = 0; i < count; ++i) q->async([&] { ++counter; });
    q->async([&] { done.signal(); });
    done.wait();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * count);
  state.counters["per_op"] =
      benchmark::Counter(static_cast<double>(state.iterations() * count),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Backlog_SerialQueueBaseline)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
