/*
 * Keeps generic keychain items in one property-list file, rewriting the whole file for each
 * change. Every public operation first takes a process-wide mutex and then an exclusive flock on a
 * ".lock" file beside the keychain. It then loads the full contents into a Contents value,
 * searches or edits it, and saves it back before the lock is released. Contents carries the item
 * list and the next item ID, so IDs persist across runs.
 */
#include "platform/sysconfig/system_keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/plist/property_list.h"
#include "platform/system/file_util.h"
#include "platform/system/paths.h"

namespace platform::sysconfig {

using keychain::Status;

namespace {

// One mutex for the whole process, held for as long as any FileLock lives, so threads queue here
// before they reach the file lock.
std::mutex& processLock() {
  static std::mutex m;
  return m;
}

// The mutex is taken first because guard_ is declared before fd_; the file descriptor is closed,
// which drops the flock, before guard_ releases the mutex.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : guard_(processLock()) {
    // If the parent folder cannot be made (mode 0700), fd_ stays -1 and ok() reports failure.
    if (!paths::createDirectories(files::parentFolder(path), 0700)) return;
    // O_NOFOLLOW refuses a symlink as the lock file itself.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // Retries flock when a signal interrupts it.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// IDs start at 1, so 0 is never assigned to an item.
struct Contents {
  std::uint64_t nextID = 1;
  std::vector<KeychainItem> items;
};

// A missing file is an empty keychain and returns success; a path that is not a regular file
// (lstat does not follow a symlink) gives kIO; a root that is not a dictionary gives kDecode.
Status load(const std::string& path, Contents* out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? keychain::kSuccess : keychain::kIO;
  if (!S_ISREG(st.st_mode)) return keychain::kIO;
  Value root = plist::readFile(path);
  if (!root.isDictionary()) return keychain::kDecode;
  out->nextID = root["NextID"].asUInt64();
  // A missing or zero NextID restarts numbering at 1.
  if (out->nextID == 0) out->nextID = 1;
  for (const Value& v : root["Items"].elements()) {
    KeychainItem item;
    item.itemID = v["ID"].asUInt64();
    item.label = v["labl"].asString();
    item.account = v["acct"].asString();
    item.service = v["svce"].asString();
    item.description = v["desc"].asString();
    item.secret = v["v_Data"].asData();
    for (const Value& app : v["TrustedApplications"].elements())
      item.trustedApplications.push_back(app.asString());
    out->items.push_back(std::move(item));
  }
  return keychain::kSuccess;
}

// Writes every item, each tagged with class "genp" (a key load does not read back), and replaces
// the file with mode 0600.
Status save(const std::string& path, const Contents& c) {
  std::vector<Value> items;
  for (const KeychainItem& item : c.items) {
    std::vector<Value> apps;
    for (const auto& a : item.trustedApplications) apps.emplace_back(a);
    items.push_back(Value::dictionary({{"ID", item.itemID},
                                       {"class", "genp"},
                                       {"labl", item.label},
                                       {"acct", item.account},
                                       {"svce", item.service},
                                       {"desc", item.description},
                                       {"v_Data", Value::data(item.secret)},
                                       {"TrustedApplications", Value::array(std::move(apps))}}));
  }
  Value root = Value::dictionary({{"NextID", c.nextID}, {"Items", Value::array(std::move(items))}});
  return plist::writeFile(path, root, 0600) ? keychain::kSuccess : keychain::kIO;
}

// Each unset query field is a wildcard, so an empty query matches every item.
bool matches(const KeychainItem& item, const KeychainQuery& q) {
  return (!q.label || *q.label == item.label) && (!q.account || *q.account == item.account) &&
         (!q.service || *q.service == item.service);
}

}  // namespace

// An empty path selects System.keychain in the system keychain folder.
SystemKeychain::SystemKeychain(std::string path)
    : path_(path.empty() ? paths::systemKeychain() + "/System.keychain" : std::move(path)) {}

// These two only flip locked_; find, add, update and remove do not read it.
Status SystemKeychain::unlock() {
  locked_ = false;
  return keychain::kSuccess;
}

Status SystemKeychain::lock() {
  locked_ = true;
  return keychain::kSuccess;
}

// Copies the matches in file order; a null `items` just tests whether any exist, with
// kItemNotFound when none do.
Status SystemKeychain::find(const KeychainQuery& query, std::vector<KeychainItem>* items) const {
  FileLock lock(path_);
  if (!lock.ok()) return keychain::kIO;
  Contents c;
  if (Status s = load(path_, &c); s != keychain::kSuccess) return s;
  std::vector<KeychainItem> found;
  for (const auto& item : c.items)
    if (matches(item, query)) found.push_back(item);
  if (items) *items = found;
  return found.empty() ? keychain::kItemNotFound : keychain::kSuccess;
}

// A duplicate is the same service and account; the label is ignored. The new ID comes from nextID:
// with NextID 5 the item gets 5 and the file stores 6, so removed IDs are not reused.
Status SystemKeychain::add(KeychainItem* item) {
  FileLock lock(path_);
  if (!lock.ok()) return keychain::kIO;
  Contents c;
  if (Status s = load(path_, &c); s != keychain::kSuccess) return s;
  for (const auto& existing : c.items)
    if (existing.service == item->service && existing.account == item->account)
      return keychain::kDuplicateItem;
  item->itemID = c.nextID++;
  c.items.push_back(*item);
  return save(path_, c);
}

// Replaces the whole stored item whose ID equals item.itemID with the given one.
Status SystemKeychain::update(const KeychainItem& item) {
  FileLock lock(path_);
  if (!lock.ok()) return keychain::kIO;
  Contents c;
  if (Status s = load(path_, &c); s != keychain::kSuccess) return s;
  for (auto& existing : c.items) {
    if (existing.itemID == item.itemID) {
      existing = item;
      return save(path_, c);
    }
  }
  return keychain::kItemNotFound;
}

// Removes only the first item with this ID and leaves nextID unchanged.
Status SystemKeychain::remove(std::uint64_t itemID) {
  FileLock lock(path_);
  if (!lock.ok()) return keychain::kIO;
  Contents c;
  if (Status s = load(path_, &c); s != keychain::kSuccess) return s;
  for (auto it = c.items.begin(); it != c.items.end(); ++it) {
    if (it->itemID == itemID) {
      c.items.erase(it);
      return save(path_, c);
    }
  }
  return keychain::kItemNotFound;
}

}  // namespace platform::sysconfig
