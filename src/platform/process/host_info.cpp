/*
 * Answers HostInfo's questions from files below root_ and from uname. readSmallFile prefixes root_
 * to an absolute path, so with root "/tmp/fake" the file "/etc/os-release" is read from
 * "/tmp/fake/etc/os-release". operatingSystemVersion prefers the os-release VERSION_ID, parsed by
 * parseVersionTriple, and falls back to the kernel release. sysctlString maps each supported name
 * to a uname field, a DMI or device-tree file, or a ProcessInfo call.
 */
#include "platform/process/host_info.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

namespace platform {

namespace {

std::string trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  // A NUL counts as blank, so a terminator at the end of a file's text is trimmed along with
  // spaces and newlines.
  auto blank = [](char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The VERSION_ID value of os-release text, without quotes; "" when absent.
std::string versionID(const std::string& osRelease) {
  std::istringstream in(osRelease);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view = line;
    // The key must start the line: a line with leading spaces or written "VERSION_ID =" is not
    // matched.
    if (view.substr(0, 11) != "VERSION_ID=") continue;
    std::string value = trimmed(view.substr(11));
    // Quotes are removed only when both ends carry the same one: "\"22.04\"" gives 22.04, while
    // "\"22.04" is kept as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

}  // namespace

HostInfo::HostInfo(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::optional<std::string> HostInfo::readSmallFile(const std::string& absolutePath) const {
  std::ifstream in(root_ + absolutePath, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Sources here are small; never read more than 64 KiB of one.
  while (text.size() < 65536 && in.read(buffer, sizeof buffer).gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

OperatingSystemVersion HostInfo::parseVersionTriple(std::string_view text) {
  OperatingSystemVersion version;
  long* parts[] = {&version.majorVersion, &version.minorVersion, &version.patchVersion};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) break;
    long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // Digits read after the value reaches 100000000 are consumed but not added, keeping the
      // number in range. A part such as "04" parses as 4.
      if (value < 100000000) value = value * 10 + (text[i] - '0');
      ++i;
    }
    *parts[part] = value;
    // Any character other than '.' ends parsing: "6.1.0-18-amd64" gives 6.1.0 and "12" gives
    // 12.0.0.
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  return version;
}

OperatingSystemVersion HostInfo::operatingSystemVersion() const {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::optional<std::string> text = readSmallFile(path);
    if (!text) continue;
    std::string id = versionID(*text);
    // A VERSION_ID that does not start with a digit falls through to the next file and finally to
    // the kernel release.
    if (!id.empty() && std::isdigit(static_cast<unsigned char>(id[0]))) {
      return parseVersionTriple(id);
    }
  }
  struct utsname names {};
  // If uname fails the result stays 0.0.0.
  if (::uname(&names) == 0) return parseVersionTriple(names.release);
  return {};
}

std::optional<std::string> HostInfo::sysctlString(std::string_view name) const {
  struct utsname names {};
  // uname is called for every name, including names that do not use its fields.
  const bool haveNames = ::uname(&names) == 0;
  if (name == "kern.osversion" || name == "kern.osrelease") {
    // nonEmpty turns an empty uname field into nullopt.
    return haveNames ? nonEmpty(names.release) : std::nullopt;
  }
  if (name == "kern.ostype") return haveNames ? nonEmpty(names.sysname) : std::nullopt;
  if (name == "kern.version") return haveNames ? nonEmpty(names.version) : std::nullopt;
  if (name == "kern.hostname") return haveNames ? nonEmpty(names.nodename) : std::nullopt;
  if (name == "hw.machine") return haveNames ? nonEmpty(names.machine) : std::nullopt;
  if (name == "hw.model") {
    for (const char* path : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model"}) {
      if (std::optional<std::string> text = readSmallFile(path)) {
        // A file holding only blanks counts as absent, and the next source is tried.
        if (std::optional<std::string> model = nonEmpty(trimmed(*text))) return model;
      }
    }
    return std::nullopt;
  }
  // Decimal text of the ProcessInfo count; these two names never give nullopt.
  if (name == "hw.ncpu") return std::to_string(ProcessInfo::processorCount());
  if (name == "hw.memsize") return std::to_string(ProcessInfo::physicalMemory());
  return std::nullopt;
}

}  // namespace platform
