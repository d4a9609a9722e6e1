/*
 * Writes, reads and checks the helper's single attempt record. AttemptRecord::text writes a header
 * line and six key=value lines, and parse accepts only that exact shape, with each key once and
 * every value in range. AttemptRecordFile uses the folder only when it is a real directory of the
 * effective user with mode 0700. write puts the record in a fresh temporary file and renames it
 * over the old one. take removes the file before judging it, so a bad file is read at most once,
 * and it refuses a record whose boot id differs from currentBootID().
 */
#include "helper/attempt_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <string_view>

#include "platform/system/file_util.h"

namespace helper {

namespace {

// The first line must equal this text exactly.
constexpr std::string_view kHeader = "VarnelHelper attempt record 1";
// A record is a handful of short lines: anything larger is not one.
constexpr std::size_t kMaxRecordBytes = 1024;
// parse requires every one of these keys exactly once and refuses any other key.
constexpr const char* kKeys[] = {"owner", "type", "generation", "state", "since", "boot"};

template <typename T>
bool parseNumber(const std::string& text, T* out) {
  // At most 20 characters are accepted, and leading zeros are refused. "007" and "-05" fail while
  // "0" passes, so only the form that to_string writes is read back.
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && (text[0] == '0' || (text[0] == '-' && text[1] == '0'))) return false;
  // from_chars must use up the whole text. A value out of range for T gives an error and is
  // refused, and for unsigned T a leading '-' fails.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool isBootID(const std::string& text) {
  // Accepts up to 64 lowercase hex digits and dashes. Uppercase letters are refused.
  if (text.size() > 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write only advances the view, so the loop retries the rest. EINTR is retried, and a
    // zero-byte write counts as failure so the loop cannot spin forever.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string AttemptRecord::text() const {
  // The keys are written in the same order as kKeys, and the state is written as its integer
  // value.
  return std::string(kHeader) + "\nowner=" + std::to_string(owner) +
         "\ntype=" + std::to_string(connectionType) + "\ngeneration=" + std::to_string(generation) +
         "\nstate=" + std::to_string(static_cast<int>(state)) + "\nsince=" + std::to_string(since) +
         "\nboot=" + boot + "\n";
}

std::optional<AttemptRecord> AttemptRecord::parse(const std::string& text, std::string* problem) {
  auto refuse = [&](const std::string& why) -> std::optional<AttemptRecord> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  // The size is checked before any parsing.
  if (text.size() > kMaxRecordBytes) return refuse("it is too large");
  // Because the text must end in '\n', find below always finds a line end before the text runs
  // out.
  if (text.empty() || text.back() != '\n') return refuse("it does not end with a line break");
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Blank lines are not skipped. A blank line holds no '=' and is refused.
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (header) {
      if (line != kHeader) return refuse("it is not an attempt record");
      header = false;
      continue;
    }
    // The split is at the first '=', so a value may itself contain '='.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return refuse("a line holds no value");
    const std::string key = line.substr(0, eq);
    bool known = false;
    for (const char* k : kKeys) known = known || key == k;
    if (!known) return refuse("it holds an unknown key");
    if (!values.emplace(key, line.substr(eq + 1)).second) return refuse("a key is repeated");
  }
  // Unknown and repeated keys were already refused, so a count of six means every key is present.
  if (values.size() != std::size(kKeys)) return refuse("a key is missing");
  AttemptRecord r;
  std::uint32_t owner = 0;
  int state = 0;
  // The all-ones value, which is (uid_t)-1, is refused as an owner.
  if (!parseNumber(values["owner"], &owner) || owner == static_cast<std::uint32_t>(-1))
    return refuse("the owner is not a user id");
  r.owner = static_cast<uid_t>(owner);
  // -1 (not known) is accepted, as is any value from 0 up to kConnectionTypeCount minus one.
  if (!parseNumber(values["type"], &r.connectionType) || r.connectionType < -1 ||
      r.connectionType >= ipc::kConnectionTypeCount)
    return refuse("the connection type is not one");
  if (!parseNumber(values["generation"], &r.generation)) return refuse("the generation is bad");
  if (!parseNumber(values["state"], &state) ||
      (state != ipc::kHelperStateConnecting && state != ipc::kHelperStateConnected))
    return refuse("the state is neither connecting nor connected");
  r.state = static_cast<ipc::HelperConnectionState>(state);
  // Negative times are refused.
  if (!parseNumber(values["since"], &r.since) || r.since < 0) return refuse("the time is bad");
  r.boot = values["boot"];
  if (!isBootID(r.boot)) return refuse("the boot id is bad");
  return r;
}

std::string currentBootID() {
  // A missing file reads as empty. Trailing newlines and spaces are trimmed, and anything that is
  // not a boot id becomes "".
  std::string id = platform::files::readFile("/proc/sys/kernel/random/boot_id").value_or("");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return isBootID(id) ? id : std::string();
}

int AttemptRecordFile::openFolder() const {
  if (folder_.empty()) return -1;
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_DIRECTORY refuses anything
  // that is not a directory.
  const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Masking with 07777 means setuid, setgid and sticky bits also fail the exact 0700 check.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool AttemptRecordFile::write(const AttemptRecord& record) const {
  const int dir = openFolder();
  if (dir < 0) return false;
  // The process id plus this counter give distinct temporary names across threads and processes.
  // O_EXCL makes the open fail rather than reuse an existing name.
  static std::atomic<unsigned> counter{0};
  const std::string temp = std::string(".") + kAttemptRecordName + "." +
                           std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd =
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // fchmod sets exactly 0600, whatever the umask did at creation.
  ok = ok && ::fchmod(fd, 0600) == 0 && writeAll(fd, record.text());
  // A failed close also counts as a failed write.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  // The rename stays inside the already-checked folder descriptor and replaces the old record in
  // one step.
  ok = ok && ::renameat(dir, temp.c_str(), dir, kAttemptRecordName) == 0;
  // Once the temporary file exists, any failure removes it.
  if (!ok && fd >= 0) ::unlinkat(dir, temp.c_str(), 0);
  ::close(dir);
  return ok;
}

// Does nothing when the folder cannot be used.
void AttemptRecordFile::remove() const {
  const int dir = openFolder();
  if (dir < 0) return;
  ::unlinkat(dir, kAttemptRecordName, 0);
  ::close(dir);
}

std::optional<AttemptRecord> AttemptRecordFile::take(std::string* problem) const {
  auto refuse = [&](const std::string& why) -> std::optional<AttemptRecord> {
    if (problem) *problem = why;
    return std::nullopt;
  };
  const int dir = openFolder();
  if (dir < 0) return std::nullopt;
  // Closes the folder on every return path.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeDir{dir};
  // O_NONBLOCK stops a FIFO placed there from blocking the open. O_NOFOLLOW makes a link fail with
  // ELOOP.
  const int fd = ::openat(dir, kAttemptRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // errno is saved now, because the unlinkat calls below overwrite it.
  const int openError = fd < 0 ? errno : 0;
  // No file means no record, and `*problem` is left untouched.
  if (openError == ENOENT) return std::nullopt;
  // Whatever it is, it is read (at most) once: it goes now (an empty
  // folder of that name too).
  if (::unlinkat(dir, kAttemptRecordName, 0) != 0 && (errno == EISDIR || errno == EPERM))
    ::unlinkat(dir, kAttemptRecordName, AT_REMOVEDIR);
  // Open failures other than ENOENT are reported only after the name has been removed.
  if (fd < 0) return refuse(openError == ELOOP ? "it is a symbolic link" : "it cannot be opened");
  Closer closeFile{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
  // Any group or other permission bit is refused.
  if ((st.st_mode & 077) != 0) return refuse("others may read or change it");
  // The fstat size is checked here, and the loop below checks again in case the file grows while
  // it is read.
  if (st.st_size > static_cast<off_t>(kMaxRecordBytes)) return refuse("it is too large");
  std::string text;
  // The buffer is one byte larger than the limit, so a single read can reveal an oversized file.
  char buffer[kMaxRecordBytes + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("it cannot be read");
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecordBytes) return refuse("it is too large");
  }
  std::string why;
  std::optional<AttemptRecord> record = AttemptRecord::parse(text, &why);
  if (!record) return refuse(why);
  // A record is accepted only when its boot id equals this boot's id.
  if (record->boot != currentBootID()) return refuse("it is of an earlier boot");
  return record;
}

}  // namespace helper
