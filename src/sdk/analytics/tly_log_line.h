// TLYLogLine: what one line of an event log must be for the events service
// to take the package that carries it.
//
// A line is "<ms>\t<name>\t<length>\t<payload>" (without its "\n"): the
// time in decimal digits; a name of valid UTF-8 without control characters;
// the payload's byte length in decimal digits; the payload, a JSON object
// in valid UTF-8 of at most kTLYMaximumLogLineBytes bytes. The service
// refuses a whole package for one line that is not (400, which ends the
// package and every event in it), so a line is checked before it is written
// and again before it enters a package: one that fails is left out, never
// the package.
//
// Thread safety: stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/foundation/value.h"

namespace sdk {

// The longest payload a line may carry: far beyond any event the kit makes
// (an event holds at most 21 attributes of 100 characters), well within what
// the service unpacks from one package.
inline constexpr std::size_t kTLYMaximumLogLineBytes = std::size_t{1} << 20;
// The size a log is rotated at, whatever the settings and however many
// writes are queued for it: the service unpacks at most 32 MiB of one
// package.
inline constexpr std::size_t kTLYMaximumLogBytes = std::size_t{4} << 20;

class TLYLogLine {
 public:
  // Whether `line` (without its "\n") is one the service takes (above);
  // when it is and `payload` is given, the payload as the service reads it.
  static bool isDeliverable(std::string_view line, platform::Value* payload = nullptr);
  // The name field of a well-formed line ("" when it has none).
  static std::string_view nameOf(std::string_view line);
};

}  // namespace sdk
