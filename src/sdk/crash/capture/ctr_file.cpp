/*
 * Writes crash records as JSON text through a CTRFile handle, either straight to the descriptor or
 * through a heap buffer that is flushed when it fills and on close. The handle's depth and
 * needsComma fields decide where commas go, so containers, keys and values must be written in JSON
 * order, and each section ends with a newline so a record is one JSON value per line. A handle is
 * opened with CTRFileInit or CTRFileInitFromReserve and must be closed with CTRFileCloseWithOffset
 * or CTRFileClose, which flushes, frees the buffer and cuts a reserve file to its written length.
 * Write failures set the failed flag instead of stopping later writes. The readers split a record
 * on newlines, parse each line, and can rewrite the file keeping only lines that parse as JSON
 * objects.
 */
#include "sdk/crash/capture/ctr_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "codecs/json_decoder.h"
#include "platform/foundation/string_encoding.h"
#include "sdk/crash/capture/ctr_context.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/crash/ctr_utils.h"
#include "sdk/platform/bcn_atomic_file.h"

namespace sdk {

namespace {

constexpr std::size_t kQuotedBufferSize = 64;
constexpr std::size_t kHexBufferSize = 32;
// The last byte of the buffer is never written by formatNumber and stays zero.
constexpr std::size_t kNumberBufferSize = 21;  // 20 digits, or "-" and 19 digits

std::size_t cStringLength(const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Puts the handle in its closed state; it runs only after a successful open and again at the end
// of every close, so a failed open leaves the handle as it was.
void resetHandle(CTRFile* file) {
  file->descriptor = -1;
  file->depth = 0;
  file->needsComma = false;
  file->buffered = false;
  file->buffer = nullptr;
  file->bufferedLength = 0;
  file->bytesWritten = 0;
  file->failed = false;
  file->truncateAtClose = false;
}

// One write to a descriptor: clears errno, writes, reports a failure. An
// interrupted write is tried again at once.
ssize_t CTRFileWriteToDescriptor(int descriptor, const void* bytes, std::size_t length,
                                 bool report) {
  ssize_t result;
  do {
    errno = 0;
    result = ::write(descriptor, bytes, length);
  } while (result < 0 && errno == EINTR);
  if (result < 0 && report) {
    CTR_SDK_LOG_ERROR("Failed to write: %s\n", CTRErrorText(errno));
  }
  return result;
}

// Adapts a descriptor and a logging choice into the callable CTRWriteBlock expects.
struct DescriptorWriter {
  int descriptor;
  bool report;
  ssize_t operator()(const void* bytes, std::size_t length) const {
    return CTRFileWriteToDescriptor(descriptor, bytes, length, report);
  }
};

// The retry loop; `report` chooses whether failures reach the SDK log.
bool CTRFileLoopWithWriteBlock(const void* bytes, std::size_t length, CTRWriteBlock writeBlock,
                               bool report) {
  // An empty write counts as failure, so a zero-length unbuffered CTRFileWriteRaw sets the
  // handle's failed flag.
  if (length == 0) return false;
  const char* p = static_cast<const char*>(bytes);
  std::size_t remaining = length;
  // Every call counts as one attempt, partial ones included, so a descriptor that accepts only a
  // few bytes per write can run out of attempts before everything is written.
  for (int attempt = 0; attempt < kCTRFileMaximumWriteAttempts; ++attempt) {
    const ssize_t result = writeBlock(p, remaining);
    // A -1 result converts to the largest size_t, so write errors land in the written > remaining
    // branch and end the loop with false.
    const std::size_t written = static_cast<std::size_t>(result);
    if (written == remaining) return true;
    if (written > remaining) {
      if (report) {
        CTR_SDK_LOG_ERROR("Error: length doesn't make sense (%zd, %zu)\n", result, remaining);
      }
      return false;
    }
    // A zero-byte write makes no progress, so the loop stops instead of spending its remaining
    // attempts.
    if (result == 0) break;
    p += written;
    remaining -= written;
  }
  if (report) CTR_SDK_LOG_ERROR("Error: exited write loop without success\n");
  return false;
}

// Digits of `magnitude` (with "-" when negative) into `buffer`, ending just
// before its last byte; the index of the first character.
std::size_t formatNumber(char* buffer, std::uint64_t magnitude, bool negative, bool hexadecimal) {
  std::memset(buffer, 0, kNumberBufferSize);
  const unsigned base = hexadecimal ? 16 : 10;
  // Digits are filled right to left from the next-to-last byte; for 255 in hexadecimal "ff" lands
  // at indices 18 and 19 and 18 is returned, so the text length is 20 - 18 = 2.
  std::size_t index = kNumberBufferSize - 1;
  do {
    buffer[--index] = "0123456789abcdef"[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  // The largest negative magnitude, 2^63, has 19 digits, so with its sign it still fits in the 20
  // usable bytes.
  if (negative) buffer[--index] = '-';
  return index;
}

void writeCommaIfNeeded(CTRFile* file) {
  // needsComma is true only after a value, so a key or value that follows one gets its separating
  // comma here.
  if (file->needsComma) CTRFileWriteRaw(file, ",", 1);
}

void openContainer(CTRFile* file, char bracket) {
  // The comma and bracket go out in one raw write when a container follows a sibling value.
  if (file->needsComma) {
    const char piece[2] = {',', bracket};
    CTRFileWriteRaw(file, piece, 2);
  } else {
    CTRFileWriteRaw(file, &bracket, 1);
  }
  ++file->depth;
  // The first member of a new container takes no comma.
  file->needsComma = false;
}

void closeContainer(CTRFile* file, char bracket) {
  CTRFileWriteRaw(file, &bracket, 1);
  if (file->depth > 0) {
    const std::int32_t before = file->depth;
    --file->depth;
    // Closing a nested container counts it as a value for its parent, so a following sibling gets
    // a comma; closing the outermost one (depth 1 to 0) does not, so the next section starts
    // clean.
    file->needsComma = before > 1;
  }
}

// Length of the valid UTF-8 sequence at `p` (at most `left` bytes), 0 when
// the bytes there are no valid sequence.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  // Lead bytes 0xc0, 0xc1 and 0xf5 and above are rejected here, as they only start overlong or
  // out-of-range sequences.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    // For 0xe0 and 0xf0 the narrower second-byte range rejects overlong encodings; for 0xed it
    // rejects surrogates and for 0xf4 code points above U+10FFFF.
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (length > left || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  return length;
}

// `text` between double quotes, with ":" after a key. A value is escaped
// the way JSON reads it back: quotation mark and backslash with a
// backslash, control characters as \u00XX, and each byte that is not part
// of valid UTF-8 as \ufffd, so no text can break the line.
void writeQuoted(CTRFile* file, const char* text, std::size_t length, bool key) {
  char piece[kQuotedBufferSize];
  std::size_t n = 0;
  // Writes out what is gathered when the next piece would not fit, so each piece stays whole in
  // the buffer.
  auto flushIfShort = [&](std::size_t room) {
    if (n + room > sizeof(piece)) {
      CTRFileWriteRaw(file, piece, n);
      n = 0;
    }
  };
  piece[n++] = '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = bytes[i];
    // Key bytes are copied unchanged, without escaping.
    if (key || (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')) {
      flushIfShort(1);
      piece[n++] = static_cast<char>(c);
      ++i;
    } else if (c == '"' || c == '\\') {
      flushIfShort(2);
      piece[n++] = '\\';
      piece[n++] = static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      static const char kDigits[] = "0123456789abcdef";
      flushIfShort(6);
      std::memcpy(piece + n, "\\u00", 4);
      piece[n + 4] = kDigits[c >> 4];
      piece[n + 5] = kDigits[c & 0xf];
      n += 6;
      ++i;
    } else if (const std::size_t sequence = utf8SequenceLength(bytes + i, length - i)) {
      flushIfShort(sequence);
      std::memcpy(piece + n, bytes + i, sequence);
      n += sequence;
      i += sequence;
    } else {
      flushIfShort(6);
      std::memcpy(piece + n, "\\ufffd", 6);
      n += 6;
      ++i;
    }
  }
  // Reserves room for the closing quote and, for a key, the colon.
  flushIfShort(2);
  piece[n++] = '"';
  if (key) piece[n++] = ':';
  CTRFileWriteRaw(file, piece, n);
}

void writeKey(CTRFile* file, const char* name) {
  writeCommaIfNeeded(file);
  // A null name is written as the empty key "".
  if (name == nullptr) name = "";
  writeQuoted(file, name, cStringLength(name), true);
  file->needsComma = false;
}

void writeNumber(CTRFile* file, std::uint64_t magnitude, bool negative) {
  writeCommaIfNeeded(file);
  char buffer[kNumberBufferSize];
  const std::size_t first = formatNumber(buffer, magnitude, negative, false);
  // Only the digits are written: from the first character up to, but not including, the trailing
  // zero byte.
  CTRFileWriteRaw(file, buffer + first, kNumberBufferSize - 1 - first);
  file->needsComma = true;
}

void writeString(CTRFile* file, const char* text, std::size_t length) {
  writeCommaIfNeeded(file);
  // A null text becomes JSON null, while an empty text becomes "".
  if (text == nullptr) {
    CTRFileWriteRaw(file, "null", 4);
  } else {
    writeQuoted(file, text, length, false);
  }
  file->needsComma = true;
}

void writeHex(CTRFile* file, const char* text) {
  writeCommaIfNeeded(file);
  if (text == nullptr) {
    CTRFileWriteRaw(file, "null", 4);
    file->needsComma = true;
    return;
  }
  CTRFileWriteRaw(file, "\"", 1);
  char digits[kHexBufferSize];
  std::size_t used = 0;
  // Each byte becomes two hex characters; the 32-character buffer is written every 16 bytes and
  // the remainder after the loop.
  for (const char* p = text; *p != '\0'; ++p) {
    CTRHexFromByte(static_cast<std::uint8_t>(*p), digits + used);
    used += 2;
    if (used == kHexBufferSize) {
      CTRFileWriteRaw(file, digits, used);
      used = 0;
    }
  }
  if (used > 0) CTRFileWriteRaw(file, digits, used);
  CTRFileWriteRaw(file, "\"", 1);
  file->needsComma = true;
}

}  // namespace

// --- opening and closing ---------------------------------------------------

bool CTRFileInitWithPathMode(CTRFile* file, const char* path, bool append, bool buffered) {
  if (file == nullptr) {
    CTR_SDK_LOG_WARN("Error: file is null\n");
    return false;
  }
  if (path == nullptr) {
    CTR_SDK_LOG_WARN("Error: file descriptor invalid\n");
    return false;
  }
  // Appending keeps what the file holds, otherwise it is emptied; O_CLOEXEC keeps the descriptor
  // out of child processes.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) {
    CTR_SDK_LOG_WARN("Error: Unable to open file %s\n", CTRErrorText(errno));
    CTR_SDK_LOG_WARN("Error: file descriptor invalid\n");
    return false;
  }
  resetHandle(file);
  file->descriptor = fd;
  file->buffered = buffered;
  if (buffered) {
    // The buffer lives on the heap and is freed only by close.
    file->buffer = static_cast<char*>(std::malloc(kCTRFileBufferSize));
    // Without a buffer the handle writes straight through.
    if (file->buffer == nullptr) file->buffered = false;
  }
  if (append) {
    struct stat info {};
    // When appending, bytesWritten starts at the existing size, so the offset from close covers
    // the whole file and not just this session.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
      file->bytesWritten = static_cast<std::uint64_t>(info.st_size);
    }
  }
  return true;
}

bool CTRFileInit(CTRFile* file, const char* path, bool buffered) {
  return CTRFileInitWithPathMode(file, path, true, buffered);
}

bool CTRFileCloseWithOffset(CTRFile* file, std::uint64_t* outOffset) {
  if (!CTRIsValidPointer(file)) return false;
  // The buffered bytes are flushed before the buffer is freed, and before the offset is reported,
  // so the offset includes them.
  if (file->buffered && file->buffer != nullptr) {
    CTRFileFlush(file);
    std::free(file->buffer);
    file->buffer = nullptr;
  }
  if (outOffset != nullptr) *outOffset = file->bytesWritten;
  bool closed = false;
  if (file->descriptor >= 0 && file->truncateAtClose) {
    // Where the writes ended (a piece only partly written counts), not
    // bytesWritten: the rest of the reserve is cut off.
    const off_t end = ::lseek(file->descriptor, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(file->descriptor, end) != 0) {
      CTR_SDK_LOG_WARN("Error: Unable to cut the record to its length %s\n", CTRErrorText(errno));
    }
  }
  if (file->descriptor >= 0) {
    closed = ::close(file->descriptor) == 0;
    if (!closed) CTR_SDK_LOG_WARN("Error: Unable to close file %s\n", CTRErrorText(errno));
  }
  // The handle is reset even when close fails, so it is never closed twice.
  resetHandle(file);
  return closed;
}

bool CTRFileClose(CTRFile* file) { return CTRFileCloseWithOffset(file, nullptr); }

bool CTRFileIsOpen(const CTRFile* file) { return CTRIsValidPointer(file) && file->descriptor >= 0; }

bool CTRFileHasFailed(const CTRFile* file) { return CTRIsValidPointer(file) && file->failed; }

// --- the crash record reserve ----------------------------------------------

bool CTRFileMakeReserve(const char* path, std::uint64_t size) {
  if (path == nullptr) return false;
  ::unlink(path);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    CTR_SDK_LOG_WARN("Error: Unable to make the record reserve %s\n", CTRErrorText(error));
    // errno is restored after logging so the caller sees the open's error.
    errno = error;
    return false;
  }
  // posix_fallocate reports its error as its return value, not through errno, hence the choice of
  // error below.
  const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  const bool closed = ::close(fd) == 0;
  if (err != 0 || !closed) {
    const int error = err != 0 ? err : errno;
    CTR_SDK_LOG_WARN("Error: Unable to allocate the record reserve %s\n", CTRErrorText(error));
    ::unlink(path);
    errno = error;
    return false;
  }
  return true;
}

bool CTRFileInitFromReserve(CTRFile* file, const char* reservePath, const char* path) {
  // Any failure here falls back to an ordinary appending, unbuffered open of path.
  if (file == nullptr || path == nullptr) return CTRFileInit(file, path, false);
  // The rename moves the preallocated reserve into place as the record; writing starts at offset 0
  // over its reserved space.
  if (reservePath == nullptr || ::rename(reservePath, path) != 0) {
    return CTRFileInit(file, path, false);
  }
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    CTR_SDK_LOG_WARN("Error: Unable to open the reserved record %s\n", CTRErrorText(errno));
    return CTRFileInit(file, path, false);
  }
  resetHandle(file);
  file->descriptor = fd;
  // The reserve handle is unbuffered and its bytesWritten starts at 0; close cuts the file where
  // the writes ended.
  file->truncateAtClose = true;
  return true;
}

