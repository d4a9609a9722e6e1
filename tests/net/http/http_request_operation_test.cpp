/*
 * Exercises the HTTP request operation against a local test server: which status codes and content
 * types let a load succeed, the exact wording of the errors it builds, settings added for one
 * operation class and how they reach its subclasses, text decoding, the request checks, pause and
 * resume with a range request, and the queue callbacks run on. Most tests start a fresh
 * HTTPTestServer, give it canned replies by path, and drive one operation through run, which turns
 * the main loop until a completion callback has fired. The small subclasses below each return
 * their own descriptor, so settings can be added for them alone.
 */
#include "net/http/http_request_operation.h"

#include <gtest/gtest.h>

#include <future>

#include "net/http/http_test_util.h"
#include "net/http/json_request_operation.h"
#include "support/http_test_server.h"

namespace {

using http_test::requestFor;
using http_test::runMainUntil;
using net::http::NKHTTPRequestOperation;
using net::http::NKJSONRequestOperation;
using net::http::NKOperationClass;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// A subclass with its own class descriptor, to see per-class settings.
class NotModifiedOperation : public NKHTTPRequestOperation {
 public:
  using NKHTTPRequestOperation::NKHTTPRequestOperation;
  // Built once as a function-local static and parented on the base descriptor, so codes and types
  // added to the base are also seen here. The factory makes a NotModifiedOperation, and the
  // request check passes this class's own descriptor to canProcessRequestByAccept.
  static const NKOperationClass& operationClass() {
    static const NKOperationClass cls(
        "NotModifiedOperation", &NKHTTPRequestOperation::operationClass(),
        [](URLRequest r) { return std::make_shared<NotModifiedOperation>(std::move(r)); },
        [](const URLRequest& r) { return canProcessRequestByAccept(operationClass(), r); });
    return cls;
  }
  // Returning this class's descriptor is what makes an instance judge replies by codes added for
  // NotModifiedOperation rather than by the base class's set alone.
  const NKOperationClass& objectClass() const override { return operationClass(); }
};

class DerivedOperation : public NotModifiedOperation {
 public:
  using NotModifiedOperation::NotModifiedOperation;
  // Parented on NotModifiedOperation's descriptor and given a null request check, so the test can
  // see that 304, added to the parent, also shows in this class's accepted set.
  static const NKOperationClass& operationClass() {
    static const NKOperationClass cls(
        "DerivedOperation", &NotModifiedOperation::operationClass(),
        [](URLRequest r) { return std::make_shared<DerivedOperation>(std::move(r)); }, nullptr);
    return cls;
  }
  const NKOperationClass& objectClass() const override { return operationClass(); }
};

// A JSON subclass and its own subclass, to see types added to a class
// after operations of it were judged.
class FeedOperation : public NKJSONRequestOperation {
 public:
  using NKJSONRequestOperation::NKJSONRequestOperation;
  // Parented on the JSON operation's descriptor, so it starts with the JSON content types and can
  // get more added for itself alone.
  static const NKOperationClass& operationClass() {
    static const NKOperationClass cls(
        "FeedOperation", &NKJSONRequestOperation::operationClass(),
        [](URLRequest r) { return std::make_shared<FeedOperation>(std::move(r)); }, nullptr);
    return cls;
  }
  const NKOperationClass& objectClass() const override { return operationClass(); }
};

class SubFeedOperation : public FeedOperation {
 public:
  using FeedOperation::FeedOperation;
  // One level below FeedOperation: a type added to FeedOperation must count here too, even after a
  // SubFeedOperation was already judged without it.
  static const NKOperationClass& operationClass() {
    static const NKOperationClass cls(
        "SubFeedOperation", &FeedOperation::operationClass(),
        [](URLRequest r) { return std::make_shared<SubFeedOperation>(std::move(r)); }, nullptr);
    return cls;
  }
  const NKOperationClass& objectClass() const override { return operationClass(); }
};

// Runs `op` with callbacks and waits for exactly one of them.
struct Outcome {
  // One counter per callback, so a test can tell which one fired.
  int successes = 0, failures = 0;
  // object is set only by the success callback and error only by the failure callback.
  platform::Value object;
  platform::Error error;
};

// The callbacks capture the shared pointer by value, so the Outcome stays alive even if a callback
// fires after runMainUntil has given up.
Outcome run(const NKHTTPRequestOperation::Ptr& op) {
  auto outcome = std::make_shared<Outcome>();
  op->setCompletionBlockWithSuccess(
      [outcome](const NKHTTPRequestOperation::Ptr&, const platform::Value& v) {
        ++outcome->successes;
        outcome->object = v;
      },
      [outcome](const NKHTTPRequestOperation::Ptr&, const platform::Error& e) {
        ++outcome->failures;
        outcome->error = e;
      });
  // The callbacks are set before start so a quick completion cannot be missed.
  op->start();
  // Adding the two counters lets either callback end the wait; if neither fires, the expectation
  // fails and the returned Outcome has both counts at zero.
  EXPECT_TRUE(runMainUntil([&] { return outcome->successes + outcome->failures > 0; }));
  return *outcome;
}

// rangeText folds sorted codes into runs joined by commas: 200 and 201 become 200-201, the lone
// 204 stays as it is, and 300, 301, 302 become 300-302. In setDescription's expected text each
// type sits on its own indented line inside {( and )}, with application/json bare and image/x-icon
// in quotes.
TEST(NKHTTPRequestOperationTest, RangeTextAndSetDescription) {
  EXPECT_EQ(NKHTTPRequestOperation::rangeText(*NKHTTPRequestOperation::acceptableStatusCodes()),
            "200-299");
  EXPECT_EQ(NKHTTPRequestOperation::rangeText({200, 201, 204, 300, 301, 302}),
            "200-201,204,300-302");
  EXPECT_EQ(NKHTTPRequestOperation::setDescription({"application/json", "image/x-icon"}),
            "{(\n    application/json,\n    \"image/x-icon\"\n)}");
}

TEST(NKHTTPRequestOperationTest, StatusCodesDecideSuccessWithTheExactMessage) {
  auto server = HTTPTestServer::start();
  server->setReply("/missing", HTTPReply::text(404, "no such thing"));
  server->setReply("/empty", HTTPReply::text(204, ""));
  server->setReply("/same", HTTPReply::text(304, ""));

  // A 404 must fail once in the networking domain with -1011; the message gives the accepted
  // ranges and the code received, the body becomes the recovery suggestion, and userInfo carries
  // the URL and the response.
  Outcome missing = run(NKHTTPRequestOperation::create(requestFor(server->url("/missing"))));
  EXPECT_EQ(missing.failures, 1);
  EXPECT_EQ(missing.error.domain(), "NKNetworkingErrorDomain");
  EXPECT_EQ(missing.error.code(), -1011);
  EXPECT_EQ(missing.error.localizedDescription(), "Expected status code in (200-299), got 404");
  EXPECT_EQ(missing.error.localizedRecoverySuggestion(), "no such thing");
  EXPECT_EQ(missing.error.userInfo()[platform::kURLErrorKey].asString(), server->url("/missing"));
  EXPECT_TRUE(missing.error.userInfo()["NKNetworkingOperationFailingURLResponseErrorKey"]);

  // 204 lies inside 200-299, so it succeeds although its body is empty.
  Outcome empty = run(NKHTTPRequestOperation::create(requestFor(server->url("/empty"))));
  EXPECT_EQ(empty.successes, 1);

  // 304 is outside 200-299, so the base class refuses it.
  Outcome notModified = run(NKHTTPRequestOperation::create(requestFor(server->url("/same"))));
  EXPECT_EQ(notModified.error.code(), -1011);

  // After 304 is added for NotModifiedOperation, that class accepts the reply; DerivedOperation
  // reports the merged set 200-299,304 in its message, while the base class's text stays 200-299.
  NotModifiedOperation::addAcceptableStatusCodesFor(NotModifiedOperation::operationClass(), {304});
  Outcome accepted = run(std::make_shared<NotModifiedOperation>(requestFor(server->url("/same"))));
  EXPECT_EQ(accepted.successes, 1);
  Outcome derived = run(std::make_shared<DerivedOperation>(requestFor(server->url("/missing"))));
  EXPECT_EQ(derived.error.localizedDescription(), "Expected status code in (200-299,304), got 404");
  EXPECT_EQ(NKHTTPRequestOperation::rangeText(*NKHTTPRequestOperation::acceptableStatusCodes()),
            "200-299")
      << "the base class keeps its set";
}

// The JSON operation refuses a text/html body with -1016 and a message listing its three types,
// yet an empty text/html body succeeds because no type check is made without data.
TEST(NKHTTPRequestOperationTest, ContentTypesAreJudgedOnlyWithABody) {
  auto server = HTTPTestServer::start();
  server->setReply("/html", HTTPReply::text(200, "<p>", "text/html"));
  server->setReply("/emptyhtml", HTTPReply::text(200, "", "text/html"));
  server->setReply("/untyped", HTTPReply::text(200, "x", ""));

  Outcome html = run(NKJSONRequestOperation::create(requestFor(server->url("/html"))));
  EXPECT_EQ(html.error.code(), -1016);
  EXPECT_EQ(html.error.localizedDescription(),
            "Expected content type {(\n    application/json,\n    text/javascript,\n"
            "    text/json\n)}, got text/html");

  Outcome empty = run(NKJSONRequestOperation::create(requestFor(server->url("/emptyhtml"))));
  EXPECT_EQ(empty.successes, 1);

  // The /untyped reply's failure message must name the received type as (null).
  auto untyped = NKJSONRequestOperation::create(requestFor(server->url("/untyped")));
  Outcome u = run(untyped);
  EXPECT_NE(u.error.localizedDescription().find("got (null)"), std::string::npos)
      << u.error.localizedDescription();

  // The same HTML reply, loaded with the base class, hands the raw body bytes to the success
  // callback.
  Outcome plain = run(NKHTTPRequestOperation::create(requestFor(server->url("/html"))));
  EXPECT_EQ(plain.successes, 1) << "the base class accepts any type";
  EXPECT_EQ(http_test::text(plain.object.asData()), "<p>");
}

TEST(NKHTTPRequestOperationTest, TypesAddedLaterCountForTheClassAndItsSubclassesOnly) {
  auto server = HTTPTestServer::start();
  server->setReply("/html", HTTPReply::text(200, "<p>", "text/html"));
  // Before anything is added, SubFeedOperation inherits only the JSON types and refuses text/html.
  Outcome before = run(std::make_shared<SubFeedOperation>(requestFor(server->url("/html"))));
  EXPECT_EQ(before.error.code(), -1016);
  // The type is added to FeedOperation's descriptor, above SubFeedOperation and below the JSON
  // class.
  NKHTTPRequestOperation::addAcceptableContentTypesFor(FeedOperation::operationClass(),
                                                       {"text/html"});
  auto sub = std::make_shared<SubFeedOperation>(requestFor(server->url("/html")));
  run(sub);
  // The check rules out only -1016; it does not require the load as a whole to succeed.
  EXPECT_TRUE(sub->hasAcceptableContentType());
  EXPECT_NE(sub->error().code(), -1016) << "the type is the subclass's now";
  // A plain JSON operation sits above FeedOperation, so the added type does not reach it.
  Outcome json = run(NKJSONRequestOperation::create(requestFor(server->url("/html"))));
  EXPECT_EQ(json.error.code(), -1016) << "the base class keeps its types";
}

TEST(NKHTTPRequestOperationTest, ValidationErrorHidesTheTransportErrorAndIsBuiltOnce) {
  auto server = HTTPTestServer::start();
  server->setReply("/bad", HTTPReply::text(500, "oops"));
  // The first error() after the 500 reply builds the -1011 error; adding 500 to the accepted codes
  // afterwards must leave that same error in place.
  auto op = NKHTTPRequestOperation::create(requestFor(server->url("/bad")));
  run(op);
  platform::Error first = op->error();
  EXPECT_EQ(first.code(), -1011);
  NKHTTPRequestOperation::addAcceptableStatusCodes({500});
  EXPECT_EQ(op->error().code(), -1011) << "built once";
  NKHTTPRequestOperation::addAcceptableStatusCodes({});
}

TEST(NKHTTPRequestOperationTest, AVerdictAskedForBeforeTheAnswerIsNotKept) {
  auto server = HTTPTestServer::start();
  server->setReply("/gone", HTTPReply::text(404, "gone"));
  server->setReply("/fine", HTTPReply::text(200, "fine"));
  auto gone = NKHTTPRequestOperation::create(requestFor(server->url("/gone")));
  // Asking before start must not store a verdict: with no response yet there is no error and no
  // acceptable status.
  EXPECT_FALSE(gone->error());  // no answer yet
  EXPECT_FALSE(gone->hasAcceptableStatusCode());
  Outcome outcome = run(gone);
  EXPECT_EQ(outcome.failures, 1);
  EXPECT_EQ(outcome.error.code(), -1011);
  // Once the 404 has arrived, error() builds the -1011 error even though it was asked for earlier
  // and found nothing.
  EXPECT_EQ(gone->error().code(), -1011);
  EXPECT_FALSE(gone->hasAcceptableStatusCode());

  auto fine = NKHTTPRequestOperation::create(requestFor(server->url("/fine")));
  outcome = run(fine);
  EXPECT_EQ(outcome.successes, 1);
  // Asked twice after the 200, error() must give the same empty answer both times.
  EXPECT_FALSE(fine->error());
  EXPECT_FALSE(fine->error());
  EXPECT_TRUE(fine->hasAcceptableStatusCode());
  EXPECT_TRUE(fine->hasAcceptableContentType());
}

TEST(NKHTTPRequestOperationTest, TextResponsesWithoutCharsetAreLatin1) {
  auto server = HTTPTestServer::start();
  server->setReply("/html", HTTPReply::text(200, "caf\xe9", "text/html"));
  server->setReply("/utf8", HTTPReply::text(200, "caf\xc3\xa9", "text/html; charset=utf-8"));
  server->setReply("/json", HTTPReply::text(200, "caf\xc3\xa9", "application/json"));
  // All three replies must yield the same responseString: /html sends a one-byte form with no
  // charset, /utf8 names its charset, and /json sends the two-byte form with none.
  for (const char* path : {"/html", "/utf8", "/json"}) {
    auto op = NKHTTPRequestOperation::create(requestFor(server->url(path)));
    run(op);
    EXPECT_EQ(op->responseString(), "caf\xc3\xa9") << path;
  }
}

TEST(NKHTTPRequestOperationTest, CanProcessRequest) {
  auto request = requestFor("http://127.0.0.1/x");
  // The base class takes any request; the JSON class takes one only when Accept lists one of its
  // types, even at q=0.9 after text/html, or when the path ends in .json.
  EXPECT_TRUE(NKHTTPRequestOperation::canProcessRequest(request));
  EXPECT_FALSE(NKJSONRequestOperation::canProcessRequest(request));
  request.setValueForHTTPHeaderField("Accept", "text/html, application/json;q=0.9");
  EXPECT_TRUE(NKJSONRequestOperation::canProcessRequest(request));
  EXPECT_TRUE(NKJSONRequestOperation::canProcessRequest(requestFor("http://127.0.0.1/a.json")));
  // The shortcut for paths without an extension answers as the URL does.
  for (const char* url :
       {"http://127.0.0.1/a.json", "http://127.0.0.1/a%2Ejson", "http://127.0.0.1/d.x/a",
        "http://127.0.0.1/plain", "http://127.0.0.1/"}) {
    // The cases cover a real extension, a percent-encoded dot, a dot only in a directory name, a
    // path with no dot and the bare root.
    const auto r = requestFor(url);
    EXPECT_EQ(NKHTTPRequestOperation::pathExtensionOf(r), r.url().pathExtension()) << url;
  }
}

TEST(NKHTTPRequestOperationTest, PauseAsksForTheRestAndA200StartsAfresh) {
  auto server = HTTPTestServer::start();
  const std::string first(1000, 'a');
  // Counts handler calls, so the first request gets the slow chunked reply and the resumed one
  // gets a full body.
  std::atomic<int> calls{0};
  server->setHandler("/file", [&](const test_support::HTTPRecordedRequest&) {
    HTTPReply r;
    r.headers = {{"ETag", "\"v1\""}, {"Content-Type", "application/octet-stream"}};
    if (calls++ == 0) {
      r.chunks = {first, std::string(500, 'b')};
      r.chunkDelaySeconds = 30;  // held until the pause
    } else {
      r.body = "whole new body";  // ignores the range: 200, not 206
    }
    return r;
  });
  auto op = NKHTTPRequestOperation::create(requestFor(server->url("/file")));
  op->start();
  // Returns once the first chunk has arrived while the second is still held back, so the pause
  // falls at exactly 1000 bytes.
  ASSERT_TRUE(runMainUntil([&] { return op->totalBytesRead() == 1000; }));
  // Pausing rewrites the stored request to ask only for bytes from 1000 on, and only if the ETag
  // still matches.
  op->pause();
  EXPECT_EQ(op->request().valueForHTTPHeaderField("Range"), "bytes=1000-");
  EXPECT_EQ(op->request().valueForHTTPHeaderField("If-Range"), "\"v1\"");
  op->resume();
  // waitUntilFinished returns false if the operation is still unfinished after 15 seconds.
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  // requests().at(1) is the second request the server saw, the one sent on resume.
  EXPECT_EQ(server->requests().at(1).header("Range"), "bytes=1000-");
  // The 200 means a fresh body, so the data must be the new body alone, not appended to the first
  // 1000 bytes.
  EXPECT_EQ(http_test::text(*op->responseData()), "whole new body");
}

TEST(NKHTTPRequestOperationTest, CallbacksRunOnTheChosenQueues) {
  auto server = HTTPTestServer::start();
  server->setReply("/ok", HTTPReply::text(200, "ok"));
  auto queue = platform::dispatch::Queue::createSerial("callbacks");
  auto op = NKHTTPRequestOperation::create(requestFor(server->url("/ok")));
  // Only success callbacks go to this queue; the failure callback passed below is null.
  op->setSuccessCallbackQueue(queue);
  std::promise<bool> onQueue;
  op->setCompletionBlockWithSuccess(
      [&, queue](const NKHTTPRequestOperation::Ptr&, const platform::Value&) {
        onQueue.set_value(queue->isCurrent());
      },
      nullptr);
  op->start();
  auto f = onQueue.get_future();
  // A future with a timeout is used instead of runMainUntil, since the callback runs on the chosen
  // queue and not on the main one.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
