// The user's keychain against the real desktop keyring: gnome-keyring's
// Secret Service, unlocked, on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "platform/desktop_keyring_fixture.h"
#include "platform/keychain/keychain.h"
#include "platform/keyring/user_store.h"
#include "platform/system/paths.h"

namespace platform::keychain {
namespace {

using varnel::testing::DesktopSession;

// Copies the characters of s byte for byte into a Bytes value, with no terminator added, so "abc"
// gives three bytes.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. If any of the three programs is missing, session_ stays null
  // and SetUp skips every test. ready_ records whether both the bus and the keyring started, so a
  // failed start fails each test instead of skipping it.
  static void SetUpTestSuite() {
    if (!DesktopSession::haveProgram("/usr/bin/gnome-keyring-daemon") ||
        !DesktopSession::haveProgram("/usr/bin/dbus-daemon") ||
        !DesktopSession::haveProgram("/usr/bin/secret-tool"))
      return;
    session_ = new DesktopSession();
    ready_ = session_->startBus() && session_->startKeyring(true);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!session_) GTEST_SKIP() << "gnome-keyring, dbus-daemon or secret-tool is not installed";
    ASSERT_TRUE(ready_) << "the private keyring did not start";
    // Every line the store logs is collected, and the fallback notice is reset, so each test can
    // check that it caused no notice of its own.
    Store::setLogHandler([this](const std::string& line) { notices_.push_back(line); });
    Store::resetFallbackNoticeForTesting();
  }
  void TearDown() override {
    Store::setLogHandler(nullptr);
    if (!ready_) return;
    // Leave an empty keyring and no file for the next test.
    std::vector<Item> all;
    // Null service and account act as wildcards here. Every item found is removed, and the
    // fallback file is then unlinked, so the next test starts with an empty keyring and no file.
    if (keyring::userStore().find(std::nullopt, std::nullopt, &all) == kSuccess) {
      for (const Item& item : all) keyring::userStore().remove(item.service, item.account);
    }
    ::unlink(fileStore().path().c_str());
  }

  // The owner-only file behind the user's store.
  static Store fileStore() { return Store(paths::userKeychain() + "/items.keychain"); }
  // What an independent client of the keyring reads for the item.
  static std::string keyringLookup(const std::string& service, const std::string& account,
                                   int* status = nullptr) {
    // Reads the item through secret-tool rather than through the store. The status receives the
    // tool's exit status, and the removal checks take a nonzero status to mean the item is gone.
    return DesktopSession::run({"/usr/bin/secret-tool", "lookup", "xdg:schema",
                                "com.varnelvpn.Keychain", "service", service, "account", account},
                               "", status);
  }

  static DesktopSession* session_;
  static bool ready_;
  std::vector<std::string> notices_;
};

DesktopSession* SecretServiceKeychainTest::session_ = nullptr;
bool SecretServiceKeychainTest::ready_ = false;

// The client's items: the API key, the IKEv2 shared secret and password.
struct Kind {
  const char* service;
  const char* account;
  const char* first;
  const char* second;
};
// Two kinds share the account "VPN", which is why the search by account alone expects two items.
constexpr Kind kKinds[] = {
    {"VarnelVPN Client", "API", "0123456789abcdefghij", "jihgfedcba9876543210"},
    {"com.varnelvpn.open-ikev2.psk", "VPN", "shared-Key!", "another shared key"},
    {"com.varnelvpn.open-ikev2.pw", "VPN", "fixed pässword", "second pässword"},
};

