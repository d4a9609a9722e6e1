// sdk::BCNAtomicFile: a file that appears under its name whole or not at all.
//
// The content is written to a temporary file in the same folder (named
// "." + name + "." + six random characters + ".tmp", owner-only, made with
// O_EXCL); commit() flushes it to disk, renames it over the final name and
// flushes the folder, so that after a crash, a full disk or a power loss the
// final name holds either the old content (or nothing) or the whole new one.
//
// Guarantees:
//  1. Nothing is written under path() before commit() succeeds; a failed
//     commit and discard() remove the temporary file.
//  2. An object destroyed without a successful commit() discards.
//  3. Temporary names begin with ".": the SDK's listings of reports and
//     packages skip them, so what a dead writer left is never packaged or
//     uploaded. removeTemporaryFiles() clears such leftovers.
// Not promised: two writers of one final name are not ordered (the last
// commit wins).
//
// Thread safety: one object, used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace sdk {

class BCNAtomicFile {
 public:
  explicit BCNAtomicFile(std::string path);
  ~BCNAtomicFile();
  BCNAtomicFile(const BCNAtomicFile&) = delete;
  BCNAtomicFile& operator=(const BCNAtomicFile&) = delete;

  // Creates the temporary file (mode 0600). False, with the error stored
  // when `error` is given, when it cannot be made (or is already open).
  bool open(platform::Error* error = nullptr);
  bool isOpen() const { return descriptor_ >= 0; }
  // The temporary file's descriptor while open, else -1. The object owns it.
  int descriptor() const { return descriptor_; }
  const std::string& path() const { return path_; }
  // Empty until open() succeeded.
  const std::string& temporaryPath() const { return temporaryPath_; }

  // fsync, close, rename over path(), fsync of the folder. On failure the
  // temporary file is removed, path() is as it was, and the error is stored
  // when `error` is given. A folder that cannot be flushed does not fail
  // the commit (the rename has happened). Without `replace`, an existing
  // path() fails the commit (EEXIST) and stays.
  bool commit(platform::Error* error = nullptr, bool replace = true);
  // Closes and removes the temporary file; does nothing when not open.
  void discard();

  // Whether `name` (a last path component) has the shape of a temporary
  // name: "." first and ".tmp" last.
  static bool isTemporaryName(std::string_view name);
  // Removes the temporary files directly in `folder` last modified at
  // least `age` ago (every one when `age` is zero); answers how many.
  static std::size_t removeTemporaryFiles(const std::string& folder,
                                          std::chrono::seconds age = std::chrono::seconds(0));

 private:
  std::string path_;
  std::string temporaryPath_;
  int descriptor_ = -1;
};

}  // namespace sdk
