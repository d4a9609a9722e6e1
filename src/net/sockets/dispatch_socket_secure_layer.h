// DispatchSocketSecureLayer: what a DispatchSocket asks of a secure layer
// that wraps its plain stream once a switch is queued
// (DispatchSocket::startSecureLayer). The TLS layer of net/sockets/tls is
// one; the socket names only this interface, so a program that never starts
// a secure layer links no security library.
//
// A layer is made on the socket queue by the factory given to
// startSecureLayer, once every request queued before the switch has ended.
// It moves its own bytes through the socket's plain stream
// (DispatchSocketPlainStream), whose steps never wait. Every result is 0 or a
// DispatchSocketSSLStatus code (dispatch_socket.h).
//
// Thread safety: none; a layer and the stream it is given are used only on
// the socket's queue. The stream outlives the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/error.h"

namespace net::sockets {

// The peer's certificate chain as handed to manual trust evaluation
// (net/sockets/tls/dispatch_socket_trust.h); the socket only passes it on.
class DispatchSocketTrust;

// The socket's plain stream beneath a secure layer: its own read and write
// steps on the non-blocking descriptor. *length is the room (bytes) on entry
// and what was moved on return; the result is 0, kDispatchSocketSSLWouldBlock
// when the step would wait (the socket then watches its descriptor and runs
// the layer again) or kDispatchSocketSSLClosedAbort when the stream ended or
// failed.
class DispatchSocketPlainStream {
 public:
  virtual ~DispatchSocketPlainStream() = default;
  virtual int read(std::uint8_t* buffer, std::size_t* length) = 0;
  virtual int write(const std::uint8_t* buffer, std::size_t* length) = 0;
};

class DispatchSocketSecureLayer {
 public:
  virtual ~DispatchSocketSecureLayer() = default;

  // One handshake step: 0 when secured, kDispatchSocketSSLWouldBlock to be
  // called again, kDispatchSocketSSLPeerAuthCompleted when the peer awaits
  // manual trust (then trustGranted() and a further step), else a failure.
  virtual int handshake() = 0;
  // Manual trust: the peer's chain, or null when there is none.
  virtual std::shared_ptr<DispatchSocketTrust> copyPeerTrust() const = 0;
  virtual void trustGranted() = 0;
  // Decrypted bytes into `buffer` (at most `length`); *processed = bytes given.
  virtual int read(std::uint8_t* buffer, std::size_t length, std::size_t* processed) = 0;
  // Encrypts and sends `length` bytes; a would-block write must be retried
  // with the same bytes. *processed = bytes taken (all or none).
  virtual int write(const std::uint8_t* buffer, std::size_t length, std::size_t* processed) = 0;
  // Decrypted bytes buffered inside the layer.
  virtual std::size_t pending() const = 0;
  // Sends the closing notice when it can without waiting; ends the session.
  virtual void close() = 0;
  // The text of the last failure, "" when none.
  virtual const std::string& lastErrorText() const = 0;
};

// Builds a layer over `stream`, on the socket queue; null with *error (never
// null: the caller always passes one) when the layer's settings are refused.
using DispatchSocketSecureLayerFactory = std::function<std::unique_ptr<DispatchSocketSecureLayer>(
    DispatchSocketPlainStream& stream, platform::Error* error)>;

}  // namespace net::sockets
