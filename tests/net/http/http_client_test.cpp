/*
 * Exercises the HTTP client against a local test server and a fake reachability provider. The
 * areas covered are URL resolution, query and body encodings, default headers, the operation-class
 * registry, many requests in flight, archiving and copying, batches, cancellation, multipart
 * bodies and reachability reporting. Each fixture test installs a FakeProvider as the shared
 * reachability provider before the server starts, so targets created during the test come from the
 * fake, and TearDown removes it again. Requests finish asynchronously: tests pump the main queue
 * with runMainUntil until a recorded callback has fired, then check what the server recorded.
 */
#include "net/http/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "codecs/json_decoder.h"
#include "net/http/http_test_util.h"
#include "net/http/json_request_operation.h"
#include "platform/foundation/exception.h"
#include "platform/system/notification_center.h"
#include "support/http_test_server.h"

namespace {

using namespace net::http;
using http_test::runMainUntil;
using platform::URL;
using platform::Value;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// A reachability provider whose reports the test drives.
class FakeTarget : public platform::sysconfig::ReachabilityTarget {
 public:
  // Returned as is by currentFlags; FakeProvider seeds it with initialFlags, and nullopt would
  // mean no current flags at all.
  std::optional<std::uint32_t> flags;
  // Set through setCallback and invoked only by report, so a test must let the client install it
  // before reporting.
  Callback callback;
  // Toggled by schedule and unschedule so tests can check whether a client is still watching this
  // target or has stopped.
  bool scheduled = false;
  std::optional<std::uint32_t> currentFlags() override { return flags; }
  void setCallback(Callback c) override { callback = std::move(c); }
  void schedule() override { scheduled = true; }
  void unschedule() override { scheduled = false; }
  void report(std::uint32_t f) {
    // The callback is posted to the main queue rather than called here, so a report takes effect
    // only while the test runs the main queue, and several reports arrive in the order they were
    // made. The block captures this raw; the shared_ptr kept in FakeProvider::targets keeps the
    // target alive until then.
    platform::dispatch::Queue::main()->async([this, f] { callback(f); });
  }
};

class FakeProvider : public platform::sysconfig::ReachabilityProvider {
 public:
  // Every host asked for, in order, with the target made for it, so tests can see which hosts a
  // client watched and reach each target to drive it.
  std::vector<std::pair<std::string, std::shared_ptr<FakeTarget>>> targets;
  std::uint32_t initialFlags = platform::sysconfig::kReachabilityFlagsReachable;
  std::shared_ptr<platform::sysconfig::ReachabilityTarget> createTargetForHost(
      const std::string& host) override {
    // An empty host gets no target, matching what the system provider test at the end expects of
    // the real provider.
    if (host.empty()) return nullptr;
    auto t = std::make_shared<FakeTarget>();
    // Each new target starts with initialFlags, reachable by default, so a client that reads
    // current flags sees a reachable host.
    t->flags = initialFlags;
    targets.emplace_back(host, t);
    return t;
  }
};

// Shared fixture: a fresh fake provider and a fresh test server per test.
class NKHTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = std::make_shared<FakeProvider>();
    // Installed before the server starts and before any test body runs, so every client made in
    // the test asks this provider for its targets.
    platform::sysconfig::ReachabilityProvider::setShared(provider);
    server = HTTPTestServer::start();
  }
  // Clears the shared provider so the fake does not linger into later tests; the server goes away
  // with the fixture's unique_ptr.
  void TearDown() override { platform::sysconfig::ReachabilityProvider::setShared(nullptr); }

  // Runs `call` with callbacks that record the outcome and waits for it.
  std::pair<Value, platform::Error> perform(
      const std::function<void(NKHTTPClient::SuccessBlock, NKHTTPClient::FailureBlock)>& call) {
    // Both blocks capture these locals by reference and set done; perform must therefore not
    // return before one of them has run, which is what runMainUntil waits for.
    bool done = false;
    Value object;
    platform::Error error;
    call(
        [&](const NKHTTPRequestOperation::Ptr&, const Value& v) {
          object = v;
          done = true;
        },
        [&](const NKHTTPRequestOperation::Ptr&, const platform::Error& e) {
          error = e;
          done = true;
        });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(runMainUntil([&] { return done; }));
    return {object, error};
  }

  std::shared_ptr<FakeProvider> provider;
  std::unique_ptr<HTTPTestServer> server;
};

