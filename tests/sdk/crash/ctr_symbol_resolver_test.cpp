// Symbol resolution: images of a binary-images record, the move of an
// address to the image loaded now, symbol names from dladdr and the image's
// own symbol table.
#include "sdk/crash/ctr_symbol_resolver.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "crash_context_fixture.h"
#include "platform/images/executable_image.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/ctr_symbol_table.h"

namespace sdk {

// A function of this test program with a name the tests look for.
__attribute__((noinline)) int SymexKnownFunction(int value) {
  // The empty volatile asm with a memory clobber is a compiler barrier, so the function keeps a
  // real body at its own address that the tests can offset into.
  asm volatile("" ::: "memory");
  return value * 3 + 1;
}

namespace {

using testing::CrashContextTest;

// Turns a function pointer into an integer, so tests can add byte offsets and move it to the
// crashed base.
std::uintptr_t address(int (*function)(int)) { return reinterpret_cast<std::uintptr_t>(function); }

// The run-time address of this program's ELF header, the image's "base".
std::uintptr_t programBase() {
  Dl_info info{};
  // dladdr returns zero when the address is in no loaded object; the zero-initialized Dl_info then
  // makes the base 0, and EXPECT_NE lets the test go on.
  EXPECT_NE(::dladdr(reinterpret_cast<void*>(address(&SymexKnownFunction)), &info), 0);
  return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// The program's UUID as the binary image table writes it.
std::string programUUID() {
  // An empty result, when no running image is found, is what the resolver tests check before
  // skipping.
  auto image = platform::ExecutableImage::running();
  std::string hex;
  if (!image) return hex;
  const auto& id = image->buildID();
  // Always 32 hex digits: a build ID shorter than 16 bytes is padded with "00", and a longer one
  // (such as a 20-byte ID) keeps only its first 16 bytes.
  for (std::size_t i = 0; i < 16; ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", i < id.size() ? id[i] : 0);
    hex += digits;
  }
  return hex;
}

// One object of a binary images record: the section it goes in ("load" or "unload"), then path,
// uuid, base and size.
struct ImageLine {
  const char* section;
  const char* path;
  std::string uuid;
  std::uint64_t base;
  std::uint64_t size;
};

// Each line becomes its own section holding one object; ASSERT_TRUE returns from this void helper
// if the file cannot be opened.
void writeImages(const std::string& path, const std::vector<ImageLine>& lines) {
  CTRFile file{};
  ASSERT_TRUE(CTRFileInitWithPathMode(&file, path.c_str(), false, false));
  for (const ImageLine& line : lines) {
    CTRFileBeginSection(&file, line.section);
    CTRFileBeginObject(&file);
    CTRFileWriteStringField(&file, "path", line.path);
    CTRFileWriteStringField(&file, "uuid", line.uuid.c_str());
    CTRFileWriteUnsignedField(&file, "base", line.base);
    CTRFileWriteUnsignedField(&file, "size", line.size);
    CTRFileEndObject(&file);
    CTRFileEndSection(&file);
  }
  CTRFileClose(&file);
}

// A crashed process that had this program loaded at another base.
constexpr std::uint64_t kCrashedBase = 0x7000000000;
// The record's image covers [kCrashedBase, kCrashedBase + kImageSize); the last resolver test uses
// the end as the first address outside it.
constexpr std::uint64_t kImageSize = 0x40000000;

class CTRSymbolResolverTest : public CrashContextTest {
 protected:
  std::string writeProgramImages() {
    const std::string path = root().file("binary_images.clsrecord");
    writeImages(
        path, {{"load", "/opt/varnel/bin/varnel-client", programUUID(), kCrashedBase, kImageSize}});
    return path;
  }
  // Keeps the address's offset from this program's base and moves it to the crashed base, e.g.
  // base + 0x2000 becomes 0x7000002000.
  std::uint64_t crashedAddress(std::uintptr_t now) { return kCrashedBase + (now - programBase()); }
};

TEST_F(CTRSymbolResolverTest, LoadsOnlyLoadLinesWithBaseAndSizeSortedByBase) {
  const std::string path = root().file("images.clsrecord");
  // /a is written after /b but has the lower base, so sorting puts it first; the unload line
  // shares /a's base and must not be loaded.
  writeImages(path, {{"load", "/b", "bb", 0x3000, 0x100},
                     {"unload", "/c", "cc", 0x1000, 0x100},
                     {"load", "/a", "aa", 0x1000, 0x100}});
  {
    // A load line without a size and one with a null base are left out.
    CTRFile file{};
    ASSERT_TRUE(CTRFileInit(&file, path.c_str(), false));
    CTRFileBeginSection(&file, "load");
    CTRFileBeginObject(&file);
    CTRFileWriteUnsignedField(&file, "base", 0x500);
    CTRFileEndObject(&file);
    CTRFileEndSection(&file);
    CTRFileBeginSection(&file, "load");
    CTRFileBeginObject(&file);
    CTRFileWriteStringField(&file, "base", nullptr);
    CTRFileWriteUnsignedField(&file, "size", 4);
    CTRFileEndObject(&file);
    CTRFileEndSection(&file);
    CTRFileClose(&file);
  }
  CTRSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(path));
  // The two hand-written load lines lack a size or have a null base, so only /a and /b are kept.
  ASSERT_EQ(resolver.binaryImages().size(), 2u);
  EXPECT_EQ(resolver.binaryImages()[0]["path"].asString(), "/a");
  EXPECT_EQ(resolver.binaryImages()[1]["path"].asString(), "/b");

  // Lookup uses the half-open range [base, base + size): 0x10ff is the last byte of /a, 0x1100 is
  // one past it and 0xfff is one before it.
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x1000)["path"].asString(), "/a");
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x10ff)["path"].asString(), "/a");
  EXPECT_TRUE(resolver.loadedBinaryImageForPC(0x1100).isNone());
  EXPECT_TRUE(resolver.loadedBinaryImageForPC(0xfff).isNone());
  EXPECT_EQ(resolver.loadedBinaryImageForPC(0x3050)["path"].asString(), "/b");
}

