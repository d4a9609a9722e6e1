#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/system/file_util.h"
#include "platform/urlloading/stream.h"
#include "platform/urlloading/url_connection.h"
#include "support/held_load.h"
#include "support/http_test_server.h"
#include "support/local_proxy.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace {

using platform::URL;
using platform::urlloading::AuthenticationChallenge;
using platform::urlloading::HeaderFields;
using platform::urlloading::URLConnection;
using platform::urlloading::URLConnectionDelegate;
using platform::urlloading::URLCredential;
using platform::urlloading::URLRequest;
using platform::urlloading::URLResponse;
using test_support::HTTPReply;
using test_support::HTTPTestServer;

// Records every callback; waits for the end of the load.
class Recorder : public URLConnectionDelegate {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<URLResponse> redirects;
  std::optional<URLResponse> response;
  std::string body;
  platform::Error error;
  bool done = false;
  bool onNetworkThread = true;
  std::function<std::optional<URLRequest>(URLRequest)> redirectHook;
  std::function<void(const AuthenticationChallenge&)> challengeHook;

  void note(std::string e) {
    onNetworkThread = onNetworkThread && platform::urlloading::NetworkThread::shared().isCurrent();
    events.push_back(std::move(e));
  }
  std::optional<URLRequest> connectionWillSendRequest(
      URLConnection&, URLRequest request, const std::optional<URLResponse>& r) override {
    std::lock_guard lock(mutex);
    note("redirect");
    if (r) redirects.push_back(*r);
    return redirectHook ? redirectHook(request) : std::optional<URLRequest>(request);
  }
  void connectionWillSendRequestForAuthenticationChallenge(
      URLConnection& c, const AuthenticationChallenge& challenge) override {
    {
      std::lock_guard lock(mutex);
      note("challenge:" + challenge.protectionSpace().authenticationMethod);
    }
    if (challengeHook) {
      challengeHook(challenge);
    } else {
      URLConnectionDelegate::connectionWillSendRequestForAuthenticationChallenge(c, challenge);
    }
  }
  void connectionDidReceiveResponse(URLConnection&, const URLResponse& r) override {
    std::lock_guard lock(mutex);
    note("response");
    response = r;
  }
  void connectionDidReceiveData(URLConnection&, const std::uint8_t* b, std::size_t n) override {
    std::lock_guard lock(mutex);
    if (events.empty() || events.back() != "data") note("data");
    body.append(reinterpret_cast<const char*>(b), n);
  }
  void connectionDidFinishLoading(URLConnection&) override {
    std::lock_guard lock(mutex);
    note("finish");
    done = true;
    cv.notify_all();
  }
  void connectionDidFailWithError(URLConnection&, const platform::Error& e) override {
    std::lock_guard lock(mutex);
    note("fail");
    error = e;
    done = true;
    cv.notify_all();
  }
  bool wait(std::chrono::seconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return done; });
  }
};

std::shared_ptr<Recorder> load(URLRequest request, std::shared_ptr<Recorder> rec = nullptr) {
  if (!rec) rec = std::make_shared<Recorder>();
  auto connection = URLConnection::create(std::move(request), rec);
  connection->start();
  EXPECT_TRUE(rec->wait());
  return rec;
}

// A TLS server for localhost, signed by a CA of its own, that answers every
// request with its path.
std::unique_ptr<HTTPTestServer> startPathEchoingTLS(const char* caName) {
  auto ca = test_support::makeCertificateAuthority(caName);
  auto leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  auto tls = HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM);
  tls->setDefaultHandler(
      [](const test_support::HTTPRecordedRequest& r) { return HTTPReply::text(200, r.path); });
  return tls;
}

// A recorder whose delegate trusts the server it is asked about, or refuses it.
std::shared_ptr<Recorder> judgingRecorder(bool accept) {
  auto rec = std::make_shared<Recorder>();
  rec->challengeHook = [accept](const AuthenticationChallenge& c) {
    if (accept) {
      c.sender()->useCredential(URLCredential::forTrust(c.protectionSpace().serverTrust), c);
    } else {
      c.sender()->cancel(c);
    }
  };
  return rec;
}

TEST(HeaderFieldsTest, LookupIgnoresCaseAndSetReplacesEveryCopy) {
  HeaderFields h;
  h.add("X-A", "1");
  h.add("x-a", "2");
  h.set("Content-Type", "text/plain");
  EXPECT_EQ(h.get("X-a"), "1");
  h.set("X-A", "3");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.get("x-A"), "3");
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.contains("content-type"));
}

// Copies share their fields until one changes: a change to either side,
// by any of the changing members, leaves the other as it was, also when
// copies are made, changed and dropped on several threads at once.
TEST(HeaderFieldsTest, ACopyAndItsOriginalChangeIndependently) {
  HeaderFields original{{"Accept", "application/json"}, {"User-Agent", "agent/1.0 (test)"}};
  HeaderFields copy = original;
  copy.set("Accept", "text/plain");
  copy.add("X-Extra", "1");
  EXPECT_EQ(original.get("Accept"), "application/json");
  EXPECT_EQ(original.size(), 2u);
  HeaderFields removed = original;
  removed.remove("user-agent");
  HeaderFields cleared = original;
  cleared.clear();
  original.set("User-Agent", "agent/2.0 (test)");
  EXPECT_EQ(original.size(), 2u);
  EXPECT_EQ(removed.size(), 1u);
  EXPECT_FALSE(removed.contains("User-Agent"));
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(copy.get("User-Agent"), "agent/1.0 (test)");
  EXPECT_EQ(copy.get("Accept"), "text/plain");
  HeaderFields assigned;
  assigned = copy;
  const HeaderFields& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.size(), 3u);
  assigned.remove("X-Extra");
  EXPECT_EQ(copy.size(), 3u);

  const HeaderFields shared{{"Accept", "application/json"}, {"X-Shared", "yes"}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &wrong, t] {
      for (int i = 0; i < 200; ++i) {
        HeaderFields mine = shared;
        HeaderFields other = mine;
        mine.set("X-Thread", std::to_string(t));
        mine.set("Accept", "text/plain");
        if (other.get("Accept") != "application/json" || other.contains("X-Thread")) ++wrong;
        if (mine.get("X-Thread") != std::to_string(t) || mine.size() != 3) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(shared.get("Accept"), "application/json");
  EXPECT_EQ(shared.size(), 2u);
}

TEST(URLResponseTest, MIMETypeCharsetAndLength) {
  URLResponse r(URL("http://h/"), 200,
                {{"Content-Type", "Text/HTML; Charset=\"ISO-8859-1\""}, {"Content-Length", "12"}});
  EXPECT_EQ(r.MIMEType(), "text/html");
  EXPECT_EQ(r.textEncodingName(), "ISO-8859-1");
  EXPECT_EQ(r.expectedContentLength(), 12);
  URLResponse none(URL("http://h/"), 200, {{"Content-Length", "x"}});
  EXPECT_EQ(none.expectedContentLength(), -1);
  EXPECT_EQ(none.MIMEType(), "");
}

TEST(URLConnectionTest, LoadsAResponseAndItsBodyOnTheNetworkThread) {
  auto server = HTTPTestServer::start();
  server->setReply("/a", HTTPReply::text(200, "hello", "text/plain; charset=utf-8"));
  URLRequest request(URL(server->url("/a?x=1")));
  request.setValueForHTTPHeaderField("X-Test", "yes");
  auto rec = load(request);
  EXPECT_EQ(rec->events, (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_TRUE(rec->onNetworkThread);
  EXPECT_EQ(rec->response->statusCode(), 200);
  EXPECT_EQ(rec->response->textEncodingName(), "utf-8");
  EXPECT_EQ(rec->response->expectedContentLength(), 5);
  EXPECT_EQ(rec->body, "hello");
  auto seen = server->requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.query, "x=1");
  EXPECT_EQ(seen.header("X-Test"), "yes");
}

// The checks of field names and values agree with their rules byte by
// byte, for every byte at every place of a value long enough to be looked
// at a word at a time and beyond.
TEST(URLConnectionTest, HeaderFieldChecksHoldForEveryByteAnywhere) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool valueByte = (byte >= 0x20 || byte == '\t') && byte != 0x7f;
    const bool tokenByte = (byte < 0x80 && std::isalnum(byte) != 0) ||
                           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = c;
      EXPECT_EQ(platform::urlloading::isValidHeaderFieldValue(text), valueByte)
          << byte << " " << at;
      EXPECT_EQ(platform::urlloading::isValidHeaderFieldName(text), tokenByte) << byte << " " << at;
      // Beside bytes of the high half, which a value may hold.
      std::string high(19, '\xe9');
      high[at] = c;
      EXPECT_EQ(platform::urlloading::isValidHeaderFieldValue(high), valueByte)
          << byte << " " << at;
    }
  }
}

