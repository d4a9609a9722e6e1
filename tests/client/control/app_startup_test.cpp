/*
 * Tests drive the client's start-up, update checks and logout against a local HTTP server that
 * answers the ping endpoint and serves an update feed, with the account service URL pointed at it
 * through an environment variable. The fixture resets the shared user defaults and the shared
 * updater both before and after each test, so one test's stored values or feed URL cannot reach
 * the next. The first test checks hook order, registered defaults, that a login joins the base-URL
 * probe that start-up left running, and that the feed URL set when the probe ends offers version
 * 120.
 */
#include "client/core/app_startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/control/fake_helper_process.h"
#include "client/core/updater.h"
#include "codecs/keychain_store.h"
#include "platform/defaults/user_defaults.h"
#include "support/http_test_server.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace {

using platform::Value;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// Two offers whose newest carries the prefixed attribute x:version="120", so the feed parser must
// match version attributes behind any namespace prefix.
const char* kFeed =
    "<?xml version=\"1.0\"?>\n<rss version=\"2.0\"><channel>\n"
    "<item><enclosure url=\"https://127.0.0.1/a.zip\" x:version=\"119\" length=\"0\"/></item>\n"
    "<item><enclosure url=\"https://127.0.0.1/b.zip\" x:version=\"120\" length=\"0\"/></item>\n"
    "</channel></rss>\n";

class AppStartupTest : public ::testing::Test {
 protected:
  // The environment variable is set before make() is called, so the client built there sees the
  // test server's /api base rather than a real service.
  void SetUp() override {
    platform::UserDefaults::resetStandardUserDefaults();
    client::VRUpdater::resetSharedUpdaterForTesting();
    server_ = HTTPTestServer::start();
    server_->setReply("/api/ping/", HTTPReply::json("{\"success\":true}"));
    server_->setReply("/api/mac_v2.xml", HTTPReply::text(200, kFeed, "application/xml"));
    ::setenv(client::kAccountServiceURLsEnvironmentVariable, server_->url("/api").c_str(), 1);
    apiClient_ = client::VRPUDIPClient::make();
  }
  // Undoes SetUp so a later test starts with no override and no shared updater or stored defaults.
  void TearDown() override {
    ::unsetenv(client::kAccountServiceURLsEnvironmentVariable);
    client::VRUpdater::resetSharedUpdaterForTesting();
    platform::UserDefaults::resetStandardUserDefaults();
  }
  // Each matching request adds one, since the comparison converts to 0 or 1.
  std::size_t pings() {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.path == "/api/ping/";
    return n;
  }

  // Members are destroyed in reverse order, so the client and server go before the temporary root
  // they may use.
  varnel::testing::TempRoot root_;
  std::unique_ptr<HTTPTestServer> server_;
  client::VRPUDIPClient::Ptr apiClient_;
};

TEST_F(AppStartupTest, StartUpRunsInOrderAndSetsTheFeedWhenTheProbeEnds) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setObject(true, "LogToConsole");  // a stored value survives registration
  std::vector<std::string> steps;
  client::AppStartup::Hooks hooks;
  hooks.disableMenuItemsOnLogout = [&] { steps.push_back("menus"); };
  hooks.startCrashReporting = [&] {
    // Crash reporting already sees the registered exception default, but "OpenPorts" is still
    // unregistered at this point, so the ports come later in start-up.
    EXPECT_TRUE(defaults->boolForKey("NSApplicationCrashOnExceptions"));
    EXPECT_TRUE(defaults->objectForKey("OpenPorts").isNone());
    steps.push_back("crash");
  };
  hooks.offerMoveToApplicationsFolder = [&] { steps.push_back("move"); };
  hooks.centerWindow = [&] {
    // "ShowNotifications" is registered by the time the window is centered.
    EXPECT_TRUE(defaults->boolForKey("ShowNotifications"));
    steps.push_back("center");
  };
  hooks.becomeUserNotificationDelegate = [&] { steps.push_back("notifications"); };
  client::AppStartup startup(hooks, apiClient_);
  startup.applicationDidFinishLaunching();
  EXPECT_EQ(steps, (std::vector<std::string>{"menus", "crash", "move", "center", "notifications"}));
  EXPECT_TRUE(defaults->boolForKey("LogToConsole"));
  EXPECT_EQ(defaults->arrayForKey("OpenPorts"),
            Value::array({"443", "500", "550", "1289", "2207", "3155"}));

  // The login joins the running probe instead of starting a second one.
  bool joined = false;
  // Start-up returns while the probe is still in flight, so a second run only queues its callback,
  // which keeps the ping count at one.
  ASSERT_TRUE(client::BaseURLProbe::isRunning(apiClient_));
  client::BaseURLProbe::run(apiClient_, [&] { joined = true; });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return joined; }));
  EXPECT_EQ(pings(), 1u);
  auto updater = client::VRUpdater::sharedUpdater();
  // The feed URL is the probed base with mac_v2.xml appended, as updateFeedURL computes below.
  ASSERT_TRUE(updater->feedURL());
  EXPECT_EQ(updater->feedURL()->absoluteString(), server_->url("/api/mac_v2.xml"));

  client::UpdateCheckResult result;
  bool checked = false;
  updater->checkForUpdates([&](const client::UpdateCheckResult& r) {
    result = r;
    checked = true;
  });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return checked; }));
  EXPECT_FALSE(result.error) << result.error.description();
  // Version 120 beats 119, so the second offer is reported.
  EXPECT_EQ(result.latestVersion, "120");
}

