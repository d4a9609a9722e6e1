/*
 * These tests check a logger that turns each log message into a stamped text line and hands the
 * buffered lines out through PopBuffer. A message tagged with a uid goes only to that uid; an
 * untagged one goes to every uid; a pop with no uid takes whatever is left. The tests cover the
 * first pop on an empty logger, interleaved lines for two users, a small buffer that overflows,
 * the stamp format, and a writer thread racing the pops.
 */
#include "helper/notification_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <thread>
#include <vector>

#include "logging/log_message.h"

using helper::LKNotificationLogger;

namespace {

// The message carries fixed source details, so only the text, the time and the optional uid tag
// vary. An empty Value leaves the line untagged.
logging::LKLogMessagePtr record(std::string text, platform::Date when,
                                platform::Value tag = platform::Value()) {
  return std::make_shared<logging::LKLogMessage>(std::move(text), logging::LKLogLevelAll,
                                                 logging::LKLogFlagInfo, 0, "file", "function", 1,
                                                 std::move(tag), 0, when);
}

TEST(NotificationLogger, PopBufferBeforeAndAfterLines) {
  LKNotificationLogger logger;
  // On a fresh logger the first pop returns no value at all, while a later pop with nothing
  // buffered returns an empty string.
  EXPECT_FALSE(logger.PopBuffer().has_value());
  EXPECT_EQ(logger.PopBuffer(), "");
  const platform::Date when(1700000000.25);
  logger.logMessage(record("first", when));
  logger.logMessage(record("two\nlines", when));
  const std::string stamp = LKNotificationLogger::stamp(when);
  // Each line is the stamp, a space, the text and a newline. A newline inside the text is kept as
  // it is.
  EXPECT_EQ(logger.PopBuffer(), stamp + " first\n" + stamp + " two\nlines\n");
  EXPECT_EQ(logger.PopBuffer(), "");
}

// Two users' lines in one buffer: each user takes the lines for every
// client and their own, in order; the other's stay for them, and root
// takes whatever is left. Dropped lines are told to those who could have
// had them.
TEST(NotificationLogger, EachUserTakesOnlyTheLinesForEveryoneAndTheirOwn) {
  LKNotificationLogger logger;
  const platform::Date when(1700000000);
  const platform::Value alice(std::uint64_t{1001}), bob(std::uint64_t{1002});
  logger.logMessage(record("all-1", when));
  logger.logMessage(record("alice-1", when, alice));
  logger.logMessage(record("bob-1", when, bob));
  logger.logMessage(record("alice-2", when, alice));
  logger.logMessage(record("all-2", when));
  const std::string stamp = LKNotificationLogger::stamp(when) + " ";
  // Bob's pop keeps the order in which lines were logged and skips alice's lines, which stay
  // buffered for her.
  EXPECT_EQ(logger.PopBuffer(1002), stamp + "all-1\n" + stamp + "bob-1\n" + stamp + "all-2\n");
  EXPECT_EQ(logger.PopBuffer(1002), "");
  logger.logMessage(record("bob-2", when, bob));
  EXPECT_EQ(logger.PopBuffer(1001), stamp + "alice-1\n" + stamp + "alice-2\n");
  // A pop with no uid takes bob's later line as well.
  EXPECT_EQ(logger.PopBuffer(), stamp + "bob-2\n");
  EXPECT_EQ(logger.PopBuffer(1002), "");

  // A full buffer of alice's lines: the drop is told to her, not to bob.
  LKNotificationLogger small(256);
  // Forty tagged lines are more than 256 bytes hold, so earlier lines are dropped. The notice of
  // that goes only to alice's pop, and bob's single line survives intact.
  for (int i = 0; i < 40; ++i) small.logMessage(record("alice", when, alice));
  small.logMessage(record("bob", when, bob));
  const std::string forBob = small.PopBuffer(1002).value_or("");
  EXPECT_EQ(forBob, stamp + "bob\n");
  const std::string forAlice = small.PopBuffer(1001).value_or("");
  EXPECT_NE(forAlice.find(" earlier lines were dropped"), std::string::npos) << forAlice;
  EXPECT_EQ(forAlice.find("bob"), std::string::npos) << forAlice;
}

TEST(NotificationLogger, StampIsLocalTimeWithTruncatedMilliseconds) {
  // TZ is saved, set to UTC while the test runs and then restored (or unset), so the local-time
  // stamp is the same on every machine.
  const char* old = ::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1 March 2024 10:04:05.0072 UTC.
  EXPECT_EQ(LKNotificationLogger::stamp(platform::Date(1709287445.0072)),
            "2024-03-01 10:04:05:007");
  // Milliseconds are truncated rather than rounded, so .9999 gives 999 and not the next second.
  EXPECT_EQ(LKNotificationLogger::stamp(platform::Date(1709287445.9999)),
            "2024-03-01 10:04:05:999");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(NotificationLogger, EveryLineIsHandedOverExactlyOnce) {
  LKNotificationLogger logger;
  constexpr int kLines = 2000;
  // The writer logs while the main thread pops 200 times, and a final pop after join collects the
  // rest. Each line is one "x", so the newline count equals the line count: none lost and none
  // doubled.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) logger.logMessage(record("x", platform::Date(0)));
  });
  std::string all;
  for (int i = 0; i < 200; ++i) all += logger.PopBuffer().value_or("");
  writer.join();
  all += logger.PopBuffer().value_or("");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kLines);
}

}  // namespace
