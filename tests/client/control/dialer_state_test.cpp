#include "client/core/dialer_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/control/control_fixture.h"
#include "client/core/account_manager.h"
#include "client/core/connection_failure.h"
#include "client/core/open_account.h"
#include "ipc/helper_protocol.h"
#include "platform/foundation/format.h"
#include "support/manual_clock.h"
#include "support/wait.h"

namespace {

using client::DialerStatus;
using platform::Value;

class FakeServices : public client::DialerServices {
 public:
  void waitForOperations(std::function<void()> completion) override {
    if (holdOperations) {
      held = std::move(completion);
    } else {
      platform::dispatch::Queue::main()->async(std::move(completion));
    }
  }
  client::BaseAccount::Ptr currentAccount() override { return account; }
  std::int64_t connectionType() override { return type; }
  void pollWithCompletionHandler(std::function<void(const Value&)> completion) override {
    ++ipPolls;
    platform::dispatch::Queue::main()->async([completion] {
      completion(Value::dictionary({{"ip", "127.0.0.9"}}));
    });
  }
  void clearKeepaliveToken() override { ++keepaliveClears; }
  bool replaceHelper() override {
    ++replacements;
    return replace && replace();
  }

  client::BaseAccount::Ptr account = client::OpenAccount::instanceFromDictionary(Value::dictionary(
      {{"id", 7}, {"remote", "127.0.0.1"}, {"city", "Paris"}, {"country", "France"}}));
  std::int64_t type = 3;
  bool holdOperations = false;
  std::function<void()> held;
  int ipPolls = 0;
  int keepaliveClears = 0;
  // What replacing the helper does (none: it cannot be replaced).
  std::function<bool()> replace;
  int replacements = 0;
};

class RecordingView : public client::DialerView {
 public:
  void setStatusText(const std::string& text, double) override { statusTexts.push_back(text); }
  void showDisconnectControl(const std::string& label) override { controlLabel = label; }
  void showConnectControl() override { controlLabel = "Connect"; }
  void setConnectedTimeText(const std::string& text) override { timeText = text; }
  void setIPAddressText(const std::string& address, double) override { ip = address; }
  void showMessage(const std::string& text) override { message = text; }
  void showWarning(const std::string& text) override { warning = text; }
  void applyControls(const client::DialerControls& row) override {
    controls = row;
    ++controlUpdates;
  }
  void presentUserNotification(const std::string& title, const std::string& text) override {
    EXPECT_EQ(title, "VarnelVPN");
    userNotifications.push_back(text);
  }
  bool notified(const std::string& part) const {
    for (const std::string& n : userNotifications)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> statusTexts, userNotifications;
  std::string controlLabel, timeText, ip, message, warning;
  client::DialerControls controls;
  int controlUpdates = 0;
};

// A request object that only counts, for the cases that need no helper.
class CountingRequest : public client::HelperRequest {
 public:
  void SetAccount(client::BaseAccount::Ptr, std::int64_t) override {}
  void Start() override { ++starts; }
  void Disconnect() override { ++disconnects; }
  bool hasConnection() const override { return starts > 0; }
  int starts = 0, disconnects = 0;
};

// What the dialer decided after one step of a road, words aside.
struct Decision {
  DialerStatus status;
  int starts;
  bool message, warning, failed;
  bool operator==(const Decision&) const = default;
};

class DialerStateTest : public control_test::ControlTest {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    ControlTest::SetUp();
    services_ = std::make_shared<FakeServices>();
    view_ = std::make_shared<RecordingView>();
    statusToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        client::kDialerStatusDidChangeNotification, nullptr, nullptr,
        [this](const platform::Notification& n) {
          if (auto dialer = n.objectAs<client::DialerState>())
            note("dialer: status " + std::to_string(static_cast<int>(dialer->status())));
        });
  }
  void TearDown() override {
    // Once the test's fake helper has gone, the end of its connection (and
    // the error of a poll that was on its way) is queued on the main loop,
    // and that work holds the test's helper request. Run in the next test,
    // it would report the helper gone with a VPNDisconnectNotification,
    // which goes to every observer: the next test's dialer would take it for
    // the end of its own attempt (Connecting -> Reconnecting, and its
    // request never sent). So the dialer goes now, and the main loop runs
    // until its helper request has gone with it.
    if (dialer_) {
      std::weak_ptr<client::HelperRequest> request = dialer_->xpcWrapper();
      dialer_.reset();
      EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return request.expired(); }))
          << "the helper request outlived its test";
    }
    platform::NotificationCenter::defaultCenter().removeObserver(statusToken_);
    ControlTest::TearDown();
  }
  // The dialer's clock tick and retry delay, and the poll of the helper
  // requests it makes (unless `factory` makes others), run on `clock_`.
  void make(client::HelperRequestFactory factory = nullptr) {
    if (!factory) {
      factory = [clock = clock_](std::weak_ptr<client::HelperRequestDelegate> delegate) {
        client::XPCWrapper::Options options = fakeHelperOptions();
        options.clock = clock;
        return std::shared_ptr<client::HelperRequest>(
            client::XPCWrapper::initWithController(std::move(delegate), options));
      };
    }
    dialer_ = client::DialerState::create(services_, view_, std::move(factory), clock_);
  }
  void advance(std::chrono::milliseconds by) {
    note("  test> advance the clock " + std::to_string(by.count()) + " ms");
    clock_->advance(by);
  }
  // Once the dialer's helper request polls: lets one poll interval pass on
  // the clock and waits until the helper has seen one more poll. With
  // `done`, returns as soon as that holds instead (see pollUntil).
  ::testing::AssertionResult nextPoll(control_test::FakeHelper& helper,
                                      const std::function<bool()>& done = nullptr) {
    helper_ = &helper;
    auto ended = [&] { return done && done(); };
    if (!varnel::testing::waitUntilOnMainRunLoop([&] {
          if (ended()) return true;
          auto wrapper = std::dynamic_pointer_cast<client::XPCWrapper>(dialer_->xpcWrapper());
          return wrapper && wrapper->isPolling();
        }))
      return failure("the helper request did not poll within 15 s");
    if (ended()) return ::testing::AssertionSuccess();
    const int before = helper.count("request CurrentConnectionState");
    advance(std::chrono::milliseconds(500));
    if (!varnel::testing::waitUntilOnMainRunLoop(
            [&] { return ended() || helper.count("request CurrentConnectionState") >= before + 1; },
            std::chrono::seconds(10)))
      return failure("the helper saw no further poll within 10 s");
    return ::testing::AssertionSuccess();
  }
  // Polls until what a poll brought makes `done` hold (at once when it holds
  // already). A poll already on its way when the helper was told the news
  // may bring the old state: then the next one brings the news. Or it
  // brings the news itself, while the test waits for the next poll, and a
  // state that ends the attempt (1, 2) stops the poll: then no further poll
  // comes, and none is waited for once `done` holds.
  ::testing::AssertionResult pollUntil(control_test::FakeHelper& helper,
                                       const std::function<bool()>& done) {
    helper_ = &helper;
    settle();
    if (done()) return ::testing::AssertionSuccess();  // an earlier poll brought it
    for (int i = 0; i < 10; ++i) {
      if (::testing::AssertionResult polled = nextPoll(helper, done); !polled) return polled;
      if (varnel::testing::waitUntilOnMainRunLoop(done, std::chrono::milliseconds(200)))
        return ::testing::AssertionSuccess();
    }
    return failure("10 polls did not bring the awaited state");
  }
  ::testing::AssertionResult pollUntilStatus(control_test::FakeHelper& helper, DialerStatus s) {
    note("  test> poll until status " + std::to_string(static_cast<int>(s)));
    return pollUntil(helper, [&] { return dialer_->status() == s; });
  }
  // Runs, without waiting, what the main loop has due now and what that
  // posts in turn.
  static void settle() {
    for (int i = 0; i < 3; ++i) platform::runloop::RunLoop::main().processPending();
  }
  // Lets the retry delay pass on the clock and runs what that set off.
  void passRetryDelay() {
    advance(std::chrono::seconds(2));
    settle();
  }
  ::testing::AssertionResult waitStatus(DialerStatus s, int ms = 10000) {
    if (varnel::testing::waitUntilOnMainRunLoop([&] { return dialer_->status() == s; },
                                                std::chrono::milliseconds(ms)))
      return ::testing::AssertionSuccess();
    return failure("the dialer did not reach status " + std::to_string(static_cast<int>(s)) +
                   " within " + std::to_string(ms) + " ms");
  }
  std::vector<std::string> vpnNotifications() const { return notifications_; }

  // A step of the test or a status of the dialer, timed, for failure messages.
  void note(std::string what) { steps_.emplace_back(Clock::now(), std::move(what)); }
  // Where the dialer and its helper request are.
  std::string where() const {
    std::string text = "dialer: status " + std::to_string(static_cast<int>(dialer_->status())) +
                       ", message \"" + view_->message + "\", last error \"" +
                       dialer_->lastErrorMessage() + "\"";
    const auto request = dialer_->xpcWrapper();
    if (auto wrapper = std::dynamic_pointer_cast<client::XPCWrapper>(request)) {
      const auto& connection = wrapper->currentXPCConnection();
      text += "; helper request: polling " + std::to_string(wrapper->isPolling()) +
              ", connection " +
              (!connection                             ? std::string("none")
               : connection->connection()->isInvalid() ? std::string("invalid")
                                                       : std::string("open")) +
              ", last state " + std::to_string(wrapper->previousConnectionState());
    } else {
      text += request ? "; helper request: not a wrapper" : "; helper request: none";
    }
    return text + "; manual clock +" +
           std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - clockStart_)
                   .count()) +
           " ms";
  }
  // A failed wait: what it waited for, then where the dialer and its helper
  // request were, and again after the main loop has run one more second (is
  // it late or stuck?), and what happened, in order, with the times since
  // the test began (the helper's events at the time the test read them),
  // then the client log.
  ::testing::AssertionResult failure(const std::string& what) {
    std::string text = what + "\n  when the wait gave up: " + where();
    note("  test> the wait gives up");
    varnel::testing::waitUntilOnMainRunLoop([] { return false; }, std::chrono::seconds(1));
    text += "\n  one second later: " + where();
    std::vector<std::pair<Clock::time_point, std::string>> all = steps_;
    if (helper_) {
      const auto& helperSteps = helper_->timeline();
      all.insert(all.end(), helperSteps.begin(), helperSteps.end());
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    text += "\n  what happened (ms since the start):";
    for (const auto& [when, step] : all) {
      char at[32];
      std::snprintf(at, sizeof at, "\n  %10.3f  ",
                    std::chrono::duration<double, std::milli>(when - start_).count());
      text += at + step;
    }
    text += "\n  client log:\n" + log();
    return ::testing::AssertionFailure() << text;
  }

  // One road through every kind of failure, with a request object that
  // only counts: what the dialer decided after each step, and the texts it
  // put on the message line, beside Connected and in its last error.
  std::vector<Decision> failureRoad(std::vector<std::string>* shown) {
    using client::ClientFailure;
    using client::ConnectionFailure;
    using ipc::HelperFailure;
    auto request = std::make_shared<CountingRequest>();
    make([request](std::weak_ptr<client::HelperRequestDelegate>) { return request; });
    std::vector<Decision> decisions;
    auto step = [&] {
      settle();
      decisions.push_back({dialer_->status(), request->starts, !view_->message.empty(),
                           !view_->warning.empty(), !dialer_->lastErrorMessage().empty()});
      for (const std::string* text : {&view_->message, &view_->warning})
        if (!text->empty() && (shown->empty() || shown->back() != *text)) shown->push_back(*text);
    };
    auto& center = platform::NotificationCenter::defaultCenter();
    auto connect = [&](int starts) {
      dialer_->clickControlButton();
      EXPECT_TRUE(
          varnel::testing::waitUntilOnMainRunLoop([&] { return request->starts == starts; }));
      step();
    };
    connect(1);
    dialer_->helperRequestDidReportProblem(
        ConnectionFailure::helper(HelperFailure::ServerUnreachable));
    step();
    dialer_->helperRequestDidReportProblem(ConnectionFailure::helper(HelperFailure::RouteError));
    step();
    center.post(client::kVPNConnectNotification);
    step();
    dialer_->helperRequestDidReportProblem(
        ConnectionFailure::helper(HelperFailure::ConnectionLost, "ping-restart"));
    step();
    dialer_->helperRequestDidLoseConnection();
    step();
    center.post(client::kVPNConnectNotification);
    step();
    dialer_->helperRequestDidFail(ConnectionFailure::helper(HelperFailure::HelperStopped));
    step();
    center.post(client::kVPNConnectNotification);
    step();
    dialer_->helperRequestDidFail(ConnectionFailure::client(ClientFailure::HelperLost));
    step();
    center.post(client::kVPNConnectNotification);
    step();
    dialer_->helperRequestDidLoseConnection();
    step();
    center.post(client::kVPNDisconnectNotification);  // the helper gave up
    step();
    connect(4);
    dialer_->helperRequestDidReportProblem(ConnectionFailure::helper(HelperFailure::SetupError));
    center.post(client::kVPNConnectNotification);
    step();
    dialer_->helperRequestDidFail(ConnectionFailure::helper(HelperFailure::AuthenticationFailed));
    step();
    connect(5);
    center.post(client::kVPNDisconnectNotification);
    step();
    passRetryDelay();
    step();
    dialer_->helperRequestDidFail(ConnectionFailure::helper(HelperFailure::AnotherUserConnected));
    step();
    connect(7);
    dialer_->helperRequestDidFail(ConnectionFailure::client(ClientFailure::HelperNotInstalled));
    step();
    return decisions;
  }

  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<RecordingView> view_;
  std::shared_ptr<client::DialerState> dialer_;
  std::shared_ptr<varnel::testing::ManualClock> clock_ = varnel::testing::ManualClock::create();
  const Clock::time_point start_ = Clock::now();
  const varnel::testing::ManualClock::time_point clockStart_ = clock_->now();
  control_test::FakeHelper* helper_ = nullptr;  // the one the test polls, for failure messages
  std::vector<std::pair<Clock::time_point, std::string>> steps_;
  platform::NotificationCenter::ObserverToken statusToken_;
};

