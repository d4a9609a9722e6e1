/*
 * Finds the compact unwind encoding that covers a program counter in one loaded image and applies
 * it to a register context, moving it one frame up the stack. CTRCompactUnwindInit reads and
 * checks the section header into the context. CTRCompactUnwindLookup then scans the first-level
 * index, stores the chosen entry and the next entry's function offset in the context, and hands
 * off to the second-level page search, which resolves the encoding from the common or the
 * page-local table. CTRCompactUnwindComputeRegisters switches on the encoding's mode to the
 * frame-pointer, frameless or DWARF routine. The second-level routines read back the first-level
 * fields that Lookup stored, so Lookup must run first, and every read of target memory goes
 * through CTRSafeReadMemory, so an unreadable address gives false rather than a fault.
 */
#include "sdk/crash/ctr_compact_unwind.h"

#include <cstring>

#include "sdk/crash/capture/ctr_context.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/ctr_dwarf_unwind.h"

namespace sdk {

namespace {

// Used only to pass addresses to %p in the log calls.
void* AsPointer(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

// Copies sizeof(T) bytes from an arbitrary address through CTRSafeReadMemory and answers whether
// that read succeeded, so each caller can give up with false on unmapped memory.
template <typename T>
bool ReadAt(std::uintptr_t address, T* out) {
  return CTRSafeReadMemory(reinterpret_cast<const void*>(address), out, sizeof(T));
}

// Field offsets in a compressed second-level page header (after the kind).
constexpr std::uintptr_t kCompressedEntryPageOffset = 4;
// Each value is a byte offset from the page start to a 16-bit field, read separately; the 32-bit
// kind occupies the page's first four bytes.
constexpr std::uintptr_t kCompressedEntryCount = 6;
constexpr std::uintptr_t kCompressedEncodingsPageOffset = 8;
constexpr std::uintptr_t kCompressedEncodingsCount = 10;

// Stride of the first-level index: entry i starts at index + i * 12.
constexpr std::uint32_t kFirstLevelEntrySize = 12;

// In a compressed entry the low 24 bits are the function's offset from the first-level entry's
// function offset, and the top 8 bits are an encoding index; for example 0x05001234 gives offset
// 0x1234 and index 5.
std::uint32_t EntryFunctionOffset(std::uint32_t entry) { return entry & 0x00FFFFFF; }
std::uint32_t EntryEncodingIndex(std::uint32_t entry) { return (entry >> 24) & 0xFF; }

}  // namespace

// Refuses without writing anything when the context, unwindInfo or loadAddress is unusable.
// Otherwise it clears the whole context first, so a first-level entry left by an earlier lookup
// can never carry over into a new image.
bool CTRCompactUnwindInit(CTRCompactUnwindContext* context, std::uintptr_t unwindInfo,
                          std::uintptr_t ehFrame, std::uintptr_t loadAddress) {
  if (!CTRIsValidPointer(context)) {
    CTR_SDK_LOG_WARN("Error: invalid context passed to compact unwind init");
    return false;
  }
  if (unwindInfo < kCTRMinimumValidPointer) {
    CTR_SDK_LOG_WARN("Error: invalid unwind info passed to compact unwind init");
    return false;
  }
  if (loadAddress < kCTRMinimumValidPointer) {
    CTR_SDK_LOG_WARN("Error: invalid load address passed to compact unwind init");
    return false;
  }
  std::memset(context, 0, sizeof(*context));
  if (!ReadAt(unwindInfo, &context->unwindHeader)) {
    CTR_SDK_LOG_WARN("Error: could not read memory contents of unwindInfo\n");
    return false;
  }
  // Only header version 1 is accepted. After any refusal the context stays zeroed apart from the
  // header just read, and it must not be used for lookups.
  if (context->unwindHeader.version != 1) {
    CTR_SDK_LOG_WARN("Error: bad unwind_info structure version (%d != %d)\n",
                     static_cast<int>(context->unwindHeader.version), 1);
    return false;
  }
  // ehFrame is stored without a check; only the DWARF mode reads it.
  context->unwindInfo = unwindInfo;
  context->ehFrame = ehFrame;
  context->loadAddress = loadAddress;
  return true;
}

bool CTRCompactUnwindLookupAndCompute(CTRCompactUnwindContext* context,
                                      CTRUnwindContext* unwindContext) {
  if (!CTRIsValidPointer(context) || !CTRIsValidPointer(unwindContext)) return false;
  const std::uintptr_t pc = CTRUnwindGetPC(unwindContext);
  // A PC below the load address cannot lie in this image, and it would underflow the
  // image-relative target computed in the lookup.
  if (pc < context->loadAddress) return false;
  CTRCompactUnwindResult result{};
  if (!CTRCompactUnwindLookup(context, pc, &result)) {
    CTR_SDK_LOG_INFO("Unable to lookup compact unwind for pc %p\n", AsPointer(pc));
    return false;
  }
  if (!CTRCompactUnwindComputeRegisters(context, &result, unwindContext)) {
    CTR_SDK_LOG_ERROR("Failed to compute registers\n");
    return false;
  }
  return true;
}

bool CTRCompactUnwindLookup(CTRCompactUnwindContext* context, std::uintptr_t pc,
                            CTRCompactUnwindResult* result) {
  if (!CTRIsValidPointer(context) || !CTRIsValidPointer(result)) return false;
  const std::uint32_t count = context->unwindHeader.indexCount;
  // With one entry or fewer the index holds at most the sentinel, so no function can be bracketed.
  if (count <= 1 || pc < context->loadAddress) return false;
  // Function offsets in the section are image-relative, so the PC is turned into pc - loadAddress
  // before comparing.
  const std::uintptr_t target = pc - context->loadAddress;
  const std::uintptr_t index = context->unwindInfo + context->unwindHeader.indexSectionOffset;

  // Linear scan; the last entry is the sentinel and is never chosen.
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    CTRCompactUnwindFirstLevelEntry entry{};
    CTRCompactUnwindFirstLevelEntry next{};
    if (!ReadAt(index + static_cast<std::uintptr_t>(i) * kFirstLevelEntrySize, &entry) ||
        !ReadAt(index + static_cast<std::uintptr_t>(i + 1) * kFirstLevelEntrySize, &next)) {
      // A failed read of either neighbour ends the scan, and the result is reported as not found.
      break;
    }
    // Example: entries at 0x1000 and 0x5000 and a sentinel at 0x9000, with target 0x5200. At i=0
    // the test fails (0x5200 >= 0x5000); at i=1 it matches, and 0x9000 becomes the end bound for
    // that page's last function.
    if (entry.functionOffset <= target && target < next.functionOffset) {
      CTR_SDK_LOG_DEBUG("Found first level (second => %u)\n",
                        static_cast<unsigned>(entry.secondLevelPagesSectionOffset));
      // The second-level search and CTRCompactUnwindGetTargetAddress read these two fields back.
      context->firstLevelEntry = entry;
      context->firstLevelNextFunctionOffset = next.functionOffset;
      if (!CTRCompactUnwindLookupSecondLevel(context, pc, result)) {
        CTR_SDK_LOG_INFO("Second-level PC lookup failed\n");
        return false;
      }
      return true;
    }
  }
  CTR_SDK_LOG_WARN("Unable to find pc in first level\n");
  return false;
}

// Answers the PC's offset from the first-level entry's function start. It gives 0 both on failure
// and for a PC at or below that start, and callers treat 0 as not found.
std::uintptr_t CTRCompactUnwindGetTargetAddress(const CTRCompactUnwindContext* context,
                                                std::uintptr_t pc) {
  if (!CTRIsValidPointer(context)) return 0;
  const std::uintptr_t base = context->loadAddress + context->firstLevelEntry.functionOffset;
  if (pc <= base) {
    CTR_SDK_LOG_WARN("Error: PC is invalid\n");
    return 0;
  }
  return pc - base;
}

bool CTRCompactUnwindLookupSecondLevel(CTRCompactUnwindContext* context, std::uintptr_t pc,
                                       CTRCompactUnwindResult* result) {
  if (!CTRIsValidPointer(context) || !CTRIsValidPointer(result)) return false;
  std::uint32_t kind = 0;
  const std::uintptr_t page =
      context->unwindInfo + context->firstLevelEntry.secondLevelPagesSectionOffset;
  // The page's first 32-bit word is its kind, because regular and compressed pages have different
  // layouts.
  if (!ReadAt(page, &kind)) return false;
  if (kind == kCTRCompactUnwindSecondLevelCompressed) {
    CTR_SDK_LOG_INFO("Found a second level compressed header\n");
    return CTRCompactUnwindLookupSecondLevelCompressed(context, pc, result);
  }
  if (kind == kCTRCompactUnwindSecondLevelRegular) {
    CTR_SDK_LOG_INFO("Found a second level regular header\n");
    return CTRCompactUnwindLookupSecondLevelRegular(context, pc, result);
  }
  CTR_SDK_LOG_ERROR("Unrecognized header kind - unable to continue\n");
  return false;
}

bool CTRCompactUnwindLookupSecondLevelRegular(CTRCompactUnwindContext*, std::uintptr_t,
                                              CTRCompactUnwindResult*) {
  CTR_SDK_LOG_WARN("Encountered a regular second-level page\n");
  return false;
}

bool CTRCompactUnwindLookupSecondLevelCompressed(CTRCompactUnwindContext* context,
                                                 std::uintptr_t pc,
                                                 CTRCompactUnwindResult* result) {
  if (!CTRIsValidPointer(context) || !CTRIsValidPointer(result)) return false;
  const std::uintptr_t page =
      context->unwindInfo + context->firstLevelEntry.secondLevelPagesSectionOffset;
  std::uint16_t entryPageOffset = 0;
  std::uint16_t entryCount = 0;
  std::uint16_t encodingsPageOffset = 0;
  std::uint16_t encodingsCount = 0;
  if (!ReadAt(page + kCompressedEntryPageOffset, &entryPageOffset) ||
      !ReadAt(page + kCompressedEntryCount, &entryCount) ||
      !ReadAt(page + kCompressedEncodingsPageOffset, &encodingsPageOffset) ||
      !ReadAt(page + kCompressedEncodingsCount, &encodingsCount)) {
    return false;
  }
  // Both entryPageOffset and encodingsPageOffset count from the page start, not from the section
  // start.
  const std::uintptr_t entries = page + entryPageOffset;
  const std::uintptr_t base = context->loadAddress + context->firstLevelEntry.functionOffset;
  const std::uintptr_t target = CTRCompactUnwindGetTargetAddress(context, pc);

  // A target of 0 covers a failed lookup as well as a PC exactly at the page's base.
  if (target == 0 || entryCount == 0) {
    CTR_SDK_LOG_INFO("Unable to find PC in second level\n");
    return false;
  }

  // Binary search for the last entry whose offset is at most the target.
  std::uint32_t low = 0;
  // Invariant: entry[low] is the best candidate so far, and entries at or past high are known to
  // start after the target. Entry 0 is taken without a check; the range test below rejects a PC
  // that lies before it.
  std::uint32_t high = entryCount;  // exclusive
  while (high - low > 1) {
    // Example: offsets 0x0, 0x40 and 0x100 with target 0x80. mid=1 sets low=1 (0x40 <= 0x80),
    // mid=2 sets high=2 (0x100 > 0x80), and found is 1.
    const std::uint32_t mid = low + (high - low) / 2;
    std::uint32_t entry = 0;
    if (!ReadAt(entries + static_cast<std::uintptr_t>(mid) * 4, &entry)) return false;
    if (EntryFunctionOffset(entry) <= target) {
      low = mid;
    } else {
      high = mid;
    }
  }
  const std::uint32_t found = low;
  std::uint32_t entry = 0;
  if (!ReadAt(entries + static_cast<std::uintptr_t>(found) * 4, &entry)) return false;

  // Start and end are absolute addresses. The end is the following entry's start within the same
  // page.
  const std::uintptr_t functionStart = base + EntryFunctionOffset(entry);
  std::uintptr_t functionEnd = 0;
  if (found + 1 < entryCount) {
    std::uint32_t next = 0;
    if (!ReadAt(entries + static_cast<std::uintptr_t>(found + 1) * 4, &next)) return false;
    functionEnd = base + EntryFunctionOffset(next);
  } else {
    // The page's last function ends where the next first-level entry begins.
    functionEnd = context->loadAddress + context->firstLevelNextFunctionOffset;
  }
  // Rejects a PC that does not fall inside [functionStart, functionEnd), for example one below the
  // first entry.
  if (pc < functionStart || pc >= functionEnd) {
    CTR_SDK_LOG_WARN("PC does not match computed function range\n");
    return false;
  }

  const std::uint32_t index = EntryEncodingIndex(entry);
  std::uint32_t encoding = 0;
  const std::uint32_t commonCount = context->unwindHeader.commonEncodingsArrayCount;
  // Indices below commonCount address the section-wide common table. Higher ones address the
  // page's own table after subtracting commonCount; for example, with commonCount 10, index 12
  // reads page slot 2.
  if (index < commonCount) {
    const std::uintptr_t common =
        context->unwindInfo + context->unwindHeader.commonEncodingsArraySectionOffset;
    if (!ReadAt(common + static_cast<std::uintptr_t>(index) * 4, &encoding)) return false;
  } else {
    // An index past the page's own encodings would read whatever follows
    // them; it counts as "no unwind info".
    const std::uint32_t pageIndex = index - commonCount;
    if (pageIndex < encodingsCount &&
        !ReadAt(page + encodingsPageOffset + static_cast<std::uintptr_t>(pageIndex) * 4,
                &encoding)) {
      return false;
    }
  }
  // An encoding of 0 also results from an out-of-range page index, because encoding starts at 0
  // and is then never read.
  if (encoding == 0) {
    CTR_SDK_LOG_INFO("Entry has has no unwind info\n");
    return false;
  }
  result->encoding = encoding;
  result->functionStart = functionStart;
  result->functionEnd = functionEnd;
  return true;
}

bool CTRCompactUnwindComputeRegisters(CTRCompactUnwindContext* context,
                                      const CTRCompactUnwindResult* result,
                                      CTRUnwindContext* unwindContext) {
  if (!CTRIsValidPointer(context) || !CTRIsValidPointer(result) ||
      !CTRIsValidPointer(unwindContext)) {
    CTR_SDK_LOG_ERROR("invalid inputs\n");
    return false;
  }
  const std::uint32_t encoding = result->encoding;
  CTR_SDK_LOG_DEBUG("Computing registers for encoding %x\n", static_cast<unsigned>(encoding));
  // The mode bits pick the routine. Immediate and indirect frameless differ only in how the stack
  // size is found, and the DWARF case passes the encoding's low bits as an offset into eh_frame.
  switch (encoding & kCTRCompactUnwindModeMask) {
    case kCTRCompactUnwindModeBPFrame:
      return CTRCompactUnwindBPFrame(unwindContext);
    case kCTRCompactUnwindModeStackImmediate:
      return CTRCompactUnwindFrameless(encoding, unwindContext, result->functionStart, false);
    case kCTRCompactUnwindModeStackIndirect:
      return CTRCompactUnwindFrameless(encoding, unwindContext, result->functionStart, true);
    case kCTRCompactUnwindModeDwarf:
      return CTRCompactUnwindDwarfFrame(context, encoding & kCTRCompactUnwindDwarfSectionOffsetMask,
                                        unwindContext);
    default:
      CTR_SDK_LOG_ERROR("Invalid encoding %x\n", static_cast<unsigned>(encoding));
      return false;
  }
}

// Follows the standard frame chain: the saved frame pointer is at fp and the return address at
// fp+8, so the caller's SP is fp+16. The three setters run in that order, and the first failure
// stops the rest.
bool CTRCompactUnwindBPFrame(CTRUnwindContext* unwindContext) {
  if (!CTRIsValidPointer(unwindContext)) return false;
  const std::uintptr_t fp = CTRUnwindGetFramePointer(unwindContext);
  std::uintptr_t frame[2] = {0, 0};  // saved rbp, return address
  if (!CTRSafeReadMemory(reinterpret_cast<const void*>(fp), frame, sizeof(frame))) {
    CTR_SDK_LOG_WARN("Error: failed to read memory at address %p\n", AsPointer(fp));
    return false;
  }
  return CTRUnwindSetPC(unwindContext, frame[1]) &&
         CTRUnwindSetFramePointer(unwindContext, frame[0]) &&
         CTRUnwindSetStackPointer(unwindContext, fp + 16);
}

bool CTRCompactUnwindComputeStackSize(std::uint32_t encoding, std::uintptr_t functionStart,
                                      bool indirect, std::uint32_t* stackSize) {
  if (stackSize == nullptr) return false;
  // Bits 16–23 of the encoding. In immediate mode they give the stack size in 8-byte words, so a
  // field of 4 means 32 bytes. In indirect mode they are a byte offset into the function where a
  // 32-bit immediate is read; bits 13–15 times 8 are added to it, so 0x48 with adjust 1 gives
  // 0x50.
  const std::uint32_t field = (encoding >> 16) & 0xFF;
  if (!indirect) {
    *stackSize = field * 8;
    return true;
  }
  std::uint32_t subl = 0;
  if (!ReadAt(functionStart + field, &subl)) {
    CTR_SDK_LOG_WARN("Error: unable to read subl value\n");
    return false;
  }
  const std::uint32_t adjust = (encoding >> 13) & 0x7;
  *stackSize = subl + adjust * 8;
  return true;
}

// Unpacks the permutation as a mixed-radix number. For example, with count 3 and permutation 50:
// 50/20 gives 2 with 10 left, 10/4 gives 2 with 2 left, so the digits are [2,2,2]. Counts above 6
// are refused, and a count of 0 writes nothing.
bool CTRCompactUnwindDecompressPermutation(std::uint32_t permutation, std::uint32_t count,
                                           std::uint32_t* digits) {
  if (digits == nullptr) return false;
  std::uint32_t p = permutation;
  switch (count) {
    case 6:
    case 5:
      digits[0] = p / 120;
      p -= digits[0] * 120;
      digits[1] = p / 24;
      p -= digits[1] * 24;
      digits[2] = p / 6;
      p -= digits[2] * 6;
      digits[3] = p / 2;
      p -= digits[3] * 2;
      digits[4] = p;
      if (count == 6) digits[5] = 0;
      return true;
    case 4:
      digits[0] = p / 60;
      p -= digits[0] * 60;
      digits[1] = p / 12;
      p -= digits[1] * 12;
      digits[2] = p / 3;
      p -= digits[2] * 3;
      digits[3] = p;
      return true;
    case 3:
      digits[0] = p / 20;
      p -= digits[0] * 20;
      digits[1] = p / 4;
      p -= digits[1] * 4;
      digits[2] = p;
      return true;
    case 2:
      digits[0] = p / 5;
      p -= digits[0] * 5;
      digits[1] = p;
      return true;
    case 1:
      digits[0] = p;
      return true;
    case 0:
      return true;
    default:
      CTR_SDK_LOG_WARN("Error: unhandled number of register permutations for encoding %x\n",
                       static_cast<unsigned>(permutation));
      return false;
  }
}

// Each digit picks among register numbers 1–6 that are still free, counted in ascending order. The
// digits [2,2,2] become 3 (past 1 and 2), then 4 (1 and 2 free, 3 taken), then 5, giving [3,4,5].
// A digit beyond the free registers fails.
bool CTRCompactUnwindRemapRegisters(std::uint32_t count, std::uint32_t* registers) {
  if (registers == nullptr) return false;
  if (count > 6) {
    CTR_SDK_LOG_WARN("Error: invalid register number count %d\n", static_cast<int>(count));
    return false;
  }
  // Indexed 1–6, with slot 0 unused, so a chosen value of 0 can mean "no free register matched".
  bool taken[7] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t remaining = registers[i];
    std::uint32_t chosen = 0;
    for (std::uint32_t r = 1; r <= 6; ++r) {
      if (taken[r]) continue;
      if (remaining == 0) {
        chosen = r;
        break;
      }
      --remaining;
    }
    if (chosen == 0) {
      CTR_SDK_LOG_WARN("Error: invalid register number count %d\n", static_cast<int>(count));
      return false;
    }
    taken[chosen] = true;
    registers[i] = chosen;
  }
  return true;
}

