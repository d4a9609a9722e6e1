// AttemptRecord: what the helper notes, in its private folder, about the
// connection attempt it runs, so that the next helper knows when this one
// ended (killed, crashed, stopped by the service manager) while a
// connection was connecting or up, and can tell that attempt's user that it
// ended and why.
//
// The record holds no secret: the uid of the user whose request started
// the attempt, its connection type, its generation, its state (3
// connecting or 5 connected), when it took that state and the boot it
// belongs to. It is one small text file ("attempt") in the private folder
// (helper_files.h), which the service manager keeps when the helper's unit
// stops (it is no runtime folder of the unit) and which goes with a reboot.
//
// Guarantees:
//  1. `write` replaces the file atomically (a fresh owner-only file renamed
//     over the old one; not synced: it must outlive the process, not the
//     machine) inside the folder given at creation, and only when that
//     folder is there, is no symbolic link and belongs to this process's
//     user with mode 0700: nothing is ever made or written elsewhere, also
//     not after the folder went away.
//  2. `take` reads the record once and removes it, whatever it held. It
//     answers a record only when the file is a regular file of this
//     process's user, readable by nobody else, small, and holds exactly the
//     keys below with values in range, of this boot. Anything else (a link,
//     a file of another user or open to others, junk, a record of an
//     earlier boot) is refused with the reason in `*problem`, and removed.
//
// Thread safety: AttemptRecordFile's methods may be called from any thread,
// but calls for one folder must not overlap (the helper makes them under
// one lock).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/helper_protocol.h"

namespace helper {

// The record's file name in the private folder.
inline constexpr const char* kAttemptRecordName = "attempt";

struct AttemptRecord {
  uid_t owner = 0;          // the user whose request started the attempt
  int connectionType = -1;  // ipc::ConnectionType; -1: not known
  std::uint64_t generation = 0;
  ipc::HelperConnectionState state = ipc::kHelperStateConnecting;  // 3 or 5
  std::int64_t since = 0;  // when it took that state (seconds since the epoch)
  std::string boot;        // the kernel's boot id when it was written

  // The file's text, and the record a text holds (nullopt, with the reason
  // in `*problem`, when it is not one).
  std::string text() const;
  static std::optional<AttemptRecord> parse(const std::string& text, std::string* problem);
  bool operator==(const AttemptRecord&) const = default;
};

// This boot's id ("" when the kernel does not tell it).
std::string currentBootID();

class AttemptRecordFile {
 public:
  // The record in `folder` (the helper's private folder).
  explicit AttemptRecordFile(std::string folder) : folder_(std::move(folder)) {}

  // False when the folder is not there (or not safe) or the file cannot be
  // written.
  bool write(const AttemptRecord& record) const;
  // Removes the record, if there is one.
  void remove() const;
  // The record left in the folder, removed now; see guarantee 2.
  std::optional<AttemptRecord> take(std::string* problem) const;
  const std::string& folder() const { return folder_; }

 private:
  // The folder opened for use (guarantee 1), or -1.
  int openFolder() const;
  std::string folder_;
};

}  // namespace helper
