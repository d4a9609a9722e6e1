/*
 * Writes a multipart/form-data body into an output stream piece by piece, keeping in length_ a
 * running count of the bytes the stream accepted. encode wraps beginEncoding, the caller's field
 * calls and endEncoding in that order. Each add call builds its part text with partHead and passes
 * it to writeData, which splits it into byte ranges; the first short write sets writeFailed_, and
 * that silences the rest of the body. populateRequest runs this sequence into a memory stream,
 * then copies the body, its counted length and the boundary's content type into a request.
 */
#include "sdk/platform/bcn_multipart_mime_stream_encoder.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_encoding.h"

namespace sdk {
namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kHeader = "MIME-Version: 1.0\r\n";
constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// Copies the characters into a byte vector, so that text pieces and file bytes go through the same
// writeData path.
platform::Bytes toBytes(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

// The head of one part, up to and including the blank line before its
// content: the boundary line, the disposition with the field name (and the
// file name of a file part) and the content type lines.
std::string partHead(std::string_view boundary, std::string_view fieldName,
                     std::optional<std::string_view> fileName, std::string_view contentType) {
  // With boundary B and field f, a text part's head reads "--B\r\nContent-Disposition: form-data;
  // name=\"f\"\r\nContent-Type: text/plain\r\n\r\n".
  std::string head;
  head += "--";
  head += boundary;
  head += kCRLF;
  head += "Content-Disposition: form-data; name=\"";
  head += fieldName;
  head += "\"";
  if (fileName) {
    head += "; filename=\"";
    head += *fileName;
    head += "\"";
  }
  head += kCRLF;
  head += "Content-Type: ";
  head += contentType;
  head += kCRLF;
  // The second CRLF forms the blank line that separates the headers from the content; without it,
  // the content would be read as another header.
  head += kCRLF;
  return head;
}

}  // namespace

std::string BCNMultipartMimeStreamEncoder::generateBoundary() { return BCNGenerateUUIDString(); }

std::string BCNMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
    std::string_view boundary) {
  return platform::format("multipart/form-data; boundary=%@", boundary);
}

std::shared_ptr<BCNMultipartMimeStreamEncoder> BCNMultipartMimeStreamEncoder::encoderWithStream(
    std::shared_ptr<OutputStream> stream, std::optional<std::string> boundary) {
  if (!stream) return nullptr;
  return std::make_shared<BCNMultipartMimeStreamEncoder>(std::move(stream), std::move(boundary));
}

// Each encoder built without a boundary draws its own UUID.
BCNMultipartMimeStreamEncoder::BCNMultipartMimeStreamEncoder(std::shared_ptr<OutputStream> stream,
                                                             std::optional<std::string> boundary)
    : outputStream_(std::move(stream)),
      boundary_(boundary ? std::move(*boundary) : generateBoundary()) {}

void BCNMultipartMimeStreamEncoder::encode(
    const std::function<void(BCNMultipartMimeStreamEncoder&)>& block) {
  beginEncoding();
  // A null block still yields a body holding only the header and the footer.
  if (block) block(*this);
  endEncoding();
}

void BCNMultipartMimeStreamEncoder::beginEncoding() {
  // Resetting both fields lets one encoder encode again after a failed run, into a reopened
  // stream.
  length_ = 0;
  writeFailed_ = false;
  if (outputStream_) outputStream_->open();
  writeData(headerData());
}

void BCNMultipartMimeStreamEncoder::endEncoding() {
  writeData(footerData());
  if (outputStream_) outputStream_->close();
}

void BCNMultipartMimeStreamEncoder::addValue(const platform::Value& value,
                                             std::string_view fieldName) {
  // A None or null value and an empty field name are all refused the same way, before any byte is
  // written.
  if (value.isNone() || value.isNull() || fieldName.empty()) {
    BCNConsoleLog("[Beacon] name (%@) or value (%@) is invalid", fieldName, value);
    return;
  }
  std::string part = partHead(boundary_, fieldName, std::nullopt, "text/plain");
  // A string is written as its own text and any other value through description(), so the number
  // 42 becomes "42".
  part += value.isString() ? std::string(value.stringView()) : value.description();
  // This CRLF ends the content, so the next part's "--B" or the footer starts on a new line.
  part += kCRLF;
  writeData(std::string_view(part));
}

void BCNMultipartMimeStreamEncoder::addValue(std::string_view value, std::string_view fieldName) {
  // Each text overload wraps its argument in a Value, so one validation path covers them all.
  addValue(platform::Value(value), fieldName);
}

void BCNMultipartMimeStreamEncoder::addValue(const std::string& value, std::string_view fieldName) {
  addValue(platform::Value(std::string_view(value)), fieldName);
}

void BCNMultipartMimeStreamEncoder::addValue(const char* value, std::string_view fieldName) {
  addValue(platform::Value(value), fieldName);
}

