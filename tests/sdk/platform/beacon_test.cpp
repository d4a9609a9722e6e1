/*
 * Tests Beacon, the shared SDK object. Beacon reads its API key and kit list from a program's
 * information dictionary, starts the registered kits once, and then fetches settings over HTTP.
 * The fixture points both endpoints at a local test server and gives each test a fresh bundle and
 * fresh shared state. It also registers two fake kits that record the order they start in. Tests
 * call with(), sharedSDK() and the static kit-list and validation helpers. They wait on the
 * settings-available notification whenever a fetch must finish before they check the results.
 */
#include "sdk/platform/beacon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/exception.h"
#include "platform/process/bundle.h"
#include "platform/system/notification_center.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_settings_onboarding_manager.h"
#include "sdk/platform/ctr_user_defaults.h"
#include "support/http_test_server.h"
#include "support/temp_root.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMultipleCallsLine =
    "[Beacon] [Beacon +with] called multiple times. Only the first call is honored, please pass "
    "all kits you wish to initialize";

// The kits of the tests record the order they were started in.
std::mutex gStartsMutex;
// Kits may start on whichever thread runs with(), so this list is only touched under gStartsMutex,
// and starts() returns a copy.
std::vector<std::string> gStarts;

void recordStart(const std::string& name) {
  std::lock_guard lock(gStartsMutex);
  gStarts.push_back(name);
}

std::vector<std::string> starts() {
  std::lock_guard lock(gStartsMutex);
  return gStarts;
}

// The kit claims conformance and has all three functions, so registerKitClass accepts it; starting
// it records its name.
BCNKitClass kitClass(const std::string& name, const std::string& identifier,
                     const std::string& version) {
  BCNKitClass kit;
  kit.name = name;
  kit.conformsToBCNKit = true;
  kit.bundleIdentifier = [identifier] { return identifier; };
  kit.kitDisplayVersion = [version] { return version; };
  kit.initializeIfNeeded = [name] { recordStart(name); };
  return kit;
}

// Crash reporting's shared instance stands in for its class.
class CrashtrailInstance : public BCNObject {
 public:
  // Only className() is given, and it is what maps this instance to the class registered as
  // "Crashtrail".
  std::string className() const override { return "Crashtrail"; }
};

