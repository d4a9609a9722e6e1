/*
 * Adapts the Secret Service functions to the keychain::Keyring interface and gives that adapter,
 * together with a file under the user's keychain folder, to each keychain::Store that userStore()
 * builds. The adapter adds no behaviour of its own: each override forwards its arguments and
 * returns the Secret Service result unchanged.
 */
#include "platform/keyring/user_store.h"

#include <memory>

#include "platform/keyring/secret_service.h"
#include "platform/system/paths.h"

namespace platform::keyring {

namespace {

// The desktop keyring as a store sees it.
class SecretServiceKeyring final : public keychain::Keyring {
 public:
  bool reachable(std::string* reason) const override { return secret_service::reachable(reason); }
  keychain::Status find(const std::optional<std::string>& service,
                        const std::optional<std::string>& account,
                        std::vector<keychain::Item>* items, std::string* reason) const override {
    return secret_service::find(service, account, items, reason);
  }
  keychain::Status store(const std::string& service, const std::string& account, const Bytes& data,
                         std::string* reason) const override {
    return secret_service::store(service, account, data, reason);
  }
  keychain::Status remove(const std::string& service, const std::string& account,
                          std::string* reason) const override {
    return secret_service::remove(service, account, reason);
  }
};

}  // namespace

keychain::Store userStore() {
  // The adapter holds no state, so one const instance is created on the first call and shared by
  // every store returned. Initialising a function-local static this way is thread-safe in C++11.
  static const auto keyring = std::make_shared<const SecretServiceKeyring>();
  return keychain::Store(paths::userKeychain() + "/items.keychain", keyring);
}

}  // namespace platform::keyring
