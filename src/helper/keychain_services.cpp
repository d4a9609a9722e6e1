/*
 * Stores and updates the helper's login entries in one keychain file, opened from the path given
 * at construction. Entries are looked up by their service field, and the first match counts.
 * CreateEntry unlocks the keychain, then updates a found entry or adds a new one, and locks it
 * again on both paths. DeleteEntry instead scans every item and removes the ones whose label
 * matches.
 */
#include "helper/keychain_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include "helper/helper_log.h"
#include "platform/keychain/keychain.h"
#include "platform/xpc/peer_credentials.h"

namespace helper {

using platform::sysconfig::KeychainItem;
using platform::sysconfig::KeychainQuery;

namespace {

// Uses the keychain's own text for the status when it has one, otherwise "OSStatus " and the
// number.
std::string statusText(platform::keychain::Status status) {
  return platform::keychain::statusMessage(status).value_or(
      platform::format("OSStatus %d", status));
}

platform::Bytes bytesOf(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

}  // namespace

KeychainServices::KeychainServices(std::string path) : keychain_(std::move(path)) {}

std::optional<KeychainItem> KeychainServices::GetEntry(const std::string& name) {
  std::vector<KeychainItem> items;
  KeychainQuery query;
  query.service = name;
  // Any failure status and a successful search with no hits both end in nullopt, logged as a
  // warning with the status text.
  platform::keychain::Status status = keychain_.find(query, &items);
  if (status != platform::keychain::kSuccess || items.empty()) {
    HelperLogWarning("%s: %@", "-[KeychainServices GetEntry:]", statusText(status));
    return std::nullopt;
  }
  HelperLog("Found keychain entry!");
  // Several items may share the service: only the first one found is used.
  return items.front();
}

// A miss here also logs GetEntry's warning.
bool KeychainServices::EntryExists(const std::string& name) { return GetEntry(name).has_value(); }

bool KeychainServices::DeleteEntry(const std::string& label) {
  std::vector<KeychainItem> items;
  // The empty query lists every item, so labels are matched here rather than by the keychain.
  // Finding nothing counts as success.
  platform::keychain::Status status = keychain_.find(KeychainQuery{}, &items);
  if (status != platform::keychain::kSuccess && status != platform::keychain::kItemNotFound)
    return false;
  std::vector<std::uint64_t> collected;
  for (const KeychainItem& item : items)
    if (item.label == label) collected.push_back(item.itemID);
  // The results of the removals are not checked: true only means the listing worked.
  for (std::uint64_t id : collected) keychain_.remove(id);
  return true;
}

bool KeychainServices::UpdateEntry(const std::string& name, const std::string& username,
                                   const std::string& password) {
  // Looked up by service, so `name` must be the service the entry was stored under.
  std::optional<KeychainItem> item = GetEntry(name);
  if (!item) {
    HelperLogWarning("Reference doesn't exist. %@", name);
    return false;
  }
  item->account = username;
  item->secret = bytesOf(password);
  // The found item goes back with only its account and secret replaced.
  return keychain_.update(*item) == platform::keychain::kSuccess;
}

bool KeychainServices::CreateEntry(const std::string& label, const std::string& username,
                                   const std::string& password, const std::string& serviceID,
                                   const std::vector<std::string>& trustedApplications) {
  keychain_.unlock();
  // The label is looked up as a service here; a hit turns the call into an update, and serviceID
  // and trustedApplications are then left alone.
  if (EntryExists(label)) {
    bool ok = UpdateEntry(label, username, password);
    keychain_.lock();
    HelperLog("Using existing entry.");
    return ok;
  }
  KeychainItem item;
  item.label = label;
  item.account = username;
  item.service = serviceID;
  item.description = label;
  item.secret = bytesOf(password);
  // The calling program first, then every given path that names a file.
  std::string self = platform::xpc::executableOfProcess(::getpid());
  if (!self.empty()) item.trustedApplications.push_back(self);
  for (const std::string& path : trustedApplications) {
    struct stat st;
    // A program that is not installed cannot read the item: left out.
    if (::stat(path.c_str(), &st) != 0) continue;
    item.trustedApplications.push_back(path);
  }
  // The item is passed by pointer, so add may fill in fields of it.
  platform::keychain::Status status = keychain_.add(&item);
  HelperLog("CREATE RESULT: %d", status);
  bool ok = status == platform::keychain::kSuccess;
  if (!ok)
    HelperLogError(
        "%s: %@",
        "-[KeychainServices CreateEntry:username:password:serviceID:trustedApplications:]",
        statusText(status));
  // Locked again whether or not the add worked, as on the update path.
  keychain_.lock();
  return ok;
}

}  // namespace helper
