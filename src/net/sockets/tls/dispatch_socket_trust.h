// DispatchSocketTrust: the peer's certificate chain as a TLS layer hands it
// to manual trust evaluation (DispatchSocketDelegate::socketDidReceiveTrust),
// and its check against given anchors (over OpenSSL, with the engine in
// dispatch_socket_tls.cpp).
//
// Thread safety: immutable; evaluate() may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace net::sockets {

using platform::Bytes;

class DispatchSocketTrust {
 public:
  explicit DispatchSocketTrust(std::vector<Bytes> chainDER, std::string peerName = {})
      : chain_(std::move(chainDER)), peerName_(std::move(peerName)) {}
  // DER bytes, leaf first.
  const std::vector<Bytes>& certificateChain() const { return chain_; }
  const std::string& peerName() const { return peerName_; }
  // Verifies the chain against the given anchors (PEM or DER certificates)
  // and, when `hostName` is not empty, the leaf's name. On failure returns
  // false with the reason in *reason.
  bool evaluate(const std::vector<Bytes>& anchors, std::string_view hostName,
                std::string* reason = nullptr) const;

 private:
  std::vector<Bytes> chain_;
  std::string peerName_;
};

}  // namespace net::sockets
