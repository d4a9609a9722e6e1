/*
 * Keeps one process-wide Beacon instance and a registry of kit classes, and drives start-up from
 * with(): that first call turns the passed kits into class names, checks each against the
 * registry, adds Digits and Tally when they apply, moves Appsee to the front, stores the list,
 * starts each kit and then hands the API key and kit versions to the settings and onboarding
 * manager. Two mutexes in SharedState guard the instance and the registration state separately,
 * and the registry has its own mutex. Properties and the information-dictionary config are read
 * lazily and cached under mutex_, which is released before any call out to kits, the console or
 * the bundle.
 */
#include "sdk/platform/beacon.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <thread>

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "sdk/platform/bcn_application_identifier_model.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_encoding.h"
#include "sdk/platform/bcn_settings.h"
#include "sdk/platform/bcn_settings_onboarding_manager.h"
#include "sdk/platform/ctr_user_defaults.h"

namespace sdk {

namespace {

// The registry's class name, as the console lines and exception texts use it.
constexpr const char* kBeaconClassName = "Beacon";

// NotBegun until with() first runs, Running while its kits start, and Done afterwards, even when
// that first call threw.
enum class Registration { NotBegun, Running, Done };

// Lock order: with() takes registrationMutex and releases it before sharedSDK() takes
// instanceMutex, so the two are never nested.
struct SharedState {
  std::mutex instanceMutex;  // held while the instance is made
  std::shared_ptr<Beacon> instance;
  Beacon::Options options;  // what the next instance is made with

