/*
 * Crashtrail is the process-wide crash-reporting kit: one shared instance, registered with the
 * Beacon registry while this file's statics are initialized and started once through its kit
 * descriptor or startWithAPIKey. start builds a file manager for the registry's bundle, an
 * optional beta controller and the crash reporting controller, then starts Tally analytics; both
 * controllers get this object back as a weak delegate. The public setters only forward values to
 * user logging, and the controller callbacks consult the application's delegate. delegate_ and the
 * two controllers are read and written under mutex_, while crashDelegate_ is an atomic copy that
 * the crash path reads without locking.
 */
#include "sdk/crash/crashtrail.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/exception.h"
#include "platform/operations/operation_queue.h"
#include "platform/plist/property_list.h"
#include "platform/system/paths.h"
#include "sdk/analytics/tally.h"
#include "sdk/crash/capture/ctr_application.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/capture/ctr_user_logging.h"
#include "sdk/crash/ctr_file_manager.h"
#include "sdk/crash/ctr_internal_report.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_host.h"
#include "sdk/platform/beacon.h"

namespace sdk {
namespace {

// mutex guards instance; sharedInstance and resetSharedInstanceForTesting are its only users.
struct Shared {
  std::mutex mutex;
  std::shared_ptr<Crashtrail> instance;
};

// A function-local static is initialized once even when threads race, so every caller gets the
// same Shared; it is never deleted, so no destructor ordering applies to it.
Shared& shared() {
  static Shared* s = new Shared();  // process lifetime, also during exit and at crash time
  return *s;
}

// The class is in the process as soon as this file is linked in.
const bool registered = [] {
  // Runs while this file's namespace-scope variables are dynamically initialized, so Beacon learns
  // of the kit without any call from the program.
  Crashtrail::registerKitClass();
  return true;
}();

// async: the caller does not wait, and the block runs later on the main dispatch queue.
void onMainQueue(std::function<void()> block) {
  platform::dispatch::Queue::main()->async(std::move(block));
}

// A single-precision float as the number a reader of it expects: its
// shortest decimal form (0.1f is 0.1, not 0.100000001490116).
platform::Value floatNumber(float value) {
  // std::to_chars without a format gives the shortest text that reads back to the same float, and
  // no float needs anywhere near 64 chars, so result.ptr stays inside the buffer for the
  // terminator; strtod then reads that text as a double, e.g. 0.1f becomes "0.1" and then 0.1.
  char text[64];
  auto result = std::to_chars(text, text + sizeof(text), value);
  *result.ptr = '\0';
  return platform::Value(std::strtod(text, nullptr));
}

// An empty optional becomes a default-constructed Value, not an empty string.
platform::Value optionalText(const std::optional<std::string>& text) {
  return text ? platform::Value(*text) : platform::Value();
}

// Used only to describe a configuration in the log when monitoring it fails.
std::string configurationDescription(const CTRWebViewConfiguration* configuration) {
  if (configuration == nullptr) return "(null)";
  return platform::format("<CTRWebViewConfiguration: %@ user scripts>",
                          static_cast<std::uint64_t>(configuration->userScripts.size()));
}

}  // namespace

// --- the kit contract and the start ---------------------------------------------------

std::shared_ptr<Crashtrail> Crashtrail::sharedInstance() {
  // Created lazily under the lock with default Options; later calls return the same pointer until
  // resetSharedInstanceForTesting swaps it.
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.instance) s.instance = std::make_shared<Crashtrail>(Passkey{}, Options{});
  return s.instance;
}

Crashtrail::Crashtrail(Passkey, Options options) : options_(std::move(options)) {}

Crashtrail::~Crashtrail() = default;

// initializeIfNeeded is the entry the registry is given for starting the kit; the other pointers
// only report identity and versions.
BCNKitClass Crashtrail::kitClass() {
  BCNKitClass kit;
  kit.name = kCrashtrailKitClassName;
  kit.conformsToBCNKit = true;
  kit.bundleIdentifier = &Crashtrail::bundleIdentifier;
  kit.kitDisplayVersion = &Crashtrail::kitDisplayVersion;
  kit.kitBuildVersion = &Crashtrail::kitBuildVersion;
  kit.initializeIfNeeded = &Crashtrail::initializeIfNeeded;
  return kit;
}

