/*
 * Exercises crash-capture start-up end to end: each test fills the fixture's
 * CTRCaptureStartRecord, calls CTRContextInitialize, then inspects the globals it publishes
 * (ctrContext, ctrWritableState, ctrAllocator and the queues), the files written into the report
 * directory and the page permissions the kernel reports. Recording hooks take the place of the
 * capture mechanisms' initializers and store what they receive through the global calls pointer,
 * which SetUp aims at the fixture's HookCalls and TearDown clears after resetting the crash
 * globals. Further tests cover the crash-claim rules, path joining, and a throw under an
 * address-space limit run in a spawned child process.
 */
#include "sdk/crash/capture/ctr_context_init.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "crash_context_fixture.h"
#include "platform/process/bundle.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/capture/ctr_throw_site.h"
#include "sdk/platform/bcn_console.h"
#include "support/temp_root.h"

extern char** environ;

namespace sdk {
namespace {

// Scans /proc/self/maps for the mapping whose half-open range [start, end) holds p and returns its
// four permission characters, for example "r--p"; returns an empty string when no line matches.
// Lines that don't yield all three fields are skipped, and perms has room for the four characters
// plus the terminator that %4s writes.
std::string permissionsAt(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) != 3) continue;
    if (address >= start && address < end) return perms;
  }
  return {};
}

// Reads the whole file as raw bytes; when the file can't be opened the iterators meet at once and
// the result is empty, which the tests print as failure context.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the hooks saw (each hook runs once per start-up, on one thread).
struct HookCalls {
  std::atomic<int> signal{0};
  std::atomic<int> exception{0};
  std::atomic<int> binaryImages{0};
  std::atomic<int> userLogging{0};
  std::atomic<int> executable{0};
  std::string signalPath;
  std::string exceptionPath;
  // The counter address the exception hook was handed; compared with the writable state's own
  // counter.
  std::uint32_t* customExceptionCount = nullptr;
  std::string binaryImageLogPath;
  std::string userLoggingDirectory;
  std::string userLoggingAPIKey;
  std::uint32_t userLoggingMaxCustomKeys = 0;
  // Stays zero until the user-logging hook runs, then holds the record's limit.
  std::latch* userLoggingGate = nullptr;  // when set, user logging waits for it
};
// The hook lambdas capture nothing, so they reach the current test's HookCalls through this
// pointer; it is non-null only between SetUp and TearDown.
HookCalls* calls = nullptr;

// Each hook stores what it was handed before bumping its counter, so a non-zero count means the
// stored strings are already set. Null state paths are stored as empty strings.
CTRCaptureHooks recordingHooks() {
  CTRCaptureHooks hooks;
  hooks.signalInitialize = [](CTRSignalState* state) {
    calls->signalPath = state->path ? state->path : "";
    ++calls->signal;
  };
  hooks.exceptionInitialize = [](CTRExceptionState* state, std::uint32_t* count) {
    calls->exceptionPath = state->path ? state->path : "";
    calls->customExceptionCount = count;
    ++calls->exception;
  };
  hooks.binaryImageInit = [] {
    // This hook takes no argument, so it reads the path from the published ctrContext; it
    // therefore sees only what start-up put there before calling it.
    calls->binaryImageLogPath = ctrContext->binaryImageLogPath;
    ++calls->binaryImages;
  };
  hooks.userLoggingInitialize = [](const CTRCaptureStartRecord* record) {
    // When a gate is set, start-up blocks here until the test counts it down, which is how the
    // time-out test makes set-up slow. The record's fields are read only after the wait, so they
    // show whether the record outlived the caller's strings.
    if (calls->userLoggingGate != nullptr) calls->userLoggingGate->wait();
    calls->userLoggingDirectory = record->reportDirectoryPath;
    calls->userLoggingAPIKey = record->apiKey;
    calls->userLoggingMaxCustomKeys = record->maxCustomKeys;
    ++calls->userLogging;
  };
  // Writes a one-field "executable" section; it becomes the fourth section of the metadata record,
  // and returning true reports that the write succeeded.
  hooks.binaryImageRecordMainExecutable = [](CTRFile* file) {
    CTRFileBeginSection(file, "executable");
    CTRFileBeginObject(file);
    CTRFileWriteStringField(file, "architecture", "x86_64");
    CTRFileEndObject(file);
    CTRFileEndSection(file);
    ++calls->executable;
    return true;
  };
  return hooks;
}

