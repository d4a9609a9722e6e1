#include "client/core/pptp_account.h"

#include "client/core/model_properties.h"

namespace client {

using platform::Value;
using namespace model_detail;

// The fields, in the order the dictionary and the archive carry them; the
// service's keys are the property names.
const ModelSchema& PPTPAccount::schema() {
  using A = PPTPAccount;
  static const ModelSchema s("PPTPAccount", &BaseAccount::schema(),
                             {
                                 {stringProperty("host", &A::host_)},
                                 {stringProperty("ip", &A::ip_)},
                                 {stringProperty("ipsec", &A::ipsec_)},
                                 {stringProperty("password", &A::password_)},
                                 {stringProperty("username", &A::username_)},
                             });
  return s;
}

PPTPAccount::Ptr PPTPAccount::instanceFromDictionary(const Value& dictionary) {
  auto account = std::make_shared<PPTPAccount>();
  account->setAttributesFromDictionary(dictionary);
  return account;
}

}  // namespace client
