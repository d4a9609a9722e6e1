/*
 * Tests the crash record writer and its reader. A CTRFile handle is opened on a path, either
 * buffered or unbuffered, and takes sections, objects, arrays and fields. Each section comes out
 * as one JSON object on its own newline-terminated line, and CTRFileReadSections parses those
 * lines back into a platform::Value array. The fixture's written() helper runs most structural
 * tests through Init, the caller's writes and Close, then returns the file text for an exact
 * comparison. Further tests cover append versus truncate, the preallocated reserve, trimming of
 * unfinished lines, the retrying write loop, buffered write sizes, hex coding and use inside a
 * signal handler, with failures checked through the captured sdk log.
 */
#include "sdk/crash/capture/ctr_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "crash_context_fixture.h"

namespace sdk {
namespace {

class RecordFileTest : public testing::CrashContextTest {
 protected:
  // Runs the base fixture setup before calling root(), then points path_ at a record file inside
  // that root, which each test writes and reads back.
  void SetUp() override {
    CrashContextTest::SetUp();
    path_ = root().file("record.clsrecord");
  }
  // Opens the record file unbuffered, runs `write`, closes, returns the text.
  template <class F>
  std::string written(F&& write) {
    // Passing false opens the file unbuffered, so every byte reaches the file without an explicit
    // flush; the EXPECTs record an open or close failure without stopping the test, and the text
    // is still returned for comparison.
    CTRFile file{};
    EXPECT_TRUE(CTRFileInit(&file, path_.c_str(), false));
    write(&file);
    EXPECT_TRUE(CTRFileClose(&file));
    return readFile(path_);
  }
  // Record path shared by written(), by the tests that stat or reopen the file and by
  // CTRFileReadSections calls.
  std::string path_;
};

// --- structure and values ----------------------------------------------------

TEST_F(RecordFileTest, NestedContainersGetExactlyTheirCommas) {
  // The expected text shows the comma rule: a comma appears only between siblings in the same
  // object or array. So "a" gets none, the second array element gets one, and "b" gets one after
  // the array closes.
  const std::string text = written([](CTRFile* f) {
    CTRFileBeginSection(f, "s");
    CTRFileBeginObject(f);
    CTRFileWriteKey(f, "a");
    CTRFileBeginArray(f);
    CTRFileBeginObject(f);
    CTRFileWriteUnsignedField(f, "x", 1);
    CTRFileEndObject(f);
    CTRFileBeginObject(f);
    CTRFileWriteUnsignedField(f, "y", 2);
    CTRFileEndObject(f);
    CTRFileEndArray(f);
    CTRFileWriteUnsignedField(f, "b", 3);
    CTRFileEndObject(f);
    CTRFileEndSection(f);
    // A second line starts afresh, with no comma.
    CTRFileBeginSection(f, "log");
    CTRFileBeginObject(f);
    // Hex fields write each byte as two lowercase digits inside quotes, so "abc" becomes 616263.
    CTRFileWriteHexField(f, "msg", "abc");
    CTRFileWriteUnsignedField(f, "time", 1234);
    CTRFileEndObject(f);
    CTRFileEndSection(f);
  });
  // Each section is wrapped as {"name":…} by BeginSection and EndSection and ends with a newline,
  // which is what makes one section one line.
  EXPECT_EQ(text,
            "{\"s\":{\"a\":[{\"x\":1},{\"y\":2}],\"b\":3}}\n"
            "{\"log\":{\"msg\":\"616263\",\"time\":1234}}\n");
}

TEST_F(RecordFileTest, NumbersCoverTheWholeRange) {
  // Covers both ends of the unsigned and signed 64-bit ranges. INT64_MIN has no positive int64
  // counterpart, so its expected text checks that all 19 digits come out with the sign.
  const std::string text = written([](CTRFile* f) {
    CTRFileBeginSection(f, "n");
    CTRFileBeginObject(f);
    CTRFileWriteUnsignedField(f, "max", UINT64_MAX);
    CTRFileWriteUnsignedField(f, "zero", 0);
    CTRFileWriteSignedField(f, "neg", -5);
    CTRFileWriteSignedField(f, "min", INT64_MIN);
    CTRFileWriteSignedField(f, "pos", 42);
    // A negative code written as unsigned is its two's-complement value.
    CTRFileWriteUnsignedField(f, "code", static_cast<std::uint64_t>(-1));
    CTRFileEndObject(f);
    CTRFileEndSection(f);
  });
  EXPECT_EQ(text,
            "{\"n\":{\"max\":18446744073709551615,\"zero\":0,\"neg\":-5,"
            "\"min\":-9223372036854775808,\"pos\":42,\"code\":18446744073709551615}}\n");
}

TEST_F(RecordFileTest, PlainStringsAreWrittenUnchangedAndNullAsNull) {
  // Keys and values on both sides of twelve and thirteen bytes, plus one value of exactly twelve,
  // must all come out byte for byte.
  const std::string longKey = "a_key_longer_than_twelve";
  const std::string longValue = "a value that is longer than thirteen bytes";
  const std::string text = written([&](CTRFile* f) {
    CTRFileBeginSection(f, "p");
    CTRFileBeginObject(f);
    CTRFileWriteStringField(f, "short", "x");
    CTRFileWriteStringField(f, longKey.c_str(), longValue.c_str());
    CTRFileWriteStringField(f, "twelve_bytes", "exactly12byt");
    // A null pointer becomes the bare JSON literal null, while an empty string stays a quoted
    // empty string.
    CTRFileWriteStringField(f, "missing", nullptr);
    CTRFileWriteStringField(f, "empty", "");
    CTRFileWriteBoolField(f, "yes", true);
    CTRFileWriteBoolField(f, "no", false);
    // The IfNotEmpty variant writes nothing, not even a comma, for an empty string, a None value
    // or a number. Of these four fields, only "kept" appears in the expected text.
    CTRFileWriteStringFieldIfNotEmpty(f, "skipped_empty", platform::Value(""));
    CTRFileWriteStringFieldIfNotEmpty(f, "skipped_none", platform::Value());
    CTRFileWriteStringFieldIfNotEmpty(f, "skipped_number", platform::Value(3));
    CTRFileWriteStringFieldIfNotEmpty(f, "kept", platform::Value("v"));
    CTRFileEndObject(f);
    CTRFileEndSection(f);
  });
  EXPECT_EQ(text, "{\"p\":{\"short\":\"x\",\"" + longKey + "\":\"" + longValue +
                      "\",\"twelve_bytes\":\"exactly12byt\",\"missing\":null,\"empty\":\"\","
                      "\"yes\":true,\"no\":false,\"kept\":\"v\"}}\n");
}

TEST_F(RecordFileTest, HexStringsEncodeEveryByte) {
  const std::string longText(40, 'q');  // more than one 16-byte chunk of digits
  std::string longHex;
  // Each 'q' encodes to the digits 71 (as "quote" shows, 'a' is 61), so 40 of them give 80 hex
  // characters.
  for (int i = 0; i < 40; ++i) longHex += "71";
  const std::string text = written([&](CTRFile* f) {
    CTRFileBeginSection(f, "h");
    CTRFileBeginObject(f);
    // Non-ASCII bytes, quotes and newlines are hex-encoded byte by byte like any other byte, so a
    // hex field never needs escaping.
    CTRFileWriteHexField(f, "utf8", "\xC3\xA9");
    CTRFileWriteHexField(f, "quote", "a\"b\n");
    CTRFileWriteHexField(f, "empty", "");
    CTRFileWriteHexField(f, "missing", nullptr);
    CTRFileWriteHexField(f, "long", longText.c_str());
    CTRFileEndObject(f);
    CTRFileEndSection(f);
  });
  EXPECT_EQ(text,
            "{\"h\":{\"utf8\":\"c3a9\",\"quote\":\"6122620a\",\"empty\":\"\","
            "\"missing\":null,\"long\":\"" +
                longHex + "\"}}\n");
}

TEST_F(RecordFileTest, ArrayElementsAreSeparated) {
  // Array elements at section level are bare values: numbers, quoted strings, null for a null
  // pointer, hex strings and nested arrays. Exactly one comma separates each pair, including the 8
  // that follows the closed nested array.
  const std::string text = written([](CTRFile* f) {
    CTRFileBeginSection(f, "threads");
    CTRFileBeginArray(f);
    CTRFileAppendUnsigned(f, 7);
    CTRFileAppendString(f, "main");
    CTRFileAppendString(f, nullptr);
    CTRFileAppendHex(f, "ab");
    CTRFileBeginArray(f);
    CTRFileAppendUnsigned(f, 1);
    CTRFileEndArray(f);
    CTRFileAppendUnsigned(f, 8);
    CTRFileEndArray(f);
    CTRFileEndSection(f);
  });
  EXPECT_EQ(text, "{\"threads\":[7,\"main\",null,\"6162\",[1],8]}\n");
}

TEST_F(RecordFileTest, WrittenLinesReadBackAsSections) {
  // Round trip: the reader parses the line, and CTRHexDecodeString turns the hex digits back into
  // the original bytes, embedded quotes included.
  written([](CTRFile* f) {
    CTRFileBeginSection(f, "kv");
    CTRFileBeginObject(f);
    CTRFileWriteHexField(f, "key", "name \"quoted\"");
    CTRFileWriteHexField(f, "value", "caf\xC3\xA9");
    CTRFileEndObject(f);
    CTRFileEndSection(f);
  });
  // The false argument leaves the file in place after reading; the unreadable-file test below
  // covers removal.
  const platform::Value sections = CTRFileReadSections(path_.c_str(), false);
  ASSERT_EQ(sections.count(), 1u);
  const platform::Value kv = sections[0]["kv"];
  EXPECT_EQ(CTRHexDecodeString(kv["key"].stringView()), "name \"quoted\"");
  EXPECT_EQ(CTRHexDecodeString(kv["value"].stringView()), "caf\xC3\xA9");
}

TEST_F(RecordFileTest, PlainStringsThatWouldBreakTheLineAreEscapedAndReadBackIntact) {
  // A version, a path and a processor name as a user or the system may
  // spell them; before escaping, each one made the reader drop its line.
  const std::string version = "1.2 \"beta\"";
  // Backslashes, quotes, a tab, a newline and a 0x01 control byte must all pass through
  // plain-string escaping and come back unchanged.
  const std::string path = "C:\\odd\\lib.so";
  const std::string cpu = std::string("tab\there\nnew\x01line ") + "caf\xC3\xA9";
  const std::string longText(200, '"');  // longer than the write buffer
  written([&](CTRFile* f) {
    CTRFileBeginSection(f, "meta");
    CTRFileBeginObject(f);
    CTRFileWriteStringField(f, "version", version.c_str());
    CTRFileWriteStringField(f, "path", path.c_str());
    CTRFileWriteStringField(f, "cpu", cpu.c_str());
    CTRFileWriteStringField(f, "long", longText.c_str());
    // Malformed UTF-8 mixed with valid ASCII, to show which bytes get replaced on the way back.
    CTRFileWriteStringField(f, "broken", "a\xC3(b\xFF");
    CTRFileEndObject(f);
    CTRFileEndSection(f);
    // A second section checks that array elements written with CTRFileAppendString are escaped the
    // same way.
    CTRFileBeginSection(f, "names");
    CTRFileBeginArray(f);
    CTRFileAppendString(f, "q\"ueue");
    CTRFileEndArray(f);
    CTRFileEndSection(f);
  });
  const platform::Value sections = CTRFileReadSections(path_.c_str(), false);
  ASSERT_EQ(sections.count(), 2u);
  const platform::Value meta = sections[0]["meta"];
  EXPECT_EQ(meta["version"].asString(), version);
  EXPECT_EQ(meta["path"].asString(), path);
  EXPECT_EQ(meta["cpu"].asString(), cpu);
  EXPECT_EQ(meta["long"].asString(), longText);
  // Bytes that are no UTF-8 become replacement characters; the rest stays.
  EXPECT_EQ(meta["broken"].asString(), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
  EXPECT_EQ(sections[1]["names"][0].asString(), "q\"ueue");
}

// --- opening, closing, sizes -------------------------------------------------

TEST_F(RecordFileTest, AppendCountsTheExistingSizeAndTruncateStartsAfresh) {
  {
    // Ten bytes already in the file let the test confirm that an appending open starts
    // bytesWritten at the existing size.
    std::ofstream out(path_);
    out << "0123456789";
  }
  CTRFile file{};
  ASSERT_TRUE(CTRFileInit(&file, path_.c_str(), false));
  EXPECT_TRUE(CTRFileIsOpen(&file));
  EXPECT_EQ(file.bytesWritten, 10u);
  EXPECT_TRUE(CTRFileWriteRaw(&file, "abc", 3));
  std::uint64_t offset = 0;
  // The offset is the existing 10 bytes plus the 3 written, which is 13. Closing also resets
  // descriptor to -1, which is what CTRFileIsOpen then reports as closed.
  EXPECT_TRUE(CTRFileCloseWithOffset(&file, &offset));
  EXPECT_EQ(offset, 13u);
  EXPECT_EQ(file.descriptor, -1);
  EXPECT_FALSE(CTRFileIsOpen(&file));
  EXPECT_EQ(readFile(path_), "0123456789abc");

  // This mode opens with truncation, so bytesWritten restarts at 0 and only "z" remains.
  ASSERT_TRUE(CTRFileInitWithPathMode(&file, path_.c_str(), false, false));
  EXPECT_EQ(file.bytesWritten, 0u);
  EXPECT_TRUE(CTRFileWriteRaw(&file, "z", 1));
  EXPECT_TRUE(CTRFileClose(&file));
  EXPECT_EQ(readFile(path_), "z");
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // 0100 is the owner-execute bit; a record file must never come out executable.
  EXPECT_EQ(info.st_mode & 0100, 0u);
  // A record is its user's alone, whatever the umask.
  ::unlink(path_.c_str());
  // The umask is changed only around the creating call and restored right after, so other tests
  // keep the process umask.
  const mode_t previous = ::umask(022);
  const bool made = CTRFileInitWithPathMode(&file, path_.c_str(), false, false);
  ::umask(previous);
  ASSERT_TRUE(made);
  EXPECT_TRUE(CTRFileClose(&file));
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RecordFileTest, TheReserveBecomesTheFirstRecordCutToWhatWasWritten) {
  // The reserve is created at exactly kCTRFileReserveSize bytes. st_blocks counts 512-byte units,
  // so the second check shows the space is really allocated rather than sparse.
  const std::string reserve = root().file(".reserve");
  ASSERT_TRUE(CTRFileMakeReserve(reserve.c_str()));
  struct stat info {};
  ASSERT_EQ(::stat(reserve.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), kCTRFileReserveSize);
  EXPECT_GE(static_cast<std::uint64_t>(info.st_blocks) * 512, kCTRFileReserveSize);

  CTRFile file{};
  // The reserve file becomes the record at path_. After close, the reserve path no longer exists
  // and the record holds only the written line, not the full reserve size.
  ASSERT_TRUE(CTRFileInitFromReserve(&file, reserve.c_str(), path_.c_str()));
  CTRFileBeginSection(&file, "signal");
  CTRFileBeginObject(&file);
  CTRFileWriteUnsignedField(&file, "number", 11);
  CTRFileEndObject(&file);
  CTRFileEndSection(&file);
  EXPECT_FALSE(CTRFileHasFailed(&file));
  ASSERT_TRUE(CTRFileClose(&file));
  EXPECT_NE(::access(reserve.c_str(), F_OK), 0);
  EXPECT_EQ(readFile(path_), "{\"signal\":{\"number\":11}}\n");

  // Taken once: a second record opens as usual (appending).
  const std::string other = root().file("other.clsrecord");
  ASSERT_TRUE(CTRFileInitFromReserve(&file, reserve.c_str(), other.c_str()));
  EXPECT_TRUE(CTRFileWriteRaw(&file, "x", 1));
  ASSERT_TRUE(CTRFileClose(&file));
  EXPECT_EQ(readFile(other), "x");

  // No room for a reserve: nothing is left of it.
  EXPECT_FALSE(CTRFileMakeReserve(root().file("absent/.reserve").c_str()));
}

// What the next launch does with a record that its crash left unfinished.
TEST_F(RecordFileTest, KeepWholeLinesDropsWhatACrashLeftUnfinished) {
  // Two whole lines that must survive in every case below. The return value counts the dropped
  // pieces, and -1 marks a refused path.
  const std::string first = "{\"signal\":{\"number\":11}}\n";
  const std::string second = "{\"runtime\":{\"objc_selector\":\"\"}}\n";
  // Written in binary with truncation, so the 300 trailing zero bytes of the reserve case land
  // exactly as given.
  const auto write = [&](const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  };
  // Whole: left alone.
  write(first + second);
  EXPECT_EQ(CTRFileKeepWholeLines(path_.c_str()), 0);
  EXPECT_EQ(readFile(path_), first + second);
  // A cut last line, then the unwritten rest of a reserve.
  write(first + second + "{\"threads\":[{\"regis" + std::string(300, '\0'));
  // The cut JSON text and the zero bytes after it count as one dropped piece.
  EXPECT_EQ(CTRFileKeepWholeLines(path_.c_str()), 1);
  EXPECT_EQ(readFile(path_), first + second);
  // A line that lost a piece to a failed write, and an empty line.
  write(first + "{\"threads\":[{\"registers\":{\"ra}}]}\n\n" + second);
  // A newline-terminated line that fails to parse and an empty line are dropped separately, giving
  // 2, while the whole line after them is kept in order.
  EXPECT_EQ(CTRFileKeepWholeLines(path_.c_str()), 2);
  EXPECT_EQ(readFile(path_), first + second);
  // Nothing whole: an empty record.
  write("{\"signal\":{\"num");
  // A single unfinished line leaves nothing whole, so the file is emptied and 1 is returned.
  EXPECT_EQ(CTRFileKeepWholeLines(path_.c_str()), 1);
  EXPECT_EQ(readFile(path_), "");
  // A missing file is whole; a link is not followed (nor its target changed).
  EXPECT_EQ(CTRFileKeepWholeLines(root().file("missing").c_str()), 0);
  const std::string target = root().file("target");
  std::ofstream(target, std::ios::binary) << "not a record";
  const std::string link = root().file("link.clsrecord");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A symbolic link is refused with -1, and the target's contents are checked to be untouched.
  EXPECT_EQ(CTRFileKeepWholeLines(link.c_str()), -1);
  EXPECT_EQ(readFile(target), "not a record");
}

TEST_F(RecordFileTest, OpenFailuresLeaveTheHandleAndSayWhy) {
  EXPECT_FALSE(CTRFileInit(nullptr, path_.c_str(), false));
  CTRFile file{};
  // -7 is a sentinel that every failed open must leave unchanged, rather than overwriting it with
  // -1 or a new descriptor.
  file.descriptor = -7;
  EXPECT_FALSE(CTRFileInit(&file, nullptr, false));
  EXPECT_FALSE(CTRFileInit(&file, root().file("no/such/dir/x").c_str(), false));
  EXPECT_EQ(file.descriptor, -7);
  EXPECT_FALSE(CTRFileIsOpen(nullptr));
  // The log must hold three distinct reasons. The open failure carries the strerror text and is
  // directly followed by a WARN line.
  const std::string log = sdkLog();
  EXPECT_NE(log.find("] Error: file is null\n"), std::string::npos);
  EXPECT_NE(log.find("] Error: Unable to open file No such file or directory\nWARN  ["),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] Error: file descriptor invalid\n"), std::string::npos);
}

TEST_F(RecordFileTest, CloseFailureIsReportedAfterFlushing) {
  CTRFile file{};
  // Opened buffered (true) so that the flush step is what moves "kept" into the real file.
  ASSERT_TRUE(CTRFileInit(&file, path_.c_str(), true));
  ASSERT_TRUE(CTRFileWriteRaw(&file, "kept", 4));
  // Swap in a descriptor that close() refuses, after the flush has gone to
  // the real file.
  const int real = file.descriptor;
  CTRFileFlush(&file);
  EXPECT_EQ(readFile(path_), "kept");
  // A descriptor number far above any open one makes close fail with "Bad file descriptor". Even
  // so, the handle must free its buffer and reset descriptor to -1.
  file.descriptor = 100000;
  EXPECT_FALSE(CTRFileClose(&file));
  EXPECT_EQ(file.buffer, nullptr);
  EXPECT_EQ(file.descriptor, -1);
  ::close(real);
  EXPECT_NE(sdkLog().find("] Error: Unable to close file Bad file descriptor\n"),
            std::string::npos);
}

// --- buffering -----------------------------------------------------------------

// Reads one record from a datagram-like socket: one write, one record.
std::vector<std::size_t> drainRecords(int socket) {
  std::vector<std::size_t> sizes;
  char buffer[4096];
  for (;;) {
    // MSG_DONTWAIT makes recv return -1 as soon as nothing is queued, which ends the loop instead
    // of blocking. Each recv on a SOCK_SEQPACKET socket returns exactly one sent write.
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
  }
  return sizes;
}

TEST_F(RecordFileTest, BufferedWritesGoOutIn999ByteWrites) {
  {
    std::ofstream out(path_);
    out << "1234567";
  }
  int pair[2];
  // Sequenced packets keep write boundaries, so the drained sizes show exactly how the buffered
  // writer split its writes.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  CTRFile file{};
  ASSERT_TRUE(CTRFileInit(&file, path_.c_str(), true));
  EXPECT_EQ(file.bytesWritten, 7u);
  // Every write of the handle now lands as one record on the socket.
  ASSERT_GE(::dup2(pair[0], file.descriptor), 0);

  // With 999-byte writes, 2500 bytes go out as two full writes of 999 (1998 in all) and leave 2500
  // − 1998 = 502 buffered until close.
  const std::string big(2500, 'b');
  EXPECT_TRUE(CTRFileWriteRaw(&file, big.data(), big.size()));
  EXPECT_EQ(drainRecords(pair[1]), (std::vector<std::size_t>{999, 999}));
  EXPECT_EQ(file.bufferedLength, 502u);

  std::uint64_t offset = 0;
  EXPECT_TRUE(CTRFileCloseWithOffset(&file, &offset));
  EXPECT_EQ(drainRecords(pair[1]), (std::vector<std::size_t>{502}));
  // The offset counts the 7 bytes that were there at open plus all 2500 written, even though they
  // went to the socket.
  EXPECT_EQ(offset, 7u + 2500u);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(RecordFileTest, BufferedSmallWritesAreBatched) {
  CTRFile file{};
  ASSERT_TRUE(CTRFileInit(&file, path_.c_str(), true));
  // Ten short sections fit in the buffer together, so the file stays empty until CTRFileFlush.
  // After the flush, ten lines parse back and bufferedLength is zero.
  for (int i = 0; i < 10; ++i) {
    CTRFileBeginSection(&file, "log");
    CTRFileBeginObject(&file);
    CTRFileWriteUnsignedField(&file, "i", static_cast<std::uint64_t>(i));
    CTRFileEndObject(&file);
    CTRFileEndSection(&file);
  }
  EXPECT_EQ(readFile(path_), "") << "nothing leaves before a flush";
  CTRFileFlush(&file);
  EXPECT_EQ(CTRFileReadSections(path_.c_str(), false).count(), 10u);
  EXPECT_EQ(file.bufferedLength, 0u);
  CTRFileClose(&file);
}

// --- the write loop --------------------------------------------------------------

TEST_F(RecordFileTest, WriteLoopStopsOnAZeroResult) {
  int calls = 0;
  // A block that returns 0 makes no progress, so the loop stops after the first call instead of
  // spinning, and logs.
  auto zero = [&calls](const void*, std::size_t) -> ssize_t {
    ++calls;
    return 0;
  };
  EXPECT_FALSE(CTRFileLoopWithWriteBlock("abc", 3, zero));
  EXPECT_EQ(calls, 1);
  EXPECT_NE(sdkLog().find("] Error: exited write loop without success\n"), std::string::npos);
}

TEST_F(RecordFileTest, WriteLoopGivesUpAfterFiftyCalls) {
  int calls = 0;
  // Writing one byte per call can never finish 60 bytes, which pins the retry cap at exactly 50
  // calls.
  auto oneByte = [&calls](const void*, std::size_t) -> ssize_t {
    ++calls;
    return 1;
  };
  const std::string request(60, 'r');
  EXPECT_FALSE(CTRFileLoopWithWriteBlock(request.data(), request.size(), oneByte));
  EXPECT_EQ(calls, 50);
  EXPECT_NE(sdkLog().find("exited write loop without success"), std::string::npos);
}

TEST_F(RecordFileTest, WriteLoopContinuesShortWritesInOrder) {
  std::string sink;
  // Returns at most 7 bytes, so the 20-byte request takes calls of 7, 7 and 6, each starting where
  // the previous one stopped.
  auto sevenAtATime = [&sink](const void* bytes, std::size_t length) -> ssize_t {
    const std::size_t n = length < 7 ? length : 7;
    sink.append(static_cast<const char*>(bytes), n);
    return static_cast<ssize_t>(n);
  };
  const std::string request = "twenty bytes exactly";
  EXPECT_TRUE(CTRFileLoopWithWriteBlock(request.data(), request.size(), sevenAtATime));
  EXPECT_EQ(sink, request);
  int calls = 0;
  // A zero-length request fails without calling the block at all.
  auto never = [&calls](const void*, std::size_t) -> ssize_t { return ++calls; };
  EXPECT_FALSE(CTRFileLoopWithWriteBlock("x", 0, never));
  EXPECT_EQ(calls, 0);
}

TEST_F(RecordFileTest, WriteLoopRejectsNonsensicalResults) {
  // Both a -1 result and a claim of more bytes than requested (4 for 3) are refused.
  auto failing = [](const void*, std::size_t) -> ssize_t { return -1; };
  EXPECT_FALSE(CTRFileLoopWithWriteBlock("abc", 3, failing));
  auto tooMuch = [](const void*, std::size_t length) -> ssize_t {
    return static_cast<ssize_t>(length + 1);
  };
  EXPECT_FALSE(CTRFileLoopWithWriteBlock("abc", 3, tooMuch));
  const std::string log = sdkLog();
  // The result the block claimed and the bytes that were asked for.
  EXPECT_NE(log.find("] Error: length doesn't make sense (4, 3)\n"), std::string::npos) << log;
}

TEST_F(RecordFileTest, FailedDescriptorWritesAreLogged) {
  // A read-only descriptor makes write() fail with EBADF, so both descriptor writers must return
  // false and log the strerror text.
  const int readOnly = ::open(path_.c_str(), O_RDONLY | O_CREAT, 0644);
  ASSERT_GE(readOnly, 0);
  EXPECT_FALSE(CTRFileWriteWithRetries(readOnly, "abc", 3));
  EXPECT_FALSE(CTRWriteUnsignedToDescriptor(readOnly, 1, false));
  ::close(readOnly);
  EXPECT_NE(sdkLog().find("] Failed to write: Bad file descriptor\n"), std::string::npos);
}

TEST_F(RecordFileTest, DescriptorNumberWriters) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // true selects lowercase hexadecimal, so 255 is written as ff; false writes decimal. The spaces
  // in between let one file hold all four numbers.
  EXPECT_TRUE(CTRWriteUnsignedToDescriptor(fd, 255, true));
  EXPECT_TRUE(CTRFileWriteWithRetries(fd, " ", 1));
  EXPECT_TRUE(CTRWriteUnsignedToDescriptor(fd, 1234567890123ULL, false));
  EXPECT_TRUE(CTRFileWriteWithRetries(fd, " ", 1));
  EXPECT_TRUE(CTRWriteSignedToDescriptor(fd, -5));
  EXPECT_TRUE(CTRFileWriteWithRetries(fd, " ", 1));
  EXPECT_TRUE(CTRWriteSignedToDescriptor(fd, INT64_MIN));
  ::close(fd);
  EXPECT_EQ(readFile(path_), "ff 1234567890123 -5 -9223372036854775808");
}

TEST(FormatUnsignedTest, DigitsEndBeforeTheLastByte) {
  // CTRFormatUnsigned fills the buffer from its end and returns the index of the first digit. The
  // 21 bytes hold the 20 digits of UINT64_MAX plus the terminator at index 20, so 0 starts at 19
  // and UINT64_MAX at 0.
  char buffer[21];
  std::size_t first = CTRFormatUnsigned(buffer, 0, false);
  EXPECT_EQ(first, 19u);
  EXPECT_STREQ(buffer + first, "0");
  first = CTRFormatUnsigned(buffer, UINT64_MAX, false);
  EXPECT_EQ(first, 0u);
  EXPECT_STREQ(buffer, "18446744073709551615");
  first = CTRFormatUnsigned(buffer, 0xbeef, true);
  EXPECT_STREQ(buffer + first, "beef");
  EXPECT_EQ(buffer[20], '\0');
}

// --- reading -------------------------------------------------------------------------

TEST_F(RecordFileTest, ReaderSkipsLinesThatDoNotParse) {
  {
    std::ofstream out(path_);
    // The middle line is cut off inside an object; the reader skips it and keeps the lines on
    // either side.
    out << "{\"a\":{\"x\":1}}\n{\"cut\":{\"y\":\n{\"b\":[1,2]}\n";
  }
  const platform::Value sections = CTRFileReadSections(path_.c_str(), false);
  ASSERT_EQ(sections.count(), 2u);
  EXPECT_EQ(sections[0]["a"]["x"].asInt64(), 1);
  EXPECT_EQ(sections[1]["b"].count(), 2u);
}

TEST_F(RecordFileTest, ReaderTransformsAndDropsSections) {
  {
    std::ofstream out(path_);
    // The last line has no trailing newline and is still read.
    out << "{\"kv\":{\"k\":1}}\n{\"other\":{}}\n{\"kv\":{\"k\":2}}";
  }
  // The transform's result replaces each section, and a None result drops it, so only the two kv
  // bodies remain, in file order.
  const platform::Value sections =
      CTRFileReadSections(path_.c_str(), false, [](const platform::Value& section) {
        return section["kv"];  // None for sections of another name
      });
  ASSERT_EQ(sections.count(), 2u);
  EXPECT_EQ(sections[1]["k"].asInt64(), 2);
  // An empty file reads as an empty array, not None.
  std::ofstream(path_, std::ios::trunc).flush();
  const platform::Value empty = CTRFileReadSections(path_.c_str(), false);
  EXPECT_TRUE(empty.isArray());
  EXPECT_EQ(empty.count(), 0u);
}

TEST_F(RecordFileTest, UnreadableFilesGiveNoneAndAreRemovedOnRequest) {
  const std::string missing = root().file("missing.clsrecord");
  // A missing file gives None rather than an empty array, and the path is logged.
  EXPECT_TRUE(CTRFileReadSections(missing.c_str(), true).isNone());
  EXPECT_NE(sdkLog().find("] Unable to read file " + missing + "\n"), std::string::npos);

  {
    std::ofstream out(path_, std::ios::binary);
    // These bytes are not valid UTF-8, so the whole file reads as None rather than as a skipped
    // line. The boolean argument decides whether the unreadable file is deleted.
    out << "{\"a\":\"\xff\xfe\"}\n";
  }
  EXPECT_TRUE(CTRFileReadSections(path_.c_str(), false).isNone());
  EXPECT_EQ(::access(path_.c_str(), F_OK), 0) << "kept without the flag";
  EXPECT_TRUE(CTRFileReadSections(path_.c_str(), true).isNone());
  EXPECT_NE(::access(path_.c_str(), F_OK), 0) << "removed with the flag";

  EXPECT_TRUE(CTRFileReadSections(nullptr, true).isNone());
  EXPECT_NE(sdkLog().find("] Error: input path is invalid\n"), std::string::npos);
}

TEST(HexStringTest, DecodesPairsUpToTheFirstBadOne) {
  // Pairs decode until the first non-hex pair or an odd trailing digit, and the text ends at a
  // decoded zero byte. Digits may be either case. Decoded bytes that are not UTF-8 give nullopt,
  // while encoding null gives an empty string.
  EXPECT_EQ(CTRHexDecodeString("616263"), "abc");
  EXPECT_EQ(CTRHexDecodeString("6162zz63"), "ab");
  EXPECT_EQ(CTRHexDecodeString("616"), "a");
  EXPECT_EQ(CTRHexDecodeString(""), "");
  EXPECT_EQ(CTRHexDecodeString("4A4b"), "JK");
  EXPECT_EQ(CTRHexDecodeString("61006263"), "a") << "text ends at the first zero byte";
  EXPECT_EQ(CTRHexDecodeString("c3a9"), "\xC3\xA9");
  EXPECT_EQ(CTRHexDecodeString("ff61"), std::nullopt) << "not UTF-8";
  EXPECT_EQ(CTRHexEncodeString("abc"), "616263");
  EXPECT_EQ(CTRHexEncodeString("\xC3\xA9"), "c3a9");
  EXPECT_EQ(CTRHexEncodeString(""), "");
  EXPECT_EQ(CTRHexEncodeString(nullptr), "");
}

// --- crash-time use -----------------------------------------------------------------

const char* gSignalRecordPath = nullptr;

// Handler for the test below. It takes its path from gSignalRecordPath because a handler receives
// only the signal number. It opens unbuffered, writes one section with each field kind and closes;
// if the open fails, it returns without writing.
void recordFromSignal(int signo) {
  CTRFile file;
  if (!CTRFileInit(&file, gSignalRecordPath, false)) return;
  CTRFileBeginSection(&file, "signal");
  CTRFileBeginObject(&file);
  CTRFileWriteUnsignedField(&file, "number", static_cast<std::uint64_t>(signo));
  CTRFileWriteSignedField(&file, "code", -6);
  CTRFileWriteStringField(&file, "name", "SIGUSR2");
  CTRFileWriteHexField(&file, "reason", "went \"wrong\"");
  CTRFileEndObject(&file);
  CTRFileEndSection(&file);
  CTRFileClose(&file);
}

TEST_F(RecordFileTest, UnbufferedWriterWorksInsideASignalHandler) {
  gSignalRecordPath = path_.c_str();
  struct sigaction action {
  }, previous{};
  action.sa_handler = recordFromSignal;
  sigemptyset(&action.sa_mask);
  // The previous action is saved and restored right after raise, so this handler does not stay
  // installed for later tests. raise returns only after the handler has run on this thread.
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
  ::raise(SIGUSR2);
  ::sigaction(SIGUSR2, &previous, nullptr);
  const platform::Value sections = CTRFileReadSections(path_.c_str(), false);
  ASSERT_EQ(sections.count(), 1u);
  const platform::Value signal = sections[0]["signal"];
  EXPECT_EQ(signal["number"].asInt64(), SIGUSR2);
  EXPECT_EQ(signal["code"].asInt64(), -6);
  EXPECT_EQ(signal["name"].asString(), "SIGUSR2");
  EXPECT_EQ(CTRHexDecodeString(signal["reason"].stringView()), "went \"wrong\"");
}

}  // namespace
}  // namespace sdk