void Crashtrail::registerKitClass() { Beacon::registerKitClass(kitClass()); }

// Creates the shared instance if needed; a second call does nothing because start is guarded by
// call_once.
void Crashtrail::initializeIfNeeded() { sharedInstance()->start(); }

void Crashtrail::start() {
  // If the lambda throws, std::call_once leaves the flag unset and the next start runs it again.
  std::call_once(startOnce_, [this] {
    const std::uint64_t mark = CTRProfilingStart();
    BCNConsoleLog("[Crashtrail] Version %@ (%@)", kCrashtrailKitDisplayVersion,
                  kCrashtrailKitBuildVersion);
    BCNConsoleDebugLog("[Crashtrail] Running on %@, %@ (%@)", BCNHostGetModel().value_or(""),
                       BCNHostGetOSDisplayVersion(), BCNHostGetOSBuildVersion().value_or(""));

    // shared_from_this needs this object to be owned by a shared_ptr, which sharedInstance and the
    // testing reset guarantee; start on an unowned object would throw bad_weak_ptr.
    std::shared_ptr<Crashtrail> self = shared_from_this();
    // The captured self keeps the kit alive until the queued warning has run.
    platform::OperationQueue::mainQueue()->addOperationWithBlock(
        [self] { self->warnAboutDelegate(self->delegate()); });

    // The program reported on is the one the registry describes.
    const platform::BundlePtr bundle = Beacon::sharedSDK()->bundle();
    auto fileManager = std::make_shared<CTRFileManager>(bundle);

    std::shared_ptr<CTRBetaController> beta;
    // The beta controller is stored under the lock before it starts, so betaController() already
    // returns it while it runs.
    if (CTRBetaController::isBetaSupported(bundle)) {
      beta = CTRBetaController::initWithDelegate(std::weak_ptr<CTRBetaControllerDelegate>(self),
                                                 bundle);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        betaController_ = beta;
      }
      if (!beta->start()) BCNConsoleLog("[Crashtrail] Beta could not be initialized");
    }
    // The beta controller asks this kit for its token, which is none here:
    // crash reporting and analytics start without one.
    const std::optional<std::string> betaToken =
        beta ? betaTokenForBetaController(*beta) : std::nullopt;

    std::shared_ptr<CTRCrashReportingController> controller;
    bool reporting = false;
    // An injected starter builds and starts the controller itself and reports success; the
    // controller is stored only after it returns, and started_ becomes true only at the store
    // below.
    if (options_.controllerStarter) {
      reporting = options_.controllerStarter(*this, fileManager, mark, betaToken, &controller);
      std::lock_guard<std::mutex> lock(mutex_);
      crashReportingController_ = controller;
    } else {
      CTRCrashReportingController::Options options;
      options.bundle = bundle;
      controller = CTRCrashReportingController::create(
          fileManager, std::weak_ptr<CTRCrashReportingControllerDelegate>(self),
          std::move(options));
      {
        // Kept before its start: the controller calls back into this kit
        // (and the application's delegate may look at the kit) meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        crashReportingController_ = controller;
      }
      // Set before the controller starts so that isCrashtrailStarted is already true in its
      // callbacks, and setDelegate warns from then on.
      started_.store(true);
      reporting = controller->startWithProfilingMark(mark, betaToken);
    }
    // Repeats the store for the default branch, but it is the only one for the injected starter.
    started_.store(true);
    // A failed start is logged but does not stop analytics from starting.
    if (!reporting) BCNConsoleLog("[Crashtrail] Crash reporting could not be initialized");

    Tally::startWithBetaToken(betaToken);
  });
}

