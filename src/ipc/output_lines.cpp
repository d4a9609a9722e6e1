/*
 * Splits another program's output chunks into printable lines, carrying the unfinished tail in
 * partial_ from one add call to the next and handing it out through finish.
 */
#include "ipc/output_lines.h"

#include "platform/foundation/string_encoding.h"

namespace ipc {

std::string OutputLines::lineText(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\0')) bytes.remove_suffix(1);
  return platform::printableText(bytes);
}

std::vector<std::string> OutputLines::add(std::string_view chunk) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t end = chunk.find('\n');
    const std::string_view head = chunk.substr(0, end);
    // A line that grows past the bound goes on in pieces.
    if (partial_.size() + head.size() > kMaxLineBytes) {
      const std::size_t take = kMaxLineBytes - partial_.size();
      partial_.append(head.substr(0, take));
      lines.push_back(platform::printableText(partial_));
      partial_.clear();
      chunk.remove_prefix(take);
      continue;
    }
    if (end == std::string_view::npos) {
      partial_.append(chunk);
      return lines;
    }
    partial_.append(head);
    lines.push_back(lineText(partial_));
    partial_.clear();
    chunk.remove_prefix(end + 1);
  }
}

std::optional<std::string> OutputLines::finish() {
  if (partial_.empty()) return std::nullopt;
  std::string line = lineText(partial_);
  partial_.clear();
  return line;
}

}  // namespace ipc
