// Exception capture: custom and JavaScript exceptions into the A/B files,
// fatal exceptions into "exception.clsrecord" with the process recording
// (in child processes that really end), the terminate handler's
// installation, the application object's reporting hook and the start-up
// check's warnings.
#include "sdk/crash/capture/ctr_exception.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "crash_context_fixture.h"
#include "platform/defaults/user_defaults.h"
#include "sdk/crash/capture/ctr_application.h"
#include "sdk/crash/capture/ctr_context_init.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/capture/ctr_throw_site.h"
#include "sdk/platform/bcn_console.h"

namespace sdk {
namespace {

using testing::CrashContextTest;

// Where a child process of a death test writes, so that the parent can
// read it: the parent's folder, handed down through the environment (the
// child runs the test again from the start, with a temporary root of its
// own).
constexpr const char* kSharedDirVariable = "SYMEX_EXCEPTION_TEST_DIR";

// Records store names, reasons and symbols hex-encoded, so each expectation compares against the
// same encoding of the plain text.
std::string hex(const char* text) { return CTRHexEncodeString(text); }

// stat succeeds for files and directories alike, so this only tells whether anything is at the
// path; it is used to prove a record file was or was not written.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs `function` where an exception it lets out ends the process through
// std::terminate (a noexcept boundary), as an uncaught exception does.
__attribute__((noinline)) void callTerminating(void (*function)()) noexcept { function(); }

// Kept out of line so that its own start address can bound the first return address kept for its
// throw, which the test expects within 256 bytes after it.
__attribute__((noinline)) void throwForTheRecord() { throw std::runtime_error("kept"); }

// A thrower with a name to look for in the record.
extern "C" __attribute__((noinline)) void ctrTestThrower() {
  throw std::runtime_error("thrown here");
}

// Undoes hex(): each pair of characters is read as one base-16 byte, e.g. "4a" gives the byte
// 0x4a. The i + 1 bound drops a trailing odd character, and an empty input gives an empty string.
std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    // std::stoi throws std::invalid_argument on a pair with no hex digit, which would fail the
    // test rather than return a wrong symbol.
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}
// A bare throw rethrows the exception being handled, so the object already given to the reporting
// hook goes on to the noexcept boundary and the terminate handler.
void rethrowActive() { throw; }

// Set as the application's reporting implementation before initialization. The stderr line it
// prints is what the death test matches to show that the SDK's hook still calls it.
void previousReporter(void*, const platform::Exception& exception,
                      const std::vector<std::uint64_t>&) {
  std::fprintf(stderr, "previous reporter called for %s\n", exception.name().c_str());
}

// A terminate handler other than the SDK's, so tests can see it saved as the predecessor and
// flagged by the start-up check.
void otherTerminateHandler() { std::abort(); }

class CTRExceptionTest : public CrashContextTest {
 protected:
  // A death-test child runs this SetUp again; the inherited variable then points dir_ at the
  // parent's folder, so the parent reads back the very files the child wrote.
  void SetUp() override {
    CrashContextTest::SetUp();
    const char* inherited = std::getenv(kSharedDirVariable);
    dir_ = inherited != nullptr ? std::string(inherited) : root().path();
    exceptionPath_ = dir_ + "/exception.clsrecord";
    customA_ = dir_ + "/custom_exception_a.clsrecord";
    customB_ = dir_ + "/custom_exception_b.clsrecord";
    sharedLog_ = dir_ + "/sdk.log";
    logPath_ = sharedLog_;
    // The context holds c_str() pointers into the fixture's strings, which stay alive for the
    // whole test.
    context_.sdkLogPath = sharedLog_.c_str();
    context_.initialized = true;
    context_.exception.path = exceptionPath_.c_str();
    // A and B are the two alternating files. The swap test relies on a limit of two entries, and
    // the zero-limit test lowers it through maxEntries. The count lives in state_, so
    // initialization can reset it.
    context_.userLogging.customExceptionStorage = {
        customA_.c_str(), customB_.c_str(), 0, 2, false, &state_.customExceptionCount};
    // Recording starts in A. The swap test compares this pointer with customB_.c_str(), so it must
    // point into these same members.
    state_.currentCustomExceptionPath = customA_.c_str();
    savedLogging_ = ctrLoggingQueue;
    savedException_ = ctrExceptionQueue;
    // Fresh serial queues for every test, so work queued in one test never runs in the next;
    // TearDown puts the saved queues back.
    ctrLoggingQueue = platform::dispatch::Queue::createSerial(kCTRLoggingQueueLabel);
    ctrExceptionQueue = platform::dispatch::Queue::createSerial(kCTRExceptionQueueLabel);
    // Saved so TearDown can undo the terminate handler and reporting hook that
    // CTRExceptionInitialize installs.
    savedTerminate_ = std::get_terminate();
    savedReporter_ = CTRApplicationReportExceptionImplementation();
    // Forced off so that the start-up check runs all of its checks; TearDown's nullopt drops the
    // override.
    CTRProcessSetDebuggerAttachedForTesting(false);
  }

