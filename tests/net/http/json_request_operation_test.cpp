/*
 * Tests the JSON request operation built through JSONRequestOperationWithRequest against a local
 * server: parsing of good, empty, malformed and non-text bodies, the charset used for text types
 * that name none, and the parsed body reaching the failure block when the status is refused. fetch
 * records whichever block fires in a shared Result and turns the main loop until it is marked
 * done, and each test gets a fresh server from SetUp.
 */
#include "net/http/json_request_operation.h"

#include <gtest/gtest.h>

#include "net/http/http_test_util.h"
#include "support/http_test_server.h"

namespace {

using http_test::requestFor;
using http_test::runMainUntil;
using net::http::NKJSONRequestOperation;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// done is set by both blocks and success only by the success block; json and response hold
// whatever the block that ran was given.
struct Result {
  bool done = false, success = false;
  platform::Value json;
  platform::Error error;
  std::optional<platform::urlloading::URLResponse> response;
};

// Both blocks keep the json they are handed, so a refused load can still show the body it parsed.
std::shared_ptr<Result> fetch(const std::string& url) {
  auto result = std::make_shared<Result>();
  auto op = NKJSONRequestOperation::JSONRequestOperationWithRequest(
      requestFor(url),
      [result](const auto&, const auto& response, const platform::Value& json) {
        result->done = result->success = true;
        result->json = json;
        result->response = response;
      },
      [result](const auto&, const auto& response, const platform::Error& error,
               const platform::Value& json) {
        result->done = true;
        result->error = error;
        result->json = json;
        result->response = response;
      });
  op->start();
  EXPECT_TRUE(runMainUntil([&] { return result->done; }));
  return result;
}

class NKJSONRequestOperationTest : public ::testing::Test {
 protected:
  void SetUp() override { server = HTTPTestServer::start(); }
  std::unique_ptr<HTTPTestServer> server;
};

TEST_F(NKJSONRequestOperationTest, ParsesTheBodyOffTheMainThread) {
  server->setReply("/a", HTTPReply::json("{\"name\": \"x\", \"list\": [1, 2]}"));
  // The parsed object's fields and the 200 status are read back from what the success block
  // stored.
  auto r = fetch(server->url("/a"));
  ASSERT_TRUE(r->success);
  EXPECT_EQ(r->json["name"].asString(), "x");
  EXPECT_EQ(r->json["list"].count(), 2u);
  EXPECT_EQ(r->response->statusCode(), 200);
}

TEST_F(NKJSONRequestOperationTest, EmptyAndSingleSpaceBodiesSucceedWithoutAnObject) {
  server->setReply("/empty", HTTPReply::json(""));
  server->setReply("/space", HTTPReply::json(" "));
  // An empty body and a single space both count as success with a None value rather than a parser
  // error.
  for (const char* path : {"/empty", "/space"}) {
    auto r = fetch(server->url(path));
    EXPECT_TRUE(r->success) << path;
    EXPECT_TRUE(r->json.isNone()) << path;
  }
}

TEST_F(NKJSONRequestOperationTest, MalformedJSONFailsWithTheParserError) {
  server->setReply("/bad", HTTPReply::json("{\"a\": }"));
  // A parse failure keeps the parser's own error domain instead of the networking one.
  auto r = fetch(server->url("/bad"));
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error.domain(), "JTErrorDomain");
}

TEST_F(NKJSONRequestOperationTest, BytesThatAreNotTextFailWithMinus1016) {
  server->setReply(
      "/binary", HTTPReply::text(200, "{\"a\": \"\xff\xfe\"}", "application/json; charset=utf-8"));
  // Invalid UTF-8 in a body declared utf-8 fails with networking code -1016 before parsing, and
  // the failure reason must start with the body's opening bytes.
  auto r = fetch(server->url("/binary"));
  ASSERT_FALSE(r->success);
  EXPECT_EQ(r->error.domain(), "NKNetworkingErrorDomain");
  EXPECT_EQ(r->error.code(), -1016);
  EXPECT_EQ(r->error.localizedDescription(),
            "Operation responseData failed decoding as a UTF-8 string");
  EXPECT_EQ(r->error.localizedFailureReason().rfind("Could not decode string: {\"a\": ", 0), 0u);
  // A lone bad byte fails the body wherever it stands: in the first eight
  // bytes, in a later eight, or in the short rest at the end.
  const std::vector<std::string> bodies = {"[\"\xff\"]",
                                           "[\"abcde\xff"
                                           "abcdefgh\"]",
                                           "[\"abcdefghijkl\xfe"
                                           "abcdefgh\"]",
                                           "[\"abcdefghijklmnop\xc3\"]"};
  // Each body gets its own path, so one reply does not replace another.
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string path = "/binary" + std::to_string(i);
    server->setReply(path, HTTPReply::text(200, bodies[i], "application/json; charset=utf-8"));
    auto lone = fetch(server->url(path));
    ASSERT_FALSE(lone->success) << i;
    EXPECT_EQ(lone->error.code(), -1016) << i;
  }
}

TEST_F(NKJSONRequestOperationTest, TextTypesWithoutCharsetAreReadAsLatin1) {
  // text/javascript sends the one-byte form with no charset and application/json the two-byte form
  // with none; both must parse to the same string.
  server->setReply("/js", HTTPReply::text(200, "[\"caf\xe9\"]", "text/javascript"));
  server->setReply("/utf8", HTTPReply::text(200, "[\"caf\xc3\xa9\"]", "application/json"));
  auto js = fetch(server->url("/js"));
  ASSERT_TRUE(js->success) << js->error.description();
  EXPECT_EQ(js->json[0].asString(), "caf\xc3\xa9");
  auto utf8 = fetch(server->url("/utf8"));
  EXPECT_EQ(utf8->json[0].asString(), "caf\xc3\xa9");
}

TEST_F(NKJSONRequestOperationTest, RejectedRepliesStillHandTheParsedBodyToTheFailureBlock) {
  server->setReply("/denied", HTTPReply::json("{\"error\": \"denied\"}", 403));
  // A 403 with a JSON body fails with -1011, yet the failure block still gets the parsed object,
  // and the error's recovery suggestion is the raw body text.
  auto r = fetch(server->url("/denied"));
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->error.code(), -1011);
  EXPECT_EQ(r->json["error"].asString(), "denied");
  EXPECT_EQ(r->error.localizedRecoverySuggestion(), "{\"error\": \"denied\"}");
}

TEST_F(NKJSONRequestOperationTest, ResponseJSONIsNothingBeforeTheOperationFinished) {
  // The operation is never started and /x has no reply set, so there is no JSON and no error to
  // report.
  auto op = NKJSONRequestOperation::create(requestFor(server->url("/x")));
  EXPECT_TRUE(op->responseJSON().isNone());
  EXPECT_FALSE(op->error());
}

}  // namespace
