// URLConnection's transfer: one load on the network thread (or on a loader),
// its libcurl callbacks, redirects, challenges and server trust.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>
#include <utility>

#include "platform/urlloading/poll_gate.h"
#include "platform/urlloading/url_connection.h"
#include "platform/urlloading/url_connection_internal.h"

namespace platform::urlloading {

namespace {

// The chain a TLS peer presented, leaf first, without repeating the leaf.
std::vector<security::Certificate> presentedChain(X509* leaf, STACK_OF(X509) * chain) {
  std::vector<security::Certificate> presented;
  if (leaf) presented.push_back(security::Certificate::fromNative(leaf));
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (c == leaf || (leaf && X509_cmp(c, leaf) == 0)) continue;
    presented.push_back(security::Certificate::fromNative(c));
  }
  return presented;
}

// What the system trusts, as far as an evaluation can tell it changed: the
// trusted-CA bundle's presence, size and time of change (what
// platform/security reloads its store on).
struct TrustedBundleStamp {
  bool exists = false;
  off_t size = 0;
  std::int64_t seconds = 0;
  long nanoseconds = 0;
  friend bool operator==(const TrustedBundleStamp&, const TrustedBundleStamp&) = default;
};

TrustedBundleStamp trustedBundleStamp() {
  struct stat st {};
  if (::stat(security::trustedCABundlePathForThisThread().c_str(), &st) != 0) return {};
  return {true, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// A policy under which a delegate accepted a TLS connection's server, for
// one host, while the system trusted what `stamp` saw.
struct Acceptance {
  std::string host;
  ServerTrustPolicy policy;
  TrustedBundleStamp stamp;
  friend bool operator==(const Acceptance&, const Acceptance&) = default;
};

// The acceptances of one TLS connection (guarantee 3). Lives as long as the
// connection's SSL object; a refusal is never recorded, so a connection is
// only spared a challenge under a policy that accepted its server, while
// the system trusts what it did then.
// `leaf` is the server certificate they were made for (held): a
// connection that presents another one (renegotiation is refused, so it
// should never) has its acceptances forgotten.
struct AcceptedTrust {
  std::mutex mutex;
  X509* leaf = nullptr;
  std::vector<Acceptance> accepted;
  ~AcceptedTrust() { X509_free(leaf); }
};

void freeAcceptedTrust(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<AcceptedTrust*>(data);
}

bool sameCertificate(X509* a, X509* b) {
  return a != nullptr && b != nullptr && (a == b || X509_cmp(a, b) == 0);
}

int acceptedTrustIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeAcceptedTrust);
  return index;
}

// Whether `acceptance` accepted the server of `ssl` while it presented
// `leaf`.
bool wasAccepted(SSL* ssl, X509* leaf, const Acceptance& acceptance) {
  const int index = acceptedTrustIndex();
  auto* trust = index >= 0 ? static_cast<AcceptedTrust*>(SSL_get_ex_data(ssl, index)) : nullptr;
  if (trust == nullptr) return false;
  std::lock_guard lock(trust->mutex);
  return sameCertificate(trust->leaf, leaf) &&
         std::find(trust->accepted.begin(), trust->accepted.end(), acceptance) !=
             trust->accepted.end();
}

void rememberAccepted(SSL* ssl, X509* leaf, Acceptance acceptance) {
  const int index = acceptedTrustIndex();
  if (index < 0 || leaf == nullptr) return;
  auto* trust = static_cast<AcceptedTrust*>(SSL_get_ex_data(ssl, index));
  if (trust == nullptr) {
    trust = new AcceptedTrust();
    if (SSL_set_ex_data(ssl, index, trust) != 1) {
      delete trust;
      return;
    }
  }
  std::lock_guard lock(trust->mutex);
  if (!sameCertificate(trust->leaf, leaf)) {
    // What was accepted for another certificate says nothing about this one.
    trust->accepted.clear();
    X509_up_ref(leaf);
    X509_free(trust->leaf);
    trust->leaf = leaf;
  }
  // A process has a few policies; the bound keeps the list short whatever
  // callers do.
  if (trust->accepted.size() >= 8) trust->accepted.erase(trust->accepted.begin());
  trust->accepted.push_back(std::move(acceptance));
}

constexpr int kMaximumRedirects = 16;

std::int64_t codeForCurl(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kURLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return kURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return kURLErrorTimedOut;
    case CURLE_WEIRD_SERVER_REPLY:
      return kURLErrorBadServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION:
      return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_USE_SSL_FAILED:
      return kURLErrorSecureConnectionFailed;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_READ_ERROR:
      return kURLErrorNetworkConnectionLost;
    default:
      return kURLErrorUnknown;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The status code of an HTTP status line ("HTTP/1.1 200 OK"), or nullopt
// when the line is not one.
std::optional<long> parseStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (!detail::isStatusLine(line)) return std::nullopt;
  std::size_t at = 5;
  auto digit = [&](std::size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  if (!digit(at)) return std::nullopt;
  ++at;
  if (at < line.size() && line[at] == '.') {
    if (!digit(at + 1)) return std::nullopt;
    at += 2;
  }
  if (at >= line.size() || line[at] != ' ') return std::nullopt;
  ++at;
  if (!digit(at) || !digit(at + 1) || !digit(at + 2)) return std::nullopt;
  if (at + 3 < line.size() && line[at + 3] != ' ') return std::nullopt;
  const long code = (line[at] - '0') * 100 + (line[at + 1] - '0') * 10 + (line[at + 2] - '0');
  if (code < 100) return std::nullopt;
  return code;
}

// A "Content-Length" value: decimal digits only, and few enough to be a
// length (a reply cannot carry 10^18 bytes). nullopt when it is not one.
std::optional<std::int64_t> parseContentLength(std::string_view value) {
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The lines a transfer with a body adds after its fields, to keep libcurl
// from adding its own (without a body it adds neither).
void appendBodyHeaderLines(curl_slist*& list, const HeaderFields& fields) {
  list = curl_slist_append(list, "Expect:");
  if (!fields.contains("Content-Type")) list = curl_slist_append(list, "Content-Type:");
}

// Whether `list` holds exactly the lines a transfer builds for `fields`
// ("Name: value", or "Name;" for an empty value), in order, followed for a
// transfer with a body by appendBodyHeaderLines' lines.
bool sameHeaderLines(const curl_slist* list, const HeaderFields& fields, bool hasBody) {
  auto next = [&list](std::string_view expected) {
    if (list == nullptr || std::string_view(list->data) != expected) return false;
    list = list->next;
    return true;
  };
  for (const auto& [name, value] : fields.fields()) {
    if (list == nullptr) return false;
    std::string_view line(list->data);
    const std::string_view separator = value.empty() ? ";" : ": ";
    if (line.size() != name.size() + separator.size() + value.size() ||
        line.substr(0, name.size()) != name ||
        line.substr(name.size(), separator.size()) != separator ||
        line.substr(name.size() + separator.size()) != value) {
      return false;
    }
    list = list->next;
  }
  if (hasBody &&
      (!next("Expect:") || (!fields.contains("Content-Type") && !next("Content-Type:")))) {
    return false;
  }
  return list == nullptr;
}

// libcurl (7.88) ends a transfer whose chunked body is framed wrongly (a
// size that is not hexadecimal or too large, such as 2^63, data that does
// not end where its size says) with CURLE_RECV_ERROR, as it ends one whose
// connection failed mid-body; only its error text tells them apart:
// "<what was wrong> in chunked-encoding".
bool isChunkedFramingFailure(std::string_view text) {
  return text.ends_with(" in chunked-encoding");
}

// libcurl (7.88) says which host and port it could not connect to only in
// its error text: "Failed to connect to <host> port <port> after ...". A
// load connects to its URL's server or to the proxy of the desktop's
// settings, so another host or port than the URL's is that proxy. A text
// that does not read so names none.
bool failedToConnectToAnotherEndpoint(std::string_view text, const URL& url) {
  constexpr std::string_view kPrefix = "Failed to connect to ";
  constexpr std::string_view kPort = " port ";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  const std::size_t portAt = text.find(kPort);
  if (portAt == std::string_view::npos) return false;
  const std::string_view host = text.substr(0, portAt);
  text.remove_prefix(portAt + kPort.size());
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end == text.data()) return false;
  std::string_view urlHost = url.host();
  if (urlHost.size() >= 2 && urlHost.front() == '[' && urlHost.back() == ']') {
    urlHost = urlHost.substr(1, urlHost.size() - 2);
  }
  const int urlPort = url.port().value_or(url.scheme() == "https" ? 443 : 80);
  return !equalsIgnoringCase(host, urlHost) || port != urlPort;
}

// The error of a load that could not take its reply in for want of memory.
Error outOfMemoryError() {
  return Error(kPOSIXErrorDomain, ENOMEM,
               Value::dictionary({{kLocalizedDescriptionKey,
                                   Value("There is not enough memory to take the response in.")}}));
}

// The origin a connection serves, as IdleConnections counts it.
std::size_t originKey(const URL& url) {
  const bool secure = url.scheme() == "https";
  const auto port = static_cast<std::size_t>(url.port().value_or(secure ? 443 : 80));
  return std::hash<std::string_view>{}(url.host()) ^ (port << 1 | (secure ? 1 : 0));
}

// Methods whose request may go to the server twice with the effect of once
// (RFC 9110, 9.2.2: the safe methods GET, HEAD, OPTIONS and TRACE, and PUT
// and DELETE). Only such a request is repeated when the kept connection it
// went on turns out closed: the server may have acted on it before it
// closed, and a POST (or PATCH, or any other) must not be acted on twice.
// Methods are case-sensitive.
bool mayRepeat(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

bool sameOrigin(const URL& a, const URL& b) {
  auto port = [](const URL& u) { return u.port().value_or(u.scheme() == "https" ? 443 : 80); };
  return a.scheme() == b.scheme() && equalsIgnoringCase(a.host(), b.host()) && port(a) == port(b);
}

}  // namespace

bool URLConnection::Transfer::begin() {
  const URLRequest& req = *conn->current_;
  const URL& url = req.url();
  status = 0;
  headers.clear();
  responseDelivered = false;
  discardBody = false;
  pendingRestart.reset();
  uploadReported = 0;
  uploadExpected = -1;
  response.reset();
  headBytes = 0;
  bodyBytes = 0;
  trustEvaluated = false;
  requestsSent = 0;
  connectionClosed = false;
  endedWell = false;
  countsConnection = false;
  pool = nullptr;
  touch();
  if (!url.isValid() || url.host().empty()) {
    fail(makeURLError(kURLErrorBadURL, url));
    return false;
  }
  if (url.scheme() != "http" && url.scheme() != "https") {
    fail(makeURLError(kURLErrorUnsupportedURL, url));
    return false;
  }
  // The method goes into the request line as it stands: one that is not a
  // token could end that line and start another request.
  const std::string& method = req.HTTPMethod();
  if (!isValidHTTPMethod(method)) {
    fail(makeURLError(
        kURLErrorBadURL, url,
        "The request method " + errorExcerpt(method) + " is not a valid HTTP method."));
    return false;
  }
  const bool hasStream = req.HTTPBodyStream() != nullptr;
  const bool hasBody = hasStream || !req.HTTPBody().empty();
  using EasyUse = NetworkThread::Impl::EasyUse;
  use = EasyUse::kClean;
  const bool secure = url.scheme() == "https";
  // A repeat takes a new connection, on a handle reset afterwards.
  if (!(credential && !credential->user().empty()) && !repeating) {
    if (method == "GET" && !hasBody) {
      use = secure ? EasyUse::kPlainSecureGet : EasyUse::kPlainGet;
    } else if (method == "POST" && hasBody && !hasStream) {
      use = secure ? EasyUse::kPlainSecurePost : EasyUse::kPlainPost;
    }
  }
  bool keeps = false;
  curl_slist* keptHeaders = nullptr;
  easy = thread->takeEasy(use, keeps, keptHeaders);
  if (!easy) {
    fail(makeURLError(kURLErrorUnknown, url));
    return false;
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.absoluteString().c_str());
  errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  if (thread->guardFirstFieldLine) {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::debugCallback);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max(1.0, req.timeoutInterval() * 1000)));
  // The same for every transfer (a handle kept from a plain GET or POST has
  // them).
  if (!keeps) {
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
    // Through a proxy's tunnel (the desktop's https_proxy), the proxy's own
    // answer to CONNECT is not the server's response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Sees every request before it is sent (a second one of an attempt is
    // libcurl's repeat after a closed kept connection; a kept https
    // connection has its server judged).
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::prerequestCallback);
  }
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);

  // Only a body, or a field that may not go on the wire, changes the fields
  // sent. Such a field is left out here, the one place every request's
  // fields become lines, so no caller's text can add a line or a request.
  std::optional<HeaderFields> edited;
  const HeaderFields& given = req.allHTTPHeaderFields();
  const bool unsafe = std::any_of(given.fields().begin(), given.fields().end(), [](const auto& f) {
    return !isValidHeaderFieldName(f.first) || !isValidHeaderFieldValue(f.second);
  });
  if (unsafe) {
    edited.emplace();
    for (const auto& [name, value] : given.fields()) {
      if (isValidHeaderFieldName(name) && isValidHeaderFieldValue(value)) edited->add(name, value);
    }
  } else if (hasBody) {
    edited = given;
  }
  setMethodAndBody(keeps, hasBody ? &*edited : nullptr);
  setHeaderLines(edited ? *edited : given, keptHeaders, hasBody);
  setCredentialAndTLS(keeps, hasStream);
  if (use == EasyUse::kPlainGet && beginOnLoader()) return true;
  thread->active[easy] = self();
  if (curl_multi_add_handle(thread->multi, easy) != CURLM_OK) {
    fail(makeURLError(kURLErrorUnknown, url));
    return false;
  }
  added = true;
  thread->added = true;
  ++thread->addedCount;
  return true;
}

