#include "client/core/xpc_wrapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "client/Singletons/varnel_log.h"
#include "client/core/connection_failure.h"
#include "ipc/connection_types.h"
#include "ipc/helper_protocol.h"
#include "ipc/helper_request.h"
#include "ipc/xpc_parse.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "platform/servicemanagement/service_management.h"
#include "platform/system/notification_center.h"
#include "platform/xpc/connection.h"

namespace client {

namespace {

using platform::Value;
using platform::runloop::RunLoop;
using platform::runloop::Timer;

constexpr double kPollInterval = 0.5;

// The client's open connections to the helper, oldest first, process-wide
// (main thread only): they outlive their wrappers, since the dialer makes a
// new wrapper for every attempt. The helper ends when the last connection
// its client spoke on ends, so a connection is closed only once a newer one
// has been answered (the helper then holds that one), or when it has failed
// for good. At most the newest answered connection and the attempts still
// in flight are open.
std::vector<std::shared_ptr<ipc::XPCConnection>>& openConnections() {
  static auto* connections = new std::vector<std::shared_ptr<ipc::XPCConnection>>();
  return *connections;
}

// `connection` was answered: every connection opened before it is closed.
void connectionAnswered(const std::shared_ptr<ipc::XPCConnection>& connection) {
  auto& open = openConnections();
  auto at = std::find(open.begin(), open.end(), connection);
  if (at == open.end()) return;  // already let go
  for (auto it = open.begin(); it != at; ++it) (*it)->connection()->cancel();
  open.erase(open.begin(), at);
}

// `connection` is of no further use (its request failed or was never
// answered): it is closed, and so is any other that has ended.
void connectionFailed(const std::shared_ptr<ipc::XPCConnection>& connection) {
  auto& open = openConnections();
  connection->connection()->cancel();
  std::erase_if(open, [&](const std::shared_ptr<ipc::XPCConnection>& c) {
    return c == connection || c->isInvalid();
  });
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The installation's own copy of `name`, else the system package's.
std::string installationExecutable(const char* name, const char* systemPath,
                                   const platform::BundlePtr& bundle) {
  if (bundle && !bundle->resourcePath().empty()) {
    std::string own = bundle->resourcePath() + "/" + name;
    if (isExecutableFile(own)) return own;
  }
  return systemPath;
}

// The installed helper program is there (what the installation checks
// first); after the package was removed it is gone.
bool helperInstalled() {
  return isExecutableFile(platform::servicemanagement::installedHelperPath(kHelperMachServiceName));
}

// Why the helper's socket could not be used.
ConnectionFailure unreachable() {
  return ConnectionFailure::client(helperInstalled() ? ClientFailure::HelperUnreachable
                                                     : ClientFailure::HelperNotInstalled);
}

ipc::XPCMessage operationMessage(const char* operation) {
  return ipc::XPCMessage::messageWithObject(ipc::Object(operation),
                                            ipc::Object(ipc::kOperationKey));
}

}  // namespace

std::shared_ptr<XPCWrapper> XPCWrapper::initWithController(
    std::weak_ptr<HelperRequestDelegate> controller) {
  return initWithController(std::move(controller), Options());
}

std::shared_ptr<XPCWrapper> XPCWrapper::initWithController(
    std::weak_ptr<HelperRequestDelegate> controller, Options options) {
  return std::shared_ptr<XPCWrapper>(new XPCWrapper(std::move(controller), options));
}

XPCWrapper::XPCWrapper(std::weak_ptr<HelperRequestDelegate> controller, Options options)
    : options_(options), controller_(std::move(controller)) {}

XPCWrapper::~XPCWrapper() {
  if (xpcPoller_) xpcPoller_->invalidate();
  if (replyWatchdog_) replyWatchdog_->invalidate();
}

std::string XPCWrapper::openVPNPath(const platform::BundlePtr& bundle) {
  return installationExecutable("openvpn", "/usr/sbin/openvpn", bundle);
}
std::string XPCWrapper::sstpLocation(const platform::BundlePtr& bundle) {
  return installationExecutable("sstpc", "/usr/sbin/sstpc", bundle);
}
std::string XPCWrapper::sstpOptions(const platform::BundlePtr& bundle) {
  return (bundle ? bundle->resourcePath() : std::string()) + "/sstp-options";
}

void XPCWrapper::SetAccount(BaseAccount::Ptr account, std::int64_t connectionType) {
  accountToUse_ = std::move(account);
  connectionType_ = connectionType;
}

std::optional<ipc::ConnectionRequest> XPCWrapper::connectionRequestFor(
    const BaseAccount& account, std::int64_t type, const platform::BundlePtr& bundle) {
  const ipc::ConnectionTypeInfo* info = ipc::connectionTypeInfo(type);
  if (!info) return std::nullopt;  // a number outside the enum
  const Value dictionary = account.dictionaryRepresentation();
  std::string problem;
  // The request of the type, as the helper reads it; a value the helper
  // would refuse throws.
  auto made = [&](auto request) -> std::optional<ipc::ConnectionRequest> {
    if (!request)
      throw platform::Exception(platform::kInvalidArgumentException,
                                "The account cannot make a connection request: " + problem);
    return ipc::ConnectionRequest(std::move(*request));
  };
  // One case per type and no default: a type added to the enum without its
  // request here does not build (-Wswitch).
  switch (info->type) {
    case ipc::kConnectionTypePPTP:
      return made(ipc::PPTPRequest::forAccount(dictionary, &problem));
    case ipc::kConnectionTypeL2TP:
      return made(ipc::L2TPRequest::forAccount(dictionary, &problem));
    case ipc::kConnectionTypeSSTP:
      return made(ipc::SSTPRequest::forAccount(dictionary, sstpLocation(bundle),
                                               sstpOptions(bundle), &problem));
    case ipc::kConnectionTypeOpenVPNUDP:
    case ipc::kConnectionTypeOpenVPNTCP:
    case ipc::kConnectionTypeOpenVPNProxy: {
      // The user's further ports; an entry that is no port is left out.
      std::vector<ipc::NumberOrText> ports;
      const Value stored =
          platform::UserDefaults::standardUserDefaults()->arrayForKey(kOpenPortsDefaultsKey);
      for (const Value& entry : stored.elements())
        if (std::optional<ipc::NumberOrText> port = ipc::NumberOrText::fromValue(entry))
          ports.push_back(std::move(*port));
      return made(ipc::OpenVPNRequest::forAccount(dictionary, openVPNPath(bundle), std::move(ports),
                                                  info->type == ipc::kConnectionTypeOpenVPNProxy,
                                                  &problem));
    }
    case ipc::kConnectionTypeIPSec:
      return made(ipc::IPSecRequest::forAccount(dictionary, &problem));
    case ipc::kConnectionTypeIKEv2:  // set up by the system itself, not by the helper
    case ipc::kConnectionTypeCount:
      return std::nullopt;
  }
  return std::nullopt;
}

Value XPCWrapper::connectionRequest(const BaseAccount& account, std::int64_t type,
                                    const platform::BundlePtr& bundle) {
  const std::optional<ipc::ConnectionRequest> request = connectionRequestFor(account, type, bundle);
  if (!request) return Value();
  return std::visit([](const auto& r) { return r.toDictionary(); }, *request);
}

void XPCWrapper::Start() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  stopPolling();
  if (replyWatchdog_) replyWatchdog_->invalidate();
  const std::uint64_t generation = ++generation_;
  endedFailure_.reset();
  lastFailureSerial_ = 0;
  lastFailureCode_ = 0;
  // A new attempt: the helper's states from here on are its own (the helper
  // is connecting before it answers the request), so a state equal to the
  // last one of the previous attempt (a second failure) is news too.
  previousConnectionState_ = kHelperStateUnknown;

