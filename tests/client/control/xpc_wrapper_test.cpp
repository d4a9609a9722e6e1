#include "client/core/xpc_wrapper.h"

#include <gtest/gtest.h>

#include <string>

#include "client/control/control_fixture.h"
#include "client/core/connection_failure.h"
#include "client/core/open_account.h"
#include "client/core/pptp_account.h"
#include "ipc/connection_types.h"
#include "ipc/helper_protocol.h"
#include "ipc/system_end_reason.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "platform/servicemanagement/service_management.h"
#include "platform/system/file_util.h"
#include "platform/system/paths.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace {

using platform::Value;

client::BaseAccount::Ptr openAccount() {
  return client::OpenAccount::instanceFromDictionary(
      Value::dictionary({{"id", 7}, {"remote", "127.0.0.1"}, {"udp", true}, {"name", "a_b_c"}}));
}

// Records what the wrapper tells, in the user's words; a helper that no
// longer holds the connection (a dropped connection for the dialer) apart.
class Delegate : public client::HelperRequestDelegate {
 public:
  void helperRequestDidFail(const client::ConnectionFailure& failure) override {
    const bool drop = failure.is(client::ClientFailure::HelperLost) ||
                      failure.is(ipc::HelperFailure::HelperStopped);
    (drop ? drops : failures).push_back(client::failureMessage(failure));
  }
  void helperRequestDidReportProblem(const client::ConnectionFailure& failure) override {
    problems.push_back(client::failureMessage(failure));
  }
  std::vector<std::string> failures;
  std::vector<std::string> problems;
  std::vector<std::string> drops;
};

class XPCWrapperTest : public control_test::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    delegate_ = std::make_shared<Delegate>();
    wrapper_ = client::XPCWrapper::initWithController(delegate_, fakeHelperOptions());
  }
  void TearDown() override {
    // Work the wrapper left on the main loop (the end of its connection to
    // the test's fake helper, the error of a poll on its way) holds it; run
    // in the next test, it would post a VPNDisconnectNotification there and
    // upset that test's exact counts. So it goes now, with its work.
    std::weak_ptr<client::XPCWrapper> wrapper = wrapper_;
    wrapper_.reset();
    EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return wrapper.expired(); }))
        << "the wrapper outlived its test";
    ControlTest::TearDown();
  }
  // A wrapper whose poll, watchdog and hang check follow `clock_`.
  void useManualClock(double replyTimeout = 20.0) {
    client::XPCWrapper::Options options = fakeHelperOptions(replyTimeout);
    options.clock = clock_;
    wrapper_ = client::XPCWrapper::initWithController(delegate_, options);
  }
  // Once the wrapper polls: advances the clock by one poll interval and
  // waits until that poll reached the helper.
  bool nextPoll(control_test::FakeHelper& helper) {
    if (!varnel::testing::waitUntilOnMainRunLoop([&] { return wrapper_->isPolling(); }))
      return false;
    const int before = helper.count("request CurrentConnectionState");
    clock_->advanceSeconds(kPollInterval);
    return helper.waitFor("request CurrentConnectionState", before + 1);
  }
  // Sends a message behind everything the wrapper has sent on its
  // connection and runs the loop (in `mode`) until it is answered or has
  // failed: whatever the wrapper sent before has then reached the helper,
  // and the replies or errors of its earlier requests have been handled.
  bool barrier(const char* mode = platform::runloop::kDefaultMode) {
    auto connection = wrapper_->currentXPCConnection();
    if (!connection) return false;
    auto done = std::make_shared<bool>(false);
    connection->sendMessage(
        ipc::XPCMessage::messageWithObject(ipc::Object("LogUpdate"), ipc::Object("operation")),
        [done](const ipc::XPCMessage&) { *done = true; },
        [done](const platform::Error&) { *done = true; });
    return varnel::testing::waitUntilOnMainRunLoop([&] { return *done; },
                                                   std::chrono::milliseconds(10000), mode);
  }

  // Lets one poll interval pass on the clock and waits until what that poll
  // brings makes `done` hold. (Not the barrier: its own log request would
  // take the log lines the poll is to bring.)
  bool pollUntil(control_test::FakeHelper& helper, const std::function<bool()>& done) {
    return nextPoll(helper) && varnel::testing::waitUntilOnMainRunLoop(done);
  }

  // Runs, without waiting, what the main loop has due now and what that
  // posts in turn.
  static void settle() {
    for (int i = 0; i < 3; ++i) {
      platform::runloop::RunLoop::main().runMode(platform::runloop::kDefaultMode,
                                                 platform::runloop::Clock::now());
    }
  }

  static constexpr double kPollInterval = 0.5;  // the wrapper's
  std::shared_ptr<varnel::testing::ManualClock> clock_ = varnel::testing::ManualClock::create();
  // Starts the fake helper and a connect with `type`; waits for the request.
  void connect(control_test::FakeHelper& helper, std::int64_t type, const std::string& op) {
    ASSERT_TRUE(helper.waitReady());
    wrapper_->SetAccount(openAccount(), type);
    wrapper_->Start();
    ASSERT_TRUE(helper.waitFor("request " + op));
  }
  std::shared_ptr<Delegate> delegate_;
  std::shared_ptr<client::XPCWrapper> wrapper_;
};

