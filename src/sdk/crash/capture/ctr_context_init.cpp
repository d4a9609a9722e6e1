/*
 * Sets up crash capture's process-wide state and the metadata record that names the launch's
 * report. CTRContextInitialize creates the serial queues and an allocator with a read-only and a
 * writable region, zeroes the context and writable state, and publishes the three global pointers.
 * It then runs host, user-logging, binary-image and handler set-up as concurrent tasks in one
 * group; the group's completion sets `initialized` and write-protects the allocator, while the
 * caller waits for it up to a time-out. The crash guards pair a compare-and-swap on
 * `crashingThread` with the `crashed` flag, both through lock-free atomic_ref on the writable
 * state.
 */
#include "sdk/crash/capture/ctr_context_init.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/thread_crash_info.h"
#include "sdk/crash/capture/ctr_allocator.h"
#include "sdk/crash/capture/ctr_application.h"
#include "sdk/crash/capture/ctr_host.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/capture/ctr_throw_site.h"
#include "sdk/crash/ctr_internal_report.h"
#include "sdk/crash/ctr_utils.h"
#include "sdk/platform/bcn_atomic_file.h"
#include "sdk/platform/bcn_console.h"

namespace sdk {

namespace {

// Signal handlers touch these guards, and an atomic_ref that takes a lock is not
// async-signal-safe, so the build stops on a platform where it is not lock-free.
static_assert(std::atomic_ref<bool>::is_always_lock_free,
              "the crash guards must be lock-free to be async-signal-safe");

using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;

// One mutex guards the hooks and both test overrides; the function-local statics are built on
// first use, so they do not depend on the order in which globals are initialized.
std::mutex& settingsMutex() {
  static std::mutex mutex;
  return mutex;
}
CTRCaptureHooks& hooksStorage() {
  static CTRCaptureHooks hooks;
  return hooks;
}
// When set, CTRProcessDebuggerAttached returns this value without reading /proc.
std::optional<bool>& debuggerOverride() {
  static std::optional<bool> attached;
  return attached;
}
std::optional<std::chrono::nanoseconds>& timeoutOverride() {
  static std::optional<std::chrono::nanoseconds> timeout;
  return timeout;
}

// The start record with its strings copied, alive for as long as any set-up
// task that reads it (a task may outlive the call after a time-out).
struct KeptRecord {
  // Members are initialized in declaration order, so the strings are copied before `record`. The
  // body then repoints `record`'s string fields at those copies, so it no longer refers to the
  // caller's memory.
  explicit KeptRecord(const CTRCaptureStartRecord& from)
      : apiKey(keep(from.apiKey)),
        customBundleID(keep(from.customBundleID)),
        reportDirectoryPath(keep(from.reportDirectoryPath)),
        sessionID(keep(from.sessionID)),
        installID(keep(from.installID)),
        betaToken(keep(from.betaToken)),
        record(from) {
    record.apiKey = view(apiKey);
    record.customBundleID = view(customBundleID);
    record.reportDirectoryPath = view(reportDirectoryPath);
    record.sessionID = view(sessionID);
    record.installID = view(installID);
    record.betaToken = view(betaToken);
  }

  // Any pointer below kCTRMinimumValidPointer, nullptr included, gives nullopt without being read;
  // `view` later turns that into a nullptr field.
  static std::optional<std::string> keep(const char* text) {
    if (!CTRIsValidPointer(text)) return std::nullopt;
    return std::string(text);
  }
  // The pointer lives inside the optional's string, so it stays valid only while this KeptRecord
  // is neither destroyed nor moved. CTRContextInitialize keeps it behind a shared_ptr to const.
  static const char* view(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
  }