  // The request first: nothing is sent for a connect that cannot be made.
  currentXPCConnection_.reset();
  if (!accountToUse_) {
    fail(ConnectionFailure::client(ClientFailure::NoAccount));
    return;
  }
  ipc::XPCMessage request;
  try {
    const std::optional<ipc::ConnectionRequest> typed =
        connectionRequestFor(*accountToUse_, connectionType_,
                             options_.bundle ? options_.bundle : platform::Bundle::main());
    if (!typed) {
      // The helper makes no connection of this type (IKEv2, or a number
      // outside the types): it is told nothing of the account.
      const ipc::ConnectionTypeInfo* info = ipc::connectionTypeInfo(connectionType_);
      fail(
          ConnectionFailure::client(ClientFailure::TypeNotSupported, info ? info->name : "chosen"));
      return;
    }
    request = ipc::XPCMessage::messageWithXPCDictionary(ipc::XPCParse::newXPCObject(
        std::visit([](const auto& r) { return r.toDictionary(); }, *typed)));
  } catch (const std::exception&) {
    fail(ConnectionFailure::client(ClientFailure::RequestNotBuilt));
    return;
  }

  // The helper's end of the socket must be root's before the request (with
  // the account's secrets) is written.
  auto transport = platform::xpc::Connection::createMachService(
      kHelperMachServiceName,
      options_.allowUnprivilegedHelper ? 0u : platform::xpc::Connection::kPrivileged);
  // The connections of earlier attempts stay open until this one is
  // answered (see openConnections).
  currentXPCConnection_ = ipc::XPCConnection::create(transport);
  if (!currentXPCConnection_) {
    fail(unreachable());
    return;
  }
  openConnections().push_back(currentXPCConnection_);
  std::weak_ptr<XPCWrapper> weak = weak_from_this();
  currentXPCConnection_->setEventHandler(
      [weak](const ipc::XPCMessage& message, const std::shared_ptr<ipc::XPCConnection>& c) {
        if (auto self = weak.lock()) {
          platform::dispatch::Queue::main()->async(
              [self, message, c] { self->XPCEventHandler(message, c); });
        }
      });

