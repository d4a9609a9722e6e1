/*
 * Checks an encoder that writes a multipart form body to an output stream while counting the bytes
 * it wrote. The body is a MIME-Version header, then one part per field or file, each opened by
 * "--" and the boundary, then a closing boundary footer. encode() opens the stream, runs a block
 * that adds parts, and closes it. The helper encode() captures the text and the reported length
 * from an in-memory stream. ShortStream and a full-device file stream exercise failed writes, and
 * populateRequest is checked to put the body and matching headers on a URL request.
 */
#include "sdk/platform/bcn_multipart_mime_stream_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/foundation/uuid.h"
#include "sdk/platform/bcn_console.h"
#include "support/temp_root.h"

namespace sdk {
namespace {

using platform::urlloading::MemoryOutputStream;

// Gives an empty string when nothing was written, since a missing byte buffer becomes empty bytes.
std::string text(const std::shared_ptr<MemoryOutputStream>& stream) {
  const auto bytes = stream->dataWrittenToMemory().value_or(platform::Bytes{});
  return std::string(bytes.begin(), bytes.end());
}

struct Encoded {
  std::string body;
  // The encoder's own count, compared against the body's real size.
  std::uint64_t length;
};

// A null block encodes no parts, which the empty-body test uses.
Encoded encode(const std::function<void(BCNMultipartMimeStreamEncoder&)>& block,
               std::string boundary = "B") {
  auto stream = std::make_shared<MemoryOutputStream>();
  auto encoder = BCNMultipartMimeStreamEncoder::encoderWithStream(stream, boundary);
  encoder->encode(block);
  return {text(stream), encoder->length()};
}

// A stream that accepts a fixed number of bytes, then writes short.
class ShortStream : public platform::urlloading::MemoryOutputStream {
 public:
  explicit ShortStream(std::size_t budget) : budget_(budget) {}
  // Passes on at most the remaining budget, so once the budget is spent each write is cut short. n
  // never exceeds budget_, so the subtraction cannot wrap.
  long write(const std::uint8_t* bytes, std::size_t length) override {
    const std::size_t n = std::min(length, budget_);
    budget_ -= n;
    return MemoryOutputStream::write(bytes, n);
  }

