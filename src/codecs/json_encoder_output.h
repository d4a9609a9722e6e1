// Internal to the JSON encoder: its output buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/json_encoder_text.h"

namespace codecs::jt_encode {

// The encoder's output: a growable byte buffer whose appends are inline (a
// string's append is a call and a length check per piece, a large share of
// the cost of writing many small values).
//
// Up to kSmallOutput bytes it is one block that doubles; beyond that it is
// a chain of blocks of at most kLargestBlock bytes that never move, and the
// result is assembled once at the end. So a large output is copied once,
// not once per doubling, its blocks are of sizes the allocator recycles
// (it hands the largest blocks back to the system as soon as they are
// freed, so that every serialisation would fault in fresh pages), and the
// result is exactly as large as the text.
class OutputBuffer {
 public:
  OutputBuffer() = default;
  ~OutputBuffer() { release(); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  // Bytes written so far, over all blocks.
  std::size_t size() const { return earlier_ + size_; }
  std::size_t capacity() const { return earlier_ + capacity_; }
  // Whether the bytes from `offset` on all lie in the current block (a
  // piece that began before a block was closed was split between two).
  bool inCurrentBlock(std::size_t offset) const { return offset >= earlier_; }
  // Empties the buffer; a small block stays for the next serialisation.
  void clear() {
    for (const Block& b : closed_) std::free(b.bytes);
    closed_.clear();
    if (earlier_ != 0) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
    }
    earlier_ = 0;
    size_ = 0;
  }
  // Gives the memory back.
  void release() {
    clear();
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
  // Calls fn(bytes, length) for each block in order.
  template <class Fn>
  void forEachBlock(Fn&& fn) const {
    for (const Block& b : closed_) fn(b.bytes, b.size);
    if (size_ != 0) fn(data_, size_);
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
  // Appends a copy of `n` bytes already written at `offset`, which lie in
  // one block. Returns the offset of the copy, which lies in the current
  // block.
  std::size_t appendWritten(std::size_t offset, std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    const std::size_t at = size();
    copyBytes(data_ + size_, written(offset), n);
    size_ += n;
    return at;
  }
  // The same between `before` (unless 0) and `after`, through one
  // reservation. Returns the offset of the copy.
  std::size_t appendWrittenBetween(char before, std::size_t offset, std::size_t n, char after) {
    if (capacity_ - size_ < n + 2) grow(n + 2);
    const char* from = written(offset);
    char* to = data_ + size_;
    if (before != 0) *to++ = before;
    const std::size_t at = earlier_ + static_cast<std::size_t>(to - data_);
    copyBytes(to, from, n);
    to[n] = after;
    size_ = static_cast<std::size_t>(to + n + 1 - data_);
    return at;
  }

 private:
  // Where the byte written at `offset` is.
  const char* written(std::size_t offset) const {
    const char* from;
    if (offset >= earlier_) {
      from = data_ + (offset - earlier_);
    } else {
      std::size_t blockStart = earlier_;
      auto b = closed_.end();
      do {
        --b;
        blockStart -= b->size;
      } while (offset < blockStart);
      from = b->bytes + (offset - blockStart);
    }
    return from;
  }

  static constexpr std::size_t kSmallOutput = 64 * 1024;
  static constexpr std::size_t kLargestBlock = 1024 * 1024;
  struct Block {
    char* bytes;
    std::size_t size;
  };
  // Makes room for `n` more bytes.
  [[gnu::noinline]] void grow(std::size_t n) {
    if (earlier_ == 0 && size_ + n <= kSmallOutput) {
      const std::size_t capacity = std::max({size_ + n, capacity_ * 2, std::size_t{256}});
      char* p = static_cast<char*>(std::realloc(data_, std::min(capacity, kSmallOutput)));
      if (p == nullptr) throw std::bad_alloc();
      data_ = p;
      capacity_ = std::min(capacity, kSmallOutput);
      return;
    }
    // Close the current block and start one that will not move.
    const std::size_t capacity =
        std::max(n, std::min(std::max(capacity_, kSmallOutput) * 2, kLargestBlock));
    char* p = static_cast<char*>(std::malloc(capacity));
    if (p == nullptr) throw std::bad_alloc();
    if (size_ != 0) {
      closed_.push_back({data_, size_});
    } else {
      std::free(data_);
    }
    earlier_ += size_;
    data_ = p;
    size_ = 0;
    capacity_ = capacity;
  }
  std::vector<Block> closed_;  // full blocks, in order
  std::size_t earlier_ = 0;    // bytes in closed_
  char* data_ = nullptr;       // the current block
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace codecs::jt_encode