TEST_F(XPCWrapperTest, RequestKeysFollowTheConnectionType) {
  auto open = openAccount();
  for (std::int64_t type : {3, 4, 5}) {
    Value r = client::XPCWrapper::connectionRequest(*open, type);
    EXPECT_EQ(r["operation"].asString(), "OpenVPNConnectionRequest");
    EXPECT_EQ(r["remote"].asString(), "127.0.0.1");
    EXPECT_EQ(r["openVPNPath"].asString(), client::XPCWrapper::openVPNPath());
    EXPECT_EQ(r["portList"], Value::array({"443", "500", "550", "1289", "2207", "3155"}));
    EXPECT_EQ(r.contains("proxyEnabled"), type == 5);
    if (type == 5) {
      EXPECT_TRUE(r["proxyEnabled"].isBool() && r["proxyEnabled"].asBool());
    }
    // The account's dictionary as it stands (same keys, order and kinds),
    // then the added keys, "operation" last.
    const auto full =
        client::OpenAccount::instanceFromDictionary(Value::dictionary({{"id", 7},
                                                                       {"remote", "r.test"},
                                                                       {"port", 1194},
                                                                       {"proxy_port", "8080"},
                                                                       {"fragment", 1300},
                                                                       {"udp", true},
                                                                       {"name", "a_b"},
                                                                       {"auth_user_pass", "pw"},
                                                                       {"ca", "Y2E="},
                                                                       {"scramble", ""},
                                                                       {"shared_key", "k"}}));
    const Value account = full->dictionaryRepresentation();
    r = client::XPCWrapper::connectionRequest(*full, type);
    std::vector<Value> keys = account.keys();
    for (const char* added : {"openVPNPath", "portList", "proxyEnabled", "operation"})
      if (std::string_view(added) != "proxyEnabled" || type == 5) keys.push_back(Value(added));
    EXPECT_EQ(r.keys(), keys) << "type " << type;
    for (const Value& key : account.keys()) {
      EXPECT_EQ(r.get(key), account.get(key)) << key.asString();
      EXPECT_EQ(r.get(key).kind(), account.get(key).kind()) << key.asString();
    }
  }
  auto pptp = client::PPTPAccount::instanceFromDictionary(
      Value::dictionary({{"id", 9}, {"ip", "127.0.0.1"}, {"username", "u"}, {"password", "p"}}));
  const Value plain = pptp->dictionaryRepresentation();
  const char* ops[] = {
      "PPTPConnectionRequest", "L2TPConnectionRequest", nullptr, nullptr, nullptr, nullptr,
      "IPSecConnectionRequest"};
  for (std::int64_t type : {0, 1, 6}) {
    Value r = client::XPCWrapper::connectionRequest(*pptp, type);
    EXPECT_EQ(r["operation"].asString(), ops[type]);
    EXPECT_EQ(r.count(), plain.count() + 1) << "type " << type;
  }
  Value sstp = client::XPCWrapper::connectionRequest(*pptp, 2);
  EXPECT_EQ(sstp["operation"].asString(), "SSTPConnectionRequest");
  EXPECT_EQ(sstp["sstpLocation"].asString(), client::XPCWrapper::sstpLocation());
  EXPECT_TRUE(sstp["sstpOptions"].isString());
  // A type the helper makes no connection of has no request at all: the
  // account's dictionary is never sent under another name.
  for (std::int64_t type : {7, 8, -1}) {
    EXPECT_FALSE(client::XPCWrapper::connectionRequestFor(*open, type)) << type;
    EXPECT_TRUE(client::XPCWrapper::connectionRequest(*open, type).isNone()) << type;
  }
  // Executables are the installation's own or the system's, never a guess.
  EXPECT_EQ(client::XPCWrapper::openVPNPath()[0], '/');
}

