/*
 * Runs package uploads through one URL session that is made on first need, and moves every state
 * change onto the operation queue through async(). A start is checked on the queue against the
 * running and finishing names, then validated. It becomes an upload task recorded under its name.
 * On completion the name moves from running to finishing, and the delegate's retry policy decides:
 * either the task restarts from the delegate's path, or the final outcome is reported, which frees
 * the name. Time-out setters and thermal changes drop the session, so the next start builds one
 * with the current settings.
 */
#include "sdk/analytics/tly_uploader.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/url.h"
#include "platform/system/thermal_state.h"
#include "platform/urlloading/url_connection.h"
#include "sdk/analytics/tly_logger.h"
#include "sdk/platform/bcn_network_response_handler.h"

namespace sdk {
namespace {

// Label passed to logWithLabel by the uploader's own messages.
constexpr const char* kLabel = "TLYUploader";

}  // namespace

// The session's delegate. The session keeps its delegate alive until it is
// invalidated, and dropped sessions are never invalidated (their running
// tasks still report), so the uploader is held weakly here: otherwise every
// session made would keep the uploader alive for good.
class TLYUploader::SessionDelegate : public CTRURLSessionDelegate {
 public:
  explicit SessionDelegate(std::weak_ptr<TLYUploader> uploader) : uploader_(std::move(uploader)) {}

  void URLSessionTaskDidCompleteWithError(CTRURLSession& session, CTRURLSessionTask& task,
                                          const platform::Error& error) override {
    // The lock fails once the uploader is gone; the completion is then dropped unreported.
    if (auto uploader = uploader_.lock()) {
      uploader->URLSessionTaskDidCompleteWithError(session, task, error);
    }
  }
  void URLSessionDidBecomeInvalidWithError(CTRURLSession& session,
                                           const platform::Error& error) override {
    if (auto uploader = uploader_.lock()) {
      uploader->URLSessionDidBecomeInvalidWithError(session, error);
    }
  }
  void URLSessionDidReceiveChallenge(CTRURLSession& session,
                                     const platform::urlloading::AuthenticationChallenge& challenge,
                                     const CTRURLSessionChallengeCompletion& completion) override {
    // The challenge must be answered even without an uploader, or the connection keeps waiting.
    if (auto uploader = uploader_.lock()) {
      uploader->URLSessionDidReceiveChallenge(session, challenge, completion);
      return;
    }
    completion(CTRURLSessionAuthChallengeDisposition::kPerformDefaultHandling, std::nullopt);
  }

 private:
  const std::weak_ptr<TLYUploader> uploader_;
};

// The observer is added after make_shared because the callback needs a weak_ptr, which cannot
// exist inside the constructor. Capturing it weakly keeps the notification centre from holding the
// uploader alive.
TLYUploader::Ptr TLYUploader::initWithQueue(
    platform::OperationQueue::Ptr operationQueue, std::weak_ptr<TLYUploaderDelegate> delegate,
    std::shared_ptr<platform::ThermalStateMonitor> thermal) {
  auto uploader = std::make_shared<TLYUploader>(Passkey{}, std::move(operationQueue),
                                                std::move(delegate), std::move(thermal));
  if (uploader->supportsThermalNotifications()) {
    std::weak_ptr<TLYUploader> weak = uploader;
    uploader->thermalObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kProcessInfoThermalStateDidChangeNotification, nullptr, nullptr,
        [weak](const platform::Notification&) {
          if (auto self = weak.lock()) self->powerStageChanged();
        });
  }
  return uploader;
}

// A null monitor is replaced by ThermalStateMonitor::system(), so lowPowerMode() can always ask
// thermal_.
TLYUploader::TLYUploader(Passkey, platform::OperationQueue::Ptr operationQueue,
                         std::weak_ptr<TLYUploaderDelegate> delegate,
                         std::shared_ptr<platform::ThermalStateMonitor> thermal)
    : operationQueue_(std::move(operationQueue)),
      delegate_(std::move(delegate)),
      thermal_(thermal ? std::move(thermal) : platform::ThermalStateMonitor::system()) {}

