// DispatchSocket: connecting by host, address or URL, the connect attempts and the connect
// time-out.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "net/sockets/dispatch_socket.h"
#include "net/sockets/dispatch_socket_internal.h"
#include "net/sockets/socket_error.h"
#include "net/sockets/source_suspension.h"

namespace net::sockets {

using platform::Error;
using platform::dispatch::Duration;
using platform::dispatch::Queue;
using platform::dispatch::Source;

using namespace dispatch_socket_internal;

// --- connecting -------------------------------------------------------------------------------

std::vector<Bytes> DispatchSocket::lookupHost(std::string_view host, std::uint16_t port,
                                              Error* error) {
  // Forwards to the shared resolver, asking for stream sockets.
  return net::sockets::lookupHost(host, port, SOCK_STREAM, error);
}

// Runs the common checks before any connect: the delegate and its queue are set, the socket is not
// started, and at least one family is enabled. With an interface, its addresses are stored for
// createSocket to bind to; port 0 leaves the local port to the system.
bool DispatchSocket::preConnectWithInterface(std::optional<std::string_view> interface,
                                             Error* error) {
  auto fail = [&](Error e) {
    if (error) *error = std::move(e);
    return false;
  };
  if (Error refusal = startRefusal(kConnectTexts, delegate_.lock() != nullptr,
                                   delegateQueue_ != nullptr, flags_ & kSocketStarted)) {
    return fail(std::move(refusal));
  }
  const bool v4Disabled = config_ & kIPv4Disabled;
  const bool v6Disabled = config_ & kIPv6Disabled;
  if (v4Disabled && v6Disabled) return fail(badConfigError(kBothFamiliesDisabledText));
  if (interface) {
    InterfaceAddresses found = interfaceAddressesFromDescription(interface, 0);
    if (Error refusal = interfaceRefusal(found, v4Disabled, v6Disabled)) {
      return fail(std::move(refusal));
    }
    connectInterface4_ = std::move(found.address4);
    connectInterface6_ = std::move(found.address6);
  }
  // Reads and writes queued from an earlier use are dropped only once every check has passed.
  readQueue_.clear();
  writeQueue_.clear();
  return true;
}

// Stores the unix-domain address in connectInterfaceUN_. connectToUrl uses it as the connect
// target, and connectedUrl falls back to it.
bool DispatchSocket::preConnectWithUrl(const platform::URL& url, Error* error) {
  Error refusal = startRefusal(kConnectTexts, delegate_.lock() != nullptr,
                               delegateQueue_ != nullptr, flags_ & kSocketStarted);
  Bytes address;
  if (!refusal) {
    address = unixAddressFromURL(url);
    if (address.empty()) refusal = badParamError(kUnknownInterfaceText);
  }
  if (refusal) {
    if (error) *error = std::move(refusal);
    return false;
  }
  connectInterfaceUN_ = std::move(address);
  readQueue_.clear();
  writeQueue_.clear();
  return true;
}

bool DispatchSocket::connectToHost(std::string_view host, std::uint16_t port, Error* error) {
  // A timeout of -1 means no timer, because startTimer ignores negative values.
  return connectToHost(host, port, std::nullopt, -1, error);
}

bool DispatchSocket::connectToHost(std::string_view host, std::uint16_t port, double timeout,
                                   Error* error) {
  return connectToHost(host, port, std::nullopt, timeout, error);
}

bool DispatchSocket::connectToHost(std::string_view host, std::uint16_t port,
                                   std::optional<std::string_view> interface, double timeout,
                                   Error* error) {
  Error failure;
  bool ok = false;
  std::string hostCopy(host);
  std::optional<std::string> interfaceCopy;
  if (interface) interfaceCopy = std::string(*interface);
  runSync([&] {
    // An empty host is refused before any state changes.
    if (hostCopy.empty()) {
      failure = badParamError(
          "Invalid host parameter (nil or \"\"). Should be a domain name or IP address string.");
      return;
    }
    std::optional<std::string_view> iface;
    if (interfaceCopy) iface = *interfaceCopy;
    if (!preConnectWithInterface(iface, &failure)) return;
    // Started is set before the asynchronous lookup, so a second connect made meanwhile is
    // refused.
    flags_ |= kSocketStarted;
    // Callbacks carry a snapshot of stateIndex_ and are dropped once it has moved on, which
    // endConnectTimeout does on timeout, close or success.
    const int index = stateIndex_;
    std::weak_ptr<DispatchSocket> weak = weak_from_this();
    auto self = shared_from_this();
    lookupHostAsync(hostCopy, port, SOCK_STREAM, socketQueue_,
                    [self, index](std::vector<Bytes> addresses, Error lookupError) {
                      if (lookupError) {
                        self->lookupDidFail(index, lookupError);
                        return;
                      }
                      // The lookup list is reduced to one address per family.
                      AddressPair pair = firstAddresses(addresses);
                      self->lookupDidSucceed(index, pair.address4, pair.address6);
                    });
    // The timer starts once the lookup is requested, so it covers both the lookup and the connect.
    startConnectTimeout(timeout);
    ok = true;
  });
  if (error) *error = failure;
  return ok;
}

void DispatchSocket::lookupDidFail(int stateIndex, const Error& error) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  if (stateIndex != stateIndex_) return;
  endConnectTimeout();
  closeWithError(error);
}