TEST_F(XPCWrapperTest, RequestsNameTheInstallationsOwnToolsWhereItHasThem) {
  const std::string app = root_.file("app");
  ASSERT_TRUE(platform::paths::createDirectories(app));
  const auto installation = std::make_shared<platform::Bundle>(app + "/VarnelVPN", app, Value());
  // Without copies of its own: the system's.
  EXPECT_EQ(client::XPCWrapper::openVPNPath(installation), "/usr/sbin/openvpn");
  EXPECT_EQ(client::XPCWrapper::sstpLocation(installation), "/usr/sbin/sstpc");
  // A file that is not executable is no tool either.
  ASSERT_TRUE(platform::files::writeFileAtomically(app + "/openvpn", "#!/bin/sh\n", 0644));
  EXPECT_EQ(client::XPCWrapper::openVPNPath(installation), "/usr/sbin/openvpn");
  ASSERT_TRUE(platform::files::writeFileAtomically(app + "/openvpn", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::files::writeFileAtomically(app + "/sstpc", "#!/bin/sh\n", 0755));
  auto open = openAccount();
  EXPECT_EQ(client::XPCWrapper::connectionRequest(*open, 3, installation)["openVPNPath"],
            Value(app + "/openvpn"));
  auto pptp = client::PPTPAccount::instanceFromDictionary(
      Value::dictionary({{"id", 9}, {"ip", "127.0.0.1"}, {"username", "u"}, {"password", "p"}}));
  const Value sstp = client::XPCWrapper::connectionRequest(*pptp, 2, installation);
  EXPECT_EQ(sstp["sstpLocation"], Value(app + "/sstpc"));
  EXPECT_EQ(sstp["sstpOptions"], Value(app + "/sstp-options"));
}

TEST_F(XPCWrapperTest, PollTurnsStateChangesIntoNotificationsOnceAndCopiesLogLines) {
  useManualClock();
  control_test::FakeHelper helper;
  connect(helper, 3, "OpenVPNConnectionRequest");
  ASSERT_TRUE(nextPoll(helper));
  EXPECT_TRUE(wrapper_->isPolling());
  helper.send("log a\\nbc\\n\\ndef");
  helper.send("state 3");
  ASSERT_TRUE(pollUntil(helper, [&] { return log().find("def") != std::string::npos; }));
  EXPECT_NE(log().find("] bc\n"), std::string::npos);
  EXPECT_EQ(log().find("] a\n"), std::string::npos);
  helper.send("state 5");
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNConnectNotification) == 1; }));
  // Two more polls with the same state: no second notification.
  ASSERT_TRUE(nextPoll(helper));
  ASSERT_TRUE(nextPoll(helper));
  ASSERT_TRUE(barrier());
  settle();
  EXPECT_EQ(count(client::kVPNConnectNotification), 1);

  wrapper_->Disconnect();
  ASSERT_TRUE(helper.waitFor("request DisconnectConnection"));
  helper.send("state 1");
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNDisconnectNotification) == 1; }));
  EXPECT_FALSE(wrapper_->isPolling());
  const int polls = helper.count("request CurrentConnectionState");
  // Well past several poll intervals, nothing polls.
  clock_->advanceSeconds(4 * kPollInterval);
  settle();
  ASSERT_TRUE(barrier());
  EXPECT_EQ(helper.count("request CurrentConnectionState"), polls);
  EXPECT_EQ(count(client::kVPNDisconnectNotification), 1);
  EXPECT_TRUE(delegate_->failures.empty());
}