 private:
  std::size_t budget_;
};

TEST(MultipartMimeStreamEncoderTest, EmptyBodyIsHeaderAndFooter) {
  const auto e = encode(nullptr, "XYZ");
  EXPECT_EQ(e.body, "MIME-Version: 1.0\r\n--XYZ--\r\n");
  // The 19-byte header plus "--XYZ--\r\n" makes 28: 25 fixed bytes plus the 3 of the boundary.
  EXPECT_EQ(e.length, 25u + 3u);
  EXPECT_EQ(e.length, e.body.size());

  auto stream = std::make_shared<MemoryOutputStream>();
  auto encoder = BCNMultipartMimeStreamEncoder::encoderWithStream(stream);
  // The default boundary is a 36-character UUID string that parses back to itself.
  EXPECT_EQ(encoder->boundary().size(), 36u);
  EXPECT_EQ(encoder->boundary(), platform::UUID::parse(encoder->boundary())->string());
  encoder->encode(nullptr);
  // 25 fixed bytes plus the 36-character boundary.
  EXPECT_EQ(encoder->length(), 61u);
  EXPECT_EQ(stream->streamStatus(), platform::urlloading::StreamStatus::kClosed);
  // Each call generates a fresh boundary.
  EXPECT_NE(BCNMultipartMimeStreamEncoder::generateBoundary(),
            BCNMultipartMimeStreamEncoder::generateBoundary());
  // No encoder is made for a null stream.
  EXPECT_EQ(BCNMultipartMimeStreamEncoder::encoderWithStream(nullptr), nullptr);
}

TEST(MultipartMimeStreamEncoderTest, TextAndFileFieldsHaveTheirExactHeads) {
  const auto e = encode([](BCNMultipartMimeStreamEncoder& enc) {
    enc.addValue("hello wörld", "app[name]");
    // A number value is written as its text, here "42", under text/plain.
    enc.addValue(platform::Value(42), "app[source]");
    enc.addFileData({0x89, 'P', 'N', 'G'}, "icon.png", "image/png", "app[icon][data]");
    // With no content type, a file part gets application/octet-stream and no
    // Content-Transfer-Encoding line, unlike the typed file above.
    enc.addFileData({0x00, 0x01}, "blob.bin", std::nullopt, "raw");
  });
  EXPECT_EQ(e.body,
            "MIME-Version: 1.0\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"app[name]\"\r\n"
            "Content-Type: text/plain\r\n\r\nhello wörld\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"app[source]\"\r\n"
            "Content-Type: text/plain\r\n\r\n42\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"app[icon][data]\"; "
            "filename=\"icon.png\"\r\nContent-Type: image/png\r\n"
            "Content-Transfer-Encoding: binary\r\n\r\n\x89PNG\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"raw\"; filename=\"blob.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
                std::string("\x00\x01", 2) +
                "\r\n"
                "--B--\r\n");
  EXPECT_EQ(e.length, e.body.size());
}

TEST(MultipartMimeStreamEncoderTest, BadFieldsAreSkippedWithAConsoleLine) {
  BCNConsoleCapture console;
  const auto e = encode([](BCNMultipartMimeStreamEncoder& enc) {
    // Null, empty and null-pointer values each fail the check and log the same message prefix,
    // counted three times below.
    enc.addValue(platform::Value::null(), "app[name]");
    enc.addValue(platform::Value(), "app[name]");
    enc.addValue(static_cast<const char*>(nullptr), "app[name]");
    enc.addValue("v", "");
    // Zero-length data is refused with its own message.
    enc.addFileData({}, "icon.png", "image/png", "app[icon][data]");
    enc.addFileData({1}, "", "image/png", "app[icon][data]");
    enc.addFileData({1}, "icon.png", "image/png", "");
    enc.addValue("kept", "ok");
  });
  // Only the last, valid field reaches the body.
  EXPECT_EQ(e.body,
            "MIME-Version: 1.0\r\n--B\r\nContent-Disposition: form-data; name=\"ok\"\r\n"
            "Content-Type: text/plain\r\n\r\nkept\r\n--B--\r\n");
  EXPECT_EQ(console.count("[Beacon] name (app[name]) or value ("), 3u);
  EXPECT_TRUE(console.contains("[Beacon] name () or value (v) is invalid"));
  EXPECT_TRUE(
      console.contains("[Beacon] Unable to MIME encode data with zero length (app[icon][data])"));
  EXPECT_TRUE(console.contains("[Beacon] name (app[icon][data]) or fieldname () is invalid"));
  EXPECT_TRUE(console.contains("[Beacon] name () or fieldname (icon.png) is invalid"));
}

TEST(MultipartMimeStreamEncoderTest, FilesAreReadWhole) {
  varnel::testing::TempRoot root;
  const std::string path = root.file("report.gz");
  std::ofstream(path, std::ios::binary) << std::string(3000, 'z');
  BCNConsoleCapture console;
  const auto e = encode([&](BCNMultipartMimeStreamEncoder& enc) {
    enc.addFile(platform::URL::fileURLWithPath(path), "report.gz", "application/gzip", "file");
    // A missing file reads as no data and is skipped with the zero-length message, so its name
    // never appears in the body.
    enc.addFile(platform::URL::fileURLWithPath(root.file("missing")), "m", std::nullopt, "gone");
  });
  // The 3000-byte file appears in full, followed directly by the footer, since it is the last
  // part.
  EXPECT_NE(e.body.find("filename=\"report.gz\"\r\nContent-Type: application/gzip\r\n"
                        "Content-Transfer-Encoding: binary\r\n\r\n" +
                        std::string(3000, 'z') + "\r\n--B--\r\n"),
            std::string::npos);
  EXPECT_EQ(e.body.find("gone"), std::string::npos);
  EXPECT_TRUE(console.contains("zero length (gone)"));
}

TEST(MultipartMimeStreamEncoderTest, HeaderValues) {
  EXPECT_EQ(BCNMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary("abc"),
            "multipart/form-data; boundary=abc");
  auto stream = std::make_shared<MemoryOutputStream>();
  BCNMultipartMimeStreamEncoder encoder(stream, "b");
  // Same format, using the encoder's own boundary.
  EXPECT_EQ(encoder.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=b");
  // Opened by hand, because writeBytes outside encode() does not open the stream.
  stream->open();
  const std::vector<std::uint8_t> bytes(1234, 7);
  EXPECT_TRUE(encoder.writeBytes(bytes.data(), bytes.size()));
  // The length counts bytes written through writeBytes, 1234 here, given as decimal text.
  EXPECT_EQ(encoder.contentLengthHTTPHeaderValue(), "1234");
  EXPECT_EQ(encoder.headerData(), platform::Bytes(std::string_view("MIME-Version: 1.0\r\n").begin(),
                                                  std::string_view("MIME-Version: 1.0\r\n").end()));
  const std::string footer = "--b--\r\n";
  EXPECT_EQ(encoder.footerData(), platform::Bytes(footer.begin(), footer.end()));
}

TEST(MultipartMimeStreamEncoderTest, ShortWritesAreLoggedAndNotCounted) {
  BCNConsoleCapture console;
  // Enough for the 19-byte header and five bytes of the first part, so the next write comes up
  // short.
  auto stream = std::make_shared<ShortStream>(19 + 5);  // the header and five more bytes
  BCNMultipartMimeStreamEncoder encoder(stream, "B");
  encoder.encode([](BCNMultipartMimeStreamEncoder& enc) { enc.addValue("v", "f"); });
  // The short write is not counted, leaving only the header's 19 bytes.
  EXPECT_EQ(encoder.length(), 19u);
  // One failed write logs once, and nothing is written after it: the footer
  // would follow a gap.
  EXPECT_EQ(console.count("[Beacon] Failed to write data to stream"), 1u);
  // The stream holds all 24 bytes it accepted, five of them uncounted.
  EXPECT_EQ(text(stream).size(), 19u + 5u);

  // The next encoding is a new attempt: it tries (and logs) again.
  encoder.encode([](BCNMultipartMimeStreamEncoder& enc) { enc.addValue("v", "f"); });
  // The budget is already spent, so the first write of the new attempt fails and logs.
  EXPECT_EQ(console.count("[Beacon] Failed to write data to stream"), 2u);

  // A full disk fails every write from the first: one line for the whole
  // body, not one per part.
  console.clear();
  // Every write to this device fails, so even the header fails.
  auto full = std::make_shared<platform::urlloading::FileOutputStream>("/dev/full", false);
  BCNMultipartMimeStreamEncoder onFullDisk(full, "B");
  const auto fill = [](BCNMultipartMimeStreamEncoder& enc) {
    enc.addValue("key", "api_key");
    enc.addValue("id", "report_id");
    enc.addFileData(platform::Bytes(100, 'x'), "a.gz", "application/gzip", "a");
  };
  onFullDisk.encode(fill);
  // Nothing is counted.
  EXPECT_EQ(onFullDisk.length(), 0u);
  EXPECT_EQ(console.count("[Beacon] Failed to write data to stream"), 1u);
  // The stream ends in its error status, not closed.
  EXPECT_EQ(full->streamStatus(), platform::urlloading::StreamStatus::kError);

  auto closed = std::make_shared<MemoryOutputStream>();  // never opened: every write fails
  BCNMultipartMimeStreamEncoder direct(closed, "B");
  const std::uint8_t byte = 1;
  // A direct write logs its own message, different from the one encode() uses.
  EXPECT_FALSE(direct.writeBytes(&byte, 1));
  EXPECT_EQ(direct.length(), 0u);
  EXPECT_TRUE(console.contains("[Beacon] Failed to write bytes to stream"));
}

TEST(MultipartMimeStreamEncoderTest, LengthStartsAgainAtEachEncoding) {
  auto stream = std::make_shared<MemoryOutputStream>();
  BCNMultipartMimeStreamEncoder encoder(stream, "B");
  stream->open();
  const std::uint8_t bytes[100] = {};
  ASSERT_TRUE(encoder.writeBytes(bytes, sizeof bytes));
  encoder.encode(nullptr);
  // The 100 bytes written earlier are dropped: 25 fixed bytes plus the 1-byte boundary.
  EXPECT_EQ(encoder.length(), 25u + 1u);
}

TEST(MultipartMimeStreamEncoderTest, PopulateRequestSetsTypeLengthAndBody) {
  platform::urlloading::URLRequest request(platform::URL("https://127.0.0.1/x"));
  // populateRequest makes its own boundary, so the test reads it back out of the Content-Type
  // header.
  BCNMultipartMimeStreamEncoder::populateRequest(
      request, [](BCNMultipartMimeStreamEncoder& enc) { enc.addValue("v", "f"); });
  const auto type = request.valueForHTTPHeaderField("Content-Type");
  ASSERT_TRUE(type);
  ASSERT_TRUE(type->starts_with("multipart/form-data; boundary="));
  const std::string boundary = type->substr(std::string("multipart/form-data; boundary=").size());
  // 36 characters, as for a generated boundary.
  EXPECT_EQ(boundary.size(), 36u);
  const std::string body(request.HTTPBody().begin(), request.HTTPBody().end());
  // Content-Length matches the body size exactly.
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));
  EXPECT_NE(body.find("name=\"f\"\r\nContent-Type: text/plain\r\n\r\nv\r\n"), std::string::npos);
}

}  // namespace
}  // namespace sdk
