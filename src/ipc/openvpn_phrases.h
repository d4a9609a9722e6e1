// The phrases of OpenVPN's output that tell why a connection fails, and the
// failure code each stands for. The helper sorts OpenVPN's management lines
// by them (helper::OpenVPN::failureOfLine) and sends the client the code.
//
// Guarantees:
//  1. The rules are tried in order and the first that matches decides; a
//     rule matches when the line holds one of its phrases and, where it has
//     one, its `alsoNeeded` text too.
//  2. A matching rule with code None ends the search: the line reports no
//     failure (the management dialogue's own troubles say nothing about the
//     server).
//
// Thread safety: constants and pure functions; any thread.
#pragma once

#include <string_view>

#include "ipc/helper_protocol.h"

namespace ipc {

struct OpenVPNPhraseRule {
  HelperFailure code;      // None: the line reports no failure
  const char* phrases[4];  // any of them; unused places are nullptr
  const char* alsoNeeded;  // nullptr, or a text the line must hold too
};

inline constexpr OpenVPNPhraseRule kOpenVPNPhraseRules[] = {
    // An OpenVPN without the obfuscation refuses its option.
    {HelperFailure::ScrambleUnsupported, {"Unrecognized option", "unknown option"}, "--scramble"},
    {HelperFailure::AuthenticationFailed,
     {"AUTH_FAILED", ">PASSWORD:Verification Failed", "auth-failure"},
     nullptr},
    {HelperFailure::RequestRefused, {"Options error:", "Unrecognized option"}, nullptr},
    {HelperFailure::ServerIdentity,
     {"VERIFY ERROR", "certificate verify failed", "VERIFY KU ERROR", "VERIFY EKU ERROR"},
     nullptr},
    {HelperFailure::ServerNotFound, {"Cannot resolve host address"}, nullptr},
    // A connection that came up without all its routes (">STATE:<time>,
    // CONNECTED,ROUTE_ERROR,..."), or with other errors (">STATE:<time>,
    // CONNECTED,ERROR,...", on "Initialization Sequence Completed With Errors").
    {HelperFailure::RouteError, {",CONNECTED,ROUTE_ERROR"}, nullptr},
    {HelperFailure::SetupError, {",CONNECTED,ERROR"}, nullptr},
    {HelperFailure::None, {"Management", "MANAGEMENT"}, nullptr},
    {HelperFailure::ServerUnreachable,
     {"Connection refused", "Network is unreachable", "No route to host", "Connection timed out"},
     nullptr},
    {HelperFailure::ServerSilent, {"TLS key negotiation failed", "TLS handshake failed"}, nullptr},
};

// True when `line` matches `rule` (guarantee 1).
constexpr bool openVPNPhraseMatches(const OpenVPNPhraseRule& rule, std::string_view line) {
  if (rule.alsoNeeded && line.find(rule.alsoNeeded) == std::string_view::npos) return false;
  for (const char* phrase : rule.phrases)
    if (phrase && line.find(phrase) != std::string_view::npos) return true;
  return false;
}

// The failure an OpenVPN line reports by the rules; None when it reports none.
constexpr HelperFailure openVPNFailureOfLine(std::string_view line) {
  for (const OpenVPNPhraseRule& rule : kOpenVPNPhraseRules)
    if (openVPNPhraseMatches(rule, line)) return rule.code;
  return HelperFailure::None;
}

}  // namespace ipc