// Passed in through the start record; the tests only compare its address with the context's field
// and never deliver through it.
class CountingTarget : public CTRCrashCallbackTarget {
 public:
  void deliverCrashDelegateCallback() override { ++delivered; }
  int delivered = 0;
};

class ContextInitTest : public varnel::testing::TempRootTest {
 protected:
  // The report directory must not exist yet, since mkdir fails otherwise. Debugger detection is
  // forced to false so the handler hooks run however the tests are launched.
  void SetUp() override {
    calls = &calls_;
    directory_ = root().file("report");
    ASSERT_EQ(::mkdir(directory_.c_str(), 0755), 0);
    CTRContextSetCaptureHooks(recordingHooks());
    CTRProcessSetDebuggerAttachedForTesting(false);
    record_.apiKey = "0123456789abcdef";
    record_.reportDirectoryPath = directory_.c_str();
    record_.sessionID = "5c0ffee0000000000000000000000001";
    record_.installID = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    record_.machExceptionMask = 0x3fe;
    record_.errorReportingEnabled = true;
    record_.customExceptionsEnabled = true;
    record_.maxCustomExceptions = 8;
    record_.logBufferSize = 65536;
    record_.maxCustomKeys = 64;
    // The bundle identifier holds a slash; the metadata test expects it written out as
    // "com.example_app".
    record_.bundle = std::make_shared<platform::Bundle>(
        "/opt/app/bin/app", "/opt/app/share/app",
        platform::Value::dictionary({{"CFBundleIdentifier", "com.example/app"},
                                     {"CFBundleVersion", "77"},
                                     {"CFBundleShortVersionString", "2.1"}}));
  }

  void TearDown() override {
    // The test time-out override is cleared first so a later test runs with the default; calls is
    // cleared only after the globals are reset.
    CTRContextSetInitializationTimeoutForTesting(std::nullopt);
    sdk::testing::resetCrashGlobals();
    calls = nullptr;
  }

  // Joins with a single slash, since directory_ has no trailing one.
  std::string path(const char* name) const { return directory_ + "/" + name; }
  std::string sdkLog() const { return readFile(path("sdk.log")); }

  HookCalls calls_;
  std::string directory_;
  CTRCaptureStartRecord record_;
};