  std::optional<std::string> apiKey;
  std::optional<std::string> customBundleID;
  std::optional<std::string> reportDirectoryPath;
  std::optional<std::string> sessionID;
  std::optional<std::string> installID;
  std::optional<std::string> betaToken;
  CTRCaptureStartRecord record;
};

// Holds a target for the rest of the process and answers the raw pointer
// that crash-time code calls through.
// Never released: crash capture may call a target at any time.
template <class T>
T* holdForever(const std::shared_ptr<T>& target) {
  // The vector is created with new and never deleted, so the held targets survive even static
  // destruction at exit. The mutex orders concurrent calls.
  if (!target) return nullptr;
  static std::mutex mutex;
  static auto* held = new std::vector<std::shared_ptr<void>>();
  std::lock_guard lock(mutex);
  held->push_back(target);
  return target.get();
}

// Each path is set before its hook runs, so the hook finds it in the state it is given.
void installHandlers(CTRContext* context, CTRWritableState* state, const KeptRecord& kept,
                     const CTRCaptureHooks& hooks) {
  const char* directory = kept.record.reportDirectoryPath;
  context->signal.path = CTRContextCopyPath(directory, kCTRSignalFile);
  if (hooks.signalInitialize != nullptr) hooks.signalInitialize(&context->signal);

  // No Mach exceptions here: keep what the record asks for, install nothing.
  context->mach.path = CTRContextCopyPath(directory, kCTRMachExceptionFile);
  // The mask is kept for the metadata's sake; no port or handler is set.
  context->mach.mask = kept.record.machExceptionMask;

  context->exception.path = CTRContextCopyPath(directory, kCTRExceptionFile);
  // For example, enabled with a maximum of 8 gives 8, while disabled gives 0 whatever the maximum.
  context->exception.maxCustomExceptions =
      kept.record.customExceptionsEnabled ? kept.record.maxCustomExceptions : 0;
  if (hooks.exceptionInitialize != nullptr) {
    // The counter lives in the writable state because the context becomes read-only once start-up
    // has finished.
    hooks.exceptionInitialize(&context->exception, &state->customExceptionCount);
  }
}

// The launch's report takes its room, before anything else of the launch
// writes into the report directory: the metadata record that names it,
// then the crash record's reserve (all of it, or room for the crash's own
// line when the disk has no more).
void takeTheReportsRoom(CTRContext* context, CTRAllocator* allocator, const KeptRecord& kept) {
  // A copy is kept only when the disk write failed but rendering produced bytes. It goes in the
  // read-only region so it cannot change after protection; if that allocation fails, no copy is
  // kept and nothing is said.
  const char* directory = kept.record.reportDirectoryPath;
  std::string metadata;
  if (!CTRContextRecordMetadata(directory, &kept.record, &metadata) && !metadata.empty()) {
    auto* copy = static_cast<char*>(
        CTRAllocatorSafeAllocate(allocator, metadata.size(), kCTRAllocationRegionReadOnly));
    if (copy != nullptr) {
      std::memcpy(copy, metadata.data(), metadata.size());
      context->metadataCopy = copy;
      context->metadataCopyLength = metadata.size();
      context->metadataPath = CTRContextCopyPath(directory, kCTRMetadataFile);
      context->metadataTemporaryPath = CTRContextCopyPath(directory, kCTRMetadataTemporaryFile);
      BCNConsoleLog(
          "[Crashtrail:Crash] Unable to write the report's metadata record at start: it will be "
          "written at crash time");
    }
  }
  // With a debugger attached, recordReservePath stays nullptr.
  if (context->debuggerAttached) return;  // no handler will write a record
  const char* reserve = CTRContextCopyPath(directory, kCTRRecordReserveFile);
  if (CTRFileMakeReserve(reserve)) {
    context->recordReservePath = reserve;
    return;
  }
  // The little room there is goes to the record first, then to saying so.
  const std::string reason = CTRErrorText(errno);
  // The smaller reserve is taken before the warnings, so that logging cannot use up the last room.
  const bool some = CTRFileMakeReserve(reserve, kCTRFileMinimumReserveSize);
  if (some) context->recordReservePath = reserve;
  CTR_SDK_LOG_WARN("Unable to take the room for a crash record (%llu bytes): %s\n",
                   static_cast<unsigned long long>(kCTRFileReserveSize), reason.c_str());
  BCNConsoleLog("[Crashtrail:Crash] Unable to take the room for a crash record (%@ bytes): %@",
                kCTRFileReserveSize, reason);
  if (some) {
    CTR_SDK_LOG_WARN(
        "Took %llu bytes for the crash's own line: the rest of a crash record may "
        "be cut\n",
        static_cast<unsigned long long>(kCTRFileMinimumReserveSize));
    BCNConsoleLog(
        "[Crashtrail:Crash] Took %@ bytes for the crash's own line: the rest of a "
        "crash record may be cut",
        kCTRFileMinimumReserveSize);
  }
}

}  // namespace

// Tasks use a snapshot taken once in CTRContextInitialize, so a change made during start-up does
// not reach them.
void CTRContextSetCaptureHooks(const CTRCaptureHooks& hooks) {
  std::lock_guard lock(settingsMutex());
  hooksStorage() = hooks;
}

CTRCaptureHooks CTRContextCaptureHooks() {
  std::lock_guard lock(settingsMutex());
  return hooksStorage();
}

void CTRProcessSetDebuggerAttachedForTesting(std::optional<bool> attached) {
  std::lock_guard lock(settingsMutex());
  debuggerOverride() = attached;
}

void CTRContextSetInitializationTimeoutForTesting(std::optional<std::chrono::nanoseconds> timeout) {
  std::lock_guard lock(settingsMutex());
  timeoutOverride() = timeout;
}

// The override comes first. Otherwise the TracerPid line of /proc/self/status decides:
// "TracerPid:\t1234" gives 1234, which is true, and "TracerPid:\t0" gives false.
bool CTRProcessDebuggerAttached() {
  {
    std::lock_guard lock(settingsMutex());
    if (debuggerOverride()) return *debuggerOverride();
  }
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kTracer = "TracerPid:";
    if (line.compare(0, kTracer.size(), kTracer) != 0) continue;
    const std::size_t digit = line.find_first_of("0123456789", kTracer.size());
    // A TracerPid line without a digit ends the search and counts as no debugger.
    if (digit == std::string::npos) break;
    return std::stol(line.substr(digit)) != 0;
  }
  // Reached when the file cannot be read or has no usable line; this is logged and treated as no
  // debugger.
  CTR_SDK_LOG_WARN("sysctl failed while trying to get kinfo_proc\n");
  return false;
}