// Fails when the only enabled family found no address. Otherwise the address of a disabled family
// is blanked, so no socket is created for it.
void DispatchSocket::lookupDidSucceed(int stateIndex, const Bytes& address4,
                                      const Bytes& address6) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  if (stateIndex != stateIndex_) return;
  const bool v4Disabled = config_ & kIPv4Disabled;
  const bool v6Disabled = config_ & kIPv6Disabled;
  if (v4Disabled && address6.empty()) {
    closeWithError(otherError("IPv4 has been disabled and DNS lookup found no IPv6 address."));
    return;
  }
  if (v6Disabled && address4.empty()) {
    closeWithError(otherError("IPv6 has been disabled and DNS lookup found no IPv4 address."));
    return;
  }
  Error error;
  if (!connectWithAddress4(v4Disabled ? Bytes() : address4, v6Disabled ? Bytes() : address6,
                           &error)) {
    closeWithError(error);
  }
}

bool DispatchSocket::connectToAddress(const Bytes& address, Error* error) {
  return connectToAddress(address, std::nullopt, -1, error);
}

bool DispatchSocket::connectToAddress(const Bytes& address, double timeout, Error* error) {
  return connectToAddress(address, std::nullopt, timeout, error);
}

bool DispatchSocket::connectToAddress(const Bytes& address,
                                      std::optional<std::string_view> interface, double timeout,
                                      Error* error) {
  Error failure;
  bool ok = false;
  std::optional<std::string> interfaceCopy;
  if (interface) interfaceCopy = std::string(*interface);
  runSync([&] {
    // The family is read only when at least two bytes exist, and the size must then match that
    // family's sockaddr exactly. For example, 16 bytes tagged AF_INET6 are rejected.
    const sa_family_t family = address.size() >= 2 ? addressFamily(address) : 0;
    Bytes address4, address6;
    if (family == AF_INET && address.size() == kSockaddr4Size) {
      address4 = address;
    } else if (family == AF_INET6 && address.size() == kSockaddr6Size) {
      address6 = address;
    } else {
      failure = badParamError("A valid IPv4 or IPv6 address was not given");
      return;
    }
    if (!address4.empty() && (config_ & kIPv4Disabled)) {
      failure = badParamError("IPv4 has been disabled and an IPv4 address was passed.");
      return;
    }
    if (!address6.empty() && (config_ & kIPv6Disabled)) {
      failure = badParamError("IPv6 has been disabled and an IPv6 address was passed.");
      return;
    }
    std::optional<std::string_view> iface;
    if (interfaceCopy) iface = *interfaceCopy;
    // Interface checks run after the address checks. Attempts then begin synchronously, so a
    // failure to create a socket reaches the caller directly.
    if (!preConnectWithInterface(iface, &failure)) return;
    if (!connectWithAddress4(address4, address6, &failure)) return;
    // Started is set only once an attempt is under way.
    flags_ |= kSocketStarted;
    startConnectTimeout(timeout);
    ok = true;
  });
  if (!ok && error) *error = failure;
  return ok;
}

