/*
 * Packages one crash report directory into a single multipart MIME file in the file manager's
 * prepared directory, for later upload. main() writes the API key and report identifier fields,
 * then each regular record file of the report, gzip-compressed into a sibling ".gz" file and read
 * back, or sent plain when compression fails. The package is written through a BCNAtomicFile's
 * temporary path and committed only when the bytes on disk match the encoder's length. finalPath()
 * stays empty unless the commit succeeds, and the operation's mutex guards it against readers on
 * other threads.
 */
#include "sdk/crash/ctr_package_report_operation.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/foundation/url.h"
#include "platform/system/file_util.h"
#include "platform/urlloading/stream.h"
#include "sdk/crash/capture/ctr_file.h"
#include "sdk/crash/capture/ctr_sdk_log.h"
#include "sdk/platform/bcn_atomic_file.h"

namespace sdk {
namespace {

// gzwrite takes an unsigned count; the data is walked in ranges of at most
// this many bytes.
constexpr std::size_t kGzipRangeSize = std::size_t{1} << 30;

// lstat, not stat: a symbolic link in the report directory is never followed, so it is skipped
// rather than packaged.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// UINT64_MAX on failure never equals a real encoder length, so the size check in main() treats an
// unreadable temporary file as a failed write.
std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

CTRPackageReportOperation::CTRPackageReportOperation(std::shared_ptr<CTRInternalReport> report,
                                                     std::shared_ptr<CTRFileManager> fileManager)
    : report_(std::move(report)), fileManager_(std::move(fileManager)) {}

std::optional<std::string> CTRPackageReportOperation::finalPath() const {
  std::lock_guard lock(mutex_);
  return finalPath_;
}

void CTRPackageReportOperation::setFinalPath(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  finalPath_ = std::move(path);
}

std::string CTRPackageReportOperation::packagedPathWithName(const std::string& name) const {
  const std::string prepared = fileManager_ ? fileManager_->preparedPath() : std::string();
  return prepared + "/" + name + "." + kCTRPackageExtension;
}

void CTRPackageReportOperation::main() {
  // Cleared first so that a run that returns early leaves no path from an earlier run.
  setFinalPath(std::nullopt);
  if (!report_ || !fileManager_) return;
  // The boundary is also the package's file name, so each package gets a fresh name in the
  // prepared directory.
  const std::string boundary = BCNMultipartMimeStreamEncoder::generateBoundary();
  const std::string packagePath = packagedPathWithName(boundary);
  const std::string identifier = report_->identifier();
  const platform::Value apiKey = report_->APIKey();

  // The package holds the API key: it is made owner-only, and written under
  // a temporary name that the prepared folder's listings skip until it is
  // whole.
  BCNAtomicFile package(packagePath);
  platform::Error openError;
  if (!package.open(&openError)) {
    CTR_SDK_LOG_ERROR("Error: unable to create package %s: %s\n", packagePath.c_str(),
                      CTRErrorText(openError.code()));
    return;
  }
  auto stream =
      std::make_shared<platform::urlloading::FileOutputStream>(package.temporaryPath(), false);
  auto encoder = BCNMultipartMimeStreamEncoder::encoderWithStream(stream, boundary);
  // Nothing has been written yet here.
  if (!encoder) return;

  bool cancelled = false;
  encoder->encode([&](BCNMultipartMimeStreamEncoder& e) {
    if (!apiKey.isNone() && !apiKey.isNull()) e.addValue(apiKey, kCTRPackageAPIKeyField);
    if (!identifier.empty()) e.addValue(identifier, kCTRPackageReportIdField);

    fileManager_->enumerateFilesInDirectory(
        report_->path(), [&](const std::string& path, const std::string& extension) {
          // Cancellation is checked before each entry; once it is seen, the remaining entries are
          // skipped without being read.
          if (cancelled || isCancelled()) {
            cancelled = true;
            return;
          }
          // A ".gz" entry is a leftover of an earlier packaging; its source
          // is compressed anew below.
          if (extension == "gz") return;
          if (!isRegularFile(path)) return;
          // Entries are added in the order the directory lists them.
          packageEntry(e, path);
        });
  });

  // A cancelled or failed package is discarded with its temporary file.
  if (cancelled || isCancelled()) return;
  // A body that was not written whole is never handed on for upload.
  if (stream->streamStatus() == platform::urlloading::StreamStatus::kError ||
      stream->streamError() || fileSize(package.temporaryPath()) != encoder->length()) {
    CTR_SDK_LOG_ERROR("Error: unable to write package %s\n", packagePath.c_str());
    return;
  }
  // Closed only after the size check and before the commit, so the committed file is never still
  // open for writing.
  stream->close();
  platform::Error commitError;
  if (!package.commit(&commitError)) {
    CTR_SDK_LOG_ERROR("Error: unable to write package %s: %s\n", packagePath.c_str(),
                      CTRErrorText(commitError.code()));
    return;
  }
  // Set only here, so callers get a path only for a whole, committed package.
  setFinalPath(packagePath);
}

void CTRPackageReportOperation::packageEntry(BCNMultipartMimeStreamEncoder& encoder,
                                             const std::string& path) {
  const std::optional<std::string> content = platform::files::readFile(path);
  // An empty file is skipped like an unreadable one; no part is added for it.
  if (!content || content->empty()) {
    CTR_SDK_LOG_ERROR("Error: unable to read data for compression: %s\n",
                      platform::files::lastComponent(path).c_str());
    return;
  }
  encode(encoder, platform::Bytes(content->begin(), content->end()), path);
}

void CTRPackageReportOperation::encode(BCNMultipartMimeStreamEncoder& encoder,
                                       const platform::Bytes& data, const std::string& path) {
  if (path.empty()) {
    CTR_SDK_LOG_ERROR("Error: path is invalid\n");
    return;
  }
  const std::string fileName = platform::files::lastComponent(path);
  const std::string gzPath = path + ".gz";
  const std::string gzName = fileName + ".gz";
  if (compressData(data, gzPath)) {
    const std::optional<std::string> compressed = platform::files::readFile(gzPath);
    if (compressed && !compressed->empty()) {
      encoder.addFileData(platform::Bytes(compressed->begin(), compressed->end()), gzName,
                          kCTRPackageGzipContentType, fileName);
      return;
    }
  }
  CTR_SDK_LOG_ERROR("Error: compression failed for %s\n", gzName.c_str());
  // The fallback keeps the ".gz" name but the plain content type, so the receiver must go by the
  // content type, not the name.
  encoder.addFileData(data, gzName, kCTRPackagePlainContentType, fileName);
}

bool CTRPackageReportOperation::compressData(const platform::Bytes& data, const std::string& path) {
  // A fresh owner-only file that replaces whatever has that name (never
  // written through: a link, another user's file), and only when whole.
  // A leftover of an earlier packaging goes first; what cannot go (a
  // directory) is in the way.
  ::unlink(path.c_str());
  struct stat inTheWay {};
  BCNAtomicFile output(path);
  platform::Error openError;
  int fd = -1;
  if (::lstat(path.c_str(), &inTheWay) == 0) {
    openError = platform::Error::posix(EEXIST, path);
  } else if (output.open(&openError)) {
    // gzclose closes the descriptor handed to gzdopen, so a duplicate is given and the atomic file
    // keeps its own descriptor for commit().
    fd = ::dup(output.descriptor());
    if (fd < 0) openError = platform::Error::posix(errno, path);
  }
  if (fd < 0) {
    CTR_SDK_LOG_ERROR("Error: unable to open file for compression %s\n",
                      CTRErrorText(openError.code()));
    return false;
  }
  gzFile gz = ::gzdopen(fd, "w");
  if (gz == nullptr) {
    const int err = errno;
    ::close(fd);
    CTR_SDK_LOG_ERROR("Error: unable to open file for compression %s\n", CTRErrorText(err));
    return false;
  }
  bool written = true;
  // Each range is at most 1 GiB: for example, 2.5 GiB of data is written as 1 GiB, 1 GiB and 0.5
  // GiB, and the loop stops after the first range that fails.
  for (std::size_t offset = 0; written && offset < data.size(); offset += kGzipRangeSize) {
    const std::size_t length = std::min(kGzipRangeSize, data.size() - offset);
    auto write = [gz](const void* bytes, std::size_t count) -> ssize_t {
      return static_cast<ssize_t>(writeBytes(bytes, count, gz));
    };
    written = CTRFileLoopWithWriteBlock(data.data() + offset, length, write);
  }
  // Always closed, even after a failed write, so the gzip stream and the duplicated descriptor are
  // released; a failed close means the trailer may be missing.
  const bool closed = ::gzclose(gz) == Z_OK;
  // Empty input counts as failure even though a valid empty gzip file was made.
  if (data.empty() || !written || !closed) return false;
  // The source stays in the report whatever happens: a failure here only
  // costs the compression.
  if (!output.commit()) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

long CTRPackageReportOperation::writeBytes(const void* bytes, std::size_t length, void* gzFile) {
  if (gzFile == nullptr || length == 0) return 0;
  // Clamped to gzwrite's unsigned count; ranges from compressData are already far below UINT_MAX.
  const unsigned count = static_cast<unsigned>(std::min<std::size_t>(length, UINT_MAX));
  // Reset so that the errno logged below comes from this gzwrite and not from an earlier call.
  errno = 0;
  const int result = ::gzwrite(static_cast<::gzFile>(gzFile), bytes, count);
  if (result <= 0) {
    const int err = errno;
    int gzErrnum = 0;
    const char* gzMessage = ::gzerror(static_cast<::gzFile>(gzFile), &gzErrnum);
    CTR_SDK_LOG_ERROR("Error: failed to write compressed bytes %d, %s, %s \n", gzErrnum, gzMessage,
                      CTRErrorText(err));
    // 0, not a negative value, is the failure result the write block returns to
    // CTRFileLoopWithWriteBlock.
    return 0;
  }
  return result;
}

}  // namespace sdk
