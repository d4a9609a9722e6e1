/*
 * Recovers a caller's registers from DWARF call-frame information in an ELF .eh_frame section.
 * CTRDwarfUnwindWithEhFrameHdr binary-searches the .eh_frame_hdr table for the FDE before the pc,
 * and CTRDwarfParseFDERecord parses that FDE and its CIE in place. CTRDwarfUnwindComputeRegisters
 * then runs the CIE's instructions and then the FDE's up to the pc, building a CTRDwarfState of
 * one CFA rule and one rule per register. CTRDwarfGetCFA and CTRDwarfUnwindAssignRegisters apply
 * that state to the current frame and write the caller's registers into the unwind context. The
 * CIE must run first, since it snapshots the initial rules DW_CFA_restore needs.
 */
#include "sdk/crash/ctr_dwarf_unwind.h"

#include <cstring>

#include "sdk/crash/capture/ctr_context.h"
#include "sdk/crash/capture/ctr_sdk_log.h"

namespace sdk {

namespace {

const std::uint8_t* Bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }

void* AsPointer(std::uint64_t value) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
}

// Instructions from `cursor` to `end`.
CTRDwarfInstructions InstructionsBetween(const void* cursor, const void* end) {
  CTRDwarfInstructions instructions{};
  // When parsing has reached or passed the record's end, the result stays empty (null data, length
  // 0), which CTRDwarfInstructionsEnumerate treats as nothing to run. The length is kept in 32
  // bits.
  if (Bytes(end) > Bytes(cursor)) {
    instructions.length = static_cast<std::uint32_t>(Bytes(end) - Bytes(cursor));
    instructions.data = cursor;
  }
  return instructions;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

bool CTRDwarfCIEIsValid(const CTRDwarfCIERecord* cie) {
  // Only versions 1 and 3 are accepted, the two return-address encodings CTRDwarfParseCIERecord
  // reads, and a zero length also rejects the zeroed state of an unparsed CIE.
  return cie != nullptr && cie->length != 0 && (cie->version == 1 || cie->version == 3);
}

bool CTRDwarfCIESupportsAugmentation(const CTRDwarfCIERecord* cie) {
  // A leading 'z' means the augmentation data carries a length prefix, which is what lets
  // CTRDwarfParseFDERecord skip an FDE's augmentation data without reading its contents.
  return cie != nullptr && cie->augmentation != nullptr && cie->augmentation[0] == 'z';
}

bool CTRDwarfRegisterIsUnchanged(const CTRThreadState* a, const CTRThreadState* b,
                                 std::uint64_t number) {
  // Lets CTRDwarfUnwindAssignRegisters reject a step that leaves SP or PC where it was.
  return CTRDwarfUnwindGetRegisterValue(a, number) == CTRDwarfUnwindGetRegisterValue(b, number);
}

bool CTRDwarfParseAndProcessAugmentation(CTRDwarfCIERecord* cieRecord, const void** cursor) {
  if (cieRecord == nullptr || cursor == nullptr || cieRecord->augmentation == nullptr) {
    return false;
  }
  const char* augmentation = cieRecord->augmentation;
  // An empty augmentation string means the CIE has no augmentation data, so the cursor is already
  // at the instructions.
  if (augmentation[0] == '\0') return true;
  if (augmentation[0] != 'z') {
    CTR_SDK_LOG_WARN("Error: Unimplemented: augmentation string %s\n", augmentation);
    return false;
  }
  // The data length is read first so its end is known. Each letter then consumes its field in
  // string order: "zPLR" reads a personality encoding and pointer, then an LSDA encoding byte,
  // then the FDE pointer encoding.
  const std::uint64_t dataLength = CTRParseULEB128AndAdvance(cursor);
  const std::uint8_t* dataEnd = Bytes(*cursor) + dataLength;
  for (const char* p = augmentation + 1; *p != '\0'; ++p) {
    switch (*p) {
      case 'L':
        // Only the encoding is stored here; the LSDA pointer itself sits in each FDE's
        // augmentation data, which the FDE parser skips by length.
        cieRecord->lsdaEncoding = CTRParseUint8AndAdvance(cursor);
        break;
      case 'P': {
        cieRecord->personalityEncoding = CTRParseUint8AndAdvance(cursor);
        cieRecord->personalityFunction =
            CTRParseAddressWithEncodingAndAdvance(cursor, cieRecord->personalityEncoding);
        if (cieRecord->personalityFunction == kCTRDwarfInvalidAddress) {
          CTR_SDK_LOG_WARN("Error: Found an invalid start address\n");
          return false;
        }
        break;
      }
      case 'R':
        // This encoding governs every FDE address under this CIE: the initial location, the
        // range's storage format and DW_CFA_set_loc operands.
        cieRecord->pointerEncoding = CTRParseUint8AndAdvance(cursor);
        break;
      case 'S':
        cieRecord->signalFrame = true;
        break;
      default:
        CTR_SDK_LOG_WARN("Error: Unhandled augmentation string entry %c\n", *p);
        return false;
    }
    // Checked after each entry, so a field that overruns the declared data length fails the CIE
    // instead of letting the cursor run into the instructions.
    if (Bytes(*cursor) > dataEnd) return false;
  }
  // The instructions follow the augmentation data, whatever it still holds.
  *cursor = dataEnd;
  return true;
}

bool CTRDwarfParseCIERecord(CTRDwarfCIERecord* cieRecord, const void* address) {
  if (cieRecord == nullptr || address == nullptr) return false;
  // Zeroing leaves every encoding field 0 and signalFrame false unless the augmentation sets them.
  std::memset(cieRecord, 0, sizeof(*cieRecord));

  const void* cursor = address;
  cieRecord->length = CTRParseRecordLengthAndAdvance(&cursor);
  if (cieRecord->length == 0) {
    CTR_SDK_LOG_WARN("Error: CIE length invalid\n");
    return false;
  }
  // The length counts the bytes after the length field, so a 32-bit length of 0x14 read at 0x1000
  // puts the cursor at 0x1004 and the record end at 0x1018.
  const void* recordEnd = Bytes(cursor) + cieRecord->length;

  // In .eh_frame a CIE's id field is 0; a nonzero id is only logged and parsing goes on.
  if (CTRParseUint32AndAdvance(&cursor) != 0) {
    CTR_SDK_LOG_WARN("Error: CIE flag not found\n");
  }
  cieRecord->version = CTRParseUint8AndAdvance(&cursor);
  // For an unsupported version the string and alignment factors stay unread, and the switch below
  // returns false, so nothing past the version byte is parsed.
  const bool supported = cieRecord->version == 1 || cieRecord->version == 3;
  if (!supported) {
    CTR_SDK_LOG_WARN("Error: CIE version %u unsupported\n",
                     static_cast<unsigned>(cieRecord->version));
  } else {
    cieRecord->augmentation = CTRParseStringAndAdvance(&cursor);
    cieRecord->codeAlignFactor = CTRParseULEB128AndAdvance(&cursor);
    cieRecord->dataAlignFactor = CTRParseLEB128AndAdvance(&cursor);
  }
  // Version 1 stores the return-address register in one byte, version 3 as ULEB128.
  switch (cieRecord->version) {
    case 3:
      cieRecord->returnAddressRegister = CTRParseULEB128AndAdvance(&cursor);
      break;
    case 1:
      cieRecord->returnAddressRegister = CTRParseUint8AndAdvance(&cursor);
      break;
    default:
      CTR_SDK_LOG_WARN("Error: CIE version %u unsupported\n",
                       static_cast<unsigned>(cieRecord->version));
      return false;
  }
  if (!CTRDwarfParseAndProcessAugmentation(cieRecord, &cursor)) return false;
  // The instructions run from the end of the augmentation data to the record's end, trailing
  // padding included.
  cieRecord->instructions = InstructionsBetween(cursor, recordEnd);
  return true;
}

bool CTRDwarfParseFDERecord(CTRDwarfFDERecord* fdeRecord, bool parseCIE,
                            CTRDwarfCIERecord* cieRecord, const void* address) {
  if (fdeRecord == nullptr || cieRecord == nullptr || address == nullptr) return false;
  std::memset(fdeRecord, 0, sizeof(*fdeRecord));

  const void* cursor = address;
  fdeRecord->length = CTRParseRecordLengthAndAdvance(&cursor);
  if (fdeRecord->length == 0) {
    CTR_SDK_LOG_WARN("Error: FDE has zero length\n");
    return false;
  }
  const void* recordEnd = Bytes(cursor) + fdeRecord->length;

  // The CIE pointer is an offset measured back from this field's own address, so the field's
  // position is kept before reading it. A field at 0x2010 holding 0x30 points to a CIE at 0x1FE0.
  const void* ciePointerField = cursor;
  fdeRecord->cieOffset = CTRParseUint32AndAdvance(&cursor);
  // An id of 0 would make this record a CIE, not an FDE.
  if (fdeRecord->cieOffset == 0) {
    CTR_SDK_LOG_WARN("Error: CIE offset invalid\n");
    return false;
  }
  // With parseCIE false, the caller passes a CIE it parsed earlier; that CIE must still pass
  // CTRDwarfCIEIsValid below.
  if (parseCIE) {
    const void* cieAddress = Bytes(ciePointerField) - fdeRecord->cieOffset;
    if (!CTRDwarfParseCIERecord(cieRecord, cieAddress)) {
      CTR_SDK_LOG_WARN("Error: Unable to parse CIE record\n");
      return false;
    }
  }
  if (!CTRDwarfCIEIsValid(cieRecord)) {
    CTR_SDK_LOG_WARN("Error: CIE invalid\n");
    return false;
  }

  fdeRecord->startAddress =
      CTRParseAddressWithEncodingAndAdvance(&cursor, cieRecord->pointerEncoding);
  if (fdeRecord->startAddress == kCTRDwarfInvalidAddress) {
    CTR_SDK_LOG_WARN("Error: Found an invalid start address\n");
    return false;
  }
  fdeRecord->rangeSize =
      CTRParseAddressWithEncodingAndAdvance(&cursor, cieRecord->pointerEncoding & 0x0f);
  if (fdeRecord->rangeSize == kCTRDwarfInvalidAddress) {
    CTR_SDK_LOG_WARN("Error: Found an invalid address range\n");
    return false;
  }
  // Only the length of the FDE's augmentation data is read; its contents, such as an LSDA pointer,
  // are skipped.
  if (CTRDwarfCIESupportsAugmentation(cieRecord)) {
    const std::uint64_t augmentationLength = CTRParseULEB128AndAdvance(&cursor);
    cursor = Bytes(cursor) + augmentationLength;
  }
  fdeRecord->instructions = InstructionsBetween(cursor, recordEnd);
  return true;
}

bool CTRDwarfCFIRecordInitWithOffset(CTRDwarfCFIRecord* record, std::uintptr_t ehFrame,
                                     std::uintptr_t fdeOffset) {
  // Both parts must be nonzero, and a sum that wraps to 0 is rejected as well.
  if (record == nullptr || ehFrame == 0 || fdeOffset == 0 || ehFrame + fdeOffset == 0) {
    return false;
  }
  return CTRDwarfCFIRecordInitWithAddress(record, ehFrame + fdeOffset);
}

bool CTRDwarfCFIRecordInitWithAddress(CTRDwarfCFIRecord* record, std::uintptr_t fdeAddress) {
  if (record == nullptr || fdeAddress == 0) return false;
  // parseCIE is true, so the CIE is located through the FDE's own pointer and parsed into
  // record->cie.
  return CTRDwarfParseFDERecord(&record->fde, true, &record->cie,
                                reinterpret_cast<const void*>(fdeAddress));
}

// ---------------------------------------------------------------------------
// Call-frame instructions

namespace {

// Register numbers index the fixed rule arrays in CTRDwarfState, so every instruction checks its
// register here before writing.
bool ValidRegister(std::uint64_t number) { return number <= kCTRDwarfMaxRegisterNum; }

// DW_CFA_restore: the register's rule as the CIE's initial instructions
// left it.
bool RestoreInitialRule(CTRDwarfState* state, std::uint64_t reg) {
  if (!ValidRegister(reg)) {
    CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_restore register number\n");
    return false;
  }
  if (!state->hasInitialRules) {
    // Only an FDE can go back to the CIE's rules.
    CTR_SDK_LOG_WARN("Error: DW_CFA_restore without initial rules\n");
    return false;
  }
  // Copies location and value together from the snapshot that CTRDwarfInstructionsEnumerate takes
  // when the CIE's instructions finish, undoing any FDE rule for this register.
  state->registers[reg] = state->initialRegisters[reg];
  return true;
}

// The outcome of one of the Execute...Instruction steps below: done (true or
// false), or not an opcode that step knows.
enum class Executed { kFailed, kDone, kNotMine };

Executed Outcome(bool done) { return done ? Executed::kDone : Executed::kFailed; }

// The opcodes with an operand in their low six bits: DW_CFA_advance_loc,
// DW_CFA_offset and DW_CFA_restore.
Executed ExecutePrimaryInstruction(const void** cursor, const CTRDwarfCIERecord* cie,
                                   CTRDwarfState* state, std::int64_t* location,
                                   std::uint8_t opcode) {
  const std::uint64_t caf = cie->codeAlignFactor;
  const std::int64_t daf = cie->dataAlignFactor;

  // Every opcode with either of the top two bits set lands in this switch, so the later groups
  // only ever see opcodes 0x00 to 0x3f.
  switch (opcode & 0xc0) {
    case 0x40: {  // DW_CFA_advance_loc
      // The delta is in units of the code alignment factor, so opcode 0x44 with a factor of 1
      // advances the location by 4 bytes.
      const unsigned delta = opcode & 0x3f;
      CTR_SDK_LOG_TRACE("DW_CFA_advance_loc %u\n", delta);
      if (!CTRDwarfCIEIsValid(cie)) {
        CTR_SDK_LOG_WARN("Error: invalid inputs\n");
        return Executed::kFailed;
      }
      *location += static_cast<std::int64_t>(delta * caf);
      return Executed::kDone;
    }
    case 0x80: {  // DW_CFA_offset
      const unsigned reg = opcode & 0x3f;
      // The stored value is the signed byte offset from the CFA. Opcode 0x86 names register 6
      // (rbp), and with operand 2 and a data alignment factor of -8 it records the slot at CFA -
      // 16.
      const std::uint64_t offset = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_offset %u, %lld\n", reg,
                        static_cast<long long>(static_cast<std::int64_t>(offset) * daf));
      if (!ValidRegister(reg)) {
        CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_offset register number\n");
        return Executed::kFailed;
      }
      state->registers[reg].location = kCTRDwarfRegisterInCFA;
      state->registers[reg].value =
          static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) * daf);
      return Executed::kDone;
    }
    case 0xc0:  // DW_CFA_restore
      // The register comes from the low six bits, so this form names registers 0 to 63 only;
      // DW_CFA_restore_extended takes a ULEB128 register instead.
      CTR_SDK_LOG_TRACE("DW_CFA_restore %u\n", static_cast<unsigned>(opcode & 0x3f));
      return Outcome(RestoreInitialRule(state, opcode & 0x3f));
    default:
      return Executed::kNotMine;
  }
}