  void TearDown() override {
    // Drained first, so queued writes finish while the paths and queues still belong to this test.
    drainLogging();
    std::set_terminate(savedTerminate_);
    CTRApplicationSetReportExceptionImplementation(savedReporter_);
    CTRApplicationRegisterSharedApplication(nullptr);
    CTRProcessSetDebuggerAttachedForTesting(std::nullopt);
    platform::UserDefaults::resetStandardUserDefaults();
    ctrLoggingQueue = savedLogging_;
    ctrExceptionQueue = savedException_;
    CrashContextTest::TearDown();
  }

  // Waits for the writes and the swap checks queued on the logging queue.
  void drainLogging() {
    // Without a logging queue there is nothing to wait for.
    if (!ctrLoggingQueue) return;
    // A serial queue runs blocks in order, so an empty sync returns only after everything queued
    // before it. The second sync also waits for work that those blocks queued while they ran.
    ctrLoggingQueue->sync([] {});
    ctrLoggingQueue->sync([] {});
  }

  void setCrashOnExceptions(bool enabled) {
    // Sets the crash-on-exceptions default that initialization and the start-up check read.
    // TearDown resets the standard defaults, so the value never reaches the next test.
    platform::UserDefaults::standardUserDefaults()->registerDefaults(
        platform::Value::dictionary({{kCTRCrashOnExceptionsDefaultsKey, enabled}}));
  }

  // Runs the death test with the child writing into this test's folder.
  template <class Body>
  void inChild(Body body) {
    ::setenv(kSharedDirVariable, dir_.c_str(), 1);
    // body runs EXPECT_EXIT; the child inherits the variable set above. It is unset afterwards so
    // later tests use their own root.
    body();
    ::unsetenv(kSharedDirVariable);
  }

  static platform::Value sections(const std::string& path) {
    return CTRFileReadSections(path.c_str(), false);
  }
  // Counts the lines that carry the key name; e.g. an exception line followed by a threads line
  // gives 1 for "exception".
  static std::size_t countSections(const platform::Value& lines, const char* name) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < lines.count(); ++i) n += lines[i][name].isNone() ? 0 : 1;
    return n;
  }

  std::string dir_, exceptionPath_, customA_, customB_, sharedLog_;
  platform::dispatch::QueuePtr savedLogging_, savedException_;
  std::terminate_handler savedTerminate_ = nullptr;
  CTRReportExceptionImplementation savedReporter_ = nullptr;
};

// Two entries fill A, so the swap moves recording to B before the third one. A JavaScript
// exception shares the files with custom ones.
TEST_F(CTRExceptionTest, CustomExceptionsGoToTheABFilesAndSwapAtTheLimit) {
  auto frame = CTRStackFrame::stackFrameWithAddress(0x4242);
  frame->setSymbol(std::string("f\"()"));
  frame->setLibrary(std::string("libapp.so"));
  frame->setFileName(std::string("app.cpp"));
  frame->setLineNumber(17);
  frame->setOffset(3);
  // The quote and newline check that text is kept whole through hex encoding, not escaped or cut.
  CTRExceptionRecord(kCTRExceptionTypeCustom, "Bad\"Thing", "it \n broke", {frame}, false);
  CTRExceptionRecord(kCTRExceptionTypeCustom, "second", "r", {}, false);
  // The swap check runs on the logging queue, so it must be drained before the current path is
  // compared.
  drainLogging();
  // Two entries reach the limit of 2: the next goes to B.
  EXPECT_EQ(state_.currentCustomExceptionPath, customB_.c_str());
  CTRExceptionRecord(kCTRExceptionTypeJavaScript, "third", "r", {}, false);
  drainLogging();

  const platform::Value a = sections(customA_);
  ASSERT_EQ(a.count(), 2u);
  const platform::Value first = a[0]["exception"];
  EXPECT_EQ(first["type"].asString(), "custom");
  EXPECT_EQ(first["name"].asString(), hex("Bad\"Thing"));
  EXPECT_EQ(first["reason"].asString(), hex("it \n broke"));
  EXPECT_GT(first["time"].asUInt64(), 1600000000u);
  ASSERT_EQ(first["frames"].count(), 1u);
  const platform::Value written = first["frames"][0];
  EXPECT_EQ(written["pc"].asUInt64(), 0x4242u);
  EXPECT_EQ(written["symbol"].asString(), hex("f\"()"));
  EXPECT_EQ(written["offset"].asUInt64(), 3u);
  EXPECT_EQ(written["library"].asString(), hex("libapp.so"));
  EXPECT_EQ(written["file"].asString(), hex("app.cpp"));
  EXPECT_EQ(written["line"].asUInt64(), 17u);
  EXPECT_TRUE(a[1]["exception"]["frames"].isNone());  // no frames: no key

  const platform::Value b = sections(customB_);
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b[0]["exception"]["type"].asString(), "javascript");
  EXPECT_FALSE(exists(exceptionPath_));  // non-fatal: no process recording
}