TEST_F(XPCWrapperTest, FailedStateEndsTheAttemptLikeADisconnect) {
  useManualClock();
  control_test::FakeHelper helper;
  connect(helper, 3, "OpenVPNConnectionRequest");
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 2");
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNDisconnectNotification) == 1; }));
  EXPECT_FALSE(wrapper_->isPolling());
  EXPECT_EQ(wrapper_->previousConnectionState(), client::kHelperStateFailed);
  // The dialer's retry restarts the same wrapper; an attempt that fails the
  // same way before the first poll is a new ending, not a repeat.
  wrapper_->Start();
  ASSERT_TRUE(helper.waitFor("request OpenVPNConnectionRequest", 2));
  helper.send("state 2");
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNDisconnectNotification) == 2; }));
  EXPECT_FALSE(wrapper_->isPolling());
}

// Every failure code the helper may send reaches the user in the words of
// the protocol's table, and does what its kind says: a permanent one ends
// the attempt at once, a notice leaves it going, an end is shown when the
// state turns to failed (and an end without words is a plain disconnect).
TEST_F(XPCWrapperTest, EveryFailureCodeReachesTheUserInItsWords) {
  useManualClock();
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  ASSERT_TRUE(helper.send("codes"));
  wrapper_->SetAccount(openAccount(), 3);
  int requests = 0, serial = 0, teardowns = 0;
  for (const ipc::HelperFailureEntry& entry : ipc::kHelperFailures) {
    const auto code = static_cast<int>(entry.code);
    SCOPED_TRACE(code);
    const std::string detail = "detail " + std::to_string(code);
    std::string expected;
    if (entry.text) {
      expected = std::string(entry.text).find("%@") == std::string::npos
                     ? std::string(entry.text)
                     : platform::format(entry.text, detail);
    }
    const std::size_t failures = delegate_->failures.size(), problems = delegate_->problems.size();
    const int disconnects = count(client::kVPNDisconnectNotification);
    ASSERT_TRUE(helper.send("failure 0 0"));
    wrapper_->Start();
    ASSERT_TRUE(helper.waitFor("request OpenVPNConnectionRequest", ++requests));
    ASSERT_TRUE(nextPoll(helper));
    ASSERT_TRUE(helper.send(platform::format("failure %d %d %@", code, ++serial, detail)));
    if (entry.kind == ipc::HelperFailureKind::Ended) {
      ASSERT_TRUE(helper.send("state 2"));
    }
    if (entry.code == ipc::HelperFailure::HelperStopped) {
      // The helper that ran the connection ended: a dropped connection.
      const std::size_t drops = delegate_->drops.size();
      ASSERT_TRUE(pollUntil(helper, [&] { return delegate_->drops.size() > drops; }));
      EXPECT_EQ(delegate_->drops.back(), expected);
      EXPECT_EQ(delegate_->failures.size(), failures);
    } else if (entry.kind == ipc::HelperFailureKind::Transient) {
      ASSERT_TRUE(pollUntil(helper, [&] { return delegate_->problems.size() > problems; }));
      EXPECT_EQ(delegate_->problems.back(), expected);
      EXPECT_TRUE(wrapper_->isPolling());
    } else if (entry.text) {
      ASSERT_TRUE(pollUntil(helper, [&] { return delegate_->failures.size() > failures; }));
      EXPECT_EQ(delegate_->failures.back(), expected);
      EXPECT_FALSE(wrapper_->isPolling());
      if (entry.kind == ipc::HelperFailureKind::Permanent) {
        // The helper is told to tear down what it runs.
        EXPECT_TRUE(helper.waitFor("request DisconnectConnection", ++teardowns));
      }
    } else {
      ASSERT_TRUE(pollUntil(
          helper, [&] { return count(client::kVPNDisconnectNotification) > disconnects; }));
      EXPECT_EQ(delegate_->failures.size(), failures);
    }
  }
  // A refused request is told by its code too.
  ASSERT_TRUE(helper.send("refusecode 2 OpenVPN request refused: scramble."));
  const std::size_t failures = delegate_->failures.size();
  wrapper_->Start();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return delegate_->failures.size() > failures; }));
  EXPECT_EQ(delegate_->failures.back(), ipc::kScrambleUnsupportedMessage);
}

