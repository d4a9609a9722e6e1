/*
 * Starts a program from a path or from an opened file, with pipes on its standard input, output
 * and error, and reports what it prints and when it ends. Each launch gets a Run that owns the
 * pipe ends, the process descriptor and the dispatch sources; its read and exit handlers all run
 * on one serial queue per Run. Output chunks are posted to the main queue, and the exit callback
 * goes through the main queue to the shared termination queue, so it runs after every chunk. A
 * process-wide set keeps each Run alive until its process ends, and termination is SIGINT followed
 * by SIGTERM after ten seconds.
 */
#include "ipc/dispatch_task.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/url.h"
#include "platform/process/child_process.h"

namespace ipc {

using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
using platform::dispatch::QueuePtr;
using platform::dispatch::Source;

namespace {

// One read takes at most this many bytes, so 10000 bytes waiting in a pipe arrive as chunks of
// 4096, 4096 and 1808, each posted on its own.
constexpr std::size_t kChunkSize = 4096;
// The descriptor number a script's file is copied to in the child; its exec path is then
// /proc/self/fd/3.
constexpr int kScriptFd = 3;

// Owns one descriptor and closes it when the last shared holder lets go; -1 means there is none to
// close.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives -1 when the system call is not known at build time or fails; signal then falls back to
// kill by pid.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Thrown for every launch failure, including failed pipes and a failed spawn, not only a bad file.
[[noreturn]] void invalidExecutable() {
  throw platform::Exception(kDispatchTaskInvalidExecutableException,
                            "There is no executable at the path set.");
}

}  // namespace

// The state of one launch, shared by the read and exit handlers (held weakly) and by the live-runs
// set (held strongly).
struct DispatchTask::Run : std::enable_shared_from_this<DispatchTask::Run> {
  pid_t pid = 0;
  std::shared_ptr<Fd> pidfd;
  std::shared_ptr<Fd> stdinFd;
  int outFd = -1, errFd = -1;
  // Cleared by closeStream; once false, that stream's event handler does nothing.
  bool outOpen = true, errOpen = true;  // on `queue` only
  QueuePtr queue;
  std::shared_ptr<Source> outSource, errSource, exitSource;
  DataBlock output, error;
  Block onLaunch, onExit;
  // Set by the first finish so the exit callback is posted only once, whether a read failure or
  // the exit comes first.
  std::atomic<bool> exitCalled{false};
  // Stays -1 until the exit handler stores the exit source's data.
  std::atomic<int> status{-1};
  std::mutex writeMutex;   // guards stdinFd
  std::mutex signalMutex;  // guards pidfd and the end of `status` == -1
  // Held from launch until the process has ended.
  std::shared_ptr<DispatchTask> task;

  // Reads one chunk and posts it: 1 data, 0 end of file, 2 nothing now,
  // -1 failure. On `queue` only.
  int readChunk(bool isOutput);
  // Safe to call twice; cancelling the source runs its cancel handler, which closes the read end
  // of the pipe.
  void closeStream(bool isOutput) {
    bool& open = isOutput ? outOpen : errOpen;
    if (!open) return;
    open = false;
    auto& src = isOutput ? outSource : errSource;
    if (src) src->cancel();
  }

  // Holding signalMutex keeps this from running between the exit handler's storing of the status
  // and its dropping of pidfd, so once the exit is recorded nothing is sent.
  void signal(int signo) {
    std::lock_guard<std::mutex> lock(signalMutex);
    if (status.load() != -1) return;  // ended and reaped
#ifdef SYS_pidfd_send_signal
    if (pidfd && pidfd->fd >= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd->fd, signo, nullptr, 0);
      return;
    }
#endif
    ::kill(pid, signo);
  }

  // Posts the exit callback once; it runs on the termination queue after
  // everything already posted to the main queue.
  void finish() {
    // exchange returns the old value, so every call after the first returns here.
    if (exitCalled.exchange(true)) return;
    Block exit = onExit;
    // Going through the main queue first puts the callback behind output chunks already posted
    // there.
    Queue::main()->async([exit] {
      DispatchTask::terminationQueue()->async([exit] {
        if (exit) exit();
      });
    });
  }
};