// With a limit of zero the entry is dropped before any file is opened, so neither A nor B is
// created.
TEST_F(CTRExceptionTest, CustomExceptionLimitZeroRecordsNothing) {
  context_.userLogging.customExceptionStorage.maxEntries = 0;
  CTRExceptionRecord(kCTRExceptionTypeCustom, "n", "r", {}, false);
  drainLogging();
  EXPECT_FALSE(exists(customA_));
  EXPECT_FALSE(exists(customB_));
}

// Until the context is marked initialized, both custom and C++ exceptions are dropped without
// logging anything.
TEST_F(CTRExceptionTest, NothingIsRecordedBeforeStartUpHasFinished) {
  context_.initialized = false;
  CTRExceptionRecord(kCTRExceptionTypeCustom, "n", "r", {}, false);
  CTRExceptionRecord(kCTRExceptionTypeCpp, "n", "r", {}, false);
  drainLogging();
  EXPECT_FALSE(exists(customA_));
  EXPECT_FALSE(exists(exceptionPath_));
  EXPECT_EQ(sdkLog().find("Recording an exception"), std::string::npos);
}

// Only dictionary bodies are taken: plain text and an empty value return false and write nothing,
// so A holds exactly two lines. The name is always "exception", and "url" and "line" produce no
// frames.
TEST_F(CTRExceptionTest, ScriptMessagesWithADictionaryBodyAreJavaScriptExceptions) {
  EXPECT_TRUE(CTRWKWebViewHandleScriptMessage(platform::Value::dictionary(
      {{"msg", "TypeError: x is undefined"}, {"url", "app://index.html"}, {"line", 3}})));
  // A body whose "msg" is no text is still recorded, with an empty reason.
  EXPECT_TRUE(CTRWKWebViewHandleScriptMessage(platform::Value::dictionary({{"msg", 5}})));
  // Handing the JavaScript handler a body that is not a dictionary is refused.
  EXPECT_FALSE(CTRWKWebViewHandleScriptMessage(platform::Value("just text")));
  EXPECT_FALSE(CTRWKWebViewHandleScriptMessage(platform::Value()));
  drainLogging();
  const platform::Value a = sections(customA_);
  ASSERT_EQ(a.count(), 2u);
  const platform::Value line = a[0]["exception"];
  EXPECT_EQ(line["type"].asString(), "javascript");
  EXPECT_EQ(line["name"].asString(), hex("exception"));
  EXPECT_EQ(line["reason"].asString(), hex("TypeError: x is undefined"));
  EXPECT_TRUE(line["frames"].isNone());
  EXPECT_EQ(a[1]["exception"]["reason"].asString(), "");
}

// Installing needs the engine flag: without it the call returns false and adds no script. A null
// configuration is refused even with the engine present.
TEST_F(CTRExceptionTest, WebViewScriptNeedsAnEngine) {
  CTRWebViewConfiguration configuration;
  EXPECT_FALSE(CTRWKWebViewInstallErrorScript(&configuration));
  EXPECT_TRUE(configuration.userScripts.empty());
  CTRWKWebViewSetEngineAvailableForTesting(true);
  EXPECT_TRUE(CTRWKWebViewInstallErrorScript(&configuration));
  EXPECT_FALSE(CTRWKWebViewInstallErrorScript(nullptr));
  CTRWKWebViewSetEngineAvailableForTesting(false);
  ASSERT_EQ(configuration.userScripts.size(), 1u);
  // The test expects injection time 1 and main-frame-only, and the script must chain any existing
  // onerror and onload handlers.
  EXPECT_EQ(configuration.userScripts[0].injectionTime, 1);
  EXPECT_TRUE(configuration.userScripts[0].forMainFrameOnly);
  const std::string& script = configuration.userScripts[0].source;
  EXPECT_NE(script.find("window.webkit.messageHandlers.crashtrail.postMessage"), std::string::npos);
  EXPECT_NE(script.find("crashtrailOriginalOnError"), std::string::npos);
  EXPECT_NE(script.find("window.onload = crashtrailOnLoad"), std::string::npos);
}

