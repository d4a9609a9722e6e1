/*
 * Reads the operating system's version, its build and the machine's model from a
 * platform::HostInfo and turns them into the forms the SDK sends. The version becomes either a
 * number chosen by its minor part or a dotted display string. The named values pass only when they
 * fit the fixed buffer size.
 */
#include "sdk/platform/bcn_host.h"

#include "platform/foundation/format.h"
#include "platform/process/host_info.h"

namespace sdk {

namespace {
// The buffer the named values are read into, terminator included.
constexpr std::size_t kSysctlBufferSize = 128;
}  // namespace

BCNOperatingSystemVersion BCNHostGetOSVersion(const platform::HostInfo& host) {
  return host.operatingSystemVersion();
}

// Only the minor version chooses the result and the major and patch are ignored, so 11.10.0 also
// gives 101000. A minor outside 6 to 12, or a zero version, gives 0.
std::uint32_t BCNHostGetOSVersionNumberFor(const BCNOperatingSystemVersion& version) {
  switch (version.minorVersion) {
    case 6:
      return 1060;
    case 7:
      return 1070;
    case 8:
      return 1080;
    case 9:
      return 1090;
    case 10:
      return 101000;
    case 11:
      return 101100;
    case 12:
      return 101200;
    default:
      return 0;
  }
}

std::uint32_t BCNHostGetOSVersionNumber(const platform::HostInfo& host) {
  return BCNHostGetOSVersionNumberFor(BCNHostGetOSVersion(host));
}

std::string BCNHostGetOSDisplayVersion(const platform::HostInfo& host) {
  BCNOperatingSystemVersion v = BCNHostGetOSVersion(host);
  // Every field is printed, zeros included, so a version of 10.12.0 gives "10.12.0".
  return platform::format("%ld.%ld.%ld", v.majorVersion, v.minorVersion, v.patchVersion);
}

std::optional<std::string> BCNHostGetSysctlString(std::string_view name,
                                                  const platform::HostInfo& host) {
  std::optional<std::string> value = host.sysctlString(name);
  // The +1 counts the terminator the fixed buffer must hold. A 127-character value passes, while a
  // 128-character value is dropped just like a failed read.
  if (!value || value->size() + 1 > kSysctlBufferSize) return std::nullopt;
  return value;
}

std::optional<std::string> BCNHostGetOSBuildVersion(const platform::HostInfo& host) {
  return BCNHostGetSysctlString("kern.osversion", host);
}

std::optional<std::string> BCNHostGetModel(const platform::HostInfo& host) {
  return BCNHostGetSysctlString("hw.model", host);
}

}  // namespace sdk
