/*
 * Records uncaught exceptions as crash reports, and other exceptions as user-logged entries.
 * CTRExceptionInitialize puts CTRTerminateHandler in front of the existing terminate handler and,
 * when crash-on-exceptions is on, CTRExceptionReportExceptionHook in front of the application
 * object's reporter, keeping each predecessor in the exception state so it can be chained to. Both
 * paths build stack frames and end in CTRExceptionRecord. That function writes fatal types as an
 * "exception" section plus the crash handler's record on the exception queue, and appends other
 * types to the custom-exception A/B files. lastHookRecordedException lets the terminate handler
 * skip an exception that the hook has already recorded. Web-view script errors come back through
 * CTRWKWebViewHandleScriptMessage as non-fatal javascript exceptions.
 */
#include "sdk/crash/capture/ctr_exception.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <typeinfo>

#include "platform/defaults/user_defaults.h"
#include "platform/process/thread_state.h"
#include "sdk/crash/capture/ctr_application.h"
#include "sdk/crash/capture/ctr_context_init.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/capture/ctr_process.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/capture/ctr_signal.h"
#include "sdk/crash/capture/ctr_throw_site.h"
#include "sdk/crash/capture/ctr_user_logging.h"
#include "sdk/crash/ctr_demangle_operation.h"
#include "sdk/crash/ctr_symbol_table.h"
#include "sdk/crash/ctr_utils.h"
#include "sdk/platform/bcn_console.h"