// The location opcodes (DW_CFA_nop, set_loc, advance_loc1/2/4) and the
// register rules that take no expression.
Executed ExecuteLocationOrRegisterInstruction(const void** cursor, const CTRDwarfCIERecord* cie,
                                              CTRDwarfState* state, std::int64_t* location,
                                              std::uint64_t pcBegin, std::uint8_t opcode) {
  const std::uint64_t caf = cie->codeAlignFactor;

  switch (opcode) {
    case 0x00:  // DW_CFA_nop
      CTR_SDK_LOG_TRACE("DW_CFA_nop\n");
      return Executed::kDone;
    case 0x01: {  // DW_CFA_set_loc
      // The operand uses the CIE's pointer encoding, so pc-relative and indirect forms resolve to
      // an absolute address before the subtraction below.
      const std::uint64_t address =
          CTRParseAddressWithEncodingAndAdvance(cursor, cie->pointerEncoding);
      CTR_SDK_LOG_TRACE("DW_CFA_set_loc %lu\n", static_cast<unsigned long>(address));
      if (address == kCTRDwarfInvalidAddress) return Executed::kFailed;
      // The operand is an address; locations are offsets from the FDE's start.
      *location = static_cast<std::int64_t>(address - pcBegin);
      return Executed::kDone;
    }
    case 0x02: {  // DW_CFA_advance_loc1
      // advance_loc1, 2 and 4 differ only in operand width; each delta is scaled by the code
      // alignment factor, so advance_loc2 of 0x100 with factor 1 moves 256 bytes.
      const std::uint64_t delta = CTRParseUint8AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_advance_loc1 %lld\n", static_cast<long long>(delta));
      *location += static_cast<std::int64_t>(delta * caf);
      return Executed::kDone;
    }
    case 0x03: {  // DW_CFA_advance_loc2
      const std::uint64_t delta = CTRParseUint16AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_advance_loc2 %lld\n", static_cast<long long>(delta));
      *location += static_cast<std::int64_t>(delta * caf);
      return Executed::kDone;
    }
    case 0x04: {  // DW_CFA_advance_loc4
      const std::uint64_t delta = CTRParseUint32AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_advance_loc4 %lld\n", static_cast<long long>(delta));
      *location += static_cast<std::int64_t>(delta * caf);
      return Executed::kDone;
    }
    case 0x07: {  // DW_CFA_undefined
      const std::uint64_t reg = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_undefined %llu\n", static_cast<unsigned long long>(reg));
      if (!ValidRegister(reg)) {
        CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_undefined register number\n");
        return Executed::kFailed;
      }
      // An undefined register reads back as 0 in CTRDwarfGetSavedRegister.
      state->registers[reg].location = kCTRDwarfRegisterUndefined;
      state->registers[reg].value = 0;
      return Executed::kDone;
    }
    case 0x08: {  // DW_CFA_same_value
      const std::uint64_t reg = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_same_value %llu\n", static_cast<unsigned long long>(reg));
      if (!ValidRegister(reg)) {
        CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_same_value register number\n");
        return Executed::kFailed;
      }
      // Same-value is stored as unused, which CTRDwarfUnwindAssignRegisters skips, so the caller
      // keeps the current frame's value for this register.
      state->registers[reg].location = kCTRDwarfRegisterUnused;
      state->registers[reg].value = 0;
      return Executed::kDone;
    }
    case 0x09: {  // DW_CFA_register
      const std::uint64_t reg = CTRParseULEB128AndAdvance(cursor);
      const std::uint64_t other = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_register %llu %llu\n", static_cast<unsigned long long>(reg),
                        static_cast<unsigned long long>(other));
      if (!ValidRegister(reg)) {
        CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_register number\n");
        return Executed::kFailed;
      }
      if (!ValidRegister(other)) {
        CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_register value\n");
        return Executed::kFailed;
      }
      state->registers[reg].location = kCTRDwarfRegisterInRegister;
      // value holds the other register's number, and the saved value is later read from that
      // register in the current frame.
      state->registers[reg].value = other;
      return Executed::kDone;
    }
    case 0x06: {  // DW_CFA_restore_extended
      const std::uint64_t reg = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_restore_extended %llu\n", static_cast<unsigned long long>(reg));
      // Shares RestoreInitialRule with the compact DW_CFA_restore, but names the register in
      // ULEB128.
      return Outcome(RestoreInitialRule(state, reg));
    }
    default:
      return Executed::kNotMine;
  }
}