void URLConnection::Transfer::setMethodAndBody(bool keepsPlainGet, HeaderFields* bodyFields) {
  const URLRequest& req = *conn->current_;
  const std::string& method = req.HTTPMethod();
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (bodyFields) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (req.HTTPBodyStream()) {
      std::int64_t length = -1;
      if (auto cl = bodyFields->get("Content-Length")) {
        try {
          length = std::stoll(*cl);
        } catch (...) {
          length = -1;
        }
      }
      bodyFields->remove("Content-Length");
      req.HTTPBodyStream()->open();
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::readCallback);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      uploadExpected = length;
    } else {
      bodyFields->remove("Content-Length");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.HTTPBody().size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, req.HTTPBody().data());
      uploadExpected = static_cast<std::int64_t>(req.HTTPBody().size());
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  } else if (method == "GET") {
    if (!keepsPlainGet) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void URLConnection::Transfer::setHeaderLines(const HeaderFields& sent, curl_slist* keptHeaders,
                                             bool hasBody) {
  if (keptHeaders && sameHeaderLines(keptHeaders, sent, hasBody)) {
    headerList = keptHeaders;
  } else {
    curl_slist_free_all(keptHeaders);
    std::string line;
    for (const auto& [name, value] : sent.fields()) {
      line.assign(name);
      line.append(value.empty() ? ";" : ": ");
      line.append(value);
      headerList = curl_slist_append(headerList, line.c_str());
    }
    if (hasBody) appendBodyHeaderLines(headerList, sent);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
}

void URLConnection::Transfer::setCredentialAndTLS(bool keeps, bool hasStream) {
  if (credential && !credential->user().empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, credential->user().c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, credential->password().c_str());
  }
  // A body read from a stream cannot be sent again, which is what a kept
  // connection found closed by the server would need: such loads take a new
  // connection (and still resume the session), as does the repeat of a
  // request that found its kept connection closed.
  if (hasStream || repeating) curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  if (conn->current_->url().scheme() != "https") return;
  // The callback's data is this transfer's own; a handle kept from a load
  // of the same kind has the rest.
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  if (!keeps) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);  // judged in verifyChainCallback
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::sslContextCallback);
    // Connections are kept for later loads and TLS sessions resumed; a load
    // on a kept connection or a resumed session has its server judged
    // before its request is sent (prerequestCallback).
    curl_easy_setopt(easy, CURLOPT_SHARE, thread->share);
  }
}

