// The private parts of NMConnectionDriver (nm_connection_driver.h), shared
// by its sources: the D-Bus names and NetworkManager's state numbers, small
// bus helpers, and the worker that owns the bus. The worker's bus and
// activation are in nm_connection_driver.cpp, its profiles (writing,
// deleting, the session record) and nmProfileFor in nm_profiles.cpp, and
// its state tracking (signals, the end of a connection) in
// nm_state_tracking.cpp.
//
// Thread safety: as nm_connection_driver.h says; the worker runs on its
// own serial queue.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"
#include "platform/foundation/string_encoding.h"
#include "platform/sysconfig/nm_connection_driver.h"
#include "platform/sysconfig/system_keychain.h"
#include "platform/system/file_util.h"

namespace platform::sysconfig {

namespace nm_internal {

inline constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kNMSettingsPath = "/org/freedesktop/NetworkManager/Settings";
inline constexpr const char* kNMSettingsIface = "org.freedesktop.NetworkManager.Settings";
inline constexpr const char* kNMConnectionIface =
    "org.freedesktop.NetworkManager.Settings.Connection";
inline constexpr const char* kNMActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
inline constexpr const char* kNMVpnIface = "org.freedesktop.NetworkManager.VPN.Connection";
inline constexpr const char* kNMPluginIface = "org.freedesktop.NetworkManager.VPN.Plugin";
inline constexpr const char* kNMPluginPath = "/org/freedesktop/NetworkManager/VPN/Plugin";

// NetworkManager's enums (libnm's NMVpnConnectionState and
// NMActiveConnectionState).
enum : std::uint32_t {
  kVpnPrepare = 1,
  kVpnNeedAuth = 2,
  kVpnConnect = 3,
  kVpnIPConfigGet = 4,
  kVpnActivated = 5,
  kVpnFailed = 6,
  kVpnDisconnected = 7,
};
// The state reasons (NMVpnConnectionStateReason; the active connection's
// share these numbers) that the driver tells apart: none given, a
// deactivation someone asked for, and the plugin's service gone away.
enum : std::uint32_t {
  kReasonUnknown = 0,
  kReasonNone = 1,
  kReasonUserDisconnected = 2,
  kReasonServiceStopped = 4,
  kReasonServiceStartTimeout = 7,
  kReasonServiceStartFailed = 8,
};
enum : std::uint32_t {
  kActiveActivating = 1,
  kActiveActivated = 2,
  kActiveDeactivating = 3,
  kActiveDeactivated = 4,
};

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline bool isUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

inline std::string text(const Value& v) { return v.isString() ? v.asString() : std::string(); }

// What a failed call said, in words: NetworkManager's own (which reach the
// user as a failure's detail, so they are taken in printable: no control
// character it may send), else the system's for `r`.
inline std::string errorText(const sd_bus_error* e, int r) {
  if (e && sd_bus_error_is_set(e))
    return platform::printableText(e->message ? e->message : e->name);
  return std::string(std::strerror(r < 0 ? -r : r));
}

// The unique name that owns `name` on the bus ("" when none).
inline std::string nameOwner(sd_bus* bus, const char* name) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::string owner;
  const char* unique = nullptr;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", name) >= 0 &&
      sd_bus_message_read(reply, "s", &unique) >= 0 && unique)
    owner = unique;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owner;
}

// Whether the sender of `m` owns `service` or a name beneath it
// ("<service>.Connection_5": plugins that serve several connections take
// one name each), by the names' owners as the bus announced them. (A
// plugin that fails sends Failure and quits: by the time the signal is
// handled its name may be gone, but its release is announced after it.)
// The bus lets only root own these names.
inline bool sentByPlugin(sd_bus_message* m, const std::string& service,
                         const std::map<std::string, std::string>& owners) {
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender || service.empty()) return false;
  for (const auto& [name, owner] : owners)
    if ((name == service || name.rfind(service + ".", 0) == 0) && owner == sender) return true;
  return false;
}

inline bool sentBy(sd_bus_message* m, const std::string& owner) {
  const char* sender = sd_bus_message_get_sender(m);
  return !owner.empty() && sender && owner == sender;
}

