/*
 * Installs and uninstalls a privileged helper program. blessJob checks the shipped program's
 * information dictionary, then copies the program into the tools folder. It also writes systemd
 * socket and service units, a systemd-tmpfiles access list and a helper configuration naming the
 * served users. When systemd runs and the caller is root, it applies these with systemctl and
 * systemd-tmpfiles. The text builders depend only on their arguments and a few file checks, so
 * writeIfChanged can compare their output with the disk and set flags that choose which commands
 * run. One user list goes from authorizedUsers through withUser into both the configuration and
 * the access list, which therefore name the same users apart from root. removeJob stops the units
 * and deletes the files and state folders, and every failure goes through fail into an optional
 * Error.
 */
#include "platform/servicemanagement/service_management.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/plist/property_list.h"
#include "platform/process/child_process.h"
#include "platform/system/file_util.h"
#include "platform/system/paths.h"
#include "platform/xpc/service_names.h"

namespace platform::servicemanagement {

namespace {

// Always passed through paths::system before use, unlike the two tool paths below, which are run
// as given.
inline constexpr const char* kHelperConfiguration = "/etc/varnel/helper.conf";
inline constexpr const char* kSystemctl = "/bin/systemctl";
inline constexpr const char* kTmpfiles = "/bin/systemd-tmpfiles";

// Wraps the message as the localized description of an Error in kSMErrorDomain, the domain of
// every failure reported here.
Error smError(std::int64_t code, const std::string& description) {
  Value info = Value::mutableDictionary();
  info.set(kLocalizedDescriptionKey, Value(description));
  return Error(kSMErrorDomain, code, info);
}

// Always returns false so a caller can write `return fail(...)`; a null `error` just drops the
// message.
bool fail(Error* error, std::int64_t code, const std::string& description) {
  if (error) *error = smError(code, description);
  return false;
}

// stat follows symbolic links, so a link to a regular executable counts; access(X_OK) is checked
// for the real user, not the effective one.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reads the whole source into memory and writes it atomically with `mode`; the lower-level error
// is dropped and only the path is reported.
bool copyFile(const std::string& from, const std::string& to, unsigned mode, Error* error) {
  Error io;
  std::optional<std::string> bytes = files::readFile(from, &io);
  if (!bytes) return fail(error, kSMErrorInternalFailure, "Cannot read " + from);
  if (!files::writeFileAtomically(to, *bytes, mode, &io))
    return fail(error, kSMErrorInternalFailure, "Cannot write " + to);
  return true;
}

// The information list a program prints when asked ("--info-plist"), read
// with a time-out; None when it prints none.
Value embeddedInformation(const std::string& path) {
  int out[2];
  // The write end becomes the child's standard output and is closed here right after the spawn, so
  // the child holds the only write end and read() can see end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  process::SpawnOptions options;
  options.dup2(out[1], 1).open(0, "/dev/null", O_RDONLY);
  // This runs the program itself; standard input is /dev/null so it cannot wait on a terminal.
  const pid_t pid = process::spawn({path, "--info-plist"}, options);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return {};
  }
  std::string text;
  char buffer[4096];
  // One deadline for the whole read, not per chunk: a program that trickles output still stops
  // after five seconds in total.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{out[0], POLLIN, 0};
    // poll returns 0 on time-out and a negative value on error; both end the read with what has
    // arrived so far.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // n == 0 is end of file; a chunk that would take the text past 65536 bytes (1 << 16) ends the
    // read without being appended.
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > (1u << 16)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);  // harmless once it has ended: it is not reaped yet
  // Reaps the child so it does not remain a zombie.
  process::waitFor(pid);
  // Anything that does not parse to a dictionary is returned as None.
  Value info = plist::parse(text);
  return info.isDictionary() ? info : Value();
}