namespace {

// Loads the network thread carries out itself before further plain GETs
// go to loaders: a lone load keeps the latency of no hand-over, and a
// burst spreads its socket work over more than one processor. A load begun
// while more blocks wait to run goes to a loader even when the thread has
// none of its own: sending it here would hold the burst's other starts
// back for the whole of libcurl's work on it.
constexpr std::size_t kOwnLoadsBeforeLoaders = 1;

// Called on a loader when a job has events: they are played on the
// network thread, unless the load has let the job go by then.
void notifyLoaderEvents(const std::shared_ptr<detail::LoaderJob>& job) {
  NetworkThread::shared().perform([job] {
    if (auto* transfer = static_cast<URLConnection::Transfer*>(job->owner())) {
      transfer->playLoaderEvents();
    }
  });
}

}  // namespace

bool URLConnection::Transfer::beginOnLoader() {
  origin = originKey(conn->current_->url());
  countsConnection = true;
  detail::Loader* loader = nullptr;
  // While processors are scarce (the poll gate is closed), a load stays
  // here when this thread holds an idle connection to its server: a
  // hand-over would cost the loader's wake-up and this thread's, each
  // waiting for a processor, where the socket work here costs neither.
  if ((thread->active.size() - thread->onLoaders >= kOwnLoadsBeforeLoaders ||
       thread->moreBlocksWait()) &&
      (PollGate::shared().isOpen() || !thread->idleConnections.has(origin))) {
    // A loader that holds an idle connection to the server first: another
    // would open one more connection for it.
    loader = detail::Loader::pick(origin);
  }
  if (!loader) {
    thread->idleConnections.take(origin);
    return false;
  }
  loader->idle.take(origin);
  pool = loader;
  job = std::make_shared<detail::LoaderJob>(easy, conn->current_->maximumResponseLength(),
                                            thread->guardFirstFieldLine, &notifyLoaderEvents, this);
  thread->active[easy] = self();
  ++thread->onLoaders;
  const bool burst = thread->moreBlocksWait();
  if (detail::Loader::start(loader, job, burst)) {
    if (std::find(thread->loadersToWake.begin(), thread->loadersToWake.end(), loader) ==
        thread->loadersToWake.end()) {
      thread->loadersToWake.push_back(loader);
    }
  }
  return true;
}

