/*
 * Keeps the SDK's key-value store in memory and persists it as a property-list file.
 * `standardUserDefaults` creates one shared store lazily under a static mutex, for the bundle
 * named by the last test reset or for the main bundle. Each store runs dictionary reads and
 * changes on one serial queue and file loading and writing on another. The constructor loads the
 * file at once, and changes reach disk only when `synchronize` writes a snapshot. The migration
 * helpers move keys out of the platform's standard user defaults: they write this store first and
 * remove the keys there afterwards.
 */
#include "sdk/platform/ctr_user_defaults.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/defaults/user_defaults.h"
#include "platform/foundation/error.h"
#include "platform/plist/property_list.h"
#include "platform/system/paths.h"
#include "sdk/platform/bcn_application.h"
#include "sdk/platform/bcn_console.h"

namespace sdk {

namespace {

// Function-local statics are created on first use, and C++ makes that initialization thread-safe.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<CTRUserDefaults>& sharedSlot() {
  static std::shared_ptr<CTRUserDefaults> shared;
  return shared;
}

// Whose store the next shared one is; null: the running program's.
platform::BundlePtr& sharedBundle() {
  static platform::BundlePtr bundle;
  return bundle;
}

}  // namespace

std::shared_ptr<CTRUserDefaults> CTRUserDefaults::standardUserDefaults() {
  std::lock_guard lock(sharedMutex());
  std::shared_ptr<CTRUserDefaults>& shared = sharedSlot();
  // The first call creates the store; later calls return the same pointer until a test reset
  // clears the slot.
  if (!shared) {
    const platform::BundlePtr& bundle = sharedBundle();
    shared =
        std::make_shared<CTRUserDefaults>(Passkey{}, bundle ? bundle : platform::Bundle::main());
  }
  return shared;
}

void CTRUserDefaults::resetStandardUserDefaultsForTesting(platform::BundlePtr bundle) {
  std::shared_ptr<CTRUserDefaults> old;
  {
    std::lock_guard lock(sharedMutex());
    // The old store is moved into a local, so if this was its last reference it is destroyed after
    // `sharedMutex()` is released.
    old = std::move(sharedSlot());
    sharedSlot() = nullptr;
    sharedBundle() = std::move(bundle);
  }
}

CTRUserDefaults::CTRUserDefaults(Passkey, const platform::BundlePtr& bundle)
    : serialDictionaryQueue_(
          platform::dispatch::Queue::createSerial(kCTRUserDefaultsAccessQueueLabel)),
      synchronizationQueue_(platform::dispatch::Queue::createSerial(kCTRUserDefaultsIOQueueLabel)) {
  // This block runs on the access queue and then waits on the I/O queue through `loadDefaults`;
  // the two queues are distinct, so the nested wait does not block on itself.
  serialDictionaryQueue_->sync([this, &bundle] {
    std::string directory = platform::paths::applicationSupport();
    std::string bundleIdentifier = BCNApplicationGetBundleIdentifier(bundle);
    // With the identifier "app.id", the folder is `<applicationSupport>/app.id/com.crashtrail`; an
    // empty identifier gives `<applicationSupport>/com.crashtrail`.
    if (!bundleIdentifier.empty()) directory += "/" + bundleIdentifier;
    directory += "/";
    directory += kCTRUserDefaultsDirectoryName;
    directoryPath_ = directory;
    filePath_ = directory + "/" + kCTRUserDefaultsFileName;
    platform::Value loaded = loadDefaults();
    // A missing file, an unreadable file or a non-dictionary root all start the store with a
    // fresh, empty, mutable dictionary.
    dataDictionary_ =
        loaded.isDictionary() ? loaded.mutableCopy() : platform::Value::mutableDictionary();
  });
}

platform::Value CTRUserDefaults::objectForKey(std::string_view key) const {
  platform::Value value;
  serialDictionaryQueue_->sync([&] { value = dataDictionary_[key]; });
  return value;
}