TEST_F(ContextInitTest, StartUpPreparesTheContextAndProtectsIt) {
  auto target = std::make_shared<CountingTarget>();
  record_.crashCallbackTarget = target;
  record_.firstInstall = true;
  ASSERT_TRUE(CTRContextInitialize(&record_));
  ASSERT_TRUE(CTRContextIsInitialized());

  CTRContext* context = ctrContext;
  CTRWritableState* state = ctrWritableState;
  CTRAllocator* allocator = ctrAllocator;
  ASSERT_NE(context, nullptr);
  ASSERT_NE(state, nullptr);
  ASSERT_NE(allocator, nullptr);
  EXPECT_FALSE(context->debuggerAttached);
  EXPECT_TRUE(context->firstInstall);
  EXPECT_EQ(context->crashCallbackTarget, target.get());
  EXPECT_EQ(context->urgentSubmissionTarget, nullptr);
  EXPECT_STREQ(context->sdkLogPath, path("sdk.log").c_str());
  EXPECT_STREQ(context->binaryImageLogPath, path("binary_images.clsrecord").c_str());
  EXPECT_STREQ(context->signal.path, path("signal.clsrecord").c_str());
  EXPECT_STREQ(context->exception.path, path("exception.clsrecord").c_str());
  EXPECT_STREQ(context->mach.path, path("mach_exception.clsrecord").c_str());
  EXPECT_EQ(context->mach.mask, 0x3feu);
  EXPECT_EQ(context->exception.maxCustomExceptions, 8u);
  // The host page size is expected to be 4096 bytes on the platform these tests run on.
  EXPECT_EQ(context->host.pageSize, 4096u);

  // Where everything lives: the context and its paths in the read-only
  // region, the stacks and the writable state in the writable region.
  const auto inRegion = [](const void* p, const CTRAllocatorRegion& region) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= region.base && a < region.base + region.size;
  };
  EXPECT_TRUE(inRegion(context, allocator->readOnly));
  EXPECT_TRUE(inRegion(context->sdkLogPath, allocator->readOnly));
  EXPECT_TRUE(inRegion(context->signal.path, allocator->readOnly));
  EXPECT_TRUE(inRegion(state, allocator->writable));
  EXPECT_TRUE(inRegion(context->signalStack, allocator->writable));
  EXPECT_TRUE(inRegion(context->machStack, allocator->writable));
  // The two stacks must lie at least one stack size apart, so neither can run into the other; the
  // difference is taken in whichever order keeps it unsigned.
  const std::uintptr_t signalStack = reinterpret_cast<std::uintptr_t>(context->signalStack);
  const std::uintptr_t machStack = reinterpret_cast<std::uintptr_t>(context->machStack);
  EXPECT_GE(signalStack > machStack ? signalStack - machStack : machStack - signalStack,
            kCTRContextStackSize);

  // Protection is checked both through the allocator's flag and through the kernel's view: the
  // context's page is read-only and private, the state's page read-write.
  EXPECT_TRUE(allocator->isProtected);
  EXPECT_EQ(permissionsAt(context), "r--p");
  EXPECT_EQ(permissionsAt(state), "rw-p");
  // The log starts at Info, bounded, without the unwinder's trace.
  EXPECT_EQ(state->sdkLogMinimumLevel, kCTRSDKLogLevelInfo);
  EXPECT_EQ(state->sdkLogMaximumBytes, kCTRSDKLogMaximumBytes);
  EXPECT_FALSE(context->unwindTrace);
  EXPECT_FALSE(state->crashed);
  // A descriptor of -1 means the binary-image log file is not open after start-up.
  EXPECT_EQ(state->binaryImageLogFile.descriptor, -1);

  // Every capture mechanism was handed over to once, with its path stored.
  EXPECT_EQ(calls_.signal, 1);
  EXPECT_EQ(calls_.exception, 1);
  EXPECT_EQ(calls_.binaryImages, 1);
  EXPECT_EQ(calls_.userLogging, 1);
  EXPECT_EQ(calls_.executable, 1);
  EXPECT_EQ(calls_.signalPath, path("signal.clsrecord"));
  EXPECT_EQ(calls_.exceptionPath, path("exception.clsrecord"));
  // The exception hook gets the address of the counter inside the writable state, not a copy, so
  // counting keeps working after the context is sealed.
  EXPECT_EQ(calls_.customExceptionCount, &state->customExceptionCount);
  EXPECT_EQ(calls_.binaryImageLogPath, path("binary_images.clsrecord"));
  EXPECT_EQ(calls_.userLoggingMaxCustomKeys, 64u);

  ASSERT_NE(ctrLoggingQueue, nullptr);
  EXPECT_EQ(ctrLoggingQueue->label(), "com.beacon.crashtrail.mac.logging");
  EXPECT_TRUE(ctrLoggingQueue->isSerial());
  EXPECT_EQ(ctrBinaryImagesQueue->label(), "com.beacon.crashtrail.mac.binary-images");
  EXPECT_EQ(ctrExceptionQueue->label(), "com.beacon.crashtrail.mac.exception");

  // The writable state stays writable after start-up.
  state->errorCount = 3;
  EXPECT_EQ(state->errorCount, 3u);
  // The first mark after start-up returns false because nothing had crashed before; this call also
  // sets the flag.
  EXPECT_TRUE(CTRContextMarkAndCheckIfCrashed() == false);
}

