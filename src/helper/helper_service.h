// HelperService: the privileged helper's one message handler and the
// process-wide connection state that the client polls.
//
// Operations (ipc/helper_protocol.h): "PPTPConnectionRequest", "L2TPConnectionRequest",
// "IPSecConnectionRequest" (system network services), "SSTPConnectionRequest"
// (the SSTP client as a child process), "OpenVPNConnectionRequest" (the
// OpenVPN driver), "CurrentConnectionState", "LogUpdate",
// "DisconnectConnection" (tears the connection down; the helper stays) and
// "ProtocolVersion" (answered with ipc::kHelperProtocolVersion alone). A
// connection that has sent a message counts as one of the clients' until it
// ends. When the last of them ends (its channel error message), the clients
// have gone: everything is torn down and the process ends. When the last
// connection of the user who owns the attempt ends while other users' are
// still open, that user's client has gone: the attempt is torn down and
// the helper stays. The end of a connection while another of the same
// user's is still open (the client replacing its connection), a connection
// that never sent anything, one dropped for malformed input, and a peer's
// message without "operation" (answered without "result") change nothing
// else.
//
// Several users: an attempt belongs to the user whose connection request
// started it (the owner; a request of root's makes an attempt of nobody's,
// which every client sees and may end, as with one user). While a user's
// attempt is connecting or connected, another user's connection request
// and "DisconnectConnection" (so also a switch, which is both) are refused
// without "result", with the failure AnotherUserConnected (and
// kAnotherUserRefusal under "message"); root's never are. Once it has
// ended (disconnected, failed, or its user's client gone), any user may
// start the next. The attempt's details go only to its owner's clients
// (and root's): to another user "CurrentConnectionState" answers 1
// (disconnected) with no failure, as the helper is for them, and
// "LogUpdate" answers only the lines for every client and that user's own
// (helper_log.h: a line is for the user whose attempt runs when it is
// logged). Requests that start or end an attempt are handled one at a time.
//
// Peers: root and the user(s) recorded by the installation
// (ExecutablePolicy::allowsPeer), checked before anything a peer sent is
// read; with one recorded user the channel socket is made that user's
// (mode 0600). SIGHUP (the unit's ExecReload, sent by the installer after
// it recorded a user) reads the configuration again: newly recorded users
// are admitted at once, removed ones no longer for new connections, the
// socket's owner and mode follow the new list, the executables and options
// files the new lists; the attempt that runs and the connections already
// admitted are left as they are.
//
// A flood costs the helper bounded work and memory: a refused peer is
// closed right after the accept, a user other than root holds at most
// kUnservedPeersPerUser connections that have not sent a first message
// (kUnservedPeersPerProcess from one process; more are closed at once),
// the listener accepts in bounded turns so the main queue keeps running,
// and refusals and malformed input are counted
// and told at most twice a second (platform::xpc::PeerFaultLog), while the
// line of each connection dropped for malformed input collapses with its
// repeats in the helper's log.
//
// Guarantees:
//  1. The state and the generation it belongs to are one word (StateWord),
//     read without a lock and changed together under a small lock of its
//     own that is never held across a stop. An accepted connection request
//     first begins a new generation in 4 (disconnecting) and tears down the
//     running connection, then sets 3 (connecting); a connection that fails
//     where the helper can tell (a child that exits before it connected, a
//     service that cannot be started, a refused request) ends in 2.
//     Check-then-set rules are checked and set in one step.
//  2. Each connection request starts a new generation before it stops the
//     running connection: reports of an older connection (its end as it is
//     stopped, a late child exit, a late status or line) never change the
//     state, the failure or the files of a newer one, whatever threads
//     they come on and however they interleave with the request: every
//     such change is checked against the report's generation in the same
//     step as the change (StateWord; the failure under the held objects'
//     lock, which the new attempt takes only after its generation began).
//  3. Only executables that the installation ships or names are started
//     (ExecutablePolicy), from the descriptor that was checked; anything
//     else is refused and logged. The SSTP client's password goes to pppd
//     in an owner-only options file (removed when the client ends), never
//     on a command line, and "sstpOptions" must be the options file
//     recorded at the installation (ExecutablePolicy::openSSTPOptions), else
//     the request is refused with kSSTPOptionsRefusal. Every refused SSTP
//     request is answered with its refusal (the kSSTP...Refusal texts).
//  3a. What an attempt writes into the private folder (certificates, keys,
//     secrets, scripts) is removed when it ends: refused, failed, cancelled,
//     disconnected, when the helper ends, and at the next start after a
//     crash (helper_files.h, removeAttemptFiles). When the helper ends with
//     its client, it first waits (openVPNExitWait) for an OpenVPN it asked
//     to stop, which runs its down script on its way out; only an OpenVPN
//     that still runs then keeps the scripts, until the next start ends it.
//  3b. A PPTP, L2TP or IPSec attempt's system profile (NetworkManager's) is
//     limited to the requesting user, held in memory only, and removed when
//     the attempt ends, when the helper ends, and at the next start after a
//     crash; only profiles this helper made are ever removed (by UUID).
//     A connection lost after it was up ends in 2 (failed) with its reason.
//  3c. Every value a request hands to OpenVPN, pppd (through the SSTP
//     client) or NetworkManager is checked when the request is read
//     (ipc::refusedValue): one that its program cannot take refuses the
//     request with ValueRefused before anything is started or written.
//  4. No secret is logged: passwords, shared secrets and keys are replaced
//     by "<redacted>" wherever a request is written to the log.
//  4a. An SSTP client that ends logs why first ("SSTP connection ended:
//     <its error line>", or its exit status), before the state that tells
//     of the end, so a client that reads the log before the state has it.
//     An SSTP client that has not connected within sstpConnectDeadline
//     (a server that accepts and then says nothing leaves sstpc waiting for
//     ever) is stopped and the attempt fails: ServerSilent when the client
//     reached the server, ServerUnreachable when it did not. An SSTP client
//     the helper asked to stop (a disconnect, a new request, the deadline)
//     ends without a failure of its own, whatever it says on its way out
//     ("Terminating on Interrupt"): a disconnect ends in 1. Its output is
//     taken in as printable lines (ipc::OutputLines): no control character
//     it writes reaches a log line or a failure's detail.
//  4b. A teardown with nothing running (the attempt had already ended)
//     reaches 1 at once; otherwise the end of what ran reports it, and the
//     settle timer is the safety net.
//  4c. Every end of an attempt that is not a disconnect someone asked for,
//     every refusal and every problem the user must hear of while an
//     attempt goes on is kept as the attempt's failure (an ipc::HelperFailure
//     with its detail and a new serial) before the state that tells of it;
//     the reply to a connection request and every state reply carry it
//     (ipc/helper_protocol.h, "failure codes"). A permanent failure is not
//     replaced by later ones, nor an end by a notice; a new attempt starts
//     without one.
//  5. The process ends through `exitProcess`, which by default flushes the
//     logs and leaves without running destructors on other threads.
//  6. While an attempt is connecting or connected, the private folder holds
//     its record (attempt_record.h: its user, type, generation, state and
//     when), kept in step with every change of the state and removed when
//     the attempt ends in any way the helper sees. A helper that starts and
//     finds the record of an attempt that a previous helper left connecting
//     or connected (the previous one was killed, crashed or was stopped)
//     cleans up after it as for any crash, then tells that attempt's user
//     that it ended: the first state request of that user is answered 2
//     (failed) with HelperStopped, which from then on is the state as for
//     any failed attempt. Others are answered as before (0, or 1 after a
//     left OpenVPN was ended); a connection request or a disconnect first
//     makes the report moot. A record that is not the helper's own, not
//     well-formed or of an earlier boot is ignored, removed and logged.
//  7. After a pause (the system slept, or the helper was stopped; see
//     resume_watch.h) with OpenVPN connected, the state is 3 (connecting)
//     at once and OpenVPN is told to restart its connection, which proves
//     the tunnel: 5 again only when OpenVPN says it is connected.
//
// Thread safety: the handler runs on each client connection's own queue;
// the held objects are read and replaced under one lock that is never held
// across a stop; requests that start or end an attempt hold a second one
// (attemptMutex_) for their whole run; the state and its generation are a
// StateWord (any thread).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/attempt_record.h"
#include "helper/executable_policy.h"
#include "helper/ipfw_interface.h"
#include "helper/notification_logger.h"
#include "helper/openvpn.h"
#include "helper/resume_watch.h"
#include "helper/state_word.h"
#include "helper/system_preferences_handler.h"
#include "ipc/dispatch_task.h"
#include "ipc/helper_protocol.h"
#include "ipc/helper_request.h"
#include "ipc/output_lines.h"
#include "ipc/xpc_connection.h"
#include "ipc/xpc_message.h"
#include "ipc/xpc_service.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/dispatch/time_source.h"

