/*
 * Runs URL loads for a session and reports each one once, to a completion handler and to the
 * session delegate. The base task keeps its request, response, error, delegate and description
 * behind `mutex_`. The data task starts its `URLConnection` on its own serial queue. A nested
 * connection delegate moves every network callback onto that queue, so the response, data, failure
 * and finish handlers run one at a time. `markCompleted` lets completion happen once, and an
 * atomic cancel flag silences every later callback. The download task streams the body into a
 * temporary file with a random name and hands on that file's URL instead of the bytes.
 */
#include "sdk/platform/ctr_url_session_task.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "platform/foundation/format.h"
#include "platform/foundation/uuid.h"
#include "sdk/platform/bcn_request_guard.h"

namespace sdk {

using platform::Bytes;
using platform::Error;
using platform::URL;
using platform::urlloading::AuthenticationChallenge;
using platform::urlloading::URLConnection;
using platform::urlloading::URLRequest;
using platform::urlloading::URLResponse;

void CTRURLSessionTaskDelegate::taskDidReceiveServerTrustChallenge(
    CTRURLSessionTask& task, const AuthenticationChallenge& challenge) {
  (void)task;
  // The default answer to a server trust challenge continues without a credential; the task is not
  // consulted.
  challenge.sender()->continueWithoutCredential(challenge);
}

// --- CTRURLSessionTask -------------------------------------------------------

CTRURLSessionTask::Ptr CTRURLSessionTask::task() { return std::make_shared<CTRURLSessionTask>(); }

// Each task gets its own serial queue, which orders connection setup, every connection callback
// and the work that `cancel()` queues.
CTRURLSessionTask::CTRURLSessionTask()
    : queue_(platform::dispatch::Queue::createSerial(kCTRURLSessionTaskQueueLabel)) {}

CTRURLSessionTask::~CTRURLSessionTask() = default;

std::optional<URLRequest> CTRURLSessionTask::originalRequest() const {
  std::lock_guard lock(mutex_);
  return originalRequest_;
}

void CTRURLSessionTask::setOriginalRequest(URLRequest request) {
  std::lock_guard lock(mutex_);
  originalRequest_ = std::move(request);
}

// This is always empty: the task does not record the request it ends up sending after a redirect.
std::optional<URLRequest> CTRURLSessionTask::currentRequest() const { return std::nullopt; }

std::optional<URLResponse> CTRURLSessionTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

void CTRURLSessionTask::setResponse(URLResponse response) {
  std::lock_guard lock(mutex_);
  response_ = std::move(response);
}

Error CTRURLSessionTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void CTRURLSessionTask::setError(Error error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::shared_ptr<CTRURLSessionTaskDelegate> CTRURLSessionTask::delegate() const {
  std::lock_guard lock(mutex_);
  // The delegate is held weakly, so this returns null once the session is gone; every caller here
  // checks before use.
  return delegate_.lock();
}

void CTRURLSessionTask::setDelegate(std::weak_ptr<CTRURLSessionTaskDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

bool CTRURLSessionTask::invokesDelegate() const {
  std::lock_guard lock(mutex_);
  return invokesDelegate_;
}

void CTRURLSessionTask::setInvokesDelegate(bool invokes) {
  std::lock_guard lock(mutex_);
  invokesDelegate_ = invokes;
}

std::string CTRURLSessionTask::taskDescription() const {
  std::lock_guard lock(mutex_);
  return taskDescription_;
}

void CTRURLSessionTask::setTaskDescription(std::string description) {
  std::lock_guard lock(mutex_);
  taskDescription_ = std::move(description);
}

std::string CTRURLSessionTask::description() const {
  // A task without an original request prints "(null)" for the URL.
  auto request = originalRequest();
  return platform::format("<CTRURLSessionTask: %p> { URL: %@, description: %@ }", this,
                          request ? request->url().absoluteString() : std::string("(null)"),
                          taskDescription());
}

// --- CTRURLSessionDataTask -----------------------------------------------------

// Hands each connection callback (network thread) to the task's queue. The
// connection holds it until the load ends or is cancelled, and it holds the
// task.
class CTRURLSessionDataTask::ConnectionDelegate
    : public platform::urlloading::URLConnectionDelegate {
 public:
  // The task is held strongly, so it lives as long as the connection keeps this delegate.
  explicit ConnectionDelegate(std::shared_ptr<CTRURLSessionDataTask> task)
      : task_(std::move(task)) {}

  void connectionWillSendRequestForAuthenticationChallenge(
      URLConnection& connection, const AuthenticationChallenge& challenge) override {
    // Only server trust challenges on a live task with a live session go to the session; any other
    // method, a cancelled task, or a task with no session falls back to the base class's handling.
    if (challenge.protectionSpace().authenticationMethod ==
            platform::urlloading::kAuthenticationMethodServerTrust &&
        !task_->isCancelled()) {
      if (auto session = task_->delegate()) {
        session->taskDidReceiveServerTrustChallenge(*task_, challenge);
        return;
      }
    }
    URLConnectionDelegate::connectionWillSendRequestForAuthenticationChallenge(connection,
                                                                               challenge);
  }

  // A redirect away from the task's origin ends the task as failed (the
  // refusal's failure is queued before anything the connection reports for
  // the redirect response, so that one is ignored).
  std::optional<URLRequest> connectionWillSendRequest(
      URLConnection& connection, URLRequest request,
      const std::optional<URLResponse>& redirectResponse) override {
    // The first request has no redirect response and is sent unchanged.
    if (!redirectResponse) return request;
    // A task without an original request checks redirects against the URL of a default-constructed
    // request.
    const platform::URL original = task_->originalRequest().value_or(URLRequest()).url();
    // An allowed redirect gets the same `requestForSending` preparation that `startConnection`
    // gives the first request.
    if (BCNRequestGuard::mayFollowRedirect(original, request.url())) {
      return BCNRequestGuard::requestForSending(std::move(request));
    }
    auto task = task_;
    const Error refused = BCNRequestGuard::redirectRefusedError(original, request.url());
    // `connection.cancel()` does not set `cancelled_`, so this queued failure is still reported;
    // it marks the task completed, and later finish or data callbacks for this connection then
    // return early.
    task->queue()->async([task, refused] { task->handleFailure(refused); });
    connection.cancel();
    // Returning no request declines the redirect.
    return std::nullopt;
  }

  void connectionDidReceiveResponse(URLConnection&, const URLResponse& response) override {
    auto task = task_;
    task->queue()->async([task, response] { task->handleResponse(response); });
  }

  void connectionDidReceiveData(URLConnection&, const std::uint8_t* bytes,
                                std::size_t length) override {
    auto task = task_;
    // The bytes are copied into a `Bytes` that the block owns, because the block runs only after
    // this callback has returned.
    task->queue()->async([task, data = Bytes(bytes, bytes + length)]() mutable {
      task->handleData(std::move(data));
    });
  }

  void connectionDidFailWithError(URLConnection&, const Error& error) override {
    auto task = task_;
    task->queue()->async([task, error] { task->handleFailure(error); });
  }

  void connectionDidFinishLoading(URLConnection&) override {
    auto task = task_;
    task->queue()->async([task] { task->handleFinished(); });
  }

 private:
  std::shared_ptr<CTRURLSessionDataTask> task_;
};

std::shared_ptr<CTRURLSessionDataTask> CTRURLSessionDataTask::task() {
  return std::make_shared<CTRURLSessionDataTask>();
}

CTRURLSessionDataTask::CTRURLSessionDataTask() = default;

CTRURLSessionDataTask::~CTRURLSessionDataTask() = default;

// The session is read now, on the caller's thread, so the block holds a strong reference even if
// the caller drops the session right after `resume()`.
void CTRURLSessionDataTask::resume() {
  auto self = std::static_pointer_cast<CTRURLSessionDataTask>(shared_from_this());
  // While it loads, the task keeps its session (see the header's guarantee
  // 4), taken here so that a session dropped right after resume() stays.
  queue()->async([self, session = delegate()] { self->startConnection(session); });
}

void CTRURLSessionDataTask::startConnection(std::shared_ptr<CTRURLSessionTaskDelegate> session) {
  // Only the first `resume()` starts a connection; a repeat, or a `resume()` after `cancel()`,
  // does nothing. `resumed_` is touched only on the queue.
  if (resumed_ || cancelled_.load()) return;
  resumed_ = true;
  // `keptSession_` keeps the session alive until `reportCompletion`, the download `complete()` or
  // the block queued by `cancel()` calls `releaseSession()`.
  keptSession_ = std::move(session);
  auto self = std::static_pointer_cast<CTRURLSessionDataTask>(shared_from_this());
  auto connection = URLConnection::create(
      BCNRequestGuard::requestForSending(originalRequest().value_or(URLRequest())),
      std::make_shared<ConnectionDelegate>(self));
  {
    std::lock_guard lock(mutex_);
    // It is published under `mutex_` so that `connection()` can hand it to `cancel()`'s block and
    // to `failWriting`.
    connection_ = connection;
  }
  // It is started only after `connection_` is set, so a cancel or a write failure that follows can
  // find it.
  connection->start();
}

void CTRURLSessionDataTask::cancel() {
  // The flag is set at once, so callbacks already queued return early even before the block below
  // runs.
  cancelled_.store(true);
  auto self = std::static_pointer_cast<CTRURLSessionDataTask>(shared_from_this());
  queue()->async([self] {
    // A cancel queued before `startConnection` ran finds no connection here; `startConnection`
    // then sees `cancelled_` and never creates one.
    if (auto connection = self->connection()) connection->cancel();
    self->releaseSession();
    // A cancelled task never completes: what its handlers hold (often the
    // owner of the session that holds this task) is let go now.
    self->dropHandlers();
  });
}

void CTRURLSessionDataTask::dropHandlers() {
  // `dropped` is declared before the lock, so it is destroyed after the lock is released; whatever
  // the handler captured is destroyed outside `mutex_`.
  CTRURLSessionDataCompletion dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(completionHandler_);
  completionHandler_ = nullptr;
}

CTRURLSessionDataCompletion CTRURLSessionDataTask::completionHandler() const {
  std::lock_guard lock(mutex_);
  return completionHandler_;
}

void CTRURLSessionDataTask::setCompletionHandler(CTRURLSessionDataCompletion handler) {
  std::lock_guard lock(mutex_);
  completionHandler_ = std::move(handler);
}

std::optional<Bytes> CTRURLSessionDataTask::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::shared_ptr<URLConnection> CTRURLSessionDataTask::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

void CTRURLSessionDataTask::handleResponse(const URLResponse& response) {
  if (cancelled_.load() || completed_) return;
  // The delegate is told before the response is stored, so inside that callback `response()` still
  // returns the previous value.
  if (auto session = delegate()) session->taskDidReceiveResponse(*this, response);
  setResponse(response);
}

void CTRURLSessionDataTask::handleData(Bytes bytes) {
  if (cancelled_.load() || completed_) return;
  {
    std::lock_guard lock(mutex_);
    // The first chunk creates the buffer, so a load with an empty body completes with no data
    // rather than with empty data.
    if (!data_) data_.emplace();
    data_->insert(data_->end(), bytes.begin(), bytes.end());
  }
  // The delegate gets only this chunk, after it has been appended to `data_`.
  if (auto session = delegate()) session->taskDidReceiveData(*this, bytes);
}

void CTRURLSessionDataTask::handleFailure(const Error& error) {
  if (cancelled_.load() || completed_) return;
  setError(error);
  complete();
}

void CTRURLSessionDataTask::handleFinished() {
  if (cancelled_.load() || completed_) return;
  complete();
}

// This is a plain flag, not an atomic: every caller shown here runs on the task's queue.
bool CTRURLSessionDataTask::markCompleted() {
  if (completed_) return false;
  completed_ = true;
  return true;
}

void CTRURLSessionDataTask::releaseSession() { keptSession_.reset(); }

void CTRURLSessionDataTask::complete() {
  if (!markCompleted()) return;
  reportCompletion();
}

void CTRURLSessionDataTask::reportCompletion() {
  CTRURLSessionDataCompletion handler;
  std::optional<Bytes> data;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(completionHandler_);  // runs once; let go of what it holds
    completionHandler_ = nullptr;
    // `data` is a copy taken under the lock, and the handler runs outside the lock, so it may call
    // back into the task.
    data = data_;
  }
  const Error failure = error();
  // The order is handler first, then delegate, then the session is released, so the session stays
  // alive through both reports.
  if (handler) handler(data, response(), failure);
  if (auto session = delegate()) session->taskDidCompleteWithError(*this, failure);
  releaseSession();
}

// --- CTRURLSessionUploadTask ----------------------------------------------------

std::shared_ptr<CTRURLSessionUploadTask> CTRURLSessionUploadTask::task() {
  return std::make_shared<CTRURLSessionUploadTask>();
}

// --- CTRURLSessionDownloadTask ---------------------------------------------------

namespace {

// `TMPDIR` is used when set and non-empty, otherwise "/tmp", with trailing slashes trimmed but
// never past the root: "/var/tmp//" becomes "/var/tmp", and "/" stays "/".
std::string temporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::shared_ptr<CTRURLSessionDownloadTask> CTRURLSessionDownloadTask::task() {
  return std::make_shared<CTRURLSessionDownloadTask>();
}

CTRURLSessionDownloadTask::CTRURLSessionDownloadTask() {
  // A random UUID as the file name gives each task its own file.
  const std::string path = temporaryDirectory() + "/" + platform::UUID::random().string();
  targetURL_ = URL::fileURLWithPath(path);
  // The stream is created here but opened later, on the first chunk or at finish.
  outputStream_ = std::make_unique<platform::urlloading::FileOutputStream>(path, false);
}

CTRURLSessionDownloadTask::~CTRURLSessionDownloadTask() {
  if (outputStream_) outputStream_->close();
  // A task that never completed handed its body to nobody.
  if (!isCompleted()) ::unlink(targetURL_.decodedPath().c_str());
}

CTRURLSessionDownloadCompletion CTRURLSessionDownloadTask::downloadCompletionHandler() const {
  std::lock_guard lock(mutex_);
  return downloadCompletionHandler_;
}

void CTRURLSessionDownloadTask::setDownloadCompletionHandler(
    CTRURLSessionDownloadCompletion handler) {
  std::lock_guard lock(mutex_);
  downloadCompletionHandler_ = std::move(handler);
}

void CTRURLSessionDownloadTask::dropHandlers() {
  // The base handler is dropped first, then the download handler; each is destroyed after its own
  // lock is released.
  CTRURLSessionDataTask::dropHandlers();
  CTRURLSessionDownloadCompletion dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(downloadCompletionHandler_);
  downloadCompletionHandler_ = nullptr;
}

void CTRURLSessionDownloadTask::handleData(Bytes bytes) {
  // Body bytes go to the file, not to `data_`, so `data()` stays empty for a download and the
  // delegate gets no per-chunk data callback.
  if (cancelled_.load() || isCompleted()) return;
  using platform::urlloading::StreamStatus;
  if (outputStream_->streamStatus() == StreamStatus::kNotOpen) outputStream_->open();
  std::size_t written = 0;
  // The loop is needed because a write may take only part of the buffer; a zero or negative return
  // counts as a failed write.
  while (written < bytes.size()) {
    const long n = outputStream_->write(bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      failWriting();
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

void CTRURLSessionDownloadTask::failWriting() {
  outputStream_->close();
  // Cancelling the connection stops further body, but the task itself is not marked cancelled, so
  // the `complete()` below still reports.
  if (auto connection = this->connection()) connection->cancel();
  // An earlier error is kept; otherwise a generic error with code -1 in the download task's error
  // domain is recorded.
  if (!error()) setError(Error(kCTRURLSessionDownloadTaskErrorDomain, -1));
  complete();
}

void CTRURLSessionDownloadTask::handleFinished() {
  if (cancelled_.load() || isCompleted()) return;
  using platform::urlloading::StreamStatus;
  // An empty body still leaves a (empty) file at the location handed on.
  if (outputStream_->streamStatus() == StreamStatus::kNotOpen) outputStream_->open();
  // A stream that could not be opened makes the download fail instead of handing on a missing
  // file.
  if (outputStream_->streamStatus() == StreamStatus::kError) {
    failWriting();
    return;
  }
  complete();
}

// This reports the file URL instead of the body bytes; the data completion handler set on the base
// task is not called here.
void CTRURLSessionDownloadTask::complete() {
  if (!markCompleted()) return;
  // The stream is closed before the handler runs, so the file on disk is complete when its URL is
  // handed on.
  outputStream_->close();
  CTRURLSessionDownloadCompletion handler;
  {
    std::lock_guard lock(mutex_);
    handler = std::move(downloadCompletionHandler_);
    downloadCompletionHandler_ = nullptr;
  }
  const Error failure = error();
  if (handler) handler(targetURL_, response(), failure);
  auto session = delegate();
  // The session gets the file only when there is no error and a session still exists; in every
  // other case the file is removed after the handler has had its chance to use or move it.
  if (session && !failure) {
    session->downloadTaskDidFinishDownloadingToURL(*this, targetURL_);
  } else {
    // Nobody takes the body of a failed or abandoned download (it may be
    // cut short): what the handler left of it goes now.
    ::unlink(targetURL_.decodedPath().c_str());
  }
  // Completion is reported to the session only after the file has been handed on or deleted.
  if (session) session->taskDidCompleteWithError(*this, failure);
  releaseSession();
}

}  // namespace sdk
