/*
 * Drives one launch's chain of requests: store the API key and kit versions, download settings,
 * then on the download's delegate call either end the session, run one create (whose success
 * downloads again), or post the notification and run one update. The manager's fields are read and
 * written only under mutex_, and each step copies what it needs out through the locked getters
 * before starting an operation or calling out. The download and onboarding operations call back
 * through weak_from_this(), so the manager must be owned by a std::shared_ptr or no delegate call
 * ever arrives.
 */
#include "sdk/platform/bcn_settings_onboarding_manager.h"

#include <cstdlib>

#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"
#include "sdk/platform/bcn_application_identifier_model.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_icon.h"
#include "sdk/platform/bcn_network_client.h"
#include "sdk/platform/bcn_pinned_certificates.h"
#include "sdk/platform/bcn_settings.h"
#include "sdk/platform/beacon.h"

namespace sdk {

// bundle_ is declared before networkClient_, so it is already set when the pinned certificates are
// built from it; those include the local service's authority only when the bundle configures one.
BCNSettingsOnboardingManager::BCNSettingsOnboardingManager(
    std::shared_ptr<BCNApplicationIdentiferModel> model, platform::BundlePtr bundle)
    : model_(std::move(model)),
      bundle_(std::move(bundle)),
      networkClient_(BCNNetworkClient::create(
          nullptr, BCNNetworkClient::Certificates(*BCNPinnedCertificates(bundle_)))) {}

BCNSettingsOnboardingManager::~BCNSettingsOnboardingManager() = default;

void BCNSettingsOnboardingManager::beginSettingsAndOnboardingOperationsWithAPIKey(
    std::string apiKey, platform::Value kitVersionsByKitBundleIdentifier) {
  {
    std::lock_guard lock(mutex_);
    // Stored before the download starts because beginSettingsDownload() reads them back through
    // APIKey() and the onboarding step through kitVersionsByKitBundleIdentifier().
    apiKey_ = std::move(apiKey);
    kitVersions_ = std::move(kitVersionsByKitBundleIdentifier);
  }
  beginSettingsDownload();
}

std::string BCNSettingsOnboardingManager::APIKey() const {
  std::lock_guard lock(mutex_);
  return apiKey_;
}

platform::Value BCNSettingsOnboardingManager::kitVersionsByKitBundleIdentifier() const {
  std::lock_guard lock(mutex_);
  return kitVersions_;
}

bool BCNSettingsOnboardingManager::hasAttemptedAppConfigure() const {
  std::lock_guard lock(mutex_);
  return hasAttemptedAppConfigure_;
}

std::shared_ptr<BCNOnboardingOperation> BCNSettingsOnboardingManager::onboardingOperation() const {
  std::lock_guard lock(mutex_);
  return onboardingOperation_;
}

std::shared_ptr<BCNSettings> BCNSettingsOnboardingManager::settingsModel() {
  // The path is built before the lock is taken, so the lock is not held while calling into the
  // bundle and the platform paths.
  const std::string path = settingsPath();
  std::lock_guard lock(mutex_);
  // Made once and shared: every caller, kits included, sees the same model, so clearing its
  // dictionary reaches all readers.
  if (!settingsModel_) settingsModel_ = std::make_shared<BCNSettings>(path, bundle_);
  return settingsModel_;
}

void BCNSettingsOnboardingManager::beginSettingsDownload() {
  // A missing model sends an empty install ID; an absent advertising token is sent as empty text.
  const auto operation = BCNDownloadAndSaveSettingsOperation::initWithAPIKey(
      APIKey(), weak_from_this(), settingsURL(), settingsDirectoryPath(bundle_), settingsPath(),
      model_ ? model_->installID() : std::string(), advertisingToken(), networkClient_, bundle_);
  {
    std::lock_guard lock(mutex_);
    // Kept alive until its delegate call arrives.
    downloadOperation_ = operation;
  }
  operation->start();
}

void BCNSettingsOnboardingManager::operationDidDownloadAndSaveSettingsWithError(
    BCNDownloadAndSaveSettingsOperation& operation, const platform::Error& error) {
  {
    std::lock_guard lock(mutex_);
    // Cleared only when the finishing operation is the stored one, so a different operation stored
    // since is not dropped.
    if (downloadOperation_.get() == &operation) downloadOperation_.reset();
  }
  if (error) {
    BCNConsoleLog("[Beacon] failed to download settings %@", error.description());
    finishNetworkingSession();
    return;
  }
  BCNConsoleWriteDebug("[Beacon] settings downloaded successfully");
  // Drops the cached dictionary so the following reads load the file just saved.
  settingsModel()->clearSettingsDictionary();

  bool alreadyConfigured = false;
  {
    std::lock_guard lock(mutex_);
    alreadyConfigured = hasAttemptedAppConfigure_;
  }
  // The download that follows a successful create lands here, because the flag was set before that
  // create; it posts the notification and ends the session, so at most one onboarding runs.
  if (alreadyConfigured) {
    BCNConsoleWriteDebug("[Beacon] App already onboarded in this run of the app");
    postSettingsDownloadCompletedNotification();
    finishNetworkingSession();
    return;
  }

  bool create = false;
  // A create posts no notification yet: settings are announced only after the second download. An
  // update posts first, then runs only when the settings require it.
  if (settingsModel()->appNeedsOnboarding()) {
    BCNConsoleWriteDebug("[Beacon] Starting onboarding with app create");
    create = true;
  } else {
    postSettingsDownloadCompletedNotification();
    if (!settingsModel()->appUpdateRequired()) {
      finishNetworkingSession();
      return;
    }
    BCNConsoleWriteDebug("[Beacon] Starting onboarding with app update");
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the operation starts so any later download takes the already-configured branch.
    hasAttemptedAppConfigure_ = true;
  }
  beginOnboarding(create, valueForConfigurationKey(BCNConfigureEndpointKey));
}

void BCNSettingsOnboardingManager::beginOnboarding(bool create, const std::string& endpointString) {
  std::shared_ptr<BCNOnboardingOperation> previous;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and cancelled after it is released, keeping the rule that the lock
    // is never held while calling out.
    previous = std::move(onboardingOperation_);
  }
  if (previous) previous->cancel();
  const auto operation = BCNOnboardingOperation::initWithDelegate(
      weak_from_this(), create, APIKey(), kitVersionsByKitBundleIdentifier(), model_,
      endpointString, networkClient_, bundle_);
  {
    std::lock_guard lock(mutex_);
    onboardingOperation_ = operation;
  }
  operation->start();
}