// Every character of `text` is in `alphabet` and there are `length` of them,
// with hyphens where `hyphens` says.
bool hasForm(const std::string& text, std::size_t length, std::string_view alphabet,
             std::initializer_list<std::size_t> hyphens = {}) {
  // A wrong length fails at once. For the install ID the length is 36, with hyphens at 8, 13, 18
  // and 23, giving groups of 8, 4, 4, 4 and 12 characters.
  if (text.size() != length) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = std::find(hyphens.begin(), hyphens.end(), i) != hyphens.end();
    // A hyphen position must hold '-' and every other position a character of alphabet, so a
    // hyphen anywhere else fails.
    if (hyphen ? text[i] != '-' : alphabet.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

class BeaconTest : public varnel::testing::TempRootTest {
 protected:
  // Each test starts as a fresh launch: no recorded starts, a server that answers every request,
  // both endpoints aimed at it, and two kits registered.
  void SetUp() override {
    {
      std::lock_guard lock(gStartsMutex);
      gStarts.clear();
    }
    server_ = test_support::HTTPTestServer::start();
    // Every request that has no handler of its own gets this reply, so each settings fetch
    // succeeds with status "activated".
    server_->setDefaultHandler([](const test_support::HTTPRecordedRequest&) {
      return test_support::HTTPReply::json(
          R"({"app": {"status": "activated", "update_required": false}, "analytics": {}})");
    });
    ::setenv(BCNSettingsEndpointKey, server_->baseURL().c_str(), 1);
    ::setenv(BCNConfigureEndpointKey, server_->baseURL().c_str(), 1);
    // setInfo also resets the shared state, so the SDK made after this reads this API key and an
    // empty Kits array.
    setInfo(platform::Value::dictionary({
        {"CFBundleIdentifier", "com.example.app"},
        {"CFBundleVersion", "200"},
        {"CFBundleShortVersionString", "1.2.0"},
        {"Beacon", platform::Value::dictionary(
                       {{"APIKey", "0123456789abcdef"}, {"Kits", platform::Value::array()}})},
    }));
    Beacon::registerKitClass(kitClass("Crashtrail", "com.beacon.crashtrail.mac", "3.10.1"));
    Beacon::registerKitClass(kitClass("Tally", "com.beacon.tally.mac", "1.5.0"));
    // The observer signals the semaphore once per announcement; withAndAwaitSettings consumes one
    // signal.
    settingsToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        BCNSettingsAvailableNotification, nullptr, nullptr,
        [this](const platform::Notification&) { settingsAvailable_.signal(); });
  }

  void TearDown() override {
    // The observer is removed first, so no late announcement reaches a fixture that is being torn
    // down.
    platform::NotificationCenter::defaultCenter().removeObserver(settingsToken_);
    // The list covers names that only some tests register, so no registry entry leaks into the
    // next test.
    for (const char* name : {"Crashtrail", "Tally", "Digits", "Appsee", "OldKit", "BrokenKit"}) {
      Beacon::unregisterKitClass(name);
    }
    // Clearing bundle_ first makes resetAll leave the shared state describing the running program
    // for whatever runs next.
    bundle_ = nullptr;
    resetAll();
    server_->stop();
    ::unsetenv(BCNSettingsEndpointKey);
    ::unsetenv(BCNConfigureEndpointKey);
  }

  // Everything shared starts afresh (a new launch), describing bundle_
  // (nullptr: the running program).
  void resetAll() {
    // The SDK and both user-defaults stores are reset with the same bundle, so they agree on which
    // program they describe.
    Beacon::resetSharedSDKForTesting({bundle_});
    CTRUserDefaults::resetStandardUserDefaultsForTesting(bundle_);
    platform::UserDefaults::resetStandardUserDefaults(bundle_);
  }

  // The SDK made after this describes a program with this information.
  void setInfo(platform::Value info) {
    bundle_ =
        std::make_shared<platform::Bundle>(root().file("app"), root().path(), std::move(info));
    resetAll();
  }

  // with(), then waits for the settings chain it began to announce settings.
  std::shared_ptr<Beacon> withAndAwaitSettings(const std::vector<BCNKitElement>& kits) {
    // Checks on server requests or on sdk->settings() rely on this wait having seen the
    // announcement.
    std::shared_ptr<Beacon> sdk = Beacon::with(kits);
    EXPECT_TRUE(settingsAvailable_.wait(20s)) << "no settings were announced";
    return sdk;
  }

  std::unique_ptr<test_support::HTTPTestServer> server_;
  platform::NotificationCenter::ObserverToken settingsToken_;
  // The semaphore starts at zero, so each wait needs a matching announcement.
  platform::dispatch::Semaphore settingsAvailable_{0};
  platform::BundlePtr bundle_;
};

TEST_F(BeaconTest, FirstLaunchCreatesTheInstallationIdentifierAndTheNextReadsIt) {
  std::shared_ptr<Beacon> sdk = Beacon::sharedSDK();
  EXPECT_EQ(Beacon::sharedSDK(), sdk);
  EXPECT_TRUE(sdk->isFirstInstall());
  // The install ID is uppercase hex in the 8-4-4-4-12 layout; the execution identifier is 32
  // lowercase hex characters with no hyphens.
  EXPECT_TRUE(hasForm(sdk->installID(), 36, "0123456789ABCDEF", {8, 13, 18, 23}));
  EXPECT_TRUE(hasForm(sdk->executionIdentifier(), 32, "0123456789abcdef"));
  // The install ID is stored under this key in the crash-reporting defaults, which is how the next
  // launch finds it.
  EXPECT_EQ(CTRUserDefaults::standardUserDefaults()->stringForKey("com.crashtrail.iuuid"),
            sdk->installID());

  const std::string installID = sdk->installID();
  const std::string execution = sdk->executionIdentifier();
  // The bundle stays the same, so the stored install ID survives while the execution identifier is
  // made anew.
  resetAll();  // the next launch
  std::shared_ptr<Beacon> next = Beacon::sharedSDK();
  EXPECT_NE(next, sdk);
  EXPECT_FALSE(next->isFirstInstall());
  EXPECT_EQ(next->installID(), installID);
  EXPECT_NE(next->executionIdentifier(), execution);
}

TEST_F(BeaconTest, TheRegistryDescribesTheBundleItWasMadeWith) {
  std::shared_ptr<Beacon> sdk = Beacon::sharedSDK();
  EXPECT_EQ(sdk->bundle(), bundle_);
  EXPECT_EQ(sdk->APIKey(), "0123456789abcdef");
  // The settings file lives in the directory derived from the same bundle.
  EXPECT_EQ(sdk->settingsAndOnboardingManager()->settingsPath(),
            BCNSettingsOnboardingManager::settingsDirectoryPath(bundle_) + "/settings.json");
  // Made without one, it is the running program's.
  bundle_ = nullptr;
  resetAll();
  EXPECT_EQ(Beacon::sharedSDK()->bundle(), platform::Bundle::main());
}

TEST_F(BeaconTest, InstallationIdentifierOfAnOlderReleaseIsTakenOver) {
  auto standard = platform::UserDefaults::standardUserDefaults();
  // An identifier left in the standard defaults is taken over. It becomes this install's ID, the
  // launch does not count as a first install, and the old key is removed.
  standard->setObject(platform::Value("0A1B2C3D-0000-4000-8000-000000000001"),
                      "com.crashtrail.iuuid");
  std::shared_ptr<Beacon> sdk = Beacon::sharedSDK();
  EXPECT_FALSE(sdk->isFirstInstall());
  EXPECT_EQ(sdk->installID(), "0A1B2C3D-0000-4000-8000-000000000001");
  EXPECT_TRUE(standard->objectForKey("com.crashtrail.iuuid").isNone());
}

TEST_F(BeaconTest, RegisteringCrashReportingAloneAlsoStartsAnalyticsThenFetchesSettings) {
  BCNConsoleCapture console;
  std::shared_ptr<Beacon> sdk = withAndAwaitSettings({"Crashtrail"});
  EXPECT_EQ(sdk, Beacon::sharedSDK());
  // Only Crashtrail was passed, but Tally is registered, so it is appended and started after it.
  EXPECT_EQ(sdk->kitClasses(), (std::vector<std::string>{"Crashtrail", "Tally"}));
  EXPECT_EQ(starts(), (std::vector<std::string>{"Crashtrail", "Tally"}));
  EXPECT_EQ(sdk->APIKey(), "0123456789abcdef");

  platform::Value versions = sdk->kitVersionsByKitBundleIdentifier();
  // Three entries: the two kits plus the SDK's own version under its own bundle identifier.
  EXPECT_EQ(versions.count(), 3u);
  EXPECT_EQ(versions["com.beacon.crashtrail.mac"], platform::Value("3.10.1"));
  EXPECT_EQ(versions["com.beacon.tally.mac"], platform::Value("1.5.0"));
  EXPECT_EQ(versions["io.beacon.sdk.mac"], platform::Value("1.6.11"));

  ASSERT_GE(server_->requestCount(), 1u);
  // The settings path is built from the platform name and the program's bundle identifier.
  EXPECT_EQ(server_->requests()[0].path, "/spi/v2/platforms/mac/apps/com.example.app/settings");
  EXPECT_EQ(sdk->settings()["app"]["status"], platform::Value("activated"));
  EXPECT_FALSE(console.contains(kMultipleCallsLine));
}

TEST_F(BeaconTest, SecondCallOnlyWritesTheLineAndReturnsTheSameInstance) {
  std::shared_ptr<Beacon> first = withAndAwaitSettings({"Crashtrail"});
  BCNConsoleCapture console;
  // A second call ignores its kits. It logs the line once, starts nothing new, sends no new
  // request and returns the first instance.
  std::shared_ptr<Beacon> second = Beacon::with({"Crashtrail", "Tally"});
  EXPECT_EQ(second, first);
  EXPECT_EQ(console.count(kMultipleCallsLine), 1u);
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(BeaconTest, SharedInstanceOfAKitStandsForItsClass) {
  // Passing an instance instead of a name gives the same kits and the same start order as passing
  // "Crashtrail".
  std::shared_ptr<Beacon> sdk = withAndAwaitSettings({std::make_shared<CrashtrailInstance>()});
  EXPECT_EQ(sdk->kitClasses(), (std::vector<std::string>{"Crashtrail", "Tally"}));
  EXPECT_EQ(starts(), (std::vector<std::string>{"Crashtrail", "Tally"}));
}

TEST_F(BeaconTest, ConcurrentCallsRegisterOnceAndWaitForTheFirst) {
  // The first registration holds the crash kit's start until released.
  platform::dispatch::Semaphore entered, release;
  // This kit is registered under the name SetUp already used. The test relies on with() using this
  // version, whose start blocks until release is signalled.
  Beacon::registerKitClass([&] {
    BCNKitClass kit = kitClass("Crashtrail", "com.beacon.crashtrail.mac", "3.10.1");
    kit.initializeIfNeeded = [&] {
      recordStart("Crashtrail");
      entered.signal();
      release.wait();
    };
    return kit;
  }());
  BCNConsoleCapture console;
  std::shared_ptr<Beacon> first;
  // The first with() runs on its own thread and stays blocked inside the crash kit's start.
  std::thread registrar([&] { first = Beacon::with({"Crashtrail"}); });
  ASSERT_TRUE(entered.wait(10s));
  std::vector<std::thread> late;
  std::atomic<int> sawKits{0};
  for (int i = 0; i < 3; ++i) {
    late.emplace_back([&] {
      std::shared_ptr<Beacon> sdk = Beacon::with({"Tally"});
      // Each late call writes the line at once but returns only after the first registration has
      // ended, so it sees both kits.
      if (sdk->kitClasses().size() == 2) sawKits++;  // returned only after the first ended
    });
  }
  while (console.count(kMultipleCallsLine) < 3) std::this_thread::yield();
  release.signal();
  registrar.join();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(sawKits, 3);
  // Four calls were made, yet each kit started exactly once and in the usual order.
  EXPECT_EQ(starts(), (std::vector<std::string>{"Crashtrail", "Tally"}));
  EXPECT_TRUE(settingsAvailable_.wait(20s));
}

TEST_F(BeaconTest, NonKitRaisesAndNothingStarts) {
  try {
    // "NSString" is not a registered kit, so with() raises before any kit starts or any request is
    // sent.
    Beacon::with({"Crashtrail", "NSString"});
    FAIL() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "BCNException");
    EXPECT_EQ(e.reason(),
              "[Beacon] It appears that \"NSString\" is not a valid Beacon Kit. Please make sure "
              "you only pass Beacon Kits to [Beacon with:].");
  }
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(Beacon::sharedSDK()->kitClasses().empty());
  EXPECT_EQ(server_->requestCount(), 0u);
  // The registration has been used up.
  BCNConsoleCapture console;
  // The failed call still used up the only registration, so this call just logs.
  Beacon::with({"Crashtrail"});
  EXPECT_TRUE(console.contains(kMultipleCallsLine));
  EXPECT_TRUE(starts().empty());
}

TEST_F(BeaconTest, LegacyKitIsAskedToUpgradeAndStartedThroughItsSharedInstance) {
  // A legacy kit has no conformance flag. with() reaches it through sharedInstance, starts it
  // there and logs an upgrade request.
  BCNKitClass old;
  old.name = "OldKit";
  old.sharedInstance = [] {
    auto instance = std::make_shared<BCNLegacyKitInstance>();
    instance->start = [] { recordStart("OldKit"); };
    instance->bundleIdentifier = [] { return std::string("com.example.oldkit"); };
    instance->version = [] { return std::string("0.9"); };
    return instance;
  };
  Beacon::registerKitClass(old);
  BCNConsoleCapture console;
  std::shared_ptr<Beacon> sdk = withAndAwaitSettings({"OldKit"});
  EXPECT_TRUE(console.contains("[Beacon] Please upgrade to the latest version of \"OldKit\""));
  EXPECT_EQ(starts(), std::vector<std::string>{"OldKit"});
  // Its version comes from the instance's version function and is keyed by the instance's
  // bundleIdentifier.
  EXPECT_EQ(sdk->kitVersionsByKitBundleIdentifier()["com.example.oldkit"], platform::Value("0.9"));
}

TEST_F(BeaconTest, LegacyKitWithoutItsMethodsIsNoKit) {
  BCNKitClass broken;
  broken.name = "BrokenKit";
  broken.sharedInstance = [] {
    auto instance = std::make_shared<BCNLegacyKitInstance>();
    instance->start = [] { recordStart("BrokenKit"); };
    // Without bundleIdentifier and version, this legacy instance fails validation after the
    // upgrade line has been written.
    return instance;  // no bundleIdentifier, no version
  };
  Beacon::registerKitClass(broken);
  BCNConsoleCapture console;
  EXPECT_THROW(Beacon::validateFABKitConformance({"BrokenKit"}), platform::Exception);
  EXPECT_TRUE(console.contains("[Beacon] Please upgrade to the latest version of \"BrokenKit\""));
  EXPECT_TRUE(starts().empty());
}

TEST_F(BeaconTest, KitListSteps) {
  // Digits is appended only when it is registered and not already in the list.
  EXPECT_EQ(Beacon::kitClassesByAddingDigitsIfFound({"Crashtrail"}),
            std::vector<std::string>{"Crashtrail"});  // no such class
  Beacon::registerKitClass(kitClass("Digits", "digits", "1"));
  Beacon::registerKitClass(kitClass("Appsee", "appsee", "1"));
  EXPECT_EQ(Beacon::kitClassesByAddingDigitsIfFound({"Crashtrail"}),
            (std::vector<std::string>{"Crashtrail", "Digits"}));
  EXPECT_EQ(Beacon::kitClassesByAddingDigitsIfFound({"Digits"}),
            std::vector<std::string>{"Digits"});
  // Tally is already present, so the list comes back unchanged and in its order.
  EXPECT_EQ(Beacon::kitClassesByAddingTallyIfFound({"Tally", "Crashtrail"}),
            (std::vector<std::string>{"Tally", "Crashtrail"}));
  EXPECT_EQ(Beacon::kitClassesByAddingTallyIfFound({"Appsee"}), std::vector<std::string>{"Appsee"});
  // Appsee moves to the front and the others keep their order.
  EXPECT_EQ(Beacon::kitClassesByEnsuringAppseeIsFirst({"Crashtrail", "Digits", "Appsee", "Tally"}),
            (std::vector<std::string>{"Appsee", "Crashtrail", "Digits", "Tally"}));
  Beacon::unregisterKitClass("Tally");
  // Once Tally is unregistered it is no longer added.
  EXPECT_EQ(Beacon::kitClassesByAddingTallyIfFound({"Crashtrail"}),
            std::vector<std::string>{"Crashtrail"});
}

TEST_F(BeaconTest, InformationDictionaryValidation) {
  // Returns the exception's reason, or "" when validation passes.
  auto reasonOf = [](const platform::Value& info) -> std::string {
    try {
      Beacon::validBeaconConfigFromInfoPlist(info);
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "BCNException");
      return e.reason();
    }
    return "";
  };
  EXPECT_EQ(reasonOf(platform::Value::dictionary()), "[Beacon] Cannot find Info.plist.");
  EXPECT_EQ(reasonOf(platform::Value::dictionary({{"Beacon", "text"}})),
            "[Beacon] Value of Info.plist key \"Beacon\" must be a NSDictionary.");
  BCNConsoleCapture console;
  // An API key that is not a string raises. A missing Kits entry only writes a warning to the
  // console.
  EXPECT_EQ(reasonOf(platform::Value::dictionary(
                {{"Beacon", platform::Value::dictionary({{"APIKey", 5}})}})),
            "[Beacon] Value of Info.plist[Beacon][APIKey] must contain your Beacon API Key.");
  EXPECT_TRUE(
      console.contains("[Beacon] [Beacon] Value of Info.plist[Beacon][Kits] should be a NSArray."));
  EXPECT_EQ(reasonOf(platform::Value::dictionary(
                {{"Beacon", platform::Value::dictionary({{"APIKey", "k"}})}})),
            "");

  // Through with(): the first read of the API key raises, and nothing starts.
  setInfo(platform::Value::dictionary({{"CFBundleIdentifier", "com.example.app"}}));
  // With no Beacon entry, with() raises when it first reads the API key, before any kit starts.
  EXPECT_THROW(Beacon::with({"Crashtrail"}), platform::Exception);
  EXPECT_TRUE(starts().empty());
}

