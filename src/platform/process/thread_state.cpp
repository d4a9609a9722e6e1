/*
 * Stops other threads of this process with a signal and records their registers. It also reads
 * thread names and the registers of blocked threads from /proc. ThreadStatePrepare installs
 * suspendHandler once. ThreadStateSuspend fills gSlots with a pending slot per target, sends the
 * signal with tgkill, and polls until each handler has copied its registers and marked its slot
 * captured, or a timeout passes. Captured threads sleep in the handler on a futex over gSession
 * until ThreadStateResumeAll bumps it or kThreadStateMaxSuspendSeconds pass. gActive allows one
 * session at a time, so each Suspend needs a ResumeAll before the next.
 */
#include "platform/process/thread_state.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// Each slot moves from Pending to Captured (set by the handler) or to Released (set by the
// suspender after its timeout), or to Gone when tgkill fails. ResumeAll sets every slot to
// Released.
enum SlotState : int {
  kSlotFree = 0,
  kSlotPending = 1,   // the signal was sent; no answer yet
  kSlotCaptured = 2,  // the thread stored its registers and waits
  kSlotReleased = 3,  // given up on, or released by the resume
  kSlotGone = 4,      // the signal could not be sent
};

struct Slot {
  // Written by the suspender before gSlotCount is published; the handler compares it with its own
  // thread id to find its slot.
  std::atomic<pid_t> thread;
  std::atomic<int> state;
  // Filled by the handler before it marks the slot captured, so a reader that sees kSlotCaptured
  // with acquire ordering also sees these registers.
  ThreadRegisters registers;
};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the suspend handshake must be lock-free to be async-signal-safe");

// Fixed storage, so a session allocates nothing; targets beyond kThreadStateMaxThreads get no slot
// and are not stopped.
Slot gSlots[kThreadStateMaxThreads];
std::atomic<int> gSlotCount{0};
// Bumped by every resume; a stopped thread waits (futex) until it changes.
std::atomic<std::uint32_t> gSession{0};
// Threads inside the suspend handler that have captured and not yet left.
std::atomic<int> gWaiting{0};
// Set from a successful Suspend until ResumeAll finishes; a second Suspend in between returns -1.
std::atomic<bool> gActive{false};
// Whether the handler was installed; Suspend refuses to run without it.
std::atomic<bool> gPrepared{false};

long rawFutex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
              const struct timespec* timeout) {
  // FUTEX_WAIT returns at once when the word no longer equals `value`, so a resume that lands
  // between the handler's load and its wait is not missed.
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

std::uint64_t monotonicMilliseconds() {
  struct timespec now {};
  // CLOCK_MONOTONIC, so the deadlines are unaffected by changes to the wall clock.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void sleepNanoseconds(long nanoseconds) {
  struct timespec delay {
    0, nanoseconds
  };
  nanosleep(&delay, nullptr);
}

void suspendHandler(int, siginfo_t*, void* userContext) {
  // The handler's own system calls may change errno, so it is restored before the interrupted code
  // resumes.
  const int savedErrno = errno;
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  // Read before looking at the slot: a resume marks the slots first and
  // bumps the session afterwards, so a slot still pending here belongs to
  // this session.
  const std::uint32_t session = gSession.load(std::memory_order_acquire);
  const int count = gSlotCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    Slot& slot = gSlots[i];
    if (slot.thread.load(std::memory_order_acquire) != self) continue;
    // A slot already released (a late answer after the suspender gave up) or already captured
    // makes the handler return at once, and the thread runs on.
    if (slot.state.load(std::memory_order_acquire) != kSlotPending) break;
    ThreadRegistersFromUContext(static_cast<const ucontext_t*>(userContext), &slot.registers);
    // Counted before the slot is marked captured, so a ResumeAll that follows the suspender seeing
    // the capture always finds this thread counted.
    gWaiting.fetch_add(1, std::memory_order_acq_rel);
    int expected = kSlotPending;
    // The exchange fails only when the suspender has already released the slot; the thread then
    // leaves without waiting.
    if (slot.state.compare_exchange_strong(expected, kSlotCaptured, std::memory_order_acq_rel)) {
      const std::uint64_t deadline =
          monotonicMilliseconds() +
          static_cast<std::uint64_t>(kThreadStateMaxSuspendSeconds) * 1000u;
      // Waits in 100 ms futex steps and rechecks the session and deadline after each wakeup or
      // timeout. A thread is held at most about kThreadStateMaxSuspendSeconds, even if ResumeAll
      // never comes.
      while (gSession.load(std::memory_order_acquire) == session &&
             monotonicMilliseconds() < deadline) {
        struct timespec wait {
          0, 100 * 1000 * 1000
        };
        rawFutex(&gSession, FUTEX_WAIT_PRIVATE, session, &wait);
      }
    }
    gWaiting.fetch_sub(1, std::memory_order_acq_rel);
    break;
  }
  errno = savedErrno;
}

