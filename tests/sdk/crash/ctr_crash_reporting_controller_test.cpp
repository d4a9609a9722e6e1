/*
 * Tests the crash reporting controller end to end by driving its start-up against real directories
 * under a temporary root, a local HTTP server standing in for the reports service, and a manual
 * clock that holds back retries and deferred checks. Each test seeds the file manager's active,
 * processing and prepared directories, creates a controller through the fixture, calls
 * startWithProfilingMark, and then checks what was uploaded, what the delegate was told and what
 * is left on disk. A FakeDelegate supplies fixed identity and settings, records which reports were
 * detected or decided, and answers submission prompts. SetUp and TearDown reset the process-wide
 * SDK, alert presenter and crash globals, so each test starts from a fresh launch.
 */
#include "sdk/crash/ctr_crash_reporting_controller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/bundle.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/modal_alert.h"
#include "platform/system/notification_center.h"
#include "sdk/crash/capture/ctr_context_init.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/capture/ctr_user_logging.h"
#include "sdk/crash/crash_context_fixture.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_request_guard.h"
#include "sdk/platform/beacon.h"
#include "support/http_test_server.h"
#include "support/manual_clock.h"
#include "support/multipart_form.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace sdk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;
using test_support::HTTPRecordedRequest;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// The server only answers on this path, and the tests expect every upload to arrive here. The app
// segment is the fixture's bundle identifier, "com.example/app", with its '/' written as '_'.
constexpr const char* kReportsPath = "/sdk-api/v1/platforms/mac/apps/com.example_app/reports";

// Delegate with fixed answers. Controller threads and the test thread both read its fields. The
// two identifier lists are only touched under `mutex`, and the counters are atomic. Tests set
// mustInform, submit and settings before creating the controller, and the delegate reads them
// without locking.
class FakeDelegate : public CTRCrashReportingControllerDelegate {
 public:
  std::string APIKeyForCrashReportingController(CTRCrashReportingController&) override {
    return "the-api-key";
  }
  std::string installIDForCrashReportingController(CTRCrashReportingController&) override {
    return "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
  }
  bool isFirstInstallForCrashReportingController(CTRCrashReportingController&) override {
    return false;
  }
  // Counts each call so a test can check that the controller asks for settings once per launch and
  // keeps the answer.
  CTRSettings::Ptr settingsForCrashReportingController(CTRCrashReportingController&) override {
    ++settingsRequests;
    return settings;
  }
  bool shouldInstallCrashCallback() override { return false; }
  void detectedCrash() override { ++crashes; }
  bool reportingControllerEnsureDeliveryOfUnixSignal(CTRCrashReportingController&,
                                                     int signal) override {
    // Only these two signals are requested. The first test checks the mask the controller derives
    // from this answer.
    return signal == SIGSEGV || signal == SIGABRT;
  }
  bool reportingControllerMustInformDelegateOfReports(CTRCrashReportingController&) override {
    return mustInform;
  }
  bool reportingControllerCanUseBackgroundSessions(CTRCrashReportingController&) override {
    return true;
  }
  // Records reports found from an earlier launch. Tests compare this list with the IDs they
  // seeded.
  void reportingControllerInternalDidDetectReportForLastExecution(
      CTRCrashReportingController&, const std::shared_ptr<CTRInternalReport>& report) override {
    std::lock_guard lock(mutex);
    detected.push_back(report->identifier());
  }
  // Records the report and answers at once with `submit`, so the controller's decision path runs
  // synchronously inside the call.
  void reportingControllerDidDetectReportForLastExecution(
      CTRCrashReportingController&, const std::shared_ptr<CTRInternalReport>& report,
      SubmitCompletion completion) override {
    {
      std::lock_guard lock(mutex);
      decided.push_back(report->identifier());
    }
    completion(submit);
  }

  std::mutex mutex;
  // Replaced in SetUp with settings bound to the fixture bundle. Tests that need features switched
  // on or off replace it again before makeController.
  CTRSettings::Ptr settings = CTRSettings::initWithDictionary(Value());
  std::atomic<int> settingsRequests{0};
  std::atomic<int> crashes{0};
  bool mustInform = false;
  bool submit = true;
  std::vector<std::string> detected;
  std::vector<std::string> decided;
};

// Encodes each byte as two lowercase hex digits, high nibble first; for example "A" (0x41) becomes
// "41". The internal key-value file stores its keys in this form, so tests search for hex(key)
// rather than the key itself.
std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads the whole file as bytes. A missing file gives an empty string, so a find on it simply
// fails.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reduces paths to their last component, so directory listings can be compared with bare report
// identifiers.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) out.push_back(fs::path(path).filename().string());
  return out;
}

