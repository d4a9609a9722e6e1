// StateWord: the helper's connection state.
//
// Guarantees:
//  1. `StateWord` calls its observer after every change it makes, on the
//     thread that made it, outside any lock of its own.
//
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <functional>

#include "ipc/helper_protocol.h"

namespace helper {

// The helper's connection state: one atomic word, as before, whose every
// change (store, successful compare-and-set) is followed by a call of the
// observer (guarantee 1), which keeps the record in step.
class StateWord {
 public:
  explicit StateWord(ipc::HelperConnectionState initial) : value_(initial) {}
  // Set once, before the word is shared.
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }
  ipc::HelperConnectionState load() const { return value_.load(); }
  void store(ipc::HelperConnectionState state) {
    value_.store(state);
    if (observer_) observer_();
  }
  bool compare_exchange_weak(ipc::HelperConnectionState& expected,
                             ipc::HelperConnectionState desired) {
    if (!value_.compare_exchange_weak(expected, desired)) return false;
    if (observer_) observer_();
    return true;
  }

 private:
  std::atomic<ipc::HelperConnectionState> value_;
  std::function<void()> observer_;
};

}  // namespace helper
