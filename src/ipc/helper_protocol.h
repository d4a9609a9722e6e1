// The client-helper message protocol: the operation names a client sends in
// "operation", the connection state the helper reports, the connection types
// of the client, the keys of the messages and the failure codes. The client (XPCWrapper) and
// the helper (HelperService) both speak it from this one header, so a name
// or a number cannot drift between the two sides.
//
// Guarantees:
//  1. kHelperOperations lists every operation the helper serves; a client
//     sends no other name. kUnservedOperation, which older clients sent
//     for a type without a request, is served by no helper and answered
//     without "result".
//  2. Every connection type has one row in ipc/connection_types.h, which
//     names the request that starts it (connectionRequestOperation); types
//     without a helper request (IKEv2, values outside the enum) have none.
//  3. The state is one 32-bit enum: the helper keeps it and answers it to
//     "CurrentConnectionState" in that width, and the client reads it back.
//  4. Why an attempt failed travels as a HelperFailure number, never as
//     words: kHelperFailures holds every code but None once, in order, with
//     the one text the client shows for it and its kind (checked when
//     compiling: a code without its row does not build). Numbers are never
//     reused.
//  5. Both sides speak kHelperProtocolVersion. The helper answers
//     "ProtocolVersion" with it; the client asks first on every connection
//     and sends nothing more to a helper that answers another number, or
//     none (a helper older than the question answers it like any unknown
//     operation, without "result"). Any change of what crosses the channel
//     (an operation, a key, a code, a state) takes a new number; the
//     helper's bundle version carries it, so an installation with another
//     protocol always differs from the shipped helper and is replaced.
//
// Thread safety: constants and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ipc {

// The helper's one name: its Mach service (the channel's socket), its launch
// label and its bundle identifier.
inline constexpr const char* kHelperServiceName = "VarnelHelper";

// The version of this protocol (guarantee 5). 1 was the protocol without
// failure codes.
inline constexpr std::int64_t kHelperProtocolVersion = 2;

// --- operations (the value of kOperationKey) ---------------------------------
inline constexpr const char* kPPTPConnectionRequest = "PPTPConnectionRequest";
inline constexpr const char* kL2TPConnectionRequest = "L2TPConnectionRequest";
inline constexpr const char* kSSTPConnectionRequest = "SSTPConnectionRequest";
inline constexpr const char* kOpenVPNConnectionRequest = "OpenVPNConnectionRequest";
inline constexpr const char* kIPSecConnectionRequest = "IPSecConnectionRequest";
inline constexpr const char* kCurrentConnectionStateOperation = "CurrentConnectionState";
inline constexpr const char* kLogUpdateOperation = "LogUpdate";
inline constexpr const char* kDisconnectConnectionOperation = "DisconnectConnection";
// Answered with kHelperProtocolVersion ("result"), and nothing else.
inline constexpr const char* kProtocolVersionOperation = "ProtocolVersion";
// What older clients sent for a connection type the helper does not serve
// (this client sends nothing for one): the helper answers it like any
// unknown operation, without "result".
inline constexpr const char* kUnservedOperation = "IntentionallyBroken";

// The operations as the helper dispatches them.
enum class HelperOperation {
  PPTPConnectionRequest,
  L2TPConnectionRequest,
  SSTPConnectionRequest,
  OpenVPNConnectionRequest,
  IPSecConnectionRequest,
  CurrentConnectionState,
  LogUpdate,
  DisconnectConnection,
  ProtocolVersion,
};

struct HelperOperationName {
  HelperOperation operation;
  const char* name;
};

// Every operation the helper serves, with its name.
inline constexpr HelperOperationName kHelperOperations[] = {
    {HelperOperation::PPTPConnectionRequest, kPPTPConnectionRequest},
    {HelperOperation::L2TPConnectionRequest, kL2TPConnectionRequest},
    {HelperOperation::SSTPConnectionRequest, kSSTPConnectionRequest},
    {HelperOperation::OpenVPNConnectionRequest, kOpenVPNConnectionRequest},
    {HelperOperation::IPSecConnectionRequest, kIPSecConnectionRequest},
    {HelperOperation::CurrentConnectionState, kCurrentConnectionStateOperation},
    {HelperOperation::LogUpdate, kLogUpdateOperation},
    {HelperOperation::DisconnectConnection, kDisconnectConnectionOperation},
    {HelperOperation::ProtocolVersion, kProtocolVersionOperation},
};