namespace helper {

inline constexpr const char* kHelperServiceName = ipc::kHelperServiceName;
inline constexpr const char* kSSTPLogFileName = "vvpn-sstp.log";
// The exit status of a helper that cannot have the service's socket because
// another helper still serves it (or is ending): it says so on standard
// error and stops before it touches anything (EX_TEMPFAIL).
inline constexpr int kHelperAlreadyRunningStatus = 75;
// The most connections a user other than root, and one process of theirs,
// may hold that the helper has accepted but not yet read a first message
// from or handed to its handler; more are closed at once (the client opens
// one at a time). The second keeps a flooding program of the user from
// shutting out the user's client.
inline constexpr std::size_t kUnservedPeersPerUser = 64;
inline constexpr std::size_t kUnservedPeersPerProcess = 16;
// The refusals of an SSTP request, each answered under "message" (without
// "result"): an options file that is not the installation's, an SSTP client
// that the installation neither ships nor names, a value that is missing or
// could read as more than one value, a password that cannot be written into
// pppd's options.
inline constexpr const char* kSSTPOptionsRefusal =
    "The SSTP options file is not the one recorded at the helper's installation.";
inline constexpr const char* kSSTPClientRefusal =
    "SSTP request refused: the SSTP client is not one this installation ships.";
inline constexpr const char* kSSTPValuesRefusal =
    "SSTP request refused: a value is missing or unusable.";
inline constexpr const char* kOpenVPNProgramRefusal =
    "OpenVPN request refused: the OpenVPN program is not one this installation ships.";
inline constexpr const char* kSSTPPasswordRefusal =
    "SSTP request refused: the password cannot be handed over safely.";
// A user's request refused while another user's connection is up.
inline constexpr const char* kAnotherUserRefusal =
    "Request refused: another user of this computer is connected through VarnelVPN.";

class HelperService : public std::enable_shared_from_this<HelperService> {
 public:
  struct Options {
    // The network-services handler (nullptr: PPTP, L2TP and IPSec do nothing).
    std::shared_ptr<SystemPreferencesHandler> preferences;
    std::shared_ptr<LKNotificationLogger> logger;
    ExecutablePolicy policy;
    // Ends the process (default: flush the logs, then _exit).
    std::function<void(int status)> exitProcess;
    // Delay of the settle timer after a teardown, and the time source it
    // follows (none: the steady clock).
    double settleDelay = 10.0;
    platform::dispatch::TimeSourcePtr clock;
    // Keep-alive asked of OpenVPN (seconds): ping interval and the silence
    // after which it restarts the connection.
    int openVPNPing = kPingSeconds;
    int openVPNPingRestart = kPingRestartSeconds;
    // When the client has gone: how long (seconds) the helper waits for an
    // OpenVPN it asked to stop to end before the helper ends (its down
    // script needs the attempt's scripts until then).
    double openVPNExitWait = 12.0;
    // Watches for pauses once started (HelperStartup); none: no watch
    // (systemResumed is then only called by hand).
    std::optional<ResumeWatch::Options> resumeWatch;
    // How long (seconds, on `clock`) an SSTP client may take from its start
    // to "Connection Established" before the attempt fails (guarantee 4a).
    double sstpConnectDeadline = 12.0;
  };