const std::string kOpenRequest = "request OpenVPNConnectionRequest";

// The fake helper's command for a failure the helper keeps for the attempt
// (ipc/helper_protocol.h, "failure codes"), as its state replies carry it.
std::string failureCommand(ipc::HelperFailure code, int serial, const std::string& detail = {}) {
  return platform::format("failure %d %d %@", static_cast<int>(code), serial, detail);
}

TEST_F(DialerStateTest, ConnectRunsTheClockAndDisconnectEndsIt) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  EXPECT_EQ(dialer_->status(), DialerStatus::Connecting);
  EXPECT_EQ(view_->controlLabel, "Cancel");
  EXPECT_EQ(view_->timeText, "Connecting");
  ASSERT_TRUE(helper.waitFor(kOpenRequest));
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  EXPECT_EQ(view_->controlLabel, "Disconnect");
  EXPECT_TRUE(view_->notified("You have been connected to Paris, France."));
  EXPECT_EQ(services_->keepaliveClears, 1);
  const int ipPolls = services_->ipPolls;
  EXPECT_GE(ipPolls, 1);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return view_->ip == "127.0.0.9"; }));
  advance(std::chrono::milliseconds(999));
  settle();
  EXPECT_NE(view_->timeText, "0:01");
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return view_->timeText == "0:01"; }));

  dialer_->clickControlButton();
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnecting);
  ASSERT_TRUE(helper.waitFor("request DisconnectConnection"));
  // The control does nothing while disconnecting.
  dialer_->clickControlButton();
  EXPECT_EQ(helper.count("request DisconnectConnection"), 1);
  // The next tick finds the connection gone.
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(
      varnel::testing::waitUntilOnMainRunLoop([&] { return view_->timeText == "Not Connected"; }));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Disconnected));
  EXPECT_EQ(services_->ipPolls, ipPolls + 1);
  EXPECT_EQ(view_->statusTexts.back(), "Disconnected");
  EXPECT_EQ(vpnNotifications(),
            (std::vector<std::string>{"VPNWillConnectNotification", "VPNConnectNotification",
                                      "VPNDisconnectNotification"}));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return log().find("Changing status to: 1") != std::string::npos; }));
  EXPECT_NE(log().find("Changing status to: 5"), std::string::npos);
  EXPECT_TRUE(dialer_->lastErrorMessage().empty());
}

