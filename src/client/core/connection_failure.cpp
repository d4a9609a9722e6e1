#include "client/core/connection_failure.h"

#include <initializer_list>

#include "ipc/system_end_reason.h"
#include "platform/foundation/format.h"

namespace client {

namespace {

bool has(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

bool hasAny(const std::string& line, std::initializer_list<const char*> texts) {
  for (const char* t : texts)
    if (has(line, t)) return true;
  return false;
}

// The text between "(" and ")" after `from` in `line`, or "".
std::string reasonAfter(const std::string& line, std::size_t from) {
  const std::size_t open = line.find('(', from);
  if (open == std::string::npos) return {};
  const std::size_t close = line.find(')', open + 1);
  if (close == std::string::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

bool isConnectionLostMessage(const std::string& message) {
  const std::string format = kConnectionLostFormat;
  const std::string head = format.substr(0, format.find("%@"));
  return message.starts_with(head);
}

bool isConnectedWarningMessage(const std::string& message) {
  return message == kRouteErrorMessage || message == kSetupErrorMessage;
}

std::optional<ConnectionFailure> failureForCode(std::int64_t code, const std::string& detail) {
  const ipc::HelperFailureEntry* entry = ipc::helperFailureEntry(code);
  if (!entry || !entry->text) return std::nullopt;
  std::string shown = detail;
  if (entry->code == ipc::HelperFailure::ConnectionLost) {
    if (shown.empty()) shown = "no reason given";
    if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
  }
  ConnectionFailure failure;
  failure.message = std::string(entry->text).find("%@") == std::string::npos
                        ? std::string(entry->text)
                        : platform::format(entry->text, shown);
  failure.permanent = entry->kind == ipc::HelperFailureKind::Permanent;
  failure.ended = entry->kind == ipc::HelperFailureKind::Ended;
  return failure;
}

std::optional<ConnectionFailure> failureForReply(const ipc::XPCMessage& reply) {
  const std::int64_t code = reply.integerForKey(ipc::kFailureCodeKey);
  std::string detail = reply.stringForKey(ipc::kFailureDetailKey).asString();
  if (code == static_cast<std::int64_t>(ipc::HelperFailure::ServiceEnded) &&
      !reply.objectForKey(ipc::kFailureSystemReasonKey).isNil())
    detail = ipc::systemEndText(reply.integerForKey(ipc::kFailureSystemReasonKey),
                                reply.stringForKey(ipc::kFailureSystemWhatKey).asString(),
                                reply.stringForKey(ipc::kFailureSystemLackKey).asString());
  return failureForCode(code, detail);
}

std::optional<ConnectionFailure> classifyHelperLogLine(const std::string& line) {
  using ipc::HelperFailure;
  auto code = [](HelperFailure c, const std::string& detail = {}) {
    return failureForCode(static_cast<std::int64_t>(c), detail);
  };
  // Obfuscation first: its refusal is also a refused request, with a reason
  // of its own that the user can act on (another server or connection type).
  if (has(line, "obfuscation (scramble)") ||
      (has(line, "--scramble") && hasAny(line, {"Unrecognized option", "unknown option"})))
    return code(HelperFailure::ScrambleUnsupported);
  if (hasAny(line, {"AUTH_FAILED", ">PASSWORD:Verification Failed", "auth-failure"}))
    return code(HelperFailure::AuthenticationFailed);
  if (hasAny(line, {"OpenVPN could not be started", "Refused to start"}))
    return code(HelperFailure::OpenVPNMissing);
  if (has(line, "request refused")) return code(HelperFailure::RequestRefused);
  if (hasAny(line, {"Options error:", "Unrecognized option"}))
    return code(HelperFailure::RequestRefused);
  if (hasAny(line,
             {"VERIFY ERROR", "certificate verify failed", "VERIFY KU ERROR", "VERIFY EKU ERROR"}))
    return code(HelperFailure::ServerIdentity);
  if (hasAny(line, {"RESOLVE: Cannot resolve host address", "Cannot resolve host address"}))
    return code(HelperFailure::ServerNotFound);
  // The helper noticed that the running connection went away and restores it.
  if (const std::size_t at = line.find("The connection to the server was lost");
      at != std::string::npos)
    return code(HelperFailure::ConnectionLost, reasonAfter(line, at));
  // OpenVPN's state line for a connection that came up without all its
  // routes (">STATE:<time>,CONNECTED,ROUTE_ERROR,..."), or with other errors
  // (">STATE:<time>,CONNECTED,ERROR,...", OpenVPN 2.6 on "Initialization
  // Sequence Completed With Errors").
  if (has(line, ",CONNECTED,ROUTE_ERROR")) return code(HelperFailure::RouteError);
  if (has(line, ",CONNECTED,ERROR")) return code(HelperFailure::SetupError);
  // The helper's own management dialogue retries by itself; it says nothing
  // about the server.
  if (has(line, "Management") || has(line, "MANAGEMENT")) return std::nullopt;
  if (hasAny(line, {"Connection refused", "Network is unreachable", "No route to host",
                    "Connection timed out"}))
    return code(HelperFailure::ServerUnreachable);
  if (hasAny(line, {"TLS key negotiation failed", "TLS handshake failed"}))
    return code(HelperFailure::ServerSilent);
  return std::nullopt;
}

}  // namespace client
