// XPCWrapper: the client's side of the client-helper message protocol, and
// the only client code that speaks the channel.
//
// For each `Start` it opens a privileged connection to the Mach service
// "VarnelHelper", sends one connection request built from the stored account
// and connection type and, once the helper has answered, polls it every
// 0.5 s ("LogUpdate", then "CurrentConnectionState") on the main run loop in
// the default mode only (polling pauses while the loop runs another mode, a
// menu being tracked or a modal panel). State changes to 5 and 1 become
// "VPNConnectNotification" and "VPNDisconnectNotification"; the helper's log
// lines are copied into the client log.
//
// Guarantees:
//  1. Every connect either reaches the poll or ends in the delegate's
//     helperRequestDidFail: a type the helper makes no connection of (IKEv2,
//     a number outside the types; nothing is sent), a send that fails, a
//     helper that does not answer within replyTimeout(), a reply without
//     "result" to the connection request (refused) and a helper peer that
//     is not root all end the attempt with a ConnectionFailure (the
//     client's own code, or the refusal's). The delegate is called on the main queue, never
//     inside Start or Disconnect.
//  1a. The helper's failures come as codes (ipc/helper_protocol.h) with its
//     replies, each acted on once (by its serial and code), and travel on
//     as ConnectionFailure with the code, its detail and its kind; nothing
//     here makes words of them. A permanent failure (a refused request or
//     password, a missing component) stops the poll, drops the poll's
//     pending state reply, asks the helper to tear the attempt down and ends
//     in helperRequestDidFail; a transient problem goes to
//     helperRequestDidReportProblem and the attempt goes on; an end is told
//     when the state turns to 2 (one without a reason as a plain
//     disconnect). A refused connection request is told by its code. A code
//     this client has no row for is logged and told as UnknownHelperFailure
//     (as a problem, and as the end if the state turns to 2). The helper's
//     log lines are copied to the client log only: no meaning is read from
//     them, and a helper that sends no codes speaks another protocol
//     version and gets no request (1c).
//  1c. Each connection first asks the helper's protocol version
//     ("ProtocolVersion", ipc/helper_protocol.h) and sends the connection
//     request (with the account's secrets) only to a helper that answers
//     ipc::kHelperProtocolVersion; any other answer, or none (an older
//     helper), ends the attempt with HelperProtocolMismatch (the dialer has
//     the helper replaced) and lets the connection go.
//  2. State changes to 1 (disconnected) and 2 (failed, without a reason)
//     post "VPNDisconnectNotification" and stop the poll; a helper that
//     stops answering the poll is a failure (HelperStoppedAnswering).
//  2a. A change from 5 (connected) to 3 (connecting) is the helper restoring a
//     lost connection by itself: it goes to the delegate's
//     helperRequestDidLoseConnection, and the next 5 posts
//     "VPNConnectNotification" again.
//  2b. The client never shows a state the helper does not hold. A helper
//     that no longer holds the attempt's connection stops the poll and is
//     told as helperRequestDidFail(HelperLost): a poll whose send fails (the
//     helper went away) unless the last state seen was already 1; a state
//     of 0 (a fresh helper that has handled no connection: the poll runs
//     only once a helper took the request, which then never reads 0
//     again). A fresh helper's failed state whose end is HelperStopped (its
//     predecessor ended) is told with that code.
//  2c. A helper socket that cannot be used fails with HelperNotInstalled
//     when the installed helper program is gone (the package was removed),
//     else with HelperUnreachable. A refused disconnect (another user's
//     connection) fails with its code.
//  3. Replies of an earlier Start never act on a later one; a Start stops
//     the poll of the previous one and forgets its last state, so every
//     state of a restarted attempt is reported as it comes (a retry that
//     fails like the attempt before it ends like that one did).
//  4. The helper tears down and ends when the last of the client's
//     connections ends. So every connection stays open (process-wide,
//     beyond its wrapper) until a newer one has been answered, and is closed
//     then; one whose request fails or goes unanswered is closed at once.
//     Over any number of attempts the client holds the newest answered
//     connection plus the attempts still in flight.
//  4a. The helper's end of the socket must belong to root (unless
//     Options::allowUnprivilegedHelper): it is checked right after connect,
//     before the request is written; a helper socket of another user gets
//     nothing and the attempt fails with HelperNotPrivileged.
//  5. Every executable path sent to the helper belongs to the client's
//     installation: its own copy when it ships one, else the system's.
//
// Thread safety: main thread only (Start, Disconnect, the callbacks, the timer).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/base_account.h"
#include "client/core/connection_state.h"
#include "client/core/helper_request.h"
#include "ipc/helper_protocol.h"
#include "ipc/helper_request.h"
#include "ipc/xpc_connection.h"
#include "ipc/xpc_message.h"
#include "platform/dispatch/queue_checker.h"
#include "platform/dispatch/time_source.h"
#include "platform/foundation/value.h"
#include "platform/process/bundle.h"
#include "platform/runloop/run_loop.h"

namespace client {

inline constexpr const char* kHelperMachServiceName = ipc::kHelperServiceName;
inline constexpr const char* kOpenPortsDefaultsKey = "OpenPorts";

class XPCWrapper : public HelperRequest, public std::enable_shared_from_this<XPCWrapper> {
 public:
  // What a wrapper is given at creation; the defaults are production's.
  struct Options {
    // Seconds a request may stay unanswered before the helper counts as
    // unreachable.
    double replyTimeout = 20.0;
    // Accept a helper that does not run as root. Only tests, which run the
    // helper as an ordinary user, set it; production demands root.
    bool allowUnprivilegedHelper = false;
    // The time of the poll, the reply watchdog and the hang check
    // (nullptr: the steady clock; tests give a manual one).
    platform::dispatch::TimeSourcePtr clock;
    // The client installation whose own tools the requests name (nullptr:
    // the running program's).
    platform::BundlePtr bundle;
  };