bool DispatchSocket::connectToUrl(const platform::URL& url, double timeout, Error* error) {
  Error failure;
  bool ok = false;
  runSync([&] {
    if (!url.isValid() || url.decodedPath().empty()) {
      failure = badParamError("Invalid unix domain socket url.");
      return;
    }
    if (!preConnectWithUrl(url, &failure)) return;
    flags_ |= kSocketStarted;
    Error createError;
    if (!connectWithAddressUN(connectInterfaceUN_, &createError)) {
      closeWithError(createError);
      return;  // refused without an error value, as the connect attempt had begun
    }
    startConnectTimeout(timeout);
    ok = true;
  });
  // The error is written only when failure holds a value, which the failed-attempt path above
  // leaves empty.
  if (!ok && error && failure) *error = failure;
  return ok;
}

// Creates a non-blocking stream socket. It binds to the stored interface address only when that
// address is of this family, and asks for address reuse only when a fixed local port was given. A
// failed bind closes the descriptor and returns -1.
int DispatchSocket::createSocket(int family, const Bytes& connectInterface, Error* error) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errnoErrorWithReason("Error in socket() function");
    return -1;
  }
  if (addressFamily(connectInterface) == family) {
    if (portFromAddress(connectInterface) > 0) {
      int reuse = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(connectInterface.data()),
               static_cast<socklen_t>(connectInterface.size())) < 0) {
      if (error) *error = errnoErrorWithReason("Error in bind() function");
      ::close(fd);
      return -1;
    }
  }
  // Writes use MSG_NOSIGNAL: a broken connection is an error, not a signal.
  return fd;
}

// Creates one socket per family that has an address and fails only when none was created,
// reporting the last creation error. IPv6 goes first when it is preferred and available, or when
// there is no IPv4 socket. For example, with both addresses and no preference, IPv4 connects now
// and IPv6 after alternateAddressDelay_.
bool DispatchSocket::connectWithAddress4(const Bytes& address4, const Bytes& address6,
                                         Error* error) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  Error lastError;
  if (!address4.empty()) socket4FD_ = createSocket(AF_INET, connectInterface4_, &lastError);
  if (!address6.empty()) socket6FD_ = createSocket(AF_INET6, connectInterface6_, &lastError);
  if (socket4FD_ == -1 && socket6FD_ == -1) {
    if (error) *error = lastError;
    return false;
  }
  const bool ipv6First = ((config_ & kPreferIPv6) && socket6FD_ != -1) || socket4FD_ == -1;
  const int firstFD = ipv6First ? socket6FD_ : socket4FD_;
  const Bytes& firstAddress = ipv6First ? address6 : address4;
  const int secondFD = ipv6First ? socket4FD_ : socket6FD_;
  const Bytes& secondAddress = ipv6First ? address4 : address6;
  const int index = stateIndex_;
  connectSocket(firstFD, firstAddress, index);
  // The second family is tried only after a delay, giving the first attempt a head start.
  if (secondFD != -1) {
    auto self = shared_from_this();
    socketQueue_->after(alternateAddressDelay_, [self, secondFD, secondAddress, index] {
      // Only while this attempt is still the current one and the descriptor
      // has not been closed meanwhile.
      if (index != self->stateIndex_) return;
      if (secondFD != self->socket4FD_ && secondFD != self->socket6FD_) return;
      self->connectSocket(secondFD, secondAddress, index);
    });
  }
  return true;
}

bool DispatchSocket::connectWithAddressUN(const Bytes& address, Error* error) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = errnoErrorWithReason("Error in socket() function");
    return false;
  }
  // socketUN_ is set before connecting, so closeSocket and connectAttemptEnded can recognise the
  // descriptor as unix-domain.
  socketUN_ = fd;
  connectSocket(fd, address, stateIndex_);
  return true;
}