namespace sdk {
namespace {

// The state that CTRExceptionInitialize was given: the context's own in
// practice, which is preferred while a context exists.
std::atomic<CTRExceptionState*> installedState{nullptr};

// Returns nullptr while neither a context nor an installed state exists; every caller here checks
// for that.
CTRExceptionState* exceptionState() {
  if (CTRIsValidPointer(ctrContext)) return &ctrContext->exception;
  return installedState.load(std::memory_order_acquire);
}

// The application object's current exception reporter.
std::atomic<CTRReportExceptionImplementation> reportImplementation{
    &CTRApplicationDefaultReportException};

// The exception object that the hook recorded last, so that the terminate
// handler does not record it a second time when it escapes further.
std::atomic<const void*> lastHookRecordedException{nullptr};

// Only CTRWKWebViewSetEngineAvailableForTesting changes it, so CTRWKWebViewInstallErrorScript
// installs nothing until that is called.
std::atomic<bool> webViewEngineAvailable{false};

// The user default is read on every call, so a change is seen at the next install, check or
// default report.
bool crashOnExceptionsEnabled() {
  return platform::UserDefaults::standardUserDefaults()->boolForKey(
      kCTRCrashOnExceptionsDefaultsKey);
}

// Only objective-c and c++ end in a full crash record; javascript, custom and any other value go
// to the user-logging files.
bool isFatal(std::uint32_t type) {
  return type == kCTRExceptionTypeObjectiveC || type == kCTRExceptionTypeCpp;
}

// The same layout serves the fatal record and the custom-exception files. Name, reason, symbol,
// library and file are written hex-encoded; time is wall-clock seconds; the "frames" key is left
// out when there are no frames, and null frame pointers are skipped.
void writeExceptionLine(CTRFile* file, std::uint32_t type, const char* name, const char* reason,
                        const CTRStackFrameList& frames) {
  CTRFileBeginSection(file, "exception");
  CTRFileBeginObject(file);
  CTRFileWriteStringField(file, "type", CTRExceptionTypeName(type));
  CTRFileWriteHexField(file, "name", name);
  CTRFileWriteHexField(file, "reason", reason);
  CTRFileWriteUnsignedField(file, "time", static_cast<std::uint64_t>(std::time(nullptr)));
  if (!frames.empty()) {
    CTRFileWriteKey(file, "frames");
    CTRFileBeginArray(file);
    for (const CTRStackFrame::Ptr& frame : frames) {
      if (!frame) continue;
      // The pointer refers into the frame's optional string, which lives as long as the list holds
      // the frame.
      auto text = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
      CTRFileBeginObject(file);
      CTRFileWriteUnsignedField(file, "pc", frame->address());
      CTRFileWriteHexField(file, "symbol", text(frame->symbol()));
      CTRFileWriteUnsignedField(file, "offset", frame->offset());
      CTRFileWriteHexField(file, "library", text(frame->library()));
      CTRFileWriteHexField(file, "file", text(frame->fileName()));
      CTRFileWriteUnsignedField(file, "line", frame->lineNumber());
      CTRFileEndObject(file);
    }
    CTRFileEndArray(file);
  }
  CTRFileEndObject(file);
  CTRFileEndSection(file);
}

// The order matters. The metadata record that start-up could not write goes first, so the report
// is named before its crash record. The file is then taken from the start-up reserve at
// state->path, and CTRHandler appends the crashed thread's record after the exception section.
// Urgent submission is signalled only when `deliver` is set and a target exists. With no state or
// no file, it writes nothing and signals nothing.
void recordFatal(std::uint32_t type, const char* name, const char* reason,
                 const CTRStackFrameList& frames, bool deliver, CTRThread crashedThread) {
  const CTRExceptionState* state = exceptionState();
  // A report that could not be named at start is named first.
  CTRContextWriteMetadataAtCrash();
  CTRFile file{};
  file.descriptor = -1;
  // Without a valid context there is no reserve path, and nullptr is passed on.
  const char* reserve = CTRIsValidPointer(ctrContext) ? ctrContext->recordReservePath : nullptr;
  if (state == nullptr || !CTRFileInitFromReserve(&file, reserve, state->path)) {
    CTR_SDK_LOG_WARN("Unable to open exception file\n");
    return;
  }
  writeExceptionLine(&file, type, name, reason, frames);
  CTRHandler(&file, crashedThread, nullptr);
  CTRFileClose(&file);
  if (deliver && ctrContext != nullptr && ctrContext->urgentSubmissionTarget != nullptr) {
    ctrContext->urgentSubmissionTarget->potentiallySubmittableCrashOccurred();
  }
}

}  // namespace

// Any value other than the four known types gives "unknown", so a record always carries a type
// string.
const char* CTRExceptionTypeName(std::uint32_t type) {
  switch (type) {
    case kCTRExceptionTypeObjectiveC:
      return "objective-c";
    case kCTRExceptionTypeCpp:
      return "c++";
    case kCTRExceptionTypeJavaScript:
      return "javascript";
    case kCTRExceptionTypeCustom:
      return "custom";
    default:
      return "unknown";
  }
}

// With a null state only the count is reset. Otherwise the state is stored for exceptionState, and
// the previous launch's exception file is deleted, with a warning carrying errno's text on
// failure. The hook replaces the application reporter only when crash-on-exceptions is on and an
// application object exists.
void CTRExceptionInitialize(CTRExceptionState* state, std::uint32_t* customExceptionCount) {
  if (state != nullptr) {
    installedState.store(state, std::memory_order_release);
    if (CTRIsValidPointer(state->path) && !CTRUnlinkIfExists(state->path)) {
      CTR_SDK_LOG_WARN("Unable to reset the exception file %s\n", CTRErrorText(errno));
    }
    std::terminate_handler previous = std::set_terminate(&CTRTerminateHandler);
    // A second initialisation must not make the handler its own predecessor.
    if (previous != &CTRTerminateHandler) state->previousTerminateHandler = previous;

    if (crashOnExceptionsEnabled() && CTRApplicationSharedApplication() != nullptr) {
      CTRReportExceptionImplementation replaced =
          CTRApplicationSetReportExceptionImplementation(&CTRExceptionReportExceptionHook);
      // On a repeated install the earlier predecessor is kept; the hook itself falls back to the
      // default reporter if it finds itself stored.
      if (replaced != &CTRExceptionReportExceptionHook) {
        state->previousReportImplementation = reinterpret_cast<void*>(replaced);
      }
    }
  }
  if (customExceptionCount != nullptr) *customExceptionCount = 0;
}

// The predecessor is made the terminate handler again first, so a terminate raised while recording
// goes there instead of back here. If set_terminate hands back that same predecessor, it was
// already restored: this is a re-entry, and the handler aborts at once. After recording, the
// predecessor is called, and std::abort follows if it returns.
[[noreturn]] void CTRTerminateHandler() {
  CTR_SDK_LOG_WARN("C++ terminate handler invoked\n");
  CTRExceptionState* state = exceptionState();
  std::terminate_handler previous = state != nullptr ? state->previousTerminateHandler : nullptr;
  // Calling a predecessor equal to this handler would recurse, so it is dropped.
  if (previous == &CTRTerminateHandler) {
    CTR_SDK_LOG_WARN("Error: original handler was set recursively\n");
    previous = nullptr;
  }
  if (previous != nullptr) {
    CTR_SDK_LOG_WARN("restoring pre-existing handler\n");
    std::terminate_handler replaced = std::set_terminate(previous);
    if (replaced == previous) {
      CTR_SDK_LOG_WARN("handler has already been restored, aborting\n");
      std::abort();
    }
  }

  // The type is null when terminate was reached with no exception in flight; nothing is recorded
  // then.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    CTR_SDK_LOG_WARN("no active exception\n");
  } else if (!CTRIsValidPointer(type)) {
    CTR_SDK_LOG_WARN("Error: invalid parameter\n");
  } else {
    const CTRStackFrameList frames = CTRExceptionThrowSiteFrames();
    // The thread's own stack in the record starts there too.
    if (!frames.empty()) CTRProcessSetThrowSiteReturnAddress(frames[0]->address() + 1);
    CTRCatchAndRecordActiveException(type->name(), frames);
    CTRProcessSetThrowSiteReturnAddress(0);
  }