TEST_F(SecretServiceKeychainTest, EachKindIsStoredReadReplacedAndDeletedInTheKeyring) {
  Store user = keyring::userStore();
  ASSERT_TRUE(user.usesDesktopKeyring());
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.service);
    // The first set creates the item and the second set replaces it in place. An add on the
    // existing item is refused with kDuplicateItem.
    ASSERT_EQ(user.set(kind.service, kind.account, bytes(kind.first)), kSuccess);
    std::vector<Item> items;
    ASSERT_EQ(user.find(kind.service, kind.account, &items), kSuccess);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, bytes(kind.first));
    // The secret lives in the keyring, not in a file.
    EXPECT_EQ(keyringLookup(kind.service, kind.account), kind.first);
    // A null item list makes find report only whether the item exists.
    EXPECT_EQ(fileStore().find(kind.service, kind.account, nullptr), kItemNotFound);

    ASSERT_EQ(user.set(kind.service, kind.account, bytes(kind.second)), kSuccess);
    ASSERT_EQ(user.find(kind.service, kind.account, &items), kSuccess);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, bytes(kind.second));
    EXPECT_EQ(keyringLookup(kind.service, kind.account), kind.second);
    EXPECT_EQ(user.add(kind.service, kind.account, bytes("x")), kDuplicateItem);
  }
  std::vector<Item> all;
  ASSERT_EQ(user.find(std::nullopt, std::nullopt, &all), kSuccess);
  // The wildcard search sees exactly the three kinds because TearDown left the keyring empty
  // before this test.
  EXPECT_EQ(all.size(), std::size(kKinds));
  std::vector<Item> vpn;
  ASSERT_EQ(user.find(std::nullopt, std::string("VPN"), &vpn), kSuccess);
  EXPECT_EQ(vpn.size(), 2u);

  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.service);
    EXPECT_EQ(user.remove(kind.service, kind.account), kSuccess);
    EXPECT_EQ(user.find(kind.service, kind.account, nullptr), kItemNotFound);
    int status = 0;
    keyringLookup(kind.service, kind.account, &status);
    EXPECT_NE(status, 0) << "still in the keyring";
    // A second remove of the same item reports kItemNotFound instead of succeeding.
    EXPECT_EQ(user.remove(kind.service, kind.account), kItemNotFound);
  }
  // The streamed message is evaluated only when the check fails, so front() is called only on a
  // non-empty vector.
  EXPECT_TRUE(notices_.empty()) << notices_.front();
}

TEST_F(SecretServiceKeychainTest, BinarySecretsKeepEveryByte) {
  // Zero bytes sit among high and newline bytes, so any handling that stops at a zero byte or
  // treats the secret as text would change the round trip.
  const Bytes secret = {0x00, 0xff, 0x80, 0x0a, 0x00, 0x41};
  ASSERT_EQ(keyring::userStore().add("binary", "acct", secret), kSuccess);
  std::vector<Item> items;
  ASSERT_EQ(keyring::userStore().find("binary", "acct", &items), kSuccess);
  EXPECT_EQ(items[0].data, secret);
}

TEST_F(SecretServiceKeychainTest, FileItemsMoveIntoTheKeyringOnFirstUse) {
  // A store written before the keyring was used: the file of the fallback.
  ASSERT_EQ(fileStore().set("VarnelVPN Client", "API", bytes("filekey-0123456789ab")), kSuccess);
  ASSERT_EQ(fileStore().set("com.varnelvpn.open-ikev2.psk", "VPN", bytes("file-psk")), kSuccess);
  struct stat st;
  // Confirms the fallback file exists before the user store is first used.
  ASSERT_EQ(::stat(fileStore().path().c_str(), &st), 0);

  std::vector<Item> items;
  // A single read through the user store moves both file items into the keyring, not just the one
  // asked for.
  ASSERT_EQ(keyring::userStore().find("VarnelVPN Client", "API", &items), kSuccess);
  EXPECT_EQ(items[0].data, bytes("filekey-0123456789ab"));
  // Both items are now in the keyring and gone from the file.
  EXPECT_EQ(keyringLookup("VarnelVPN Client", "API"), "filekey-0123456789ab");
  EXPECT_EQ(keyringLookup("com.varnelvpn.open-ikev2.psk", "VPN"), "file-psk");
  // After the move the file still exists, with no items and owner-only mode 0600.
  EXPECT_EQ(fileStore().find(std::nullopt, std::nullopt, nullptr), kItemNotFound);
  ASSERT_EQ(::stat(fileStore().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretServiceKeychainTest, ANewerFileCopyReplacesTheKeyringCopy) {
  // The file only receives writes the keyring refused, so its copy is newer.
  ASSERT_EQ(keyring::userStore().set("VarnelVPN Client", "API", bytes("older-key")), kSuccess);
  // The keyring already holds the older copy when the file gets a newer one. The read returns the
  // file's copy, writes it to the keyring and deletes it from the file.
  ASSERT_EQ(fileStore().set("VarnelVPN Client", "API", bytes("newer-key")), kSuccess);
  std::vector<Item> items;
  ASSERT_EQ(keyring::userStore().find("VarnelVPN Client", "API", &items), kSuccess);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, bytes("newer-key"));
  EXPECT_EQ(keyringLookup("VarnelVPN Client", "API"), "newer-key");
  EXPECT_EQ(fileStore().find("VarnelVPN Client", "API", nullptr), kItemNotFound);
}

}  // namespace
}  // namespace platform::keychain
