/*
 * Holds observer registrations in a mutex-guarded vector and delivers posted notifications to the
 * ones that match. A post copies the matching registrations as shared pointers under the lock,
 * then releases it and delivers. Delivery is either a direct call or a call queued on the
 * registration's dispatch queue or OperationQueue. Removal sets each registration's atomic removed
 * flag before dropping it, and every delivery checks that flag first, so snapshots and queued
 * calls skip removed observers. Tokens carry only the registration ID.
 */
#include "platform/system/notification_center.h"

#include "platform/operations/operation_queue.h"

namespace platform {

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may still post while the process exits.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

// IDs are handed out from 1 under the lock, so a token's id is never 0, the value an empty token
// has.
NotificationCenter::ObserverToken NotificationCenter::add(RegistrationPtr registration) {
  std::lock_guard lock(mutex_);
  registration->id = nextId_++;
  ObserverToken token(registration->id);
  registrations_.push_back(std::move(registration));
  return token;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string_view name,
                                                                  const void* object,
                                                                  dispatch::QueuePtr queue,
                                                                  Block block) {
  // Registered with a null observer, so only its token removes it.
  auto r = std::make_shared<Registration>();
  r->observer = nullptr;
  r->name = std::string(name);
  r->object = object;
  r->queue = std::move(queue);
  r->block = std::move(block);
  return add(std::move(r));
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(
    std::string_view name, const void* object, std::shared_ptr<OperationQueue> queue, Block block) {
  auto r = std::make_shared<Registration>();
  r->observer = nullptr;
  r->name = std::string(name);
  r->object = object;
  r->operationQueue = std::move(queue);
  r->block = std::move(block);
  return add(std::move(r));
}

// Records the observer so that removeObserver(observer) can find this registration.
NotificationCenter::ObserverToken NotificationCenter::addObserver(const void* observer, Block block,
                                                                  std::string_view name,
                                                                  const void* object,
                                                                  dispatch::QueuePtr queue) {
  auto r = std::make_shared<Registration>();
  r->observer = observer;
  r->name = std::string(name);
  r->object = object;
  r->queue = std::move(queue);
  r->block = std::move(block);
  return add(std::move(r));
}

// Compacts the vector in place, keeping order: with [A, B, C] and B matched, C moves into slot 1
// and the tail is erased.
void NotificationCenter::removeIf(const std::function<bool(const Registration&)>& matches) {
  std::vector<RegistrationPtr> removed;
  {
    std::lock_guard lock(mutex_);
    auto keep = registrations_.begin();
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
      if (matches(**it)) {
        (*it)->removed.store(true);
        // The flag is set before the move, so a post holding a snapshot or a queued delivery skips
        // this registration from now on.
        removed.push_back(std::move(*it));
      } else {
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    registrations_.erase(keep, registrations_.end());
  }
  // `removed` goes here, outside the lock: a block's captures may post or
  // remove observers when destroyed.
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  if (!token) return;
  removeIf([&](const Registration& r) { return r.id == token.id_; });
}

void NotificationCenter::removeObserver(const void* observer) {
  // Token-only registrations have a null observer, so a null argument would otherwise match and
  // remove all of them.
  if (!observer) return;
  removeIf([&](const Registration& r) { return r.observer == observer; });
}

void NotificationCenter::removeObserver(const void* observer, std::string_view name,
                                        const void* object) {
  if (!observer) return;
  removeIf([&](const Registration& r) {
    // An empty name or a null object widens the removal to any name or any object.
    return r.observer == observer && (name.empty() || r.name == name) &&
           (!object || r.object == object);
  });
}

void NotificationCenter::deliver(const RegistrationPtr& registration,
                                 const Notification& notification) {
  // The flag is checked at call time, so a delivery queued before removal is dropped.
  if (!registration->removed.load()) registration->block(notification);
}

std::vector<NotificationCenter::RegistrationPtr> NotificationCenter::matching(
    std::string_view name, const void* object) const {
  std::vector<RegistrationPtr> found;
  std::lock_guard lock(mutex_);
  for (const RegistrationPtr& r : registrations_) {
    // An empty registered name or a null registered object acts as a wildcard.
    if ((r->name.empty() || r->name == name) && (!r->object || r->object == object)) {
      found.push_back(r);
    }
  }
  // Returned as a copy so that blocks run without the mutex and can add, remove or post.
  return found;
}

void NotificationCenter::deliverAll(const std::vector<RegistrationPtr>& matching,
                                    const Notification& notification) {
  for (const RegistrationPtr& r : matching) {
    if (r->removed.load()) continue;
    if (r->queue) {
      // The lambda copies the shared pointer and the notification, so both stay alive until the
      // queued call runs, even after removal.
      r->queue->async([r, notification] { deliver(r, notification); });
    } else if (r->operationQueue) {
      r->operationQueue->addOperationWithBlock([r, notification] { deliver(r, notification); });
    } else {
      deliver(r, notification);
    }
  }
}

void NotificationCenter::post(const Notification& notification) {
  // The name is checked against each registration's name, and the sender's identity against its
  // object filter.
  deliverAll(matching(notification.name, notification.objectIdentity()), notification);
}

void NotificationCenter::post(std::string_view name, std::shared_ptr<void> object, Value userInfo) {
  const std::vector<RegistrationPtr> found = matching(name, object.get());
  // Nothing matched, so no Notification is built.
  if (found.empty()) return;
  deliverAll(found, Notification{std::string(name), std::move(object), std::move(userInfo)});
}

void NotificationCenter::postOnMainThread(Notification notification) {
  // Captures `this`, so the center must still exist when the main queue runs the post.
  dispatch::Queue::main()->async(
      [this, notification = std::move(notification)] { post(notification); });
}

void NotificationCenter::postOnMainThread(std::string name, std::shared_ptr<void> object,
                                          Value userInfo) {
  postOnMainThread(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform
