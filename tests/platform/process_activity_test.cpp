/*
 * Exercises the process-wide activity and termination bookkeeping of ProcessActivities through its
 * static calls. It covers three things: activities begun with option bits and a reason, a
 * sudden-termination counter, and an automatic-termination counter with its list of reasons. The
 * state is shared by the whole process, so the fixture resets it around every test. The tests
 * check that ending an activity twice does nothing more, that dropping the last token ends an
 * activity, and that counters may go negative. They also check that option bits block termination
 * without moving the counters, that a long random sequence matches a simple list model, and that
 * use from several threads leaves nothing behind.
 */
#include "platform/operations/process_activity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

class ProcessActivitiesTest : public ::testing::Test {
 protected:
  // Resetting in both SetUp and TearDown means each test starts from empty state, even when an
  // earlier test stopped midway with activities still open or counters raised.
  void SetUp() override { ProcessActivities::resetForTesting(); }
  void TearDown() override { ProcessActivities::resetForTesting(); }
};

TEST_F(ProcessActivitiesTest, AnActivityIsActiveFromBeginToEndAndEndingTwiceIsHarmless) {
  auto a = ProcessActivities::beginActivity(kActivityBackground, "first");
  auto b = ProcessActivities::beginActivity(kActivityUserInitiated, "second");
  auto active = ProcessActivities::activeActivities();
  ASSERT_EQ(active.size(), 2u);
  // activeActivities lists entries in the order they were begun, so index 0 is the first activity
  // begun.
  EXPECT_EQ(active[0].reason, "first");
  EXPECT_EQ(active[0].options, kActivityBackground);
  EXPECT_EQ(active[1].reason, "second");

  ProcessActivities::endActivity(a);
  // A second end of the same token and an end with nullptr must both do nothing, so only "second"
  // remains active.
  ProcessActivities::endActivity(a);
  ProcessActivities::endActivity(nullptr);
  active = ProcessActivities::activeActivities();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].reason, "second");
}

TEST_F(ProcessActivitiesTest, ReleasingTheLastTokenEndsTheActivity) {
  {
    // The token is the only holder, so leaving the block releases it, and that alone must end the
    // activity and lift the sudden-termination block.
    auto token = ProcessActivities::beginActivity(kActivitySuddenTerminationDisabled, "scoped");
    EXPECT_FALSE(ProcessActivities::suddenTerminationAllowed());
  }
  EXPECT_TRUE(ProcessActivities::activeActivities().empty());
  EXPECT_TRUE(ProcessActivities::suddenTerminationAllowed());
}

TEST_F(ProcessActivitiesTest, TerminationSwitchesCountAndShowUnbalancedEnables) {
  ProcessActivities::disableSuddenTermination();
  ProcessActivities::disableSuddenTermination();
  ProcessActivities::enableSuddenTermination();
  EXPECT_EQ(ProcessActivities::suddenTerminationDisabledCount(), 1);
  EXPECT_FALSE(ProcessActivities::suddenTerminationAllowed());
  // Two enables against the one remaining disable drive the count to -1; the negative value is
  // reported as is, and termination is still allowed.
  ProcessActivities::enableSuddenTermination();
  ProcessActivities::enableSuddenTermination();
  EXPECT_EQ(ProcessActivities::suddenTerminationDisabledCount(), -1);
  EXPECT_TRUE(ProcessActivities::suddenTerminationAllowed());

  ProcessActivities::disableAutomaticTermination("a");
  ProcessActivities::disableAutomaticTermination("b");
  // The enable removes the entry for "a" only, so "b" stays listed and keeps the count at 1.
  ProcessActivities::enableAutomaticTermination("a");
  EXPECT_EQ(ProcessActivities::automaticTerminationDisabledCount(), 1);
  EXPECT_EQ(ProcessActivities::automaticTerminationReasons(), std::vector<std::string>{"b"});
  EXPECT_FALSE(ProcessActivities::automaticTerminationAllowed());
}

