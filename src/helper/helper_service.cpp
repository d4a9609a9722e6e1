#include "helper/helper_service.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <variant>

#include "helper/helper_files.h"
#include "helper/helper_log.h"
#include "ipc/connection_types.h"
#include "ipc/helper_protocol.h"
#include "ipc/helper_request.h"
#include "ipc/sstp_phrases.h"
#include "ipc/system_end_reason.h"
#include "ipc/xpc_parse.h"
#include "logging/log.h"
#include "logging/printable_log_text.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/string_encoding.h"
#include "platform/system/file_util.h"
#include "platform/xpc/service_names.h"

namespace helper {

namespace sc = platform::sysconfig;
using ipc::XPCMessage;
using platform::Value;

namespace {

constexpr const char* kSSTPSecretsPrefix = "VarnelVPN.sstp-secrets.";

std::string stringOf(const XPCMessage& m, const char* key) {
  return m.stringForKey(key).asString();
}

bool startsWithDash(const std::string& s) { return !s.empty() && s[0] == '-'; }

// A server as sstpc takes it: a host name, an IPv4 address or a bracketed
// IPv6 address, with an optional ":port"; nothing that reads as more words.
bool isHostAndPort(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// A copy of `v` whose strings, at any depth, are escaped as a log line is
// (the description of a request stands safe on its own, wherever it goes).
Value printableValue(const Value& v) {
  if (v.isString()) return Value(logging::LKPrintableLogText(v.stringView()));
  if (v.isArray()) {
    Value out = Value::mutableArray();
    for (const Value& e : v.elements()) out.append(printableValue(e));
    return out;
  }
  if (v.isDictionary()) {
    Value out = Value::mutableDictionary();
    for (const auto& [key, value] : v.pairs()) out.set(printableValue(key), printableValue(value));
    return out;
  }
  return v;
}

bool hasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

[[noreturn]] void HelperExit(int status) {
  logging::LKLog::flushLog();
  std::fflush(nullptr);
  ::_exit(status);
}

std::shared_ptr<HelperService> HelperService::create(Options options) {
  if (!options.exitProcess) options.exitProcess = [](int status) { HelperExit(status); };
  return std::shared_ptr<HelperService>(new HelperService(std::move(options)));
}

HelperService::HelperService(Options options)
    : options_(std::move(options)),
      policy_(std::make_shared<const ExecutablePolicy>(options_.policy)),
      record_(privateFolderPath()) {
  // The service lives in a shared_ptr and the word is its member: the
  // observer never outlives it.
  state_.setObserver([this] { syncRecord(); });
}

void HelperService::holdReloadSignal() {
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
}

ExecutablePolicy HelperService::policy() const { return *currentPolicy(); }

std::shared_ptr<const ExecutablePolicy> HelperService::currentPolicy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return policy_;
}

void HelperService::reloadConfiguration() { reloadConfiguration(ExecutablePolicy::load()); }

void HelperService::reloadConfiguration(ExecutablePolicy policy) {
  const std::size_t users = policy.users.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    policy_ = std::make_shared<const ExecutablePolicy>(std::move(policy));
  }
  // New peers are checked against it from now on; connections already
  // admitted, and the attempt that runs, stay as they are.
  restrictSocket();
  HelperLogTo(std::nullopt,
              "The configuration was read again: %@ user(s) besides root may connect.",
              static_cast<std::uint64_t>(users));
}

std::optional<uid_t> HelperService::attemptOwner() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_;
}

bool HelperService::seesAttempt(std::optional<uid_t> peer) const {
  if (!peer) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return !owner_ || *owner_ == *peer;
}

bool HelperService::attemptOfAnotherUser(std::optional<uid_t> peer) const {
  if (seesAttempt(peer)) return false;
  const ipc::HelperConnectionState state = state_.load();
  return state == ipc::kHelperStateConnecting || state == ipc::kHelperStateConnected;
}

XPCMessage HelperService::refuseForAnotherUser(const XPCMessage& message, const std::string& name,
                                               uid_t peer) {
  XPCMessage reply = XPCMessage::messageReplyForMessage(&message);
  HelperLogAtTo(logging::LKLogFlagWarning, peer,
                "%@ of uid %@ refused: another user's connection is up.", name,
                static_cast<std::uint64_t>(peer));
  reply.setObject(Value(kAnotherUserRefusal), ipc::kRefusalMessageKey);
  reply.setInteger(static_cast<std::int64_t>(ipc::HelperFailure::AnotherUserConnected),
                   ipc::kFailureCodeKey);
  reply.setObject(Value(kAnotherUserRefusal), ipc::kFailureDetailKey);
  std::lock_guard<std::mutex> lock(mutex_);
  // A serial of its own: the refused user's client tells it once, and the
  // running attempt's failure is not touched.
  reply.setInteger(static_cast<std::int64_t>(++lastFailureSerial_), ipc::kFailureSerialKey);
  return reply;
}

std::shared_ptr<OpenVPN> HelperService::openVPN() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openVPN_;
}

std::shared_ptr<ipc::DispatchTask> HelperService::sstpTask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sstpTask_;
}

void HelperService::HelperStartup() {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  ipfw_ = std::make_shared<IPFWInterface>();
  const uid_t helperUid = ::geteuid();
  std::weak_ptr<HelperService> weak = weak_from_this();
  // Each peer is checked against the configuration as last read (a reload
  // admits a newly recorded user at once); nobody once the service is gone.
  listener_ = ipc::XPCService::create(
      [weak](const std::shared_ptr<ipc::XPCConnection>& c) {
        if (auto self = weak.lock()) self->HelperConnectionHandler(c);
      },
      [weak, helperUid](const platform::xpc::PeerCredentials& c) {
        auto self = weak.lock();
        return self && self->currentPolicy()->allowsPeer(c, helperUid);
      });
  listener_->setKeepsEndedConnections(false);
  // The socket first: a helper that cannot have it (another one still
  // serves it, or is on its way out) must not touch what that one runs.
  try {
    ipc::XPCService::runMachService(kHelperServiceName, kUnservedPeersPerUser,
                                    kUnservedPeersPerProcess);
  } catch (const platform::Exception&) {
    // Why the socket could not be had is on the line before (the channel's).
    std::fprintf(stderr,
                 "VarnelHelper: cannot listen on \"%s\": another helper is still running or "
                 "ending; this one stops.\n",
                 kHelperServiceName);
    std::fflush(stderr);
    options_.exitProcess(kHelperAlreadyRunningStatus);
    return;
  }
  restrictSocket();
  // "systemctl reload" (the unit's ExecReload) and the installer after it
  // recorded a user: the configuration is read again, nothing is dropped.
  hangup_ = platform::dispatch::Source::signal(SIGHUP, platform::dispatch::Queue::main());
  hangup_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->reloadConfiguration();
  });
  hangup_->resume();
  // Before anything changes the state (which keeps the record in step).
  takeLeftAttempt();
  // A helper that ended while OpenVPN ran (crash, kill) left it running with
  // the tunnel and the VPN's DNS: end it, so that the state told to the
  // client (disconnected) is the truth. Peers are served only once this
  // start-up has returned (the listener runs on this queue).
  if (OpenVPN::endLeftoverProcess()) state_.store(ipc::kHelperStateDisconnected);
  // What an attempt of an earlier run wrote (it was killed meanwhile) goes now.
  removeAttemptFiles(true);
  // So do the system profiles it made.
  if (options_.preferences) options_.preferences->removeOwnProfiles();
  // Pauses (sleep, a stopped process) are noticed from now on.
  if (options_.resumeWatch) {
    resumeWatch_ = ResumeWatch::create(*options_.resumeWatch, [weak](const std::string& why) {
      platform::dispatch::Queue::main()->async([weak, why] {
        if (auto self = weak.lock()) self->systemResumed(why);
      });
    });
    resumeWatch_->start();
  }
}