// --- raw writing -----------------------------------------------------------

bool CTRFileLoopWithWriteBlock(const void* bytes, std::size_t length, CTRWriteBlock writeBlock) {
  return CTRFileLoopWithWriteBlock(bytes, length, writeBlock, true);
}

bool CTRFileWriteWithRetries(int descriptor, const void* bytes, std::size_t length) {
  DescriptorWriter writer{descriptor, true};
  return CTRFileLoopWithWriteBlock(bytes, length, CTRWriteBlock(writer), true);
}

void CTRFileFlush(CTRFile* file) {
  // Without a buffer or with nothing buffered there is nothing to flush.
  if (!CTRIsValidPointer(file) || file->buffer == nullptr || file->bufferedLength == 0) return;
  if (CTRFileWriteWithRetries(file->descriptor, file->buffer, file->bufferedLength)) {
    file->bytesWritten += file->bufferedLength;
  } else {
    file->failed = true;
  }
  // The buffered bytes are dropped whether or not the write succeeded, so the buffer is free for
  // the next write.
  file->bufferedLength = 0;
}

bool CTRFileWriteRaw(CTRFile* file, const void* bytes, std::size_t length) {
  if (!CTRIsValidPointer(file)) return false;
  if (!file->buffered || file->buffer == nullptr) {
    const bool ok = CTRFileWriteWithRetries(file->descriptor, bytes, length);
    if (ok) {
      file->bytesWritten += length;
    } else {
      file->failed = true;
    }
    return ok;
  }
  const char* p = static_cast<const char*>(bytes);
  std::size_t remaining = length;
  bool ok = true;
  // The loop runs only when the data would fill the buffer; if bufferedLength + remaining >= size,
  // then remaining > room, so each pass copies less than it has left.
  while (file->bufferedLength + remaining >= kCTRFileBufferSize) {
    // One byte is held back for the terminating zero, so a full buffer holds kCTRFileBufferSize -
    // 1 bytes.
    const std::size_t room = kCTRFileBufferSize - 1 - file->bufferedLength;
    std::memcpy(file->buffer + file->bufferedLength, p, room);
    file->bufferedLength += room;
    file->buffer[file->bufferedLength] = '\0';
    const std::uint64_t before = file->bytesWritten;
    CTRFileFlush(file);
    // A flush that wrote nothing leaves bytesWritten unchanged, which is how a failure is seen
    // here.
    if (file->bytesWritten == before) ok = false;
    p += room;
    remaining -= room;
  }
  // What is left is smaller than the free room and waits in the buffer for the next flush or
  // close.
  if (remaining > 0) {
    std::memcpy(file->buffer + file->bufferedLength, p, remaining);
    file->bufferedLength += remaining;
  }
  return ok;
}