// The token is set only when initWithQueue registered an observer, so this removal pairs with that
// registration.
TLYUploader::~TLYUploader() {
  if (thermalObserver_)
    platform::NotificationCenter::defaultCenter().removeObserver(thermalObserver_);
}

// The strong copy keeps the uploader alive until the queued work has run. shared_from_this
// requires the object to be owned by a shared_ptr, which initWithQueue ensures.
void TLYUploader::async(std::function<void(TLYUploader& self)> work) {
  auto self = shared_from_this();
  operationQueue_->addOperationWithBlock([self, work = std::move(work)] { work(*self); });
}

// --- settings ----------------------------------------------------------------

void TLYUploader::setDefaultUploadTimeout(double seconds) {
  // The lock is released before dropSession(), which locks mutex_ itself; std::mutex is not
  // recursive, so holding it there would deadlock.
  async([seconds](TLYUploader& self) {
    {
      std::lock_guard lock(self.mutex_);
      self.defaultUploadTimeout_ = seconds;
    }
    // Dropping makes the next session() build with the new value; tasks of the old session keep
    // running and still report.
    self.dropSession();
  });
}

void TLYUploader::setLowPowerUploadTimeout(double seconds) {
  async([seconds](TLYUploader& self) {
    {
      std::lock_guard lock(self.mutex_);
      self.lowPowerUploadTimeout_ = seconds;
    }
    self.dropSession();
  });
}

// Called from the notification callback on any thread; only the drop is queued.
void TLYUploader::powerStageChanged() {
  async([](TLYUploader& self) { self.dropSession(); });
}

double TLYUploader::defaultUploadTimeout() const {
  std::lock_guard lock(mutex_);
  return defaultUploadTimeout_;
}

double TLYUploader::lowPowerUploadTimeout() const {
  std::lock_guard lock(mutex_);
  return lowPowerUploadTimeout_;
}

bool TLYUploader::supportsThermalNotifications() const {
  return platform::ThermalStateMonitor::supportsThermalState();
}

bool TLYUploader::lowPowerMode() const {
  if (!supportsThermalNotifications()) return false;
  // Every state other than Nominal counts as low power.
  return thermal_->thermalState() != platform::ThermalState::Nominal;
}

bool TLYUploader::supportsBackgroundRequests() const {
  // Background requests would also need a host that is no app extension;
  // they are never used here, so the first condition decides.
  return shouldUseBackgroundRequests();
}

CTRURLSessionConfiguration::Ptr TLYUploader::createBackgroundSessionConfiguration() const {
  return CTRURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
      kTLYBackgroundSessionIdentifier);
}

// --- the session ---------------------------------------------------------------

void TLYUploader::dropSession() {
  // The session and both recorded settings are reset together, so the getters answer nullopt while
  // there is no session.
  std::lock_guard lock(mutex_);
  session_.reset();
  sessionAllowsCellularAccess_.reset();
  sessionResourceTimeout_.reset();
}

CTRURLSession::Ptr TLYUploader::session() {
  {
    std::lock_guard lock(mutex_);
    // A session that already exists is reused whatever the current thermal state; only a drop
    // brings in new settings.
    if (session_) return session_;
  }
  CTRURLSessionConfiguration::Ptr configuration;
  if (supportsBackgroundRequests()) configuration = createBackgroundSessionConfiguration();
  if (!configuration) configuration = CTRURLSessionConfiguration::defaultSessionConfiguration();
  // The state is read once, so the cellular flag and the time-out agree: for example a non-nominal
  // state gives cellular false and lowPowerUploadTimeout_ (21600 s unless set).
  const bool lowPower = lowPowerMode();
  auto session = CTRURLSession::sessionWithConfiguration(
      configuration, std::make_shared<SessionDelegate>(weak_from_this()), operationQueue_);
  std::lock_guard lock(mutex_);
  session_ = session;
  sessionAllowsCellularAccess_ = !lowPower;
  sessionResourceTimeout_ = lowPower ? lowPowerUploadTimeout_ : defaultUploadTimeout_;
  return session_;
}