// Linear search over the published slots; nullptr when the thread is not a target of the current
// session.
Slot* slotFor(pid_t thread) {
  const int count = gSlotCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    if (gSlots[i].thread.load(std::memory_order_acquire) == thread) return &gSlots[i];
  }
  return nullptr;
}

// Only all-digit names are thread ids: ".", ".." and empty names fail, and values above 0x7fffffff
// are refused.
bool parseThreadID(const char* name, pid_t* out) {
  if (name[0] == '\0') return false;
  long value = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 0x7fffffff) return false;
  }
  *out = static_cast<pid_t>(value);
  return true;
}

// The layout of the records getdents64 fills; d_reclen is the distance to the next record, and
// d_name is a terminated name.
struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// "/proc/self/task/<thread>/<file>" into `path` (64 bytes).
void taskFilePath(pid_t thread, const char* file, char* path) {
  const char* prefix = "/proc/self/task/";
  std::size_t length = 0;
  for (const char* p = prefix; *p != '\0'; ++p) path[length++] = *p;
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(thread);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  while (count > 0) path[length++] = digits[--count];
  path[length++] = '/';
  // The file name is cut short so that path and terminator fit in 64 bytes.
  for (const char* p = file; *p != '\0' && length < 63; ++p) path[length++] = *p;
  path[length] = '\0';
}

// Reads a small file into `buffer` (terminated); the length or -1.
long readSmall(const char* path, char* buffer, std::size_t size) {
  // Raw system calls on a caller-supplied buffer: nothing is allocated.
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  long got = -1;
  do {
    // A single read takes at most size-1 bytes, and the text is terminated even when the read
    // fails.
    got = syscall(SYS_read, fd, buffer, size - 1);
  } while (got < 0 && errno == EINTR);
  syscall(SYS_close, fd);
  buffer[got < 0 ? 0 : got] = '\0';
  return got;
}

}  // namespace

bool ThreadStatePrepare() {
  static std::once_flag once;
  // call_once installs the handler once per process. A failed sigaction is not retried, and later
  // calls keep returning false.
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = suspendHandler;
    // SA_RESTART lets system calls interrupted in a target thread continue after the handler
    // returns. The empty mask blocks no further signals while the handler runs.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    gPrepared.store(sigaction(ThreadStateSuspendSignal(), &action, nullptr) == 0,
                    std::memory_order_release);
  });
  return gPrepared.load(std::memory_order_acquire);
}

bool ThreadStateIsPrepared() { return gPrepared.load(std::memory_order_acquire); }

pid_t ThreadStateCurrentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Returns the number stored, at most `capacity`. *total counts every thread, so a caller can tell
// when `out` was too small. Returns -1 when the directory cannot be read.
int ThreadStateListThreads(pid_t* out, int capacity, int* total) {
  if (total != nullptr) *total = 0;
  const int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return -1;
  // Aligned to 8 so that each record's 64-bit fields are aligned.
  alignas(8) char buffer[2048];
  int stored = 0;
  int all = 0;
  for (;;) {
    const long read = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (read < 0) {
      if (errno == EINTR) continue;
      syscall(SYS_close, fd);
      return -1;
    }
    // A result of 0 marks the end of the directory.
    if (read == 0) break;
    for (long offset = 0; offset < read;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
      pid_t thread = 0;
      if (parseThreadID(entry->d_name, &thread)) {
        if (stored < capacity && out != nullptr) out[stored++] = thread;
        ++all;
      }
      offset += entry->d_reclen;
    }
  }
  syscall(SYS_close, fd);
  if (total != nullptr) *total = all;
  return stored;
}

