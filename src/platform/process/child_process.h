// Starting child processes: the one way the tree starts a program. spawn
// starts one as its options say; waitFor and runAndWait wait for a short
// helper program (cp, rm, systemctl, a shell), the way the installation
// steps and the client's moves need it.
//
// Guarantees of spawn:
//  1. The child starts with no signal blocked and every signal at its
//     default action, whatever the starting thread blocks or this process
//     ignores (the platform's own threads block every signal, so a child
//     started from a queue would otherwise never see SIGTERM).
//  2. The program is named by its path (no PATH search unless asked) and
//     gets this process's environment unless given its own.
//  3. Descriptors reach the child only through the options' file actions
//     (the tree opens its descriptors close-on-exec), applied in order.
//  4. The child is this process's to reap: spawn never waits for it.
//
// Thread safety: the functions may be called from any thread. They wait
// for their own child only, so no one else in the process may reap it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

namespace platform::process {

// What a child gets besides its arguments.
struct SpawnOptions {
  // One change of the child's descriptors: `fd` becomes a copy of
  // `source` (dup2), or, with source -1, `path` opened with `flags`.
  struct FileAction {
    int fd = -1;
    int source = -1;
    std::string path;
    int flags = 0;
  };

  // The file to run; empty: args[0].
  std::string program;
  // Look the program up in PATH when its name has no '/'.
  bool searchPath = false;
  // The child's environment ("NAME=value" each); nullopt: this process's.
  std::optional<std::vector<std::string>> environment;
  // The child leads a session of its own (setsid), with no controlling
  // terminal until it opens one.
  bool newSession = false;
  std::vector<FileAction> fileActions;

  // Adds a file action (`to` becomes a copy of `from`); returns *this.
  SpawnOptions& dup2(int from, int to);
  // Adds a file action (`fd` becomes `path` opened with `flags`, which
  // holds no O_CREAT); returns *this.
  SpawnOptions& open(int fd, std::string path, int flags);
};

// Starts a child running the program of `options` (default args[0]) with
// the arguments `args` (args[0] is the name it sees itself by); its
// process id, or -1 when it could not be started (empty `args`, a file
// action or the program failed), with the reason in `*error` (POSIX
// domain, the errno as code) when `error` is not null.
pid_t spawn(const std::vector<std::string>& args, const SpawnOptions& options = {},
            Error* error = nullptr);

// Waits until the child `pid` has ended, waiting again when a signal
// interrupts; its wait status, or -1 when it cannot be waited for.
int waitFor(pid_t pid);

// spawn, then waitFor: the wait status, or -1 when the program did not
// start or could not be waited for.
int runAndWait(const std::vector<std::string>& args);

// The exit status of a run (runAndWait's result), or -1 when the program
// did not run or did not exit by itself (a signal ended it).
int exitStatus(int waitStatus);

}  // namespace platform::process
