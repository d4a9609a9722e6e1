/*
 * Writes a file under a temporary name and then moves it over the final name. open() picks an
 * unused temporary name beside the target. commit() flushes, closes, renames and flushes the
 * folder, and discard() and the destructor remove an uncommitted file. descriptor_ and
 * temporaryPath_ are set and cleared together, and descriptor_ >= 0 is the open state.
 * renameWithoutReplacing gives the no-replace commit, with fallbacks for file systems that lack
 * renameat2 flags, and removeTemporaryFiles sweeps up files that writers left behind.
 */
#include "sdk/platform/bcn_atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

namespace sdk {

namespace {

// "report" gives ".", "/report" gives "/" and "a/b/report" gives "a/b", so the temporary file
// always sits in the target's folder and rename never has to cross file systems.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string randomSuffix() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  // If getrandom fails or returns fewer bytes, the bytes come from a seed of time, pid and a stack
  // address shifted 5 bits per position; open's O_EXCL still rejects any name that is already
  // taken.
  if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    const auto seed = static_cast<unsigned long>(std::time(nullptr)) ^
                      static_cast<unsigned long>(::getpid()) ^
                      reinterpret_cast<std::uintptr_t>(&bytes);
    for (std::size_t i = 0; i < sizeof(bytes); ++i) {
      bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
  }
  std::string suffix;
  // sizeof counts the terminating NUL, hence the - 1: each byte modulo 62 picks one of the
  // alphabet's characters.
  for (unsigned char byte : bytes) suffix += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
  return suffix;
}

// Renames `from` to `to` unless `to` exists; errno set on failure.
bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // EINVAL or ENOSYS means the flag is unsupported; any other errno, EEXIST among them, is
  // returned as the failure.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse atomically: a hard link can, where there
  // are hard links; else check, then rename.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  // Without hard links the last resort checks with lstat and then renames, as two separate steps.
  if (errno != EPERM && errno != EOPNOTSUPP) return false;
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void store(platform::Error* error, int code, const std::string& path) {
  if (error != nullptr) *error = platform::Error::posix(code, path);
}

}  // namespace

BCNAtomicFile::BCNAtomicFile(std::string path) : path_(std::move(path)) {}

BCNAtomicFile::~BCNAtomicFile() { discard(); }

bool BCNAtomicFile::open(platform::Error* error) {
  if (descriptor_ >= 0 || path_.empty()) {
    // EBUSY reports a second open, and ENOENT reports an empty path.
    store(error, descriptor_ >= 0 ? EBUSY : ENOENT, path_);
    return false;
  }
  const std::string folder = folderOf(path_);
  const std::string name = nameOf(path_);
  int err = EEXIST;
  // Up to 100 names are tried, but only while the failure is EEXIST; any other errno ends the loop
  // and is stored.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string candidate = folder + "/." + name + "." + randomSuffix() + ".tmp";
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      descriptor_ = fd;
      temporaryPath_ = std::move(candidate);
      return true;
    }
    err = errno;
  }
  store(error, err, path_);
  return false;
}

bool BCNAtomicFile::commit(platform::Error* error, bool replace) {
  if (descriptor_ < 0) {
    store(error, EBADF, path_);
    return false;
  }
  int err = 0;
  if (::fsync(descriptor_) != 0) err = errno;
  const int closed = ::close(descriptor_);
  // An fsync error takes precedence over a close error, and the descriptor is reset whatever close
  // answers.
  if (closed != 0 && err == 0) err = errno;
  descriptor_ = -1;
  if (err == 0 && replace && ::rename(temporaryPath_.c_str(), path_.c_str()) != 0) err = errno;
  if (err == 0 && !replace && !renameWithoutReplacing(temporaryPath_, path_)) err = errno;
  // After any flush, close or rename failure the temporary file is unlinked, so path() keeps its
  // previous content.
  if (err != 0) {
    ::unlink(temporaryPath_.c_str());
    temporaryPath_.clear();
    store(error, err, path_);
    return false;
  }
  temporaryPath_.clear();
  // Flushing the folder makes the rename durable; a folder that cannot be opened or flushed is
  // ignored.
  const int folder = ::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

void BCNAtomicFile::discard() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  descriptor_ = -1;
  ::unlink(temporaryPath_.c_str());
  temporaryPath_.clear();
}

bool BCNAtomicFile::isTemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // ".tmp" (size 4) and "..tmp" (size 5) fail the size test, while ".a.tmp" (size 6) passes.
  return name.size() > 1 + kSuffix.size() && name.front() == '.' &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::size_t BCNAtomicFile::removeTemporaryFiles(const std::string& folder,
                                                std::chrono::seconds age) {
  DIR* stream = ::opendir(folder.c_str());
  if (stream == nullptr) return 0;
  std::vector<std::string> names;
  // Names are collected first and unlinked only after closedir, so removals never interleave with
  // readdir.
  while (struct dirent* entry = ::readdir(stream)) {
    if (isTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat info {};
    // lstat does not follow links, so symlinks and directories with temporary-looking names are
    // skipped.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // With age 3600, a file modified 600 seconds ago is kept; an age of 0 removes every match.
    if (age.count() > 0 && now - info.st_mtime < age.count()) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace sdk
