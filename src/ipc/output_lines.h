// OutputLines: another program's output (a child's standard output, the
// text of a management socket) taken in as lines that can be shown and
// logged anywhere. This is where the helper takes in every line a program
// it runs writes: what comes out holds no control character, whatever the
// program wrote.
//
// Guarantees:
//  1. Chunks go in as they were read, cut anywhere (inside a line, inside
//     a character); a line comes out once its line feed has arrived, in
//     order, without its line end: the "\n", and any carriage returns and
//     NULs right before it ("\r\n"; some programs, sstpc among them, end
//     each line with a NUL before the line feed).
//  2. Each line is made printable (platform::printableText): NUL and the
//     other C0 controls, DEL, the C1 controls and bytes that are not valid
//     UTF-8 become visible escapes; valid text without controls is kept as
//     it is.
//  3. Memory is bounded: a line longer than kMaxLineBytes is handed on in
//     pieces of that many bytes (a character cut there is escaped).
//  4. `finish` hands on what is left without a line feed (the program ended
//     in the middle of a line), once.
//
// Thread safety: one object, used from one queue at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipc {

class OutputLines {
 public:
  static constexpr std::size_t kMaxLineBytes = 16 * 1024;

  // The lines that `chunk` completes.
  std::vector<std::string> add(std::string_view chunk);
  // The last line when the output ended without a line feed; nullopt when
  // nothing is left.
  std::optional<std::string> finish();

  // One line's bytes (without its "\n") as add hands it on.
  static std::string lineText(std::string_view bytes);

 private:
  std::string partial_;  // the bytes after the last line feed
};

}  // namespace ipc
