/*
 * Tests the helper installer against a fake application folder in a temporary root. The folder
 * holds a client script and, when a test ships one, a helper script with an optional information
 * plist beside it. Each test runs CodesigningUtilities on that folder and then inspects the
 * installed program, its launch record, the systemd units and the helper configuration.
 * Authorization goes through a policy lambda that counts every request and denies it while refuse_
 * is set, so a test can tell whether an install asked for rights at all. Versions are read back
 * through bundleVersionForCodeSignedItemAtURL.
 */
#include "client/core/helper_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/plist/property_list.h"
#include "platform/servicemanagement/service_management.h"
#include "platform/system/file_util.h"
#include "platform/system/paths.h"
#include "platform/xpc/service_names.h"
#include "support/temp_root.h"

namespace {

using platform::sysconfig::Authorization;
using platform::sysconfig::AuthorizationStatus;

class HelperInstallerTest : public varnel::testing::TempRootTest {
 protected:
  // The bundle is derived from the client executable in appFolder_, and ship() places the helper
  // next to it in the same folder. The policy lambda captures this, so changing refuse_ in the
  // middle of a test changes the answer to the next request.
  void SetUp() override {
    appFolder_ = root().file("app");
    platform::paths::createDirectories(appFolder_);
    writeProgram(appFolder_ + "/VarnelVPN", "client");
    bundle_ = platform::Bundle::forExecutable(appFolder_ + "/VarnelVPN");
    authorization_.policy = [this](const std::string&) {
      // The count rises whether the request is granted or denied. A test that resets it to 0 and
      // still sees 0 afterwards knows that no authorization was requested.
      ++authorizationRequests_;
      return refuse_ ? platform::sysconfig::kAuthorizationDenied
                     : platform::sysconfig::kAuthorizationSuccess;
    };
  }

  static void writeProgram(const std::string& path, const std::string& marker) {
    // The marker sits in a shell comment line, so installedText() can tell which copy is at the
    // installed path. Mode 0755 is what the fresh-install test expects the installed copy to keep.
    ASSERT_TRUE(platform::files::writeFileAtomically(path, "#!/bin/sh\n# " + marker + "\n", 0755));
  }
  static void writeInfo(const std::string& programPath, const std::string& version) {
    // The plist goes next to the program as "<program>.plist". Its identifier is the helper's
    // label, and CFBundleVersion carries the version that the installer compares.
    platform::Value info =
        platform::Value::dictionary({{"CFBundleIdentifier", "VarnelHelper"},
                                     {"CFBundleVersion", platform::Value(version)},
                                     {"CFBundleShortVersionString", "1.2.0"}});
    ASSERT_TRUE(platform::plist::writeFile(programPath + ".plist", info));
  }
  // The helper shipped inside the client's installation.
  void ship(const std::string& version) {
    writeProgram(appFolder_ + "/VarnelHelper", "helper " + version);
    // An empty version ships the program without an information file, which leaves its version
    // unreadable.
    if (!version.empty()) writeInfo(appFolder_ + "/VarnelHelper", version);
  }
  std::string installedProgram() {
    // Asks the service-management layer where the label's program is installed; the tests never
    // build this path themselves.
    return platform::servicemanagement::installedHelperPath("VarnelHelper");
  }
  std::optional<std::string> installedVersion() {
    // Yields no value when nothing is installed, which the refusal and foreign-helper tests rely
    // on.
    return client::CodesigningUtilities::bundleVersionForCodeSignedItemAtURL(installedProgram());
  }
  std::string installedText() { return platform::files::readFile(installedProgram()).value_or(""); }