// --- message keys ----------------------------------------------------------------
// Every request: the operation's name.
inline constexpr const char* kOperationKey = "operation";
// Replies: the answer ("result" is ipc::kXPCResultKey) and a refusal's reason.
inline constexpr const char* kRefusalMessageKey = "message";
// Connection requests: the account dictionary's entries the helper reads,
// and what the client adds to them. Which request carries which key, of
// which kind, and which are secret: ipc/helper_request.h.
inline constexpr const char* kIPKey = "ip";
inline constexpr const char* kHostKey = "host";
inline constexpr const char* kAssignedKey = "assigned";
inline constexpr const char* kUsernameKey = "username";
inline constexpr const char* kPasswordKey = "password";
inline constexpr const char* kIPSecSecretKey = "ipsec";
inline constexpr const char* kSharedKeyKey = "sharedKey";
inline constexpr const char* kSSTPLocationKey = "sstpLocation";
inline constexpr const char* kSSTPOptionsKey = "sstpOptions";
inline constexpr const char* kOpenVPNPathKey = "openVPNPath";
inline constexpr const char* kPortListKey = "portList";
inline constexpr const char* kProxyEnabledKey = "proxyEnabled";
// The OpenVPN settings of an OpenVPN account, under its property names.
inline constexpr const char* kRemoteKey = "remote";
inline constexpr const char* kPortKey = "port";
inline constexpr const char* kUDPKey = "udp";
inline constexpr const char* kProxyIPKey = "proxyIp";
inline constexpr const char* kProxyPortKey = "proxyPort";
inline constexpr const char* kFragmentKey = "fragment";
inline constexpr const char* kMSSKey = "mss";
inline constexpr const char* kCipherKey = "cipher";
inline constexpr const char* kScrambleKey = "scramble";
inline constexpr const char* kScrambleWordKey = "scrambleWord";
inline constexpr const char* kAuthUserPassKey = "authUserPass";
inline constexpr const char* kTLSKey = "tls";
inline constexpr const char* kCAKey = "ca";
inline constexpr const char* kCertKey = "cert";
inline constexpr const char* kPrivateKeyKey = "key";
inline constexpr const char* kAccountNameKey = "name";

// --- the helper's connection state ("CurrentConnectionState") ---------------------
enum HelperConnectionState : std::int32_t {
  kHelperStateUnknown = 0,        // the helper has handled no connection yet
  kHelperStateDisconnected = 1,   // nothing runs
  kHelperStateFailed = 2,         // the last connection failed
  kHelperStateConnecting = 3,     // a connection is being set up
  kHelperStateDisconnecting = 4,  // a connection is being torn down
  kHelperStateConnected = 5,      // the connection is up
};

// --- connection types (stored per account by the client) --------------------------
// The numbers; what each type is (its name, request, account family, what
// makes it) is its row in ipc/connection_types.h.
enum ConnectionType : int {
  kConnectionTypePPTP = 0,
  kConnectionTypeL2TP = 1,
  kConnectionTypeSSTP = 2,
  kConnectionTypeOpenVPNUDP = 3,
  kConnectionTypeOpenVPNTCP = 4,
  kConnectionTypeOpenVPNProxy = 5,
  kConnectionTypeIPSec = 6,
  kConnectionTypeIKEv2 = 7,  // set up by the system itself; the helper has no request for it
  kConnectionTypeCount       // not a type: the number of types
};