void HelperService::takeLeftAttempt() {
  std::string problem;
  std::optional<AttemptRecord> left = record_.take(&problem);
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    recordKnown_ = true;
    recordWritten_.reset();
  }
  if (!left) {
    if (!problem.empty())
      HelperLog("A record of an earlier attempt was ignored and removed: %@.", problem);
    return;
  }
  const ipc::ConnectionTypeInfo* type = ipc::connectionTypeInfo(left->connectionType);
  HelperLog(
      "The previous run of the helper stopped while the %@ connection of uid %@ was %@ "
      "(attempt %@): that connection has ended.",
      std::string(type ? type->name : "VPN"), static_cast<std::int64_t>(left->owner),
      std::string(left->state == ipc::kHelperStateConnected ? "connected" : "connecting"),
      static_cast<std::int64_t>(left->generation));
  std::lock_guard<std::mutex> lock(mutex_);
  stoppedAttempt_ = left;
}

void HelperService::restrictSocket() const {
  // The socket belongs to the one user the helper serves besides root, so
  // nobody else can even connect; with several users (or none recorded) it
  // is root's and open to all (as the listener made it), and the peer check
  // alone decides. A reload moves it between the two. A socket in a folder
  // that others may not pass (the installation's folder of a real install,
  // whose access list names every recorded user) is left as it is: the
  // folder decides, and the socket stays open to every user it lets in, the
  // ones recorded after this helper started included.
  const std::vector<uid_t> users = policy().users;
  if (::geteuid() != 0) return;
  const std::string path = platform::xpc::socketPathForService(kHelperServiceName);
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  struct stat folder;
  if (::stat(platform::files::parentFolder(path).c_str(), &folder) == 0 && folder.st_uid == 0 &&
      (folder.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH)) == 0)
    return;
  // (The peer check still decides whoever reaches the socket meanwhile.)
  const bool done =
      users.size() == 1
          ? ::lchown(path.c_str(), users[0], 0) == 0 && ::chmod(path.c_str(), 0600) == 0
          : ::lchown(path.c_str(), 0, 0) == 0 && ::chmod(path.c_str(), 0666) == 0;
  if (!done) HelperLogError("The channel socket could not be given to the recorded users.");
}

void HelperService::HelperConnectionHandler(const std::shared_ptr<ipc::XPCConnection>& connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    newestConnection_ = connection;
  }
  std::weak_ptr<HelperService> weak = weak_from_this();
  connection->setEventHandler(
      [weak](const XPCMessage& message, const std::shared_ptr<ipc::XPCConnection>& c) {
        if (auto self = weak.lock()) self->HelperMessageHandler(message, c);
      });
}

void HelperService::HelperMessageHandler(const XPCMessage& message,
                                         const std::shared_ptr<ipc::XPCConnection>& connection) {
  if (connection && !message.getXPCDictionary().get(ipc::kXPCErrorKey).isNone()) {
    // A connection ended. Only the end of the client's last open connection
    // is the client going away; a connection it replaced, a peer dropped
    // for malformed input, or one that never spoke ends nothing but itself.
    // The end of the attempt owner's last one is that user's client going:
    // their attempt ends, and the helper stays for the other users' clients.
    bool lastOfTheClients = false;
    bool ownersLast = false;
    const uid_t ended = connection->connectionEUID();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto before = clientConnections_.size();
      std::erase(clientConnections_, connection);
      const bool wasClient = clientConnections_.size() < before;
      lastOfTheClients = wasClient && clientConnections_.empty();
      ownersLast = wasClient && owner_ == ended &&
                   std::none_of(clientConnections_.begin(), clientConnections_.end(),
                                [ended](const auto& c) { return c->connectionEUID() == ended; });
    }
    if (connection->endedByMalformedInput()) {
      // One line per user: a flood of them is counted by the log's repeat
      // collapsing instead of writing a line each.
      HelperLogWarning("Dropped a connection of uid %@: it sent a malformed message.",
                       connection->connectionEUID());
      return;
    }
    if (!lastOfTheClients) {
      if (ownersLast) endAttemptOfGoneUser(ended);
      return;
    }
  } else if (connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(clientConnections_.begin(), clientConnections_.end(), connection) ==
        clientConnections_.end())
      clientConnections_.push_back(connection);
  }
  std::optional<uid_t> peer;
  if (connection && connection->connectionEUID() != 0) peer = connection->connectionEUID();
  std::optional<XPCMessage> reply = handleMessage(message, peer);
  if (reply && connection) connection->sendMessage(*reply);
}

void HelperService::endAttemptOfGoneUser(uid_t user) {
  std::lock_guard<std::mutex> attempt(attemptMutex_);
  {
    // A connection of theirs may have come meanwhile, or the attempt may
    // have become another's.
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_ != user ||
        std::any_of(clientConnections_.begin(), clientConnections_.end(),
                    [user](const auto& c) { return c->connectionEUID() == user; }))
      return;
  }
  HelperLogTo(user, "The client of uid %@ has gone: its connection is torn down.",
              static_cast<std::uint64_t>(user));
  teardown();
}

