// HelperRequest: what the dialer's state machine needs of a helper request
// object, and how such an object reports a failure back.
//
// A request object carries one connect for one account and connection type:
// `Start` (again, to retry or reconnect) opens a connection to the helper and
// asks it to connect; `Disconnect` asks it to tear the connection down. The
// object reports the helper's state changes as "VPNConnectNotification" and
// "VPNDisconnectNotification" (connection_state.h), a connection the helper
// is restoring by itself through its delegate, and every failure that
// the notifications cannot express (unreachable helper, refused request,
// helper that stopped answering or no longer holds the connection) through
// its delegate as a ConnectionFailure (its code travels; the words are made
// where it is shown), so that the dialer always ends in a visible state.
//
// The one real implementation speaks the channel (XPCWrapper); tests may
// substitute their own through the dialer's factory.
//
// Thread safety: main thread only (the implementation, XPCWrapper, checks it
// in checked builds).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/core/base_account.h"
#include "client/core/connection_failure.h"

namespace client {

class HelperRequestDelegate {
 public:
  virtual ~HelperRequestDelegate() = default;
  // The attempt cannot go on as it was: the helper refused it or ended it
  // (its code), or the client found the helper unusable, or no longer
  // holding the connection (ClientFailure::HelperLost, and the helper's
  // HelperStopped: a dropped connection). What follows is the delegate's
  // decision, by the failure's code and kind. Main thread.
  virtual void helperRequestDidFail(const ConnectionFailure& failure) { (void)failure; }
  // A problem that does not end the attempt (the server cannot be reached
  // yet, a route is missing, the connection was lost and the helper
  // restores it). Main thread.
  virtual void helperRequestDidReportProblem(const ConnectionFailure& failure) { (void)failure; }
  // The helper reports that the connection it had up is gone and that it is
  // restoring it (its state went from connected back to connecting). Called
  // in the poll that saw it, before any later state of that poll. Main thread.
  virtual void helperRequestDidLoseConnection() {}
};

class HelperRequest {
 public:
  virtual ~HelperRequest() = default;
  // Stores the account and type for the next Start; sends nothing.
  virtual void SetAccount(BaseAccount::Ptr account, std::int64_t connectionType) = 0;
  // Opens a new connection and sends the connection request.
  virtual void Start() = 0;
  // Sends the disconnect request when the object has a connection.
  virtual void Disconnect() = 0;
  // True once Start has opened a connection.
  virtual bool hasConnection() const = 0;
};

using HelperRequestFactory =
    std::function<std::shared_ptr<HelperRequest>(std::weak_ptr<HelperRequestDelegate> delegate)>;

}  // namespace client