class CTRCrashReportingControllerTest : public varnel::testing::TempRootTest {
 protected:
  // Order matters here. The server must be running before useInfo, because the bundle's
  // ReportsEndpoint is its base URL. The bundle must exist before the shared SDK is reset and
  // before the settings and file manager are built on it.
  void SetUp() override {
    // The local server speaks plain HTTP; the headers it checks are sent anyway.
    BCNRequestGuard::setAllowsCredentialsOverPlainHTTPForTesting(true);
    server_ = HTTPTestServer::start();
    server_->setReply(kReportsPath, HTTPReply::json("{}", 202));
    useInfo(Value());
    // Gives the shared SDK this test's bundle, so executionIdentifier() and the file manager's
    // paths belong to the fresh launch.
    Beacon::resetSharedSDKForTesting({bundle_});
    // Start-up must not see a debugger, whatever is running the tests.
    CTRProcessSetDebuggerAttachedForTesting(false);
    delegate_ = std::make_shared<FakeDelegate>();
    // Empty settings leave reporting at its defaults. This test case relies on those defaults to
    // create and submit reports.
    delegate_->settings = CTRSettings::initWithDictionary(Value(), bundle_);
    fileManager_ = std::make_shared<CTRFileManager>(bundle_);
  }

  // Lets queued controller work and pending log writes finish before the controller is released
  // and the server stops, so they do not run against torn-down state. The plain-HTTP allowance and
  // other globals are then turned back off for the next test.
  void TearDown() override {
    BCNRequestGuard::setAllowsCredentialsOverPlainHTTPForTesting(false);
    // A 20 s bound keeps a stuck operation from hanging the suite.
    if (controller_) controller_->operationQueue()->waitUntilAllOperationsAreFinished(20s);
    // An empty synchronous block returns only after everything queued earlier on the logging queue
    // has run.
    if (ctrLoggingQueue) ctrLoggingQueue->sync([] {});
    controller_.reset();
    server_->stop();
    platform::ModalAlert::setPresenter(nullptr);
    sdk::testing::resetCrashGlobals();
    BCNConsoleSetDebug(false);
    Beacon::resetSharedSDKForTesting();
  }

  // Rebuilds bundle_ from the base Info dictionary. A dictionary in `extra` is merged over it, and
  // any other value is ignored. Callers must create the file manager and settings afterwards,
  // because both take bundle_.
  void useInfo(Value extra) {
    Value info = Value::mutableDictionary({
        {"CFBundleIdentifier", "com.example/app"},
        {"CFBundleVersion", "42"},
        {"CFBundleShortVersionString", "1.2"},
        {"Crashtrail", Value::dictionary({{"ReportsEndpoint", server_->baseURL()}})},
    });
    // Entries in `extra` replace base entries with the same key.
    if (extra.isDictionary()) info.addEntriesFrom(extra);
    bundle_ = std::make_shared<platform::Bundle>(root().file("bin/app"), root().file("resources"),
                                                 info.copy());
  }

  // A controller whose crash capture starts `hooks`; by default no
  // process-wide signal or terminate handlers, only the user log.
  CTRCrashReportingController::Ptr makeController(std::optional<CTRCaptureHooks> hooks = {}) {
    // Every controller gets the manual clock, the counting handler check and the fixture bundle.
    // Only the capture hooks vary between tests.
    CTRCrashReportingController::Options options;
    options.clock = clock_;  // a failed submission is retried when the test says
    // Without hooks, only user logging starts. The first test relies on this to find the SDK log
    // and key-value file set up by start-up.
    if (!hooks) {
      hooks.emplace();
      hooks->userLoggingInitialize = [](const CTRCaptureStartRecord* record) {
        CTRUserLoggingInitialize(record);
      };
    }
    options.captureHooks = hooks;
    // Counts each run of the deferred handler checks, so the first test can see exactly when they
    // fire.
    options.handlerChecks = [this] { ++handlerChecks_; };
    options.bundle = bundle_;
    // Kept in controller_ so drain and TearDown can reach its operation queue.
    controller_ = CTRCrashReportingController::create(fileManager_, delegate_, options);
    return controller_;
  }

