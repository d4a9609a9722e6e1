/*
 * Checks one event-log line field by field. The first three tabs split it into time, name, length
 * and payload. The time and length must be all digits, the name non-empty, printable and valid
 * UTF-8, and the payload exactly as long as stated, bounded, and a JSON object by the service's
 * decoder. nameOf splits the same way but checks nothing.
 */
#include "sdk/analytics/tly_log_line.h"

#include <string>

#include "codecs/json_decoder.h"
#include "platform/foundation/string_encoding.h"

namespace sdk {
namespace {

// Empty text fails, so a line that starts with a tab has no time and is refused.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view TLYLogLine::nameOf(std::string_view line) {
  const std::size_t a = line.find('\t');
  if (a == std::string_view::npos) return {};
  const std::size_t b = line.find('\t', a + 1);
  if (b == std::string_view::npos) return {};
  return line.substr(a + 1, b - a - 1);
}

bool TLYLogLine::isDeliverable(std::string_view line, platform::Value* decoded) {
  const std::size_t a = line.find('\t');
  if (a == std::string_view::npos) return false;
  const std::size_t b = line.find('\t', a + 1);
  if (b == std::string_view::npos || b == a + 1) return false;
  const std::size_t c = line.find('\t', b + 1);
  if (c == std::string_view::npos) return false;
  const std::string_view name = line.substr(a + 1, b - a - 1);
  const std::string_view length = line.substr(b + 1, c - b - 1);
  // Capping the length at 12 digits keeps stoull from overflowing: "999999999999" fits easily in
  // 64 bits.
  if (!allDigits(line.substr(0, a)) || !allDigits(length) || length.size() > 12) return false;
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
  }
  if (!platform::isValidUTF8(name)) return false;
  const std::string_view payload = line.substr(c + 1);
  if (payload.size() != std::stoull(std::string(length)) ||
      payload.size() > kTLYMaximumLogLineBytes)
    return false;
  if (payload.empty() || payload.front() != '{' || !platform::isValidUTF8(payload)) return false;
  // The service reads the payload with this decoder.
  platform::Value object = codecs::JSONDecoder().objectWithText(payload);
  if (!object.isDictionary()) return false;
  if (decoded) *decoded = std::move(object);
  return true;
}

}  // namespace sdk
