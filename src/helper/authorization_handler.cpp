/*
 * Creates a fresh authorization and pre-authorizes the admin right, allowing interaction with the
 * user. Both failure paths log the status and return false.
 */
#include "helper/authorization_handler.h"

#include "helper/helper_log.h"

namespace helper {

namespace sc = platform::sysconfig;

bool AuthorizationHandler::Activate() {
  // An earlier authorization is freed with its rights destroyed, so each call starts fresh.
  if (authorizationRef_) {
    authorizationRef_->free(sc::kAuthorizationFlagDestroyRights);
    authorizationRef_.reset();
  }
  sc::AuthorizationStatus status = sc::kAuthorizationSuccess;
  authorizationRef_ = sc::Authorization::create(&status, options_);
  if (!authorizationRef_) {
    HelperLogError("Unable to gain authorization. Code: %d", status);
    return false;
  }
  status = authorizationRef_->copyRights(sc::kAuthorizationRightAdmin,
                                         sc::kAuthorizationFlagInteractionAllowed |
                                             sc::kAuthorizationFlagExtendRights |
                                             sc::kAuthorizationFlagPreAuthorize);
  // A failed rights request returns false but leaves authorizationRef_ set.
  if (status != sc::kAuthorizationSuccess) {
    HelperLogError("Unable to extend rights. Code: %d", status);
    return false;
  }
  return true;
}

}  // namespace helper
