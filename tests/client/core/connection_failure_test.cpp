/*
 * Tests how helper and client failure codes become messages for people. Every helper table entry
 * maps back to itself through failureForCode and gives a plain sentence. Unknown codes are logged
 * and named by number, and long reasons are cut to 64 characters followed by "...". The second
 * test checks the system end-reason table, and how failureForReply chooses between the reason
 * number, its what and lack words, and the reply's detail text.
 */
#include "client/core/connection_failure.h"

#include <gtest/gtest.h>

#include <set>

#include "client/Singletons/varnel_log.h"
#include "ipc/system_end_reason.h"
#include "support/temp_root.h"

namespace {

// The client log goes to the test's own home.
class ConnectionFailureLogTest : public varnel::testing::TempRootTest {
 protected:
  // The log is reset on both sides, so the search in GetLog only sees this test's lines.
  void SetUp() override { client::VarnelLog::resetSharedInstanceForTesting(); }
  void TearDown() override { client::VarnelLog::resetSharedInstanceForTesting(); }
};

TEST_F(ConnectionFailureLogTest, MessagesAreForPeople) {
  // No technical text reaches the user; every code has one entry, and a
  // code this client does not know is told as such, never dropped.
  std::set<int> seen;
  for (const ipc::HelperFailureEntry& entry : ipc::kHelperFailures) {
    const int code = static_cast<int>(entry.code);
    // insert reports false on a second entry with the same code.
    EXPECT_TRUE(seen.insert(code).second) << code;
    // The lookup must return the table's own entry, not a copy.
    EXPECT_EQ(ipc::helperFailureEntry(code), &entry);
    const client::ConnectionFailure failure = client::failureForCode(code, "why.");
    EXPECT_TRUE(failure.is(entry.code)) << code;
    EXPECT_EQ(failure.kind(), entry.kind);
    const std::string text = client::failureMessage(failure);
    // An entry without text gives an empty message and is skipped for the wording checks.
    ASSERT_EQ(text.empty(), entry.text == nullptr) << code;
    if (text.empty()) continue;
    EXPECT_EQ(text.find("request refused"), std::string::npos) << text;
    EXPECT_EQ(text.find(">"), std::string::npos) << text;
    EXPECT_EQ(text.find("%@"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '.') << text;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(*seen.rbegin()));  // 1..n, none left out
  for (const client::ClientFailureEntry& entry : client::kClientFailures) {
    const std::string text = client::failureMessage(client::ConnectionFailure::client(entry.code));
    EXPECT_EQ(text.back(), '.') << text;
    EXPECT_EQ(client::ConnectionFailure::client(entry.code).kind(),
              ipc::HelperFailureKind::Permanent);
  }
  // 0, -1 and one past the largest code are all unknown and map to UnknownHelperFailure.
  for (int unknown : {0, -1, *seen.rbegin() + 1}) {
    const client::ConnectionFailure failure = client::failureForCode(unknown, "x");
    EXPECT_TRUE(failure.is(client::ClientFailure::UnknownHelperFailure)) << unknown;
    // Flushing first ensures that the unknown-code line is in the log text being searched.
    client::VarnelLog::sharedInstance().flush();
    EXPECT_NE(client::VarnelLog::sharedInstance().GetLog().find(
                  "failure code " + std::to_string(unknown) + ", which this client does not know"),
              std::string::npos);
    EXPECT_NE(client::failureMessage(failure).find("(code " + std::to_string(unknown) + ")"),
              std::string::npos)
        << client::failureMessage(failure);
  }
  // A 200-character reason is cut to its first 64 characters plus "...", so 64 r's appear but
  // never 65.
  const std::string lost = client::failureMessage(client::failureForCode(
      static_cast<int>(ipc::HelperFailure::ConnectionLost), std::string(200, 'r')));
  EXPECT_NE(lost.find(std::string(64, 'r') + "..."), std::string::npos) << lost;
  EXPECT_EQ(lost.find(std::string(65, 'r')), std::string::npos) << lost;
  // And one the helper could not give.
  EXPECT_EQ(
      client::failureMessage(client::ConnectionFailure::helper(ipc::HelperFailure::ConnectionLost)),
      "The connection to the VPN server was lost (no reason given). Reconnecting.");
}

// NetworkManager's reason arrives as its number and is shown in the words
// of the one table; the words of the reply's detail are an older client's.
TEST(ConnectionFailureTest, TheSystemsReasonNumberBecomesItsWords) {
  std::set<std::int64_t> numbers;
  for (const ipc::SystemEndReasonEntry& entry : ipc::kSystemEndReasons) {
    EXPECT_TRUE(numbers.insert(entry.number).second) << entry.number;
    EXPECT_EQ(ipc::systemEndReasonText(entry.number), entry.text);
  }
  EXPECT_EQ(numbers.size(), 15u) << "NetworkManager's reasons 0 to 14";
  EXPECT_NE(ipc::systemEndReasonText(9).find("secrets"), std::string::npos);
  EXPECT_NE(ipc::systemEndReasonText(10).find("password"), std::string::npos);
  EXPECT_EQ(ipc::systemEndReasonText(99), "reason code 99");

  // Builds a reply carrying a failure code and the detail text.
  auto reply = [](std::int64_t code, const char* detail) {
    ipc::XPCMessage m;
    m.setInteger(code, ipc::kFailureCodeKey);
    m.setObject(ipc::Object(std::string(detail)), ipc::kFailureDetailKey);
    return m;
  };
  const auto ended = static_cast<std::int64_t>(ipc::HelperFailure::ServiceEnded);
  ipc::XPCMessage m = reply(ended, "older words");
  // Reason 10 is shown in the table's words instead of the detail "older words", and the failure's
  // kind is Ended.
  m.setInteger(10, ipc::kFailureSystemReasonKey);
  auto failure = client::failureForReply(m);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(client::failureMessage(*failure),
            "The VPN connection failed: the login was refused (wrong user name or password)");
  EXPECT_EQ(failure->kind(), ipc::HelperFailureKind::Ended);
  // With reason 5 plus what and lack words, the message is the what, the reason's words in
  // parentheses, then "; " and the lack.
  m.setInteger(5, ipc::kFailureSystemReasonKey);
  m.setObject(ipc::Object(std::string("the IPSec connection was lost")),
              ipc::kFailureSystemWhatKey);
  m.setObject(ipc::Object(std::string("no tun device")), ipc::kFailureSystemLackKey);
  EXPECT_EQ(client::failureMessage(*client::failureForReply(m)),
            "The VPN connection failed: the IPSec connection was lost (the server sent an unusable "
            "IP configuration); no tun device");
  // Without a number (an older helper, or an end in words): the detail.
  EXPECT_EQ(client::failureMessage(*client::failureForReply(reply(ended, "the server hung up"))),
            "The VPN connection failed: the server hung up");
  // The number belongs to a system's end only.
  ipc::XPCMessage lost =
      reply(static_cast<std::int64_t>(ipc::HelperFailure::ConnectionLost), "ping-restart");
  // On a ConnectionLost failure the reason number is ignored and the detail is shown.
  lost.setInteger(10, ipc::kFailureSystemReasonKey);
  EXPECT_EQ(client::failureMessage(*client::failureForReply(lost)),
            "The connection to the VPN server was lost (ping-restart). Reconnecting.");
}

}  // namespace
