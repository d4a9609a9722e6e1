/*
 * Checks the session metadata sent with analytics events and the crash metadata carried from one
 * run to the next. TLYMetadata is built from explicit fields, or from the Beacon registry, the
 * host bundle and the machine, and turns into an ordered dictionary for a given start time.
 * TLYCrashMetadata wraps a dictionary read from disk unchanged and reads and writes its serialised
 * file. TLYRotateCrashMetadataOperation reads the previous run's file as crash metadata, then
 * overwrites it with this run's metadata. Fixtures reset the registry and defaults stores around
 * each test and keep files under a temporary root.
 */
#include "sdk/analytics/tly_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "codecs/json_decoder.h"
#include "platform/defaults/user_defaults.h"
#include "platform/process/bundle.h"
#include "platform/process/process_info.h"
#include "platform/system/file_util.h"
#include "sdk/analytics/tly_crash_metadata.h"
#include "sdk/analytics/tly_rotate_crash_metadata_operation.h"
#include "sdk/platform/beacon.h"
#include "sdk/platform/ctr_user_defaults.h"
#include "support/temp_root.h"

namespace sdk {
namespace {

using platform::Value;

// Returns the keys in the dictionary's own order, because the ordering tests compare lists, not
// sets.
std::vector<std::string> keysOf(const Value& d) {
  std::vector<std::string> keys;
  for (const auto& k : d.keys()) keys.push_back(k.asString());
  return keys;
}

// Sets every field, so the ordering test sees the full key list. The rotation tests also get a
// known session id, "exec", and a known API key, "api".
TLYMetadata::Fields fullFields() {
  TLYMetadata::Fields f;
  f.APIKey = "api";
  f.betaToken = "beta";
  f.buildVersion = "200";
  f.bundleIdentifier = "com.varnelvpn.client";
  f.displayVersion = "1.2.0";
  f.executionIdentifier = "exec";
  f.hostModel = "Standard PC";
  f.installationId = "install";
  f.instanceIdentifier = "instance";
  f.locale = "en_US";
  f.numberOfCores = 4;
  f.OSBuildVersion = "6.1.0";
  f.OSDisplayVersion = "12.0.0";
  return f;
}

// With every field present, all 21 keys appear in this order. links_ad_support and jailbroken are
// booleans, model and machine hold the same value, and the platform is "Mac" with code 0.
TEST(TLYMetadataTest, TheDictionaryHoldsEveryFieldInItsOrder) {
  TLYMetadata metadata(fullFields());
  Value d = metadata.dictionaryRepresentationWithStartTime(1500000000);
  EXPECT_EQ(keysOf(d), (std::vector<std::string>{"generator",
                                                 "api_key",
                                                 "session_id",
                                                 "started_at",
                                                 "beta_tester_token",
                                                 "links_ad_support",
                                                 "advertising_tracking_enabled",
                                                 "install_id",
                                                 "model",
                                                 "machine",
                                                 "locale",
                                                 "os_build",
                                                 "os_version",
                                                 "platform",
                                                 "platform_code",
                                                 "cores",
                                                 "jailbroken",
                                                 "bundle_id",
                                                 "bundle_version",
                                                 "bundle_short_version",
                                                 "instance_id"}));
  EXPECT_EQ(d["generator"].asString(), "Tally Mac SDK/1.3.4");
  EXPECT_EQ(d["started_at"].asUInt64(), 1500000000u);
  EXPECT_TRUE(d["links_ad_support"].isBool());
  EXPECT_FALSE(d["links_ad_support"].asBool());
  EXPECT_TRUE(d["jailbroken"].isBool());
  EXPECT_EQ(d["model"], d["machine"]);
  EXPECT_EQ(d["platform"].asString(), "Mac");
  EXPECT_EQ(d["platform_code"].asInt64(), 0);
  EXPECT_EQ(d["cores"].asInt64(), 4);
  EXPECT_EQ(metadata.eventName(), "metadata");
}

// With only the API key set, session_id, install_id, the locale, OS and bundle keys are dropped.
// generator, api_key, started_at, the two ad flags, platform, platform_code, cores and jailbroken
// stay.
TEST(TLYMetadataTest, AbsentFieldsAreLeftOut) {
  TLYMetadata::Fields f;
  f.APIKey = "api";
  Value d = TLYMetadata(f).dictionaryRepresentationWithStartTime(0);
  EXPECT_EQ(keysOf(d),
            (std::vector<std::string>{"generator", "api_key", "started_at", "links_ad_support",
                                      "advertising_tracking_enabled", "platform", "platform_code",
                                      "cores", "jailbroken"}));
}

// Only "2:" followed by a token with no further colon unwraps. "1:", no prefix, a second colon, a
// missing token and "22:" all give nullopt.
TEST(TLYMetadataTest, BetaTokensUnwrapOnlyFromVersionTwo) {
  EXPECT_EQ(TLYMetadata::unwrapBetaToken("2:abc"), "abc");
  EXPECT_EQ(TLYMetadata::unwrapBetaToken("1:abc"), std::nullopt);
  EXPECT_EQ(TLYMetadata::unwrapBetaToken("abc"), std::nullopt);
  EXPECT_EQ(TLYMetadata::unwrapBetaToken("2:a:b"), std::nullopt);
  EXPECT_EQ(TLYMetadata::unwrapBetaToken(std::nullopt), std::nullopt);
  EXPECT_EQ(TLYMetadata::unwrapBetaToken("22:abc"), std::nullopt);
}

class TLYMetadataFromBeaconTest : public varnel::testing::TempRootTest {
 protected:
  // The bundle identifier contains slashes, so the test can show how metadata built from the
  // registry rewrites it.
  void SetUp() override {
    reset(std::make_shared<platform::Bundle>(
        "/proc/self/exe", "",
        Value::dictionary({{"CFBundleIdentifier", "com/varnel/client"},
                           {"CFBundleVersion", "200"},
                           {"CFBundleShortVersionString", "1.2.0"},
                           {"Beacon", Value::dictionary({{"APIKey", "0123456789abcdef"}})}})));
  }
  void TearDown() override { reset(nullptr); }
  // The registry and its stores start afresh, describing `bundle` (nullptr:
  // the running program).
  static void reset(const platform::BundlePtr& bundle) {
    Beacon::resetSharedSDKForTesting({bundle});
    CTRUserDefaults::resetStandardUserDefaultsForTesting(bundle);
    platform::UserDefaults::resetStandardUserDefaults(bundle);
  }
};

// The API key comes from the bundle's Beacon dictionary, and the token loses its "2:" prefix. The
// session and install ids are the registry's, slashes in the bundle identifier become underscores,
// and the core count matches the process's processor count.
TEST_F(TLYMetadataFromBeaconTest, FieldsComeFromTheRegistryTheHostAndTheMachine) {
  auto beacon = Beacon::sharedSDK();
  auto metadata = TLYMetadata::initWithBeacon(beacon, std::string("2:tester"));
  EXPECT_EQ(metadata->APIKey(), "0123456789abcdef");
  EXPECT_EQ(metadata->betaToken(), "tester");
  EXPECT_EQ(metadata->executionIdentifier(), beacon->executionIdentifier());
  EXPECT_EQ(metadata->installationId(), beacon->installID());
  EXPECT_EQ(metadata->bundleIdentifier(), "com_varnel_client");
  EXPECT_EQ(metadata->buildVersion(), "200");
  EXPECT_EQ(metadata->displayVersion(), "1.2.0");
  EXPECT_EQ(metadata->numberOfCores(), platform::ProcessInfo::processorCount());
  EXPECT_TRUE(metadata->OSDisplayVersion().has_value());
  EXPECT_TRUE(metadata->locale().has_value());
  EXPECT_FALSE(metadata->isJailbroken());
  EXPECT_EQ(metadata->platform(), "Mac");
}

// Each test's crash metadata file sits at "crash_metadata" under the temporary root. current()
// gives this run's metadata with every field set.
class TLYCrashMetadataTest : public varnel::testing::TempRootTest {
 protected:
  platform::URL url() { return platform::URL::fileURLWithPath(root().file("crash_metadata")); }
  std::string path() { return root().file("crash_metadata"); }
  std::shared_ptr<TLYMetadata> current() { return std::make_shared<TLYMetadata>(fullFields()); }
};

// The stored dictionary comes back unchanged, whatever start time is passed in. A None value gives
// None.
TEST_F(TLYCrashMetadataTest, TheRawDictionaryIsThePayloadWhateverTheStartTime) {
  auto stored = Value::dictionary({{"session_id", "old"}, {"started_at", 17}});
  TLYCrashMetadata metadata(stored);
  EXPECT_EQ(metadata.dictionaryRepresentationWithStartTime(99), stored);
  EXPECT_EQ(metadata.eventName(), "metadata");
  EXPECT_TRUE(TLYCrashMetadata(Value()).dictionaryRepresentationWithStartTime(1).isNone());
}

// The file holds compact JSON with owner-only permissions and reads back equal. Invalid JSON, a
// JSON array and a missing file all read as None.
TEST_F(TLYCrashMetadataTest, FilesRoundTripAndBadFilesReadAsNothing) {
  auto d = Value::dictionary({{"a", 1}, {"b", "two"}});
  ASSERT_TRUE(TLYCrashMetadata::writeSerializedDictionary(d, url()));
  EXPECT_EQ(platform::files::readFile(path()), R"({"a":1,"b":"two"})");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TLYCrashMetadata::readSerializedDictionaryFromURL(url()), d);

