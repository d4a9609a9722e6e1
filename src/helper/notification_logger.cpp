/*
 * Collects stamped log lines in memory until a client takes them with PopBuffer. logMessage and
 * take share one mutex and the lines_/bytes_ pair, and bytes_ always equals the total size of
 * lines_. When the byte limit would be passed, the oldest lines are dropped and counted by
 * audience. The next take that can read those lines opens with a notice giving the count. The
 * first take before any line returns nullopt and only marks the logger as started.
 */
#include "helper/notification_logger.h"

#include <cmath>

#include "helper/helper_log.h"
#include "logging/log_message.h"
#include "platform/foundation/format.h"

namespace helper {

LKNotificationLogger::LKNotificationLogger() : LKAbstractLogger("LKNotificationLogger") {}

LKNotificationLogger::LKNotificationLogger(std::size_t maxBufferBytes)
    : LKAbstractLogger("LKNotificationLogger"), maxBufferBytes_(maxBufferBytes) {}

std::string LKNotificationLogger::stamp(platform::Date date) {
  platform::DateComponents c = platform::dateComponents(date);
  // Milliseconds: the fraction of the seconds since the reference date
  // (whole seconds apart from 1970), times 1000, truncated.
  double seconds = date.timeIntervalSince1970();
  double fraction = seconds - std::floor(seconds);
  // The fraction is below 1, but the product can round up to 1000, hence the clamp.
  int millis = static_cast<int>(fraction * 1000.0);
  if (millis > 999) millis = 999;
  std::string s = platform::format("%04ld-%02ld-%02ld %02ld:%02ld:%02ld:%03d", c.year, c.month,
                                   c.day, c.hour, c.minute, c.second, millis);
  // "yyyy-mm-dd hh:mm:ss:mmm" is 23 characters; a wider field, such as a year past 9999, is cut
  // off at the end.
  if (s.size() > 23) s.resize(23);
  return s;
}

void LKNotificationLogger::logMessage(const logging::LKLogMessagePtr& message) {
  if (!message) return;
  std::optional<std::string> text = message->message();
  // The formatter's result replaces the raw text; a formatter that returns nullopt drops the line.
  if (formatter_) text = formatter_->formatLogMessage(*message);
  if (!text) return;
  Line line{audienceOfTag(message->tag()), stamp(message->timestamp()) + " " + *text + "\n"};
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  if (bytes_ + line.text.size() > maxBufferBytes_) {
    // The oldest half goes at once (whole lines), so a full buffer costs
    // one pass per half, not one per line.
    const std::size_t keep = line.text.size() > maxBufferBytes_ ? 0 : bytes_ / 2;
    while (!lines_.empty() && (bytes_ > keep || bytes_ + line.text.size() > maxBufferBytes_)) {
      const Line& oldest = lines_.front();
      // Lines for every client are counted under -1, the key take maps back to "no audience".
      ++dropped_[oldest.audience ? static_cast<std::int64_t>(*oldest.audience) : -1];
      bytes_ -= oldest.text.size();
      lines_.pop_front();
    }
  }
  bytes_ += line.text.size();
  lines_.push_back(std::move(line));
}

std::optional<std::string> LKNotificationLogger::PopBuffer() { return take(std::nullopt); }

std::optional<std::string> LKNotificationLogger::PopBuffer(uid_t viewer) { return take(viewer); }

std::optional<std::string> LKNotificationLogger::take(std::optional<uid_t> viewer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first call sets started_ even with lines waiting, so those lines wait for the next call.
  if (!started_) {
    started_ = true;
    return std::nullopt;
  }
  auto readable = [&](std::optional<uid_t> audience) {
    // No viewer reads everything; a line with no audience is read by every viewer.
    return !viewer || !audience || *audience == *viewer;
  };
  std::string out;
  std::deque<Line> kept;
  for (Line& line : lines_) {
    if (readable(line.audience)) {
      bytes_ -= line.text.size();
      out += line.text;
    } else {
      kept.push_back(std::move(line));
    }
  }
  // Lines of other users keep their order for their own later take.
  lines_ = std::move(kept);
  std::uint64_t dropped = 0;
  for (auto it = dropped_.begin(); it != dropped_.end();) {
    const std::optional<uid_t> audience =
        it->first < 0 ? std::nullopt : std::optional<uid_t>(static_cast<uid_t>(it->first));
    if (readable(audience)) {
      dropped += it->second;
      // Counts are handed over at most once, to the first take that may read them.
      it = dropped_.erase(it);
    } else {
      ++it;
    }
  }
  if (dropped > 0)
    out.insert(0, stamp(platform::Date::now()) + " \xe2\x80\xa6 " + std::to_string(dropped) +
                      " earlier lines were dropped (the log was not collected in time)\n");
  // Once started, an empty string, not nullopt, means nothing was waiting.
  return out;
}

}  // namespace helper
