/*
 * Wraps one compressed event log as the only file part of a multipart MIME package and writes it
 * to the package path. main() checks that the compressed file exists, opens an atomic package
 * file, and streams the encoder's output into its temporary path. It then checks that the written
 * size matches the encoder's length, and commits. didPackage_ is set only on that last success, so
 * any early return leaves it false.
 */
#include "sdk/analytics/tly_package_log_operation.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/urlloading/stream.h"
#include "sdk/analytics/tly_file_utils.h"
#include "sdk/analytics/tly_logger.h"
#include "sdk/platform/bcn_atomic_file.h"
#include "sdk/platform/bcn_multipart_mime_stream_encoder.h"

namespace sdk {

TLYPackageLogOperation::TLYPackageLogOperation(platform::URL compressedLogURL,
                                               platform::URL packagedLogURL,
                                               std::string multipartMimeBoundary)
    : compressedLogURL_(std::move(compressedLogURL)),
      packagedLogURL_(std::move(packagedLogURL)),
      multipartMimeBoundary_(std::move(multipartMimeBoundary)) {}

platform::URL TLYPackageLogOperation::multipartURLForCompressedURL(
    const platform::URL& compressedURL, const std::string& boundary) {
  // Example: compressed ".../events/a.gz" with boundary "B" gives ".../events/B.multipartmime".
  return compressedURL.deletingLastPathComponent().appendingPathComponent(boundary +
                                                                          ".multipartmime");
}

void TLYPackageLogOperation::main() {
  TLYLogger& logger = TLYLogger::sharedLogger();
  // Checked before the package file is opened, so a missing input leaves no package file behind.
  if (!TLYFileUtils::isExistingFile(compressedLogURL_)) {
    logger.log("Error: attempting to package nonexistent file: %@", compressedLogURL_);
    return;
  }
  const std::string packagePath = TLYFileUtils::pathForURL(packagedLogURL_);
  // Written under a temporary name and renamed over any earlier package
  // when whole: an upload never finds half a package.
  BCNAtomicFile package(packagePath);
  if (!package.open()) {
    logger.log("Failed to write package %@: %@", packagedLogURL_,
               std::string(std::strerror(errno)));
    return;
  }
  auto stream =
      std::make_shared<platform::urlloading::FileOutputStream>(package.temporaryPath(), false);
  auto encoder = BCNMultipartMimeStreamEncoder::encoderWithStream(stream, multipartMimeBoundary_);
  // Returning here skips commit(), so nothing replaces an earlier package and didPackage_ stays
  // false.
  if (!encoder) return;

  const std::string compressedPath = TLYFileUtils::pathForURL(compressedLogURL_);
  encoder->encode([&](BCNMultipartMimeStreamEncoder& e) {
    if (!compressedPath.empty() && TLYFileUtils::isExistingFile(compressedLogURL_)) {
      const std::string name = compressedLogURL_.lastPathComponent();
      e.addFile(compressedLogURL_, name, kTLYPackageContentType, name);
    } else {
      logger.log("Error packaging: %@ is an invalid path.", compressedPath);
    }
  });
  // A failed write leaves an incomplete body: never upload half a package.
  if (stream->streamStatus() == platform::urlloading::StreamStatus::kError ||
      stream->streamError() ||
      TLYFileUtils::fileSizeAtURL(platform::URL::fileURLWithPath(package.temporaryPath())) !=
          encoder->length()) {
    logger.log("Failed to write package %@: %@", packagedLogURL_, stream->streamError());
    return;
  }
  // Closed before commit() so that every byte the stream wrote is in the file before it takes the
  // package's name.
  stream->close();
  platform::Error error;
  if (!package.commit(&error)) {
    logger.log("Failed to write package %@: %@", packagedLogURL_, error);
    return;
  }
  // Set only after the rename, so the controller's removal step deletes the compressed input only
  // once a whole package exists.
  didPackage_ = true;
}

}  // namespace sdk