// The CFA rules, the state stack and DW_CFA_GNU_args_size.
Executed ExecuteCFAInstruction(const void** cursor, CTRDwarfState* state, std::uint8_t opcode) {
  switch (opcode) {
    case 0x0a: {  // DW_CFA_remember_state
      CTR_SDK_LOG_TRACE("DW_CFA_remember_state\n");
      // The remembered rows form a fixed-depth stack; a push past kCTRDwarfStateStackDepth fails
      // rather than overwrite a row.
      if (state->rememberedRowCount >= kCTRDwarfStateStackDepth) {
        CTR_SDK_LOG_WARN("Error: DW_CFA_remember_state nested deeper than %u\n",
                         static_cast<unsigned>(kCTRDwarfStateStackDepth));
        return Executed::kFailed;
      }
      // The row saves the CFA rule and all register rules but not initialRegisters, which stay as
      // the CIE left them.
      CTRDwarfRow& row = state->rememberedRows[state->rememberedRowCount++];
      row.cfaRegister = state->cfaRegister;
      row.cfaRegisterOffset = state->cfaRegisterOffset;
      row.cfaExpression = state->cfaExpression;
      std::memcpy(row.registers, state->registers, sizeof(row.registers));
      return Executed::kDone;
    }
    case 0x0b: {  // DW_CFA_restore_state
      CTR_SDK_LOG_TRACE("DW_CFA_restore_state\n");
      if (state->rememberedRowCount == 0) {
        CTR_SDK_LOG_WARN("Error: DW_CFA_restore_state without a remembered state\n");
        return Executed::kFailed;
      }
      // Pops the most recent row, so nested remember and restore pairs match in reverse order.
      const CTRDwarfRow& row = state->rememberedRows[--state->rememberedRowCount];
      state->cfaRegister = row.cfaRegister;
      state->cfaRegisterOffset = row.cfaRegisterOffset;
      state->cfaExpression = row.cfaExpression;
      std::memcpy(state->registers, row.registers, sizeof(state->registers));
      return Executed::kDone;
    }
    case 0x2e: {  // DW_CFA_GNU_args_size
      // The size of the arguments pushed for a call; the CFA rule already
      // accounts for them, so the operand is read and dropped.
      const std::uint64_t size = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_GNU_args_size %llu\n", static_cast<unsigned long long>(size));
      return Executed::kDone;
    }
    case 0x0c: {  // DW_CFA_def_cfa
      const std::uint64_t reg = CTRParseULEB128AndAdvance(cursor);
      // Both operands are unsigned and the offset is not scaled by the data alignment factor, so
      // def_cfa 7, 8 gives CFA = rsp + 8.
      const std::uint64_t offset = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_def_cfa %llu, %lld\n", static_cast<unsigned long long>(reg),
                        static_cast<long long>(offset));
      if (!ValidRegister(reg)) {
        CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_def_cfa register number\n");
        return Executed::kFailed;
      }
      state->cfaRegister = reg;
      state->cfaRegisterOffset = static_cast<std::int64_t>(offset);
      // A register-based CFA replaces an expression defined before it.
      state->cfaExpression = nullptr;
      return Executed::kDone;
    }
    case 0x0d: {  // DW_CFA_def_cfa_register
      const std::uint64_t reg = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_def_cfa_register %llu\n", static_cast<unsigned long long>(reg));
      if (!ValidRegister(reg)) {
        CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_def_cfa_register register number\n");
        return Executed::kFailed;
      }
      state->cfaRegister = reg;
      state->cfaExpression = nullptr;
      return Executed::kDone;
    }
    case 0x0e: {  // DW_CFA_def_cfa_offset
      const std::uint64_t offset = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_def_cfa_offset %lld\n", static_cast<long long>(offset));
      // Keeps the CFA register and leaves any CFA expression in place; while an expression is set,
      // CTRDwarfGetCFA ignores this offset.
      state->cfaRegisterOffset = static_cast<std::int64_t>(offset);
      return Executed::kDone;
    }
    case 0x0f: {  // DW_CFA_def_cfa_expression
      // block is taken before the length is read, so it points at the length prefix that
      // CTRDwarfExpressionMachinePrepareForExecution expects; the cursor then skips the expression
      // bytes.
      const void* block = *cursor;
      const std::uint64_t length = CTRParseULEB128AndAdvance(cursor);
      CTR_SDK_LOG_TRACE("DW_CFA_def_cfa_expression %llu\n",
                        static_cast<unsigned long long>(length));
      state->cfaRegister = kCTRDwarfCFAExpressionRegister;
      state->cfaExpression = block;
      *cursor = Bytes(*cursor) + length;
      return Executed::kDone;
    }
    default:
      return Executed::kNotMine;
  }
}