TEST_F(ContextInitTest, DebugLoggingStartsTheLogAtDebugWithTheUnwindTrace) {
  record_.debugLogging = true;
  ASSERT_TRUE(CTRContextInitialize(&record_));
  // Debug logging lowers the minimum level and turns on the unwinder's trace, both in the context
  // and as CTRSDKLogTraceEnabled reports it.
  EXPECT_EQ(ctrWritableState->sdkLogMinimumLevel, kCTRSDKLogLevelDebug);
  EXPECT_TRUE(ctrContext->unwindTrace);
  EXPECT_TRUE(CTRSDKLogTraceEnabled());
}

TEST_F(ContextInitTest, CustomExceptionsDisabledKeepsNone) {
  record_.customExceptionsEnabled = false;
  ASSERT_TRUE(CTRContextInitialize(&record_));
  // With custom exceptions turned off, the limit of 8 from the record is dropped to zero.
  EXPECT_EQ(ctrContext->exception.maxCustomExceptions, 0u);
}

TEST_F(ContextInitTest, WriteIntoTheContextAfterStartUpFaults) {
  // The threadsafe style re-runs the test binary for the death statement, so the child redoes
  // start-up itself instead of forking after it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(CTRContextInitialize(&record_));
  // The store goes through a volatile pointer so it is really performed; it must hit the read-only
  // page and kill the child, and the empty pattern accepts any output.
  volatile bool* flag = &ctrContext->firstInstall;
  EXPECT_DEATH(*flag = true, "");
}