  static std::shared_ptr<HelperService> create(Options options);

  // Blocks SIGHUP in the calling thread (the program's main thread, before
  // it starts any other), so a reload asked for before the start-up has
  // made its signal source waits for it instead of ending the process.
  static void holdReloadSignal();

  // Start-up on the main queue: the route-query object, the listener (with
  // the peer check: root or a configured client) on "VarnelHelper", the
  // reload on SIGHUP, then the record of the attempt an earlier run of the
  // helper left (guarantee 6), the end of an OpenVPN left by that run
  // (restoring DNS; the state then answers 1, disconnected) and of that
  // run's files; last, the watch for pauses (Options::resumeWatch).
  // When the socket cannot be had (another helper still serves it) the
  // process ends with kHelperAlreadyRunningStatus, touching nothing.
  void HelperStartup();
  // The part of the start-up that reads (and removes) the record of an
  // attempt a previous helper left (guarantee 6), before anything changes
  // the state; public for tests.
  void takeLeftAttempt();
  void HelperConnectionHandler(const std::shared_ptr<ipc::XPCConnection>& connection);
  void HelperMessageHandler(const ipc::XPCMessage& message,
                            const std::shared_ptr<ipc::XPCConnection>& connection);
  // The handler without a connection: the reply to send, or nullopt when
  // none is sent (the process was ended, or the message was a broken one).
  // A connection request that is refused for a reason the user must hear
  // (an SSTP request or a network service's values refused, an obfuscation
  // the installed OpenVPN lacks) is answered without "result", the form the
  // client takes as a refusal, and with the reason under "message".
  // A connection request is parsed here, once (ipc/helper_request.h), and
  // handed on parsed; one holding a value of the wrong kind is refused like
  // that, its reason naming the key ("Connection request refused: \"udp\"
  // must be a boolean, not a string."), after the running connection was
  // torn down, and the state is 2.
  // `peer`: the uid of the peer that sent it (none: root, or unknown); a
  // PPTP, L2TP or IPSec service's system profile is limited to that user
  // (root's request: the one recorded user, else root), and the attempt is
  // theirs (see the header comment).
  std::optional<ipc::XPCMessage> handleMessage(const ipc::XPCMessage& message,
                                               std::optional<uid_t> peer = std::nullopt);
  // The operation `name` asks for (the value of "operation"); nullopt for a
  // name the helper does not serve. handleMessage dispatches through it.
  static std::optional<ipc::HelperOperation> parseOperation(std::string_view name);