std::optional<XPCMessage> HelperService::handleMessage(const XPCMessage& message,
                                                       std::optional<uid_t> peer) {
  if (std::optional<XPCMessage> invoked = message.invoke()) return invoked;
  XPCMessage reply = XPCMessage::messageReplyForMessage(&message);
  const bool channelError = !message.getXPCDictionary().get(ipc::kXPCErrorKey).isNone();
  const std::string name = stringOf(message, ipc::kOperationKey);
  const std::optional<ipc::HelperOperation> operation = parseOperation(name);

  // What starts or ends an attempt runs one at a time, and a user other
  // than root may not start one, or end or replace one, while another
  // user's is connecting or connected (root always may).
  std::unique_lock<std::mutex> attempt(attemptMutex_, std::defer_lock);
  const bool changesAttempt =
      channelError || (operation && (ipc::isConnectionRequest(*operation) ||
                                     *operation == ipc::HelperOperation::DisconnectConnection));
  if (changesAttempt) {
    attempt.lock();
    if (!channelError && attemptOfAnotherUser(peer))
      return refuseForAnotherUser(message, name, *peer);
  }

  // A connection request is read here, once; the handlers below get it
  // parsed. One with a value of the wrong kind, or with one that its
  // program cannot take, is refused (the reason names the key) before
  // anything starts.
  Value contents;
  std::optional<ipc::ConnectionRequest> request;
  if (operation && ipc::isConnectionRequest(*operation)) {
    contents = ipc::XPCParse::dictionaryWithContentsOfXPCObject(message.getXPCDictionary());
    std::string problem;
    ipc::RefusedValue refused;
    request = ipc::parseConnectionRequest(*operation, contents, &problem, &refused);
    if (!request) {
      const std::string refusal =
          refused.key.empty() ? refuseMalformedRequest(problem, peer)
                              : refuseMalformedRequest(
                                    problem, peer, ipc::HelperFailure::ValueRefused, refused.field);
      reply.setObject(Value(refusal), ipc::kRefusalMessageKey);
      addFailureKeys(reply);
      return reply;
    }
  }

  if (request) noteAttempt(peer, *request);
  if (operation) {
    switch (*operation) {
      case ipc::HelperOperation::PPTPConnectionRequest:
      case ipc::HelperOperation::L2TPConnectionRequest:
      case ipc::HelperOperation::IPSecConnectionRequest:
      case ipc::HelperOperation::SSTPConnectionRequest:
      case ipc::HelperOperation::OpenVPNConnectionRequest: {
        // Each request to its own start, already parsed.
        const std::string refusal = std::visit(
            [&](const auto& typed) {
              using R = std::decay_t<decltype(typed)>;
              if constexpr (std::is_same_v<R, ipc::SSTPRequest>)
                return startSSTP(typed, peer);
              else if constexpr (std::is_same_v<R, ipc::OpenVPNRequest>)
                return startOpenVPN(typed, peer);
              else
                return startNetworkService(typed, contents, peer);
            },
            *request);
        // A refusal the user must hear of: no "result" (the client's form
        // for a refused request) and the reason.
        if (refusal.empty())
          reply.setBool(true, ipc::kXPCResultKey);
        else
          reply.setObject(Value(refusal), ipc::kRefusalMessageKey);
        break;
      }
      case ipc::HelperOperation::CurrentConnectionState:
        reportStoppedAttempt(peer);
        if (!seesAttempt(peer)) {
          // Another user's attempt is none of this user's business: to them
          // the helper is disconnected, without that attempt's failure.
          reply.setObject(Value(static_cast<std::int32_t>(ipc::kHelperStateDisconnected)),
                          ipc::kXPCResultKey);
          reply.setInteger(0, ipc::kFailureSerialKey);
          return reply;
        }
        reply.setObject(Value(static_cast<std::int32_t>(state_.load())), ipc::kXPCResultKey);
        break;
      case ipc::HelperOperation::LogUpdate:
        // Only the lines for every client and this user's own (root: all).
        if (options_.logger) {
          if (std::optional<std::string> text =
                  peer ? options_.logger->PopBuffer(*peer) : options_.logger->PopBuffer())
            reply.setObject(Value(*text), ipc::kXPCResultKey);
        }
        break;
      case ipc::HelperOperation::DisconnectConnection:
        break;  // below, with the end of the client's connection
      case ipc::HelperOperation::ProtocolVersion:
        reply.setInteger(ipc::kHelperProtocolVersion, ipc::kXPCResultKey);
        return reply;
    }
  }

  // Only the channel's own message of the client's connection ending (which
  // has no "operation") ends the helper; a peer's message without one is
  // answered like an unknown operation.
  if (channelError || operation == ipc::HelperOperation::DisconnectConnection) {
    teardown();
    if (channelError) {
      // The helper ends now: nothing of the attempt outlives it. OpenVPN,
      // asked to stop by the teardown, runs its down script on its way out
      // (the system's DNS comes back so): the scripts go once it has ended,
      // and stay only while it still runs (the next start ends it and
      // removes them).
      const std::shared_ptr<OpenVPN> vpn = openVPN();
      const bool openVPNRuns = vpn && !vpn->waitForExit(options_.openVPNExitWait);
      if (openVPNRuns)
        HelperLogWarning("OpenVPN has not ended yet: its scripts stay until it has.");
      removeAttemptFiles(!openVPNRuns);
      // The system profile of the attempt goes with the helper.
      if (options_.preferences) options_.preferences->removeOwnProfiles();
      options_.exitProcess(0);
      return std::nullopt;
    }
    reply.setBool(true, ipc::kXPCResultKey);
  }
  // Beside the state (read above, so a failed state has its failure) and
  // the answer to a connection request: the attempt's failure.
  if (operation && operation != ipc::HelperOperation::LogUpdate) addFailureKeys(reply);
  return reply;
}

std::optional<ipc::HelperOperation> HelperService::parseOperation(std::string_view name) {
  for (const ipc::HelperOperationName& entry : ipc::kHelperOperations)
    if (name == entry.name) return entry.operation;
  return std::nullopt;
}

std::string HelperService::redactedDescription(const XPCMessage& request) {
  return redactedDescription(
      ipc::XPCParse::dictionaryWithContentsOfXPCObject(request.getXPCDictionary()));
}

std::string HelperService::redactedDescription(const Value& contents) {
  Value copy = contents.isDictionary() ? contents.mutableCopy() : Value::mutableDictionary();
  for (const char* key : ipc::requestSecretKeys())
    if (copy.contains(key)) copy.set(key, kRedacted);
  return XPCMessage(ipc::XPCParse::newXPCObject(printableValue(copy))).description();
}

