/*
 * Implements the secure layer on OpenSSL. create builds an SSL context and connection from a
 * settings dictionary; each apply step returns a message, and the first non-empty one refuses the
 * whole layer. The connection's single BIO moves bytes through the socket's plain stream and turns
 * would-block into retry flags, so SSL_do_handshake, SSL_read_ex and SSL_write_ex report WANT_READ
 * or WANT_WRITE, which statusFor maps back to kDispatchSocketSSLWouldBlock. Client sessions reach
 * a TLSSessionCache keyed by the peer ID through a new-session callback that finds the engine via
 * ex-data. DispatchSocketTrust::evaluate checks a copied peer chain against given anchors for
 * manual trust.
 */
#include "net/sockets/tls/dispatch_socket_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "net/sockets/socket_error.h"
#include "platform/security/openssl_lock.h"

namespace net::sockets {

using platform::Error;
using platform::Value;

// Gives the session callbacks (plain C callbacks) the engine's private state.
struct DispatchSocketTLSAccess {
  // Keeps a new client session for the connection's peer; true when the
  // cache took over the reference.
  static bool storeSession(DispatchSocketTLS& tls, SSL_SESSION* session) {
    // Returning false makes onNewSession answer 0, so OpenSSL keeps its own reference to the
    // session.
    if (tls.peerID_.empty() || !tls.sessionCache_) return false;
    tls.sessionCache_->store(tls.peerID_, session);
    return true;
  }
};

namespace {

// Refused settings become errors of the socket's own domain with the OtherError code.
Error tlsOtherError(std::string_view message) {
  return makeDomainError(kDispatchSocketErrorDomain, kDispatchSocketOtherError, message);
}

// Drains the whole OpenSSL error queue into one "; "-joined text, leaving the queue empty.
std::string takeOpenSSLErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// --- the BIO that runs the socket's plain stream --------------------------------------------

int bioWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  // The stream pointer was stored by openSession. Retry flags are cleared first so a retry left
  // from an earlier call is not read as the cause of this one.
  auto* stream = static_cast<DispatchSocketPlainStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t n = length;
  const int status = stream->write(reinterpret_cast<const std::uint8_t*>(data), &n);
  // Any bytes moved count as success, whatever the status.
  if (n > 0) {
    *written = n;
    return 1;
  }
  // Zero bytes with would-block sets the retry flag so SSL_get_error reports WANT_WRITE; zero
  // bytes with any other status leaves no flag and OpenSSL treats it as a failure.
  if (status == kDispatchSocketSSLWouldBlock) BIO_set_retry_write(bio);
  return 0;
}

int bioRead(BIO* bio, char* data, std::size_t length, std::size_t* readBytes) {
  auto* stream = static_cast<DispatchSocketPlainStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t n = length;
  const int status = stream->read(reinterpret_cast<std::uint8_t*>(data), &n);
  // As in bioWrite; zero bytes without the retry flag reach OpenSSL as end of stream, which
  // statusFor sees as SSL_ERROR_SYSCALL or an unexpected-EOF error.
  if (n > 0) {
    *readBytes = n;
    return 1;
  }
  if (status == kDispatchSocketSSLWouldBlock) BIO_set_retry_read(bio);
  return 0;
}

// Only flush is answered with success, since this BIO holds no buffered bytes; every other control
// command answers 0.
long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // Marks the BIO ready for I/O; its data pointer is set afterwards by openSession.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketBIOMethod() {
  // Built once (function-local static initialization) and kept for the life of the process, shared
  // by every layer.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dispatch socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// --- client sessions kept for resumption ------------------------------------------------------

int sessionIndex() {
  // One ex-data slot for the process, used to find the DispatchSocketTLS from the SSL inside
  // onNewSession.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  // Answers 1 only when the cache took the session reference.
  auto* tls = static_cast<DispatchSocketTLS*>(SSL_get_ex_data(ssl, sessionIndex()));
  return tls && DispatchSocketTLSAccess::storeSession(*tls, session) ? 1 : 0;
}

// --- certificates ------------------------------------------------------------------------------

X509* parseCertificate(const platform::Bytes& bytes) {
  // Accepts PEM or DER: PEM is tried first, and its failure is cleared from the error queue so it
  // does not show up in a later error text. The caller frees the result, which is null when
  // neither form parses.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) {
    ERR_clear_error();
    const unsigned char* p = bytes.data();
    cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  }
  return cert;
}

