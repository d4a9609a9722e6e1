/*
 * Builds NSURLErrorDomain errors and credentials, supplies the delegate's default challenge
 * answer, and runs the start and cancel life of a URLConnection. create() is the only way to build
 * a connection and always yields a shared_ptr, which start() and cancel() rely on for
 * shared_from_this. Each of start() and cancel() acts once, through an atomic exchange. Each hands
 * a block, holding a strong reference that keeps the connection alive, to the network thread, and
 * only there are transfer_ and delegate_ changed. Because blocks run in order, a start queued
 * before a cancel either makes a transfer that the cancel then detaches, or finds cancelled_ set
 * and makes none.
 */
#include "platform/urlloading/url_connection.h"

#include "platform/urlloading/url_connection_internal.h"

namespace platform::urlloading {

namespace {

// Codes not listed fall to "unknown error". The authentication-cancel code -1012 shares the text
// "cancelled" with -999.
std::string defaultDescription(std::int64_t code) {
  switch (code) {
    case kURLErrorCancelled:
      return "cancelled";
    case kURLErrorBadURL:
      return "bad URL";
    case kURLErrorTimedOut:
      return "The request timed out.";
    case kURLErrorUnsupportedURL:
      return "unsupported URL";
    case kURLErrorCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case kURLErrorCannotConnectToHost:
      return "Could not connect to the server.";
    case kURLErrorNetworkConnectionLost:
      return "The network connection was lost.";
    case kURLErrorHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case kURLErrorBadServerResponse:
      return "The server returned a response that could not be understood.";
    case kURLErrorSecureConnectionRequired:
      return "A redirect from a secure address to an insecure one was refused.";
    case kURLErrorDataLengthExceedsMaximum:
      return "The response is larger than this request allows.";
    case kURLErrorUserCancelledAuthentication:
      return "cancelled";
    case kURLErrorUserAuthenticationRequired:
      return "The proxy server requires authentication.";
    case kURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case kURLErrorServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case kURLErrorProxyConnectionFailure:
      return "Could not connect to the proxy server.";
    default:
      return "unknown error";
  }
}

}  // namespace

// An empty description takes the default for code. Both failing-URL keys get the same absolute
// string, and an invalid URL leaves both out, so userInfo then holds only the description.
Error makeURLError(std::int64_t code, const URL& failingURL, std::string description) {
  Value info = Value::mutableDictionary();
  info.set(kLocalizedDescriptionKey,
           Value(description.empty() ? defaultDescription(code) : std::move(description)));
  if (failingURL.isValid()) {
    info.set(kURLErrorKey, Value(failingURL.absoluteString()));
    info.set(kURLErrorFailingURLStringKey, Value(failingURL.absoluteString()));
  }
  return Error(kURLErrorDomain, code, info);
}

// No trust is set, so isEmpty() depends on the user alone: withUser("", "pw") is empty.
URLCredential URLCredential::withUser(std::string user, std::string password,
                                      Persistence persistence) {
  URLCredential c;
  c.user_ = std::move(user);
  c.password_ = std::move(password);
  c.persistence_ = persistence;
  return c;
}

// A trust credential is always session-scoped and carries no user.
URLCredential URLCredential::forTrust(std::shared_ptr<security::ServerTrust> trust) {
  URLCredential c;
  c.trust_ = std::move(trust);
  c.persistence_ = Persistence::kForSession;
  return c;
}

// Answers through the challenge's sender, which must not be null; for server trust this applies
// the default evaluation.
void URLConnectionDelegate::connectionWillSendRequestForAuthenticationChallenge(
    URLConnection&, const AuthenticationChallenge& challenge) {
  challenge.sender()->continueWithoutCredential(challenge);
}

// ---------------------------------------------------------------------------
// URLConnection

URLConnection::URLConnection(std::shared_ptr<const URLRequest> request,
                             std::shared_ptr<URLConnectionDelegate> delegate)
    : original_(std::move(request)), current_(original_), delegate_(std::move(delegate)) {}

// Defined here, where Transfer is a complete type, as the unique_ptr member needs to destroy it.
URLConnection::~URLConnection() = default;

std::shared_ptr<URLConnection> URLConnection::create(
    URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate) {
  // Wraps the request in a shared const object so the other overload does all the work.
  return create(std::make_shared<const URLRequest>(std::move(request)), std::move(delegate));
}

std::shared_ptr<URLConnection> URLConnection::create(
    std::shared_ptr<const URLRequest> request, std::shared_ptr<URLConnectionDelegate> delegate) {
  // One allocation for the connection and its count.
  struct Made : URLConnection {
    // As a local class of a member function, Made may call the private constructor, which
    // make_shared cannot reach directly.
    Made(std::shared_ptr<const URLRequest> r, std::shared_ptr<URLConnectionDelegate> d)
        : URLConnection(std::move(r), std::move(d)) {}
  };
  return std::make_shared<Made>(std::move(request), std::move(delegate));
}

void URLConnection::start() {
  // The first call from any thread wins; later ones return at once.
  if (started_.exchange(true)) return;
  auto self = shared_from_this();
  auto begin = [self] {
    // If cancel() came first, no transfer is made and the delegate is dropped without a callback.
    if (self->cancelled_) {
      self->delegate_.reset();
      return;
    }
    // The transfer gets a raw pointer back to the connection that owns it.
    self->transfer_ = std::make_unique<Transfer>(self.get());
    self->transfer_->begin();
  };
  // Started from a callback on the network thread: no need to go round the loop.
  if (NetworkThread::shared().isCurrent()) {
    begin();
  } else {
    // perform never runs the block inside the call, so from any other thread the load begins
    // later.
    NetworkThread::shared().perform(std::move(begin));
  }
}

void URLConnection::cancel() {
  if (cancelled_.exchange(true)) return;
  auto self = shared_from_this();
  NetworkThread::shared().perform([self] {
    // transfer_ is null when start() never ran or saw the cancel first; then only the delegate is
    // dropped.
    if (self->transfer_) self->transfer_->detach();
    self->delegate_.reset();
  });
}

}  // namespace platform::urlloading