std::string HelperService::refuseMalformedRequest(const std::string& problem,
                                                  std::optional<uid_t> peer,
                                                  ipc::HelperFailure code,
                                                  const std::string& detail) {
  const std::string refusal = platform::format("Connection request refused: %@.", problem);
  const std::uint64_t generation = beginConnection(peer);
  HelperLogWarning("%@", refusal);
  fail(generation, code, detail.empty() ? refusal : detail);
  return refusal;
}

bool HelperService::stopRunning() {
  sc::NetworkConnectionPtr network;
  std::shared_ptr<OpenVPN> vpn;
  std::shared_ptr<ipc::DispatchTask> sstp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    network = lastNetworkConnection_;
    vpn = openVPN_;
    sstp = sstpTask_;
    // What the SSTP client says from now on is the stop we asked for.
    if (sstp && sstpStop_ == SSTPStop::None) sstpStop_ = SSTPStop::Asked;
  }
  bool running = false;
  if (network && options_.preferences) {
    running = network->status() != sc::ConnectionStatus::Disconnected;
    options_.preferences->DisconnectService(network);
  }
  if (vpn) {
    running = running || !vpn->waitForExit(0);
    vpn->disconnect();
  }
  if (sstp) {
    running = true;
    sstp->RequestTermination();
  }
  return running;
}

void HelperService::teardown() {
  {
    // What a previous helper left needs telling no more.
    std::lock_guard<std::mutex> lock(mutex_);
    stoppedAttempt_.reset();
  }
  // (Under attemptMutex_: no new generation begins meanwhile.)
  const std::uint64_t generation = state_.generation();
  state_.store(generation, ipc::kHelperStateDisconnecting);
  if (!stopRunning()) {
    // The attempt had already ended: nothing will report an end, and the
    // user waits for nothing.
    state_.transition(generation, {ipc::kHelperStateDisconnecting}, ipc::kHelperStateDisconnected);
    return;
  }
  std::weak_ptr<HelperService> weak = weak_from_this();
  platform::dispatch::Queue::main()->after(
      platform::dispatch::seconds(options_.settleDelay),
      [weak, generation] {
        if (auto self = weak.lock())
          self->state_.transition(generation, {ipc::kHelperStateDisconnecting},
                                  ipc::kHelperStateDisconnected);
      },
      options_.clock);
}

std::uint64_t HelperService::beginConnection(std::optional<uid_t> owner) {
  // The new generation first, disconnecting while the running connection
  // is stopped: whatever that connection reports from here on (its end as
  // it stops, a late status, its child's exit) is old and changes nothing.
  const std::uint64_t generation = state_.advance(ipc::kHelperStateDisconnecting);
  stopRunning();
  std::shared_ptr<OpenVPN> oldVPN;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = owner;
    oldVPN = std::move(openVPN_);
    openVPN_.reset();
    sstpTask_.reset();
    lastNetworkConnection_.reset();
    failureCode_ = ipc::HelperFailure::None;
    failureDetail_.clear();
    failureSystemEnd_.reset();
    failureSerial_ = 0;
    stoppedAttempt_.reset();
  }
  // The old OpenVPN holds the management port until it has ended.
  if (oldVPN && !oldVPN->waitForExit(12.0))
    HelperLogWarning("The previous OpenVPN process has not ended yet.");
  else
    removeAttemptFiles(true);  // the previous attempt is over: nothing of it stays
  // What the previous attempt said stays its user's; from here on the lines
  // are for the new attempt's user.
  setLogAudience(owner);
  state_.store(generation, ipc::kHelperStateConnecting);
  return generation;
}

void HelperService::fail(std::uint64_t generation, ipc::HelperFailure code,
                         const std::string& detail) {
  reportFailure(code, detail, generation);
  state_.store(generation, ipc::kHelperStateFailed);
}

void HelperService::reportFailure(ipc::HelperFailure code, const std::string& detail) {
  reportFailure(code, detail, state_.generation());
}

void HelperService::reportFailure(ipc::HelperFailure code, const std::string& detail,
                                  std::uint64_t generation) {
  keepFailure(code, detail, generation, std::nullopt);
}

void HelperService::reportSystemEnd(const sc::ConnectionEnding& ending, std::uint64_t generation) {
  const std::string words = ipc::systemEndText(ending.systemReason, ending.what, ending.lack);
  if (words.empty())
    keepFailure(ipc::HelperFailure::EndedWithoutReason, {}, generation, std::nullopt);
  else
    keepFailure(ipc::HelperFailure::ServiceEnded, words, generation,
                ending.systemReason ? std::optional<sc::ConnectionEnding>(ending) : std::nullopt);
}

void HelperService::keepFailure(ipc::HelperFailure code, const std::string& detail,
                                std::uint64_t generation,
                                std::optional<sc::ConnectionEnding> systemEnd) {
  if (code == ipc::HelperFailure::None) return;
  // Every code has its row (checked when compiling); a number without one
  // is still kept and sent, and the client tells it as a failure it does
  // not know.
  const ipc::HelperFailureEntry* entry = ipc::helperFailureEntry(static_cast<int>(code));
  if (!entry)
    HelperLog("Failure code %@ has no row in the protocol's table.", static_cast<int>(code));
  const ipc::HelperFailureKind kind = entry ? entry->kind : ipc::HelperFailureKind::Ended;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isCurrent(generation)) return;
  if (const ipc::HelperFailureEntry* kept =
          ipc::helperFailureEntry(static_cast<int>(failureCode_))) {
    // The first reason for good stays; an end is not replaced by a notice,
    // nor by an end without a reason.
    if (kept->kind == ipc::HelperFailureKind::Permanent) return;
    if (kept->kind == ipc::HelperFailureKind::Ended &&
        (kind == ipc::HelperFailureKind::Transient ||
         code == ipc::HelperFailure::EndedWithoutReason))
      return;
  }
  failureCode_ = code;
  failureDetail_ = detail;
  failureSystemEnd_ = std::move(systemEnd);
  failureSerial_ = ++lastFailureSerial_;
}

void HelperService::addFailureKeys(XPCMessage& reply) const {
  std::lock_guard<std::mutex> lock(mutex_);
  reply.setInteger(static_cast<std::int64_t>(failureSerial_), ipc::kFailureSerialKey);
  if (failureSerial_ == 0) return;
  reply.setInteger(static_cast<std::int64_t>(failureCode_), ipc::kFailureCodeKey);
  reply.setObject(Value(failureDetail_), ipc::kFailureDetailKey);
  if (!failureSystemEnd_ || !failureSystemEnd_->systemReason) return;
  reply.setInteger(*failureSystemEnd_->systemReason, ipc::kFailureSystemReasonKey);
  if (!failureSystemEnd_->what.empty())
    reply.setObject(Value(failureSystemEnd_->what), ipc::kFailureSystemWhatKey);
  if (!failureSystemEnd_->lack.empty())
    reply.setObject(Value(failureSystemEnd_->lack), ipc::kFailureSystemLackKey);
}

