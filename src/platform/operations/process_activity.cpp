#include "platform/operations/process_activity.h"

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace platform {
namespace {

struct State {
  std::mutex mutex;
  // The active activities by identifier (given in increasing order, so the
  // map's order is oldest first); an Activity removes its own entry when its
  // last token goes (guarantee 1). Adding and removing one cost O(log n)
  // whatever else is active: a burst of work may hold very many at once.
  std::map<std::uint64_t, ProcessActivities::ActivityInfo> infos;
  // How many active activities carry each termination bit.
  long activeSuddenBits = 0;
  long activeAutomaticBits = 0;
  std::uint64_t nextId = 1;
  long sudden = 0;
  long automatic = 0;
  // The automatic-termination disables in force: their reasons in the order
  // given (by a running sequence number), and per reason the sequence
  // numbers of its entries, oldest first, so that an enable finds the
  // oldest entry of its reason without a walk over the others. The order
  // map points at the reason text kept once in the per-reason table.
  std::map<std::uint64_t, const std::string*> reasonOrder;
  std::unordered_map<std::string, std::deque<std::uint64_t>> reasonEntries;
  std::uint64_t nextReason = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: tokens may outlive statics
  return *s;
}

void countBits(State& s, std::uint64_t options, long delta) {
  if (options & kActivitySuddenTerminationDisabled) s.activeSuddenBits += delta;
  if (options & kActivityAutomaticTerminationDisabled) s.activeAutomaticBits += delta;
}

void removeLocked(State& s, std::uint64_t id) {
  auto it = s.infos.find(id);
  if (it == s.infos.end()) return;
  countBits(s, it->second.options, -1);
  s.infos.erase(it);
}

}  // namespace

ProcessActivities::Activity::~Activity() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  removeLocked(s, id_);
}

ProcessActivities::Token ProcessActivities::beginActivity(std::uint64_t options,
                                                          std::string reason) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::uint64_t id = s.nextId++;
  auto token = std::make_shared<Activity>(options, reason, id);
  s.infos.emplace_hint(s.infos.end(), id, ActivityInfo{id, options, std::move(reason)});
  countBits(s, options, 1);
  return token;
}

void ProcessActivities::endActivity(const Token& token) {
  if (!token) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  removeLocked(s, token->identifier());
}

std::vector<ProcessActivities::ActivityInfo> ProcessActivities::activeActivities() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<ActivityInfo> active;
  active.reserve(s.infos.size());
  for (const auto& [id, info] : s.infos) active.push_back(info);
  return active;
}

void ProcessActivities::disableSuddenTermination() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.sudden;
}

void ProcessActivities::enableSuddenTermination() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.sudden;
}

void ProcessActivities::disableAutomaticTermination(const std::string& reason) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.automatic;
  auto entry = s.reasonEntries.try_emplace(reason).first;
  const std::uint64_t sequence = s.nextReason++;
  entry->second.push_back(sequence);
  s.reasonOrder.emplace_hint(s.reasonOrder.end(), sequence, &entry->first);
}

void ProcessActivities::enableAutomaticTermination(const std::string& reason) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.automatic;
  auto entry = s.reasonEntries.find(reason);
  if (entry == s.reasonEntries.end()) return;
  s.reasonOrder.erase(entry->second.front());
  entry->second.pop_front();
  if (entry->second.empty()) s.reasonEntries.erase(entry);
}

long ProcessActivities::suddenTerminationDisabledCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sudden;
}

long ProcessActivities::automaticTerminationDisabledCount() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.automatic;
}

std::vector<std::string> ProcessActivities::automaticTerminationReasons() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> reasons;
  reasons.reserve(s.reasonOrder.size());
  for (const auto& [sequence, reason] : s.reasonOrder) reasons.push_back(*reason);
  return reasons;
}

bool ProcessActivities::suddenTerminationAllowed() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.sudden <= 0 && s.activeSuddenBits == 0;
}

bool ProcessActivities::automaticTerminationAllowed() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.automatic <= 0 && s.activeAutomaticBits == 0;
}

void ProcessActivities::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.infos.clear();
  s.activeSuddenBits = 0;
  s.activeAutomaticBits = 0;
  s.sudden = 0;
  s.automatic = 0;
  s.reasonOrder.clear();
  s.reasonEntries.clear();
}

}  // namespace platform