bool isIPLiteral(const std::string& name) {
  // Sized for an IPv6 address, which also holds an IPv4 one.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Returns -1 for an unknown code; both callers treat that as a refused setting.
int protocolVersion(std::int64_t code) {
  switch (code) {
    case kDispatchSocketTLSProtocol1:
      return TLS1_VERSION;
    case kDispatchSocketTLSProtocol11:
      return TLS1_1_VERSION;
    case kDispatchSocketTLSProtocol12:
      return TLS1_2_VERSION;
    case kDispatchSocketTLSProtocol13:
      return TLS1_3_VERSION;
    default:
      return -1;
  }
}

}  // namespace

// --- trust ---------------------------------------------------------------------------------------

bool DispatchSocketTrust::evaluate(const std::vector<Bytes>& anchors, std::string_view hostName,
                                   std::string* reason) const {
  auto fail = [&](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  if (chain_.empty()) return fail("no certificate");
  X509_STORE* store = X509_STORE_new();
  // Unreadable anchors are skipped. The store takes its own reference, so each parsed copy is
  // freed here.
  for (const Bytes& anchor : anchors) {
    if (X509* cert = parseCertificate(anchor)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  // The first element is the leaf; the rest are passed as untrusted intermediates.
  X509* leaf = parseCertificate(chain_.front());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (X509* cert = parseCertificate(chain_[i])) sk_X509_push(untrusted, cert);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  std::string why;
  if (leaf && X509_STORE_CTX_init(ctx, store, leaf, untrusted) == 1) {
    // An empty hostName checks the chain alone; an IP literal is matched against IP addresses in
    // the certificate, any other name against DNS names.
    if (!hostName.empty()) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      const std::string name(hostName);
      if (isIPLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
    }
    ok = X509_verify_cert(ctx) == 1;
    if (!ok) why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  } else {
    // Reached when the leaf does not parse or the context cannot be set up.
    why = "unreadable certificate";
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(leaf);
  X509_STORE_free(store);
  // Clears the error queue so leftovers from verification do not appear in a later statusFor text.
  ERR_clear_error();
  return ok ? true : fail(why);
}

// --- the engine ----------------------------------------------------------------------------------

void startTLS(const DispatchSocketPtr& socket, Value settings,
              std::shared_ptr<TLSSessionCache> sessionCache) {
  // Non-dictionary settings become an empty dictionary. The settings are copied once and captured,
  // so the factory, which runs later on the socket queue, sees them as they were here.
  const Value copy = settings.isDictionary() ? settings.copy() : Value::dictionary();
  socket->startSecureLayer([copy, sessionCache = std::move(sessionCache)](
                               DispatchSocketPlainStream& stream,
                               Error* error) -> std::unique_ptr<DispatchSocketSecureLayer> {
    return DispatchSocketTLS::create(stream, copy, sessionCache, error);
  });
}

std::unique_ptr<DispatchSocketTLS> DispatchSocketTLS::create(
    DispatchSocketPlainStream& stream, const Value& settings,
    std::shared_ptr<TLSSessionCache> sessionCache, Error* error) {
  std::unique_ptr<DispatchSocketTLS> tls(new DispatchSocketTLS());
  // Starts with an empty queue so refusal handling and later error texts see only this layer's
  // errors.
  ERR_clear_error();
  // Each step answers the refused setting's message, "" when it went through.
  std::string failure = tls->openSession(stream, settings);
  if (failure.empty()) failure = tls->applyPeerName(settings);
  if (failure.empty()) failure = tls->applyIdentity(settings);
  if (failure.empty()) failure = tls->applyPeerID(settings, std::move(sessionCache));
  if (failure.empty()) failure = tls->applyProtocolOptions(settings);
  if (failure.empty()) failure = tls->applyCipherSuites(settings);
  if (failure.empty()) failure = tls->applyDiffieHellmanParameters(settings);
  if (failure.empty()) {
    // These keys have no counterpart in this engine; their presence refuses the layer rather than
    // being silently ignored.
    for (const char* key : {kDispatchSocketSSLAllowsAnyRoot, kDispatchSocketSSLAllowsExpiredRoots,
                            kDispatchSocketSSLValidatesCertificateChain,
                            kDispatchSocketSSLAllowsExpiredCertificates, kDispatchSocketSSLLevel}) {
      if (settings.contains(key)) {
        failure = std::string("Security option unavailable - ") + key;
        break;
      }
    }
  }
  // Returning null destroys tls, whose destructor frees whatever ctx_ and ssl_ were already built.
  if (!failure.empty()) {
    ERR_clear_error();
    if (error) *error = tlsOtherError(failure);
    return nullptr;
  }
  return tls;
}

std::string DispatchSocketTLS::openSession(DispatchSocketPlainStream& stream,
                                           const Value& settings) {
  const Value isServer = settings[kDispatchSocketSSLIsServer];
  // Only a numeric true value makes a server; a string or missing value gives a client.
  isServer_ = isServer.isNumber() && isServer.asBool();
  ctx_ = SSL_CTX_new(isServer_ ? TLS_server_method() : TLS_client_method());
  if (!ctx_) return "Error in SSLNewContext";
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return "Error in SSLNewContext";
  BIO* bio = BIO_new(socketBIOMethod());
  if (!bio) return "Error in SSLSetIOFuncs";
  BIO_set_data(bio, &stream);
  // One BIO serves both directions; the SSL owns it and frees it with ssl_.
  SSL_set_bio(ssl_, bio, bio);
  // Lets a retried write pass a different buffer address with the same bytes, as doWriteData does
  // when it retries from data.data() + bytesDone.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (isServer_) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }

  // Verification is switched on explicitly on the client side.
  if (!isServer_) {
    // The client trusts the platform's default CA locations, and SSL_VERIFY_PEER makes the
    // handshake fail on a chain that does not verify.
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) return "Error in SSLNewContext";
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  }

  const Value manual = settings[kDispatchSocketManuallyEvaluateTrust];
  // Manual trust turns verification off during the handshake; handshake() then stops with
  // kDispatchSocketSSLPeerAuthCompleted so the chain can be evaluated through copyPeerTrust.
  if (manual && manual.asBool()) {
    if (isServer_) return "Manual trust validation is not supported for server sockets";
    manualTrust_ = true;
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
  }
  return {};
}

std::string DispatchSocketTLS::applyPeerName(const Value& settings) {
  const Value peerName = settings[kDispatchSocketSSLPeerName];
  if (!peerName) return {};
  if (!peerName.isString()) return "Invalid value for kCFStreamSSLPeerName.";
  peerName_ = peerName.asString();
  // A server, or an empty name, only stores the name for copyPeerTrust. An IP literal is checked
  // against certificate IP addresses without SNI, because SNI carries host names only; any other
  // name is checked and also sent as SNI.
  if (isServer_ || peerName_.empty()) return {};
  int ok = 1;
  if (isIPLiteral(peerName_)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), peerName_.c_str());
  } else {
    ok =
        SSL_set1_host(ssl_, peerName_.c_str()) && SSL_set_tlsext_host_name(ssl_, peerName_.c_str());
  }
  return ok == 1 ? std::string() : "Error in SSLSetPeerDomainName";
}

std::string DispatchSocketTLS::applyIdentity(const Value& settings) {
  const Value certificates = settings[kDispatchSocketSSLCertificates];
  if (!certificates) return {};
  // The first element holds the certificate and private key, both in PEM; later elements are extra
  // chain certificates in PEM or DER.
  if (!certificates.isArray() || certificates.count() == 0 || !certificates[0].isData()) {
    return "Invalid value for kCFStreamSSLCertificates.";
  }
  const platform::Bytes& identity = certificates[0].asData();
  BIO* mem = BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size()));
  X509* cert = PEM_read_bio_X509(mem, nullptr, nullptr, nullptr);
  BIO_free(mem);
  // A fresh BIO, so the key is searched for from the start of the data again.
  mem = BIO_new_mem_buf(identity.data(), static_cast<int>(identity.size()));
  EVP_PKEY* key = nullptr;
  {
    std::lock_guard decoding(platform::security::openSSLDecoderLock());
    key = PEM_read_bio_PrivateKey(mem, nullptr, nullptr, nullptr);
  }
  BIO_free(mem);
  bool ok = cert && key && SSL_use_certificate(ssl_, cert) == 1 &&
            SSL_use_PrivateKey(ssl_, key) == 1 && SSL_check_private_key(ssl_) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  // Every extra certificate must parse and be added; the first failure refuses the identity.
  for (std::size_t i = 1; ok && i < certificates.count(); ++i) {
    X509* extra = certificates[i].isData() ? parseCertificate(certificates[i].asData()) : nullptr;
    ok = extra && SSL_add1_chain_cert(ssl_, extra) == 1;
    X509_free(extra);
  }
  return ok ? std::string() : "Error in SSLSetCertificate";
}