void ThreadRegistersFromUContext(const ucontext_t* context, ThreadRegisters* out) {
  if (out == nullptr) return;
  // Cleared first, so a null context yields all-zero registers.
  std::memset(out, 0, sizeof(*out));
  if (context == nullptr) return;
  // x86-64 general registers, indexed as in glibc's mcontext_t.
  const greg_t* g = context->uc_mcontext.gregs;
  auto r = [g](int index) { return static_cast<std::uint64_t>(g[index]); };
  out->rax = r(REG_RAX);
  out->rbx = r(REG_RBX);
  out->rcx = r(REG_RCX);
  out->rdx = r(REG_RDX);
  out->rdi = r(REG_RDI);
  out->rsi = r(REG_RSI);
  out->rbp = r(REG_RBP);
  out->rsp = r(REG_RSP);
  out->r8 = r(REG_R8);
  out->r9 = r(REG_R9);
  out->r10 = r(REG_R10);
  out->r11 = r(REG_R11);
  out->r12 = r(REG_R12);
  out->r13 = r(REG_R13);
  out->r14 = r(REG_R14);
  out->r15 = r(REG_R15);
  out->rip = r(REG_RIP);
  out->rflags = r(REG_EFL);
  // cs, gs and fs are packed into one word, 16 bits each, in that order.
  const std::uint64_t segments = r(REG_CSGSFS);
  out->cs = segments & 0xffff;
  out->gs = (segments >> 16) & 0xffff;
  out->fs = (segments >> 32) & 0xffff;
}