// A header field that could end its line early (CR, LF, NUL or another
// control character in its value, anything but a token as its name) never
// reaches the wire: it is left out and the rest of the request goes as asked,
// with a body or without.
TEST(URLConnectionTest, HeaderFieldsThatCouldEndTheirLineAreLeftOut) {
  EXPECT_TRUE(platform::urlloading::isValidHeaderFieldName("X-Ok_1.~"));
  EXPECT_FALSE(platform::urlloading::isValidHeaderFieldName(""));
  EXPECT_FALSE(platform::urlloading::isValidHeaderFieldName("X Bad"));
  EXPECT_FALSE(platform::urlloading::isValidHeaderFieldName("X-A:B"));
  EXPECT_TRUE(platform::urlloading::isValidHeaderFieldValue("de-DE;q=0.9,\tfr \xc3\xa9"));
  EXPECT_FALSE(platform::urlloading::isValidHeaderFieldValue(std::string("a\0b", 3)));
  EXPECT_FALSE(platform::urlloading::isValidHeaderFieldValue("a\x7f"));
  EXPECT_FALSE(platform::urlloading::isValidHeaderFieldValue("a\x01"));

  auto server = HTTPTestServer::start();
  server->setDefaultHandler([](const auto&) { return HTTPReply::text(200, "ok"); });
  for (const bool withBody : {false, true}) {
    server->clearRequests();
    URLRequest request(URL(server->url(withBody ? "/post" : "/get")));
    if (withBody) {
      request.setHTTPMethod("POST");
      request.setHTTPBody(platform::Bytes{'b', 'o', 'd', 'y'});
    }
    auto& fields = request.allHTTPHeaderFields();
    fields.add("X-Before", "kept");
    fields.add("X-Crlf", "1\r\nX-Smuggled: yes");
    fields.add("X-Lf", "1\nX-Smuggled-Lf: yes");
    fields.add("X-Cr", "1\rX-Smuggled-Cr: yes");
    fields.add("X-Nul", std::string("cut\0X-Smuggled-Nul: yes", 24));
    fields.add("X-Bell", "ring\x07");
    fields.add("X-A:B", "colon in the name");
    fields.add("X Space", "space in the name");
    fields.add("", "no name");
    fields.add("X-After", "kept too");
    auto rec = load(request);
    ASSERT_FALSE(rec->error) << rec->error.description();
    ASSERT_EQ(rec->response->statusCode(), 200);
    ASSERT_EQ(server->requestCount(), 1u);
    const auto seen = server->requests().at(0);
    EXPECT_EQ(seen.header("X-Before"), "kept");
    EXPECT_EQ(seen.header("X-After"), "kept too");
    if (withBody) {
      EXPECT_EQ(seen.body, "body");
    }
    for (const auto& [name, value] : seen.headers) {
      EXPECT_EQ(name.rfind("X-Smuggled", 0), std::string::npos) << name;
      for (const char* refused : {"X-Crlf", "X-Lf", "X-Cr", "X-Nul", "X-Bell", "X-A", "X"}) {
        EXPECT_FALSE(platform::urlloading::equalsIgnoringCase(name, refused)) << name;
      }
      EXPECT_TRUE(platform::urlloading::isValidHeaderFieldValue(value)) << name;
    }
  }

  // Plain GETs one after another (their handle keeps its header lines): a
  // field whose name is refused is left out even where it would make the
  // same line as a field of the GET before, and the same fields again go
  // out whole.
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"X-Pair", "a: b"}, {"X-Pair: a", "b"}, {"X-Pair", "a: b"}, {"X-Pair;", ""}};
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    server->clearRequests();
    URLRequest request(URL(server->url("/get")));
    request.allHTTPHeaderFields().add(rounds[i].first, rounds[i].second);
    auto rec = load(request);
    ASSERT_FALSE(rec->error) << rec->error.description();
    ASSERT_EQ(server->requestCount(), 1u);
    const auto seen = server->requests().at(0);
    const bool valid = rounds[i].first == "X-Pair";
    EXPECT_EQ(seen.header("X-Pair"), valid ? std::optional<std::string>("a: b") : std::nullopt);
  }
}

// A method goes into the request line as it stands: one that is not an
// HTTP token (CR, LF, NUL, a space, a byte outside the token set) fails the
// load before a connection is even made, with an error that quotes a short
// excerpt of it. Unusual tokens go as asked.
TEST(URLConnectionTest, AMethodThatIsNotATokenFailsTheLoadBeforeAnythingIsSent) {
  auto server = HTTPTestServer::start();
  server->setDefaultHandler(
      [](const test_support::HTTPRecordedRequest& r) { return HTTPReply::text(200, r.method); });
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nDELETE", R"x("GET / HTTP/1.1\r\nHost: x\r\n\r\nDELETE")x"},
      {"GET\n", R"x("GET\n")x"},
      {"GET\r", R"x("GET\r")x"},
      {std::string("GE\0T", 4), R"x("GE\x00T")x"},
      {"GE T", R"x("GE T")x"},
      {"", R"x("")x"},
      {"(GET)", R"x("(GET)")x"},
      {"G\xc3\x89T", "\"G\xc3\x89T\""},
      // The excerpt: 48 bytes as written (the escapes count as two).
      {"POST\r\n" + std::string(100000, 'A'),
       R"x("POST\r\n)x" + std::string(40, 'A') + "\"\u2026"}};
  for (bool withBody : {false, true}) {
    for (const auto& [method, quoted] : refused) {
      URLRequest request(URL(server->url("/m")));
      request.setHTTPMethod(method);
      if (withBody) request.setHTTPBody(platform::Bytes{'b'});
      auto rec = load(request);
      EXPECT_EQ(rec->events, std::vector<std::string>{"fail"}) << quoted;
      EXPECT_EQ(rec->error.domain(), platform::kURLErrorDomain);
      EXPECT_EQ(rec->error.code(), platform::urlloading::kURLErrorBadURL) << quoted;
      EXPECT_EQ(rec->error.localizedDescription(),
                "The request method " + quoted + " is not a valid HTTP method.");
    }
  }
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_EQ(server->requestCount(), 0u);
  for (const char* method : {"PROPFIND", "X!#$%&'*+-.^_`|~9"}) {
    URLRequest request(URL(server->url("/m")));
    request.setHTTPMethod(method);
    EXPECT_EQ(load(request)->body, method);
  }
}