namespace {

// Runs whose process has not ended yet (touched on their read queues).
std::set<std::shared_ptr<DispatchTask::Run>>& liveRunsUnlocked() {
  // A function-local static, so it is built on first use; its strong references keep each Run
  // alive while the handlers hold it only weakly.
  static std::set<std::shared_ptr<DispatchTask::Run>> runs;
  return runs;
}
std::mutex gLiveMutex;

struct LiveRuns {
  void insert(const std::shared_ptr<DispatchTask::Run>& r) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    liveRunsUnlocked().insert(r);
  }
  void erase(const std::shared_ptr<DispatchTask::Run>& r) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    liveRunsUnlocked().erase(r);
  }
};
// A stateless accessor: every instance works on the same set under gLiveMutex.
LiveRuns liveRuns() { return {}; }

}  // namespace

// Retries only on EINTR; each call posts at most one chunk, and the source fires again while more
// data waits.
int DispatchTask::Run::readChunk(bool isOutput) {
  int fd = isOutput ? outFd : errFd;
  std::uint8_t buf[kChunkSize];
  for (;;) {
    errno = 0;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      Bytes chunk(buf, buf + n);
      auto self = shared_from_this();
      // Only the first stdout chunk runs onLaunch, on the main queue and before that chunk's
      // output callback; a program that writes only to stderr never triggers it.
      if (isOutput) {
        auto owner = task;
        Queue::main()->async([self, owner, chunk] {
          if (owner && !owner->hasExecuted_) {
            if (self->onLaunch) self->onLaunch();
            owner->hasExecuted_ = true;
          }
          if (self->output) self->output(chunk);
        });
      } else {
        Queue::main()->async([self, chunk] {
          if (self->error) self->error(chunk);
        });
      }
      return 1;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // The pipe is non-blocking, so an empty pipe returns 2 and the stream stays open for the next
    // event.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 2;
    return -1;
  }
}

// The clock is the one RequestTermination's ten-second timer runs on.
std::shared_ptr<DispatchTask> DispatchTask::create(platform::dispatch::TimeSourcePtr clock) {
  std::shared_ptr<DispatchTask> task(new DispatchTask());
  task->clock_ = std::move(clock);
  return task;
}

DispatchTask::~DispatchTask() {
  if (executableFd_ >= 0) ::close(executableFd_);
}

// Keeps a close-on-exec duplicate, so the caller still owns and may close `fd`; a negative value
// clears the file.
void DispatchTask::setExecutableFile(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (executableFd_ >= 0) ::close(executableFd_);
  executableFd_ = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// One serial queue shared by every task, so exit callbacks of different tasks never run at once.
QueuePtr DispatchTask::terminationQueue() {
  static QueuePtr q = Queue::createSerial("DispatchTask.termination");
  return q;
}

std::string DispatchTask::launchPath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return launchPath_;
}

void DispatchTask::setLaunchPath(std::string path) {
  std::lock_guard<std::mutex> lock(mutex_);
  launchPath_ = std::move(path);
}

Value DispatchTask::arguments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arguments_;
}

void DispatchTask::setArguments(Value arguments) {
  std::lock_guard<std::mutex> lock(mutex_);
  arguments_ = std::move(arguments);
}

// Rebuilt under the lock so the read-copy-write cannot interleave with setArguments.
void DispatchTask::AddArgument(Value argument) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Value> elements = arguments_.elements();
  elements.push_back(std::move(argument));
  arguments_ = Value::array(std::move(elements));
}

std::shared_ptr<Source> DispatchTask::stdoutSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdoutSource_;
}
std::shared_ptr<Source> DispatchTask::stderrSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderrSource_;
}
void DispatchTask::setStdoutSource(std::shared_ptr<Source> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  stdoutSource_ = std::move(source);
}
void DispatchTask::setStderrSource(std::shared_ptr<Source> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  stderrSource_ = std::move(source);
}

