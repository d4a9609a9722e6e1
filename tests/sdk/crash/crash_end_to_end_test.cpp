// The crash road end to end, in two launches of a host program (this test
// binary, started again as a child process): the first starts the kit and
// dies of a segmentation fault; the second finds the report, symbolicates,
// packages and uploads it to the (loopback) crash-report service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/process/bundle.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/file_util.h"
#include "sdk/analytics/tally.h"
#include "sdk/analytics/tly_tally_controller.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/crashtrail.h"
#include "sdk/crash/ctr_file_manager.h"
#include "sdk/platform/beacon.h"
#include "sdk/platform/ctr_user_defaults.h"
#include "support/http_test_server.h"
#include "support/multipart_form.h"
#include "support/temp_root.h"

extern char** environ;

namespace sdk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoleVariable = "VARNEL_CRASH_E2E_ROLE";
constexpr const char* kServerVariable = "VARNEL_CRASH_E2E_SERVER";
constexpr const char* kBundleIdentifier = "com.varnel.crash-e2e";
constexpr const char* kAPIKey = "00112233445566778899aabbccddeeff00112233";
// "A few tens of KB": the most the report's SDK log may hold after a crash.
constexpr std::size_t kSDKLogBound = std::size_t{64} << 10;
// A generous net for a stack overflow's handler and exit (about 0.1 s here,
// measured without load; the goal is under 0.5 s).
constexpr double kOverflowNet = 2.0;
const std::string kReportsPath =
    std::string("/sdk-api/v1/platforms/mac/apps/") + kBundleIdentifier + "/reports";

// The host program's bundle: its API key and the loopback services.
platform::BundlePtr hostBundle(const std::string& server) {
  auto info = platform::Value::mutableDictionary();
  info.set("CFBundleIdentifier", platform::Value(kBundleIdentifier));
  info.set("CFBundleName", platform::Value("Crash E2E"));
  info.set("CFBundleVersion", platform::Value("12"));
  info.set("CFBundleShortVersionString", platform::Value("1.2"));
  info.set("Beacon", platform::Value::dictionary({{"APIKey", kAPIKey}}));
  info.set("Crashtrail",
           platform::Value::dictionary({{"ReportsEndpoint", server}, {"BetaEndpoint", server}}));
  return std::make_shared<platform::Bundle>("/proc/self/exe", "", std::move(info));
}

// A real fault (not a raised signal), out of reach of the sanitizers.
__attribute__((noinline, no_sanitize("address", "undefined"))) void faultNow() {
  static volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Unbounded recursion (the volatile limit hides that from the compiler).
volatile int gRecursionLimit = 1 << 30;
__attribute__((noinline, no_sanitize("address", "undefined"))) int overflowNow(int depth) {
  volatile char pad[256];
  pad[depth % sizeof(pad)] = static_cast<char>(depth);
  if (depth >= gRecursionLimit) return pad[0];
  return overflowNow(depth + 1) + pad[0];
}

// The monotonic clock, in nanoseconds (the same in every process).
std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Where a host program notes when its stack overflow began.
std::string overflowStartPath() { return std::string(std::getenv("HOME")) + "/overflow-started"; }

void noteOverflowStart() {
  const std::string text = std::to_string(monotonicNanoseconds());
  const int fd =
      ::open(overflowStartPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, text.data(), text.size()) < 0) {
  }
  ::close(fd);
}

#if defined(__x86_64__)
// Its very first instruction is invalid.
extern "C" __attribute__((naked, noinline)) void crashE2EInvalidInstruction() {
  __asm__ volatile("ud2");
}
#else
extern "C" __attribute__((noinline)) void crashE2EInvalidInstruction() { __builtin_trap(); }
#endif

__attribute__((noinline)) void throwUncaught() { throw std::runtime_error("uncaught on a worker"); }

// The crash kinds run on a dispatch worker, with the signal each ends by.
struct WorkerCrash {
  const char* kind;
  int signal;
  void (*fire)();
};
const WorkerCrash kWorkerCrashes[] = {
    {"segv", SIGSEGV, &faultNow},
    {"abort", SIGABRT, [] { std::abort(); }},
    {"invalid-instruction", SIGILL, &crashE2EInvalidInstruction},
    {"exception", SIGABRT, &throwUncaught},
};

// Fills the file system of `path` with that file but for `spareKiB`.
bool fillDisk(const std::string& path, off_t spareKiB) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> chunk(std::size_t{64} << 10, 'f');
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  const off_t spare = spareKiB << 10;
  const bool ok = spare == 0 || ::ftruncate(fd, end > spare ? end - spare : 0) == 0;
  return ::close(fd) == 0 && ok;
}

// Whether a host program ended by its fault: by the signal, or, under the
// address sanitizer (whose handler is put back after ours and reports the
// fault again), by its exit status 1; not by one of the host's own codes.
bool diedOfItsFault(int status) {
#if defined(__SANITIZE_ADDRESS__)
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return true;
#endif
  return WIFSIGNALED(status);
}