TEST_F(DialerStateTest, FailureRetriesAfterTwoSecondsThenAtOnceWhileReconnecting) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  EXPECT_TRUE(view_->notified("Trying again."));
  advance(std::chrono::milliseconds(1999));
  settle();
  EXPECT_EQ(count(client::kVPNWillConnectNotification), 1) << "not before two seconds";
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 2, 5000));
  EXPECT_EQ(count(client::kVPNWillConnectNotification), 2);

  // A failure while reconnecting starts again without the pause.
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 1");
  ASSERT_TRUE(pollUntil(helper, [&] { return count(client::kVPNDisconnectNotification) == 2; }));
  // Without the clock moving.
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 3, 5000));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
}

TEST_F(DialerStateTest, DropReconnectsAtOnceWithNotificationsInOrder) {
  platform::UserDefaults::standardUserDefaults()->setObject(false, "ShowNotifications");
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 2, 1500));
  advance(std::chrono::seconds(1));  // the next tick
  ASSERT_TRUE(
      varnel::testing::waitUntilOnMainRunLoop([&] { return view_->timeText == "Not Connected"; }));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  EXPECT_EQ(vpnNotifications(),
            (std::vector<std::string>{"VPNWillConnectNotification", "VPNConnectNotification",
                                      "VPNDisconnectNotification", "VPNWillConnectNotification",
                                      "VPNConnectNotification"}));
  EXPECT_TRUE(view_->userNotifications.empty());
}