// The end of a PPTP, L2TP or IPSec connection: its reason travels as
// NetworkManager's number, and the user reads its words from the
// protocol's table (the detail is for older clients only).
TEST_F(XPCWrapperTest, TheSystemsEndReachesTheUserByItsReasonsNumber) {
  useManualClock();
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  ASSERT_TRUE(helper.send("codes"));
  wrapper_->SetAccount(openAccount(), 0);
  const struct {
    const char* systemEnd;
    const char* shown;
  } cases[] = {
      {"10||", "The VPN connection failed: the login was refused (wrong user name or password)"},
      {"4|the PPTP connection was lost|this system cannot run PPP",
       "The VPN connection failed: the PPTP connection was lost (the VPN service stopped); this "
       "system cannot run PPP"},
      {"99|the PPTP connection could not be started|",
       "The VPN connection failed: the PPTP connection could not be started (reason code 99)"},
  };
  int requests = 0, serial = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.systemEnd);
    const std::size_t failures = delegate_->failures.size();
    ASSERT_TRUE(helper.send("failure 0 0"));
    wrapper_->Start();
    ASSERT_TRUE(helper.waitFor("request PPTPConnectionRequest", ++requests));
    ASSERT_TRUE(nextPoll(helper));
    ASSERT_TRUE(helper.send(platform::format("failure %d %d words of an older table",
                                             static_cast<int>(ipc::HelperFailure::ServiceEnded),
                                             ++serial)));
    ASSERT_TRUE(helper.send(std::string("systemend ") + k.systemEnd));
    ASSERT_TRUE(helper.send("state 2"));
    ASSERT_TRUE(pollUntil(helper, [&] { return delegate_->failures.size() > failures; }));
    EXPECT_EQ(delegate_->failures.back(), k.shown);
    EXPECT_FALSE(wrapper_->isPolling());
  }
}

