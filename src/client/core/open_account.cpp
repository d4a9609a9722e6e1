#include "client/core/open_account.h"

#include "client/core/model_properties.h"
#include "ipc/helper_protocol.h"

namespace client {

using platform::Value;
using namespace model_detail;

// The fields, in the order the dictionary and the archive carry them. The
// IKEv2 server's name and user come with the service's reply and are held
// for setting up IKEv2 only: the helper is never sent them and stored
// accounts never held them.
const ModelSchema& OpenAccount::schema() {
  using A = OpenAccount;
  constexpr bool kHeld = false;
  static const ModelSchema s(
      "OpenAccount", &BaseAccount::schema(),
      {
          {stringProperty("auth", &A::auth_)},
          {stringProperty(ipc::kAuthUserPassKey, &A::authUserPass_), "auth_user_pass"},
          {stringProperty(ipc::kCAKey, &A::ca_)},
          {stringProperty(ipc::kCertKey, &A::cert_)},
          {stringProperty(ipc::kCipherKey, &A::cipher_)},
          {numberProperty(ipc::kFragmentKey, &A::fragment_)},
          {stringProperty(ipc::kPrivateKeyKey, &A::key_)},
          {boolProperty("lzo", &A::lzo_)},
          {numberProperty(ipc::kMSSKey, &A::mss_)},
          {stringProperty(ipc::kAccountNameKey, &A::name_)},
          {numberProperty(ipc::kPortKey, &A::port_)},
          {stringProperty(ipc::kProxyIPKey, &A::proxyIp_), "proxy_ip"},
          {numberProperty(ipc::kProxyPortKey, &A::proxyPort_), "proxy_port"},
          {stringProperty(ipc::kRemoteKey, &A::remote_)},
          {stringProperty(ipc::kSharedKeyKey, &A::sharedKey_), "shared_key"},
          {stringProperty(ipc::kTLSKey, &A::tls_)},
          {numberProperty("tunMtu", &A::tunMtu_), "tun_mtu"},
          {boolProperty(ipc::kUDPKey, &A::udp_)},
          {stringProperty(ipc::kScrambleKey, &A::scramble_)},
          {stringProperty(ipc::kScrambleWordKey, &A::scrambleWord_), "scramble_word"},
          {stringProperty("ipsecHostname", &A::ipsecHostname_), "ipsec_hostname", kHeld},
          {stringProperty("ipsecUsername", &A::ipsecUsername_), "ipsec_username", kHeld},
      });
  return s;
}

OpenAccount::Ptr OpenAccount::instanceFromDictionary(const Value& dictionary) {
  auto account = std::make_shared<OpenAccount>();
  account->setAttributesFromDictionary(dictionary);
  return account;
}

}  // namespace client
