/*
 * Runs BCNOnboardingOperation against a local HTTP test server and checks what it sends and how it
 * finishes. The fixture writes a two-slice fat executable and a bundle whose identifier contains a
 * "/", then builds the application identifier model from them. Each test starts an operation and
 * waits for it. partsOf turns the recorded multipart body back into ordered name/content pairs for
 * comparison. RecordingDelegate stores each delegate callback under a mutex so the test thread can
 * block until the operation reports from its own thread.
 */
#include "sdk/platform/bcn_onboarding_operation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/bundle.h"
#include "sdk/platform/bcn_application_identifier_model.h"
#include "sdk/platform/bcn_console.h"
#include "sdk/platform/bcn_encoding.h"
#include "sdk/platform/bcn_network_client.h"
#include "sdk/platform/bcn_network_response_handler.h"
#include "sdk/platform/bcn_request_guard.h"
#include "sdk/platform/ctr_mach_o.h"
#include "support/http_test_server.h"
#include "support/temp_root.h"

namespace sdk {
namespace {

using test_support::HTTPRecordedRequest;
using test_support::HTTPReply;
using test_support::HTTPTestServer;
using namespace std::chrono_literals;

using Field = std::pair<std::string, std::string>;  // name, content

// The parts of a multipart body, in order: each part's name and content
// (with a file part's name suffixed by its file name and type).
std::vector<Field> partsOf(const std::string& body, const std::string& boundary) {
  // Works by delimiter search: each part starts after "--boundary\r\n" and ends where
  // "\r\n--boundary" begins, which also matches the closing "--boundary--".
  std::vector<Field> fields;
  const std::string delimiter = "--" + boundary + "\r\n";
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    const std::size_t start = at + delimiter.size();
    std::size_t next = body.find("\r\n--" + boundary, start);
    // A delimiter with no boundary after it ends the scan and drops that trailing part.
    if (next == std::string::npos) break;
    const std::string part = body.substr(start, next - start);
    // The part's headers end at the first blank line, and its content starts 4 bytes later, after
    // the "\r\n\r\n".
    const std::size_t headEnd = part.find("\r\n\r\n");
    const std::string head = part.substr(0, headEnd);
    // The 6 skips past `name="`, and the name runs up to the next quote.
    std::string name = head.substr(head.find("name=\"") + 6);
    name = name.substr(0, name.find('"'));
    // A file part gets its file name and type appended to its name, e.g. "app[icon][data]
    // file=icon.png type=image/png", so the comparison checks both.
    if (const auto f = head.find("filename=\""); f != std::string::npos) {
      std::string file = head.substr(f + 10);
      name += " file=" + file.substr(0, file.find('"'));
      // 14 is the length of "Content-Type: ", and the type runs to the end of that header line.
      name += " type=" + head.substr(head.find("Content-Type: ") + 14,
                                     head.find("\r\n", head.find("Content-Type: ")) -
                                         head.find("Content-Type: ") - 14);
    }
    fields.emplace_back(name, part.substr(headEnd + 4));
    // next points at "\r\n--boundary", so searching from next + 2 finds that same boundary if it
    // opens another part; the closing "--boundary--\r\n" does not match the delimiter, so the loop
    // stops there.
    at = body.find(delimiter, next + 2);
  }
  return fields;
}

// A delegate that records its calls and lets a test wait for one.
class RecordingDelegate : public BCNOnboardingOperationDelegate {
 public:
  void onboardingOperationDidCompleteAppCreationWithError(BCNOnboardingOperation&,
                                                          const platform::Error& error) override {
    record("create", error);
  }
  void onboardingOperationDidCompleteAppUpdateWithError(BCNOnboardingOperation&,
                                                        const platform::Error& error) override {
    record("update", error);
  }
  // Waits up to 20 s and returns false on a time-out; the predicate also covers a callback that
  // ran before the wait began.
  bool waitForCall() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return !calls_.empty(); });
  }
  // Returns a copy so the caller can index it without holding the lock.
  std::vector<std::pair<std::string, platform::Error>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Called from the operation's callbacks, which may run on another thread; notify_all wakes
  // waitForCall.
  void record(const char* which, const platform::Error& error) {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(which, error);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, platform::Error>> calls_;
};

