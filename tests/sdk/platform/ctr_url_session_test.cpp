/*
 * Runs CTRURLSession end to end against a local HTTP test server, and in the second fixture a TLS
 * one. It covers data, download and upload tasks, delivery through a delegate versus a completion
 * handler, configuration copies, header merging, redirects, cancellation and invalidation. Each
 * test builds a session from a default configuration, starts a task with resume(), then blocks on
 * an Event or on the delegate's completion signal, bounded by kWait, before checking results.
 * RecordingDelegate keeps each labelled callback under a mutex together with whether it ran on the
 * session's delegate queue, so order and thread can both be asserted. Some cleanup, such as
 * live-task removal and deletion of download files, is queued on the task's own queue, so tests
 * flush that queue with an empty sync before asserting on it.
 */
#include "sdk/platform/ctr_url_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/operations/operation_queue.h"
#include "platform/urlloading/url_connection.h"
#include "sdk/platform/bcn_request_guard.h"
#include "sdk/platform/ctr_url_session_configuration.h"
#include "sdk/platform/ctr_url_session_task.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

using platform::Bytes;
using platform::Error;
using platform::URL;
using platform::Value;
using platform::urlloading::AuthenticationChallenge;
using platform::urlloading::URLCredential;
using platform::urlloading::URLRequest;
using platform::urlloading::URLResponse;
using sdk::CTRURLSession;
using sdk::CTRURLSessionAuthChallengeDisposition;
using sdk::CTRURLSessionConfiguration;
using sdk::CTRURLSessionDataTask;
using sdk::CTRURLSessionDelegate;
using sdk::CTRURLSessionDownloadTask;
using sdk::CTRURLSessionTask;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// Upper bound for every wait in this file; a timed-out wait returns false, so the ASSERT fails
// instead of the test hanging.
constexpr auto kWait = std::chrono::seconds(10);