pid_t DispatchTask::processIdentifier() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_ ? run_->pid : 0;
}

// -1 both before a launch and while the process is still running.
int DispatchTask::terminationStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_ ? run_->status.load() : -1;
}

void DispatchTask::launchWithOutputBlock(DataBlock output, DataBlock error, Block onLaunch,
                                         Block onExit) {
  std::string path = platform::standardizePath(launchPath());
  int fileFd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileFd = executableFd_;
  }
  struct stat st {};
  // What the kernel starts: the opened file when one is set, else the path.
  std::string execPath = path;
  bool script = false;
  // An opened file is checked through its descriptor: a regular file with at least one execute
  // bit; otherwise the path must name a regular file this process may execute.
  if (fileFd >= 0) {
    if (::fstat(fileFd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
      invalidExecutable();
    char magic[2] = {0, 0};
    // pread leaves the file offset alone; only the two bytes "#!" at the start mark a script.
    script = ::pread(fileFd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    // A script's interpreter opens the name it is given after the exec,
    // when close-on-exec descriptors are gone: it gets a copy on 3 that
    // stays open.
    execPath = "/proc/self/fd/" + std::to_string(script ? kScriptFd : fileFd);
  } else if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
             ::access(path.c_str(), X_OK) != 0) {
    invalidExecutable();
  }

  // Arguments: every element that is not a string becomes its "%@" text.
  Value args = arguments();
  std::vector<std::string> argStrings;
  bool normalised = false;
  for (const Value& a : args.elements()) {
    if (a.isString()) {
      argStrings.push_back(a.asString());
    } else {
      argStrings.push_back(platform::format("%@", a));
      normalised = true;
    }
  }
  // Written back so arguments() then returns the exact strings passed to the program.
  if (normalised) {
    std::vector<Value> texts(argStrings.begin(), argStrings.end());
    setArguments(Value::array(std::move(texts)));
  }

  // Close-on-exec ends, so in the child only the copies placed on 0, 1 and 2 survive.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) invalidExecutable();
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    invalidExecutable();
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    invalidExecutable();
  }

  // argv[0] is the standardised path even when the kernel is given a /proc/self/fd name.
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), argStrings.begin(), argStrings.end());
  platform::process::SpawnOptions options;
  options.program = execPath;
  options.dup2(in[0], 0).dup2(out[1], 1).dup2(err[1], 2);
  // The stored descriptor is close-on-exec, so only a script's interpreter sees it, through this
  // copy on 3.
  if (script) options.dup2(fileFd, kScriptFd);
  const pid_t pid = platform::process::spawn(argv, options);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are already closed in the parent; on failure the parent's three ends are
  // closed too.
  if (pid < 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    invalidExecutable();
  }

  auto run = std::make_shared<Run>();
  run->pid = pid;
  run->pidfd = std::make_shared<Fd>(openPidfd(pid));
  run->stdinFd = std::make_shared<Fd>(in[1]);
  run->outFd = out[0];
  run->errFd = err[0];
  run->output = std::move(output);
  run->error = std::move(error);
  run->onLaunch = std::move(onLaunch);
  run->onExit = std::move(onExit);
  // One serial queue per run: the stdout, stderr and exit handlers never run at once, which
  // outOpen and errOpen depend on.
  run->queue = Queue::createSerial("DispatchTask.read");
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);

  // The run holds the task until the exit handler lets it go, so the task outlives its process
  // even when its owner drops it.
  run->task = shared_from_this();
  run->outSource = Source::read(out[0], run->queue);
  run->errSource = Source::read(err[0], run->queue);
  int outFd = out[0], errFd = err[0];
  run->outSource->setCancelHandler([outFd] { ::close(outFd); });
  run->errSource->setCancelHandler([errFd] { ::close(errFd); });
  std::weak_ptr<Run> weakRun = run;
  run->outSource->setEventHandler([weakRun] {
    auto r = weakRun.lock();
    if (!r || !r->outOpen) return;
    int got = r->readChunk(true);
    if (got == 0) r->closeStream(true);
    // A stdout read failure posts the exit callback at once; the exit handler's later finish then
    // returns without posting again.
    if (got < 0) {
      r->closeStream(true);
      r->finish();
    }
  });
  run->errSource->setEventHandler([weakRun] {
    auto r = weakRun.lock();
    if (!r || !r->errOpen) return;
    int got = r->readChunk(false);
    // A stderr failure only closes that stream and never reports an exit.
    if (got == 0 || got < 0) r->closeStream(false);
  });
  run->exitSource = Source::processExit(pid, run->queue);
  std::weak_ptr<Source> weakExit = run->exitSource;
  run->exitSource->setEventHandler([weakRun, weakExit] {
    auto r = weakRun.lock();
    auto exitSource = weakExit.lock();
    if (!r || !exitSource) return;
    {
      // The process is gone: its pidfd and the pipe to its input go with it,
      // whoever still holds this run.
      std::lock_guard<std::mutex> lock(r->signalMutex);
      // The exit source's data is stored as the termination status.
      r->status = static_cast<int>(exitSource->data());
      r->pidfd.reset();
    }
    {
      std::lock_guard<std::mutex> lock(r->writeMutex);
      r->stdinFd.reset();
    }
    // Hand over whatever is still in the pipes before reporting the exit.
    for (bool isOutput : {true, false}) {
      // Any result other than a chunk closes the stream, so each loop stops at end of file, at an
      // empty pipe or on failure.
      while (isOutput ? r->outOpen : r->errOpen) {
        if (r->readChunk(isOutput) != 1) r->closeStream(isOutput);
      }
    }
    // finish comes before the task and the set let go, so the callback is posted while the run is
    // still held.
    exitSource->cancel();
    r->finish();
    r->task.reset();
    liveRuns().erase(r);
  });
  // Inserted before any source is resumed, so the run is held before its first event.
  liveRuns().insert(run);

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here processIdentifier, terminationStatus, writes and termination see this launch.
    run_ = run;
    stdoutSource_ = run->outSource;
    stderrSource_ = run->errSource;
  }
  // Sources start only after every handler is set.
  run->outSource->resume();
  run->errSource->resume();
  run->exitSource->resume();
}