TEST_F(DialerStateTest, CancelWithdrawsTheWaitingRetry) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  helper.send(failureCommand(ipc::HelperFailure::ServerUnreachable, 1));
  ASSERT_TRUE(
      pollUntil(helper, [&] { return view_->message == client::kServerUnreachableMessage; }));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected));
  // "Trying again" is over: the message goes with the cancel.
  EXPECT_EQ(view_->message, "");
  passRetryDelay();
  EXPECT_EQ(helper.count(kOpenRequest), 1);
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
  EXPECT_EQ(count(client::kVPNWillConnectNotification), 1);
}

TEST_F(DialerStateTest, CancelBeforeTheFirstRequestSendsNothing) {
  auto request = std::make_shared<CountingRequest>();
  make([request](std::weak_ptr<client::HelperRequestDelegate>) { return request; });
  services_->holdOperations = true;
  dialer_->clickControlButton();
  EXPECT_EQ(dialer_->status(), DialerStatus::Connecting);
  dialer_->clickControlButton();
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
  ASSERT_TRUE(services_->held);
  services_->held();
  EXPECT_EQ(request->starts, 0);
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
  EXPECT_EQ(count(client::kVPNWillConnectNotification), 0);
}

TEST_F(DialerStateTest, ConnectReportAfterCancelDoesNotResurrectTheConnection) {
  auto request = std::make_shared<CountingRequest>();
  make([request](std::weak_ptr<client::HelperRequestDelegate>) { return request; });
  dialer_->clickControlButton();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return request->starts == 1; }));
  dialer_->clickControlButton();
  EXPECT_EQ(request->disconnects, 1);
  platform::NotificationCenter::defaultCenter().post(client::kVPNConnectNotification);
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnecting);
  platform::NotificationCenter::defaultCenter().post(client::kVPNDisconnectNotification);
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
  EXPECT_EQ(request->starts, 1);
}

TEST_F(DialerStateTest, UnreachableHelperEndsConnectingWithAMessage) {
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected, 5000));
  // Nothing is installed under the test's root: the helper is gone.
  EXPECT_EQ(dialer_->lastErrorMessage(), client::kHelperNotInstalledMessage);
  EXPECT_TRUE(view_->notified(client::kHelperNotInstalledMessage));
  passRetryDelay();
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
  EXPECT_EQ(count(client::kVPNWillConnectNotification), 1);
}

// Another user's connection runs: the helper refuses with its code, and the
// user reads why; trying again would only be refused again.
TEST_F(DialerStateTest, AnotherUsersConnectionIsToldAndNotRetried) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  ASSERT_TRUE(helper.send(
      platform::format("refusecode %d Connection request refused: uid 1001 holds the connection.",
                       static_cast<int>(ipc::HelperFailure::AnotherUserConnected))));
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected));
  const std::string words = client::failureMessage(
      client::ConnectionFailure::helper(ipc::HelperFailure::AnotherUserConnected));
  EXPECT_EQ(dialer_->lastErrorMessage(), words);
  EXPECT_EQ(view_->message, words);
  EXPECT_TRUE(view_->notified(words));
  EXPECT_FALSE(view_->notified("Trying again."));
  passRetryDelay();
  passRetryDelay();
  EXPECT_EQ(helper.count(kOpenRequest), 1);
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
}

// A helper of another protocol version is replaced, under the prompt of an
// update, and the attempt goes on through the new one; once per connect:
// a replacement that speaks another version too ends the attempt.
TEST_F(DialerStateTest, AHelperOfAnotherProtocolIsReplacedOnce) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  ASSERT_TRUE(helper.send("protocol none"));
  services_->replace = [&] {
    return helper.send("protocol " + std::to_string(ipc::kHelperProtocolVersion));
  };
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(helper.waitFor(kOpenRequest));
  EXPECT_EQ(services_->replacements, 1);
  EXPECT_EQ(dialer_->status(), DialerStatus::Connecting);
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  EXPECT_TRUE(dialer_->lastErrorMessage().empty());
  dialer_->clickControlButton();
  ASSERT_TRUE(helper.waitFor("request DisconnectConnection"));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Disconnected));

  // The replacement does not help: told, and not tried again.
  ASSERT_TRUE(helper.send("protocol 1"));
  services_->replace = [] { return true; };
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected));
  EXPECT_EQ(services_->replacements, 2);
  EXPECT_EQ(dialer_->lastErrorMessage(), client::failureMessage(client::ConnectionFailure::client(
                                             client::ClientFailure::HelperProtocolMismatch, "1")));
  passRetryDelay();
  EXPECT_EQ(helper.count(kOpenRequest), 1);
  EXPECT_EQ(helper.count("request ProtocolVersion"), 4);
}

TEST_F(DialerStateTest, UnservedConnectionTypeEndsWithAMessage) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  services_->type = 7;
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected));
  EXPECT_NE(dialer_->lastErrorMessage().find("IKEv2"), std::string::npos);
  passRetryDelay();
  EXPECT_FALSE(helper.seen("peer")) << "nothing is sent for a type the helper does not make";
}

// Each failure that retrying cannot mend, as the helper reports it (with
// what it logged of it), and what the user reads about it.
struct PermanentFailure {
  ipc::HelperFailure code;
  const char* helperLog;
  const char* message;
};