std::string DispatchSocketTLS::applyPeerID(const Value& settings,
                                           std::shared_ptr<TLSSessionCache> sessionCache) {
  const Value peerID = settings[kDispatchSocketSSLPeerID];
  if (!peerID) return {};
  if (!peerID.isData()) return "Invalid value for DispatchSocketSSLPeerID.";
  peerID_ = peerID.asData();
  // A server, or an empty ID, only stores the ID; no session caching is set up.
  if (isServer_ || peerID_.empty()) return {};
  // Client-side caching without OpenSSL's internal store, so new sessions reach the cache only
  // through onNewSession.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx_, onNewSession);
  if (SSL_set_ex_data(ssl_, sessionIndex(), this) != 1) return "Error in SSLSetPeerID";
  // A null cache argument falls back to the process-wide shared cache.
  sessionCache_ = sessionCache ? std::move(sessionCache) : TLSSessionCache::shared();
  sessionCache_->offerTo(peerID_, ssl_);
  return {};
}

std::string DispatchSocketTLS::applyProtocolOptions(const Value& settings) {
  if (const Value minimum = settings[kDispatchSocketSSLProtocolVersionMin]) {
    if (!minimum.isNumber()) return "Invalid value for DispatchSocketSSLProtocolVersionMin.";
    // A value of 0 leaves OpenSSL's default bound in place.
    if (minimum.asInt64() != 0) {
      const int version = protocolVersion(minimum.asInt64());
      if (version < 0 || SSL_set_min_proto_version(ssl_, version) != 1) {
        return "Error in SSLSetProtocolVersionMin";
      }
    }
  }
  if (const Value maximum = settings[kDispatchSocketSSLProtocolVersionMax]) {
    if (!maximum.isNumber()) return "Invalid value for DispatchSocketSSLProtocolVersionMax.";
    if (maximum.asInt64() != 0) {
      const int version = protocolVersion(maximum.asInt64());
      if (version < 0 || SSL_set_max_proto_version(ssl_, version) != 1) {
        return "Error in SSLSetProtocolVersionMax";
      }
    }
  }
  // False start and one-byte records have no counterpart in this engine;
  // the values are checked and accepted.
  if (const Value v = settings[kDispatchSocketSSLSessionOptionFalseStart]; v && !v.isNumber()) {
    return "Invalid value for DispatchSocketSSLSessionOptionFalseStart.";
  }
  if (const Value v = settings[kDispatchSocketSSLSessionOptionSendOneByteRecord];
      v && !v.isNumber()) {
    return "Invalid value for DispatchSocketSSLSessionOptionSendOneByteRecord.";
  }
  return {};
}