bool CTRWriteNumberToDescriptorSilently(int descriptor, std::uint64_t magnitude, bool negative,
                                        bool hexadecimal) {
  char buffer[kNumberBufferSize];
  const std::size_t first = formatNumber(buffer, magnitude, negative, hexadecimal);
  DescriptorWriter writer{descriptor, false};
  // report is false, so a failure here never reaches the SDK log.
  return CTRFileLoopWithWriteBlock(buffer + first, kNumberBufferSize - 1 - first,
                                   CTRWriteBlock(writer), false);
}

bool CTRWriteUnsignedToDescriptor(int descriptor, std::uint64_t value, bool hexadecimal) {
  char buffer[kNumberBufferSize];
  const std::size_t first = formatNumber(buffer, value, false, hexadecimal);
  return CTRFileWriteWithRetries(descriptor, buffer + first, kNumberBufferSize - 1 - first);
}

bool CTRWriteSignedToDescriptor(int descriptor, std::int64_t value) {
  char buffer[kNumberBufferSize];
  const bool negative = value < 0;
  // Negating in unsigned arithmetic gives the magnitude of INT64_MIN, 2^63, without signed
  // overflow.
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
  const std::size_t first = formatNumber(buffer, magnitude, negative, false);
  return CTRFileWriteWithRetries(descriptor, buffer + first, kNumberBufferSize - 1 - first);
}

