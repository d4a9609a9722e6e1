/*
 * Answers questions about the host program from one information dictionary held by value. Text
 * keys go through stringFor, which turns a missing or non-text entry into nullopt. The extension
 * checks nest: isExtension calls extensionPointIdentifier, which calls
 * extensionDefinitionDictionary, so every check can log a malformed entry again. The shared
 * application object sits in one function-local static behind its own mutex, shared by every
 * TLYApplication in the process.
 */
#include "sdk/analytics/tly_application.h"

#include <mutex>
#include <utility>

#include "platform/process/bundle.h"
#include "sdk/platform/bcn_console.h"

namespace sdk {
namespace {

// The language builds function-local statics on first call and makes that thread-safe, so the lock
// and slot exist whenever they are first used.
std::mutex& applicationMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<void>& applicationObject() {
  static std::shared_ptr<void> object;
  return object;
}

}  // namespace

std::shared_ptr<TLYApplication> TLYApplication::hostApplication(const platform::BundlePtr& bundle) {
  return std::make_shared<TLYApplication>(bundle ? bundle->infoDictionary() : platform::Value());
}

TLYApplication::TLYApplication(platform::Value infoPlistDictionary)
    : infoPlistDict_(std::move(infoPlistDictionary)) {}

std::optional<std::string> TLYApplication::stringFor(const char* key) const {
  platform::Value v = infoPlistDict_[key];
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

std::optional<std::string> TLYApplication::bundleIdentifier() const {
  return stringFor(platform::kCFBundleIdentifierKey);
}

std::optional<std::string> TLYApplication::bundleVersion() const {
  return stringFor(platform::kCFBundleVersionKey);
}

std::optional<std::string> TLYApplication::shortVersionString() const {
  return stringFor(platform::kCFBundleShortVersionStringKey);
}

platform::Value TLYApplication::extensionDefinitionDictionary() const {
  platform::Value entry = infoPlistDict_[kTLYNSExtensionKey];
  // A missing entry passes through as None without a message; only a present non-dictionary, such
  // as the text "foo", is logged and answered as None.
  if (entry.isNone() || entry.isDictionary()) return entry;
  BCNConsoleLog("Error: NSExtension Info.plist entry is mal-formed %@\n", entry);
  return platform::Value();
}

std::optional<std::string> TLYApplication::extensionPointIdentifier() const {
  platform::Value definition = extensionDefinitionDictionary();
  if (definition.isNone()) return std::nullopt;
  platform::Value identifier = definition[kTLYNSExtensionPointIdentifierKey];
  if (identifier.isString()) return identifier.asString();
  BCNConsoleWrite("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
  return std::nullopt;
}

std::shared_ptr<void> TLYApplication::appSharedInstance() const {
  // The extension check runs first and outside the lock, so an extension answers null even when an
  // object was registered.
  if (isExtension()) return nullptr;
  std::lock_guard<std::mutex> lock(applicationMutex());
  return applicationObject();
}

void TLYApplication::setSharedApplicationObject(std::shared_ptr<void> application) {
  std::lock_guard<std::mutex> lock(applicationMutex());
  applicationObject() = std::move(application);
}

}  // namespace sdk