CTRURLSession::Ptr TLYUploader::currentSession() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::optional<bool> TLYUploader::sessionAllowsCellularAccess() const {
  std::lock_guard lock(mutex_);
  return sessionAllowsCellularAccess_;
}

std::optional<double> TLYUploader::sessionResourceTimeout() const {
  std::lock_guard lock(mutex_);
  return sessionResourceTimeout_;
}

std::size_t TLYUploader::runningTaskCount() const {
  std::lock_guard lock(mutex_);
  return runningTasks_.size();
}

bool TLYUploader::hasUploadsInFlight() const {
  std::lock_guard lock(mutex_);
  // Finishing names count too: a task that completed but whose retry or final report is still
  // queued keeps this true.
  return !runningTasks_.empty() || !finishingTasks_.empty();
}

// --- uploads ---------------------------------------------------------------------

void TLYUploader::startUploadRequest(const std::optional<platform::urlloading::URLRequest>& request,
                                     const std::optional<std::string>& filePath,
                                     const std::optional<std::string>& uniqueName) {
  // The optionals are copied into the closure, so the caller's values need not outlive the call.
  async([request, filePath, uniqueName](TLYUploader& self) {
    self.startOnQueue(request, filePath, uniqueName);
  });
}

void TLYUploader::startOnQueue(const std::optional<platform::urlloading::URLRequest>& request,
                               const std::optional<std::string>& filePath,
                               const std::optional<std::string>& uniqueName) {
  // The session layer lists no tasks of its own; the uploader's record of
  // the tasks it started is what counts. It answers on this queue, as a
  // later operation, like the session's task listing would.
  async([request, filePath, uniqueName](TLYUploader& self) {
    bool exists = false;
    // An absent name skips the check; startNewUploadRequest then rejects it as an invalid
    // argument.
    if (uniqueName) {
      std::lock_guard lock(self.mutex_);
      exists =
          self.runningTasks_.count(*uniqueName) > 0 || self.finishingTasks_.count(*uniqueName) > 0;
    }
    // A duplicate is only logged; the delegate hears nothing, and the earlier task's outcome is
    // the one reported.
    if (exists) {
      TLYLogger::sharedLogger().logWithLabel(kLabel, "A task currently exists for '%@', skipping",
                                             *uniqueName);
      return;
    }
    self.startNewUploadRequest(request, filePath, uniqueName);
  });
}

void TLYUploader::startNewUploadRequest(
    const std::optional<platform::urlloading::URLRequest>& request,
    const std::optional<std::string>& filePath, const std::optional<std::string>& uniqueName) {
  // An absent name becomes "", which is the name the delegate receives in error reports.
  const std::string name = uniqueName.value_or("");
  // Checked before validation, so after stopStartingUploads() even an invalid start is only
  // logged, and never reported.
  if (startsStopped_.load()) {
    TLYLogger::sharedLogger().logWithLabel(kLabel, "Leaving '%@' for a later launch", name);
    return;
  }
  // Error -2 (kTLYUploaderInvalidArgument). The report is queued as a later operation instead of
  // being made inline, like every other outcome.
  if (!request || !filePath || filePath->empty() || name.empty()) {
    const platform::Error error =
        errorWithCode(kTLYUploaderInvalidArgument, errorUserInfoWithFilePath(filePath, uniqueName));
    async([name, error](TLYUploader& self) {
      self.handleTaskDescriptionCompletedWithError(name, error);
    });
    return;
  }
  // A file the process cannot read is reported as -8 before any session or task is made.
  if (::access(filePath->c_str(), R_OK) != 0) {
    const platform::Error error =
        errorWithCode(kTLYUploaderUnreadableFile, errorUserInfoWithFilePath(filePath, uniqueName));
    async([name, error](TLYUploader& self) {
      self.handleTaskDescriptionCompletedWithError(name, error);
    });
    return;
  }
  // session() may build the session here. A missing session and a missing task both end as the
  // network client's no-task error.
  CTRURLSession::Ptr current = session();
  std::shared_ptr<CTRURLSessionUploadTask> task =
      current ? current->uploadTaskWithRequest(*request, platform::URL::fileURLWithPath(*filePath))
              : nullptr;
  if (!task) {
    // No task could be made: the outcome is the network client's "no task".
    async([name](TLYUploader& self) {
      self.handleTaskDescriptionCompletedWithError(
          name, BCNNetworkResponseHandler::errorForCode(kBCNNetworkErrorNoTask));
    });
    return;
  }
  // completeTask reads the name back from the description to find this record.
  task->setTaskDescription(name);
  {
    std::lock_guard lock(mutex_);
    // Recorded before resume(), so a completion cannot arrive before its record exists.
    runningTasks_.insert_or_assign(name, RunningTask{task, *request});
  }
  task->resume();
  // The limit is read from the session's recorded time-out, which session() has just set.
  limitTransferTime(task, name);
}