// The parts are joined with exactly one slash: "/r" and "a" give "/r/a", "/r/" and "a" give
// "/r/a", and "" and "a" give "/a". Invalid pointers give nullptr.
const char* CTRContextCopyPath(const char* directory, const char* name) {
  if (!CTRIsValidPointer(directory) || !CTRIsValidPointer(name)) return nullptr;
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return CTRCrashContextCopyString(path.c_str());
}

bool CTRContextInitialize(const CTRCaptureStartRecord* record) {
  if (record == nullptr) return false;
  // The thread that starts crash capture (often the program's main thread,
  // which no thread-start wrapper sees) gets its alternate stack here.
  ::platform::dispatch::ensureAlternateSignalStack();
  // A throw's capture of its frames does its first-use loading now, not in
  // a throw under memory pressure.
  CTRThrowSiteWarmUp();

  ctrLoggingQueue = Queue::createSerial(kCTRLoggingQueueLabel);
  ctrBinaryImagesQueue = Queue::createSerial(kCTRBinaryImagesQueueLabel);
  ctrExceptionQueue = Queue::createSerial(kCTRExceptionQueueLabel);

  // The writable region holds the two stacks and the writable state; the read-only region holds
  // the context, the copied paths and the metadata copy.
  CTRAllocator* allocator =
      CTRAllocatorCreate(2 * kCTRContextStackSize + sizeof(CTRWritableState),
                         sizeof(CTRContext) + kCTRContextPathSpace + kCTRContextMetadataSpace);
  ctrAllocator = allocator;
  auto* context = static_cast<CTRContext*>(
      CTRAllocatorSafeAllocate(allocator, sizeof(CTRContext), kCTRAllocationRegionReadOnly));
  // A zeroed context reads as not initialized.
  std::memset(static_cast<void*>(context), 0, sizeof(CTRContext));
  context->machStack =
      CTRAllocatorSafeAllocate(allocator, kCTRContextStackSize, kCTRAllocationRegionWritable);
  std::memset(context->machStack, 0, kCTRContextStackSize);
  context->signalStack =
      CTRAllocatorSafeAllocate(allocator, kCTRContextStackSize, kCTRAllocationRegionWritable);
  std::memset(context->signalStack, 0, kCTRContextStackSize);
  auto* state = static_cast<CTRWritableState*>(
      CTRAllocatorSafeAllocate(allocator, sizeof(CTRWritableState), kCTRAllocationRegionWritable));
  std::memset(static_cast<void*>(state), 0, sizeof(CTRWritableState));
  // Zeroing alone would leave descriptor 0, which is a real descriptor; -1 marks the SDK log as
  // not yet open.
  state->sdkLogDescriptor = -1;
  state->sdkLogMinimumLevel =
      record->debugLogging ? kCTRSDKLogLevelDebug : kCTRSDKLogDefaultMinimumLevel;
  state->sdkLogMaximumBytes = kCTRSDKLogMaximumBytes;
  context->unwindTrace = record->debugLogging;
  state->crashed = false;
  state->crashingThread = 0;
  // For the same reason, the binary-image log is marked closed with -1 rather than 0.
  state->binaryImageLogFile.descriptor = -1;
  context->initialized = false;
  ctrWritableState = state;
  ctrContext = context;
  // The fence comes after both pointers are stored, so tasks on other threads and signal handlers
  // see them.
  std::atomic_thread_fence(std::memory_order_seq_cst);

  Group group;
  const platform::dispatch::QueuePtr global = Queue::global(platform::dispatch::Priority::Default);

  // Returning here leaves the globals published but the context never marked initialized or
  // protected, so every crash guard answers "not initialized".
  if (!CTRIsValidPointer(record->reportDirectoryPath)) return false;
  // Each task captures this shared_ptr, so the copied strings outlive a caller that has already
  // timed out.
  const auto kept = std::make_shared<const KeptRecord>(*record);
  const char* directory = kept->record.reportDirectoryPath;

  context->sdkLogPath = CTRContextCopyPath(directory, kCTRSDKLogFileName);
  // Any SDK log left in the directory is removed. A failure goes to the console only, since the
  // SDK log path is what failed.
  if (!CTRUnlinkIfExists(context->sdkLogPath)) {
    BCNConsoleLog("[Crashtrail:Crash] Unable to write initialize SDK write paths %s",
                  std::string(CTRErrorText(errno)));
  }

  // This must run before takeTheReportsRoom, which skips the reserve when a debugger is attached,
  // and before deciding whether to install handlers.
  context->debuggerAttached = CTRProcessDebuggerAttached();
  context->urgentSubmissionTarget = holdForever(record->urgentSubmissionTarget);
  context->crashCallbackTarget = holdForever(record->crashCallbackTarget);
  context->firstInstall = record->firstInstall;

  const CTRCaptureHooks hooks = CTRContextCaptureHooks();
  // This runs synchronously, before any task, so the metadata and the reserve take their disk room
  // before anything else of the launch writes to the directory.
  takeTheReportsRoom(context, allocator, *kept);

  // The tasks run concurrently on the global queue, in no fixed order.
  group.async(global, [] { CTRHostInitialize(); });
  group.async(global, [kept, hooks] {
    if (hooks.userLoggingInitialize != nullptr) hooks.userLoggingInitialize(&kept->record);
  });
  group.async(global, [context, kept, hooks] {
    // The path is set before the hook because CTRBinaryImageInit reads
    // ctrContext->binaryImageLogPath.
    context->binaryImageLogPath =
        CTRContextCopyPath(kept->record.reportDirectoryPath, kCTRBinaryImagesFile);
    if (hooks.binaryImageInit != nullptr) hooks.binaryImageInit();
  });
  if (!context->debuggerAttached) {
    group.async(global,
                [context, state, kept, hooks] { installHandlers(context, state, *kept, hooks); });
  } else {
    CTR_SDK_LOG_WARN("Debugger present - not installing handlers\n");
  }

  // The completion sets the flag and protects the context; the caller waits
  // for it too, so that a caller that did not time out finds capture ready.
  const auto completed = std::make_shared<Semaphore>(0);
  // This runs after every task has finished. `initialized` is stored before protection, because a
  // store after it would fault. If protection fails, capture still counts as initialized.
  group.notify(global, [context, allocator, completed] {
    std::atomic_ref<bool>(context->initialized).store(true, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!CTRAllocatorProtect(allocator)) {
      CTR_SDK_LOG_WARN("Error: Memory protection failed\n");
    }
    completed->signal();
  });

  std::chrono::nanoseconds timeout = kCTRContextInitializationTimeout;
  {
    std::lock_guard lock(settingsMutex());
    if (timeoutOverride()) timeout = *timeoutOverride();
  }
  // On a time-out the call still returns true; the tasks go on, and the completion sets the flag
  // later.
  if (!completed->wait(timeout)) {
    CTR_SDK_LOG_WARN("Error: Delayed initialization\n");
  }
  return true;
}