std::string DispatchSocketTLS::applyCipherSuites(const Value& settings) {
  const Value suites = settings[kDispatchSocketSSLCipherSuites];
  if (!suites) return {};
  if (!suites.isArray()) return "Invalid value for DispatchSocketSSLCipherSuites.";
  std::string tls12, tls13;
  for (const Value& suite : suites.elements()) {
    if (!suite.isNumber()) return "Invalid value for DispatchSocketSSLCipherSuites.";
    // The number is cut to 16 bits and laid out high byte first for SSL_CIPHER_find; ids this
    // build does not know are skipped.
    const auto id = static_cast<std::uint16_t>(suite.asUInt64());
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl_, bytes);
    if (!cipher) continue;
    // Ids with high byte 0x13 go to the TLS 1.3 list, set through SSL_set_ciphersuites; all others
    // go to the cipher list.
    std::string& list = (id >> 8) == 0x13 ? tls13 : tls12;
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(cipher);
  }
  // No recognized id refuses the setting. Example: only 0x1301 fills tls13, so the cipher list
  // stays untouched and the minimum becomes TLS 1.3; only older ids leave tls13 empty, so
  // SSL_set_ciphersuites("") disables TLS 1.3 suites and the maximum becomes TLS 1.2.
  bool ok = !(tls12.empty() && tls13.empty());
  if (ok) ok = SSL_set_ciphersuites(ssl_, tls13.c_str()) == 1;
  if (ok && !tls12.empty()) ok = SSL_set_cipher_list(ssl_, tls12.c_str()) == 1;
  if (ok && tls12.empty()) ok = SSL_set_min_proto_version(ssl_, TLS1_3_VERSION) == 1;
  if (ok && tls13.empty()) ok = SSL_set_max_proto_version(ssl_, TLS1_2_VERSION) == 1;
  return ok ? std::string() : "Error in SSLSetEnabledCiphers";
}

