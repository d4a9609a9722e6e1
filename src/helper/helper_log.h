// HelperLog: the helper's lines go asynchronously through the log
// dispatcher to the rolling file logger, the in-memory logger (the client's
// copy) and, under systemd, the journal. Secrets must never be passed here;
// log kRedacted in place of any value that might hold one.
//
// Each line carries a flag, which only the journal reads (as the line's
// priority; the file and the client's copy hold every line alike):
//   HelperLogError    the helper failed at something of its own (the
//                     system's DNS not restored, a process not ended)
//   HelperLogWarning  a request refused, a connection that failed or was
//                     lost
//   HelperLog         progress (Info)
//   HelperLogDebug    OpenVPN's management dialogue as it passes
// HelperLogAt takes the flag as a value (managementLineFlag sorts the lines
// of that dialogue).
//
// Every line is escaped here, once, before anything else sees it
// (logging::LKPrintableLogText): a line break or another control character
// that a value brings into a line becomes a visible escape, so no request
// can forge a line of the log files or of the client's copy of them.
// Callers pass values as they are.
//
// A line identical to the one before it is not logged again: the run of
// repeats is counted and logged as one line "… repeated N times" (with the
// repeated line's flag) when a different line comes, or
// kRepeatSummarySeconds after the first repeat, so that a loop of errors
// fills neither the log files, the journal nor the client's copy.
// The line itself is logged again (whole) after each summary. Lines are
// compared without the times OpenVPN's management interface puts in them
// (">LOG:<unix time>,<flags>,<text>", ">STATE:<unix time>,<name>,..."), so
// that OpenVPN's same error in another second counts as a repeat; the line
// logged whole keeps its time.
//
// Audience: each line goes to the clients of one user, or of every user.
// A line is for the user whose connection attempt the helper is serving
// when it is logged (setLogAudience, set as an attempt begins), or for the
// user HelperLogTo names; with none set, for every client. The audience
// travels as the record's tag (an unsigned integer: the uid; none: every
// client), which the in-memory logger reads (notification_logger.h). A run
// of repeats never spans two audiences.
//
// Thread safety: any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/abstract_logger.h"
#include "logging/log.h"
#include "platform/foundation/format.h"

namespace helper {

// The text logged in place of a secret.
inline constexpr const char* kRedacted = "<redacted>";
// The longest a run of repeats stays uncounted in the log.
inline constexpr double kRepeatSummarySeconds = 5;

// Collapses runs of identical lines. Pure bookkeeping (no clock, no I/O).
class RepeatCollapser {
 public:
  // What two lines must share to be repeats: `text` without the unix time
  // that follows each ">LOG:" and ">STATE:" of OpenVPN's management
  // interface (the digits up to the next ','); everything else as it is.
  static std::string comparable(std::string_view text);
  // The lines to log for `text` at `now` (seconds, any steady origin): none
  // when it repeats the previous line within kRepeatSummarySeconds of that
  // line's logging; otherwise the count of the run before it (when there
  // was one), then `text`. `*firstRepeat` is set when this call started a
  // new run of repeats (the caller then schedules a summary).
  std::vector<std::string> add(const std::string& text, double now, bool* firstRepeat = nullptr);
  // The count of the current run, if any ("… repeated N times"); the run
  // ends, so the next line is logged whole even if it is the same.
  std::vector<std::string> summary();
  static std::string repeatedLine(std::uint64_t count);

 private:
  std::string last_;  // comparable() of the last line logged whole
  bool haveLast_ = false;
  double lastLoggedAt_ = 0;
  std::uint64_t repeats_ = 0;
};

// JournalLogger: the helper's lines on standard error for the journal.
// Under systemd the service's standard error is a stream to the journal,
// which reads a leading "<N>" (sd-daemon's priority prefix) as the line's
// priority: each record goes out as "<N>text\n", N 3 for errors, 4 for
// warnings, 6 for information and 7 for debug and verbose records, and a
// text of several lines as several such lines. One write per record.
//
// Thread safety: as every logger (its own queue).
class JournalLogger : public logging::LKAbstractLogger {
 public:
  // Writes to `fd` (kept open by the caller while the logger lives).
  explicit JournalLogger(int fd = 2);
  // True when standard error is the journal's stream: $JOURNAL_STREAM names
  // its device and inode ("<dev>:<ino>", set by systemd).
  static bool standardErrorIsJournal();
  // The lines written for a record of `flag` with `text`.
  static std::string journalLines(std::uint64_t flag, std::string_view text);
  void logMessage(const logging::LKLogMessagePtr& message) override;

 private:
  int fd_;
};

// The user whose clients the lines logged from now on are for (none: every
// client's).
void setLogAudience(std::optional<uid_t> user);
std::optional<uid_t> logAudience();
// The audience a record carries in its tag (see the header comment).
std::optional<uid_t> audienceOfTag(const platform::Value& tag);

// The flag of a line read from OpenVPN's management interface (without its
// line end):
//   error    a fatal error: ">FATAL:", or an echoed log line
//            (">LOG:<time>,<flags>,<text>") that OpenVPN flags F
//   warning  a line that tells of a failure the client is told of
//            (ipc::openVPNFailureOfLine: authentication refused, server not
//            found or unreachable, its certificate refused, routes missing)
//   info     a state report (">STATE:"), the connection's progress
//   debug    the rest of the dialogue: OpenVPN's log as it runs (its notes
//            and warnings on the configuration come with every start, and
//            its non-fatal errors with every stop), prompts and replies
std::uint64_t managementLineFlag(std::string_view line);

namespace detail {
// Logs `text` with `flag` through the process-wide collapser, for
// `audience`.
void helperLogText(std::uint64_t flag, std::string text, std::optional<uid_t> audience);
}  // namespace detail

template <class... Args>
void HelperLogAt(std::uint64_t flag, const char* format, const Args&... args) {
  if (!logging::LKLog::wantsFlag(flag)) return;
  detail::helperLogText(flag, platform::format(format, args...), logAudience());
}

template <class... Args>
void HelperLog(const char* format, const Args&... args) {
  HelperLogAt(logging::LKLogFlagInfo, format, args...);
}

template <class... Args>
void HelperLogWarning(const char* format, const Args&... args) {
  HelperLogAt(logging::LKLogFlagWarning, format, args...);
}

template <class... Args>
void HelperLogError(const char* format, const Args&... args) {
  HelperLogAt(logging::LKLogFlagError, format, args...);
}

template <class... Args>
void HelperLogDebug(const char* format, const Args&... args) {
  HelperLogAt(logging::LKLogFlagDebug, format, args...);
}

// A line with `flag` for the clients of `user` only (none: every client),
// whoever the current audience is.
template <class... Args>
void HelperLogAtTo(std::uint64_t flag, std::optional<uid_t> user, const char* format,
                   const Args&... args) {
  if (!logging::LKLog::wantsFlag(flag)) return;
  detail::helperLogText(flag, platform::format(format, args...), user);
}

template <class... Args>
void HelperLogTo(std::optional<uid_t> user, const char* format, const Args&... args) {
  HelperLogAtTo(logging::LKLogFlagInfo, user, format, args...);
}

}  // namespace helper