bool fileExists(const std::string& path) {
  // Only stat's return value is used: any failure, whether a missing file or an unreadable parent
  // folder, counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
  // Reads the whole file as raw bytes; a missing file leaves the stream failed, and the result is
  // an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// One-shot event a test waits for.
class Event {
 public:
  // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
  // miss it; once set it stays set, and later waits return at once.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  // True if set() happened before or during the wait, false after kWait; the predicate also
  // absorbs spurious wakeups.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Records every delegate call with the queue it came on.
class RecordingDelegate : public CTRURLSessionDelegate {
 public:
  // The label of one delegate call, plus whether it arrived on the session's delegate queue at
  // that moment.
  struct Record {
    std::string call;
    bool onDelegateQueue = false;
  };

  // The disposition callback is ignored; only the status code is kept, so a 200 reply is recorded
  // as "response 200".
  void URLSessionDataTaskDidReceiveResponse(
      CTRURLSession& session, CTRURLSessionDataTask&, const URLResponse& response,
      const std::function<void(sdk::CTRURLSessionResponseDisposition)>&) override {
    add("response " + std::to_string(response.statusCode()), session);
  }
  // Chunks are appended in arrival order and are not added to records_, so records lists only
  // response, downloaded and complete calls; the size checks of 2 and 3 in the tests depend on
  // that.
  void URLSessionDataTaskDidReceiveData(CTRURLSession& session, CTRURLSessionDataTask&,
                                        const Bytes& data) override {
    std::lock_guard lock(mutex_);
    received_.insert(received_.end(), data.begin(), data.end());
    (void)session;
  }
  // The file is read inside the callback because the session removes it once the call returns; the
  // contents and the path are stored under one lock so a reader sees a matching pair.
  void URLSessionDownloadTaskDidFinishDownloadingToURL(CTRURLSession& session,
                                                       CTRURLSessionDownloadTask&,
                                                       const URL& location) override {
    {
      std::lock_guard lock(mutex_);
      downloaded_ = readFile(location.decodedPath());
      downloadPath_ = location.decodedPath();
    }
    add("downloaded", session);
  }
  // The error is stored and the record added before completed_ is signalled, so a thread woken by
  // waitForCompletion already sees both.
  void URLSessionTaskDidCompleteWithError(CTRURLSession& session, CTRURLSessionTask&,
                                          const Error& error) override {
    {
      std::lock_guard lock(mutex_);
      completionError_ = error;
    }
    add("complete", session);
    completed_.set();
  }
  // Counts each challenge, then replies with answer_. With kUseCredential it returns a credential
  // built from the server's trust, which is how the TLS tests accept their own CA; every other
  // disposition is sent with no credential.
  void URLSessionDidReceiveChallenge(
      CTRURLSession&, const AuthenticationChallenge& challenge,
      const sdk::CTRURLSessionChallengeCompletion& completion) override {
    {
      std::lock_guard lock(mutex_);
      ++challenges_;
    }
    if (answer_ == CTRURLSessionAuthChallengeDisposition::kUseCredential) {
      completion(answer_, URLCredential::forTrust(challenge.protectionSpace().serverTrust));
    } else {
      completion(answer_, std::nullopt);
    }
  }

  // The accessors return copies taken under the lock, because callbacks may still be writing from
  // the delegate queue.
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::string received() const {
    std::lock_guard lock(mutex_);
    return std::string(received_.begin(), received_.end());
  }
  std::string downloaded() const {
    std::lock_guard lock(mutex_);
    return downloaded_;
  }
  std::string downloadPath() const {
    std::lock_guard lock(mutex_);
    return downloadPath_;
  }
  Error completionError() const {
    std::lock_guard lock(mutex_);
    return completionError_;
  }
  int challenges() const {
    std::lock_guard lock(mutex_);
    return challenges_;
  }
  // False when no completion callback arrives within kWait.
  bool waitForCompletion() { return completed_.wait(); }
  // The disposition the challenge callback replies with; tests set it before creating the session,
  // otherwise default handling is used.
  CTRURLSessionAuthChallengeDisposition answer_ =
      CTRURLSessionAuthChallengeDisposition::kPerformDefaultHandling;

 private:
  // The queue comparison is made while the callback is running, so each record shows the thread
  // the session actually chose for that call.
  void add(std::string call, CTRURLSession& session) {
    std::lock_guard lock(mutex_);
    records_.push_back(
        {std::move(call), platform::OperationQueue::currentQueue() == session.delegateQueue()});
  }
  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Bytes received_;
  std::string downloaded_;
  std::string downloadPath_;
  Error completionError_;
  int challenges_ = 0;
  // Signalled only by the completion callback.
  Event completed_;
};

// Waits until every block queued on the task's queue so far has run, then
// reads the live set (removal is queued from the task's queue).
std::size_t liveTasksAfter(CTRURLSession& session, CTRURLSessionTask& task) {
  task.queue()->sync([] {});
  return session.liveTaskCount();
}

class CTRURLSessionTest : public ::testing::Test {
 protected:
  // A fresh server per test, so request and connection counts start at zero. /hello answers 200
  // with a body, /empty answers 204 with none, and /hang never answers, which keeps a task in
  // flight.
  void SetUp() override {
    server = HTTPTestServer::start();
    server->setReply("/hello", HTTPReply::text(200, "hello body"));
    server->setReply("/empty", HTTPReply::text(204, ""));
    server->setReply("/hang", [] {
      HTTPReply r;
      r.hang = true;
      return r;
    }());
  }
  // Builds a plain request for a path on this test's server.
  URLRequest request(const std::string& path) { return URLRequest(URL(server->url(path))); }

  std::unique_ptr<HTTPTestServer> server;
};

// The tests expect no platform session to be used, no background configuration from either
// factory, no session from a null configuration, and a launch-events setter that has no effect.
TEST_F(CTRURLSessionTest, FactoriesMakeSessionLayerObjectsAndNoBackgroundConfiguration) {
  EXPECT_FALSE(CTRURLSession::NSURLSessionShouldBeUsed());
  EXPECT_NE(CTRURLSessionConfiguration::defaultSessionConfiguration(), nullptr);
  EXPECT_NE(CTRURLSessionConfiguration::ephemeralSessionConfiguration(), nullptr);
  EXPECT_EQ(CTRURLSessionConfiguration::backgroundSessionConfiguration("id"), nullptr);
  EXPECT_EQ(CTRURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("id"),
            nullptr);
  EXPECT_EQ(CTRURLSession::sessionWithConfiguration(nullptr), nullptr);

  auto configuration = CTRURLSessionConfiguration::defaultSessionConfiguration();
  configuration->setSessionSendsLaunchEvents(true);
  // The setter was given true, yet the getter still reports false.
  EXPECT_FALSE(configuration->sessionSendsLaunchEvents());
}

// A copy keeps the additional headers but not the cookie accept policy, which goes from 2 back to
// 0. The session takes its own copy when it is created.
TEST_F(CTRURLSessionTest, ConfigurationCopyCarriesOnlyHeadersAndSessionKeepsItsOwnCopy) {
  auto configuration = CTRURLSessionConfiguration::defaultSessionConfiguration();
  configuration->setHTTPAdditionalHeaders(Value::dictionary({{"X-A", "1"}}));
  configuration->setHTTPCookieAcceptPolicy(2);
  auto copy = configuration->copy();
  EXPECT_EQ(copy->HTTPAdditionalHeaders()["X-A"].asString(), "1");
  EXPECT_EQ(copy->HTTPCookieAcceptPolicy(), 0u);

  auto session = CTRURLSession::sessionWithConfiguration(configuration);
  // Changing the caller's configuration after creation must not reach the session's copy, checked
  // both by identity and by header contents.
  configuration->setHTTPAdditionalHeaders(Value::dictionary({{"X-B", "2"}}));
  EXPECT_NE(session->configuration(), configuration);
  EXPECT_TRUE(session->configuration()->HTTPAdditionalHeaders().contains("X-A"));
  EXPECT_FALSE(session->configuration()->HTTPAdditionalHeaders().contains("X-B"));
}

// A delegate with no queue gets a serial queue whose name starts with "CTRURLSession 0x". Each
// newDefaultDelegateQueue call makes a distinct queue with that same name. With neither a delegate
// nor a queue, the session has neither.
TEST_F(CTRURLSessionTest, DelegateWithoutQueueGetsSerialQueueNamedAfterTheClass) {
  auto configuration = CTRURLSessionConfiguration::defaultSessionConfiguration();
  auto withDelegate = CTRURLSession::sessionWithConfiguration(
      configuration, std::make_shared<RecordingDelegate>(), nullptr);
  ASSERT_NE(withDelegate->delegateQueue(), nullptr);
  EXPECT_EQ(withDelegate->delegateQueue()->maxConcurrentOperationCount(), 1);
  const std::string name = withDelegate->delegateQueue()->name();
  EXPECT_EQ(name.rfind("CTRURLSession 0x", 0), 0u) << name;
  // Every default queue names the same class object.
  EXPECT_EQ(CTRURLSession::newDefaultDelegateQueue()->name(), name);
  EXPECT_NE(CTRURLSession::newDefaultDelegateQueue(), withDelegate->delegateQueue());

  auto neither = CTRURLSession::sessionWithConfiguration(configuration, nullptr, nullptr);
  EXPECT_EQ(neither->delegateQueue(), nullptr);
  EXPECT_EQ(neither->delegate(), nullptr);
}

TEST_F(CTRURLSessionTest, AdditionalHeadersAreAddedAndAppendedToExistingOnes) {
  auto configuration = CTRURLSessionConfiguration::defaultSessionConfiguration();
  configuration->setHTTPAdditionalHeaders(
      Value::dictionary({{"X-Extra", "yes"}, {"Accept", "text/plain"}}));
  auto session = CTRURLSession::sessionWithConfiguration(configuration);
  URLRequest req = request("/hello");
  req.setValueForHTTPHeaderField("Accept", "application/json");
  Event done;
  auto task = session->dataTaskWithRequest(
      req, [&](const std::optional<Bytes>&, const std::optional<URLResponse>&, const Error&) {
        done.set();
      });
  ASSERT_TRUE(task->originalRequest());
  EXPECT_EQ(task->originalRequest()->valueForHTTPHeaderField("Accept"),
            "application/json,text/plain");
  EXPECT_EQ(task->originalRequest()->valueForHTTPHeaderField("X-Extra"), "yes");
  // The caller's request is not changed.
  EXPECT_EQ(req.valueForHTTPHeaderField("X-Extra"), std::nullopt);
  task->resume();
  ASSERT_TRUE(done.wait());
  auto recorded = server->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].header("X-Extra"), "yes");
  EXPECT_EQ(recorded[0].header("Accept"), "application/json,text/plain");
}