TEST_F(DialerStateTest, PermanentFailuresEndTheRetryLoopWithTheirMessage) {
  const PermanentFailure failures[] = {
      {ipc::HelperFailure::ScrambleUnsupported,
       "OpenVPN request refused: This server needs an obfuscation (scramble) that the installed "
       "OpenVPN does not support.",
       client::kScrambleUnsupportedMessage},
      {ipc::HelperFailure::RequestRefused, "OpenVPN request refused: unusable value for \"port\".",
       client::kRequestRefusedMessage},
      {ipc::HelperFailure::AuthenticationFailed,
       "Read: >LOG:1700000000,,AUTH: Received control message: AUTH_FAILED",
       client::kAuthenticationFailedMessage},
      {ipc::HelperFailure::OpenVPNMissing,
       "Refused to start /opt/x/openvpn: not an executable that this installation ships.",
       client::kOpenVPNMissingMessage},
  };
  for (const PermanentFailure& failure : failures) {
    SCOPED_TRACE(failure.helperLog);
    control_test::FakeHelper helper;
    ASSERT_TRUE(helper.waitReady());
    view_ = std::make_shared<RecordingView>();
    make();
    dialer_->clickControlButton();
    ASSERT_TRUE(nextPoll(helper));
    // The helper logs the reason, keeps the failure, then reports the
    // failed state.
    helper.send(std::string("log 2026-01-01 00:00:00:000 ") + failure.helperLog);
    helper.send(failureCommand(failure.code, 1, failure.helperLog));
    helper.send("state 2");
    ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Disconnected));
    EXPECT_EQ(dialer_->lastErrorMessage(), failure.message);
    EXPECT_EQ(view_->message, failure.message);
    EXPECT_TRUE(view_->notified(failure.message));
    EXPECT_FALSE(view_->notified("Trying again."));
    EXPECT_EQ(view_->timeText, "Not Connected");
    // The helper is told to stop, and nothing starts again (the retry would
    // come 2 s later).
    ASSERT_TRUE(helper.waitFor("request DisconnectConnection"));
    const int willConnect = count(client::kVPNWillConnectNotification);
    passRetryDelay();
    EXPECT_EQ(count(client::kVPNWillConnectNotification), willConnect);
    EXPECT_EQ(helper.count(kOpenRequest), 1);
    EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
    // The technical text stays in the log.
    EXPECT_NE(log().find(failure.helperLog), std::string::npos);
    dialer_.reset();
  }
}

TEST_F(DialerStateTest, TransientProblemIsShownWhileTheRetryingGoesOn) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 3");
  // The helper reports it in one poll after another.
  helper.send(failureCommand(ipc::HelperFailure::ServerUnreachable, 1));
  ASSERT_TRUE(
      pollUntil(helper, [&] { return view_->message == client::kServerUnreachableMessage; }));
  EXPECT_EQ(dialer_->status(), DialerStatus::Connecting);
  EXPECT_TRUE(dialer_->lastErrorMessage().empty());
  // Shown once, not once per line.
  EXPECT_EQ(std::count(view_->userNotifications.begin(), view_->userNotifications.end(),
                       client::kServerUnreachableMessage),
            1);
  // The attempt fails for now: it is tried again, and the connection that
  // then comes up clears the message (as a cancel would).
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 2, 5000));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  EXPECT_EQ(view_->message, "");
  EXPECT_TRUE(dialer_->lastErrorMessage().empty());
}

TEST_F(DialerStateTest, ABurstOfProblemsIsOneUserNotification) {
  make([](std::weak_ptr<client::HelperRequestDelegate>) {
    return std::shared_ptr<client::HelperRequest>(std::make_shared<CountingRequest>());
  });
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Connecting));
  using ipc::HelperFailure;
  const auto failure = [](HelperFailure code) { return client::ConnectionFailure::helper(code); };
  const std::vector<std::string> problems = {client::kServerUnreachableMessage,
                                             client::kServerSilentMessage,
                                             client::kServerNotFoundMessage};
  const auto noticesOfProblems = [&] {
    return std::count_if(view_->userNotifications.begin(), view_->userNotifications.end(),
                         [&](const std::string& n) {
                           return std::find(problems.begin(), problems.end(), n) != problems.end();
                         });
  };
  // As after a resume: several problems within a second.
  for (HelperFailure code : {HelperFailure::ServerUnreachable, HelperFailure::ServerSilent,
                             HelperFailure::ServerNotFound})
    dialer_->helperRequestDidReportProblem(failure(code));
  dialer_->helperRequestDidReportProblem(failure(HelperFailure::ServerUnreachable));
  EXPECT_EQ(view_->message, client::kServerUnreachableMessage) << "the line shows the latest";
  EXPECT_EQ(noticesOfProblems(), 1);
  // A problem well after the burst is told again.
  advance(std::chrono::seconds(11));
  dialer_->helperRequestDidReportProblem(failure(HelperFailure::ServerSilent));
  EXPECT_EQ(noticesOfProblems(), 2);
}

TEST_F(DialerStateTest, RefusalWithItsReasonEndsWithThatReason) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  ASSERT_TRUE(helper.send(platform::format(
      "refusecode %d OpenVPN request refused: This server needs an obfuscation (scramble).",
      static_cast<int>(ipc::HelperFailure::ScrambleUnsupported))));
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected));
  EXPECT_EQ(dialer_->lastErrorMessage(), client::kScrambleUnsupportedMessage);
  EXPECT_TRUE(view_->notified(client::kScrambleUnsupportedMessage));
  passRetryDelay();
  EXPECT_EQ(count(client::kVPNWillConnectNotification), 1);
  EXPECT_EQ(helper.count(kOpenRequest), 1);
}

TEST_F(DialerStateTest, StatusChangesArePosted) {
  auto request = std::make_shared<CountingRequest>();
  make([request](std::weak_ptr<client::HelperRequestDelegate>) { return request; });
  std::vector<DialerStatus> seen;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      client::kDialerStatusDidChangeNotification, nullptr, nullptr,
      [&](const platform::Notification& n) {
        seen.push_back(n.objectAs<client::DialerState>()->status());
      });
  dialer_->clickControlButton();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return request->starts == 1; }));
  platform::NotificationCenter::defaultCenter().post(client::kVPNConnectNotification);
  platform::NotificationCenter::defaultCenter().post("VRAccountManager.switchDidStopNotification");
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  EXPECT_EQ(seen, (std::vector<DialerStatus>{DialerStatus::Connecting, DialerStatus::Connected,
                                             DialerStatus::Reconnecting}));
  EXPECT_EQ(request->starts, 2);  // the switch counts as a drop: reconnect at once
}