namespace {

// The name of `operation`.
constexpr std::string_view operationName(ipc::HelperOperation operation) {
  for (const ipc::HelperOperationName& named : ipc::kHelperOperations)
    if (named.operation == operation) return named.name;
  return {};
}

// The index of the first connection type that `operation` starts;
// kNoConnectionTypeRow for none. (An index, not a pointer: a compiler
// instrumenting null checks cannot compare a row's address with null while
// compiling.)
inline constexpr std::size_t kNoConnectionTypeRow = std::size(ipc::kConnectionTypes);
constexpr std::size_t connectionTypeRowIndex(ipc::HelperOperation operation) {
  for (std::size_t i = 0; i < std::size(ipc::kConnectionTypes); ++i) {
    const ipc::ConnectionTypeInfo& row = ipc::kConnectionTypes[i];
    if (row.operation && operationName(operation) == row.operation) return i;
  }
  return kNoConnectionTypeRow;
}

// Whether `plugin` is a row of the plugins' table. (Compared with each row,
// never with null, for the same reason.)
constexpr bool namesAPlugin(const platform::sysconfig::NMPlugin* plugin) {
  for (const platform::sysconfig::NMPlugin& row : platform::sysconfig::kNMPlugins)
    if (plugin == &row) return true;
  return false;
}

// The connection type a request starts: its operation's type, and for
// OpenVPN's request (UDP, TCP, proxy) its settings'.
template <class R>
int connectionTypeOf(const R&) {
  constexpr std::size_t index = connectionTypeRowIndex(R::kOperation);
  static_assert(index != kNoConnectionTypeRow, "a connection request needs the row of its type");
  return ipc::kConnectionTypes[index].type;
}
int connectionTypeOf(const ipc::OpenVPNRequest& request) {
  const ipc::OpenVPNSettings& settings = request.settings;
  if (settings.usesProxy()) return ipc::kConnectionTypeOpenVPNProxy;
  return settings.isUDP() ? ipc::kConnectionTypeOpenVPNUDP : ipc::kConnectionTypeOpenVPNTCP;
}

}  // namespace

void HelperService::noteAttempt(std::optional<uid_t> peer, const ipc::ConnectionRequest& request) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  recordOwner_ = peer.value_or(0);
  recordType_ = std::visit([](const auto& typed) { return connectionTypeOf(typed); }, request);
}

void HelperService::syncRecord() {
  std::lock_guard<std::mutex> lock(recordMutex_);
  // The state now (not the one that called), with its generation: whichever
  // change syncs last leaves the record as the state is.
  const StateWord::Snapshot now = state_.snapshot();
  const ipc::HelperConnectionState state = now.state;
  if (state != ipc::kHelperStateConnecting && state != ipc::kHelperStateConnected) {
    if (!recordKnown_ || recordWritten_) record_.remove();
    recordKnown_ = true;
    recordWritten_.reset();
    return;
  }
  const std::uint64_t generation = now.generation;
  if (recordKnown_ && recordWritten_ && recordWritten_->state == state &&
      recordWritten_->generation == generation && recordWritten_->owner == recordOwner_)
    return;
  AttemptRecord record;
  record.owner = recordOwner_;
  record.connectionType = recordType_;
  record.generation = generation;
  record.state = state;
  record.since = static_cast<std::int64_t>(::time(nullptr));
  record.boot = currentBootID();
  // (Told once an attempt; a helper without its private folder, as in some
  // tests, has nowhere to keep it.)
  if (!record_.write(record) && (!recordWritten_ || recordWritten_->generation != generation) &&
      ::access(record_.folder().c_str(), F_OK) == 0)
    HelperLog("The record of the running attempt could not be written.");
  recordKnown_ = true;
  recordWritten_ = record;
}

bool HelperService::reportStoppedAttempt(std::optional<uid_t> peer) {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stoppedAttempt_ || stoppedAttempt_->owner != peer.value_or(0)) return false;
    // The ended attempt is its user's, as it was: other users are not told.
    if (stoppedAttempt_->owner != 0) owner_ = stoppedAttempt_->owner;
    stoppedAttempt_.reset();
    generation = state_.generation();
  }
  HelperLog("The VPN connection ended because the previous run of the helper stopped.");
  fail(generation, ipc::HelperFailure::HelperStopped);
  return true;
}

void HelperService::systemResumed(const std::string& why) {
  // (The generation before the driver: a request that replaces this
  // attempt meanwhile makes the changes below no-ops.)
  const std::uint64_t generation = state_.generation();
  const std::shared_ptr<OpenVPN> vpn = openVPN();
  if (!vpn || state_.load() != ipc::kHelperStateConnected) {
    HelperLog("Back from a pause (%@); no OpenVPN connection to check.", why);
    return;
  }
  // Connecting until OpenVPN has shown that the tunnel still leads to its
  // server: the client shows "Reconnecting", not a connection that may be
  // gone. (On the main queue, where OpenVPN's codes arrive: none comes
  // between the change and the request.)
  if (!state_.transition(generation, {ipc::kHelperStateConnected}, ipc::kHelperStateConnecting))
    return;
  HelperLog("Back from a pause (%@): OpenVPN restarts its connection to prove it.", why);
  if (!vpn->proveConnection()) {
    HelperLog("OpenVPN could not be asked to prove its connection.");
    state_.transition(generation, {ipc::kHelperStateConnecting}, ipc::kHelperStateConnected);
  }
}

std::string HelperService::profileOwner(std::optional<uid_t> peer) const {
  uid_t uid = 0;
  const std::vector<uid_t> users = policy().users;
  if (peer)
    uid = *peer;
  else if (users.size() == 1)
    uid = users[0];
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name)
    return found->pw_name;
  // A user without a name cannot be named in a profile: root's only.
  return "root";
}