// If the other family has already won, this descriptor is closed at once. Each attempt is recorded
// in connectAttempts_ so that closeSocket can find and abandon it.
void DispatchSocket::connectSocket(int fd, const Bytes& address, int stateIndex) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  if (flags_ & kConnected) {
    closeSocket(fd);
    return;
  }
  auto attempt = std::make_shared<ConnectAttempt>();
  attempt->fd = fd;
  attempt->stateIndex = stateIndex;
  connectAttempts_.push_back(attempt);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(address.data()),
                               static_cast<socklen_t>(address.size()));
  // EINTR is treated like EINPROGRESS, since the connect keeps going in the background.
  if (result < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    // Wait for the descriptor to become writable; the outcome is then read
    // from SO_ERROR. The source is cancelled before the result is applied, so
    // the descriptor is free for the I/O sources afterwards.
    auto source = Source::write(fd, socketQueue_);
    attempt->source = source;
    std::weak_ptr<ConnectAttempt> weakAttempt = attempt;
    std::weak_ptr<Source> weakSource = source;
    // The handler holds only weak references. The Pending check makes it apply a result once, even
    // if another event arrives before the cancel takes effect.
    source->setEventHandler([weakAttempt, weakSource] {
      auto a = weakAttempt.lock();
      auto s = weakSource.lock();
      if (!a || !s || a->outcome != ConnectAttempt::Outcome::Pending) return;
      int soError = 0;
      socklen_t length = sizeof soError;
      if (::getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &soError, &length) < 0) soError = errno;
      a->outcome = soError ? ConnectAttempt::Outcome::Failed : ConnectAttempt::Outcome::Succeeded;
      a->error = soError;
      s->cancel();
    });
    std::weak_ptr<DispatchSocket> weak = weak_from_this();
    // Resetting attempt->source drops the attempt's hold on the source that owns this handler. An
    // abandoned attempt, or one whose socket is gone, has its descriptor closed here, because
    // closeSocket leaves that close to this handler.
    source->setCancelHandler([weak, attempt] {
      attempt->source.reset();
      if (attempt->outcome == ConnectAttempt::Outcome::Abandoned) {
        closeFD(attempt->fd);
        return;
      }
      if (auto self = weak.lock()) {
        self->connectAttemptEnded(attempt);
      } else {
        closeFD(attempt->fd);
      }
    });
    source->resume();
    return;
  }
  // Finished at once (loopback often is): report on a later turn of the queue.
  attempt->outcome =
      result == 0 ? ConnectAttempt::Outcome::Succeeded : ConnectAttempt::Outcome::Failed;
  attempt->error = result == 0 ? 0 : errno;
  auto self = shared_from_this();
  socketQueue_->async([self, attempt] {
    // An attempt abandoned before this block runs has already been dealt with by closeSocket.
    if (attempt->outcome == ConnectAttempt::Outcome::Abandoned) return;  // closed meanwhile
    self->connectAttemptEnded(attempt);
  });
}

// Removes the finished attempt. On success the other family's descriptor is closed and success is
// reported. On failure only this descriptor is closed, and failure is reported only for unix
// domain or when no TCP descriptor remains. For example, if IPv4 is refused while IPv6 is still
// pending, socket4FD_ is cleared and nothing is reported yet.
void DispatchSocket::connectAttemptEnded(const std::shared_ptr<ConnectAttempt>& attempt) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  std::erase(connectAttempts_, attempt);
  const int fd = attempt->fd;
  // Another attempt has already connected, so this one's descriptor is surplus.
  if (flags_ & kConnected) {
    closeSocket(fd);
    return;
  }
  if (attempt->outcome == ConnectAttempt::Outcome::Succeeded) {
    // The other family's descriptor is no longer needed.
    if (fd == socket4FD_ && socket6FD_ != -1) closeSocket(socket6FD_);
    if (fd == socket6FD_ && socket4FD_ != -1) closeSocket(socket4FD_);
    didConnect(attempt->stateIndex);
    return;
  }
  const int err = attempt->error;
  const bool unixDomain = fd == socketUN_;
  closeSocket(fd);
  if (unixDomain || (socket4FD_ == -1 && socket6FD_ == -1)) {
    didNotConnect(attempt->stateIndex, errnoError(err, "Error in connect() function"));
  }
}