  ASSERT_TRUE(platform::files::writeFileAtomically(path(), "{not json", 0600));
  EXPECT_TRUE(TLYCrashMetadata::readSerializedDictionaryFromURL(url()).isNone());
  ASSERT_TRUE(platform::files::writeFileAtomically(path(), "[1,2]", 0600));
  EXPECT_TRUE(TLYCrashMetadata::readSerializedDictionaryFromURL(url()).isNone());
  EXPECT_TRUE(TLYCrashMetadata::readSerializedDictionaryFromURL(
                  platform::URL::fileURLWithPath(root().file("missing")))
                  .isNone());
}

// After main, crashMetadata holds the file's previous contents. The file now holds this run's
// metadata, with session_id taken from the executionIdentifier.
TEST_F(TLYCrashMetadataTest, RotationTakesThePreviousRunsMetadataAndStoresThisRuns) {
  auto previous = Value::dictionary({{"session_id", "previous"}});
  ASSERT_TRUE(TLYCrashMetadata::writeSerializedDictionary(previous, url()));
  double before = platform::Date::now().timeIntervalSince1970();
  auto rotation = TLYRotateCrashMetadataOperation::initWithCrashMetadataURL(url(), current());
  rotation->main();
  ASSERT_TRUE(rotation->crashMetadata());
  EXPECT_EQ(rotation->crashMetadata()->rawMetadataDictionary(), previous);

  Value stored = TLYCrashMetadata::readSerializedDictionaryFromURL(url());
  EXPECT_EQ(stored["session_id"].asString(), "exec");
  // The earlier time is cut to whole seconds, so a started_at stored without a fraction still
  // passes the lower bound.
  EXPECT_GE(stored["started_at"].asDouble(),
            static_cast<double>(static_cast<std::uint64_t>(before)));
  EXPECT_LE(stored["started_at"].asDouble(), platform::Date::now().timeIntervalSince1970());
}

// With no file, the previous metadata is an empty dictionary and a file is still written. With a
// garbage file, the previous metadata is None, and the file is replaced by this run's metadata.
TEST_F(TLYCrashMetadataTest, RotationWithoutAFileOrWithABadOne) {
  auto first = TLYRotateCrashMetadataOperation::initWithCrashMetadataURL(url(), current());
  first->main();
  EXPECT_EQ(first->crashMetadata()->rawMetadataDictionary(), Value::dictionary());
  EXPECT_TRUE(platform::files::readFile(path()).has_value());

  ASSERT_TRUE(platform::files::writeFileAtomically(path(), "garbage", 0600));
  auto second = TLYRotateCrashMetadataOperation::initWithCrashMetadataURL(url(), current());
  second->main();
  ASSERT_TRUE(second->crashMetadata());
  EXPECT_TRUE(second->crashMetadata()->rawMetadataDictionary().isNone());
  EXPECT_EQ(TLYCrashMetadata::readSerializedDictionaryFromURL(url())["api_key"].asString(), "api");
}

}  // namespace
}  // namespace sdk