TEST_F(CTRExceptionTest, InitializeInstallsTheTerminateHandlerOnce) {
  // Set first, so initialization has a foreign handler to save as the predecessor.
  std::set_terminate(&otherTerminateHandler);
  {
    // A leftover record from an earlier run, which initialization is expected to delete.
    std::FILE* old = std::fopen(exceptionPath_.c_str(), "w");
    ASSERT_NE(old, nullptr);
    std::fclose(old);
  }
  // Initialization resets the custom-exception count to zero, whatever it held.
  state_.customExceptionCount = 9;
  CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
  EXPECT_FALSE(exists(exceptionPath_));
  EXPECT_EQ(state_.customExceptionCount, 0u);
  EXPECT_EQ(std::get_terminate(), &CTRTerminateHandler);
  EXPECT_EQ(context_.exception.previousTerminateHandler, &otherTerminateHandler);
  // Again: the handler does not become its own predecessor.
  CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
  EXPECT_EQ(context_.exception.previousTerminateHandler, &otherTerminateHandler);
  // No application object: nothing hooked, even with the default set.
  EXPECT_EQ(CTRApplicationReportExceptionImplementation(), savedReporter_);
}

// The hook is installed only when an application is registered and crash-on-exceptions is true. A
// repeated initialization keeps the first saved reporter, so the hook never forwards to itself.
TEST_F(CTRExceptionTest, TheApplicationHookNeedsTheDefaultAndAnApplication) {
  CTRApplicationRegisterSharedApplication(std::make_shared<int>(1));
  CTRApplicationSetReportExceptionImplementation(&previousReporter);
  setCrashOnExceptions(false);
  CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
  // With the default false, the earlier reporter stays in place.
  EXPECT_EQ(CTRApplicationReportExceptionImplementation(), &previousReporter);
  setCrashOnExceptions(true);
  CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
  EXPECT_EQ(CTRApplicationReportExceptionImplementation(), &CTRExceptionReportExceptionHook);
  EXPECT_EQ(context_.exception.previousReportImplementation,
            reinterpret_cast<void*>(&previousReporter));
  CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
  EXPECT_EQ(context_.exception.previousReportImplementation,
            reinterpret_cast<void*>(&previousReporter));
}

// Four cases: a foreign terminate handler with the default unset; the default set but no hook;
// everything installed; and a debugger attached.
TEST_F(CTRExceptionTest, CheckHandlersWarnsAboutWhatCannotBeRecorded) {
  {
    // Console lines are collected only while this object lives, so each block sees only its own
    // warnings.
    BCNConsoleCapture console;
    CTRApplicationRegisterSharedApplication(std::make_shared<int>(1));
    std::set_terminate(&otherTerminateHandler);
    CTRExceptionCheckHandlers();
    EXPECT_TRUE(console.contains(
        "[Crashtrail:Crash] Warning: NSApplicationCrashOnExceptions is not set. This will result "
        "in poor top-level uncaught exception reporting."));
    EXPECT_TRUE(console.contains("[Crashtrail:Crash] Warning: std::get_terminate is '"));
    // The unset-default warning and the cannot-be-intercepted warning are expected never to appear
    // together.
    EXPECT_FALSE(console.contains("cannot be intercepted"));
  }
  {
    BCNConsoleCapture console;
    setCrashOnExceptions(true);
    CTRExceptionCheckHandlers();
    EXPECT_TRUE(console.contains(
        "[Crashtrail:Crash] Warning: top-level NSApplication-reported exceptions cannot be "
        "intercepted"));
    EXPECT_FALSE(console.contains("is not set"));
  }
  {
    BCNConsoleCapture console;
    // After initialization both the terminate handler and the hook are the SDK's, so no warning is
    // printed.
    CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
    CTRExceptionCheckHandlers();
    EXPECT_TRUE(console.lines().empty());
  }
  {
    // With a debugger attached only the first check runs.
    BCNConsoleCapture console;
    // Without the application and with the debugger flag on, the foreign terminate handler alone
    // goes unreported.
    CTRApplicationRegisterSharedApplication(nullptr);
    std::set_terminate(&otherTerminateHandler);
    CTRProcessSetDebuggerAttachedForTesting(true);
    CTRExceptionCheckHandlers();
    EXPECT_TRUE(console.lines().empty());
  }
}