// A helper that sends codes: each failure is acted on once however many
// replies carry it, and its log lines are copied, never read for meaning.
TEST_F(XPCWrapperTest, AFailureCodeIsActedOnOnceAndTheLogIsOnlyCopied) {
  useManualClock();
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  ASSERT_TRUE(helper.send("codes"));
  connect(helper, 3, "OpenVPNConnectionRequest");
  ASSERT_TRUE(nextPoll(helper));
  ASSERT_TRUE(helper.send("log 2026-01-01 Read: >LOG:1,F,AUTH_FAILED"));
  ASSERT_TRUE(helper.send(
      platform::format("failure %d 7 ", static_cast<int>(ipc::HelperFailure::ServerSilent))));
  ASSERT_TRUE(pollUntil(helper, [&] { return !delegate_->problems.empty(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextPoll(helper));
  ASSERT_TRUE(barrier());
  settle();
  EXPECT_EQ(delegate_->problems, std::vector<std::string>{ipc::kServerSilentMessage});
  EXPECT_TRUE(delegate_->failures.empty());
  EXPECT_TRUE(wrapper_->isPolling());
  EXPECT_NE(log().find("AUTH_FAILED"), std::string::npos);
  // A new serial is a new failure, even of the same code.
  ASSERT_TRUE(helper.send(
      platform::format("failure %d 8 ", static_cast<int>(ipc::HelperFailure::ServerSilent))));
  ASSERT_TRUE(pollUntil(helper, [&] { return delegate_->problems.size() == 2; }));
}

// The connection request carries the account's secrets: only a helper that
// answers the client's protocol version gets it. Another number, or no
// answer (a helper older than the question), ends the attempt.
TEST_F(XPCWrapperTest, AHelperOfAnotherProtocolIsToldNothingOfTheAccount) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  wrapper_->SetAccount(openAccount(), 3);
  int asked = 0;
  for (const std::string& version :
       {std::to_string(ipc::kHelperProtocolVersion + 1), std::string("none"),
        std::to_string(ipc::kHelperProtocolVersion - 1)}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(helper.send("protocol " + version));
    const std::size_t failures = delegate_->failures.size();
    wrapper_->Start();
    ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
        [&] { return delegate_->failures.size() > failures; }));
    EXPECT_TRUE(helper.waitFor("request ProtocolVersion", ++asked));
    EXPECT_EQ(delegate_->failures.back(),
              client::failureMessage(client::ConnectionFailure::client(
                  client::ClientFailure::HelperProtocolMismatch, version)));
    EXPECT_FALSE(wrapper_->isPolling());
  }
  EXPECT_FALSE(helper.seen("request OpenVPNConnectionRequest"));
  EXPECT_NE(log().find("The helper speaks protocol version none"), std::string::npos);
  // The same version: the request follows the question.
  ASSERT_TRUE(helper.send("protocol " + std::to_string(ipc::kHelperProtocolVersion)));
  wrapper_->Start();
  ASSERT_TRUE(helper.waitFor("request OpenVPNConnectionRequest"));
  EXPECT_EQ(helper.count("request ProtocolVersion"), asked + 1);
}

TEST_F(XPCWrapperTest, PollPausesWhileTheLoopTracksAMenu) {
  useManualClock();
  control_test::FakeHelper helper;
  connect(helper, 4, "OpenVPNConnectionRequest");
  ASSERT_TRUE(nextPoll(helper));
  ASSERT_TRUE(barrier());
  const int polls = helper.count("request CurrentConnectionState");
  // Three intervals pass while a menu is tracked: no poll.
  clock_->advanceSeconds(3 * kPollInterval);
  ASSERT_TRUE(barrier(platform::runloop::kEventTrackingMode));
  EXPECT_EQ(helper.count("request CurrentConnectionState"), polls);
  // Back in the default mode the overdue poll runs once, then on the grid.
  ASSERT_TRUE(helper.waitFor("request CurrentConnectionState", polls + 1));
  ASSERT_TRUE(nextPoll(helper));
}

// IKEv2, or a stored number outside the types: the helper makes no such
// connection, so nothing is sent to it and the user reads why.
TEST_F(XPCWrapperTest, UnservedTypeEndsTheAttemptWithAMessage) {
  useManualClock();
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  for (std::int64_t type : {7, 8}) {
    SCOPED_TRACE(type);
    const std::size_t failures = delegate_->failures.size();
    wrapper_->SetAccount(openAccount(), type);
    wrapper_->Start();
    ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
        [&] { return delegate_->failures.size() > failures; }));
    EXPECT_EQ(delegate_->failures.back().find(type == 7 ? "The IKEv2 connection type is not "
                                                          "supported."
                                                        : "The chosen connection type is not "
                                                          "supported."),
              0u)
        << delegate_->failures.back();
    EXPECT_FALSE(wrapper_->isPolling());
    EXPECT_FALSE(wrapper_->hasConnection());
  }
  // Well past several poll intervals, nothing reached the helper.
  clock_->advanceSeconds(4 * kPollInterval);
  settle();
  EXPECT_FALSE(helper.seen("peer"));
}

