/*
 * Runs one generic-password request against a keychain store. Each action checks the service and
 * account it needs, opens a store chosen by storePath_, calls find, add, set or remove, and turns
 * any status other than kSuccess into an Error through KeychainStore's error maker. The secret
 * lives only in passwordData_. password reads that buffer as text, passwordObject reads it as a
 * parsed property list, and fetch refills it from the store.
 */
#include "codecs/keychain_store_query.h"

#include "codecs/keychain_store.h"
#include "platform/keychain/keychain.h"
#include "platform/keyring/user_store.h"
#include "platform/plist/property_list.h"

namespace codecs {

using platform::Error;
using platform::Value;
namespace keychain = platform::keychain;

namespace {

// Returns true only for kSuccess. `*error` is written only on failure and only when `error` is
// non-null, so callers that pass nullptr get just the bool.
bool report(keychain::Status status, Error* error) {
  if (status != keychain::kSuccess && error) *error = KeychainStoreQuery::errorWithCode(status);
  return status == keychain::kSuccess;
}

keychain::Store storeAt(const std::string& path) {
  // An empty path selects the user's store, and any other path opens the store at that path. Each
  // call builds a new Store.
  return path.empty() ? platform::keyring::userStore() : keychain::Store(path);
}

}  // namespace

Error KeychainStoreQuery::errorWithCode(std::int32_t code) {
  return KeychainStore::_errorWithCode(code);
}

KeychainStoreQuery::OptionalText KeychainStoreQuery::password() const {
  // An empty buffer reads as no password, so setPassword("") followed by password() gives nullopt.
  if (!passwordData_ || passwordData_->empty()) return std::nullopt;
  return std::string(passwordData_->begin(), passwordData_->end());
}

void KeychainStoreQuery::setPassword(const OptionalText& password) {
  if (!password) {
    passwordData_.reset();
    return;
  }
  // The bytes of the text are copied as they are, with no encoding conversion.
  passwordData_ = platform::Bytes(password->begin(), password->end());
}

Value KeychainStoreQuery::passwordObject() const {
  // Empty or absent data gives None without calling the parser.
  if (!passwordData_ || passwordData_->empty()) return Value();
  return platform::plist::parse(std::string_view(
      reinterpret_cast<const char*>(passwordData_->data()), passwordData_->size()));
}

void KeychainStoreQuery::setPasswordObject(const Value& object) {
  std::optional<std::string> archive = platform::plist::serialize(object);
  // If serialization fails, the data is cleared instead of keeping the previous secret.
  if (!archive) {
    passwordData_.reset();
    return;
  }
  passwordData_ = platform::Bytes(archive->begin(), archive->end());
}

Value KeychainStoreQuery::query() const {
  return KeychainStore::_queryForService(service_, account_);
}

bool KeychainStoreQuery::save(Error* error) {
  // These checks run before any store is opened.
  if (!service_ || !account_ || !passwordData_)
    return report(kKeychainStoreInvalidArguments, error);
  keychain::Store store = storeAt(storePath_);
  std::vector<keychain::Item> found;
  keychain::Status status = store.find(service_, account_, &found);
  // The status from find chooses the call. Any non-success status leads to add, and kSuccess leads
  // to set, even when find returned no items.
  if (status != keychain::kSuccess)
    status = store.add(*service_, *account_, *passwordData_);
  else
    status = store.set(*service_, *account_, *passwordData_);
  return report(status, error);
}

bool KeychainStoreQuery::deleteItem(Error* error) {
  if (!service_ || !account_) return report(kKeychainStoreInvalidArguments, error);
  return report(storeAt(storePath_).remove(*service_, *account_), error);
}

Value KeychainStoreQuery::fetchAll(Error* error) {
  std::vector<keychain::Item> items;
  // Unlike fetch, this passes the optional service and account to find without first checking that
  // they are set.
  keychain::Status status = storeAt(storePath_).find(service_, account_, &items);
  if (status != keychain::kSuccess) {
    if (error) *error = errorWithCode(status);
    return Value();
  }
  std::vector<Value> out;
  for (const keychain::Item& item : items) {
    // Each entry holds the item's attributes and dates but never its secret data.
    out.push_back(
        Value::dictionary({{kKeychainAttrClass, kKeychainClassGenericPassword},
                           {kKeychainAttrService, item.service},
                           {kKeychainAttrAccount, item.account},
                           {kKeychainAttrCreationDate, Value(item.creationDate)},
                           {kKeychainAttrModificationDate, Value(item.modificationDate)}}));
  }
  return Value::array(std::move(out));
}

bool KeychainStoreQuery::fetch(Error* error) {
  if (!service_ || !account_) return report(kKeychainStoreInvalidArguments, error);
  std::vector<keychain::Item> items;
  keychain::Status status = storeAt(storePath_).find(service_, account_, &items);
  // A successful search that matched nothing is turned into kItemNotFound, so fetch fails instead
  // of reading front() of an empty vector.
  if (status == keychain::kSuccess && items.empty()) status = keychain::kItemNotFound;
  if (status != keychain::kSuccess) {
    // On failure the query's data is cleared, so a stale secret is not left behind.
    passwordData_.reset();
    if (error) *error = errorWithCode(status);
    return false;
  }
  // Only the first matching item's data is kept.
  passwordData_ = items.front().data;
  return true;
}

}  // namespace codecs
