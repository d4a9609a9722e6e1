#include "helper/helper_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ipc/openvpn_phrases.h"
#include "logging/log_message.h"
#include "logging/printable_log_text.h"
#include "platform/dispatch/dispatch.h"

namespace helper {

std::string RepeatCollapser::repeatedLine(std::uint64_t count) {
  return "\xe2\x80\xa6 repeated " + std::to_string(count) + (count == 1 ? " time" : " times");
}

std::string RepeatCollapser::comparable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = std::string_view::npos;
    std::size_t length = 0;
    for (std::string_view marker : {std::string_view(">LOG:"), std::string_view(">STATE:")}) {
      const std::size_t found = text.find(marker, at);
      if (found < next) {
        next = found;
        length = marker.size();
      }
    }
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    std::size_t end = next + length;
    out.append(text.substr(at, end - at));
    std::size_t digits = end;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Only a time that is followed by its field separator is OpenVPN's.
    if (digits > end && digits < text.size() && text[digits] == ',') end = digits;
    at = end;
  }
  return out;
}

std::vector<std::string> RepeatCollapser::add(const std::string& text, double now,
                                              bool* firstRepeat) {
  if (firstRepeat) *firstRepeat = false;
  std::string key = comparable(text);
  if (haveLast_ && key == last_ && now - lastLoggedAt_ < kRepeatSummarySeconds) {
    if (++repeats_ == 1 && firstRepeat) *firstRepeat = true;
    return {};
  }
  std::vector<std::string> out = summary();
  out.push_back(text);
  last_ = std::move(key);
  haveLast_ = true;
  lastLoggedAt_ = now;
  return out;
}

std::vector<std::string> RepeatCollapser::summary() {
  if (repeats_ == 0) return {};
  haveLast_ = false;
  std::vector<std::string> out = {repeatedLine(repeats_)};
  repeats_ = 0;
  return out;
}

JournalLogger::JournalLogger(int fd) : LKAbstractLogger("helper.journal"), fd_(fd) {}

bool JournalLogger::standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  return ::fstat(2, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string JournalLogger::journalLines(std::uint64_t flag, std::string_view text) {
  const char* prefix = "<7>";
  if (flag == logging::LKLogFlagError)
    prefix = "<3>";
  else if (flag == logging::LKLogFlagWarning)
    prefix = "<4>";
  else if (flag == logging::LKLogFlagInfo)
    prefix = "<6>";
  std::string out;
  std::size_t at = 0;
  do {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    out += prefix;
    out.append(text.substr(at, end - at));
    out += '\n';
    at = end + 1;
  } while (at < text.size());
  return out;
}

void JournalLogger::logMessage(const logging::LKLogMessagePtr& message) {
  const std::string lines = journalLines(message->flag(), message->message());
  for (std::size_t done = 0; done < lines.size();) {
    const ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the journal is gone: the other loggers still have the line
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// The flags field of an echoed log line (">LOG:<time>,<flags>,<text>"), or
// nothing when `line` is no such line.
std::string_view echoedLogFlags(std::string_view line) {
  constexpr std::string_view kLog = ">LOG:";
  if (line.rfind(kLog, 0) != 0) return {};
  const std::size_t time = line.find(',', kLog.size());
  if (time == std::string_view::npos) return {};
  const std::size_t flagsEnd = line.find(',', time + 1);
  if (flagsEnd == std::string_view::npos) return {};
  return line.substr(time + 1, flagsEnd - time - 1);
}

}  // namespace

std::uint64_t managementLineFlag(std::string_view line) {
  if (line.rfind(">FATAL:", 0) == 0 || echoedLogFlags(line).find('F') != std::string_view::npos)
    return logging::LKLogFlagError;
  if (ipc::openVPNFailureOfLine(line) != ipc::HelperFailure::None) return logging::LKLogFlagWarning;
  if (line.rfind(">STATE:", 0) == 0) return logging::LKLogFlagInfo;
  return logging::LKLogFlagDebug;
}

namespace detail {

namespace {

struct Collapsing {
  std::mutex mutex;
  RepeatCollapser collapser;
  std::uint64_t lastFlag = logging::LKLogFlagInfo;  // the flag of the line last counted
  std::optional<uid_t> runAudience;                 // the audience of the lines counted
};

Collapsing& collapsing() {
  static Collapsing* c = new Collapsing;
  return *c;
}

std::atomic<std::int64_t> currentAudience{-1};

platform::Value tagOf(std::optional<uid_t> audience) {
  return audience ? platform::Value(static_cast<std::uint64_t>(*audience)) : platform::Value();
}

void emit(std::uint64_t flag, const std::string& line, std::optional<uid_t> audience) {
  logging::LKLog::log(true, logging::LKLogLevelAll, flag, 0, __FILE__, "helper", 0, tagOf(audience),
                      "%@", line);
}

}  // namespace

void helperLogText(std::uint64_t flag, std::string raw, std::optional<uid_t> audience) {
  // The one place where the helper's lines are made safe: whatever a value
  // put into the line (a path or a name from a request) stays in this line.
  const std::string text = logging::LKPrintableLogText(raw);
  bool firstRepeat = false;
  Collapsing& c = collapsing();
  // Under the lock, so that lines reach the dispatcher in the order they
  // were counted.
  std::lock_guard<std::mutex> lock(c.mutex);
  // A run of repeats is told to the audience it was counted for, with the
  // flag of its line.
  if (audience != c.runAudience) {
    for (const std::string& line : c.collapser.summary()) emit(c.lastFlag, line, c.runAudience);
    c.runAudience = audience;
  }
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::vector<std::string> lines = c.collapser.add(text, now, &firstRepeat);
  // Either nothing (a repeat), or the line, after the count of the run
  // before it, which has that run's flag.
  for (std::size_t i = 0; i < lines.size(); ++i)
    emit(i + 1 < lines.size() ? c.lastFlag : flag, lines[i], audience);
  c.lastFlag = flag;
  if (firstRepeat) {
    platform::dispatch::Queue::global()->after(kRepeatSummarySeconds, [] {
      Collapsing& inner = collapsing();
      std::lock_guard<std::mutex> relock(inner.mutex);
      for (const std::string& line : inner.collapser.summary())
        emit(inner.lastFlag, line, inner.runAudience);
    });
  }
}

}  // namespace detail

void setLogAudience(std::optional<uid_t> user) {
  detail::currentAudience.store(user ? static_cast<std::int64_t>(*user) : -1);
}

std::optional<uid_t> logAudience() {
  const std::int64_t a = detail::currentAudience.load();
  if (a < 0) return std::nullopt;
  return static_cast<uid_t>(a);
}

std::optional<uid_t> audienceOfTag(const platform::Value& tag) {
  if (!tag.isInt() && !tag.isUInt()) return std::nullopt;
  if (tag.isInt() && tag.asInt64() < 0) return std::nullopt;
  return static_cast<uid_t>(tag.asUInt64());
}

}  // namespace helper
