/*
 * Implements KeychainStore's class operations on the user's keychain store. Each call checks its
 * arguments, makes one find, remove or set call on store(), and passes the resulting status to
 * report. For status 0, report returns true. For any other status, report returns false and, when
 * an error place is given, fills it from _errorWithCode. Listing methods wrap each found item in
 * an attribute dictionary. Password reads return the first found item's bytes. setPassword turns
 * its text into bytes and hands them to setPasswordData.
 */
#include "codecs/keychain_store.h"

#include "platform/keyring/secret_service.h"
#include "platform/keyring/user_store.h"

namespace codecs {

using platform::Error;
using platform::Value;
namespace keychain = platform::keychain;

namespace {

// Writes only on a nonzero status with a non-null place, so success leaves *error as it was;
// returning the success flag lets callers write `return report(...)`.
bool report(std::int32_t status, Error* error) {
  if (status != 0 && error != nullptr) *error = KeychainStore::_errorWithCode(status);
  return status == 0;
}

}  // namespace

keychain::Store KeychainStore::store() { return platform::keyring::userStore(); }

void KeychainStore::stopUsingDesktopKeyring(const std::string& why) {
  platform::keyring::secret_service::giveUp(why);
}

// Only the class key is always set; a nullopt service or account just leaves its key out, so
// (nullopt, nullopt) gives a one-key dictionary.
Value KeychainStore::_queryForService(const OptionalName& service, const OptionalName& account) {
  Value query = Value::mutableDictionary();
  query.set(kKeychainAttrClass, Value(kKeychainClassGenericPassword));
  if (service) query.set(kKeychainAttrService, Value(*service));
  if (account) query.set(kKeychainAttrAccount, Value(*account));
  return query;
}

// Code -1001 gets a fixed description; other codes use keychain::statusMessage's text when it has
// one, otherwise an error carrying only domain and code.
Error KeychainStore::_errorWithCode(std::int32_t status) {
  if (status == 0) return Error();
  if (status == kKeychainStoreInvalidArguments) {
    return Error(kKeychainStoreErrorDomain, status,
                 Value::dictionary({{platform::kLocalizedDescriptionKey,
                                     Value("Some of the arguments were invalid")}}));
  }
  std::optional<std::string> message = keychain::statusMessage(status);
  if (!message) return Error(kKeychainStoreErrorDomain, status);
  return Error(kKeychainStoreErrorDomain, status,
               Value::dictionary({{platform::kLocalizedDescriptionKey, Value(*message)}}));
}

// Passes nullopt as the service to the same find that accountsForService uses.
Value KeychainStore::allAccounts(Error* error) { return accountsForService(std::nullopt, error); }

Value KeychainStore::accountsForService(const OptionalName& service, Error* error) {
  std::vector<keychain::Item> items;
  const keychain::Status status = store().find(service, std::nullopt, &items);
  // A failed find gives an empty Value(); a successful find with no items gives an empty array.
  if (!report(status, error)) return Value();
  std::vector<Value> accounts;
  for (const keychain::Item& item : items) {
    accounts.push_back(Value::dictionary({
        {kKeychainAttrClass, Value(kKeychainClassGenericPassword)},
        {kKeychainAttrService, Value(item.service)},
        {kKeychainAttrAccount, Value(item.account)},
        {kKeychainAttrCreationDate, Value(item.creationDate)},
        {kKeychainAttrModificationDate, Value(item.modificationDate)},
    }));
  }
  return Value::array(std::move(accounts));
}

std::optional<platform::Bytes> KeychainStore::passwordDataForService(const OptionalName& service,
                                                                     const OptionalName& account,
                                                                     Error* error) {
  // Rejected before store() is reached, with code -1001 reported through the same path as keychain
  // statuses.
  if (!service || !account) {
    report(kKeychainStoreInvalidArguments, error);
    return std::nullopt;
  }
  std::vector<keychain::Item> items;
  if (!report(store().find(service, account, &items), error)) return std::nullopt;
  // On status 0 the secret of the first found item is returned.
  return items.front().data;
}

std::optional<std::string> KeychainStore::passwordForService(const OptionalName& service,
                                                             const OptionalName& account,
                                                             Error* error) {
  std::optional<platform::Bytes> data = passwordDataForService(service, account, error);
  // An empty secret comes back as nullopt, like a missing one, but without filling error, so
  // callers tell the two apart only by error.
  if (!data || data->empty()) return std::nullopt;
  return std::string(data->begin(), data->end());
}

bool KeychainStore::deletePasswordForService(const OptionalName& service,
                                             const OptionalName& account, Error* error) {
  if (!service || !account) return report(kKeychainStoreInvalidArguments, error);
  return report(store().remove(*service, *account), error);
}

bool KeychainStore::setPassword(const std::optional<std::string>& password,
                                const OptionalName& service, const OptionalName& account,
                                Error* error) {
  // Only the password is checked here; setPasswordData checks service and account.
  if (!password) return report(kKeychainStoreInvalidArguments, error);
  return setPasswordData(platform::Bytes(password->begin(), password->end()), service, account,
                         error);
}

bool KeychainStore::setPasswordData(const std::optional<platform::Bytes>& password,
                                    const OptionalName& service, const OptionalName& account,
                                    Error* error) {
  if (!password || !service || !account) return report(kKeychainStoreInvalidArguments, error);
  // One atomic replacement instead of delete-then-add: the old secret stays
  // stored until the new one is safely written.
  return report(store().set(*service, *account, *password), error);
}

}  // namespace codecs
