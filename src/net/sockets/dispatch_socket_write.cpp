// DispatchSocket: the write requests, writing to the descriptor (or TLS) and the write time-out.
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

// --- writing ---------------------------------------------------------------------------------

void DispatchSocket::writeData(Bytes data, double timeout, long tag) {
  // An empty buffer queues nothing, so its tag never gets a completion callback.
  if (data.empty()) return;
  writeData(std::make_shared<const Bytes>(std::move(data)), timeout, tag);
}

// The packet is built on the caller's thread; the append happens on the socket queue, where shared
// state is touched.
void DispatchSocket::writeData(std::shared_ptr<const Bytes> data, double timeout, long tag) {
  if (!data || data->empty()) return;
  auto packet = std::make_shared<DispatchWritePacket>(std::move(data), timeout, tag);
  auto self = shared_from_this();
  socketQueue_->async([self, packet = std::move(packet)]() mutable {
    // The masked value equals kSocketStarted only when the started bit is set and the forbid bit
    // is clear; otherwise the packet is dropped silently.
    if ((self->flags_ & (kSocketStarted | kForbidReadsWrites)) != kSocketStarted) return;
    self->writeQueue_.emplace_back(std::move(packet));
    self->maybeDequeueWrite();
  });
}

double DispatchSocket::progressOfWriteReturningTag(long* tag, std::size_t* done,
                                                   std::size_t* total) const {
  return progressReturningTag<WriteSide>(tag, done, total);
}

void DispatchSocket::maybeDequeueWrite() { dequeueNext<WriteSide>(); }

void DispatchSocket::doWriteData() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // Nothing to write, or writes paused: stop watching for room so the write source does not keep
  // firing.
  if (!currentWrite_ || (flags_ & kWritesPaused)) {
    if (flags_ & kSocketCanAcceptBytes) suspendWriteSource();
    return;
  }
  // Room is not known: resume the write source and wait for it to call back.
  if (!(flags_ & kSocketCanAcceptBytes)) {
    resumeWriteSource();
    return;
  }
  if (flags_ & kStartingWriteTLS) {
    // While switching to TLS, writing waits. If the read side is also switching and the last
    // handshake step would block, that step may be waiting for room, so it continues here.
    if ((flags_ & kStartingReadTLS) && lastSSLHandshakeError_ == kDispatchSocketSSLWouldBlock) {
      sslContinueHandshake();
      // Wait for the write source again only when the handshake found the
      // descriptor full.
      if ((flags_ & kStartingWriteTLS) && (flags_ & kSocketCanAcceptBytes)) suspendWriteSource();
    } else {
      suspendWriteSource();
    }
    return;
  }
  // Past the checks above, currentWrite_ holds a write packet.
  auto packet = std::get<std::shared_ptr<DispatchWritePacket>>(*currentWrite_);
  const Bytes& data = *packet->buffer;

  bool waiting = false;
  Error error;
  std::size_t bytesWritten = 0;

  if (flags_ & kSocketSecure) {
    bool hasNewDataToWrite = true;
    // A previous pass left a would-block TLS write, and the layer requires the same bytes again,
    // so the same span from bytesDone is retried before anything new. Example: 32768 bytes
    // blocked, so the next pass sends data + bytesDone with length 32768.
    if (sslWriteCachedLength_ > 0) {
      std::size_t processed = 0;
      const int status =
          tls_->write(data.data() + packet->bytesDone, sslWriteCachedLength_, &processed);
      if (status == 0) {
        // The layer takes all or none, so the whole cached length counts as written.
        bytesWritten = sslWriteCachedLength_;
        sslWriteCachedLength_ = 0;
        if (packet->bytesDone + bytesWritten == data.size()) hasNewDataToWrite = false;
      } else if (status == kDispatchSocketSSLWouldBlock) {
        waiting = true;
        hasNewDataToWrite = false;
      } else {
        error = sslError(status, tls_->lastErrorText());
        hasNewDataToWrite = false;
      }
    }
    if (hasNewDataToWrite) {
      std::size_t offset = packet->bytesDone + bytesWritten;
      while (offset < data.size()) {
        // At most 32768 bytes per layer write: 70000 bytes remaining go as 32768, 32768 and 4464.
        const std::size_t chunk = std::min<std::size_t>(data.size() - offset, 32768);
        std::size_t processed = 0;
        const int status = tls_->write(data.data() + offset, chunk, &processed);
        if (status == 0) {
          bytesWritten += processed;
          offset += processed;
        } else if (status == kDispatchSocketSSLWouldBlock) {
          waiting = true;
          // Remembers the blocked chunk for the retry; chunks before it are already counted in
          // bytesWritten.
          sslWriteCachedLength_ = chunk;
          break;
        } else {
          error = sslError(status, tls_->lastErrorText());
          break;
        }
      }
    }
  } else {
    const std::size_t remaining = data.size() - packet->bytesDone;
    // MSG_NOSIGNAL makes a closed peer report EPIPE through errno instead of raising SIGPIPE.
    const ssize_t result =
        ::send(connectedFD(), data.data() + packet->bytesDone, remaining, MSG_NOSIGNAL);
    if (result < 0) {
      // EINTR is treated like would-block; the write is tried again when the source fires.
      if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) {
        waiting = true;
      } else {
        error = errnoErrorWithReason("Error in write() function");
      }
    } else {
      bytesWritten = static_cast<std::size_t>(result);
    }
  }

  if (waiting) {
    flags_ &= ~kSocketCanAcceptBytes;
    resumeWriteSource();
  }

  // done is set only when this pass moved bytes and they reach the end of the buffer.
  bool done = false;
  if (bytesWritten > 0) {
    packet->bytesDone += bytesWritten;
    done = packet->bytesDone == data.size();
  }

  if (done) {
    completeCurrentWrite();
    if (!error) {
      auto self = shared_from_this();
      // The next packet starts on a later pass of the socket queue, not inside this one; after an
      // error nothing more is dequeued before the close below.
      socketQueue_->async([self] { self->maybeDequeueWrite(); });
    }
  } else {
    // A short write without would-block or error leaves the descriptor probably full, so this pass
    // waits for the write source before sending more.
    if (!waiting && !error) {
      flags_ &= ~kSocketCanAcceptBytes;
      resumeWriteSource();
    }
    if (bytesWritten > 0) {
      const long tag = packet->tag;
      // Reports the bytes moved in this pass, not the running total in bytesDone.
      notify([bytesWritten, tag](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
        d.socketDidWritePartialDataOfLength(s, bytesWritten, tag);
      });
    }
  }
  // The close comes after the completion or partial-write notification has been queued.
  if (error) closeWithError(error);
}

void DispatchSocket::completeCurrentWrite() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // The tag is read before endCurrentWrite releases the current request.
  const long tag = std::get<std::shared_ptr<DispatchWritePacket>>(*currentWrite_)->tag;
  notify([tag](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
    d.socketDidWriteDataWithTag(s, tag);
  });
  endCurrentWrite();
}

void DispatchSocket::endCurrentWrite() { endCurrent<WriteSide>(); }

}  // namespace net::sockets