std::string DispatchSocketTLS::applyDiffieHellmanParameters(const Value& settings) {
  const Value dh = settings[kDispatchSocketSSLDiffieHellmanParameters];
  if (!dh) return {};
  if (!dh.isData()) return "Invalid value for DispatchSocketSSLDiffieHellmanParameters.";
  const platform::Bytes& pem = dh.asData();
  BIO* mem = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* params = nullptr;
  {
    std::lock_guard decoding(platform::security::openSSLDecoderLock());
    params = PEM_read_bio_Parameters(mem, nullptr);
  }
  BIO_free(mem);
  // SSL_set0_tmp_dh_pkey takes ownership only when it succeeds, so params is freed here only on
  // failure.
  if (!params || SSL_set0_tmp_dh_pkey(ssl_, params) != 1) {
    EVP_PKEY_free(params);
    return "Error in SSLSetDiffieHellmanParams";
  }
  return {};
}

// ssl_ is freed first; it also frees the BIO.
DispatchSocketTLS::~DispatchSocketTLS() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

int DispatchSocketTLS::statusFor(int result) {
  // SSL_get_error also inspects the error queue, which is why every caller clears the queue before
  // its OpenSSL call.
  const int code = SSL_get_error(ssl_, result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return kDispatchSocketSSLWouldBlock;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return kDispatchSocketSSLClosedGraceful;
    // The BIO returned 0 without a retry flag, meaning the plain stream ended or failed.
    case SSL_ERROR_SYSCALL:
      lastErrorText_ = takeOpenSSLErrors();
      return kDispatchSocketSSLClosedAbort;
    default:
      break;
  }
  // The first error is peeked at before the queue is drained into the text.
  const unsigned long first = ERR_peek_error();
  lastErrorText_ = takeOpenSSLErrors();
  if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return kDispatchSocketSSLClosedAbort;
  }
  // For a client verifying automatically, a failure while the verify result is not OK is reported
  // as a certificate status, and the text is replaced with the verification reason.
  if (!isServer_ && !manualTrust_) {
    const long verify = SSL_get_verify_result(ssl_);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      lastErrorText_ = X509_verify_cert_error_string(verify);
      return kDispatchSocketSSLHostNameMismatch;
    }
    if (verify != X509_V_OK) {
      lastErrorText_ = X509_verify_cert_error_string(verify);
      return kDispatchSocketSSLCertChainInvalid;
    }
  }
  return kDispatchSocketSSLProtocolError;
}

int DispatchSocketTLS::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    // While manual trust is on and trustGranted_ is unset, each completed handshake answers
    // kDispatchSocketSSLPeerAuthCompleted instead of 0.
    if (manualTrust_ && !trustGranted_) return kDispatchSocketSSLPeerAuthCompleted;
    return 0;
  }
  return statusFor(result);
}

std::shared_ptr<DispatchSocketTrust> DispatchSocketTLS::copyPeerTrust() const {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  if (!chain || sk_X509_num(chain) == 0) return nullptr;
  std::vector<Bytes> der;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    unsigned char* out = nullptr;
    // Each certificate is re-encoded as DER; one that fails to encode is dropped from the copy.
    const int length = i2d_X509(sk_X509_value(chain, i), &out);
    if (length <= 0) continue;
    der.emplace_back(out, out + length);
    OPENSSL_free(out);
  }
  return std::make_shared<DispatchSocketTrust>(std::move(der), peerName_);
}

int DispatchSocketTLS::read(std::uint8_t* buffer, std::size_t length, std::size_t* processed) {
  *processed = 0;
  // A zero-length read answers 0 without calling OpenSSL.
  if (length == 0) return 0;
  ERR_clear_error();
  std::size_t got = 0;
  // May return fewer bytes than length; *processed reports the count.
  const int result = SSL_read_ex(ssl_, buffer, length, &got);
  if (result == 1) {
    *processed = got;
    return 0;
  }
  return statusFor(result);
}

int DispatchSocketTLS::write(const std::uint8_t* buffer, std::size_t length,
                             std::size_t* processed) {
  *processed = 0;
  ERR_clear_error();
  std::size_t written = 0;
  // Without partial-write mode, which openSession does not enable, SSL_write_ex succeeds only
  // after taking all length bytes, giving the all-or-none contract.
  const int result = SSL_write_ex(ssl_, buffer, length, &written);
  if (result == 1) {
    *processed = written;
    return 0;
  }
  return statusFor(result);
}

std::size_t DispatchSocketTLS::pending() const {
  // Counts decrypted bytes already held and not yet read; negative values are reported as 0.
  const int n = SSL_pending(ssl_);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void DispatchSocketTLS::close() {
  // Repeated calls do nothing after the first.
  if (closed_) return;
  closed_ = true;
  // The closing notice goes only over a finished handshake, and a single SSL_shutdown call; a full
  // descriptor makes the BIO return at once rather than wait.
  if (SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort: never waits
    ERR_clear_error();
  }
}

}  // namespace net::sockets