// A task with a completion handler never calls the delegate, even when the session has one. Its
// handler runs on the task's queue, and the task counts as live from creation until it completes.
TEST_F(CTRURLSessionTest, CompletionHandlerTaskRunsOnTaskQueueAndSkipsTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  Event done;
  std::optional<Bytes> data;
  std::optional<URLResponse> response;
  Error error;
  bool onTaskQueue = false;
  // Declared before assignment so the lambda can capture it by reference; the handler only runs
  // after resume, when task is already set.
  std::shared_ptr<CTRURLSessionDataTask> task;
  task = session->dataTaskWithRequest(
      request("/hello"),
      [&](const std::optional<Bytes>& d, const std::optional<URLResponse>& r, const Error& e) {
        data = d;
        response = r;
        error = e;
        onTaskQueue = task->queue()->isCurrent();
        done.set();
      });
  EXPECT_FALSE(task->invokesDelegate());
  EXPECT_EQ(session->liveTaskCount(), 1u);
  task->resume();
  task->resume();  // a second resume does nothing
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(text(data), "hello body");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  EXPECT_FALSE(error);
  EXPECT_TRUE(onTaskQueue);
  EXPECT_EQ(liveTasksAfter(*session, *task), 0u);
  // Drains the delegate queue first, so any stray delegate call would already be recorded when
  // records() is checked.
  session->delegateQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(delegate->records().empty());
  EXPECT_EQ(server->requestCount(), 1u);
}

