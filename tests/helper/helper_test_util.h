// Small helpers shared by the helper's tests: the in-memory logger wired to
// the log dispatcher, waiting on the main run loop, and the installed
// OpenVPN with an account that brings it to its password prompt.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "codecs/base64.h"
#include "helper/notification_logger.h"
#include "logging/log.h"
#include "platform/foundation/value.h"
#include "platform/runloop/run_loop.h"
#include "support/test_certificates.h"
#include "support/wait.h"

namespace helper_test {

// One in-memory logger for the whole test binary, registered once.
inline std::shared_ptr<helper::LKNotificationLogger> sharedLogger() {
  static std::shared_ptr<helper::LKNotificationLogger> logger = [] {
    auto l = std::make_shared<helper::LKNotificationLogger>();
    logging::LKLog::addLogger(l);
    return l;
  }();
  return logger;
}

// Everything logged since the previous call.
inline std::string drainLog() {
  auto logger = sharedLogger();
  logging::LKLog::flushLog();
  return logger->PopBuffer().value_or("");
}

// Debian's OpenVPN where it is installed, "" where it is not.
inline std::string installedOpenVPN() {
  const char* path = "/usr/sbin/openvpn";
  return ::access(path, X_OK) == 0 ? path : "";
}

// The settings of an OpenVPN request that bring the installed OpenVPN to
// its password prompt with no server at all: a CA made now (OpenVPN wants
// one before it starts), a remote on loopback that nothing answers.
inline platform::Value promptingOpenVPNAccount(const std::string& name,
                                               const std::string& password) {
  const std::string ca = test_support::makeCertificateAuthority("Varnel-Test-CA").certificatePEM;
  return platform::Value::dictionary(
      {{"remote", "127.0.0.1"},
       {"port", 9},
       {"udp", true},
       {"name", name},
       {"authUserPass", password},
       {"ca", codecs::Base64EncodeBytes(ca.data(), ca.size(), false)}});
}

}  // namespace helper_test