// What an error text quotes of outside text: a short excerpt, on one line.
TEST(URLConnectionTest, ErrorTextsQuoteAShortExcerptOnOneLine) {
  using platform::urlloading::errorExcerpt;
  using platform::urlloading::kErrorExcerptLength;
  EXPECT_EQ(errorExcerpt("text/html"), "\"text/html\"");
  const std::string limit(kErrorExcerptLength, 'a');
  EXPECT_EQ(errorExcerpt(limit), "\"" + limit + "\"");
  EXPECT_EQ(errorExcerpt(limit + "b"), "\"" + limit + "\"\u2026");
  EXPECT_EQ(errorExcerpt(std::string(1 << 20, 'x')).size(), kErrorExcerptLength + 2 + 3);
  // Escapes count as written and are never cut.
  EXPECT_EQ(errorExcerpt("a\"b\\c\td\x7f\x01"), R"x("a\"b\\c\td\x7f\x01")x");
  EXPECT_EQ(errorExcerpt(std::string(kErrorExcerptLength - 1, 'a') + "\n"),
            "\"" + std::string(kErrorExcerptLength - 1, 'a') + "\"\u2026");
  // UTF-8 characters stay whole; bytes that are not UTF-8 are written out.
  const std::string e = "\xc3\xa9";
  EXPECT_EQ(errorExcerpt(std::string(kErrorExcerptLength - 1, 'a') + e),
            "\"" + std::string(kErrorExcerptLength - 1, 'a') + "\"\u2026");
  EXPECT_EQ(errorExcerpt(std::string(kErrorExcerptLength - 2, 'a') + e),
            "\"" + std::string(kErrorExcerptLength - 2, 'a') + e + "\"");
  EXPECT_EQ(errorExcerpt("\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82"),
            R"x("\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82")x");
  EXPECT_EQ(errorExcerpt("\xe2\x82\xac\xf0\x9f\x98\x80"), "\"\xe2\x82\xac\xf0\x9f\x98\x80\"");
  // Without the quotes, for a text whose format places the excerpt.
  EXPECT_EQ(errorExcerpt("text/html", false), "text/html");
  EXPECT_EQ(errorExcerpt("{\"a\": \"\\\"}\r\n", false), R"x({"a": "\"}\r\n)x");
  EXPECT_EQ(errorExcerpt(limit + "b", false), limit + "\u2026");
}

TEST(URLConnectionTest, ChunkedBodyHasUnknownLength) {
  auto server = HTTPTestServer::start();
  HTTPReply reply;
  reply.chunks = {"ab", "cde", "f"};
  reply.chunkDelaySeconds = 0.01;
  server->setReply("/c", reply);
  auto rec = load(URLRequest(URL(server->url("/c"))));
  EXPECT_EQ(rec->response->expectedContentLength(), -1);
  EXPECT_EQ(rec->body, "abcdef");
}

TEST(URLConnectionTest, RedirectsPassThroughTheHookAndMayBeChangedOrRefused) {
  auto server = HTTPTestServer::start();
  server->setReply("/r1", HTTPReply::text(302, "", "").header("Location", "/r2"));
  server->setReply("/r2", HTTPReply::text(307, "", "").header("Location", server->url("/end")));
  server->setReply("/end", HTTPReply::text(200, "done"));
  server->setReply("/other", HTTPReply::text(200, "changed"));

  auto rec = load(URLRequest(URL(server->url("/r1"))));
  EXPECT_EQ(rec->events,
            (std::vector<std::string>{"redirect", "redirect", "response", "data", "finish"}));
  ASSERT_EQ(rec->redirects.size(), 2u);
  EXPECT_EQ(rec->redirects[0].statusCode(), 302);
  EXPECT_EQ(rec->body, "done");

  auto changed = std::make_shared<Recorder>();
  changed->redirectHook = [&](URLRequest r) {
    r.setURL(URL(server->url("/other")));
    return std::optional<URLRequest>(r);
  };
  load(URLRequest(URL(server->url("/r1"))), changed);
  EXPECT_EQ(changed->body, "changed");

  auto refused = std::make_shared<Recorder>();
  refused->redirectHook = [](URLRequest) { return std::optional<URLRequest>(); };
  load(URLRequest(URL(server->url("/r1"))), refused);
  EXPECT_EQ(refused->response->statusCode(), 302);
  EXPECT_EQ(refused->response->allHeaderFields().get("Location"), "/r2");
  EXPECT_EQ(refused->events.back(), "finish");
}

TEST(URLConnectionTest, EveryDelegateIsKeptFromARedirectThatLowersTheScheme) {
  // What any user of the connection gets (the request operations and the
  // SDK's sessions alike): the hook is not even asked.
  auto ca = test_support::makeCertificateAuthority("Redirect CA");
  auto leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  auto tls = HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM);
  auto plain = HTTPTestServer::start();
  plain->setReply("/in-clear", HTTPReply::text(200, "in clear"));
  tls->setReply("/down", HTTPReply::text(302, "", "").header("Location", plain->url("/in-clear")));
  auto rec = std::make_shared<Recorder>();
  rec->challengeHook = [](const AuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential::forTrust(c.protectionSpace().serverTrust), c);
  };
  load(URLRequest(URL(tls->localhostURL("/down"))), rec);
  EXPECT_EQ(rec->events,
            (std::vector<std::string>{"challenge:NSURLAuthenticationMethodServerTrust", "fail"}));
  EXPECT_EQ(rec->error.code(), platform::urlloading::kURLErrorSecureConnectionRequired);
  EXPECT_EQ(rec->error.userInfo()[platform::kURLErrorFailingURLStringKey].asString(),
            tls->localhostURL("/down"));
  EXPECT_EQ(plain->requestCount(), 0u);
}

// A desktop's proxy setting (https_proxy) sends https loads through an HTTP
// CONNECT tunnel: the proxy's "200 Connection established" is not the
// server's response, whose status and fields the load must deliver.
TEST(URLConnectionTest, AnHTTPSLoadThroughAProxyDeliversTheServersResponse) {
  if (!varnel::testing::LocalProxy::available()) GTEST_SKIP() << "no proxy program";
  varnel::testing::LocalProxy proxy;
  auto ca = test_support::makeCertificateAuthority("Proxy CA");
  auto leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  auto tls = HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM);
  tls->setReply("/through", HTTPReply::text(201, "from the server").header("X-Server", "yes"));
  auto rec = std::make_shared<Recorder>();
  rec->challengeHook = [](const AuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential::forTrust(c.protectionSpace().serverTrust), c);
  };
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  load(URLRequest(URL(tls->localhostURL("/through"))), rec);
  ::unsetenv("https_proxy");
  ASSERT_TRUE(rec->response) << rec->error.localizedDescription();
  EXPECT_EQ(rec->response->statusCode(), 201);
  EXPECT_EQ(rec->response->allHeaderFields().get("X-Server"), "yes");
  EXPECT_EQ(rec->body, "from the server");
  // The load really went through the proxy.
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