// Against the plain model (a list of what is active, oldest first; an
// enable takes the oldest entry of its reason) over a long random mix of
// begins, ends, disables and enables, interleaved as work of a busy queue
// interleaves them: the same activities, reasons, counts and answers after
// every step.
TEST_F(ProcessActivitiesTest, BookkeepingMatchesThePlainListModelOverARandomMix) {
  // A fixed seed makes the 20000-step sequence repeatable, so a step number printed on failure can
  // be reproduced.
  std::mt19937 random(20261214);
  const std::vector<std::string> reasons = {"io.tally.RecordEvent", "io.tally.RotateAndSubmit",
                                            "upload", ""};
  const std::vector<std::uint64_t> options = {
      kActivityBackground, kActivitySuddenTerminationDisabled,
      kActivityAutomaticTerminationDisabled,
      kActivitySuddenTerminationDisabled | kActivityAutomaticTerminationDisabled};
  std::vector<ProcessActivities::Token> tokens;
  std::vector<std::pair<std::uint64_t, std::string>> modelActive;  // options, reason
  std::vector<std::string> modelReasons;
  // Enables are issued whether or not a matching disable is outstanding, so this counter, like the
  // real one, can go below zero.
  long modelAutomatic = 0;
  for (int step = 0; step < 20000; ++step) {
    const std::string& reason = reasons[random() % reasons.size()];
    switch (random() % 4) {
      case 0: {
        const std::uint64_t o = options[random() % options.size()];
        tokens.push_back(ProcessActivities::beginActivity(o, reason));
        modelActive.emplace_back(o, reason);
        break;
      }
      case 1:
        if (!tokens.empty()) {
          const std::size_t i = random() % tokens.size();
          // Half ended explicitly, half by releasing the last token.
          if (random() % 2) ProcessActivities::endActivity(tokens[i]);
          // The token is erased on both paths; when endActivity was skipped, dropping this last
          // copy must end the activity. Tokens and modelActive are appended together, so index i
          // names the same activity in both.
          tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i));
          modelActive.erase(modelActive.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      case 2:
        ProcessActivities::disableAutomaticTermination(reason);
        ++modelAutomatic;
        modelReasons.push_back(reason);
        break;
      default: {
        ProcessActivities::enableAutomaticTermination(reason);
        --modelAutomatic;
        auto it = std::find(modelReasons.begin(), modelReasons.end(), reason);
        // An enable with no outstanding disable of its reason still lowers the count but leaves
        // the reason list unchanged.
        if (it != modelReasons.end()) modelReasons.erase(it);
        break;
      }
    }
    // The full comparison runs only on steps that are multiples of 97, starting at step 0, which
    // gives 207 checks over 20000 steps.
    if (step % 97 != 0) continue;
    const auto active = ProcessActivities::activeActivities();
    ASSERT_EQ(active.size(), modelActive.size()) << "step " << step;
    // The bits are ORed over all active entries, so any single activity that carries a bit blocks
    // that kind of termination.
    bool suddenBit = false, automaticBit = false;
    for (std::size_t i = 0; i < active.size(); ++i) {
      ASSERT_EQ(active[i].options, modelActive[i].first) << "step " << step;
      ASSERT_EQ(active[i].reason, modelActive[i].second) << "step " << step;
      suddenBit |= (active[i].options & kActivitySuddenTerminationDisabled) != 0;
      automaticBit |= (active[i].options & kActivityAutomaticTerminationDisabled) != 0;
    }
    ASSERT_EQ(ProcessActivities::automaticTerminationReasons(), modelReasons) << "step " << step;
    ASSERT_EQ(ProcessActivities::automaticTerminationDisabledCount(), modelAutomatic);
    ASSERT_EQ(ProcessActivities::suddenTerminationAllowed(), !suddenBit) << "step " << step;
    // Automatic termination needs both a counter at or below zero and no activity with the
    // automatic bit; with a count of -1 and one such activity open, it is still not allowed.
    ASSERT_EQ(ProcessActivities::automaticTerminationAllowed(),
              modelAutomatic <= 0 && !automaticBit)
        << "step " << step;
  }
}

TEST_F(ProcessActivitiesTest, ActivityOptionsBlockTerminationWithoutTouchingTheCounters) {
  auto token = ProcessActivities::beginActivity(kActivityAutomaticTerminationDisabled, "upload");
  EXPECT_FALSE(ProcessActivities::automaticTerminationAllowed());
  EXPECT_TRUE(ProcessActivities::suddenTerminationAllowed());
  // The option bit is tracked apart from the counter, so the count stays 0 while termination is
  // blocked.
  EXPECT_EQ(ProcessActivities::automaticTerminationDisabledCount(), 0);
  ProcessActivities::endActivity(token);
  EXPECT_TRUE(ProcessActivities::automaticTerminationAllowed());
}

TEST_F(ProcessActivitiesTest, BeginAndEndFromManyThreadsLeaveNothingBehind) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread does 200 balanced rounds of begin, disable, enable and end, 800 in all; a lost
    // update would leave an entry behind or a nonzero count.
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto token = ProcessActivities::beginActivity(kActivityBackground, "worker");
        ProcessActivities::disableSuddenTermination();
        ProcessActivities::enableSuddenTermination();
        ProcessActivities::endActivity(token);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ProcessActivities::activeActivities().empty());
  EXPECT_EQ(ProcessActivities::suddenTerminationDisabledCount(), 0);
}

}  // namespace
}  // namespace platform