// The register rules given by an expression.
Executed ExecuteExpressionInstruction(const void** cursor, CTRDwarfState* state,
                                      std::uint8_t opcode) {
  switch (opcode) {
    case 0x10:    // DW_CFA_expression
    case 0x16: {  // DW_CFA_val_expression
      const std::uint64_t reg = CTRParseULEB128AndAdvance(cursor);
      // As with the CFA expression, block points at the length prefix. The rule's value carries
      // that pointer so CTRDwarfGetSavedRegister can evaluate the bytes later, in place in the
      // section.
      const void* block = *cursor;
      const std::uint64_t length = CTRParseULEB128AndAdvance(cursor);
      const bool isVal = opcode == 0x16;
      if (isVal) {
        CTR_SDK_LOG_TRACE("DW_CFA_val_expression %llu %llu\n", static_cast<unsigned long long>(reg),
                          static_cast<unsigned long long>(length));
      } else {
        CTR_SDK_LOG_TRACE("DW_CFA_expression %llu %llu\n", static_cast<unsigned long long>(reg),
                          static_cast<unsigned long long>(length));
      }
      if (!ValidRegister(reg)) {
        if (isVal) {
          CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_val_expression register number\n");
        } else {
          CTR_SDK_LOG_WARN("Error: Found an invalid DW_CFA_expression register number\n");
        }
        return Executed::kFailed;
      }
      // A plain expression yields the address where the register is saved, while a val_expression
      // yields the register's value itself.
      state->registers[reg].location =
          isVal ? kCTRDwarfRegisterIsExpression : kCTRDwarfRegisterAtExpression;
      state->registers[reg].value = reinterpret_cast<std::uintptr_t>(block);
      *cursor = Bytes(*cursor) + length;
      return Executed::kDone;
    }
    default:
      return Executed::kNotMine;
  }
}