bool runMainUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return platform::runloop::RunLoop::main().runUntil(done, timeout);
}

// Turns the main queue until the analytics kit has done what the launch gave
// it (the crash event of the launch before reaches it through that queue).
void settleAnalytics() {
  auto tally = Tally::sharedInstance()->tallyController();
  if (!tally) return;
  runMainUntil([&] { return tally->eventQueue()->operationCount() == 0; }, 20s);
}

// The "app_crashed" lines in `text`, and in the compressed logs of the
// multipart body `text` when `boundary` is given.
std::size_t crashEventLines(const std::string& text, const std::string& boundary = "") {
  std::size_t count = 0;
  if (!boundary.empty()) {
    for (const auto& part : varnel::testing::multipartParts(text, boundary)
                                .value_or(std::vector<varnel::testing::FormPart>{})) {
      if (auto log = varnel::testing::gunzip(part.body)) count += crashEventLines(*log);
    }
    return count;
  }
  for (std::size_t at = text.find("\tapp_crashed\t"); at != std::string::npos;
       at = text.find("\tapp_crashed\t", at + 1)) {
    ++count;
  }
  return count;
}

// The "app_crashed" events the analytics folder holds, in logs, compressed
// logs and packages.
std::size_t crashEventsOnDisk(const platform::BundlePtr& bundle) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           TLYTallyController::rootDirectory(bundle) + "/events", error)) {
    const auto bytes = platform::files::readFile(entry.path().string());
    if (!bytes) continue;
    const std::string extension = entry.path().extension().string();
    if (extension == ".log") count += crashEventLines(*bytes);
    if (extension == ".gz") count += crashEventLines(varnel::testing::gunzip(*bytes).value_or(""));
    if (extension == ".multipartmime") {
      count += crashEventLines(*bytes, entry.path().stem().string());
    }
  }
  return count;
}

// --- the host program (child process) ------------------------------------------------

