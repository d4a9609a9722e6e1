/*
 * Runs the application's start-up and logout steps around hooks that the windowed delegate
 * supplies, and keeps one base-URL probe per API client. Probe waiters live in a process-wide map
 * keyed by the client's address. The first caller starts updateReachableServers and later callers
 * only append to its list. The probe's completion empties and erases the entry before calling
 * them. Logout hands the keychain deletion to a serial queue, then comes back to the main queue to
 * terminate.
 */
#include "client/core/app_startup.h"

#include <chrono>
#include <map>

#include "client/Singletons/varnel_log.h"
#include "client/core/updater.h"
#include "client/core/xpc_wrapper.h"
#include "codecs/keychain_store.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"
#include "platform/system/paths.h"

namespace client {

namespace {

// Hooks are optional: an empty std::function is skipped, so a delegate supplies only the steps it
// has.
void call(const std::function<void()>& f) {
  if (f) f();
}

// Waiters of the running probe, per client.
std::map<const VRPUDIPClient*, std::vector<std::function<void()>>>& probes() {
  // A client's key is present only while a probe for that client runs; its vector holds the
  // completions to call when that probe ends.
  static std::map<const VRPUDIPClient*, std::vector<std::function<void()>>> running;
  return running;
}

}  // namespace

platform::dispatch::QueuePtr keychainQueue() {
  static const platform::dispatch::QueuePtr queue =
      platform::dispatch::Queue::createSerial("com.varnelvpn.client.keychain");
  return queue;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void BaseURLProbe::run(const VRPUDIPClient::Ptr& client, std::function<void()> completion) {
  if (!client) return;
  // A probe that has just ended says all a new one would: its base URL
  // stands, and no mirror is asked twice in a row.
  if (auto ended = client->lastProbeEnd(); ended && probes().count(client.get()) == 0 &&
                                           std::chrono::steady_clock::now() - *ended <
                                               std::chrono::duration<double>(kFreshProbeSeconds)) {
    // Even in the fresh case the completion is queued asynchronously on the main queue, so it
    // never runs inside run() itself.
    platform::dispatch::Queue::main()->async(std::move(completion));
    return;
  }
  auto& waiting = probes()[client.get()];
  waiting.push_back(std::move(completion));
  if (waiting.size() > 1) return;  // joins the running probe
  // The lambda captures the raw address only as a map key, so it holds no reference to the client.
  const VRPUDIPClient* key = client.get();
  client->updateReachableServers([key] {
    std::vector<std::function<void()>> done;
    auto it = probes().find(key);
    if (it == probes().end()) return;
    // Waiters are swapped out and the entry is erased before any is called. A waiter that calls
    // run() again therefore finds no entry: it takes the fresh result or starts a new probe
    // instead of joining the one that has ended.
    done.swap(it->second);
    probes().erase(it);
    for (auto& f : done) call(f);
  });
}

bool BaseURLProbe::isRunning(const VRPUDIPClient::Ptr& client) {
  return client && probes().count(client.get()) > 0;
}

AppStartup::AppStartup(Hooks hooks, VRPUDIPClient::Ptr client)
    : hooks_(std::move(hooks)),
      client_(client ? std::move(client) : VRPUDIPClient::sharedClient()) {}

platform::Value AppStartup::startupDefaults() {
  return platform::Value::dictionary(
      {{"ShowNotifications", true},
       {kLogToConsoleKey, false},
       {kOpenPortsDefaultsKey,
        platform::Value::array({"443", "500", "550", "1289", "2207", "3155"})}});
}

void AppStartup::applicationDidFinishLaunching() {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  call(hooks_.disableMenuItemsOnLogout);
  // This is registered in its own call, ahead of the other defaults and before
  // startCrashReporting, so the setting is already in the registration domain when crash reporting
  // starts.
  defaults->registerDefaults(platform::Value::dictionary({{kCrashOnExceptionsKey, true}}));
  call(hooks_.startCrashReporting);
  call(hooks_.offerMoveToApplicationsFolder);
  defaults->registerDefaults(startupDefaults());
  call(hooks_.centerWindow);
  call(hooks_.becomeUserNotificationDelegate);
  VRPUDIPClient::Ptr client = client_;
  // The client is captured by value, so the completion can still read its base URL even if this
  // object has gone by then.
  BaseURLProbe::run(client, [client] {
    auto updater = VRUpdater::sharedUpdater();
    updater->setFeedURL(platform::URL(updateFeedURL(client->baseURL().absoluteString())));
    updater->startAutomaticChecks();
  });
}

void AppStartup::applicationWillTerminate() {
  platform::UserDefaults::standardUserDefaults()->synchronize();
  // The run loop may not turn again: the log's queued lines go now.
  VarnelLog::sharedInstance().flush();
}

void AppStartup::logoutAction() {
  // A second logout before the first finishes returns here; the flag is cleared only in the
  // main-queue step after the key removal.
  if (loggingOut_) return;
  loggingOut_ = true;
  call(hooks_.disableMenuItemsOnLogout);
  // Only a weak reference to self_ crosses the queues. When this object is destroyed, self_ goes
  // with it, lock() fails and the main-queue step does nothing.
  std::weak_ptr<AppStartup*> weak = self_;
  keychainQueue()->async([weak] {
    codecs::KeychainStore::deletePasswordForService(std::string(kAPIKeychainService),
                                                    std::string(kAPIKeychainAccount));
    platform::dispatch::Queue::main()->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      AppStartup* startup = *self;
      startup->loggingOut_ = false;
      if (startup->hooks_.terminate) {
        startup->hooks_.terminate();
      } else {
        startup->applicationWillTerminate();
      }
    });
  });
}

std::string AppStartup::applicationFilesDirectory() {
  return platform::paths::applicationSupport() + "/" + kApplicationFilesFolderName;
}

bool AppStartup::canOpenPreferences(bool loggedIn, DialerStatus status) {
  return loggedIn && status == DialerStatus::Disconnected;
}

std::string AppStartup::updateFeedURL(const std::string& baseURL) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return platform::format("%@/mac_v2.xml", base);
}

}  // namespace client
