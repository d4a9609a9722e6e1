/*
 * Every generation-checked change does its check and its store under mutex_, the same lock advance
 * takes, so no change can straddle a new generation. changed() runs after the lock is released,
 * and only when something was stored. The atomics let load and generation read without locking.
 */
#include "helper/state_word.h"

namespace helper {

StateWord::Snapshot StateWord::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {generation_.load(), state_.load()};
}

void StateWord::store(ipc::HelperConnectionState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.store(state);
  }
  changed();
}

bool StateWord::store(std::uint64_t generation, ipc::HelperConnectionState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_.load() != generation) return false;
    state_.store(state);
  }
  changed();
  return true;
}

bool StateWord::transition(std::uint64_t generation,
                           std::initializer_list<ipc::HelperConnectionState> from,
                           ipc::HelperConnectionState to) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_.load() != generation) return false;
    const ipc::HelperConnectionState current = state_.load();
    bool allowed = false;
    // Every entry of from is compared; an empty list never allows the transition.
    for (ipc::HelperConnectionState f : from) allowed = allowed || f == current;
    if (!allowed) return false;
    state_.store(to);
  }
  changed();
  return true;
}

std::uint64_t StateWord::advance(ipc::HelperConnectionState state) {
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: at generation 3, advance returns 4, and from then on every store(3, ...) or
    // transition(3, ...) answers false.
    generation = generation_.load() + 1;
    generation_.store(generation);
    state_.store(state);
  }
  changed();
  return generation;
}

bool StateWord::whileCurrent(std::uint64_t generation, const std::function<void()>& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation_.load() != generation) return false;
  action();
  return true;
}

}  // namespace helper