TEST_F(ContextInitTest, MetadataRecordHoldsTheFourSectionsInOrder) {
  // The start time written into the record must fall between these two readings.
  const std::time_t before = std::time(nullptr);
  ASSERT_TRUE(CTRContextInitialize(&record_));
  const std::time_t after = std::time(nullptr);

  const std::string text = readFile(path("metadata.clsrecord"));
  const platform::Value sections = CTRFileReadSections(path("metadata.clsrecord").c_str(), false);
  // The raw text is printed on failure so a wrong section count can be read directly.
  ASSERT_EQ(sections.count(), 4u) << text;
  const platform::Value identity = sections[0]["identity"];
  EXPECT_EQ(identity["generator"].asString(), "Crashtrail Mac SDK/3.8.4");
  EXPECT_EQ(identity["build_version"].asString(), "121");
  EXPECT_EQ(identity["display_version"].asString(), "3.8.4");
  EXPECT_EQ(identity["api_key"].asString(), "0123456789abcdef");
  EXPECT_GE(identity["started_at"].asDouble(), static_cast<double>(before));
  EXPECT_LE(identity["started_at"].asDouble(), static_cast<double>(after));
  EXPECT_EQ(identity["session_id"].asString(), "5c0ffee0000000000000000000000001");
  EXPECT_EQ(identity["install_id"].asString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_TRUE(identity["absolute_log_timestamps"].asBool());
  // The record has no beta token, so it must appear as a JSON null written just before
  // absolute_log_timestamps.
  EXPECT_NE(text.find("\"beta_token\":null,\"absolute_log_timestamps\":true"), std::string::npos)
      << text;

  EXPECT_FALSE(sections[1]["host"].isNone());
  const platform::Value application = sections[2]["application"];
  // The slash in the bundle's identifier comes out as an underscore.
  EXPECT_EQ(application["bundle_id"].asString(), "com.example_app");
  EXPECT_EQ(application["build_version"].asString(), "77");
  EXPECT_EQ(application["display_version"].asString(), "2.1");
  EXPECT_NE(text.find("\"custom_bundle_id\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"extension_id\":null"), std::string::npos) << text;
  EXPECT_EQ(sections[3]["executable"]["architecture"].asString(), "x86_64");
}

TEST_F(ContextInitTest, MetadataWithBetaTokenAndCustomBundleAndNoExecutableWriter) {
  CTRCaptureHooks hooks = recordingHooks();
  // Without an executable writer the metadata keeps only three sections, and start-up logs that
  // the executable part could not be written.
  hooks.binaryImageRecordMainExecutable = nullptr;
  CTRContextSetCaptureHooks(hooks);
  record_.betaToken = "beta-1";
  record_.customBundleID = "com.example.custom";
  ASSERT_TRUE(CTRContextInitialize(&record_));

  const platform::Value sections = CTRFileReadSections(path("metadata.clsrecord").c_str(), false);
  ASSERT_EQ(sections.count(), 3u);
  EXPECT_EQ(sections[0]["identity"]["beta_token"].asString(), "beta-1");
  EXPECT_EQ(sections[2]["application"]["custom_bundle_id"].asString(), "com.example.custom");
  EXPECT_NE(sdkLog().find("Unable to write out executable metadata\n"), std::string::npos);
}

TEST_F(ContextInitTest, EarlierRecordFilesOfTheDirectoryAreReplaced) {
  { std::ofstream(path("sdk.log")) << "stale log line\n"; }
  { std::ofstream(path("metadata.clsrecord")) << "{\"stale\":{}}\n"; }
  ASSERT_TRUE(CTRContextInitialize(&record_));
  EXPECT_EQ(sdkLog().find("stale"), std::string::npos);
  const std::string metadata = readFile(path("metadata.clsrecord"));
  EXPECT_EQ(metadata.find("stale"), std::string::npos);
  // rfind with position 0 tests for a prefix: the new record must begin with the identity section.
  EXPECT_EQ(metadata.rfind("{\"identity\":", 0), 0u) << metadata;
}

TEST_F(ContextInitTest, AMetadataRecordCutShortByAFullDiskLeavesNoHalfFile) {
  // The disk takes 100 bytes of any file: the record's first line is longer.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so a write past the limit fails with an error instead of ending the
  // process; the limit and the handler are restored before any check runs.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit small { 100, saved.rlim_max };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool started = CTRContextInitialize(&record_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  (void)started;
  // No half record under its name, and no temporary file left beside it.
  EXPECT_FALSE(std::filesystem::exists(path("metadata.clsrecord")))
      << readFile(path("metadata.clsrecord"));
  // Any entry whose name starts with ".metadata" would be a leftover temporary file.
  for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
    EXPECT_EQ(entry.path().filename().string().rfind(".metadata", 0), std::string::npos)
        << entry.path();
  }
}

TEST_F(ContextInitTest, SDKLogThatCannotBeRemovedIsReportedOnTheConsole) {
  // A non-empty directory named sdk.log can be neither removed nor opened as the log, yet start-up
  // must go on, report the error on the console, and still write the full metadata record.
  ASSERT_EQ(::mkdir(path("sdk.log").c_str(), 0755), 0);
  { std::ofstream(path("sdk.log/keep")) << "x"; }
  BCNConsoleCapture console;
  ASSERT_TRUE(CTRContextInitialize(&record_));
  EXPECT_TRUE(console.contains(
      "[Crashtrail:Crash] Unable to write initialize SDK write paths Is a directory"));
  EXPECT_TRUE(CTRContextIsInitialized());
  EXPECT_EQ(CTRFileReadSections(path("metadata.clsrecord").c_str(), false).count(), 4u);
}