// Negative descriptors are ignored. A descriptor that belongs to a pending attempt marks that
// attempt Abandoned, so its later callbacks do nothing. Whichever field held the descriptor is
// reset to -1.
void DispatchSocket::closeSocket(int fd) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  if (fd < 0) return;
  auto it = std::find_if(connectAttempts_.begin(), connectAttempts_.end(),
                         [fd](const auto& a) { return a->fd == fd; });
  if (it != connectAttempts_.end()) {
    auto attempt = *it;
    connectAttempts_.erase(it);
    attempt->outcome = ConnectAttempt::Outcome::Abandoned;
    if (attempt->source) {
      attempt->source->cancel();  // its cancel handler closes the descriptor
    } else {
      closeFD(fd);
    }
  } else {
    closeFD(fd);
  }
  if (fd == socket4FD_) socket4FD_ = -1;
  if (fd == socket6FD_) socket6FD_ = -1;
  if (fd == socketUN_) socketUN_ = -1;
}

void DispatchSocket::didConnect(int stateIndex) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // endConnectTimeout below advances stateIndex_, so any other attempt's success or failure
  // reported later with the old index is dropped.
  if (stateIndex != stateIndex_) return;
  flags_ |= kConnected;
  endConnectTimeout();

  // The delegate hears of a TCP connection with host and port, or of a unix-domain one with its
  // URL, before the I/O sources are set up.
  if (auto host = connectedHost()) {
    const std::uint16_t port = connectedPort();
    notify([host = *host, port](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
      d.socketDidConnectToHost(s, host, port);
    });
  } else if (auto url = connectedUrl()) {
    notify([url = *url](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
      d.socketDidConnectToUrl(s, url);
    });
  }

  const int fd = connectedFD();
  // A missing connected descriptor, or a failure to set non-blocking mode again, closes the socket
  // with an error.
  if (fd < 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
    closeWithError(otherError("Error enabling non-blocking IO on socket (fcntl)"));
    return;
  }
  if (fd != socketUN_) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  setupReadAndWriteSourcesForNewlyConnectedSocket(fd);
  // Reads and writes queued before the connect finished can start now.
  maybeDequeueRead();
  maybeDequeueWrite();
}

void DispatchSocket::didNotConnect(int stateIndex, const Error& error) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  if (stateIndex != stateIndex_) return;
  closeWithError(error);
}

void DispatchSocket::startConnectTimeout(double timeout) {
  startTimer(timeout, &DispatchSocket::connectTimer_, &DispatchSocket::doConnectTimeout);
}

// Arms a one-shot timer stored in the field that slot names. The handler runs onFire only while
// that field still holds this very timer, so a timer that was replaced or cleared does nothing.
// The raw pointer is compared without holding a reference to the timer.
void DispatchSocket::startTimer(double timeout, std::shared_ptr<Source> DispatchSocket::*slot,
                                void (DispatchSocket::*onFire)()) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // A negative timeout, for example the -1 passed by the short overloads, arms no timer.
  if (timeout < 0) return;
  auto timer = Source::timer(socketQueue_, clock_);
  std::weak_ptr<DispatchSocket> weak = weak_from_this();
  Source* raw = timer.get();
  timer->setEventHandler([weak, raw, slot, onFire] {
    auto self = weak.lock();
    if (self && ((*self).*slot).get() == raw) ((*self).*onFire)();
  });
  timer->setTimer(platform::dispatch::seconds(timeout), Duration::zero());
  this->*slot = timer;
  timer->resume();
}

// Besides cancelling the timer, this advances stateIndex_, which turns every callback captured
// with the old index into a no-op. It also clears the stored interface addresses.
void DispatchSocket::endConnectTimeout() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  cancelSource(connectTimer_);
  ++stateIndex_;
  connectInterface4_.clear();
  connectInterface6_.clear();
}

void DispatchSocket::doConnectTimeout() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  endConnectTimeout();
  closeWithError(connectTimeoutError());
}

}  // namespace net::sockets
