/*
 * Starts child processes through posix_spawn and reaps them. spawn picks the program
 * (options.program, else args[0]) and hands off to start, which turns SpawnOptions into spawn file
 * actions and attributes, clears the signal mask and resets every signal's action, then calls
 * posix_spawn or posix_spawnp. waitFor reaps one pid, runAndWait chains spawn and waitFor, and
 * exitStatus turns a wait status into an exit code. The dup2 and open builders only append to
 * fileActions, which start replays in order.
 */
#include "platform/process/child_process.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace platform::process {

SpawnOptions& SpawnOptions::dup2(int from, int to) {
  // `to` is stored as the target fd and `from` as the source, so dup2(3, 1) records fd 1 with
  // source 3.
  fileActions.push_back({.fd = to, .source = from, .path = {}, .flags = 0});
  return *this;
}

SpawnOptions& SpawnOptions::open(int fd, std::string path, int flags) {
  fileActions.push_back({.fd = fd, .source = -1, .path = std::move(path), .flags = flags});
  return *this;
}

namespace {

// The pointers an exec takes: each string's, then a null.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // The pointers stay valid only while `strings` is unchanged, so callers must keep the vectors
  // alive until the spawn returns.
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts the child (spawn's work); its pid, or -1 with the errno in `*err`.
pid_t start(const std::string& program, const std::vector<std::string>& args,
            const SpawnOptions& options, int* err) {
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp;
  if (options.environment) envp = pointers(*options.environment);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    *err = rc;
    return -1;
  }
  rc = posix_spawnattr_init(&attr);
  // Once any step fails, rc stays nonzero and every later step is skipped, so the first error is
  // the one reported.
  for (const SpawnOptions::FileAction& a : options.fileActions) {
    if (rc != 0) break;
    rc = a.source >= 0
             ? posix_spawn_file_actions_adddup2(&actions, a.source, a.fd)
             : posix_spawn_file_actions_addopen(&actions, a.fd, a.path.c_str(), a.flags, 0);
  }
  // Guarantee 1: no signal blocked, none ignored (nor caught: an exec
  // resets caught ones by itself).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // SETSIGDEF with a full set puts every signal back to its default action in the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (rc == 0) {
    // environ is read at this moment, so environment changes made before spawn reach the child.
    char* const* env = options.environment ? envp.data() : environ;
    rc = options.searchPath
             ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env)
             : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *err = rc;
    return -1;
  }
  return pid;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, const SpawnOptions& options, Error* error) {
  const std::string program = options.program.empty() && !args.empty() ? args[0] : options.program;
  // EINVAL is the reason reported when the program or args is empty and start is never called.
  int err = EINVAL;
  const pid_t pid = program.empty() || args.empty() ? -1 : start(program, args, options, &err);
  if (pid < 0 && error) *error = Error::posix(err, program);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  // Only EINTR retries; any other failure, such as a pid already reaped, gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int runAndWait(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  return pid < 0 ? -1 : waitFor(pid);
}

int exitStatus(int waitStatus) {
  // -1 is checked first because it is not a real wait status and WIFEXITED must not see it.
  return waitStatus != -1 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

}  // namespace platform::process