  std::string appFolder_;
  std::shared_ptr<const platform::Bundle> bundle_;
  Authorization::Options authorization_;  // counts requests, refuses on refuse_
  int authorizationRequests_ = 0;
  bool refuse_ = false;
};

TEST_F(HelperInstallerTest, FreshInstallPutsProgramRecordUnitsAndConfigurationInPlace) {
  ship("200");
  client::CodesigningUtilities utilities(bundle_, authorization_);
  ASSERT_TRUE(utilities.installHelperWithLabel("VarnelHelper"));
  EXPECT_EQ(installedVersion(), "200");
  EXPECT_NE(installedText().find("helper 200"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(installedProgram().c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits, so the result must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The launch record must point at the installed copy, not at the shipped one, and declare
  // exactly one service under the label.
  auto record = platform::xpc::readLaunchRecord(platform::xpc::launchRecordPath("VarnelHelper"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->program, installedProgram());
  ASSERT_EQ(record->machServices.size(), 1u);
  EXPECT_EQ(record->machServices[0], "VarnelHelper");

  std::string units = platform::paths::systemdUnits();
  auto socket = platform::files::readFile(units + "/varnel-helper.socket");
  auto service = platform::files::readFile(units + "/varnel-helper.service");
  ASSERT_TRUE(socket && service);
  // The socket unit must listen on the same path that clients compute for the service, or
  // connections would miss the helper.
  EXPECT_NE(socket->find("ListenStream=" + platform::xpc::socketPathForService("VarnelHelper")),
            std::string::npos);
  EXPECT_NE(service->find("ExecStart=" + installedProgram()), std::string::npos);
  auto config = platform::files::readFile(platform::paths::system("/etc/varnel/helper.conf"));
  ASSERT_TRUE(config);
  // The helper configuration names the client executable that installed it.
  EXPECT_NE(config->find("Client=" + appFolder_ + "/VarnelVPN"), std::string::npos);
}

TEST_F(HelperInstallerTest, SameVersionIsKeptWithoutAskingForAuthorization) {
  ship("200");
  client::CodesigningUtilities first(bundle_, authorization_);
  ASSERT_TRUE(first.installHelperWithLabel("VarnelHelper"));
  // Mark the installed copy so that a reinstall would show.
  writeProgram(installedProgram(), "installed marker");
  // Resetting the count here makes only the second install's requests visible.
  authorizationRequests_ = 0;
  client::CodesigningUtilities second(bundle_, authorization_);
  EXPECT_TRUE(second.installHelperWithLabel("VarnelHelper"));
  EXPECT_EQ(authorizationRequests_, 0);
  EXPECT_NE(installedText().find("installed marker"), std::string::npos);
}

// A helper that speaks another protocol than the client is replaced on
// demand, whatever the versions say, under the same authorization.
TEST_F(HelperInstallerTest, ReplacingInstallsTheShippedHelperEvenOfTheSameVersion) {
  ship("200");
  ASSERT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  writeProgram(installedProgram(), "installed marker");
  // The installed copy gets the same version as the shipped one, so only the forced replace path
  // can explain the helper being overwritten.
  writeInfo(installedProgram(), "200");
  authorizationRequests_ = 0;
  client::CodesigningUtilities utilities(bundle_, authorization_);
  EXPECT_TRUE(utilities.replaceHelperWithLabel("VarnelHelper"));
  // At least one request is required; more than one is tolerated.
  EXPECT_GE(authorizationRequests_, 1);
  EXPECT_NE(installedText().find("helper 200"), std::string::npos);
  // Refused: the installed helper is not replaced, and the user hears why.
  refuse_ = true;
  writeProgram(installedProgram(), "installed marker");
  EXPECT_FALSE(utilities.replaceHelperWithLabel("VarnelHelper"));
  EXPECT_FALSE(utilities.failureMessage().empty());
  EXPECT_NE(installedText().find("installed marker"), std::string::npos);
  // Nothing shipped: nothing to replace it with.
  refuse_ = false;
  ::unlink((appFolder_ + "/VarnelHelper.plist").c_str());
  // The shipped program is still present here, but without its plist its version is unreadable,
  // and replacing still fails.
  EXPECT_FALSE(utilities.replaceHelperWithLabel("VarnelHelper"));
  EXPECT_FALSE(utilities.failureMessage().empty());
}

TEST_F(HelperInstallerTest, DifferentShippedVersionReplacesTheInstalledHelper) {
  ship("199");
  ASSERT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  ship("200");
  ASSERT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  EXPECT_EQ(installedVersion(), "200");
  EXPECT_NE(installedText().find("helper 200"), std::string::npos);
}

// Once the shipped plist is removed, the shipped script does not answer for its version, so the
// installer keeps the working helper and still reports success. It does the same once the program
// itself is gone, and in both cases it asks for no authorization.
TEST_F(HelperInstallerTest, UnreadableShippedVersionKeepsTheWorkingHelper) {
  ship("200");
  ASSERT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  // The shipped copy loses its information file, then the program itself.
  ::unlink((appFolder_ + "/VarnelHelper.plist").c_str());
  authorizationRequests_ = 0;
  EXPECT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  ::unlink((appFolder_ + "/VarnelHelper").c_str());
  EXPECT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  EXPECT_EQ(authorizationRequests_, 0);
  EXPECT_EQ(installedVersion(), "200");
}

TEST_F(HelperInstallerTest, RefusedAuthorizationFailsAndChangesNothing) {
  ship("200");
  refuse_ = true;
  platform::Error error;
  client::CodesigningUtilities utilities(bundle_, authorization_);
  // Refusal is reported as a status-domain error whose code is the authorization denial itself.
  EXPECT_FALSE(utilities.blessHelperWithLabel("VarnelHelper", &error));
  EXPECT_EQ(error.domain(), platform::servicemanagement::kOSStatusErrorDomain);
  EXPECT_EQ(error.code(), platform::sysconfig::kAuthorizationDenied);
  EXPECT_FALSE(utilities.installHelperWithLabel("VarnelHelper"));
  EXPECT_FALSE(installedVersion());

  // An update refused by the user leaves the old helper working.
  refuse_ = false;
  ship("199");
  ASSERT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  refuse_ = true;
  // A newer version is shipped while the user refuses, so the update fails and version 199 stays
  // installed.
  ship("200");
  EXPECT_FALSE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  EXPECT_EQ(installedVersion(), "199");
}

TEST_F(HelperInstallerTest, MissingOrForeignShippedHelperIsNotInstalled) {
  client::CodesigningUtilities utilities(bundle_, authorization_);
  platform::Error error;
  // With no shipped helper at all, the error is kSMErrorToolNotValid. A helper whose plist names
  // another identifier gets kSMErrorInvalidSignature instead, and nothing is installed in either
  // case.
  EXPECT_FALSE(utilities.blessHelperWithLabel("VarnelHelper", &error));
  EXPECT_EQ(error.code(), platform::servicemanagement::kSMErrorToolNotValid);
  writeProgram(appFolder_ + "/VarnelHelper", "other");
  platform::Value info = platform::Value::dictionary(
      {{"CFBundleIdentifier", "SomethingElse"}, {"CFBundleVersion", "200"}});
  ASSERT_TRUE(platform::plist::writeFile(appFolder_ + "/VarnelHelper.plist", info));
  EXPECT_FALSE(utilities.blessHelperWithLabel("VarnelHelper", &error));
  EXPECT_EQ(error.code(), platform::servicemanagement::kSMErrorInvalidSignature);
  EXPECT_FALSE(installedVersion());
}

TEST_F(HelperInstallerTest, InformationEmbeddedInTheProgramIsRead) {
  // A helper without an information file prints its list when asked.
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>VarnelHelper</string>"
      "<key>CFBundleVersion</key><string>201</string></dict></plist>";
  // The script prints the plist only when its first argument is --info-plist, so the version 201
  // can only come from running the program, because no .plist file exists beside it.
  ASSERT_TRUE(platform::files::writeFileAtomically(
      appFolder_ + "/VarnelHelper",
      "#!/bin/sh\n[ \"$1\" = --info-plist ] && printf '%s\\n' '" + plist + "'\n", 0755));
  EXPECT_EQ(client::CodesigningUtilities::bundleVersionForCodeSignedItemAtURL(appFolder_ +
                                                                              "/VarnelHelper"),
            "201");
  ASSERT_TRUE(
      client::CodesigningUtilities(bundle_, authorization_).installHelperWithLabel("VarnelHelper"));
  EXPECT_EQ(installedVersion(), "201");
}

TEST(ServiceManagementTest, UnitNamesAndVersionsOfOddPaths) {
  // A label made of two capitalized words becomes the lowercase words joined by a hyphen, while an
  // all-lowercase label stays unchanged.
  EXPECT_EQ(platform::servicemanagement::unitNameForLabel("VarnelHelper"), "varnel-helper");
  EXPECT_EQ(platform::servicemanagement::unitNameForLabel("helper"), "helper");
  // An absent path, an empty path and a path that does not exist each give no version rather than
  // an error.
  EXPECT_FALSE(client::CodesigningUtilities::bundleVersionForCodeSignedItemAtURL(std::nullopt));
  EXPECT_FALSE(client::CodesigningUtilities::bundleVersionForCodeSignedItemAtURL(""));
  EXPECT_FALSE(client::CodesigningUtilities::bundleVersionForCodeSignedItemAtURL("/nonexistent/x"));
}

}  // namespace