// Executes one instruction. `location` is the offset from the FDE's start.
bool ExecuteInstruction(const void** cursor, const CTRDwarfCIERecord* cie, CTRDwarfState* state,
                        std::int64_t* location, std::uint64_t pcBegin, std::uint8_t opcode) {
  // Each group is tried in turn and the first that claims the opcode decides the result; their
  // opcode sets do not overlap, so the order only saves work.
  Executed executed = ExecutePrimaryInstruction(cursor, cie, state, location, opcode);
  if (executed == Executed::kNotMine) {
    executed = ExecuteLocationOrRegisterInstruction(cursor, cie, state, location, pcBegin, opcode);
  }
  if (executed == Executed::kNotMine) executed = ExecuteCFAInstruction(cursor, state, opcode);
  if (executed == Executed::kNotMine) {
    executed = ExecuteExpressionInstruction(cursor, state, opcode);
  }
  if (executed != Executed::kNotMine) return executed == Executed::kDone;

  // These ranges are logged as unrecognized and every other unclaimed opcode as unimplemented;
  // both fail the instruction list.
  if ((opcode >= 0x17 && opcode <= 0x2c) || (opcode >= 0x30 && opcode <= 0x3f)) {
    CTR_SDK_LOG_WARN("Error: Unrecognized DWARF instruction 0x%x\n", static_cast<unsigned>(opcode));
    return false;
  }
  // 0x05, 0x11-0x15, 0x2d, 0x2f: the remaining factored and value-offset
  // forms and GNU extensions.
  CTR_SDK_LOG_WARN("Error: Unimplemented DWARF instruction 0x%x\n", static_cast<unsigned>(opcode));
  return false;
}

// Whether a failed opcode gets the "Failed to execute" line after its own.
bool ReportsExecuteFailure(std::uint8_t opcode) {
  // Returns false exactly for the opcodes ExecuteInstruction logs as unimplemented, so
  // CTRDwarfInstructionsEnumerate adds its generic line only for other failures.
  if (opcode == 0x05) return false;
  if (opcode >= 0x11 && opcode <= 0x15) return false;
  if (opcode == 0x2d || opcode == 0x2f) return false;
  return true;
}

}  // namespace