// --- structure -------------------------------------------------------------

void CTRFileBeginSection(CTRFile* file, const char* name) {
  // Writes {"name": so the caller writes the section's value next, then closes it with
  // CTRFileEndSection.
  openContainer(file, '{');
  writeKey(file, name);
}

void CTRFileEndSection(CTRFile* file) {
  closeContainer(file, '}');
  // The newline puts each section on its own line, which the readers below split on.
  CTRFileWriteRaw(file, "\n", 1);
}

void CTRFileBeginObject(CTRFile* file) { openContainer(file, '{'); }
void CTRFileEndObject(CTRFile* file) { closeContainer(file, '}'); }
void CTRFileBeginArray(CTRFile* file) { openContainer(file, '['); }
void CTRFileEndArray(CTRFile* file) { closeContainer(file, ']'); }

void CTRFileWriteKey(CTRFile* file, const char* name) { writeKey(file, name); }

void CTRFileWriteUnsignedField(CTRFile* file, const char* name, std::uint64_t value) {
  writeKey(file, name);
  writeNumber(file, value, false);
}

void CTRFileWriteSignedField(CTRFile* file, const char* name, std::int64_t value) {
  writeKey(file, name);
  const bool negative = value < 0;
  // Same negation as in CTRWriteSignedToDescriptor.
  writeNumber(file,
              negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value),
              negative);
}

void CTRFileWriteStringField(CTRFile* file, const char* name, const char* text) {
  writeKey(file, name);
  writeString(file, text, text ? cStringLength(text) : 0);
}

void CTRFileWriteStringFieldIfNotEmpty(CTRFile* file, const char* name,
                                       const platform::Value& string) {
  // Anything that is not a non-empty string writes neither key nor value.
  if (!string.isString()) return;
  const std::string_view text = string.stringView();
  if (text.empty()) return;
  writeKey(file, name);
  writeString(file, text.data(), text.size());
}

void CTRFileWriteHexField(CTRFile* file, const char* name, const char* text) {
  writeKey(file, name);
  writeHex(file, text);
}

void CTRFileWriteBoolField(CTRFile* file, const char* name, bool flag) {
  writeKey(file, name);
  CTRFileWriteRaw(file, flag ? "true" : "false", flag ? 4 : 5);
  // Set directly, since the raw write does not touch the comma state.
  file->needsComma = true;
}

void CTRFileAppendUnsigned(CTRFile* file, std::uint64_t value) { writeNumber(file, value, false); }

void CTRFileAppendString(CTRFile* file, const char* text) {
  writeString(file, text, text ? cStringLength(text) : 0);
}

void CTRFileAppendHex(CTRFile* file, const char* text) { writeHex(file, text); }

