// The phrases of the SSTP client's output (sstpc, and pppd's lines that it
// passes on) that move a connection along, and what each says. The helper
// reads the client's output lines by them (helper::HelperService).
//
// Guarantees:
//  1. A line says a meaning when it holds one of that meaning's phrases;
//     one line may say several, and the helper acts on each in the order
//     of SSTPLineMeaning.
//
// Thread safety: constants and pure functions; any thread.
#pragma once

#include <string_view>

namespace ipc {

enum class SSTPLineMeaning {
  kReachedServer,  // the client reached the server (it may still fail)
  kConnected,      // the link is up
  kEnded,          // the link is down, without a failure of its own
  kFailed,         // the attempt failed (the reason is in the lines before)
};

struct SSTPPhraseRule {
  SSTPLineMeaning meaning;
  const char* phrases[2];  // any of them; an unused place is nullptr
};

inline constexpr SSTPPhraseRule kSSTPPhraseRules[] = {
    {SSTPLineMeaning::kReachedServer, {"Connected to ", nullptr}},
    {SSTPLineMeaning::kConnected, {"Connection Established", nullptr}},
    // "SSTP session was established" is taken for an end, not for the link
    // up: only "Connection Established" says that.
    {SSTPLineMeaning::kEnded, {"Terminating on", "SSTP session was established"}},
    {SSTPLineMeaning::kFailed, {"Connection was aborted", "Connection failed"}},
};

// True when `line` says `meaning` (guarantee 1).
constexpr bool sstpLineSays(std::string_view line, SSTPLineMeaning meaning) {
  for (const SSTPPhraseRule& rule : kSSTPPhraseRules) {
    if (rule.meaning != meaning) continue;
    for (const char* phrase : rule.phrases)
      if (phrase && line.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace ipc