// A proxy that wants credentials answers the tunnel's CONNECT with 407: the
// load fails with its own code and text, not as a server that cannot be
// reached, and the server is never asked.
TEST(URLConnectionTest, AProxyAskingForCredentialsFailsTheLoadSayingSo) {
  if (!varnel::testing::LocalProxy::available()) GTEST_SKIP() << "no proxy program";
  varnel::testing::LocalProxy proxy("someone", "secret");
  auto ca = test_support::makeCertificateAuthority("Proxy CA");
  auto leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  auto tls = HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM);
  tls->setReply("/through", HTTPReply::text(200, "from the server"));
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto rec = load(URLRequest(URL(tls->localhostURL("/through"))));
  ::unsetenv("https_proxy");
  EXPECT_FALSE(rec->response);
  EXPECT_EQ(rec->error.domain(), platform::kURLErrorDomain);
  EXPECT_EQ(rec->error.code(), platform::urlloading::kURLErrorUserAuthenticationRequired);
  EXPECT_EQ(rec->error.localizedDescription(), "The proxy server requires authentication.");
  EXPECT_EQ(tls->requestCount(), 0u);
}

// The proxy of the desktop's settings (https_proxy, http_proxy) is named
// when it is what failed: one that cannot be reached, one that refuses the
// tunnel, and one whose tunnel leads to no secure connection. The user's
// Internet connection and the server are not blamed; a certificate the
// server presents through a working proxy keeps its own words.
TEST(URLConnectionTest, AProxyThatFailsIsNamedAsWhatFailed) {
  int deadPort;
  {
    auto closed = HTTPTestServer::start();
    deadPort = closed->port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(deadPort);
  auto ca = test_support::makeCertificateAuthority("Proxy CA");
  auto leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  auto tls = HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM);
  tls->setReply("/x", HTTPReply::text(200, "from the server"));
  auto plain = HTTPTestServer::start();
  plain->setReply("/x", HTTPReply::text(200, "from the server"));
  // Proxies that answer the tunnel's CONNECT with 200 and then bytes that
  // are not TLS (a captive portal's page), or refuse it: the refusal is
  // tinyproxy 1.11.1's answer, recorded, to a CONNECT to a port its
  // ConnectPort setting does not allow.
  auto answering = [](std::string reply) {
    auto proxy = HTTPTestServer::start();
    proxy->setDefaultHandler([reply](const test_support::HTTPRecordedRequest&) {
      HTTPReply r;
      r.raw = reply;
      return r;
    });
    return proxy;
  };
  auto garbage = answering(
      "HTTP/1.1 200 Connection established\r\n\r\n<html>Welcome to the hotel network</html>");
  auto refusing = answering(
      "HTTP/1.1 403 Access violation\r\nServer: tinyproxy/1.11.1\r\nContent-Type: text/html\r\n"
      "Connection: close\r\n\r\n<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<html>\n<head><title>"
      "403 Access violation</title></head>\n<body>\n<h1>Access violation</h1>\n<p>The CONNECT "
      "method not allowed with the port you tried to use.</p>\n</body>\n</html>\n");
  struct Case {
    const char* what;
    std::string proxy;
    bool secure;
    const char* description;
  };
  const Case cases[] = {
      {"a dead proxy, https", dead, true, "Could not connect to the proxy server."},
      {"a dead proxy, http", dead, false, "Could not connect to the proxy server."},
      {"garbage through the tunnel", garbage->baseURL(), true,
       "No secure connection could be made through the proxy server."},
      {"a refused tunnel", refusing->baseURL(), true,
       "The proxy server refused to open a connection to the server (status 403)."}};
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::setenv(c.secure ? "https_proxy" : "http_proxy", c.proxy.c_str(), 1);
    auto rec = load(URLRequest(URL(c.secure ? tls->localhostURL("/x") : plain->url("/x"))),
                    judgingRecorder(true));
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    EXPECT_FALSE(rec->response);
    EXPECT_EQ(rec->error.domain(), platform::kURLErrorDomain);
    EXPECT_EQ(rec->error.code(), platform::urlloading::kURLErrorProxyConnectionFailure);
    EXPECT_EQ(rec->error.localizedDescription(), c.description);
  }
  EXPECT_EQ(tls->requestCount() + plain->requestCount(), 0u);

  // A server that cannot be reached where the proxy is not used (no_proxy)
  // is the server's failure.
  ::setenv("http_proxy", garbage->baseURL().c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1", 1);
  auto refused = load(URLRequest(URL(dead + "/x")));
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(refused->error.code(), platform::urlloading::kURLErrorCannotConnectToHost);

  // A certificate the proxy passed through is judged as the server's.
  if (!varnel::testing::LocalProxy::available()) GTEST_SKIP() << "no proxy program";
  varnel::testing::LocalProxy proxy;
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  auto untrusted = load(URLRequest(URL(tls->localhostURL("/x"))), judgingRecorder(false));
  ::unsetenv("https_proxy");
  EXPECT_EQ(untrusted->error.code(), platform::urlloading::kURLErrorServerCertificateUntrusted);
  EXPECT_EQ(untrusted->error.localizedDescription(), "The certificate for this server is invalid.");
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

TEST(URLConnectionTest, PostRedirectedBy303BecomesGet) {
  auto server = HTTPTestServer::start();
  server->setReply("/form", HTTPReply::text(303, "", "").header("Location", "/result"));
  server->setReply("/result", HTTPReply::text(200, "ok"));
  URLRequest request(URL(server->url("/form")));
  request.setHTTPMethod("POST");
  std::string body = "a=1";
  request.setHTTPBody(platform::Bytes(body.begin(), body.end()));
  load(request);
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "a=1");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
}

TEST(URLConnectionTest, FailuresMapToTheURLErrorCodes) {
  // Nothing listens on a port that a just-closed server used.
  int port;
  {
    auto server = HTTPTestServer::start();
    port = server->port();
  }
  auto refused = load(URLRequest(URL("http://127.0.0.1:" + std::to_string(port) + "/")));
  EXPECT_EQ(refused->error.domain(), platform::kURLErrorDomain);
  EXPECT_EQ(refused->error.code(), platform::urlloading::kURLErrorCannotConnectToHost);
  EXPECT_EQ(refused->error.userInfo()[platform::kURLErrorKey].asString(),
            "http://127.0.0.1:" + std::to_string(port) + "/");

  auto server = HTTPTestServer::start();
  HTTPReply hang;
  hang.hang = true;
  server->setReply("/hang", hang);
  URLRequest slow(URL(server->url("/hang")), 0.3);
  auto timedOut = load(slow);
  EXPECT_EQ(timedOut->error.code(), platform::urlloading::kURLErrorTimedOut);
  EXPECT_EQ(timedOut->error.localizedDescription(), "The request timed out.");

  auto unsupported = load(URLRequest(URL("ftp://127.0.0.1/x")));
  EXPECT_EQ(unsupported->error.code(), platform::urlloading::kURLErrorUnsupportedURL);

  HTTPReply cut;
  cut.headers = {{"Content-Length", "100"}};
  cut.body = "short";
  cut.closeConnection = true;
  server->setReply("/cut", cut);
  auto lost = load(URLRequest(URL(server->url("/cut"))));
  EXPECT_EQ(lost->error.code(), platform::urlloading::kURLErrorNetworkConnectionLost);
}