TEST_F(CTRSymbolResolverTest, UnreadableOrEmptyPathFails) {
  CTRSymbolResolver resolver;
  // An empty path and a missing file both fail.
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(""));
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(root().file("missing.clsrecord")));
  // A readable file without any load line still loads (nothing to resolve).
  const std::string path = root().file("unloads.clsrecord");
  writeImages(path, {{"unload", "/c", "cc", 0x1000, 0x100}});
  // A file with only unload lines succeeds and leaves the image list empty.
  EXPECT_TRUE(resolver.loadBinaryImagesFromFile(path));
  EXPECT_TRUE(resolver.binaryImages().empty());
}

TEST_F(CTRSymbolResolverTest, ResolvesAnAddressOfTheCrashedProcessInTheImageLoadedNow) {
  // Without a build ID the record's UUID could not match the loaded image, so the test skips.
  if (programUUID().empty()) GTEST_SKIP() << "test program has no build-id";
  CTRSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeProgramImages()));
  auto frame =
      CTRStackFrame::stackFrameWithAddress(crashedAddress(address(&SymexKnownFunction) + 4));
  ASSERT_TRUE(resolver.updateStackFrame(*frame));
  ASSERT_TRUE(frame->symbol().has_value());
  EXPECT_NE(frame->symbol()->find("SymexKnownFunction"), std::string::npos) << *frame->symbol();
  // The test expects the raw symbol to equal the symbol for this function.
  EXPECT_EQ(frame->rawSymbol(), frame->symbol());
  EXPECT_EQ(frame->offset(), 4u);
  // The library is the last component of the record's path.
  EXPECT_EQ(frame->library(), std::optional<std::string>("varnel-client"));
  // The frame keeps the crashed process's address.
  EXPECT_EQ(frame->address(), crashedAddress(address(&SymexKnownFunction) + 4));

  // frameForAddress makes the frame itself; one byte in still falls inside the same function.
  auto made = resolver.frameForAddress(crashedAddress(address(&SymexKnownFunction) + 1));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->symbol(), frame->symbol());
}

