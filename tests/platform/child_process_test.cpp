#include "platform/process/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/system/file_util.h"
#include "support/temp_dir.h"

namespace platform::process {
namespace {

TEST(ChildProcessTest, ReportsHowTheProgramEnded) {
  EXPECT_EQ(exitStatus(runAndWait({"/bin/true"})), 0);
  EXPECT_EQ(exitStatus(runAndWait({"/bin/sh", "-c", "exit 3"})), 3);

  const int killed = runAndWait({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_NE(killed, -1);
  EXPECT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGTERM);
  EXPECT_EQ(exitStatus(killed), -1) << "a signal is no exit status";
}

TEST(ChildProcessTest, AProgramThatCannotStartIsMinusOne) {
  // Named by path only: no search of PATH.
  EXPECT_EQ(runAndWait({"/nonexistent/program"}), -1);
  EXPECT_EQ(runAndWait({"true"}), -1);
  EXPECT_EQ(runAndWait({}), -1);
  EXPECT_EQ(spawn({}), -1);
  EXPECT_EQ(exitStatus(-1), -1);
  Error error;
  EXPECT_EQ(spawn({"/nonexistent/program"}, {}, &error), -1);
  EXPECT_EQ(error.code(), ENOENT);
}

// The thread that starts a child may block every signal (the platform's own
// threads do) and the process may ignore some: the child still starts with
// none blocked and none ignored, so that SIGTERM, say, can end it.
TEST(ChildProcessTest, AChildStartsWithNoSignalBlockedOrIgnored) {
  varnel::testing::TempDir dir("child-process");
  const std::string out = dir.path() + "/status";
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
  int status = -1;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // The shell hands its mask and its ignored signals on to cat.
    status = runAndWait({"/bin/sh", "-c", "exec /bin/cat /proc/self/status > \"$0\"", out});
  }).join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_EQ(exitStatus(status), 0);
  const std::string text = files::readFile(out).value_or("");
  // A mask of /proc/<pid>/status, without signals 32 and 33: the C library
  // keeps those for itself, and no program can set them.
  auto mask = [&](const std::string& name) {
    const auto at = text.find("\n" + name + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(text.substr(at + name.size() + 3, 16), nullptr, 16) & ~(3ull << 31);
  };
  EXPECT_EQ(mask("SigBlk"), 0u) << text;
  EXPECT_EQ(mask("SigIgn"), 0u) << text;
}

// Program, environment, descriptors, PATH search and session as the options say.
TEST(ChildProcessTest, TheOptionsReachTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  SpawnOptions options;
  options.program = "sh";
  options.searchPath = true;
  options.environment = std::vector<std::string>{"VARNEL_ONLY=this"};
  options.newSession = true;
  options.dup2(fds[1], 1).open(0, "/dev/null", O_RDONLY);
  const pid_t pid = spawn({"named", "-c",
                           "read -r _ _ _ _ _ sid _ < /proc/$$/stat; read -r line; "
                           "printf '%s|%s|%s|%s|%s' \"$0\" \"$VARNEL_ONLY\" \"${HOME-none}\" "
                           "\"$([ \"$sid\" = $$ ] && echo leader)\" \"${line:-empty}\""},
                          options);
  ::close(fds[1]);
  ASSERT_GT(pid, 0);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  EXPECT_EQ(exitStatus(waitFor(pid)), 0);
  EXPECT_EQ(text, "named|this|none|leader|empty");
}

TEST(ChildProcessTest, ArgumentsAndEnvironmentReachTheProgram) {
  varnel::testing::TempDir dir("child-process");
  const std::string out = dir.path() + "/out";
  ::setenv("VARNEL_CHILD_PROCESS_TEST", "from-parent", 1);
  const pid_t pid =
      spawn({"/bin/sh", "-c", "printf '%s|%s' \"$1\" \"$VARNEL_CHILD_PROCESS_TEST\" > \"$2\"", "sh",
             "one two", out});
  ::unsetenv("VARNEL_CHILD_PROCESS_TEST");
  ASSERT_GT(pid, 0);
  const int status = waitFor(pid);
  EXPECT_EQ(exitStatus(status), 0);
  EXPECT_EQ(files::readFile(out).value_or("(none)"), "one two|from-parent");
  EXPECT_EQ(waitFor(pid), -1) << "a child is waited for once";
}

}  // namespace
}  // namespace platform::process
