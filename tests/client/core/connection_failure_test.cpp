#include "client/core/connection_failure.h"

#include <gtest/gtest.h>

#include <set>

#include "client/Singletons/varnel_log.h"
#include "ipc/system_end_reason.h"
#include "platform/sysconfig/nm_connection_driver.h"
#include "support/temp_root.h"

namespace {

using client::classifyHelperLogLine;

struct Case {
  const char* line;
  const char* message;  // nullptr: no failure
  bool permanent;
};

TEST(ConnectionFailureTest, HelperLinesBecomePlainMessages) {
  const Case cases[] = {
      // Obfuscation the installed OpenVPN lacks, as the helper refuses it and
      // as OpenVPN itself would reject the option.
      {"2026-01-01 10:00:00:000 OpenVPN request refused: This server needs an obfuscation "
       "(scramble) that the installed OpenVPN does not support.",
       client::kScrambleUnsupportedMessage, true},
      {"Read: Options error: Unrecognized option or missing or extra parameter(s) in [CMD-LINE]:1: "
       "--scramble",
       client::kScrambleUnsupportedMessage, true},
      // A refused request value.
      {"OpenVPN request refused: unusable value for \"cipher\".", client::kRequestRefusedMessage,
       true},
      {"SSTP request refused: a value is missing or unusable.", client::kRequestRefusedMessage,
       true},
      {"Read: Options error: --cipher: bad value", client::kRequestRefusedMessage, true},
      // A refused password.
      {"Read: >LOG:1700000000,,AUTH: Received control message: AUTH_FAILED",
       client::kAuthenticationFailedMessage, true},
      {"Read: >PASSWORD:Verification Failed: 'Auth'", client::kAuthenticationFailedMessage, true},
      {"Read: >STATE:1700000000,EXITING,auth-failure,,,,,", client::kAuthenticationFailedMessage,
       true},
      // A missing component.
      {"Refused to start /opt/a/openvpn: not an executable that this installation ships.",
       client::kOpenVPNMissingMessage, true},
      {"OpenVPN could not be started: no such file", client::kOpenVPNMissingMessage, true},
      // A server that is not the one the account names.
      {"Read: >LOG:1700000000,,VERIFY ERROR: depth=0, error=unable to get local issuer",
       client::kServerIdentityMessage, true},
      // Transient: OpenVPN keeps trying.
      {"Read: >LOG:1700000000,W,TCP: connect to [AF_INET]127.0.0.1:443 failed: Connection refused",
       client::kServerUnreachableMessage, false},
      {"Read: >LOG:1700000000,,read UDPv4 [ECONNREFUSED|EHOSTUNREACH]: No route to host (code=113)",
       client::kServerUnreachableMessage, false},
      {"Read: >LOG:1700000000,,TLS Error: TLS key negotiation failed to occur within 60 seconds",
       client::kServerSilentMessage, false},
      {"Read: >LOG:1700000000,,RESOLVE: Cannot resolve host address: nl1.example: Name or service",
       client::kServerNotFoundMessage, false},
      // Not failures of the server: the helper's own dialogue, ordinary lines.
      {"Management connection refused: Connection refused", nullptr, false},
      {"Read: >STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1194,,", nullptr, false},
      {"Read: >STATE:1700000000,EXITING,SIGTERM,,,,,", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto failure = classifyHelperLogLine(c.line);
    if (c.message == nullptr) {
      EXPECT_FALSE(failure.has_value());
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(client::failureMessage(*failure), c.message);
    EXPECT_EQ((failure->kind() == ipc::HelperFailureKind::Permanent), c.permanent);
  }
}

// The client log goes to the test's own home.
class ConnectionFailureLogTest : public varnel::testing::TempRootTest {
 protected:
  void SetUp() override { client::VarnelLog::resetSharedInstanceForTesting(); }
  void TearDown() override { client::VarnelLog::resetSharedInstanceForTesting(); }
};

TEST_F(ConnectionFailureLogTest, MessagesAreForPeople) {
  // No technical text reaches the user; every code has one entry, and a
  // code this client does not know is told as such, never dropped.
  std::set<int> seen;
  for (const ipc::HelperFailureEntry& entry : ipc::kHelperFailures) {
    const int code = static_cast<int>(entry.code);
    EXPECT_TRUE(seen.insert(code).second) << code;
    EXPECT_EQ(ipc::helperFailureEntry(code), &entry);
    const client::ConnectionFailure failure = client::failureForCode(code, "why.");
    EXPECT_TRUE(failure.is(entry.code)) << code;
    EXPECT_EQ(failure.kind(), entry.kind);
    const std::string text = client::failureMessage(failure);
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
  for (int unknown : {0, -1, *seen.rbegin() + 1}) {
    const client::ConnectionFailure failure = client::failureForCode(unknown, "x");
    EXPECT_TRUE(failure.is(client::ClientFailure::UnknownHelperFailure)) << unknown;
    client::VarnelLog::sharedInstance().flush();
    EXPECT_NE(client::VarnelLog::sharedInstance().GetLog().find(
                  "failure code " + std::to_string(unknown) + ", which this client does not know"),
              std::string::npos);
    EXPECT_NE(client::failureMessage(failure).find("(code " + std::to_string(unknown) + ")"),
              std::string::npos)
        << client::failureMessage(failure);
  }
  const std::string lost = client::failureMessage(client::failureForCode(
      static_cast<int>(ipc::HelperFailure::ConnectionLost), std::string(200, 'r')));
  EXPECT_NE(lost.find(std::string(64, 'r') + "..."), std::string::npos) << lost;
  EXPECT_EQ(lost.find(std::string(65, 'r')), std::string::npos) << lost;
}

TEST(ConnectionFailureTest, LostConnectionAndRouteErrorAreNotFailures) {
  // What the helper logs when the server went away from a running connection.
  auto lost = classifyHelperLogLine(
      "2026-01-01 00:00:00:000 The connection to the server was lost (ping-restart); "
      "reconnecting.");
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE((lost->kind() == ipc::HelperFailureKind::Permanent));
  EXPECT_EQ(client::failureMessage(*lost),
            "The connection to the VPN server was lost (ping-restart). Reconnecting.");
  EXPECT_TRUE(lost->is(ipc::HelperFailure::ConnectionLost));
  // A reason the helper could not give, and one far too long for a label.
  lost = classifyHelperLogLine("The connection to the server was lost; reconnecting.");
  ASSERT_TRUE(lost.has_value());
  EXPECT_NE(client::failureMessage(*lost).find("(no reason given)"), std::string::npos);
  lost = classifyHelperLogLine("The connection to the server was lost (" + std::string(500, 'x') +
                               "); reconnecting.");
  ASSERT_TRUE(lost.has_value());
  EXPECT_LT(client::failureMessage(*lost).size(), 140u);

  auto route = classifyHelperLogLine(
      "Read: >STATE:1700000000,CONNECTED,ROUTE_ERROR,10.8.0.2,127.0.0.1,1194,,");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(client::failureMessage(*route), client::kRouteErrorMessage);
  EXPECT_FALSE((route->kind() == ipc::HelperFailureKind::Permanent));
  // OpenVPN 2.6 says "ERROR" in place of "SUCCESS" after an initialisation
  // that completed with errors (its "Initialization Sequence Completed With
  // Errors"); the helper logs the state line and OpenVPN's own log line of
  // it.
  for (const char* line :
       {"Read: >STATE:1796912198,CONNECTED,ERROR,10.8.0.2,127.0.0.1,1194,,",
        "Read: >LOG:1796912198,,MANAGEMENT: >STATE:1796912198,CONNECTED,ERROR,10.8.0.2,127.0.0.1,"
        "1194,,"}) {
    auto errors = classifyHelperLogLine(line);
    ASSERT_TRUE(errors.has_value()) << line;
    EXPECT_EQ(client::failureMessage(*errors), client::kSetupErrorMessage);
    EXPECT_FALSE((errors->kind() == ipc::HelperFailureKind::Permanent));
  }
  EXPECT_FALSE(
      classifyHelperLogLine("Read: >STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1194,,")
          .has_value());
}

TEST(ConnectionFailureTest, TheSystemsReasonsForPPTPL2TPAndIPSecAreShownAsTheyAre) {
  // The helper's line for a PPTP, L2TP or IPSec connection that NetworkManager
  // ended carries NetworkManager's reason in words; the client shows that
  // text itself ("The VPN connection failed: ..."), so no reason may be
  // taken for one of OpenVPN's failures (a "Trying again" that never comes,
  // or another cause).
  namespace sc = platform::sysconfig;
  std::vector<std::string> reasons = {"it was disconnected outside VarnelVPN",
                                      "NetworkManager stopped while the connection was in use.",
                                      "The connection to the system bus was lost.",
                                      "the L2TP connection to the server could not be "
                                      "established; this system cannot run PPP, which L2TP "
                                      "needs (/dev/ppp: No such device or address)"};
  for (std::int64_t r = 0; r <= 15; ++r) reasons.push_back(ipc::systemEndReasonText(r));
  for (const char* plugin : {"pptp", "l2tp", "vpnc"})
    for (std::uint32_t f = 0; f <= 3; ++f) reasons.push_back(sc::nmPluginFailureText(f, plugin));
  for (const std::string& reason : reasons) {
    SCOPED_TRACE(reason);
    EXPECT_FALSE(
        classifyHelperLogLine("2026-01-01 00:00:00:000 Connection 6F1C2D3E ended: " + reason)
            .has_value());
    EXPECT_FALSE(
        classifyHelperLogLine("Connection VarnelVPN could not be started: " + reason).has_value());
  }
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

  auto reply = [](std::int64_t code, const char* detail) {
    ipc::XPCMessage m;
    m.setInteger(code, ipc::kFailureCodeKey);
    m.setObject(ipc::Object(std::string(detail)), ipc::kFailureDetailKey);
    return m;
  };
  const auto ended = static_cast<std::int64_t>(ipc::HelperFailure::ServiceEnded);
  ipc::XPCMessage m = reply(ended, "older words");
  m.setInteger(10, ipc::kFailureSystemReasonKey);
  auto failure = client::failureForReply(m);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(client::failureMessage(*failure),
            "The VPN connection failed: the login was refused (wrong user name or password)");
  EXPECT_EQ(failure->kind(), ipc::HelperFailureKind::Ended);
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
  lost.setInteger(10, ipc::kFailureSystemReasonKey);
  EXPECT_EQ(client::failureMessage(*client::failureForReply(lost)),
            "The connection to the VPN server was lost (ping-restart). Reconnecting.");
}

}  // namespace
