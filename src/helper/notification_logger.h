// LKNotificationLogger: the helper's in-memory log. It receives every line
// the helper logs, stamps it "yyyy-mm-dd hh:mm:ss:mmm" (local time) and
// appends it to a buffer that PopBuffer hands over and empties.
//
// Guarantees: the append and the take-and-empty are each one step under one
// lock, so every line is handed over exactly once, in order. The buffer
// holds at most about kMaxBufferBytes: when a client stops asking, the
// oldest whole lines are dropped (the oldest half at a time), and the next
// PopBuffer that could have had them starts with a stamped line that says
// how many were dropped.
//
// Audience: a line is for every client, or for the clients of one user
// (its record's tag, helper_log.h's audienceOfTag). PopBuffer(viewer) hands
// over only the lines for every client and those for `viewer`; the lines of
// other users stay for them, in order. PopBuffer() hands over every line.
//
// Thread safety: logMessage runs on the logger's queue; PopBuffer may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "logging/abstract_logger.h"
#include "platform/foundation/date.h"

namespace helper {

class LKNotificationLogger : public logging::LKAbstractLogger {
 public:
  static constexpr std::size_t kMaxBufferBytes = 1 << 20;
  explicit LKNotificationLogger(std::size_t maxBufferBytes);
  LKNotificationLogger();
  void logMessage(const logging::LKLogMessagePtr& message) override;
  // The text collected since the previous call (nullopt before the first
  // line ever and before the first call); the buffer is then empty.
  std::optional<std::string> PopBuffer();
  // The same, of the lines `viewer` may read: those for every client and
  // those for `viewer`; the others stay.
  std::optional<std::string> PopBuffer(uid_t viewer);

  // The stamp of a time: "%04ld-%02ld-%02ld %02ld:%02ld:%02ld:%03d".
  static std::string stamp(platform::Date date);

 private:
  struct Line {
    std::optional<uid_t> audience;  // none: every client
    std::string text;               // stamped, with its line feed
  };
  // Takes the lines `viewer` may read (none: every line).
  std::optional<std::string> take(std::optional<uid_t> viewer);

  std::mutex mutex_;
  bool started_ = false;  // a line has come, or the buffer was asked for
  std::deque<Line> lines_;
  std::size_t bytes_ = 0;  // of lines_
  std::size_t maxBufferBytes_ = kMaxBufferBytes;
  // Lines dropped since they could last be handed over, by audience (-1:
  // every client).
  std::map<std::int64_t, std::uint64_t> dropped_;
};

}  // namespace helper