void TLYUploader::limitTransferTime(const std::shared_ptr<CTRURLSessionUploadTask>& task,
                                    const std::string& name) {
  // The session's resource time-out bounds the whole transfer (the request's
  // own time-out only bounds a pause): a task still running when it passes
  // is cancelled and completes as timed out, for the retry policy to judge.
  const double limit = sessionResourceTimeout().value_or(0);
  // Zero, negative and NaN time-outs arm no timer.
  if (!(limit > 0)) return;
  std::weak_ptr<CTRURLSessionUploadTask> weakTask = task;
  std::weak_ptr<TLYUploader> weakSelf = weak_from_this();
  // The delay is capped at 1e9 seconds. The weak captures mean a pending timer keeps neither the
  // task nor the uploader alive. With the default 3600 s the timer fires after an hour.
  platform::dispatch::Queue::global()->after(std::min(limit, 1e9), [weakTask, weakSelf, name] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->async([weakTask, name](TLYUploader& uploader) {
      auto running = weakTask.lock();
      if (!running) return;
      {
        std::lock_guard lock(uploader.mutex_);
        auto it = uploader.runningTasks_.find(name);
        // The record must still hold this very task. If the name finished and restarted meanwhile,
        // the new task has a different pointer and this timer does nothing.
        if (it == uploader.runningTasks_.end() || it->second.task != running) return;
      }
      running->cancel();
      // The timed-out error is reported straight away through the same path as a session
      // completion.
      uploader.completeTask(
          *running,
          platform::Error(
              platform::kURLErrorDomain, platform::urlloading::kURLErrorTimedOut,
              platform::Value::dictionary(
                  {{"NSLocalizedDescription", platform::Value("The request timed out.")}})));
    });
  });
}

void TLYUploader::URLSessionTaskDidCompleteWithError(CTRURLSession& session,
                                                     CTRURLSessionTask& task,
                                                     const platform::Error& error) {
  (void)session;
  completeTask(task, error);
}

void TLYUploader::completeTask(CTRURLSessionTask& task, const platform::Error& error) {
  const std::string name = task.taskDescription();
  // The task's own request is a fallback; the recorded request replaces it when the record
  // matches.
  platform::urlloading::URLRequest request =
      task.originalRequest().value_or(platform::urlloading::URLRequest());
  {
    std::lock_guard lock(mutex_);
    auto it = runningTasks_.find(name);
    // The pointer check stops a stale task, such as one from a dropped session whose name has
    // since restarted, from removing the newer record.
    if (it != runningTasks_.end() && it->second.task.get() == &task) {
      request = it->second.request;
      runningTasks_.erase(it);
      // An empty name is never held as finishing.
      if (!name.empty()) finishingTasks_.insert(name);
    }
  }
  auto delegate = delegate_.lock();
  // With no delegate nobody can decide a retry, so the name is freed at once and nothing is
  // reported.
  if (!delegate) {
    std::lock_guard lock(mutex_);
    finishingTasks_.erase(name);
    return;
  }
  std::weak_ptr<TLYUploader> weak = weak_from_this();
  delegate->uploaderCompletedRequest(
      *this, request, task.response(), name, error,
      [weak, name, request](bool retry, const platform::Error& decided) {
        auto self = weak.lock();
        if (!self) return;
        self->async([name, request, retry, decided](TLYUploader& uploader) {
          if (retry) {
            TLYLogger::sharedLogger().log("Retrying task with name %@", name);
            uploader.restartTask(name, request);
          } else {
            uploader.handleTaskDescriptionCompletedWithError(name, decided);
          }
        });
      });
}