template <class Request>
std::string HelperService::startNetworkService(const Request& request, const Value& contents,
                                               std::optional<uid_t> peer) {
  constexpr std::size_t index = connectionTypeRowIndex(Request::kOperation);
  static_assert(index != kNoConnectionTypeRow && namesAPlugin(ipc::kConnectionTypes[index].plugin),
                "a network service's request needs the row of its type, naming the plugin");
  const ipc::ConnectionTypeInfo* row = &ipc::kConnectionTypes[index];
  std::shared_ptr<SystemPreferencesHandler> prefs = options_.preferences;
  // The log's words only: an IPSec request is logged as its server and the
  // whole request (redacted), the others by their type's name.
  // (Logged once the previous attempt has gone: these lines are the new
  // attempt's user's.)
  const std::uint64_t generation = beginConnection(peer);
  constexpr bool ipsec = std::is_same_v<Request, ipc::IPSecRequest>;
  if constexpr (ipsec) {
    HelperLog("%@ %@", request.assigned ? Value(*request.assigned) : Value(), kRedacted);
    HelperLog("%@", redactedDescription(contents));
  } else {
    HelperLog("%@ connection request recieved. Creating service.", row->name);
  }
  // A value the system's network services cannot take is refused before
  // any service is written.
  std::string refusal;
  bool created = true;
  if (prefs) created = prefs->CreateService(request, &refusal);
  if (created && !ipsec) HelperLog("%@ service created, connecting now.", row->name);
  if (!prefs || !created) {
    if (refusal.empty())
      fail(generation, ipc::HelperFailure::EndedWithoutReason);
    else
      fail(generation, ipc::HelperFailure::RequestRefused, refusal);
    return refusal;
  }
  // Nobody but the requesting user may see or bring up the system's profile.
  prefs->setProfileOwner(profileOwner(peer));
  std::weak_ptr<HelperService> weak = weak_from_this();
  // The connection is known before its first report: a disconnect that
  // comes first stops it (else the system would go on connecting).
  sc::NetworkConnectionPtr connection;
  bool started = prefs->ConnectToService(
      kServiceName,
      [weak, generation](const sc::NetworkConnectionPtr& c, sc::ConnectionStatus status, void*) {
        if (auto self = weak.lock()) self->SCNetworkStatusHandler(c, status, generation);
      },
      &connection);
  if (started && connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isCurrent(generation)) lastNetworkConnection_ = connection;
  }
  if (!started) {
    HelperLogWarning("The network service could not be started.");
    // The system's reason, as the handler logged it.
    reportSystemEnd(connection ? connection->ending() : sc::ConnectionEnding(), generation);
    state_.store(generation, ipc::kHelperStateFailed);
  }
  return {};
}

void HelperService::SCNetworkStatusHandler(const sc::NetworkConnectionPtr& connection,
                                           sc::ConnectionStatus status, std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isCurrent(generation)) lastNetworkConnection_ = connection;
  }
  const std::string id = connection ? connection->serviceID() : std::string();
  switch (status) {
    case sc::ConnectionStatus::Disconnected: {
      // The system's reason comes first, so a client that sees the new
      // state finds it in the log.
      const sc::ConnectionEnding ending =
          connection ? connection->ending() : sc::ConnectionEnding();
      const std::string reason = ipc::systemEndText(ending.systemReason, ending.what, ending.lack);
      if (!reason.empty()) {
        HelperLogWarning("Connection %@ ended: %@", id, reason);
        reportSystemEnd(ending, generation);
      }
      // A link that ends while it was still connecting has failed; so has
      // one lost while it was up (the server gone or silent): the client
      // shows the reason. One that someone stopped (Disconnecting first,
      // or no reason) is disconnected.
      const bool failed =
          state_.transition(generation, {ipc::kHelperStateConnecting}, ipc::kHelperStateFailed) ||
          (!reason.empty() &&
           state_.transition(generation, {ipc::kHelperStateConnected}, ipc::kHelperStateFailed));
      if (!failed && !state_.store(generation, ipc::kHelperStateDisconnected)) break;
      if (failed && reason.empty())
        reportFailure(ipc::HelperFailure::EndedWithoutReason, {}, generation);
      HelperLog("Connection %@ is now disconnected.", id);
      break;
    }
    case sc::ConnectionStatus::Connecting:
      if (state_.store(generation, ipc::kHelperStateConnecting))
        HelperLog("Connection %@ is now connecting.", id);
      break;
    case sc::ConnectionStatus::Connected:
      if (state_.store(generation, ipc::kHelperStateConnected))
        HelperLog("Connection %@ is now connected.", id);
      break;
    case sc::ConnectionStatus::Disconnecting:
      if (state_.store(generation, ipc::kHelperStateDisconnecting))
        HelperLog("Connection %@ is now disconnecting.", id);
      break;
    default:
      break;
  }
}

std::optional<std::string> HelperService::sstpSecretsText(const std::string& password) {
  std::string out = "password \"";
  for (char c : password) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"\n";
}

std::vector<std::string> HelperService::sstpArguments(const ipc::SSTPRequest& request,
                                                      const std::string& secretsFile) {
  return {"--log-level",
          "2",
          "--log-stdout",
          "--cert-warn",
          "--user",
          request.username.value_or(""),
          request.host.value_or(""),
          "usepeerdns",
          "defaultroute",
          "refuse-pap",
          "refuse-eap",
          "file",
          request.sstpOptions.value_or(""),
          "file",
          secretsFile,
          "noauth",
          "mtu",
          "1400",
          "logfile",
          privatePath(kSSTPLogFileName)};
}

