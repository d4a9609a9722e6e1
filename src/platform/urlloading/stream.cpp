/*
 * Implements synchronous streams that read from a byte buffer or a file and write to memory or a
 * file. Each stream keeps a StreamStatus that open() moves from kNotOpen to kOpen (or kAtEnd or
 * kError). Reads and writes do real work only while kOpen, and close() ends in kClosed unless the
 * stream already failed. The output streams lock a mutex in every member, so their status, bytes
 * or offset can be read from another thread while writing goes on; the input streams use no lock.
 * A failing system call stores an Error built from errno and the path, and moves the stream to
 * kError.
 */
#include "platform/urlloading/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform::urlloading {

// Acts only from kNotOpen, so open() after close() does nothing. An empty buffer goes straight to
// kAtEnd, so the first read returns 0.
void DataInputStream::open() {
  if (status_ == StreamStatus::kNotOpen) {
    status_ = data_.empty() ? StreamStatus::kAtEnd : StreamStatus::kOpen;
  }
}

long DataInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  if (status_ != StreamStatus::kOpen) return 0;
  // offset_ only grows by at most the bytes left, so the subtraction cannot wrap. Example: 10
  // bytes, offset_ 8, maxLength 4 gives n = 2, offset_ 10, status kAtEnd and a return of 2; the
  // next read returns 0.
  std::size_t n = std::min(maxLength, data_.size() - offset_);
  // When maxLength is 0, memcpy is skipped, so a null buffer is never handed to it.
  if (n) std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  if (offset_ == data_.size()) status_ = StreamStatus::kAtEnd;
  return static_cast<long>(n);
}

bool DataInputStream::hasBytesAvailable() const { return status_ == StreamStatus::kOpen; }

FileInputStream::~FileInputStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FileInputStream::open() {
  if (status_ != StreamStatus::kNotOpen) return;
  // O_CLOEXEC keeps the descriptor out of processes started through exec.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = Error::posix(errno, path_);
    status_ = StreamStatus::kError;
    return;
  }
  status_ = StreamStatus::kOpen;
}

void FileInputStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // kError is kept after closing, so streamError() still explains the failure.
  if (status_ != StreamStatus::kError) status_ = StreamStatus::kClosed;
}

long FileInputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  // kError is sticky: every later read returns -1 again. Not open, at end and closed all return 0.
  if (status_ == StreamStatus::kError) return -1;
  if (status_ != StreamStatus::kOpen) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, maxLength);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = Error::posix(errno, path_);
    status_ = StreamStatus::kError;
    return -1;
  }
  // A zero-byte request also returns 0, so only a 0 for a nonzero request marks the end of the
  // file.
  if (n == 0 && maxLength > 0) status_ = StreamStatus::kAtEnd;
  return static_cast<long>(n);
}

bool FileInputStream::hasBytesAvailable() const { return status_ == StreamStatus::kOpen; }

void MemoryOutputStream::open() {
  std::lock_guard lock(mutex_);
  if (status_ == StreamStatus::kNotOpen) status_ = StreamStatus::kOpen;
}

void MemoryOutputStream::close() {
  std::lock_guard lock(mutex_);
  status_ = StreamStatus::kClosed;
}

long MemoryOutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  std::lock_guard lock(mutex_);
  // Before open() or after close(), the call returns -1 without any error, since streamError() is
  // always empty here.
  if (status_ != StreamStatus::kOpen) return -1;
  data_.insert(data_.end(), bytes, bytes + length);
  return static_cast<long>(length);
}

bool MemoryOutputStream::hasSpaceAvailable() const {
  std::lock_guard lock(mutex_);
  return status_ == StreamStatus::kOpen;
}

StreamStatus MemoryOutputStream::streamStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<Bytes> MemoryOutputStream::dataWrittenToMemory() const {
  std::lock_guard lock(mutex_);
  // Copies the whole buffer under the lock, so a reader on another thread never sees a write that
  // is half done.
  return data_;
}

Bytes MemoryOutputStream::takeWrittenData() {
  std::lock_guard lock(mutex_);
  // Leaves data_ empty. Later writes start a new buffer.
  return std::exchange(data_, Bytes());
}

bool MemoryOutputStream::discardWrittenData() {
  std::lock_guard lock(mutex_);
  data_.clear();
  return true;
}

bool FileOutputStream::discardWrittenData() {
  std::lock_guard lock(mutex_);
  // Truncating and then seeking to 0 makes the next write start the file afresh. If a step fails,
  // the call returns false and offset_ keeps its old value.
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) return false;
  offset_ = 0;
  return true;
}

FileOutputStream::~FileOutputStream() {
  if (fd_ >= 0) ::close(fd_);
}

void FileOutputStream::open() {
  std::lock_guard lock(mutex_);
  if (status_ != StreamStatus::kNotOpen) return;
  fd_ =
      ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC), 0600);
  if (fd_ < 0) {
    error_ = Error::posix(errno, path_);
    status_ = StreamStatus::kError;
    return;
  }
  struct stat st {};
  // In append mode the offset starts at the file's current size: a 1000-byte file gives 1000. If
  // fstat fails, the offset stays 0, as it does in truncate mode.
  if (append_ && ::fstat(fd_, &st) == 0) offset_ = static_cast<std::uint64_t>(st.st_size);
  status_ = StreamStatus::kOpen;
}

void FileOutputStream::close() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (status_ != StreamStatus::kError) status_ = StreamStatus::kClosed;
}

long FileOutputStream::write(const std::uint8_t* bytes, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (status_ != StreamStatus::kOpen) return -1;
  ssize_t n;
  do {
    // A single write may take fewer than length bytes; only the count actually written is returned
    // and added to offset_.
    n = ::write(fd_, bytes, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = Error::posix(errno, path_);
    status_ = StreamStatus::kError;
    return -1;
  }
  offset_ += static_cast<std::uint64_t>(n);
  return static_cast<long>(n);
}

bool FileOutputStream::hasSpaceAvailable() const {
  std::lock_guard lock(mutex_);
  return status_ == StreamStatus::kOpen;
}

StreamStatus FileOutputStream::streamStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

Error FileOutputStream::streamError() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::optional<std::uint64_t> FileOutputStream::fileCurrentOffset() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

}  // namespace platform::urlloading
