/*
 * Checks host and application facts. These include the operating system version read from an
 * os-release file under a test root, a number derived from that version, a model string with a
 * length limit, and values from a bundle's information dictionary such as identifier, versions,
 * names, install source and a device-identifier switch. The fixture points HostInfo at its own
 * directory, so each test writes only the files it needs. It rebuilds the bundle on every setInfo
 * call, so a test can try several dictionaries in turn. Install source depends on both parts,
 * since the receipt is checked only when the version number allows it.
 */
#include "sdk/platform/bcn_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/process/bundle.h"
#include "platform/process/host_info.h"
#include "sdk/platform/bcn_application.h"
#include "support/temp_root.h"

namespace sdk {
namespace {

// Host facts over a file root of the test's own, and a main bundle made of
// an information dictionary.
class BCNHostTest : public varnel::testing::TempRootTest {
 protected:
  // HostInfo built over fs_ reads its files below that directory.
  void SetUp() override {
    fs_ = root().file("fs");
    host_ = platform::HostInfo(fs_);
  }
  // Creates missing parent folders first, so deep paths such as the dmi product file can be
  // written in one call.
  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void setOSVersion(const std::string& version) {
    // Writes only a VERSION_ID line. The other os-release fields are left out.
    write(fs_ + "/etc/os-release", "VERSION_ID=\"" + version + "\"\n");
  }
  void setInfo(platform::Value info) {
    resources_ = root().file("bundle");
    std::filesystem::create_directories(resources_);
    // Makes a new bundle on each call, with its resources folder under the test root, replacing
    // the previous one.
    bundle_ = std::make_shared<platform::Bundle>(resources_ + "/app", resources_, std::move(info));
  }
  std::string fs_;
  platform::HostInfo host_;  // reads below fs_
  std::string resources_;
  platform::BundlePtr bundle_;  // the program whose facts are asked for
};

// Minors 6 to 9 give 1060 to 1090, and minors 10 to 12 give 101000 to 101200. Any other minor,
// such as 5 or 13 or the 0 of major 12, gives 0.
TEST(BCNHostVersionNumber, ByMinorVersionAlone) {
  auto number = [](long major, long minor) {
    return BCNHostGetOSVersionNumberFor({major, minor, 4});
  };
  EXPECT_EQ(number(10, 6), 1060u);
  EXPECT_EQ(number(10, 7), 1070u);
  EXPECT_EQ(number(10, 8), 1080u);
  EXPECT_EQ(number(10, 9), 1090u);
  EXPECT_EQ(number(10, 10), 101000u);
  EXPECT_EQ(number(10, 11), 101100u);
  EXPECT_EQ(number(10, 12), 101200u);
  EXPECT_EQ(number(10, 13), 0u);
  EXPECT_EQ(number(10, 5), 0u);
  EXPECT_EQ(number(12, 0), 0u);
  EXPECT_EQ(number(99, 9), 1090u);  // the major version plays no part
}

TEST_F(BCNHostTest, DisplayVersionAndNumberFollowTheSystemVersion) {
  setOSVersion("10.9.5");
  EXPECT_EQ(BCNHostGetOSDisplayVersion(host_), "10.9.5");
  EXPECT_EQ(BCNHostGetOSVersionNumber(host_), 1090u);
  setOSVersion("12");
  // A one-part version is filled out with zeros for display. Its minor is 0, so the number is 0.
  EXPECT_EQ(BCNHostGetOSDisplayVersion(host_), "12.0.0");
  EXPECT_EQ(BCNHostGetOSVersionNumber(host_), 0u);
}

TEST_F(BCNHostTest, SysctlValuesThatDoNotFitTheBufferAreNil) {
  // 127 characters fit and come back with the trailing newline removed. 128 characters do not fit
  // and give no value.
  write(fs_ + "/sys/class/dmi/id/product_name", std::string(127, 'm') + "\n");
  EXPECT_EQ(BCNHostGetModel(host_), std::string(127, 'm'));
  write(fs_ + "/sys/class/dmi/id/product_name", std::string(128, 'm') + "\n");
  EXPECT_FALSE(BCNHostGetModel(host_));
  // An unknown name gives no value.
  EXPECT_FALSE(BCNHostGetSysctlString("no.such.name", host_));
  // The build version matches what a HostInfo built without the test root reports, so it does not
  // come from files under fs_.
  EXPECT_EQ(BCNHostGetOSBuildVersion(host_), platform::HostInfo().sysctlString("kern.osversion"));
  EXPECT_TRUE(BCNHostGetOSBuildVersion(host_));
}

TEST_F(BCNHostTest, BundleIdentifierReplacesSlashes) {
  setInfo(platform::Value::dictionary({{"CFBundleIdentifier", "com.example/a/b"}}));
  // Each slash becomes an underscore. With no identifier, the result is an empty string, not an
  // absent value.
  EXPECT_EQ(BCNApplicationGetBundleIdentifier(bundle_), "com.example_a_b");
  setInfo(platform::Value::dictionary());
  EXPECT_EQ(BCNApplicationGetBundleIdentifier(bundle_), "");
}

TEST_F(BCNHostTest, VersionsAndNameFallbacks) {
  setInfo(platform::Value::dictionary({{"CFBundleVersion", "200"},
                                       {"CFBundleShortVersionString", "1.2.0"},
                                       {"CFBundleName", "Short"},
                                       {"CFBundleDisplayName", "Display"}}));
  EXPECT_EQ(BCNApplicationGetBuildVersion(bundle_), "200");
  EXPECT_EQ(BCNApplicationGetDisplayVersion(bundle_), "1.2.0");
  // The display name wins over the short name when both are present.
  EXPECT_EQ(BCNApplicationGetName(bundle_), "Display");
  setInfo(platform::Value::dictionary({{"CFBundleVersion", "200"}, {"CFBundleName", "Short"}}));
  EXPECT_EQ(BCNApplicationGetName(bundle_), "Short");
  setInfo(platform::Value::dictionary({{"CFBundleVersion", "200"}, {"CFBundleName", 7}}));
  // A name that is not a string is ignored and the build version is used instead. With no short
  // version string, the display version is empty.
  EXPECT_EQ(BCNApplicationGetName(bundle_), "200");
  EXPECT_EQ(BCNApplicationGetDisplayVersion(bundle_), "");
}

TEST_F(BCNHostTest, ReceiptIsLookedForOnlyOnSystemsThatKnowIt) {
  setInfo(platform::Value::dictionary({{"CFBundleIdentifier", "a"}}));
  // The receipt path is derived from the bundle, and write() creates its folders.
  write(BCNApplicationGetAppStoreReceiptPath(bundle_), "receipt");
  setOSVersion("10.13.1");  // number 0: below 1070, the file is not looked at
  EXPECT_FALSE(BCNApplicationHasAppStoreReceipt(host_, bundle_));
  EXPECT_EQ(BCNApplicationGetInstallSource(host_, bundle_), kBCNInstallSourceDeveloper);
  // 10.6.8 maps to 1060, still below 1070.
  setOSVersion("10.6.8");
  EXPECT_FALSE(BCNApplicationHasAppStoreReceipt(host_, bundle_));
  setOSVersion("10.9.1");
  // 10.9.1 maps to 1090, so the file is checked and the install source becomes the store.
  EXPECT_TRUE(BCNApplicationHasAppStoreReceipt(host_, bundle_));
  EXPECT_EQ(BCNApplicationGetInstallSource(host_, bundle_), kBCNInstallSourceAppStore);
  // Removing the file turns the answer back to false.
  std::filesystem::remove(BCNApplicationGetAppStoreReceiptPath(bundle_));
  EXPECT_FALSE(BCNApplicationHasAppStoreReceipt(host_, bundle_));
}

TEST_F(BCNHostTest, InstallSourceSignedForDistribution) {
  // Version "12" gives number 0, so the receipt check plays no part here.
  setOSVersion("12");
  setInfo(platform::Value::dictionary({{"CrashtrailSignedForDistribution", true}}));
  // A boolean true marks the bundle as signed. The string "NO" gives false, and the install source
  // falls back to developer.
  EXPECT_TRUE(BCNApplicationIsSignedForDistribution(bundle_));
  EXPECT_EQ(BCNApplicationGetInstallSource(host_, bundle_), kBCNInstallSourceSignedForDistribution);
  setInfo(platform::Value::dictionary({{"CrashtrailSignedForDistribution", "NO"}}));
  EXPECT_FALSE(BCNApplicationIsSignedForDistribution(bundle_));
  EXPECT_EQ(BCNApplicationGetInstallSource(host_, bundle_), kBCNInstallSourceDeveloper);
}

TEST_F(BCNHostTest, DeviceIdentifierSwitchPrecedence) {
  setInfo(platform::Value::dictionary());
  // With no key at all, the switch defaults to collecting.
  EXPECT_TRUE(BCNApplicationCollectsDeviceIdentifiers(bundle_));
  setInfo(platform::Value::dictionary({{"CrashtrailCollectDeviceIdentifiers", false}}));
  EXPECT_FALSE(BCNApplicationCollectsDeviceIdentifiers(bundle_));
  setInfo(platform::Value::dictionary(
      {{"CrashtrailCollectDeviceIdentifiers", false},
       {"Beacon", platform::Value::dictionary({{"ReportIdentifiers", true}})}}));
  // The nested ReportIdentifiers value takes precedence over the top-level false.
  EXPECT_TRUE(BCNApplicationCollectsDeviceIdentifiers(bundle_));
  setInfo(platform::Value::dictionary(
      {{"Beacon", platform::Value::dictionary({{"ReportIdentifiers", false}})}}));
  // A nested false on its own also turns collection off.
  EXPECT_FALSE(BCNApplicationCollectsDeviceIdentifiers(bundle_));
}

}  // namespace
}  // namespace sdk
