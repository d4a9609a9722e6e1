/*
 * Tests the DWARF call-frame unwinder against sections assembled by hand in memory: the LEB128 and
 * encoded-pointer readers, CIE and FDE parsing, the call-frame instruction interpreter, the
 * expression stack machine, recovery of one caller frame, and lookup through an .eh_frame_hdr
 * table. Helpers build the records: AddCIE and AddFDE append them to a Bytes buffer, Build pairs
 * them, and RunTo runs the CIE's instructions and then the FDE's into one CTRDwarfState.
 * FrameFixture then starts an unwind context over a small fake stack. Failures are checked through
 * the SDK log text, read back with sdkLog() from the UnwindContextTest fixture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ctr_unwind_test_support.h"
#include "sdk/crash/ctr_dwarf_expression.h"
#include "sdk/crash/ctr_dwarf_unwind.h"

namespace sdk {
namespace {

using DwarfTest = testing::UnwindContextTest;

// Little-endian byte assembly for hand-built sections. The storage is fixed
// once reserved so that addresses taken while building stay valid.
class Bytes {
 public:
  // Everything depends on no test writing more than 4096 bytes. Growing past the reserved capacity
  // would reallocate the vector and leave every address from at() or addr() pointing at freed
  // memory.
  Bytes() { data_.reserve(4096); }
  std::size_t size() const { return data_.size(); }
  const std::uint8_t* at(std::size_t offset) const { return data_.data() + offset; }
  // The integer form of at(), used where a record stores an absolute address or where a test
  // compares against a pointer-sized value.
  std::uintptr_t addr(std::size_t offset) const {
    return reinterpret_cast<std::uintptr_t>(at(offset));
  }
  // Each int is cut to its low byte, so opcode lists can be written as plain integer initializer
  // lists.
  Bytes& u8(std::initializer_list<int> values) {
    for (int v : values) data_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Copies the value's bytes in host order. With pcrel fields and datarel table entries, this lets
  // a test store values computed from the buffer's own addresses.
  template <typename T>
  Bytes& put(T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    data_.insert(data_.end(), raw, raw + sizeof(T));
    return *this;
  }
  // Overwrites bytes already appended without growing the buffer. Length fields are written as 0
  // first and filled in here once the record's end is known, so offset + sizeof(T) must already
  // lie within size().
  template <typename T>
  void patch(std::size_t offset, T value) {
    std::memcpy(data_.data() + offset, &value, sizeof(T));
  }
  // Appends the string with its terminating NUL, which is how a CIE's augmentation string is laid
  // out.
  Bytes& str(const char* s) {
    data_.insert(data_.end(), s, s + std::strlen(s) + 1);
    return *this;
  }

 private:
  std::vector<std::uint8_t> data_;
};

// ---------------------------------------------------------------------------
// Readers

TEST(DwarfReaderTest, ReadsLEB128Numbers) {
  // Worked values: 0x7f is 127 in a single byte. 0xe5 0x8e 0x26 is 0x65 + (0x0e << 7) + (0x26 <<
  // 14) = 101 + 1792 + 622592 = 624485. Read signed, 0x80 0x7f is 0x7f << 7 = 16256; bit 6 of the
  // last byte is set, so 1 << 14 is subtracted, giving -128. The last byte, 0x02, is 2.
  const std::uint8_t bytes[] = {0x7f, 0xe5, 0x8e, 0x26, 0x80, 0x7f, 0x02};
  const void* cursor = bytes;
  EXPECT_EQ(CTRParseULEB128AndAdvance(&cursor), 127u);
  EXPECT_EQ(CTRParseULEB128AndAdvance(&cursor), 624485u);
  EXPECT_EQ(CTRParseLEB128AndAdvance(&cursor), -128);
  EXPECT_EQ(CTRParseLEB128AndAdvance(&cursor), 2);
  // The cursor ends exactly at the end of the array, so each call moved it over precisely the
  // bytes of its own number.
  EXPECT_EQ(cursor, bytes + sizeof(bytes));
  const std::uint8_t minusOne[] = {0x7f};
  cursor = minusOne;
  // One byte 0x7f read signed is 127 - 128 = -1, because bit 6 of the final byte carries the sign.
  EXPECT_EQ(CTRParseLEB128AndAdvance(&cursor), -1);
}

TEST(DwarfReaderTest, LongLEB128NumbersAreReadWholeAndTheCursorEndsAfterThem) {
  // Nine bytes (a padded encoding): the value needs its ninth byte, and the
  // next field starts after it.
  const std::uint8_t nine[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x2a};
  const void* cursor = nine;
  // The eight continuation bytes add nothing, and the ninth byte's 1 lands at shift 7 × 8 = 56.
  EXPECT_EQ(CTRParseULEB128AndAdvance(&cursor), std::uint64_t{1} << 56);
  EXPECT_EQ(cursor, nine + 9);
  EXPECT_EQ(CTRParseUint8AndAdvance(&cursor), 0x2a);

  const std::uint8_t max[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
  cursor = max;
  // Nine 0xff bytes supply 63 one bits, and the tenth byte's 0x01 supplies bit 63.
  EXPECT_EQ(CTRParseULEB128AndAdvance(&cursor), UINT64_MAX);
  EXPECT_EQ(cursor, max + 10);

  const std::uint8_t minimum[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f};
  cursor = minimum;
  // Nine 0x80 bytes add nothing. The tenth byte is shifted by 63, so only its lowest bit survives,
  // which is bit 63 alone: INT64_MIN.
  EXPECT_EQ(CTRParseLEB128AndAdvance(&cursor), INT64_MIN);
  EXPECT_EQ(cursor, minimum + 10);

  // An over-long number stops after ten bytes.
  std::uint8_t tooLong[12];
  // Every byte has its continuation bit set. Only where the cursor stops is checked, not the value
  // read.
  std::memset(tooLong, 0x80, sizeof(tooLong));
  cursor = tooLong;
  CTRParseULEB128AndAdvance(&cursor);
  EXPECT_EQ(cursor, tooLong + 10);
}

TEST_F(DwarfTest, ReadsEncodedPointers) {
  Bytes b;
  // Layout: offset 0 is a u32 0x1000, offset 4 an s16 -4, offset 6 an s32 -8, and offset 10 a u32
  // 7.
  b.put<std::uint32_t>(0x1000).put<std::int16_t>(-4).put<std::int32_t>(-8).put<std::uint32_t>(7);
  const void* cursor = b.at(0);
  // The omit encoding reads nothing and yields 0, and the cursor stays where it was.
  EXPECT_EQ(CTRParseAddressWithEncodingAndAdvance(&cursor, kCTRDwarfEhPeOmit), 0u);
  EXPECT_EQ(cursor, b.at(0));
  EXPECT_EQ(CTRParseAddressWithEncodingAndAdvance(&cursor, kCTRDwarfEhPeUdata4), 0x1000u);
  // An sdata2 value is sign-extended to 64 bits, so -4 comes back as its 64-bit two's-complement
  // pattern.
  EXPECT_EQ(CTRParseAddressWithEncodingAndAdvance(&cursor, kCTRDwarfEhPeSdata2),
            static_cast<std::uint64_t>(-4));
  // pc-relative: relative to where the value began.
  const std::uintptr_t field = b.addr(6);
  // The s32 at offset 6 is added to the field's own address: addr(6) + (-8).
  EXPECT_EQ(
      CTRParseAddressWithEncodingAndAdvance(&cursor, kCTRDwarfEhPePcrel | kCTRDwarfEhPeSdata4),
      field - 8);
  // Unhandled forms fail with the all-ones value.
  EXPECT_EQ(
      CTRParseAddressWithEncodingAndAdvance(&cursor, kCTRDwarfEhPeDatarel | kCTRDwarfEhPeUdata4),
      kCTRDwarfInvalidAddress);
  cursor = b.at(0);
  // The cursor was reset first, so this failure depends only on format 0x05 not being handled, not
  // on where the previous call left off.
  EXPECT_EQ(CTRParseAddressWithEncodingAndAdvance(&cursor, 0x05), kCTRDwarfInvalidAddress);
  // A null cursor is rejected instead of being read.
  EXPECT_EQ(CTRParseAddressWithEncodingAndAdvance(nullptr, kCTRDwarfEhPeUdata4),
            kCTRDwarfInvalidAddress);
  const std::string log = sdkLog();
  EXPECT_NE(log.find("Unhandled: encoding 0x05\n"), std::string::npos);
  EXPECT_NE(log.find("Unhandled: relative encoding 0x33\n"), std::string::npos);
}

TEST_F(DwarfTest, IndirectPointersAreReadSafely) {
  // Static storage keeps the target at a readable address for the whole test, so the indirect read
  // has real memory to load from.
  static const std::uint64_t target = 0xfeedface;
  Bytes b;
  // Slot 0 holds the target's address, and slot 8 holds 0x20, a low address used for the refusal
  // case.
  b.put<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&target)).put<std::uint64_t>(0x20);
  const void* cursor = b.at(0);
  // The indirect flag makes the reader load the 8-byte slot and then read the 8-byte value at the
  // address stored there.
  EXPECT_EQ(
      CTRParseAddressWithEncodingAndAdvance(&cursor, kCTRDwarfEhPeIndirect | kCTRDwarfEhPeUdata8),
      0xfeedfaceu);
  // A slot below 4096 is not dereferenced.
  EXPECT_EQ(
      CTRParseAddressWithEncodingAndAdvance(&cursor, kCTRDwarfEhPeIndirect | kCTRDwarfEhPeUdata8),
      kCTRDwarfInvalidAddress);
}

// ---------------------------------------------------------------------------
// Records

// Appends a CIE: version 1, "zR" with `pointerEncoding`, caf 1, daf -8,
// return address register 16, then `instructions`. Returns its offset.
std::size_t AddCIE(Bytes& b, std::uint8_t pointerEncoding, std::initializer_list<int> instructions,
                   std::uint8_t version = 1) {
  // Byte layout: the length (patched below), a CIE id of 0, the version, "zR\0", the factors as
  // 0x01, 0x78 (an SLEB128 of 120 - 128 = -8) and 0x10, augmentation data of length 0x01, then the
  // encoding byte and the instructions.
  const std::size_t start = b.size();
  b.put<std::uint32_t>(0).put<std::uint32_t>(0).u8({version}).str("zR").u8(
      {0x01, 0x78, 0x10, 0x01});
  b.u8({pointerEncoding}).u8(instructions);
  // The record length excludes its own 4-byte field, hence size - start - 4.
  b.patch<std::uint32_t>(start, static_cast<std::uint32_t>(b.size() - start - 4));
  return start;
}

// Appends an FDE for [pcBegin, pcBegin + range) with absolute 8-byte
// addresses (the CIE must use encoding 0). Returns its offset.
std::size_t AddFDE(Bytes& b, std::size_t cie, std::uint64_t pcBegin, std::uint64_t range,
                   std::initializer_list<int> instructions) {
  const std::size_t start = b.size();
  // The second word is the distance from this field, at start + 4, back to the CIE. This is how
  // the parser finds the FDE's CIE from the FDE alone.
  b.put<std::uint32_t>(0).put<std::uint32_t>(static_cast<std::uint32_t>(start + 4 - cie));
  // With encoding 0, pcBegin and range are read as raw 8-byte values. The 0x00 is a zero-length
  // augmentation data field, which "zR" requires.
  b.put<std::uint64_t>(pcBegin).put<std::uint64_t>(range).u8({0x00}).u8(instructions);
  b.patch<std::uint32_t>(start, static_cast<std::uint32_t>(b.size() - start - 4));
  return start;
}

// CIE instructions of a typical x86_64 function: CFA = rsp + 8, return
// address at CFA - 8.
#define CIE_DEFAULT_RULES 0x0c, 0x07, 0x08, 0x90, 0x01

TEST_F(DwarfTest, ParsesCIEAndFDE) {
  Bytes b;
  // With encoding pcrel|sdata4, which the test below reads back as 0x1b, the FDE's start address
  // is stored as a 4-byte offset from its own field.
  const std::size_t cie = AddCIE(b, kCTRDwarfEhPePcrel | kCTRDwarfEhPeSdata4, {CIE_DEFAULT_RULES});
  const std::size_t fde = b.size();
  b.put<std::uint32_t>(0).put<std::uint32_t>(static_cast<std::uint32_t>(fde + 4 - cie));
  // The start field holds -0x100 and the range 0x40, followed by augmentation data of length 2
  // (0xaa 0xbb) and three instruction bytes.
  b.put<std::int32_t>(-0x100).put<std::int32_t>(0x40).u8({0x02, 0xaa, 0xbb}).u8({0x41, 0x0e, 0x10});
  b.patch<std::uint32_t>(fde, static_cast<std::uint32_t>(b.size() - fde - 4));

  CTRDwarfCFIRecord record;
  // Takes the section base and the FDE's offset within it, and fills in both the FDE and the CIE
  // it points back to.
  ASSERT_TRUE(CTRDwarfCFIRecordInitWithOffset(&record, b.addr(0), fde));
  EXPECT_EQ(record.cie.version, 1);
  EXPECT_STREQ(record.cie.augmentation, "zR");
  EXPECT_EQ(record.cie.codeAlignFactor, 1u);
  EXPECT_EQ(record.cie.dataAlignFactor, -8);
  EXPECT_EQ(record.cie.returnAddressRegister, 16u);
  EXPECT_EQ(record.cie.pointerEncoding, 0x1b);
  EXPECT_EQ(record.cie.instructions.length, 5u);
  // The offset 17 is 4 (length) + 4 (id) + 1 (version) + 3 ("zR\0") + 3 (factors and register) + 1
  // (augmentation length) + 1 (encoding).
  EXPECT_EQ(record.cie.instructions.data, b.at(cie + 17));
  // The pcrel start is relative to the start field itself, which sits at fde + 8 after the length
  // and the CIE pointer.
  EXPECT_EQ(record.fde.startAddress, b.addr(fde + 8) - 0x100);
  EXPECT_EQ(record.fde.rangeSize, 0x40u);
  // The FDE's augmentation data (2 bytes) is skipped.
  EXPECT_EQ(record.fde.instructions.data, b.at(fde + 19));
  EXPECT_EQ(record.fde.instructions.length, 3u);

  EXPECT_FALSE(CTRDwarfCFIRecordInitWithOffset(&record, 0, fde));
  // Offset 0 is the CIE itself, not an FDE, and init fails on it just as it fails on a zero base.
  EXPECT_FALSE(CTRDwarfCFIRecordInitWithOffset(&record, b.addr(0), 0));
}

TEST_F(DwarfTest, UnsupportedCIEVersionLogsTwiceAndFails) {
  Bytes b;
  // Same layout as a valid CIE apart from the version byte.
  const std::size_t cie = AddCIE(b, 0, {CIE_DEFAULT_RULES}, 2);
  CTRDwarfCIERecord record;
  EXPECT_FALSE(CTRDwarfParseCIERecord(&record, b.at(cie)));
  const std::string log = sdkLog();
  const std::string message = "Error: CIE version 2 unsupported\n";
  const std::size_t first = log.find(message);
  ASSERT_NE(first, std::string::npos);
  // The second search starts past the first match, so this proves the message was logged at least
  // twice.
  EXPECT_NE(log.find(message, first + 1), std::string::npos);
}

TEST_F(DwarfTest, AugmentationStringsAreCheckedEntryByEntry) {
  // "zRS": signal frame; "zX": unknown entry; "eh": not a "z" string.
  for (const char* augmentation : {"zRS", "zX", "eh"}) {
    Bytes b;
    // A minimal CIE. "z" strings get an augmentation length of 1 and one data byte of 0x00, and
    // every variant ends with one 0x00 instruction byte.
    b.put<std::uint32_t>(0).put<std::uint32_t>(0).u8({1}).str(augmentation).u8({0x01, 0x78, 0x10});
    if (augmentation[0] == 'z') b.u8({0x01, 0x00});
    b.u8({0x00});
    b.patch<std::uint32_t>(0, static_cast<std::uint32_t>(b.size() - 4));
    CTRDwarfCIERecord record;
    const bool parsed = CTRDwarfParseCIERecord(&record, b.at(0));
    // Only "zRS" parses. "zX" fails on the unknown X entry, and "eh" fails because it does not
    // begin with "z".
    EXPECT_EQ(parsed, std::string(augmentation) == "zRS") << augmentation;
    if (parsed) {
      EXPECT_TRUE(record.signalFrame);
    }
  }
  // Augmentation data longer than its entries: the instructions start after
  // all of it.
  Bytes padded;
  padded.put<std::uint32_t>(0).put<std::uint32_t>(0).u8({1}).str("zR").u8({0x01, 0x78, 0x10});
  // The augmentation length is 2 but "R" uses only one byte (encoding 0x00). The extra 0xee must
  // be skipped by its length, not by walking the entries.
  padded.u8({0x02, 0x00, 0xee, 0x0c, 0x07, 0x08});
  padded.patch<std::uint32_t>(0, static_cast<std::uint32_t>(padded.size() - 4));
  CTRDwarfCIERecord record;
  ASSERT_TRUE(CTRDwarfParseCIERecord(&record, padded.at(0)));
  // The three bytes 0x0c 0x07 0x08 at the end are the instructions, which proves the parser
  // skipped the full two-byte augmentation block.
  EXPECT_EQ(record.instructions.data, padded.at(padded.size() - 3));
  EXPECT_EQ(record.instructions.length, 3u);

  const std::string log = sdkLog();
  EXPECT_NE(log.find("Error: Unhandled augmentation string entry X\n"), std::string::npos);
  EXPECT_NE(log.find("Error: Unimplemented: augmentation string eh\n"), std::string::npos);
}

TEST_F(DwarfTest, FDEWithZeroLengthOrZeroCIEOffsetFails) {
  Bytes b;
  // At offset 0 the length word is 0. At offset 4 a record of length 8 starts whose CIE pointer,
  // at offset 8, is 0.
  b.put<std::uint32_t>(0).put<std::uint32_t>(8).put<std::uint32_t>(0);
  CTRDwarfFDERecord fde;
  CTRDwarfCIERecord cie;
  EXPECT_FALSE(CTRDwarfParseFDERecord(&fde, true, &cie, b.at(0)));
  EXPECT_FALSE(CTRDwarfParseFDERecord(&fde, true, &cie, b.at(4)));
  const std::string log = sdkLog();
  EXPECT_NE(log.find("Error: FDE has zero length\n"), std::string::npos);
  EXPECT_NE(log.find("Error: CIE offset invalid\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Call-frame instructions

struct InstructionRun {
  // The record holds pointers into bytes, such as the instruction data. Keeping both in one object
  // ties their lifetimes together.
  Bytes bytes;
  CTRDwarfCFIRecord record{};
};

// A CIE with the default rules and an FDE at 0x401000 with `instructions`.
void Build(InstructionRun& run, std::initializer_list<int> instructions) {
  const std::size_t cie = AddCIE(run.bytes, 0, {CIE_DEFAULT_RULES});
  const std::size_t fde = AddFDE(run.bytes, cie, 0x401000, 0x100, instructions);
  ASSERT_TRUE(CTRDwarfCFIRecordInitWithAddress(&run.record, run.bytes.addr(fde)));
}

// The state starts zeroed. The CIE's instructions run to INT64_MAX so all of them apply, then the
// FDE's run up to pcOffset. The start address lets set_loc be made relative. Because of &&, the
// FDE part is skipped if the CIE part fails.
CTRDwarfState RunTo(const CTRDwarfCFIRecord& record, std::int64_t pcOffset, bool* ok) {
  CTRDwarfState state{};
  *ok = CTRDwarfInstructionsEnumerate(&record.cie.instructions, &record.cie, &state, INT64_MAX) &&
        CTRDwarfInstructionsEnumerate(&record.fde.instructions, &record.cie, &state, pcOffset,
                                      record.fde.startAddress);
  return state;
}

TEST_F(DwarfTest, InstructionsRunUpToTheProgramCounter) {
  InstructionRun run;
  // advance 1; cfa offset 16; rbp at cfa-16; advance 3; cfa offset 24.
  Build(run, {0x41, 0x0e, 0x10, 0x86, 0x02, 0x43, 0x0e, 0x18});
  bool ok = false;
  // At offset 0 only the CIE rules apply: the CFA is register 7 + 8, and 0x90 0x01 places register
  // 16 at 1 × (-8) = -8 from the CFA.
  CTRDwarfState state = RunTo(run.record, 0, &ok);
  ASSERT_TRUE(ok);
  // Offset 0: only the CIE's rules.
  EXPECT_EQ(state.cfaRegister, 7u);
  EXPECT_EQ(state.cfaRegisterOffset, 8);
  EXPECT_EQ(state.registers[16].location, kCTRDwarfRegisterInCFA);
  EXPECT_EQ(static_cast<std::int64_t>(state.registers[16].value), -8);
  EXPECT_EQ(state.registers[6].location, kCTRDwarfRegisterUnused);

  // The run stops right after the advance that reaches the offset.
  state = RunTo(run.record, 1, &ok);
  EXPECT_EQ(state.cfaRegisterOffset, 8);
  state = RunTo(run.record, 2, &ok);
  EXPECT_EQ(state.cfaRegisterOffset, 16);
  EXPECT_EQ(state.registers[6].location, kCTRDwarfRegisterInCFA);
  EXPECT_EQ(static_cast<std::int64_t>(state.registers[6].value), -16);
  // Offset 4 is exactly the next location, so the run stops again before cfa offset 24 is seen.
  state = RunTo(run.record, 4, &ok);
  EXPECT_EQ(state.cfaRegisterOffset, 16);
  state = RunTo(run.record, 5, &ok);
  EXPECT_EQ(state.cfaRegisterOffset, 24);
}

TEST_F(DwarfTest, SetLocationIsRelativeToTheFunctionStart) {
  InstructionRun run;
  // set_loc 0x401004 (absolute, 8 bytes); cfa offset 32.
  Build(run, {0x01, 0x04, 0x10, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x20});
  bool ok = false;
  CTRDwarfState state = RunTo(run.record, 3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.cfaRegisterOffset, 8);
  state = RunTo(run.record, 5, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.cfaRegisterOffset, 32);
}

TEST_F(DwarfTest, RegisterRulesAndCFAForms) {
  InstructionRun run;
  Build(run, {
                 0x09, 0x03, 0x0c,              // rbx in r12
                 0x08, 0x03,                    // rbx same value again
                 0x09, 0x0d, 0x0e,              // r13 in r14
                 0x0d, 0x06,                    // CFA register rbp
                 0x10, 0x0f, 0x02, 0x77, 0x08,  // r15 at expression "rsp + 8"
                 0x16, 0x0c, 0x02, 0x23, 0x10,  // r12 = expression "+ 16"
             });
  bool ok = false;
  const CTRDwarfState state = RunTo(run.record, 100, &ok);
  ASSERT_TRUE(ok);
  // The rule rbx in r12 was replaced by same_value, which is kept as the unused location.
  EXPECT_EQ(state.registers[3].location, kCTRDwarfRegisterUnused);
  EXPECT_EQ(state.registers[13].location, kCTRDwarfRegisterInRegister);
  EXPECT_EQ(state.registers[13].value, 14u);
  EXPECT_EQ(state.cfaRegister, 6u);
  // def_cfa_register changes only the register and keeps the CIE's offset of 8.
  EXPECT_EQ(state.cfaRegisterOffset, 8);
  EXPECT_EQ(state.registers[15].location, kCTRDwarfRegisterAtExpression);
  EXPECT_EQ(state.registers[12].location, kCTRDwarfRegisterIsExpression);

  CTRThreadState regs{};
  regs.rsp = 0x7000;
  regs.rbp = 0x7100;
  std::uint64_t cfa = 0;
  ASSERT_TRUE(CTRDwarfGetCFA(&state, &regs, &cfa));
  // The CFA is rbp 0x7100 + 8 = 0x7108.
  EXPECT_EQ(cfa, 0x7108u);
  // val_expression: the CFA is the initial value.
  EXPECT_EQ(CTRDwarfGetSavedRegister(&regs, cfa, state.registers[12]), 0x7118u);
}

TEST_F(DwarfTest, UnsupportedInstructionsFailTheRun) {
  // followedByFailedToExecute records whether the interpreter's generic failure line follows the
  // specific message. Unimplemented opcodes log only the specific one.
  struct Case {
    std::initializer_list<int> instructions;
    const char* message;
    bool followedByFailedToExecute;
  };
  const Case cases[] = {
      {{0x11, 0x03, 0x7e}, "Error: Unimplemented DWARF instruction 0x11\n", false},  // sf form
      {{0x07, 0x11}, "Error: Found an invalid DW_CFA_undefined register number\n", true},
      {{0x2f, 0x03, 0x02}, "Error: Unimplemented DWARF instruction 0x2f\n", false},
      {{0x05, 0x03, 0x02},
       "Error: Unimplemented DWARF instruction 0x5\n",
       false},  // offset_extended
      {{0x0b}, "Error: DW_CFA_restore_state without a remembered state\n", true},
      {{0xd1}, "Error: Found an invalid DW_CFA_restore register number\n", true},
      {{0x06, 0x11}, "Error: Found an invalid DW_CFA_restore register number\n", true},
      {{0x20}, "Error: Unrecognized DWARF instruction 0x20\n", true},
      {{0x0c, 0x11, 0x08}, "Error: Found an invalid DW_CFA_def_cfa register number\n", true},
      {{0x91, 0x01}, "Error: Found an invalid DW_CFA_offset register number\n", true},
  };
  for (const Case& c : cases) {
    // Each case reads only its own lines (the log opens at the first line).
    if (state_.sdkLogDescriptor >= 0) {
      ASSERT_EQ(::ftruncate(state_.sdkLogDescriptor, 0), 0);
    }
    InstructionRun run;
    Build(run, c.instructions);
    bool ok = true;
    // ok starts true, so the EXPECT_FALSE below proves that RunTo reported a failure.
    RunTo(run.record, 100, &ok);
    EXPECT_FALSE(ok) << c.message;
    const std::string log = sdkLog();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.message;
    EXPECT_EQ(log.find("Failed to execute dwarf instruction") != std::string::npos,
              c.followedByFailedToExecute)
        << c.message;
  }
}

TEST_F(DwarfTest, RememberAndRestoreStateSaveTheWholeRowIncludingTheCFA) {
  InstructionRun run;
  Build(run, {
                 0x41, 0x0e, 0x10, 0x86, 0x02,  // 1: cfa rsp+16, rbp at cfa-16
                 0x0a,                          // remember (outer)
                 0x41, 0x0d, 0x06, 0x83, 0x03,  // 2: cfa rbp+16, rbx at cfa-24
                 0x0a,                          // remember (inner)
                 0x41, 0x0c, 0x07, 0x08, 0xc6,  // 3: cfa rsp+8, rbp restored
                 0x41, 0x0b,                    // 4: back to the inner row
                 0x41, 0x0b,                    // 5: back to the outer row
             });
  bool ok = false;
  // At offset 3 the run stops at the advance to location 3, after both remembers and while the CFA
  // is still based on rbp.
  CTRDwarfState state = RunTo(run.record, 3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.cfaRegister, 6u);
  EXPECT_EQ(state.rememberedRowCount, 2u);
  // Row 3 gives rsp + 8 and restores rbp (0xc6) to the CIE rule, where rbp has none.
  state = RunTo(run.record, 4, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.cfaRegister, 7u);
  EXPECT_EQ(state.cfaRegisterOffset, 8);
  EXPECT_EQ(state.registers[6].location, kCTRDwarfRegisterUnused);
  // The first restore_state pops the inner row: the CFA is rbp + 16 and rbx is at CFA - 24, with
  // one row still remembered.
  state = RunTo(run.record, 5, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.rememberedRowCount, 1u);
  EXPECT_EQ(state.cfaRegister, 6u);
  EXPECT_EQ(state.cfaRegisterOffset, 16);
  EXPECT_EQ(state.registers[6].location, kCTRDwarfRegisterInCFA);
  EXPECT_EQ(state.registers[3].location, kCTRDwarfRegisterInCFA);
  // The second pop brings back the outer row, where rbx had no rule and the CFA was rsp + 16.
  state = RunTo(run.record, 100, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.rememberedRowCount, 0u);
  EXPECT_EQ(state.cfaRegister, 7u);
  EXPECT_EQ(state.cfaRegisterOffset, 16);
  EXPECT_EQ(static_cast<std::int64_t>(state.registers[6].value), -16);
  EXPECT_EQ(state.registers[3].location, kCTRDwarfRegisterUnused);
}

TEST_F(DwarfTest, StateStackDepthIsBoundedAndOverflowFailsCleanly) {
  InstructionRun full;
  // kCTRDwarfStateStackDepth remembers followed by as many restores. This balances exactly and
  // fills the stack to its limit once.
  std::vector<int> nested(kCTRDwarfStateStackDepth, 0x0a);
  nested.insert(nested.end(), kCTRDwarfStateStackDepth, 0x0b);
  {
    const std::size_t cie = AddCIE(full.bytes, 0, {CIE_DEFAULT_RULES});
    std::size_t fde = full.bytes.size();
    // The FDE is written with no instructions. The opcodes are appended after it, and its length
    // is patched again to cover them.
    AddFDE(full.bytes, cie, 0x401000, 0x100, {});
    // The instructions are appended by hand and the length patched.
    for (const int op : nested) full.bytes.put(static_cast<std::uint8_t>(op));
    full.bytes.patch<std::uint32_t>(fde, static_cast<std::uint32_t>(full.bytes.size() - fde - 4));
    ASSERT_TRUE(CTRDwarfCFIRecordInitWithAddress(&full.record, full.bytes.addr(fde)));
  }
  bool ok = false;
  CTRDwarfState state = RunTo(full.record, 100, &ok);
  EXPECT_TRUE(ok) << "as deep as the stack holds";
  EXPECT_EQ(state.rememberedRowCount, 0u);

  InstructionRun over;
  {
    // One remember more than the stack holds, with no restores.
    std::vector<int> deeper(kCTRDwarfStateStackDepth + 1, 0x0a);
    const std::size_t cie = AddCIE(over.bytes, 0, {CIE_DEFAULT_RULES});
    const std::size_t fde = over.bytes.size();
    AddFDE(over.bytes, cie, 0x401000, 0x100, {});
    for (const int op : deeper) over.bytes.put(static_cast<std::uint8_t>(op));
    over.bytes.patch<std::uint32_t>(fde, static_cast<std::uint32_t>(over.bytes.size() - fde - 4));
    ASSERT_TRUE(CTRDwarfCFIRecordInitWithAddress(&over.record, over.bytes.addr(fde)));
  }
  state = RunTo(over.record, 100, &ok);
  EXPECT_FALSE(ok);
  // The rejected push does not count, so the depth stays at the limit.
  EXPECT_EQ(state.rememberedRowCount, kCTRDwarfStateStackDepth);
  EXPECT_NE(sdkLog().find("Error: DW_CFA_remember_state nested deeper than 8\n"),
            std::string::npos);
}

TEST_F(DwarfTest, RestoreReturnsARegisterToTheCIEsInitialRule) {
  InstructionRun run;
  Build(run, {
                 0x86, 0x02,        // rbp at cfa-16
                 0x09, 0x10, 0x00,  // rip in rax
                 0x83, 0x03,        // rbx at cfa-24
                 0x41, 0xc6,        // 1: rbp back to "unchanged"
                 0x41, 0x06, 0x10,  // 2: rip back to cfa-8 (extended form)
             });
  bool ok = false;
  CTRDwarfState state = RunTo(run.record, 1, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.registers[6].location, kCTRDwarfRegisterInCFA);
  EXPECT_EQ(state.registers[16].location, kCTRDwarfRegisterInRegister);
  state = RunTo(run.record, 100, &ok);
  ASSERT_TRUE(ok);
  // rbp had no rule in the CIE, so restoring it makes it unused. rip goes back to the CIE rule of
  // CFA - 8.
  EXPECT_EQ(state.registers[6].location, kCTRDwarfRegisterUnused);
  EXPECT_EQ(state.registers[16].location, kCTRDwarfRegisterInCFA);
  EXPECT_EQ(static_cast<std::int64_t>(state.registers[16].value), -8);
  EXPECT_EQ(state.registers[3].location, kCTRDwarfRegisterInCFA) << "untouched by the restores";

  // A CIE has no initial rules to go back to.
  InstructionRun inCIE;
  // 0xd0 restores register 16 while the CIE itself is still running, before any initial rules have
  // been recorded.
  const std::size_t cie = AddCIE(inCIE.bytes, 0, {CIE_DEFAULT_RULES, 0xd0});
  const std::size_t fde = AddFDE(inCIE.bytes, cie, 0x401000, 0x100, {});
  ASSERT_TRUE(CTRDwarfCFIRecordInitWithAddress(&inCIE.record, inCIE.bytes.addr(fde)));
  RunTo(inCIE.record, 100, &ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(sdkLog().find("Error: DW_CFA_restore without initial rules\n"), std::string::npos);
}

TEST_F(DwarfTest, GnuArgsSizeOperandIsSkipped) {
  InstructionRun run;
  // args_size 300 (two-byte operand), then cfa offset 32.
  Build(run, {0x2e, 0xac, 0x02, 0x0e, 0x20});
  bool ok = false;
  const CTRDwarfState state = RunTo(run.record, 100, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.cfaRegister, 7u);
  EXPECT_EQ(state.cfaRegisterOffset, 32);
}

// ---------------------------------------------------------------------------
// Expressions

std::uint64_t Evaluate(std::initializer_list<int> block, const CTRThreadState* regs,
                       std::uint64_t initial, bool* ok) {
  // The block's first byte is its length, and the opcodes follow it.
  std::vector<std::uint8_t> bytes(block.begin(), block.end());
  std::uint64_t result = 0;
  *ok = CTRDwarfEvalulateExpression(bytes.data(), regs, initial, &result);
  return result;
}

TEST_F(DwarfTest, ExpressionMachineOperations) {
  CTRThreadState regs{};
  regs.rsp = 0x1000;
  regs.rbp = 0x2000;
  bool ok = false;
  // lit5 and lit7 pushed then added gives 12.
  EXPECT_EQ(Evaluate({0x03, 0x35, 0x37, 0x22}, &regs, 0, &ok), 12u);  // lit5 lit7 plus
  EXPECT_TRUE(ok);
  // breg7 with SLEB128 0x78 (-8) gives rsp 0x1000 - 8 = 0xff8.
  EXPECT_EQ(Evaluate({0x02, 0x77, 0x78}, &regs, 0, &ok), 0xff8u);  // breg7 -8
  EXPECT_TRUE(ok);
  // The initial value 0x30 is already on the stack, so plus_uconst 16 gives 0x40.
  EXPECT_EQ(Evaluate({0x02, 0x23, 0x10}, &regs, 0x30, &ok), 0x40u);  // plus_uconst 16
  EXPECT_EQ(Evaluate({0x03, 0x31, 0x32, 0x2e}, &regs, 0, &ok), 1u);  // 1 != 2
  // dup copies the initial 9, and ne of two equal values gives 0.
  EXPECT_EQ(Evaluate({0x02, 0x12, 0x2e}, &regs, 9, &ok), 0u);        // dup ne
  EXPECT_EQ(Evaluate({0x03, 0x33, 0x3f, 0x1a}, &regs, 0, &ok), 3u);  // 3 & 15
  // Pushing 1 then 2 and swapping leaves 1 on top.
  EXPECT_EQ(Evaluate({0x03, 0x31, 0x32, 0x16}, &regs, 0, &ok), 1u);  // swap

  static const std::uint64_t memory = 0x1122334455667788ULL;
  const auto address = reinterpret_cast<std::uintptr_t>(&memory);
  // The initial value is taken as an address, and 0x06 reads 8 bytes from it.
  EXPECT_EQ(Evaluate({0x01, 0x06}, &regs, address, &ok), memory);
  EXPECT_TRUE(ok);
  // deref_size 4 reads the first four bytes, which on this little-endian target are the low half
  // 0x55667788.
  EXPECT_EQ(Evaluate({0x02, 0x94, 0x04}, &regs, address, &ok), 0x55667788u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Evaluate({0x02, 0x94, 0x01}, &regs, address, &ok), 0x88u);
  // A size of 3 is rejected.
  Evaluate({0x02, 0x94, 0x03}, &regs, address, &ok);
  EXPECT_FALSE(ok);
  // Unreadable addresses fail without faulting.
  Evaluate({0x01, 0x06}, &regs, 0x40, &ok);
  EXPECT_FALSE(ok);
  Evaluate({0x02, 0x94, 0x08}, &regs, 0x40, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(DwarfTest, ExpressionFailures) {
  CTRThreadState regs{};
  bool ok = true;
  Evaluate({0x00}, &regs, 0, &ok);  // zero length
  EXPECT_FALSE(ok);
  Evaluate({0x01, 0xff}, &regs, 0, &ok);
  EXPECT_FALSE(ok);
  // breg17 names a register beyond the supported set.
  Evaluate({0x02, 0x81, 0x00}, &regs, 0, &ok);  // breg17
  EXPECT_FALSE(ok);
  const std::string log = sdkLog();
  EXPECT_NE(log.find("Error: DWARF expression length is zero\n"), std::string::npos);
  EXPECT_NE(log.find("Error: Unrecognized DWARF expression opcode 0xff\n"), std::string::npos);
  EXPECT_NE(log.find("Error: DW_OP_breg invalid register number\n"), std::string::npos);
  std::uint64_t result = 0;
  // Even the length byte of the block is unreadable at address 0x10, and the call fails.
  EXPECT_FALSE(CTRDwarfEvalulateExpression(reinterpret_cast<void*>(0x10), &regs, 0, &result));
}

TEST_F(DwarfTest, PoppingMoreThanWasPushedInvalidatesTheMachine) {
  const std::uint8_t block[] = {0x01, 0x22};  // plus with only the initial value
  CTRDwarfExpressionMachine machine;
  CTRThreadState regs{};
  // The machine starts with the initial value 5 as its only stack entry. The order of calls is
  // init, then prepare, then step, then get the result.
  ASSERT_TRUE(CTRDwarfExpressionMachineInit(&machine, block, &regs, 5));
  ASSERT_TRUE(CTRDwarfExpressionMachinePrepareForExecution(&machine));
  // plus needs two values, but only one is there, and the failed pop clears the stack pointer.
  EXPECT_FALSE(CTRDwarfExpressionMachineExecuteNextOpcode(&machine));
  EXPECT_EQ(machine.stack.pointer, nullptr);
  EXPECT_TRUE(CTRDwarfExpressionMachineIsFinished(&machine));
  std::uint64_t result = 0;
  EXPECT_FALSE(CTRDwarfExpressionMachineGetResult(&machine, &result));
}

TEST_F(DwarfTest, StackHoldsAHundredValues) {
  CTRThreadState regs{};
  // The initial value plus 99 literals fit; one more overflows.
  std::vector<std::uint8_t> block = {99};
  block.insert(block.end(), 99, 0x31);
  std::uint64_t result = 0;
  EXPECT_TRUE(CTRDwarfEvalulateExpression(block.data(), &regs, 0, &result));
  EXPECT_EQ(result, 1u);
  // A length of 100 with 100 lit1 opcodes would need 101 entries.
  block[0] = 100;
  block.push_back(0x31);
  EXPECT_FALSE(CTRDwarfEvalulateExpression(block.data(), &regs, 0, &result));
}

// ---------------------------------------------------------------------------
// One frame

// A function at 0x401000: push rbp (1 byte), then a body; rbp saved at
// CFA - 16, return address at CFA - 8.
struct FrameFixture {
  InstructionRun run;
  // With rsp at stack[0] and the CFA at rsp + 16, CFA - 16 is stack[0] (saved rbp 0x7777) and CFA
  // - 8 is stack[1] (return address 0x402468).
  alignas(16) std::uint64_t stack[4] = {0x7777, 0x402468, 0, 0};
  CTRUnwindContext context{};

  // rbp is set to 0x5555, unlike the saved 0x7777, so a test can tell whether rbp was restored
  // from the stack.
  void setUp(std::initializer_list<int> fdeInstructions, std::uint64_t pcOffset) {
    Build(run, fdeInstructions);
    CTRMachineContext mc{};
    mc.ss.rip = 0x401000 + pcOffset;
    mc.ss.rsp = reinterpret_cast<std::uintptr_t>(&stack[0]);
    mc.ss.rbp = 0x5555;
    CTRUnwindInit(&context, &mc);
  }
};

TEST_F(DwarfTest, ComputesTheCallersRegisters) {
  FrameFixture f;
  // Offset 5 lies past the advance to 1, so the CFA is rsp + 16, rip comes from stack[1], rbp from
  // stack[0], and the new rsp is the CFA.
  f.setUp({0x41, 0x0e, 0x10, 0x86, 0x02}, 5);
  ASSERT_TRUE(CTRDwarfUnwindComputeRegisters(&f.run.record, &f.context));
  const auto sp = reinterpret_cast<std::uintptr_t>(&f.stack[0]);
  EXPECT_EQ(CTRUnwindGetPC(&f.context), 0x402468u);
  EXPECT_EQ(CTRUnwindGetFramePointer(&f.context), 0x7777u);
  EXPECT_EQ(CTRUnwindGetStackPointer(&f.context), sp + 16);
}

TEST_F(DwarfTest, EpilogueInsideRememberedStateUnwindsOnBothSides) {
  // push rbp (1 byte) ... [4] remember; pop rbp; ret [6] restore_state: the
  // code after the early return has the body's rules again.
  const std::initializer_list<int> fde = {0x41, 0x0e, 0x10, 0x86, 0x02, 0x43, 0x0a,
                                          0x41, 0x0e, 0x08, 0xc6, 0x41, 0x0b};
  {
    // Between the pop and the ret: the return address is on top.
    FrameFixture f;
    // The run stops at the advance to 6, so the CFA is rsp + 8. The return address is read from
    // stack[0] (0x7777), and rbp keeps 0x5555.
    f.setUp(fde, 6);
    ASSERT_TRUE(CTRDwarfUnwindComputeRegisters(&f.run.record, &f.context));
    EXPECT_EQ(CTRUnwindGetPC(&f.context), 0x7777u);
    EXPECT_EQ(CTRUnwindGetFramePointer(&f.context), 0x5555u);
    EXPECT_EQ(CTRUnwindGetStackPointer(&f.context), reinterpret_cast<std::uintptr_t>(&f.stack[1]));
  }
  {
    // After the restored state: rbp and the return address below the CFA.
    FrameFixture f;
    // Offset 9 is past location 6, so restore_state has brought back CFA rsp + 16 with rbp at CFA
    // - 16.
    f.setUp(fde, 9);
    ASSERT_TRUE(CTRDwarfUnwindComputeRegisters(&f.run.record, &f.context));
    EXPECT_EQ(CTRUnwindGetPC(&f.context), 0x402468u);
    EXPECT_EQ(CTRUnwindGetFramePointer(&f.context), 0x7777u);
    EXPECT_EQ(CTRUnwindGetStackPointer(&f.context), reinterpret_cast<std::uintptr_t>(&f.stack[2]));
  }
}

TEST_F(DwarfTest, CFAGivenByAnExpression) {
  FrameFixture f;
  // def_cfa_expression "rsp + 16" at once; rbp at CFA - 16.
  f.setUp({0x0f, 0x02, 0x77, 0x10, 0x86, 0x02}, 5);
  ASSERT_TRUE(CTRDwarfUnwindComputeRegisters(&f.run.record, &f.context));
  EXPECT_EQ(CTRUnwindGetPC(&f.context), 0x402468u);
  EXPECT_EQ(CTRUnwindGetStackPointer(&f.context), reinterpret_cast<std::uintptr_t>(&f.stack[2]));
}

TEST_F(DwarfTest, RegisterCFADefinedAfterAnExpressionReplacesIt) {
  InstructionRun run;
  // def_cfa_expression "rsp + 64", then def_cfa rbp + 16.
  Build(run, {0x0f, 0x03, 0x77, 0xc0, 0x00, 0x0c, 0x06, 0x10});
  bool ok = false;
  const CTRDwarfState state = RunTo(run.record, 100, &ok);
  ASSERT_TRUE(ok);
  CTRThreadState regs{};
  regs.rsp = 0x7000;
  regs.rbp = 0x7100;
  std::uint64_t cfa = 0;
  ASSERT_TRUE(CTRDwarfGetCFA(&state, &regs, &cfa));
  // 0x7110 is rbp + 16. If the expression were still in effect, the result would be rsp + 64,
  // which is 0x7040.
  EXPECT_EQ(cfa, 0x7110u);
}

TEST_F(DwarfTest, UnreadableSavedRegisterBecomesZeroAndTheFrameStillSucceeds) {
  FrameFixture f;
  f.setUp({}, 5);
  CTRDwarfState state{};
  state.cfaRegister = 7;
  state.cfaRegisterOffset = 8;
  state.registers[16] = {kCTRDwarfRegisterInCFA, static_cast<std::uint64_t>(-8)};
  const auto sp = reinterpret_cast<std::uintptr_t>(&f.stack[0]);
  // This matches the CFA that the rules set just above, rsp + 8.
  const std::uint64_t cfa = sp + 8;
  // rbx "saved" at address 16: unreadable.
  state.registers[3] = {kCTRDwarfRegisterInCFA, 16 - cfa};
  f.context.registers.ss.rbx = 0x3333;
  const CTRThreadState before = f.context.registers.ss;
  ASSERT_TRUE(CTRDwarfUnwindAssignRegisters(&state, &before, cfa, &f.context));
  // The unreadable slot yields 0 and not the old 0x3333, while the return address at CFA - 8
  // (stack[0]) is still recovered.
  EXPECT_EQ(f.context.registers.ss.rbx, 0u);
  EXPECT_EQ(CTRUnwindGetPC(&f.context), 0x7777u);
  EXPECT_NE(sdkLog().find("Error: Unable to read CFA value\n"), std::string::npos);
}

TEST_F(DwarfTest, UnchangedStackPointerOrPCFailsTheFrame) {
  FrameFixture f;
  f.setUp({}, 5);
  const CTRThreadState before = f.context.registers.ss;
  CTRDwarfState state{};
  state.registers[16] = {kCTRDwarfRegisterInRegister, 0};  // rip = rax
  // The CFA equals the old rsp, so the new stack pointer would not move.
  EXPECT_FALSE(CTRDwarfUnwindAssignRegisters(&state, &before, before.rsp, &f.context));
  state.registers[16] = {kCTRDwarfRegisterUnused, 0};
  // With no rule for rip, the pc stays as it was even though rsp moves by 8.
  EXPECT_FALSE(CTRDwarfUnwindAssignRegisters(&state, &before, before.rsp + 8, &f.context));
  // After both failures the context still holds the old pc and stack pointer.
  EXPECT_EQ(f.context.registers.ss.rip, before.rip);
  EXPECT_EQ(f.context.registers.ss.rsp, before.rsp);
  const std::string log = sdkLog();
  EXPECT_NE(log.find("Error: Stack pointer hasn't changed\n"), std::string::npos);
  EXPECT_NE(log.find("Error: PC hasn't changed\n"), std::string::npos);
}

// The C library's thread and program entry points mark the end of the stack
// with an undefined return address: the frame gives a pc of 0, which ends
// the walk, without a message; any other undefined register becomes 0.
TEST_F(DwarfTest, AnUndefinedReturnAddressIsTheOutermostFrame) {
  FrameFixture f;
  // After the usual prologue rules, 0x07 0x10 makes rip undefined and 0x07 0x03 makes rbx
  // undefined.
  f.setUp({0x41, 0x0e, 0x10, 0x86, 0x02, 0x07, 0x10, 0x07, 0x03}, 5);
  f.context.registers.ss.rbx = 0x3333;
  ASSERT_TRUE(CTRDwarfUnwindComputeRegisters(&f.run.record, &f.context));
  EXPECT_EQ(CTRUnwindGetPC(&f.context), 0u);
  EXPECT_EQ(f.context.registers.ss.rbx, 0u);
  EXPECT_EQ(CTRUnwindGetFramePointer(&f.context), 0x7777u);
  EXPECT_EQ(sdkLog(), "");
}

TEST_F(DwarfTest, ProgramCounterBeforeTheFDEFails) {
  FrameFixture f;
  f.setUp({}, 0);
  // This is one byte below the FDE's start, so the offset into the function would be -1.
  f.context.registers.ss.rip = 0x400fff;
  EXPECT_FALSE(CTRDwarfUnwindComputeRegisters(&f.run.record, &f.context));
  EXPECT_NE(sdkLog().find("Error: The FDE pcOffset value cannot be negative\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// .eh_frame_hdr

TEST_F(DwarfTest, FindsTheFDEThroughTheEhFrameHdrTable) {
  Bytes b;
  // Header: version 1, eh_frame_ptr pcrel|sdata4, count udata4, table datarel|sdata4.
  b.u8({1, 0x1b, 0x03, 0x3b}).put<std::int32_t>(0).put<std::uint32_t>(2);
  const std::size_t table = b.size();
  // Four placeholder words for two (start, FDE) pairs, patched once the FDEs' offsets are known.
  b.put<std::int32_t>(0).put<std::int32_t>(0).put<std::int32_t>(0).put<std::int32_t>(0);
  const std::size_t cie = AddCIE(b, 0, {CIE_DEFAULT_RULES});
  // Two functions inside this buffer (their code is never read).
  const std::uint64_t f1 = b.addr(0) + 0x1000;
  const std::uint64_t f2 = b.addr(0) + 0x2000;
  const std::size_t fde1 = AddFDE(b, cie, f1, 0x100, {0x41, 0x0e, 0x10});
  const std::size_t fde2 = AddFDE(b, cie, f2, 0x80, {0x41, 0x0e, 0x10});
  // Table entries are datarel, relative to the header's base b.addr(0). So f1, which is base +
  // 0x1000, is stored as 0x1000, and each FDE as its buffer offset.
  b.patch<std::int32_t>(table + 0, 0x1000);
  b.patch<std::int32_t>(table + 4, static_cast<std::int32_t>(fde1));
  b.patch<std::int32_t>(table + 8, 0x2000);
  b.patch<std::int32_t>(table + 12, static_cast<std::int32_t>(fde2));

  std::uintptr_t found = 0;
  // A pc below the first entry's start has no entry.
  EXPECT_FALSE(CTRDwarfEhFrameHdrFindFDE(b.addr(0), f1 - 1, &found));
  ASSERT_TRUE(CTRDwarfEhFrameHdrFindFDE(b.addr(0), f1, &found));
  EXPECT_EQ(found, b.addr(fde1));
  // The lookup returns the entry at or below the pc and does not check the FDE's range. f2 - 1
  // gives fde1 and f2 + 0x500 gives fde2, even though both lie outside those ranges.
  ASSERT_TRUE(CTRDwarfEhFrameHdrFindFDE(b.addr(0), f2 - 1, &found));
  EXPECT_EQ(found, b.addr(fde1));
  ASSERT_TRUE(CTRDwarfEhFrameHdrFindFDE(b.addr(0), f2 + 0x500, &found));
  EXPECT_EQ(found, b.addr(fde2));

  // A pc in the gap after f1's range has no call-frame information.
  alignas(16) std::uint64_t stack[2] = {0x9999, 0x402468};
  CTRMachineContext mc{};
  mc.ss.rip = f1 + 0x180;
  mc.ss.rsp = reinterpret_cast<std::uintptr_t>(&stack[0]);
  CTRUnwindContext context;
  CTRUnwindInit(&context, &mc);
  // f1 + 0x180 is past f1's 0x100 range. The lookup still returns fde1, but the unwind rejects the
  // pc.
  EXPECT_FALSE(CTRDwarfUnwindWithEhFrameHdr(b.addr(0), &context));
  // Inside f1, after its first instruction: CFA = rsp + 16.
  mc.ss.rip = f1 + 4;
  alignas(16) std::uint64_t frame[2] = {0x1111, 0x402468};
  mc.ss.rsp = reinterpret_cast<std::uintptr_t>(&frame[0]);
  CTRUnwindInit(&context, &mc);
  ASSERT_TRUE(CTRDwarfUnwindWithEhFrameHdr(b.addr(0), &context));
  EXPECT_EQ(CTRUnwindGetPC(&context), 0x402468u);
  EXPECT_EQ(CTRUnwindGetStackPointer(&context), reinterpret_cast<std::uintptr_t>(&frame[2]));

  // Not a version-1 header.
  b.patch<std::uint8_t>(0, 2);
  EXPECT_FALSE(CTRDwarfEhFrameHdrFindFDE(b.addr(0), f1, &found));
}

}  // namespace
}  // namespace sdk