  ipc::HelperConnectionState connectionState() const { return state_.load(); }
  // The user whose attempt is the current one (none: root's, or none yet).
  std::optional<uid_t> attemptOwner() const;
  // Reads the configuration again (ExecutablePolicy::load), or takes
  // `policy`, as SIGHUP does (see the header comment). Any queue.
  void reloadConfiguration();
  void reloadConfiguration(ExecutablePolicy policy);
  // The configuration as last read.
  ExecutablePolicy policy() const;
  // Keeps `code` with `detail` as the failure of attempt `generation`
  // (guarantee 4c); nothing for an older attempt.
  void reportFailure(ipc::HelperFailure code, const std::string& detail, std::uint64_t generation);
  // The same for the current attempt.
  void reportFailure(ipc::HelperFailure code, const std::string& detail = {});
  // Keeps the end of a network service, as the system said it, as a
  // ServiceEnded failure of attempt `generation` (EndedWithoutReason when
  // it said nothing): its words as the detail, and its reason's number
  // beside them (ipc/system_end_reason.h).
  void reportSystemEnd(const platform::sysconfig::ConnectionEnding& ending,
                       std::uint64_t generation);
  // Adds the current attempt's failure keys to `reply`.
  void addFailureKeys(ipc::XPCMessage& reply) const;
  void setConnectionState(ipc::HelperConnectionState state) { state_.store(state); }
  // A pause ended (`why`, in words): an OpenVPN connection that is up is
  // proved (guarantee 7). On the main queue, where OpenVPN's codes arrive.
  void systemResumed(const std::string& why);

  // Status and state handlers, bound to the generation they were made for.
  void SCNetworkStatusHandler(const platform::sysconfig::NetworkConnectionPtr& connection,
                              platform::sysconfig::ConnectionStatus status,
                              std::uint64_t generation);
  void OpenVPNStateHandler(int code, std::uint64_t generation);
  // A chunk of the SSTP client's output (main queue); complete lines are
  // handled, the rest waits for the next chunk.
  void SSTPOutputHandler(const platform::Bytes& chunk, std::uint64_t generation);

