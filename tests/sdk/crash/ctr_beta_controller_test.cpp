/*
 * Tests the beta-update controller against a local HTTP test server. FakeKit stands in for the
 * delegate: it hands out settings, an API key and a beta token, and keeps the update the
 * controller activates. Console records SDK log lines and Gate holds a server reply back. start()
 * observes the settings notification only when a token exists. Each notification makes the
 * controller send a GET to the check path, turn the JSON answer into a CTRBetaUpdate, activate it
 * on the main queue, and then suspend further checks with a one-shot timer. Tests wait by syncing
 * the controller's queue or by running the main run loop until a condition holds.
 */
#include "sdk/crash/ctr_beta_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/process/bundle.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/notification_center.h"
#include "sdk/crash/ctr_beta_update.h"
#include "sdk/crash/ctr_settings.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_network_operation.h"
#include "sdk/platform/bcn_request_guard.h"
#include "sdk/platform/bcn_settings_onboarding_manager.h"
#include "sdk/platform/beacon.h"
#include "support/http_test_server.h"
#include "support/temp_root.h"

namespace sdk {
namespace {

using platform::Value;
using test_support::HTTPRecordedRequest;
using test_support::HTTPReply;
using test_support::HTTPTestServer;
using namespace std::chrono_literals;

// The identifier segment is the bundle identifier with '/' turned into '_', as in useInfo's
// "com.example/app".
constexpr const char* kCheckPath = "/spi/v2/platforms/mac/apps/com.example_app/beta_update_check";

// tokenRequests lets tests see how often the controller asks for the token. Setting token to
// nullopt simulates a user without beta access.
class FakeKit : public CTRBetaControllerDelegate {
 public:
  CTRSettings::Ptr settingsForBetaController(CTRBetaController&) override { return settings; }
  std::optional<std::string> APIKeyForBetaController(CTRBetaController&) override {
    return "the-api-key";
  }
  std::optional<std::string> betaTokenForBetaController(CTRBetaController&) override {
    ++tokenRequests;
    return token;
  }
  void betaControllerDidActivateUpdate(CTRBetaController&,
                                       const CTRBetaUpdate::Ptr& update) override {
    activated = update;
  }

  // The 60 s suspend duration is what the suspension timer's interval is later checked against.
  CTRSettings::Ptr settings = CTRSettings::initWithDictionary(
      Value::dictionary({{"beta", Value::dictionary({{"update_suspend_duration", 60}})}}));
  std::optional<std::string> token = "the-beta-token";
  int tokenRequests = 0;
  CTRBetaUpdate::Ptr activated;  // main queue only
};

// Console lines, with a wait for one of them. The lines live in a shared
// state, so that a line written by another thread while the hook is being
// removed still finds them.
class Console {
 public:
  Console() : state_(std::make_shared<State>()) {
    previous_ = BCNConsoleSetHook([state = state_](const std::string& line) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(line);
      // Wakes any waitFor caller, which then rescans all lines recorded so far.
      state->cv.notify_all();
    });
  }
  ~Console() { BCNConsoleSetHook(previous_); }
  bool waitFor(const std::string& text) {
    std::unique_lock lock(state_->mutex);
    // Returns false if no line contains text within 10 s. The predicate is rechecked after every
    // notify and after spurious wakeups.
    return state_->cv.wait_for(lock, 10s, [&] { return countLocked(text) > 0; });
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(state_->mutex);
    return countLocked(text);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  // The caller must hold the mutex. This counts lines, not occurrences, so a line that contains
  // text twice counts once.
  std::size_t countLocked(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : state_->lines)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::shared_ptr<State> state_;
  BCNConsoleHook previous_;
};

// Releases a held server reply once, at the latest when it goes out of
// scope (so that a failing test never leaves the server waiting).
class Gate {
 public:
  // A shared future can be copied into the server's handler and waited on from the server thread.
  Gate() : opened_(promise_.get_future().share()) {}
  ~Gate() { open(); }
  void open() {
    // open_ guards set_value, since a second set_value on a promise throws std::future_error. This
    // allows an explicit open() followed by the destructor's.
    if (!open_) {
      open_ = true;
      promise_.set_value();
    }
  }
  std::shared_future<void> future() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  bool open_ = false;
};

class CTRBetaControllerTest : public ::testing::Test {
 protected:
  // The server must start before useInfo, because the information dictionary embeds
  // server_->baseURL(). The shared SDK is then reset onto that same bundle.
  void SetUp() override {
    // The local server speaks plain HTTP; the headers it checks are sent anyway.
    BCNRequestGuard::setAllowsCredentialsOverPlainHTTPForTesting(true);
    server_ = HTTPTestServer::start();
    useInfo(Value());
    Beacon::resetSharedSDKForTesting({bundle_});
    BCNConsoleSetDebug(true);
    kit_ = std::make_shared<FakeKit>();
    // The kit's settings read the local configuration of the same program.
    kit_->settings = CTRSettings::initWithDictionary(kit_->settings->settingsDictionary(), bundle_);
  }
  void TearDown() override {
    BCNRequestGuard::setAllowsCredentialsOverPlainHTTPForTesting(false);
    // Any queued controller work finishes before the controller is released and the server is
    // stopped beneath it.
    if (controller_) controller_->queue()->sync([] {});
    controller_.reset();
    server_->stop();
    BCNConsoleSetDebug(false);
    Beacon::resetSharedSDKForTesting();
  }