std::shared_ptr<Crashtrail> Crashtrail::startWithAPIKey(const std::string& apiKey,
                                                        DelegatePtr delegate) {
  // A null delegate leaves any delegate already set in place; setting it before registration
  // avoids the late-delegate warning on a first start.
  auto kit = sharedInstance();
  if (delegate) kit->setDelegate(std::move(delegate));
  // The registry offers no "initializeKitsWithBeaconAPIKey": set its key and
  // register this kit with it.
  Beacon::sharedSDK()->setAPIKey(apiKey);
  Beacon::with({BCNKitElement(kit)});
  return kit;
}

std::shared_ptr<Crashtrail> Crashtrail::startWithAPIKeyAfterDelay(const std::string& apiKey,
                                                                  double delay) {
  (void)delay;
  BCNConsoleLog("[Crashtrail] Warning, startWithAPIKey:afterDelay: is deprecated.");
  return startWithAPIKey(apiKey);
}

std::shared_ptr<Crashtrail> Crashtrail::startWithAPIKeyDelegateAfterDelay(const std::string& apiKey,
                                                                          DelegatePtr delegate,
                                                                          double delay) {
  (void)delay;
  BCNConsoleLog("[Crashtrail] Warning, startWithAPIKey:delegate:afterDelay: is deprecated.");
  return startWithAPIKey(apiKey, std::move(delegate));
}

// Runs on the main operation queue; the background-sessions check asks the delegate's own
// callback, then warns only when running inside an extension.
void Crashtrail::warnAboutDelegate(const DelegatePtr& delegate) {
  if (!delegate) return;
  if (delegate->implementsDeprecatedMethods()) {
    BCNConsoleLog(
        "[Crashtrail] The Crashtrail delegate '%@' implements deprecated methods.  Please see "
        "Crashtrail.h for details.",
        delegate->description);
  }
  if (delegate->crashtrailCanUseBackgroundSessions &&
      delegate->crashtrailCanUseBackgroundSessions(*this) &&
      CTRApplicationIsExtension(Beacon::sharedSDK()->bundle())) {
    BCNConsoleLog(
        "[Crashtrail] Background sessions are not supported in extensions. Please see "
        "Crashtrail.h for details.");
  }
}

// --- identity and modes -------------------------------------------------------------------

std::optional<std::string> Crashtrail::APIKey() const { return Beacon::sharedSDK()->APIKey(); }

std::string Crashtrail::legacyInstallIDPath() {
  return platform::paths::applicationSupport() + "/" + kCrashtrailLegacyDefaultsFolder + "/" +
         kCrashtrailLegacyDefaultsFile;
}

std::optional<std::string> Crashtrail::legacyInstallID() {
  const std::string path = legacyInstallIDPath();
  struct stat info {};
  // A missing path or a directory means no legacy ID, so readFile is never tried on a folder.
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return std::nullopt;
  const platform::Value defaults = platform::plist::readFile(path);
  if (!defaults.isDictionary()) return std::nullopt;
  const platform::Value value = defaults[kCrashtrailLegacyInstallIDKey];
  // A missing key, a non-string or an empty string all count as no legacy ID, so installID falls
  // back to the registry's ID.
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

std::string Crashtrail::installID() const {
  // A legacy ID, when present, always wins over the registry's.
  if (auto legacy = legacyInstallID()) return *legacy;
  return Beacon::sharedSDK()->installID();
}

bool Crashtrail::isFirstInstall() const { return Beacon::sharedSDK()->isFirstInstall(); }

bool Crashtrail::isCrashtrailStarted() const { return started_.load(); }

void Crashtrail::setDebugMode(bool debugMode) {
  // Debug mode can only be switched on: the argument is not looked at.
  (void)debugMode;
  Beacon::sharedSDK()->setDebug(true);
  // The switch still takes effect, but only after start.
  if (isCrashtrailStarted()) {
    BCNConsoleLog("[Crashtrail] Warning, consider enabling debug mode before starting Crashtrail");
  }
}

bool Crashtrail::debugMode() const { return Beacon::sharedSDK()->debug(); }

void Crashtrail::setDelegate(DelegatePtr delegate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every non-null delegate ever set is kept here and not removed in this file, so the raw
    // pointer in crashDelegate_ still points at a live object after the delegate is replaced; the
    // list grows by one on each such call.
    if (delegate) retiredDelegates_.push_back(delegate);
    delegate_ = delegate;
    // Stored inside the same lock as delegate_ so both agree; a null delegate clears it, and
    // detectedCrash then does nothing.
    crashDelegate_.store(delegate.get());
  }
  if (isCrashtrailStarted()) {
    BCNConsoleLog(
        "[Crashtrail] Warning, setting delegate after start. Make sure to set the Crashtrail "
        "delegate before calling startWithAPIKey:.., or +[Beacon with...] to avoid missing some "
        "delegate callbacks.");
  }
}