  // The SSTP client's command line for a request; `secretsFile` is the
  // owner-only pppd options file that holds the password.
  static std::vector<std::string> sstpArguments(const ipc::SSTPRequest& request,
                                                const std::string& secretsFile);
  // The pppd options text that carries the password; nullopt when the
  // password cannot be written safely (a line break or NUL).
  static std::optional<std::string> sstpSecretsText(const std::string& password);
  // The request's description with every secret (ipc::requestSecretKeys)
  // replaced; of a message, or of its contents as a dictionary.
  static std::string redactedDescription(const ipc::XPCMessage& request);
  static std::string redactedDescription(const platform::Value& contents);

  std::shared_ptr<OpenVPN> openVPN() const;
  std::shared_ptr<ipc::DispatchTask> sstpTask() const;
  std::shared_ptr<IPFWInterface> routeInterface() const { return ipfw_; }

 private:
  explicit HelperService(Options options);
  // Stops whatever runs (network service, OpenVPN, SSTP client); false when
  // nothing was running, so nothing will report its end.
  bool stopRunning();
  void teardown();
  // A new generation for a new connection request of `owner` (none: root),
  // begun before the old attempt is torn down (guarantee 2); the state is
  // 4 while it is, then 3.
  std::uint64_t beginConnection(std::optional<uid_t> owner);
  // True when `peer` (none: root) may see the current attempt's details:
  // root, its owner, or anyone when it is nobody's.
  bool seesAttempt(std::optional<uid_t> peer) const;
  // True when an attempt that is not `peer`'s to touch is connecting or
  // connected (never for root).
  bool attemptOfAnotherUser(std::optional<uid_t> peer) const;
  // The reply refusing `peer`'s `message` (operation `name`) for that.
  ipc::XPCMessage refuseForAnotherUser(const ipc::XPCMessage& message, const std::string& name,
                                       uid_t peer);
  // The last connection of `user` has ended while other users' are open:
  // tears down the attempt if it is still theirs.
  void endAttemptOfGoneUser(uid_t user);
  // Keeps the failure, then sets 2 (failed), for the current attempt only.
  void fail(std::uint64_t generation, ipc::HelperFailure code, const std::string& detail = {});
  bool isCurrent(std::uint64_t generation) const { return state_.isCurrent(generation); }
  // reportFailure, with the system's end behind a ServiceEnded failure.
  void keepFailure(ipc::HelperFailure code, const std::string& detail, std::uint64_t generation,
                   std::optional<platform::sysconfig::ConnectionEnding> systemEnd);

  // "" when the attempt began, else why its values were refused. `request`
  // (PPTP, L2TP or IPSec: a request the network-services handler has a
  // CreateService for) starts a connection type that NetworkManager makes,
  // named by its row in ipc::kConnectionTypes. `contents`, the whole
  // message as a dictionary, is only logged (IPSec, redacted).
  template <class Request>
  std::string startNetworkService(const Request& request, const platform::Value& contents,
                                  std::optional<uid_t> peer);
  // A connection request with a value of the wrong kind, or one that its
  // program cannot take (`problem` names the key; `code` RequestRefused or
  // ValueRefused, with `detail` the refused field in the user's words):
  // logged, the running connection (of `peer`'s attempt) torn down and the
  // state 2; answers the refusal the client is told.
  std::string refuseMalformedRequest(const std::string& problem, std::optional<uid_t> peer,
                                     ipc::HelperFailure code = ipc::HelperFailure::RequestRefused,
                                     const std::string& detail = {});
  // The user a request's system profile is limited to.
  std::string profileOwner(std::optional<uid_t> peer) const;
  // "" when the request was taken (it may still fail), else the refusal the
  // client is told.
  std::string startSSTP(const ipc::SSTPRequest& request, std::optional<uid_t> peer);
  // Keeps what an SSTP client's output line says about why it ends.
  void rememberSSTPLine(std::string_view line);
  // One printable line of the SSTP client's output: its phrases move the
  // state, unless the helper has asked the client to stop.
  void SSTPOutputLine(const std::string& line, std::uint64_t generation);
  // The SSTP client `task` of attempt `generation` has had its time to
  // connect: fails the attempt and stops it, unless it connected, ended or
  // is being stopped already.
  void SSTPDeadlinePassed(std::uint64_t generation, const std::shared_ptr<ipc::DispatchTask>& task);
  // "" when started (or failed later), else the message for the refusal.
  std::string startOpenVPN(const ipc::OpenVPNRequest& request, std::optional<uid_t> peer);
  void restrictSocket() const;
  // The configuration as last read, shared (a reload replaces it whole).
  std::shared_ptr<const ExecutablePolicy> currentPolicy() const;
  // The attempt a connection request starts, as its record names it: the
  // user (`peer`; none: root) and the connection type.
  void noteAttempt(std::optional<uid_t> peer, const ipc::ConnectionRequest& request);
  // Brings the record in step with the state (guarantee 6); called after
  // every change of the state.
  void syncRecord();
  // The report of an attempt a previous helper left (guarantee 6), made
  // the state when `peer` is its user; true when it was.
  bool reportStoppedAttempt(std::optional<uid_t> peer);

