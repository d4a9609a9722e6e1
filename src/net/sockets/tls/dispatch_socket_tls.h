// DispatchSocketTLS: the TLS engine of one DispatchSocket connection, a
// secure layer (dispatch_socket_secure_layer.h) that wraps the socket's plain
// stream; startTLS switches a socket to it. This library is the only part of
// the socket code that links OpenSSL: a program that never calls startTLS
// does not link it.
//
// It wraps one OpenSSL session whose transport is a custom BIO: every byte
// the session reads or writes goes through the socket's plain stream
// (DispatchSocketPlainStream) on the non-blocking descriptor, which answers
// "would block" instead of waiting. All results are DispatchSocketSSLStatus
// codes (0 = success).
//
// A client verifies the server's chain against the system's trust anchors
// (OpenSSL's default paths; SSL_CERT_FILE / SSL_CERT_DIR apply) and, when
// a peer name is set, the name. With manual trust the built-in check is off
// and handshake() answers kDispatchSocketSSLPeerAuthCompleted once the
// handshake is through, until trustGranted() is called.
//
// A client given a peer identifier (kDispatchSocketSSLPeerID) offers the
// session it last had with that peer for resumption and keeps the sessions
// the server gives it, in the TLSSessionCache it was created with
// (tls_session_cache.h; none: TLSSessionCache::shared(), whose limit is
// kDispatchSocketTLSSessionCacheLimit peers). The engine holds its cache.
//
// Thread safety: none; used only on its socket's queue. Session caches are
// shared by sockets and locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/sockets/dispatch_socket.h"
#include "net/sockets/dispatch_socket_secure_layer.h"
#include "net/sockets/tls/dispatch_socket_trust.h"
#include "net/sockets/tls/tls_session_cache.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace net::sockets {

// TLS settings keys (startTLS). Values: see startTLS.
inline constexpr const char* kDispatchSocketSSLIsServer = "kCFStreamSSLIsServer";
inline constexpr const char* kDispatchSocketManuallyEvaluateTrust =
    "DispatchSocketManuallyEvaluateTrust";
inline constexpr const char* kDispatchSocketSSLPeerName = "kCFStreamSSLPeerName";
inline constexpr const char* kDispatchSocketSSLCertificates = "kCFStreamSSLCertificates";
inline constexpr const char* kDispatchSocketSSLPeerID = "DispatchSocketSSLPeerID";
inline constexpr const char* kDispatchSocketSSLProtocolVersionMin =
    "DispatchSocketSSLProtocolVersionMin";
inline constexpr const char* kDispatchSocketSSLProtocolVersionMax =
    "DispatchSocketSSLProtocolVersionMax";
inline constexpr const char* kDispatchSocketSSLSessionOptionFalseStart =
    "DispatchSocketSSLSessionOptionFalseStart";
inline constexpr const char* kDispatchSocketSSLSessionOptionSendOneByteRecord =
    "DispatchSocketSSLSessionOptionSendOneByteRecord";
inline constexpr const char* kDispatchSocketSSLCipherSuites = "DispatchSocketSSLCipherSuites";
inline constexpr const char* kDispatchSocketSSLDiffieHellmanParameters =
    "DispatchSocketSSLDiffieHellmanParameters";
// Refused whenever present ("Security option unavailable - <key>").
inline constexpr const char* kDispatchSocketSSLAllowsAnyRoot = "kCFStreamSSLAllowsAnyRoot";
inline constexpr const char* kDispatchSocketSSLAllowsExpiredRoots =
    "kCFStreamSSLAllowsExpiredRoots";
inline constexpr const char* kDispatchSocketSSLValidatesCertificateChain =
    "kCFStreamSSLValidatesCertificateChain";
inline constexpr const char* kDispatchSocketSSLAllowsExpiredCertificates =
    "kCFStreamSSLAllowsExpiredCertificates";
inline constexpr const char* kDispatchSocketSSLLevel = "kCFStreamSSLLevel";

// Protocol codes for the version keys.
enum DispatchSocketSSLProtocol : int {
  kDispatchSocketSSLProtocolDefault = 0,
  kDispatchSocketTLSProtocol1 = 4,
  kDispatchSocketTLSProtocol11 = 7,
  kDispatchSocketTLSProtocol12 = 8,
  kDispatchSocketTLSProtocol13 = 10,
};