// Each getter returns a shared_ptr copy made under the lock, so the caller's object stays alive
// even if it is replaced meanwhile.
Crashtrail::DelegatePtr Crashtrail::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

std::shared_ptr<CTRCrashReportingController> Crashtrail::crashReportingController() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return crashReportingController_;
}

std::shared_ptr<CTRBetaController> Crashtrail::betaController() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return betaController_;
}

// --- public recording operations ------------------------------------------------------------

void Crashtrail::setUserIdentifier(const std::optional<std::string>& identifier) {
  // User, name and e-mail go through the internal key-value path, unlike setObjectValue, which
  // records under the caller's own key.
  CTRUserLoggingRecordInternalKeyValue(Value(kCTRUserIdentifierKey), optionalText(identifier));
}

void Crashtrail::setUserName(const std::optional<std::string>& name) {
  CTRUserLoggingRecordInternalKeyValue(Value(kCTRUserNameKey), optionalText(name));
}

void Crashtrail::setUserEmail(const std::optional<std::string>& email) {
  CTRUserLoggingRecordInternalKeyValue(Value(kCTRUserEmailKey), optionalText(email));
}

void Crashtrail::setObjectValue(const Value& value, const std::string& key) {
  CTRUserLoggingRecordUserKeyValue(Value(key), value);
}

// Int, bool and float values all end in setObjectValue; floats first go through floatNumber.
void Crashtrail::setIntValue(std::int32_t value, const std::string& key) {
  setObjectValue(Value(value), key);
}

void Crashtrail::setBoolValue(bool value, const std::string& key) {
  setObjectValue(Value(value), key);
}

void Crashtrail::setFloatValue(float value, const std::string& key) {
  setObjectValue(floatNumber(value), key);
}

void Crashtrail::setDevelopmentPlatformName(const std::optional<std::string>& name) {
  CTRUserLoggingRecordInternalKeyValue(Value(kCrashtrailDevelopmentPlatformNameKey),
                                       optionalText(name));
}

void Crashtrail::setDevelopmentPlatformVersion(const std::optional<std::string>& version) {
  CTRUserLoggingRecordInternalKeyValue(Value(kCrashtrailDevelopmentPlatformVersionKey),
                                       optionalText(version));
}

// Both getters are write-only stubs: they log and always return nullopt.
std::optional<std::string> Crashtrail::developmentPlatformName() const {
  BCNConsoleLog("[Crashtrail] developmentPlatformName is write-only");
  return std::nullopt;
}

std::optional<std::string> Crashtrail::developmentPlatformVersion() const {
  BCNConsoleLog("[Crashtrail] developmentPlatformVersion is write-only");
  return std::nullopt;
}

void Crashtrail::recordError(const platform::Error& error, const Value& additionalUserInfo) {
  // A copy: the caller may go on changing a mutable dictionary.
  CTRUserLoggingRecordError(error, additionalUserInfo.copy());
}

