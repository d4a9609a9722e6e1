/*
 * Builds ConnectionFailure values from helper codes and replies, and turns a failure into the
 * sentence the user reads. failureForReply reads the code and detail from a reply and passes them
 * to failureForCode, which maps the number to the helper's row or to UnknownHelperFailure.
 * failureMessage later looks the code up in the tables held by textsInForce, which
 * ScopedFailureTexts replaces for the length of a scope.
 */
#include "client/core/connection_failure.h"

#include "client/Singletons/varnel_log.h"
#include "ipc/system_end_reason.h"
#include "platform/foundation/format.h"

namespace client {

namespace {

// A function-local static, so the tables start as the protocol's and the client's, and there is
// one shared slot that ScopedFailureTexts overwrites and restores.
FailureTexts& textsInForce() {
  static FailureTexts texts{ipc::kHelperFailures, kClientFailures};
  return texts;
}

}  // namespace

ConnectionFailure ConnectionFailure::helper(ipc::HelperFailure code, std::string detail) {
  ConnectionFailure failure;
  failure.helperCode = code;
  failure.detail = std::move(detail);
  return failure;
}

ConnectionFailure ConnectionFailure::client(ClientFailure code, std::string detail) {
  ConnectionFailure failure;
  failure.clientCode = code;
  failure.detail = std::move(detail);
  return failure;
}

ipc::HelperFailureKind ConnectionFailure::kind() const {
  // A failure without a helper code is the client's own and counts as Permanent; a helper code
  // with no row counts the same way.
  if (helperCode == ipc::HelperFailure::None) return ipc::HelperFailureKind::Permanent;
  const ipc::HelperFailureEntry* entry = ipc::helperFailureEntry(static_cast<int>(helperCode));
  return entry ? entry->kind : ipc::HelperFailureKind::Permanent;
}

ConnectionFailure failureForCode(std::int64_t code, std::string detail) {
  if (const ipc::HelperFailureEntry* entry = ipc::helperFailureEntry(code))
    return ConnectionFailure::helper(entry->code, std::move(detail));
  VarnelLog::sharedInstance().AddToLog(
      platform::format("The helper reported failure code %lld, which this client does not know "
                       "(detail: %@).",
                       static_cast<long long>(code), detail));
  // The unknown number becomes the detail, so the text's "%@" shows it: code 999 gives detail
  // "999".
  return ConnectionFailure::client(ClientFailure::UnknownHelperFailure, std::to_string(code));
}

std::optional<ConnectionFailure> failureForReply(const ipc::XPCMessage& reply) {
  if (reply.objectForKey(ipc::kFailureCodeKey).isNil()) return std::nullopt;
  const std::int64_t code = reply.integerForKey(ipc::kFailureCodeKey);
  std::string detail = reply.stringForKey(ipc::kFailureDetailKey).asString();
  // Only a ServiceEnded reply that also carries the system reason's number has its detail
  // replaced, by words made from that number and the what and lack strings.
  if (code == static_cast<std::int64_t>(ipc::HelperFailure::ServiceEnded) &&
      !reply.objectForKey(ipc::kFailureSystemReasonKey).isNil())
    detail = ipc::systemEndText(reply.integerForKey(ipc::kFailureSystemReasonKey),
                                reply.stringForKey(ipc::kFailureSystemWhatKey).asString(),
                                reply.stringForKey(ipc::kFailureSystemLackKey).asString());
  return failureForCode(code, std::move(detail));
}

std::string failureMessage(const ConnectionFailure& failure) {
  const FailureTexts& texts = textsInForce();
  const char* text = nullptr;
  // The last matching row wins; with no matching row text stays null and the message is "".
  if (failure.helperCode != ipc::HelperFailure::None) {
    for (const ipc::HelperFailureEntry& entry : texts.helper)
      if (entry.code == failure.helperCode) text = entry.text;
  } else {
    for (const ClientFailureEntry& entry : texts.client)
      if (entry.code == failure.clientCode) text = entry.text;
  }
  if (!text) return {};
  std::string shown = failure.detail;
  // Only ConnectionLost gets a default detail and a length cap: a 70-character detail keeps its
  // first 64 characters plus "...", 67 in all.
  if (failure.is(ipc::HelperFailure::ConnectionLost)) {
    if (shown.empty()) shown = "no reason given";
    if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
  }
  // A text without "%@" is returned unchanged, so the detail is not formatted into it.
  return std::string(text).find("%@") == std::string::npos ? std::string(text)
                                                           : platform::format(text, shown);
}

// The texts in force are saved before being replaced and the destructor puts them back, so nested
// scopes unwind in reverse order.
ScopedFailureTexts::ScopedFailureTexts(FailureTexts texts) : previous_(textsInForce()) {
  textsInForce() = texts;
}

ScopedFailureTexts::~ScopedFailureTexts() { textsInForce() = previous_; }

}  // namespace client