void URLConnection::Transfer::giveConnectionBack() {
  if (!countsConnection) return;
  countsConnection = false;
  (pool ? pool->idle : thread->idleConnections).giveBack(origin);
}

void URLConnection::Transfer::takeCallbacksBack() {
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::prerequestCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  if (thread->guardFirstFieldLine) {
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &Transfer::debugCallback);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
  }
}

void URLConnection::Transfer::playLoaderEvents() {
  auto keep = self();
  const std::shared_ptr<detail::LoaderJob> playing = job;
  using Kind = detail::LoaderEvent::Kind;
  for (detail::LoaderEvent& event : playing->takeEvents()) {
    if (job != playing) return;  // the load let the job go meanwhile
    const size_t length = event.bytes.size();
    switch (event.kind) {
      case Kind::kHeaderLine:
      case Kind::kData: {
        const size_t taken = event.kind == Kind::kHeaderLine
                                 ? headerCallback(event.bytes.data(), 1, length, this)
                                 : writeCallback(event.bytes.data(), 1, length, this);
        // Refused: the load ends as libcurl ends one whose callback refused.
        if (taken != length) {
          onDone(CURLE_WRITE_ERROR);
          return;
        }
        break;
      }
      case Kind::kDone:
        --thread->onLoaders;
        job->letGo(nullptr);  // done: the handle is this thread's again
        job.reset();
        takeCallbacksBack();
        connectionClosed = event.connectionClosed;
        event.bytes.copy(errorText, sizeof errorText - 1);
        errorText[std::min(event.bytes.size(), sizeof errorText - 1)] = '\0';
        if (event.foldedFirstFieldLine) {
          pendingError = makeURLError(kURLErrorBadServerResponse, conn->current_->url());
          dropEasy = true;
          fail(*pendingError);
          return;
        }
        onDone(event.result);
        return;
    }
  }
}

