/*
 * Gives each thread an alternate signal stack from a process-wide pool, and keeps a fixed table of
 * per-thread queue labels that any thread, including a crash handler, can read without locks.
 * Stacks come from a mutex-guarded free list or from a new mapping with a guard page. A
 * thread_local record restores the thread's earlier alternate stack when the thread ends and hands
 * the mapping back to the list. Each thread claims one label slot with a compare-and-swap on the
 * slot's tid and is the only writer of that slot. Readers find the slot by tid, and the main
 * thread gets its fixed label even when it holds no slot.
 */
#include "platform/dispatch/thread_crash_info.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/dispatch/internal.h"

namespace platform {

// SIGRTMIN is evaluated at run time, because the C library may reserve real-time signals for
// itself, so this cannot be a constant.
int ThreadStateSuspendSignal() { return SIGRTMIN + kThreadStateSuspendSignalOffset; }

}  // namespace platform

namespace platform::dispatch {

namespace {

constexpr const char* kMainThreadLabel = "com.apple.main-thread";

// --- alternate signal stacks -------------------------------------------------------

std::mutex& freeStacksMutex() {
  // Allocated and never deleted, so thread_local destructors that run while the process exits can
  // still lock it after static objects are gone.
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Stacks of threads that ended, for the next threads (never unmapped).
std::vector<void*>& freeStacks() {
  static auto* stacks = new std::vector<void*>;
  return *stacks;
}

std::size_t pageSize() {
  // Queried once and then cached, because takeStack needs it on every new mapping.
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// A stack of kAlternateSignalStackSize bytes above a guard page; nullptr
// when it cannot be mapped. Returns the usable base.
void* takeStack() {
  {
    std::lock_guard lock(freeStacksMutex());
    if (!freeStacks().empty()) {
      void* stack = freeStacks().back();
      freeStacks().pop_back();
      return stack;
    }
  }
  const std::size_t guard = pageSize();
  // One extra page is mapped below the stack. MAP_NORESERVE keeps untouched stack pages from being
  // charged up front.
  void* mapping = ::mmap(nullptr, kAlternateSignalStackSize + guard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  // A handler that overruns its stack faults on the guard page instead of
  // writing over whatever lies below.
  ::mprotect(mapping, guard, PROT_NONE);
  // The caller gets the address just above the guard. That same address is what goes onto the free
  // list and is passed to sigaltstack.
  return static_cast<char*>(mapping) + guard;
}

struct ThreadSignalStack {
  void* stack = nullptr;
  stack_t previous{};
  bool hadPrevious = false;
  ~ThreadSignalStack() {
    if (stack == nullptr) return;
    stack_t current{};
    // The thread's setting is changed only if it still names this stack and no handler is running
    // on it (SS_ONSTACK). Otherwise it is left alone. The mapping goes back to the free list in
    // either case.
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack &&
        (current.ss_flags & SS_ONSTACK) == 0) {
      if (hadPrevious) {
        ::sigaltstack(&previous, nullptr);
      } else {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
      }
    }
    std::lock_guard lock(freeStacksMutex());
    freeStacks().push_back(stack);
  }
};

thread_local ThreadSignalStack tSignalStack;

// --- queue labels --------------------------------------------------------------------

struct LabelSlot {
  // 0 marks a free slot. A thread claims a slot by swapping 0 for its tid.
  std::atomic<pid_t> tid{0};
  std::atomic<std::uint32_t> sequence{0};  // odd while the label is written
  // Between blocks the text stays (reads as ""), for the next block of the
  // same queue.
  std::atomic<bool> hidden{false};
  // Each byte is a separate atomic, so a reader racing the writer gets whole characters, never a
  // data race.
  std::atomic<char> label[kThreadQueueLabelLength];
};

LabelSlot* labelSlots() {
  static auto* slots = new LabelSlot[kThreadQueueLabelSlots];
  return slots;
}

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct ThreadLabelSlot {
  LabelSlot* slot = nullptr;
  bool claimed = false;
  // The key of the text the slot holds; 0: none known.
  std::uint64_t key = 0;
  ~ThreadLabelSlot() {
    // Releasing the tid is all it takes. The next owner's get() clears hidden and the text.
    if (slot != nullptr) slot->tid.store(0, std::memory_order_release);
  }
  LabelSlot* get() {
    if (claimed) return slot;
    // Set before the search, so a thread that finds the table full searches only once and later
    // calls quickly return nullptr.
    claimed = true;
    const pid_t self = currentTid();
    LabelSlot* slots = labelSlots();
    for (std::size_t i = 0; i < kThreadQueueLabelSlots; ++i) {
      pid_t expected = 0;
      if (slots[i].tid.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
        slot = &slots[i];
        slot->hidden.store(false, std::memory_order_relaxed);
        slot->label[0].store('\0', std::memory_order_relaxed);
        break;
      }
    }
    return slot;
  }
};

thread_local ThreadLabelSlot tLabelSlot;

// Writes at most capacity-1 characters and always terminates, so capacity must be at least 1. A
// null text yields "".
void copyLabel(const char* text, char* out, std::size_t capacity) {
  std::size_t i = 0;
  for (; text != nullptr && text[i] != '\0' && i + 1 < capacity; ++i) out[i] = text[i];
  out[i] = '\0';
}

}  // namespace

bool ensureAlternateSignalStack() {
  // Once this thread has installed its own stack, further calls do nothing.
  if (tSignalStack.stack != nullptr) return true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_sp != nullptr && current.ss_size >= kAlternateSignalStackSize) {
    return true;  // someone else's, large enough
  }
  void* stack = takeStack();
  if (stack == nullptr) return false;
  stack_t ours{};
  ours.ss_sp = stack;
  ours.ss_size = kAlternateSignalStackSize;
  ours.ss_flags = 0;
  stack_t previous{};
  // If installing fails, the mapping goes straight back to the pool rather than being leaked.
  if (::sigaltstack(&ours, &previous) != 0) {
    std::lock_guard lock(freeStacksMutex());
    freeStacks().push_back(stack);
    return false;
  }
  tSignalStack.stack = stack;
  tSignalStack.hadPrevious = (previous.ss_flags & SS_DISABLE) == 0 && previous.ss_sp != nullptr;
  if (tSignalStack.hadPrevious) {
    tSignalStack.previous = previous;
    // Flags are cleared so the saved setting can be handed back to sigaltstack as a plain enable
    // request when the thread ends.
    tSignalStack.previous.ss_flags = 0;
  }
  return true;
}

void setCurrentThreadQueueLabel(const char* label) { setCurrentThreadQueueLabel(label, 0); }

void setCurrentThreadQueueLabel(const char* label, std::uint64_t key) {
  LabelSlot* slot = tLabelSlot.get();
  if (slot == nullptr) return;
  // For a thread other than the main one, a null label only marks the slot hidden. The stored text
  // and key stay, so re-entering the same queue's block skips the copy.
  if (label == nullptr) {
    if (!detail::isMainThread()) {
      slot->hidden.store(true, std::memory_order_relaxed);
      return;
    }
    label = kMainThreadLabel;
    key = kMainThreadQueueLabelKey;
  }
  // Key 0 always copies. A repeat of the last key, for example two blocks in a row under key 7,
  // only clears hidden.
  if (key == 0 || key != tLabelSlot.key) {
    slot->sequence.fetch_add(1, std::memory_order_acq_rel);
    std::size_t i = 0;
    for (; label[i] != '\0' && i + 1 < kThreadQueueLabelLength; ++i) {
      slot->label[i].store(label[i], std::memory_order_relaxed);
    }
    slot->label[i].store('\0', std::memory_order_relaxed);
    slot->sequence.fetch_add(1, std::memory_order_release);
    tLabelSlot.key = key;
  }
  slot->hidden.store(false, std::memory_order_release);
}

std::uint64_t newThreadQueueLabelKey() {
  // Starts above the reserved main-thread key, so 0 and 1 are never handed out.
  static std::atomic<std::uint64_t> next{kMainThreadQueueLabelKey + 1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool readThreadQueueLabel(pid_t tid, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (tid <= 0) return false;
  LabelSlot* slots = labelSlots();
  for (std::size_t i = 0; i < kThreadQueueLabelSlots; ++i) {
    if (slots[i].tid.load(std::memory_order_acquire) != tid) continue;
    // A hidden slot reports success with "" (out[0] was cleared above).
    if (slots[i].hidden.load(std::memory_order_acquire)) return true;
    // A thread stopped in the middle of a write leaves an odd sequence: the
    // text may be half old, half new, but it is always terminated.
    const std::size_t limit =
        capacity < kThreadQueueLabelLength ? capacity : kThreadQueueLabelLength;
    std::size_t n = 0;
    for (; n + 1 < limit; ++n) {
      const char c = slots[i].label[n].load(std::memory_order_relaxed);
      if (c == '\0') break;
      out[n] = c;
    }
    out[n] = '\0';
    return true;
  }
  // The main thread's tid equals the process id. It is answered even without a slot, for example
  // when it never set a label or the table was full.
  if (tid == ::getpid()) {
    copyLabel(kMainThreadLabel, out, capacity);
    return true;
  }
  return false;
}

}  // namespace platform::dispatch
