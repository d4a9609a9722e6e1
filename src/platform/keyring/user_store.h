// platform::keyring::userStore: the user's keychain store. It keeps its items
// in the desktop keyring (the Secret Service, secret_service.h) and uses the
// owner-only file paths::userKeychain()/items.keychain only as its fallback,
// by the rules of platform/keychain/keychain.h.
//
// This folder is a library of its own (libsecret, GLib): a program without a
// desktop session, such as the privileged helper, does not link it.
//
// Thread safety: may be called from any thread; stores are values.
#pragma once

#include "platform/keychain/keychain.h"

namespace platform::keyring {

keychain::Store userStore();

}  // namespace platform::keyring
