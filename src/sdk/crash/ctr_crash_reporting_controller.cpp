/*
 * Drives crash reporting for one process. It starts crash capture for this launch, finds the
 * reports that earlier launches left and decides how each one is sent, and passes on upload
 * results. create builds the controller with a one-at-a-time operation queue and a network client
 * that calls back into it. startWithProfilingMark runs the start-up steps once, in the numbered
 * order inside it, and most later work goes to the work queue through addOperation, which holds
 * only a weak reference. The delegate's settings are fetched once and cached under mutex_,
 * together with the current report and a reports controller that is made on demand and dropped
 * when all submissions complete; the user's prompt answer lives in the atomic promptChoice_, which
 * both the main and the work queue read.
 */
#include "sdk/crash/ctr_crash_reporting_controller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/system/file_util.h"
#include "platform/system/modal_alert.h"
#include "sdk/crash/capture/ctr_application.h"
#include "sdk/crash/capture/ctr_binary_image.h"
#include "sdk/crash/capture/ctr_context_init.h"
#include "sdk/crash/capture/ctr_exception.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/capture/ctr_mach_exception.h"
#include "sdk/crash/capture/ctr_process.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/capture/ctr_signal.h"
#include "sdk/crash/capture/ctr_user_logging.h"
#include "sdk/platform/bcn_application.h"
#include "sdk/platform/bcn_atomic_file.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_pinned_certificates.h"
#include "sdk/platform/beacon.h"