TEST_F(ContextInitTest, DebuggerAttachedInstallsNoHandlersButRecordsTheRest) {
  // With a debugger reported present, the signal and exception hooks are skipped and the signal
  // path stays null, while binary images, user logging and metadata still run and a warning is
  // logged.
  CTRProcessSetDebuggerAttachedForTesting(true);
  ASSERT_TRUE(CTRContextInitialize(&record_));
  EXPECT_TRUE(CTRContextIsInitialized());
  EXPECT_TRUE(ctrContext->debuggerAttached);
  EXPECT_EQ(calls_.signal, 0);
  EXPECT_EQ(calls_.exception, 0);
  EXPECT_EQ(ctrContext->signal.path, nullptr);
  EXPECT_EQ(calls_.binaryImages, 1);
  EXPECT_EQ(calls_.userLogging, 1);
  EXPECT_NE(sdkLog().find("WARN  [CTRContextInitialize:"), std::string::npos);
  EXPECT_NE(sdkLog().find("Debugger present - not installing handlers\n"), std::string::npos);
  EXPECT_EQ(CTRFileReadSections(path("metadata.clsrecord").c_str(), false).count(), 4u);
}

TEST_F(ContextInitTest, ThisProcessIsNotTracedUnderTest) {
  // Clearing the override makes CTRProcessDebuggerAttached detect for real; it must agree with the
  // kernel's TracerPid line, which is non-zero when a tracer is attached. substr(10) skips the
  // "TracerPid:" label.
  CTRProcessSetDebuggerAttachedForTesting(std::nullopt);
  std::ifstream status("/proc/self/status");
  std::string line;
  bool traced = false;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) != 0;
  }
  EXPECT_EQ(CTRProcessDebuggerAttached(), traced);
}

TEST_F(ContextInitTest, NoRecordOrNoReportDirectoryFails) {
  // A null record and a record without a report directory both fail before any hook runs, and the
  // context stays uninitialized.
  EXPECT_FALSE(CTRContextInitialize(nullptr));
  record_.reportDirectoryPath = nullptr;
  EXPECT_FALSE(CTRContextInitialize(&record_));
  EXPECT_FALSE(CTRContextIsInitialized());
  EXPECT_EQ(calls_.userLogging, 0);
  EXPECT_EQ(calls_.signal, 0);
}

