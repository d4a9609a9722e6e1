/*
 * Runs a program as administrator through pkexec, with stdin from /dev/null and stdout and stderr
 * sharing one pipe, then turns the exit status and captured text into an AuthorizedRun outcome and
 * a message built around `what`. The pipe is read to end of file before the child is reaped.
 * Statuses 126 and 127 are read as pkexec's own, and 127 is split further by matching its text.
 * Any other nonzero status counts as the program's own failure, with its last output line as the
 * reason.
 */
#include "platform/security/polkit_authorization.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process/child_process.h"

namespace platform::security {

namespace {

// pkexec's own exit statuses.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorizedOrError = 127;
constexpr std::size_t kMaxDiagnostics = 16 * 1024;

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The last non-empty line, without a "program: " prefix.
std::string lastLine(const std::string& text) {
  // Example: "x\n<installer>: disk full\n\n" ends at the 'l', begins after the first newline, and
  // yields "disk full" once the prefix matches kInstallerProgramName; text of only newlines and
  // spaces yields "".
  std::size_t end = text.find_last_not_of("\n\r ");
  if (end == std::string::npos) return {};
  std::size_t begin = text.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string line = text.substr(begin, end - begin + 1);
  const std::size_t colon = line.find(": ");
  if (colon != std::string::npos && line.compare(0, colon, kInstallerProgramName) == 0)
    line = line.substr(colon + 2);
  return line;
}

}  // namespace

AuthorizedRun runAuthorized(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& what, const std::string& pkexec) {
  AuthorizedRun run;
  std::vector<std::string> args = {pkexec, program};
  args.insert(args.end(), arguments.begin(), arguments.end());

  int out[2];
  // O_CLOEXEC keeps both ends out of the child except where dup2 puts the write end on descriptors
  // 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.message = "Could not " + what + ": " + std::strerror(errno) + ".";
    return run;
  }
  process::SpawnOptions options;
  options.open(0, "/dev/null", O_RDONLY).dup2(out[1], 1).dup2(out[1], 2);
  Error spawnError;
  const pid_t pid = process::spawn(args, options, &spawnError);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    run.message = "The system's authorization service could not be used to " + what + " (" +
                  pkexec + ": " + std::strerror(static_cast<int>(spawnError.code())) +
                  "). Install polkit's pkexec.";
    return run;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The cap is checked before appending, so diagnostics can exceed it by up to one 4096-byte
    // read; reading goes on past it so the child is not left blocked on a full pipe.
    if (run.diagnostics.size() < kMaxDiagnostics)
      run.diagnostics.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status to classify.
  if (!WIFEXITED(status)) {
    run.outcome = AuthorizedRun::Outcome::kProgramFailed;
    run.message = "Could not " + what + ": the authorized program ended abnormally.";
    return run;
  }
  run.exitStatus = WEXITSTATUS(status);
  const std::string& text = run.diagnostics;
  if (run.exitStatus == 0) {
    run.outcome = AuthorizedRun::Outcome::kSucceeded;
  } else if (run.exitStatus == kPkexecDismissed) {
    run.outcome = AuthorizedRun::Outcome::kDismissed;
    run.message = "The authorization to " + what + " was cancelled.";
  } else if (run.exitStatus == kPkexecNotAuthorizedOrError &&
             (contains(text, "authentication agent") || contains(text, "/dev/tty"))) {
    run.outcome = AuthorizedRun::Outcome::kNoAgent;
    run.message =
        "No authentication agent is running to ask for the administrator password "
        "needed to " +
        what + ". Log in to a desktop session with a polkit agent and try again.";
  } else if (run.exitStatus == kPkexecNotAuthorizedOrError && contains(text, "Not authorized")) {
    run.outcome = AuthorizedRun::Outcome::kNotAuthorized;
    run.message = "You are not authorized to " + what + ". An administrator must allow it.";
  } else if (run.exitStatus == kPkexecNotAuthorizedOrError) {
    run.outcome = AuthorizedRun::Outcome::kUnavailable;
    run.message = "The system's authorization service could not be used to " + what + ": " +
                  lastLine(text) + ".";
  } else {
    run.outcome = AuthorizedRun::Outcome::kProgramFailed;
    const std::string reason = lastLine(text);
    // An empty reason gives "Could not <what>." with no colon.
    run.message = "Could not " + what + (reason.empty() ? "." : ": " + reason);
  }
  return run;
}

}  // namespace platform::security