bool CTRDwarfInstructionsEnumerate(const CTRDwarfInstructions* instructions,
                                   const CTRDwarfCIERecord* cie, CTRDwarfState* state,
                                   std::int64_t pcOffset, std::uint64_t pcBegin) {
  if (instructions == nullptr || cie == nullptr || state == nullptr) {
    CTR_SDK_LOG_WARN("Error: inputs invalid\n");
    return false;
  }
  const void* cursor = instructions->data;
  const void* end = Bytes(instructions->data) + instructions->length;
  CTR_SDK_LOG_TRACE("Running instructions from %p to %p\n", cursor, end);
  // Nothing runs for an empty list or a pcOffset below 1; the CIE is run with INT64_MAX, so its
  // list always runs to the end.
  const bool runs = instructions->length != 0 && instructions->data != nullptr && pcOffset >= 1;

  // location counts bytes from the FDE's start. The loop stops after the first instruction that
  // brings it to pcOffset or beyond: with pcOffset 5, an advance to 4 keeps going, and an advance
  // to 7 stops before the rules that follow it.
  std::int64_t location = 0;
  while (runs && Bytes(cursor) < Bytes(end)) {
    const std::uint8_t opcode = CTRParseUint8AndAdvance(&cursor);
    if (!ExecuteInstruction(&cursor, cie, state, &location, pcBegin, opcode)) {
      if (ReportsExecuteFailure(opcode)) {
        CTR_SDK_LOG_WARN("Error: Failed to execute dwarf instruction 0x%x\n",
                         static_cast<unsigned>(opcode));
      }
      return false;
    }
    if (location >= pcOffset) break;
  }
  // Matched by pointer identity, so only a call given the CIE's own instructions member records
  // the initial rules, even when no instruction ran.
  if (instructions == &cie->instructions) {
    std::memcpy(state->initialRegisters, state->registers, sizeof(state->initialRegisters));
    state->hasInitialRules = true;
  }
  return true;
}

// ---------------------------------------------------------------------------
// One frame

std::uint64_t CTRDwarfGetSavedRegister(const CTRThreadState* registers, std::uint64_t cfa,
                                       CTRDwarfRegister dRegister) {
  CTR_SDK_LOG_TRACE("Getting register %x\n", static_cast<unsigned>(dRegister.location));
  // Every failure, an undefined rule and any unknown location all give 0, which the caller stores
  // as the register's value.
  switch (dRegister.location) {
    case kCTRDwarfRegisterInCFA: {
      std::uint64_t value = 0;
      // value is a signed offset held in 64 bits, so the sum wraps: a CFA of 0x8000 with -16 reads
      // the slot at 0x7FF0.
      const std::uint64_t address = cfa + dRegister.value;
      if (!CTRSafeReadMemory(AsPointer(address), &value, sizeof(value))) {
        CTR_SDK_LOG_WARN("Error: Unable to read CFA value\n");
        return 0;
      }
      return value;
    }
    case kCTRDwarfRegisterUndefined:
      return 0;
    case kCTRDwarfRegisterInRegister:
      return CTRDwarfUnwindGetRegisterValue(registers, dRegister.value);
    case kCTRDwarfRegisterAtExpression: {
      std::uint64_t address = 0;
      // The CFA is pushed as the initial stack value, so the expression computes relative to it.
      if (!CTRDwarfEvalulateExpression(AsPointer(dRegister.value), registers, cfa, &address)) {
        CTR_SDK_LOG_WARN("Error: unable to evaluate expression\n");
        return 0;
      }
      std::uint64_t value = 0;
      if (!CTRSafeReadMemory(AsPointer(address), &value, sizeof(value))) {
        CTR_SDK_LOG_WARN("Error: Unable to read memory computed from expression\n");
        return 0;
      }
      return value;
    }
    case kCTRDwarfRegisterIsExpression: {
      std::uint64_t value = 0;
      if (!CTRDwarfEvalulateExpression(AsPointer(dRegister.value), registers, cfa, &value)) {
        CTR_SDK_LOG_WARN("Error: unable to evaluate expression\n");
        return 0;
      }
      return value;
    }
    default:
      CTR_SDK_LOG_WARN("Error: Unrecognized register save location 0x%x\n",
                       static_cast<unsigned>(dRegister.location));
      return 0;
  }
}

bool CTRDwarfGetCFA(const CTRDwarfState* state, const CTRThreadState* registers,
                    std::uint64_t* cfa) {
  if (state == nullptr || registers == nullptr || cfa == nullptr) {
    CTR_SDK_LOG_WARN("Error: invalid input\n");
    return false;
  }
  // An expression takes precedence over the register rule and is evaluated with 0 as its initial
  // value. Otherwise CFA = register + offset, so rsp 0x7FF0 with offset 16 gives 0x8000.
  if (state->cfaExpression != nullptr) {
    if (!CTRDwarfEvalulateExpression(state->cfaExpression, registers, 0, cfa)) {
      CTR_SDK_LOG_WARN("Error: failed to compute CFA expression\n");
      return false;
    }
    return true;
  }
  *cfa = CTRDwarfUnwindGetRegisterValue(registers, state->cfaRegister) +
         static_cast<std::uint64_t>(state->cfaRegisterOffset);
  return true;
}