TEST_F(NKHTTPClientTest, BaseURLGetsATrailingSlashAndPathsResolveBelowIt) {
  auto client = NKHTTPClient::clientWithBaseURL(URL("http://127.0.0.1:1/api"));
  // A base URL with a path but no trailing slash gets one appended, so relative paths resolve
  // below /api rather than replacing it.
  EXPECT_EQ(client->baseURL().absoluteString(), "http://127.0.0.1:1/api/");
  EXPECT_EQ(client->requestWithMethod("GET", "login", Value()).url().absoluteString(),
            "http://127.0.0.1:1/api/login");
  // A path starting with a slash resolves from the host root and drops /api; nullopt yields the
  // base URL itself.
  EXPECT_EQ(client->requestWithMethod("GET", "/root", Value()).url().absoluteString(),
            "http://127.0.0.1:1/root");
  EXPECT_EQ(client->requestWithMethod("GET", std::nullopt, Value()).url().absoluteString(),
            "http://127.0.0.1:1/api/");
  auto bare = NKHTTPClient::clientWithBaseURL(URL("http://127.0.0.1:1"));
  // A base URL with no path is left without a slash, and this test expects init on that client to
  // throw.
  EXPECT_EQ(bare->baseURL().absoluteString(), "http://127.0.0.1:1");
  EXPECT_THROW(bare->init(), platform::Exception);

  // Asked again and again, in turns of more paths than the client keeps
  // resolved, each path still lands where it did.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i) {
      // Odd indices get a second segment: i = 3 gives "p3/x", i = 4 gives "p4"; twelve paths over
      // three rounds revisit each path repeatedly.
      const std::string path = "p" + std::to_string(i) + (i % 2 ? "/x" : "");
      EXPECT_EQ(client->requestWithMethod("GET", path, Value()).url().absoluteString(),
                "http://127.0.0.1:1/api/" + path);
    }
  }
  // A new base URL: the same paths resolve against it, not the old one.
  client->setBaseURL(URL("https://example.com/v2/"));
  EXPECT_EQ(client->requestWithMethod("GET", "login", Value()).url().absoluteString(),
            "https://example.com/v2/login");
  EXPECT_EQ(client->requestWithMethod("GET", "/root", Value()).url().absoluteString(),
            "https://example.com/root");
  // p1/x was resolved several times against the old base in the loop above, so this catches a
  // result kept from before the change.
  EXPECT_EQ(client->requestWithMethod("GET", "p1/x", Value()).url().absoluteString(),
            "https://example.com/v2/p1/x");
}

TEST_F(NKHTTPClientTest, QueryStringsForGetHeadAndDelete) {
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  // Even an empty parameter dictionary adds a question mark with an empty query.
  EXPECT_EQ(client->requestWithMethod("GET", "p", Value::dictionary()).url().absoluteString(),
            server->url("/p?"));
  // A path that already has a query gets the parameters joined with an ampersand: "x=1" plus a=1
  // becomes "x=1&a=1".
  EXPECT_EQ(client->requestWithMethod("GET", "p?x=1", Value::dictionary({{"a", Value(1)}}))
                .url()
                .absoluteString(),
            server->url("/p?x=1&a=1"));
  // DELETE carries its parameters in the query, with the space percent-encoded as %20, and leaves
  // the body empty.
  auto del = client->requestWithMethod("DELETE", "d", Value::dictionary({{"k", Value("a b")}}));
  EXPECT_EQ(del.url().query(), "k=a%20b");
  EXPECT_TRUE(del.HTTPBody().empty());

  server->setReply("/d", HTTPReply::text(200, ""));
  perform([&](auto s, auto f) {
    // The ampersand inside the value must reach the server as %26, or the server would read it as
    // a second parameter.
    client->deletePath("d", Value::dictionary({{"k", Value("a&b")}}), s, f);
  });
  // at throws if the server recorded no request, failing the test instead of reading past the end.
  auto seen = server->requests().at(0);
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.query, "k=a%26b");
  EXPECT_EQ(seen.body, "");
}