  // A signed-for-distribution application whose beta endpoint is the test
  // server; `extra` entries are added to the information dictionary. The
  // controllers made after this check for it.
  void useInfo(Value extra) {
    Value info = Value::mutableDictionary({
        {"CFBundleIdentifier", "com.example/app"},
        {"CFBundleVersion", "42"},
        {"CFBundleShortVersionString", "1.2"},
        {"CFBundleName", "Example"},
        {"CrashtrailSignedForDistribution", true},
        {"Crashtrail", Value::dictionary({{"BetaEndpoint", server_->baseURL()}})},
    });
    // Entries in extra replace base entries with the same key; for example, a false
    // CrashtrailSignedForDistribution replaces the default true.
    if (extra.isDictionary()) info.addEntriesFrom(extra);
    bundle_ = std::make_shared<platform::Bundle>(root_.file("bin/app"), root_.file("resources"),
                                                 info.copy());
  }

  CTRBetaController::Ptr makeController() {
    // The controller is also kept in controller_ so that TearDown can drain its queue.
    controller_ = CTRBetaController::initWithDelegate(kit_, bundle_);
    return controller_;
  }

  // Runs the main run loop until `done` (or a 10 s safety net).
  static bool runMainUntil(const std::function<bool()>& done) {
    return platform::runloop::RunLoop::main().runUntil(done, 10s);
  }