bool CTRDwarfUnwindAssignRegisters(const CTRDwarfState* state, const CTRThreadState* registers,
                                   std::uint64_t cfa, CTRUnwindContext* context) {
  if (state == nullptr || registers == nullptr || !CTRIsValidPointer(context)) {
    CTR_SDK_LOG_ERROR("Error: input invalid\n");
    return false;
  }
  // Works on a copy so the context is untouched when any step fails. Rules are evaluated against
  // registers, the current frame, never the partly updated copy, so a rule reading another
  // register sees the callee's value.
  CTRMachineContext updated = context->registers;
  CTRThreadState* next = CTRUnwindGetThreadState(&updated);
  for (std::uint64_t number = 0; number <= kCTRDwarfMaxRegisterNum; ++number) {
    // An unused rule leaves the register as copied from the current frame.
    if (state->registers[number].location == kCTRDwarfRegisterUnused) continue;
    const std::uint64_t value = CTRDwarfGetSavedRegister(registers, cfa, state->registers[number]);
    if (!CTRDwarfUnwindSetRegisterValue(next, number, value)) {
      CTR_SDK_LOG_WARN("Error: Unable to restore register value\n");
      return false;
    }
  }
  // The caller's stack pointer is the CFA itself, and this overrides any rule recorded for rsp.
  if (!CTRDwarfUnwindSetRegisterValue(next, kCTRDwarfRegisterRSP, cfa)) {
    CTR_SDK_LOG_WARN("Error: Unable to restore SP value\n");
    return false;
  }
  if (state->registers[kCTRDwarfRegisterRIP].location == kCTRDwarfRegisterUndefined) {
    // The outermost frame: its program counter of 0 ends the walk.
    context->registers = updated;
    return true;
  }
  // A step that leaves SP or PC unchanged made no progress and is rejected, so a walk cannot
  // repeat the same frame.
  if (CTRDwarfRegisterIsUnchanged(next, registers, kCTRDwarfRegisterRSP)) {
    CTR_SDK_LOG_WARN("Error: Stack pointer hasn't changed\n");
    return false;
  }
  if (CTRDwarfRegisterIsUnchanged(next, registers, kCTRDwarfRegisterRIP)) {
    CTR_SDK_LOG_WARN("Error: PC hasn't changed\n");
    return false;
  }
  context->registers = updated;
  return true;
}