TEST_F(NKHTTPClientTest, BodyEncodingsOnTheWire) {
  // All three requests share one path; the encoding set before each call decides that request's
  // body and Content-Type.
  server->setReply("/post", HTTPReply::text(200, "ok"));
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  const Value params = Value::dictionary({{"b", Value(1)}, {"A", Value("x y")}});
  perform([&](auto s, auto f) { client->postPath("post", params, s, f); });
  client->setParameterEncoding(NKJSONParameterEncoding);
  perform([&](auto s, auto f) { client->putPath("post", params, s, f); });
  client->setParameterEncoding(NKPropertyListParameterEncoding);
  perform([&](auto s, auto f) { client->patchPath("post", params, s, f); });

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // Form encoding lists keys in sorted byte order, so uppercase "A" comes before "b", unlike the
  // JSON body below.
  EXPECT_EQ(seen[0].body, "A=x%20y&b=1");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json; charset=utf-8");
  // JSON keeps the dictionary's insertion order, b then A, and does not percent-encode the space.
  EXPECT_EQ(seen[1].body, "{\"b\":1,\"A\":\"x y\"}");
  EXPECT_EQ(seen[2].method, "PATCH");
  EXPECT_EQ(seen[2].header("Content-Type"), "application/x-plist; charset=utf-8");
  // The property-list body is only checked for one key element, not compared in full.
  EXPECT_NE(seen[2].body.find("<key>A</key>"), std::string::npos);
  // Every request carries a User-Agent even though none was set here.
  for (const auto& r : seen) EXPECT_TRUE(r.header("User-Agent").has_value());
}