// Nothing serves the helper's socket: without an installed helper program
// (the package was removed under the running client) the user reads that
// it is gone; with one, that it could not be reached.
TEST_F(XPCWrapperTest, UnreachableHelperFailsInsteadOfWaiting) {
  wrapper_->SetAccount(openAccount(), 3);
  wrapper_->Start();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !delegate_->failures.empty(); },
                                                      std::chrono::milliseconds(5000)));
  EXPECT_EQ(delegate_->failures[0], client::kHelperNotInstalledMessage);
  EXPECT_TRUE(notifications_.empty());

  const std::string installed =
      platform::servicemanagement::installedHelperPath(client::kHelperMachServiceName);
  ASSERT_TRUE(platform::paths::createDirectories(platform::files::parentFolder(installed)));
  ASSERT_TRUE(platform::files::writeFileAtomically(installed, "#!/bin/sh\n", 0755));
  wrapper_->Start();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return delegate_->failures.size() == 2; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(delegate_->failures[1], client::kHelperUnreachableMessage);
  EXPECT_TRUE(notifications_.empty());
}

TEST_F(XPCWrapperTest, HelperThatStopsAnsweringFails) {
  useManualClock(1.0);
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  helper.send("hang");
  wrapper_->SetAccount(openAccount(), 3);
  wrapper_->Start();
  // Its first question goes unanswered.
  ASSERT_TRUE(helper.waitFor("request ProtocolVersion"));
  clock_->advanceSeconds(0.9);
  settle();
  EXPECT_TRUE(delegate_->failures.empty());  // not before the time-out
  clock_->advanceSeconds(0.1);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !delegate_->failures.empty(); },
                                                      std::chrono::milliseconds(5000)));
  EXPECT_NE(delegate_->failures[0].find("does not answer"), std::string::npos)
      << delegate_->failures[0];

  // The same once polling runs.
  helper.stop();
  control_test::FakeHelper third;
  ASSERT_TRUE(third.waitReady());
  delegate_->failures.clear();
  wrapper_->Start();
  ASSERT_TRUE(nextPoll(third));
  ASSERT_TRUE(barrier());  // the first poll was answered
  third.send("hang");
  // Unanswered polls: the one that finds the last answer older than the
  // time-out ends the attempt.
  ASSERT_TRUE(nextPoll(third));
  ASSERT_TRUE(nextPoll(third));
  EXPECT_TRUE(delegate_->failures.empty());
  clock_->advanceSeconds(kPollInterval);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !delegate_->failures.empty(); },
                                                      std::chrono::milliseconds(5000)));
  EXPECT_NE(delegate_->failures[0].find("stopped answering"), std::string::npos)
      << delegate_->failures[0];
  EXPECT_FALSE(wrapper_->isPolling());
}

TEST_F(XPCWrapperTest, AHelperThatGoesAwayAfterNotAnsweringFailsOnce) {
  useManualClock(0.5);
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  helper.send("hang");
  wrapper_->SetAccount(openAccount(), 3);
  wrapper_->Start();
  // Its first question goes unanswered.
  ASSERT_TRUE(helper.waitFor("request ProtocolVersion"));
  clock_->advanceSeconds(0.5);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !delegate_->failures.empty(); },
                                                      std::chrono::milliseconds(5000)));
  // The request still waits for its reply when the helper ends: that
  // error belongs to a request that has already failed. (The barrier's
  // own error comes after the request's.)
  helper.stop();
  ASSERT_TRUE(barrier());
  ASSERT_EQ(delegate_->failures.size(), 1u);
  EXPECT_NE(delegate_->failures[0].find("does not answer"), std::string::npos)
      << delegate_->failures[0];
  EXPECT_FALSE(wrapper_->isPolling());
}

