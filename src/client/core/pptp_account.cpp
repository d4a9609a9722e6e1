#include "client/core/pptp_account.h"

#include "client/core/model_properties.h"
#include "ipc/helper_protocol.h"

namespace client {

using platform::Value;
using namespace model_detail;

// The fields, in the order the dictionary and the archive carry them; the
// service's keys are the property names.
const ModelSchema& PPTPAccount::schema() {
  using A = PPTPAccount;
  static const ModelSchema s("PPTPAccount", &BaseAccount::schema(),
                             {
                                 {stringProperty(ipc::kHostKey, &A::host_)},
                                 {stringProperty(ipc::kIPKey, &A::ip_)},
                                 {stringProperty(ipc::kIPSecSecretKey, &A::ipsec_)},
                                 {stringProperty(ipc::kPasswordKey, &A::password_)},
                                 {stringProperty(ipc::kUsernameKey, &A::username_)},
                             });
  return s;
}

PPTPAccount::Ptr PPTPAccount::instanceFromDictionary(const Value& dictionary) {
  auto account = std::make_shared<PPTPAccount>();
  account->setAttributesFromDictionary(dictionary);
  return account;
}

}  // namespace client
