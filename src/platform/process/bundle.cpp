/*
 * Describes a program's bundle laid out around its executable: from the executable path it finds
 * an information property list beside the program or in ../share/<program>, and a resource folder.
 * forExecutable builds the Bundle; main resolves the running executable through /proc/self/exe
 * once and caches that Bundle under a mutex. Accessors read string entries from the information
 * dictionary and fall back to names taken from the executable path.
 */
#include "platform/process/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/plist/property_list.h"
#include "platform/system/file_util.h"

namespace platform {
namespace {

// stat follows symbolic links, so a link to a regular file counts as a file.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// readlink adds no terminator and truncates silently; a result that fills the whole buffer may be
// cut off, so the buffer doubles and the call repeats. An error yields an empty string.
std::string runningExecutable() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

struct MainState {
  std::mutex mutex;
  std::shared_ptr<const Bundle> running;
};

MainState& mainState() {
  static MainState* state = new MainState;  // never destroyed: usable during exit
  return *state;
}

}  // namespace

Bundle::Bundle(std::string executablePath, std::string resourcePath, Value info,
               std::string infoFilePath)
    : executablePath_(std::move(executablePath)),
      resourcePath_(std::move(resourcePath)),
      info_(info.isDictionary() ? plist::immutableCopy(info) : Value()),
      infoFilePath_(std::move(infoFilePath)) {
  // A dictionary that is not a property list (it holds a null, say) is
  // still kept, one level deep.
  if (info_.isNone()) info_ = info.isDictionary() ? info.copy() : Value::dictionary();
}

std::shared_ptr<const Bundle> Bundle::main() {
  MainState& state = mainState();
  std::lock_guard lock(state.mutex);
  // Only the first caller builds the Bundle; later callers share it, and an empty result from an
  // unresolved executable is cached likewise.
  if (!state.running) state.running = forExecutable(runningExecutable());
  return state.running;
}

std::shared_ptr<const Bundle> Bundle::forExecutable(const std::string& executablePath) {
  // Without a path the Bundle has an empty dictionary and no paths.
  if (executablePath.empty()) {
    return std::make_shared<const Bundle>(std::string(), std::string(), Value::dictionary());
  }
  const std::string folder = files::parentFolder(executablePath);
  const std::string program = files::lastComponent(executablePath);
  const std::string shared = folder + "/../share/" + program;
  // Tried in this order, the first regular file winning: for /opt/app/bin/tool, that is
  // tool.plist, then Info.plist in /opt/app/bin, then /opt/app/bin/../share/tool/Info.plist.
  const std::string candidates[] = {folder + "/" + program + ".plist", folder + "/Info.plist",
                                    shared + "/Info.plist"};
  std::string infoPath;
  for (const std::string& candidate : candidates) {
    if (isFile(candidate)) {
      infoPath = candidate;
      break;
    }
  }
  Value info = Value::dictionary();
  if (!infoPath.empty()) {
    Error error;
    // A file that cannot be read, or holds no dictionary, is reported on stderr and the Bundle
    // keeps an empty dictionary.
    Value read = plist::readFile(infoPath, &error);
    if (read.isDictionary()) {
      info = read;
    } else {
      std::fprintf(stderr, "Bundle: cannot use the information file %s: %s\n", infoPath.c_str(),
                   error ? error.localizedDescription().c_str() : "it holds no dictionary");
    }
  }
  // Resources come from the share folder when it exists, otherwise from the executable's folder.
  std::string resources = isFolder(shared) ? shared : folder;
  return std::make_shared<const Bundle>(executablePath, resources, info, infoPath);
}

std::string Bundle::stringFor(const char* key) const {
  // A missing or non-string entry reads as an empty string.
  Value v = info_[key];
  return v.isString() ? v.asString() : std::string();
}

std::string Bundle::bundleIdentifier() const { return stringFor(kCFBundleIdentifierKey); }
std::string Bundle::shortVersion() const { return stringFor(kCFBundleShortVersionStringKey); }
std::string Bundle::version() const { return stringFor(kCFBundleVersionKey); }

std::string Bundle::name() const {
  std::string n = stringFor(kCFBundleNameKey);
  // Falls back to executableName, which itself falls back to the executable's file name.
  return n.empty() ? executableName() : n;
}

std::string Bundle::executableName() const {
  std::string n = stringFor(kCFBundleExecutableKey);
  return n.empty() ? files::lastComponent(executablePath_) : n;
}

// The executable's folder, which can differ from the resource path.
std::string Bundle::bundlePath() const { return files::parentFolder(executablePath_); }

// Joins name and type with a dot under the resource path, e.g. "icon" and "png" give
// <resources>/icon.png; empty when no such file or folder exists.
std::string Bundle::pathForResource(std::string_view name, std::string_view type) const {
  if (name.empty()) return {};
  std::string file(name);
  if (!type.empty()) {
    file += '.';
    file += type;
  }
  std::string path = resourcePath_ + "/" + file;
  return isFile(path) || isFolder(path) ? path : std::string();
}

}  // namespace platform
