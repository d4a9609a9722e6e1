#include "sdk/analytics/tly_compress_log_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "platform/system/file_util.h"
#include "sdk/analytics/tly_file_utils.h"
#include "sdk/analytics/tly_log_line.h"
#include "sdk/analytics/tly_logger.h"
#include "sdk/platform/bcn_atomic_file.h"

namespace sdk {

TLYCompressLogOperation::TLYCompressLogOperation(platform::URL uncompressedLogURL,
                                                 platform::URL compressedLogURL)
    : uncompressedLogURL_(std::move(uncompressedLogURL)),
      compressedLogURL_(std::move(compressedLogURL)) {}

platform::URL TLYCompressLogOperation::compressedURLForUncompressedURL(const platform::URL& url) {
  const std::string name = TLYFileUtils::baseNameForURL(url) + ".gz";
  return url.deletingLastPathComponent().appendingPathComponent(name);
}

std::string TLYCompressLogOperation::wholeLines(const std::string& log, std::size_t* damaged) {
  std::string kept;
  kept.reserve(log.size());
  std::size_t dropped = 0;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const std::size_t end = log.find('\n', pos);
    // A last line without its line feed was cut while being written.
    if (end == std::string::npos) {
      ++dropped;
      break;
    }
    const std::string_view line(log.data() + pos, end - pos);
    // The service reads the first line as the log's metadata: what comes
    // before a metadata line cannot travel.
    const bool placed = !kept.empty() || TLYLogLine::nameOf(line) == "metadata";
    if (placed && TLYLogLine::isDeliverable(line)) {
      kept.append(line);
      kept.push_back('\n');
    } else if (!line.empty()) {
      ++dropped;
    }
    pos = end + 1;
  }
  if (damaged) *damaged = dropped;
  return kept;
}

void TLYCompressLogOperation::main() {
  TLYLogger& logger = TLYLogger::sharedLogger();
  if (!TLYFileUtils::isExistingFile(uncompressedLogURL_)) {
    logger.log("Error: attempting to compress nonexistent file: %@", uncompressedLogURL_);
    return;
  }
  const std::string target = TLYFileUtils::pathForURL(compressedLogURL_);
  // An existing compressed file is never overwritten. The new one is written
  // under a temporary name, owner-only from its first byte (event logs carry
  // the API key), and takes its name only when whole.
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0) return;
  BCNAtomicFile output(target);
  const int fd = output.open() ? ::dup(output.descriptor()) : -1;
  // A log that exists but cannot be read compresses to an empty stream.
  std::size_t damaged = 0;
  const std::string bytes = wholeLines(
      platform::files::readFile(TLYFileUtils::pathForURL(uncompressedLogURL_)).value_or(""),
      &damaged);
  if (damaged > 0) {
    logger.log("Skipped %@ damaged lines of %@", std::to_string(damaged), uncompressedLogURL_);
  }
  if (fd < 0) {
    logger.log("Failed to compress file at %@", uncompressedLogURL_);
    return;
  }
  gzFile gz = ::gzdopen(fd, "w");
  if (gz == nullptr) {
    ::close(fd);
    logger.log("Failed to compress file at %@", uncompressedLogURL_);
    return;
  }
  bool complete = false;
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
    const int written = ::gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
    complete = written >= 0 && static_cast<std::size_t>(written) == bytes.size();
  }
  // Closing flushes the stream's end: a failure there also leaves a
  // truncated file.
  if (::gzclose(gz) != Z_OK) complete = false;
  platform::Error error;
  if (!complete || !output.commit(&error, false)) {
    logger.log("Failed to compress file at %@", uncompressedLogURL_);
    return;
  }
  didCompress_ = true;
}

}  // namespace sdk