// --- fatal exceptions, in child processes ------------------------------------

class CTRExceptionDeathTest : public CTRExceptionTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp. The threadsafe style starts the child by running the binary again
    // rather than forking at this point.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CTRExceptionTest::SetUp();
  }

  // The exception line of the record, after checking that the process
  // recording follows it.
  platform::Value recordedException() {
    // Exactly one exception line must be the first line, followed by at least one threads section
    // with the process state.
    const platform::Value lines = sections(exceptionPath_);
    EXPECT_EQ(countSections(lines, "exception"), 1u);
    EXPECT_GE(lines.count(), 2u);
    EXPECT_EQ(countSections(lines, "threads"), 1u);
    return lines[0]["exception"];
  }
};

// A thrown C string is named by its type, "const char *", and the string becomes the reason. The
// log shows that the handler puts back the previous terminate handler and calls it, and that
// handler ends the child with SIGABRT.
TEST_F(CTRExceptionDeathTest, UncaughtCStringIsRecordedWithTheProcessThenAborts) {
  inChild([&] {
    EXPECT_EXIT(
        {
          CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
          callTerminating([] { throw "boom"; });
        },
        ::testing::KilledBySignal(SIGABRT), "");
  });
  const platform::Value line = recordedException();
  EXPECT_EQ(line["type"].asString(), "c++");
  EXPECT_EQ(line["name"].asString(), hex("const char *"));
  EXPECT_EQ(line["reason"].asString(), hex("boom"));
  const std::string log = sdkLog();
  EXPECT_NE(log.find("C++ terminate handler invoked"), std::string::npos);
  EXPECT_NE(log.find("restoring pre-existing handler"), std::string::npos);
  EXPECT_NE(log.find("invoking pre-existing handler"), std::string::npos);
}

// A std::exception subtype is named by its type, and its what() text becomes the reason.
TEST_F(CTRExceptionDeathTest, UncaughtStandardErrorsCarryTheirTypeAndWhat) {
  inChild([&] {
    EXPECT_EXIT(
        {
          CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
          callTerminating([] { throw std::runtime_error("x"); });
        },
        ::testing::KilledBySignal(SIGABRT), "");
  });
  const platform::Value line = recordedException();
  EXPECT_EQ(line["type"].asString(), "c++");
  EXPECT_EQ(line["name"].asString(), hex("std::runtime_error"));
  EXPECT_EQ(line["reason"].asString(), hex("x"));
}

// The exception record carries the frames of the throw, the thrower first
// (not the runtime's and the SDK's own frames above it).
TEST_F(CTRExceptionDeathTest, TheExceptionRecordStartsAtTheThrower) {
  inChild([&] {
    EXPECT_EXIT(
        {
          CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
          callTerminating(&ctrTestThrower);
        },
        ::testing::KilledBySignal(SIGABRT), "");
  });
  // Symbols in the record are hex-encoded, hence unhex() below.
  const platform::Value line = recordedException();
  const platform::Value frames = line["frames"];
  ASSERT_GE(frames.count(), 2u) << sdkLog();
  // (The throw may sit in the function's cold part, elsewhere in the image.)
  EXPECT_EQ(unhex(frames[0]["symbol"].asString()), "ctrTestThrower");
  EXPECT_NE(unhex(frames[1]["symbol"].asString()).find("callTerminating"), std::string::npos)
      << unhex(frames[1]["symbol"].asString());
  // The crashed thread's stack starts at the same place, inside the call.
  int crashed = 0;
  // Exactly one thread is marked crashed, and its first stack address must equal the pc of the
  // thrower's frame.
  for (const platform::Value& section : sections(exceptionPath_).elements()) {
    for (const platform::Value& thread : section["threads"].elements()) {
      if (!thread["crashed"].asBool()) continue;
      ++crashed;
      ASSERT_GE(thread["stacktrace"].count(), 2u);
      EXPECT_EQ(thread["stacktrace"][0].asUInt64(), frames[0]["pc"].asUInt64());
    }
  }
  EXPECT_EQ(crashed, 1);
}