// Role "crash": start the kit, record a key, fault. Role "report": start the
// kit and wait until the earlier report has left every directory (its
// package is deleted only after an accepted upload). Exit codes: 0 done,
// 2 the kit did not start, 3 no fault, 4 the report was not sent in time.
TEST(CrashEndToEndChild, DISABLED_HostProgram) {
  const char* role = std::getenv(kRoleVariable);
  const char* server = std::getenv(kServerVariable);
  if (role == nullptr || server == nullptr) GTEST_SKIP() << "runs only as the test's child";
  // The SDK describes the host program, as the one it is built into.
  const platform::BundlePtr bundle = hostBundle(server);
  Beacon::resetSharedSDKForTesting({bundle});
  CTRUserDefaults::resetStandardUserDefaultsForTesting(bundle);
  platform::UserDefaults::resetStandardUserDefaults(bundle);
  Beacon::with({kCrashtrailKitClassName});
  auto kit = Crashtrail::sharedInstance();
  auto controller = kit->crashReportingController();
  if (!kit->isCrashtrailStarted() || !controller || !controller->currentReport()) ::_exit(2);

  for (const WorkerCrash& crash : kWorkerCrashes) {
    if (std::string(role) != std::string(crash.kind) + "-on-worker") continue;
    // The main thread would end the program normally (status 4) as soon as
    // it runs again after the process was recorded: it must not run again.
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    const std::string record = controller->currentReport()->path() + "/signal.clsrecord";
    platform::dispatch::Queue::global()->async(crash.fire);
    for (int i = 0; i < 30000; ++i) {
      auto text = platform::files::readFile(record);
      if (text && text->find("\"crashed\":true") != std::string::npos) ::_exit(4);
      ::usleep(1000);
    }
    ::_exit(3);
  }
  if (std::string(role) == "crash-at-start") {
    // Dies before its main queue ever turns, as a program that crashes at
    // every start does.
    faultNow();
    ::_exit(3);
  }
  if (std::string(role) == "crash-among-300-threads") {
    // 300 more threads, each blocked in the kernel, when the main thread faults.
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    int gate[2];
    if (::pipe(gate) != 0) ::_exit(5);
    for (int i = 0; i < 300; ++i) {
      std::thread([fd = gate[0]] {
        char byte;
        while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
      }).detach();
    }
    faultNow();
    ::_exit(3);
  }
  if (std::string(role) == "overflow-on-worker") {
    // A stack overflow on a thread of the platform's pool: its own
    // alternate signal stack lets the handler run and record it.
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    platform::dispatch::Queue::global()->async([] {
      noteOverflowStart();
      overflowNow(0);
    });
    runMainUntil([] { return false; }, 30s);
    ::_exit(3);
  }
  if (std::string(role) == "overflow-on-std-thread") {
    // A thread neither the SDK nor the platform started: the thread-start
    // wrapper gave it its stack.
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    std::thread([] {
      noteOverflowStart();
      overflowNow(0);
    }).detach();
    runMainUntil([] { return false; }, 30s);
    ::_exit(3);
  }
  if (std::string(role) == "overflow-on-main") {
    // The main thread of a program that never set up an alternate signal
    // stack itself: starting the SDK on it gave it one.
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    noteOverflowStart();
    overflowNow(0);
    ::_exit(3);
  }
  if (std::string(role).rfind("crash-on-full-disk-", 0) == 0) {
    // A disk that takes no more than N bytes of any file from now on (the
    // file size limit; writes past it fail with EFBIG).
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    const rlim_t bytes = std::strtoull(role + std::strlen("crash-on-full-disk-"), nullptr, 10);
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit { bytes, bytes };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    faultNow();
    ::_exit(3);
  }
  if (std::string(role).rfind("crash-filling-disk-", 0) == 0) {
    // A real full disk (the test's small file system on HOME): filled but
    // for the KiB the role names, after start-up made its reserve.
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    settleAnalytics();
    const off_t spare =
        static_cast<off_t>(std::strtoull(role + std::strlen("crash-filling-disk-"), nullptr, 10));
    if (!fillDisk(std::string(std::getenv("HOME")) + "/filler", spare)) ::_exit(5);
    faultNow();
    ::_exit(3);
  }
  if (std::string(role) == "crash-when-room-returns") {
    // The disk was full when the kit started; room returns, then the fault.
    ::unlink((std::string(std::getenv("HOME")) + "/filler").c_str());
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    faultNow();
    ::_exit(3);
  }
  if (std::string(role) == "fault") {
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    faultNow();
    ::_exit(3);
  }
  if (std::string(role) == "report-on-full-disk") {
    // The disk is still full: whatever the launch tries with the earlier
    // report, it waits until the work queue has nothing left to do with it.
    CTRFileManager files(bundle);
    const std::string own = controller->currentReport()->directoryName();
    // Settled: the report has left the active folder and no package waits
    // (none was made, or its upload was answered).
    const auto settled = [&] {
      for (const auto& path : files.activePathContents()) {
        if (path.find(own) == std::string::npos) return false;
      }
      return files.preparedPathContents().empty() &&
             controller->operationQueue()->operationCount() == 0;
    };
    const bool done = runMainUntil(settled, 30s);
    controller->operationQueue()->waitUntilAllOperationsAreFinished(30s);
    settleAnalytics();
    ::_exit(done ? 0 : 4);
  }
  if (std::string(role) == "crash") {
    kit->setObjectValue(platform::Value("connected"), "vpn_state");
    kit->setUserIdentifier(std::string("user-7"));
    kit->recordError(platform::Error("com.varnel.tunnel", 7),
                     platform::Value::dictionary({{"server", "de-1"}}));
    kit->recordCustomExceptionName("TunnelGaveUp", "no route", {});
    // Let the launch finish its set-up (the launch marker goes at the first
    // main-queue turn).
    const std::string marker = controller->launchMarkerPath();
    runMainUntil([&] { return ::access(marker.c_str(), F_OK) != 0; }, 5s);
    faultNow();
    ::_exit(3);
  }

  CTRFileManager files(bundle);
  const std::string own = controller->currentReport()->directoryName();
  const bool sent = runMainUntil(
      [&] {
        auto active = files.activePathContents();
        return active.size() == 1 && active[0].find(own) != std::string::npos &&
               files.processingPathContents().empty() && files.preparedPathContents().empty();
      },
      60s);
  settleAnalytics();
  ::_exit(sent ? 0 : 4);
}

// --- the test ---------------------------------------------------------------------------

