/*
 * Checks a file writer that fills a temporary file beside the target and moves it over the target
 * name only on commit, and a sweep that removes leftover temporary files by age. The fixture
 * creates an "atomic" folder under the test's temporary root and lists its entries sorted, so
 * whole directory states can be compared. write() puts bytes straight onto the descriptor of the
 * open temporary file, so each test controls what a commit would publish.
 */
#include "sdk/platform/bcn_atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/file_util.h"
#include "support/temp_root.h"

namespace sdk {
namespace {

class BCNAtomicFileTest : public varnel::testing::TempRootTest {
 protected:
  // Created before each test. The missing-folder case relies on subfolders beneath it not
  // existing.
  void SetUp() override { std::filesystem::create_directories(folder()); }
  std::string folder() { return root().file("atomic"); }
  static bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // True only if the stream is still good after writing, so a failed create or write stops the
    // test at its ASSERT.
    return static_cast<bool>(out);
  }
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // A short or failed write returns false, since both -1 and a partial count differ from the size.
  static bool write(const BCNAtomicFile& file, const std::string& text) {
    return ::write(file.descriptor(), text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
  }
};

TEST_F(BCNAtomicFileTest, TheNameHoldsTheOldContentUntilTheCommitAndThenTheWholeNewOne) {
  const std::string path = folder() + "/package";
  ASSERT_TRUE(writeFile(path, "old"));
  {
    BCNAtomicFile file(path);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(write(file, "new content"));
    // Beside it, under a name every listing of the SDK skips.
    const std::string temporary = platform::files::lastComponent(file.temporaryPath());
    EXPECT_TRUE(BCNAtomicFile::isTemporaryName(temporary)) << temporary;
    // Until the commit, both entries exist and the target still reads "old".
    EXPECT_EQ(names(), (std::vector<std::string>{temporary, "package"}));
    EXPECT_EQ(platform::files::readFile(path).value_or(""), "old");
    struct stat info {};
    ASSERT_EQ(::stat(file.temporaryPath().c_str(), &info), 0);
    // The temporary file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(file.commit());
  }
  EXPECT_EQ(platform::files::readFile(path).value_or(""), "new content");
  EXPECT_EQ(names(), (std::vector<std::string>{"package"}));

  // Given up (destroyed without a commit): nothing changes, nothing is left.
  {
    BCNAtomicFile file(path);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(write(file, "half"));
  }
  // Destroying the writer without a commit removes the temporary file and leaves the target as it
  // was.
  EXPECT_EQ(platform::files::readFile(path).value_or(""), "new content");
  EXPECT_EQ(names(), (std::vector<std::string>{"package"}));

  // Without replacing, an existing name wins and the new content goes.
  {
    BCNAtomicFile file(path);
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(write(file, "other"));
    platform::Error error;
    // Passing false refuses to replace an existing target, so commit reports EEXIST. The temporary
    // file is still removed when the writer goes.
    EXPECT_FALSE(file.commit(&error, false));
    EXPECT_EQ(error.code(), EEXIST);
  }
  EXPECT_EQ(platform::files::readFile(path).value_or(""), "new content");
  EXPECT_EQ(names(), (std::vector<std::string>{"package"}));

  // A folder that is not there fails at open, leaving nothing.
  BCNAtomicFile missing(folder() + "/absent/package");
  // open() fails when the parent folder is absent, and commit() on a writer that never opened also
  // reports failure.
  EXPECT_FALSE(missing.open());
  EXPECT_FALSE(missing.commit());
}

TEST_F(BCNAtomicFileTest, LeftoverTemporaryFilesGoOnlyWhenOldEnough) {
  const std::string old = folder() + "/.a.multipartmime.Ab12Cd.tmp";
  const std::string fresh = folder() + "/.b.multipartmime.Ef34Gh.tmp";
  ASSERT_TRUE(writeFile(old, "dead writer's"));
  ASSERT_TRUE(writeFile(fresh, "live writer's"));
  ASSERT_TRUE(writeFile(folder() + "/c.multipartmime", "whole"));
  ASSERT_TRUE(writeFile(folder() + "/.hidden", "not ours"));
  // Access and modification times are set 660 seconds back, past the 600-second limit below. The
  // fresh file keeps its current time.
  const struct timespec times[2] = {{std::time(nullptr) - 660, 0}, {std::time(nullptr) - 660, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);

  // Only the old file matches both the name pattern and the age. The finished "c.multipartmime"
  // file and the unrelated hidden file are kept.
  EXPECT_EQ(BCNAtomicFile::removeTemporaryFiles(folder(), std::chrono::seconds(600)), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{".b.multipartmime.Ef34Gh.tmp", ".hidden",
                                               "c.multipartmime"}));
  // With its default age, the sweep also takes the fresh file, so the default limit does not spare
  // a file written moments ago.
  EXPECT_EQ(BCNAtomicFile::removeTemporaryFiles(folder()), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{".hidden", "c.multipartmime"}));
}

}  // namespace
}  // namespace sdk