// --- reading and string conversion -----------------------------------------

platform::Value CTRFileReadSections(const char* path, bool deleteIfUnreadable,
                                    const CTRSectionTransform& transform) {
  if (!CTRIsValidPointer(path)) {
    CTR_SDK_LOG_ERROR("Error: input path is invalid\n");
    return {};
  }
  std::string contents;
  bool readable = false;
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      // A read error or any invalid UTF-8 in the file makes the whole file unreadable, not just
      // the bad line.
      readable = !in.bad() && platform::isValidUTF8(contents);
    }
  }
  if (!readable) {
    if (deleteIfUnreadable) ::unlink(path);
    CTR_SDK_LOG_WARN("Unable to read file %s\n", path);
    return {};
  }
  platform::Value sections = platform::Value::mutableArray();
  std::size_t start = 0;
  // Using <= lets text after the last newline be parsed as the final line; when the file ends with
  // a newline that final piece is empty and skipped.
  while (start <= contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    const std::string_view line(contents.data() + start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    platform::Value parsed = codecs::objectFromJSONString(line);
    // Lines that do not parse are skipped, so one torn section does not lose the rest.
    if (parsed.isNone()) continue;
    if (transform) {
      // The transform can drop a section by returning none.
      platform::Value transformed = transform(parsed);
      if (!transformed.isNone()) sections.append(std::move(transformed));
    } else {
      sections.append(std::move(parsed));
    }
  }
  return sections;
}

int CTRFileKeepWholeLines(const char* path) {
  if (!CTRIsValidPointer(path)) return -1;
  // A link is not followed: what it points at is none of the report's.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A missing file has nothing to trim and counts as success with 0 dropped.
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  std::string contents;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return -1;
    }
    if (got == 0) break;
    contents.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  std::string kept;
  int dropped = 0;
  std::size_t start = 0;
  // The result is the number of lines dropped, 0 when the file was left alone, or -1 on any error.
  while (start < contents.size()) {
    const std::size_t end = contents.find('\n', start);
    if (end == std::string::npos) {
      // The last line never got its newline.
      ++dropped;
      break;
    }
    const std::string_view line(contents.data() + start, end - start);
    // Only lines that parse to a JSON object are kept; arrays, numbers or broken text count as
    // dropped.
    if (codecs::objectFromJSONString(line).isDictionary()) {
      kept.append(line);
      kept.push_back('\n');
    } else {
      ++dropped;
    }
    start = end + 1;
  }
  // The file is rewritten only when something was dropped.
  if (dropped == 0) return 0;
  BCNAtomicFile output(path);
  if (!output.open()) return -1;
  // When no line is kept the committed file is empty.
  if (!kept.empty() && !CTRFileWriteWithRetries(output.descriptor(), kept.data(), kept.size())) {
    return -1;
  }
  if (!output.commit()) return -1;
  return dropped;
}

std::optional<std::string> CTRHexDecodeString(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // A last odd character has no partner and is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::uint8_t high = CTRHexValueOfCharacter(text[i]);
    const std::uint8_t low = CTRHexValueOfCharacter(text[i + 1]);
    // A value of 255 from CTRHexValueOfCharacter ends the decoding; pairs decoded before it are
    // kept.
    if (high == 255 || low == 255) break;
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  // Decoded text ends at its first zero byte.
  const std::size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  // A result that is not valid UTF-8 gives nullopt.
  if (!platform::isValidUTF8(bytes)) return std::nullopt;
  return bytes;
}

std::string CTRHexEncodeString(const char* text) {
  if (text == nullptr) return {};
  const std::size_t length = cStringLength(text);
  // Two hex characters per input byte, so "ab" becomes four characters.
  std::string out(length * 2, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    CTRHexFromByte(static_cast<std::uint8_t>(text[i]), out.data() + 2 * i);
  }
  return out;
}

// Returns the index of the first character; the text runs up to the zero byte at index 20, so
// buffer must hold at least kNumberBufferSize bytes.
std::size_t CTRFormatUnsigned(char* buffer, std::uint64_t value, bool hexadecimal) {
  return formatNumber(buffer, value, false, hexadecimal);
}

}  // namespace sdk