// With no start-up run, the updater has no feed URL; the first check fails without any request,
// which is why the count below ends at one.
TEST_F(AppStartupTest, UpdateChecksFailVisibly) {
  auto updater = client::VRUpdater::sharedUpdater();
  std::vector<client::UpdateCheckResult> results;
  updater->checkForUpdates([&](const client::UpdateCheckResult& r) { results.push_back(r); });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return results.size() == 1; }));
  EXPECT_TRUE(results[0].error);

  server_->setReply("/missing.xml", HTTPReply::text(404, "no"));
  updater->setFeedURL(platform::URL(server_->url("/missing.xml")));
  updater->checkForUpdates([&](const client::UpdateCheckResult& r) { results.push_back(r); });
  // The second check, issued while the first is fetching, shares its single 404 reply, and both
  // callbacks get the error.
  updater->checkForUpdates([&](const client::UpdateCheckResult& r) { results.push_back(r); });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return results.size() == 3; }));
  EXPECT_TRUE(results[1].error);
  EXPECT_TRUE(results[2].error);
  EXPECT_EQ(server_->requestCount(), 1u);  // the second check joined the first
}

TEST_F(AppStartupTest, LogoutRemovesTheStoredKeyAndTerminates) {
  ASSERT_TRUE(codecs::KeychainStore::setPassword(
      std::string("secret-key"), std::string("VarnelVPN Client"), std::string("API")));
  int menus = 0, terminated = 0;
  client::AppStartup::Hooks hooks;
  hooks.disableMenuItemsOnLogout = [&] { ++menus; };
  hooks.terminate = [&] { ++terminated; };
  client::AppStartup startup(hooks, apiClient_);
  startup.logoutAction();
  // The first call's menu hook and key removal are still pending, so this call changes nothing.
  startup.logoutAction();  // while the first runs: nothing more
  EXPECT_EQ(menus, 1);
  // The key is removed off the main thread; the application ends after it.
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return terminated == 1; }));
  EXPECT_EQ(menus, 1);
  EXPECT_FALSE(codecs::KeychainStore::passwordForService(std::string("VarnelVPN Client"),
                                                         std::string("API")));
}

TEST(AppStartupRulesTest, SmallRules) {
  // Matching is case-sensitive, so the lower-case text fails.
  EXPECT_TRUE(client::contains("pppd: Connection Established now", "Connection Established"));
  EXPECT_FALSE(client::contains("connection established", "Connection Established"));
  // Preferences open only when the flag is true and the dialer is disconnected.
  EXPECT_TRUE(client::AppStartup::canOpenPreferences(true, client::DialerStatus::Disconnected));
  EXPECT_FALSE(client::AppStartup::canOpenPreferences(false, client::DialerStatus::Disconnected));
  EXPECT_FALSE(client::AppStartup::canOpenPreferences(true, client::DialerStatus::Connected));
  // A slash is added only when the base lacks one, so both forms give the same URL.
  EXPECT_EQ(client::AppStartup::updateFeedURL("https://a.example/api/"),
            "https://a.example/api/mac_v2.xml");
  EXPECT_EQ(client::AppStartup::updateFeedURL("https://a.example/api"),
            "https://a.example/api/mac_v2.xml");
  // Parts compare as numbers, so 10 beats 9, and a version that is a shorter prefix of another is
  // the lesser.
  EXPECT_EQ(client::VRUpdater::compareVersions("1.10", "1.9"), 1);
  EXPECT_EQ(client::VRUpdater::compareVersions("200", "200"), 0);
  EXPECT_EQ(client::VRUpdater::compareVersions("1.2", "1.2.1"), -1);
  EXPECT_EQ(client::VRUpdater::latestVersionInFeed(kFeed), "120");
  // A feed with no enclosure yields an empty version.
  EXPECT_EQ(client::VRUpdater::latestVersionInFeed("<rss version=\"2.0\"/>"), "");
  // The readable version travels with the build number of the newest offer.
  const auto latest = client::VRUpdater::latestInFeed(
      "<enclosure url='a' version='119' shortVersionString='1.1.9'/>"
      "<enclosure url='b' feed:version=\"120\" x:shortVersionString=\"1.2.0\"/>"
      "<enclosure url='c' version='99' shortVersionString='0.9.9'/>");
  // The last offer's 99 loses to 120, and the short version is read from that same offer, again
  // behind prefixes.
  EXPECT_EQ(latest.version, "120");
  EXPECT_EQ(latest.shortVersion, "1.2.0");
}

}  // namespace