// A server may end a kept-alive connection without a word (its keep-alive
// time ran out): a request sent on it finds it closed before any byte of
// its response came. A request that may be repeated (GET, HEAD, OPTIONS,
// TRACE, PUT, DELETE) then goes once more, on a new connection, whatever
// came before on that handle; a POST does not (the server may have acted
// on it) and fails as a lost connection, sent once.
TEST(URLConnectionTest, ARequestOnAKeptConnectionTheServerClosedIsRepeatedOnlyWhenItMayBe) {
  // Chains of 16 loads (15 redirects) from servers that close each
  // connection after every reply, or leave every fourth request on one
  // unanswered; over TLS too.
  auto ca = test_support::makeCertificateAuthority("Closing CA");
  auto leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
  struct Variant {
    const char* name;
    std::unique_ptr<HTTPTestServer> server;
    bool closesAfterEachReply;
  };
  Variant variants[] = {
      {"after each reply", HTTPTestServer::start(), true},
      {"every fourth request", HTTPTestServer::start(), false},
      {"every fourth request over TLS",
       HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM),
       false}};
  for (Variant& v : variants) {
    SCOPED_TRACE(v.name);
    if (!v.closesAfterEachReply) v.server->setRequestsPerConnection(3);
    v.server->setDefaultHandler([&v](const test_support::HTTPRecordedRequest& r) {
      const int hop = std::atoi(r.path.substr(r.path.rfind('/') + 1).c_str());
      HTTPReply reply = hop < 15 ? HTTPReply::text(302, "", "")
                                       .header("Location", r.path.substr(0, r.path.rfind('/') + 1) +
                                                               std::to_string(hop + 1))
                                 : HTTPReply::text(200, "done");
      reply.closeSilently = v.closesAfterEachReply;
      return reply;
    });
    constexpr int kChains = 110;
    int failed = 0;
    for (int chain = 0; chain < kChains; ++chain) {
      auto rec = load(URLRequest(URL(v.server->localhostURL("/" + std::to_string(chain) + "/0"))),
                      judgingRecorder(true));
      if (rec->error || rec->body != "done") {
        ++failed;
        ADD_FAILURE() << "chain " << chain << ": " << rec->error.description();
      }
    }
    EXPECT_EQ(failed, 0);
    // Each load went at most twice, the second time on a new connection.
    std::map<std::string, int> sent;
    for (const auto& r : v.server->requests()) {
      if (++sent[r.path] == 2) {
        EXPECT_EQ(r.earlierOnConnection, 0u) << r.path;
      }
    }
    EXPECT_EQ(sent.size(), 16u * kChains);
    std::size_t repeated = 0;
    for (const auto& [path, times] : sent) {
      EXPECT_LE(times, 2) << path;
      repeated += times == 2;
    }
    // Every fourth request on a connection went unanswered, and again.
    if (!v.closesAfterEachReply) {
      EXPECT_GT(repeated, 16u * kChains / 8);
    }
  }

  auto server = HTTPTestServer::start();
  server->setDefaultHandler([](const test_support::HTTPRecordedRequest& r) {
    return HTTPReply::text(200, r.method + " " + r.body);
  });
  // Each connection answers one request: the second request on it goes
  // unanswered.
  server->setRequestsPerConnection(1);
  auto send = [&](const std::string& method, const std::string& body) {
    URLRequest request(URL(server->url("/" + method)));
    request.setHTTPMethod(method);
    if (!body.empty()) request.setHTTPBody(platform::Bytes(body.begin(), body.end()));
    return load(request);
  };
  // A POST that opens a connection, then one that finds it closed.
  EXPECT_EQ(send("POST", "a=1")->body, "POST a=1");
  server->clearRequests();
  auto lost = send("POST", "a=2");
  EXPECT_EQ(lost->error.domain(), platform::kURLErrorDomain);
  EXPECT_EQ(lost->error.code(), platform::urlloading::kURLErrorNetworkConnectionLost);
  EXPECT_FALSE(lost->response);
  ASSERT_EQ(server->requestCount(), 1u);
  EXPECT_EQ(server->requests()[0].body, "a=2");
  // A PUT finds the POST's connection closed the same way: it goes again,
  // whole, on a new one.
  EXPECT_EQ(send("POST", "a=3")->body, "POST a=3");
  server->clearRequests();
  auto put = send("PUT", "b=1");
  EXPECT_FALSE(put->error) << put->error.description();
  EXPECT_EQ(put->body, "PUT b=1");
  ASSERT_EQ(server->requestCount(), 2u);
  for (const auto& r : server->requests()) EXPECT_EQ(r.body, "b=1");
}

// libcurl keeps state of a transfer on its handle that even a reset does not
// clear: a POST it sent again after its kept connection closed, to a server
// that then refused the new connection, leaves the rewind of the body it
// owed. A handle whose transfer failed serves no other load, so the next
// load, whose body comes from a stream that cannot be rewound, goes well.
TEST(URLConnectionTest, AHandleWhoseTransferFailedServesNoOtherLoad) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/form";
  // Answers the first POST and keeps the connection; takes the second,
  // stops listening and closes the connection without a word.
  std::thread server([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    std::string received;
    auto readUntil = [&](std::string_view end) {
      char buffer[4096];
      while (received.find(end) == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        received.append(buffer, static_cast<std::size_t>(got));
      }
    };
    readUntil("a=1");
    const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
    readUntil("a=2");
    ::close(listener);
    ::close(connection);
  });
  auto post = [&](const char* body) {
    URLRequest request{URL(url)};
    request.setHTTPMethod("POST");
    request.setHTTPBody(platform::Bytes(body, body + std::strlen(body)));
    return load(request);
  };
  EXPECT_EQ(post("a=1")->body, "ok");
  auto refused = post("a=2");
  server.join();
  EXPECT_TRUE(refused->error);
  EXPECT_FALSE(refused->response);

  auto other = HTTPTestServer::start();
  other->setDefaultHandler(
      [](const test_support::HTTPRecordedRequest& r) { return HTTPReply::text(200, r.body); });
  URLRequest upload{URL(other->url("/up"))};
  upload.setHTTPMethod("POST");
  const std::string text = "from a stream";
  upload.setHTTPBodyStream(std::make_shared<platform::urlloading::DataInputStream>(
      platform::Bytes(text.begin(), text.end())));
  upload.setValueForHTTPHeaderField("Content-Length", std::to_string(text.size()));
  auto sent = load(upload);
  EXPECT_FALSE(sent->error) << sent->error.description();
  EXPECT_EQ(sent->body, text);
}