TEST_F(XPCWrapperTest, HelperExitWhilePollingIsADroppedConnection) {
  useManualClock();
  control_test::FakeHelper helper;
  connect(helper, 3, "OpenVPNConnectionRequest");
  helper.send("state 5");
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNConnectNotification) == 1; }));
  helper.stop();
  clock_->advanceSeconds(kPollInterval);  // the poll that finds the helper gone
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !delegate_->drops.empty(); }));
  EXPECT_EQ(delegate_->drops, std::vector<std::string>{client::kHelperLostMessage});
  EXPECT_FALSE(wrapper_->isPolling());
  EXPECT_TRUE(delegate_->failures.empty());
}

// A helper that ended while connected is replaced by a fresh one on the
// next message (socket activation). The fresh helper has handled no
// connection and answers 0, or, once it keeps a record of its
// predecessor, 2 with HelperStopped: either way the client's connection is
// gone, and the poll that reads it says so.
TEST_F(XPCWrapperTest, AFreshHelperWithoutTheConnectionIsADroppedConnection) {
  useManualClock();
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  ASSERT_TRUE(helper.send("codes"));
  connect(helper, 3, "OpenVPNConnectionRequest");
  ASSERT_TRUE(helper.send("state 5"));
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNConnectNotification) == 1; }));
  ASSERT_TRUE(helper.send("state 0"));
  ASSERT_TRUE(pollUntil(helper, [&] { return !delegate_->drops.empty(); }));
  EXPECT_EQ(delegate_->drops, std::vector<std::string>{client::kHelperLostMessage});
  EXPECT_FALSE(wrapper_->isPolling());

  // The reconnect; this time the fresh helper tells of its predecessor.
  wrapper_->Start();
  ASSERT_TRUE(helper.waitFor("request OpenVPNConnectionRequest", 2));
  ASSERT_TRUE(helper.send("state 5"));
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNConnectNotification) == 2; }));
  ASSERT_TRUE(helper.send(
      platform::format("failure %d 1 ", static_cast<int>(ipc::HelperFailure::HelperStopped))));
  ASSERT_TRUE(helper.send("state 2"));
  ASSERT_TRUE(pollUntil(helper, [&] { return delegate_->drops.size() == 2; }));
  EXPECT_EQ(
      delegate_->drops[1],
      client::failureMessage(client::ConnectionFailure::helper(ipc::HelperFailure::HelperStopped)));
  EXPECT_FALSE(wrapper_->isPolling());
  EXPECT_TRUE(delegate_->failures.empty());
  EXPECT_EQ(count(client::kVPNDisconnectNotification), 0);
}

TEST_F(XPCWrapperTest, DisconnectWithoutStartSendsNothing) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  wrapper_->Disconnect();
  varnel::testing::waitUntilOnMainRunLoop([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(helper.seen("peer"));
  EXPECT_FALSE(wrapper_->hasConnection());
}

// The request the client builds for every type is the one its row names,
// which the helper serves; a type without an operation gets none.
TEST(XPCWrapperProtocol, EveryConnectionRequestIsTheOneItsRowNames) {
  auto account = openAccount();
  for (const ipc::ConnectionTypeInfo& row : ipc::kConnectionTypes) {
    SCOPED_TRACE(row.name);
    const Value request = client::XPCWrapper::connectionRequest(*account, row.type);
    if (!row.operation) {
      EXPECT_TRUE(request.isNone());
      continue;
    }
    EXPECT_EQ(request["operation"].asString(), row.operation);
    bool served = false;
    for (const ipc::HelperOperationName& entry : ipc::kHelperOperations)
      served = served || request["operation"].asString() == entry.name;
    EXPECT_TRUE(served);
  }
}

}  // namespace