// The controls table, row by row, as the header states it.
TEST(DialerControlsTest, EveryRowOfTheTable) {
  using client::DialerControls;
  using client::DialerState;
  struct Row {
    DialerStatus status;
    bool switching;
    const char* title;
    bool control, location, settings, accounts, shield;
  };
  const Row rows[] = {
      {DialerStatus::Disconnected, false, "Connect", true, true, true, true, false},
      {DialerStatus::Disconnected, true, "Connect", false, false, false, false, false},
      {DialerStatus::Connecting, false, "Cancel", true, false, false, true, false},
      {DialerStatus::Connected, false, "Disconnect", true, false, false, true, true},
      {DialerStatus::Reconnecting, false, "Cancel", true, false, false, true, false},
      {DialerStatus::Disconnecting, false, "Connect", false, false, false, true, false},
      // A switch never takes away the way to stop a running connection.
      {DialerStatus::Connected, true, "Disconnect", true, false, false, false, true},
      {DialerStatus::Reconnecting, true, "Cancel", true, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.status) * 10 + r.switching);
    const DialerControls c = DialerState::controlsFor(r.status, r.switching);
    EXPECT_EQ(c.controlTitle, r.title);
    EXPECT_EQ(c.controlEnabled, r.control);
    EXPECT_EQ(c.changeLocationEnabled, r.location);
    EXPECT_EQ(c.settingsEnabled, r.settings);
    EXPECT_EQ(c.accountMenuEnabled, r.accounts);
    EXPECT_EQ(c.shieldConnected, r.shield);
  }
  // Before any login there is no dialer: everything is free.
  EXPECT_EQ(DialerState::currentControls(),
            DialerState::controlsFor(DialerStatus::Disconnected, false));
}

// After every way an attempt can end, the view holds the row of the status
// the dialer is in: nothing keeps the lock of an attempt that is over.
TEST_F(DialerStateTest, EveryEndingOfAnAttemptLeavesTheControlsOfItsState) {
  const auto free = client::DialerState::controlsFor(DialerStatus::Disconnected, false);
  auto expectRow = [&](DialerStatus s) {
    EXPECT_EQ(dialer_->status(), s);
    EXPECT_EQ(view_->controls, client::DialerState::controlsFor(s, false));
    EXPECT_EQ(client::DialerState::currentControls(), view_->controls);
  };
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  EXPECT_EQ(client::DialerState::current(), dialer_);

  // A permanent failure.
  dialer_->clickControlButton();
  expectRow(DialerStatus::Connecting);
  ASSERT_TRUE(nextPoll(helper));
  helper.send(failureCommand(ipc::HelperFailure::AuthenticationFailed, 1));
  helper.send("state 2");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Disconnected));
  expectRow(DialerStatus::Disconnected);
  EXPECT_TRUE(view_->controls.settingsEnabled);
  // The failure also asked the helper to tear the attempt down, on that
  // attempt's connection: the helper may read it after what the test tells
  // it next (its "4" would then answer the next attempt's polls), so it is
  // awaited first.
  ASSERT_TRUE(helper.waitFor("request DisconnectConnection"));

  // Connected, then cancelled by the user.
  helper.send("state 3");
  dialer_->clickControlButton();
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 2));
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  expectRow(DialerStatus::Connected);
  dialer_->clickControlButton();
  expectRow(DialerStatus::Disconnecting);
  ASSERT_TRUE(helper.waitFor("request DisconnectConnection", 2));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Disconnected));
  expectRow(DialerStatus::Disconnected);

  // A transient failure that the user gives up on while it retries.
  dialer_->clickControlButton();
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 3));
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  expectRow(DialerStatus::Reconnecting);
  dialer_->clickControlButton();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected));
  expectRow(DialerStatus::Disconnected);

  // The helper goes away in the middle of an attempt.
  helper.send("state 3");
  dialer_->clickControlButton();
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 4));
  ASSERT_TRUE(nextPoll(helper));
  helper.send("exit", 0);  // it ends without a word: nothing to wait for
  ASSERT_TRUE(pollUntil(helper, [&] { return dialer_->status() != DialerStatus::Connecting; }) ||
              dialer_->status() != DialerStatus::Connecting);
  passRetryDelay();
  ASSERT_TRUE(waitStatus(DialerStatus::Disconnected));
  expectRow(DialerStatus::Disconnected);
  EXPECT_EQ(view_->controls, free);
}

TEST_F(DialerStateTest, ServerSwitchLocksTheSettingsAndTheConnect) {
  auto request = std::make_shared<CountingRequest>();
  make([request](std::weak_ptr<client::HelperRequestDelegate>) { return request; });
  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(client::kSwitchWillStartNotification);
  EXPECT_TRUE(dialer_->isSwitching());
  EXPECT_EQ(view_->controls, client::DialerState::controlsFor(DialerStatus::Disconnected, true));
  // Nothing starts while the account's settings are being replaced.
  dialer_->clickControlButton();
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
  center.post(client::kSwitchDidStopNotification);
  EXPECT_EQ(view_->controls, client::DialerState::controlsFor(DialerStatus::Disconnected, false));
  dialer_->clickControlButton();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return request->starts == 1; }));
}

TEST_F(DialerStateTest, HelperReconnectIsShownAndItsReturnOrGivingUpFollowed) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  EXPECT_TRUE(view_->controls.shieldConnected);

  // The server goes away: the helper says why, then reports 3.
  helper.send(failureCommand(ipc::HelperFailure::ConnectionLost, 1, "ping-restart"));
  helper.send("state 3");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return view_->message.find("ping-restart") != std::string::npos; }));
  EXPECT_EQ(view_->message,
            "The connection to the VPN server was lost (ping-restart). Reconnecting.");
  EXPECT_EQ(view_->statusTexts.back(), "Reconnecting");
  EXPECT_FALSE(view_->controls.shieldConnected);
  EXPECT_EQ(view_->ip, "") << "the tunnel's address is not the visible one any more";
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(
      varnel::testing::waitUntilOnMainRunLoop([&] { return view_->timeText == "Not Connected"; }));
  // The helper restores it by itself: the client starts nothing.
  EXPECT_EQ(helper.count(kOpenRequest), 1);

  // It comes back.
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  EXPECT_EQ(view_->message, "");
  EXPECT_TRUE(view_->controls.shieldConnected);

  // It goes away again, now without a reason, and the helper gives up.
  helper.send("state 3");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  EXPECT_EQ(view_->message, client::kConnectionLostDefaultMessage);
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Disconnected));
  EXPECT_EQ(dialer_->lastErrorMessage(), client::kConnectionGivenUpMessage);
  EXPECT_EQ(view_->message, client::kConnectionGivenUpMessage);
  EXPECT_TRUE(view_->notified(client::kConnectionGivenUpMessage));
  passRetryDelay();
  EXPECT_EQ(helper.count(kOpenRequest), 1);
  EXPECT_EQ(dialer_->status(), DialerStatus::Disconnected);
  EXPECT_EQ(view_->controls, client::DialerState::controlsFor(DialerStatus::Disconnected, false));
}

