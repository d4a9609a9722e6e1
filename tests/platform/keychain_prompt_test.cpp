// The user's keychain against a desktop keyring that asks and gets no answer:
// the Secret Service of secret_service_mock.py, which replays gnome-keyring's
// prompts (for a new keyring's password, and to unlock a locked one) and
// never completes them. Every call ends by its deadline, or at once when the
// keyring is given up, and the secret then goes to the owner-only file. (The
// session bus connection is process-wide: this binary uses one mock.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/desktop_keyring_fixture.h"
#include "platform/keychain/keychain.h"
#include "platform/keyring/secret_service.h"
#include "platform/keyring/user_store.h"
#include "platform/secret_service_mock.h"
#include "platform/system/paths.h"

namespace platform::keychain {
namespace {

using std::chrono::milliseconds;
using varnel::testing::DesktopSession;
using varnel::testing::SecretServiceMock;
namespace secret_service = keyring::secret_service;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class KeychainPromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new DesktopSession();
    mock_ = new SecretServiceMock();
    // Released after 10 s: a call that blocked on the prompt fails the test.
    if (!mock_->start("new-keyring", 10)) skip_ = mock_->skipReason();
  }
  static void TearDownTestSuite() {
    delete mock_;
    mock_ = nullptr;
    delete session_;
    session_ = nullptr;
    secret_service::resetForTesting();
    secret_service::setDeadlinesForTesting(milliseconds(0), milliseconds(0));
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    secret_service::resetForTesting();
    secret_service::setDeadlinesForTesting(milliseconds(0), milliseconds(0));
    Store::setLogHandler([this](const std::string& line) { notices_.push_back(line); });
    Store::resetFallbackNoticeForTesting();
  }
  void TearDown() override {
    Store::setLogHandler(nullptr);
    ::unlink(fileStore().path().c_str());
  }
  static Store fileStore() { return Store(paths::userKeychain() + "/items.keychain"); }
  // Waits (a safety net of 20 s) until the mock's prompts read `expected`.
  static bool promptsAre(const std::string& expected) {
    for (int i = 0; i < 200; ++i) {
      if (mock_->command("prompts") == expected) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }
  void expectInFile(const std::string& secret) {
    std::vector<Item> items;
    ASSERT_EQ(fileStore().find("VarnelVPN Client", "API", &items), kSuccess);
    EXPECT_EQ(items[0].data, bytes(secret));
    struct stat st;
    ASSERT_EQ(::stat(fileStore().path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  static DesktopSession* session_;
  static SecretServiceMock* mock_;
  static std::string skip_;
  std::vector<std::string> notices_;
};

DesktopSession* KeychainPromptTest::session_ = nullptr;
SecretServiceMock* KeychainPromptTest::mock_ = nullptr;
std::string KeychainPromptTest::skip_;

TEST_F(KeychainPromptTest, APromptNobodyAnswersEndsAtTheDeadlineAndIsNotWaitedForAgain) {
  secret_service::setDeadlinesForTesting(milliseconds(0), milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(keyring::userStore().set("VarnelVPN Client", "API", bytes("DEMOKEY7Q2W9E4R6T1Y3")),
            kSuccess);
  const double took = secondsSince(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
  // The keyring was asked, prompted, and the prompt was dismissed.
  EXPECT_EQ(mock_->command("prompts"), "p1:Prompt,Dismiss");
  expectInFile("DEMOKEY7Q2W9E4R6T1Y3");
  std::string why;
  ASSERT_TRUE(secret_service::givenUp(&why));
  EXPECT_EQ(why, "the desktop keyring did not answer within 1 s");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("did not answer within 1 s"), std::string::npos) << notices_[0];

  // Given up: nothing waits on it again, and nothing is asked of it.
  const std::string calls = mock_->command("calls");
  const auto again = std::chrono::steady_clock::now();
  ASSERT_EQ(keyring::userStore().set("VarnelVPN Client", "API", bytes("NEWKEY7Q2W9E4R6T1Y3X")),
            kSuccess);
  std::vector<Item> items;
  ASSERT_EQ(keyring::userStore().find("VarnelVPN Client", "API", &items), kSuccess);
  EXPECT_EQ(items[0].data, bytes("NEWKEY7Q2W9E4R6T1Y3X"));
  EXPECT_LT(secondsSince(again), 0.5);
  EXPECT_EQ(mock_->command("calls"), calls);
  expectInFile("NEWKEY7Q2W9E4R6T1Y3X");
}

TEST_F(KeychainPromptTest, GivingUpEndsAPendingUnlockPromptAtOnce) {
  ASSERT_EQ(mock_->command("scenario locked-keyring"), "");
  // The default deadline (a minute): only the give-up can end the call soon.
  Status status = kIO;
  std::thread user([&] {
    status = keyring::userStore().set("VarnelVPN Client", "API", bytes("DEMOKEY7Q2W9E4R6T1Y3"));
  });
  const bool prompted = promptsAre("p1:Prompt,Dismiss u1:Prompt");
  const auto start = std::chrono::steady_clock::now();
  secret_service::giveUp("you chose to go on without it");
  user.join();
  const double took = secondsSince(start);
  ASSERT_TRUE(prompted) << mock_->command("prompts");
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(mock_->command("prompts"), "p1:Prompt,Dismiss u1:Prompt,Dismiss");
  expectInFile("DEMOKEY7Q2W9E4R6T1Y3");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("you chose to go on without it"), std::string::npos) << notices_[0];
  ASSERT_EQ(mock_->command("scenario new-keyring"), "");
}

// Last: the mock hangs for 5 s in the Dismiss it does not answer.
TEST_F(KeychainPromptTest, AKeyringThatDoesNotAnswerTheCancelStillEndsOnTime) {
  ASSERT_EQ(mock_->command("dismiss silent"), "");
  secret_service::setDeadlinesForTesting(milliseconds(0), milliseconds(1000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keyring::userStore().set("VarnelVPN Client", "API", bytes("DEMOKEY7Q2W9E4R6T1Y3")),
            kSuccess);
  // The deadline, then at most a second for the cancel.
  EXPECT_LT(secondsSince(start), 3.0);
  expectInFile("DEMOKEY7Q2W9E4R6T1Y3");
  EXPECT_TRUE(secret_service::givenUp());
}

}  // namespace
}  // namespace platform::keychain