TEST(URLConnectionTest, CancelEndsTheLoadWithoutFurtherCallbacks) {
  auto server = HTTPTestServer::start();
  HTTPReply hang;
  hang.hang = true;
  server->setReply("/hang", hang);
  auto rec = std::make_shared<Recorder>();
  auto connection = URLConnection::create(URLRequest(URL(server->url("/hang"))), rec);
  connection->start();
  ASSERT_TRUE(server->waitForRequestCount(1));
  connection->cancel();
  // A marker block behind the cancel proves the network thread handled it.
  std::promise<void> marker;
  platform::urlloading::NetworkThread::shared().perform([&] { marker.set_value(); });
  marker.get_future().wait();
  std::lock_guard lock(rec->mutex);
  EXPECT_TRUE(rec->events.empty());
}

TEST(URLConnectionTest, BodyStreamIsSentAndItsFailureFailsTheLoad) {
  auto server = HTTPTestServer::start();
  server->setReply("/up", HTTPReply::text(200, "ok"));
  URLRequest request(URL(server->url("/up")));
  request.setHTTPMethod("PUT");
  std::string text(100000, 'x');
  request.setHTTPBodyStream(std::make_shared<platform::urlloading::DataInputStream>(
      platform::Bytes(text.begin(), text.end())));
  request.setValueForHTTPHeaderField("Content-Length", std::to_string(text.size()));
  auto rec = load(request);
  EXPECT_EQ(rec->events.back(), "finish");
  EXPECT_EQ(server->requests().at(0).method, "PUT");
  EXPECT_EQ(server->requests().at(0).body, text);

  URLRequest broken(URL(server->url("/up")));
  broken.setHTTPMethod("POST");
  broken.setHTTPBodyStream(
      std::make_shared<platform::urlloading::FileInputStream>("/nonexistent/file"));
  auto failed = load(broken);
  EXPECT_EQ(failed->events.back(), "fail");
  EXPECT_EQ(failed->error.domain(), platform::kPOSIXErrorDomain);
}

TEST(URLConnectionTest, BasicChallengeRetriesWithTheCredentialOnce) {
  auto server = HTTPTestServer::start();
  server->setHandler("/secret", [](const test_support::HTTPRecordedRequest& r) {
    if (r.header("Authorization") == "Basic dTpw") return HTTPReply::text(200, "in");
    return HTTPReply::text(401, "no").header("WWW-Authenticate", "Basic realm=\"r\"");
  });
  std::vector<long> failureCounts;
  auto rec = std::make_shared<Recorder>();
  rec->challengeHook = [&](const AuthenticationChallenge& c) {
    failureCounts.push_back(c.previousFailureCount());
    EXPECT_EQ(c.protectionSpace().realm, "r");
    c.sender()->useCredential(URLCredential::withUser("u", "p"), c);
  };
  load(URLRequest(URL(server->url("/secret"))), rec);
  EXPECT_EQ(rec->body, "in");
  EXPECT_EQ(failureCounts, std::vector<long>{0});

  auto wrong = std::make_shared<Recorder>();
  wrong->challengeHook = [&](const AuthenticationChallenge& c) {
    if (c.previousFailureCount() == 0) {
      c.sender()->useCredential(URLCredential::withUser("u", "bad"), c);
    } else {
      c.sender()->continueWithoutCredential(c);
    }
  };
  load(URLRequest(URL(server->url("/secret"))), wrong);
  EXPECT_EQ(wrong->response->statusCode(), 401);
  EXPECT_EQ(wrong->body, "no");
}

TEST(URLConnectionTest, ALoadCarriesNothingOverFromTheLoadsBeforeIt) {
  auto server = HTTPTestServer::start();
  server->setHandler("/secret", [](const test_support::HTTPRecordedRequest& r) {
    if (r.header("Authorization") == "Basic dTpw") return HTTPReply::text(200, "in");
    return HTTPReply::text(401, "no").header("WWW-Authenticate", "Basic realm=\"r\"");
  });
  server->setReply("/any", HTTPReply::text(200, "body"));

  URLRequest post(URL(server->url("/secret")));
  post.setHTTPMethod("POST");
  post.setHTTPBody(platform::Bytes{'a', '=', '1'});
  post.setValueForHTTPHeaderField("X-Once", "1");
  auto authorized = std::make_shared<Recorder>();
  authorized->challengeHook = [](const AuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential::withUser("u", "p"), c);
  };
  EXPECT_EQ(load(post, authorized)->body, "in");
  URLRequest head(URL(server->url("/any")));
  head.setHTTPMethod("HEAD");
  auto headers = load(head);
  EXPECT_EQ(headers->response->statusCode(), 200);
  EXPECT_EQ(headers->body, "");
  URLRequest remove(URL(server->url("/any")));
  remove.setHTTPMethod("DELETE");
  EXPECT_EQ(load(remove)->body, "body");
  auto plain = load(URLRequest(URL(server->url("/any"))));
  EXPECT_EQ(plain->events, (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(plain->body, "body");

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "a=1");
  EXPECT_EQ(seen[1].header("Authorization"), "Basic dTpw");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].body, "");
  for (std::size_t i : {2u, 3u, 4u}) {
    EXPECT_FALSE(seen[i].header("Authorization")) << i;
    EXPECT_FALSE(seen[i].header("X-Once")) << i;
    EXPECT_FALSE(seen[i].header("Content-Type")) << i;
    EXPECT_FALSE(seen[i].header("Expect")) << i;
  }
  EXPECT_EQ(seen[4].method, "GET");
  EXPECT_EQ(seen[4].body, "");
  // One after another, the loads share one kept-alive connection; beside a
  // load under way, the plain GET goes through a loader, on its own.
  EXPECT_EQ(server->connectionCount(), test_support::heldLoadUnderWay() ? 2u : 1u);
}