  // A report directory of an earlier launch in active; with `crashed` it
  // holds a signal record and needs submission.
  std::string earlierReport(const std::string& id, bool crashed) {
    // The directory name is the report identifier, and the same id is written as the metadata
    // session_id. The tests that use this helper expect it back in the delegate's lists and in
    // uploads.
    const std::string dir = fileManager_->activePath() + "/" + id;
    fs::create_directories(dir);
    // Each record file holds one JSON object per line.
    std::ofstream(dir + "/metadata.clsrecord")
        << R"({"identity":{"api_key":"the-api-key","session_id":")" << id << "\"}}\n";
    // The key and value are given hex-encoded, the form that hex() produces for keys.
    std::ofstream(dir + "/internal_incremental_kv.clsrecord")
        << R"({"kv":{"key":"6b","value":"76"}})"
        << "\n";
    // Without a signal record, the report holds no crash data. The start-up tests expect such a
    // report to be deleted without telling the delegate.
    if (crashed)
      std::ofstream(dir + "/signal.clsrecord") << R"({"signal":{"number":11}})"
                                               << "\n";
    return dir;
  }

  // Blocks until every operation queued on the controller so far has run, or until 20 s pass. The
  // result is not checked, so a test that needs the work finished asserts on its effect.
  void drain() { controller_->operationQueue()->waitUntilAllOperationsAreFinished(20s); }
  // Runs the main run loop until `done` holds. Returns false if 10 s pass first, which lets
  // callers ASSERT on it.
  static bool runMainUntil(const std::function<bool()>& done) {
    return platform::runloop::RunLoop::main().runUntil(done, 10s);
  }
  // The launch marker exists from start-up until the first main-queue turn. The failed-launch
  // tests create it beforehand to make the earlier launch look unfinished.
  bool markerExists() const { return fs::exists(fileManager_->structurePath() + "/launchmarker"); }

  std::unique_ptr<HTTPTestServer> server_;
  std::shared_ptr<FakeDelegate> delegate_;
  platform::BundlePtr bundle_;  // the program reported on
  std::shared_ptr<CTRFileManager> fileManager_;
  // Time moves only when a test calls advance, so retry delays and deferred checks fire exactly
  // when the test chooses.
  std::shared_ptr<varnel::testing::ManualClock> clock_ = varnel::testing::ManualClock::create();
  CTRCrashReportingController::Ptr controller_;
  std::atomic<int> handlerChecks_{0};
};

// Shows a clean start: a marker, one active directory named after the execution identifier, empty
// processing and prepared directories, an initialized crash context, and no uploads.
TEST_F(CTRCrashReportingControllerTest, FirstLaunchSetsUpItsReportAndSubmitsNothing) {
  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  EXPECT_FALSE(controller->lastLaunchFailed());
  EXPECT_TRUE(markerExists());
  EXPECT_TRUE(CTRContextIsInitialized());

  const std::string id = Beacon::sharedSDK()->executionIdentifier();
  EXPECT_EQ(names(fileManager_->activePathContents()), std::vector<std::string>{id});
  ASSERT_NE(controller->currentReport(), nullptr);
  EXPECT_EQ(controller->currentReport()->identifier(), id);
  EXPECT_TRUE(fs::is_directory(fileManager_->processingPath()));
  EXPECT_TRUE(fs::is_directory(fileManager_->preparedPath()));
  // The crash context's log path points into this launch's report directory.
  EXPECT_EQ(std::string(ctrContext->sdkLogPath), controller->currentReport()->path() + "/sdk.log");
  // The delegate's signals become the mask left to the signal handlers.
  EXPECT_EQ(ctrContext->mach.mask, 2u | 1024u);

  drain();
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_TRUE(delegate_->detected.empty());
  // Draining first makes sure no queued operation asked for settings a second time.
  EXPECT_EQ(delegate_->settingsRequests.load(), 1);  // asked once, kept

  // The first main-queue turn removes the marker; the checks follow 2 s later.
  ASSERT_TRUE(runMainUntil([&] { return !markerExists(); }));
  // Waits until the controller has put its 2 s timer on the manual clock. Advancing before that
  // would move time past a timer that does not exist yet.
  ASSERT_TRUE(clock_->waitForWatchers(1, 20s));
  // Advancing 1999 ms and pumping pending main-queue work shows the checks are not early. The
  // extra 1 ms makes exactly 2 s, and then they run once.
  clock_->advance(1999ms);
  platform::runloop::RunLoop::main().processPending();
  EXPECT_EQ(handlerChecks_.load(), 0);
  clock_->advance(1ms);
  ASSERT_TRUE(runMainUntil([&] { return handlerChecks_.load() == 1; }));

  // The application's active state is recorded as an internal key.
  platform::NotificationCenter::defaultCenter().post(kCTRApplicationDidResignActiveNotification);
  // Waits for that write before reading the file.
  ctrLoggingQueue->sync([] {});
  const std::string kv =
      readFile(controller->currentReport()->pathForContentFile(kCTRInternalIncrementalKVFile));
  // Keys are stored hex-encoded, so the search uses hex(). The start-time key was written at
  // start-up.
  EXPECT_NE(kv.find(hex(kCTRInBackgroundKey)), std::string::npos) << kv;
  EXPECT_NE(kv.find(hex(kCTRKitStartTimeKey)), std::string::npos) << kv;
}

