// DispatchSocket: the read requests, reading from the descriptor (or TLS) and the read time-out.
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
#include "net/sockets/dispatch_socket_read_decision.h"
#include "net/sockets/socket_error.h"
#include "net/sockets/source_suspension.h"

namespace net::sockets {

using platform::Error;
using platform::dispatch::Duration;
using platform::dispatch::Queue;
using platform::dispatch::Source;

using namespace dispatch_socket_internal;

// --- reading ---------------------------------------------------------------------------------

void DispatchSocket::queueRead(std::shared_ptr<DispatchReadPacket> packet) {
  auto self = shared_from_this();
  socketQueue_->async([self, packet = std::move(packet)]() mutable {
    if ((self->flags_ & (kSocketStarted | kForbidReadsWrites)) != kSocketStarted) return;
    self->readQueue_.emplace_back(std::move(packet));
    self->maybeDequeueRead();
  });
}

// Shorthand for an available-data read into a buffer the packet makes itself, with no maxLength
// limit: it delivers whatever one read pass brings.
void DispatchSocket::readDataWithTimeout(double timeout, long tag) {
  readDataWithTimeout(timeout, nullptr, 0, 0, tag);
}

void DispatchSocket::readDataWithTimeout(double timeout, std::shared_ptr<Bytes> buffer,
                                         std::size_t offset, long tag) {
  readDataWithTimeout(timeout, std::move(buffer), offset, 0, tag);
}

void DispatchSocket::readDataWithTimeout(double timeout, std::shared_ptr<Bytes> buffer,
                                         std::size_t offset, std::size_t maxLength, long tag) {
  // An offset past the end of the caller's buffer drops the request silently, with no callback.
  // With a null buffer only offset 0 passes. Example: a 10-byte buffer accepts offset 10 (append
  // at the end) but not 11.
  if (offset > (buffer ? buffer->size() : 0)) return;
  queueRead(std::make_shared<DispatchReadPacket>(std::move(buffer), offset, maxLength, timeout, 0,
                                                 std::nullopt, tag));
}

void DispatchSocket::readDataToLength(std::size_t length, double timeout, long tag) {
  readDataToLength(length, timeout, nullptr, 0, tag);
}

void DispatchSocket::readDataToLength(std::size_t length, double timeout,
                                      std::shared_ptr<Bytes> buffer, std::size_t offset, long tag) {
  // A zero length is refused because readLength 0 would turn the packet into an available-data
  // read instead of a fixed-length one.
  if (length == 0) return;
  if (offset > (buffer ? buffer->size() : 0)) return;
  queueRead(std::make_shared<DispatchReadPacket>(std::move(buffer), offset, 0, timeout, length,
                                                 std::nullopt, tag));
}

void DispatchSocket::readDataToData(const Bytes& terminator, double timeout, long tag) {
  readDataToData(terminator, timeout, nullptr, 0, 0, tag);
}

void DispatchSocket::readDataToData(const Bytes& terminator, double timeout,
                                    std::shared_ptr<Bytes> buffer, std::size_t offset, long tag) {
  readDataToData(terminator, timeout, std::move(buffer), offset, 0, tag);
}

void DispatchSocket::readDataToData(const Bytes& terminator, double timeout, std::size_t maxLength,
                                    long tag) {
  readDataToData(terminator, timeout, nullptr, 0, maxLength, tag);
}

void DispatchSocket::readDataToData(const Bytes& terminator, double timeout,
                                    std::shared_ptr<Bytes> buffer, std::size_t offset,
                                    std::size_t maxLength, long tag) {
  // Rejects requests that could never finish: an empty terminator, or a maxLength too small to
  // hold the terminator (for example, maxLength 1 with a 2-byte terminator).
  if (terminator.empty()) return;
  if (offset > (buffer ? buffer->size() : 0)) return;
  if (maxLength > 0 && maxLength < terminator.size()) return;
  queueRead(std::make_shared<DispatchReadPacket>(std::move(buffer), offset, maxLength, timeout, 0,
                                                 terminator, tag));
}

double DispatchSocket::progressOfReadReturningTag(long* tag, std::size_t* done,
                                                  std::size_t* total) const {
  return progressReturningTag<ReadSide>(tag, done, total);
}

void DispatchSocket::maybeDequeueRead() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // The read source is resumed only while the pre-buffer stays empty. Bytes already pre-buffered
  // can serve the next request without waiting for descriptor events.
  if (dequeueNext<ReadSide>() && (flags_ & kSocketSecure)) {
    // Idle: move what the TLS layer has decrypted into the pre-buffer.
    flushSSLBuffers();
    if (preBuffer_->availableBytes() == 0) resumeReadSource();
  }
}