class CrashEndToEndTest : public varnel::testing::TempRootTest {
 protected:
  void SetUp() override {
    server_ = test_support::HTTPTestServer::start();
    // The kit registry's settings and onboarding go to the same loopback server.
    ::setenv("SettingsEndpoint", server_->baseURL().c_str(), 1);
    ::setenv("ConfigureEndpoint", server_->baseURL().c_str(), 1);
    server_->setReply(kReportsPath,
                      test_support::HTTPReply::text(202, "{}", "application/json; charset=utf-8"));
    bundle_ = hostBundle(server_->baseURL());
  }
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    ::unsetenv("SettingsEndpoint");
    ::unsetenv("ConfigureEndpoint");
    server_.reset();
  }

  // Runs this binary as the host program; answers its wait status.
  int runHost(const std::string& role) { return runHost(role, server_->baseURL()); }
  // The same with the services at `server`, the host's standard error going
  // to the file `errors` when one is named.
  int runHost(const std::string& role, const std::string& server, const std::string& errors = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kRoleVariable) + "=" + role);
    env.push_back(std::string(kServerVariable) + "=" + server);
    std::vector<std::string> args = {"/proc/self/exe",
                                     "--gtest_filter=CrashEndToEndChild.DISABLED_HostProgram",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!errors.empty()) {
      ::posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  std::vector<test_support::HTTPRecordedRequest> reportUploads() const {
    std::vector<test_support::HTTPRecordedRequest> uploads;
    for (auto& request : server_->requests()) {
      if (request.path == kReportsPath) uploads.push_back(request);
    }
    return uploads;
  }

  // The SDK log of the only report in the active folder ("" when there is
  // not exactly one).
  std::string onlyReportsSDKLog() const {
    CTRFileManager files(bundle_);
    const auto active = files.activePathContents();
    if (active.size() != 1) return "";
    return platform::files::readFile(active[0] + "/sdk.log").value_or("");
  }

  // A small file system of its own on HOME, in a mount namespace private
  // to this process (and the host programs it starts); false (the caller
  // skips) without one.
  bool mountSmallHome(std::string* why) {
    const std::string home = root().home();
    if (::geteuid() != 0) {
      *why = "needs root to mount a small file system on HOME";
      return false;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *why = std::string("no private mount namespace: ") + std::strerror(errno);
      return false;
    }
    if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      *why = std::string("no small file system: ") + std::strerror(errno);
      return false;
    }
    mounted_ = home;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(variable)) std::filesystem::create_directories(value);
    }
    return true;
  }

  // The one report upload's parts by name (empty without exactly one).
  std::map<std::string, varnel::testing::FormPart> onlyUploadsParts() const {
    std::map<std::string, varnel::testing::FormPart> byName;
    const auto uploads = reportUploads();
    if (uploads.size() != 1) return byName;
    const std::string contentType = uploads[0].header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    if (contentType.rfind(prefix, 0) != 0) return byName;
    for (auto& part :
         varnel::testing::multipartParts(uploads[0].body, contentType.substr(prefix.size()))
             .value_or(std::vector<varnel::testing::FormPart>{})) {
      byName[part.name] = part;
    }
    return byName;
  }

  std::unique_ptr<test_support::HTTPTestServer> server_;
  platform::BundlePtr bundle_;  // the host program's
  std::string mounted_;         // a file system the test mounted, unmounted at the end
};

TEST_F(CrashEndToEndTest, ACrashIsReportedAtTheNextLaunch) {
  // First launch: the fault ends the program, after its records are written.
  const int crashed = runHost("crash");
  ASSERT_FALSE(WIFEXITED(crashed) && (WEXITSTATUS(crashed) == 2 || WEXITSTATUS(crashed) == 3 ||
                                      WEXITSTATUS(crashed) == 0))
      << "exit status " << WEXITSTATUS(crashed);
  if (WIFSIGNALED(crashed)) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's handler, put back after ours, reports the
    // fault again and may end the program with an abort.
    EXPECT_TRUE(WTERMSIG(crashed) == SIGSEGV || WTERMSIG(crashed) == SIGABRT) << WTERMSIG(crashed);
#else
    EXPECT_EQ(WTERMSIG(crashed), SIGSEGV);
#endif
  }

  CTRFileManager files(bundle_);
  auto active = files.activePathContents();
  ASSERT_EQ(active.size(), 1u);
  const std::string reportID = platform::files::lastComponent(active[0]);
  EXPECT_TRUE(platform::files::readFile(active[0] + "/signal.clsrecord").has_value());
  EXPECT_TRUE(reportUploads().empty());

  // Second launch: the report is sent and leaves the disk.
  const int reported = runHost("report");
  ASSERT_TRUE(WIFEXITED(reported)) << "host ended by signal " << WTERMSIG(reported);
  ASSERT_EQ(WEXITSTATUS(reported), 0);

  auto uploads = reportUploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  EXPECT_EQ(upload.method, "POST");
  const std::string contentType = upload.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
  auto parts = varnel::testing::multipartParts(upload.body, contentType.substr(prefix.size()))
                   .value_or(std::vector<varnel::testing::FormPart>{});

  std::map<std::string, varnel::testing::FormPart> byName;
  for (auto& part : parts) byName[part.name] = part;
  ASSERT_TRUE(byName.count("api_key"));
  EXPECT_EQ(byName["api_key"].body, kAPIKey);
  ASSERT_TRUE(byName.count("report_id"));
  EXPECT_EQ(byName["report_id"].body, reportID);
  EXPECT_EQ(parts[0].name, "api_key");
  EXPECT_EQ(parts[1].name, "report_id");

  ASSERT_TRUE(byName.count("signal.clsrecord"));
  const varnel::testing::FormPart& signal = byName["signal.clsrecord"];
  EXPECT_EQ(signal.fileName, "signal.clsrecord.gz");
  EXPECT_EQ(signal.headers.at("content-type"), "application/x-gzip");
  auto record = varnel::testing::gunzip(signal.body);
  ASSERT_TRUE(record.has_value());
  EXPECT_NE(record->find("\"signal\""), std::string::npos) << *record;
  EXPECT_NE(record->find("\"number\":11"), std::string::npos) << *record;
  // The key the program recorded through the kit travels with the report.
  EXPECT_TRUE(byName.count("user_incremental_kv.clsrecord") ||
              byName.count("user_compacted_kv.clsrecord"));
  EXPECT_TRUE(byName.count("internal_incremental_kv.clsrecord") ||
              byName.count("internal_compacted_kv.clsrecord"));

  // So do the recorded error and the custom exception.
  ASSERT_TRUE(byName.count("errors_a.clsrecord"));
  auto errors = varnel::testing::gunzip(byName["errors_a.clsrecord"].body);
  ASSERT_TRUE(errors.has_value());
  EXPECT_NE(errors->find("\"code\":7"), std::string::npos) << *errors;
  ASSERT_TRUE(byName.count("custom_exception_a.clsrecord"));
  auto custom = varnel::testing::gunzip(byName["custom_exception_a.clsrecord"].body);
  ASSERT_TRUE(custom.has_value());
  EXPECT_NE(custom->find("\"type\":\"custom\""), std::string::npos) << *custom;

  // Only this launch's report directory (of the second launch) is left.
  EXPECT_EQ(files.processingPathContents().size(), 0u);
  EXPECT_EQ(files.preparedPathContents().size(), 0u);
}

