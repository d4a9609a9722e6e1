/*
 * Builds the platform::Error values that sockets report. Each helper fills a mutable dictionary
 * with a description, plus a failure reason or recovery suggestion where given, and freezes it
 * with copy() as the error's info. Texts for errno values come from strerror_r through two
 * errorText overloads; overload resolution picks the one that matches the return type of the
 * strerror_r the C library declares.
 */
#include "net/sockets/socket_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace net::sockets {

namespace {

// strerror is not thread-safe for every value; strerror_r is, in either of
// its two flavours.
[[maybe_unused]] std::string errorText(int /*err*/, int result, const char* buffer) {
  // Chosen when strerror_r returns int: 0 means the text was written into buffer, and any other
  // result gives an empty text.
  return result == 0 ? std::string(buffer) : std::string();
}
[[maybe_unused]] std::string errorText(int /*err*/, const char* result, const char* /*buffer*/) {
  // Chosen when strerror_r returns a pointer, which need not point into buffer; a null pointer
  // gives an empty text.
  return result ? std::string(result) : std::string();
}

std::string systemErrorText(int err) {
  // Zero-filled, so the buffer reads as an empty string if nothing is written into it.
  char buffer[256] = {0};
  return errorText(err, strerror_r(err, buffer, sizeof buffer), buffer);
}

}  // namespace

platform::Error makeDomainError(std::string_view domain, std::int64_t code,
                                std::string_view description) {
  platform::Value info = platform::Value::mutableDictionary();
  info.set(platform::kLocalizedDescriptionKey, platform::Value(description));
  return platform::Error(std::string(domain), code, info.copy());
}

platform::Error gaiError(int gaiCode, int savedErrno) {
  std::string text;
  // EAI_SYSTEM means the real cause is in errno; with savedErrno 0 the generic gai_strerror text
  // is used instead.
  if (gaiCode == EAI_SYSTEM && savedErrno != 0) {
    text = systemErrorText(savedErrno);
  } else {
    const char* s = gai_strerror(gaiCode);
    text = s ? s : "";
  }
  return makeDomainError(kNetDBErrorDomain, gaiCode, text);
}

platform::Error errnoError(int err, std::string_view reason) {
  platform::Value info = platform::Value::mutableDictionary();
  info.set(platform::kLocalizedDescriptionKey, platform::Value(systemErrorText(err)));
  if (!reason.empty()) {
    info.set(platform::kLocalizedFailureReasonErrorKey, platform::Value(reason));
  }
  return platform::Error(platform::kPOSIXErrorDomain, err, info.copy());
}

platform::Error errnoErrorWithReason(std::string_view reason) {
  // errno is read first, before any other call can change it.
  const int err = errno;
  return errnoError(err, reason);
}

platform::Error sslError(int status, std::string_view detail) {
  platform::Value info = platform::Value::mutableDictionary();
  info.set(platform::kLocalizedRecoverySuggestionErrorKey,
           platform::Value("Error code definition can be found in Apple's SecureTransport.h"));
  // Without a detail the error has no description key, only the recovery suggestion.
  if (!detail.empty()) info.set(platform::kLocalizedDescriptionKey, platform::Value(detail));
  return platform::Error(kSSLErrorDomain, status, info.copy());
}

}  // namespace net::sockets
