#include "client/core/open_account.h"

#include "client/core/model_properties.h"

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
          {stringProperty("authUserPass", &A::authUserPass_), "auth_user_pass"},
          {stringProperty("ca", &A::ca_)},
          {stringProperty("cert", &A::cert_)},
          {stringProperty("cipher", &A::cipher_)},
          {numberProperty("fragment", &A::fragment_)},
          {stringProperty("key", &A::key_)},
          {boolProperty("lzo", &A::lzo_)},
          {numberProperty("mss", &A::mss_)},
          {stringProperty("name", &A::name_)},
          {numberProperty("port", &A::port_)},
          {stringProperty("proxyIp", &A::proxyIp_), "proxy_ip"},
          {numberProperty("proxyPort", &A::proxyPort_), "proxy_port"},
          {stringProperty("remote", &A::remote_)},
          {stringProperty("sharedKey", &A::sharedKey_), "shared_key"},
          {stringProperty("tls", &A::tls_)},
          {numberProperty("tunMtu", &A::tunMtu_), "tun_mtu"},
          {boolProperty("udp", &A::udp_)},
          {stringProperty("scramble", &A::scramble_)},
          {stringProperty("scrambleWord", &A::scrambleWord_), "scramble_word"},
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