void URLConnection::Transfer::fail(const Error& error) {
  auto keep = self();
  auto delegate = conn->delegate_;
  detach();
  conn->delegate_.reset();
  if (conn->cancelled_ || !delegate) return;
  delegate->connectionDidFailWithError(*conn, error);
}

void URLConnection::Transfer::finish() {
  auto keep = self();
  auto delegate = conn->delegate_;
  detach();
  conn->delegate_.reset();
  if (conn->cancelled_ || !delegate) return;
  // The response is not needed here after this.
  if (response) {
    delegate->connectionWillCacheResponse(*conn, CachedURLResponse{std::move(*response), {}});
  }
  if (conn->cancelled_) return;
  delegate->connectionDidFinishLoading(*conn);
}

void URLConnection::Transfer::onDone(CURLcode result) {
  auto keep = self();
  if (result == CURLE_OK) {
    endedWell = true;
    giveConnectionBack();
  }
  if (cancelled()) {
    detach();
    conn->delegate_.reset();
    return;
  }
  if (pendingError) {
    fail(*pendingError);
    return;
  }
  if (trustRejected) {
    fail(makeURLError(kURLErrorServerCertificateUntrusted, conn->current_->url()));
    return;
  }
  if (connectionClosed) {
    // The kept connection the request went on was closed before any byte
    // of the response came (libcurl was about to send it again). Once, and
    // only when the server cannot tell a repeat, it goes again on a new
    // connection. (A streamed body, which could not go again, never goes on
    // a kept connection.)
    const URLRequest& req = *conn->current_;
    if (repeating || !mayRepeat(req.HTTPMethod()) || req.HTTPBodyStream()) {
      fail(makeURLError(kURLErrorNetworkConnectionLost, conn->current_->url()));
      return;
    }
    detach();
    repeating = true;
    begin();
    return;
  }
  if (result == CURLE_OK && pendingRestart) {
    URLRequest next = std::move(*pendingRestart);
    detach();
    conn->current_ = std::make_shared<const URLRequest>(std::move(next));
    repeating = false;
    begin();
    return;
  }
  if (result != CURLE_OK) {
    fail(classifyFailure(result));
    return;
  }
  if (!responseDelivered) {
    // A reply without a complete head (should not happen with HTTP).
    fail(makeURLError(kURLErrorNetworkConnectionLost, conn->current_->url()));
    return;
  }
  finish();
}

Error URLConnection::Transfer::classifyFailure(CURLcode result) {
  const URL& url = conn->current_->url();
  const std::string_view text(errorText);
  long connectCode = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) != CURLE_OK) connectCode = 0;
  if (result == CURLE_UNSUPPORTED_PROTOCOL) {
    // The scheme was checked before the transfer began: what libcurl did
    // not take is the reply, which is not HTTP.
    return makeURLError(kURLErrorBadServerResponse, url, "The server sent an invalid status line.");
  }
  if (result == CURLE_OUT_OF_MEMORY && !responseDelivered) {
    // Before the head is complete, libcurl runs out of memory only when it
    // refuses a header line longer than its own limit (100 KB).
    return makeURLError(kURLErrorBadServerResponse, url,
                        "The server sent a response header longer than the limit.");
  }
  if (result == CURLE_BAD_FUNCTION_ARGUMENT && !responseDelivered) {
    // What libcurl answers to a folded line with no field before it.
    return makeURLError(kURLErrorBadServerResponse, url);
  }
  if (result == CURLE_OUT_OF_MEMORY) return outOfMemoryError();
  if (result == CURLE_RECV_ERROR && responseDelivered && isChunkedFramingFailure(text)) {
    return makeURLError(kURLErrorBadServerResponse, url,
                        "The server sent an invalid chunked body.");
  }
  // The proxy of the desktop's settings, where it is what failed: the
  // server was never asked.
  if (connectCode == 407) return makeURLError(kURLErrorUserAuthenticationRequired, url);
  if (result == CURLE_COULDNT_RESOLVE_PROXY) {
    return makeURLError(kURLErrorProxyConnectionFailure, url,
                        "The proxy server could not be found.");
  }
  if (connectCode >= 300) {
    return makeURLError(kURLErrorProxyConnectionFailure, url,
                        "The proxy server refused to open a connection to the server (status " +
                            std::to_string(connectCode) + ").");
  }
  if (connectCode >= 200 && codeForCurl(result) == kURLErrorSecureConnectionFailed) {
    // The proxy said the tunnel was open, but what came through it was no
    // TLS (a captive portal's page, say). A server the proxy did reach,
    // but whose certificate is not trusted, failed with -1202 before.
    return makeURLError(kURLErrorProxyConnectionFailure, url,
                        "No secure connection could be made through the proxy server.");
  }
  if (result == CURLE_COULDNT_CONNECT && failedToConnectToAnotherEndpoint(text, url)) {
    return makeURLError(kURLErrorProxyConnectionFailure, url);
  }
  return makeURLError(codeForCurl(result), url);
}