// The server's address as a profile names it: under the gateway key of
// its plugin ("" when it names none).
inline std::string serverAddress(const NMConnectionDriver::Profile& profile) {
  for (const auto& [key, value] : profile.data)
    if (nmIsGatewayKey(key)) return value;
  return {};
}

// One method call on the bus: its outcome, the error it returned and its
// reply, both released with this object. The reply's strings live as long
// as it does.
class BusCall {
 public:
  BusCall() = default;
  BusCall(const BusCall&) = delete;
  BusCall& operator=(const BusCall&) = delete;
  ~BusCall() {
    sd_bus_message_unref(reply_);
    sd_bus_error_free(&error_);
  }

  // Calls `member` and waits for its reply; false when the call failed.
  template <typename... Args>
  bool call(sd_bus* bus, const char* destination, const char* path, const char* iface,
            const char* member, const char* types, Args... args) {
    status_ =
        sd_bus_call_method(bus, destination, path, iface, member, &error_, &reply_, types, args...);
    return ok();
  }
  // Sends the method call `message` (taking it over) and waits for its reply.
  bool send(sd_bus* bus, sd_bus_message* message) {
    status_ = sd_bus_call(bus, message, 0, &error_, &reply_);
    sd_bus_message_unref(message);
    return ok();
  }

  bool ok() const { return status_ >= 0; }
  int status() const { return status_; }
  sd_bus_message* reply() const { return reply_; }
  const sd_bus_error& error() const { return error_; }
  std::string failureText() const { return errorText(&error_, status_); }

 private:
  int status_ = 0;
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
  sd_bus_message* reply_ = nullptr;
};

}  // namespace nm_internal

// ---------------------------------------------------------------------------
// The worker: the bus connection and the connections it follows, owned by
// one serial queue (the driver's calls wait for it; the bus's descriptor is
// watched on it).

class NMConnectionDriver::Worker {
 public:
  explicit Worker(const Options& options)
      : options_(options), queue_(dispatch::Queue::createSerial("platform.sysconfig.nm")) {}
  ~Worker() {
    // Going away (often at process exit): nothing more is reported, and
    // NetworkManager keeps running what it runs.
    queue_->sync([this] {
      *alive_ = false;
      tracked_.clear();
      if (routeSource_) routeSource_->cancel();
      if (bus_) dropBus({});
    });
  }

  // Runs `task` on the worker's queue and waits for it; then handles what
  // came from the bus meanwhile (a call's wait may have queued signals).
  template <typename F>
  auto run(F task) -> decltype(task()) {
    if (queue_->isCurrent()) return task();
    std::optional<decltype(task())> result;
    queue_->sync([&] {
      result.emplace(task());
      processBus();
    });
    return std::move(*result);
  }

  bool start(const NetworkConnectionPtr& connection, const NetworkService& service,
             const Profile& profile,
             const std::vector<std::pair<std::string, std::string>>& secrets,
             const NMPlugin& plugin);  // a row of kNMPlugins
  bool stop(const NetworkConnectionPtr& connection);
  void remove(const std::string& uuid);
  // Deletes every profile the record names (this run's and those an
  // earlier run left); the record keeps those that could not be deleted.
  // `sparingRunning`: not those of attempts that still run.
  void removeRecorded(bool sparingRunning = false);
  void setOwner(std::string user) { owner_ = std::move(user); }

 private:
  struct Tracked {
    // Held while NetworkManager runs it, as the system holds its connections.
    NetworkConnectionPtr connection;
    std::string activePath, uuid, serviceType;
    // The plugin that runs it (never nullptr once tracked).
    const NMPlugin* plugin = nullptr;
    std::string pluginFailure;
    // How far the attempt got: the furthest VPN state NetworkManager
    // announced before ACTIVATED (0: none yet).
    std::uint32_t stage = 0;
    // A deactivation has begun (ours or anyone's): nothing that follows
    // is Connected any more.
    bool deactivating = false;
    // The deactivation is the one `stop` asked for.
    bool stopRequested = false;
    bool connected = false;
    bool ended = false;
    // The server's address (a literal one; "" when the profile names a
    // host) and, while connected, the interface the kernel sent its
    // traffic out of when the connection came up (0: not watched), and
    // whether a look found the route gone.
    std::string server;
    int serverDevice = 0;
    bool serverRouteGone = false;
  };