bool DispatchTask::WriteDataToStandardInput(const Bytes& data) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run) return false;
  // writeMutex keeps the exit handler from closing the input pipe in the middle of a write.
  std::lock_guard<std::mutex> lock(run->writeMutex);
  if (!run->stdinFd) return false;  // the child has ended
  // Block SIGPIPE on this thread for the write, and swallow one that the
  // write raised, so a closed pipe is a failure instead of the end of us.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else and is not taken.
  bool wasPending = sigismember(&pending, SIGPIPE);
  bool ok = true;
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  // Partial writes continue from where they stopped; a return of 0 counts as failure.
  while (left > 0) {
    ssize_t n = ::write(run->stdinFd->fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      // Takes the SIGPIPE this write raised without waiting, so it is not delivered when the mask
      // is restored.
      if (errno == EPIPE && !wasPending) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Sends the text's bytes as they are; no terminator is added.
bool DispatchTask::WriteStringToStandardInput(std::string_view text) {
  return WriteDataToStandardInput(Bytes(text.begin(), text.end()));
}

void DispatchTask::RequestTermination() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run) return;
  // signal does nothing once the exit has been recorded, so a late request sends no signal.
  run->signal(SIGINT);
  // Held weakly: a run whose process has ended is not kept for the timer.
  std::weak_ptr<Run> weak = run;
  // Runs on the clock given to create; the SIGTERM is sent only if the process has not ended by
  // then.
  Queue::main()->after(
      platform::dispatch::seconds(10.0),
      [weak] {
        if (auto r = weak.lock()) r->signal(SIGTERM);
      },
      clock_);
}

}  // namespace ipc