// A leftover marker means the earlier launch died during start-up. The earlier crashed report is
// then uploaded before startWithProfilingMark returns, and the delegate is only told about it, not
// asked.
TEST_F(CTRCrashReportingControllerTest, MarkerOfAFailedLaunchSubmitsEarlierReportsUrgently) {
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  // Creates an empty marker file. Only its existence matters.
  std::ofstream(fileManager_->structurePath() + "/launchmarker");
  earlierReport("aaaa0000000000000000000000000001", true);

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  EXPECT_TRUE(controller->lastLaunchFailed());
  // Submitted synchronously, during start-up, without asking the delegate.
  ASSERT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(delegate_->detected, std::vector<std::string>{"aaaa0000000000000000000000000001"});
  EXPECT_TRUE(delegate_->decided.empty());
  const HTTPRecordedRequest request = server_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kReportsPath);
  EXPECT_EQ(request.header("X-Crashtrail-API-Key"), "the-api-key");
  // The upload is multipart, with one part per record file, named after the file.
  EXPECT_NE(request.body.find("name=\"signal.clsrecord\""), std::string::npos);
  // Accepted: the package is gone and so is the report directory.
  EXPECT_TRUE(fileManager_->preparedPathContents().empty());
  EXPECT_TRUE(fileManager_->processingPathContents().empty());
  // Only this launch's report directory is left in active.
  EXPECT_EQ(fileManager_->activePathContents().size(), 1u);  // this launch's only
  drain();
  // After draining, there is still one request, so the earlier report is not sent again.
  EXPECT_EQ(server_->requestCount(), 1u);
}

// A crash record that its crash left unfinished (a process that died while
// writing it keeps the unwritten rest of its reserve; a full disk cuts a
// line) is sent with its whole lines only.
TEST_F(CTRCrashReportingControllerTest, AnUnfinishedCrashRecordIsSentWithItsWholeLinesOnly) {
  // With `false`, earlierReport writes no signal record; it is written by hand below.
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  std::ofstream(fileManager_->structurePath() + "/launchmarker");
  const std::string dir = earlierReport("aaaa0000000000000000000000000002", false);
  // The two complete lines are what the upload should contain.
  const std::string whole = R"({"signal":{"number":11,"name":"SIGSEGV"}})"
                            "\n"
                            R"({"runtime":{"objc_selector":""}})"
                            "\n";
  {
    std::ofstream out(dir + "/signal.clsrecord", std::ios::binary);
    // The cut JSON line, followed by 2000 zero bytes, models a record whose writer died mid-line
    // with part of its reserved space unwritten.
    out << whole << R"({"threads":[{"registers":{"rax":1)" << std::string(2000, '\0');
  }
  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  ASSERT_EQ(server_->requestCount(), 1u);
  const HTTPRecordedRequest request = server_->requests()[0];
  const std::string type = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  // rfind with position 0 only matches at the start, so this checks that the header begins with
  // the prefix. The boundary follows the prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  bool found = false;
  // If the body cannot be parsed, an empty list is used, so `found` stays false and the test fails
  // on it.
  for (const auto& part : varnel::testing::multipartParts(request.body, type.substr(prefix.size()))
                              .value_or(std::vector<varnel::testing::FormPart>{})) {
    if (part.name != "signal.clsrecord") continue;
    found = true;
    // The part is gzip-compressed. Unzipped, it must equal exactly the two whole lines.
    EXPECT_EQ(varnel::testing::gunzip(part.body).value_or("(not gzip)"), whole);
  }
  EXPECT_TRUE(found);
}

// With mustInform set, even an urgent report goes through the delegate's decision first. Here the
// delegate refuses, so nothing is uploaded.
TEST_F(CTRCrashReportingControllerTest, UrgentSubmissionWaitsWhenTheDelegateMustBeInformed) {
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  std::ofstream(fileManager_->structurePath() + "/launchmarker");
  earlierReport("aaaa0000000000000000000000000002", true);
  // The delegate must be asked, and it answers no.
  delegate_->mustInform = true;
  delegate_->submit = false;

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  // The decision happens during start-up, before startWithProfilingMark returns.
  EXPECT_EQ(delegate_->decided, std::vector<std::string>{"aaaa0000000000000000000000000002"});
  drain();
  // The delegate said no: the report is removed, nothing is sent.
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_EQ(names(fileManager_->activePathContents()),
            std::vector<std::string>{Beacon::sharedSDK()->executionIdentifier()});
}

