/*
 * Gathers ProcessInfo's facts from the system: the os-release files, uname, environment variables,
 * /proc/self/exe, sysconf and the scheduler's affinity mask. osRelease and osReleaseField supply
 * the os-release text and single values to both version functions, and preferredLanguages sends
 * each candidate locale name through languageTagForLocale. Only processName keeps state: a
 * function-local static set on the first call.
 */
#include "platform/process/process_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "platform/system/file_util.h"

namespace platform {
namespace {

std::string osRelease() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first file that can be read wins, even if it lacks the wanted key.
    if (auto text = files::readFile(path)) return *text;
  }
  return {};
}

// The value of `key` in os-release text (quotes removed); "" when absent.
std::string osReleaseField(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The line's first key.size()+1 characters are compared with "KEY=", so the line
    // "VERSION_ID=12" matches key VERSION_ID but not key VERSION.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash keeps the next character literally: VERSION="12 \"bookworm\"" yields 12
      // "bookworm". A lone backslash at the end is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return {};
}

std::string asciiOnly(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only printable ASCII from 0x20 to 0x7e survives, so tabs, newlines and non-ASCII bytes are
    // dropped from the version string.
    if (u >= 0x20 && u < 0x7f) out += c;
  }
  return out;
}

struct utsname kernel() {
  // Zero-initialized, so a failing uname yields empty fields rather than garbage.
  struct utsname u {};
  ::uname(&u);
  return u;
}

}  // namespace

std::string ProcessInfo::operatingSystemVersionStringFrom(const std::string& text,
                                                          const std::string& kernelRelease) {
  std::string version = osReleaseField(text, "VERSION_ID");
  if (version.empty()) version = osReleaseField(text, "VERSION");
  // The last fallback is the running kernel's name, such as "Linux", not anything from `text`.
  if (version.empty()) version = kernel().sysname;
  // VERSION_ID="12" with release 6.1.0-18-amd64 gives "Version 12 (Build 6.1.0-18-amd64)".
  return "Version " + asciiOnly(version) + " (Build " + asciiOnly(kernelRelease) + ")";
}

std::string ProcessInfo::operatingSystemVersionString() {
  return operatingSystemVersionStringFrom(osRelease(), kernel().release);
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() {
  std::string id = osReleaseField(osRelease(), "VERSION_ID");
  OperatingSystemVersion v;
  long* parts[] = {&v.majorVersion, &v.minorVersion, &v.patchVersion};
  std::size_t part = 0, i = 0;
  while (part < 3 && i < id.size()) {
    if (id[i] < '0' || id[i] > '9') break;
    long n = 0;
    // Digits stop being read before n passes LONG_MAX/10. The next character is then still a
    // digit, not '.', so parsing ends there.
    while (i < id.size() && id[i] >= '0' && id[i] <= '9' && n < LONG_MAX / 10) {
      n = n * 10 + (id[i++] - '0');
    }
    *parts[part++] = n;
    // "22.04" gives 22.4.0. A VERSION_ID that does not start with a digit, or none at all, gives
    // 0.0.0.
    if (i < id.size() && id[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return v;
}

std::string ProcessInfo::languageTagForLocale(const std::string& locale) {
  // The name is cut at the first '.' or '@': "de_DE.UTF-8@euro" becomes "de_DE" and "sr_RS@latin"
  // becomes "sr_RS".
  std::string tag = locale.substr(0, locale.find_first_of(".@"));
  if (tag.empty()) return {};
  if (tag == "C" || tag == "POSIX") return "en";
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::vector<std::string> ProcessInfo::preferredLanguages() {
  std::vector<std::string> names;
  if (const char* language = std::getenv("LANGUAGE"); language && *language) {
    std::string list(language);
    std::size_t start = 0;
    // The `<=` lets an empty last item through, so "de:" gives "de" and ""; empty names are
    // dropped below.
    while (start <= list.size()) {
      std::size_t colon = list.find(':', start);
      if (colon == std::string::npos) colon = list.size();
      names.push_back(list.substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    // Only the first non-empty variable of these is used; LANGUAGE, when set, excludes all three.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (const char* v = std::getenv(variable); v && *v) {
        names.emplace_back(v);
        break;
      }
    }
  }
  std::vector<std::string> tags;
  for (const std::string& name : names) {
    std::string tag = languageTagForLocale(name);
    // Duplicates keep their first position: LANGUAGE "de_DE:de_DE.UTF-8:en" gives de-DE, en.
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
      tags.push_back(tag);
    }
  }
  if (tags.empty()) tags.push_back("en");
  return tags;
}

std::string ProcessInfo::processName() {
  static const std::string name = [] {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink does not add a terminator, so exactly n bytes are taken. When it fails, glibc's
    // short invocation name is used instead.
    if (n > 0) return files::lastComponent(std::string(buffer, static_cast<std::size_t>(n)));
    return std::string(program_invocation_short_name);
  }();
  return name;
}

pid_t ProcessInfo::processIdentifier() { return ::getpid(); }

std::string ProcessInfo::hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and gethostname may fill at most size-1 bytes, so the result is
  // terminated even when truncated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

std::uint64_t ProcessInfo::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  // If either sysconf value is unavailable the result is 0 rather than a partial product.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

unsigned ProcessInfo::processorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  // Never 0: when sysconf fails the count is 1.
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned ProcessInfo::activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this thread may run on. When it cannot be read or
  // is empty, the online count is used, and 1 if that also fails.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace platform