TEST_F(CTRSymbolResolverTest, ReturnAddressAtASymbolStartBelongsToTheSymbolBefore) {
  if (programUUID().empty()) GTEST_SKIP() << "test program has no build-id";
  CTRSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeProgramImages()));
  // By default a frame address is taken as a return address, so one at a function's first byte
  // must resolve like an address two bytes before it: same symbol, same offset.
  auto atStart = CTRStackFrame::stackFrameWithAddress(crashedAddress(address(&SymexKnownFunction)));
  auto before =
      CTRStackFrame::stackFrameWithAddress(crashedAddress(address(&SymexKnownFunction) - 2));
  ASSERT_TRUE(resolver.updateStackFrame(*atStart));
  ASSERT_TRUE(resolver.updateStackFrame(*before));
  EXPECT_EQ(atStart->symbol(), before->symbol());
  EXPECT_EQ(atStart->offset(), before->offset());
  // Either frame may end up with no symbol, so the name is checked only when one was found.
  if (atStart->symbol()) {
    EXPECT_EQ(atStart->symbol()->find("SymexKnownFunction"), std::string::npos);
  }
}

// A thread's frame 0 is the faulting instruction itself: a fault at a
// function's first byte names that function, not the one before it.
TEST_F(CTRSymbolResolverTest, AFirstFrameAtASymbolStartNamesThatSymbol) {
  if (programUUID().empty()) GTEST_SKIP() << "test program has no build-id";
  CTRSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(writeProgramImages()));
  auto entry = CTRStackFrame::stackFrameWithAddress(crashedAddress(address(&SymexKnownFunction)));
  // Passing false makes the address count as the faulting instruction, so it is looked up as is
  // and names the function at offset 0.
  ASSERT_TRUE(resolver.updateStackFrame(*entry, false));
  ASSERT_TRUE(entry->symbol().has_value());
  EXPECT_NE(entry->symbol()->find("SymexKnownFunction"), std::string::npos) << *entry->symbol();
  EXPECT_EQ(entry->offset(), 0u);
}

TEST_F(CTRSymbolResolverTest, FramesThatCannotBeResolvedStayAsTheyAre) {
  const std::string path = root().file("binary_images.clsrecord");
  // Another build of the program (a UUID that no loaded image has).
  writeImages(path, {{"load", "/opt/varnel/bin/varnel-client", std::string(32, 'e'), kCrashedBase,
                      kImageSize}});
  CTRSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(path));
  for (std::uint64_t pc :
       {std::uint64_t{0}, kCrashedBase + 0x1000, kCrashedBase - 1, kCrashedBase + kImageSize}) {
    auto frame = CTRStackFrame::stackFrameWithAddress(pc);
    // A failed update leaves the frame untouched: no symbol, no library, offset 0; frameForAddress
    // then gives nullptr.
    EXPECT_FALSE(resolver.updateStackFrame(*frame)) << pc;
    EXPECT_FALSE(frame->symbol().has_value());
    EXPECT_FALSE(frame->library().has_value());
    EXPECT_EQ(frame->offset(), 0u);
    EXPECT_EQ(resolver.frameForAddress(pc), nullptr);
  }
}

TEST(CTRSymbolTableTest, ReadsTheFunctionsOfThisProgram) {
  // Reads the symbol table from this program's own file on disk.
  auto table = CTRSymbolTable::readFile("/proc/self/exe");
  ASSERT_FALSE(table->empty()) << "test program is stripped";
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(address(&SymexKnownFunction)), &info), 0);
  const std::uint64_t bias =
      table->isFixedAddress() ? 0 : reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // Two bytes in is inside the function; the symbol's address is the function start, so adding the
  // bias gives back the function pointer.
  auto symbol = table->symbolForAddress(address(&SymexKnownFunction) - bias + 2);
  ASSERT_TRUE(symbol.has_value());
  EXPECT_NE(symbol->name.find("SymexKnownFunction"), std::string::npos);
  EXPECT_EQ(symbol->address + bias, address(&SymexKnownFunction));
  // Address 0 has no symbol.
  EXPECT_FALSE(table->symbolForAddress(0).has_value());
}