void TLYUploader::restartTask(const std::string& uniqueName,
                              const platform::urlloading::URLRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // The name is freed first so that startOnQueue's duplicate check does not skip the retry
    // itself.
    finishingTasks_.erase(uniqueName);
  }
  auto delegate = delegate_.lock();
  // Without a delegate there is no path to restart from; the name stays free and nothing is
  // reported.
  if (!delegate) return;
  const std::string path = delegate->uploaderFilePathForUniqueName(*this, uniqueName);
  // An empty path from the delegate ends as an invalid-argument report for the name.
  startOnQueue(request, path, uniqueName);
}

void TLYUploader::handleTaskDescriptionCompletedWithError(const std::string& uniqueName,
                                                          const platform::Error& error) {
  // The delegate is told before the name is freed, so no new start for it slips in before the
  // package is removed or kept.
  if (auto delegate = delegate_.lock()) {
    delegate->uploaderDidFinishUploadWithUniqueName(*this, uniqueName, error);
  }
  // Only now, with the package removed or kept, may the name start again.
  std::lock_guard lock(mutex_);
  finishingTasks_.erase(uniqueName);
}

void TLYUploader::URLSessionDidBecomeInvalidWithError(CTRURLSession& session,
                                                      const platform::Error& error) {
  (void)session;
  // Invalidation is only logged; it changes no state.
  TLYLogger::sharedLogger().logWithLabel(kLabel, "Error: session has become invalid %@", error);
}

void TLYUploader::URLSessionDidReceiveChallenge(
    CTRURLSession& session, const platform::urlloading::AuthenticationChallenge& challenge,
    const CTRURLSessionChallengeCompletion& completion) {
  if (auto delegate = delegate_.lock()) {
    // The uploader's current session, as the delegate expects (the one the
    // challenge's task runs on when no session was dropped since).
    CTRURLSession::Ptr current = currentSession();
    // Falls back to the callback's own session when none is current, for example after a drop.
    delegate->uploaderSessionDidReceiveChallenge(*this, current ? current.get() : &session,
                                                 challenge, completion);
    return;
  }
  // With no delegate, the same default handling with no credential as the delegate's default
  // answer.
  completion(CTRURLSessionAuthChallengeDisposition::kPerformDefaultHandling, std::nullopt);
}

void TLYUploader::attemptToReconnectBackgroundSessionWithCompletionBlock(
    std::function<void()> completion) {
  async([completion = std::move(completion)](TLYUploader& self) {
    // supportsBackgroundRequests() is false here, so the completion runs right away on the
    // operation queue.
    if (!self.supportsBackgroundRequests()) {
      if (completion) completion();
      return;
    }
    // Background sessions: the main queue hands the block back to ours.
    auto weak = self.weak_from_this();
    // The main queue is passed through and the completion returns to the operation queue; it is
    // dropped if the uploader is gone by then.
    platform::dispatch::Queue::main()->async([weak, completion] {
      if (auto uploader = weak.lock()) {
        uploader->operationQueue_->addOperationWithBlock([completion] {
          if (completion) completion();
        });
      }
    });
  });
}

// --- errors ------------------------------------------------------------------------

platform::Error TLYUploader::errorWithCode(std::int64_t code, platform::Value userInfo) {
  // Every uploader error is given the network client's error domain.
  return platform::Error(kBCNNetworkErrorDomain, code, std::move(userInfo));
}

platform::Value TLYUploader::errorUserInfoWithFilePath(
    const std::optional<std::string>& filePath, const std::optional<std::string>& uniqueName) {
  platform::Value info = platform::Value::mutableDictionary();
  // Absent values are stored as the text "(null)" and not left out, so both keys are always
  // present.
  info.set(platform::kFilePathErrorKey, platform::Value(filePath ? *filePath : "(null)"));
  info.set(kTLYUploaderUniqueNameKey, platform::Value(uniqueName ? *uniqueName : "(null)"));
  return info.copy();
}

}  // namespace sdk