// A report without a signal record and a directory named "broken" that has no metadata are both
// deleted. Neither reaches the delegate.
TEST_F(CTRCrashReportingControllerTest, ReportsWithoutCrashDataAreRemovedSilently) {
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  earlierReport("bbbb0000000000000000000000000001", false);
  // A directory without a readable identifier can never be submitted.
  fs::create_directories(fileManager_->activePath() + "/broken");

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  EXPECT_TRUE(delegate_->detected.empty());
  EXPECT_TRUE(delegate_->decided.empty());
  EXPECT_EQ(names(fileManager_->activePathContents()),
            std::vector<std::string>{Beacon::sharedSDK()->executionIdentifier()});
  EXPECT_EQ(server_->requestCount(), 0u);
}

// Without a launch marker, the earlier crashed report goes to the delegate. The delegate agrees,
// and the upload runs asynchronously.
TEST_F(CTRCrashReportingControllerTest, DelegateDecidesForReportsOfANormalLaunch) {
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  earlierReport("cccc0000000000000000000000000001", true);
  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  EXPECT_EQ(delegate_->decided, std::vector<std::string>{"cccc0000000000000000000000000001"});
  ASSERT_TRUE(server_->waitForRequestCount(1));
  // The asynchronous upload deletes the package once it is accepted.
  EXPECT_TRUE(varnel::testing::waitUntil([&] {
    drain();
    return fileManager_->preparedPathContents().empty();
  }));
  EXPECT_TRUE(fileManager_->processingPathContents().empty());
}

// Old-layout directories are removed before this launch creates its own. A second start is refused
// and leaves this launch's directories and marker untouched.
TEST_F(CTRCrashReportingControllerTest, LegacyCleanUpNeverRemovesThisLaunchsDirectories) {
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  // This report has a signal record. The test still expects the delegate to hear of no detected
  // report.
  earlierReport("9999", true);
  fs::create_directories(fileManager_->rootPath() + "/sendable");

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  // A second start on the same controller returns false.
  EXPECT_FALSE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  // The old layout went away before this launch made its directories.
  EXPECT_FALSE(fs::exists(fileManager_->rootPath() + "/sendable"));
  EXPECT_TRUE(delegate_->detected.empty());
  EXPECT_TRUE(fs::is_directory(controller->currentReport()->path()));
  EXPECT_TRUE(fs::is_directory(fileManager_->processingPath()));
  EXPECT_TRUE(fs::is_directory(fileManager_->preparedPath()));
  EXPECT_TRUE(markerExists());
}

// With collect_reports off, start-up returns false, deletes every stage's contents, does not start
// user logging and leaves no marker.
TEST_F(CTRCrashReportingControllerTest, ReportingDisabledEmptiesEveryDirectory) {
  delegate_->settings = CTRSettings::initWithDictionary(
      Value::dictionary({{"features", Value::dictionary({{"collect_reports", false}})}}), bundle_);
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  earlierReport("dddd0000000000000000000000000001", true);
  fs::create_directories(fileManager_->processingPath() + "/dddd2");
  fs::create_directories(fileManager_->pendingPath() + "/dddd3");
  std::ofstream(fileManager_->preparedPath() + "/B.multipartmime") << "x";

  // The hook lambda captures nothing, so it reaches the counter through a function-level static
  // pointer. The pointer is cleared at the end, so it does not point at this test's stack after
  // the test returns.
  int userLoggingStarts = 0;
  static int* starts = nullptr;
  starts = &userLoggingStarts;
  CTRCaptureHooks hooks;
  hooks.userLoggingInitialize = [](const CTRCaptureStartRecord*) { ++*starts; };

  const auto controller = makeController(hooks);
  EXPECT_FALSE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  EXPECT_TRUE(fileManager_->activePathContents().empty());
  EXPECT_TRUE(fileManager_->processingPathContents().empty());
  EXPECT_TRUE(fileManager_->preparedPathContents().empty());
  EXPECT_TRUE(fileManager_->contentsOfDirectory(fileManager_->pendingPath()).empty());
  EXPECT_EQ(userLoggingStarts, 0);
  EXPECT_FALSE(markerExists());
  EXPECT_EQ(server_->requestCount(), 0u);
  starts = nullptr;
}

