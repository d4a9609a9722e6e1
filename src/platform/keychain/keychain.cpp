/*
 * Keeps keychain items either in an owner-only file or, when the Store has a Keyring, in that
 * keyring with the file as its fallback. Every file operation runs under StoreLock, decodes the
 * whole file with load, edits the item vector, and writes it all back with save. The file holds a
 * magic header, a little-endian count, then, per item, three length-prefixed byte strings and two
 * dates. Keyring-backed stores go through desktopFind, desktopSet and desktopRemove, which consult
 * both stores, move file items into the keyring when it answers, and report the first fallback
 * through the shared Notices handler.
 */
#include "platform/keychain/keychain.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/system/file_util.h"
#include "platform/system/paths.h"

namespace platform::keychain {

namespace {

constexpr char kMagic[] = "VKCH1\n";
// sizeof counts the terminating NUL, which the header in the file leaves out, so this is six
// bytes.
constexpr std::size_t kMagicLength = sizeof kMagic - 1;
constexpr const char* kFileName = "/items.keychain";

// One mutex for every Store in the process, whatever its path, so in-process callers serialise
// even on different files.
std::mutex& processLock() {
  static std::mutex m;
  return m;
}

// Exclusive lock over the store for one read-modify-write, shared between
// threads (mutex) and processes (flock on a lock file beside the store).
class StoreLock {
 public:
  // guard_ takes the mutex before the body runs and holds it even when the folder or lock file
  // cannot be made; ok() is then false and callers answer kIO. The flock is retried only while a
  // signal interrupts it.
  explicit StoreLock(const std::string& path) : guard_(processLock()) {
    const std::string folder = files::parentFolder(path);
    if (!paths::createDirectories(folder, 0700)) return;
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  // Members are destroyed after this body, so the file lock is released before the mutex.
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Little-endian: 0x01020304 is appended as the bytes 04 03 02 01.
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// A u32 length, then the raw bytes; an empty string writes only four zero bytes.
void putBytes(std::string& out, const void* p, std::size_t n) {
  putU32(out, static_cast<std::uint32_t>(n));
  out.append(static_cast<const char*>(p), n);
}
// The double's bit pattern is stored as a u64, so Reader::date gets back exactly the same value.
void putDate(std::string& out, Date d) {
  const double t = d.timeIntervalSince1970();
  std::uint64_t bits;
  std::memcpy(&bits, &t, 8);
  putU64(out, bits);
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // pos_ never passes size(), so the subtraction cannot wrap; a short read leaves pos_ unchanged
  // and answers false.
  bool u32(std::uint32_t* v) {
    if (s_.size() - pos_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i)
      *v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t* v) {
    if (s_.size() - pos_ < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i)
      *v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return true;
  }
  bool bytes(std::string* out) {
    std::uint32_t n;
    // The length is checked against the bytes left before substr, so a corrupt length gives false
    // rather than a short copy.
    if (!u32(&n) || s_.size() - pos_ < n) return false;
    out->assign(s_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool date(Date* d) {
    std::uint64_t bits;
    if (!u64(&bits)) return false;
    double t;
    std::memcpy(&t, &bits, 8);
    *d = Date(t);
    return true;
  }
  // load requires this, so bytes after the last item count as corruption.
  bool atEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string encode(const std::vector<Item>& items) {
  std::string out(kMagic, kMagicLength);
  putU32(out, static_cast<std::uint32_t>(items.size()));
  for (const Item& item : items) {
    putBytes(out, item.service.data(), item.service.size());
    putBytes(out, item.account.data(), item.account.size());
    putBytes(out, item.data.data(), item.data.size());
    putDate(out, item.creationDate);
    putDate(out, item.modificationDate);
  }
  return out;
}

Status load(const std::string& path, std::vector<Item>* items) {
  items->clear();
  struct stat st;
  // A missing file is an empty store (kSuccess, no items), so the first write creates it; any
  // other stat failure is kIO.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? kSuccess : kIO;
  std::optional<std::string> contents = files::readFile(path);
  if (!contents) return kIO;
  std::string_view s(*contents);
  // A wrong header, a truncated item or trailing bytes give kDecode; every caller returns before
  // save on a failed load, so such a file is not rewritten.
  if (s.substr(0, kMagicLength) != std::string_view(kMagic, kMagicLength)) return kDecode;
  Reader r(s.substr(kMagicLength));
  std::uint32_t count;
  if (!r.u32(&count)) return kDecode;
  // count is only a loop bound, so a huge count in a short file fails at the first missing field.
  for (std::uint32_t i = 0; i < count; ++i) {
    Item item;
    std::string data;
    if (!r.bytes(&item.service) || !r.bytes(&item.account) || !r.bytes(&data) ||
        !r.date(&item.creationDate) || !r.date(&item.modificationDate)) {
      return kDecode;
    }
    item.data.assign(data.begin(), data.end());
    items->push_back(std::move(item));
  }
  return r.atEnd() ? kSuccess : kDecode;
}

Status save(const std::string& path, const std::vector<Item>& items) {
  return files::writeFileAtomically(path, encode(items), 0600) ? kSuccess : kIO;
}

bool matches(const Item& item, const std::optional<std::string>& service,
             const std::optional<std::string>& account) {
  return (!service || item.service == *service) && (!account || item.account == *account);
}

bool sameKey(const Item& a, const Item& b) {
  return a.service == b.service && a.account == b.account;
}

// Gives the item of (service, account) the secret `data`, or adds one.
void setItem(std::vector<Item>& items, const std::string& service, const std::string& account,
             const Bytes& data) {
  const Date now = Date::now();
  bool replaced = false;
  // Every item with this key is updated, not just the first; creationDate is kept.
  for (Item& item : items) {
    if (item.service == service && item.account == account) {
      item.data = data;
      item.modificationDate = now;
      replaced = true;
    }
  }
  if (!replaced) items.push_back(Item{service, account, data, now, now});
}

// Takes the items of (service, account) out; whether there were any.
bool removeItem(std::vector<Item>& items, const std::string& service, const std::string& account) {
  // erase_if returns how many it erased, so all duplicates of the key go, and the answer is true
  // when at least one did.
  return std::erase_if(items, [&](const Item& item) {
           return item.service == service && item.account == account;
         }) != 0;
}

// Process-wide notice state; the mutex guards both the handler and fallbackLogged.
struct Notices {
  std::mutex mutex;
  std::function<void(const std::string&)> handler;
  bool fallbackLogged = false;
};

Notices& notices() {
  static Notices n;
  return n;
}

void log(const std::string& line) {
  // The handler is copied under the mutex and called after releasing it, so a handler may itself
  // call setLogHandler or log without deadlocking.
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> g(notices().mutex);
    handler = notices().handler;
  }
  if (handler) {
    handler(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Logs the first fallback to the file of this process; later ones are quiet.
void noteFallback(const std::string& path, const std::string& reason) {
  {
    std::lock_guard<std::mutex> g(notices().mutex);
    // The flag is set before logging, so of concurrent fallbacks only the first logs, until
    // resetFallbackNoticeForTesting clears it.
    if (notices().fallbackLogged) return;
    notices().fallbackLogged = true;
  }
  log("Keychain: the desktop keyring is not usable (" + reason +
      "); secrets are kept in the owner-only file " + path);
}

// Moves the file's items into the keyring. An item leaves the file only once
// the keyring holds it; the file is rewritten once, at the end. Returns the
// items still in the file.
std::vector<Item> migrateToKeyring(const Keyring& keyring, const std::string& path,
                                   std::vector<Item> fileItems) {
  std::vector<Item> kept;
  bool moved = false;
  for (Item& item : fileItems) {
    std::string reason;
    if (keyring.store(item.service, item.account, item.data, &reason) == kSuccess) {
      moved = true;
    } else {
      noteFallback(path, reason);
      kept.push_back(std::move(item));
    }
  }
  // When nothing moved, the file is left untouched and no write happens.
  if (!moved) return kept;
  // Only the items the keyring refused are written back.
  if (save(path, kept) != kSuccess) {
    // Both stores hold the moved items; the file copies are equal and read first.
    return fileItems;
  }
  return kept;
}

}  // namespace

// Codes without a text here, including any other keychain status, give nullopt.
std::optional<std::string> statusMessage(Status status) {
  switch (status) {
    case kSuccess:
      return "No error.";
    case kIO:
      return "I/O error.";
    case kParam:
      return "One or more parameters passed to a function were not valid.";
    case kDuplicateItem:
      return "The specified item already exists in the keychain.";
    case kItemNotFound:
      return "The specified item could not be found in the keychain.";
    case kDecode:
      return "Unable to decode the provided data.";
    default:
      return std::nullopt;
  }
}

Store::Store(std::string path) : path_(std::move(path)) {}

Store::Store(std::string path, std::shared_ptr<const Keyring> keyring)
    : path_(std::move(path)), keyring_(std::move(keyring)) {}

void Store::setLogHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> g(notices().mutex);
  notices().handler = std::move(handler);
}

void Store::resetFallbackNoticeForTesting() {
  std::lock_guard<std::mutex> g(notices().mutex);
  notices().fallbackLogged = false;
}

Status Store::desktopFind(const std::optional<std::string>& service,
                          const std::optional<std::string>& account,
                          std::vector<Item>* items) const {
  StoreLock lock(path_);
  std::vector<Item> fileItems;
  // A failed lock becomes kIO for the file, but the keyring is still asked so its items can be
  // found.
  const Status fileStatus = lock.ok() ? load(path_, &fileItems) : kIO;
  std::string reason;
  const bool keyring = keyring_->reachable(&reason);
  if (!keyring) {
    noteFallback(path_, reason);
  } else if (fileStatus == kSuccess && !fileItems.empty()) {
    // Migration runs only when the file decoded and held items, and rewrites the file under this
    // same lock.
    fileItems = migrateToKeyring(*keyring_, path_, std::move(fileItems));
  }
  std::vector<Item> found;
  // File items come first; a keyring item is added only when no file item has its service and
  // account, so the file's copy wins.
  for (Item& item : fileItems) {
    if (matches(item, service, account)) found.push_back(std::move(item));
  }
  if (keyring) {
    std::vector<Item> inKeyring;
    if (keyring_->find(service, account, &inKeyring, &reason) == kIO) noteFallback(path_, reason);
    for (Item& item : inKeyring) {
      if (std::none_of(found.begin(), found.end(), [&](const Item& f) { return sameKey(f, item); }))
        found.push_back(std::move(item));
    }
  }
  // With nothing found, a file error is reported before kItemNotFound: an undecodable file and an
  // empty keyring give kDecode.
  if (found.empty()) return fileStatus != kSuccess ? fileStatus : kItemNotFound;
  if (items) *items = std::move(found);
  return kSuccess;
}

Status Store::desktopSet(const std::string& service, const std::string& account, const Bytes& data,
                         bool mustBeNew) {
  // Checked before StoreLock is taken, because desktopFind takes its own StoreLock and processLock
  // is not recursive.
  if (mustBeNew && desktopFind(service, account, nullptr) == kSuccess) return kDuplicateItem;
  StoreLock lock(path_);
  std::string reason;
  if (keyring_->reachable(&reason) &&
      keyring_->store(service, account, data, &reason) == kSuccess) {
    // The keyring holds it: an older copy in the file must not shadow it.
    if (!lock.ok()) return kSuccess;
    std::vector<Item> items;
    // When the file cannot be read, the keyring write still counts as success.
    if (load(path_, &items) != kSuccess) return kSuccess;
    if (removeItem(items, service, account) && save(path_, items) != kSuccess) {
      // The stale copy would shadow the new secret: take it out of the keyring's way.
      keyring_->remove(service, account, nullptr);
      return kIO;
    }
    return kSuccess;
  }
  // Reached when the keyring is unreachable or refused the store; reason holds why.
  noteFallback(path_, reason);
  if (!lock.ok()) return kIO;
  std::vector<Item> items;
  if (Status s = load(path_, &items); s != kSuccess) return s;
  setItem(items, service, account, data);
  return save(path_, items);
}

Status Store::desktopRemove(const std::string& service, const std::string& account) {
  StoreLock lock(path_);
  if (!lock.ok()) return kIO;
  std::vector<Item> items;
  // A file that fails to load is left alone, but the keyring removal still runs.
  Status fileStatus = load(path_, &items);
  bool removed = false;
  if (fileStatus == kSuccess) {
    if (removeItem(items, service, account)) {
      fileStatus = save(path_, items);
      removed = fileStatus == kSuccess;
    }
  }
  std::string reason;
  if (keyring_->reachable(&reason)) {
    const Status s = keyring_->remove(service, account, &reason);
    if (s == kSuccess) removed = true;
    // A keyring failure answers kIO even when the file copy was already removed and saved.
    if (s == kIO) return kIO;
  } else {
    noteFallback(path_, reason);
  }
  // A file error wins over a keyring success; otherwise kItemNotFound only when neither store held
  // the item.
  if (fileStatus != kSuccess) return fileStatus;
  return removed ? kSuccess : kItemNotFound;
}

Store Store::system() { return Store(paths::systemKeychain() + kFileName); }

Status Store::find(const std::optional<std::string>& service,
                   const std::optional<std::string>& account, std::vector<Item>* items) const {
  if (keyring_) return desktopFind(service, account, items);
  // Plain file stores take only the in-process mutex to read, not the file lock.
  std::lock_guard<std::mutex> guard(processLock());
  std::vector<Item> all;
  if (Status s = load(path_, &all); s != kSuccess) return s;
  std::vector<Item> found;
  for (Item& item : all) {
    if (matches(item, service, account)) found.push_back(std::move(item));
  }
  // A missing file loads as empty and ends here as kItemNotFound.
  if (found.empty()) return kItemNotFound;
  if (items) *items = std::move(found);
  return kSuccess;
}

Status Store::add(const std::string& service, const std::string& account, const Bytes& data) {
  if (keyring_) return desktopSet(service, account, data, true);
  StoreLock lock(path_);
  if (!lock.ok()) return kIO;
  std::vector<Item> items;
  if (Status s = load(path_, &items); s != kSuccess) return s;
  // Checked under the same lock as the write, so two adders of one key cannot both succeed.
  for (const Item& item : items) {
    if (item.service == service && item.account == account) return kDuplicateItem;
  }
  const Date now = Date::now();
  items.push_back(Item{service, account, data, now, now});
  return save(path_, items);
}

Status Store::set(const std::string& service, const std::string& account, const Bytes& data) {
  if (keyring_) return desktopSet(service, account, data, false);
  StoreLock lock(path_);
  if (!lock.ok()) return kIO;
  std::vector<Item> items;
  if (Status s = load(path_, &items); s != kSuccess) return s;
  setItem(items, service, account, data);
  return save(path_, items);
}

Status Store::remove(const std::string& service, const std::string& account) {
  if (keyring_) return desktopRemove(service, account);
  StoreLock lock(path_);
  if (!lock.ok()) return kIO;
  std::vector<Item> items;
  if (Status s = load(path_, &items); s != kSuccess) return s;
  // Every item with this key is removed, and the file is rewritten only when one was.
  if (!removeItem(items, service, account)) return kItemNotFound;
  return save(path_, items);
}

}  // namespace platform::keychain