std::string HelperService::startSSTP(const ipc::SSTPRequest& request, std::optional<uid_t> peer) {
  const std::uint64_t generation = beginConnection(peer);
  const ExecutablePolicy policy = this->policy();
  const std::string path = request.sstpLocation.value_or("");
  std::string problem;
  const int fd = policy.openExecutable(path, &problem);
  if (fd < 0) {
    HelperLogWarning("Refused to start %@: %@.", path, problem);
    fail(generation, ipc::HelperFailure::RequestRefused, kSSTPClientRefusal);
    return kSSTPClientRefusal;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string host = request.host.value_or(""), options = request.sstpOptions.value_or("");
  const std::string user = request.username.value_or("");
  if (!request.username || !request.password || host.empty() || options.empty() ||
      startsWithDash(host) || startsWithDash(options) || startsWithDash(user) || hasControl(host) ||
      hasControl(options) || hasControl(user) || !isHostAndPort(host) || privateFolder().empty()) {
    HelperLogWarning("%@", kSSTPValuesRefusal);
    fail(generation, ipc::HelperFailure::RequestRefused, kSSTPValuesRefusal);
    return kSSTPValuesRefusal;
  }
  // pppd runs as root and honours privileged options (plugins, scripts) from
  // this file: only the one recorded at the installation will do.
  const int optionsFd = policy.openSSTPOptions(options, &problem);
  if (optionsFd < 0) {
    HelperLogWarning(
        "SSTP request refused: the options file %@ is not the installation's own (%@).", options,
        problem);
    fail(generation, ipc::HelperFailure::RequestRefused, kSSTPOptionsRefusal);
    return kSSTPOptionsRefusal;
  }
  ::close(optionsFd);
  std::optional<std::string> secrets = sstpSecretsText(*request.password);
  const std::string secretsFile = privatePath(kSSTPSecretsPrefix + std::to_string(generation));
  if (!secrets || secretsFile.empty() || !writePrivateFile(secretsFile, *secrets, 0600)) {
    HelperLogWarning("%@", kSSTPPasswordRefusal);
    fail(generation, ipc::HelperFailure::RequestRefused, kSSTPPasswordRefusal);
    return kSSTPPasswordRefusal;
  }
  auto task = ipc::DispatchTask::create();
  task->setLaunchPath(path);
  task->setExecutableFile(fd);
  std::vector<Value> args;
  for (const std::string& a : sstpArguments(request, secretsFile)) args.emplace_back(a);
  task->setArguments(Value::array(std::move(args)));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sstpTask_ = task;
    sstpLastWords_.clear();
    sstpLastWordsAreError_ = false;
    sstpConnected_ = false;
    sstpEndLogged_ = false;
    sstpReachedServer_ = false;
    sstpStop_ = SSTPStop::None;
    sstpLines_ = std::make_shared<ipc::OutputLines>();
  }
  HelperLog("SSTP connection request received; starting the SSTP client for %@.", host);
  std::weak_ptr<HelperService> weak = weak_from_this();
  std::weak_ptr<ipc::DispatchTask> weakTask = task;
  try {
    task->launchWithOutputBlock(
        [weak, generation](const platform::Bytes& chunk) {
          if (auto self = weak.lock()) self->SSTPOutputHandler(chunk, generation);
        },
        nullptr,
        [weak, generation] {
          if (auto self = weak.lock())
            self->state_.transition(generation,
                                    {ipc::kHelperStateUnknown, ipc::kHelperStateDisconnected,
                                     ipc::kHelperStateConnecting},
                                    ipc::kHelperStateConnecting);
        },
        [weak, weakTask, generation, secretsFile] {
          ::unlink(secretsFile.c_str());
          auto self = weak.lock();
          if (!self) return;
          if (self->isCurrent(generation)) {
            // Why it ended comes before the state that says so. A last
            // line without its line feed counts too.
            std::optional<std::string> last;
            {
              std::lock_guard<std::mutex> lock(self->mutex_);
              if (self->sstpLines_) last = self->sstpLines_->finish();
            }
            if (last) self->rememberSSTPLine(*last);
            std::string words;
            bool connected, logged;
            SSTPStop stop;
            {
              std::lock_guard<std::mutex> lock(self->mutex_);
              words = self->sstpLastWords_;
              connected = self->sstpConnected_;
              logged = self->sstpEndLogged_;
              stop = self->sstpStop_;
            }
            auto ended = weakTask.lock();
            const int status = ended ? ended->terminationStatus() : -1;
            // Its exit status as the user knows it (the wait status is not).
            std::string statusText = std::to_string(status);
            if (status >= 0 && WIFEXITED(status))
              statusText = std::to_string(WEXITSTATUS(status));
            else if (status >= 0 && WIFSIGNALED(status))
              statusText = "signal " + std::to_string(WTERMSIG(status));
            // A connection that ends unasked with a reason has failed, also
            // after it was up (a clean exit of a connected client is an end).
            bool failed = false;
            // Stopped as we asked: what it said on its way out ("Terminating
            // on Interrupt") is no failure. (Told already when the client
            // said that it failed.)
            if (stop != SSTPStop::None) {
              HelperLog("The SSTP client has stopped.");
            } else if (logged) {
            } else if (self->state_.load() == ipc::kHelperStateDisconnecting) {
              HelperLog("The SSTP client has stopped.");
            } else if (!words.empty()) {
              HelperLogWarning("SSTP connection ended: %@", words);
              self->reportFailure(ipc::HelperFailure::ServiceEnded, words, generation);
              failed = true;
            } else if (connected) {
              HelperLogWarning("SSTP connection ended: the SSTP client exited (status %@).",
                               statusText);
              self->reportFailure(ipc::HelperFailure::SSTPClientExited, statusText, generation);
              failed = statusText != "0";
            } else {
              HelperLogWarning(
                  "SSTP connection ended: the SSTP client exited (status %@) before it connected.",
                  statusText);
              self->reportFailure(ipc::HelperFailure::SSTPClientExitedEarly, statusText,
                                  generation);
            }
            // A disconnect ends in 1; the failure of a deadline (told
            // already) stays. A client that ends before it ever connected
            // has failed.
            if (stop != SSTPStop::None) {
              if (!self->state_.transition(generation, {ipc::kHelperStateFailed},
                                           ipc::kHelperStateFailed))
                self->state_.store(generation, ipc::kHelperStateDisconnected);
            } else if (failed) {
              self->state_.store(generation, ipc::kHelperStateFailed);
            } else if (!self->state_.transition(
                           generation, {ipc::kHelperStateConnecting, ipc::kHelperStateFailed},
                           ipc::kHelperStateFailed)) {
              self->state_.store(generation, ipc::kHelperStateDisconnected);
            }
          }
          std::lock_guard<std::mutex> lock(self->mutex_);
          if (self->sstpTask_ && self->sstpTask_ == weakTask.lock()) self->sstpTask_.reset();
        });
    // A server that never answers must not keep the attempt connecting.
    platform::dispatch::Queue::main()->after(
        platform::dispatch::seconds(options_.sstpConnectDeadline),
        [weak, weakTask, generation] {
          if (auto self = weak.lock()) self->SSTPDeadlinePassed(generation, weakTask.lock());
        },
        options_.clock);
  } catch (const platform::Exception& e) {
    ::unlink(secretsFile.c_str());
    HelperLogWarning("The SSTP client could not be started: %@", e.reason());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sstpTask_.reset();
    }
    fail(generation, ipc::HelperFailure::ServiceEnded, e.reason());
  }
  return {};
}

void HelperService::rememberSSTPLine(std::string_view line) {
  // "<date> sstpc[<pid>]: <words>" or "**Error: <words>, (<code>)".
  constexpr std::string_view kError = "**Error: ";
  const bool error = line.substr(0, kError.size()) == kError;
  std::string_view words = line;
  if (error) {
    words.remove_prefix(kError.size());
    const std::size_t code = words.rfind(", (");
    if (code != std::string_view::npos) words = words.substr(0, code);
  } else if (const std::size_t at = words.find("]: "); at != std::string_view::npos) {
    words.remove_prefix(at + 3);
  }
  while (!words.empty() && (words.back() == ' ' || words.back() == '\r')) words.remove_suffix(1);
  if (words.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // An error line is the reason; later chatter does not replace it.
  if (error || !sstpLastWordsAreError_) sstpLastWords_ = std::string(words);
  if (error) sstpLastWordsAreError_ = true;
}

void HelperService::SSTPOutputHandler(const platform::Bytes& chunk, std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sstpLines_) return;
    lines = sstpLines_->add(
        std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
  }
  for (const std::string& line : lines) SSTPOutputLine(line, generation);
}