  std::mutex registrationMutex;
  std::condition_variable registrationCv;
  Registration registration = Registration::NotBegun;
  // The thread running the first with(), so a re-entrant call from a kit on that thread skips the
  // wait; it is the default id whenever no registration is running.
  std::thread::id registeringThread;
};

// A function-local static, so it is built on first use and its construction is thread-safe.
SharedState& shared() {
  static SharedState state;
  return state;
}

struct KitClassRegistry {
  std::mutex mutex;
  // std::less<> lets find() take a std::string_view without building a std::string.
  std::map<std::string, std::shared_ptr<const BCNKitClass>, std::less<>> classes;
};

KitClassRegistry& kitRegistry() {
  static KitClassRegistry registry;
  return registry;
}

bool containsName(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

[[noreturn]] void raise(std::string reason) {
  throw platform::Exception(kBCNExceptionName, std::move(reason));
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// --- the shared instance -----------------------------------------------------

std::shared_ptr<Beacon> Beacon::sharedSDK() {
  SharedState& state = shared();
  std::lock_guard lock(state.instanceMutex);
  // Passkey is private, so only members can name it; this keeps construction inside sharedSDK().
  if (!state.instance) state.instance = std::make_shared<Beacon>(Passkey{}, state.options);
  return state.instance;
}

std::shared_ptr<Beacon> Beacon::with(const std::vector<BCNKitElement>& kits) {
  SharedState& state = shared();
  {
    std::unique_lock lock(state.registrationMutex);
    if (state.registration != Registration::NotBegun) {
      // The mutex is released around the console write so no lock is held while calling out.
      lock.unlock();
      BCNConsoleWrite(
          "[Beacon] [Beacon +with] called multiple times. Only the first call is honored, please "
          "pass all kits you wish to initialize");
      lock.lock();
      // Wait for a first call still running on another thread (a kit that
      // calls back in while it starts must not wait for itself).
      if (state.registeringThread != std::this_thread::get_id()) {
        state.registrationCv.wait(lock, [&] { return state.registration == Registration::Done; });
      }
      lock.unlock();
      // sharedSDK() uses instanceMutex only, so it is called after registrationMutex is released.
      return sharedSDK();
    }
    state.registration = Registration::Running;
    state.registeringThread = std::this_thread::get_id();
  }
  // Marks registration Done and wakes every waiter; it runs on both success and failure, so a
  // throwing first call is never retried and waiters never block forever.
  auto finish = [&state] {
    std::lock_guard lock(state.registrationMutex);
    state.registration = Registration::Done;
    state.registeringThread = std::thread::id();
    state.registrationCv.notify_all();
  };
  std::shared_ptr<Beacon> sdk;
  try {
    sdk = sharedSDK();
    sdk->registerKits(kits);
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return sdk;
}

void Beacon::resetSharedSDKForTesting(Options options) {
  SharedState& state = shared();
  // Declared before the locks so the old instance is destroyed at function end, after both mutexes
  // are released.
  std::shared_ptr<Beacon> old;
  {
    std::lock_guard lock(state.instanceMutex);
    old = std::move(state.instance);
    state.instance = nullptr;
    state.options = std::move(options);
  }
  {
    std::lock_guard lock(state.registrationMutex);
    state.registration = Registration::NotBegun;
    state.registeringThread = std::thread::id();
  }
  BCNConsoleSetDebug(false);
}

// --- kit class registry ----------------------------------------------------------

void Beacon::registerKitClass(BCNKitClass kitClass) {
  if (kitClass.name.empty()) {
    throw platform::Exception(platform::kInvalidArgumentException, "a kit class needs a name");
  }
  // Conforming kits must answer both callbacks because kitVersionsByKitBundleIdentifier() calls
  // them unchecked.
  if (kitClass.conformsToBCNKit && (!kitClass.bundleIdentifier || !kitClass.kitDisplayVersion)) {
    throw platform::Exception(platform::kInvalidArgumentException,
                              "a kit class adopting the kit contract must answer "
                              "bundleIdentifier and kitDisplayVersion: " +
                                  kitClass.name);
  }
  KitClassRegistry& registry = kitRegistry();
  // The record is built before the lock so the move happens outside the critical section.
  auto record = std::make_shared<const BCNKitClass>(std::move(kitClass));
  std::lock_guard lock(registry.mutex);
  // A second registration under the same name replaces the first.
  registry.classes[record->name] = std::move(record);
}

void Beacon::unregisterKitClass(std::string_view name) {
  KitClassRegistry& registry = kitRegistry();
  // Declared before the lock_guard, so the removed record is released after the mutex is unlocked.
  std::shared_ptr<const BCNKitClass> removed;
  std::lock_guard lock(registry.mutex);
  auto it = registry.classes.find(name);
  if (it == registry.classes.end()) return;
  removed = std::move(it->second);
  registry.classes.erase(it);
}

std::shared_ptr<const BCNKitClass> Beacon::kitClassNamed(std::string_view name) {
  KitClassRegistry& registry = kitRegistry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.classes.find(name);
  return it == registry.classes.end() ? nullptr : it->second;
}

// --- initialisation -----------------------------------------------------------------

Beacon::Beacon(Passkey, Options options)
    : bundle_(options.bundle ? std::move(options.bundle) : platform::Bundle::main()) {
  // A stored identifier means an earlier launch; otherwise this is the first install and a new
  // identifier is made and persisted.
  if (std::optional<std::string> stored = readInstallationUUID()) {
    installID_ = *stored;
  } else {
    isFirstInstall_ = true;
    installID_ = generateInstallationUUID();
  }
  // Hyphens are removed and letters lowered, so a hyphenated 36-character UUID string becomes 32
  // lower-case characters.
  std::string execution = BCNGenerateUUIDString();
  execution.erase(std::remove(execution.begin(), execution.end(), '-'), execution.end());
  std::transform(execution.begin(), execution.end(), execution.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  executionIdentifier_ = std::move(execution);
  // Needs installID_ and bundle_ already set, so it must follow the identifier steps above.
  applicationIdentifierModel_ =
      BCNApplicationIdentiferModel::initWithInstallID(installID_, bundle_);
  settingsAndOnboardingManager_ = BCNSettingsOnboardingManager::initWithApplicationIdentifierModel(
      applicationIdentifierModel_, bundle_);
}

Beacon::~Beacon() = default;

std::optional<std::string> Beacon::readInstallationUUID() {
  platform::Value stored =
      CTRUserDefaults::standardUserDefaults()->objectForKeyByMigratingFromNSUserDefaults(
          kBCNInstallationUUIDKey);
  // Anything but a non-empty text cannot be an identifier: make a new one.
  if (!stored.isString() || stored.asString().empty()) return std::nullopt;
  return stored.asString();
}

std::string Beacon::generateInstallationUUID() {
  std::string identifier = BCNGenerateUUIDString();
  std::shared_ptr<CTRUserDefaults> defaults = CTRUserDefaults::standardUserDefaults();
  defaults->setObject(platform::Value(identifier), kBCNInstallationUUIDKey);
  // Flushed at once so the next launch reads the same identifier.
  defaults->synchronize();
  return identifier;
}

// --- registration ------------------------------------------------------------------------

void Beacon::registerKits(const std::vector<BCNKitElement>& kits) {
  // Without an API key nothing is validated, started or stored, and kitClasses() stays empty;
  // APIKey() may throw from beaconConfig().
  if (!APIKey()) return;
  std::vector<std::string> classes = convertToKitClassesIfNeeded(kits);
  // Only the passed kits are validated; Digits and Tally are added afterwards and are not checked
  // here.
  validateFABKitConformance(classes);
  classes = kitClassesByAddingDigitsIfFound(std::move(classes));
  classes = kitClassesByAddingTallyIfFound(std::move(classes));
  classes = kitClassesByEnsuringAppseeIsFirst(std::move(classes));
  {
    std::lock_guard lock(mutex_);
    // Stored before any kit starts, so a kit reading kitClasses() or kit versions during start
    // sees the full list.
    kitClasses_ = classes;
  }
  for (const std::string& kit : classes) initializeKit(kit);
  onboardAppAndDownloadSettings();
}

std::vector<std::string> Beacon::convertToKitClassesIfNeeded(
    const std::vector<BCNKitElement>& kits) {
  std::vector<std::string> classes;
  classes.reserve(kits.size());
  for (const BCNKitElement& kit : kits) classes.push_back(kit.className());
  return classes;
}

// An unregistered name or a non-conforming class without a usable legacy instance raises on the
// first such element; later elements are not checked.
void Beacon::validateFABKitConformance(const std::vector<std::string>& kitClasses) {
  for (const std::string& name : kitClasses) {
    std::shared_ptr<const BCNKitClass> kit = kitClassNamed(name);
    if (kit && kit->conformsToBCNKit) continue;
    // A legacy kit always gets the upgrade line, and passes only when its instance answers start,
    // bundleIdentifier and version.
    if (kit && kit->sharedInstance) {
      BCNConsoleWrite(
          platform::format("[%@] Please upgrade to the latest version of ", kBeaconClassName) +
          quoted(name));
      std::shared_ptr<BCNLegacyKitInstance> instance = kit->sharedInstance();
      if (instance && instance->start && instance->bundleIdentifier && instance->version) {
        continue;
      }
    }
    raise(platform::format("[%@] It appears that ", kBeaconClassName) + quoted(name) +
          " is not a valid Beacon Kit. Please make sure you only pass Beacon Kits to [Beacon "
          "with:].");
  }
}

std::vector<std::string> Beacon::kitClassesByAddingDigitsIfFound(std::vector<std::string> kits) {
  // Digits is appended at the end when it is registered and was not passed.
  if (kitClassNamed("Digits") && !containsName(kits, "Digits")) kits.emplace_back("Digits");
  return kits;
}

std::vector<std::string> Beacon::kitClassesByAddingTallyIfFound(std::vector<std::string> kits) {
  std::shared_ptr<const BCNKitClass> tally = kitClassNamed("Tally");
  // Tally joins only when Crashtrail is registered and was passed, Tally is registered and
  // conforms, and Tally is not already in the list.
  if (kitClassNamed("Crashtrail") && tally && containsName(kits, "Crashtrail") &&
      tally->conformsToBCNKit && !containsName(kits, "Tally")) {
    kits.emplace_back("Tally");
  }
  return kits;
}

std::vector<std::string> Beacon::kitClassesByEnsuringAppseeIsFirst(std::vector<std::string> kits) {
  if (!kitClassNamed("Appsee")) return kits;
  auto it = std::find(kits.begin(), kits.end(), "Appsee");
  // Rotates only Appsee to the front and keeps the others in order, e.g. [A, B, Appsee, C] becomes
  // [Appsee, A, B, C]; without an Appsee entry the list is unchanged.
  if (it != kits.end()) std::rotate(kits.begin(), it, it + 1);
  return kits;
}

void Beacon::initializeKit(std::string_view kitClassName) {
  std::shared_ptr<const BCNKitClass> kit = kitClassNamed(kitClassName);
  // Unregistered names are skipped silently; with() already validated the passed ones.
  if (!kit) return;
  if (kit->conformsToBCNKit) {
    if (kit->initializeIfNeeded) kit->initializeIfNeeded();
    return;
  }
  if (!kit->sharedInstance) return;
  std::shared_ptr<BCNLegacyKitInstance> instance = kit->sharedInstance();
  if (instance && instance->start) instance->start();
}

void Beacon::onboardAppAndDownloadSettings() {
  std::optional<std::string> key = APIKey();
  if (!key || !settingsAndOnboardingManager_) return;
  settingsAndOnboardingManager_->beginSettingsAndOnboardingOperationsWithAPIKey(
      *key, kitVersionsByKitBundleIdentifier());
}

// --- properties ------------------------------------------------------------------------------

std::optional<std::string> Beacon::APIKey() {
  {
    std::lock_guard lock(mutex_);
    // Cached key, including one set by setAPIKey().
    if (apiKey_) return apiKey_;
  }
  // Read without mutex_ held, since beaconConfig() takes that non-recursive mutex itself.
  platform::Value key = beaconConfig()[kBCNInfoPlistAPIKeyKey];
  if (key.isString()) {
    std::lock_guard lock(mutex_);
    // A key stored by another thread in the meantime is kept, so the first value wins.
    if (!apiKey_) apiKey_ = key.asString();
    return apiKey_;
  }
  BCNConsoleWrite(
      "[Beacon] Beacon API Key is nil! Beacon won't work unless there is a valid API Key setup "
      "in Info.plist");
  return std::nullopt;
}

void Beacon::setAPIKey(std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  // Passing std::nullopt clears the key, so the next APIKey() falls back to the information
  // dictionary.
  apiKey_ = std::move(key);
}

bool Beacon::debug() const { return BCNConsoleIsDebug(); }

void Beacon::setDebug(bool debug) { BCNConsoleSetDebug(debug); }

std::optional<std::string> Beacon::advertisingToken() const {
  std::lock_guard lock(mutex_);
  return advertisingToken_;
}

void Beacon::setAdvertisingToken(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  advertisingToken_ = std::move(token);
}

std::vector<std::string> Beacon::kitClasses() const {
  std::lock_guard lock(mutex_);
  return kitClasses_;
}

platform::Value Beacon::settings() const {
  if (!settingsAndOnboardingManager_) return {};
  std::shared_ptr<BCNSettings> model = settingsAndOnboardingManager_->settingsModel();
  return model ? model->settingsDictionary() : platform::Value();
}

std::string Beacon::instanceIdentifier() const {
  return applicationIdentifierModel_ ? applicationIdentifierModel_->instanceIdentifier()
                                     : std::string();
}

platform::Value Beacon::kitVersionsByKitBundleIdentifier() const {
  platform::Value versions = platform::Value::mutableDictionary();
  // kitClasses() hands back a copy taken under mutex_, so kits are queried without the lock held.
  for (const std::string& name : kitClasses()) {
    std::shared_ptr<const BCNKitClass> kit = kitClassNamed(name);
    if (!kit) continue;
    if (kit->conformsToBCNKit) {
      versions.set(kit->bundleIdentifier(), platform::Value(kit->kitDisplayVersion()));
    } else if (kit->sharedInstance) {
      std::shared_ptr<BCNLegacyKitInstance> instance = kit->sharedInstance();
      if (instance && instance->bundleIdentifier && instance->version) {
        versions.set(instance->bundleIdentifier(), platform::Value(instance->version()));
      }
    }
  }
  // Set last, so it overrides any kit entry under the platform kit's identifier.
  versions.set(kBCNPlatformKitIdentifier, platform::Value(kBCNPlatformKitDisplayVersion));
  platform::Value result = versions.copy();
  BCNConsoleDebugLog("[Beacon] Initialized with kit versions: %@", result);
  return result;
}

// --- configuration ---------------------------------------------------------------------------

platform::Value Beacon::beaconConfig() {
  {
    std::lock_guard lock(mutex_);
    // None means not read yet; a cached config is returned without touching the bundle.
    if (!beaconConfig_.isNone()) return beaconConfig_;
  }
  // Read outside the lock; if validation throws nothing is cached, so the next call reads and
  // validates again.
  platform::Value config = validBeaconConfigFromInfoPlist(bundle_->infoDictionary());
  std::lock_guard lock(mutex_);
  // When two threads race, the first stored config is kept and both return it.
  if (beaconConfig_.isNone()) beaconConfig_ = config;
  return beaconConfig_;
}

platform::Value Beacon::validBeaconConfigFromInfoPlist(const platform::Value& infoDictionary) {
  // A program without an information file has an empty dictionary.
  if (!infoDictionary.isDictionary() || infoDictionary.count() == 0) {
    raise(platform::format("[%@] Cannot find Info.plist.", kBeaconClassName));
  }
  platform::Value beacon = infoDictionary[kBCNInfoPlistBeaconKey];
  if (!beacon.isDictionary()) {
    raise(platform::format("[%@] Value of Info.plist key ", kBeaconClassName) +
          quoted(kBCNInfoPlistBeaconKey) + " must be a NSDictionary.");
  }
  // A missing or non-array "Kits" only logs, unlike the other checks, which raise.
  if (!beacon[kBCNInfoPlistKitsKey].isArray()) {
    BCNConsoleLog("[Beacon] [%@] Value of Info.plist[%@][%@] should be a NSArray.",
                  kBeaconClassName, kBeaconClassName, kBCNInfoPlistKitsKey);
  }
  if (!beacon[kBCNInfoPlistAPIKeyKey].isString()) {
    raise(platform::format("[%@] Value of Info.plist[%@][%@] must contain your %@ API Key.",
                           kBeaconClassName, kBeaconClassName, kBCNInfoPlistAPIKeyKey,
                           kBeaconClassName));
  }
  return beacon.copy();
}

platform::Value Beacon::configurationDictionaryForKit(const BCNObject& kit) {
  return configurationDictionaryForKitClass(kit.className());
}

platform::Value Beacon::configurationDictionaryForKitClass(std::string_view className) {
  // Static, so it always reads the shared instance's config, whichever Beacon the caller holds.
  platform::Value kits = sharedSDK()->beaconConfig()[kBCNInfoPlistKitsKey];
  for (const platform::Value& entry : kits.elements()) {
    // The first entry whose "KitName" is a string equal to the class name wins; later duplicates
    // are ignored.
    if (entry[kBCNInfoPlistKitNameKey].stringView() != className ||
        !entry[kBCNInfoPlistKitNameKey].isString()) {
      continue;
    }
    platform::Value info = entry[kBCNInfoPlistKitInfoKey];
    // A matching entry without "KitInfo" gives an empty dictionary; no match falls through to
    // None.
    return info.isNone() ? platform::Value::dictionary() : info;
  }
  return {};
}

}  // namespace sdk