// The GNU build-id of this program, in hex, from its notes in memory.
std::string OwnBuildID() {
  std::string id;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // dl_iterate_phdr passes &id through as the last argument; the hex is built directly into
        // it.
        auto& hex = *static_cast<std::string*>(out);
        for (int i = 0; i < info->dlpi_phnum && hex.empty(); ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_NOTE) continue;
          // Segment addresses are relative to dlpi_addr, the object's load bias.
          const char* at = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
          const char* end = at + header.p_memsz;
          // Walking stops at the first build-ID note found, and a note header must fit fully
          // before the segment's end.
          while (at + sizeof(ElfW(Nhdr)) <= end && hex.empty()) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            // Each note is a header, then a name padded to 4 bytes, then the descriptor, also
            // padded: n_namesz 4 gives 4, n_namesz 5 gives 8.
            const char* desc = at + sizeof *note + ((note->n_namesz + 3) & ~3u);
            if (note->n_type == NT_GNU_BUILD_ID) {
              // Unlike programUUID, this keeps every byte of the descriptor.
              for (unsigned k = 0; k < note->n_descsz; ++k) {
                char byte[3];
                std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(desc[k]));
                hex += byte;
              }
            }
            at = desc + ((note->n_descsz + 3) & ~3u);
          }
        }
        // A nonzero return ends dl_iterate_phdr, so only the first object is scanned.
        return 1;  // the program comes first
      },
      &id);
  return id;
}

TEST(CTRSymbolTableTest, AStrippedImageIsNamedByItsInstalledDebugFile) {
  const std::string id = OwnBuildID();
  // The first two hex digits name a directory and the rest name the file, so fewer than three
  // digits cannot form that path.
  if (id.size() < 3) GTEST_SKIP() << "test program has no build-id";
  if (std::system("command -v objcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "no objcopy";
  varnel::testing::TempRoot root;
  const std::string stripped = root.file("stripped");
  // The layout is <dir>/.build-id/<first two digits>/<rest>.debug; for example, ID "ab12cd" gives
  // .build-id/ab/12cd.debug.
  const std::string debug = root.path() + "/debug/.build-id/" + id.substr(0, 2);
  ASSERT_EQ(std::system(("mkdir -p '" + debug + "'").c_str()), 0);
  const std::string debugFile = debug + "/" + id.substr(2) + ".debug";
  // This program's file (in the shell, /proc/self/exe would be the shell).
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(std::system(("objcopy --only-keep-debug '" + self + "' '" + debugFile + "'").c_str()),
            0);
  ASSERT_EQ(std::system(("objcopy --strip-all '" + self + "' '" + stripped + "'").c_str()), 0);
  // With a debug directory that has no matching file, the stripped copy gives an empty table, so
  // symbols found below come from the debug file.
  EXPECT_TRUE(CTRSymbolTable::readFile(stripped, root.path() + "/nowhere")->empty());

  // Given the debug root, readFile finds the debug file by the image's build ID.
  auto table = CTRSymbolTable::readFile(stripped, root.path() + "/debug");
  ASSERT_FALSE(table->empty()) << id;
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(address(&SymexKnownFunction)), &info), 0);
  const std::uint64_t bias =
      table->isFixedAddress() ? 0 : reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  auto symbol = table->symbolForAddress(address(&SymexKnownFunction) - bias + 2);
  ASSERT_TRUE(symbol.has_value());
  EXPECT_NE(symbol->name.find("SymexKnownFunction"), std::string::npos);
}

TEST(CTRSymbolTableTest, DamagedFilesGiveAnEmptyTable) {
  varnel::testing::TempRoot root;
  const std::string path = root.file("damaged");
  // The first bytes of this program's file: a valid ELF header whose
  // section table lies beyond the end.
  std::string bytes;
  {
    std::FILE* in = std::fopen("/proc/self/exe", "rb");
    ASSERT_NE(in, nullptr);
    bytes.resize(4096);
    // Shrinks the buffer to the bytes actually read, in case the file is shorter than 4096 bytes.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
    std::fclose(in);
  }
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  // A truncated file, a missing path and a directory all give an empty table, never a null one,
  // since ->empty() is called on each result.
  EXPECT_TRUE(CTRSymbolTable::readFile(path)->empty());
  EXPECT_TRUE(CTRSymbolTable::readFile(root.file("missing"))->empty());
  EXPECT_TRUE(CTRSymbolTable::readFile(root.path())->empty());
}

}  // namespace
}  // namespace sdk