  awaitingRequestReply_ = true;
  auto connection = currentXPCConnection_;
  replyWatchdog_ = Timer::create(
      replyTimeout(), false,
      [weak, generation, connection](Timer&) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->awaitingRequestReply_) return;
        self->awaitingRequestReply_ = false;
        connectionFailed(connection);
        self->fail(ConnectionFailure::client(ClientFailure::HelperNotAnswering));
      },
      options_.clock);
  RunLoop::main().addTimer(replyWatchdog_, platform::runloop::kCommonModes);

  // The protocol's version first: a helper that speaks another one is told
  // nothing of the account.
  auto failed = [weak, generation, connection](const platform::Error& error) {
    connectionFailed(connection);
    auto self = weak.lock();
    // An error after the watchdog's failure: report one failure only.
    if (!self || self->generation_ != generation || !self->awaitingRequestReply_) return;
    self->requestFailed(error, connection);
  };
  currentXPCConnection_->sendMessage(
      operationMessage(ipc::kProtocolVersionOperation),
      [weak, generation, connection, request, failed](const ipc::XPCMessage& hello) {
        // Answered, even if too late for this attempt: the helper holds this
        // connection now, so the older ones can go.
        connectionAnswered(connection);
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->awaitingRequestReply_) return;
        if (!self->speaksOurProtocol(hello, connection)) return;
        connection->sendMessage(
            request,
            [weak, generation](const ipc::XPCMessage& reply) {
              auto wrapper = weak.lock();
              // A reply after the watchdog gave up comes too late: the
              // request has already failed and must not start polling.
              if (!wrapper || wrapper->generation_ != generation || !wrapper->awaitingRequestReply_)
                return;
              wrapper->requestAnswered(reply);
            },
            failed);
      },
      failed);
}

bool XPCWrapper::speaksOurProtocol(const ipc::XPCMessage& hello,
                                   const std::shared_ptr<ipc::XPCConnection>& connection) {
  const bool answered = !hello.objectForKey(ipc::kXPCResultKey).isNil();
  const std::int64_t version = answered ? hello.integerForKey(ipc::kXPCResultKey) : 0;
  if (answered && version == ipc::kHelperProtocolVersion) return true;
  // An older or newer helper: its replies may mean something else.
  awaitingRequestReply_ = false;
  if (replyWatchdog_) replyWatchdog_->invalidate();
  connectionFailed(connection);
  const std::string spoken = answered ? std::to_string(version) : std::string("none");
  VarnelLog::sharedInstance().AddToLog(
      platform::format("The helper speaks protocol version %@; this client speaks %lld.", spoken,
                       static_cast<long long>(ipc::kHelperProtocolVersion)));
  fail(ConnectionFailure::client(ClientFailure::HelperProtocolMismatch, spoken));
  return false;
}

void XPCWrapper::requestAnswered(const ipc::XPCMessage& reply) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  awaitingRequestReply_ = false;
  if (replyWatchdog_) replyWatchdog_->invalidate();
  if (reply.objectForKey(ipc::kXPCResultKey).isNil()) {
    // Refused: its code says why (a refusal without one is told as such).
    VarnelLog::sharedInstance().AddToLog(platform::format(
        "Helper refused the request: %@", reply.stringForKey(ipc::kFailureDetailKey)));
    fail(failureForReply(reply).value_or(ConnectionFailure::client(ClientFailure::HelperRefused)));
    return;
  }
  startPolling();
}

void XPCWrapper::requestFailed(const platform::Error& error,
                               const std::shared_ptr<ipc::XPCConnection>& connection) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  awaitingRequestReply_ = false;
  if (replyWatchdog_) replyWatchdog_->invalidate();
  if (connection->connection()->refusedUnprivilegedService()) {
    VarnelLog::sharedInstance().AddToLog(
        platform::format("Refused the helper socket of uid %u: the helper must run as root.",
                         connection->connection()->credentials().uid));
    fail(ConnectionFailure::client(ClientFailure::HelperNotPrivileged));
    return;
  }
  VarnelLog::sharedInstance().AddToLog(
      platform::format("Helper request failed: %@", error.description()));
  fail(unreachable());
}