// A 409 is taken as a passing failure. The package stays in place, and after exactly
// kCTRSubmissionRetryDelay seconds on the manual clock the same bytes are sent again. The 200
// reply then deletes it.
TEST_F(CTRCrashReportingControllerTest, FailedUploadIsRetriedWithTheSamePackage) {
  std::atomic<int> attempts{0};
  // 409 is a failure that may pass (a 400 is a refusal for good, below).
  server_->setHandler(kReportsPath, [&](const HTTPRecordedRequest&) {
    // Only the first attempt fails; every later one is accepted.
    return ++attempts == 1 ? HTTPReply::text(409, "busy") : HTTPReply::json("{}", 200);
  });
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  // A package waiting from an earlier launch. The test expects the upload's multipart boundary to
  // be taken from its file name, "B7".
  const std::string package = fileManager_->preparedPath() + "/B7.multipartmime";
  std::ofstream(package, std::ios::binary) << "--B7\r\npart\r\n--B7--\r\n";

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  ASSERT_TRUE(server_->waitForRequestCount(1, 20s));
  // The retry waits for its delay, then goes out with the same package.
  ASSERT_TRUE(clock_->waitForWatchers(1, 20s));
  // One second short of the delay, the retry has not gone out. The final second then releases it.
  clock_->advanceSeconds(kCTRSubmissionRetryDelay - 1);
  EXPECT_EQ(server_->requestCount(), 1u);
  clock_->advanceSeconds(1);
  ASSERT_TRUE(server_->waitForRequestCount(2, 20s));
  EXPECT_TRUE(varnel::testing::waitUntil([&] { return !fs::exists(package); }));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[1].header("Content-Type"), "multipart/form-data; boundary=B7");
  // The failure went to the SDK log of this launch.
  EXPECT_NE(readFile(controller->currentReport()->pathForContentFile("sdk.log"))
                .find("Error: failed to submit report"),
            std::string::npos);
}

// A 400 deletes the package after one attempt. Even after three retry delays have passed, nothing
// more is sent.
TEST_F(CTRCrashReportingControllerTest, APackageRefusedForGoodIsRemovedAndNeverSentAgain) {
  server_->setReply(kReportsPath, HTTPReply::text(400, "malformed report"));
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  const std::string package = fileManager_->preparedPath() + "/B8.multipartmime";
  std::ofstream(package, std::ios::binary) << "--B8\r\npart\r\n--B8--\r\n";

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  ASSERT_TRUE(server_->waitForRequestCount(1, 20s));
  EXPECT_TRUE(varnel::testing::waitUntil([&] { return !fs::exists(package); }));
  drain();
  // No retry is waiting: past its delay nothing more is sent.
  clock_->advanceSeconds(kCTRSubmissionRetryDelay * 3);
  drain();
  EXPECT_EQ(server_->requestCount(), 1u);
}

// Links placed in the prepared, active and processing directories, pointing outside the cache, are
// deleted without being followed. Their targets stay intact.
TEST_F(CTRCrashReportingControllerTest, SymbolicLinksAmongTheReportsAreNeverFollowed) {
  // Files outside the cache that links in its state directories point at.
  const std::string outside = root().file("outside");
  fs::create_directories(outside + "/report");
  std::ofstream(outside + "/secret", std::ios::binary)
      << "--L1\r\nsecret-of-the-user\r\n--L1--\r\n";
  // The linked report looks crashed, so following the link would lead to an upload.
  std::ofstream(outside + "/report/signal.clsrecord") << R"({"signal":{"number":11}})"
                                                      << "\n";
  std::ofstream(outside + "/report/metadata.clsrecord") << "secret-of-the-user\n";
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  const std::string preparedLink = fileManager_->preparedPath() + "/L1.multipartmime";
  const std::string activeLink = fileManager_->activePath() + "/linked-report";
  const std::string processingLink = fileManager_->processingPath() + "/linked-report";
  fs::create_symlink(outside + "/secret", preparedLink);
  fs::create_directory_symlink(outside + "/report", activeLink);
  fs::create_directory_symlink(outside + "/report", processingLink);

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  // Nothing goes out (what a followed link would send is on its way by now).
  EXPECT_FALSE(server_->waitForRequestCount(1, 2s));
  for (const auto& request : server_->requests()) {
    EXPECT_EQ(request.body.find("secret-of-the-user"), std::string::npos);
  }
  // The links went, their targets stayed.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(preparedLink)));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(activeLink)));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(processingLink)));
  EXPECT_TRUE(fs::exists(outside + "/secret"));
  EXPECT_TRUE(fs::exists(outside + "/report/signal.clsrecord"));
}

