#include "helper/resume_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "helper_test_util.h"
#include "platform/system/file_util.h"
#include "support/manual_clock.h"
#include "support/shell.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace {

using helper::ResumeWatch;
using varnel::testing::contains;

// The reports of a watch, as its handler gets them.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> whys;
  ResumeWatch::Handler handler() {
    return [this](const std::string& why) {
      std::lock_guard<std::mutex> lock(mutex);
      whys.push_back(why);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(whys, {});
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return whys.size();
  }
};

// The clocks a test moves: the monotonic one (a manual clock, which the
// looks follow) and the boot clock beside it.
class ResumeWatchClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResumeWatch::Options options;
    options.clock = clock;
    options.bootTime = [this] { return std::chrono::nanoseconds(boot.load()); };
    options.watchLogind = false;
    watch = ResumeWatch::create(options, reports.handler());
    watch->start();
    ASSERT_TRUE(clock->waitForWatchers(1, std::chrono::seconds(10)));
  }
  void TearDown() override {
    watch->stop();
    clock->dropWatchers();
  }
  // Moves the monotonic clock by `monotonic` and the boot clock by `slept`
  // more, then waits for the look that falls due to end (with its report):
  // a look counts as it begins, and the next move must not come while it
  // still reads the clocks.
  void pass(double monotonic, double slept = 0) {
    const std::uint64_t looks = watch->looks();
    boot += static_cast<std::int64_t>((monotonic + slept) * 1e9);
    clock->advanceSeconds(monotonic);
    ASSERT_TRUE(varnel::testing::waitUntil([&] { return watch->looks() > looks; }));
    watch->queue()->sync([] {});
  }

  std::shared_ptr<varnel::testing::ManualClock> clock = varnel::testing::ManualClock::create();
  std::atomic<std::int64_t> boot{1'000'000'000'000};
  Reports reports;
  std::shared_ptr<ResumeWatch> watch;
};

// Looks on time, and looks that a busy machine or a short sleep delays by
// less than the pause, report nothing; a look 30 s late (the process stood
// still) or a boot clock 60 s ahead (the system slept) is one report each,
// and the look after it measures from the report.
TEST_F(ResumeWatchClockTest, OnlyAPauseLongerThanTheLimitIsReportedAndOnlyOnce) {
  for (int i = 0; i < 5; ++i) pass(2);
  pass(2 + 9.5);
  pass(2, 9.5);
  EXPECT_EQ(reports.count(), 0u);
  pass(2 + 30);
  pass(2);
  std::vector<std::string> whys = reports.taken();
  ASSERT_EQ(whys.size(), 1u);
  EXPECT_EQ(whys[0], "the helper stood still for about 30 s");
  pass(2, 60);
  pass(2);
  whys = reports.taken();
  ASSERT_EQ(whys.size(), 1u);
  EXPECT_EQ(whys[0], "the system slept for about 60 s");
  // A stop after the sleep is told as a stop: the clocks went on together.
  pass(2 + 45);
  whys = reports.taken();
  ASSERT_EQ(whys.size(), 1u);
  EXPECT_EQ(whys[0], "the helper stood still for about 45 s");
  watch->stop();
  const std::uint64_t looks = watch->looks();
  clock->advanceSeconds(120);
  EXPECT_EQ(reports.count(), 0u);
  EXPECT_EQ(watch->looks(), looks);
}