void Crashtrail::recordCustomExceptionName(const std::string& name, const std::string& reason,
                                           const CTRStackFrameList& frames) {
  // Local copies are kept for the whole call, so the c_str pointers passed on stay valid until
  // CTRExceptionRecord returns.
  const std::string nameCopy = name;
  const std::string reasonCopy = reason;
  const CTRStackFrameList framesCopy = frames;
  CTRExceptionRecord(kCTRExceptionTypeCustom, nameCopy.c_str(), reasonCopy.c_str(), framesCopy,
                     false);
}

void Crashtrail::monitorErrorsForWKWebViewConfiguration(CTRWebViewConfiguration* configuration) {
  // A null configuration is logged as "(null)"; a failed install is logged with its user script
  // count.
  if (configuration == nullptr || !CTRWKWebViewInstallErrorScript(configuration)) {
    BCNConsoleLog("[Crashtrail] Unable to monitor %@", configurationDescription(configuration));
  }
}

void Crashtrail::userContentControllerDidReceiveScriptMessage(const Value& messageBody) {
  if (!CTRWKWebViewHandleScriptMessage(messageBody)) {
    BCNConsoleLog("[Crashtrail] Unable to record exception from WKWebView");
  }
}

void Crashtrail::crash() {
  // ud2 on x86-64: the process ends with SIGILL.
  __builtin_trap();
}

void Crashtrail::throwException() { CTRExceptionRaiseTestException(); }

void Crashtrail::logEvent(const std::string& eventName, const Value& attributes) {
  Tally::logCustomEventWithName(eventName, attributes);
}

// --- CTRCrashReportingControllerDelegate ------------------------------------------------------

CTRSettings::Ptr Crashtrail::currentSettings() const {
  // Settings are rebuilt from Beacon's current dictionary on every call and never cached here.
  const std::shared_ptr<Beacon> beacon = Beacon::sharedSDK();
  return CTRSettings::initWithDictionary(beacon->settings(), beacon->bundle());
}

std::string Crashtrail::APIKeyForCrashReportingController(CTRCrashReportingController&) {
  // A missing API key reaches the controller as an empty string.
  return APIKey().value_or("");
}

std::string Crashtrail::installIDForCrashReportingController(CTRCrashReportingController&) {
  return installID();
}

bool Crashtrail::isFirstInstallForCrashReportingController(CTRCrashReportingController&) {
  return isFirstInstall();
}

CTRSettings::Ptr Crashtrail::settingsForCrashReportingController(CTRCrashReportingController&) {
  return currentSettings();
}

// True only when a delegate is set and supplies crashtrailDidDetectCrash.
bool Crashtrail::shouldInstallCrashCallback() {
  auto d = delegate();
  return d && d->crashtrailDidDetectCrash;
}

void Crashtrail::detectedCrash() {
  // Crash time: no lock, only the atomic pointer (guarantee 4).
  const CrashtrailDelegate* d = crashDelegate_.load();
  // crashDelegate_ is kept alive by retiredDelegates_, so this raw pointer can be used without the
  // lock.
  if (d != nullptr && d->crashtrailDidDetectCrash) d->crashtrailDidDetectCrash(*this);
}

bool Crashtrail::reportingControllerEnsureDeliveryOfUnixSignal(CTRCrashReportingController&,
                                                               int signal) {
  // With no delegate or no such callback, the answer is false.
  auto d = delegate();
  if (d && d->crashtrailEnsureDeliveryOfUnixSignal) {
    return d->crashtrailEnsureDeliveryOfUnixSignal(*this, signal);
  }
  return false;
}

bool Crashtrail::reportingControllerMustInformDelegateOfReports(CTRCrashReportingController&) {
  auto d = delegate();
  // Deprecated delegate methods also count, so old-style delegates still get the callbacks sent
  // below.
  return d && (d->crashtrailDidDetectReportForLastExecutionCompletionHandler ||
               d->implementsDeprecatedMethods());
}

bool Crashtrail::reportingControllerCanUseBackgroundSessions(CTRCrashReportingController&) {
  auto d = delegate();
  // The delegate's answer, if it gives one, wins; otherwise background sessions are allowed
  // everywhere except in an extension.
  if (d && d->crashtrailCanUseBackgroundSessions)
    return d->crashtrailCanUseBackgroundSessions(*this);
  return !CTRApplicationIsExtension(Beacon::sharedSDK()->bundle());
}