  // initWithController: the delegate receives failures (held weakly).
  static std::shared_ptr<XPCWrapper> initWithController(
      std::weak_ptr<HelperRequestDelegate> controller);
  static std::shared_ptr<XPCWrapper> initWithController(
      std::weak_ptr<HelperRequestDelegate> controller, Options options);
  ~XPCWrapper() override;

  void SetAccount(BaseAccount::Ptr account, std::int64_t connectionType) override;
  void Start() override;
  void Disconnect() override;
  bool hasConnection() const override { return currentXPCConnection_ != nullptr; }

  // One poll cycle; the poll timer calls it.
  void xpcPoll();
  // Unasked messages and channel events of the wrapper's connections: ignored.
  void XPCEventHandler(const ipc::XPCMessage& message,
                       const std::shared_ptr<ipc::XPCConnection>& connection);

  std::int32_t previousConnectionState() const { return previousConnectionState_; }
  void setPreviousConnectionState(std::int32_t state) { previousConnectionState_ = state; }
  std::int64_t connectionType() const { return connectionType_; }
  void setConnectionType(std::int64_t type) { connectionType_ = type; }
  bool isPolling() const { return xpcPoller_ != nullptr; }
  const std::shared_ptr<ipc::XPCConnection>& currentXPCConnection() const {
    return currentXPCConnection_;
  }

  // The request `Start` sends for `account` and `type` from the client
  // installation `bundle` (ipc/helper_request.h); nullopt for a type the
  // helper makes no connection of (IKEv2, numbers outside the types), for
  // which nothing is sent. Throws platform::Exception when the account
  // holds a value of a kind the helper would refuse.
  static std::optional<ipc::ConnectionRequest> connectionRequestFor(
      const BaseAccount& account, std::int64_t type,
      const platform::BundlePtr& bundle = platform::Bundle::main());
  // That request as it goes on the wire; a None value where there is none.
  static platform::Value connectionRequest(
      const BaseAccount& account, std::int64_t type,
      const platform::BundlePtr& bundle = platform::Bundle::main());
  // The executables and files of the installation `bundle` sent with
  // requests (its own copies where it has them, else the system's).
  static std::string openVPNPath(const platform::BundlePtr& bundle = platform::Bundle::main());
  static std::string sstpLocation(const platform::BundlePtr& bundle = platform::Bundle::main());
  static std::string sstpOptions(const platform::BundlePtr& bundle = platform::Bundle::main());

  // Seconds a request may stay unanswered (Options::replyTimeout).
  double replyTimeout() const { return options_.replyTimeout; }

 private:
  XPCWrapper(std::weak_ptr<HelperRequestDelegate> controller, Options options);
  void stopPolling();
  void fail(const ConnectionFailure& failure);
  void startPolling();
  // True when `hello` (the reply to "ProtocolVersion") carries this
  // client's protocol version; else the attempt fails with
  // HelperProtocolMismatch and `connection` is let go.
  bool speaksOurProtocol(const ipc::XPCMessage& hello,
                         const std::shared_ptr<ipc::XPCConnection>& connection);
  // The connection request was answered, or its send failed on
  // `connection`.
  void requestAnswered(const ipc::XPCMessage& reply);
  void requestFailed(const platform::Error& error,
                     const std::shared_ptr<ipc::XPCConnection>& connection);
  void handleState(const ipc::XPCMessage& reply);
  void handleLog(const ipc::XPCMessage& reply);
  void helperWentAway();
  // The helper no longer holds this attempt's connection: the poll stops
  // and the delegate hears of it as `failure`.
  void dropConnection(const ConnectionFailure& failure);
  void reportProblem(const ConnectionFailure& failure);
  // Ends the attempt for good with `failure`: the helper tears down.
  void endForGood(const ConnectionFailure& failure);
  // Acts on the failure a state reply carries, once per serial; true when
  // it ended the attempt.
  bool handleFailure(const ipc::XPCMessage& reply);
  void post(const char* name);

  const Options options_;
  BaseAccount::Ptr accountToUse_;
  std::weak_ptr<HelperRequestDelegate> controller_;
  std::shared_ptr<ipc::XPCConnection> currentXPCConnection_;
  std::shared_ptr<platform::runloop::Timer> xpcPoller_;
  std::shared_ptr<platform::runloop::Timer> replyWatchdog_;
  std::int32_t previousConnectionState_ = 0;
  std::int64_t connectionType_ = 0;
  std::uint64_t generation_ = 0;       // bumped by every Start
  bool awaitingRequestReply_ = false;  // the connection request is unanswered
  platform::runloop::Clock::time_point lastStateReply_{};
  bool stateOutstanding_ = false;  // a state poll is unanswered
  // The helper's reason for the end, told if this attempt's state turns to
  // failed (none, or EndedWithoutReason: a plain end).
  std::optional<ConnectionFailure> endedFailure_;
  std::int64_t lastFailureSerial_ = 0;  // the newest failure acted on
  std::int64_t lastFailureCode_ = 0;    // and its code
  // Asserts (in checked builds) that the main-thread-only members run on the
  // main queue.
  platform::dispatch::QueueChecker mainQueue_{platform::dispatch::Queue::main()};
};

}  // namespace client