TEST_F(CrashEndToEndTest, ACrashOnAWorkerEndsTheProgramByItsSignalWithTheOthersHeld) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's handler, put back after ours, decides the end";
#endif
  for (const WorkerCrash& crash : kWorkerCrashes) {
    SCOPED_TRACE(crash.kind);
    const int status = runHost(std::string(crash.kind) + "-on-worker");
    EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), crash.signal);
    }

    CTRFileManager files(bundle_);
    auto active = files.activePathContents();
    ASSERT_EQ(active.size(), 1u);
    auto record = platform::files::readFile(active[0] + "/signal.clsrecord");
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->find("\"number\":" + std::to_string(crash.signal)), std::string::npos)
        << *record;
    // The record is whole: its last section was written.
    EXPECT_NE(record->find("\"crashed\":true"), std::string::npos);
    EXPECT_NE(record->find("{\"storage\":"), std::string::npos);
    if (std::string(crash.kind) == "exception") {
      EXPECT_TRUE(platform::files::readFile(active[0] + "/exception.clsrecord").has_value());
    }
    std::filesystem::remove_all(active[0]);
  }
}

TEST_F(CrashEndToEndTest, ACrashOnAFullDiskSendsNoReportWithoutItsRecord) {
  // 0: the record file is made but stays empty; 40: its first line is cut.
  for (const char* limit : {"0", "40"}) {
    SCOPED_TRACE(limit);
    const int crashed = runHost(std::string("crash-on-full-disk-") + limit);
    ASSERT_FALSE(WIFEXITED(crashed) && WEXITSTATUS(crashed) != 1)
        << "exit status " << WEXITSTATUS(crashed);
    CTRFileManager files(bundle_);
    ASSERT_EQ(files.activePathContents().size(), 1u);

    // The next launch (with room again) sends nothing that says nothing of
    // the crash, and leaves only its own report.
    const int reported = runHost("report");
    ASSERT_TRUE(WIFEXITED(reported)) << "host ended by signal " << WTERMSIG(reported);
    EXPECT_EQ(WEXITSTATUS(reported), 0);
    EXPECT_TRUE(reportUploads().empty());
    for (const auto& path : files.activePathContents()) std::filesystem::remove_all(path);
  }
}

// What the crash handler writes into the report's own log stays small: its
// unwinder traces nothing per instruction, and the log has a limit.
TEST_F(CrashEndToEndTest, TheHandlersLogStaysSmallWhateverTheCrash) {
  for (const char* role : {"crash", "crash-among-300-threads"}) {
    SCOPED_TRACE(role);
    const int crashed = runHost(role);
    ASSERT_TRUE(diedOfItsFault(crashed)) << "exit status " << WEXITSTATUS(crashed);
    const std::string log = onlyReportsSDKLog();
    std::cout << role << ": SDK log of " << log.size() << " bytes\n";
    EXPECT_NE(log.find("Signal: 11"), std::string::npos) << log.substr(0, 4096);
    EXPECT_LE(log.size(), kSDKLogBound);
    EXPECT_EQ(log.find("DW_CFA_"), std::string::npos);
    CTRFileManager files(bundle_);
    for (const auto& path : files.activePathContents()) std::filesystem::remove_all(path);
  }
}