void BCNSettingsOnboardingManager::onboardingOperationDidCompleteAppCreationWithError(
    BCNOnboardingOperation& operation, const platform::Error& error) {
  // A failed create ends the chain with no notification, and the operation stays stored.
  if (error) {
    BCNConsoleLog("[Beacon] unable to complete application configure: %@", error.description());
    finishNetworkingSession();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (onboardingOperation_.get() == &operation) onboardingOperation_.reset();
  }
  BCNConsoleWriteDebug("[Beacon] completed configure");
  // Downloads again so the settings reflect the newly created record.
  beginSettingsDownload();
}

void BCNSettingsOnboardingManager::onboardingOperationDidCompleteAppUpdateWithError(
    BCNOnboardingOperation& operation, const platform::Error& error) {
  // The update is the last step of its path, so the session ends whether or not it succeeded.
  finishNetworkingSession();
  if (error) {
    BCNConsoleLog("[Beacon] unable to complete application update: %@", error.description());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (onboardingOperation_.get() == &operation) onboardingOperation_.reset();
  }
  BCNConsoleWriteDebug("[Beacon] completed application update");
}

void BCNSettingsOnboardingManager::finishNetworkingSession() {
  // After this the client makes no further requests in this launch.
  if (networkClient_) networkClient_->invalidateAndCancel();
}

void BCNSettingsOnboardingManager::postSettingsDownloadCompletedNotification() {
  BCNConsoleWriteDebug("[Beacon] Settings are available for consumption");
  // Synchronous: observers run on the calling thread, the network client's completion queue.
  platform::NotificationCenter::defaultCenter().post(BCNSettingsAvailableNotification);
}

platform::URL BCNSettingsOnboardingManager::settingsURL() {
  return settingsModel()->settingsURLForEndpoint(
      valueForConfigurationKey(BCNSettingsEndpointKey),
      model_ ? model_->instanceIdentifier() : std::string(), appIconHash());
}

// Example: "a/../b" gives "a/__/b", "a//b" gives "a/_/b", "a/" gives "a/_" and an empty identifier
// gives "_"; other components, other dots included, are kept unchanged.
std::string BCNSettingsOnboardingManager::settingsDirectoryPath(const platform::BundlePtr& bundle) {
  // The bundle's identifier is used unchanged; only path components that
  // would climb out of the SDK's folder ("." and "..", or none at all) are
  // replaced, since the download removes this directory recursively.
  std::string identifier = bundle ? bundle->bundleIdentifier() : std::string();
  std::string safe;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = identifier.find('/', start);
    std::string component =
        identifier.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty component becomes one "_", while "." and ".." become a run of the same length.
    if (component.empty() || component == "." || component == "..")
      component = std::string(component.size() == 0 ? 1 : component.size(), '_');
    if (!safe.empty()) safe += '/';
    safe += component;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return platform::paths::caches() + "/" + platform::format("%@.data", kBCNPlatformKitIdentifier) +
         "/" + safe;
}

std::string BCNSettingsOnboardingManager::settingsPath() {
  return settingsDirectoryPath(bundle_) + "/" + BCNSettingsFileName;
}

std::string BCNSettingsOnboardingManager::appIconHash() const {
  // With no icon the settings URL leaves out its icon_hash parameter.
  if (!model_ || !model_->icon()) return {};
  return model_->icon()->dataHash();
}

std::string BCNSettingsOnboardingManager::advertisingToken() const {
  return Beacon::sharedSDK()->advertisingToken().value_or(std::string());
}

platform::Value BCNSettingsOnboardingManager::configuration() const {
  if (!bundle_) return {};
  const platform::Value config = bundle_->objectForInfoDictionaryKey("Crashtrail");
  // A "Crashtrail" value that is not a dictionary is treated as missing.
  return config.isDictionary() ? config : platform::Value();
}

platform::Value BCNSettingsOnboardingManager::defaultConfiguration() const {
  return platform::Value::dictionary({{BCNSettingsEndpointKey, BCNDefaultSettingsEndpoint},
                                      {BCNConfigureEndpointKey, BCNDefaultConfigureEndpoint}});
}

std::string BCNSettingsOnboardingManager::valueForConfigurationKey(const std::string& key) const {
  // The environment variable named exactly like the key wins, even when it is set to empty text.
  if (const char* env = std::getenv(key.c_str())) return env;
  const platform::Value configured = configuration()[key];
  // A configured value that is not text falls through to the defaults.
  if (configured.isString()) return configured.asString();
  const platform::Value fallback = defaultConfiguration()[key];
  return fallback.isString() ? fallback.asString() : std::string();
}

}  // namespace sdk
