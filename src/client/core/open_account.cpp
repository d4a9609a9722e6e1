#include "client/core/open_account.h"

#include "client/core/model_properties.h"
#include "ipc/helper_protocol.h"

namespace client {

using platform::Value;
using namespace model_detail;

namespace {

// The keys of the account dictionary and of the archive, in order. Those the
// helper reads from an OpenVPN request are the protocol's keys.
const char* const kOpenKeys[] = {"auth",
                                 ipc::kAuthUserPassKey,
                                 ipc::kCAKey,
                                 ipc::kCertKey,
                                 ipc::kCipherKey,
                                 ipc::kFragmentKey,
                                 ipc::kPrivateKeyKey,
                                 "lzo",
                                 ipc::kMSSKey,
                                 ipc::kAccountNameKey,
                                 ipc::kPortKey,
                                 ipc::kProxyIPKey,
                                 ipc::kProxyPortKey,
                                 ipc::kRemoteKey,
                                 ipc::kSharedKeyKey,
                                 ipc::kTLSKey,
                                 "tunMtu",
                                 ipc::kUDPKey,
                                 ipc::kScrambleKey,
                                 ipc::kScrambleWordKey,
                                 nullptr};

}  // namespace

class OpenAccountTable {
 public:
  static codecs::PropertyTable build() {
    using A = OpenAccount;
    return codecs::PropertyTableBuilder<A>("OpenAccount", &BaseAccount::table())
        .custom(stringProperty("auth", &A::auth_))
        .custom(stringProperty(ipc::kAuthUserPassKey, &A::authUserPass_))
        .custom(stringProperty(ipc::kCAKey, &A::ca_))
        .custom(stringProperty(ipc::kCertKey, &A::cert_))
        .custom(stringProperty(ipc::kCipherKey, &A::cipher_))
        .custom(numberProperty(ipc::kFragmentKey, &A::fragment_))
        .custom(stringProperty(ipc::kPrivateKeyKey, &A::key_))
        .custom(boolProperty("lzo", &A::lzo_))
        .custom(numberProperty(ipc::kMSSKey, &A::mss_))
        .custom(stringProperty(ipc::kAccountNameKey, &A::name_))
        .custom(numberProperty(ipc::kPortKey, &A::port_))
        .custom(stringProperty(ipc::kProxyIPKey, &A::proxyIp_))
        .custom(numberProperty(ipc::kProxyPortKey, &A::proxyPort_))
        .custom(stringProperty(ipc::kRemoteKey, &A::remote_))
        .custom(stringProperty(ipc::kSharedKeyKey, &A::sharedKey_))
        .custom(stringProperty(ipc::kTLSKey, &A::tls_))
        .custom(numberProperty("tunMtu", &A::tunMtu_))
        .custom(boolProperty(ipc::kUDPKey, &A::udp_))
        .custom(stringProperty(ipc::kScrambleKey, &A::scramble_))
        .custom(stringProperty(ipc::kScrambleWordKey, &A::scrambleWord_))
        .custom(stringProperty("ipsecHostname", &A::ipsecHostname_))
        .custom(stringProperty("ipsecUsername", &A::ipsecUsername_))
        .build();
  }
};

const codecs::PropertyTable& OpenAccount::table() {
  static const codecs::PropertyTable t = OpenAccountTable::build();
  return t;
}

OpenAccount::Ptr OpenAccount::instanceFromDictionary(const Value& dictionary) {
  auto account = std::make_shared<OpenAccount>();
  account->setAttributesFromDictionary(dictionary);
  return account;
}

void OpenAccount::setValueForUndefinedKey(const std::string& key, const Value& value) {
  static const std::pair<const char*, const char*> kMap[] = {
      {"proxy_ip", ipc::kProxyIPKey},
      {"auth_user_pass", ipc::kAuthUserPassKey},
      {"proxy_port", ipc::kProxyPortKey},
      {"shared_key", ipc::kSharedKeyKey},
      {"tun_mtu", "tunMtu"},
      {"scramble_word", ipc::kScrambleWordKey},
      {"ipsec_hostname", "ipsecHostname"},
      {"ipsec_username", "ipsecUsername"}};
  for (const auto& [json, property] : kMap) {
    if (key == json) {
      setValueForKey(property, value);
      return;
    }
  }
  BaseAccount::setValueForUndefinedKey(key, value);
}

Value OpenAccount::dictionaryRepresentation() const {
  Value out = Value::mutableDictionary();
  writeBaseDictionary(out);
  for (const char* const* k = kOpenKeys; *k != nullptr; ++k) setIfPresent(out, *k, valueForKey(*k));
  return out;
}

Value OpenAccount::archive() const {
  Value out = Value::mutableDictionary();
  writeBaseArchive(out);
  for (const char* const* k = kOpenKeys; *k != nullptr; ++k) setIfPresent(out, *k, valueForKey(*k));
  return out.copy();
}

OpenAccount::Ptr OpenAccount::unarchiveOpen(const Value& archive) {
  auto account = std::make_shared<OpenAccount>();
  account->readBaseArchive(archive);
  for (const char* const* k = kOpenKeys; *k != nullptr; ++k) {
    if (archive.contains(*k)) account->setValueForKey(*k, archive[*k]);
  }
  return account;
}

}  // namespace client