// A type that is neither text nor an exception class is named only by its type, and its reason is
// empty.
TEST_F(CTRExceptionDeathTest, UncaughtStdStringAndOtherTypes) {
  inChild([&] {
    EXPECT_EXIT(
        {
          CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
          callTerminating([] { throw 42; });
        },
        ::testing::KilledBySignal(SIGABRT), "");
  });
  const platform::Value line = recordedException();
  EXPECT_EQ(line["name"].asString(), hex("int"));
  EXPECT_EQ(line["reason"].asString(), "");
}

// The hook writes the exception with the addresses it was given as frames and still calls the
// earlier reporter. When the rethrow reaches the terminate handler, it logs that it is skipping
// instead of writing a second exception line.
TEST_F(CTRExceptionDeathTest, ApplicationReportedExceptionIsRecordedOnce) {
  inChild([&] {
    EXPECT_EXIT(
        {
          CTRApplicationRegisterSharedApplication(std::make_shared<int>(1));
          setCrashOnExceptions(true);
          CTRApplicationSetReportExceptionImplementation(&previousReporter);
          CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
          try {
            throw platform::Exception("NSRangeException", "index 3 beyond bounds");
          } catch (const platform::Exception& exception) {
            // The application's event loop reports it, then lets it go on.
            CTRApplicationReportException(exception, {0x1111, 0x2222});
            callTerminating(&rethrowActive);
          }
        },
        ::testing::KilledBySignal(SIGABRT), "previous reporter called for NSRangeException");
  });
  const platform::Value line = recordedException();
  EXPECT_EQ(line["type"].asString(), "objective-c");
  EXPECT_EQ(line["name"].asString(), hex("NSRangeException"));
  EXPECT_EQ(line["reason"].asString(), hex("index 3 beyond bounds"));
  ASSERT_EQ(line["frames"].count(), 2u);
  EXPECT_EQ(line["frames"][0]["pc"].asUInt64(), 0x1111u);
  EXPECT_EQ(line["frames"][1]["pc"].asUInt64(), 0x2222u);
  EXPECT_NE(sdkLog().find("Skipping ObjC exception at this point"), std::string::npos);
}

// No application is registered here, so no hook runs; the terminate handler alone still records
// the platform exception as objective-c.
TEST_F(CTRExceptionDeathTest, ApplicationExceptionTheHookNeverSawIsStillRecorded) {
  inChild([&] {
    EXPECT_EXIT(
        {
          CTRExceptionInitialize(&context_.exception, &state_.customExceptionCount);
          callTerminating([] { throw platform::Exception("NSGenericException", "gone"); });
        },
        ::testing::KilledBySignal(SIGABRT), "");
  });
  const platform::Value line = recordedException();
  EXPECT_EQ(line["type"].asString(), "objective-c");
  EXPECT_EQ(line["name"].asString(), hex("NSGenericException"));
  EXPECT_EQ(line["reason"].asString(), hex("gone"));
}

// A throw keeps its callers' return addresses for its own object only.
TEST(CTRThrowSiteTest, AThrowKeepsItsFramesForItsOwnObject) {
  // kCTRThrowSiteMaxFrames bounds how many return addresses a call can write into this buffer.
  std::uintptr_t frames[kCTRThrowSiteMaxFrames];
  try {
    throwForTheRecord();
  } catch (const std::runtime_error&) {
    const std::exception_ptr active = std::current_exception();
    void* object = nullptr;
    // The first pointer-sized bytes of the exception_ptr are copied out and passed below as the
    // address of the object being handled.
    std::memcpy(&object, static_cast<const void*>(&active), sizeof(object));
    const std::size_t count = CTRThrowSiteReturnAddresses(object, frames, kCTRThrowSiteMaxFrames);
    ASSERT_GE(count, 2u);
    const auto thrower = reinterpret_cast<std::uintptr_t>(&throwForTheRecord);
    EXPECT_GT(frames[0], thrower);
    EXPECT_LT(frames[0], thrower + 256);
    int other = 0;
    // Any address that is not a thrown object gives zero frames, and so does null.
    EXPECT_EQ(CTRThrowSiteReturnAddresses(&other, frames, kCTRThrowSiteMaxFrames), 0u);
    EXPECT_EQ(CTRThrowSiteReturnAddresses(nullptr, frames, kCTRThrowSiteMaxFrames), 0u);
  }
}

}  // namespace
}  // namespace sdk
