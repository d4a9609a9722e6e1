/*
 * Opens a pseudo-terminal pair, spawns a child process on its slave side, and hands the child's
 * output, read from the master side on the main dispatch queue, to onLine_ one line at a time.
 * launch connects a read source and a process-exit source to the object through weak pointers, so
 * their handlers do nothing once the last owner drops it. The destructor cancels both sources, and
 * the read source's cancel handler closes the master. exited flushes leftover output before
 * onExit_ runs, and mutex_ guards running_, which isRunning and signal read.
 */
#include "platform/pty/pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/child_process.h"

namespace platform::pty {

std::optional<PtyPair> openPair(Error* error) {
  PtyPair pair;
  pair.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  // The checks run left to right and stop at the first failure. pair.slave is set only by the last
  // one, so on failure only the master, if it was opened, needs closing.
  if (pair.master < 0 || ::grantpt(pair.master) != 0 || ::unlockpt(pair.master) != 0 ||
      ::ptsname_r(pair.master, name, sizeof name) != 0 ||
      (pair.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    if (pair.master >= 0) ::close(pair.master);
    if (error) *error = Error::posix(err, "pseudo-terminal");
    return std::nullopt;
  }
  return pair;
}

std::shared_ptr<PtyProcess> PtyProcess::launch(const std::string& path,
                                               const std::vector<std::string>& arguments,
                                               LineHandler onLine, ExitHandler onExit,
                                               Error* error) {
  std::optional<PtyPair> pair = openPair(error);
  if (!pair) return nullptr;
  std::vector<std::string> args = arguments;
  // The path also becomes the first entry of args, ahead of the caller's arguments.
  args.insert(args.begin(), path);
  // The child leads a session of its own, the terminal as its standard
  // input, output and error.
  process::SpawnOptions options;
  options.newSession = true;
  for (int fd = 0; fd < 3; ++fd) options.dup2(pair->slave, fd);
  const pid_t pid = process::spawn(args, options, error);
  ::close(pair->slave);
  // The parent's slave copy is already closed, so once the child side closes, reads on the master
  // return 0 or an error and readAvailable cancels the reader.
  if (pid < 0) {
    ::close(pair->master);
    return nullptr;
  }
  ::fcntl(pair->master, F_SETFL, ::fcntl(pair->master, F_GETFL) | O_NONBLOCK);

  std::shared_ptr<PtyProcess> process(new PtyProcess());
  process->pid_ = pid;
  // If pidfd_open fails, this stores -1 and signal always returns false.
  process->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  process->running_ = true;
  process->master_ = pair->master;
  process->onLine_ = std::move(onLine);
  process->onExit_ = std::move(onExit);
  auto queue = dispatch::Queue::main();
  std::weak_ptr<PtyProcess> weak = process;
  process->reader_ = dispatch::Source::read(pair->master, queue);
  process->reader_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->readAvailable();
  });
  const int master = pair->master;
  // Captures the descriptor by value, so the master is closed when the reader is cancelled, even
  // after the object is gone.
  process->reader_->setCancelHandler([master] { ::close(master); });
  process->exit_ = dispatch::Source::processExit(pid, queue);
  auto exitSource = process->exit_;
  process->exit_->setEventHandler([weak, exitSource] {
    const int status = static_cast<int>(exitSource->data());
    if (auto self = weak.lock()) self->exited(status);
    // Cancelled after the first exit event, whether or not the object still exists.
    exitSource->cancel();
  });
  process->reader_->resume();
  process->exit_->resume();
  return process;
}

PtyProcess::~PtyProcess() {
  if (reader_) reader_->cancel();
  if (exit_) exit_->cancel();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PtyProcess::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool PtyProcess::signal(int signo) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_ || pidfd_ < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0) == 0;
}

void PtyProcess::readAvailable() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      partial_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN only means the master is drained for now.
    if (n == 0 || (n < 0 && errno != EAGAIN)) {
      // The slave side is closed (EIO): nothing more will come.
      if (reader_ && !reader_->isCancelled()) reader_->cancel();
    }
    break;
  }
  // For example, "ab\r\ncd" in partial_ delivers "ab" and keeps "cd" for the next read.
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    std::string line = partial_.substr(0, nl);
    partial_.erase(0, nl + 1);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (onLine_) onLine_(line);
  }
}

void PtyProcess::exited(int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second exit report returns here, so the flush and onExit_ happen once.
    if (!running_) return;
    running_ = false;
  }
  if (reader_ && !reader_->isCancelled()) readAvailable();
  if (!partial_.empty()) {
    std::string rest;
    rest.swap(partial_);
    while (!rest.empty() && rest.back() == '\r') rest.pop_back();
    if (onLine_ && !rest.empty()) onLine_(rest);
  }
  if (reader_ && !reader_->isCancelled()) reader_->cancel();
  // Moved out so the handler runs at most once and its captures are released afterwards.
  ExitHandler onExit = std::move(onExit_);
  if (onExit) onExit(status);
}

}  // namespace platform::pty