// Writes in host byte order, the order the 64-bit Mach-O slice fields are read in here.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

// Writes big-endian, as the fat header and its architecture entries are laid out.
void appendBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A thin 64-bit Mach-O image with a UUID and a version-min command.
std::vector<std::uint8_t> slice(int cputype, std::uint8_t uuidByte) {
  std::vector<std::uint8_t> out;
  appendU32(out, kCTRMachOMagic64);
  appendU32(out, static_cast<std::uint32_t>(cputype));
  appendU32(out, 3);
  appendU32(out, 2);
  appendU32(out, 2);
  appendU32(out, 24 + 16);
  appendU32(out, 0);
  appendU32(out, 0);
  // The UUID command fills all 16 UUID bytes with uuidByte, so 0xaa gives the 32-character hex
  // string of 'a's the create test expects.
  appendU32(out, kCTRMachOLoadCommandUUID);
  appendU32(out, 24);
  out.insert(out.end(), 16, uuidByte);
  appendU32(out, kCTRMachOLoadCommandVersionMinMacOSX);
  appendU32(out, 16);
  // The create test expects these two words to come back as app[minimum_sdk_version] "10.12.1" and
  // app[built_sdk_version] "10.13.0".
  appendU32(out, 0x000A0C01);
  appendU32(out, 0x000A0D00);
  return out;
}