// The acquire pairs with the completion's release store, so a reader that sees true also sees the
// tasks' writes.
bool CTRContextIsInitialized() {
  CTRContext* context = ctrContext;
  if (!CTRIsValidPointer(context)) return false;
  return std::atomic_ref<bool>(context->initialized).load(std::memory_order_acquire);
}

bool CTRContextMarkAndCheckIfCrashed() {
  if (!CTRContextIsInitialized()) return false;
  CTRWritableState* state = ctrWritableState;
  if (!CTRIsValidPointer(state)) return false;
  // exchange returns the previous value, so only the first caller gets false.
  return std::atomic_ref<bool>(state->crashed).exchange(true, std::memory_order_seq_cst);
}

// For example, with crashingThread 0, thread 7 wins the swap and, with the flag clear, gets
// kFirst. Thread 9 then fails the swap (holder 7) and gets kOtherThread. Thread 7 again, with the
// flag now set, gets kSameThread.
CTRCrashClaim CTRContextClaimCrash(std::int32_t thread) {
  if (!CTRContextIsInitialized()) return CTRCrashClaim::kNotInitialized;
  CTRWritableState* state = ctrWritableState;
  if (!CTRIsValidPointer(state)) return CTRCrashClaim::kNotInitialized;
  std::int32_t holder = 0;
  if (!std::atomic_ref<std::int32_t>(state->crashingThread)
           .compare_exchange_strong(holder, thread, std::memory_order_seq_cst) &&
      holder != thread) {
    return CTRCrashClaim::kOtherThread;
  }
  // This thread holds the crash now: newly, or handed over by its own
  // exception path (which leaves the flag clear). A flag already set means
  // a handler of this thread is recording (a crash inside the handler), or
  // a crash was marked without a thread: one this thread cannot wait for.
  const bool marked =
      std::atomic_ref<bool>(state->crashed).exchange(true, std::memory_order_seq_cst);
  return marked ? CTRCrashClaim::kSameThread : CTRCrashClaim::kFirst;
}