std::optional<std::string> CTRUserDefaults::stringForKey(std::string_view key) const {
  platform::Value value = objectForKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

bool CTRUserDefaults::boolForKey(std::string_view key) const {
  platform::Value value = objectForKey(key);
  // Any number counts, so a stored 1 reads as true and 0 as false; a string such as "YES" reads as
  // false.
  return value.isNumber() ? value.asBool() : false;
}

void CTRUserDefaults::setObject(const platform::Value& value, std::string_view key) {
  // None means removal, not storing an empty value.
  if (value.isNone()) {
    removeObjectForKey(key);
    return;
  }
  platform::Error error;
  // A deep immutable copy is stored, so later changes to the caller's value never reach the store.
  platform::Value stored = platform::plist::immutableCopy(value, &error);
  if (stored.isNone()) {
    BCNConsoleLog("[Beacon:UserDefaults] refusing a value that is no property list for key %@: %@",
                  key, error.localizedDescription());
    return;
  }
  // The key is copied into an owned string before the block uses it.
  std::string keyText(key);
  serialDictionaryQueue_->sync([&] { dataDictionary_.set(keyText, stored); });
}

void CTRUserDefaults::setString(std::string_view value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void CTRUserDefaults::setBool(bool value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void CTRUserDefaults::removeObjectForKey(std::string_view key) {
  std::string keyText(key);
  serialDictionaryQueue_->sync([&] { dataDictionary_.remove(keyText); });
}

void CTRUserDefaults::removeAllObjects() {
  serialDictionaryQueue_->sync([&] { dataDictionary_ = platform::Value::mutableDictionary(); });
}

platform::Value CTRUserDefaults::dictionaryRepresentation() const {
  platform::Value snapshot;
  serialDictionaryQueue_->sync([&] { snapshot = dataDictionary_.copy(); });
  return snapshot;
}

void CTRUserDefaults::synchronize() {
  // The snapshot is taken on the access queue and then written on the I/O queue, so readers are
  // not held up while the file is written.
  platform::Value snapshot = dictionaryRepresentation();
  synchronizationQueue_->sync([&] {
    std::error_code ec;
    if (!std::filesystem::exists(directoryPath_, ec)) {
      // `errno` is cleared first, so a failure that leaves it unset is reported as `EIO`.
      errno = 0;
      if (!platform::paths::createDirectories(directoryPath_, 0700)) {
        BCNConsoleLog("[Beacon:UserDefaults] failed to create directory with error:%@",
                      platform::Error::posix(errno ? errno : EIO, directoryPath_).description());
      }
    }
    // The write is tried even when creating the folder failed; a write failure gets its own
    // console line.
    if (!platform::plist::writeFile(filePath_, snapshot, 0600)) {
      BCNConsoleLog("[Beacon:UserDefaults] Unable to open file for writing at path %@", filePath_);
    }
  });
}

platform::Value CTRUserDefaults::loadDefaults() {
  platform::Value result;
  // The constructor calls this while running on the access queue.
  synchronizationQueue_->sync([&] { result = loadDefaultsOnQueue(); });
  return result;
}

platform::Value CTRUserDefaults::loadDefaultsOnQueue() {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(filePath_, ec);
  // A status error and a missing file both return None, which makes the constructor start with an
  // empty store.
  if (ec || !std::filesystem::exists(status)) return {};
  if (std::filesystem::is_directory(status)) {
    BCNConsoleWrite(
        "[Beacon:UserDefaults] found directory where file expected. Removing conflicting "
        "directory");
    // The directory is removed together with its contents.
    std::filesystem::remove_all(filePath_, ec);
    if (ec) {
      BCNConsoleLog("[Beacon:UserDefaults] error removing conflicting directory: {error = %@}",
                    platform::Error::posix(ec.value(), filePath_).description());
    }
    return {};
  }
  platform::Value dictionary = platform::plist::readFile(filePath_);
  if (!dictionary.isDictionary()) {
    BCNConsoleWrite("[Beacon:UserDefaults] failed to read existing UserDefaults file");
    return {};
  }
  return dictionary;
}

void CTRUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
  std::shared_ptr<platform::UserDefaults> standard = platform::UserDefaults::standardUserDefaults();
  bool copied = false;
  for (const std::string& key : keys) {
    platform::Value value = standard->objectForKey(key);
    if (value.isNone()) continue;
    setObject(value, key);
    copied = true;
  }
  // When no listed key had a value there, neither store is changed or written.
  if (!copied) return;
  // This store is written before the keys are removed there, so an interruption between the two
  // steps leaves the values in both stores rather than in neither.
  synchronize();
  // Every listed key is removed, including keys that held nothing.
  for (const std::string& key : keys) standard->removeObject(key);
  standard->synchronize();
}

platform::Value CTRUserDefaults::objectForKeyByMigratingFromNSUserDefaults(std::string_view key) {
  platform::Value value = objectForKey(key);
  if (!value.isNone()) return value;
  std::shared_ptr<platform::UserDefaults> standard = platform::UserDefaults::standardUserDefaults();
  value = standard->objectForKey(key);
  if (value.isNone()) return {};
  // The migrated value goes through `setObject`, so a value that is not a property list is
  // refused; it is still removed from the standard defaults and returned.
  setObject(value, key);
  synchronize();
  standard->removeObject(key);
  standard->synchronize();
  return value;
}

}  // namespace sdk