void DispatchSocket::flushSSLBuffers() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // Runs only with a secure layer present and an empty pre-buffer, so decrypted bytes are appended
  // only when nothing is waiting there.
  if (!tls_ || preBuffer_->availableBytes() > 0) return;
  // Sums raw bytes on the descriptor, raw bytes held ahead for the layer, and bytes the layer
  // holds pending. The sum is the read size asked of the layer on each loop.
  auto estimate = [this] {
    return socketFDBytesAvailable_ + (sslPreBuffer_ ? sslPreBuffer_->availableBytes() : 0) +
           sslBufferedBytes();
  };
  std::size_t estimated = estimate();
  // The loop ends when the estimate reaches zero or the layer returns a non-zero status, such as
  // would-block.
  while (estimated > 0) {
    preBuffer_->ensureCapacityForWrite(estimated);
    std::size_t got = 0;
    const int status = tls_->read(preBuffer_->writeBuffer(), estimated, &got);
    // didWrite comes before the status check, so bytes delivered by a call that also reports a
    // failing status are still kept.
    preBuffer_->didWrite(got);
    if (status != 0) break;
    estimated = estimate();
  }
}

// The state of one doReadData pass, shared by the pre-buffer step, the source step and
// finishReadPass, which turns it into a follow-up decision.
struct DispatchSocket::ReadPass {
  std::size_t estimated = 0;  // bytes the descriptor and the TLS layer hold
  bool done = false;
  Error error;
  std::size_t taken = 0;  // bytes added to the request in this pass
  // Set when no more bytes are expected right now: nothing was estimated, the call would block, or
  // the descriptor has been drained.
  bool waiting = false;
  bool eof = false;

  // Any of these ends the pass before the descriptor or TLS read.
  bool stopped() const { return done || error || eof; }
};

void DispatchSocket::doReadData() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  const auto packet = currentPacket<ReadSide>();
  ReadPass pass;
  pass.estimated = socketFDBytesAvailable_;
  if (flags_ & kSocketSecure) {
    pass.estimated += (sslPreBuffer_ ? sslPreBuffer_->availableBytes() : 0) + sslBufferedBytes();
  }
  // readStepAllowsRead runs before the packet check, so its waiting work still happens when the
  // current entry holds no read packet. That work is resuming or suspending the source, or
  // continuing the handshake.
  if (!readStepAllowsRead(pass.estimated) || !packet) return;
  pass.waiting = pass.estimated == 0;
  // EOF from an earlier pass still lets this pass serve the request from the pre-buffer. It only
  // skips the source read.
  pass.eof = flags_ & kSocketHasReadEOF;
  // 1. Bytes read ahead, 2. bytes from the descriptor (or the TLS layer).
  readFromPreBuffer(*packet, pass);
  // The source is read only when the pre-buffer did not already finish or fail the request and
  // something is estimated to be there.
  if (!pass.stopped() && pass.estimated > 0) readFromSource(*packet, pass);
  finishReadPass(*packet, pass);
}

// Decides whether the read step reads now; when not, does what waiting takes.
bool DispatchSocket::readStepAllowsRead(std::size_t estimatedBytes) {
  const bool secure = flags_ & kSocketSecure;
  ReadStepInputs in;
  in.hasRequest = currentRead_.has_value();
  in.readsPaused = flags_ & kReadsPaused;
  in.secure = secure;
  in.startingReadTLS = flags_ & kStartingReadTLS;
  in.startingWriteTLS = flags_ & kStartingWriteTLS;
  in.handshakeWouldBlock = lastSSLHandshakeError_ == kDispatchSocketSSLWouldBlock;
  in.estimatedBytes = estimatedBytes;
  in.preBufferedBytes = preBuffer_->availableBytes();
  // On every outcome except Read, the matching waiting action is taken here and doReadData returns
  // without touching the request.
  switch (readStep(in)) {
    case ReadStep::Idle:
      // Suspending while the descriptor holds bytes keeps the source from firing again for data
      // that no request wants yet.
      if (secure) flushSSLBuffers();
      if (socketFDBytesAvailable_ > 0) suspendReadSource();
      return false;
    case ReadStep::WaitForBytes:
      resumeReadSource();
      return false;
    case ReadStep::ContinueHandshake:
      sslContinueHandshake();
      return false;
    case ReadStep::WaitForHandshake:
      suspendReadSource();
      return false;
    case ReadStep::Read:
      break;
  }
  return true;
}

