// Why the system ended a PPTP, L2TP or IPSec connection: NetworkManager's
// state reason as its number, and the one table of its words. The platform
// reports the number (platform::sysconfig::ConnectionEnding), the helper
// sends it with a ServiceEnded failure and logs the words, and the client
// turns it into words through this table alone.
//
// On the wire, a ServiceEnded failure whose end the system gave a reason
// for carries, beside kFailureDetailKey (the whole end in words, for a
// client that knows none of these keys):
//  - kFailureSystemReasonKey: the reason's number;
//  - kFailureSystemWhatKey: what happened, where the number alone does not
//    say it ("the PPTP connection to the server could not be established");
//  - kFailureSystemLackKey: what this system lacks for the type.
// The last two are absent when empty. systemEndText joins the three into
// the end's words on either side.
//
// Thread safety: constants and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ipc {

inline constexpr const char* kFailureSystemReasonKey = "failureSystemReason";
inline constexpr const char* kFailureSystemWhatKey = "failureSystemWhat";
inline constexpr const char* kFailureSystemLackKey = "failureSystemLack";

struct SystemEndReasonEntry {
  std::int64_t number;  // NetworkManager's (VPN-connection and active-connection
                        // state reasons share their numbers)
  const char* text;
};

// The numbers are NetworkManager's: never renumber one.
inline constexpr SystemEndReasonEntry kSystemEndReasons[] = {
    {0, "NetworkManager gave no reason; its log holds the VPN program's own messages"},
    {1, "NetworkManager gave no reason; its log holds the VPN program's own messages"},
    {2, "disconnected by the user"},
    {3, "the network device it used went away"},
    {4, "the VPN service stopped"},
    {5, "the server sent an unusable IP configuration"},
    {6, "the connection attempt timed out"},
    {7, "the VPN service did not start in time"},
    {8, "the VPN service failed to start"},
    {9, "no valid secrets (user name, password or shared secret)"},
    {10, "the login was refused (wrong user name or password)"},
    {11, "the connection profile was removed"},
    {12, "a connection it depends on failed"},
    {13, "the network device could not be created"},
    {14, "the network device was removed"},
};

// The words of reason `number` from kSystemEndReasons; a number the table
// does not hold (a newer NetworkManager's) is named as such.
inline std::string systemEndReasonText(std::int64_t number) {
  for (const SystemEndReasonEntry& entry : kSystemEndReasons)
    if (entry.number == number) return entry.text;
  return "reason code " + std::to_string(number);
}

// The end in words: what happened with the reason beside it in brackets
// (the reason alone when nothing else is said; what happened alone without
// a reason), then what the system lacks after "; ".
inline std::string systemEndText(std::optional<std::int64_t> reason, const std::string& what,
                                 const std::string& lack) {
  std::string text = what;
  if (reason) {
    const std::string words = systemEndReasonText(*reason);
    text = what.empty() ? words : what + " (" + words + ")";
  }
  if (!lack.empty()) text += (text.empty() ? "" : "; ") + lack;
  return text;
}

}  // namespace ipc