TEST_F(BeaconTest, APIKeySetByCodeNeedsNoInformationDictionary) {
  setInfo(platform::Value::dictionary({{"CFBundleIdentifier", "com.example.app"}}));
  // A key set in code before with() is used in place of the information dictionary's key.
  Beacon::sharedSDK()->setAPIKey("from-code");
  std::shared_ptr<Beacon> sdk = withAndAwaitSettings({"Crashtrail"});
  EXPECT_EQ(sdk->APIKey(), "from-code");
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(BeaconTest, KitConfigurationDictionaries) {
  setInfo(platform::Value::dictionary({
      {"CFBundleIdentifier", "com.example.app"},
      {"Beacon",
       platform::Value::dictionary(
           {{"APIKey", "k"},
            {"Kits", platform::Value::array(
                         {platform::Value::dictionary(
                              {{"KitName", "Crashtrail"},
                               {"KitInfo", platform::Value::dictionary({{"a", 1}})}}),
                          platform::Value::dictionary({{"KitName", "Tally"}}),
                          platform::Value::dictionary(
                              {{"KitName", "Crashtrail"},
                               {"KitInfo", platform::Value::dictionary({{"b", 2}})}})})}})},
  }));
  // There are two Crashtrail entries, and the first entry's KitInfo is the one returned.
  EXPECT_EQ(Beacon::configurationDictionaryForKitClass("Crashtrail"),
            platform::Value::dictionary({{"a", 1}}));
  // An entry without KitInfo gives an empty dictionary, while a name with no entry gives none.
  EXPECT_EQ(Beacon::configurationDictionaryForKitClass("Tally"), platform::Value::dictionary());
  EXPECT_TRUE(Beacon::configurationDictionaryForKitClass("Other").isNone());
  // An instance is looked up through its className().
  EXPECT_EQ(Beacon::sharedSDK()->configurationDictionaryForKit(CrashtrailInstance()),
            platform::Value::dictionary({{"a", 1}}));
}

TEST_F(BeaconTest, DebugSwitchAndAdvertisingToken) {
  std::shared_ptr<Beacon> sdk = Beacon::sharedSDK();
  EXPECT_FALSE(sdk->debug());
  BCNConsoleCapture console;
  sdk->kitVersionsByKitBundleIdentifier();
  // The kit-versions line is written only once debug is on.
  EXPECT_FALSE(console.contains("[Beacon] Initialized with kit versions: "));
  sdk->setDebug(true);
  EXPECT_TRUE(BCNConsoleIsDebug());
  sdk->kitVersionsByKitBundleIdentifier();
  EXPECT_TRUE(console.contains("[Beacon] Initialized with kit versions: "));

  // No advertising token exists until one is set.
  EXPECT_FALSE(sdk->advertisingToken());
  sdk->setAdvertisingToken("token");
  EXPECT_EQ(sdk->advertisingToken(), "token");
}

TEST_F(BeaconTest, KitContractNeedsItsRequiredMethods) {
  BCNKitClass incomplete;
  incomplete.name = "Digits";
  incomplete.conformsToBCNKit = true;
  // Claiming conformance is not enough: a kit without its required functions is refused and left
  // unregistered.
  EXPECT_THROW(Beacon::registerKitClass(incomplete), platform::Exception);
  EXPECT_EQ(Beacon::kitClassNamed("Digits"), nullptr);
}

}  // namespace
}  // namespace sdk
