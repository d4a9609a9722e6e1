// DispatchSocket: the switch to a secure layer, its handshake steps and the
// plain stream the layer reads and writes through. No TLS engine here: the
// layer comes from the factory given to startSecureLayer.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net/sockets/dispatch_socket.h"
#include "net/sockets/dispatch_socket_secure_layer.h"
#include "net/sockets/socket_error.h"

namespace net::sockets {

using platform::Error;

// The socket's plain stream as its secure layer sees it.
struct DispatchSocket::SecureLayerStream final : DispatchSocketPlainStream {
  // Adapts the socket's plain I/O for the secure layer. It holds a reference, and the socket owns
  // it through secureStream_.
  explicit SecureLayerStream(DispatchSocket& s) : socket(s) {}
  int read(std::uint8_t* buffer, std::size_t* length) override {
    return socket.sslReadWithBuffer(buffer, length);
  }
  int write(const std::uint8_t* buffer, std::size_t* length) override {
    return socket.sslWriteWithBuffer(buffer, length);
  }
  DispatchSocket& socket;
};

void DispatchSocket::startSecureLayer(DispatchSocketSecureLayerFactory makeLayer) {
  // An empty factory is ignored without any callback.
  if (!makeLayer) return;
  auto packet = std::make_shared<DispatchSpecialPacket>(std::move(makeLayer));
  auto self = shared_from_this();
  socketQueue_->async([self, packet] {
    // kQueuedTLS allows only one marker. The same marker enters both queues, and both sides are
    // polled so each can reach it.
    if ((self->flags_ & kSocketStarted) && !(self->flags_ & kQueuedTLS) &&
        !(self->flags_ & kForbidReadsWrites)) {
      self->readQueue_.emplace_back(packet);
      self->writeQueue_.emplace_back(packet);
      self->flags_ |= kQueuedTLS;
      self->maybeDequeueRead();
      self->maybeDequeueWrite();
    }
  });
}

void DispatchSocket::maybeStartTLS() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // The layer is built only once both the read and the write flags for starting TLS are set.
  if ((flags_ & kStartingReadTLS) && (flags_ & kStartingWriteTLS)) sslStartTLS();
}

void DispatchSocket::sslStartTLS() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // The current read must be the marker, because the layer's factory is taken from it.
  if (!currentRead_ ||
      !std::holds_alternative<std::shared_ptr<DispatchSpecialPacket>>(*currentRead_)) {
    closeWithError(
        makeDomainError(kDispatchSocketErrorDomain, kDispatchSocketOtherError, "Logic error"));
    return;
  }
  auto marker = std::get<std::shared_ptr<DispatchSpecialPacket>>(*currentRead_);
  // The stream adapter is made once and reused by later layers.
  if (!secureStream_) secureStream_ = std::make_unique<SecureLayerStream>(*this);
  Error error;
  tls_ = marker->makeLayer(*secureStream_, &error);
  if (!tls_) {
    // A factory that gives no reason still must not end the connection as
    // if it had been closed on request.
    closeWithError(error ? error
                         : makeDomainError(kDispatchSocketErrorDomain, kDispatchSocketOtherError,
                                           "The secure layer could not be made"));
    return;
  }
  // Bytes read ahead of the switch belong to the secure layer.
  sslPreBuffer_ = std::make_unique<DispatchSocketPreBuffer>(4096);
  // These bytes move to the layer's own pre-buffer, where sslReadWithBuffer serves them before the
  // descriptor. The 4096-byte capacity grows as needed.
  const std::size_t ahead = preBuffer_->availableBytes();
  if (ahead > 0) {
    sslPreBuffer_->ensureCapacityForWrite(ahead);
    std::memcpy(sslPreBuffer_->writeBuffer(), preBuffer_->readBuffer(), ahead);
    sslPreBuffer_->didWrite(ahead);
    preBuffer_->didRead(ahead);
  }
  lastSSLHandshakeError_ = 0;
  sslErrCode_ = 0;
  sslContinueHandshake();
}

void DispatchSocket::sslContinueHandshake() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // The status is stored, so the read step can see a would-block and call this again when bytes
  // arrive.
  const int status = tls_->handshake();
  lastSSLHandshakeError_ = status;
  if (status == 0) {
    // On success, both sides drop the marker and resume their queues; completion is announced to
    // the delegate first.
    flags_ &= ~(kStartingReadTLS | kStartingWriteTLS);
    flags_ |= kSocketSecure;
    notify([](DispatchSocketDelegate& d, const DispatchSocketPtr& s) { d.socketDidSecure(s); });
    endCurrentRead();
    endCurrentWrite();
    maybeDequeueRead();
    maybeDequeueWrite();
    return;
  }
  if (status == kDispatchSocketSSLWouldBlock) return;
  if (status == kDispatchSocketSSLPeerAuthCompleted) {
    auto trust = tls_->copyPeerTrust();
    if (!trust) {
      closeWithError(sslError(status, {}));
      return;
    }
    auto delegate = delegate_.lock();
    if (!delegateQueue_ || !delegate || !delegate->answersDidReceiveTrust()) {
      closeWithError(makeDomainError(
          kDispatchSocketErrorDomain, kDispatchSocketOtherError,
          "DispatchSocketManuallyEvaluateTrust specified in tlsSettings, but delegate doesn't "
          "implement socket:shouldTrustPeer:"));
      return;
    }
    // The state index and a weak reference let the trust answer be checked on the socket queue
    // later.
    const int index = stateIndex_;
    std::weak_ptr<DispatchSocket> weak = weak_from_this();
    QueuePtr queue = socketQueue_;
    // Answered once, from any thread; a late answer for an ended connection
    // is ignored by the index check.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::function<void(bool)> handler = [weak, index, queue, answered](bool shouldTrust) {
      // exchange makes only the first call go on; later calls return at once.
      if (answered->exchange(true)) return;
      queue->async([weak, index, shouldTrust] {
        if (auto self = weak.lock()) self->sslShouldTrustPeer(shouldTrust, index);
      });
    };
    notify([trust, handler](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
      d.socketDidReceiveTrust(s, trust, handler);
    });
    return;
  }
  closeWithError(sslError(status, tls_->lastErrorText()));
}

