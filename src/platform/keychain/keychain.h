// platform::keychain: generic passwords addressed by service and account.
// A store made from a path is an owner-only file store. The System store of
// the privileged helper is such a file in paths::systemKeychain().
//
// A store made with a Keyring keeps its items in that keyring and uses its
// owner-only file only as its fallback. The user's store is such a store
// over the desktop keyring (platform::keyring::userStore(), a library of its
// own, so that a program without a desktop session, the helper, links no
// keyring client):
//  - when the keyring does not answer, every operation works on the file, and
//    the fallback is logged once per process;
//  - items found in the file while the keyring answers are moved into the
//    keyring, each removed from the file only after the keyring holds it
//    (written and read back), so nothing is lost when either store fails
//    half-way; an item the keyring refuses stays in the file;
//  - an item present in both is read from the file: the file only receives
//    writes the keyring refused, so its copy is the newer one;
//  - a write that the keyring refuses goes to the file instead (logged once).
//
// Guarantees:
//  1. The store file and its folder are created owner-only (0600 / 0700); a
//     secret is never written where another user can read it.
//  2. Every change is one atomic replacement of the whole file (temporary
//     file, fsync, rename): a reader sees the old or the new set of items,
//     never a mix, and a failed write leaves every stored item as it was.
//  3. set() replaces an item's secret in one write, so the old secret is gone
//     only once the new one is safely on disk.
//  4. Changes are serialised across threads and processes by an advisory
//     lock beside the file.
//  5. A store file that cannot be decoded is reported (kDecode) and never
//     overwritten.
//
// Status codes are the platform's keychain status numbers.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/value.h"

namespace platform::keychain {

using Status = std::int32_t;
inline constexpr Status kSuccess = 0;
inline constexpr Status kIO = -36;
inline constexpr Status kParam = -50;
inline constexpr Status kDuplicateItem = -25299;
inline constexpr Status kItemNotFound = -25300;
inline constexpr Status kDecode = -26275;

// The message text for a status; nullopt when there is none.
std::optional<std::string> statusMessage(Status status);

struct Item {
  std::string service;
  std::string account;
  Bytes data;
  Date creationDate;
  Date modificationDate;
};

// A keyring a store prefers to its file (the desktop keyring: see
// platform/keyring). Its calls block until the keyring answers or their
// deadline ends them (the desktop keyring may wait for the user to answer a
// prompt): make them off the thread that draws the windows. Each may be made
// from any thread.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // True when the keyring answers; `*reason` says why not otherwise.
  virtual bool reachable(std::string* reason) const = 0;
  // The items matching `service` and `account` (nullopt matches any), oldest
  // first. kItemNotFound when none matches, kIO when the keyring fails.
  virtual Status find(const std::optional<std::string>& service,
                      const std::optional<std::string>& account, std::vector<Item>* items,
                      std::string* reason) const = 0;
  // Adds or replaces the item; kSuccess only when the keyring holds exactly
  // `data`, else kIO with `*reason`.
  virtual Status store(const std::string& service, const std::string& account, const Bytes& data,
                       std::string* reason) const = 0;
  // Removes the item; kItemNotFound when there was none.
  virtual Status remove(const std::string& service, const std::string& account,
                        std::string* reason) const = 0;
};

class Store {
 public:
  // A store kept in the file `path`.
  explicit Store(std::string path);
  // A store kept in `keyring`, with the file `path` as its fallback (the
  // rules above); a null keyring gives a plain file store.
  Store(std::string path, std::shared_ptr<const Keyring> keyring);
  // The System store (file "items.keychain" in its folder).
  static Store system();

  const std::string& path() const { return path_; }
  // True for a store that prefers a keyring (the user's store).
  bool usesDesktopKeyring() const { return keyring_ != nullptr; }

  // The items matching `service` and `account` (nullopt matches any), in the
  // order they were added. kItemNotFound when none matches.
  Status find(const std::optional<std::string>& service, const std::optional<std::string>& account,
              std::vector<Item>* items) const;
  // Adds an item; kDuplicateItem when one exists for the service and account.
  Status add(const std::string& service, const std::string& account, const Bytes& data);
  // Adds or replaces the item's secret in one atomic write.
  Status set(const std::string& service, const std::string& account, const Bytes& data);
  // Removes the item; kItemNotFound when there is none.
  Status remove(const std::string& service, const std::string& account);

  // Where the store's notices (the fallback to the file) go; nullptr: stderr.
  static void setLogHandler(std::function<void(const std::string&)> handler);
  // Forgets that the fallback was logged (tests).
  static void resetFallbackNoticeForTesting();

 private:
  Status desktopFind(const std::optional<std::string>& service,
                     const std::optional<std::string>& account, std::vector<Item>* items) const;
  Status desktopSet(const std::string& service, const std::string& account, const Bytes& data,
                    bool mustBeNew);
  Status desktopRemove(const std::string& service, const std::string& account);

  std::string path_;
  std::shared_ptr<const Keyring> keyring_;
};

}  // namespace platform::keychain
