/*
 * Gathers the facts sent as a log's metadata. initWithBeacon reads the beacon's identifiers, the
 * bundle's versions and the host's facts once, turns empty text into absent, and stores them in a
 * Fields record. dictionaryRepresentationWithStartTime then lays them out under the service's keys
 * and skips any absent text. It also adds the start time and the values asked for when the
 * dictionary is built: the advertising identifier and flags, and the platform code.
 */
#include "sdk/analytics/tly_metadata.h"

#include <utility>

#include "platform/foundation/exception.h"
#include "platform/process/process_info.h"
#include "platform/system/current_locale.h"
#include "sdk/platform/bcn_application.h"
#include "sdk/platform/bcn_host.h"
#include "sdk/platform/beacon.h"

namespace sdk {
namespace {

// Our fact functions answer "" for a missing value: that is absent here.
TLYMetadata::Text nonEmpty(std::string text) {
  // Example: a model query that answers "" leaves hostModel absent, so "model" and "machine" are
  // left out rather than sent empty.
  if (text.empty()) return std::nullopt;
  return text;
}

// An optional counts as absent both when it is nullopt and when it holds "", so callers need not
// tell the two apart.
TLYMetadata::Text nonEmpty(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return nonEmpty(std::move(*text));
}

platform::Value text(const TLYMetadata::Text& t) {
  return t ? platform::Value(*t) : platform::Value();
}

}  // namespace

std::shared_ptr<TLYMetadata> TLYMetadata::initWithBeacon(const std::shared_ptr<Beacon>& beacon,
                                                         const Text& betaToken) {
  Fields f;
  if (beacon) {
    // The registration read the key already; a misconfigured host raised
    // there. Should the read still raise here (on the event queue, where
    // nothing could catch it), the key is simply absent.
    try {
      f.APIKey = nonEmpty(beacon->APIKey());
    } catch (const platform::Exception&) {
      f.APIKey = std::nullopt;
    }
    f.executionIdentifier = nonEmpty(beacon->executionIdentifier());
    f.installationId = nonEmpty(beacon->installID());
    f.instanceIdentifier = nonEmpty(beacon->instanceIdentifier());
  }
  f.betaToken = unwrapBetaToken(betaToken);
  // The program the registry describes.
  const platform::BundlePtr bundle = beacon ? beacon->bundle() : platform::Bundle::main();
  f.buildVersion = nonEmpty(BCNApplicationGetBuildVersion(bundle));
  f.bundleIdentifier = nonEmpty(BCNApplicationGetBundleIdentifier(bundle));
  f.displayVersion = nonEmpty(BCNApplicationGetDisplayVersion(bundle));
  f.hostModel = nonEmpty(BCNHostGetModel());
  f.isJailbroken = computeIsJailbroken();
  f.locale = nonEmpty(platform::CurrentLocale::identifier());
  f.numberOfCores = platform::ProcessInfo::processorCount();
  f.OSBuildVersion = nonEmpty(BCNHostGetOSBuildVersion());
  f.OSDisplayVersion = nonEmpty(BCNHostGetOSDisplayVersion());
  return std::make_shared<TLYMetadata>(std::move(f));
}

TLYMetadata::TLYMetadata(Fields fields) : f_(std::move(fields)) {}

// Only "2:<value>" with exactly one colon is accepted, and the text after the colon is kept.
// "2:abc" gives "abc" and "2:" gives "". "abc", "3:abc" and "2:a:b" all give absent.
TLYMetadata::Text TLYMetadata::unwrapBetaToken(const Text& token) {
  if (!token) return std::nullopt;
  std::size_t colon = token->find(':');
  if (colon == std::string::npos) return std::nullopt;
  if (token->find(':', colon + 1) != std::string::npos) return std::nullopt;
  if (token->compare(0, colon, "2") != 0) return std::nullopt;
  return token->substr(colon + 1);
}

void TLYMetadata::setValueInDictionary(platform::Value& dictionary, const char* key,
                                       const platform::Value& object) {
  // Only a None value is skipped, so an absent field leaves its key out of the dictionary rather
  // than storing an empty value.
  if (object.isNone()) return;
  dictionary.set(key, object);
}

platform::Value TLYMetadata::dictionaryRepresentationWithStartTime(std::uint64_t startTime) const {
  platform::Value d = platform::Value::mutableDictionary();
  setValueInDictionary(d, "generator", platform::Value(kTLYMetadataGenerator));
  setValueInDictionary(d, "api_key", text(f_.APIKey));
  setValueInDictionary(d, "session_id", text(f_.executionIdentifier));
  setValueInDictionary(d, "started_at", platform::Value(startTime));
  setValueInDictionary(d, "advertising_id", text(identifierForAdvertising()));
  setValueInDictionary(d, "beta_tester_token", text(f_.betaToken));
  setValueInDictionary(d, "links_ad_support", platform::Value(advertisingSupportFrameworkLinked()));
  setValueInDictionary(d, "advertising_tracking_enabled",
                       platform::Value(trackingForAdvertisingEnabled()));
  setValueInDictionary(d, "install_id", text(f_.installationId));
  setValueInDictionary(d, "model", text(f_.hostModel));
  // hostModel fills both "model" and "machine", so the two keys either hold the same text or are
  // both left out.
  setValueInDictionary(d, "machine", text(f_.hostModel));
  setValueInDictionary(d, "locale", text(f_.locale));
  setValueInDictionary(d, "os_build", text(f_.OSBuildVersion));
  setValueInDictionary(d, "os_version", text(f_.OSDisplayVersion));
  setValueInDictionary(d, "platform", text(f_.platform));
  setValueInDictionary(d, "platform_code", platform::Value(platformCode()));
  setValueInDictionary(d, "cores", platform::Value(f_.numberOfCores));
  setValueInDictionary(d, "jailbroken", platform::Value(f_.isJailbroken));
  setValueInDictionary(d, "bundle_id", text(f_.bundleIdentifier));
  setValueInDictionary(d, "bundle_version", text(f_.buildVersion));
  setValueInDictionary(d, "bundle_short_version", text(f_.displayVersion));
  setValueInDictionary(d, "instance_id", text(f_.instanceIdentifier));
  return d;
}

}  // namespace sdk