TEST(URLConnectionTest, PlainGetsOneAfterAnotherKeepOnlyTheirOwnHeadersAndCredentials) {
  auto server = HTTPTestServer::start();
  server->setHandler("/secret", [](const test_support::HTTPRecordedRequest& r) {
    if (r.header("Authorization") == "Basic dTpw") return HTTPReply::text(200, "in");
    return HTTPReply::text(401, "no").header("WWW-Authenticate", "Basic realm=\"r\"");
  });
  server->setDefaultHandler(
      [](const test_support::HTTPRecordedRequest& r) { return HTTPReply::text(200, r.path); });

  URLRequest tagged(URL(server->url("/tagged")));
  tagged.setValueForHTTPHeaderField("X-Once", "1");
  EXPECT_EQ(load(tagged)->body, "/tagged");
  EXPECT_EQ(load(URLRequest(URL(server->url("/plain"))))->body, "/plain");
  // A GET that answers a challenge, then plain GETs of the same page.
  auto authorized = std::make_shared<Recorder>();
  authorized->challengeHook = [](const AuthenticationChallenge& c) {
    c.sender()->useCredential(URLCredential::withUser("u", "p"), c);
  };
  EXPECT_EQ(load(URLRequest(URL(server->url("/secret"))), authorized)->body, "in");
  for (int i = 0; i < 2; ++i) {
    auto refused = load(URLRequest(URL(server->url("/secret"))));
    EXPECT_EQ(refused->response->statusCode(), 401) << i;
    EXPECT_EQ(refused->body, "no") << i;
  }
  // A body after the plain GETs, then a GET again.
  URLRequest post(URL(server->url("/posted")));
  post.setHTTPMethod("POST");
  post.setHTTPBody(platform::Bytes{'b', '=', '2'});
  EXPECT_EQ(load(post)->body, "/posted");
  EXPECT_EQ(load(URLRequest(URL(server->url("/last"))))->body, "/last");
  // Bodies and GETs taking turns: each body load takes the handle the one
  // before it left (the GETs keep theirs), and sends only its own.
  URLRequest put(URL(server->url("/put")));
  put.setHTTPMethod("PUT");
  put.setHTTPBody(platform::Bytes{'c'});
  put.setValueForHTTPHeaderField("Content-Type", "text/plain");
  EXPECT_EQ(load(put)->body, "/put");
  EXPECT_EQ(load(URLRequest(URL(server->url("/after"))))->body, "/after");

  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0].header("X-Once"), "1");
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i].header("X-Once")) << i;
  EXPECT_FALSE(seen[2].header("Authorization"));
  EXPECT_EQ(seen[3].header("Authorization"), "Basic dTpw");
  for (std::size_t i : {4u, 5u, 6u, 7u}) EXPECT_FALSE(seen[i].header("Authorization")) << i;
  EXPECT_EQ(seen[6].method, "POST");
  EXPECT_EQ(seen[6].body, "b=2");
  EXPECT_EQ(seen[7].method, "GET");
  EXPECT_EQ(seen[7].body, "");
  EXPECT_FALSE(seen[7].header("Content-Type"));
  EXPECT_EQ(seen[8].method, "PUT");
  EXPECT_EQ(seen[8].body, "c");
  EXPECT_EQ(seen[8].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[9].method, "GET");
  EXPECT_EQ(seen[9].body, "");
  EXPECT_FALSE(seen[9].header("Content-Type"));
}

TEST(URLConnectionTest, PlainGetsOneAfterAnotherSendExactlyTheirOwnHeaderFields) {
  // Handles that served a plain GET keep its header list for the next one
  // with the same fields; any difference must build a new list.
  auto server = HTTPTestServer::start();
  server->setDefaultHandler(
      [](const test_support::HTTPRecordedRequest& r) { return HTTPReply::text(200, r.path); });
  const std::vector<std::vector<std::pair<std::string, std::string>>> sets = {
      {{"X-A", "1"}, {"X-B", "two"}},
      {{"X-A", "1"}, {"X-B", "two"}},
      {{"X-A", "1"}, {"X-B", "tw"}},
      {{"X-A", "1"}, {"X-B", "twO"}},
      {{"X-A", "1"}},
      {{"X-A", "1"}, {"X-B", "two"}, {"X-C", "3"}},
      {{"X-B", "two"}, {"X-A", "1"}},
      {{"X-A", ""}},
      {{"X-A", "1"}},
      {},
      {{"X-A", "1"}, {"X-B", "two"}},
  };
  for (std::size_t i = 0; i < sets.size(); ++i) {
    URLRequest request(URL(server->url("/" + std::to_string(i))));
    for (const auto& [name, value] : sets[i]) request.allHTTPHeaderFields().add(name, value);
    EXPECT_EQ(load(request)->body, "/" + std::to_string(i));
  }
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    for (const char* name : {"X-A", "X-B", "X-C"}) {
      std::optional<std::string> expected;
      for (const auto& [n, v] : sets[i]) {
        if (n == name) expected = v;
      }
      EXPECT_EQ(seen[i].header(name), expected) << i << " " << name;
    }
  }
}

TEST(URLConnectionTest, SecureGetsOneAfterAnotherAreEachJudgedByTheirOwnDelegate) {
  // GETs over https may reuse the handle of the GET before them; the server of
  // each must still be judged by its own delegate, on the kept connection,
  // and nothing of a secure GET may reach a plain one on the same handle.
  auto tls = startPathEchoingTLS("Reuse CA");
  auto plainServer = HTTPTestServer::start();
  plainServer->setDefaultHandler(
      [](const test_support::HTTPRecordedRequest& r) { return HTTPReply::text(200, r.path); });
  auto secureGet = [&](const std::string& path, bool accept) {
    return load(URLRequest(URL(tls->localhostURL(path))), judgingRecorder(accept));
  };
  const std::vector<std::string> trusted = {"challenge:NSURLAuthenticationMethodServerTrust",
                                            "response", "data", "finish"};
  EXPECT_EQ(secureGet("/1", true)->events, trusted);
  EXPECT_EQ(secureGet("/2", true)->events, trusted);
  auto refused = secureGet("/3", false);
  EXPECT_EQ(refused->events,
            (std::vector<std::string>{"challenge:NSURLAuthenticationMethodServerTrust", "fail"}));
  EXPECT_EQ(refused->error.code(), -1202);
  auto plain = load(URLRequest(URL(plainServer->url("/plain"))));
  EXPECT_EQ(plain->events, (std::vector<std::string>{"response", "data", "finish"}));
  EXPECT_EQ(plain->body, "/plain");
  auto last = secureGet("/4", true);
  EXPECT_EQ(last->events, trusted);
  EXPECT_EQ(last->body, "/4");
  // A load refused before its request sends nothing.
  auto seen = tls->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/1");
  EXPECT_EQ(seen[1].path, "/2");
  EXPECT_EQ(seen[2].path, "/4");
}

TEST(URLConnectionTest, SecurePostsOneAfterAnotherAreEachJudgedAndSendOnlyTheirOwnBody) {
  // A POST with its body in memory may reuse the handle of the POST before
  // it, unreset: each must still be judged by its own delegate, report its
  // upload to its own transfer, and send only its own body and fields.
  auto tls = startPathEchoingTLS("Post CA");
  auto securePost = [&](const std::string& path, const std::string& body, bool accept,
                        const char* contentType) {
    URLRequest request(URL(tls->localhostURL(path)));
    request.setHTTPMethod("POST");
    request.setHTTPBody(platform::Bytes(body.begin(), body.end()));
    if (contentType) request.setValueForHTTPHeaderField("Content-Type", contentType);
    return load(std::move(request), judgingRecorder(accept));
  };
  const std::vector<std::string> trusted = {"challenge:NSURLAuthenticationMethodServerTrust",
                                            "response", "data", "finish"};
  EXPECT_EQ(securePost("/1", "a=1", true, "text/plain")->events, trusted);
  auto refused = securePost("/2", "b=2", false, nullptr);
  EXPECT_EQ(refused->events,
            (std::vector<std::string>{"challenge:NSURLAuthenticationMethodServerTrust", "fail"}));
  EXPECT_EQ(refused->error.code(), -1202);
  EXPECT_EQ(securePost("/3", "longer=3", true, nullptr)->events, trusted);
  // A GET between two POSTs, then a POST again.
  EXPECT_EQ(load(URLRequest(URL(tls->localhostURL("/get"))), judgingRecorder(true))->body, "/get");
  EXPECT_EQ(securePost("/4", "d", true, "text/x")->body, "/4");
  // The same fields again (the kept header list serves), then fewer.
  EXPECT_EQ(securePost("/5", "e=5", true, "text/x")->body, "/5");
  EXPECT_EQ(securePost("/6", "f=6", true, nullptr)->body, "/6");
  auto seen = tls->requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].body, "a=1");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[1].path, "/3");
  EXPECT_EQ(seen[1].body, "longer=3");
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "d");
  EXPECT_EQ(seen[3].header("Content-Type"), "text/x");
  EXPECT_EQ(seen[4].body, "e=5");
  EXPECT_EQ(seen[4].header("Content-Type"), "text/x");
  EXPECT_EQ(seen[5].body, "f=6");
  EXPECT_FALSE(seen[5].header("Content-Type"));
  for (const auto& request : seen) EXPECT_FALSE(request.header("Expect")) << request.path;
}