TEST_F(ContextInitTest, CrashedFlagIsTakenOnceAndOnlyWhenInitialized) {
  // No context at all, then a context that has not finished start-up.
  EXPECT_FALSE(CTRContextMarkAndCheckIfCrashed());
  // A zeroed context and state stand for a start-up that hasn't finished: marking then reports
  // false each time and never sets the crashed flag.
  CTRContext context{};
  CTRWritableState state{};
  ctrContext = &context;
  ctrWritableState = &state;
  EXPECT_FALSE(CTRContextMarkAndCheckIfCrashed());
  EXPECT_FALSE(CTRContextMarkAndCheckIfCrashed());
  CTRContextMarkCrashed();
  EXPECT_FALSE(state.crashed);
  EXPECT_FALSE(CTRContextHasCrashed());

  ASSERT_TRUE(CTRContextInitialize(&record_));
  EXPECT_FALSE(CTRContextHasCrashed());
  // Eight threads released together by the latch race to mark the crash; exactly one may see
  // false, so firsts must end at 1, and every later mark reports true.
  constexpr int kThreads = 8;
  std::atomic<int> firsts{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (!CTRContextMarkAndCheckIfCrashed()) ++firsts;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(firsts, 1);
  EXPECT_TRUE(CTRContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(CTRContextHasCrashed());
}

// The exception path takes the crash without the flag; the abort that ends
// the exception is handed the claim on the same thread, and every other
// thread is told to wait.
TEST_F(ContextInitTest, AnExceptionClaimIsHandedToItsOwnThreadsSignalOnly) {
  // Before start-up any claim reports kNotInitialized.
  EXPECT_EQ(CTRContextClaimCrashForException(7), CTRCrashClaim::kNotInitialized);
  ASSERT_TRUE(CTRContextInitialize(&record_));
  // Repeat exception claims from thread 7 stay kFirst without setting the crashed flag, and any
  // other thread gets kOtherThread for either kind of claim.
  EXPECT_EQ(CTRContextClaimCrashForException(7), CTRCrashClaim::kFirst);
  EXPECT_FALSE(CTRContextHasCrashed());
  EXPECT_EQ(CTRContextClaimCrashForException(7), CTRCrashClaim::kFirst);
  EXPECT_EQ(CTRContextClaimCrashForException(9), CTRCrashClaim::kOtherThread);
  EXPECT_EQ(CTRContextClaimCrash(9), CTRCrashClaim::kOtherThread);
  EXPECT_FALSE(CTRContextHasCrashed());
  // The abort on the exception's thread.
  EXPECT_EQ(CTRContextClaimCrash(7), CTRCrashClaim::kFirst);
  EXPECT_TRUE(CTRContextHasCrashed());
  // A crash inside that handler, and a late exception there, record nothing.
  EXPECT_EQ(CTRContextClaimCrash(7), CTRCrashClaim::kSameThread);
  EXPECT_EQ(CTRContextClaimCrashForException(7), CTRCrashClaim::kSameThread);
  EXPECT_EQ(CTRContextClaimCrashForException(9), CTRCrashClaim::kOtherThread);
}

TEST_F(ContextInitTest, ResetClearsInitializedEvenAfterProtection) {
  // Reset must clear the initialized state even though the context's pages are read-only by then.
  ASSERT_TRUE(CTRContextInitialize(&record_));
  ASSERT_TRUE(ctrAllocator->isProtected);
  CTRContextReset();
  EXPECT_FALSE(CTRContextIsInitialized());
  EXPECT_FALSE(CTRContextMarkAndCheckIfCrashed());
}

TEST_F(ContextInitTest, SlowSetUpTimesOutAndTasksStillReadTheirOwnCopies) {
  // The gate holds user logging, so start-up can't finish within the 50 ms time-out.
  std::latch gate(1);
  calls_.userLoggingGate = &gate;
  CTRContextSetInitializationTimeoutForTesting(std::chrono::milliseconds(50));
  std::string directory = directory_;
  std::string apiKey = "key-that-the-caller-reuses";
  record_.reportDirectoryPath = directory.c_str();
  // The record points into strings the test overwrites once the call has returned.
  record_.apiKey = apiKey.c_str();

  ASSERT_TRUE(CTRContextInitialize(&record_));  // true after a time-out too
  // Start-up is still running behind the blocked hook, so the context is not yet initialized and
  // the time-out has been logged.
  EXPECT_FALSE(CTRContextIsInitialized());
  EXPECT_NE(sdkLog().find("Error: Delayed initialization\n"), std::string::npos);

  // The caller's strings are gone once the call has returned.
  std::fill(directory.begin(), directory.end(), 'x');
  std::fill(apiKey.begin(), apiKey.end(), 'y');
  gate.count_down();
  // Waits up to ten seconds for the delayed start-up to finish once the gate is released.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!CTRContextIsInitialized() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(CTRContextIsInitialized());
  // The hook and the metadata saw the original values, so start-up copied the caller's strings
  // before returning.
  EXPECT_EQ(calls_.userLoggingDirectory, directory_);
  EXPECT_EQ(calls_.userLoggingAPIKey, "key-that-the-caller-reuses");
  const platform::Value sections = CTRFileReadSections(path("metadata.clsrecord").c_str(), false);
  ASSERT_GE(sections.count(), 1u);
  EXPECT_EQ(sections[0]["identity"]["api_key"].asString(), "key-that-the-caller-reuses");
}

TEST_F(ContextInitTest, CopyPathJoinsWithOneSlash) {
  // Without an allocator the copies come from the heap.
  for (const char* directory : {"/a/b", "/a/b/"}) {
    const char* copy = CTRContextCopyPath(directory, "c.clsrecord");
    EXPECT_STREQ(copy, "/a/b/c.clsrecord");
    // Heap copies belong to the caller and are released with free.
    std::free(const_cast<char*>(copy));
  }
  // A null directory yields a null path.
  EXPECT_EQ(CTRContextCopyPath(nullptr, "c"), nullptr);
}

// --- a throw under memory pressure after start-up -------------------------
#if !defined(__SANITIZE_ADDRESS__)
// (The address sanitizer's allocator does not run out the way the C
// library's does under an address-space limit; the case is left out there.)

constexpr const char* kThrowChildVariable = "VARNEL_THROW_UNDER_PRESSURE_CHILD";

// Kept out of line so the throw happens in its own frame, giving the unwinder more than one frame
// to record.
__attribute__((noinline)) void throwForTheRecordUnderPressure() { throw 42; }

// Run as a fresh program (nothing in it has thrown before): starts crash
// capture, uses up the heap, then throws. Exit 0 when the throw kept its
// frames, 10 when it kept none, 11 when memory did not run out.
TEST_F(ContextInitTest, DISABLED_ThrowUnderMemoryPressureChild) {
  // Skipped unless the parent test launched this process with the marker variable set; exit codes
  // 12 and 13 mean start-up or the limit could not be set up.
  if (std::getenv(kThrowChildVariable) == nullptr) GTEST_SKIP() << "runs only as the test's child";
  if (!CTRContextInitialize(&record_)) ::_exit(12);
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  // The limit is the process's current size from statm, its first field in pages, times the page
  // size, plus 64 MiB of headroom.
  const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (64u << 20);
  const struct rlimit bound { limit, limit };
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(13);
  // The block table is static so holding it takes no heap; the blocks are never freed, keeping
  // memory used up until the throw.
  static void* blocks[1 << 20];
  std::size_t size = 1 << 20, count = 0;
  bool ranOut = false;
  // Allocates 1 MiB blocks until one fails, then halves the size on each failure, 512 KiB, 256 KiB
  // and so on, and stops once a 16-byte request has failed and the size drops to 8.
  while (size >= 16 && count < std::size(blocks)) {
    void* block = std::malloc(size);
    if (block != nullptr) {
      blocks[count++] = block;
    } else {
      ranOut = true;
      size /= 2;
    }
  }
  if (!ranOut) ::_exit(11);
  std::uintptr_t frames[kCTRThrowSiteMaxFrames];
  std::size_t kept = 0;
  try {
    throwForTheRecordUnderPressure();
  } catch (const int&) {
    // The thrown object's address is the first pointer-sized word of the exception_ptr, copied out
    // with memcpy and handed to the throw-site lookup.
    const std::exception_ptr active = std::current_exception();
    void* object = nullptr;
    std::memcpy(&object, static_cast<const void*>(&active), sizeof(object));
    kept = CTRThrowSiteReturnAddresses(object, frames, kCTRThrowSiteMaxFrames);
  }
  ::_exit(kept >= 2 ? 0 : 10);
}

// The first use of the frame capture (the unwinder that backtrace() loads)
// happens at start-up: a first throw with no memory left keeps its frames.
TEST_F(ContextInitTest, AFirstThrowWithNoMemoryLeftStillKeepsItsFrames) {
  std::vector<std::string> env;
  // The child inherits the whole environment plus the marker variable that lets its test run.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kThrowChildVariable) + "=1");
  // Re-runs the same test binary with only the disabled child test selected, so the throw is the
  // first one in a fresh process.
  std::vector<std::string> args = {
      "/proc/self/exe", "--gtest_filter=ContextInitTest.DISABLED_ThrowUnderMemoryPressureChild",
      "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  // waitpid is retried when a signal interrupts it, so status always comes from the child's exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal fails here; otherwise its exit code tells which case occurred.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no frames kept; 11: memory did not run out";
}
#endif

}  // namespace
}  // namespace sdk
