/*
 * Derives application facts from a bundle's information dictionary through three local helpers:
 * infoValue answers an empty Value for a null bundle, infoString turns any non-string entry into
 * "", and boolValue tells an absent entry (nullopt) from a present one. The public functions build
 * their fallbacks on these helpers, so none of them handles a null bundle itself. The install
 * source checks the receipt first, so a bundle with both a receipt and the signed-for-distribution
 * flag reports 4.
 */
#include "sdk/platform/bcn_application.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "platform/process/bundle.h"
#include "sdk/platform/bcn_host.h"

namespace sdk {

namespace {

platform::Value infoValue(const platform::BundlePtr& bundle, std::string_view key) {
  return bundle ? bundle->objectForInfoDictionaryKey(key) : platform::Value();
}

std::string infoString(const platform::BundlePtr& bundle, std::string_view key) {
  platform::Value value = infoValue(bundle, key);
  return value.isString() ? value.asString() : std::string();
}

// The design's boolValue of a plist entry: numbers and strings convert, a
// present entry of another kind counts as NO.
std::optional<bool> boolValue(const platform::Value& value) {
  // Answering nullopt lets callers fall through to the next key, while a present entry of some
  // other kind stops the fallback with false.
  if (value.isNone() || value.isNull()) return std::nullopt;
  if (value.isNumber() || value.isString()) return value.asBool();
  return false;
}

}  // namespace

std::string BCNApplicationGetBundleIdentifier(const platform::BundlePtr& bundle) {
  std::string identifier = bundle ? bundle->bundleIdentifier() : std::string();
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  return identifier;
}

std::string BCNApplicationGetBuildVersion(const platform::BundlePtr& bundle) {
  return infoString(bundle, platform::kCFBundleVersionKey);
}

std::string BCNApplicationGetDisplayVersion(const platform::BundlePtr& bundle) {
  return infoString(bundle, platform::kCFBundleShortVersionStringKey);
}

std::string BCNApplicationGetName(const platform::BundlePtr& bundle) {
  std::string name = infoString(bundle, kCFBundleDisplayNameKey);
  if (name.empty()) name = infoString(bundle, platform::kCFBundleNameKey);
  // With neither name key set, the name becomes the build version, for example "42".
  if (name.empty()) name = BCNApplicationGetBuildVersion(bundle);
  return name;
}

std::string BCNApplicationGetAppStoreReceiptPath(const platform::BundlePtr& bundle) {
  if (!bundle) return {};
  return bundle->resourcePath() + "/_MASReceipt/receipt";
}

bool BCNApplicationHasAppStoreReceipt(const platform::HostInfo& host,
                                      const platform::BundlePtr& bundle) {
  // The version is compared as a packed number such as 1070; below it the file system is not
  // consulted at all.
  if (BCNHostGetOSVersionNumber(host) < 1070) return false;
  std::string path = BCNApplicationGetAppStoreReceiptPath(bundle);
  struct stat st {};
  // The path is empty only for a null bundle, because a non-null one always gets the
  // "/_MASReceipt/receipt" suffix.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool BCNApplicationIsSignedForDistribution(const platform::BundlePtr& bundle) {
  return boolValue(infoValue(bundle, kBCNCrashtrailSignedForDistributionKey)).value_or(false);
}

std::int64_t BCNApplicationGetInstallSource(const platform::HostInfo& host,
                                            const platform::BundlePtr& bundle) {
  if (BCNApplicationHasAppStoreReceipt(host, bundle)) return kBCNInstallSourceAppStore;
  if (BCNApplicationIsSignedForDistribution(bundle)) return kBCNInstallSourceSignedForDistribution;
  return kBCNInstallSourceDeveloper;
}

bool BCNApplicationCollectsDeviceIdentifiers(const platform::BundlePtr& bundle) {
  platform::Value beacon = infoValue(bundle, "Beacon");
  // A nested "Beacon" entry wins even when it says false; the top-level key is read only when the
  // nested one is absent.
  if (std::optional<bool> report = boolValue(beacon[kBCNReportIdentifiersKey])) return *report;
  if (std::optional<bool> collect =
          boolValue(infoValue(bundle, kBCNCrashtrailCollectDeviceIdentifiersKey))) {
    return *collect;
  }
  return true;
}

}  // namespace sdk