TEST_F(CrashEndToEndTest, AStackOverflowIsRecordedQuicklyWithASmallLog) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports a stack overflow itself and exits";
#endif
  for (const char* role : {"overflow-on-main", "overflow-on-worker"}) {
    SCOPED_TRACE(role);
    const int crashed = runHost(role);
    const std::int64_t ended = monotonicNanoseconds();
    ASSERT_TRUE(WIFSIGNALED(crashed)) << "exit status " << WEXITSTATUS(crashed);
    const auto started = platform::files::readFile(overflowStartPath());
    ASSERT_TRUE(started.has_value());
    // From the first frame of the recursion to the end of the process: the
    // overflow itself, the handler and the exit.
    const double seconds = static_cast<double>(ended - std::stoll(*started)) / 1e9;
    std::cout << role << ": overflow, handler and exit in " << seconds << " s\n";
    EXPECT_LT(seconds, kOverflowNet);
    const std::string log = onlyReportsSDKLog();
    std::cout << role << ": SDK log of " << log.size() << " bytes\n";
    EXPECT_LE(log.size(), kSDKLogBound);
    EXPECT_NE(log.find("Possible infinite recursion"), std::string::npos);
    CTRFileManager files(bundle_);
    for (const auto& path : files.activePathContents()) std::filesystem::remove_all(path);
  }
}

// A program that crashes at every start never reaches the end of an upload
// pass: the report budget holds all the same, from the first launch on.
TEST_F(CrashEndToEndTest, CrashingAtEveryStartWithTheServiceDownKeepsTheReportBudget) {
  // The service is down: its port refuses connections (bound, never listening).
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string down = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ::setenv("SettingsEndpoint", down.c_str(), 1);
  ::setenv("ConfigureEndpoint", down.c_str(), 1);

  CTRFileManager files(bundle_);
  const auto reportsOnDisk = [&] {
    std::size_t count = 0;
    std::uintmax_t bytes = 0;
    for (const std::string& folder :
         {files.activePath(), files.processingPath(), files.preparedPath()}) {
      count += files.contentsOfDirectory(folder).size();
      std::error_code error;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) bytes += entry.file_size(error);
      }
    }
    return std::make_pair(count, bytes);
  };
  std::size_t most = 0;
  for (int launch = 1; launch <= 100; ++launch) {
    const int status = runHost("crash-at-start", down);
    ASSERT_TRUE(diedOfItsFault(status))
        << "launch " << launch << ": exit status " << WEXITSTATUS(status);
    const auto [count, bytes] = reportsOnDisk();
    most = std::max(most, count);
    ASSERT_LE(count, 20u) << "after launch " << launch;
    ASSERT_LE(bytes, std::uintmax_t{4} << 20) << "after launch " << launch;
  }
  std::cout << "most reports on disk after a launch: " << most << "\n";
  ::close(closed);
}

TEST_F(CrashEndToEndTest, AStackOverflowOnAPlatformThreadIsRecorded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports a stack overflow itself and exits";
#endif
  const int crashed = runHost("overflow-on-worker");
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "exit status " << WEXITSTATUS(crashed);
  CTRFileManager files(bundle_);
  auto active = files.activePathContents();
  ASSERT_EQ(active.size(), 1u);
  auto record = platform::files::readFile(active[0] + "/signal.clsrecord");
  ASSERT_TRUE(record.has_value()) << "no signal record: the handler had no stack to run on";
  EXPECT_NE(record->find("\"number\":11"), std::string::npos) << *record;
  EXPECT_NE(record->find("\"crashed\":true"), std::string::npos);
}

TEST_F(CrashEndToEndTest, AStackOverflowOnTheMainThreadIsRecordedWithoutTheProgramsOwnSetUp) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports a stack overflow itself and exits";
#endif
  const int crashed = runHost("overflow-on-main");
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "exit status " << WEXITSTATUS(crashed);
  EXPECT_EQ(WTERMSIG(crashed), SIGSEGV);
  CTRFileManager files(bundle_);
  auto active = files.activePathContents();
  ASSERT_EQ(active.size(), 1u);
  auto record = platform::files::readFile(active[0] + "/signal.clsrecord");
  ASSERT_TRUE(record.has_value()) << "no signal record: the handler had no stack to run on";
  EXPECT_NE(record->find("\"number\":11"), std::string::npos) << *record;
  EXPECT_NE(record->find("\"crashed\":true"), std::string::npos);
}

TEST_F(CrashEndToEndTest, AStackOverflowOnAPlainStdThreadIsRecorded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports a stack overflow itself and exits";
#endif
  const int crashed = runHost("overflow-on-std-thread");
  ASSERT_TRUE(WIFSIGNALED(crashed)) << "exit status " << WEXITSTATUS(crashed);
  EXPECT_EQ(WTERMSIG(crashed), SIGSEGV);
  CTRFileManager files(bundle_);
  auto active = files.activePathContents();
  ASSERT_EQ(active.size(), 1u);
  auto record = platform::files::readFile(active[0] + "/signal.clsrecord");
  ASSERT_TRUE(record.has_value()) << "no signal record: the handler had no stack to run on";
  EXPECT_NE(record->find("\"number\":11"), std::string::npos) << *record;
  EXPECT_NE(record->find("\"crashed\":true"), std::string::npos);
}