  // Handles every message the bus has for us (on the queue).
  void processBus();
  bool ensureBus(std::string* error);
  void dropBus(const std::string& reason);
  // Asks the bus who owns NetworkManager's name now and binds the signal
  // matches to that unique name; false when nobody does.
  bool nmOnBus();
  void bindToOwner(const std::string& owner);
  // Reads the active connection's State and VpnState back from
  // NetworkManager: true when it is activated.
  bool readBackActivated(const Tracked& t);
  // What this system lacks that the plugin's programs need ("" when
  // nothing is seen missing).
  std::string systemLack(const NMPlugin& plugin) const;
  std::string findProfile(const std::string& uuid);
  bool writeProfile(const Profile& profile,
                    const std::vector<std::pair<std::string, std::string>>& secrets,
                    const std::string& existingPath, std::string* path, std::string* error);
  void endAll(const std::string& reason);
  void end(Tracked& t, ConnectionEnding ending);
  Tracked* trackedByPath(const char* path);
  // The profiles this driver made and has not deleted yet (session
  // profiles only): the record's UUIDs.
  std::vector<std::string> recorded() const;
  void record(const std::vector<std::string>& uuids) const;
  // Deletes our profile `uuid` (by its UUID only) and drops it from the
  // record; false when NetworkManager still has it.
  bool deleteProfile(const std::string& uuid);

  // NetworkManager `owner` came onto the bus: it brings back the session
  // profiles it held in memory when it stopped. Once it has started (asked
  // again every kRestartPoll seconds, `triesLeft` more times), the recorded
  // profiles of no running attempt go.
  void removeRecordedAfterRestart(const std::string& owner, int triesLeft);
  static constexpr double kRestartPoll = 0.25;
  static constexpr int kRestartPolls = 240;

  // The route to the server (nm_route_watch.cpp). A connection that came
  // up is watched: the interface its server's traffic leaves by is noted,
  // and every change of the routes (told by the kernel on a netlink socket
  // watched on this queue) is followed, kRouteSettle seconds later, by a
  // look. When two looks kRouteSettle apart find no route to the server,
  // or one through another interface (the tunnel itself, once the routes
  // that kept the server's traffic outside it are gone: vpnc then spins on
  // its own packets), the connection is ended with that reason.
  void watchServerRoute(Tracked& t);
  void checkServerRoutes();
  void scheduleRouteCheck();
  static constexpr double kRouteSettle = 1.0;

  // Follows a (state, reason) signal of one of our connections.
  int followState(sd_bus_message* m, bool vpnSignal);
  static int onVpnState(sd_bus_message* m, void* self, sd_bus_error*);
  static int onActiveState(sd_bus_message* m, void* self, sd_bus_error*);
  static int onPluginFailure(sd_bus_message* m, void* self, sd_bus_error*);
  static int onNameOwner(sd_bus_message* m, void* self, sd_bus_error*);
  static int onDisconnected(sd_bus_message* m, void* self, sd_bus_error*);

  const Options& options_;
  // Owns everything below; the bus's descriptor is watched on it.
  dispatch::QueuePtr queue_;
  std::shared_ptr<dispatch::Source> busSource_;
  // False once the worker is going: a watch event still queued does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  // The unique name that owns NetworkManager's name ("" when none) and
  // the matches bound to it.
  std::string nmOwner_;
  std::vector<sd_bus_slot*> ownerSlots_;
  // Owners of the names beneath NetworkManager's (its VPN plugins'), as
  // NameOwnerChanged announced them.
  std::map<std::string, std::string> pluginOwners_;
  std::vector<Tracked> tracked_;
  // The user the next profile is limited to ("": options_.ownerUser).
  std::string owner_;
  // The kernel's notices of route and link changes, once a connection is
  // watched; whether a look is due.
  int routeEvents_ = -1;
  std::shared_ptr<dispatch::Source> routeSource_;
  bool routeCheckPending_ = false;
};

}  // namespace platform::sysconfig
