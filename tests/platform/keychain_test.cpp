/*
 * Tests a file-backed keychain Store through add, set, find and remove, each test building a fresh
 * store under its own temporary directory so no items carry over between tests. The checks cover
 * status codes for missing and duplicate items, the permissions of the file and its folder, and
 * that a failed or refused write leaves the stored bytes as they were. They also check that
 * concurrent adds from several threads all land, and that the system and user stores take their
 * paths from the paths module.
 */
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/keyring/user_store.h"
#include "platform/system/paths.h"
#include "support/temp_dir.h"

namespace platform::keychain {
namespace {

class KeychainTest : public ::testing::Test {
 protected:
  // The "sub" folder is not made here; the permission test shows that after a set it exists with
  // mode 0700.
  Store store() const { return Store(dir_ + "/sub/items.keychain"); }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
  varnel::testing::TempDir tmp_{"keychain"};
  // Declared after tmp_, so it is initialized from the already constructed temporary directory;
  // swapping the two members would read tmp_ before it exists.
  const std::string dir_ = tmp_.path();
};

TEST_F(KeychainTest, AddFindRemove) {
  Store s = store();
  EXPECT_EQ(s.find("svc", "acct", nullptr), kItemNotFound);
  EXPECT_EQ(s.add("svc", "acct", bytes("secret")), kSuccess);
  EXPECT_EQ(s.add("svc", "acct", bytes("other")), kDuplicateItem);
  EXPECT_EQ(s.add("svc", "second", bytes("2")), kSuccess);
  EXPECT_EQ(s.add("other", "acct", bytes("3")), kSuccess);

  std::vector<Item> items;
  // With no account given, every account of "svc" matches; the first item must keep "secret",
  // since the duplicate add was refused.
  ASSERT_EQ(s.find("svc", std::nullopt, &items), kSuccess);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].account, "acct");
  EXPECT_EQ(items[0].data, bytes("secret"));
  // With neither filter, all three items across both services come back; the size of 3 rather than
  // 5 shows find replaces what items held.
  ASSERT_EQ(s.find(std::nullopt, std::nullopt, &items), kSuccess);
  EXPECT_EQ(items.size(), 3u);

  EXPECT_EQ(s.remove("svc", "acct"), kSuccess);
  EXPECT_EQ(s.remove("svc", "acct"), kItemNotFound);
  EXPECT_EQ(s.find("svc", "acct", &items), kItemNotFound);
}

TEST_F(KeychainTest, FilesAreOwnerOnly) {
  Store s = store();
  ASSERT_EQ(s.set("svc", "acct", bytes("secret")), kSuccess);
  struct stat st;
  ASSERT_EQ(::stat(s.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KeychainTest, SetReplacesInPlace) {
  Store s = store();
  ASSERT_EQ(s.set("svc", "acct", bytes("one")), kSuccess);
  ASSERT_EQ(s.set("svc", "acct", bytes("two")), kSuccess);
  std::vector<Item> items;
  ASSERT_EQ(s.find("svc", "acct", &items), kSuccess);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, bytes("two"));
  // The creation date survives the replacing set and the modification date moves forward, so the
  // two are equal only if both sets land in the same clock tick.
  EXPECT_LE(items[0].creationDate, items[0].modificationDate);
}

TEST_F(KeychainTest, FailedWriteKeepsTheStoredItem) {
  Store s = store();
  ASSERT_EQ(s.set("svc", "acct", bytes("old")), kSuccess);
  // Make every file write beyond 4 KiB fail, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it makes
  // the write fail with EFBIG instead.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  tight.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  // 64 KiB is far beyond the 4096-byte limit, so saving the replaced item must fail partway.
  const Status status = s.set("svc", "acct", Bytes(64 * 1024, 'x'));
  // The limit and the signal are restored before any check, so a failing expectation cannot leave
  // the process limited.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_NE(status, kSuccess);
  std::vector<Item> items;
  ASSERT_EQ(s.find("svc", "acct", &items), kSuccess);
  EXPECT_EQ(items[0].data, bytes("old"));
}

TEST_F(KeychainTest, UndecodableStoreIsReportedAndKept) {
  Store s = store();
  ASSERT_EQ(s.set("svc", "acct", bytes("secret")), kSuccess);
  { std::ofstream(s.path(), std::ios::binary | std::ios::trunc) << "garbage"; }
  EXPECT_EQ(s.find("svc", "acct", nullptr), kDecode);
  // set refuses with kDecode rather than overwriting, and the read below confirms the bytes were
  // left untouched.
  EXPECT_EQ(s.set("svc", "acct", bytes("new")), kDecode);
  std::ifstream in(s.path());
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, "garbage");
}

TEST_F(KeychainTest, ConcurrentWritersLoseNothing) {
  Store s = store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing t by value gives each thread its own prefix, so all 40 accounts are distinct and
    // every add must succeed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(s.add("svc", std::to_string(t) + "-" + std::to_string(i), bytes("v")), kSuccess);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Item> items;
  ASSERT_EQ(s.find("svc", std::nullopt, &items), kSuccess);
  // 4 threads times 10 adds; any fewer would mean one writer's save overwrote another's.
  EXPECT_EQ(items.size(), 40u);
}

TEST_F(KeychainTest, UserAndSystemStoresFollowThePaths) {
  // VARNEL_ROOT places the system paths under the temporary directory; the rfind(dir_, 0) check
  // confirms the system store path begins with it.
  setenv("VARNEL_ROOT", dir_.c_str(), 1);
  EXPECT_EQ(Store::system().path(), paths::systemKeychain() + "/items.keychain");
  EXPECT_EQ(Store::system().path().rfind(dir_, 0), 0u);
  EXPECT_EQ(keyring::userStore().path(), paths::userKeychain() + "/items.keychain");
  unsetenv("VARNEL_ROOT");
  EXPECT_EQ(statusMessage(kItemNotFound), "The specified item could not be found in the keychain.");
  // A code with no known message gives an empty optional rather than text.
  EXPECT_FALSE(statusMessage(12345).has_value());
}

}  // namespace
}  // namespace platform::keychain
