/*
 * Forwards bundle facts to the SDK's BCN functions and reads the extension-point identifier. It
 * keeps a process-wide shared-application object and a test opener under one mutex, and opens URLs
 * through an extension context or a spawned desktop handler. Activities use the platform API when
 * both the test switch and the platform allow it. Otherwise the option bits flip termination
 * switches, and the token carries a dictionary so that the end call reverses exactly what begin
 * disabled.
 */
#include "sdk/crash/capture/ctr_application.h"

#include <sys/wait.h>

#include <atomic>
#include <mutex>

#include "platform/dispatch/dispatch.h"
#include "platform/process/bundle.h"
#include "platform/process/child_process.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/platform/bcn_application.h"

namespace sdk {

namespace {

// Function-local statics are built on first use, so they are not tied to other files' static
// initialisation order. This mutex guards the shared-application and opener slots; the activities
// switch is atomic instead.
std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<void>& sharedApplicationSlot() {
  static std::shared_ptr<void> application;
  return application;
}

CTRWorkspaceOpener& workspaceOpenerSlot() {
  static CTRWorkspaceOpener opener;
  return opener;
}

std::atomic<bool>& activitiesSupported() {
  static std::atomic<bool> supported{true};
  return supported;
}

// Starts the desktop's default handler for `url`; its exit is collected on
// a global queue.
bool openWithDesktopHandler(const platform::URL& url) {
  platform::process::SpawnOptions options;
  options.searchPath = true;
  const pid_t pid = platform::process::spawn({"xdg-open", url.absoluteString()}, options);
  // A negative pid means xdg-open could not be started. True only says the handler was launched,
  // not that the URL opened.
  if (pid < 0) return false;
  // The exit source observes the child's exit on a global queue and cancels itself after that
  // event. It captures itself only weakly, so its own handler does not keep it alive.
  auto source = platform::dispatch::Source::processExit(
      pid, platform::dispatch::Queue::global(platform::dispatch::Priority::Default));
  std::weak_ptr<platform::dispatch::Source> weak = source;
  source->setEventHandler([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  source->resume();
  return true;
}

}  // namespace

std::string CTRApplicationGetBundleIdentifier(const platform::BundlePtr& bundle) {
  return BCNApplicationGetBundleIdentifier(bundle);
}

std::string CTRApplicationGetBuildVersion(const platform::BundlePtr& bundle) {
  return BCNApplicationGetBuildVersion(bundle);
}

std::string CTRApplicationGetDisplayVersion(const platform::BundlePtr& bundle) {
  return BCNApplicationGetDisplayVersion(bundle);
}

std::string CTRApplicationGetName(const platform::BundlePtr& bundle) {
  return BCNApplicationGetName(bundle);
}

std::optional<std::string> CTRApplicationExtensionPointIdentifier(
    const platform::BundlePtr& bundle) {
  // A null bundle is treated like one with no NSExtension entry: nullopt, with no warning.
  const platform::Value extension =
      bundle ? bundle->objectForInfoDictionaryKey(kCTRNSExtensionKey) : platform::Value();
  if (extension.isNone()) return std::nullopt;
  if (!extension.isDictionary()) {
    CTR_SDK_LOG_WARN("Error: NSExtension Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  const platform::Value identifier = extension[kCTRNSExtensionPointIdentifierKey];
  if (!identifier.isString()) {
    CTR_SDK_LOG_WARN("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  return identifier.asString();
}

// A mal-formed entry counts as not an extension, after its warning has been logged.
bool CTRApplicationIsExtension(const platform::BundlePtr& bundle) {
  return CTRApplicationExtensionPointIdentifier(bundle).has_value();
}

std::shared_ptr<void> CTRApplicationSharedApplication() {
  // Returns a copy taken under the lock, so the caller keeps the object alive even if it is
  // unregistered afterwards.
  std::lock_guard<std::mutex> lock(registryMutex());
  return sharedApplicationSlot();
}

void CTRApplicationRegisterSharedApplication(std::shared_ptr<void> application) {
  std::lock_guard<std::mutex> lock(registryMutex());
  sharedApplicationSlot() = std::move(application);
}

void CTRApplicationSetWorkspaceOpenerForTesting(CTRWorkspaceOpener opener) {
  std::lock_guard<std::mutex> lock(registryMutex());
  workspaceOpenerSlot() = std::move(opener);
}

void CTRApplicationOpenURL(const platform::URL& url,
                           const std::shared_ptr<CTRExtensionContext>& extensionContext,
                           std::function<void(bool success)> completion) {
  // An extension context takes precedence over both the workspace opener and the test override. A
  // missing completion becomes a no-op, so openURL always gets a callable.
  if (extensionContext) {
    extensionContext->openURL(
        url, completion ? std::move(completion) : [](bool) {});
    return;
  }
  // The opener is copied out under the lock and called after the lock is released, so a slow
  // opener never holds the mutex.
  CTRWorkspaceOpener opener;
  {
    std::lock_guard<std::mutex> lock(registryMutex());
    opener = workspaceOpenerSlot();
  }
  // An empty opener, the default, means the real desktop handler. The completion then runs
  // synchronously on this thread.
  const bool opened = opener ? opener(url) : openWithDesktopHandler(url);
  if (completion) completion(opened);
}

void CTRApplicationSetActivitiesSupportedForTesting(bool supported) {
  activitiesSupported().store(supported);
}

CTRActivityToken CTRApplicationBeginActivity(std::uint64_t options, const std::string& reason) {
  CTRActivityToken token;
  // When activities are used, only the activity field is filled and legacy stays an empty Value.
  if (activitiesSupported().load() && platform::ProcessActivities::supportsActivities()) {
    token.activity = platform::ProcessActivities::beginActivity(options, reason);
    return token;
  }
  // In the fallback, each bit flips its switch now and the dictionary keeps options and reason for
  // the end call. For example, options 0xC000 disable both kinds of termination, while 0x4000
  // disables only sudden termination.
  if (options & kCTRActivitySuddenTerminationDisabled) {
    platform::ProcessActivities::disableSuddenTermination();
  }
  if (options & kCTRActivityAutomaticTerminationDisabled) {
    platform::ProcessActivities::disableAutomaticTermination(reason);
  }
  token.legacy = platform::Value::dictionary(
      {{platform::Value(kCTRActivityOptionsKey), platform::Value(options)},
       {platform::Value(kCTRActivityReasonKey), platform::Value(reason)}});
  return token;
}

void CTRApplicationEndActivity(const CTRActivityToken& token) {
  if (token.activity) {
    platform::ProcessActivities::endActivity(token.activity);
    return;
  }
  // A default token has neither an activity nor a dictionary, so ending it does nothing.
  if (!token.legacy.isDictionary()) return;
  // The options stored at begin are used, not new ones, so exactly what was disabled is enabled
  // again; automatic termination gets the same reason back.
  const std::uint64_t options = token.legacy[kCTRActivityOptionsKey].asUInt64();
  if (options & kCTRActivitySuddenTerminationDisabled) {
    platform::ProcessActivities::enableSuddenTermination();
  }
  if (options & kCTRActivityAutomaticTerminationDisabled) {
    platform::ProcessActivities::enableAutomaticTermination(
        token.legacy[kCTRActivityReasonKey].asString());
  }
}

void CTRApplicationPerformActivity(std::uint64_t options, const std::string& reason,
                                   const std::function<void()>& block) {
  // The guard ends the activity when the scope exits, even if block throws. An empty block still
  // begins and ends one.
  struct EndOnExit {
    CTRActivityToken token;
    ~EndOnExit() { CTRApplicationEndActivity(token); }
  } activity{CTRApplicationBeginActivity(options, reason)};
  if (block) block();
}

}  // namespace sdk