namespace sdk {

namespace {

// The capture mechanisms built beside crash capture's start-up.
CTRCaptureHooks realCaptureHooks() {
  CTRCaptureHooks hooks;
  // Before signal handling is set up, the abort message is located, so both happen in one hook.
  hooks.signalInitialize = [](CTRSignalState* state) {
    CTRProcessLocateAbortMessage();
    CTRSignalInitialize(state);
  };
  hooks.exceptionInitialize = [](CTRExceptionState* state, std::uint32_t* count) {
    CTRExceptionInitialize(state, count);
  };
  hooks.binaryImageInit = [] { CTRBinaryImageInit(); };
  hooks.userLoggingInitialize = [](const CTRCaptureStartRecord* record) {
    CTRUserLoggingInitialize(record);
  };
  hooks.binaryImageRecordMainExecutable = [](CTRFile* file) {
    return CTRBinaryImageRecordMainExecutable(file);
  };
  return hooks;
}

void runHandlerChecks(const CTRCrashReportingController::Options& options) {
  // When capture hooks are given, only the optional handlerChecks callback runs. The real
  // exception and signal handler checks run only without hooks.
  if (options.captureHooks) {
    if (options.handlerChecks) options.handlerChecks();
    return;
  }
  CTRExceptionCheckHandlers();
  CTRSignalCheckHandlers();
}

// Records an internal key-value asynchronously on the logging queue (nothing
// when crash capture has no logging queue, i.e. did not start).
void writeInternalKeyValueOnLoggingQueue(const char* key, platform::Value value) {
  // The queue pointer is read once into a local. The key is captured as a raw pointer, so it must
  // stay valid until the async block runs.
  const platform::dispatch::QueuePtr queue = ctrLoggingQueue;
  if (!queue) return;
  queue->async([key, value = std::move(value)] {
    CTRUserLoggingWriteInternalKeyValue(platform::Value(key), value);
  });
}

}  // namespace

// --- life -----------------------------------------------------------------------------------

CTRCrashReportingController::Ptr CTRCrashReportingController::create(
    std::shared_ptr<CTRFileManager> fileManager,
    std::weak_ptr<CTRCrashReportingControllerDelegate> delegate) {
  // Same as the full overload with default Options.
  return create(std::move(fileManager), std::move(delegate), Options());
}

CTRCrashReportingController::Ptr CTRCrashReportingController::create(
    std::shared_ptr<CTRFileManager> fileManager,
    std::weak_ptr<CTRCrashReportingControllerDelegate> delegate, Options options) {
  // A null bundle in the options means the main bundle. That one bundle then serves the file
  // manager, the pinned certificates, the bundle identifier and the report texts.
  platform::BundlePtr bundle = options.bundle ? options.bundle : platform::Bundle::main();
  if (!fileManager) fileManager = std::make_shared<CTRFileManager>(bundle);
  auto controller = std::make_shared<CTRCrashReportingController>(Passkey{}, std::move(fileManager),
                                                                  std::move(delegate));
  // options_ and bundle_ are set after construction but before the controller is returned, because
  // the constructor receives only the passkey, the file manager and the delegate.
  controller->options_ = std::move(options);
  controller->bundle_ = std::move(bundle);
  // The upload client asks its delegate at creation, so it is made once the
  // controller can be handed out as that delegate.
  controller->networkClient_ =
      CTRNetworkClient::create(controller->operationQueue_, controller->fileManager_,
                               std::weak_ptr<CTRNetworkClientDelegate>(
                                   std::static_pointer_cast<CTRNetworkClientDelegate>(controller)),
                               BCNPinnedCertificates(controller->bundle_));
  return controller;
}

CTRCrashReportingController::CTRCrashReportingController(
    Passkey, std::shared_ptr<CTRFileManager> fileManager,
    std::weak_ptr<CTRCrashReportingControllerDelegate> delegate)
    : fileManager_(fileManager ? std::move(fileManager) : std::make_shared<CTRFileManager>()),
      delegate_(std::move(delegate)),
      operationQueue_(platform::OperationQueue::create(kCTRWorkQueueName)) {
  // With one operation at a time the work queue is serial, so operations run one after another in
  // the order they were added.
  operationQueue_->setMaxConcurrentOperationCount(1);
}

CTRCrashReportingController::~CTRCrashReportingController() {
  // Unregisters the blocks that setupStateNotifications registered, using the tokens it kept.
  for (const auto& token : observers_)
    platform::NotificationCenter::defaultCenter().removeObserver(token);
}

void CTRCrashReportingController::addOperation(
    std::function<void(CTRCrashReportingController&)> work) {
  std::weak_ptr<CTRCrashReportingController> weak = weak_from_this();
  // The block holds only a weak reference, so queued work neither keeps the controller alive nor
  // runs after it is gone.
  operationQueue_->addOperationWithBlock([weak, work = std::move(work)] {
    if (const auto self = weak.lock()) work(*self);
  });
}

// --- properties -------------------------------------------------------------------------------

CTRSettings::Ptr CTRCrashReportingController::settings() {
  {
    std::lock_guard lock(mutex_);
    // After the first fetch the cached value is returned without asking the delegate again.
    if (settingsFetched_) return settings_;
  }
  CTRSettings::Ptr fetched;
  // The delegate is asked outside the lock, so a delegate that calls back into the controller
  // cannot deadlock. Two first callers may both ask; the first to store wins, and both return the
  // stored value.
  if (const auto delegate = delegate_.lock())
    fetched = delegate->settingsForCrashReportingController(*this);
  // Without an answer the built-in defaults apply (as without downloaded
  // settings), so that no caller has to handle "no settings".
  if (!fetched) fetched = CTRSettings::initWithDictionary(platform::Value(), bundle_);
  std::lock_guard lock(mutex_);
  if (!settingsFetched_) {
    settingsFetched_ = true;
    settings_ = std::move(fetched);
  }
  return settings_;
}

CTRReportsController::Ptr CTRCrashReportingController::reportsController() {
  std::lock_guard lock(mutex_);
  // Made on first use. reportsControllerDidCompleteAllSubmissions resets it, after which the next
  // call builds a fresh one over the same queue, network client and file manager.
  if (!reportsController_) {
    reportsController_ = std::make_shared<CTRReportsController>(
        operationQueue_,
        std::weak_ptr<CTRReportsControllerDelegate>(
            std::static_pointer_cast<CTRReportsControllerDelegate>(shared_from_this())),
        networkClient_, fileManager_);
  }
  return reportsController_;
}

std::shared_ptr<CTRInternalReport> CTRCrashReportingController::currentReport() const {
  std::lock_guard lock(mutex_);
  return currentReport_;
}

std::string CTRCrashReportingController::launchMarkerPath() const {
  return fileManager_->structurePath() + "/" + kCTRLaunchMarkerFileName;
}

bool CTRCrashReportingController::createLaunchMarker() {
  const std::string path = launchMarkerPath();
  // Only the file's existence matters, so it is created or truncated and closed at once; mode 0600
  // leaves it readable by the owner only. Failure answers false.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The unlink result is ignored, because a marker that is already absent is the state wanted.
void CTRCrashReportingController::removeLaunchMarker() { ::unlink(launchMarkerPath().c_str()); }

namespace {

// The state directories hold only the SDK's own files and folders. A
// symbolic link there points out of the cache: it is removed (the link
// alone) and never read or followed.
std::vector<std::string> withoutSymbolicLinks(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    struct stat st {};
    // lstat looks at the entry itself, so a link is recognised and only the link is unlinked,
    // whatever it points to.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      BCNConsoleLog("[Crashtrail:Crash] Removing a symbolic link among the reports: %@", path);
      CTR_SDK_LOG_WARN("Removing a symbolic link among the reports: %s", path.c_str());
      ::unlink(path.c_str());
      continue;
    }
    kept.push_back(path);
  }
  return kept;
}

// The bytes of the regular files at or below `path` (links not followed).
std::uint64_t bytesAt(const std::string& path) {
  struct stat st {};
  // A missing or unreadable path counts as 0. The walk skips directories it may not read and stops
  // at the first iteration error, so the total can be partial.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  std::uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator
           it(path, std::filesystem::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    // Each entry is checked with lstat, so links inside a report never add their targets' sizes.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// Removes the oldest of `reports` (report directories and packages; a link
// or anything else is not counted) until at most `maxCount` of at most
// `maxBytes` in all are left; the age is the last modification. Answers
// the paths it removed.
std::vector<std::string> keepReportsWithinBudget(const CTRFileManager& files, std::size_t maxCount,
                                                 std::uint64_t maxBytes,
                                                 const std::vector<std::string>& reports) {
  struct Report {
    std::string path;
    std::uint64_t size;
    std::int64_t modified;  // nanoseconds
  };
  std::vector<Report> found;
  std::uint64_t total = 0;
  for (const std::string& path : reports) {
    struct stat st {};
    // Entries that cannot be stat'ed, or that are neither regular files nor directories, are
    // neither counted nor removed.
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    // The modification time in nanoseconds, so two reports written within the same second still
    // order correctly.
    const std::int64_t modified =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const std::uint64_t size = bytesAt(path);
    found.push_back({path, size, modified});
    total += size;
  }
  // Oldest first, with ties broken by path so the order is deterministic.
  std::sort(found.begin(), found.end(), [](const Report& a, const Report& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  std::vector<std::string> removed;
  std::size_t count = found.size();
  for (const Report& report : found) {
    // Example: five reports of 1 MB each with maxCount 3 and maxBytes 10 MB. The two oldest are
    // removed, and the loop stops with 3 left. A removal that fails does not lower count or total,
    // so the next-oldest report is tried instead.
    if (count <= maxCount && total <= maxBytes) break;
    BCNConsoleLog(
        "[Crashtrail:Crash] Report budget exceeded (keeping at most %@ reports of %@ bytes): "
        "removing the oldest, %@",
        static_cast<std::uint64_t>(maxCount), maxBytes, report.path);
    if (!files.removeItemAtPath(report.path)) continue;
    removed.push_back(report.path);
    --count;
    total -= report.size;
  }
  return removed;
}

}  // namespace

// --- start-up ----------------------------------------------------------------------------------

bool CTRCrashReportingController::startWithProfilingMark(
    std::uint64_t profilingMark, const std::optional<std::string>& betaToken) {
  // exchange lets only the first call run start-up. Every later call returns false, even if the
  // first one failed.
  if (started_.exchange(true)) return false;

  // 1. A bundle identifier names the data folder and the reports' app.
  if (BCNApplicationGetBundleIdentifier(bundle_).empty()) {
    BCNConsoleLog(
        "[Crashtrail] An application must have a valid bundle idenifier in its Info.plist");
    return false;
  }

  // 2. Reporting switched off by the server: nothing stays on disk.
  if (!settings()->crashReportingEnabled()) {
    BCNConsoleLog("[Crashtrail:Crash] Reporting is disabled");
    fileManager_->removeContentsOfAllPaths();
    return false;
  }

  // 3. The legacy clean-up may remove the whole data folder: it runs on the
  // work queue, and start-up waits for it before making this launch's
  // directories, so it can never take them away.
  {
    const std::shared_ptr<CTRFileManager> fileManager = fileManager_;
    auto cleanUp = std::make_shared<platform::BlockOperation>(
        [fileManager] { fileManager->removeLegacyDirectories(); });
    // The true argument waits for completion, and since the queue is serial, it also waits for any
    // work queued before.
    operationQueue_->addOperations({cleanUp}, true);
  }
  // If preparation fails, start-up stops here, with started_ still set.
  if (!fileManager_->prepareForNewLaunch()) return false;

  // The report budget holds before this launch writes anything: a program
  // that crashes at every start never reaches the end of an upload pass.
  // What earlier launches left (reports, reports being packaged, packages)
  // keeps room for this launch's report, one of the count and its reserve.
  const std::vector<std::string> overBudget = keepReportsWithinBudget(
      *fileManager_, options_.maxPreparedReports > 0 ? options_.maxPreparedReports - 1 : 0,
      options_.maxPreparedReportBytes > kCTRFileReserveSize
          ? options_.maxPreparedReportBytes - kCTRFileReserveSize
          : 0,
      storedReports());

  // 4. The launch marker outlives a launch only when that launch ended
  // before its main queue ran once after set-up.
  struct stat markerStat {};
  // A marker present now was left by the previous launch. lastLaunchFailed_ also makes that
  // launch's reports urgent in step 8.
  lastLaunchFailed_ = ::stat(launchMarkerPath().c_str(), &markerStat) == 0;
  if (lastLaunchFailed_) {
    BCNConsoleDebugLog(
        "[Crashtrail:Crash] Last launch failed: this may indicate a crash shortly after app "
        "launch.");
  } else {
    createLaunchMarker();
  }

  // 5. The earlier launches' directories, before this launch's one exists.
  const std::vector<std::string> activeContents =
      withoutSymbolicLinks(fileManager_->activePathContents());

  // 6. This launch's report.
  createLaunchMarker();
  std::shared_ptr<CTRInternalReport> report;
  // The SDK's execution identifier names both the new directory and the report.
  const std::string executionIdentifier = Beacon::sharedSDK()->executionIdentifier();
  if (const auto path = fileManager_->setupNewPathForExecutionIdentifier(executionIdentifier))
    report = CTRInternalReport::reportWithPath(*path, executionIdentifier);
  if (!report) BCNConsoleLog("[Crashtrail:Crash] Unable to setup a new report");

  // 7. Crash capture.
  std::string apiKey;
  if (const auto delegate = delegate_.lock())
    apiKey = delegate->APIKeyForCrashReportingController(*this);
  // When capture cannot start, the report is dropped: currentReport_ stays null and start-up
  // answers false.
  if (!startCrashReporter(apiKey, betaToken, profilingMark, report)) {
    BCNConsoleLog("[Crashtrail:Crash] Unable to start crash reporter");
    report.reset();
  }
  {
    std::lock_guard lock(mutex_);
    currentReport_ = report;
  }
  // The SDK log exists now: it says what the budget removed.
  for (const std::string& path : overBudget) {
    CTR_SDK_LOG_WARN("Report budget exceeded: removed the oldest report %s", path.c_str());
  }

  // 8 and 9. What earlier launches left.
  processExistingReportPaths(activeContents, lastLaunchFailed_);
  handleContentsInOtherReportingDirectories();

  // 10.
  writeInternalKeyValueOnLoggingQueue(
      kCTRKitStartTimeKey, platform::Value(CTRProfilingElapsedMilliseconds(profilingMark)));
  return report != nullptr;
}

// Lists the active, processing and prepared directories without filtering; the budget's own lstat
// checks then skip links and other odd entries.
std::vector<std::string> CTRCrashReportingController::storedReports() const {
  std::vector<std::string> reports;
  for (const std::string& directory :
       {fileManager_->activePath(), fileManager_->processingPath(), fileManager_->preparedPath()}) {
    for (std::string& path : fileManager_->contentsOfDirectory(directory)) {
      reports.push_back(std::move(path));
    }
  }
  return reports;
}

bool CTRCrashReportingController::startCrashReporter(
    const std::string& apiKey, const std::optional<std::string>& betaToken,
    std::uint64_t profilingMark, const std::shared_ptr<CTRInternalReport>& report) {
  if (!report) return false;
  const auto delegate = delegate_.lock();
  const CTRSettings::Ptr current = settings();

  std::string installID;
  CTRCaptureStartRecord record;
  // The record keeps C-string pointers into apiKey, installID and the report's strings. All of
  // them outlive this function body, so they stay valid through CTRContextInitialize.
  record.apiKey = apiKey.c_str();
  record.urgentSubmissionTarget = nullptr;
  // Without a delegate, the defaults apply: not a first install, no crash callback and an empty
  // install ID.
  record.firstInstall = delegate && delegate->isFirstInstallForCrashReportingController(*this);
  if (delegate && delegate->shouldInstallCrashCallback())
    record.crashCallbackTarget =
        std::static_pointer_cast<CTRCrashCallbackTarget>(shared_from_this());
  record.customBundleID = nullptr;
  record.bundle = bundle_;
  record.reportDirectoryPath = report->path().c_str();
  record.sessionID = report->identifier().c_str();
  if (delegate) installID = delegate->installIDForCrashReportingController(*this);
  record.installID = installID.c_str();
  record.betaToken = betaToken ? betaToken->c_str() : nullptr;
  record.machExceptionMask = machExceptionMaskForSignals();
  record.errorReportingEnabled = current->errorReportingEnabled();
  record.customExceptionsEnabled = current->customExceptionsEnabled();
  record.maxCustomExceptions = current->maxCustomExceptions();
  record.errorLogBufferSize = current->errorLogBufferSize();
  record.logBufferSize = current->logBufferSize();
  record.maxCustomKeys = current->maxCustomKeys();
  // The kit's debug mode is the switch for crash capture's debug logging.
  record.debugLogging = BCNConsoleIsDebug();

  // Given hooks replace the real capture mechanisms; without them, realCaptureHooks is used.
  CTRContextSetCaptureHooks(options_.captureHooks.value_or(realCaptureHooks()));
  if (!CTRContextInitialize(&record)) return false;

  // Notifications and the completion block are set up only after capture has started.
  setupStateNotifications();
  std::weak_ptr<CTRCrashReportingController> weak = weak_from_this();
  // Runs at the first main-queue turn after set-up, which is when the launch marker is removed.
  platform::dispatch::Queue::main()->async([weak, profilingMark] {
    if (const auto self = weak.lock()) self->crashReportingSetupCompleted(profilingMark);
  });
  return true;
}

void CTRCrashReportingController::crashReportingSetupCompleted(std::uint64_t profilingMark) {
  // The first main-queue turn after set-up: this launch got this far.
  removeLaunchMarker();
  writeInternalKeyValueOnLoggingQueue(
      kCTRFirstRunLoopTimeKey, platform::Value(CTRProfilingElapsedMilliseconds(profilingMark)));

  std::weak_ptr<CTRCrashReportingController> weak = weak_from_this();
  // After kCTRSetupChecksDelay seconds, the handler checks and the prompt warning run on the main
  // queue; options_.clock drives the delay.
  platform::dispatch::Queue::main()->after(
      platform::dispatch::seconds(kCTRSetupChecksDelay),
      [weak] {
        const auto self = weak.lock();
        if (!self) return;
        runHandlerChecks(self->options_);
        self->checkForUserPromptSetting();
      },
      options_.clock);
}

void CTRCrashReportingController::checkForUserPromptSetting() {
  if (!settings()->userPromptEnabled()) return;
  const auto delegate = delegate_.lock();
  // There is no warning when the delegate has to be told of reports itself.
  if (delegate && delegate->reportingControllerMustInformDelegateOfReports(*this)) return;
  BCNConsoleLog(
      "[Crashtrail:Crash] WARNING: the user prompt feature is enabled. As of Crashtrail 3.0.0, "
      "implementing a user prompt is the application's responsibility. See Crashtrail.h's notes "
      "about -crashtrailDidDetectReportForLastExecution:completionHandler:");
}

void CTRCrashReportingController::setupStateNotifications() {
  // The state starts as foreground, and the observers below record each later change.
  writeInternalKeyValueOnLoggingQueue(kCTRInBackgroundKey, platform::Value(false));
  auto& center = platform::NotificationCenter::defaultCenter();
  // The tokens are kept so the destructor can remove these observers.
  observers_.push_back(center.addObserver(kCTRApplicationWillBecomeActiveNotification, nullptr,
                                          nullptr, [](const platform::Notification&) {
                                            CTRUserLoggingRecordInternalKeyValue(
                                                platform::Value(kCTRInBackgroundKey),
                                                platform::Value(false));
                                          }));
  observers_.push_back(center.addObserver(kCTRApplicationDidResignActiveNotification, nullptr,
                                          nullptr, [](const platform::Notification&) {
                                            CTRUserLoggingRecordInternalKeyValue(
                                                platform::Value(kCTRInBackgroundKey),
                                                platform::Value(true));
                                          }));
}

// For every signal the signal layer handles, this asks the delegate whether delivery must be
// ensured, and if so ORs in that signal's Mach exception mask. Without a delegate the mask is 0.
// Walk carries the state through the callback's userData pointer.
std::uint32_t CTRCrashReportingController::machExceptionMaskForSignals() {
  const auto delegate = delegate_.lock();
  if (!delegate) return 0;
  struct Walk {
    CTRCrashReportingController* controller;
    CTRCrashReportingControllerDelegate* delegate;
    std::uint32_t mask;
  } walk{this, delegate.get(), 0};
  CTRSignalEnumerateHandledSignals(
      [](int, int signal, void* userData) {
        auto* w = static_cast<Walk*>(userData);
        if (w->delegate->reportingControllerEnsureDeliveryOfUnixSignal(*w->controller, signal))
          w->mask |= CTRMachExceptionMaskForSignal(signal);
      },
      &walk);
  return walk.mask;
}

// --- reports of earlier launches ---------------------------------------------------------------

bool CTRCrashReportingController::shouldPromptUser() {
  // A remembered send or always-send answer suppresses prompting. A declined answer does not, and
  // the prompt path then removes reports without asking.
  const unsigned choice = promptChoice_.load();
  if (choice == kCTRPromptChoiceSend || choice == kCTRPromptChoiceAlwaysSend) return false;
  return settings()->userPromptEnabled();
}

// Urgent submission needs three things: settings that allow it, no prompt due, and a delegate that
// is not required to see reports first.
bool CTRCrashReportingController::canProcessUrgentReports() {
  if (!settings()->canProcessUrgentReports()) return false;
  if (shouldPromptUser()) return false;
  const auto delegate = delegate_.lock();
  return !(delegate && delegate->reportingControllerMustInformDelegateOfReports(*this));
}

void CTRCrashReportingController::submitReportNow(std::shared_ptr<CTRInternalReport> report) {
  reportsController()->prepareAndSubmitReport(report, false, true);
}

void CTRCrashReportingController::submitReportOnWorkQueue(
    std::shared_ptr<CTRInternalReport> report) {
  // Posted to the work queue, so it runs after the work already queued.
  addOperation([report](CTRCrashReportingController& self) { self.submitReportNow(report); });
}

namespace {

// A crash record that its crash left unfinished (cut by a full disk or by
// the end of the process, or holding the unwritten rest of its reserve)
// keeps only its whole lines before the report is judged or sent. False
// when one could not be finished (it is then not sent now).
bool finishCrashRecords(const std::string& reportPath) {
  bool finished = true;
  for (const std::string& name : CTRInternalReport::crashFilenames()) {
    const std::string path = reportPath + "/" + name;
    // The result is the number of cut lines dropped, 0 when the file was already whole, and
    // negative on failure.
    const int dropped = CTRFileKeepWholeLines(path.c_str());
    if (dropped > 0) {
      BCNConsoleLog(
          "[Crashtrail:Crash] %@ of report %@ was left unfinished: %@ cut line(s) removed, the "
          "whole ones kept",
          name, platform::files::lastComponent(reportPath), static_cast<std::int64_t>(dropped));
    } else if (dropped < 0) {
      BCNConsoleLog("[Crashtrail:Crash] Unable to finish %@ of report %@: kept for a later launch",
                    name, platform::files::lastComponent(reportPath));
      finished = false;
    }
  }
  return finished;
}

}  // namespace

void CTRCrashReportingController::processExistingReportPaths(const std::vector<std::string>& paths,
                                                             bool asUrgent) {
  for (const std::string& path : paths) {
    // A report whose record could not be finished is left on disk, untouched, for a later launch.
    if (!finishCrashRecords(path)) continue;
    std::shared_ptr<CTRInternalReport> report = CTRInternalReport::reportWithPath(path);
    if (!report || !report->needsToBeSubmitted()) {
      // Nothing to submit. A directory without an identifier can never be
      // submitted either: remove it rather than meet it at every launch.
      addOperation(
          [path](CTRCrashReportingController& self) { self.fileManager_->removeItemAtPath(path); });
      continue;
    }

    const auto delegate = delegate_.lock();
    // This internal callback comes first, whether or not the report is then sent urgently.
    if (delegate)
      delegate->reportingControllerInternalDidDetectReportForLastExecution(*this, report);

    // An urgent report is submitted at once on this thread, and the delegate's answer is never
    // asked for.
    if (asUrgent && canProcessUrgentReports()) {
      reportsController()->prepareAndSubmitReport(report, true, true);
      continue;
    }

    std::weak_ptr<CTRCrashReportingController> weak = weak_from_this();
    // Every copy of the completion shares this flag, so only the first answer is acted on.
    auto answered = std::make_shared<std::once_flag>();
    CTRCrashReportingControllerDelegate::SubmitCompletion completion = [weak, report,
                                                                        answered](bool submit) {
      // A delegate answers once; a second answer is ignored.
      std::call_once(*answered, [&] {
        const auto self = weak.lock();
        if (!self) return;
        // The answer is carried out on the work queue. With a yes, a prompt may still stand
        // between the report and its upload.
        self->addOperation([report, submit](CTRCrashReportingController& controller) mutable {
          if (submit) {
            if (controller.shouldPromptUser())
              controller.displayPermissionAlertForReport(report);
            else
              controller.submitReportNow(report);
            return;
          }
          BCNConsoleDebugLog("[Crashtrail:Crash] Removing report at request of delegate");
          controller.fileManager_->removeItemAtPath(report->path());
        });
      });
    };
    // Without a delegate the report is treated as approved.
    if (delegate)
      delegate->reportingControllerDidDetectReportForLastExecution(*this, report, completion);
    else
      completion(true);
  }
}

void CTRCrashReportingController::handleContentsInOtherReportingDirectories() {
  const std::vector<std::string> processing =
      withoutSymbolicLinks(fileManager_->processingPathContents());
  // Reports left mid-preparation are prepared again and submitted as not urgent.
  addOperation([processing](CTRCrashReportingController& self) {
    for (const std::string& path : processing) {
      std::shared_ptr<CTRInternalReport> report = CTRInternalReport::reportWithPath(path);
      if (!report) continue;
      self.reportsController()->prepareAndSubmitReport(report, false, false);
    }
  });

  // A package being written has a temporary name that no listing gives; one
  // older than that was left by a writer that died, and goes.
  BCNAtomicFile::removeTemporaryFiles(fileManager_->preparedPath(), kCTRAbandonedPackageAge);
  // The listing is taken after stale temporary files are removed and before the reconnect attempt.
  const std::vector<std::string> prepared =
      withoutSymbolicLinks(fileManager_->preparedPathContents());
  std::weak_ptr<CTRCrashReportingController> weak = weak_from_this();
  // Work on prepared packages starts only when the network client calls back after trying to
  // reconnect its background session.
  networkClient_->attemptToReconnectBackgroundSessionWithCompletionBlock([weak, prepared] {
    const auto self = weak.lock();
    if (!self) return;
    self->addOperation([prepared](CTRCrashReportingController& controller) {
      // Every package there now, those of this start-up's reports too.
      for (const std::string& path :
           keepReportsWithinBudget(*controller.fileManager_, controller.options_.maxPreparedReports,
                                   controller.options_.maxPreparedReportBytes,
                                   controller.fileManager_->preparedPathContents())) {
        CTR_SDK_LOG_WARN("Report budget exceeded: removing the oldest report %s", path.c_str());
      }
      for (const std::string& path : prepared) {
        std::error_code ec;
        // A package removed by the budget above, or gone since the listing, is skipped.
        if (!std::filesystem::exists(path, ec)) continue;
        controller.reportsController()->uploadPackagedReportAtPath(path, false);
      }
    });
  });
}

// --- the send prompt
// ------------------------------------------------------------------------------

void CTRCrashReportingController::displayPermissionAlertForReport(
    std::shared_ptr<CTRInternalReport> report) {
  // An extension gets no alert; its report is submitted on the work queue.
  if (CTRApplicationIsExtension(bundle_)) {
    submitReportOnWorkQueue(std::move(report));
    return;
  }
  const CTRSettings::Ptr current = settings();
  // The texts are read here and captured by value into the main-queue block.
  std::string title = current->interactivePromptTitle();
  std::string message = current->interactivePromptMessage();
  std::string cancelTitle = current->interactivePromptCancelTitle();
  std::string sendTitle = current->interactivePromptSendTitle();
  std::string alwaysSendTitle = current->interactivePromptAlwaysSendTitle();
  BCNConsoleDebugLog("[Crashtrail:Crash] Displaying permission alert");

  std::weak_ptr<CTRCrashReportingController> weak = weak_from_this();
  platform::dispatch::Queue::main()->async(
      [weak, report, title, message, cancelTitle, sendTitle, alwaysSendTitle] {
        const auto self = weak.lock();
        if (!self) return;
        // Every outcome, including the remembered ones, ends in handlePromptCompleteForReport on
        // the work queue.
        const auto finish = [&](bool submit, bool always) {
          self->addOperation([report, submit, always](CTRCrashReportingController& controller) {
            controller.handlePromptCompleteForReport(report, submit, always);
          });
        };
        // Checked again on the main queue, because an earlier alert may have been answered while
        // this block was waiting.
        const unsigned choice = self->promptChoice_.load();
        if (choice == kCTRPromptChoiceSend || choice == kCTRPromptChoiceAlwaysSend) {
          finish(true, false);
          return;
        }
        if (choice == kCTRPromptChoiceDeclined) {
          finish(false, false);
          return;
        }

        platform::ModalAlert alert;
        alert.setMessageText(title);
        alert.setInformativeText(message);
        alert.addButtonWithTitle(sendTitle);
        // An empty always-send title means a two-button alert.
        const bool threeButtons = !alwaysSendTitle.empty();
        if (threeButtons) alert.addButtonWithTitle(alwaysSendTitle);
        alert.addButtonWithTitle(cancelTitle);
        const std::optional<std::size_t> pressed = alert.runModal();
        if (!pressed) {
          // No user interface to ask: neither send nor delete without consent.
          // The report stays in place and is offered again at a later launch.
          BCNConsoleLog("[Crashtrail:Crash] Unable to display permission alert, keeping report");
          return;
        }
        // With three buttons, send is 0, always-send 1 and cancel 2. With two, send is 0 and
        // cancel 1, so index 1 means always-send only when there are three buttons.
        const std::size_t cancelIndex = threeButtons ? 2 : 1;
        const bool submit = *pressed != cancelIndex;
        const bool always = threeButtons && *pressed == 1;
        // Remember the answer at once, so that alerts already queued behind
        // this one on the main queue do not ask again.
        self->promptChoice_.store(!submit  ? kCTRPromptChoiceDeclined
                                  : always ? kCTRPromptChoiceAlwaysSend
                                           : kCTRPromptChoiceSend);
        finish(submit, always);
      });
}

void CTRCrashReportingController::handlePromptCompleteForReport(
    std::shared_ptr<CTRInternalReport> report, bool shouldSubmit, bool shouldMarkAlwaysSubmit) {
  if (!shouldSubmit) {
    // A decline is remembered, and later prompts then finish with no without asking.
    promptChoice_.store(kCTRPromptChoiceDeclined);
    BCNConsoleDebugLog("[Crashtrail:Crash] Removing report at request of user");
    fileManager_->removeItemAtPath(report->path());
    return;
  }
  reportsController()->prepareAndSubmitReport(report, false, true);
  if (shouldMarkAlwaysSubmit) {
    promptChoice_.store(kCTRPromptChoiceAlwaysSend);
    BCNConsoleLog("should set always submit here");
  } else {
    promptChoice_.store(kCTRPromptChoiceSend);
  }
}

// --- crash time
// ------------------------------------------------------------------------------------

void CTRCrashReportingController::deliverCrashDelegateCallback() {
  if (const auto delegate = delegate_.lock()) delegate->detectedCrash();
}

void CTRCrashReportingController::potentiallySubmittableCrashOccurred() {
  submitCurrentReportIfUrgentAllowed();
}

bool CTRCrashReportingController::submitCurrentReportIfUrgentAllowed() {
  // Nothing is sent when urgent processing is not allowed.
  if (!canProcessUrgentReports()) return false;
  CTR_SDK_LOG_WARN("Attempting submission");
  return attemptCurrentReportSubmission();
}

bool CTRCrashReportingController::attemptCurrentReportSubmission() {
  CTR_SDK_LOG_INFO("Attempting to submit the current report");
  const std::vector<std::string> active = fileManager_->activePathContents();
  // Needs exactly one active directory, this launch's own; with zero or several, nothing is
  // submitted.
  if (active.size() != 1) {
    CTR_SDK_LOG_ERROR("More than one directory in active - cannot submit");
    return false;
  }
  // The copy is what gets submitted, not the live directory. It sits beside the live one, with a
  // -submit suffix.
  const std::string copyPath = active.front() + "-submit";
  std::error_code ec;
  std::filesystem::copy(active.front(), copyPath, std::filesystem::copy_options::recursive, ec);
  if (ec) {
    CTR_SDK_LOG_ERROR("Error: unable to copy report for submission");
    return false;
  }
  std::shared_ptr<CTRInternalReport> report = CTRInternalReport::reportWithPath(copyPath);
  if (!report) return false;
  // Submitted as urgent.
  return reportsController()->prepareAndSubmitReport(report, true, true);
}

// --- delegates -----------------------------------------------------------------------------------

bool CTRCrashReportingController::networkClientCanUseBackgroundSessions(CTRNetworkClient&) {
  const auto delegate = delegate_.lock();
  // Without a delegate, background sessions are not used.
  return delegate && delegate->reportingControllerCanUseBackgroundSessions(*this);
}

void CTRCrashReportingController::networkClientDidFinishUploadWithPath(
    CTRNetworkClient&, const std::string& path, const platform::Error& error) {
  // Upload results are passed on to the reports controller.
  reportsController()->reportUploadAtPath(path, error);
}

CTRSettings::Ptr CTRCrashReportingController::settingsForReportsController(CTRReportsController&) {
  return settings();
}

std::string CTRCrashReportingController::APIKeyForReportsController(CTRReportsController&) {
  const auto delegate = delegate_.lock();
  return delegate ? delegate->APIKeyForCrashReportingController(*this) : std::string();
}

std::string CTRCrashReportingController::bundleIdentifierForReportsController(
    CTRReportsController&) {
  return BCNApplicationGetBundleIdentifier(bundle_);
}

void CTRCrashReportingController::reportsControllerDidCompletePackageSubmission(
    CTRReportsController&, const std::string& packagePath, const platform::Error& error) {
  // Success is only logged.
  if (!error) {
    BCNConsoleDebugLog("[Crashtrail:Crash] report submission successful");
    return;
  }
  BCNConsoleDebugLog("[Crashtrail:Crash] report submission failed with error %@",
                     error.description());
  const std::string description = error.description();
  CTR_SDK_LOG_WARN("Error: failed to submit report '%s'", description.c_str());
  // Refused for good: the reports controller removed the package; sending
  // it again would only be refused again.
  if (CTRReportsController::isRefusedForGood(error)) return;

  std::weak_ptr<CTRCrashReportingController> weak = weak_from_this();
  // Any other failure schedules a retry after submissionRetryDelay. The timer runs on the global
  // queue, and the upload itself runs on the work queue; both hold only weak references.
  platform::dispatch::Queue::global()->after(
      platform::dispatch::seconds(options_.submissionRetryDelay),
      [weak, packagePath] {
        const auto self = weak.lock();
        if (!self) return;
        self->addOperation([packagePath](CTRCrashReportingController& controller) {
          BCNConsoleDebugLog("[Crashtrail:Crash] re-attempting report submission");
          controller.reportsController()->uploadPackagedReportAtPath(packagePath, false);
        });
      },
      options_.clock);
}

void CTRCrashReportingController::reportsControllerDidCompleteAllSubmissions(
    CTRReportsController&) {
  // The reset runs on the work queue after the work already queued, and the next
  // reportsController() call builds a new one.
  addOperation([](CTRCrashReportingController& self) {
    {
      std::lock_guard lock(self.mutex_);
      self.reportsController_.reset();
    }
    BCNConsoleDebugLog("[Crashtrail:Crash] report submission complete");
  });
}

}  // namespace sdk