void BCNMultipartMimeStreamEncoder::addFileData(const platform::Bytes& data,
                                                std::string_view fileName,
                                                std::optional<std::string_view> mimeType,
                                                std::string_view fieldName) {
  // Empty data is checked before the names, so an empty file with a bad name logs only the
  // zero-length line.
  if (data.empty()) {
    BCNConsoleLog("[Beacon] Unable to MIME encode data with zero length (%@)", fieldName);
    return;
  }
  if (fieldName.empty() || fileName.empty()) {
    BCNConsoleLog("[Beacon] name (%@) or fieldname (%@) is invalid", fieldName, fileName);
    return;
  }
  std::string contentType(kDefaultMimeType);
  // A given media type also brings a transfer-encoding header. It is joined to the type with a
  // CRLF, so partHead writes it as a line of its own, and "image/png" gives "Content-Type:
  // image/png\r\nContent-Transfer-Encoding: binary\r\n".
  if (mimeType) {
    contentType = *mimeType;
    contentType += kCRLF;
    contentType += "Content-Transfer-Encoding: binary";
  }
  const std::string head = partHead(boundary_, fieldName, fileName, contentType);
  writeData(std::string_view(head));
  // The head, the bytes and the closing CRLF are three separate writes; a failure in one skips the
  // rest through writeFailed_.
  writeData(data);
  writeData(kCRLF);
}

void BCNMultipartMimeStreamEncoder::addFile(const platform::URL& fileURL, std::string_view fileName,
                                            std::optional<std::string_view> mimeType,
                                            std::string_view fieldName) {
  platform::Bytes data;
  std::ifstream in(fileURL.decodedPath(), std::ios::binary);
  // A file that cannot be opened leaves data empty, so addFileData logs the zero-length line and
  // writes nothing.
  if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  addFileData(data, fileName, mimeType, fieldName);
}

std::string BCNMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
  return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string BCNMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
  // Reports only the bytes actually written, so after a failed write it is smaller than the full
  // body.
  return platform::format("%lu", length_);
}

platform::Bytes BCNMultipartMimeStreamEncoder::headerData() const { return toBytes(kHeader); }

platform::Bytes BCNMultipartMimeStreamEncoder::footerData() const {
  // The closing boundary ends in "--", so boundary B gives the footer "--B--\r\n".
  std::string footer = "--" + boundary_ + "--";
  footer += kCRLF;
  return toBytes(footer);
}

void BCNMultipartMimeStreamEncoder::writeData(const platform::Bytes& data) {
  // Once a write has failed, every later writeData call is skipped, so length_ never counts bytes
  // that lie after a gap.
  if (writeFailed_) return;
  BCNDataEnumerateByteRanges(data, [this](const std::uint8_t* bytes, BCNRange range, bool* stop) {
    // Empty ranges are skipped rather than passed to the stream.
    if (range.length == 0) return;
    // A missing stream counts as a failed write (-1).
    const long written = outputStream_ ? outputStream_->write(bytes, range.length) : -1;
    // A short write also fails, and none of its bytes are added to length_, while earlier ranges
    // stay counted.
    if (written < 0 || static_cast<std::size_t>(written) != range.length) {
      BCNConsoleWrite("[Beacon] Failed to write data to stream");
      writeFailed_ = true;
      *stop = true;
      return;
    }
    length_ += range.length;
  });
}

void BCNMultipartMimeStreamEncoder::writeData(std::string_view data) { writeData(toBytes(data)); }

// Unlike writeData, this neither checks nor sets writeFailed_. It still writes after a failed
// writeData, and its own failure does not stop later writes.
bool BCNMultipartMimeStreamEncoder::writeBytes(const std::uint8_t* bytes, std::size_t length) {
  const long written = outputStream_ ? outputStream_->write(bytes, length) : -1;
  if (written < 0 || static_cast<std::size_t>(written) != length) {
    BCNConsoleWrite("[Beacon] Failed to write bytes to stream");
    return false;
  }
  length_ += length;
  return true;
}

void BCNMultipartMimeStreamEncoder::populateRequest(
    platform::urlloading::URLRequest& request,
    const std::function<void(BCNMultipartMimeStreamEncoder&)>& block) {
  // The memory stream keeps what is written, so the body can be read back after endEncoding has
  // closed the stream.
  auto stream = std::make_shared<platform::urlloading::MemoryOutputStream>();
  BCNMultipartMimeStreamEncoder encoder(stream, generateBoundary());
  encoder.encode([&](BCNMultipartMimeStreamEncoder& e) {
    if (block) block(e);
  });
  // Both headers are set after encode, so Content-Length matches the finished body.
  request.setValueForHTTPHeaderField("Content-Type", encoder.contentTypeHTTPHeaderValue());
  request.setValueForHTTPHeaderField("Content-Length", encoder.contentLengthHTTPHeaderValue());
  // When the stream gives back no data, the body is set to empty bytes.
  request.setHTTPBody(stream->dataWrittenToMemory().value_or(platform::Bytes{}));
}

}  // namespace sdk