bool URLConnection::Transfer::onHeadersComplete() {
  touch();
  if (status < 100) {
    // A head that never had a status line.
    pendingError = makeURLError(kURLErrorBadServerResponse, conn->current_->url(),
                                "The server sent an invalid status line.");
    return false;
  }
  auto keep = self();
  auto delegate = conn->delegate_;
  if (!delegate) return false;
  // The fields move into the response; `headers` starts afresh with the
  // next head.
  URLResponse resp(conn->current_->url(), status, std::move(headers));
  headers.clear();
  const bool redirect =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  const std::string* location = resp.allHeaderFields().find("Location");
  if (redirect && location) {
    const URL& from = conn->current_->url();
    URL target(*location, from);
    if (target.isValid() && (target.scheme() == "http" || target.scheme() == "https")) {
      if (++redirects > kMaximumRedirects) {
        pendingError = makeURLError(kURLErrorHTTPTooManyRedirects, from);
        return false;
      }
      const bool secure = from.scheme() == "https";
      if (secure && target.scheme() != "https") {
        pendingError = makeURLError(kURLErrorSecureConnectionRequired, from);
        return false;
      }
      URLRequest next = *conn->current_;
      next.setURL(target);
      if (!sameOrigin(from, target)) {
        // What was meant for one server does not go to another.
        next.allHTTPHeaderFields().remove("Authorization");
        credential.reset();
        authFailures = 0;
      }
      const std::string& m = next.HTTPMethod();
      if (status == 303 ? m != "HEAD" : ((status == 301 || status == 302) && m == "POST")) {
        next.setHTTPMethod("GET");
        next.setHTTPBody({});
        next.allHTTPHeaderFields().remove("Content-Type");
        next.allHTTPHeaderFields().remove("Content-Length");
      }
      auto answer = delegate->connectionWillSendRequest(*conn, std::move(next), resp);
      if (cancelled()) return false;
      if (answer && secure && answer->url().scheme() != "https") {
        pendingError = makeURLError(kURLErrorSecureConnectionRequired, from);
        return false;
      }
      if (answer) {
        pendingRestart = std::make_unique<URLRequest>(std::move(*answer));
        discardBody = true;
        return true;
      }
    }
  }
  const std::string* wwwAuth = resp.allHeaderFields().find("WWW-Authenticate");
  if (status == 401 && wwwAuth) {
    const URL& url = conn->current_->url();
    ProtectionSpace space;
    space.host = url.host();
    space.protocol = url.scheme();
    space.port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
    space.authenticationMethod = wwwAuth->rfind("Basic", 0) == 0 ? kAuthenticationMethodHTTPBasic
                                                                 : kAuthenticationMethodDefault;
    auto realmAt = wwwAuth->find("realm=\"");
    if (realmAt != std::string::npos) {
      auto end = wwwAuth->find('"', realmAt + 7);
      space.realm =
          wwwAuth->substr(realmAt + 7, end == std::string::npos ? end : end - realmAt - 7);
    }
    auto sender = std::make_shared<Sender>();
    AuthenticationChallenge challenge(space, authFailures, resp, sender);
    delegate->connectionWillSendRequestForAuthenticationChallenge(*conn, challenge);
    if (cancelled()) return false;
    if (sender->answer == Answer::kUseCredential && !sender->credential.user().empty()) {
      ++authFailures;
      credential = sender->credential;
      pendingRestart = std::make_unique<URLRequest>(*conn->current_);
      discardBody = true;
      return true;
    }
    if (sender->answer == Answer::kCancel) {
      pendingError = makeURLError(kURLErrorUserCancelledAuthentication, url);
      return false;
    }
  }
  if (!checkContentLength(resp)) {
    // A body over the limit is refused unread, but the status and headers
    // are the server's answer all the same, as when the body grows past the
    // limit: a caller that needs no body (an upload) judges by them.
    if (pendingError && pendingError->code() == kURLErrorDataLengthExceedsMaximum) {
      response = std::move(resp);
      responseDelivered = true;
      delegate->connectionDidReceiveResponse(*conn, *response);
    }
    return false;
  }
  response = std::move(resp);
  responseDelivered = true;
  delegate->connectionDidReceiveResponse(*conn, *response);
  return !cancelled();
}