TEST_F(CTRURLSessionTest, EmptyBodyGivesNoDataBuffer) {
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  Event done;
  // Pre-filled with one byte so the test can tell whether the handler wrote nullopt or never
  // touched the value; a 204 must give nullopt, not an empty buffer.
  std::optional<Bytes> data = Bytes{1};
  long status = 0;
  auto task = session->dataTaskWithRequest(
      request("/empty"),
      [&](const std::optional<Bytes>& d, const std::optional<URLResponse>& r, const Error&) {
        data = d;
        status = r ? r->statusCode() : -1;
        done.set();
      });
  task->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(status, 204);
  EXPECT_FALSE(data.has_value());
}

// With no handler the task goes through the delegate: response, then completion, both on the
// delegate queue, and the body arrives through the data callback. Afterward the task still holds
// the response and the collected data.
TEST_F(CTRURLSessionTest, DelegateHearsResponseDataAndCompletionOnItsQueue) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  auto task = session->dataTaskWithRequest(request("/hello"));
  EXPECT_TRUE(task->invokesDelegate());
  EXPECT_TRUE(session->shouldInvokeDelegateForTask(*task));
  task->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  auto records = delegate->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].call, "response 200");
  EXPECT_EQ(records[1].call, "complete");
  EXPECT_TRUE(records[0].onDelegateQueue);
  EXPECT_TRUE(records[1].onDelegateQueue);
  EXPECT_EQ(delegate->received(), "hello body");
  EXPECT_FALSE(delegate->completionError());
  // completed_ is set from inside the completion callback, so the queue is drained before the live
  // count is read.
  session->delegateQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(session->liveTaskCount(), 0u);
  ASSERT_TRUE(task->response());
  EXPECT_EQ(task->response()->statusCode(), 200);
  EXPECT_EQ(text(task->data()), "hello body");
}

TEST_F(CTRURLSessionTest, TransportErrorReachesHandlerAndTask) {
  // Started, then stopped, so its port refuses connections and the task fails at connect time.
  auto closed = HTTPTestServer::start();
  const std::string url = closed->url("/gone");
  closed->stop();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  Event done;
  Error error;
  std::optional<URLResponse> response;
  auto task = session->dataTaskWithRequest(
      URLRequest(URL(url)),
      [&](const std::optional<Bytes>&, const std::optional<URLResponse>& r, const Error& e) {
        error = e;
        response = r;
        done.set();
      });
  task->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(error.domain(), platform::kURLErrorDomain);
  EXPECT_EQ(error.code(), platform::urlloading::kURLErrorCannotConnectToHost);
  EXPECT_FALSE(response);
  // The task keeps the same error it passed to the handler.
  EXPECT_EQ(task->error().code(), error.code());
}

// The target file URL exists before resume, and the handler receives that same path. The file is
// deleted after the handler returns, on the task's queue, hence the sync before the existence
// check.
TEST_F(CTRURLSessionTest, DownloadWithHandlerGetsTheFileWhichIsDeletedAfterwards) {
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  Event done;
  std::string contents;
  std::string path;
  auto task = session->downloadTaskWithRequest(
      request("/hello"),
      [&](const std::optional<URL>& location, const std::optional<URLResponse>&, const Error& e) {
        EXPECT_FALSE(e);
        ASSERT_TRUE(location);
        path = location->decodedPath();
        contents = readFile(path);
        done.set();
      });
  EXPECT_TRUE(task->targetURL().isFileURL());
  task->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(contents, "hello body");
  EXPECT_EQ(path, task->targetURL().decodedPath());
  task->queue()->sync([] {});
  EXPECT_FALSE(fileExists(path));
}

TEST_F(CTRURLSessionTest, ADownloadCutShortLeavesNoBodyFileBehind) {
  // The body stops after 10 of its 100 bytes: a transport error, and the
  // part already written must not stay in the temporary folder.
  HTTPReply cut;
  // The status line and headers promise 100 bytes, but only ten body bytes are supplied.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  server->setReply("/cut", cut);
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  Event done;
  Error error;
  auto task = session->downloadTaskWithRequest(
      request("/cut"),
      [&](const std::optional<URL>&, const std::optional<URLResponse>&, const Error& e) {
        error = e;
        done.set();
      });
  task->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(error);
  // Deleting the partial file is queued on the task's queue, so the queue is flushed before
  // checking.
  task->queue()->sync([] {});
  EXPECT_FALSE(fileExists(task->targetURL().decodedPath()));
}