int ThreadStateSuspend(const pid_t* threads, int count, bool* suspended) {
  // Returns -1 when not prepared, for bad arguments, or while another session is active.
  if (!ThreadStateIsPrepared() || threads == nullptr || count < 0) return -1;
  bool expected = false;
  if (!gActive.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return -1;
  if (suspended != nullptr) {
    for (int i = 0; i < count; ++i) suspended[i] = false;
  }

  const pid_t self = ThreadStateCurrentThread();
  const pid_t process = static_cast<pid_t>(syscall(SYS_getpid));
  const int signal = ThreadStateSuspendSignal();
  int slots = 0;
  // The count is zeroed before the slots are rewritten, so a handler running now sees no slots.
  // State is stored before thread id, and the count is published with release ordering.
  gSlotCount.store(0, std::memory_order_release);
  for (int i = 0; i < count && slots < kThreadStateMaxThreads; ++i) {
    // The calling thread and non-positive ids are skipped and never get a slot.
    if (threads[i] == self || threads[i] <= 0) continue;
    gSlots[slots].state.store(kSlotPending, std::memory_order_relaxed);
    gSlots[slots].thread.store(threads[i], std::memory_order_relaxed);
    ++slots;
  }
  gSlotCount.store(slots, std::memory_order_release);

  for (int i = 0; i < slots; ++i) {
    // tgkill with this process's id reaches only threads of this process.
    if (syscall(SYS_tgkill, process, gSlots[i].thread.load(std::memory_order_relaxed), signal) !=
        0) {
      gSlots[i].state.store(kSlotGone, std::memory_order_release);
    }
  }

  const std::uint64_t deadline = monotonicMilliseconds() + kThreadStateSuspendTimeoutMilliseconds;
  for (;;) {
    bool waiting = false;
    for (int i = 0; i < slots && !waiting; ++i) {
      waiting = gSlots[i].state.load(std::memory_order_acquire) == kSlotPending;
    }
    // Polls every 50 µs until no slot is pending or kThreadStateSuspendTimeoutMilliseconds have
    // passed.
    if (!waiting || monotonicMilliseconds() >= deadline) break;
    sleepNanoseconds(50 * 1000);
  }

  int stopped = 0;
  for (int i = 0; i < slots; ++i) {
    int state = kSlotPending;
    // A thread that has not answered is given up on; its late answer finds
    // the slot released and does not stop.
    gSlots[i].state.compare_exchange_strong(state, kSlotReleased, std::memory_order_acq_rel);
    // After the exchange a slot is Captured, Released or Gone; only captured slots count as
    // stopped.
    if (gSlots[i].state.load(std::memory_order_acquire) != kSlotCaptured) continue;
    ++stopped;
    if (suspended == nullptr) continue;
    const pid_t thread = gSlots[i].thread.load(std::memory_order_relaxed);
    // Every matching entry is marked, so an id listed twice is reported suspended twice.
    for (int j = 0; j < count; ++j) {
      if (threads[j] == thread) suspended[j] = true;
    }
  }
  // Even when this is zero, gActive stays set, so ResumeAll is still needed before the next
  // Suspend.
  return stopped;
}

bool ThreadStateIsSuspended(pid_t thread) {
  // Outside a session, every thread reads as not suspended.
  if (!gActive.load(std::memory_order_acquire)) return false;
  const Slot* slot = slotFor(thread);
  return slot != nullptr && slot->state.load(std::memory_order_acquire) == kSlotCaptured;
}

bool ThreadStateGetRegisters(pid_t thread, ThreadRegisters* out) {
  // Registers are available only while the current session holds the thread captured.
  if (out == nullptr || !ThreadStateIsSuspended(thread)) return false;
  *out = slotFor(thread)->registers;
  return true;
}

bool ThreadStateResumeAll() {
  if (!gActive.load(std::memory_order_acquire)) return false;
  const int count = gSlotCount.load(std::memory_order_acquire);
  // Slots are released before the session is bumped, so a thread that takes the signal late finds
  // its slot released and does not stop.
  for (int i = 0; i < count; ++i) gSlots[i].state.store(kSlotReleased, std::memory_order_release);
  gSession.fetch_add(1, std::memory_order_acq_rel);
  // Wakes every thread waiting on the session word.
  rawFutex(&gSession, FUTEX_WAKE_PRIVATE, 0x7fffffff, nullptr);
  // Let the released threads leave the handler before the slots are reused.
  const std::uint64_t deadline = monotonicMilliseconds() + kThreadStateSuspendTimeoutMilliseconds;
  while (gWaiting.load(std::memory_order_acquire) > 0 && monotonicMilliseconds() < deadline) {
    sleepNanoseconds(50 * 1000);
  }
  // The count and gActive are cleared only after the waiters have left the handler or the timeout
  // has passed.
  gSlotCount.store(0, std::memory_order_release);
  gActive.store(false, std::memory_order_release);
  return true;
}

bool ThreadStateReadName(pid_t thread, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return false;
  // The buffer starts empty, so a failed read leaves "".
  buffer[0] = '\0';
  char path[64];
  // The comm file holds the thread's name followed by a newline, which is stripped below.
  taskFilePath(thread, "comm", path);
  const long read = readSmall(path, buffer, size);
  if (read < 0) return false;
  std::size_t end = static_cast<std::size_t>(read);
  while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\0')) --end;
  buffer[end] = '\0';
  return true;
}

bool ThreadStateParseBlockedRegisters(const char* text, ThreadRegisters* out) {
  if (text == nullptr || out == nullptr) return false;
  std::uint64_t values[9] = {};
  int count = 0;
  const char* p = text;
  // Reads at most nine numbers separated by spaces or newlines, in decimal or "0x" hex with
  // lowercase digits.
  while (*p != '\0' && count < 9) {
    while (*p == ' ' || *p == '\n') ++p;
    if (*p == '\0') break;
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    int base = 10;
    if (p[0] == '0' && p[1] == 'x') {
      base = 16;
      p += 2;
    }
    std::uint64_t value = 0;
    bool digits = false;
    for (;; ++p) {
      int digit = -1;
      if (*p >= '0' && *p <= '9') digit = *p - '0';
      if (base == 16 && *p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
      if (digit < 0) break;
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      digits = true;
    }
    // A number followed by anything other than a space, newline or the end fails, as does a word
    // that yields no digits.
    if (!digits || (*p != ' ' && *p != '\n' && *p != '\0')) return false;  // "running"
    // A negative value is stored in two's complement, so "-1" becomes all ones.
    values[count++] =
        negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)) : value;
  }
  // "<nr> <six arguments> <sp> <pc>" in a system call, "-1 <sp> <pc>" when
  // blocked outside one.
  if (count != 9 && count != 3) return false;
  std::memset(out, 0, sizeof(*out));
  // The last two numbers are the stack and instruction pointers: "-1 0x7ffc10 0x401a2b" gives rsp
  // 0x7ffc10 and rip 0x401a2b, with every other register 0.
  out->rsp = values[count - 2];
  out->rip = values[count - 1];
  // A zero in either pointer is treated as failure.
  return out->rsp != 0 && out->rip != 0;
}

bool ThreadStateReadBlockedRegisters(pid_t thread, ThreadRegisters* out) {
  if (out == nullptr || thread <= 0) return false;
  char path[64];
  taskFilePath(thread, "syscall", path);
  char text[256];
  // An empty or unreadable file fails; otherwise the terminated text is parsed.
  if (readSmall(path, text, sizeof(text)) <= 0) return false;
  return ThreadStateParseBlockedRegisters(text, out);
}

}  // namespace platform