// --- failure codes ------------------------------------------------------------------
// Why an attempt failed, or what went wrong while it goes on, as the helper
// reports it and the client shows it. The helper sends the code (and its
// detail, where the text has a "%@") with its replies; the client turns it
// into words through kHelperFailures alone. The helper's log lines are for
// people and carry no meaning the client relies on.
//
// On the wire:
//  - a refused connection request (no "result") carries kFailureCodeKey,
//    kFailureDetailKey (the refusal as the helper logged it) and
//    kFailureSerialKey;
//  - the reply to an accepted connection request and every state reply
//    carry kFailureSerialKey: 0 while the attempt has no failure, else the
//    serial of its newest one, which then comes with its code and detail.
//    A serial is new once per failure (the client acts on each once); a
//    new attempt starts without a failure. An older helper sends none of
//    these keys (and speaks protocol version 1: a client does not talk to
//    it, guarantee 5), and an older client ignores them.
//  - a ServiceEnded failure of a PPTP, L2TP or IPSec connection also
//    carries the system's reason as its number: ipc/system_end_reason.h.
inline constexpr const char* kFailureCodeKey = "failureCode";
inline constexpr const char* kFailureDetailKey = "failureDetail";
inline constexpr const char* kFailureSerialKey = "failureSerial";

// The numbers are the wire's: never reuse or renumber one.
enum class HelperFailure : std::int32_t {
  None = 0,
  RequestRefused = 1,          // the request's values or files could not be used
  ScrambleUnsupported = 2,     // the server needs an obfuscation OpenVPN lacks
  AuthenticationFailed = 3,    // the server refused the user name or password
  OpenVPNMissing = 4,          // OpenVPN is not there or cannot be started
  ServerIdentity = 5,          // the server's certificate did not verify
  ServerUnreachable = 6,       // refused, unreachable or timed out
  ServerSilent = 7,            // no TLS handshake with the server
  ServerNotFound = 8,          // the server's name does not resolve
  ConnectionLost = 9,          // detail: the reason OpenVPN gave
  RouteError = 10,             // connected, but a route could not be added
  SetupError = 11,             // connected, but set up with other errors
  ServiceEnded = 12,           // detail: the system's or the VPN program's reason
  EndedWithoutReason = 13,     // ended, and nobody said why
  ServerNotVPNServer = 14,     // the certificate lacks the server role
  SSTPClientExited = 15,       // detail: the exit status, after it connected
  SSTPClientExitedEarly = 16,  // detail: the exit status, before it connected
  HelperStopped = 17,          // a helper ended while connected; a fresh one tells it
  AnotherUserConnected = 18,   // refused: another user's connection runs
  ValueRefused = 19,           // detail: the refused field in the user's words
  // Not a code: one past the highest. A new code goes just above it, with
  // its row at the end of kHelperFailures (checked when compiling).
  kEnd
};

enum class HelperFailureKind {
  Permanent,  // ends the attempt: trying again repeats it
  Transient,  // a notice while the attempt goes on
  Ended,      // shown when the state turns to kHelperStateFailed
};

struct HelperFailureEntry {
  HelperFailure code;
  HelperFailureKind kind;
  // What the user is shown; "%@" stands for the detail. nullptr: the end is
  // shown as a plain disconnect.
  const char* text;
};

inline constexpr const char* kRequestRefusedMessage =
    "The connection settings of this account could not be used. Please contact support.";
inline constexpr const char* kScrambleUnsupportedMessage =
    "This server needs an obfuscation (scramble) that the installed OpenVPN does not support.";
inline constexpr const char* kAuthenticationFailedMessage =
    "The VPN server did not accept this account's user name or password.";
inline constexpr const char* kOpenVPNMissingMessage =
    "OpenVPN is missing or cannot be started. Please reinstall VarnelVPN.";
inline constexpr const char* kServerIdentityMessage =
    "The VPN server could not prove its identity, so the connection was not made.";
inline constexpr const char* kServerUnreachableMessage =
    "The VPN server cannot be reached. Trying again.";
inline constexpr const char* kServerSilentMessage = "The VPN server does not answer. Trying again.";
inline constexpr const char* kServerNotFoundMessage =
    "The VPN server's address could not be found. Check your Internet connection. Trying again.";
// The server went away from a running connection; "%@" is the reason OpenVPN
// gave (ping-restart, connection-reset, ...).
inline constexpr const char* kConnectionLostFormat =
    "The connection to the VPN server was lost (%@). Reconnecting.";
// The connection is up, but a route could not be added: some traffic may
// leave outside the tunnel. A warning beside "Connected", not a failure.
inline constexpr const char* kRouteErrorMessage =
    "Connected, but a route could not be added: some traffic may not pass through the VPN.";