void XPCWrapper::startPolling() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  stopPolling();
  std::weak_ptr<XPCWrapper> weak = weak_from_this();
  lastStateReply_ = platform::dispatch::nowOf(options_.clock);
  stateOutstanding_ = false;
  xpcPoller_ = Timer::create(
      kPollInterval, true,
      [weak](Timer&) {
        if (auto self = weak.lock()) self->xpcPoll();
      },
      options_.clock);
  RunLoop::main().addTimer(xpcPoller_, platform::runloop::kDefaultMode);
}

void XPCWrapper::stopPolling() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (xpcPoller_) xpcPoller_->invalidate();
  xpcPoller_.reset();
}

void XPCWrapper::xpcPoll() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (!currentXPCConnection_) return;
  // A helper that leaves the state poll unanswered for too long has hung.
  if (stateOutstanding_ && platform::dispatch::nowOf(options_.clock) - lastStateReply_ >
                               std::chrono::duration<double>(replyTimeout())) {
    stopPolling();
    previousConnectionState_ = kHelperStateDisconnected;
    fail(ConnectionFailure::client(ClientFailure::HelperStoppedAnswering));
    return;
  }
  std::weak_ptr<XPCWrapper> weak = weak_from_this();
  const std::uint64_t generation = generation_;
  // The helper's log lines, for the client log (for people only).
  currentXPCConnection_->sendMessage(
      operationMessage(ipc::kLogUpdateOperation),
      [weak, generation](const ipc::XPCMessage& reply) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->handleLog(reply);
      },
      [](const platform::Error&) {});
  stateOutstanding_ = true;
  currentXPCConnection_->sendMessage(
      operationMessage(ipc::kCurrentConnectionStateOperation),
      [weak, generation](const ipc::XPCMessage& reply) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        self->stateOutstanding_ = false;
        self->lastStateReply_ = platform::dispatch::nowOf(self->options_.clock);
        self->handleState(reply);
      },
      [weak, generation](const platform::Error&) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->isPolling()) return;
        self->helperWentAway();
      });
}

void XPCWrapper::endForGood(const ConnectionFailure& failure) {
  // Trying again repeats the same failure: end the attempt here, drop the
  // state reply that may be on its way, and let the helper tear down.
  stopPolling();
  ++generation_;
  previousConnectionState_ = kHelperStateDisconnected;
  if (currentXPCConnection_)
    currentXPCConnection_->sendMessage(
        operationMessage(ipc::kDisconnectConnectionOperation), [](const ipc::XPCMessage&) {},
        [](const platform::Error&) {});
  fail(failure);
}

bool XPCWrapper::handleFailure(const ipc::XPCMessage& reply) {
  const std::int64_t serial = reply.integerForKey(ipc::kFailureSerialKey);
  const std::int64_t code = reply.integerForKey(ipc::kFailureCodeKey);
  // A fresh helper counts its serials anew: its failure is told apart by
  // its code too.
  if (serial == 0 || (serial == lastFailureSerial_ && code == lastFailureCode_)) return false;
  lastFailureSerial_ = serial;
  lastFailureCode_ = code;
  std::optional<ConnectionFailure> failure = failureForReply(reply);
  if (!failure) return false;
  if (failure->is(ClientFailure::UnknownHelperFailure)) {
    // A code without a row (logged as it was read): told as it comes, and
    // as the end if the state says failed.
    reportProblem(*failure);
    endedFailure_ = failure;
    return false;
  }
  switch (failure->kind()) {
    case ipc::HelperFailureKind::Ended:
      // Told when the state says failed.
      endedFailure_ = failure;
      return false;
    case ipc::HelperFailureKind::Permanent:
      endForGood(*failure);
      return true;
    case ipc::HelperFailureKind::Transient:
      reportProblem(*failure);
      return false;
  }
  return false;
}