// Every upload fails with 409, so packages are only removed by the count budget. Of the
// kCTRMaxPreparedReports + 5 packages, the six oldest by modification time go, and the newest
// kCTRMaxPreparedReports - 1 stay.
TEST_F(CTRCrashReportingControllerTest, WaitingPackagesAreKeptToABudgetOldestFirst) {
  // The service fails every upload (not for good): the packages stay.
  server_->setReply(kReportsPath, HTTPReply::text(409, "busy"));
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  const std::size_t made = kCTRMaxPreparedReports + 5;
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> packages;
  for (std::size_t i = 0; i < made; ++i) {
    // Names in no particular order; the age is the modification time.
    const std::string name = "P" + std::to_string((i * 7) % made);
    const std::string path = fileManager_->preparedPath() + "/" + name + ".multipartmime";
    std::ofstream(path, std::ios::binary) << "--" << name << "\r\npart\r\n--" << name << "--\r\n";
    // Package i is i seconds newer than the start, so index order is age order, oldest first.
    fs::last_write_time(path, start + std::chrono::seconds(i));
    packages.push_back(path);
  }
  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  // The launch's own report is one of the budget's reports.
  for (std::size_t i = 0; i < made; ++i) {
    // The launch's own report takes one slot in the budget. So a package survives only if its
    // index is at least made - (kCTRMaxPreparedReports - 1), which is index 6 or above.
    EXPECT_EQ(fs::exists(packages[i]), i >= made - (kCTRMaxPreparedReports - 1)) << packages[i];
  }
  EXPECT_NE(readFile(controller->currentReport()->pathForContentFile("sdk.log"))
                .find("Report budget exceeded"),
            std::string::npos);
}

// At start, before the launch writes anything, the budget counts every
// report on disk, whatever its stage, and the oldest go first.
TEST_F(CTRCrashReportingControllerTest, TheBudgetHoldsAtStartOverReportsOfEveryStage) {
  // Uploads fail with 409, so only the budget removes reports.
  server_->setReply(kReportsPath, HTTPReply::text(409, "busy"));
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  int age = 0;
  // Creates a report directory with one log file, or a package whose boundary is its file stem.
  // Each call sets the modification time one second later than the one before.
  const auto make = [&](const std::string& path, bool directory) {
    if (directory) {
      fs::create_directory(path);
      std::ofstream(path + "/sdk.log") << "old\n";
    } else {
      const std::string name = fs::path(path).stem().string();
      std::ofstream(path, std::ios::binary) << "--" << name << "\r\npart\r\n--" << name << "--\r\n";
    }
    fs::last_write_time(path, start + std::chrono::seconds(age++));
    return path;
  };
  // The six oldest: a report of an earlier launch, one being packaged and a
  // package, twice; then enough packages to fill the budget.
  std::vector<std::string> oldest;
  for (int i = 0; i < 2; ++i) {
    oldest.push_back(make(fileManager_->activePath() + "/old-active-" + std::to_string(i), true));
    oldest.push_back(
        make(fileManager_->processingPath() + "/old-processing-" + std::to_string(i), true));
    oldest.push_back(
        make(fileManager_->preparedPath() + "/OLD" + std::to_string(i) + ".multipartmime", false));
  }
  std::vector<std::string> newest;
  // Six old entries plus kCTRMaxPreparedReports - 1 new packages, plus this launch's report, total
  // kCTRMaxPreparedReports + 6. Removing the six oldest brings the count back to the budget.
  for (std::size_t i = 0; i < kCTRMaxPreparedReports - 1; ++i) {
    newest.push_back(
        make(fileManager_->preparedPath() + "/NEW" + std::to_string(i) + ".multipartmime", false));
  }

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  // Done by the time start-up returns (a program may die right after it).
  for (const auto& path : oldest) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : newest) EXPECT_TRUE(fs::exists(path)) << path;
  drain();
  // The launch's own report makes the budget's count.
  EXPECT_EQ(fileManager_->activePathContents().size() +
                fileManager_->processingPathContents().size() +
                fileManager_->preparedPathContents().size(),
            kCTRMaxPreparedReports);
  // The log line names the first entry removed, the oldest active directory.
  EXPECT_NE(readFile(controller->currentReport()->pathForContentFile("sdk.log"))
                .find("Report budget exceeded: removed the oldest report " + oldest[0]),
            std::string::npos);
}

// Only the byte budget applies here. Three packages of 40 % each total 120 %. Removing the oldest
// leaves 80 %, which fits, so the other two stay.
TEST_F(CTRCrashReportingControllerTest, WaitingPackagesAreKeptToAByteBudgetOldestFirst) {
  server_->setReply(kReportsPath, HTTPReply::text(409, "busy"));
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Three packages of 40 % of the byte budget each: the oldest must go.
  const std::string body(static_cast<std::size_t>(kCTRMaxPreparedReportBytes * 2 / 5), 'x');
  std::vector<std::string> packages;
  // Names run Q3, Q2, Q1 from oldest to newest, so age order is the reverse of name order.
  for (int i = 0; i < 3; ++i) {
    const std::string path =
        fileManager_->preparedPath() + "/Q" + std::to_string(3 - i) + ".multipartmime";
    std::ofstream(path, std::ios::binary) << body;
    fs::last_write_time(path, start + std::chrono::seconds(i));
    packages.push_back(path);
  }
  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  EXPECT_FALSE(fs::exists(packages[0]));
  EXPECT_TRUE(fs::exists(packages[1]));
  EXPECT_TRUE(fs::exists(packages[2]));
}