// logind on a private bus (python3-dbusmock's "logind" template, which owns
// its name there and sends the signal that logind(8) documents:
// PrepareForSleep(true) before a sleep, PrepareForSleep(false) after it).
class ResumeWatchLogindTest : public varnel::testing::TempRootTest {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0 ||
        std::system("command -v dbus-daemon dbus-send >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs dbus-daemon, dbus-send and python3-dbusmock";
    helper_test::sharedLogger();
    bus = root().file("bus");
    address = "unix:path=" + bus;
    platform::files::writeFileAtomically(
        root().file("bus.conf"),
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>" +
            address +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
            "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
            "</policy></busconfig>\n",
        0644);
    varnel::testing::ShellOutcome daemon = varnel::testing::runShell(
        "dbus-daemon --config-file='" + root().file("bus.conf") + "' --fork --print-pid=1");
    ASSERT_EQ(daemon.status, 0) << daemon.output;
    busPid = std::atoi(daemon.output.c_str());
    startLogind();
  }
  void TearDown() override {
    if (watch) watch->stop();
    for (int pid : {logindPid, busPid})
      if (pid > 1) ::kill(pid, SIGTERM);
  }
  void startLogind() {
    varnel::testing::ShellOutcome mock = varnel::testing::runShell(
        "DBUS_SYSTEM_BUS_ADDRESS='" + address +
        "' nohup /usr/bin/python3 -m dbusmock --system --template logind >'" +
        root().file("logind.log") + "' 2>&1 & echo $!");
    logindPid = std::atoi(mock.output.c_str());
    ASSERT_TRUE(varnel::testing::waitUntil([&] { return logindOnBus(); }))
        << platform::files::readFile(root().file("logind.log")).value_or("");
  }
  static std::string run(const std::string& command) {
    return varnel::testing::runShell(command + " 2>&1").output;
  }
  // Python's D-Bus binding (which dbusmock is made of) on the private bus.
  std::string python(const std::string& code) {
    return run("/usr/bin/python3 -c \"import dbus; bus = dbus.bus.BusConnection('" + address +
               "'); " + code + "\"");
  }
  bool logindOnBus() {
    return contains(python("print(bus.name_has_owner('org.freedesktop.login1'))"), "True");
  }
  // logind's own signal, sent by the name's owner (the mock's EmitSignal).
  void logindSays(bool sleeping) {
    python(
        "bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1').EmitSignal("
        "'org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [" +
        std::string(sleeping ? "True" : "False") +
        "], dbus_interface='org.freedesktop.DBus.Mock')");
  }
  // The same signal from anyone else on the bus.
  void someoneSays(bool sleeping) {
    run("dbus-send --bus='" + address +
        "' --type=signal /org/freedesktop/login1 org.freedesktop.login1.Manager.PrepareForSleep "
        "boolean:" +
        std::string(sleeping ? "true" : "false"));
  }
  void startWatch(const std::string& busAddress) {
    ResumeWatch::Options options;
    options.interval = 1000;  // the clocks stay out of it
    options.busAddress = busAddress;
    watch = ResumeWatch::create(options, reports.handler());
    watch->start();
  }
  // Waits until the helper's log has said `text` (lines arrive
  // asynchronously); what it said meanwhile goes into `log`.
  bool logSays(const std::string& text) {
    return varnel::testing::waitUntil([&] {
      log += helper_test::drainLog();
      return contains(log, text);
    });
  }

  std::string bus, address, log;
  int busPid = -1, logindPid = -1;
  Reports reports;
  std::shared_ptr<ResumeWatch> watch;
};

TEST_F(ResumeWatchLogindTest, OnlyLogindsWakeUpIsAResume) {
  helper_test::drainLog();
  startWatch(address);
  // The watch is in place once a signal reaches it: anyone's wake-up, which
  // it ignores and logs.
  ASSERT_TRUE(varnel::testing::waitUntil([&] {
    someoneSays(false);
    log += helper_test::drainLog();
    return contains(log, "which is not logind, was ignored");
  }));
  someoneSays(true);
  logindSays(true);
  logindSays(false);
  ASSERT_TRUE(varnel::testing::waitUntil([&] { return reports.count() > 0; }));
  EXPECT_EQ(reports.taken(), std::vector<std::string>{"the system woke from sleep"});
  // Without logind on the bus, nobody's wake-up counts.
  ::kill(logindPid, SIGTERM);
  logindPid = -1;
  ASSERT_TRUE(varnel::testing::waitUntil([&] { return !logindOnBus(); }));
  log.clear();
  someoneSays(false);
  EXPECT_TRUE(logSays("which is not logind, was ignored"));
  // A logind that comes back is believed.
  startLogind();
  logindSays(false);
  ASSERT_TRUE(varnel::testing::waitUntil([&] { return reports.count() > 0; }));
  EXPECT_EQ(reports.taken(), std::vector<std::string>{"the system woke from sleep"});
}

TEST_F(ResumeWatchLogindTest, NoBusIsHarmless) {
  helper_test::drainLog();
  startWatch("unix:path=" + root().file("no-bus-here"));
  EXPECT_TRUE(logSays("cannot be watched for sleep"));
  EXPECT_EQ(reports.count(), 0u);
}

}  // namespace