bool CTRCompactUnwindRestoreRegisters(std::uint32_t, CTRUnwindContext* unwindContext,
                                      std::uint32_t stackSize, const std::uint32_t* registers,
                                      std::uint32_t count, std::uintptr_t* location) {
  if (!CTRIsValidPointer(unwindContext) || registers == nullptr || location == nullptr ||
      count > 6) {
    CTR_SDK_LOG_WARN("Error: invalid inputs\n");
    return false;
  }
  const std::uintptr_t sp = CTRUnwindGetStackPointer(unwindContext);
  // The saved registers sit directly below the return address at the top of the frame. With
  // stackSize 48 and three registers they are read from sp+16, sp+24 and sp+32, and slot ends at
  // sp+40, which the caller reads as the return address.
  std::uintptr_t slot = sp + stackSize - 8 * static_cast<std::uintptr_t>(count) - 8;
  for (std::uint32_t i = 0; i < count; ++i, slot += 8) {
    if (registers[i] != kCTRCompactUnwindRegisterRBP) {
      CTR_SDK_LOG_WARN("Error: skipping a restore of register %d at %p\n",
                       static_cast<int>(registers[i]), AsPointer(slot));
      continue;
    }
    std::uintptr_t value = 0;
    if (!ReadAt(slot, &value)) {
      CTR_SDK_LOG_WARN("Error: unable to read memory to set register\n");
      return false;
    }
    if (!CTRUnwindSetFramePointer(unwindContext, value)) {
      CTR_SDK_LOG_WARN("Error: unable to set FP\n");
      return false;
    }
  }
  *location = slot;
  return true;
}