// Queues a switch of `socket` to TLS at this point of both streams
// (DispatchSocket::startSecureLayer, whose queueing, dropping and failure
// rules apply). `settings` is a dictionary with the kDispatchSocketSSL* keys
// (None: empty), copied at the call:
//   kCFStreamSSLIsServer (bool); DispatchSocketManuallyEvaluateTrust (bool,
//   client only); kCFStreamSSLPeerName (string); kCFStreamSSLCertificates
//   (array of data: first a PEM identity holding the private key and its
//   certificate, then further PEM or DER certificates of the chain);
//   DispatchSocketSSLPeerID (data, session resumption);
//   DispatchSocketSSLProtocolVersionMin/Max (DispatchSocketSSLProtocol);
//   DispatchSocketSSLSessionOption* (bool); DispatchSocketSSLCipherSuites
//   (array of 16-bit suite numbers); DispatchSocketSSLDiffieHellmanParameters
//   (PEM data). A client verifies the server against the system's trust
//   anchors (OpenSSL default paths, e.g. SSL_CERT_FILE) unless manual trust
//   is asked for.
// A client with a peer identifier keeps its sessions in `sessionCache`
// (none: TLSSessionCache::shared(), the process's cache).
// A refused setting closes the socket with code 8 and the setting's message;
// a failed handshake with a "kCFStreamErrorDomainSSL" error.
void startTLS(const DispatchSocketPtr& socket, platform::Value settings = platform::Value(),
              std::shared_ptr<TLSSessionCache> sessionCache = nullptr);

class DispatchSocketTLS final : public DispatchSocketSecureLayer {
 public:
  // Builds a session over `stream` from the settings dictionary; null with a
  // code-8 error (the settings' message) when a setting is refused. A client
  // with a peer identifier keeps its sessions in `sessionCache` (none: the
  // shared one).
  static std::unique_ptr<DispatchSocketTLS> create(DispatchSocketPlainStream& stream,
                                                   const platform::Value& settings,
                                                   std::shared_ptr<TLSSessionCache> sessionCache,
                                                   platform::Error* error);
  ~DispatchSocketTLS() override;
  DispatchSocketTLS(const DispatchSocketTLS&) = delete;
  DispatchSocketTLS& operator=(const DispatchSocketTLS&) = delete;

  int handshake() override;
  std::shared_ptr<DispatchSocketTrust> copyPeerTrust() const override;
  void trustGranted() override { trustGranted_ = true; }
  int read(std::uint8_t* buffer, std::size_t length, std::size_t* processed) override;
  int write(const std::uint8_t* buffer, std::size_t length, std::size_t* processed) override;
  std::size_t pending() const override;
  // Sends the closing alert when it can without waiting; ends the session.
  void close() override;
  // OpenSSL's text for the last failure, "" when none.
  const std::string& lastErrorText() const override { return lastErrorText_; }

 private:
  DispatchSocketTLS() = default;
  int statusFor(int result);

  // The steps of create(), in order. Each answers the message of the setting
  // it refuses, "" when the setting is absent or applied.
  std::string openSession(DispatchSocketPlainStream& stream, const platform::Value& settings);
  std::string applyPeerName(const platform::Value& settings);
  std::string applyIdentity(const platform::Value& settings);
  std::string applyPeerID(const platform::Value& settings,
                          std::shared_ptr<TLSSessionCache> sessionCache);
  // Protocol versions and the session options.
  std::string applyProtocolOptions(const platform::Value& settings);
  std::string applyCipherSuites(const platform::Value& settings);
  std::string applyDiffieHellmanParameters(const platform::Value& settings);

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool isServer_ = false;
  bool manualTrust_ = false;
  bool trustGranted_ = false;
  bool closed_ = false;
  std::string peerName_;
  platform::Bytes peerID_;
  std::shared_ptr<TLSSessionCache> sessionCache_;  // clients with a peer identifier
  std::string lastErrorText_;

  friend struct DispatchSocketTLSAccess;
};

}  // namespace net::sockets