// A helper that ends while the connection is up is replaced by a fresh one
// on the client's next message (socket activation), which has handled no
// connection and answers 0. The window leaves Connected at the first poll
// after the end and reconnects at once. A fresh helper that tells of its
// predecessor's end (2 with HelperStopped, replayed here by the same
// program) is a dropped connection too, also while the helper was
// restoring the connection: nobody gave up on it.
TEST_F(DialerStateTest, AHelperThatEndsWhileConnectedIsADroppedConnection) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return view_->ip == "127.0.0.9"; }));

  helper.stop();
  control_test::FakeHelper fresh;
  ASSERT_TRUE(fresh.waitReady());
  ASSERT_TRUE(fresh.send("codes"));
  helper_ = &fresh;
  // One poll interval: the poll finds the old helper gone, or reaches the
  // fresh one and reads its 0.
  advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(waitStatus(DialerStatus::Reconnecting));
  EXPECT_EQ(view_->message, client::kHelperLostMessage);
  EXPECT_FALSE(view_->controls.shieldConnected);
  EXPECT_EQ(view_->ip, "") << "the tunnel's address is not the visible one any more";
  ASSERT_TRUE(fresh.waitFor(kOpenRequest, 1, 5000)) << "reconnected at once";
  fresh.send("state 5");
  ASSERT_TRUE(pollUntilStatus(fresh, DialerStatus::Connected));
  EXPECT_EQ(view_->message, "");

  // The helper restores a lost server by itself (5 -> 3), and ends meanwhile.
  fresh.send("state 3");
  ASSERT_TRUE(pollUntilStatus(fresh, DialerStatus::Reconnecting));
  fresh.send(
      platform::format("failure %d 1 ", static_cast<int>(ipc::HelperFailure::HelperStopped)));
  fresh.send("state 2");
  ASSERT_TRUE(pollUntil(fresh, [&] { return fresh.count(kOpenRequest) == 2; }));
  const std::string words =
      client::failureMessage(client::ConnectionFailure::helper(ipc::HelperFailure::HelperStopped));
  EXPECT_EQ(view_->message, words);
  EXPECT_EQ(dialer_->status(), DialerStatus::Reconnecting);
  EXPECT_TRUE(dialer_->lastErrorMessage().empty()) << dialer_->lastErrorMessage();
  fresh.send("state 5");
  ASSERT_TRUE(pollUntilStatus(fresh, DialerStatus::Connected));
}

TEST_F(DialerStateTest, RouteErrorIsAWarningBesideConnected) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  // The helper's notice of OpenVPN's state line, and its state, in one poll.
  helper.send(failureCommand(ipc::HelperFailure::RouteError, 1));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return view_->warning == client::kRouteErrorMessage; }));
  EXPECT_EQ(dialer_->warningMessage(), client::kRouteErrorMessage);
  EXPECT_EQ(view_->statusTexts.back(), "Connected");
  EXPECT_EQ(view_->message, "") << "not a failure";
  // Gone with the connection it was about.
  dialer_->clickControlButton();
  EXPECT_EQ(view_->warning, "");
  ASSERT_TRUE(helper.waitFor("request DisconnectConnection"));
  helper.send("state 1");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Disconnected));
  // A clean connection shows none.
  dialer_->clickControlButton();
  ASSERT_TRUE(helper.waitFor(kOpenRequest, 2));
  ASSERT_TRUE(nextPoll(helper));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  settle();
  EXPECT_EQ(view_->warning, "");
}

// OpenVPN's "CONNECTED,ERROR" (set up with errors) is a warning beside
// Connected as well, with its own words; it goes with the connection.
TEST_F(DialerStateTest, SetupErrorIsAWarningBesideConnected) {
  control_test::FakeHelper helper;
  ASSERT_TRUE(helper.waitReady());
  make();
  dialer_->clickControlButton();
  ASSERT_TRUE(nextPoll(helper));
  helper.send(failureCommand(ipc::HelperFailure::SetupError, 1));
  helper.send("state 5");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Connected));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return view_->warning == client::kSetupErrorMessage; }));
  EXPECT_EQ(dialer_->warningMessage(), client::kSetupErrorMessage);
  EXPECT_EQ(view_->statusTexts.back(), "Connected");
  EXPECT_EQ(view_->message, "") << "not a failure";
  EXPECT_TRUE(view_->controls.shieldConnected);
  // The connection goes away: the warning with it.
  helper.send("state 3");
  ASSERT_TRUE(pollUntilStatus(helper, DialerStatus::Reconnecting));
  EXPECT_EQ(view_->warning, "");
  EXPECT_FALSE(view_->controls.shieldConnected);
}

TEST_F(DialerStateTest, FailureTextGoesWhenTheAccountOrTypeChanges) {
  auto request = std::make_shared<CountingRequest>();
  make([request](std::weak_ptr<client::HelperRequestDelegate>) { return request; });
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const char* change : {client::kConnectionTypeDidChangeNotification,
                             client::kCurrentAccountDidChangeNotification}) {
    SCOPED_TRACE(change);
    dialer_->clickControlButton();
    ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
        [&] { return dialer_->status() == DialerStatus::Connecting && request->starts > 0; }));
    dialer_->helperRequestDidFail(
        client::ConnectionFailure::client(client::ClientFailure::TypeNotSupported, "IKEv2"));
    ASSERT_NE(view_->message.find("The IKEv2 connection type is not supported."),
              std::string::npos);
    center.post(change);
    EXPECT_EQ(view_->message, "");
    EXPECT_EQ(dialer_->lastErrorMessage(), "");
  }
  // While an attempt goes on, its problem stays: it is about that attempt.
  const int starts = request->starts;
  dialer_->clickControlButton();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return request->starts > starts; }));
  dialer_->helperRequestDidReportProblem(
      client::ConnectionFailure::helper(ipc::HelperFailure::ServerUnreachable));
  center.post(client::kCurrentAccountDidChangeNotification);
  EXPECT_EQ(view_->message, client::kServerUnreachableMessage);
}