TEST(URLConnectionTest, ALoadStartedByABlockIsSentBeforeTheNextBlockRuns) {
  // The second block waits on the network thread for the server to see the
  // request the first one started: were loads sent only once the thread
  // ran out of blocks, it would wait out its limit. The first load opens a
  // connection, the second goes over it kept alive, each the only load out.
  auto server = HTTPTestServer::start();
  server->setReply("/first", HTTPReply::text(200, "1"));
  server->setReply("/second", HTTPReply::text(200, "2"));
  auto& thread = platform::urlloading::NetworkThread::shared();
  for (const std::string name : {"first", "second"}) {
    SCOPED_TRACE(name);
    const std::size_t before = server->requests().size();
    auto rec = std::make_shared<Recorder>();
    auto connection = URLConnection::create(URLRequest(URL(server->url("/" + name))), rec);
    std::promise<bool> seenInTime;
    thread.perform([&] {
      // Both blocks are queued before the thread takes either.
      thread.perform([&] { connection->start(); });
      thread.perform([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server->requests().size() == before && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seenInTime.set_value(server->requests().size() > before);
      });
    });
    EXPECT_TRUE(seenInTime.get_future().get());
    ASSERT_TRUE(rec->wait());
    EXPECT_EQ(rec->body, name == "first" ? "1" : "2");
  }
  EXPECT_EQ(server->connectionCount(), 1U);
}

TEST(URLConnectionTest, ManyLoadsAtOnceEachEndOnceWithTheirOwnBody) {
  auto server = HTTPTestServer::start();
  server->setDefaultHandler([](const test_support::HTTPRecordedRequest& r) {
    HTTPReply reply = HTTPReply::text(200, r.path + std::string(r.path.size() * 300, '.'));
    // Some answers come in pieces and late, so transfers overlap.
    if (r.path.size() % 3 == 0) {
      reply.chunks = {r.path, std::string(r.path.size() * 300, '.')};
      reply.chunkDelaySeconds = 0.005;
    }
    return reply;
  });
  constexpr int kLoads = 40;
  std::vector<std::shared_ptr<Recorder>> recorders;
  std::vector<std::shared_ptr<URLConnection>> connections;
  for (int i = 0; i < kLoads; ++i) {
    recorders.push_back(std::make_shared<Recorder>());
    connections.push_back(URLConnection::create(
        URLRequest(URL(server->url("/" + std::to_string(i)))), recorders.back()));
  }
  for (auto& c : connections) c->start();
  for (int i = 0; i < kLoads; ++i) {
    ASSERT_TRUE(recorders[i]->wait()) << i;
    const std::string path = "/" + std::to_string(i);
    EXPECT_EQ(recorders[i]->events, (std::vector<std::string>{"response", "data", "finish"}));
    EXPECT_EQ(recorders[i]->body, path + std::string(path.size() * 300, '.'));
  }
}

TEST(NetworkThreadTest, BlocksPerformedFromManyThreadsAllRunOnceInEachThreadsOrder) {
  auto& thread = platform::urlloading::NetworkThread::shared();
  constexpr int kThreads = 4;
  constexpr int kBlocks = 500;
  std::vector<std::vector<int>> seen(kThreads);  // network thread only
  std::promise<void> all;
  std::atomic<int> remaining{kThreads * kBlocks};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        thread.perform([&, t, i] {
          seen[t].push_back(i);
          if (remaining.fetch_sub(1) == 1) all.set_value();
        });
        if (i % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
  std::vector<int> expected(kBlocks);
  for (int i = 0; i < kBlocks; ++i) expected[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << t;
}

TEST(NetworkThreadTest, PerformRunsInOrderOnTheNamedThread) {
  auto& thread = platform::urlloading::NetworkThread::shared();
  std::promise<std::vector<int>> result;
  auto order = std::make_shared<std::vector<int>>();
  for (int i = 0; i < 5; ++i) thread.perform([order, i] { order->push_back(i); });
  thread.perform([&, order] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "NKNetworking");
    result.set_value(*order);
  });
  EXPECT_EQ(result.get_future().get(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(NetworkThreadTest, BlocksPerformedFromTheThreadItselfNeedNoOtherWakeUp) {
  // Each block hands the next one to the idle thread from the thread itself;
  // a wake-up lost there would leave every step waiting out a full idle
  // sleep (a second), far past the safety limit below.
  auto& thread = platform::urlloading::NetworkThread::shared();
  constexpr int kSteps = 40;
  std::promise<int> done;
  std::function<void(int)> step = [&](int n) {
    EXPECT_TRUE(thread.isCurrent());
    if (n == kSteps) {
      done.set_value(n);
      return;
    }
    thread.perform([&, n] { step(n + 1); });
  };
  thread.perform([&] { step(0); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(future.get(), kSteps);
}

TEST(NetworkThreadTest, BlocksPerformedFromOtherThreadsWakeItWhateverItIsDoing) {
  // Blocks come after pauses of different lengths, so that they find the
  // thread busy, polling before it sleeps, just going to sleep or asleep.
  // A lost wake-up would leave a block waiting out a full idle sleep (a
  // second).
  auto& thread = platform::urlloading::NetworkThread::shared();
  const int pausesMicros[] = {0, 20, 100, 300, 1000, 3000, 10000, 30000};
  for (int round = 0; round < 3; ++round) {
    for (int pause : pausesMicros) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause));
      std::promise<void> ran;
      const auto start = std::chrono::steady_clock::now();
      thread.perform([&] { ran.set_value(); });
      ran.get_future().wait();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
          << "after a pause of " << pause << " us";
    }
  }
}

TEST(NetworkThreadTest, LazyBlocksRunOnTheThreadInOrderAndNeverInsideTheCall) {
  auto& thread = platform::urlloading::NetworkThread::shared();
  auto order = std::make_shared<std::vector<int>>();  // network thread only
  std::promise<std::vector<int>> result;
  for (int i = 0; i < 5; ++i) {
    thread.performLazily([order, i] {
      EXPECT_TRUE(platform::urlloading::NetworkThread::shared().isCurrent());
      order->push_back(i);
    });
  }
  // From the thread itself a lazy block still waits for the next round.
  thread.perform([&, order] {
    auto returned = std::make_shared<bool>(false);
    thread.performLazily([&, order, returned] {
      EXPECT_TRUE(*returned);
      result.set_value(*order);
    });
    *returned = true;
  });
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<int>{0, 1, 2, 3, 4}));

  // An idle thread gets to them without any other block to wake it.
  std::promise<void> idle;
  thread.performLazily([&] { idle.set_value(); });
  EXPECT_EQ(idle.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
}

}  // namespace