bool CTRCompactUnwindFrameless(std::uint32_t encoding, CTRUnwindContext* unwindContext,
                               std::uintptr_t functionStart, bool indirect) {
  CTR_SDK_LOG_TRACE("Frameless unwind encountered with encoding %x\n",
                    static_cast<unsigned>(encoding));
  if (!CTRIsValidPointer(unwindContext)) return false;
  std::uint32_t stackSize = 0;
  if (!CTRCompactUnwindComputeStackSize(encoding, functionStart, indirect, &stackSize)) {
    CTR_SDK_LOG_WARN("Error: unable to compute stack size for encoding %x\n",
                     static_cast<unsigned>(encoding));
    return false;
  }
  // Bits 10–12 hold the saved-register count and bits 0–9 the permutation. A count of 7 is refused
  // during decompression.
  const std::uint32_t count = (encoding >> 10) & 0x7;
  const std::uint32_t permutation = encoding & 0x3FF;
  std::uint32_t registers[6] = {};
  if (!CTRCompactUnwindDecompressPermutation(permutation, count, registers)) {
    CTR_SDK_LOG_WARN("Error: unable to decompress registers %x\n", static_cast<unsigned>(encoding));
    return false;
  }
  if (!CTRCompactUnwindRemapRegisters(count, registers)) {
    CTR_SDK_LOG_WARN("Error: unable to remap registers %x\n", static_cast<unsigned>(encoding));
    return false;
  }
  std::uintptr_t location = 0;
  if (!CTRCompactUnwindRestoreRegisters(encoding, unwindContext, stackSize, registers, count,
                                        &location)) {
    CTR_SDK_LOG_WARN("Error: unable to restore registers\n");
    return false;
  }
  CTR_SDK_LOG_TRACE("SP is %p and we are reading %p\n",
                    AsPointer(CTRUnwindGetStackPointer(unwindContext)), AsPointer(location));
  std::uintptr_t pc = 0;
  // The return address is read from the slot after the saved registers, and the caller's SP is the
  // next slot. In the example above the PC comes from sp+40 and the SP becomes sp+48, which is sp
  // plus stackSize.
  if (!ReadAt(location, &pc)) {
    CTR_SDK_LOG_WARN("Error: unable to read memory to set register\n");
    return false;
  }
  CTR_SDK_LOG_TRACE("Read PC to be %p\n", AsPointer(pc));
  // A PC in the lowest page is rejected here, so the walk stops instead of resuming at a near-null
  // address.
  if (pc < kCTRMinimumValidPointer) {
    CTR_SDK_LOG_WARN("Error: computed PC is invalid\n");
    return false;
  }
  return CTRUnwindSetPC(unwindContext, pc) && CTRUnwindSetStackPointer(unwindContext, location + 8);
}

bool CTRCompactUnwindDwarfFrame(CTRCompactUnwindContext* context, std::uintptr_t dwarfOffset,
                                CTRUnwindContext* unwindContext) {
  if (!CTRIsValidPointer(context) || !CTRIsValidPointer(unwindContext)) return false;
  CTR_SDK_LOG_INFO("Trying to read dwarf data with offset %lx\n",
                   static_cast<unsigned long>(dwarfOffset));
  CTRDwarfCFIRecord record{};
  // dwarfOffset is relative to the eh_frame address recorded at init; decoding the record and
  // applying its rules is left to the DWARF routines.
  if (!CTRDwarfCFIRecordInitWithOffset(&record, context->ehFrame, dwarfOffset)) {
    CTR_SDK_LOG_ERROR("Unable to init FDE\n");
    return false;
  }
  if (!CTRDwarfUnwindComputeRegisters(&record, unwindContext)) {
    CTR_SDK_LOG_ERROR("Failed to compute DWARF registers\n");
    return false;
  }
  return true;
}

}  // namespace sdk