class OnboardingOperationTest : public ::testing::Test {
 protected:
  // Turns the process-wide test switch back off so tests outside this fixture do not inherit it.
  void TearDown() override { BCNRequestGuard::setAllowsCredentialsOverPlainHTTPForTesting(false); }
  void SetUp() override {
    // The local server speaks plain HTTP; the headers it checks are sent anyway.
    BCNRequestGuard::setAllowsCredentialsOverPlainHTTPForTesting(true);
    // x86_64 then i386 in the file; the form lists them by name.
    std::vector<std::uint8_t> file;
    // Fat header and two architecture entries; the file lists x86_64 first, while the form is
    // expected to list i386 first.
    appendBE32(file, kCTRMachOFatMagic);
    appendBE32(file, 2);
    const auto a = slice(kCTRMachOCPUTypeX86_64, 0xaa);
    const auto b = slice(kCTRMachOCPUTypeX86, 0xbb);
    for (std::uint32_t i = 0; i < 2; ++i) {
      appendBE32(file,
                 static_cast<std::uint32_t>(i == 0 ? kCTRMachOCPUTypeX86_64 : kCTRMachOCPUTypeX86));
      appendBE32(file, 3);
      // Slice i sits at 4096 * (i + 1), so at 4096 and 8192, matching the padding done by the
      // resize calls below.
      appendBE32(file, 4096 * (i + 1));
      // slice() output has the same size for either CPU type, so a.size() is also the size of b.
      appendBE32(file, static_cast<std::uint32_t>(a.size()));
      appendBE32(file, 12);
    }
    file.resize(4096, 0);
    file.insert(file.end(), a.begin(), a.end());
    file.resize(8192, 0);
    file.insert(file.end(), b.begin(), b.end());
    executable_ = root_.file("App");
    std::ofstream(executable_, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    server_ = HTTPTestServer::start();
    client_ = BCNNetworkClient::create();
    ASSERT_TRUE(client_);
    // Runs each retry at once instead of after a delay, so the retry test finishes quickly.
    client_->setRetryScheduler([](double, std::function<void()> block) { block(); });
  }
  // The application's bundle: identifier with a "/", versions, a name and, when
  // `withIcon`, a 64 x 32 PNG icon.
  void installBundle(bool withIcon) {
    // The "/" in the identifier comes back as "com.example_app" in both the form and the update
    // URL.
    std::vector<std::pair<platform::Value, platform::Value>> info = {
        {"CFBundleIdentifier", "com.example/app"},
        {"CFBundleVersion", "42"},
        {"CFBundleShortVersionString", "1.2.3"},
        {"CFBundleName", "Example"}};
    if (withIcon) {
      info.emplace_back("CFBundleIconFile", "icon");
      // Kept in the fixture so the create test can compare the icon bytes and their hash; the
      // width and height written below are what the form must report.
      png_ = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
      appendBE32(png_, 64);
      appendBE32(png_, 32);
      png_.insert(png_.end(), {8, 6, 0, 0, 0, 1, 2, 3, 4});
      std::ofstream(root_.file("icon.png"), std::ios::binary)
          .write(reinterpret_cast<const char*>(png_.data()),
                 static_cast<std::streamsize>(png_.size()));
    }
    bundle_ = std::make_shared<platform::Bundle>(executable_, root_.path(),
                                                 platform::Value::dictionary(info));
    model_ = BCNApplicationIdentiferModel::initWithInstallID("install-id", executable_, bundle_);
    ASSERT_TRUE(model_);
  }

  // create true selects POST to the apps path and false selects PUT to apps/<identifier>; each
  // library entry becomes an app[build][libraries][...] field.
  std::shared_ptr<BCNOnboardingOperation> makeOperation(bool create) {
    return BCNOnboardingOperation::initWithDelegate(
        delegate_, create, std::string("api-key"),
        platform::Value::dictionary(
            {{"com.beacon.crashtrail.mac", "3.1.0"}, {"io.beacon.sdk.mac", "1.6.11"}}),
        model_, server_->baseURL(), client_, bundle_);
  }

  varnel::testing::TempRoot root_;
  std::string executable_;
  std::vector<std::uint8_t> png_;
  std::unique_ptr<HTTPTestServer> server_;
  std::shared_ptr<BCNNetworkClient> client_;
  platform::BundlePtr bundle_;
  std::shared_ptr<BCNApplicationIdentiferModel> model_;
  // Shared so the operation and the test can both hold the same delegate.
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(OnboardingOperationTest, CreatePostsTheWholeFormInOrder) {
  installBundle(/*withIcon=*/true);
  // A 201 reply counts as success: the delegate and the operation both report no error.
  server_->setReply("/spi/v1/platforms/mac/apps", HTTPReply::json("{}", 201));
  auto operation = makeOperation(true);
  ASSERT_TRUE(operation);
  operation->start();
  // Waits for the delegate first and then for the finish; the callback can arrive before the
  // operation is marked finished.
  ASSERT_TRUE(delegate_->waitForCall());
  ASSERT_TRUE(operation->waitUntilFinished(20s));
  EXPECT_FALSE(operation->error());
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_EQ(delegate_->calls()[0].first, "create");
  EXPECT_FALSE(delegate_->calls()[0].second);

  ASSERT_EQ(server_->requestCount(), 1u);
  const HTTPRecordedRequest request = server_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/spi/v1/platforms/mac/apps");
  EXPECT_EQ(request.header("X-Crashtrail-API-Key"), "api-key");
  const std::string contentType = request.header("Content-Type").value_or("");
  ASSERT_TRUE(contentType.starts_with("multipart/form-data; boundary="));
  // Skips the 30 characters of "multipart/form-data; boundary=".
  const std::string boundary = contentType.substr(30);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  // The MIME-Version line comes before the first boundary, so partsOf never treats it as a part.
  EXPECT_TRUE(request.body.starts_with("MIME-Version: 1.0\r\n"));
  EXPECT_TRUE(request.body.ends_with("--" + boundary + "--\r\n"));

  const std::string slice64(32, 'a');
  const std::string slice32(32, 'b');
  const std::string png(png_.begin(), png_.end());
  // The instance identifier hashes the i386 UUID followed by the x86_64 UUID, in the same order
  // the slices are listed, not in the file's order.
  const std::vector<Field> expected = {
      {"app[identifier]", "com.example_app"},
      {"app[instance_identifier]", BCNSHA1HexStringFromData(slice32 + slice64)},
      {"app[name]", "Example"},
      {"app[build_version]", "42"},
      {"app[display_version]", "1.2.3"},
      {"app[source]", "1"},
      {"app[minimum_sdk_version]", "10.12.1"},
      {"app[built_sdk_version]", "10.13.0"},
      {"app[build][libraries][com.beacon.crashtrail.mac]", "3.1.0"},
      {"app[build][libraries][io.beacon.sdk.mac]", "1.6.11"},
      {"app[slices][][arch]", "i386"},
      {"app[slices][][uuid]", slice32},
      {"app[slices][][arch]", "x86_64"},
      {"app[slices][][uuid]", slice64},
      {"app[icon][hash]", BCNSHA1HexStringFromData(png)},
      {"app[icon][prerendered]", "true"},
      {"app[icon][width]", "64"},
      {"app[icon][height]", "32"},
      {"app[icon][data] file=icon.png type=image/png", png},
  };
  EXPECT_EQ(partsOf(request.body, boundary), expected);
}

TEST_F(OnboardingOperationTest, UpdatePutsToTheBundleIdentifierAndReportsTheFailure) {
  installBundle(/*withIcon=*/false);
  // 422 is a client error, which the operation reports through the update callback and does not
  // retry.
  server_->setReply("/spi/v1/platforms/mac/apps/com.example_app",
                    HTTPReply::json("{\"error\":\"no\"}", 422));
  auto operation = makeOperation(false);
  operation->start();
  ASSERT_TRUE(delegate_->waitForCall());
  ASSERT_TRUE(operation->waitUntilFinished(20s));
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_EQ(delegate_->calls()[0].first, "update");
  const platform::Error error = delegate_->calls()[0].second;
  EXPECT_EQ(error.domain(), kBCNNetworkErrorDomain);
  EXPECT_EQ(error.code(), kBCNNetworkErrorClientError);
  EXPECT_EQ(operation->error().code(), kBCNNetworkErrorClientError);

  ASSERT_EQ(server_->requestCount(), 1u);  // a client error is not retried
  const auto request = server_->requests()[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/spi/v1/platforms/mac/apps/com.example_app");
  // Same 30-character prefix skip as in the create test.
  const std::string boundary = request.header("Content-Type").value_or("").substr(30);
  for (const auto& [name, value] : partsOf(request.body, boundary)) {
    EXPECT_FALSE(name.starts_with("app[icon]")) << name;  // no icon, no icon fields
  }
}

TEST_F(OnboardingOperationTest, UpdateGivesUpAfterOneRetry) {
  installBundle(/*withIcon=*/false);
  // 503 is retried once; the second 503 ends the operation with kBCNNetworkErrorRetryLimitReached
  // after exactly two requests.
  server_->setReply("/spi/v1/platforms/mac/apps/com.example_app", HTTPReply::text(503, "busy"));
  auto operation = makeOperation(false);
  operation->start();
  ASSERT_TRUE(operation->waitUntilFinished(20s));
  EXPECT_EQ(server_->requestCount(), 2u);
  EXPECT_EQ(operation->error().code(), kBCNNetworkErrorRetryLimitReached);
}

TEST_F(OnboardingOperationTest, GoneNetworkClientEndsTheOperationWithoutARequest) {
  installBundle(/*withIcon=*/false);
  auto operation = makeOperation(true);
  // The client is released after the operation is made but before it starts; the expectations
  // require that nothing is sent and the create callback still fires once.
  client_.reset();
  operation->start();
  ASSERT_TRUE(operation->waitUntilFinished(20s));
  EXPECT_EQ(operation->error().code(), kBCNNetworkErrorNoTask);
  ASSERT_EQ(delegate_->calls().size(), 1u);
  EXPECT_EQ(delegate_->calls()[0].first, "create");
  EXPECT_EQ(server_->requestCount(), 0u);
}

// Replaces the encoder factory with one that returns null, to reach the operation's
// missing-encoder path.
class EncoderlessOperation : public BCNOnboardingOperation {
 public:
  using BCNOnboardingOperation::BCNOnboardingOperation;

 protected:
  std::shared_ptr<BCNMultipartMimeStreamEncoder> makeEncoder(
      std::shared_ptr<platform::urlloading::OutputStream>, std::string) const override {
    return nullptr;
  }
};

TEST_F(OnboardingOperationTest, MissingEncoderFinishesWithItsOwnErrorAndTellsNoOne) {
  installBundle(/*withIcon=*/false);
  BCNConsoleCapture console;
  // Built directly through the inherited constructor, with no library dictionary and no bundle
  // argument.
  auto operation = std::make_shared<EncoderlessOperation>(
      delegate_, true, "api-key", platform::Value(), model_, server_->baseURL(), client_);
  platform::Error finished;
  // Captures finished by reference; the test reads it right after start because this path finishes
  // before start returns.
  operation->setAsyncCompletion([&](const platform::Error& e) { finished = e; });
  operation->start();
  EXPECT_TRUE(operation->isFinished());
  EXPECT_EQ(finished.domain(), "BCNSDKOnboardingErrorDomain");
  EXPECT_EQ(finished.code(), 0);
  EXPECT_EQ(finished.localizedDescription(), "Multipart mime encoder was nil");
  EXPECT_TRUE(console.contains("[Beacon] configure failed during onboarding"));
  // Unlike the gone-client case, this path reports only through the async completion and the
  // console, not through the delegate.
  EXPECT_TRUE(delegate_->calls().empty());
  EXPECT_EQ(server_->requestCount(), 0u);
}

TEST_F(OnboardingOperationTest, RequestsAndValues) {
  installBundle(/*withIcon=*/false);
  // With no API key, initWithDelegate returns null instead of an operation.
  EXPECT_EQ(
      BCNOnboardingOperation::initWithDelegate(delegate_, true, std::nullopt, platform::Value(),
                                               model_, "https://x", client_, bundle_),
      nullptr);
  auto operation = BCNOnboardingOperation::initWithDelegate(
      delegate_, true, std::string("k"), platform::Value(), model_, "https://api.example.test",
      client_, bundle_);
  EXPECT_EQ(operation->className(), "BCNOnboardingOperation");
  EXPECT_EQ(operation->appCreateURL()->absoluteString(),
            "https://api.example.test/spi/v1/platforms/mac/apps");
  EXPECT_EQ(operation->appUpdateURL()->absoluteString(),
            "https://api.example.test/spi/v1/platforms/mac/apps/com.example_app");
  const auto create = operation->onboardingRequestForAppCreate(true);
  EXPECT_EQ(create.HTTPMethod(), "POST");
  EXPECT_EQ(create.timeoutInterval(), 10.0);
  EXPECT_EQ(create.valueForHTTPHeaderField("X-Crashtrail-API-Key"), "k");
  EXPECT_EQ(operation->onboardingRequestForAppCreate(false).HTTPMethod(), "PUT");
  // Dimensions are truncated, so 57.9 becomes "57", and negative values give "0".
  EXPECT_EQ(BCNOnboardingOperation::formatIconDimension(57.9), "57");
  EXPECT_EQ(BCNOnboardingOperation::formatIconDimension(-3), "0");
  EXPECT_EQ(BCNOnboardingOperation::errorForCode(7).domain(), "BCNSDKOnboardingErrorDomain");
}

}  // namespace
}  // namespace sdk