void Crashtrail::reportingControllerInternalDidDetectReportForLastExecution(
    CTRCrashReportingController&, const std::shared_ptr<CTRInternalReport>& internalReport) {
  if (!internalReport) return;
  auto report = std::make_shared<CTRReport>(internalReport);
  const Value isCrash = report->isCrash();
  // Only reports whose isCrash is a boolean true are logged; a missing or non-boolean value skips
  // them.
  if (!isCrash.isBool() || !isCrash.asBool()) return;
  const Value created = report->dateCreated();
  std::optional<platform::Date> date;
  // A creation value that is not a date leaves date empty, and Tally is still told of the crash.
  if (created.isDate()) date = created.asDate();
  onMainQueue([date] { Tally::logPreviousSessionCrashedOnDate(date); });
}

void Crashtrail::reportingControllerDidDetectReportForLastExecution(
    CTRCrashReportingController& controller,
    const std::shared_ptr<CTRInternalReport>& internalReport, SubmitCompletion completionHandler) {
  auto d = delegate();
  std::shared_ptr<CTRReport> report;
  // The newer callback gets the report asynchronously on the main queue, so it cannot block the
  // controller.
  if (d && d->crashtrailDidDetectReportForLastExecution && internalReport) {
    report = std::make_shared<CTRReport>(internalReport, true);
    onMainQueue([d, report] { d->crashtrailDidDetectReportForLastExecution(report); });
  }
  if (reportingControllerMustInformDelegateOfReports(controller)) {
    // Reuses the report built above, if any; otherwise builds one without the extra flag.
    if (!report && internalReport) report = std::make_shared<CTRReport>(internalReport);
    // When the delegate takes the completion handler, calling it is left to the delegate; without
    // that callback it is called with true here.
    if (d->crashtrailDidDetectReportForLastExecutionCompletionHandler) {
      d->crashtrailDidDetectReportForLastExecutionCompletionHandler(report,
                                                                    std::move(completionHandler));
    } else if (completionHandler) {
      completionHandler(true);
    }
    std::shared_ptr<Crashtrail> self = shared_from_this();
    // The deprecated callbacks run later on the main queue, after the completion handler has been
    // handed over or called.
    onMainQueue([self, d, report] {
      if (d->crashtrailDidDetectCrashDuringPreviousExecution) {
        d->crashtrailDidDetectCrashDuringPreviousExecution(*self, report);
      }
      if (d->crashtrailDidDetectCrashDuringPreviousExecutionKit) {
        d->crashtrailDidDetectCrashDuringPreviousExecutionKit(*self);
      }
    });
    return;
  }
  // No delegate wants the report, so the controller is answered at once.
  if (completionHandler) completionHandler(true);
}

// --- CTRBetaControllerDelegate -------------------------------------------------------------------

CTRSettings::Ptr Crashtrail::settingsForBetaController(CTRBetaController&) {
  return currentSettings();
}

std::optional<std::string> Crashtrail::APIKeyForBetaController(CTRBetaController&) {
  return APIKey();
}

std::optional<std::string> Crashtrail::betaTokenForBetaController(CTRBetaController&) {
  return std::nullopt;
}

// --- tests
// -------------------------------------------------------------------------------------------

void Crashtrail::resetSharedInstanceForTesting(Options options) {
  // The new instance is built before taking the lock; its call_once flag is fresh, so it can be
  // started again.
  auto instance = std::make_shared<Crashtrail>(Passkey{}, std::move(options));
  std::shared_ptr<Crashtrail> old;
  std::lock_guard<std::mutex> lock(shared().mutex);
  // old is declared before the lock, so it is destroyed after the lock is released and the
  // previous instance's destructor runs outside the mutex.
  old = std::exchange(shared().instance, std::move(instance));
}

}  // namespace sdk