void DispatchSocket::sslShouldTrustPeer(bool shouldTrust, int stateIndex) {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // A stale index or a missing layer makes the answer void. The increment also voids any second
  // delivery.
  if (stateIndex != stateIndex_ || !tls_) return;
  ++stateIndex_;
  if (shouldTrust) {
    tls_->trustGranted();
    sslContinueHandshake();
  } else {
    closeWithError(sslError(kDispatchSocketSSLBadCert, {}));
  }
}

std::size_t DispatchSocket::sslBufferedBytes() const { return tls_ ? tls_->pending() : 0; }

int DispatchSocket::sslReadWithBuffer(std::uint8_t* buffer, std::size_t* length) {
  // *length carries the wanted count in and the delivered count out. The return is 0 only when the
  // request is fully filled, and would-block otherwise.
  const std::size_t wanted = *length;
  *length = 0;
  // With nothing on the descriptor or held ahead, the source is resumed and the layer is told to
  // wait.
  if (socketFDBytesAvailable_ == 0 && sslPreBuffer_->availableBytes() == 0) {
    resumeReadSource();
    return kDispatchSocketSSLWouldBlock;
  }
  std::size_t total = 0;
  std::size_t left = wanted;
  // Bytes held ahead of the switch are served first.
  if (const std::size_t ahead = sslPreBuffer_->availableBytes(); ahead > 0) {
    const std::size_t n = std::min(left, ahead);
    std::memcpy(buffer, sslPreBuffer_->readBuffer(), n);
    sslPreBuffer_->didRead(n);
    total += n;
    left -= n;
    if (left == 0) {
      *length = total;
      return 0;
    }
  }
  if (socketFDBytesAvailable_ == 0) {
    *length = total;
    return kDispatchSocketSSLWouldBlock;
  }
  // When the descriptor holds more than is needed, all of it is read into the pre-buffer and only
  // the needed part is copied out. Example: 5000 available and 1000 left, so 5000 are read, 1000
  // copied and 4000 kept.
  const bool readIntoPreBuffer = socketFDBytesAvailable_ > left;
  const std::size_t bytesToRead = readIntoPreBuffer ? socketFDBytesAvailable_ : left;
  std::uint8_t* target = buffer + total;
  if (readIntoPreBuffer) {
    sslPreBuffer_->ensureCapacityForWrite(bytesToRead);
    target = sslPreBuffer_->writeBuffer();
  }
  const ssize_t result = ::read(connectedFD(), target, bytesToRead);
  int status;
  if (result < 0) {
    // Non-retryable errors and end of stream both map to an abortive close, which readIntoBuffer
    // treats as EOF.
    status = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                 ? kDispatchSocketSSLWouldBlock
                 : kDispatchSocketSSLClosedAbort;
    socketFDBytesAvailable_ = 0;
  } else if (result == 0) {
    status = kDispatchSocketSSLClosedAbort;
    socketFDBytesAvailable_ = 0;
  } else {
    const auto n = static_cast<std::size_t>(result);
    socketFDBytesAvailable_ -= std::min<std::uint64_t>(socketFDBytesAvailable_, n);
    if (readIntoPreBuffer) {
      sslPreBuffer_->didWrite(n);
      const std::size_t copy = std::min(n, left);
      std::memcpy(buffer + total, sslPreBuffer_->readBuffer(), copy);
      sslPreBuffer_->didRead(copy);
      total += copy;
      left -= copy;
    } else {
      total += n;
      left -= n;
    }
    // A partial fill returns would-block with the bytes delivered so far in *length.
    status = left == 0 ? 0 : kDispatchSocketSSLWouldBlock;
  }
  *length = total;
  return status;
}

int DispatchSocket::sslWriteWithBuffer(const std::uint8_t* buffer, std::size_t* length) {
  const std::size_t wanted = *length;
  *length = 0;
  // Without the can-accept flag, no send is tried; the write source is resumed to wait for room.
  if (!(flags_ & kSocketCanAcceptBytes)) {
    resumeWriteSource();
    return kDispatchSocketSSLWouldBlock;
  }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE.
  const ssize_t result = ::send(connectedFD(), buffer, wanted, MSG_NOSIGNAL);
  if (result < 0) {
    // The flag is cleared on every send error, so later writes wait for the write source.
    flags_ &= ~kSocketCanAcceptBytes;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      resumeWriteSource();
      return kDispatchSocketSSLWouldBlock;
    }
    return kDispatchSocketSSLClosedAbort;
  }
  if (result == 0) {
    flags_ &= ~kSocketCanAcceptBytes;
    resumeWriteSource();
    return kDispatchSocketSSLWouldBlock;
  }
  *length = static_cast<std::size_t>(result);
  // A partial send returns would-block with the sent count in *length, so the layer retries the
  // rest.
  return *length == wanted ? 0 : kDispatchSocketSSLWouldBlock;
}

}  // namespace net::sockets