  Options options_;
  // The state and the generation it belongs to (guarantees 1 and 2).
  StateWord state_{ipc::kHelperStateUnknown};
  // Held while a request starts or ends an attempt (never by the main
  // queue's handlers): such requests run one at a time.
  std::mutex attemptMutex_;
  mutable std::mutex mutex_;  // guards the held objects below
  // The configuration as last read (options_.policy at first).
  std::shared_ptr<const ExecutablePolicy> policy_;
  // The user whose attempt the current one is (none: root's, or none yet).
  std::optional<uid_t> owner_;
  platform::sysconfig::NetworkConnectionPtr lastNetworkConnection_;
  std::shared_ptr<ipc::DispatchTask> sstpTask_;
  // What the running SSTP client last said that tells why it ended (its
  // error line, else its last line), for the log line of its end.
  std::string sstpLastWords_;
  bool sstpLastWordsAreError_ = false;
  bool sstpConnected_ = false;
  bool sstpEndLogged_ = false;
  // The client said it reached the server ("Connected to ...").
  bool sstpReachedServer_ = false;
  // Whether, and why, the helper asked the running SSTP client to stop.
  enum class SSTPStop { None, Asked, Deadline };
  SSTPStop sstpStop_ = SSTPStop::None;
  // Its output after the last complete line.
  std::shared_ptr<ipc::OutputLines> sstpLines_;
  std::shared_ptr<OpenVPN> openVPN_;
  // The current attempt's failure (guarantee 4c): its code, detail and
  // serial (0: none), and the newest serial handed out.
  ipc::HelperFailure failureCode_ = ipc::HelperFailure::None;
  std::string failureDetail_;
  // The system's end behind a ServiceEnded failure, when it gave a reason.
  std::optional<platform::sysconfig::ConnectionEnding> failureSystemEnd_;
  std::uint64_t failureSerial_ = 0;
  std::uint64_t lastFailureSerial_ = 0;
  std::shared_ptr<ipc::XPCConnection> newestConnection_;
  // The open connections that have sent a message: the client's. The client
  // replaces its connection on each attempt; only the end of the last one is
  // the client going away.
  std::vector<std::shared_ptr<ipc::XPCConnection>> clientConnections_;
  std::shared_ptr<IPFWInterface> ipfw_;
  std::shared_ptr<ipc::XPCService> listener_;
  std::shared_ptr<platform::dispatch::Source> hangup_;  // SIGHUP: reload
  std::shared_ptr<ResumeWatch> resumeWatch_;
  // The record of the running attempt (guarantee 6) and what it was last
  // written as (none: removed; unknown until the first sync), its user and
  // connection type, under recordMutex_.
  AttemptRecordFile record_;
  std::mutex recordMutex_;
  bool recordKnown_ = false;
  std::optional<AttemptRecord> recordWritten_;
  uid_t recordOwner_ = 0;
  int recordType_ = -1;
  // The attempt a previous helper left connecting or connected, not yet
  // reported to its user (under mutex_).
  std::optional<AttemptRecord> stoppedAttempt_;
  // Asserts (in checked builds) that the start-up runs on the main queue.
  platform::dispatch::QueueChecker mainQueue_{platform::dispatch::Queue::main()};
};

// Flushes the logs and ends the process without running destructors.
[[noreturn]] void HelperExit(int status);

}  // namespace helper