// This claims the thread but only reads the flag. The same thread's later abort signal then fails
// the swap with holder equal to itself, sets the flag first, and gets kFirst.
CTRCrashClaim CTRContextClaimCrashForException(std::int32_t thread) {
  if (!CTRContextIsInitialized()) return CTRCrashClaim::kNotInitialized;
  CTRWritableState* state = ctrWritableState;
  if (!CTRIsValidPointer(state)) return CTRCrashClaim::kNotInitialized;
  std::int32_t holder = 0;
  if (!std::atomic_ref<std::int32_t>(state->crashingThread)
           .compare_exchange_strong(holder, thread, std::memory_order_seq_cst) &&
      holder != thread) {
    return CTRCrashClaim::kOtherThread;
  }
  const bool marked = std::atomic_ref<bool>(state->crashed).load(std::memory_order_seq_cst);
  return marked ? CTRCrashClaim::kSameThread : CTRCrashClaim::kFirst;
}

bool CTRContextHasCrashed() {
  if (!CTRContextIsInitialized()) return false;
  CTRWritableState* state = ctrWritableState;
  return CTRIsValidPointer(state) &&
         std::atomic_ref<bool>(state->crashed).load(std::memory_order_seq_cst);
}

void CTRContextMarkCrashed() {
  if (!CTRContextIsInitialized()) return;
  CTRWritableState* state = ctrWritableState;
  if (CTRIsValidPointer(state)) {
    std::atomic_ref<bool>(state->crashed).store(true, std::memory_order_seq_cst);
  }
}