TEST_F(CrashEndToEndTest, ACrashOnAFullDiskIsKeptUntilThereIsRoomAndThenSentWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system on HOME";
  const std::string home = root().home();
  // The mount is private to this thread's mount namespace (and the host
  // programs it starts), and goes with it.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  }
  for (const char* spare : {"0", "12"}) {
    SCOPED_TRACE(std::string(spare) + " KiB free");
    ASSERT_EQ(::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0)
        << std::strerror(errno);
    mounted_ = home;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      if (const char* value = std::getenv(variable)) std::filesystem::create_directories(value);
    }
    const std::size_t uploadsBefore = reportUploads().size();

    // Launch 1 fills the disk, then faults.
    const int crashed = runHost(std::string("crash-filling-disk-") + spare);
    ASSERT_TRUE(diedOfItsFault(crashed)) << "exit status " << WEXITSTATUS(crashed);
    CTRFileManager files(bundle_);
    ASSERT_EQ(files.activePathContents().size(), 1u);
    const std::string reportID = platform::files::lastComponent(files.activePathContents()[0]);

    // Launch 2 finds the disk as full again (the crash gave back what its
    // record left of the reserve). Without room to package it, the report
    // stays; with 12 KiB it may be packaged and sent.
    ASSERT_TRUE(fillDisk(home + "/filler-2", std::strtoll(spare, nullptr, 10)));
    const int kept = runHost("report-on-full-disk");
    ASSERT_TRUE(WIFEXITED(kept)) << "host ended by signal " << WTERMSIG(kept);
    EXPECT_EQ(WEXITSTATUS(kept), 0);
    const bool sent = reportUploads().size() > uploadsBefore;
    EXPECT_TRUE(std::string(spare) != "0" || !sent);
    EXPECT_TRUE(sent || std::filesystem::exists(files.processingPath() + "/" + reportID))
        << "the report is gone";

    // Launch 3 has room again: the report has arrived once, its record whole.
    ASSERT_EQ(::unlink((home + "/filler").c_str()), 0);
    ASSERT_EQ(::unlink((home + "/filler-2").c_str()), 0);
    const int reported = runHost("report");
    ASSERT_TRUE(WIFEXITED(reported)) << "host ended by signal " << WTERMSIG(reported);
    EXPECT_EQ(WEXITSTATUS(reported), 0);
    auto uploads = reportUploads();
    ASSERT_EQ(uploads.size(), uploadsBefore + 1);
    const auto& upload = uploads.back();
    const std::string contentType = upload.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
    std::map<std::string, varnel::testing::FormPart> byName;
    for (auto& part :
         varnel::testing::multipartParts(upload.body, contentType.substr(prefix.size()))
             .value_or(std::vector<varnel::testing::FormPart>{})) {
      byName[part.name] = part;
    }
    EXPECT_EQ(byName["report_id"].body, reportID);
    ASSERT_TRUE(byName.count("signal.clsrecord"));
    auto record = varnel::testing::gunzip(byName["signal.clsrecord"].body);
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->find("\"number\":11"), std::string::npos) << *record;
    EXPECT_NE(record->find("\"crashed\":true"), std::string::npos) << *record;
    EXPECT_NE(record->find("{\"storage\":"), std::string::npos) << *record;
    // Cut where the writing ended: no rest of the reserve travels with it.
    EXPECT_EQ(record->find('\0'), std::string::npos);
    EXPECT_TRUE(byName.count("signal.clsrecord.symbolicated"));

    // The analytics crash event of launch 1, logged by launch 2 on the full
    // disk, went into the room set aside for it: it is there once, sent or
    // waiting to be.
    std::size_t crashEvents = crashEventsOnDisk(bundle_);
    for (const auto& request : server_->requests()) {
      if (request.path == kReportsPath) continue;
      const std::string type = request.header("Content-Type").value_or("");
      if (type.rfind(prefix, 0) == 0) {
        crashEvents += crashEventLines(request.body, type.substr(prefix.size()));
      }
    }
    EXPECT_EQ(crashEvents, 1u);

    ASSERT_EQ(::umount2(home.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    mounted_.clear();
  }
}