bool CTRDwarfUnwindComputeRegisters(const CTRDwarfCFIRecord* record, CTRUnwindContext* context) {
  if (record == nullptr || !CTRIsValidPointer(context)) return false;
  CTRDwarfState state;
  // Zeroing gives no CFA expression, no remembered rows and hasInitialRules false until the CIE's
  // instructions finish.
  std::memset(&state, 0, sizeof(state));

  if (!CTRDwarfInstructionsEnumerate(&record->cie.instructions, &record->cie, &state, INT64_MAX)) {
    CTR_SDK_LOG_WARN("Error: Unable to run CIE instructions\n");
    return false;
  }
  const std::uintptr_t pc = CTRUnwindGetPC(context);
  // The unsigned difference is cast to signed, so a pc below the FDE start becomes negative and is
  // rejected: pc 0x1000 with start 0x1010 gives -16.
  const auto pcOffset = static_cast<std::int64_t>(pc - record->fde.startAddress);
  if (pcOffset < 0) {
    CTR_SDK_LOG_WARN("Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  // pcBegin lets DW_CFA_set_loc turn its absolute address into the same offset scale as pcOffset.
  if (!CTRDwarfInstructionsEnumerate(&record->fde.instructions, &record->cie, &state, pcOffset,
                                     record->fde.startAddress)) {
    CTR_SDK_LOG_WARN("Error: Unable to run FDE instructions\n");
    return false;
  }
  // The CFA and every saved register are computed from the current frame's registers before any of
  // them is replaced.
  const CTRThreadState* registers = CTRUnwindGetThreadState(&context->registers);
  std::uint64_t cfa = 0;
  if (!CTRDwarfGetCFA(&state, registers, &cfa)) {
    CTR_SDK_LOG_WARN("Error: failed to get CFA\n");
    return false;
  }
  if (!CTRDwarfUnwindAssignRegisters(&state, registers, cfa, context)) {
    CTR_SDK_LOG_ERROR("Error: Unable to assign DWARF registers\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// .eh_frame_hdr (ELF images)

namespace {

template <typename T>
bool ReadAt(std::uintptr_t address, T* out) {
  // Reads sizeof(T) bytes through CTRSafeReadMemory; for the two-int entry array that is 8 bytes,
  // one table entry.
  return CTRSafeReadMemory(reinterpret_cast<const void*>(address), out, sizeof(T));
}

// The table encoding that linkers write: 4-byte signed offsets from the
// start of the header (DW_EH_PE_datarel | DW_EH_PE_sdata4).
constexpr std::uint8_t kTableEncoding = kCTRDwarfEhPeDatarel | kCTRDwarfEhPeSdata4;

// Reads a header field (eh_frame_ptr, fde_count) in the few encodings that
// appear there; the field must be readable through the safe read.
bool ReadHeaderValue(std::uintptr_t* cursor, std::uint8_t encoding, std::uintptr_t hdr,
                     std::uint64_t* value) {
  // Unlike CTRParseAddressWithEncodingAndAdvance, this reads through CTRSafeReadMemory, adds a
  // data-relative base (the header's own address) and rejects indirect values. The cursor moves
  // only after a successful read.
  const std::uintptr_t start = *cursor;
  std::uint64_t raw = 0;
  switch (encoding & 0x0f) {
    case kCTRDwarfEhPeUdata4: {
      std::uint32_t v = 0;
      if (!ReadAt(start, &v)) return false;
      raw = v;
      *cursor += 4;
      break;
    }
    case kCTRDwarfEhPeSdata4: {
      std::int32_t v = 0;
      if (!ReadAt(start, &v)) return false;
      raw = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
      *cursor += 4;
      break;
    }
    case kCTRDwarfEhPeAbsptr:
    case kCTRDwarfEhPeUdata8:
    case kCTRDwarfEhPeSdata8: {
      if (!ReadAt(start, &raw)) return false;
      *cursor += 8;
      break;
    }
    default:
      return false;
  }
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case kCTRDwarfEhPePcrel:
      raw += start;
      break;
    case kCTRDwarfEhPeDatarel:
      raw += hdr;
      break;
    default:
      return false;
  }
  if ((encoding & kCTRDwarfEhPeIndirect) != 0) return false;
  *value = raw;
  return true;
}

}  // namespace

bool CTRDwarfEhFrameHdrFindFDE(std::uintptr_t ehFrameHdr, std::uintptr_t pc,
                               std::uintptr_t* fdeAddress) {
  if (ehFrameHdr < kCTRMinimumValidPointer || fdeAddress == nullptr) return false;
  std::uint8_t header[4] = {};  // version, eh_frame_ptr_enc, fde_count_enc, table_enc
  if (!CTRSafeReadMemory(reinterpret_cast<const void*>(ehFrameHdr), header, sizeof(header))) {
    return false;
  }
  // Only version 1 of the header layout is understood.
  if (header[0] != 1) {
    CTR_SDK_LOG_WARN("Error: unsupported .eh_frame_hdr version %u\n",
                     static_cast<unsigned>(header[0]));
    return false;
  }
  std::uintptr_t cursor = ehFrameHdr + 4;
  std::uint64_t ehFramePtr = 0;
  std::uint64_t count = 0;
  // eh_frame_ptr must be decoded to move the cursor past it to fde_count, so an omitted or
  // unreadable value fails the lookup.
  if (header[1] == kCTRDwarfEhPeOmit ||
      !ReadHeaderValue(&cursor, header[1], ehFrameHdr, &ehFramePtr)) {
    return false;
  }
  // The table must use exactly the 4-byte data-relative form, so each entry is two signed 32-bit
  // offsets and entries sit 8 bytes apart.
  if (header[2] == kCTRDwarfEhPeOmit || header[3] != kTableEncoding ||
      !ReadHeaderValue(&cursor, header[2], ehFrameHdr, &count) || count == 0) {
    // Without the sorted table the section would have to be searched
    // linearly, which a crash-time step does not do.
    CTR_SDK_LOG_WARN("Error: .eh_frame_hdr has no search table\n");
    return false;
  }
  const std::uintptr_t table = cursor;
  // Last entry whose initial location is at or below the pc.
  std::uint64_t low = 0;
  std::uint64_t high = count;  // exclusive
  std::int32_t entry[2] = {0, 0};
  bool found = false;
  std::int32_t best[2] = {0, 0};
  // Entries at or below the pc become the best so far, and the search continues to their right.
  // With starts at hdr+0x100, +0x200 and +0x300 and pc at hdr+0x250, mid 1 becomes best and low
  // becomes 2. Mid 2 is above the pc, so high becomes 2 and entry 1 is chosen.
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (!ReadAt(table + static_cast<std::uintptr_t>(mid) * 8, &entry)) return false;
    // Each start is a signed offset from the header, widened through intptr_t so that a negative
    // offset points below it.
    const std::uintptr_t start =
        ehFrameHdr + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(entry[0]));
    if (start <= pc) {
      found = true;
      best[0] = entry[0];
      best[1] = entry[1];
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // A pc below the first entry's start has no FDE.
  if (!found) {
    CTR_SDK_LOG_WARN("Unable to find FDE for pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  *fdeAddress = ehFrameHdr + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(best[1]));
  return true;
}

bool CTRDwarfUnwindWithEhFrameHdr(std::uintptr_t ehFrameHdr, CTRUnwindContext* context) {
  if (!CTRIsValidPointer(context)) return false;
  const std::uintptr_t pc = CTRUnwindGetPC(context);
  std::uintptr_t fde = 0;
  if (context->foundFDE != 0 && context->foundFDEHeader == ehFrameHdr &&
      context->foundFDEPC == pc) {
    // Found, and seen mapped, for this pc a step ago (every other thread is
    // stopped while the walk runs).
    fde = context->foundFDE;
  } else {
    if (!CTRDwarfEhFrameHdrFindFDE(ehFrameHdr, pc, &fde)) return false;
    // The records are parsed in place; make sure the FDE is mapped first.
    std::uint32_t probe = 0;
    if (!ReadAt(fde, &probe)) return false;
    // The cache is keyed on both header and pc and is written only after the FDE's first word read
    // back, so a later hit skips both the search and the probe.
    context->foundFDEHeader = ehFrameHdr;
    context->foundFDEPC = pc;
    context->foundFDE = fde;
  }
  CTRDwarfCFIRecord record;
  std::memset(&record, 0, sizeof(record));
  if (!CTRDwarfCFIRecordInitWithAddress(&record, fde)) {
    CTR_SDK_LOG_ERROR("Unable to init FDE\n");
    return false;
  }
  // The table only says where the last function before the pc begins; the
  // pc may lie past its end (code without call-frame information).
  if (pc < record.fde.startAddress || pc - record.fde.startAddress >= record.fde.rangeSize) {
    // Accepted pcs run from the start up to start + range - 1: start 0x1000 with range 0x40
    // accepts 0x1000 through 0x103F. Comparing pc - start avoids overflow in start + range.
    CTR_SDK_LOG_WARN("PC %p is outside of the FDE's range\n", reinterpret_cast<void*>(pc));
    return false;
  }
  // context->registers is replaced only when every step succeeds, so a failed step leaves the
  // frame as it was.
  if (!CTRDwarfUnwindComputeRegisters(&record, context)) {
    CTR_SDK_LOG_ERROR("Failed to compute DWARF registers\n");
    return false;
  }
  return true;
}

}  // namespace sdk
