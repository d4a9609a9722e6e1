/*
 * Keeps one VPN configuration (a description, on/off flags, an identifier and an optional IKEv2
 * protocol) as a property list under the user's application support folder, and starts or stops it
 * through a system connection driver. The load, save and remove calls read, write or delete that
 * file, set saved_, and pass their error to the completion on the main queue. startVPNTunnel needs
 * a saved, enabled configuration with a protocol. It builds an IKEv2 network service from that
 * protocol and asks the driver to start it. Status changes come back through a callback that
 * updates status_ and failureReason_ on the main queue and posts a notification. One shared
 * manager lives in a process-wide slot, which tests can replace with a manager that uses their own
 * driver.
 */
#include "client/core/vpn_manager_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codecs/keychain_store.h"
#include "ipc/system_end_reason.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/uuid.h"
#include "platform/plist/property_list.h"
#include "platform/sysconfig/nm_connection_driver.h"
#include "platform/system/file_util.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"

namespace client {

namespace {

using platform::Value;
using platform::sysconfig::ConnectionStatus;

// Process-wide holder of the shared manager: sharedManager fills it on first use, and
// resetSharedManagerForTesting empties or replaces it.
std::shared_ptr<SystemVPNManager>& slot() {
  static std::shared_ptr<SystemVPNManager> manager;
  return manager;
}

// The codes used below are 1 (unreadable file), 2 (not saved), 3 (nothing to start) and 4 (start
// failed).
platform::Error vpnError(std::int64_t code, const std::string& text) {
  Value info = Value::mutableDictionary();
  info.set(platform::kLocalizedDescriptionKey, Value(text));
  return platform::Error(kSystemVPNErrorDomain, code, info);
}

// A keychain reference of VRVPNManager names its item: "genp", service,
// account, one per line.
std::optional<std::string> secretOfReference(const std::string& reference) {
  const std::size_t a = reference.find('\n');
  // With no first newline, b stays npos and the reference is refused. Example: for
  // "genp\nsvc\nacct", a=4 and b=8, so the service is substr(5,3)="svc" and the account is
  // substr(9)="acct".
  const std::size_t b = a == std::string::npos ? a : reference.find('\n', a + 1);
  if (b == std::string::npos || reference.substr(0, a) != "genp") return std::nullopt;
  return codecs::KeychainStore::passwordForService(reference.substr(a + 1, b - a - 1),
                                                   reference.substr(b + 1));
}

}  // namespace

std::shared_ptr<platform::sysconfig::ConnectionDriver> SystemVPNManager::systemDriver(
    const std::string& busAddress) {
  platform::sysconfig::NMConnectionDriver::Options o;
  o.busAddress = busAddress;
  // The driver resolves keychain references through this lookup. If getpwuid finds no entry,
  // ownerUser is left unset.
  o.secretLookup = secretOfReference;
  if (passwd* pw = ::getpwuid(::getuid())) o.ownerUser = pw->pw_name;
  return platform::sysconfig::NMConnectionDriver::create(std::move(o));
}

std::shared_ptr<platform::sysconfig::ConnectionDriver> SystemVPNManager::driver() {
  // A driver set for tests wins. Otherwise one system driver is made on the first call and shared
  // by every manager for the life of the process.
  if (driver_) return driver_;
  static std::shared_ptr<platform::sysconfig::ConnectionDriver> system = systemDriver();
  return system;
}

std::shared_ptr<SystemVPNManager> SystemVPNManager::sharedManager() {
  if (!slot()) slot().reset(new SystemVPNManager());
  return slot();
}

void SystemVPNManager::resetSharedManagerForTesting(
    std::shared_ptr<platform::sysconfig::ConnectionDriver> driver) {
  // The current manager is always dropped. Without a driver, the next sharedManager call makes a
  // fresh manager that uses the system driver.
  slot().reset();
  if (driver) {
    slot().reset(new SystemVPNManager());
    slot()->driver_ = std::move(driver);
  }
}

std::string SystemVPNManager::preferencesPath() {
  return platform::paths::applicationSupport() + "/VarnelVPN/vpn-configuration.plist";
}

void SystemVPNManager::complete(Completion completion, platform::Error error) {
  if (!completion) return;
  // The completion always runs later on the main queue, never inside the caller's own call, even
  // when the caller is already on main.
  platform::dispatch::Queue::main()->async(
      [completion = std::move(completion), error] { completion(error); });
}

Value SystemVPNManager::toValue() const {
  Value v = Value::mutableDictionary();
  v.set("localizedDescription", Value(localizedDescription));
  v.set("onDemandEnabled", Value(onDemandEnabled));
  v.set("enabled", Value(enabled));
  v.set("identifier", Value(identifier_));
  // The protocol entry is written only when a protocol is set, and the two references are stored
  // as data.
  if (protocolConfiguration) {
    const IKEv2Protocol& p = *protocolConfiguration;
    v.set("protocol",
          Value::dictionary({{"type", "IKEv2"},
                             {"localIdentifier", Value(p.localIdentifier)},
                             {"remoteIdentifier", Value(p.remoteIdentifier)},
                             {"serverAddress", Value(p.serverAddress)},
                             {"useExtendedAuthentication", Value(p.useExtendedAuthentication)},
                             {"authenticationMethod", Value(p.authenticationMethod)},
                             {"passwordReference", Value::data(p.passwordReference)},
                             {"sharedSecretReference", Value::data(p.sharedSecretReference)},
                             {"ikeDiffieHellmanGroup", Value(p.ikeDiffieHellmanGroup)},
                             {"childDiffieHellmanGroup", Value(p.childDiffieHellmanGroup)},
                             {"disconnectOnSleep", Value(p.disconnectOnSleep)}}));
  }
  return v;
}

void SystemVPNManager::fromValue(const Value& v) {
  localizedDescription = v["localizedDescription"].asString();
  onDemandEnabled = v["onDemandEnabled"].asBool();
  enabled = v["enabled"].asBool();
  // A missing or non-string identifier becomes empty, so the next save assigns a fresh UUID.
  identifier_ = v["identifier"].isString() ? v["identifier"].asString() : std::string();
  protocolConfiguration.reset();
  Value p = v["protocol"];
  // Any other protocol type, or a non-dictionary value, leaves protocolConfiguration empty.
  if (p.isDictionary() && p["type"].asString() == "IKEv2") {
    IKEv2Protocol ike;
    ike.localIdentifier = p["localIdentifier"].asString();
    ike.remoteIdentifier = p["remoteIdentifier"].asString();
    ike.serverAddress = p["serverAddress"].asString();
    ike.useExtendedAuthentication = p["useExtendedAuthentication"].asBool();
    ike.authenticationMethod = static_cast<int>(p["authenticationMethod"].asInt64());
    ike.passwordReference = p["passwordReference"].asData();
    ike.sharedSecretReference = p["sharedSecretReference"].asData();
    ike.ikeDiffieHellmanGroup = static_cast<int>(p["ikeDiffieHellmanGroup"].asInt64());
    ike.childDiffieHellmanGroup = static_cast<int>(p["childDiffieHellmanGroup"].asInt64());
    ike.disconnectOnSleep = p["disconnectOnSleep"].asBool();
    protocolConfiguration = ike;
  }
}

void SystemVPNManager::loadFromPreferences(Completion completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  struct stat st;
  platform::Error error;
  // A missing file is no error: saved_ becomes false and the completion gets an empty error. A
  // file that exists but holds no dictionary leaves saved_ as it was and reports the read error,
  // or code 1 if there is none.
  if (::stat(preferencesPath().c_str(), &st) == 0) {
    Value stored = platform::plist::readFile(preferencesPath(), &error);
    if (stored.isDictionary()) {
      fromValue(stored);
      saved_ = true;
    } else if (!error) {
      error = vpnError(1, "The VPN configuration is unreadable.");
    }
  } else {
    saved_ = false;
  }
  complete(std::move(completion), error);
}

void SystemVPNManager::saveToPreferences(Completion completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  platform::Error error;
  // The identifier is assigned only once, so later saves and starts keep the same service ID.
  if (identifier_.empty()) identifier_ = platform::UUID::random().string();
  const std::string folder = platform::files::parentFolder(preferencesPath());
  // The folder is created with mode 0700 and the file written with 0600. On either failure saved_
  // is left unchanged, and the write's own error is kept if it gave one, else code 2.
  if (!platform::paths::createDirectories(folder, 0700) ||
      !platform::plist::writeFile(preferencesPath(), toValue(), 0600, &error)) {
    if (!error) error = vpnError(2, "The VPN configuration could not be saved.");
  } else {
    saved_ = true;
  }
  complete(std::move(completion), error);
}

void SystemVPNManager::removeFromPreferences(Completion completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Any running tunnel is stopped first. ENOENT counts as success, since the file is gone either
  // way, and saved_ becomes false in every case.
  stopVPNTunnel();
  platform::Error error;
  if (::unlink(preferencesPath().c_str()) != 0 && errno != ENOENT)
    error = platform::Error::posix(errno, preferencesPath());
  saved_ = false;
  complete(std::move(completion), error);
}

bool SystemVPNManager::startVPNTunnel(platform::Error* error) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // This check fails with code 3 before any connection is touched.
  if (!saved_ || !enabled || !protocolConfiguration) {
    if (error) *error = vpnError(3, "No enabled VPN configuration is saved.");
    return false;
  }
  std::weak_ptr<SystemVPNManager> weak = weak_from_this();
  // A connection from an earlier start is stopped before it is replaced.
  if (connection_) driver()->stop(connection_, false);
  // The callback holds only a weak reference and hops to the main queue, so updates that arrive
  // after the manager is gone are dropped. failureReason_ is set only on Disconnected.
  connection_ = platform::sysconfig::NetworkConnection::create(
      identifier_,
      [weak](const platform::sysconfig::NetworkConnectionPtr& c, ConnectionStatus status, void*) {
        // The system's reason is a number; its words are the protocol's.
        const platform::sysconfig::ConnectionEnding end =
            c ? c->ending() : platform::sysconfig::ConnectionEnding();
        const std::string reason = ipc::systemEndText(end.systemReason, end.what, end.lack);
        platform::dispatch::Queue::main()->async([weak, status, reason] {
          auto self = weak.lock();
          if (!self) return;
          self->status_ = status;
          if (status == ConnectionStatus::Disconnected) self->failureReason_ = reason;
          platform::NotificationCenter::defaultCenter().post(kSystemVPNStatusDidChangeNotification,
                                                             self);
        });
      },
      nullptr, {}, driver());
  const IKEv2Protocol& p = *protocolConfiguration;
  platform::sysconfig::NetworkService service;
  service.serviceID = identifier_;
  service.name = localizedDescription;
  // The service ID matches the connection identifier. The shared-secret entry carries the stored
  // reference bytes as a string.
  service.interfaceChain = {platform::sysconfig::kSCNetworkInterfaceTypeIKEv2};
  service.setInterfaceConfiguration(
      platform::sysconfig::kSCNetworkInterfaceTypeIKEv2,
      Value::dictionary(
          {{platform::sysconfig::kSCPropNetIPSecRemoteAddress, Value(p.serverAddress)},
           {"LocalIdentifier", Value(p.localIdentifier)},
           {"RemoteIdentifier", Value(p.remoteIdentifier)},
           {platform::sysconfig::kSCPropNetIPSecAuthenticationMethod,
            platform::sysconfig::kSCValNetIPSecAuthenticationMethodSharedSecret},
           {platform::sysconfig::kSCPropNetIPSecSharedSecret,
            Value(std::string(p.sharedSecretReference.begin(), p.sharedSecretReference.end()))}}));
  // This is cleared before starting, so an earlier disconnect's reason is not shown for this
  // attempt. If the start fails, the connection's own reason is used, else the generic text, with
  // code 4.
  failureReason_.clear();
  if (!driver()->start(connection_, service)) {
    failureReason_ = connection_->failureReason();
    if (error)
      *error = vpnError(
          4, failureReason_.empty() ? "The VPN tunnel could not be started." : failureReason_);
    return false;
  }
  return true;
}

void SystemVPNManager::stopVPNTunnel() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // This does nothing before the first start. connection_ is kept, so a later start stops it again
  // before replacing it.
  if (connection_) driver()->stop(connection_, false);
}

}  // namespace client
