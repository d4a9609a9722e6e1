// StateWord: the helper's connection state and the generation it belongs
// to (each connection request begins a new one), changed together.
//
// Reports of a connection (a status, a child's exit, a line it printed)
// come on other threads than the request that replaces it. A report is
// bound to the generation of the attempt it is about, and every change it
// makes is checked against that generation in the same step: a report
// whose attempt was replaced, even while it was being handled, changes
// nothing.
//
// Guarantees:
//  1. `load` and `generation` read without a lock; `snapshot` reads both
//     as one. Every change takes one small lock of the word's own, held
//     only for the check and the store (and `whileCurrent`'s action), never
//     while the observer runs.
//  2. A change for generation g (`store(g, ...)`, `transition(g, ...)`,
//     `whileCurrent(g, ...)`) happens only while g is the current
//     generation, checked under the same lock that `advance` takes: once
//     `advance` has returned, no change for an older generation is made,
//     also not by one that began before. A change not made answers false.
//  3. The observer is called after every change made (a store, also of
//     the same state; a transition that happened; an advance), on the
//     thread that made it, outside the lock. An observer that reads the
//     word when it runs (snapshot) sees the final state in its last call.
//  4. Generations count from 0 (none begun yet) up by one per `advance`;
//     a 64-bit count never wraps in the life of a process.
//
// Thread safety: any thread; the observer is set once, before the word is
// shared, and must not be called from `whileCurrent`'s action (nor may
// that action change the word).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>

#include "ipc/helper_protocol.h"

namespace helper {

class StateWord {
 public:
  struct Snapshot {
    std::uint64_t generation = 0;
    ipc::HelperConnectionState state = ipc::kHelperStateUnknown;
  };

  explicit StateWord(ipc::HelperConnectionState initial) : state_(initial) {}
  // Set once, before the word is shared.
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

  ipc::HelperConnectionState load() const { return state_.load(); }
  std::uint64_t generation() const { return generation_.load(); }
  bool isCurrent(std::uint64_t generation) const { return generation_.load() == generation; }
  Snapshot snapshot() const;

  // Sets `state` in whichever generation is current.
  void store(ipc::HelperConnectionState state);
  // Sets `state` while `generation` is current; false (nothing changed)
  // once a newer one has begun.
  bool store(std::uint64_t generation, ipc::HelperConnectionState state);
  // Sets `to` while `generation` is current and the state is one of `from`.
  bool transition(std::uint64_t generation, std::initializer_list<ipc::HelperConnectionState> from,
                  ipc::HelperConnectionState to);
  // Begins the next generation, in `state`; returns its number.
  std::uint64_t advance(ipc::HelperConnectionState state);
  // Runs `action` while `generation` is current, no newer one beginning
  // until it has returned; false, without running it, otherwise. For
  // short work that must not outlive its attempt (removing its files).
  bool whileCurrent(std::uint64_t generation, const std::function<void()>& action);

 private:
  void changed() const {
    if (observer_) observer_();
  }

  mutable std::mutex mutex_;  // held for a check and its change only
  std::atomic<ipc::HelperConnectionState> state_;
  std::atomic<std::uint64_t> generation_{0};
  std::function<void()> observer_;
};

}  // namespace helper