// For a download the delegate hears response, downloaded and complete in that order. The file is
// gone after the call, and the task has left the live set.
TEST_F(CTRURLSessionTest, DownloadThroughDelegateDeletesTheFileAfterTheCall) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  auto task = session->downloadTaskWithURL(URL(server->url("/hello")));
  task->resume();
  ASSERT_TRUE(delegate->waitForCompletion());
  session->delegateQueue()->waitUntilAllOperationsAreFinished();
  auto records = delegate->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].call, "response 200");
  EXPECT_EQ(records[1].call, "downloaded");
  EXPECT_EQ(records[2].call, "complete");
  EXPECT_EQ(delegate->downloaded(), "hello body");
  EXPECT_FALSE(fileExists(delegate->downloadPath()));
  EXPECT_EQ(session->liveTaskCount(), 0u);
}

TEST_F(CTRURLSessionTest, EmptyDownloadStillLeavesAFileAtTheLocation) {
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  Event done;
  bool existed = false;
  auto task = session->downloadTaskWithRequest(
      request("/empty"),
      [&](const std::optional<URL>& location, const std::optional<URLResponse>&, const Error& e) {
        EXPECT_FALSE(e);
        // Even with a zero-length body, the location must be given and the file must exist while
        // the handler runs.
        existed = location && fileExists(location->decodedPath());
        done.set();
      });
  task->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(existed);
  // The file goes once the handler has returned, on the task's queue: the
  // test waits for that rather than leaving it behind if the program ends
  // first.
  task->queue()->sync([] {});
  EXPECT_FALSE(fileExists(task->targetURL().decodedPath()));
}

TEST_F(CTRURLSessionTest, UnwritableDownloadFileFailsWithDownloadTaskError) {
  const char* previous = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may not stay valid once setenv changes the
  // variable.
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", "/nonexistent-folder-for-downloads", 1);
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  auto task = session->downloadTaskWithRequest(request("/hello"), nullptr);
  if (previous) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  Event done;
  Error error;
  task->setDownloadCompletionHandler(
      [&](const std::optional<URL>&, const std::optional<URLResponse>&, const Error& e) {
        error = e;
        done.set();
      });
  task->resume();
  ASSERT_TRUE(done.wait());
  // The error comes from the download-task domain with code -1, not from the URL loading domain.
  EXPECT_EQ(error.domain(), sdk::kCTRURLSessionDownloadTaskErrorDomain);
  EXPECT_EQ(error.code(), -1);
}

TEST_F(CTRURLSessionTest, UploadStreamsTheFileWithItsLength) {
  // The temporary folder and its file are removed when dir goes out of scope at the end of the
  // test.
  varnel::testing::TempDir dir("ctr-upload");
  const std::string path = dir.file("package.bin");
  std::ofstream(path) << "upload payload";
  // Echoes the received body back, so the response shows exactly what the upload sent.
  server->setHandler("/upload", [](const test_support::HTTPRecordedRequest& r) {
    return HTTPReply::text(201, "got " + r.body);
  });
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  URLRequest req = request("/upload");
  req.setHTTPMethod("POST");
  req.setHTTPBody(Bytes{'x'});  // replaced by the file
  Event done;
  std::optional<Bytes> data;
  auto task = session->uploadTaskWithRequest(
      req, URL::fileURLWithPath(path),
      [&](const std::optional<Bytes>& d, const std::optional<URLResponse>&, const Error& e) {
        EXPECT_FALSE(e);
        data = d;
        done.set();
      });
  task->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(text(data), "got upload payload");
  auto recorded = server->requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "POST");
  // 14 is the length of "upload payload", sent as a fixed length rather than chunked.
  EXPECT_EQ(recorded[0].header("Content-Length"), "14");
  EXPECT_FALSE(recorded[0].chunked);
}

// A file that cannot be opened must end the task with an error.
TEST_F(CTRURLSessionTest, UploadOfAMissingFileFailsInsteadOfSendingNothing) {
  server->setReply("/upload", HTTPReply::text(201, "stored"));
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  URLRequest req = request("/upload");
  req.setHTTPMethod("POST");
  Event done;
  Error error;
  auto task = session->uploadTaskWithRequest(
      req, URL::fileURLWithPath("/nonexistent-folder/package.bin"),
      [&](const std::optional<Bytes>&, const std::optional<URLResponse>&, const Error& e) {
        error = e;
        done.set();
      });
  task->resume();
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(static_cast<bool>(error));
}

