// Internal to the JSON encoder: its output buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/json_encoder_text.h"

namespace codecs::jt_encode {

// The encoder's output: a growable byte buffer whose appends are inline (a
// string's append is a call and a length check per piece, a large share of
// the cost of writing many small values).
//
// It is one block that doubles through realloc. A large text is handed
// over as the block itself (takeBytes), so that it is written once and
// never copied; a small one is copied and the block kept for the next
// serialisation. An output that outgrows kSmallOutput grows at once to the
// size the last such output reached (the same documents tend to be written
// again and again), not through copies at every doubling.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  ~OutputBuffer() { release(); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  static constexpr std::size_t kSmallOutput = 64 * 1024;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  const char* data() const { return data_; }
  // Empties the buffer; the block stays for the next serialisation.
  void clear() {
    noteSize();
    size_ = 0;
  }
  // Gives the memory back.
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
  }
  // Hands over the bytes written as a malloc'd block of exactly size()
  // bytes (at least one), for the caller to free; the buffer is left empty
  // and without a block.
  char* takeBytes() {
    noteSize();
    char* p = data_;
    if (size_ < capacity_) {
      // Shrinking normally leaves the block where it is.
      if (char* q = static_cast<char*>(std::realloc(data_, std::max<std::size_t>(size_, 1)))) {
        p = q;
      }
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return p;
  }
  void reserve(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
  }
  [[gnu::always_inline]] void push_back(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    copyBytes(data_ + size_, p, n);
    size_ += n;
  }
  void append(const char* text) { append(text, std::strlen(text)); }
  // Room for `n` more bytes at the end: write them there, then commit()
  // the end of what was written (at most `n` bytes on).
  [[gnu::always_inline]] char* tail(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_ + size_;
  }
  [[gnu::always_inline]] void commit(const char* end) {
    size_ = static_cast<std::size_t>(end - data_);
  }
  // Appends a copy of the `n` bytes already written at `offset`. Returns
  // the offset of the copy.
  std::size_t appendWritten(std::size_t offset, std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    const std::size_t at = size_;
    copyBytes(data_ + size_, data_ + offset, n);
    size_ += n;
    return at;
  }
  // The same between `before` (unless 0) and `after`, through one
  // reservation. Returns the offset of the copy.
  std::size_t appendWrittenBetween(char before, std::size_t offset, std::size_t n, char after) {
    if (capacity_ - size_ < n + 2) grow(n + 2);
    char* to = data_ + size_;
    if (before != 0) *to++ = before;
    const std::size_t at = static_cast<std::size_t>(to - data_);
    copyBytes(to, data_ + offset, n);
    to[n] = after;
    size_ = at + n + 1;
    return at;
  }

 private:
  // Remembers the size of a large output, and some room beyond it.
  void noteSize() {
    if (size_ > kSmallOutput) largeOutput_ = size_ + size_ / 8;
  }
  // Makes room for `n` more bytes.
  [[gnu::noinline]] void grow(std::size_t n) {
    std::size_t capacity = std::max({size_ + n, capacity_ * 2, std::size_t{256}});
    if (capacity > kSmallOutput) capacity = std::max(capacity, largeOutput_);
    char* p = static_cast<char*>(std::realloc(data_, capacity));
    if (p == nullptr) throw std::bad_alloc();
    data_ = p;
    capacity_ = capacity;
  }
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t largeOutput_ = 0;  // what the last large output took
};

}  // namespace codecs::jt_encode