  if (previous != nullptr) {
    CTR_SDK_LOG_WARN("invoking pre-existing handler\n");
    previous();
  }
  CTR_SDK_LOG_WARN("aborting\n");
  std::abort();
}

namespace {

// The comparison is exact, against the raw symbol names that dladdr reports, and is used to trim
// the backtrace fallback to the frames below a throw.
bool isThrowFunction(const char* name) {
  if (name == nullptr) return false;
  return std::strcmp(name, "__cxa_throw") == 0 || std::strcmp(name, "__cxa_rethrow") == 0 ||
         std::strcmp(name, "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE") == 0;
}

bool isTerminateFunction(const char* name) {
  return name != nullptr && std::strcmp(name, "_ZSt9terminatev") == 0;
}

// "/a/b/libx.so" gives "libx.so"; a path without a slash comes back whole; null gives "".
std::string lastComponent(const char* path) {
  if (path == nullptr) return {};
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Names `address` (inside the running process) from the image's full
// symbol table, which also knows the functions the image does not export.
void symbolicate(CTRStackFrame& frame, std::uintptr_t address,
                 std::map<std::string, std::shared_ptr<const CTRSymbolTable>>& tables) {
  Dl_info info{};
  // When the address lies in no loaded image, the frame keeps only its address, without a symbol
  // or library.
  if (::dladdr(reinterpret_cast<const void*>(address), &info) == 0) return;
  std::optional<std::string> name;
  std::uintptr_t start = 0;
  if (info.dli_sname != nullptr) {
    name = info.dli_sname;
    start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  }
  // An image name that is not an absolute path is read through /proc/self/exe, the running
  // executable.
  const std::string path = (info.dli_fname != nullptr && info.dli_fname[0] == '/')
                               ? std::string(info.dli_fname)
                               : std::string("/proc/self/exe");
  // The reference points into the caller's map, so each image's file is read at most once per
  // CTRExceptionThrowSiteFrames call.
  std::shared_ptr<const CTRSymbolTable>& table = tables[path];
  if (!table) table = CTRSymbolTable::readFile(path);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // When the table's addresses are fixed, they are compared as they are; otherwise the image's
  // load base is subtracted. For example, base 0x7f0000000000 and address 0x7f0000001234 are
  // looked up as 0x1234.
  const std::uintptr_t bias = table->isFixedAddress() ? 0 : base;
  if (!table->empty() && address >= bias) {
    // The table's symbol wins when dladdr found none, or when it starts later, that is nearer
    // below the address. For example, dladdr's f at 0x100 and the table's g at 0x180 give g,
    // offset 0x20, for address 0x1a0.
    if (auto found = table->symbolForAddress(address - bias);
        found && (!name || found->address + bias > start)) {
      name = found->name;
      start = static_cast<std::uintptr_t>(found->address + bias);
    }
  }
  if (name) {
    int status = 0;
    // __cxa_demangle allocates the result (freed below) and reports success as status 0; on
    // failure the raw name is used as the symbol too.
    char* demangled = abi::__cxa_demangle(name->c_str(), nullptr, nullptr, &status);
    frame.setRawSymbol(*name);
    frame.setSymbol(status == 0 && demangled != nullptr ? std::string(demangled) : *name);
    std::free(demangled);
    // The offset is set only when start is not above the address, so it cannot wrap below zero.
    if (start <= address) frame.setOffset(address - start);
  }
  frame.setLibrary(lastComponent(info.dli_fname));
}

}  // namespace

// The return addresses recorded when the active exception object was thrown come first, because
// they survive unwinding. Without them, the current backtrace is used, starting below the last
// throw frame, else below the terminate frame, else at the top. Each address is lowered by 1 so
// that lookup lands inside the call instruction rather than on the one after it.
CTRStackFrameList CTRExceptionThrowSiteFrames() {
  constexpr int kMaxFrames = 128;
  void* addresses[kMaxFrames];
  // The frames kept when the active exception was thrown, when it was thrown
  // on this thread: the runtime may have unwound them from the stack by now.
  std::uintptr_t kept[kCTRThrowSiteMaxFrames];
  std::size_t keptCount = 0;
  {
    // The C++ runtime's exception pointer holds the thrown object's address
    // and nothing else; that address is what the throw record keeps.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const std::exception_ptr active = std::current_exception();
    void* object = nullptr;
    // The exception pointer's single pointer is copied out byte by byte; the thrown object's
    // address is the key of the throw record.
    std::memcpy(&object, static_cast<const void*>(&active), sizeof(object));
    keptCount = CTRThrowSiteReturnAddresses(object, kept, kCTRThrowSiteMaxFrames);
  }
  if (keptCount > 0) {
    CTRStackFrameList frames;
    std::map<std::string, std::shared_ptr<const CTRSymbolTable>> tables;
    for (std::size_t i = 0; i < keptCount; ++i) {
      // Values under 4096 are taken as no address and dropped.
      if (kept[i] < 4096) continue;
      const std::uintptr_t address = kept[i] - 1;
      auto frame = CTRStackFrame::stackFrameWithAddress(address);
      symbolicate(*frame, address, tables);
      frames.push_back(std::move(frame));
    }
    return frames;
  }
  const int count = ::backtrace(addresses, kMaxFrames);
  // The first frame below the throw (or, without one, below the terminate
  // call) is where the report starts.
  int first = -1;
  int afterTerminate = -1;
  // The loop stops at the first throw frame. For example, with terminate at index 3 and a throw at
  // 5, the start is 6; with no throw, it is 4; with neither, it is 0.
  for (int i = 0; i < count && first < 0; ++i) {
    Dl_info info{};
    if (::dladdr(addresses[i], &info) == 0) continue;
    if (isThrowFunction(info.dli_sname)) first = i + 1;
    if (afterTerminate < 0 && isTerminateFunction(info.dli_sname)) afterTerminate = i + 1;
  }
  if (first < 0) first = afterTerminate >= 0 ? afterTerminate : 0;
  CTRStackFrameList frames;
  std::map<std::string, std::shared_ptr<const CTRSymbolTable>> tables;
  for (int i = first; i < count; ++i) {
    const auto returnAddress = reinterpret_cast<std::uintptr_t>(addresses[i]);
    if (returnAddress < 4096) continue;
    const std::uintptr_t address = returnAddress - 1;
    auto frame = CTRStackFrame::stackFrameWithAddress(address);
    symbolicate(*frame, address, tables);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// The exception is rethrown so that catch clauses can classify it. Clauses match in order, so
// std::bad_alloc is caught before its base std::exception and keeps its own name. Fixed names are
// used for the first kinds, and the demangled `typeName` otherwise; all are recorded as fatal and
// delivered. With no current exception, nothing is recorded.
void CTRCatchAndRecordActiveException(const char* typeName, const CTRStackFrameList& frames) {
  CTR_SDK_LOG_WARN("Recording exception of type '%s'\n", typeName);
  if (!std::current_exception()) return;
  try {
    throw;
  } catch (const platform::Exception& exception) {
    // The application object's exceptions are recorded by the reporting
    // hook; one that it has not seen (thrown outside the application's
    // event handling, or with no hook installed) would otherwise leave no
    // trace of its name and reason.
    if (&exception == lastHookRecordedException.load(std::memory_order_acquire)) {
      CTR_SDK_LOG_WARN("Skipping ObjC exception at this point\n");
    } else {
      CTRExceptionRecord(kCTRExceptionTypeObjectiveC, exception.name().c_str(),
                         exception.reason().c_str(), frames, true);
    }
  } catch (const char* text) {
    // An invalid pointer is recorded with an empty reason.
    CTRExceptionRecord(kCTRExceptionTypeCpp, "const char *", CTRIsValidPointer(text) ? text : "",
                       frames, true);
  } catch (const std::string& text) {
    CTRExceptionRecord(kCTRExceptionTypeCpp, "std::string", text.c_str(), frames, true);
  } catch (const std::bad_alloc& exception) {
    CTRExceptionRecord(kCTRExceptionTypeCpp, "std::bad_alloc", exception.what(), frames, true);
  } catch (const std::exception& exception) {
    CTRExceptionRecord(kCTRExceptionTypeCpp, CTRExceptionDemangleTypeName(typeName).c_str(),
                       exception.what(), frames, true);
  } catch (const std::exception* exception) {
    CTRExceptionRecord(kCTRExceptionTypeCpp, CTRExceptionDemangleTypeName(typeName).c_str(),
                       CTRIsValidPointer(exception) ? exception->what() : "", frames, true);
  } catch (...) {
    CTRExceptionRecord(kCTRExceptionTypeCpp, CTRExceptionDemangleTypeName(typeName).c_str(), "",
                       frames, true);
  }
}

// The frames carry only the reporter's return addresses, without symbols, and are recorded as a
// delivered objective-c exception.
void CTRExceptionRecordNSException(const platform::Exception& exception,
                                   const std::vector<std::uint64_t>& callStackReturnAddresses) {
  CTR_SDK_LOG_WARN("Recording an NSException\n");
  CTRStackFrameList frames;
  frames.reserve(callStackReturnAddresses.size());
  for (const std::uint64_t address : callStackReturnAddresses) {
    frames.push_back(CTRStackFrame::stackFrameWithAddress(address));
  }
  CTRExceptionRecord(kCTRExceptionTypeObjectiveC, exception.name().c_str(),
                     exception.reason().c_str(), frames, true);
}

// Nothing is recorded before start-up completes. Fatal types first claim the crash for the raising
// thread, then write synchronously on the exception queue, so the caller returns only after the
// record is written. Other types go to the custom-exception A/B files, and only while the writable
// state is valid.
void CTRExceptionRecord(std::uint32_t type, const char* name, const char* reason,
                        const CTRStackFrameList& frames, bool deliver) {
  if (!CTRContextIsInitialized()) return;
  const bool fatal = isFatal(type);
  CTR_SDK_LOG_WARN("Recording an exception structure (%d, %d)\n", deliver ? 1 : 0, fatal ? 1 : 0);
  if (fatal) {
    // The thread that raised the exception is the crashed one, even though
    // the record is written on the exception queue.
    const CTRThread crashedThread = platform::ThreadStateCurrentThread();
    // One writer per crash: while another thread records a crash of its
    // own (a fault at the same moment), this one waits for it to end the
    // process instead of writing a second, concurrent recording.
    switch (CTRContextClaimCrashForException(static_cast<std::int32_t>(crashedThread))) {
      // If the wait comes back, the case falls into the skip below and this thread writes nothing.
      case CTRCrashClaim::kOtherThread:
        CTRSignalWaitForTheCrashBeingRecorded();
      case CTRCrashClaim::kSameThread:
        CTR_SDK_LOG_WARN("Error: a crash is already being recorded, skipping the exception\n");
        return;
      case CTRCrashClaim::kFirst:
      case CTRCrashClaim::kNotInitialized:
        break;
    }
    auto write = [&] { recordFatal(type, name, reason, frames, deliver, crashedThread); };
    const platform::dispatch::QueuePtr queue = ctrExceptionQueue;
    // Without a queue, or when already on it, the record is written here, since a sync onto the
    // current queue would wait on itself.
    if (queue && !queue->isCurrent()) {
      queue->sync(write);
    } else {
      write();
    }
  } else if (CTRIsValidPointer(ctrWritableState)) {
    CTRUserLoggingWriteAndCheckABFiles(
        &ctrContext->userLogging.customExceptionStorage,
        &ctrWritableState->currentCustomExceptionPath,
        [&](CTRFile* file) { writeExceptionLine(file, type, name, reason, frames); });
  }
  CTR_SDK_LOG_WARN("Finished recording an exception structure\n");
}

// Only console warnings; nothing is changed. Under a debugger it stops after the
// crash-on-exceptions check, because start-up installs no crash handlers then.
void CTRExceptionCheckHandlers() {
  const bool hasApplication = CTRApplicationSharedApplication() != nullptr;
  const bool crashOnExceptions = crashOnExceptionsEnabled();
  if (hasApplication && !crashOnExceptions) {
    BCNConsoleWrite(
        "[Crashtrail:Crash] Warning: NSApplicationCrashOnExceptions is not set. This will result "
        "in poor top-level uncaught exception reporting.");
  }
  if (CTRProcessDebuggerAttached()) return;

  const std::terminate_handler current = std::get_terminate();
  if (current != &CTRTerminateHandler) {
    // Another terminate handler has replaced ours; its symbol and image are named in the warning.
    CTRSymbolInfoForAddress(reinterpret_cast<std::uintptr_t>(current), [](const char* symbolName,
                                                                          const char* imagePath) {
      BCNConsoleWrite(std::string("[Crashtrail:Crash] Warning: std::get_terminate is '") +
                      (symbolName ? symbolName : "(null)") + "' in '" +
                      (imagePath ? imagePath : "(null)") + "'");
    });
  }
  if (hasApplication && crashOnExceptions &&
      CTRApplicationReportExceptionImplementation() != &CTRExceptionReportExceptionHook) {
    BCNConsoleWrite(
        "[Crashtrail:Crash] Warning: top-level NSApplication-reported exceptions cannot be "
        "intercepted");
  }
}

// When demangling fails the mangled text is returned as is; null gives an empty string.
std::string CTRExceptionDemangleTypeName(const char* mangledName) {
  if (mangledName == nullptr) return std::string();
  std::optional<std::string> demangled = CTRDemangleOperation::demangleCppSymbol(mangledName);
  return demangled ? *demangled : std::string(mangledName);
}

// The exception is reported through the current reporter first, which records it when the hook is
// installed, and is then thrown.
[[noreturn]] void CTRExceptionRaiseTestException() {
  platform::Exception exception(kCTRTestExceptionName, kCTRTestExceptionReason);
  CTRApplicationReportException(exception);
  throw exception;
}

// The thrown value is caught by the const char* clause of CTRCatchAndRecordActiveException.
[[noreturn]] void CTRExceptionThrowTestException() { throw kCTRTestCppExceptionText; }

// --- the application object's exception reporting --------------------------

void CTRApplicationDefaultReportException(void* application, const platform::Exception& exception,
                                          const std::vector<std::uint64_t>& addresses) {
  (void)application;
  (void)addresses;
  // The console gets "[name] reason". Abort follows only with crash-on-exceptions on; otherwise it
  // returns.
  BCNConsoleWrite("[" + exception.name() + "] " + exception.reason());
  if (crashOnExceptionsEnabled()) std::abort();
}

CTRReportExceptionImplementation CTRApplicationReportExceptionImplementation() {
  return reportImplementation.load(std::memory_order_acquire);
}

// Null is replaced by the default, so the stored reporter is never null and
// CTRApplicationReportException calls it unchecked; the old one is returned.
CTRReportExceptionImplementation CTRApplicationSetReportExceptionImplementation(
    CTRReportExceptionImplementation implementation) {
  if (implementation == nullptr) implementation = &CTRApplicationDefaultReportException;
  return reportImplementation.exchange(implementation, std::memory_order_acq_rel);
}

void CTRApplicationReportException(const platform::Exception& exception,
                                   const std::vector<std::uint64_t>& addresses) {
  const std::shared_ptr<void> application = CTRApplicationSharedApplication();
  // Without an application object nothing is reported.
  if (!application) return;
  CTRApplicationReportExceptionImplementation()(application.get(), exception, addresses);
}

void CTRExceptionReportExceptionHook(void* application, const platform::Exception& exception,
                                     const std::vector<std::uint64_t>& addresses) {
  // The address is kept so that CTRCatchAndRecordActiveException skips this object if it reaches
  // terminate.
  lastHookRecordedException.store(&exception, std::memory_order_release);
  CTRExceptionRecordNSException(exception, addresses);
  const CTRExceptionState* state = exceptionState();
  auto previous =
      state != nullptr
          ? reinterpret_cast<CTRReportExceptionImplementation>(state->previousReportImplementation)
          : nullptr;
  // A missing predecessor, or one that is the hook itself, becomes the default reporter, so the
  // chain always ends and never loops.
  if (previous == nullptr || previous == &CTRExceptionReportExceptionHook) {
    previous = &CTRApplicationDefaultReportException;
  }
  previous(application, exception, addresses);
}

// --- web views ----------------------------------------------------------------

const std::string& CTRWKWebViewErrorScript() {
  // The script is built once. It wraps window.onerror and window.onload, and onload puts the error
  // handler back if the page replaced it, keeping the page's handler. Each error posts msg, url,
  // line and column to the "crashtrail" message handler and returns what the page's handler
  // returns.
  static const std::string script =
      std::string(
          "var crashtrailOriginalOnLoad = window.onload;\n"
          "var crashtrailOriginalOnError = window.onerror;\n"
          "window.onerror = crashtrailOnError;\n"
          "window.onload = crashtrailOnLoad;\n"
          "function crashtrailOnLoad() {\n"
          "  if (window.onerror !== crashtrailOnError) {\n"
          "    crashtrailOriginalOnError = window.onerror;\n"
          "  }\n"
          "  window.onerror = crashtrailOnError;\n"
          "  if (typeof crashtrailOriginalOnLoad === 'function') {\n"
          "    crashtrailOriginalOnLoad.apply(this, arguments);\n"
          "  }\n"
          "}\n") +
      std::string(
          "function crashtrailOnError(msg, url, line, column, error) {\n"
          "  window.webkit.messageHandlers.crashtrail.postMessage(\n"
          "      {msg: msg, url: url, line: line, column: column});\n"
          "  if (typeof crashtrailOriginalOnError === 'function') {\n"
          "    return crashtrailOriginalOnError(msg, url, line, column, error);\n"
          "  }\n"
          "}\n");
  return script;
}

bool CTRWKWebViewInstallErrorScript(CTRWebViewConfiguration* configuration) {
  if (!webViewEngineAvailable.load() || configuration == nullptr) return false;
  configuration->userScripts.push_back({CTRWKWebViewErrorScript(), 1, true});
  return true;
}

void CTRWKWebViewSetEngineAvailableForTesting(bool available) {
  webViewEngineAvailable.store(available);
}

// A body that is not a dictionary is rejected. Only "msg" is used, and it is recorded as a
// non-fatal javascript exception without frames or delivery.
bool CTRWKWebViewHandleScriptMessage(const platform::Value& body) {
  if (!body.isDictionary()) return false;
  const platform::Value message = body["msg"];
  // A page may post anything as "msg"; only text is taken as the reason.
  const std::string reason = message.isString() ? message.asString() : std::string();
  CTRExceptionRecord(kCTRExceptionTypeJavaScript, "exception", reason.c_str(), {}, false);
  return true;
}

}  // namespace sdk