namespace {

// Moves `length` bytes from the pre-buffer to the end of the request's data.
std::size_t takeFromPreBuffer(DispatchReadPacket& packet, DispatchSocketPreBuffer& preBuffer,
                              std::size_t length) {
  // Capacity is grown first because the copy target is startOffset + bytesDone inside the
  // request's buffer.
  packet.ensureCapacityForAdditionalDataOfLength(length);
  std::memcpy(packet.buffer->data() + packet.startOffset + packet.bytesDone, preBuffer.readBuffer(),
              length);
  // Once the pre-buffer is emptied, didRead returns both of its positions to the start of the
  // block.
  preBuffer.didRead(length);
  packet.bytesDone += length;
  return length;
}

}  // namespace

void DispatchSocket::readFromPreBuffer(DispatchReadPacket& packet, ReadPass& pass) {
  if (preBuffer_->availableBytes() == 0) return;
  if (packet.term) {
    // For terminator reads, this takes bytes up to the end of the terminator when it is found
    // (setting pass.done), or all of them otherwise.
    pass.taken += takeFromPreBuffer(packet, *preBuffer_,
                                    packet.readLengthForTermWithPreBuffer(*preBuffer_, &pass.done));
  } else {
    pass.taken += takeFromPreBuffer(
        packet, *preBuffer_, packet.readLengthForNonTermWithHint(preBuffer_->availableBytes()));
  }
  // Fixed-length reads are done at exactly readLength. Terminator reads fail once maxLength is
  // reached without the terminator; for example, maxLength 8 with 8 bytes taken and no terminator
  // gives the maxed-out error. Available-data reads finish here only at maxLength; otherwise the
  // source may add more.
  if (packet.readLength > 0) {
    pass.done = packet.bytesDone == packet.readLength;
  } else if (packet.term) {
    if (!pass.done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength) {
      pass.error = readMaxedOutError();
    }
  } else if (packet.maxLength > 0 && packet.bytesDone == packet.maxLength) {
    pass.done = true;
  }
}

void DispatchSocket::readFromSource(DispatchReadPacket& packet, ReadPass& pass) {
  bool readIntoPreBuffer = false;
  std::size_t bytesToRead;
  if (flags_ & kSocketSecure) {
    // Example: an estimate of 40000 gives a default of 56384; an estimate of 20000 leaves the
    // default at 32768.
    std::size_t defaultReadLength = 32768;
    if (pass.estimated > defaultReadLength) defaultReadLength = pass.estimated + 16384;
    bytesToRead = packet.optimalReadLengthWithDefault(defaultReadLength, &readIntoPreBuffer);
  } else if (packet.term) {
    bytesToRead = packet.readLengthForTermWithHint(pass.estimated, &readIntoPreBuffer);
  } else {
    bytesToRead = packet.readLengthForNonTermWithHint(pass.estimated);
  }
  std::uint8_t* buffer;
  // The bytes land either in the pre-buffer or directly after the request's data;
  // readIntoPreBuffer is chosen by the packet's length methods above.
  if (readIntoPreBuffer) {
    preBuffer_->ensureCapacityForWrite(bytesToRead);
    buffer = preBuffer_->writeBuffer();
  } else {
    packet.ensureCapacityForAdditionalDataOfLength(bytesToRead);
    buffer = packet.buffer->data() + packet.startOffset + packet.bytesDone;
  }
  const std::size_t bytesRead = readIntoBuffer(buffer, bytesToRead, pass);
  // When nothing was read, the request is left untouched. The waiting, eof or error set in the
  // pass then drives finishReadPass.
  if (bytesRead > 0) takeBytesRead(packet, pass, buffer, bytesRead, readIntoPreBuffer);
}

