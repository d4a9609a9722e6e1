/*
 * Exercises the crash-time logger, which formats a small set of printf conversions itself and
 * appends the result to the log file named in the shared context. The fixture's context and
 * writable state supply the path, descriptor, minimum level and byte limit; sdkLog() reads the
 * file back. Messages are dropped when the level is below the minimum, when the limit is reached,
 * or when the context, state or path is missing. Other tests cover lazy opening, concurrent
 * opening and logging from a signal handler. Timing helpers convert ticks through a
 * numerator/denominator timebase, and CTRErrorText describes errno values.
 */
#include "sdk/crash/capture/ctr_sdk_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "crash_context_fixture.h"

namespace sdk {
namespace {

using SDKLogTest = testing::CrashContextTest;

TEST_F(SDKLogTest, WritesTagPositionAndArgumentsAsFormatted) {
  CTRSDKLog(kCTRSDKLogLevelWarn, "WARN  [%s:%d] Signal: %d\n", "CTRSignalHandler", 286, 11);
  EXPECT_EQ(sdkLog(), "WARN  [CTRSignalHandler:286] Signal: 11\n");
}

// A null %s prints "(null)"; INT_MIN and UINT32_MAX print in full; %x is lowercase with no prefix,
// while %p adds "0x".
TEST_F(SDKLogTest, ConvertsEachSupportedConversion) {
  CTRSDKLog(1, "%p|%s|%d|%d|%u|%x|%d", reinterpret_cast<void*>(0x1000),
            static_cast<const char*>(nullptr), -3, INT_MIN, 4294967295u, 255u, 0);
  EXPECT_EQ(sdkLog(), "0x1000|(null)|-3|-2147483648|4294967295|ff|0");
}

// Unsupported conversions such as %f and %hd are copied literally and take no argument, so "end"
// goes to the last %s.
TEST_F(SDKLogTest, LeavesOtherConversionsLiteralWithoutTakingArguments) {
  CTRSDKLog(kCTRSDKLogLevelInfo, "INFO  [%s:%d] Mapping: %p %p %p, total: %f K %hd %s\n", "f", 7,
            reinterpret_cast<void*>(0x10000), reinterpret_cast<void*>(0x11000),
            reinterpret_cast<void*>(0x2a000), "end");
  EXPECT_EQ(sdkLog(), "INFO  [f:7] Mapping: 0x10000 0x11000 0x2a000, total: %f K %hd end\n");
  // "%%", "%i" and a trailing "%" are written as they stand; the %s after
  // them still takes the first argument.
  CTRSDKLog(1, "%% %i %s %", "x");
  EXPECT_EQ(sdkLog().substr(sdkLog().find('\n') + 1), "%% %i x %");
}

// The l, ll and z modifiers read 64-bit arguments. For example, 1 << 40 prints as 1099511627776,
// and the final %d still receives 42.
TEST_F(SDKLogTest, LengthModifiersTakeTheirFullWidthArgument) {
  CTRSDKLog(kCTRSDKLogLevelInfo, "INFO  [%s:%d] Mapping: %p, total: %zu K\n", "f", 7,
            reinterpret_cast<void*>(0x10000), static_cast<std::size_t>(99));
  EXPECT_EQ(sdkLog(), "INFO  [f:7] Mapping: 0x10000, total: 99 K\n");
  const std::string before = sdkLog();
  // Values that do not fit 32 bits prove the whole argument is taken, and the
  // conversion after each one still gets its own argument.
  CTRSDKLog(1, "%lu|%llu|%lld|%ld|%lx|%llx|%zu|%zd|%d", 18446744073709551615ul, 4294967296ull,
            static_cast<long long>(INT64_MIN), -5000000000l, 0xdeadbeefcafeul,
            0xffffffffffffffffull, static_cast<std::size_t>(1) << 40, static_cast<ssize_t>(-7), 42);
  EXPECT_EQ(sdkLog().substr(before.size()),
            "18446744073709551615|4294967296|-9223372036854775808|-5000000000|deadbeefcafe|"
            "ffffffffffffffff|1099511627776|-7|42");
}

// A width is a minimum and never truncates: %02x of 0x123 prints "123". In %05d of -42 the sign
// counts toward the width, giving "-0042". %3u pads with spaces and %01x of 0 prints "0". The huge
// width is clamped to 32 characters, 31 zeros and the 5, and %lc and %ls are written literally.
TEST_F(SDKLogTest, CharacterAndZeroPaddedWidth) {
  CTRSDKLog(1, "%c%c|%02x:%02x:%02x|%04d|%05d|%3u|%08llx|%01x|%2x|%c", 'o', 'k', 0x0au, 0xffu,
            0x123u, 42, -42, 7u, 0xabcull, 0u, 0x1fu, '\n');
  EXPECT_EQ(sdkLog(), "ok|0a:ff:123|0042|-0042|  7|00000abc|0|1f|\n");
  const std::string before = sdkLog();
  // An absurd width is clamped rather than filling the log.
  CTRSDKLog(1, "%0999999999999d|%lc|%ls", 5, 'x', "s");
  EXPECT_EQ(sdkLog().substr(before.size()), std::string(31, '0') + "5|%lc|%ls");
}

// The tag carries the level padded to six characters, the enclosing function's name (TestBody
// here) and the line where the macro is used.
TEST_F(SDKLogTest, MacrosAddTheLevelTagFunctionAndLine) {
  const int line = __LINE__ + 1;
  CTR_SDK_LOG_WARN("value %d\n", 5);
  CTR_SDK_LOG_ERROR("plain\n");
  EXPECT_EQ(sdkLog(), "WARN  [TestBody:" + std::to_string(line) +
                          "] value 5\nERROR [TestBody:" + std::to_string(line + 1) + "] plain\n");
}

// The first debug message passes under the fixture's default minimum level; after the minimum is
// raised to warn, only warn and error get through.
TEST_F(SDKLogTest, MinimumLevelFiltersMessages) {
  CTR_SDK_LOG_DEBUG("debug one\n");
  state_.sdkLogMinimumLevel = kCTRSDKLogLevelWarn;
  CTR_SDK_LOG_DEBUG("debug two\n");
  CTR_SDK_LOG_INFO("info\n");
  CTR_SDK_LOG_WARN("warn\n");
  CTR_SDK_LOG_ERROR("error\n");
  const std::string log = sdkLog();
  EXPECT_NE(log.find("debug one"), std::string::npos);
  EXPECT_EQ(log.find("debug two"), std::string::npos);
  EXPECT_EQ(log.find("info"), std::string::npos);
  EXPECT_NE(log.find("warn"), std::string::npos);
  EXPECT_NE(log.find("error"), std::string::npos);
}

// Before a crash the log may fill half of its limit; what the crash handler
// writes has the rest. Each part says once that it dropped messages.
TEST_F(SDKLogTest, StopsAtItsLimitWithOneNoteAPartAndKeepsHalfForTheCrash) {
  // A limit of 200 bytes leaves 100 for messages logged before a crash.
  state_.sdkLogMaximumBytes = 200;
  const auto count = [](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  // 10 bytes a message ("%d" of a two-digit number counts as written too):
  // the tenth starts at 90 bytes, the eleventh would start at the limit.
  for (int i = 10; i < 40; ++i) CTRSDKLog(kCTRSDKLogLevelWarn, "aaaaaa %d\n", i);
  std::string log = sdkLog();
  // Ten 10-byte messages reach 100 bytes, then exactly one drop note is written; sdkLogBytes
  // counts the note too.
  EXPECT_EQ(count(log, "aaaaaa "), 10u) << log;
  EXPECT_EQ(count(log, "later messages before a crash are dropped\n"), 1u) << log;
  EXPECT_EQ(state_.sdkLogBytes, log.size());

  // A crash is being recorded: the log goes on up to the whole limit.
  state_.crashingThread = 42;
  // A nonzero crashingThread switches to the crash half of the limit.
  for (int i = 10; i < 40; ++i) CTRSDKLog(kCTRSDKLogLevelWarn, "zzzzzz %d\n", i);
  log = sdkLog();
  EXPECT_GE(count(log, "zzzzzz "), 1u) << log;
  // One message and the notes may run past 200, but the log stays bounded.
  EXPECT_LE(log.size(), 200u + 10u + 100u) << log;
  EXPECT_EQ(count(log, "later messages of the crash are dropped\n"), 1u) << log;
  EXPECT_EQ(count(log, "later messages before a crash are dropped\n"), 1u) << log;
  EXPECT_EQ(state_.sdkLogBytes, log.size());

  // Without a limit (0) nothing is dropped.
  state_.sdkLogMaximumBytes = 0;
  CTRSDKLog(kCTRSDKLogLevelWarn, "unbounded\n");
  EXPECT_NE(sdkLog().find("unbounded\n"), std::string::npos);
}

// Each missing precondition drops the message silently: no context, no writable state, or an
// unusable path pointer. No file is created and the descriptor stays -1.
TEST_F(SDKLogTest, DropsMessagesWithoutContextStateOrValidPath) {
  struct stat info {};
  ctrContext = nullptr;
  CTR_SDK_LOG_ERROR("no context\n");
  ctrContext = &context_;
  ctrWritableState = nullptr;
  CTR_SDK_LOG_ERROR("no state\n");
  ctrWritableState = &state_;
  context_.sdkLogPath = reinterpret_cast<const char*>(0x20);
  CTR_SDK_LOG_ERROR("bad path\n");
  EXPECT_NE(::stat(logPath_.c_str(), &info), 0) << "nothing may create the log";
  EXPECT_EQ(state_.sdkLogDescriptor, -1);
}

// The first message fails to open because the directory is missing and is lost, not buffered; the
// next message retries the open.
TEST_F(SDKLogTest, OpensLazilyAndRetriesAFailedOpen) {
  const std::string dir = root().file("later");
  const std::string path = dir + "/sdk.log";
  context_.sdkLogPath = path.c_str();
  CTR_SDK_LOG_INFO("lost\n");
  EXPECT_EQ(state_.sdkLogDescriptor, -1);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  CTR_SDK_LOG_INFO("kept\n");
  EXPECT_GE(state_.sdkLogDescriptor, 0);
  const std::string log = readFile(path);
  EXPECT_EQ(log.find("lost"), std::string::npos);
  EXPECT_NE(log.find("kept"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The SDK's files are their user's alone.
  EXPECT_EQ(
      info.st_mode & 0777, 0600u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(SDKLogTest, AppendsToAnExistingLog) {
  {
    std::ofstream out(logPath_);
    out << "earlier\n";
  }
  CTR_SDK_LOG_INFO("now\n");
  // The log is opened for appending: the earlier text stays at the start.
  EXPECT_EQ(sdkLog().rfind("earlier\nINFO  [", 0), 0u);
}

TEST_F(SDKLogTest, FailingLogDescriptorEndsQuietly) {
  // A descriptor that cannot be written: every number written through the
  // write loop fails. That failure must not be logged into the same log
  // (which would recurse until the stack is gone).
  const int readOnly = ::open(root().file("ro").c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(readOnly, 0);
  state_.sdkLogDescriptor = readOnly;
  for (int i = 0; i < 3; ++i) CTR_SDK_LOG_ERROR("number %d %u %x %p\n", -1, 2u, 3u, &i);
  state_.sdkLogDescriptor = -1;
  ::close(readOnly);
  SUCCEED();
}

// Counts the directory entries, including "." and ".." and the descriptor opendir itself uses;
// only the difference between two counts matters.
int countOpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST_F(SDKLogTest, ThreadsRacingToOpenShareOneDescriptor) {
  const int before = countOpenDescriptors();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread spins until all eight have started, so they all try to open the log at about the
    // same moment.
    threads.emplace_back([&ready] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      CTR_SDK_LOG_INFO("X\n");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(countOpenDescriptors(), before + 1) << "the losers of the race must close theirs";
  const std::string log = sdkLog();
  std::size_t lines = 0;
  for (std::size_t at = log.find("X\n"); at != std::string::npos; at = log.find("X\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads));
}

void logFromSignal(int signo) {
  CTR_SDK_LOG_ERROR("caught %d in %s at %p\n", signo, "handler", reinterpret_cast<void*>(0xbeef));
}

// The handler's line is the first in the log, and all three conversions are formatted inside the
// signal handler.
TEST_F(SDKLogTest, WritesFromASignalHandler) {
  struct sigaction action {
  }, previous{};
  action.sa_handler = logFromSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  ::raise(SIGUSR1);
  ::sigaction(SIGUSR1, &previous, nullptr);
  const std::string log = sdkLog();
  EXPECT_EQ(log.rfind("ERROR [logFromSignal:", 0), 0u) << log;
  EXPECT_NE(log.find("] caught " + std::to_string(SIGUSR1) + " in handler at 0xbeef\n"),
            std::string::npos);
}

// A timebase of {1, 1} makes a tick one nanosecond, so 250000000 ticks are 250 ms. A zero
// denominator, or an end before the start, gives 0.
TEST(ProfilingTest, ConvertsTicksThroughTheTimebase) {
  constexpr std::uint64_t kMark = 1000;
  EXPECT_DOUBLE_EQ(CTRProfilingMillisecondsBetween(kMark, kMark + 250000000, {1, 1}), 250.0);
  // A timebase of 125/3 (41.67 ns per tick): 3 000 000 ticks are 125 ms.
  EXPECT_DOUBLE_EQ(CTRProfilingMillisecondsBetween(0, 3000000, {125, 3}), 125.0);
  // Large tick counts do not overflow while scaling.
  EXPECT_NEAR(CTRProfilingMillisecondsBetween(0, UINT64_MAX / 2, {125, 3}),
              static_cast<double>(UINT64_MAX / 2) * 125.0 / 3.0 / 1e6, 1e6);
  EXPECT_EQ(CTRProfilingMillisecondsBetween(kMark, kMark + 5, {1, 0}), 0.0);
  EXPECT_EQ(CTRProfilingMillisecondsBetween(kMark + 5, kMark, {1, 1}), 0.0);
}

TEST(ProfilingTest, ElapsedTimeOfAnEarlierMark) {
  // The subtraction treats ticks as nanoseconds, which the 250 ms lower bound below relies on.
  const std::uint64_t mark = CTRProfilingStart() - 250000000ULL;  // 250 ms ago
  const double elapsed = CTRProfilingElapsedMilliseconds(mark);
  EXPECT_GE(elapsed, 250.0);
  EXPECT_LT(elapsed, 10250.0);
  const std::uint64_t first = CTRProfilingStart();
  const std::uint64_t second = CTRProfilingStart();
  EXPECT_LE(first, second);
}

// The block runs exactly as given; the report line starts with the label and ends with " ms".
TEST(ProfilingTest, MeasureBlockRunsTheBlockAndReportsOnStderr) {
  bool ran = false;
  ::testing::internal::CaptureStderr();
  CTRProfilingMeasureBlock("startup", [&ran] { ran = true; });
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran);
  EXPECT_EQ(output.rfind("[Profile] startup: ", 0), 0u) << output;
  EXPECT_EQ(output.substr(output.size() - 4), " ms\n");
}

// The text is fixed English rather than locale-dependent, and an unknown errno still yields a
// non-null string.
TEST(ErrorTextTest, DescribesErrnoWithoutLocale) {
  EXPECT_STREQ(CTRErrorText(ENOENT), "No such file or directory");
  EXPECT_NE(CTRErrorText(100000), nullptr);
}

}  // namespace
}  // namespace sdk