// The disk is full when the program starts: nothing of its report can be
// written then. Room returns before it crashes: the report is made whole at
// crash time and sent once by the next launch.
TEST_F(CrashEndToEndTest, ACrashAfterStartingOnAFullDiskIsSentOnceThereIsRoom) {
  std::string why;
  if (!mountSmallHome(&why)) GTEST_SKIP() << why;
  const std::string home = root().home();
  ASSERT_TRUE(fillDisk(home + "/filler", 0));
  const int crashed = runHost("crash-when-room-returns");
  ASSERT_TRUE(diedOfItsFault(crashed)) << "exit status " << WEXITSTATUS(crashed);
  CTRFileManager files(bundle_);
  ASSERT_EQ(files.activePathContents().size(), 1u);
  const std::string reportID = platform::files::lastComponent(files.activePathContents()[0]);

  const int reported = runHost("report");
  ASSERT_TRUE(WIFEXITED(reported)) << "host ended by signal " << WTERMSIG(reported);
  EXPECT_EQ(WEXITSTATUS(reported), 0);
  ASSERT_EQ(reportUploads().size(), 1u);
  auto parts = onlyUploadsParts();
  EXPECT_EQ(parts["report_id"].body, reportID);
  ASSERT_TRUE(parts.count("metadata.clsrecord"));
  const auto metadata = varnel::testing::gunzip(parts["metadata.clsrecord"].body);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_NE(metadata->find("\"session_id\":\"" + reportID + "\""), std::string::npos) << *metadata;
  ASSERT_TRUE(parts.count("signal.clsrecord"));
  const auto record = varnel::testing::gunzip(parts["signal.clsrecord"].body);
  ASSERT_TRUE(record.has_value());
  EXPECT_NE(record->find("\"number\":11"), std::string::npos) << *record;
  EXPECT_NE(record->find("{\"storage\":"), std::string::npos) << *record;
}

// Little room when the program starts (less than the record's reserve):
// the start says so, and what the crash leaves is either sent as whole
// lines or removed, and said so; never sent cut or with the rest of a
// reserve. (With 12 KiB the record gets no room here; with 16 KiB it gets
// room for its first lines.)
TEST_F(CrashEndToEndTest, ACrashOnADiskWithLittleRoomSinceStartIsSentWholeOrRemovedAndSaidSo) {
  std::string why;
  if (!mountSmallHome(&why)) GTEST_SKIP() << why;
  const std::string home = root().home();
  CTRFileManager files(bundle_);
  for (const off_t spare : {12, 16}) {
    SCOPED_TRACE(std::to_string(spare) + " KiB free");
    const std::size_t uploadsBefore = reportUploads().size();
    ASSERT_TRUE(fillDisk(home + "/filler", spare));
    const std::string errors = root().file("launch-1.stderr");
    const int crashed = runHost("fault", server_->baseURL(), errors);
    ASSERT_TRUE(diedOfItsFault(crashed)) << "exit status " << WEXITSTATUS(crashed);
    const std::string started = platform::files::readFile(errors).value_or("");
    EXPECT_NE(started.find("[Crashtrail:Crash] Unable to take the room for a crash record"),
              std::string::npos)
        << started;
    ASSERT_EQ(files.activePathContents().size(), 1u);
    const std::string reportID = platform::files::lastComponent(files.activePathContents()[0]);

    ASSERT_EQ(::unlink((home + "/filler").c_str()), 0);
    const std::string reportErrors = root().file("launch-2.stderr");
    const int reported = runHost("report", server_->baseURL(), reportErrors);
    ASSERT_TRUE(WIFEXITED(reported)) << "host ended by signal " << WTERMSIG(reported);
    EXPECT_EQ(WEXITSTATUS(reported), 0);
    const auto uploads = reportUploads();
    ASSERT_LE(uploads.size(), uploadsBefore + 1);
    if (uploads.size() == uploadsBefore) {
      // Removed, and the launch said why.
      const std::string said = platform::files::readFile(reportErrors).value_or("");
      EXPECT_NE(said.find(reportID), std::string::npos) << said;
      EXPECT_FALSE(std::filesystem::exists(files.activePath() + "/" + reportID));
    } else {
      std::map<std::string, varnel::testing::FormPart> parts;
      const std::string contentType = uploads.back().header("Content-Type").value_or("");
      const std::string prefix = "multipart/form-data; boundary=";
      ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
      for (auto& part :
           varnel::testing::multipartParts(uploads.back().body, contentType.substr(prefix.size()))
               .value_or(std::vector<varnel::testing::FormPart>{})) {
        parts[part.name] = part;
      }
      EXPECT_EQ(parts["report_id"].body, reportID);
      ASSERT_TRUE(parts.count("signal.clsrecord"));
      const auto record = varnel::testing::gunzip(parts["signal.clsrecord"].body);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->find('\0'), std::string::npos);
      ASSERT_FALSE(record->empty());
      EXPECT_EQ(record->back(), '\n');
      // Every line is whole: each one reads as a section.
      const std::string copy = root().file("sent.clsrecord");
      { std::ofstream(copy, std::ios::binary) << *record; }
      const std::size_t lines =
          static_cast<std::size_t>(std::count(record->begin(), record->end(), '\n'));
      EXPECT_EQ(CTRFileReadSections(copy.c_str(), false).count(), lines) << *record;
      EXPECT_NE(record->find("{\"signal\":"), std::string::npos) << *record;
    }
    for (const auto& path : files.activePathContents()) std::filesystem::remove_all(path);
  }
}

}  // namespace
}  // namespace sdk