// Reads up to `bytesToRead` bytes from the TLS layer or the descriptor.
std::size_t DispatchSocket::readIntoBuffer(std::uint8_t* buffer, std::size_t bytesToRead,
                                           ReadPass& pass) {
  std::size_t bytesRead = 0;
  if (flags_ & kSocketSecure) {
    int status = 0;
    // Calls the layer repeatedly until the requested count is filled or the layer returns a
    // non-zero status. Bytes from the last call still count.
    while (bytesRead < bytesToRead) {
      std::size_t got = 0;
      status = tls_->read(buffer + bytesRead, bytesToRead - bytesRead, &got);
      bytesRead += got;
      if (status != 0) break;
    }
    if (status == kDispatchSocketSSLWouldBlock) {
      pass.waiting = true;
    } else if (status == kDispatchSocketSSLClosedGraceful ||
               status == kDispatchSocketSSLClosedAbort) {
      pass.eof = true;
      // The close status is remembered so doReadEOF can report an abortive close as an SSL error
      // and a graceful one as a closed connection.
      sslErrCode_ = status;
    } else if (status != 0) {
      pass.error = sslError(status, tls_->lastErrorText());
    }
    return bytesRead;
  }
  // A zero-length read() returns 0, which would look like end of stream, so it is skipped.
  if (bytesToRead == 0) return 0;
  const ssize_t result = ::read(connectedFD(), buffer, bytesToRead);
  if (result < 0) {
    // EINTR is handled like would-block: the pass waits for the next source event instead of
    // retrying.
    if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) {
      pass.waiting = true;
    } else {
      pass.error = errnoErrorWithReason("Error in read() function");
    }
    // The count is cleared so that the next estimate does not claim bytes the descriptor could not
    // deliver.
    socketFDBytesAvailable_ = 0;
  } else if (result == 0) {
    pass.eof = true;
    socketFDBytesAvailable_ = 0;
  } else {
    bytesRead = static_cast<std::size_t>(result);
    // A short read means the descriptor is drained. A full read subtracts from the count, clamped
    // at zero. Example: with 1000 available, a full 600-byte read leaves 400, while a 300-of-600
    // read leaves 0.
    if (bytesRead < bytesToRead) {
      socketFDBytesAvailable_ = 0;
    } else {
      socketFDBytesAvailable_ -= std::min<std::uint64_t>(socketFDBytesAvailable_, bytesRead);
    }
    if (socketFDBytesAvailable_ == 0) pass.waiting = true;
  }
  return bytesRead;
}

// Adds what was read to the request (or, read into the pre-buffer, what of it
// the request takes) and judges whether the request is done.
void DispatchSocket::takeBytesRead(DispatchReadPacket& packet, ReadPass& pass, std::uint8_t* buffer,
                                   std::size_t bytesRead, bool readIntoPreBuffer) {
  // Counts bytes for both the request and this pass, in one step.
  auto add = [&](std::size_t n) {
    packet.bytesDone += n;
    pass.taken += n;
  };
  if (packet.readLength > 0) {
    add(bytesRead);
    pass.done = packet.bytesDone == packet.readLength;
    return;
  }
  // Any bytes complete an available-data read. When they went into the pre-buffer, all of them are
  // moved into the request.
  if (!packet.term) {
    if (readIntoPreBuffer) {
      preBuffer_->didWrite(bytesRead);
      pass.taken += takeFromPreBuffer(packet, *preBuffer_, bytesRead);
    } else {
      add(bytesRead);
    }
    pass.done = true;
    return;
  }
  // Bytes read into the pre-buffer are committed first; the request then takes up to the
  // terminator's end, and the rest stays for later reads.
  if (readIntoPreBuffer) {
    preBuffer_->didWrite(bytesRead);
    pass.taken += takeFromPreBuffer(packet, *preBuffer_,
                                    packet.readLengthForTermWithPreBuffer(*preBuffer_, &pass.done));
  } else {
    // Example: 10 bytes read, and the terminator ends at the 7th. The overflow is 3 and the
    // underflow 7; bytes 8 to 10 go to the pre-buffer and 7 are added.
    const long overflow = packet.searchForTermAfterPreBuffering(bytesRead);
    if (overflow == 0) {
      add(bytesRead);
      pass.done = true;
    } else if (overflow > 0) {
      // The bytes after the terminator go to the pre-buffer; the packet's
      // buffer was grown before the read, so `buffer` still points into it.
      const std::size_t underflow = bytesRead - static_cast<std::size_t>(overflow);
      preBuffer_->ensureCapacityForWrite(static_cast<std::size_t>(overflow));
      std::memcpy(preBuffer_->writeBuffer(), buffer + underflow,
                  static_cast<std::size_t>(overflow));
      preBuffer_->didWrite(static_cast<std::size_t>(overflow));
      add(underflow);
      pass.done = true;
    } else {
      // With no terminator yet, all bytes belong to the request and the read continues in a later
      // pass.
      add(bytesRead);
    }
  }
  // The same maxLength rule as in the pre-buffer step, checked after the new bytes are counted.
  if (!pass.done && packet.maxLength > 0 && packet.bytesDone >= packet.maxLength) {
    pass.error = readMaxedOutError();
  }
}