  varnel::testing::TempRoot root_;
  std::unique_ptr<HTTPTestServer> server_;
  platform::BundlePtr bundle_;
  std::shared_ptr<FakeKit> kit_;
  CTRBetaController::Ptr controller_;
};

TEST_F(CTRBetaControllerTest, BetaSupportNeedsDistributionSigningAndNoExtension) {
  EXPECT_TRUE(CTRBetaController::isBetaSupported(bundle_));
  useInfo(Value::dictionary({{"CrashtrailSignedForDistribution", false}}));
  EXPECT_FALSE(CTRBetaController::isBetaSupported(bundle_));
  // Still signed for distribution, but an extension point identifier alone is enough to deny beta
  // support.
  useInfo(Value::dictionary(
      {{"NSExtension", Value::dictionary({{"NSExtensionPointIdentifier", "com.example.share"}})}}));
  EXPECT_FALSE(CTRBetaController::isBetaSupported(bundle_));
}

TEST_F(CTRBetaControllerTest, WithoutBetaTokenNothingIsObservedAndNothingRequested) {
  kit_->token.reset();
  const auto controller = makeController();
  // Without a token start() fails, and it fails again on a repeat call without asking the kit a
  // second time.
  EXPECT_FALSE(controller->start());
  EXPECT_FALSE(controller->start());
  EXPECT_EQ(kit_->tokenRequests, 1);  // fetched once, then kept
  platform::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
  // Syncing twice also waits for a block that the first drained block may have queued on the same
  // queue.
  controller->queue()->sync([] {});
  controller->queue()->sync([] {});
  EXPECT_FALSE(controller->isRetrying());
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(CTRBetaControllerTest, SettingsNotificationChecksAndKeepsTheUpdate) {
  server_->setReply(
      kCheckPath,
      HTTPReply::json(R"({"url":"https://beta.example.com/b/7","version_string":"7.0"})"));
  Console console;
  const auto controller = makeController();
  ASSERT_TRUE(controller->start());
  ASSERT_TRUE(controller->start());  // observes once only
  platform::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
  // Activation happens on the main queue, so the main run loop has to run before kit_->activated
  // is set.
  ASSERT_TRUE(runMainUntil([&] { return kit_->activated != nullptr; }));

  const auto update = controller->activeUpdate();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update, kit_->activated);
  EXPECT_EQ(update->url().absoluteString(), "https://beta.example.com/b/7");
  EXPECT_EQ(update->version(), std::optional<std::string>("7.0"));

  ASSERT_EQ(server_->requestCount(), 1u);
  const HTTPRecordedRequest request = server_->requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, kCheckPath);
  const std::string instance = Beacon::sharedSDK()->instanceIdentifier();
  // The whole query string is compared, so both its keys and their order are fixed. The versions
  // come from the bundle (42, 1.2) and the instance from the shared SDK.
  EXPECT_EQ(request.query,
            "build_version=42&display_version=1.2&instance=" + instance + "&source=3");
  EXPECT_EQ(request.header("User-Agent"), "Crashtrail Mac SDK/3.8.4");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Accept-Charset"), "utf-8");
  EXPECT_TRUE(request.header("Accept-Language").has_value());
  EXPECT_EQ(request.header("X-Crashtrail-Developer-Token"), kBCNDeveloperToken);
  EXPECT_EQ(request.header("X-Crashtrail-API-Client-Id"), "com.beacon.crashtrail.mac");
  EXPECT_EQ(request.header("X-Crashtrail-API-Client-Display-Version"), "3.8.4");
  // The client version headers carry the SDK's "3.8.4"/"121", not the application's "1.2"/"42".
  EXPECT_EQ(request.header("X-Crashtrail-API-Client-Build-Version"), "121");
  EXPECT_EQ(request.header("X-Crashtrail-API-Key"), "the-api-key");
  EXPECT_EQ(request.header("X-Crashtrail-Beta-Token"), "the-beta-token");

  // Each log line appears exactly once, which shows the check ran a single time.
  EXPECT_TRUE(console.count("[Crashtrail:Beta] Loading beta update") == 1);
  EXPECT_TRUE(console.count("[Crashtrail:Beta] Beta Update-Check url string: '" +
                            server_->url(kCheckPath)) == 1);
  EXPECT_TRUE(console.count("[Crashtrail:Beta] Beta update loaded") == 1);

  // Suspended for the server's duration: another notification asks nothing.
  ASSERT_TRUE(runMainUntil([&] { return controller->checksSuspended(); }));
  // The suspension timer fires once, after the 60 s given in the kit's settings.
  const auto timer = controller->checkSuspensionTimer();
  ASSERT_NE(timer, nullptr);
  EXPECT_DOUBLE_EQ(timer->interval(), 60.0);
  EXPECT_FALSE(timer->repeats());
  EXPECT_FALSE(controller->isRetrying());
  EXPECT_FALSE(controller->shouldGetUpdates());
  // A notification during suspension sends nothing: the request count stays at 1.
  platform::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
  controller->queue()->sync([] {});
  controller->queue()->sync([] {});
  EXPECT_EQ(server_->requestCount(), 1u);

  // When the timer fires, checks are allowed again and the timer is gone.
  timer->fire();
  EXPECT_FALSE(controller->checksSuspended());
  EXPECT_EQ(controller->checkSuspensionTimer(), nullptr);
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(controller->shouldGetUpdates());
}

TEST_F(CTRBetaControllerTest, TwoNotificationsInQuickSuccessionMakeOneRequest) {
  Gate release;
  std::shared_future<void> released = release.future();
  std::promise<void> arrived;
  std::atomic<int> handled{0};
  // The handler blocks on the gate, so the first request stays in flight while the second
  // notification and the explicit check arrive.
  server_->setHandler(kCheckPath, [released, &arrived, &handled](const HTTPRecordedRequest&) {
    // Only the first call sets arrived, because a second set_value would throw.
    if (handled++ == 0) arrived.set_value();
    released.wait();
    return HTTPReply::json(R"({"url":"https://beta.example.com/b/8"})");
  });
  const auto controller = makeController();
  ASSERT_TRUE(controller->start());
  platform::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
  platform::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  controller->queue()->sync([] {});
  controller->queue()->sync([] {});
  // An outstanding request counts as retrying, and it is what makes later checks do nothing.
  EXPECT_TRUE(controller->isRetrying());
  controller->checkForUpdate();  // still under way: nothing new
  controller->queue()->sync([] {});
  controller->queue()->sync([] {});
  release.open();
  ASSERT_TRUE(runMainUntil([&] { return kit_->activated != nullptr; }));
  // Two notifications plus one explicit check produced a single request.
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(CTRBetaControllerTest, AnswerWithInvalidURLGivesErrorAndNoActiveUpdate) {
  // "not a url" cannot become a URL. The result is a null update plus an error in NSURLErrorDomain
  // with code -1017 and no user info.
  server_->setReply(kCheckPath, HTTPReply::json(R"({"url":"not a url","version_string":"9"})"));
  Console console;
  const auto controller = makeController();
  std::promise<std::pair<CTRBetaUpdate::Ptr, platform::Error>> result;
  controller->maybeGetUpdate([&result](const CTRBetaUpdate::Ptr& update, const platform::Error& e) {
    result.set_value({update, e});
  });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [update, error] = future.get();
  EXPECT_EQ(update, nullptr);
  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  EXPECT_EQ(error.code(), -1017);
  EXPECT_TRUE(error.userInfo().isNone() || error.userInfo().count() == 0);
  EXPECT_EQ(console.count("[Crashtrail:Beta] Unable to deserialize beta update data: "), 1u);

  // Passing the null update on logs the invalid-URL line and still schedules the suspension on the
  // main queue, but activates nothing.
  controller->didGetUpdate(update);
  EXPECT_EQ(console.count("[Crashtrail:Beta] Beta update url is invalid"), 1u);
  // Drain the main queue (the suspension block) and see nothing became active.
  ASSERT_TRUE(runMainUntil([&] { return controller->checksSuspended(); }));
  EXPECT_EQ(controller->activeUpdate(), nullptr);
  EXPECT_EQ(kit_->activated, nullptr);
}

TEST_F(CTRBetaControllerTest, UnreadableAnswerReportsTheParserError) {
  const auto controller = makeController();
  Console console;
  platform::Error error;
  const std::string text = "{\"url\": ";
  // Truncated JSON fails in the parser: the error is set, with a code other than -1017, and
  // "Unable to read" is logged.
  EXPECT_EQ(controller->updateWithData(platform::Bytes(text.begin(), text.end()), &error), nullptr);
  EXPECT_TRUE(static_cast<bool>(error));
  EXPECT_NE(error.code(), -1017);
  EXPECT_EQ(console.count("[Crashtrail:Beta] Unable to read beta update data: "), 1u);
  // A top-level array parses but is not a dictionary, so the URL error code -1017 comes back
  // instead.
  const std::string array = "[1,2]";
  EXPECT_EQ(controller->updateWithData(platform::Bytes(array.begin(), array.end()), &error),
            nullptr);
  EXPECT_EQ(error.code(), -1017);
}

TEST_F(CTRBetaControllerTest, FailedRequestCallsNoCompletionAndDoesNotBlockLaterChecks) {
  // With a 404 the completion is never called. The failure is logged, and the controller ends
  // neither retrying nor suspended, so the later check below goes out and the count reaches 2.
  server_->setReply(kCheckPath, HTTPReply::text(404, "gone"));
  Console console;
  const auto controller = makeController();
  bool called = false;
  controller->maybeGetUpdate(
      [&called](const CTRBetaUpdate::Ptr&, const platform::Error&) { called = true; });
  ASSERT_TRUE(console.waitFor("[Crashtrail:Beta] Failed to load update '"));
  controller->queue()->sync([] {});
  EXPECT_FALSE(controller->isRetrying());
  EXPECT_FALSE(controller->checksSuspended());

  server_->setReply(kCheckPath, HTTPReply::json(R"({"url":"https://beta.example.com/b/9"})"));
  controller->checkForUpdate();
  ASSERT_TRUE(runMainUntil([&] { return kit_->activated != nullptr; }));
  EXPECT_EQ(server_->requestCount(), 2u);
  EXPECT_FALSE(called);
}

TEST_F(CTRBetaControllerTest, NoChecksWhenBetaIsNotSupported) {
  useInfo(Value::dictionary({{"CrashtrailSignedForDistribution", false}}));
  const auto controller = makeController();
  // start() still succeeds and observes, but a notification sends no request because the bundle
  // does not support beta.
  ASSERT_TRUE(controller->start());
  platform::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
  controller->queue()->sync([] {});
  controller->queue()->sync([] {});
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(CTRBetaControllerTest, WithoutSettingsChecksAreNotSuspended) {
  // No settings from the kit: no endpoint, so no request, and no duration.
  kit_->settings = nullptr;
  const auto controller = makeController();
  EXPECT_EQ(controller->betaUpdateSuspendDurationSecs(), std::nullopt);
  EXPECT_EQ(controller->betaUpdateURL(), std::nullopt);
  // With no duration this sets no timer.
  controller->temporarilySuspendChecks();
  bool drained = false;
  // A block queued behind any suspension work on the serial main queue; once it has run,
  // everything queued before it has run too.
  platform::dispatch::Queue::main()->async([&drained] { drained = true; });
  ASSERT_TRUE(runMainUntil([&] { return drained; }));
  EXPECT_FALSE(controller->checksSuspended());
  EXPECT_EQ(controller->checkSuspensionTimer(), nullptr);
}

// version_string 3 is a number, so version() is nullopt. The prompt message names
// CFBundleDisplayName when present and CFBundleName otherwise.
TEST(CTRBetaUpdateTest, PromptTextsNameTheApplication) {
  varnel::testing::TempRoot root;
  const Value answer =
      Value::dictionary({{"url", "https://beta.example.com/x"}, {"version_string", 3}});
  const auto update = CTRBetaUpdate::initWithDictionary(
      answer, std::make_shared<platform::Bundle>(
                  root.file("bin/app"), root.file("resources"),
                  Value::dictionary({{"CFBundleName", "Example"}, {"CFBundleVersion", "42"}})));
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->version(), std::nullopt);  // not a text
  EXPECT_EQ(update->promptTitle(), "New Build Available");
  EXPECT_EQ(update->promptMessage(), "A new version of Example is available for testing.");
  EXPECT_EQ(update->cancelLabel(), "Cancel");
  EXPECT_EQ(update->installLabel(), "Install");

  const auto shown = CTRBetaUpdate::initWithDictionary(
      answer,
      std::make_shared<platform::Bundle>(
          root.file("bin/app"), root.file("resources"),
          Value::dictionary({{"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Example"}})));
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->promptMessage(), "A new version of Shown is available for testing.");

  platform::Error error;
  // A number as url is rejected with -1017. Without an error slot the call just returns null.
  EXPECT_EQ(CTRBetaUpdate::betaUpdateWithDictionary(Value::dictionary({{"url", 5}}), &error),
            nullptr);
  EXPECT_EQ(error.code(), -1017);
  EXPECT_EQ(CTRBetaUpdate::betaUpdateWithDictionary(Value("text")), nullptr);  // no error slot
}

}  // namespace
}  // namespace sdk