TEST_F(NKHTTPClientTest, DefaultHeadersAndAuthorization) {
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  client->setDefaultHeader("X-Extra", "1");
  client->setAuthorizationHeaderWithUsername("user", "pass");
  // The Basic value is built from the username and password joined by a colon, then
  // base64-encoded.
  EXPECT_EQ(client->defaultValueForHeader("Authorization"), "Basic dXNlcjpwYXNz");
  client->setAuthorizationHeaderWithToken("t0k");
  // Setting a token replaces the Basic value; there is only one Authorization default at a time.
  EXPECT_EQ(client->defaultValueForHeader("Authorization"), "Token token=\"t0k\"");
  auto request = client->requestWithMethod("GET", "h", Value());
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Extra"), "1");
  // nullopt removes a default header rather than setting an empty value.
  client->setDefaultHeader("X-Extra", std::nullopt);
  client->clearAuthorizationHeader();
  request = client->requestWithMethod("GET", "h", Value());
  EXPECT_FALSE(request.valueForHTTPHeaderField("X-Extra"));
  EXPECT_FALSE(request.valueForHTTPHeaderField("Authorization"));

  // A request with a body carries the defaults as they are when it is made,
  // with its own type; a field set on one request stays on that one.
  const Value form = Value::dictionary({{"a", Value(1)}});
  auto post = client->requestWithMethod("POST", "h", form);
  EXPECT_EQ(post.valueForHTTPHeaderField("Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8");
  // This field is set on the returned request object only and must not reach the client's
  // defaults.
  post.setValueForHTTPHeaderField("X-Own", "1");
  client->setDefaultHeader("X-Extra", "2");
  post = client->requestWithMethod("POST", "h", form);
  EXPECT_EQ(post.valueForHTTPHeaderField("X-Extra"), "2");
  // A new request is built from the defaults again, so X-Own set on the earlier request is absent.
  EXPECT_FALSE(post.valueForHTTPHeaderField("X-Own"));
  client->setParameterEncoding(NKJSONParameterEncoding);
  post = client->requestWithMethod("POST", "h", form);
  EXPECT_EQ(post.valueForHTTPHeaderField("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(post.valueForHTTPHeaderField("X-Extra"), "2");
  // Content-Type comes from the parameter encoding on each request with a body and is never stored
  // as a default header.
  EXPECT_FALSE(client->defaultValueForHeader("Content-Type"));
}

TEST_F(NKHTTPClientTest, AcceptLanguageListsAtMostSixLanguages) {
  // The value is copied into a string because setenv may invalidate the pointer getenv returned.
  const char* old = std::getenv("LANGUAGE");
  std::string saved = old ? old : "";
  ::setenv("LANGUAGE", "de:fr:it:es:nl:pt:sv", 1);
  // The client reads LANGUAGE while it is created; the variable is restored straight after, so
  // other tests never see the seven-language value.
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  if (old)
    ::setenv("LANGUAGE", saved.c_str(), 1);
  else
    ::unsetenv("LANGUAGE");
  // Weights start at 1 and drop by 0.1 per language: de gets 1 and pt, the sixth, gets 0.5; the
  // seventh, sv, is left out.
  EXPECT_EQ(client->defaultValueForHeader("Accept-Language"),
            "de;q=1, fr;q=0.9, it;q=0.8, es;q=0.7, nl;q=0.6, pt;q=0.5");
}

// Outside text reaches the default header fields: the user's LANGUAGE
// (Accept-Language), a token the account service handed out (Authorization),
// a user agent made of the program's names. None of it adds a field or a
// request on the wire; the request still goes, without the spoilt fields.
TEST_F(NKHTTPClientTest, OutsideTextInDefaultHeadersAddsNoFieldOnTheWire) {
  // Three sources of outside text are fed in: LANGUAGE, an Authorization token and a User-Agent,
  // each carrying line breaks or a NUL that could start a new header line or request.
  const char* old = std::getenv("LANGUAGE");
  std::string saved = old ? old : "";
  ::setenv("LANGUAGE", "de\r\nX-Smuggled: language:fr", 1);
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  if (old)
    ::setenv("LANGUAGE", saved.c_str(), 1);
  else
    ::unsetenv("LANGUAGE");
  client->setAuthorizationHeaderWithToken("t0k\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x");
  // Passing the length keeps the bytes after the embedded NUL, which the const char* constructor
  // would cut off.
  client->setDefaultHeader("User-Agent", std::string("App/1.0\0X-Smuggled: agent", 26));
  // A clean default that must arrive, showing the request still carries its other defaults.
  client->setDefaultHeader("X-Kept", "yes");
  server->setReply("/h", HTTPReply::text(200, "ok"));
  // A reply for /smuggled means an injected request would succeed and be recorded, so it would
  // show up in the request count.
  server->setReply("/smuggled", HTTPReply::text(200, "smuggled"));
  auto [object, error] = perform([&](auto s, auto f) { client->getPath("h", Value(), s, f); });
  EXPECT_FALSE(error) << error.description();
  // A request that follows on the same connection shows whether anything
  // was left over from the first one.
  client->clearAuthorizationHeader();
  // The Authorization default is cleared first, so this second request tests only what the first
  // may have left on the connection.
  perform([&](auto s, auto f) { client->getPath("h", Value(), s, f); });
  const auto seen = server->requests();
  // Exactly two recorded requests means nothing extra was read from either request's bytes.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, "/h");
    EXPECT_EQ(r.header("X-Kept"), "yes");
    // The spoilt fields are dropped whole, not sent with the bad characters stripped out.
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_FALSE(r.header("User-Agent"));
    EXPECT_FALSE(r.header("Accept-Language"));
    for (const auto& [name, value] : r.headers) {
      EXPECT_NE(name, "X-Smuggled") << value;
      // No header value on the wire may contain a carriage return or line feed.
      EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
  }
}

TEST_F(NKHTTPClientTest, RegistryPicksTheOperationClass) {
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  // Registering the URL-connection operation class is refused and adds nothing, as the names list
  // below shows.
  EXPECT_FALSE(client->registerHTTPOperationClass(NKURLConnectionOperation::operationClass()));
  EXPECT_TRUE(client->registerHTTPOperationClass(NKJSONRequestOperation::operationClass()));
  EXPECT_TRUE(client->registerHTTPOperationClass(NKHTTPRequestOperation::operationClass()));
  // Registering a class again moves it to the front without a duplicate: JSON, then HTTP, then
  // JSON again gives {JSON, HTTP}.
  EXPECT_TRUE(client->registerHTTPOperationClass(NKJSONRequestOperation::operationClass()));
  EXPECT_EQ(client->registeredHTTPOperationClassNames(),
            (std::vector<std::string>{"NKJSONRequestOperation", "NKHTTPRequestOperation"}));
  // A GET for data.json is matched by the JSON class first, since it heads the list.
  auto op = client->HTTPRequestOperationWithRequest(
      client->requestWithMethod("GET", "data.json", Value()), nullptr, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<NKJSONRequestOperation>(op));
  client->unregisterHTTPOperationClass(NKJSONRequestOperation::operationClass());
  op = client->HTTPRequestOperationWithRequest(
      client->requestWithMethod("GET", "data.json", Value()), nullptr, nullptr);
  // Once unregistered, the JSON class is no longer picked for the same request.
  EXPECT_FALSE(std::dynamic_pointer_cast<NKJSONRequestOperation>(op));

  server->setReply("/info", HTTPReply::json("{\"ok\": true}"));
  // Registered again so the reply below is decoded, and the success block receives a dictionary
  // Value.
  client->registerHTTPOperationClass(NKJSONRequestOperation::operationClass());
  client->setDefaultHeader("Accept", "application/json");
  auto [object, error] = perform([&](auto s, auto f) { client->getPath("info", Value(), s, f); });
  EXPECT_FALSE(error);
  EXPECT_TRUE(object["ok"].asBool());
}

TEST_F(NKHTTPClientTest, ManyRequestsInFlightEachEndOnceOnTheMainQueueOverKeptAliveConnections) {
  server->setHandler("/item", [](const test_support::HTTPRecordedRequest& r) {
    // The handler echoes the query back, so each success can be matched to its own request.
    return HTTPReply::json("{\"query\": \"" + r.query + "\"}");
  });
  server->setReply("/missing", HTTPReply::json("{\"error\": 1}", 404));
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  client->registerHTTPOperationClass(NKJSONRequestOperation::operationClass());
  client->setDefaultHeader("Accept", "application/json");
  const auto mainThread = std::this_thread::get_id();
  constexpr int kInFlight = 16;
  constexpr int kRounds = 3;
  // One counter per request index, so a callback that is missing or runs twice shows up on its
  // index.
  std::vector<int> successes(kInFlight * kRounds), failures(kInFlight * kRounds);
  std::vector<std::string> queries(kInFlight * kRounds);
  bool offMain = false;
  for (int round = 0; round < kRounds; ++round) {
    // Reset per round; all sixteen requests of a round are issued before waiting, so they are in
    // flight together.
    int ended = 0;
    for (int i = round * kInFlight; i < (round + 1) * kInFlight; ++i) {
      // Every fifth index (4, 9, 14, and so on) asks for /missing, whose 404 reply must end in the
      // failure block with a bad-status code.
      const bool missing = i % 5 == 4;
      client->getPath(
          missing ? "missing" : "item", Value::dictionary({{"i", Value(std::int64_t{i})}}),
          [&, i](const NKHTTPRequestOperation::Ptr&, const Value& json) {
            // Latches true if any callback runs off the main thread; a plain bool is enough
            // because all callbacks are expected on the main queue.
            offMain = offMain || std::this_thread::get_id() != mainThread;
            ++successes[i];
            queries[i] = json["query"].asString();
            ++ended;
          },
          [&, i](const NKHTTPRequestOperation::Ptr&, const platform::Error& error) {
            offMain = offMain || std::this_thread::get_id() != mainThread;
            EXPECT_EQ(error.code(), kNKErrorBadStatusCode);
            ++failures[i];
            ++ended;
          });
    }
    // Waiting per round means later rounds start once the first round's connections have been set
    // up and can be reused.
    ASSERT_TRUE(runMainUntil([&] { return ended == kInFlight; }));
  }
  EXPECT_FALSE(offMain);
  for (int i = 0; i < kInFlight * kRounds; ++i) {
    const bool missing = i % 5 == 4;
    EXPECT_EQ(successes[i], missing ? 0 : 1) << i;
    EXPECT_EQ(failures[i], missing ? 1 : 0) << i;
    if (!missing) {
      // An int64 parameter is sent as its decimal digits, so request 7 must have seen "i=7".
      EXPECT_EQ(queries[i], "i=" + std::to_string(i));
    }
  }
  // Later rounds reuse the connections of the first; but the network thread
  // and each of its loaders (three at most) keep connections of their own.
  // A load goes to a loader that holds an idle connection to the server
  // when one does, and the network thread carries out one load at a time
  // beside the loaders: so connections exceed the loads in flight by one
  // per loader at most.
  constexpr int kMostLoaders = 3;
  // With 16 in flight and at most 3 loaders, all 48 requests may open at most 19 connections.
  EXPECT_LE(server->connectionCount(), static_cast<std::size_t>(kInFlight + kMostLoaders));
}

TEST_F(NKHTTPClientTest, ArchivingAndCopying) {
  auto client = NKHTTPClient::create(URL(server->url("/api")));
  client->setParameterEncoding(NKJSONParameterEncoding);
  client->setDefaultHeader("X-A", "b");
  client->registerHTTPOperationClass(NKJSONRequestOperation::operationClass());
  client->setDefaultSSLPinningMode(NKSSLPinningModeCertificate);
  // Encoding and decoding keeps the base URL, the encoding, the default headers and the registry
  // order.
  auto decoded = NKHTTPClient::decodeWithCoder(client->encodeWithCoder());
  EXPECT_EQ(decoded->baseURL(), client->baseURL());
  EXPECT_EQ(decoded->parameterEncoding(), NKJSONParameterEncoding);
  EXPECT_EQ(decoded->defaultValueForHeader("X-A"), "b");
  EXPECT_EQ(decoded->registeredHTTPOperationClassNames(),
            client->registeredHTTPOperationClassNames());
  auto copy = client->copy();
  EXPECT_EQ(copy->defaultValueForHeader("X-A"), "b");
  EXPECT_EQ(copy->defaultSSLPinningMode(), 0) << "the pinning mode is not copied";
  // The description shows the base URL with the trailing slash added, "/api" turning into "/api/".
  EXPECT_NE(client->description().find("baseURL: " + server->url("/api/")), std::string::npos);
}

TEST_F(NKHTTPClientTest, BatchesReportProgressAndCompleteOnTheMainQueue) {
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  bool emptyDone = false;
  // An empty batch still calls its completion, on the main queue, and a null progress block is
  // accepted.
  client->enqueueBatchOfHTTPRequestOperations({}, nullptr, [&](const auto& ops) {
    EXPECT_TRUE(ops.empty());
    EXPECT_TRUE(platform::dispatch::Queue::main()->isCurrent());
    emptyDone = true;
  });
  EXPECT_TRUE(runMainUntil([&] { return emptyDone; }));

  server->setReply("/1", HTTPReply::text(200, "a"));
  // The second request gets a 500, yet the batch still completes with both operations.
  server->setReply("/2", HTTPReply::text(500, "b"));
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  std::size_t completed = 0;
  client->enqueueBatchOfHTTPRequestOperationsWithRequests(
      {client->requestWithMethod("GET", "1", Value()),
       client->requestWithMethod("GET", "2", Value())},
      [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); },
      [&](const auto& ops) { completed = ops.size(); });
  ASSERT_TRUE(runMainUntil([&] { return completed == 2; }));
  ASSERT_EQ(progress.size(), 2u);
  // Progress is reported once per finished operation, the last time as two of two.
  EXPECT_EQ(progress.back(), (std::pair<std::size_t, std::size_t>{2, 2}));
}

TEST_F(NKHTTPClientTest, CancelAllMatchesPathAndMethod) {
  HTTPReply hang;
  // The server never answers this path, so the request stays in flight until it is cancelled.
  hang.hang = true;
  server->setReply("/slow", hang);
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  platform::Error error;
  // The success block may be null; only failure is expected here.
  client->getPath("slow", Value(), nullptr,
                  [&](const auto&, const platform::Error& e) { error = e; });
  // Waiting until the server has the request makes the cancellation hit a request that is already
  // in flight.
  ASSERT_TRUE(server->waitForRequestCount(1));
  // This method does not match the GET in flight, so it is the next line that cancels it.
  client->cancelAllHTTPOperationsWithMethod("POST", "slow");
  client->cancelAllHTTPOperationsWithMethod("GET", "slow");
  ASSERT_TRUE(runMainUntil([&] { return static_cast<bool>(error); }));
  EXPECT_EQ(error.code(), -999);
}

TEST_F(NKHTTPClientTest, MultipartBodyLengthMatchesTheBytesSent) {
  server->setReply("/upload", HTTPReply::text(200, "ok"));
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  // The file name's extension and last path component show up in the part's headers below.
  const std::string file = ::testing::TempDir() + "/h9_upload.txt";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("file contents", f);
    std::fclose(f);
  }
  auto request = client->multipartFormRequestWithMethod(
      "POST", "upload", Value::dictionary({{"f", Value("v")}, {"n", Value::null()}}),
      [&](NKMultipartFormData& form) {
        platform::Error error;
        EXPECT_TRUE(form.appendPartWithFileURL(URL::fileURLWithPath(file), "doc", &error));
        // A non-file URL is refused, and the error carries the reason checked below.
        EXPECT_FALSE(form.appendPartWithFileURL(URL("http://x/y"), "doc", &error));
        EXPECT_EQ(error.localizedFailureReason(), "Expected URL to be a file URL");
        // A file URL whose file does not exist is refused, so only the first append adds a part.
        EXPECT_FALSE(form.appendPartWithFileURL(URL::fileURLWithPath("/no/such"), "d", &error));
        EXPECT_EQ(error.localizedFailureReason(), "File URL not reachable.");
      });
  auto [object, error] = perform([&](auto s, auto f) {
    client->enqueueHTTPRequestOperation(client->HTTPRequestOperationWithRequest(request, s, f));
  });
  EXPECT_FALSE(error) << error.description();
  auto seen = server->requests().at(0);
  const std::string type = *seen.header("Content-Type");
  // rfind with position 0 can only match at the start, making this a prefix check.
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=Boundary+", 0), 0u);
  const std::string boundary = type.substr(type.find('=') + 1);
  // The boundary is the nine characters of "Boundary+" followed by sixteen more.
  EXPECT_EQ(boundary.size(), 9u + 16u);
  // The announced length must equal the bytes the server actually read.
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
  // The dictionary parameters come first in order f then n, then the file part with its name and a
  // text/plain type; the closing boundary ends with two dashes.
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"h9_upload.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile contents\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(seen.body, expected);
  std::remove(file.c_str());
}

TEST_F(NKHTTPClientTest, AMultipartPartThatFailsFailsTheRequest) {
  server->setReply("/upload", HTTPReply::text(200, "ok"));
  auto client = NKHTTPClient::create(URL(server->baseURL()));
  // With no parameters, the only part is a stream announced at 100 bytes that yields just 3.
  auto request = client->multipartFormRequestWithMethod(
      "POST", "upload", Value(), [&](NKMultipartFormData& form) {
        // Announces 100 bytes, delivers 3.
        form.appendPartWithInputStream(
            std::make_shared<platform::urlloading::DataInputStream>(platform::Bytes{'a', 'b', 'c'}),
            "s", "s.bin", 100, "application/octet-stream");
      });
  auto [object, error] = perform([&](auto s, auto f) {
    client->enqueueHTTPRequestOperation(client->HTTPRequestOperationWithRequest(request, s, f));
  });
  EXPECT_TRUE(error);
  // The failed body produces an error and the server records no request at all.
  EXPECT_EQ(server->requestCount(), 0u) << "no short body reaches the server";
}

TEST(NKMultipartBodyStreamTest, SmallBuffersAndThrottling) {
  NKStreamingMultipartFormData form(platform::urlloading::URLRequest(URL("http://127.0.0.1/")),
                                    platform::StringEncoding::UTF8);
  // Finalizing with no parts leaves the request without a multipart Content-Type.
  EXPECT_FALSE(form.requestByFinalizingMultipartFormData().valueForHTTPHeaderField("Content-Type"));
  form.appendPartWithFormData({'v'}, "f");
  form.appendPartWithFormData({'w', 'w'}, "g");
  auto request = form.requestByFinalizingMultipartFormData();
  // A copy is read so the form's own stream stays unread; the 3-byte buffer makes reads cut across
  // part boundaries and headers.
  auto stream = form.bodyStream()->copy();
  stream->open();
  std::string body;
  std::uint8_t buf[3];
  // The loop stops on 0 at the end, or on a negative result from the stream.
  for (long n; (n = stream->read(buf, sizeof buf)) > 0;)
    body.append(reinterpret_cast<char*>(buf), n);
  EXPECT_EQ(std::to_string(body.size()), *request.valueForHTTPHeaderField("Content-Length"));
  const std::string& b = form.boundary();
  EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" + b +
                      "\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nww\r\n--" + b +
                      "--\r\n");

  // A second fresh copy starts from the beginning again, since the first one was read to the end.
  auto throttled = form.bodyStream()->copy();
  throttled->setNumberOfBytesInPacket(10);
  throttled->open();
  std::uint8_t big[4096];
  long first = throttled->read(big, sizeof big);
  // With 10-byte packets, one large read returns at least a packet but stops short of the whole
  // body.
  EXPECT_GE(first, 10);
  EXPECT_LT(static_cast<std::size_t>(first), body.size());
}