void DispatchSocket::finishReadPass(const DispatchReadPacket& packet, const ReadPass& pass) {
  ReadStepOutcome out;
  out.done = pass.done;
  out.failed = static_cast<bool>(pass.error);
  out.eof = pass.eof;
  out.waiting = pass.waiting;
  out.bytesTaken = pass.taken;
  out.availableDataRead = packet.readLength == 0 && !packet.term;
  const ReadFollowUp next = readFollowUp(out);
  // readFollowUp is asked again after completion, with the pre-buffer count filled in. This
  // decides whether bytes left there should start the next request at once.
  if (next.complete) {
    completeCurrentRead();
    out.preBufferedBytes = preBuffer_->availableBytes();
    if (readFollowUp(out).dequeueNext) maybeDequeueRead();
  } else if (next.reportPartial) {
    const long tag = packet.tag;
    const std::size_t taken = pass.taken;
    notify([taken, tag](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
      d.socketDidReadPartialDataOfLength(s, taken, tag);
    });
  }
  // Runs after completion or the partial report, so a close or EOF handling comes after the
  // delegate has been notified of the data.
  switch (next.then) {
    case ReadFollowUp::Then::Close:
      closeWithError(pass.error);
      break;
    case ReadFollowUp::Then::ReadEOF:
      doReadEOF();
      break;
    case ReadFollowUp::Then::ResumeSource:
      resumeReadSource();
      break;
    case ReadFollowUp::Then::Nothing:
      break;
  }
}

void DispatchSocket::doReadEOF() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // With TLS, the decrypted rest is flushed first, so the pre-buffer check below counts bytes the
  // layer still held.
  flags_ |= kSocketHasReadEOF;
  if (flags_ & kSocketSecure) flushSSLBuffers();

  bool shouldDisconnect = false;
  Error error;
  // EOF while either side is starting TLS is reported as an abortive SSL close.
  if ((flags_ & kStartingReadTLS) || (flags_ & kStartingWriteTLS)) {
    shouldDisconnect = true;
    error = sslError(kDispatchSocketSSLClosedAbort, {});
  } else if (flags_ & kReadStreamClosed) {
    shouldDisconnect = false;
  } else if (preBuffer_->availableBytes() > 0) {
    // Bytes read ahead are still served to later reads.
    shouldDisconnect = false;
  } else if (config_ & kAllowHalfDuplexConnection) {
    // A zero-timeout poll checks whether writes can still go out. If so, and there is no error or
    // hangup, the connection stays open for writing and only the read stream is reported closed.
    pollfd pfd{connectedFD(), POLLOUT, 0};
    ::poll(&pfd, 1, 0);
    if ((pfd.revents & POLLOUT) && !(pfd.revents & (POLLERR | POLLHUP))) {
      flags_ |= kReadStreamClosed;
      notify([](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
        d.socketDidCloseReadStream(s);
      });
    } else {
      shouldDisconnect = true;
    }
  } else {
    shouldDisconnect = true;
  }

  if (!shouldDisconnect) {
    // Suspending stops the source from reporting the same EOF again.
    suspendReadSource();
    return;
  }
  if (!error) {
    // An abortive TLS close is reported with its SSL code; a graceful close or plain EOF is
    // reported as a closed connection.
    if (sslErrCode_ != 0 && sslErrCode_ != kDispatchSocketSSLClosedGraceful) {
      error = sslError(sslErrCode_, {});
    } else {
      error = connectionClosedError();
    }
  }
  closeWithError(error);
}

void DispatchSocket::completeCurrentRead() {
  VARNEL_DCHECK_ON_QUEUE(queueChecker_);
  // The current read must hold a read packet; std::get throws otherwise.
  auto packet = std::get<std::shared_ptr<DispatchReadPacket>>(*currentRead_);
  SocketData result;
  // An owned buffer is trimmed to the data and delivered from offset 0. A caller's buffer is
  // shrunk only if it grew, and never below its original length. Example: original 100,
  // startOffset 10, bytesDone 20, grown to 150, gives size 100; with startOffset 90 and 30 done,
  // it gives 120.
  if (packet->bufferOwner) {
    packet->buffer->resize(packet->bytesDone);
    result = SocketData(packet->buffer, 0, packet->bytesDone);
  } else {
    if (packet->buffer->size() > packet->originalBufferLength) {
      packet->buffer->resize(
          std::max(packet->startOffset + packet->bytesDone, packet->originalBufferLength));
    }
    result = SocketData(packet->buffer, packet->startOffset, packet->bytesDone);
  }
  // The tag is copied before endCurrentRead releases the current read.
  const long tag = packet->tag;
  notify([result = std::move(result), tag](DispatchSocketDelegate& d, const DispatchSocketPtr& s) {
    d.socketDidReadData(s, result, tag);
  });
  endCurrentRead();
}

void DispatchSocket::endCurrentRead() { endCurrent<ReadSide>(); }

}  // namespace net::sockets
