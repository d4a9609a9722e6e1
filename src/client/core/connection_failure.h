// ConnectionFailure: what went wrong with a connect, in words for the user.
//
// The helper tells the client why a connection failed by a failure code
// (ipc::HelperFailure) in its replies; `failureForCode` turns it into a
// plain message and says whether trying again can help. A helper too old to
// send codes tells it only through its log lines, which
// `classifyHelperLogLine` reads instead: a refused request, a
// refused password, a component that is missing or unusable are permanent
// (retrying repeats the same failure), while an unreachable or silent server
// is transient. The technical text stays in the client log; only `message`
// reaches the user.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/helper_protocol.h"
#include "ipc/xpc_message.h"

namespace client {

struct ConnectionFailure {
  std::string message;     // for the user (dialer and notification)
  bool permanent = false;  // true: the retry loop ends with this message
  bool ended = false;      // true: shown when the helper's state turns to failed
};

// True when `message` (a transient problem's) says that a running connection
// was lost and is being restored.
bool isConnectionLostMessage(const std::string& message);

// The texts are the protocol's (ipc/helper_protocol.h, kHelperFailures).
using ipc::kAuthenticationFailedMessage;
using ipc::kConnectionLostFormat;
using ipc::kOpenVPNMissingMessage;
using ipc::kRequestRefusedMessage;
using ipc::kRouteErrorMessage;
using ipc::kScrambleUnsupportedMessage;
using ipc::kServerIdentityMessage;
using ipc::kServerNotFoundMessage;
using ipc::kServerSilentMessage;
using ipc::kServerUnreachableMessage;
using ipc::kSetupErrorMessage;

// The failure a helper reported by its code (a number from the wire) and
// detail, in words from kHelperFailures; none for a code this client does
// not know and for an end shown as a plain disconnect.
std::optional<ConnectionFailure> failureForCode(std::int64_t code, const std::string& detail);

// The failure a helper's reply reports by its code (kFailureCodeKey): with
// its detail, or for a system's end that carries the reason's number
// (ipc/system_end_reason.h) with the end's words made from that number.
std::optional<ConnectionFailure> failureForReply(const ipc::XPCMessage& reply);

// True for the messages shown as a warning beside "Connected" rather than
// as a failure.
bool isConnectedWarningMessage(const std::string& message);

// The failure a helper log line reports, or none when the line reports no
// failure. `line` is one line as the helper logged it (with or without its
// time stamp). Only for a helper that sends no failure codes (an older one).
std::optional<ConnectionFailure> classifyHelperLogLine(const std::string& line);

}  // namespace client