TEST_F(NKHTTPClientTest, ReachabilityStatusTable) {
  using namespace platform::sysconfig;
  // No flags at all means not reachable.
  EXPECT_EQ(NKReachabilityStatusForFlags(0), NKNetworkReachabilityStatusNotReachable);
  EXPECT_EQ(NKReachabilityStatusForFlags(kReachabilityFlagsReachable),
            NKNetworkReachabilityStatusReachable);
  const std::uint32_t needs = kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired;
  // Reachable but needing a connection counts as not reachable unless the connection can be made
  // on demand.
  EXPECT_EQ(NKReachabilityStatusForFlags(needs), NKNetworkReachabilityStatusNotReachable);
  EXPECT_EQ(NKReachabilityStatusForFlags(needs | kReachabilityFlagsConnectionOnDemand),
            NKNetworkReachabilityStatusReachable);
  // Even with on-traffic connection, a need for user intervention makes it not reachable.
  EXPECT_EQ(NKReachabilityStatusForFlags(needs | kReachabilityFlagsConnectionOnTraffic |
                                         kReachabilityFlagsInterventionRequired),
            NKNetworkReachabilityStatusNotReachable);
}

TEST_F(NKHTTPClientTest, ReachabilityOfAHostNameWaitsForTheFirstReport) {
  auto client = NKHTTPClient::create(URL("http://service.test/api"));
  // A host-name base URL makes the client ask for exactly one target, for the host alone without
  // scheme or path.
  ASSERT_EQ(provider->targets.size(), 1u);
  auto target = provider->targets[0].second;
  EXPECT_EQ(provider->targets[0].first, "service.test");
  EXPECT_TRUE(target->scheduled);
  // The status stays -1 until the first report, though the target's current flags already say
  // reachable.
  EXPECT_EQ(client->networkReachabilityStatus(), -1);
  std::vector<std::int32_t> statuses;
  client->setReachabilityStatusChangeBlock([&](std::int32_t s) { statuses.push_back(s); });
  std::vector<std::int64_t> notified;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kNKNetworkingReachabilityDidChangeNotification, nullptr, nullptr,
      [&](const platform::Notification& n) {
        notified.push_back(n.userInfo[kNKNetworkingReachabilityNotificationStatusItem].asInt64());
      });
  // Both reports are posted to the main queue and delivered in order: no flags gives 0, reachable
  // gives 2.
  target->report(0);
  target->report(platform::sysconfig::kReachabilityFlagsReachable);
  ASSERT_TRUE(runMainUntil([&] { return notified.size() == 2; }));
  // The change block and the notification each see both changes, in the same order.
  EXPECT_EQ(statuses, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(notified, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(client->networkReachabilityStatus(), 2);
  // Removed here because the observer captures notified by reference and the notification center
  // outlives this test.
  platform::NotificationCenter::defaultCenter().removeObserver(token);

  // A new base URL keeps watching the old host until monitoring restarts.
  client->setBaseURL(URL("http://other.test/"));
  // Changing the base URL creates no target; the client still watches service.test.
  EXPECT_EQ(provider->targets.size(), 1u);
  client->startMonitoringNetworkReachability();
  // Restarting unschedules the old target and creates and schedules a new one for the new host.
  EXPECT_FALSE(target->scheduled);
  EXPECT_EQ(provider->targets.back().first, "other.test");
  client.reset();
  // Destroying the client unschedules its current target.
  EXPECT_FALSE(provider->targets.back().second->scheduled) << "released clients stop monitoring";
}

TEST_F(NKHTTPClientTest, AnAddressLiteralGetsAFirstStatusWithoutNotification) {
  std::atomic<int> notifications{0};
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kNKNetworkingReachabilityDidChangeNotification, nullptr, nullptr,
      [&](const platform::Notification&) { ++notifications; });
  // IPv4 and IPv6 address literals behave alike here.
  for (const char* url : {"http://127.0.0.1:9/", "http://[::1]:9/"}) {
    auto client = NKHTTPClient::create(URL(url));
    EXPECT_EQ(client->networkReachabilityStatus(), -1);
    // Each client starts at -1 and reaches status 2 while the main queue runs.
    ASSERT_TRUE(runMainUntil([&] { return client->networkReachabilityStatus() == 2; })) << url;
  }
  // That first status for an address literal raises no change notification.
  EXPECT_EQ(notifications, 0);
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(NKReachabilityProviderTest, TheSystemProviderReportsLoopbackReachable) {
  // The system provider, not the fixture's fake, since this test does not use the fixture.
  auto target =
      platform::sysconfig::ReachabilityProvider::system()->createTargetForHost("127.0.0.1");
  ASSERT_TRUE(target);
  auto flags = target->currentFlags();
  ASSERT_TRUE(flags);
  // The loopback address reports the reachable flag straight away, before any scheduling.
  EXPECT_TRUE(*flags & platform::sysconfig::kReachabilityFlagsReachable);
  std::optional<std::uint32_t> reported;
  target->setCallback([&](std::uint32_t f) { reported = f; });
  target->schedule();
  // Scheduling delivers at least one report through the callback while the main queue runs.
  EXPECT_TRUE(runMainUntil([&] { return reported.has_value(); }));
  target->unschedule();
  // An empty host yields no target from the system provider either.
  EXPECT_FALSE(platform::sysconfig::ReachabilityProvider::system()->createTargetForHost(""));
}

}  // namespace