bool URLConnection::Transfer::checkContentLength(const URLResponse& resp) {
  const bool noBody = conn->current_->HTTPMethod() == "HEAD" || status == 204 || status == 304;
  std::optional<std::int64_t> length;
  for (const auto& [name, value] : resp.allHeaderFields().fields()) {
    if (!equalsIgnoringCase(name, "Content-Length")) continue;
    auto parsed = parseContentLength(value);
    if (!parsed || (length && *length != *parsed)) {
      pendingError = makeURLError(kURLErrorBadServerResponse, conn->current_->url(),
                                  "The server sent an invalid Content-Length.");
      return false;
    }
    length = parsed;
  }
  const std::int64_t limit = conn->current_->maximumResponseLength();
  if (!noBody && length && limit >= 0 && *length > limit) {
    pendingError = makeURLError(kURLErrorDataLengthExceedsMaximum, conn->current_->url());
    return false;
  }
  return true;
}

bool URLConnection::Transfer::evaluateServerTrust(X509* leaf, STACK_OF(X509) * chain, SSL* ssl) {
  auto keep = self();
  auto delegate = conn->delegate_;
  if (!delegate || cancelled()) return false;
  const URL& url = conn->current_->url();
  std::optional<Acceptance> acceptance;
  if (ssl && leaf) {
    if (auto policy = delegate->connectionServerTrustPolicy(*conn)) {
      acceptance = Acceptance{url.host(), std::move(*policy), trustedBundleStamp()};
      // Accepted already: the chain need not even be gathered.
      if (wasAccepted(ssl, leaf, *acceptance)) return true;
    }
  }
  std::vector<security::Certificate> presented = presentedChain(leaf, chain);
  if (presented.empty()) return false;
  auto trust = std::make_shared<security::ServerTrust>(std::move(presented), url.host());
  ProtectionSpace space;
  space.host = url.host();
  space.protocol = url.scheme();
  space.port = url.port().value_or(443);
  space.authenticationMethod = kAuthenticationMethodServerTrust;
  space.serverTrust = trust;
  auto sender = std::make_shared<Sender>();
  AuthenticationChallenge challenge(space, 0, std::nullopt, sender);
  delegate->connectionWillSendRequestForAuthenticationChallenge(*conn, challenge);
  if (cancelled()) return false;
  bool accepted;
  switch (sender->answer) {
    case Answer::kUseCredential:
      accepted = true;
      break;
    case Answer::kCancel:
      accepted = false;
      break;
    default: {
      security::ServerTrust fresh(trust->presentedChain(), url.host());
      accepted = fresh.isTrusted();
    }
  }
  if (!accepted) {
    trustRejected = true;
  } else if (acceptance) {
    rememberAccepted(ssl, leaf, std::move(*acceptance));
  }
  return accepted;
}

size_t URLConnection::Transfer::headerCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->cancelled()) return 0;
  std::string_view line(data, len);
  t->touch();
  const URL& url = t->conn->current_->url();
  if (detail::isStatusLine(line)) {
    t->headers.clear();
    t->headBytes = len;
    auto code = parseStatusLine(line);
    if (!code) {
      t->pendingError =
          makeURLError(kURLErrorBadServerResponse, url, "The server sent an invalid status line.");
      return 0;
    }
    t->status = *code;
    // On a loader, the loader guards the handle (url_loader.h).
    if (t->thread->guardFirstFieldLine && !t->job) {
      // The next line libcurl reports (debugCallback) is this head's first
      // field line, or the blank line that ends it.
      t->watchingFirstFieldLine = true;
      curl_easy_setopt(t->easy, CURLOPT_VERBOSE, 1L);
    }
    return len;
  }
  // Fields after the final head are the trailers of a chunked body: the
  // response was delivered already.
  if (t->responseDelivered) return len;
  t->headBytes += len;
  if (t->headBytes > kMaximumResponseHeadLength) {
    t->pendingError = makeURLError(kURLErrorBadServerResponse, url,
                                   "The server sent a response header longer than the limit.");
    return 0;
  }
  try {
    // libcurl ends the head at any line that starts with a line break
    // (a bare "\r" followed by more is one).
    if (!line.empty() && (line.front() == '\r' || line.front() == '\n')) {
      if (t->status >= 100 && t->status < 200) return len;  // interim response
      return t->onHeadersComplete() ? len : 0;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  } catch (const std::bad_alloc&) {
    t->pendingError = outOfMemoryError();
    return 0;
  }
  return len;
}