// Counts this process's open descriptors through /proc/self/fd, which is Linux-only. The
// descriptor the iteration itself opens is present in both the before and the after count.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Many uploads in a row (the analytics uploader's pattern) leave neither
// descriptors nor idle connections behind: the connection is reused.
TEST_F(CTRURLSessionTest, TwoHundredUploadsKeepDescriptorsFlat) {
  varnel::testing::TempDir dir("ctr-uploads");
  const std::string path = dir.file("package.multipartmime");
  // A 6000-byte body, large enough to be streamed from the file.
  std::ofstream(path) << std::string(6000, 'p');
  server->setReply("/upload", HTTPReply::text(202, ""));
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  auto uploadOnce = [&] {
    URLRequest req = request("/upload");
    req.setHTTPMethod("POST");
    Event done;
    Error error;
    session
        ->uploadTaskWithRequest(
            req, URL::fileURLWithPath(path),
            [&](const std::optional<Bytes>&, const std::optional<URLResponse>&, const Error& e) {
              error = e;
              done.set();
            })
        ->resume();
    EXPECT_TRUE(done.wait());
    EXPECT_FALSE(error);
  };
  // Warm up: the network thread and its first connection.
  for (int i = 0; i < 5; ++i) uploadOnce();
  // Baseline taken after the warm-up uploads, so the network thread and first connection are
  // already counted.
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 200; ++i) uploadOnce();
  // Allows two descriptors of slack over 200 uploads; growing with each upload would exceed this
  // at once.
  EXPECT_LE(openDescriptors(), before + 2);
  // 205 requests over at most ten connections shows the connection is being reused.
  EXPECT_LE(server->connectionCount(), 10u);
  auto recorded = server->requests();
  // 5 warm-up uploads plus 200 measured ones.
  ASSERT_EQ(recorded.size(), 205u);
  EXPECT_EQ(recorded.back().body.size(), 6000u);
  EXPECT_EQ(recorded.back().header("Content-Length"), "6000");
}

// A redirect to another origin fails the task: nothing reaches the other
// server. Over plain HTTP the SDK's credentials are not sent at all.
TEST_F(CTRURLSessionTest, RedirectsLeavingTheOriginFailAndPlainHTTPCarriesNoCredentials) {
  // A second server on another port, so another origin, even though both are on loopback.
  auto other = HTTPTestServer::start();
  other->setReply("/stolen", HTTPReply::text(200, "thanks"));
  server->setReply("/moved", HTTPReply::text(302, "").header("Location", other->url("/stolen")));
  // 307 to the same server, which counts as the same origin.
  server->setReply("/near", HTTPReply::text(307, "").header("Location", server->url("/hello")));
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration());
  auto load = [&](const std::string& path, std::optional<Bytes>& data) {
    URLRequest req = request(path);
    req.setHTTPMethod("POST");
    req.setHTTPBody(Bytes{'e', 'v'});
    req.setValueForHTTPHeaderField("X-Crashtrail-API-Key", "secret-key");
    req.setValueForHTTPHeaderField("X-CRASHTRAIL-DEVELOPER-TOKEN", "secret-token");
    Event done;
    Error error;
    session
        ->dataTaskWithRequest(
            req,
            [&](const std::optional<Bytes>& d, const std::optional<URLResponse>&, const Error& e) {
              data = d;
              error = e;
              done.set();
            })
        ->resume();
    EXPECT_TRUE(done.wait());
    return error;
  };
  std::optional<Bytes> data;
  const Error refused = load("/moved", data);
  // The session's request guard fails the task with its cross-origin code, and the other server
  // receives no request at all.
  EXPECT_EQ(refused.domain(), sdk::kBCNRequestGuardErrorDomain);
  EXPECT_EQ(refused.code(), sdk::kBCNRequestGuardCrossOriginRedirect);
  EXPECT_EQ(other->requestCount(), 0u);
  // A redirect within the origin is still followed.
  EXPECT_FALSE(load("/near", data));
  EXPECT_EQ(text(data), "hello body");
  // Covers every request to this server, including the redirected /hello, none of which carried
  // either header.
  for (const auto& recorded : server->requests()) {
    EXPECT_FALSE(recorded.header("X-Crashtrail-API-Key").has_value()) << recorded.path;
    EXPECT_FALSE(recorded.header("X-Crashtrail-Developer-Token").has_value()) << recorded.path;
  }
}

TEST_F(CTRURLSessionTest, GetTasksReportsNoTasksEvenWhileOneRuns) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  // /hang never answers, so the task stays in flight for the rest of the test.
  auto task = session->dataTaskWithRequest(request("/hang"));
  task->resume();
  ASSERT_TRUE(server->waitForRequestCount(1));
  Event done;
  // Set to a value the handler must overwrite, so a handler that never ran cannot pass for zero
  // tasks.
  std::size_t total = 99;
  bool onDelegateQueue = false;
  session->getTasksWithCompletionHandler(
      [&](const auto& data, const auto& upload, const auto& download) {
        total = data.size() + upload.size() + download.size();
        onDelegateQueue = platform::OperationQueue::currentQueue() == session->delegateQueue();
        done.set();
      });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(total, 0u);
  EXPECT_TRUE(onDelegateQueue);
  // The live set still holds the running task, although getTasks reported none.
  EXPECT_EQ(session->liveTaskCount(), 1u);
  // Cancels the hanging task so it does not outlive the test.
  session->invalidateAndCancel();
}