void XPCWrapper::handleState(const ipc::XPCMessage& reply) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // The failure first: the state it caused comes in the same reply.
  if (handleFailure(reply)) return;
  const auto state = static_cast<std::int32_t>(reply.integerForKey(ipc::kXPCResultKey));
  if (state == kHelperStateUnknown) {
    // The poll runs only once the helper has taken the request, and a helper
    // that took it is never in 0 again: this is a fresh helper (its
    // predecessor ended) that knows nothing of the connection.
    dropConnection(ConnectionFailure::client(ClientFailure::HelperLost));
    return;
  }
  if (state == previousConnectionState_) return;
  const std::int32_t previous = previousConnectionState_;
  previousConnectionState_ = state;
  if (state == kHelperStateConnecting && previous == kHelperStateConnected) {
    // The helper lost the connection and is restoring it by itself.
    if (auto c = controller_.lock()) c->helperRequestDidLoseConnection();
    return;
  }
  if (state == kHelperStateConnected) {
    post(kVPNConnectNotification);
  } else if (state == kHelperStateDisconnected || state == kHelperStateFailed) {
    // A helper that stays in "failed" would otherwise leave the dialer
    // connecting for ever: a failure ends the attempt like a disconnect.
    stopPolling();
    // The log of this poll was read first: a failure whose reason the system
    // gave is shown with it and not tried again blindly; one without a
    // reason ends like a disconnect.
    // An end the helper gave no reason for is a plain disconnect; any
    // other end is told with its reason (HelperStopped: the helper that ran
    // the connection ended, and a fresh one says so).
    if (state == kHelperStateFailed && endedFailure_ &&
        !endedFailure_->is(ipc::HelperFailure::EndedWithoutReason)) {
      fail(*endedFailure_);
      return;
    }
    post(kVPNDisconnectNotification);
  }
}

void XPCWrapper::handleLog(const ipc::XPCMessage& reply) {
  Value text = reply.stringForKey(ipc::kXPCResultKey);
  if (!text.isString() || text.asString().size() <= 1) return;
  const std::string& s = text.asString();
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    if (end - start > 1) VarnelLog::sharedInstance().AddToLog(s.substr(start, end - start));
    start = end + 1;
  }
}

void XPCWrapper::reportProblem(const ConnectionFailure& failure) {
  std::weak_ptr<HelperRequestDelegate> controller = controller_;
  platform::dispatch::Queue::main()->async([controller, failure] {
    if (auto c = controller.lock()) c->helperRequestDidReportProblem(failure);
  });
}

void XPCWrapper::helperWentAway() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  stopPolling();
  VarnelLog::sharedInstance().AddToLog("The connection to the VarnelVPN helper was lost.");
  if (previousConnectionState_ == kHelperStateDisconnected) return;
  dropConnection(ConnectionFailure::client(ClientFailure::HelperLost));
}

void XPCWrapper::dropConnection(const ConnectionFailure& failure) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  previousConnectionState_ = kHelperStateDisconnected;
  fail(failure);
}

void XPCWrapper::Disconnect() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (!currentXPCConnection_) return;
  std::weak_ptr<XPCWrapper> weak = weak_from_this();
  const std::uint64_t generation = generation_;
  auto finish = [weak, generation] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation) return;
    // Without a poll nobody would report the end: report it here.
    if (!self->isPolling() && !self->awaitingRequestReply_) {
      self->previousConnectionState_ = kHelperStateDisconnected;
      self->post(kVPNDisconnectNotification);
    }
  };
  currentXPCConnection_->sendMessage(
      operationMessage(ipc::kDisconnectConnectionOperation),
      [weak, generation, finish](const ipc::XPCMessage& reply) {
        if (reply.objectForKey(ipc::kXPCResultKey).isNil() &&
            !reply.objectForKey(ipc::kFailureCodeKey).isNil()) {
          // Refused (another user's connection runs): said in its words.
          auto self = weak.lock();
          if (!self || self->generation_ != generation) return;
          self->fail(failureForReply(reply).value_or(
              ConnectionFailure::client(ClientFailure::HelperRefused)));
          return;
        }
        finish();
      },
      [weak, generation, finish](const platform::Error&) {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) return;
        // The helper is gone, and with it the connection it ran.
        self->stopPolling();
        self->awaitingRequestReply_ = false;
        finish();
      });
}

void XPCWrapper::XPCEventHandler(const ipc::XPCMessage&,
                                 const std::shared_ptr<ipc::XPCConnection>&) {}

void XPCWrapper::fail(const ConnectionFailure& failure) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  stopPolling();
  VarnelLog::sharedInstance().AddToLog(
      platform::format("Helper request failed: %@", failureMessage(failure)));
  // Never inside Start or Disconnect: the caller may be changing its own state.
  std::weak_ptr<HelperRequestDelegate> controller = controller_;
  platform::dispatch::Queue::main()->async([controller, failure] {
    if (auto c = controller.lock()) c->helperRequestDidFail(failure);
  });
}

void XPCWrapper::post(const char* name) {
  platform::NotificationCenter::defaultCenter().post(name);
}

}  // namespace client
