// ConnectionFailure: why a connect failed or struggles, as one value from
// where it is found to where the window decides and shows it.
//
// A failure is a code with its detail: the helper's (ipc::HelperFailure,
// from its replies) or the client's own (ClientFailure: the helper could
// not be reached, does not answer, no longer holds the connection, ...).
// Whoever acts on a failure decides by its code and kind, never by words;
// the sentence the user reads is made once, where the failure is shown
// (failureMessage), from the protocol's table (ipc::kHelperFailures) and
// the client's (kClientFailures). A test may put reworded copies of both
// tables in their place (ScopedFailureTexts) to see that nothing but the
// words changes.
//
// The helper's log lines are for people: nothing here reads meaning from
// them (a helper that sends no codes speaks another protocol version and
// is replaced, see xpc_wrapper.h).
//
// Thread safety: values and pure functions, callable from any thread; the
// texts are swapped (ScopedFailureTexts) only while no other thread makes
// a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "ipc/helper_protocol.h"
#include "ipc/xpc_message.h"

namespace client {

// The helper's texts are the protocol's (ipc/helper_protocol.h).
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

// What the client itself finds wrong with an attempt. Never on the wire.
enum class ClientFailure : int {
  None = 0,
  HelperUnreachable = 1,        // the helper's socket cannot be used
  HelperNotInstalled = 2,       // ... and no helper program is installed any more
  HelperNotAnswering = 3,       // the connection request went unanswered
  HelperStoppedAnswering = 4,   // the poll went unanswered
  HelperNotPrivileged = 5,      // the helper's socket is not root's
  HelperLost = 6,               // the helper no longer holds the connection
  HelperRefused = 7,            // a refusal without a code
  UnknownHelperFailure = 8,     // detail: a code this client does not know
  NoAccount = 9,                // no account is selected
  RequestNotBuilt = 10,         // the account holds a value the helper would refuse
  TypeNotSupported = 11,        // the helper makes no connection of this type
  ConnectionLost = 12,          // the helper restores a lost connection, reason untold
  ConnectionGivenUp = 13,       // the helper gave up restoring it
  HelperProtocolMismatch = 14,  // detail: the protocol version the helper speaks
  kEnd                          // not a code: one past the last
};

struct ClientFailureEntry {
  ClientFailure code;
  // What the user is shown; "%@" stands for the detail.
  const char* text;
};

// The texts of the client's own failures that other parts name.
inline constexpr const char* kHelperUnreachableMessage =
    "The VarnelVPN helper could not be reached.";
inline constexpr const char* kHelperNotInstalledMessage =
    "The VarnelVPN helper is no longer installed. Please reinstall VarnelVPN, or log out and log "
    "in again to install the helper.";
inline constexpr const char* kHelperLostMessage =
    "The VarnelVPN helper stopped, and the VPN connection with it.";
inline constexpr const char* kConnectionLostDefaultMessage =
    "The connection to the VPN server was lost. Reconnecting.";
inline constexpr const char* kConnectionGivenUpMessage =
    "The connection to the VPN server was lost and could not be restored.";

inline constexpr ClientFailureEntry kClientFailures[] = {
    {ClientFailure::HelperUnreachable, kHelperUnreachableMessage},
    {ClientFailure::HelperNotInstalled, kHelperNotInstalledMessage},
    {ClientFailure::HelperNotAnswering, "The VarnelVPN helper does not answer."},
    {ClientFailure::HelperStoppedAnswering, "The VarnelVPN helper stopped answering."},
    {ClientFailure::HelperNotPrivileged,
     "The VarnelVPN helper is not running with administrator rights."},
    {ClientFailure::HelperLost, kHelperLostMessage},
    {ClientFailure::HelperRefused, "The VarnelVPN helper refused the request."},
    {ClientFailure::UnknownHelperFailure,
     "The VarnelVPN helper reported a failure that this version of VarnelVPN does not know (code "
     "%@)."},
    {ClientFailure::NoAccount, "No account is selected."},
    {ClientFailure::RequestNotBuilt, "The connection request could not be built."},
    {ClientFailure::TypeNotSupported,
     "The %@ connection type is not supported. Please choose another connection type in the "
     "preferences."},
    {ClientFailure::ConnectionLost, kConnectionLostDefaultMessage},
    {ClientFailure::ConnectionGivenUp, kConnectionGivenUpMessage},
    {ClientFailure::HelperProtocolMismatch,
     "The installed VarnelVPN helper belongs to another version of VarnelVPN and could not be "
     "replaced. Please log out and log in again, or reinstall VarnelVPN."},
};

namespace connection_failure_detail {
constexpr bool oneClientRowPerCodeInOrder() {
  if (std::size(kClientFailures) + 1 != static_cast<std::size_t>(ClientFailure::kEnd)) return false;
  for (std::size_t i = 0; i < std::size(kClientFailures); ++i)
    if (static_cast<std::size_t>(kClientFailures[i].code) != i + 1 || !kClientFailures[i].text)
      return false;
  return true;
}
}  // namespace connection_failure_detail
static_assert(connection_failure_detail::oneClientRowPerCodeInOrder(),
              "kClientFailures needs one row with words per ClientFailure, in order");

struct ConnectionFailure {
  // What failed: the helper's code, or (helperCode None) the client's own.
  ipc::HelperFailure helperCode = ipc::HelperFailure::None;
  ClientFailure clientCode = ClientFailure::None;
  // The "%@" of the text: what the helper or the client said of it.
  std::string detail;

  static ConnectionFailure helper(ipc::HelperFailure code, std::string detail = {});
  static ConnectionFailure client(ClientFailure code, std::string detail = {});
  bool is(ipc::HelperFailure code) const { return helperCode == code; }
  bool is(ClientFailure code) const {
    return helperCode == ipc::HelperFailure::None && clientCode == code;
  }
  // The helper's row's kind; the client's own failures end the attempt.
  ipc::HelperFailureKind kind() const;
  bool operator==(const ConnectionFailure&) const = default;
};

// The failure a code from the wire names: its row's, or for a number this
// client has no row for, UnknownHelperFailure with the number (and a log
// line), never nothing.
ConnectionFailure failureForCode(std::int64_t code, std::string detail = {});

// The failure a helper's reply reports (kFailureCodeKey) with its detail,
// or for a system's end that carries the reason's number
// (ipc/system_end_reason.h) the end's words made from that number; nullopt
// when the reply carries no code.
std::optional<ConnectionFailure> failureForReply(const ipc::XPCMessage& reply);

// The words the user reads for `failure`, from the texts in force; "" for
// an end the table shows as a plain disconnect. Made where it is shown.
std::string failureMessage(const ConnectionFailure& failure);

// The texts failureMessage reads: the protocol's and the client's tables,
// or a test's reworded copies of them for the scope of a ScopedFailureTexts.
struct FailureTexts {
  std::span<const ipc::HelperFailureEntry> helper;
  std::span<const ClientFailureEntry> client;
};
class ScopedFailureTexts {
 public:
  explicit ScopedFailureTexts(FailureTexts texts);
  ~ScopedFailureTexts();
  ScopedFailureTexts(const ScopedFailureTexts&) = delete;
  ScopedFailureTexts& operator=(const ScopedFailureTexts&) = delete;

 private:
  FailureTexts previous_;
};

}  // namespace client
