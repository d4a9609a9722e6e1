/*
 * Tests the application helpers: reading program facts from a bundle's information dictionary,
 * telling an extension from an application, holding the registered shared application, opening
 * URLs, and marking long-running activities. Each case builds its own bundle through useInfo.
 * Several helpers keep process-wide switches (activity support, a workspace opener, the shared
 * application), and TearDown puts every one of them back so that one case cannot change the next.
 */
#include "sdk/crash/capture/ctr_application.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crash_context_fixture.h"
#include "platform/process/bundle.h"

namespace sdk {
namespace {

// --- application -----------------------------------------------------------

class ApplicationTest : public testing::CrashContextTest {
 protected:
  // Each call undoes a process-wide switch that a case may have set. The fixture's own teardown
  // runs last.
  void TearDown() override {
    platform::ProcessActivities::resetForTesting();
    CTRApplicationSetActivitiesSupportedForTesting(true);
    CTRApplicationSetWorkspaceOpenerForTesting(nullptr);
    CTRApplicationRegisterSharedApplication(nullptr);
    CrashContextTest::TearDown();
  }
  // Replaces bundle_ outright, so later calls see only the new dictionary. The two paths are fixed
  // and are never read.
  void useInfo(std::vector<std::pair<platform::Value, platform::Value>> pairs) {
    bundle_ = std::make_shared<platform::Bundle>("/opt/app/bin/app", "/opt/app/share/app",
                                                 platform::Value::dictionary(std::move(pairs)));
  }
  platform::BundlePtr bundle_;  // the program whose facts are asked for
};

TEST_F(ApplicationTest, BundleValues) {
  useInfo({{"CFBundleIdentifier", "com.example/app"},
           {"CFBundleVersion", "121"},
           {"CFBundleShortVersionString", "3.8.4"},
           {"CFBundleName", "Example"}});
  // The '/' in the identifier comes back as '_': "com.example/app" gives "com.example_app".
  EXPECT_EQ(CTRApplicationGetBundleIdentifier(bundle_), "com.example_app");
  EXPECT_EQ(CTRApplicationGetBuildVersion(bundle_), "121");
  EXPECT_EQ(CTRApplicationGetDisplayVersion(bundle_), "3.8.4");
  EXPECT_EQ(CTRApplicationGetName(bundle_), "Example");
  // With no CFBundleName the name falls back to CFBundleVersion, so "121" comes back.
  useInfo({{"CFBundleVersion", "121"}});
  EXPECT_EQ(CTRApplicationGetName(bundle_), "121")
      << "the build version when nothing else names it";
}

TEST_F(ApplicationTest, ExtensionPointIdentifier) {
  useInfo({});
  EXPECT_EQ(CTRApplicationExtensionPointIdentifier(bundle_), std::nullopt);
  EXPECT_FALSE(CTRApplicationIsExtension(bundle_));
  // A dictionary without NSExtension gives no identifier and writes nothing to the SDK log.
  EXPECT_EQ(sdkLog(), "") << "an application is no extension, silently";

  // A string where a dictionary is expected still counts as "not an extension", but a WARN line
  // tagged with the function name is logged.
  useInfo({{"NSExtension", "share"}});
  EXPECT_FALSE(CTRApplicationIsExtension(bundle_));
  EXPECT_NE(sdkLog().find("WARN  [CTRApplicationExtensionPointIdentifier:"), std::string::npos);
  EXPECT_NE(sdkLog().find("] Error: NSExtension Info.plist entry is mal-formed\n"),
            std::string::npos);

  // The inner key has the wrong type (a number), which gives nullopt and its own mal-formed error
  // line.
  useInfo({{"NSExtension", platform::Value::dictionary({{"NSExtensionPointIdentifier", 3}})}});
  EXPECT_EQ(CTRApplicationExtensionPointIdentifier(bundle_), std::nullopt);
  EXPECT_NE(sdkLog().find("] Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n"),
            std::string::npos);

  useInfo({{"NSExtension",
            platform::Value::dictionary({{"NSExtensionPointIdentifier", "com.example.share"}})}});
  EXPECT_EQ(CTRApplicationExtensionPointIdentifier(bundle_), "com.example.share");
  EXPECT_TRUE(CTRApplicationIsExtension(bundle_));
}

TEST_F(ApplicationTest, SharedApplicationIsWhatTheApplicationRegistered) {
  EXPECT_EQ(CTRApplicationSharedApplication(), nullptr);
  auto application = std::make_shared<int>(1);
  CTRApplicationRegisterSharedApplication(application);
  EXPECT_EQ(CTRApplicationSharedApplication(), application);
  CTRApplicationRegisterSharedApplication(nullptr);
  EXPECT_EQ(CTRApplicationSharedApplication(), nullptr);
}

// The context completes with false, while the workspace opener further down returns true. The
// value in result therefore shows which path ran.
TEST_F(ApplicationTest, OpenURLPrefersTheExtensionContext) {
  struct Context : CTRExtensionContext {
    void openURL(const platform::URL& url, std::function<void(bool)> completion) override {
      opened = url.absoluteString();
      completion(false);
    }
    std::string opened;
  };
  auto context = std::make_shared<Context>();
  std::string workspaceOpened;
  CTRApplicationSetWorkspaceOpenerForTesting([&](const platform::URL& url) {
    workspaceOpened = url.absoluteString();
    return true;
  });
  std::optional<bool> result;
  CTRApplicationOpenURL(platform::URL("https://example.com/a"), context,
                        [&](bool ok) { result = ok; });
  EXPECT_EQ(context->opened, "https://example.com/a");
  EXPECT_EQ(result, false);
  // An empty workspaceOpened shows the opener was not called while a context was present.
  EXPECT_EQ(workspaceOpened, "");

  // With a null context the workspace opener is used, and its return value reaches the completion.
  CTRApplicationOpenURL(platform::URL("https://example.com/b"), nullptr,
                        [&](bool ok) { result = ok; });
  EXPECT_EQ(workspaceOpened, "https://example.com/b");
  EXPECT_EQ(result, true);
}

TEST_F(ApplicationTest, ActivitiesUseTheProcessActivities) {
  bool activeInside = false;
  // Inside the block exactly one activity is active, carrying the given reason and options. After
  // the call returns none is left, so the helper ends the activity itself.
  CTRApplicationPerformActivity(0xC000, "Submitting report", [&] {
    const auto active = platform::ProcessActivities::activeActivities();
    activeInside = active.size() == 1 && active[0].reason == "Submitting report" &&
                   active[0].options == 0xC000;
  });
  EXPECT_TRUE(activeInside);
  EXPECT_TRUE(platform::ProcessActivities::activeActivities().empty());
}

TEST_F(ApplicationTest, WithoutActivitiesTerminationSwitchesAreUsed) {
  // With activities switched off, BeginActivity returns a token with no activity object. Its
  // legacy dictionary holds the options and reason, and EndActivity reads them to undo the
  // counters.
  CTRApplicationSetActivitiesSupportedForTesting(false);
  // Baselines are read rather than assumed to be zero, so the checks below compare differences
  // only.
  const long sudden = platform::ProcessActivities::suddenTerminationDisabledCount();
  const long automatic = platform::ProcessActivities::automaticTerminationDisabledCount();

  const CTRActivityToken token = CTRApplicationBeginActivity(0xC000, "Sending");
  EXPECT_EQ(token.activity, nullptr);
  ASSERT_TRUE(token.legacy.isDictionary());
  EXPECT_EQ(token.legacy["options"].asUInt64(), 0xC000u);
  EXPECT_EQ(token.legacy["reason"].asString(), "Sending");
  EXPECT_EQ(platform::ProcessActivities::suddenTerminationDisabledCount(), sudden + 1);
  EXPECT_EQ(platform::ProcessActivities::automaticTerminationDisabledCount(), automatic + 1);
  EXPECT_TRUE(platform::ProcessActivities::activeActivities().empty());

  CTRApplicationEndActivity(token);
  EXPECT_EQ(platform::ProcessActivities::suddenTerminationDisabledCount(), sudden);
  EXPECT_EQ(platform::ProcessActivities::automaticTerminationDisabledCount(), automatic);

  // Only the bits that are set count.
  const CTRActivityToken onlySudden = CTRApplicationBeginActivity(0x4000, "x");
  // With 0x4000 only the sudden-termination count rises and the automatic one stays put, whereas
  // 0xC000 above raised both.
  EXPECT_EQ(platform::ProcessActivities::suddenTerminationDisabledCount(), sudden + 1);
  EXPECT_EQ(platform::ProcessActivities::automaticTerminationDisabledCount(), automatic);
  CTRApplicationEndActivity(onlySudden);
  EXPECT_EQ(platform::ProcessActivities::suddenTerminationDisabledCount(), sudden);
}

}  // namespace
}  // namespace sdk
