// platform::keyring::secret_service: generic passwords in the desktop
// keyring, reached over the session bus through the Secret Service API
// (libsecret). Items carry the schema "com.varnelvpn.Keychain" with the two
// attributes "service" and "account"; the secret is stored as raw bytes.
//
// Guarantees:
//  1. Nothing here starts a session bus: without DBUS_SESSION_BUS_ADDRESS
//     and without $XDG_RUNTIME_DIR/bus every call answers "unreachable" at
//     once.
//  2. store() reads the item back and compares it before it answers success,
//     so a success means the keyring holds exactly the given bytes.
//  3. Every call has a deadline. reachable() asks nothing that makes the
//     service prompt and gets kProbeDeadline; find(), store() and remove()
//     may make it prompt (to unlock a collection, or to choose the password
//     of a new one: the prompt then waits for the user) and get
//     kPromptDeadline. A call that reaches its deadline is cancelled (its
//     prompt is dismissed) and fails with kIO; its caller never waits more
//     than one second past the deadline, even for a service that does not
//     answer the cancel (the call is then left to end on its own, on a
//     worker of the global queues, and its result is dropped).
//  4. giveUp() ends every call in progress the same way, at once (its
//     caller waits at most one second more).
//  5. After a deadline was reached, or after giveUp(), the keyring counts as
//     unreachable for the rest of the process: every later call answers at
//     once with the reason, so nobody waits on it twice. A prompt that the
//     user dismissed in the keyring's own dialog is an ordinary failure.
//
// Calls block their caller until they end (at most their deadline): never
// make them on the thread that draws the windows.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace platform::keyring::secret_service {

using keychain::Item;
using keychain::kIO;
using keychain::kItemNotFound;
using keychain::kSuccess;
using keychain::Status;

// A call that cannot prompt: a local bus answers in milliseconds, and
// starting the keyring daemon by bus activation was seen to take under one
// second; ten leave room for a busy desktop at log-in.
inline constexpr std::chrono::milliseconds kProbeDeadline{10'000};
// A call that may prompt: long enough for a person to read the prompt and
// type a new keyring's password twice. The windows say what they wait for
// and offer to go on without the keyring meanwhile, so nobody has to sit
// it out; the deadline ends the wait for a prompt nobody sees.
inline constexpr std::chrono::milliseconds kPromptDeadline{60'000};

// True when a Secret Service answers on the session bus; `*reason` says why
// not otherwise.
bool reachable(std::string* reason = nullptr);

// The items matching `service` and `account` (nullopt matches any), oldest
// first. kItemNotFound when none matches, kIO when the service fails.
Status find(const std::optional<std::string>& service, const std::optional<std::string>& account,
            std::vector<Item>* items, std::string* reason = nullptr);
// Adds or replaces the item and verifies it; kIO with `*reason` on failure.
Status store(const std::string& service, const std::string& account, const Bytes& data,
             std::string* reason = nullptr);
// Removes the item; kItemNotFound when there was none.
Status remove(const std::string& service, const std::string& account,
              std::string* reason = nullptr);

// Ends the calls in progress and stops using the keyring in this process
// (guarantees 4 and 5); `why` becomes the reason later calls give.
void giveUp(const std::string& why);
// True once the keyring is no longer used (guarantee 5); `*why` says why.
bool givenUp(std::string* why = nullptr);

// Tests: other deadlines (zero: the defaults above), and the keyring used
// again after a give-up.
void setDeadlinesForTesting(std::chrono::milliseconds probe, std::chrono::milliseconds prompt);
void resetForTesting();

}  // namespace platform::keyring::secret_service