// The connection is up, but OpenVPN met other errors while it set it up
// (its "Initialization Sequence Completed With Errors"). A warning beside
// "Connected" too.
inline constexpr const char* kSetupErrorMessage =
    "Connected, but errors occurred while the connection was set up: some traffic may not pass "
    "through the VPN.";
// A value of the account that the program it goes to cannot take (too
// long, not a host name, a port out of range, a control character...),
// refused before anything started; "%@" is the field in the user's words
// ("server address", "password").
inline constexpr const char* kValueRefusedFormat =
    "The %@ of this account cannot be used. Please contact support.";
// An attempt that ended with a reason; "%@" is the reason.
inline constexpr const char* kConnectionEndedFormat = "The VPN connection failed: %@";

inline constexpr HelperFailureEntry kHelperFailures[] = {
    {HelperFailure::RequestRefused, HelperFailureKind::Permanent, kRequestRefusedMessage},
    {HelperFailure::ScrambleUnsupported, HelperFailureKind::Permanent, kScrambleUnsupportedMessage},
    {HelperFailure::AuthenticationFailed, HelperFailureKind::Permanent,
     kAuthenticationFailedMessage},
    {HelperFailure::OpenVPNMissing, HelperFailureKind::Permanent, kOpenVPNMissingMessage},
    {HelperFailure::ServerIdentity, HelperFailureKind::Permanent, kServerIdentityMessage},
    {HelperFailure::ServerUnreachable, HelperFailureKind::Transient, kServerUnreachableMessage},
    {HelperFailure::ServerSilent, HelperFailureKind::Transient, kServerSilentMessage},
    {HelperFailure::ServerNotFound, HelperFailureKind::Transient, kServerNotFoundMessage},
    {HelperFailure::ConnectionLost, HelperFailureKind::Transient, kConnectionLostFormat},
    {HelperFailure::RouteError, HelperFailureKind::Transient, kRouteErrorMessage},
    {HelperFailure::SetupError, HelperFailureKind::Transient, kSetupErrorMessage},
    {HelperFailure::ServiceEnded, HelperFailureKind::Ended, kConnectionEndedFormat},
    {HelperFailure::EndedWithoutReason, HelperFailureKind::Ended, nullptr},
    {HelperFailure::ServerNotVPNServer, HelperFailureKind::Ended,
     "The VPN connection failed: the server's certificate is not a VPN server's certificate; "
     "nothing was sent to it."},
    {HelperFailure::SSTPClientExited, HelperFailureKind::Ended,
     "The VPN connection failed: the SSTP client exited (status %@)."},
    {HelperFailure::SSTPClientExitedEarly, HelperFailureKind::Ended,
     "The VPN connection failed: the SSTP client exited (status %@) before it connected."},
    {HelperFailure::HelperStopped, HelperFailureKind::Ended,
     "The VarnelVPN helper stopped, and the VPN connection with it."},
    {HelperFailure::AnotherUserConnected, HelperFailureKind::Permanent,
     "Another user of this computer is connected to the VPN. Only one connection can run at a "
     "time: it must be disconnected first."},
    {HelperFailure::ValueRefused, HelperFailureKind::Permanent, kValueRefusedFormat},
};

namespace helper_protocol_detail {

// Row i holds code i + 1, for every code up to the last; a row without
// words is an end (shown as a plain disconnect).
template <std::size_t N>
constexpr bool oneFailureRowPerCodeInOrder(const HelperFailureEntry (&rows)[N]) {
  if (N + 1 != static_cast<std::size_t>(HelperFailure::kEnd)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].code) != i + 1) return false;
    if (!rows[i].text && rows[i].kind != HelperFailureKind::Ended) return false;
  }
  return true;
}

}  // namespace helper_protocol_detail

static_assert(helper_protocol_detail::oneFailureRowPerCodeInOrder(kHelperFailures),
              "kHelperFailures needs one row per HelperFailure from 1 to the last, in order "
              "(only an end may be without words)");

// The entry of `code` (a number from the wire), or nullptr for None and for
// numbers this side has no row for.
constexpr const HelperFailureEntry* helperFailureEntry(std::int64_t code) {
  if (code < 1 || code >= static_cast<std::int64_t>(HelperFailure::kEnd)) return nullptr;
  return &kHelperFailures[code - 1];
}

}  // namespace ipc