// With prompts on, one alert covers both crashed reports. Choosing "Always Send" makes the
// controller send the second report without asking again.
TEST_F(CTRCrashReportingControllerTest, AlwaysSendAnswersEveryLaterPromptOfTheProcess) {
  delegate_->settings = CTRSettings::initWithDictionary(
      Value::dictionary({{"features", Value::dictionary({{"prompt_enabled", true}})}}), bundle_);
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  earlierReport("eeee0000000000000000000000000001", true);
  earlierReport("eeee0000000000000000000000000002", true);
  std::atomic<int> alerts{0};
  std::vector<std::string> buttons;
  platform::ModalAlert::setPresenter([&](const platform::ModalAlert& alert) {
    ++alerts;
    buttons = alert.buttonTitles();
    // Index 1 of the button titles checked below.
    return std::optional<std::size_t>(1);  // "Always Send"
  });

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  // Uploads run while the main queue turns, because the alert is shown from there.
  ASSERT_TRUE(runMainUntil([&] { return server_->requestCount() >= 2; }));
  drain();
  EXPECT_EQ(alerts.load(), 1);
  EXPECT_EQ(buttons, (std::vector<std::string>{"Send", "Always Send", "Don't Send"}));
  // Both reports were sent: later reports of the process are not asked about.
  const unsigned choice = controller->promptChoice();
  // The test accepts either Send or AlwaysSend as the recorded choice.
  EXPECT_TRUE(choice == kCTRPromptChoiceSend || choice == kCTRPromptChoiceAlwaysSend) << choice;
  // Both earlier reports were deleted after upload, leaving this launch's report.
  EXPECT_EQ(fileManager_->activePathContents().size(), 1u);
}

// No presenter is set (TearDown clears it between tests), so the alert cannot be shown. The report
// keeps its signal record, nothing is sent, and the choice stays at not asked.
TEST_F(CTRCrashReportingControllerTest, PromptWithoutAnyUserInterfaceKeepsTheReport) {
  delegate_->settings = CTRSettings::initWithDictionary(
      Value::dictionary({{"features", Value::dictionary({{"prompt_enabled", true}})}}), bundle_);
  ASSERT_TRUE(fileManager_->prepareForNewLaunch());
  const std::string kept = earlierReport("ffff0000000000000000000000000001", true);

  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  // Let the main queue run the (unshowable) alert.
  ASSERT_TRUE(runMainUntil([&] { return !markerExists(); }));
  // A condition that is never true runs the main loop for the full 200 ms, giving any queued alert
  // work time to finish.
  platform::runloop::RunLoop::main().runUntil([] { return false; }, 200ms);
  drain();
  EXPECT_TRUE(fs::exists(kept + "/signal.clsrecord"));
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_EQ(controller->promptChoice(), kCTRPromptChoiceNotAsked);
}

// Submitting the current report uploads a copy and leaves the original in active. Once a second
// directory exists in active, submission of the current report is refused.
TEST_F(CTRCrashReportingControllerTest, CurrentReportSubmissionSendsACopyOfTheOnlyReport) {
  const auto controller = makeController();
  ASSERT_TRUE(controller->startWithProfilingMark(CTRProfilingStart(), std::nullopt));
  drain();
  const auto current = controller->currentReport();
  // A signal record gives the current report crash data to send.
  std::ofstream(current->pathForContentFile(kCTRSignalFile)) << R"({"signal":{"number":6}})"
                                                             << "\n";
  // The upload completes before the call returns.
  ASSERT_TRUE(controller->submitCurrentReportIfUrgentAllowed());
  EXPECT_EQ(server_->requestCount(), 1u);
  // The original stays for the next launch; the copy was consumed.
  EXPECT_EQ(names(fileManager_->activePathContents()),
            std::vector<std::string>{current->directoryName()});

  // Creates a second entry in active. With it present, the test expects
  // attemptCurrentReportSubmission to return false and send nothing.
  fs::create_directories(fileManager_->activePath() + "/another");
  EXPECT_FALSE(controller->attemptCurrentReportSubmission());
  EXPECT_EQ(server_->requestCount(), 1u);
}

}  // namespace
}  // namespace sdk