// The context page is write-protected after start-up, so it is unprotected before the store.
void CTRContextReset() {
  CTRContext* context = ctrContext;
  if (CTRIsValidPointer(context)) {
    // The context is read-only once start-up has finished; a plain store
    // would fault.
    CTRAllocator* allocator = ctrAllocator;
    if (CTRIsValidPointer(allocator) && allocator->isProtected) CTRAllocatorUnprotect(allocator);
    std::atomic_ref<bool>(context->initialized).store(false, std::memory_order_seq_cst);
  }
  CTRAllocatorRelease(ctrAllocator);
}

namespace {

// The metadata record's four sections through `file`; false when a write
// failed.
bool writeMetadata(CTRFile* file, const CTRCaptureStartRecord* record) {
  // Sections are written in order: identity, host, application, executable. A host or executable
  // failure is logged and writing goes on; the result depends on CTRFileHasFailed.
  CTRFileBeginSection(file, "identity");
  CTRFileBeginObject(file);
  CTRFileWriteStringField(file, "generator", kCTRMetadataGenerator);
  CTRFileWriteStringField(file, "build_version", kCTRMetadataBuildVersion);
  CTRFileWriteStringField(file, "display_version", kCTRMetadataDisplayVersion);
  CTRFileWriteStringField(file, "api_key", record->apiKey);
  CTRFileWriteUnsignedField(file, "started_at", static_cast<std::uint64_t>(std::time(nullptr)));
  CTRFileWriteStringField(file, "session_id", record->sessionID);
  CTRFileWriteStringField(file, "install_id", record->installID);
  CTRFileWriteStringField(file, "beta_token", record->betaToken);
  CTRFileWriteBoolField(file, "absolute_log_timestamps", true);
  CTRFileEndObject(file);
  CTRFileEndSection(file);

  if (!CTRHostRecordInfo(file)) {
    CTR_SDK_LOG_WARN("Unable to write out host metadata\n");
  }

  // Falls back to the main bundle when the record carries none.
  const platform::BundlePtr bundle = record->bundle ? record->bundle : platform::Bundle::main();
  const std::string bundleID = CTRApplicationGetBundleIdentifier(bundle);
  const std::string buildVersion = CTRApplicationGetBuildVersion(bundle);
  const std::string displayVersion = CTRApplicationGetDisplayVersion(bundle);
  const std::optional<std::string> extensionID = CTRApplicationExtensionPointIdentifier(bundle);
  // An invalid or empty custom bundle ID is passed as nullptr.
  const char* customBundleID =
      CTRIsValidPointer(record->customBundleID) && record->customBundleID[0] != '\0'
          ? record->customBundleID
          : nullptr;
  CTRFileBeginSection(file, "application");
  CTRFileBeginObject(file);
  CTRFileWriteStringField(file, "bundle_id", bundleID.c_str());
  CTRFileWriteStringField(file, "custom_bundle_id", customBundleID);
  CTRFileWriteStringField(file, "build_version", buildVersion.c_str());
  CTRFileWriteStringField(file, "display_version", displayVersion.c_str());
  CTRFileWriteStringField(file, "extension_id", extensionID ? extensionID->c_str() : nullptr);
  CTRFileEndObject(file);
  CTRFileEndSection(file);

  const CTRCaptureHooks hooks = CTRContextCaptureHooks();
  if (hooks.binaryImageRecordMainExecutable == nullptr ||
      !hooks.binaryImageRecordMainExecutable(file)) {
    CTR_SDK_LOG_WARN("Unable to write out executable metadata\n");
  }
  return !CTRFileHasFailed(file);
}

// The metadata record made in memory (an anonymous in-memory file, which a
// full disk does not touch); nullopt when that could not be done.
std::optional<std::string> renderMetadata(const CTRCaptureStartRecord* record) {
  // An anonymous in-memory file, so a full report disk does not stop the rendering.
  const int fd = ::memfd_create("crash-metadata", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  CTRFile file{};
  file.descriptor = fd;
  const bool written = writeMetadata(&file, record);
  std::optional<std::string> bytes;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (written && size > 0) {
    std::string text(static_cast<std::size_t>(size), '\0');
    // The bytes are kept only if the whole size is read back; a failed write or an empty file
    // gives nullopt.
    if (::pread(fd, text.data(), text.size(), 0) == size) bytes = std::move(text);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

bool CTRContextRecordMetadata(const char* reportDirectory, const CTRCaptureStartRecord* record,
                              std::string* rendered) {
  if (!CTRIsValidPointer(reportDirectory) || record == nullptr) return false;
  std::string path(reportDirectory);
  if (path.empty() || path.back() != '/') path += '/';
  path += kCTRMetadataFile;
  // Written under a temporary name and renamed over the file when whole: a
  // crash or a full disk part-way leaves no half record under its name.
  BCNAtomicFile output(path);
  // Rendering comes before opening, so `rendered` is filled even when the disk write then fails;
  // takeTheReportsRoom relies on this to keep its copy.
  const std::optional<std::string> bytes = renderMetadata(record);
  if (bytes && rendered != nullptr) *rendered = *bytes;
  platform::Error error;
  if (!output.open(&error)) {
    CTR_SDK_LOG_WARN("Unable to open metadata file %s\n", error.description().c_str());
    CTR_SDK_LOG_WARN("Unable to record context metadata\n");
    return false;
  }
  bool whole = false;
  if (bytes) {
    whole = CTRFileWriteWithRetries(output.descriptor(), bytes->data(), bytes->size());
  } else {
    // Without an in-memory file: straight into the temporary file.
    CTRFile file{};
    file.descriptor = output.descriptor();
    whole = writeMetadata(&file, record);
  }
  if (!whole || !output.commit(&error)) {
    CTR_SDK_LOG_WARN("Unable to record context metadata %s\n",
                     whole ? error.description().c_str() : CTRErrorText(errno));
    return false;
  }
  return true;
}

// Uses only the prepared copy and paths with plain system calls. It returns at once when no copy
// was kept, meaning the record was written at start-up.
void CTRContextWriteMetadataAtCrash() {
  const CTRContext* context = ctrContext;
  if (!CTRIsValidPointer(context) || !CTRIsValidPointer(context->metadataCopy) ||
      !CTRIsValidPointer(context->metadataPath) ||
      !CTRIsValidPointer(context->metadataTemporaryPath)) {
    return;
  }
  // Written already (an uncaught exception's record, then its abort's).
  if (::access(context->metadataPath, F_OK) == 0) return;
  // Written under the temporary name and renamed, so no partial record ever appears under the real
  // name; O_NOFOLLOW refuses a symbolic link at the temporary name.
  const int fd = ::open(context->metadataTemporaryPath,
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    CTR_SDK_LOG_WARN("Unable to write the metadata record %s\n", CTRErrorText(errno));
    return;
  }
  const bool written = CTRFileWriteWithRetries(
      fd, context->metadataCopy, static_cast<std::size_t>(context->metadataCopyLength));
  const bool closed = ::close(fd) == 0;
  // On any failure the temporary file is removed, so a later attempt starts afresh.
  if (!written || !closed || ::rename(context->metadataTemporaryPath, context->metadataPath) != 0) {
    CTR_SDK_LOG_WARN("Unable to write the metadata record %s\n", CTRErrorText(errno));
    ::unlink(context->metadataTemporaryPath);
  }
}

}  // namespace sdk