void HelperService::SSTPOutputLine(const std::string& line, std::uint64_t generation) {
  rememberSSTPLine(line);
  const auto says = [&line](ipc::SSTPLineMeaning meaning) {
    return ipc::sstpLineSays(line, meaning);
  };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (says(ipc::SSTPLineMeaning::kReachedServer)) sstpReachedServer_ = true;
    // Once we asked it to stop, its end decides (its "Terminating on
    // Interrupt" is the stop, not a failure).
    if (sstpStop_ != SSTPStop::None) return;
  }
  if (says(ipc::SSTPLineMeaning::kConnected)) {
    state_.store(generation, ipc::kHelperStateConnected);
    std::lock_guard<std::mutex> lock(mutex_);
    if (isCurrent(generation)) {
      sstpConnected_ = true;
      sstpLastWords_.clear();
      sstpLastWordsAreError_ = false;
    }
  }
  if (says(ipc::SSTPLineMeaning::kEnded)) state_.store(generation, ipc::kHelperStateDisconnected);
  if (says(ipc::SSTPLineMeaning::kFailed)) {
    // Why, before the state that tells of the end.
    std::string words;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      words = sstpLastWords_;
      sstpEndLogged_ = true;
    }
    HelperLogWarning("SSTP connection ended: %@", words);
    if (words.empty())
      reportFailure(ipc::HelperFailure::EndedWithoutReason, {}, generation);
    else
      reportFailure(ipc::HelperFailure::ServiceEnded, words, generation);
    state_.store(generation, ipc::kHelperStateFailed);
  }
}

void HelperService::SSTPDeadlinePassed(std::uint64_t generation,
                                       const std::shared_ptr<ipc::DispatchTask>& task) {
  if (!task || !isCurrent(generation)) return;
  bool reached, told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Connected, ended (or replaced) or being stopped already.
    if (sstpTask_ != task || sstpConnected_ || sstpStop_ != SSTPStop::None) return;
    sstpStop_ = SSTPStop::Deadline;
    reached = sstpReachedServer_;
    told = sstpEndLogged_;
  }
  // A client that said it failed and still runs: its failure stands.
  if (told) {
    task->RequestTermination();
    return;
  }
  const std::string seconds = platform::format("%g", options_.sstpConnectDeadline);
  if (reached) {
    HelperLog("SSTP connection ended: the server did not answer within %@ seconds.", seconds);
    fail(generation, ipc::HelperFailure::ServerSilent);
  } else {
    HelperLog("SSTP connection ended: the server could not be reached within %@ seconds.", seconds);
    fail(generation, ipc::HelperFailure::ServerUnreachable);
  }
  task->RequestTermination();
}

std::string HelperService::startOpenVPN(const ipc::OpenVPNRequest& request,
                                        std::optional<uid_t> peer) {
  const std::uint64_t generation = beginConnection(peer);
  const std::string path = request.openVPNPath.value_or("");
  std::string problem;
  const int fd = policy().openExecutable(path, &problem);
  if (fd < 0) {
    HelperLogWarning("Refused to start %@: %@.", path, problem);
    fail(generation, ipc::HelperFailure::RequestRefused, kOpenVPNProgramRefusal);
    return kOpenVPNProgramRefusal;
  }
  auto driver = OpenVPN::create({options_.openVPNPing, options_.openVPNPingRestart});
  driver->setOpenVPNPath(path);
  driver->setExecutableFile(fd);
  ::close(fd);
  driver->setSettings(request.settings);
  driver->setFailureBlock(
      [weak = weak_from_this(), generation](ipc::HelperFailure code, const std::string& detail) {
        if (auto self = weak.lock()) self->reportFailure(code, detail, generation);
      });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    openVPN_ = driver;
  }
  std::weak_ptr<HelperService> weak = weak_from_this();
  bool started = driver->startOpenVPN([weak, generation](int code) {
    if (auto self = weak.lock()) self->OpenVPNStateHandler(code, generation);
  });
  if (started) return {};
  // Nothing of a refused attempt stays behind (certificates, keys, scripts).
  removeAttemptFiles(true);
  const ipc::HelperFailure code = driver->refusalCode();
  fail(generation, code == ipc::HelperFailure::None ? ipc::HelperFailure::OpenVPNMissing : code,
       driver->refusal());
  if (driver->refusal().empty()) return {};
  return driver->refusal();
}

void HelperService::OpenVPNStateHandler(int code, std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  switch (code) {
    case kOpenVPNStateConnecting:
    case kOpenVPNStateWait:
    case kOpenVPNStateReconnecting:
      // A restart (the server fell silent, or the network changed) leaves
      // Connected until OpenVPN says it is connected again.
      state_.store(generation, ipc::kHelperStateConnecting);
      break;
    case kOpenVPNStateConnected:
      state_.store(generation, ipc::kHelperStateConnected);
      break;
    case kOpenVPNStateExiting:
      // Ignored while disconnected, and after a failure was already told.
      state_.transition(generation,
                        {ipc::kHelperStateUnknown, ipc::kHelperStateConnecting,
                         ipc::kHelperStateDisconnecting, ipc::kHelperStateConnected},
                        ipc::kHelperStateDisconnecting);
      break;
    case kOpenVPNStateServerRefused:
      // Not the server we were given: the attempt has failed (what OpenVPN
      // says as it stops keeps it so).
      state_.store(generation, ipc::kHelperStateFailed);
      break;
    case kOpenVPNStateProcessExit:
      // What the attempt wrote (its certificates, keys, scripts) ends with
      // it; never what a newer attempt has written meanwhile.
      if (!state_.whileCurrent(generation, [] { removeAttemptFiles(true); })) break;
      // An OpenVPN that ends before it ever connected (and before it said
      // it was exiting) has failed: with what it said, or with no reason.
      if (state_.load() == ipc::kHelperStateConnecting)
        reportFailure(ipc::HelperFailure::EndedWithoutReason, {}, generation);
      if (!state_.transition(generation, {ipc::kHelperStateConnecting, ipc::kHelperStateFailed},
                             ipc::kHelperStateFailed))
        state_.store(generation, ipc::kHelperStateDisconnected);
      break;
    default:
      break;
  }
}

}  // namespace helper