size_t URLConnection::Transfer::writeCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (t->cancelled()) return 0;
  t->bodyBytes += static_cast<std::int64_t>(len);
  if (t->overLimit(t->bodyBytes)) {
    t->pendingError = makeURLError(kURLErrorDataLengthExceedsMaximum, t->conn->current_->url());
    return 0;
  }
  if (t->discardBody) return len;
  if (!t->responseDelivered) {
    // Body bytes without a head that was seen to end: not HTTP.
    t->pendingError = makeURLError(kURLErrorBadServerResponse, t->conn->current_->url());
    return 0;
  }
  t->touch();
  auto delegate = t->conn->delegate_;
  if (!delegate) return 0;
  try {
    delegate->connectionDidReceiveData(*t->conn, reinterpret_cast<const std::uint8_t*>(data), len);
  } catch (const std::bad_alloc&) {
    t->pendingError = outOfMemoryError();
    return 0;
  }
  return t->cancelled() ? 0 : len;
}

size_t URLConnection::Transfer::readCallback(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->cancelled()) return CURL_READFUNC_ABORT;
  auto& stream = t->conn->current_->HTTPBodyStream();
  if (!stream) return 0;
  t->touch();
  long got = stream->read(reinterpret_cast<std::uint8_t*>(data), size * n);
  if (got < 0) {
    Error e = stream->streamError();
    if (!e) e = makeURLError(kURLErrorUnknown, t->conn->current_->url(), "The body stream failed.");
    t->pendingError = e;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

int URLConnection::Transfer::progressCallback(void* userp, curl_off_t, curl_off_t,
                                              curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->cancelled()) return 1;
  if (ulnow > t->uploadReported && !t->discardBody) {
    t->touch();
    std::int64_t step = ulnow - t->uploadReported;
    t->uploadReported = ulnow;
    std::int64_t expected =
        t->uploadExpected >= 0 ? t->uploadExpected : (ultotal > 0 ? ultotal : -1);
    if (auto delegate = t->conn->delegate_) {
      delegate->connectionDidSendBodyData(*t->conn, step, ulnow, expected);
    }
  }
  return t->cancelled() ? 1 : 0;
}

CURLcode URLConnection::Transfer::sslContextCallback(CURL*, void* sslctx, void* userp) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // The context belongs to the connection, which may outlive this transfer
  // and serve later ones: the verify callback, bound to this transfer, must
  // only ever run in the first handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &Transfer::verifyChainCallback, userp);
  return CURLE_OK;
}

int URLConnection::Transfer::verifyChainCallback(X509_STORE_CTX* ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  bool ok = t->evaluateServerTrust(X509_STORE_CTX_get0_cert(ctx),
                                   X509_STORE_CTX_get0_untrusted(ctx), ssl);
  t->trustEvaluated = true;
  X509_STORE_CTX_set_error(ctx, ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

// A load on a connection kept from an earlier load, or on a new connection
// whose TLS session was resumed, had no handshake that judged its server:
// judge the chain the connection's server presented, as for a new one, so
// that every load's own delegate (its pinning) decides, unless a delegate
// of the same policy accepted this connection's server already.
bool URLConnection::Transfer::evaluateKeptConnection() {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return false;
  }
  auto* ssl = static_cast<SSL*>(info->internals);
  X509* leaf = SSL_get0_peer_certificate(ssl);
  return leaf != nullptr && evaluateServerTrust(leaf, SSL_get_peer_cert_chain(ssl), ssl);
}

int URLConnection::Transfer::prerequestCallback(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->cancelled()) return CURL_PREREQFUNC_ABORT;
  // libcurl sends a request a second time only when the kept connection of
  // the first turned out closed with nothing received: the load decides
  // whether it goes again (onDone).
  if (++t->requestsSent > 1) {
    t->connectionClosed = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->trustEvaluated || t->conn->current_->url().scheme() != "https") return CURL_PREREQFUNC_OK;
  t->trustEvaluated = true;
  if (!t->evaluateKeptConnection()) {
    t->trustRejected = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Sees each line of a head before libcurl stores it (only while a status
// line's first field line is awaited: see guardFirstFieldLine).
int URLConnection::Transfer::debugCallback(CURL* easy, curl_infotype type, char* data, size_t size,
                                           void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (!detail::holdBackFoldedFirstFieldLine(easy, type, data, size, t->watchingFirstFieldLine)) {
    return 0;
  }
  // A folded line with nothing to fold onto: refused as a new handle
  // refuses it. The load is failed, and the handle dropped, once libcurl
  // has returned.
  t->pendingError = makeURLError(kURLErrorBadServerResponse, t->conn->current_->url());
  t->dropEasy = true;
  t->thread->stopped.push_back(t->self());
  return 0;
}

}  // namespace platform::urlloading