TEST_F(DialerStateTest, RunningConnectionKeepsTheAccountItWasStartedWith) {
  auto request = std::make_shared<CountingRequest>();
  make([request](std::weak_ptr<client::HelperRequestDelegate>) { return request; });
  auto first = services_->account;
  dialer_->clickControlButton();
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return request->starts == 1; }));
  platform::NotificationCenter::defaultCenter().post(client::kVPNConnectNotification);
  services_->account = client::OpenAccount::instanceFromDictionary(
      Value::dictionary({{"id", 8}, {"remote", "127.0.0.2"}}));
  services_->type = 4;
  EXPECT_EQ(dialer_->runningAccount(), first);
  EXPECT_EQ(dialer_->runningConnectionType(), 3);
  dialer_->clickControlButton();
  EXPECT_EQ(dialer_->runningAccount(), first) << "until it has ended";
  platform::NotificationCenter::defaultCenter().post(client::kVPNDisconnectNotification);
  EXPECT_EQ(dialer_->runningAccount(), nullptr);
  EXPECT_EQ(dialer_->runningConnectionType(), -1);
}

// The dialer decides by a failure's code and kind, never by its words: with
// every text of both tables reworded, it does exactly what it did, and
// shows the new words.
TEST_F(DialerStateTest, RewordedFailureTextsChangeNoDecision) {
  std::vector<std::string> before, after;
  const std::vector<Decision> plain = failureRoad(&before);
  // The road as the dialer walks it: a notice while connecting, a warning
  // kept until Connected, the helper's own restoring, two dropped
  // connections reconnected at once, the helper giving up, a permanent
  // failure, a retry after 2 s, another user's connection, a removed helper.
  const std::vector<Decision> expected = {
      {DialerStatus::Connecting, 1, false, false, false},
      {DialerStatus::Connecting, 1, true, false, false},
      {DialerStatus::Connecting, 1, true, false, false},
      {DialerStatus::Connected, 1, false, true, false},
      {DialerStatus::Connected, 1, false, true, false},
      {DialerStatus::Reconnecting, 1, true, false, false},
      {DialerStatus::Connected, 1, false, false, false},
      {DialerStatus::Reconnecting, 2, true, false, false},
      {DialerStatus::Connected, 2, false, false, false},
      {DialerStatus::Reconnecting, 3, true, false, false},
      {DialerStatus::Connected, 3, false, false, false},
      {DialerStatus::Reconnecting, 3, true, false, false},
      {DialerStatus::Disconnected, 3, true, false, true},
      {DialerStatus::Connecting, 4, false, false, false},
      {DialerStatus::Connected, 4, false, true, false},
      {DialerStatus::Disconnected, 4, true, false, true},
      {DialerStatus::Connecting, 5, false, false, false},
      {DialerStatus::Reconnecting, 5, false, false, false},
      {DialerStatus::Reconnecting, 6, false, false, false},
      {DialerStatus::Disconnected, 6, true, false, true},
      {DialerStatus::Connecting, 7, false, false, false},
      {DialerStatus::Disconnected, 7, true, false, true},
  };
  ASSERT_EQ(plain.size(), expected.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    EXPECT_TRUE(plain[i] == expected[i])
        << "step " << i << ": status " << static_cast<int>(plain[i].status) << ", starts "
        << plain[i].starts << ", message " << plain[i].message << ", warning " << plain[i].warning
        << ", failed " << plain[i].failed;
  }

  std::vector<std::string> storage;
  storage.reserve(std::size(ipc::kHelperFailures) + std::size(client::kClientFailures));
  auto reworded = [&](const char* text, int n) -> const char* {
    if (!text) return nullptr;
    const bool detail = std::string(text).find("%@") != std::string::npos;
    storage.push_back("Anders gesagt " + std::to_string(n) + (detail ? ": %@." : "."));
    return storage.back().c_str();
  };
  std::vector<ipc::HelperFailureEntry> helperRows(std::begin(ipc::kHelperFailures),
                                                  std::end(ipc::kHelperFailures));
  for (auto& row : helperRows) row.text = reworded(row.text, static_cast<int>(row.code));
  std::vector<client::ClientFailureEntry> clientRows(std::begin(client::kClientFailures),
                                                     std::end(client::kClientFailures));
  for (auto& row : clientRows) row.text = reworded(row.text, 100 + static_cast<int>(row.code));
  {
    client::ScopedFailureTexts scratch({helperRows, clientRows});
    dialer_.reset();
    view_ = std::make_shared<RecordingView>();
    const std::vector<Decision> changed = failureRoad(&after);
    ASSERT_EQ(changed.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i)
      EXPECT_TRUE(changed[i] == plain[i]) << "step " << i;
  }
  ASSERT_FALSE(after.empty());
  for (const std::string& text : after) EXPECT_EQ(text.rfind("Anders gesagt ", 0), 0u) << text;
  EXPECT_NE(before, after);
}

TEST(DialerConnectTimeTest, TextOfTheConnectedTime) {
  using client::DialerState;
  EXPECT_EQ(DialerState::connectTimeString(0), "0:00");
  EXPECT_EQ(DialerState::connectTimeString(59), "0:59");
  EXPECT_EQ(DialerState::connectTimeString(3661), "1:01:01");
  EXPECT_EQ(DialerState::connectTimeString(86399), "23:59:59");
  EXPECT_EQ(DialerState::connectTimeString(86400 + 3600 + 61), "1 Days 1:01:01");
  EXPECT_EQ(DialerState::connectTimeString(86400 + 125), "1 Days 2:05");
  EXPECT_EQ(DialerState::connectTimeString(2 * 86400 + 7), "2 Days 0:07");
  auto german = [](const std::string&) { return std::string("Tage"); };
  EXPECT_EQ(DialerState::connectTimeString(86400, german), "1 Tage 0:00");
}

}  // namespace