// A plain decimal uid (not the "no user" value); nullopt otherwise.
std::optional<uid_t> parseUid(std::string_view text) {
  // At most ten digits keeps n below 10^10, far from overflowing 64 bits; an empty string is
  // rejected.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // With Linux's 32-bit uid_t, "4294967295" equals (uid_t)-1 and is rejected, as is anything
  // larger such as "9999999999".
  if (n >= static_cast<std::uint64_t>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(n);
}

bool isFolder(const std::string& path) {
  struct stat st;
  // lstat: a symbolic link to a folder is not a folder here, so removeEmptyFolder never follows
  // one.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes `path` with everything in it, following no symbolic link; true
// when nothing is left.
bool removeTree(const std::string& path) {
  struct stat st;
  // A path that is already gone counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // Files and symbolic links are unlinked themselves; for a link to a folder only the link goes.
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  if (DIR* dir = ::opendir(path.c_str())) {
    // Names are collected first so the directory stream is closed before entries are deleted.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // The children's results are not checked: anything that stays makes the final rmdir fail, and
    // that is what the caller sees.
    for (const std::string& name : names) removeTree(path + "/" + name);
  }
  // Also reached when opendir failed; rmdir then fails on a folder that is not empty.
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Removes the folder when it is empty (and not a link); a folder that still
// holds something else is left.
void removeEmptyFolder(const std::string& path) {
  // rmdir fails on a folder that still holds entries, and that failure is ignored.
  if (isFolder(path)) ::rmdir(path.c_str());
}

std::vector<uid_t> withUser(std::vector<uid_t> users, uid_t user) {
  // Appends only when absent and keeps the earlier order: recorded {1000} with user 1001 gives
  // {1000, 1001}; with 1000 it stays {1000}.
  if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
  return users;
}

// Writes `text` to `path` unless it holds that already; `*changed` tells
// which.
bool writeIfChanged(const std::string& path, const std::string& text, bool* changed) {
  // A missing file never equals the text, so it is written. Matching content leaves the file and
  // `*changed` untouched, so a flag shared by several calls ends true if any one of them wrote.
  if (files::readFile(path) == std::optional<std::string>(text)) return true;
  *changed = true;
  Error io;
  // The write error is dropped; the caller reports one generic failure.
  return files::writeFileAtomically(path, text, 0644, &io);
}

void runCommands(const std::vector<std::vector<std::string>>& commands) {
  // Each command is waited for before the next starts; exit statuses are not examined, so a
  // failing step does not stop later ones.
  for (const std::vector<std::string>& command : commands) process::runAndWait(command);
}

}  // namespace

std::string helperConfiguration(const Bundle& client, uid_t authorizingUser) {
  return helperConfiguration(client, std::vector<uid_t>{authorizingUser});
}

std::string helperConfiguration(const Bundle& client, const std::vector<uid_t>& users) {
  std::string text = "# Written by the client's helper installation.\n";
  // An empty executable path gives no Client= line; root (uid 0) is written as a User= line like
  // any other uid.
  if (!client.executablePath().empty()) text += "Client=" + client.executablePath() + "\n";
  for (uid_t user : users) text += "User=" + std::to_string(user) + "\n";
  for (const char* name : {"openvpn", "sstpc"}) {
    std::string path = client.resourcePath() + "/" + name;
    // Only a regular executable file gives an Executable= line, and an empty resource path gives
    // none.
    if (!client.resourcePath().empty() && isExecutableFile(path))
      text += "Executable=" + path + "\n";
  }
  // The SSTP client's options file: the only one the helper hands to pppd.
  const std::string options = client.resourcePath() + "/sstp-options";
  struct stat st;
  // lstat here, unlike isExecutableFile's stat: a symbolic link named sstp-options is not
  // accepted.
  if (!client.resourcePath().empty() && ::lstat(options.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    text += "SSTPOptions=" + options + "\n";
  return text;
}

// The embedded comment names the access-list file through unitNameForLabel, the same name
// tmpfilesPath builds, so the two stay in step.
std::string socketUnitText(std::string_view label, const std::string& socketPath) {
  const std::string name(label);
  return "# Channel socket of the privileged helper " + name +
         ", installed by the client.\n"
         "# The socket is open to all in a folder that only root and the users\n"
         "# recorded in /etc/varnel/helper.conf may pass (see\n"
         "# /etc/tmpfiles.d/" +
         unitNameForLabel(label) +
         ".conf): nobody else can connect.\n"
         "[Unit]\nDescription=" +
         name +
         " channel socket\n\n"
         "[Socket]\nListenStream=" +
         socketPath +
         "\nSocketMode=0666\nDirectoryMode=0700\nRemoveOnStop=yes\n"
         "# Every client session starts the helper anew: no burst of sessions may\n"
         "# stop the socket.\n"
         "TriggerLimitIntervalSec=0\n\n"
         "[Install]\nWantedBy=sockets.target\n";
}

// Requires= and After= tie the service to its own socket unit, so a start through the socket
// brings both up in order; `program` goes into ExecStart as given.
std::string serviceUnitText(std::string_view label, const std::string& program) {
  const std::string name(label);
  const std::string unit = unitNameForLabel(label);
  return "# The privileged helper " + name +
         ", started on demand by its socket; it ends with\n"
         "# its client.\n"
         "[Unit]\nDescription=" +
         name + "\nRequires=" + unit + ".socket\nAfter=" + unit +
         ".socket\n"
         "# Each client session is one start: short sessions in a row must never\n"
         "# leave the helper unreachable.\n"
         "StartLimitIntervalSec=0\n\n"
         "[Service]\nType=simple\nExecStart=" +
         program +
         "\nRestart=no\n"
         "# \"systemctl reload\" (the installation, after it recorded a user): the\n"
         "# helper reads its configuration again and keeps its connection.\n"
         "ExecReload=/bin/kill -HUP $MAINPID\n"
         "# Lines on standard error reach the journal with their <N> priority,\n"
         "# under the unit's name. A line without one comes from the layers below\n"
         "# the helper's log, which write only when something went wrong (a peer\n"
         "# refused, a socket that cannot be had): a warning.\n"
         "StandardError=journal\nSyslogIdentifier=" +
         unit +
         "\nSyslogLevel=warning\n"
         "# What the helper and its children (OpenVPN, the SSTP client and pppd)\n"
         "# need: tunnel and PPP devices, routes and addresses, /etc/resolv.conf,\n"
         "# its state under /var/lib/varnel and /run, the system bus to\n"
         "# NetworkManager, and the peer's /proc entry (ptrace capability).\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_SETUID "
         "CAP_SETGID CAP_IPC_LOCK CAP_SYS_CHROOT CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
         "CAP_CHOWN CAP_KILL CAP_SYS_PTRACE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=true\nProtectHome=yes\nPrivateTmp=yes\n"
         "ProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectKernelTunables=yes\n"
         "ProtectControlGroups=yes\nProtectClock=yes\nProtectHostname=yes\n"
         "DevicePolicy=closed\nDeviceAllow=/dev/net/tun rw\nDeviceAllow=/dev/ppp rw\n"
         "DeviceAllow=/dev/ptmx rw\nDeviceAllow=char-pts rw\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_PPPOX\n"
         "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\n"
         "LockPersonality=yes\nMemoryDenyWriteExecute=yes\nSystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\nSystemCallErrorNumber=EPERM\n";
}

// Root gets no entry, because it passes the 0700 folder anyway. For users {0, 1000, 1001} the
// second line reads "a <folder> - - - - u:1000:--x,u:1001:--x"; with only root, or nobody, there
// is no "a" line.
std::string tmpfilesText(const std::string& runtimeFolder, const std::vector<uid_t>& users) {
  std::string text =
      "# Written by the client's helper installation: the helper's socket folder\n"
      "# is root's, and only the users recorded in /etc/varnel/helper.conf may\n"
      "# pass it.\n"
      "d " +
      runtimeFolder + " 0700 root root -\n";
  std::string entries;
  for (uid_t user : users) {
    if (user == 0) continue;
    entries += (entries.empty() ? "" : ",") + std::string("u:") + std::to_string(user) + ":--x";
  }
  if (!entries.empty()) text += "a " + runtimeFolder + " - - - - " + entries + "\n";
  return text;
}

std::string tmpfilesPath(std::string_view label) {
  // Used by blessJob to write the list and by removeJob to delete it.
  return paths::system("/etc/tmpfiles.d") + "/" + unitNameForLabel(label) + ".conf";
}

std::vector<std::vector<std::string>> serviceManagerCommands(std::string_view label,
                                                             bool unitsChanged) {
  const std::string socket = unitNameForLabel(label) + ".socket";
  // The tmpfiles step always comes first, so a new user's access list is in place before the
  // socket starts or restarts. With unitsChanged there are four commands, otherwise three.
  std::vector<std::vector<std::string>> commands = {{kTmpfiles, "--create", tmpfilesPath(label)}};
  if (unitsChanged) {
    // enable --now would leave a socket that already listens as it was.
    commands.push_back({kSystemctl, "daemon-reload"});
    commands.push_back({kSystemctl, "enable", socket});
    commands.push_back({kSystemctl, "restart", socket});
  } else {
    commands.push_back({kSystemctl, "enable", socket});
    commands.push_back({kSystemctl, "start", socket});
  }
  return commands;
}

namespace {

// The real uid of the live process `pid` (from its status); nullopt when it
// cannot be read.
std::optional<uid_t> realUserOf(pid_t pid) {
  std::optional<std::string> status = files::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // Searching for "\nUid:" skips the Name: line that opens the file. The first number after the
  // tag is the real uid: "Uid:\t1000\t1000\t1000\t1000" gives 1000.
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  // Skips the five characters of "\nUid:".
  const char* p = status->c_str() + at + 5;
  while (*p == ' ' || *p == '\t') ++p;
  std::string digits;
  while (*p >= '0' && *p <= '9') digits += *p++;
  return parseUid(digits);
}

// The folder path with every link resolved (so it compares with what the
// kernel names as a process's executable), or the path itself.
std::string resolvedFolderPath(const std::string& path) {
  // Only the parent folder goes through realpath and the last component is appended as given;
  // /proc/<pid>/exe names canonical paths, so a folder reached through a link would otherwise
  // never match.
  char buffer[PATH_MAX];
  const std::string folder = files::parentFolder(path);
  if (!::realpath(folder.c_str(), buffer)) return path;
  return std::string(buffer) + "/" + path.substr(folder.size() + 1);
}

}  // namespace

std::vector<pid_t> processesRunning(const std::string& program) {
  std::vector<pid_t> found;
  const std::string wanted = resolvedFolderPath(program);
  // An installation writes the program anew (a new file under the same
  // name): one started before runs the replaced file.
  const std::string replaced = wanted + " (deleted)";
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* e = ::readdir(proc)) {
    // parseUid serves here only as a digit check that picks out process entries; entry 0 is
    // skipped.
    const std::optional<uid_t> number = parseUid(e->d_name);
    if (!number || *number == 0) continue;
    const pid_t pid = static_cast<pid_t>(*number);
    char target[PATH_MAX + 16];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator, so the string is built from n bytes; a process whose link this
    // user may not read is skipped.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string exe(target, static_cast<std::size_t>(n));
    // realUserOf gives nullopt for a process that ended meanwhile, which never equals the
    // effective uid, so that process is dropped.
    if ((exe == wanted || exe == replaced) && realUserOf(pid) == ::geteuid()) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::vector<std::vector<std::string>> reloadCommands(std::string_view label) {
  const std::string service = unitNameForLabel(label) + ".service";
  // Only a helper that runs is told; one that does not reads the new
  // configuration when it starts. Never a start or restart: that would end
  // a user's connection.
  return {{"/bin/sh", "-c",
           std::string(kSystemctl) + " --quiet is-active \"$0\" && exec " + kSystemctl +
               " reload \"$0\"",
           service}};
}

void reloadJob(std::string_view label) {
  if (systemdManagesServices()) {
    // Under systemd only root sends the reload; a caller that is not root does nothing.
    if (::geteuid() == 0) runCommands(reloadCommands(label));
    return;
  }
  // Without systemd (a system root, where the project's launcher starts the
  // helper from its installed program): SIGHUP, as ExecReload sends it, to
  // each process of ours that runs the installed program.
  for (pid_t pid : processesRunning(installedHelperPath(label))) ::kill(pid, SIGHUP);
}

bool systemdManagesServices() {
  struct stat st;
  // A /run/systemd/system folder is the usual sign that systemd booted the machine; a set system
  // root, or no systemctl at the fixed path, answers false.
  return paths::systemRoot().empty() && ::lstat("/run/systemd/system", &st) == 0 &&
         S_ISDIR(st.st_mode) && isExecutableFile(kSystemctl);
}

uid_t authorizingUserFromEnvironment() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    // A set variable that fails parseUid falls through to the next name: PKEXEC_UID="abc" with
    // SUDO_UID="1000" gives 1000.
    if (std::optional<uid_t> uid = parseUid(value)) return *uid;
  }
  // getuid, the real user, not the effective one.
  return ::getuid();
}

std::vector<uid_t> authorizedUsers() {
  std::vector<uid_t> users;
  std::optional<std::string> text = files::readFile(paths::system(kHelperConfiguration));
  // A missing configuration gives an empty list; duplicate User= lines are kept as written.
  if (!text) return users;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // The last line needs no trailing newline; a line with anything after the digits, such as a
    // carriage return, fails parseUid and is skipped.
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + start, end - start);
    if (line.substr(0, 5) == "User=") {
      if (std::optional<uid_t> uid = parseUid(line.substr(5))) users.push_back(*uid);
    }
    start = end + 1;
  }
  return users;
}

std::string installedHelperPath(std::string_view label) {
  return paths::privilegedHelperTools() + "/" + std::string(label);
}

std::string bundledHelperPath(const Bundle& clientBundle, std::string_view label) {
  return clientBundle.bundlePath() + "/" + std::string(label);
}

std::string unitNameForLabel(std::string_view label) {
  std::string out;
  // Each capital after the first character gets a '-' before it and is lowered: "MyHelperTool"
  // gives "my-helper-tool", "ABC" gives "a-b-c"; other characters pass unchanged.
  for (std::size_t i = 0; i < label.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    if (std::isupper(c)) {
      if (i > 0) out += '-';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Value copyCodeInformation(const std::string& path) {
  if (path.empty() || !isExecutableFile(path)) return {};
  std::shared_ptr<const Bundle> bundle = Bundle::forExecutable(path);
  // The bundle's information file wins when it exists and gives a dictionary; otherwise the
  // program at `path` is run to print its own.
  if (bundle && !bundle->infoFilePath().empty() && bundle->infoDictionary().isDictionary())
    return bundle->infoDictionary();
  return embeddedInformation(path);
}

bool blessJob(std::string_view domain, std::string_view label, const Bundle& clientBundle,
              const sysconfig::Authorization* authorization, Error* error) {
  return blessJob(domain, label, clientBundle, authorization, authorizingUserFromEnvironment(),
                  error);
}

bool blessJob(std::string_view domain, std::string_view label, const Bundle& clientBundle,
              const sysconfig::Authorization* authorization, uid_t authorizingUser, Error* error) {
  // uid -1 stands for no user and is refused here, so it never reaches the recorded list.
  if (authorizingUser == static_cast<uid_t>(-1))
    return fail(error, kSMErrorInternalFailure, "No user authorized the installation");
  return blessJob(domain, label, clientBundle, authorization,
                  withUser(authorizedUsers(), authorizingUser), error);
}

bool blessJob(std::string_view domain, std::string_view label, const Bundle& clientBundle,
              const sysconfig::Authorization* authorization, const std::vector<uid_t>& users,
              Error* error) {
  const std::string name(label);
  // The checks run in this order and none touches the disk, so a bad user list is reported before
  // a wrong domain or a missing right.
  if (users.empty() || std::find(users.begin(), users.end(), static_cast<uid_t>(-1)) != users.end())
    return fail(error, kSMErrorInternalFailure, "No user authorized the installation");
  // The label becomes a file name in several folders, so a '/' in it is refused.
  if (domain != kSMDomainSystemLaunchd || name.empty() || name.find('/') != std::string::npos)
    return fail(error, kSMErrorInternalFailure, "Unsupported domain or label");
  if (!authorization || !authorization->hasRight(kSMRightBlessPrivilegedHelper))
    return fail(error, kSMErrorAuthorizationFailure, "The authorization lacks the blessing right");

  // Validate the shipped helper before anything installed is touched.
  const std::string source = bundledHelperPath(clientBundle, name);
  const Value info = copyCodeInformation(source);
  if (!info.isDictionary()) return fail(error, kSMErrorToolNotValid, "No helper tool at " + source);
  // The shipped information must name the label as its identifier and carry a non-empty version;
  // up to here nothing installed has changed.
  if (info[kCFBundleIdentifierKey].asString() != name ||
      info[kCFBundleVersionKey].asString().empty())
    return fail(error, kSMErrorInvalidSignature, "The helper's information does not match");

  // The project's own launcher reads launch records; systemd does not.
  const bool launchRecord = !paths::systemRoot().empty();
  const std::string toolsFolder = paths::privilegedHelperTools();
  const std::string unitsFolder = paths::systemdUnits();
  const std::string configPath = paths::system(kHelperConfiguration);
  const std::string accessPath = tmpfilesPath(name);
  std::vector<std::string> folders = {toolsFolder, unitsFolder, files::parentFolder(configPath),
                                      files::parentFolder(accessPath)};
  if (launchRecord) folders.push_back(paths::launchDaemons());
  // Every target folder is made before the first write, so a failure here also leaves the
  // installed files as they were.
  for (const std::string& folder : folders) {
    if (!paths::createDirectories(folder, 0755))
      return fail(error, kSMErrorInternalFailure, "Cannot create " + folder);
  }

  // The launch record: the shipped one's services when it has one.
  xpc::LaunchRecord record;
  const std::string program = installedHelperPath(name);
  const std::string shippedRecord = files::parentFolder(source) + "/" + name + ".service";
  // A missing or unreadable shipped record leaves the default; label and program are then
  // overwritten in every case.
  if (std::optional<xpc::LaunchRecord> r = xpc::readLaunchRecord(shippedRecord)) record = *r;
  record.label = name;
  record.program = program;
  // The first service gives the socket path below, so at least one must exist: the label itself.
  if (record.machServices.empty()) record.machServices.push_back(name);
  const std::string unit = unitNameForLabel(name);

  // Information file first, then the program: a reader that finds the new
  // program always finds its information.
  Error io;
  if (!plist::writeFile(program + ".plist", info, 0644, &io))
    return fail(error, kSMErrorInternalFailure, "Cannot write the helper's information");
  // copyFile fills `error` itself.
  if (!copyFile(source, program, 0755, error)) return false;
  if (launchRecord && !xpc::writeLaunchRecord(record, xpc::launchRecordPath(name), &io))
    return fail(error, kSMErrorInternalFailure, "Cannot write the launch record");
  // unitsChanged is shared by both unit writes, so either changed unit leads to the daemon-reload
  // and restart path.
  bool unitsChanged = false, accessChanged = false, usersChanged = false;
  // || stops at the first failed write, so the later files keep their old contents.
  if (!writeIfChanged(unitsFolder + "/" + unit + ".socket",
                      socketUnitText(name, xpc::socketPathForService(record.machServices[0])),
                      &unitsChanged) ||
      !writeIfChanged(unitsFolder + "/" + unit + ".service", serviceUnitText(name, program),
                      &unitsChanged) ||
      !writeIfChanged(accessPath, tmpfilesText(paths::runtime(), users), &accessChanged) ||
      !writeIfChanged(configPath, helperConfiguration(clientBundle, users), &usersChanged))
    return fail(error, kSMErrorInternalFailure, "Cannot write the helper's units");

  // Only root under systemd talks to the service manager; otherwise only the files are written.
  if (systemdManagesServices() && ::geteuid() == 0)
    runCommands(serviceManagerCommands(name, unitsChanged));
  // A helper that runs serves the new list at once (after the access list
  // above lets the new user reach its socket).
  if (usersChanged) reloadJob(name);
  return true;
}

bool removeJob(std::string_view label, const sysconfig::Authorization* authorization,
               Error* error) {
  const std::string name(label);
  // Only letters, digits, '-', '_' and '.' pass; anything else is reported as an unknown job.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
      }))
    return fail(error, kSMErrorJobNotFound, "No such helper");
  // Removal asks for the admin right, not the blessing right that blessJob checks.
  if (!authorization || !authorization->hasRight(sysconfig::kAuthorizationRightAdmin))
    return fail(error, kSMErrorAuthorizationFailure, "The authorization lacks the admin right");
  const std::string unit = unitNameForLabel(name);
  // Computed once so the stop, the removal of the runtime folders and the final daemon-reload all
  // agree.
  const bool systemd = systemdManagesServices() && ::geteuid() == 0;
  if (systemd) {
    // disable --now also stops both units, so the helper has ended before its files go.
    process::runAndWait(
        {kSystemctl, "disable", "--now", "--quiet", unit + ".socket", unit + ".service"});
    // A start limit or failure recorded for the units goes with them (a
    // unit that is not loaded has none, and systemctl's complaint about it
    // is not shown).
    process::runAndWait({"/bin/sh", "-c",
                         std::string(kSystemctl) + " reset-failed " + unit + ".socket " + unit +
                             ".service 2>/dev/null"});
  }
  const std::string program = installedHelperPath(name);
  std::vector<std::string> left;
  for (const std::string& path : {program, program + ".plist", xpc::launchRecordPath(name),
                                  paths::systemdUnits() + "/" + unit + ".socket",
                                  paths::systemdUnits() + "/" + unit + ".service",
                                  tmpfilesPath(name), paths::system(kHelperConfiguration)}) {
    // Every path is tried even after a failure; only errors other than "already gone" are
    // collected.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) left.push_back(path);
  }
  // The helper's state: its keychain and network services (which held the
  // secrets of its connections) and its runtime folders.
  // (Under a system root the runtime folder is the launcher's, which
  // outlives an installation.)
  std::vector<std::string> state = {paths::systemKeychain(), paths::systemPreferences()};
  // Runtime folders are removed only under systemd; the keychain and preferences folders always
  // are.
  if (systemd) {
    state.push_back(paths::runtime());
    state.push_back(paths::system("/run/varnel-helper"));
  }
  for (const std::string& folder : state) {
    if (!removeTree(folder)) left.push_back(folder);
  }
  // The tools folder comes before its parent, so the parent can already be empty when its turn
  // comes.
  for (const std::string& folder :
       {paths::privilegedHelperTools(), files::parentFolder(paths::privilegedHelperTools()),
        paths::launchDaemons(), files::parentFolder(paths::system(kHelperConfiguration)),
        files::parentFolder(paths::systemKeychain())})
    removeEmptyFolder(folder);
  // Runs after the unit files are deleted, so systemd drops them from its loaded set.
  if (systemd) process::runAndWait({kSystemctl, "daemon-reload"});
  if (!left.empty()) {
    std::string names;
    // All failures are joined by ", " into one message, such as "Cannot remove A, B".
    for (const std::string& path : left) names += (names.empty() ? "" : ", ") + path;
    return fail(error, kSMErrorInternalFailure, "Cannot remove " + names);
  }
  return true;
}

}  // namespace platform::servicemanagement
