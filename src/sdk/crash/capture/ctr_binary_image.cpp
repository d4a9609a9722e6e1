/*
 * Tracks the program's loaded ELF images in a fixed table inside the crash writable state and in a
 * log file, so that crash-time code can map an address to its image without locks. Each callback
 * from the loader observer registered at init reads the image's details and claims or clears a
 * table entry with atomics. It then queues a load or unload record on the binary-images queue,
 * which keeps log writes in callback order. Writers store an entry's size last with release order,
 * and readers load it first with acquire order. At crash time CTRBinaryImageSafeRecordLateImages
 * walks the loader's link_map list with checked reads and adds the images the callbacks have not
 * yet delivered.
 */
#include "sdk/crash/capture/ctr_binary_image.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/value.h"
#include "platform/images/loaded_images.h"
#include "platform/plist/property_list.h"
#include "platform/process/bundle.h"
#include "sdk/crash/capture/ctr_context_init.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/ctr_unwind.h"
#include "sdk/crash/ctr_utils.h"

namespace sdk {

namespace {

// Guards only the observer registration; a token of 0 stands for no observer.
std::mutex gObserverMutex;
platform::LoadedImages::Token gObserverToken = 0;

// Gives atomic access to a plain 64-bit table field in place, so the table stays plain integers
// while writers and crash-time readers share it.
std::atomic_ref<std::uint64_t> field(std::uint64_t& value) {
  return std::atomic_ref<std::uint64_t>(value);
}

// Log writes run on the binary-images queue, in callback order; without
// that queue (before start-up) on the caller's thread.
void onBinaryImagesQueue(platform::dispatch::Block block) {
  // The queue pointer is read once, so the check and the call use the same queue.
  platform::dispatch::QueuePtr queue = ctrBinaryImagesQueue;
  if (queue) {
    queue->async(std::move(block));
  } else {
    block();
  }
}

// A path as a plain record string: the record format writes plain strings
// unescaped, so a quote, backslash or control character would break the
// line and lose the image's entry. Such bytes are replaced by '?'.
std::string recordablePath(const std::string& path) {
  // Works byte by byte on a copy. Multibyte UTF-8 bytes are 0x80 or above and pass unchanged. For
  // example, a"b becomes a?b, and a tab becomes ?.
  std::string text = path;
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

// The information dictionary of the ".framework" directory that holds the
// image at `path`, for an image outside "/System" whose path names one;
// nullopt otherwise. The binary lies at <name>.framework/Versions/<v>/<bin>;
// its information file at <name>.framework/Resources/Info.plist (or
// directly in the framework directory).
std::optional<platform::Value> frameworkInfo(const std::string& path) {
  const std::string_view text(path);
  if (text.starts_with("/System") || text.find(".framework") == std::string_view::npos) {
    return std::nullopt;
  }
  namespace fs = std::filesystem;
  // From .../X.framework/Versions/A/X, three parent steps give X.framework. A path at any other
  // depth climbs elsewhere, and that directory is used only if an information file is found there.
  const fs::path framework = fs::path(path).parent_path().parent_path().parent_path();
  std::error_code ec;
  // The error_code overloads keep file-system failures from throwing; a failure reads as "not a
  // directory" or "not a file".
  if (framework.empty() || !fs::is_directory(framework, ec)) return std::nullopt;
  // Resources/Info.plist is tried first. A file that does not read as a dictionary falls through
  // to the next candidate.
  for (const fs::path& candidate :
       {framework / "Resources" / "Info.plist", framework / "Info.plist"}) {
    if (!fs::is_regular_file(candidate, ec)) continue;
    platform::Value info = platform::plist::readFile(candidate.string());
    if (info.isDictionary()) return info;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and the log

void CTRBinaryImageInit() {
  // The log file record is zeroed and given descriptor -1, and every entry is cleared, size first
  // so that no reader takes a half-cleared entry as complete. The fence orders these stores before
  // the observer below can add entries.
  if (CTRWritableState* state = ctrWritableState) {
    std::memset(&state->binaryImageLogFile, 0, sizeof state->binaryImageLogFile);
    state->binaryImageLogFile.descriptor = -1;
    for (auto& entry : state->binaryImages) {
      field(entry.size).store(0, std::memory_order_relaxed);
      field(entry.base).store(0, std::memory_order_relaxed);
      entry.ehFrame = entry.unwindInfo = entry.crashInfo = 0;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  // Queued before the observer is added, so the old log is removed and reopened before any record
  // the new callbacks queue.
  onBinaryImagesQueue([] {
    const char* path = ctrContext ? ctrContext->binaryImageLogPath : nullptr;
    // An unlink failure only warns; the open is still tried.
    if (CTRIsValidPointer(path) && !CTRUnlinkIfExists(path)) {
      CTR_SDK_LOG_WARN("Unable to reset the binary image log file %s\n", CTRErrorText(errno));
    }
    if (!CTRBinaryImageOpenIfNeeded(nullptr)) {
      CTR_SDK_LOG_WARN("Error: Unable to open the binary image log file during init\n");
    }
  });

  {
    // Any earlier observer is removed first, so a second init does not leave two observers filling
    // the table.
    std::lock_guard lock(gObserverMutex);
    platform::LoadedImages::removeObserver(gObserverToken);
    gObserverToken = platform::LoadedImages::addObserver(
        [](const platform::LoadedImage& image) { CTRBinaryImageAdded(image); },
        [](const platform::LoadedImage& image) { CTRBinaryImageRemoved(image); });
  }

  // Closes the log after the blocks queued before it have run. Later records open and close the
  // log themselves.
  onBinaryImagesQueue([] { CTRBinaryImageCloseLog(); });
}

void CTRBinaryImageStopObserving() {
  std::lock_guard lock(gObserverMutex);
  platform::LoadedImages::removeObserver(gObserverToken);
  gObserverToken = 0;
}

// openedHere stays false when the file was already open, so a caller closes only a file it opened
// itself.
bool CTRBinaryImageOpenIfNeeded(bool* openedHere) {
  if (openedHere) *openedHere = false;
  CTRWritableState* state = ctrWritableState;
  if (!state) return false;
  if (CTRFileIsOpen(&state->binaryImageLogFile)) return true;
  const char* path = ctrContext ? ctrContext->binaryImageLogPath : nullptr;
  if (!CTRIsValidPointer(path)) return false;
  if (!CTRFileInit(&state->binaryImageLogFile, path, false)) return false;
  if (openedHere) *openedHere = true;
  return true;
}

void CTRBinaryImageCloseLog() {
  CTRWritableState* state = ctrWritableState;
  if (!state || !CTRFileIsOpen(&state->binaryImageLogFile)) return;
  CTRFileClose(&state->binaryImageLogFile);
}

// ---------------------------------------------------------------------------
// Loader callbacks

void CTRBinaryImageAdded(const platform::LoadedImage& image) { CTRBinaryImageChanged(true, image); }

void CTRBinaryImageRemoved(const platform::LoadedImage& image) {
  CTRBinaryImageChanged(false, image);
}

// The table is updated on the caller's thread, so a crash-time lookup sees the image at once. Only
// the log record is deferred, with the details captured by value.
void CTRBinaryImageChanged(bool loaded, const platform::LoadedImage& image) {
  CTRBinaryImageDetails details;
  CTRBinaryImageReadDetails(image, &details);
  CTRBinaryImageStoreNode(loaded, &details);
  onBinaryImagesQueue([loaded, details] { CTRBinaryImageRecordSlice(loaded, &details); });
}

void CTRBinaryImageReadDetails(const platform::LoadedImage& image, CTRBinaryImageDetails* details) {
  if (!details) return;
  if (image.header < kCTRMinimumValidPointer) return;
  details->header = reinterpret_cast<const void*>(image.header);
  details->slide = image.slide;
  details->path = image.path;
  details->node.base = image.header;
  details->node.size = image.size();
  details->node.ehFrame = image.ehFrameHeader();
  details->node.unwindInfo = 0;  // ELF has no compact unwind section
  details->node.crashInfo = 0;   // no crash-annotation section on Linux
  // The uuid text is cleared so that an image without a build-id gets an empty string. Otherwise
  // the first 16 build-id bytes become hex. For example, a 20-byte id keeps 16 bytes, and an
  // 8-byte id is padded with 8 zero bytes.
  std::memset(details->uuid, 0, sizeof details->uuid);
  if (!image.buildID.empty()) {
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, image.buildID.data(), std::min<std::size_t>(image.buildID.size(), 16));
    CTRHexFromBytes(bytes, sizeof bytes, details->uuid);
  }
}

void CTRBinaryImageStoreNode(bool loaded, const CTRBinaryImageDetails* details) {
  CTRWritableState* state = ctrWritableState;
  if (!state) {
    CTR_SDK_LOG_WARN("Error: Writable context is NULL\n");
    return;
  }
  const std::uint64_t base = details ? details->node.base : 0;
  // Base 0 marks a free entry, so it is never stored and falls through to the warning.
  if (base != 0) {
    for (auto& entry : state->binaryImages) {
      if (loaded) {
        std::uint64_t expected = 0;
        // The relaxed peek skips taken entries cheaply. The compare-exchange then makes sure only
        // one of two racing loads claims a free entry.
        if (field(entry.base).load(std::memory_order_relaxed) != 0) continue;
        if (!field(entry.base).compare_exchange_strong(expected, base, std::memory_order_seq_cst)) {
          continue;  // another thread took this entry
        }
        field(entry.ehFrame).store(details->node.ehFrame, std::memory_order_relaxed);
        field(entry.unwindInfo).store(details->node.unwindInfo, std::memory_order_relaxed);
        field(entry.crashInfo).store(details->node.crashInfo, std::memory_order_relaxed);
        // Size last: an entry becomes findable only when it is complete.
        field(entry.size).store(details->node.size, std::memory_order_release);
        return;
      }
      // An unload clears the live entry of this base; entries that an
      // earlier unload at the same address has cleared (size 0) stay as
      // they are, or a reloaded image would stay findable after its unload.
      if (field(entry.base).load(std::memory_order_relaxed) != base) continue;
      if (field(entry.size).load(std::memory_order_acquire) == 0) continue;
      // Swapping base for itself only confirms that the entry still holds this base. A mismatch
      // ends the search at the warning below.
      std::uint64_t expected = base;
      if (!field(entry.base).compare_exchange_strong(expected, base, std::memory_order_seq_cst)) {
        CTR_SDK_LOG_WARN("Error: Failed to swap during image unload\n");
        break;
      }
      // Size is cleared first with release order, so readers stop matching before the other fields
      // go. Base is kept, and since loads claim only entries whose base is 0, this entry is not
      // reused.
      field(entry.size).store(0, std::memory_order_release);
      field(entry.ehFrame).store(0, std::memory_order_relaxed);
      field(entry.unwindInfo).store(0, std::memory_order_relaxed);
      field(entry.crashInfo).store(0, std::memory_order_relaxed);
      return;
    }
  }
  // Reached for a base of 0, a full table on load, no live match on unload, or a failed swap.
  CTR_SDK_LOG_WARN("Error: Unable to track a %s node %p\n", loaded ? "loaded" : "unloaded",
                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(base)));
}

// ---------------------------------------------------------------------------
// Log lines

void CTRBinaryImageRecordSlice(bool loaded, const CTRBinaryImageDetails* details) {
  // A log this call opened is closed at the end, so the descriptor is not held between records.
  bool openedHere = false;
  if (!CTRBinaryImageOpenIfNeeded(&openedHere)) {
    CTR_SDK_LOG_WARN("Error: unable to open binary image log file\n");
    return;
  }
  CTRFile* file = &ctrWritableState->binaryImageLogFile;
  CTRFileBeginSection(file, loaded ? "load" : "unload");
  CTRFileBeginObject(file);
  // The record gets the sanitised path, while the framework lookup uses the raw one. An empty path
  // is written as a null field.
  const std::string path = details ? recordablePath(details->path) : std::string();
  CTRFileWriteStringField(file, "path", path.empty() ? nullptr : path.c_str());
  // Only load records carry bundle fields, and only when an information dictionary was found. Each
  // field is left out when it is empty.
  if (loaded && details) {
    if (auto info = frameworkInfo(details->path)) {
      CTRFileWriteStringFieldIfNotEmpty(file, "bundle_id",
                                        (*info)[platform::kCFBundleIdentifierKey]);
      CTRFileWriteStringFieldIfNotEmpty(file, "build_version",
                                        (*info)[platform::kCFBundleVersionKey]);
      CTRFileWriteStringFieldIfNotEmpty(file, "display_version",
                                        (*info)[platform::kCFBundleShortVersionStringKey]);
    }
  }
  CTRBinaryImageRecordDetails(file, details);
  CTRFileEndObject(file);
  CTRFileEndSection(file);
  if (openedHere) CTRBinaryImageCloseLog();
}

// uuid, base and size are the fields that load, unload and executable records share.
void CTRBinaryImageRecordDetails(CTRFile* file, const CTRBinaryImageDetails* details) {
  if (!CTRFileIsOpen(file) || !details) {
    CTR_SDK_LOG_WARN("Error: file is invalid\n");
    return;
  }
  CTRFileWriteStringField(file, "uuid", details->uuid);
  CTRFileWriteUnsignedField(file, "base", details->node.base);
  CTRFileWriteUnsignedField(file, "size", details->node.size);
}

// Details start from the loaded image marked as the main program, if there is one. Encryption and
// SDK versions then come from the load commands, and a version that cannot be formatted is written
// as 0.0.0. This function returns true in every case.
bool CTRBinaryImageRecordMainExecutable(CTRFile* file) {
  CTRBinaryImageDetails details;
  for (const auto& image : platform::LoadedImages::list()) {
    if (image.isMainProgram) {
      CTRBinaryImageReadDetails(image, &details);
      break;
    }
  }
  // Architecture and versions come from the program's facts as the Mach-O
  // reader presents them (ABI-tag kernel version, C library version).
  CTRMachOSlice slice = CTRMachOSliceForRunningExecutable();
  CTRMachOSliceEnumerateLoadCommands(
      &slice, [&](std::uint32_t type, std::uint32_t, const void* command) {
        // Each version command overwrites both versions, so the last one enumerated wins.
        switch (type) {
          case kCTRMachOLoadCommandEncryptionInfo:
            details.encrypted = CTRMachOIsEncrypted(command);
            break;
          case kCTRMachOLoadCommandVersionMinMacOSX:
          case kCTRMachOLoadCommandVersionMinIPhoneOS:
          case kCTRMachOLoadCommandVersionMinTvOS:
          case kCTRMachOLoadCommandVersionMinWatchOS:
            details.minimumSDKVersion = CTRMachOGetMinimumOSVersion(command);
            details.builtSDKVersion = CTRMachOGetLinkedSDKVersion(command);
            break;
          default:
            break;
        }
      });
  const std::string minimum = CTRMachOFormatVersion(&details.minimumSDKVersion).value_or("0.0.0");
  const std::string built = CTRMachOFormatVersion(&details.builtSDKVersion).value_or("0.0.0");

  CTRFileBeginSection(file, "executable");
  CTRFileBeginObject(file);
  CTRFileWriteStringField(file, "architecture", CTRMachOSliceGetArchitectureName(&slice));
  CTRBinaryImageRecordDetails(file, &details);
  CTRFileWriteBoolField(file, "encrypted", details.encrypted);
  CTRFileWriteStringField(file, "minimum_sdk_version", minimum.c_str());
  CTRFileWriteStringField(file, "built_sdk_version", built.c_str());
  CTRFileEndObject(file);
  CTRFileEndSection(file);
  return true;
}

// ---------------------------------------------------------------------------
// Look-ups

bool CTRBinaryImageSafeFindImageForAddress(std::uintptr_t address, CTRBinaryImageEntry* out) {
  // Runs at crash time, so every pointer is checked first. Address 0 never matches.
  if (!CTRContextIsInitialized() || !CTRIsValidPointer(out) || address == 0) return false;
  CTRWritableState* state = ctrWritableState;
  if (!CTRIsValidPointer(state)) return false;
  for (auto& entry : state->binaryImages) {
    // Size first: it is written last, so a non-zero size means the entry
    // is complete.
    const std::uint64_t size = field(entry.size).load(std::memory_order_acquire);
    if (size == 0) continue;
    const std::uint64_t base = field(entry.base).load(std::memory_order_relaxed);
    // Comparing address - base against size avoids computing base + size, so the check cannot
    // overflow. For example, base 0x1000 with size 0x200 matches 0x1000 through 0x11ff.
    if (base == 0 || address < base || address - base >= size) continue;
    out->base = base;
    out->size = size;
    out->ehFrame = field(entry.ehFrame).load(std::memory_order_relaxed);
    out->unwindInfo = field(entry.unwindInfo).load(std::memory_order_relaxed);
    out->crashInfo = field(entry.crashInfo).load(std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool CTRBinaryImageHasCompactUnwindInfo(const CTRBinaryImageEntry* entry) {
  // Every ELF image stores 0 here, so this holds only for a value at or above the minimum valid
  // pointer.
  return CTRIsValidPointer(entry) && entry->unwindInfo >= kCTRMinimumValidPointer;
}

bool CTRBinaryImageFindImageForUUID(const char* uuid, CTRBinaryImageDetails* out) {
  if (!uuid || !out) {
    CTR_SDK_LOG_WARN("null input\n");
    return false;
  }
  if (uuid[0] == '\0') return false;  // images without a build-id have no UUID to match
  // Candidates are rebuilt from the loader's current list, not from the table. strncmp compares
  // the hex texts within the uuid buffer's size.
  for (const auto& image : platform::LoadedImages::list()) {
    CTRBinaryImageDetails details;
    CTRBinaryImageReadDetails(image, &details);
    if (std::strncmp(details.uuid, uuid, sizeof details.uuid) == 0) {
      *out = details;
      return true;
    }
  }
  return false;
}

}  // namespace sdk

// ---------------------------------------------------------------------------
// Crash-time catch-up

namespace sdk {

namespace {

// The build-id of the image at `header` (first 16 bytes as hex), from its
// PT_NOTE segments read in memory; all zero when there is none.
void safeReadBuildID(std::uintptr_t bias, const ElfW(Phdr) * phdrs, int count, char* uuid) {
  // Clears 33 bytes: 32 hex digits for 16 bytes plus the terminator, so uuid needs that much room.
  std::memset(uuid, 0, 33);
  for (int i = 0; i < count; ++i) {
    if (phdrs[i].p_type != PT_NOTE) continue;
    // Every read is checked, so an unmapped note ends the walk instead of faulting.
    std::uintptr_t note = bias + phdrs[i].p_vaddr;
    const std::uintptr_t end = note + phdrs[i].p_memsz;
    while (note + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) header{};
      if (!CTRSafeReadMemory(reinterpret_cast<const void*>(note), &header, sizeof header)) break;
      const std::uintptr_t name = note + sizeof header;
      // The name and descriptor are each padded to a multiple of 4. For example, namesz 4 places
      // desc right after the name, and descsz 20 moves on 20 bytes.
      const std::uintptr_t desc = name + ((header.n_namesz + 3u) & ~3u);
      char owner[4] = {};
      if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
          CTRSafeReadMemory(reinterpret_cast<const void*>(name), owner, 4) &&
          std::memcmp(owner, "GNU", 4) == 0) {
        std::uint8_t bytes[16] = {};
        // Only the first 16 bytes are used, as in CTRBinaryImageReadDetails, so uuids read at
        // crash time compare equal to those read at load time.
        const std::size_t n = std::min<std::size_t>(header.n_descsz, sizeof bytes);
        if (CTRSafeReadMemory(reinterpret_cast<const void*>(desc), bytes, n)) {
          CTRHexFromBytes(bytes, sizeof bytes, uuid);
        }
        // The first GNU build-id note ends the search even if its descriptor could not be read.
        return;
      }
      note = desc + ((header.n_descsz + 3u) & ~3u);
    }
  }
}

// Only live entries (size non-zero) count, so a base left behind by an unload does not hide a
// reloaded image.
bool tableHolds(CTRWritableState* state, std::uint64_t base) {
  for (auto& entry : state->binaryImages) {
    if (field(entry.base).load(std::memory_order_acquire) == base &&
        field(entry.size).load(std::memory_order_acquire) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Returns how many entries were added, including images whose log record could not be written.
int CTRBinaryImageSafeRecordLateImages() {
  CTRWritableState* state = ctrWritableState;
  CTRContext* context = ctrContext;
  if (!CTRIsValidPointer(state) || !CTRIsValidPointer(context)) return 0;
  // The loader's own list: read without its lock, every pointer checked.
  const void* firstMap = nullptr;
  // The list head is read with a checked read because the loader may be changing it at crash time.
  if (!CTRSafeReadMemory(&_r_debug.r_map, &firstMap, sizeof firstMap)) return 0;
  int added = 0;
  CTRFile log{};
  log.descriptor = -1;
  const struct link_map* cursor = static_cast<const struct link_map*>(firstMap);
  // The guard caps the walk at 4096 maps, so a corrupt or cyclic list cannot loop forever.
  for (int guard = 0; cursor != nullptr && guard < 4096; ++guard) {
    struct link_map map {};
    if (!CTRSafeReadMemory(cursor, &map, sizeof map)) break;
    cursor = map.l_next;
    // Shared objects map their ELF header at the load bias; the program and
    // the vDSO are in the table from the start.
    const std::uintptr_t header = map.l_addr;
    ElfW(Ehdr) ehdr{};
    // Skips maps whose header is unreadable, lacks the ELF magic, or has 0 or more than 64 program
    // headers (the size of phdrs). Skips too any map whose image is already live in the table.
    if (header < kCTRMinimumValidPointer ||
        !CTRSafeReadMemory(reinterpret_cast<const void*>(header), &ehdr, sizeof ehdr) ||
        std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_phnum == 0 || ehdr.e_phnum > 64 ||
        tableHolds(state, header)) {
      continue;
    }
    ElfW(Phdr) phdrs[64];
    if (!CTRSafeReadMemory(reinterpret_cast<const void*>(header + ehdr.e_phoff), phdrs,
                           sizeof(ElfW(Phdr)) * ehdr.e_phnum)) {
      continue;
    }
    CTRBinaryImageEntry node{};
    // The span runs from the lowest to the highest PT_LOAD address. For example, segments at 0
    // (size 0x1000) and at 0x2000 (size 0x500) give a size of 0x2500.
    std::uint64_t low = UINT64_MAX, high = 0;
    for (int i = 0; i < ehdr.e_phnum; ++i) {
      if (phdrs[i].p_type == PT_LOAD) {
        low = std::min<std::uint64_t>(low, phdrs[i].p_vaddr);
        high = std::max<std::uint64_t>(high, phdrs[i].p_vaddr + phdrs[i].p_memsz);
      } else if (phdrs[i].p_type == PT_GNU_EH_FRAME) {
        node.ehFrame = header + phdrs[i].p_vaddr;
      }
    }
    if (low != 0 || high == 0) continue;  // not laid out from its header
    node.base = header;
    node.size = high;
    // Claimed like a loader callback's image; the log line follows.
    bool stored = false;
    // Claims an entry in the same order as CTRBinaryImageStoreNode. When the table is full, the
    // image is skipped and not counted.
    for (auto& entry : state->binaryImages) {
      std::uint64_t expected = 0;
      if (field(entry.base).load(std::memory_order_relaxed) != 0) continue;
      if (!field(entry.base).compare_exchange_strong(expected, node.base)) continue;
      field(entry.ehFrame).store(node.ehFrame, std::memory_order_relaxed);
      field(entry.unwindInfo).store(0, std::memory_order_relaxed);
      field(entry.crashInfo).store(0, std::memory_order_relaxed);
      field(entry.size).store(node.size, std::memory_order_release);
      stored = true;
      break;
    }
    if (!stored) continue;
    ++added;
    // The log is opened lazily on the first added image and kept open for the rest of the walk. If
    // it cannot be opened, the image stays counted but gets no record.
    if (!CTRFileIsOpen(&log) &&
        !CTRFileInitWithPathMode(&log, context->binaryImageLogPath, true, false)) {
      continue;
    }
    char uuid[33];
    // The header address serves as the bias, and the program headers already copied are reused.
    safeReadBuildID(header, phdrs, ehdr.e_phnum, uuid);
    const char* path = nullptr;
    // The name is read with a bound of 4096 bytes. An unreadable or empty name is written as a
    // null path.
    if (map.l_name != nullptr && !CTRSafeReadString(map.l_name, &path, 4096)) path = nullptr;
    CTRFileBeginSection(&log, "load");
    CTRFileBeginObject(&log);
    CTRFileWriteStringField(&log, "path", path != nullptr && path[0] != '\0' ? path : nullptr);
    CTRFileWriteStringField(&log, "uuid", uuid);
    CTRFileWriteUnsignedField(&log, "base", node.base);
    CTRFileWriteUnsignedField(&log, "size", node.size);
    CTRFileEndObject(&log);
    CTRFileEndSection(&log);
  }
  // Closed once, after the walk, and only if some image opened it.
  if (CTRFileIsOpen(&log)) CTRFileClose(&log);
  return added;
}

}  // namespace sdk