TEST_F(CTRURLSessionTest, CancelRightAfterResumeStopsTheTaskForGood) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  auto task = session->dataTaskWithRequest(request("/hello"));
  task->resume();
  // Cancelled before the queued start can run; the task never reaches the delegate or gets a
  // response.
  task->cancel();
  task->queue()->sync([] {});
  // A cancelled task lets go of its completion handler at once.
  auto held = std::make_shared<int>(0);
  auto withHandler = session->dataTaskWithRequest(
      request("/hang"),
      [held](const std::optional<Bytes>&, const std::optional<URLResponse>&, const Error&) {});
  withHandler->resume();
  withHandler->cancel();
  withHandler->queue()->sync([] {});
  // After the flush, held is owned only by this test, so the cancelled task no longer keeps the
  // handler's copy.
  EXPECT_EQ(held.use_count(), 1);
  // A later request on the same session runs; the cancelled one never ends.
  Event done;
  auto second = session->dataTaskWithRequest(
      request("/hello"), [&](const std::optional<Bytes>&, const std::optional<URLResponse>&,
                             const Error&) { done.set(); });
  second->resume();
  ASSERT_TRUE(done.wait());
  session->delegateQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(delegate->records().empty());
  EXPECT_TRUE(task->isCancelled());
  EXPECT_FALSE(task->response());
  // Both cancelled tasks stay in the live set, while the completed second task has left it, giving
  // 2.
  EXPECT_EQ(liveTasksAfter(*session, *second), 2u);  // the cancelled tasks stay
}

TEST_F(CTRURLSessionTest, InvalidateAndCancelStopsLiveTasksAndDropsTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  auto hanging = session->dataTaskWithRequest(request("/hang"));
  hanging->resume();
  ASSERT_TRUE(server->waitForRequestCount(1));
  // Cancels the in-flight task and clears the delegate, yet the session keeps accepting new tasks.
  session->invalidateAndCancel();
  EXPECT_TRUE(hanging->isCancelled());
  EXPECT_EQ(session->delegate(), nullptr);

  // Still usable: a later task runs without a delegate.
  auto later = session->dataTaskWithRequest(request("/hello"));
  // With the delegate gone, even a task without a handler does not call the delegate.
  EXPECT_FALSE(session->shouldInvokeDelegateForTask(*later));
  Event done;
  auto withHandler = session->dataTaskWithRequest(
      request("/hello"),
      [&](const std::optional<Bytes>& d, const std::optional<URLResponse>&, const Error&) {
        EXPECT_EQ(text(d), "hello body");
        done.set();
      });
  withHandler->resume();
  ASSERT_TRUE(done.wait());
  session->delegateQueue()->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(delegate->records().empty());
}

TEST_F(CTRURLSessionTest, FinishTasksAndInvalidateOnlyDropsTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  // The test gives up its own reference, so only the session can keep the delegate alive.
  std::weak_ptr<RecordingDelegate> weak = delegate;
  delegate.reset();
  EXPECT_FALSE(weak.expired());  // the session owns its delegate
  session->finishTasksAndInvalidate();
  EXPECT_TRUE(weak.expired());
}

// The caller drops the session while a 0.2 s delayed reply is pending; the delegate still receives
// the data and the completion.
TEST_F(CTRURLSessionTest, DroppedSessionStillReportsItsRunningTask) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  // Held before the reset so the queue can still be drained afterward.
  auto queue = session->delegateQueue();
  server->setReply("/slow", [] {
    HTTPReply r = HTTPReply::text(200, "late");
    r.delaySeconds = 0.2;
    return r;
  }());
  auto task = session->dataTaskWithRequest(request("/slow"));
  task->resume();
  std::weak_ptr<CTRURLSession> weakSession = session;
  session.reset();
  ASSERT_TRUE(delegate->waitForCompletion());
  EXPECT_EQ(delegate->received(), "late");
  // Both queues are drained so that no callback is still running when the test's locals are
  // destroyed.
  queue->waitUntilAllOperationsAreFinished();
  task->queue()->sync([] {});
}

class CTRURLSessionTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = test_support::makeCertificateAuthority("Session Test CA");
    auto leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
    server = HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM);
    server->setReply("/secure", HTTPReply::text(200, "secure body"));
  }
  // Loads /secure with the delegate answering `answer`; the error.
  Error load(CTRURLSessionAuthChallengeDisposition answer, int* challenges) {
    // A new delegate and session on each call, so the challenge count starts at zero for every
    // load.
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->answer_ = answer;
    auto session = CTRURLSession::sessionWithConfiguration(
        CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
    Event done;
    Error error;
    // A completion handler does not keep server-trust challenges from the delegate.
    auto task = session->dataTaskWithRequest(
        URLRequest(URL(server->url("/secure"))),
        [&](const std::optional<Bytes>&, const std::optional<URLResponse>&, const Error& e) {
          error = e;
          done.set();
        });
    task->resume();
    // EXPECT rather than ASSERT, so the challenge count and error are still returned after a
    // timeout.
    EXPECT_TRUE(done.wait());
    *challenges = delegate->challenges();
    return error;
  }

  test_support::TestIdentity ca;
  std::unique_ptr<HTTPTestServer> server;
};

TEST_F(CTRURLSessionTLSTest, ServerTrustChallengesGoToTheSessionDelegate) {
  int challenges = 0;
  // With kUseCredential the delegate accepts the server's trust, the load succeeds, and exactly
  // one challenge is seen.
  EXPECT_FALSE(load(CTRURLSessionAuthChallengeDisposition::kUseCredential, &challenges));
  EXPECT_EQ(challenges, 1);

  // The test CA is not trusted by the system: default handling refuses it,
  // and so does a cancelled challenge.
  Error error = load(CTRURLSessionAuthChallengeDisposition::kPerformDefaultHandling, &challenges);
  EXPECT_EQ(error.code(), platform::urlloading::kURLErrorServerCertificateUntrusted);
  EXPECT_EQ(challenges, 1);
  // Cancelling the challenge ends with the same untrusted-certificate code as default handling.
  error = load(CTRURLSessionAuthChallengeDisposition::kCancelAuthenticationChallenge, &challenges);
  EXPECT_EQ(error.code(), platform::urlloading::kURLErrorServerCertificateUntrusted);
}

// The pinned HTTPS service answers with a redirect to plain HTTP on
// loopback: the task fails, and the plain server sees nothing, least of all
// the API key or the developer token.
TEST_F(CTRURLSessionTLSTest, ARedirectFromHTTPSToPlainHTTPIsNotFollowed) {
  // A plain-HTTP server on loopback, the target of the HTTPS redirect.
  auto plain = HTTPTestServer::start();
  plain->setReply("/events", HTTPReply::text(200, "delivered"));
  server->setReply("/events", HTTPReply::text(302, "").header("Location", plain->url("/events")));
  auto delegate = std::make_shared<RecordingDelegate>();
  // Accepting the test CA lets the first HTTPS leg succeed, so the redirect is actually returned.
  delegate->answer_ = CTRURLSessionAuthChallengeDisposition::kUseCredential;
  auto session = CTRURLSession::sessionWithConfiguration(
      CTRURLSessionConfiguration::defaultSessionConfiguration(), delegate, nullptr);
  URLRequest request(URL(server->url("/events")));
  request.setHTTPMethod("POST");
  request.setHTTPBody(Bytes{'e', 'v', 'e', 'n', 't', 's'});
  request.setValueForHTTPHeaderField("X-Crashtrail-API-Key", "secret-key");
  request.setValueForHTTPHeaderField("X-Crashtrail-Developer-Token", "secret-token");
  Event done;
  Error error;
  std::optional<URLResponse> response;
  session
      ->dataTaskWithRequest(
          request,
          [&](const std::optional<Bytes>&, const std::optional<URLResponse>& r, const Error& e) {
            response = r;
            error = e;
            done.set();
          })
      ->resume();
  ASSERT_TRUE(done.wait());
  // Refused by the URL loading itself (it never lowers a redirect's
  // scheme) or, beneath it, by the session's own origin guard.
  EXPECT_TRUE(error.domain() == sdk::kBCNRequestGuardErrorDomain ||
              (error.domain() == platform::kURLErrorDomain &&
               error.code() == platform::urlloading::kURLErrorSecureConnectionRequired))
      << error.domain() << " " << error.code();
  EXPECT_EQ(plain->requestCount(), 0u);
  // No connection is opened to the plain server, not just no request sent.
  EXPECT_EQ(plain->connectionCount(), 0u);
  // Over HTTPS the credentials did go to the service itself.
  ASSERT_EQ(server->requestCount(), 1u);
  // On the HTTPS request to the service itself, the API key is still sent.
  EXPECT_EQ(server->requests()[0].header("X-Crashtrail-API-Key"), "secret-key");
}

}  // namespace
