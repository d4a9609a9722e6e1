/*
 * Offers to move the running bundle into an applications folder when it runs from elsewhere, then
 * relaunches the copy and exits. offerMoveToApplicationsFolder asks through the UI, copies the
 * bundle itself when the destination is writable, or else through a polkit-authorized installer or
 * an admin authorization with rm and cp. Afterwards the old bundle is deleted or trashed, except
 * on a loop-mounted image, which is unmounted instead. Shell quoting, loop-device lookup and a
 * trash that writes .trashinfo records are its helpers.
 */
#include "client/core/move_to_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/defaults/user_defaults.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "platform/process/child_process.h"
#include "platform/security/polkit_authorization.h"
#include "platform/sysconfig/authorization.h"
#include "platform/system/file_util.h"
#include "platform/system/paths.h"

namespace client {

namespace fs = std::filesystem;

namespace {

constexpr platform::sysconfig::AuthorizationStatus kAuthorizationCanceled = -60006;

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  // A path that cannot be resolved, such as a missing folder, comes back unchanged.
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// Matches whole path components: with folder "/opt", "/opt" and "/opt/X.app" match but "/optical"
// does not, since its next character is 'i'; a folder ending in '/' matches any continuation, and
// an empty folder matches nothing.
bool beginsWith(const std::string& path, const std::string& folder) {
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat, so a symbolic link counts as existing even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string userApplications() { return platform::paths::applications(); }
std::string localApplications() { return platform::paths::system("/opt"); }

std::string downloadsFolder() {
  const char* xdg = std::getenv("XDG_DOWNLOAD_DIR");
  // Only an absolute XDG_DOWNLOAD_DIR is used; otherwise the home folder's Downloads.
  if (xdg && *xdg == '/') return xdg;
  return platform::paths::home() + "/Downloads";
}

bool holdsAnApp(const std::string& folder) {
  std::error_code ec;
  // Errors opening or reading the folder end the scan with false instead of throwing.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".app") return true;
  }
  return false;
}

bool spawnShell(const std::string& command) {
  const pid_t pid = platform::process::spawn({"/bin/sh", "-c", command});
  // Only a failed spawn gives false; the shell's exit status is not looked at.
  if (pid < 0) return false;
  // The command puts its work in the background and returns at once.
  platform::process::waitFor(pid);
  return true;
}

// A process whose executable lies inside `folder`.
bool copyRunsFrom(const std::string& folder) {
  // Looks at the exe link of every numeric /proc entry; links that cannot be read are passed over.
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    // This process itself is never counted.
    if (std::atoi(entry->d_name) == ::getpid()) continue;
    char target[PATH_MAX];
    std::string link = std::string("/proc/") + entry->d_name + "/exe";
    // Reads at most PATH_MAX-1 bytes so the terminator added below fits; readlink adds none.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    // The appended '/' makes only executables strictly inside the folder count.
    if (beginsWith(target, folder + "/")) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// Copies `from` into `to` through a temporary sibling renamed into place.
bool copyIntoPlace(const std::string& from, const std::string& to) {
  // The temporary is a hidden sibling named by this process id, so the final rename stays inside
  // one folder: for /opt/X.app and pid 1234 it is /opt/.X.app.moving-1234.
  const std::string temporary = platform::files::parentFolder(to) + "/." +
                                platform::files::lastComponent(to) + ".moving-" +
                                std::to_string(::getpid());
  std::error_code ec;
  // Clears any leftover of that name before copying.
  fs::remove_all(temporary, ec);
  // copy_symlinks copies links as links, not their targets.
  fs::copy(from, temporary, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  // On a copy error or a failed rename the partial copy is removed and false returned.
  if (ec || ::rename(temporary.c_str(), to.c_str()) != 0) {
    fs::remove_all(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace

// Single-quotes the text and turns each quote into '\'' (close, escaped quote, reopen), so the
// shell takes everything literally: it's becomes 'it'\''s'.
std::string shellQuotedString(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Finds the mountinfo line whose device number matches the path's and answers its source only when
// that is a /dev/loop device with a backing file; any other case gives "".
std::string diskImageDeviceForPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // "id parent major:minor root mountpoint options ... - fstype source superoptions"
    std::istringstream in(line);
    std::string id, parent, devno, root, mountPoint;
    in >> id >> parent >> devno >> root >> mountPoint;
    unsigned major = 0, minor = 0;
    if (std::sscanf(devno.c_str(), "%u:%u", &major, &minor) != 2) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    // A path on the root mount is never treated as on an image.
    if (mountPoint == "/") return {};
    std::string word, source;
    // Skips the optional fields up to the "-" separator, after which the filesystem type and
    // source follow.
    while (in >> word && word != "-") {
    }
    std::string fstype;
    in >> fstype >> source;
    const std::string name = platform::files::lastComponent(source);
    if (source.rfind("/dev/loop", 0) != 0) return {};
    // Requires the loop device to list a backing file under /sys/block.
    if (!exists("/sys/block/" + name + "/loop/backing_file")) return {};
    return source;
  }
  return {};
}

// Moves the item into a trash under the application-support folder: a .trashinfo record in info/
// and the item in files/ under one name, trying base, base.1 and so on up to base.999.
bool moveItemToTrash(const std::string& path) {
  const std::string trash = platform::paths::applicationSupport() + "/Trash";
  if (!platform::paths::createDirectories(trash + "/files", 0700) ||
      !platform::paths::createDirectories(trash + "/info", 0700))
    return false;
  const std::string base = platform::files::lastComponent(path);
  for (int n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    const std::string info = trash + "/info/" + name + ".trashinfo";
    // O_EXCL claims the record's name atomically; an existing record means the name is taken and
    // the next suffix is tried, while any other open error gives false.
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    char date[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // Local time without a zone, in the form YYYY-MM-DDThh:mm:ss.
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string text = "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // The item moves only when the record was fully written and files/ holds no item of that name;
    // rename also fails across filesystems.
    if (written && !exists(trash + "/files/" + name) &&
        ::rename(path.c_str(), (trash + "/files/" + name).c_str()) == 0)
      return true;
    ::unlink(info.c_str());
    // The record is removed on failure; only a taken files/ name leads to the next suffix,
    // anything else gives false.
    if (written && exists(trash + "/files/" + name)) continue;
    return false;
  }
  // All 1000 names taken gives false.
  return false;
}

bool isApplicationFolderName(const std::string& name) {
  if (name == platform::security::kInstallationFolderName) return true;
  // Accepts the installation folder's name or any name longer than ".app" that ends in it, so
  // ".app" alone is refused.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

void offerMoveToApplicationsFolder(MoveToApplicationsUI* ui, MoveToApplicationsOptions options) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  // A stored suppress answer ends the offer before anything else runs.
  if (defaults->boolForKey(kMoveToApplicationsSuppressKey)) return;
  std::shared_ptr<const platform::Bundle> bundle = platform::Bundle::main();
  // Unset options fall back to the main bundle's path and executable name, std::exit and
  // spawnShell.
  if (options.bundlePath.empty()) options.bundlePath = bundle->bundlePath();
  if (options.executableName.empty()) options.executableName = bundle->executableName();
  if (!options.exitProcess) options.exitProcess = [](int status) { std::exit(status); };
  if (!options.runInBackground) options.runInBackground = spawnShell;

  const std::string bundlePath = options.bundlePath;
  if (bundlePath.empty() || !ui) return;
  // Nothing is offered when the bundle already lies in either applications folder, as written or
  // resolved.
  for (const std::string& folder : {userApplications(), localApplications()}) {
    if (beginsWith(bundlePath, folder) || beginsWith(bundlePath, realPath(folder))) return;
  }
  // Nor when any component of its path is named Applications.
  for (const fs::path& component : fs::path(bundlePath)) {
    if (component == "Applications") return;
  }

  // Checked before the move, on the bundle's parent: a non-empty device means the bundle sits on a
  // loop-mounted image, which is unmounted later instead of deleted.
  const std::string device = diskImageDeviceForPath(platform::files::parentFolder(bundlePath));
  const std::string user = userApplications();
  // The home Applications folder is chosen only when it exists and already holds an .app;
  // otherwise /opt.
  const bool toUser = isDirectory(user) && holdsAnApp(user);
  const std::string destinationFolder = realPath(toUser ? user : localApplications());
  const std::string destination =
      destinationFolder + "/" + platform::files::lastComponent(bundlePath);
  // Rights are needed when the folder is not writable, or when an existing destination is not.
  const bool needsRights = ::access(destinationFolder.c_str(), W_OK) != 0 ||
                           (exists(destination) && ::access(destination.c_str(), W_OK) != 0);

  std::string informative = "I can move myself to the Applications folder if you'd like.";
  if (needsRights) {
    informative += " Note that this will require an administrator password.";
  } else if (beginsWith(bundlePath, downloadsFolder())) {
    informative += " This will keep your Downloads folder uncluttered.";
  }
  MoveToApplicationsUI::Answer answer = ui->askToMove(
      toUser ? "Move to Applications folder in your Home folder?" : "Move to Applications folder?",
      informative);
  if (!answer.move) {
    // The suppress choice is stored only with a refusal.
    if (answer.suppress) defaults->setObject(platform::Value(true), kMoveToApplicationsSuppressKey);
    return;
  }

  const std::string program = destination + "/" + options.executableName;
  bool moved = false;
  if (!needsRights) {
    if (exists(destination)) {
      // When a process already runs from the existing copy, that copy is launched and this process
      // exits instead of replacing it.
      if (copyRunsFrom(destination)) {
        options.runInBackground(shellQuotedString(program) + " >/dev/null 2>&1 &");
        options.exitProcess(0);
        return;
      }
      // An existing copy is trashed first, since copyIntoPlace's rename needs the name free.
      if (!moveItemToTrash(destination)) {
        ui->showError(kCouldNotMoveMessage);
        return;
      }
    }
    moved = copyIntoPlace(bundlePath, destination);
  } else {
    // True for an empty or whitespace-only string.
    auto blank = [](const std::string& s) {
      return s.find_first_not_of(" \t\n") == std::string::npos;
    };
    // Both privileged branches need this; the second runs rm -rf on the destination. When it
    // fails, no authorization is created, moved stays false and the error shows.
    const bool acceptable = isApplicationFolderName(platform::files::lastComponent(destination)) &&
                            !blank(destination) && !blank(bundlePath);
    if (acceptable && ::geteuid() != 0) {
      // Users other than root: the installer does the copy as root once
      // polkit has authorized it (the desktop's agent asks for the
      // administrator's password).
      std::vector<std::string> arguments = {"move", bundlePath, destination};
      // A non-empty system root is passed on to the installer.
      if (!platform::paths::systemRoot().empty()) {
        arguments.push_back("--root");
        arguments.push_back(platform::paths::systemRoot());
      }
      // By default the installer is taken from inside the bundle being moved.
      const std::string installer =
          options.installerPath.empty()
              ? bundlePath + "/" + platform::security::kInstallerProgramName
              : options.installerPath;
      platform::security::AuthorizedRun run = platform::security::runAuthorized(
          installer, arguments, "move VarnelVPN Client to the applications folder");
      // A dismissed prompt ends quietly; any other failure prints the installer's message and
      // shows the error.
      if (run.outcome == platform::security::AuthorizedRun::Outcome::kDismissed) return;
      moved = run.outcome == platform::security::AuthorizedRun::Outcome::kSucceeded;
      if (!moved) std::fprintf(stderr, "Move to Applications: %s\n", run.message.c_str());
    } else {
      platform::sysconfig::AuthorizationStatus status = 0;
      auto authorization =
          acceptable ? platform::sysconfig::Authorization::create(&status) : nullptr;
      if (authorization) {
        status =
            authorization->copyRights(platform::sysconfig::kAuthorizationRightAdmin,
                                      platform::sysconfig::kAuthorizationFlagInteractionAllowed |
                                          platform::sysconfig::kAuthorizationFlagExtendRights |
                                          platform::sysconfig::kAuthorizationFlagPreAuthorize);
        if (status == kAuthorizationCanceled) {
          authorization->free(0);
          return;
        }
        if (status == platform::sysconfig::kAuthorizationSuccess) {
          // rm only has to exit normally, whatever its status; cp must exit with 0.
          int rm = platform::process::runAndWait({"/bin/rm", "-rf", destination});
          if (rm != -1 && WIFEXITED(rm)) {
            int cp = platform::process::runAndWait({"/bin/cp", "-pR", bundlePath, destination});
            moved = cp != -1 && WIFEXITED(cp) && WEXITSTATUS(cp) == 0;
          }
        }
        authorization->free(0);
      }
    }
  }
  if (!moved) {
    ui->showError(kCouldNotMoveMessage);
    return;
  }

  // The original is deleted only when it is not on an image; if deletion fails it goes to the
  // trash.
  if (device.empty()) {
    std::error_code ec;
    if (fs::remove_all(bundlePath, ec) == static_cast<std::uintmax_t>(-1) || ec)
      moveItemToTrash(bundlePath);
  }
  // A background shell polls every 0.1 s until this process's pid is gone, and only then starts
  // the copy, so the two never run together.
  options.runInBackground(platform::format(
      "(while /bin/kill -0 %d >/dev/null 2>&1; do /bin/sleep 0.1; done; %@ >/dev/null 2>&1) &",
      static_cast<int>(::getpid()), shellQuotedString(program)));
  if (!device.empty()) {
    // The image is unmounted five seconds later, in the background.
    options.runInBackground(
        platform::format("(/bin/sleep 5 && /bin/umount %@) &", shellQuotedString(device)));
  }
  options.exitProcess(0);
}

}  // namespace client
