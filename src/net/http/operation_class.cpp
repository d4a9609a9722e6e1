/*
 * Keeps a process-wide registry of operation classes by name. Each NKOperationClass constructor
 * records itself under a mutex and bumps a generation counter. Name lookups and generation reads
 * first force the library's built-in classes into existence, so those are always findable.
 */
#include "net/http/operation_class.h"

#include <atomic>
#include <map>
#include <mutex>

#include "net/http/http_request_operation.h"
#include "net/http/image_request_operation.h"
#include "net/http/json_request_operation.h"
#include "net/http/property_list_request_operation.h"
#include "net/http/xml_request_operation.h"

namespace net::http {
namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, const NKOperationClass*, std::less<>>& registry() {
  // Never destroyed: operations finishing on other threads may look classes
  // up while the process runs its exit handlers.
  static auto* r = new std::map<std::string, const NKOperationClass*, std::less<>>;
  return *r;
}

// Starts at 1 and grows by one per registration, so a caller comparing two reads can tell the
// registry changed. Release here pairs with the acquire in registryGeneration.
std::atomic<std::uint64_t> generation{1};

// The library's own classes, made once.
void registerBuiltInClasses() {
  // Each operationClass() call constructs its static class, whose constructor registers it.
  static const bool registered = [] {
    NKHTTPRequestOperation::operationClass();
    NKJSONRequestOperation::operationClass();
    NKPropertyListRequestOperation::operationClass();
    NKXMLRequestOperation::operationClass();
    NKImageRequestOperation::operationClass();
    return true;
  }();
  (void)registered;
}

}  // namespace

NKOperationClass::NKOperationClass(std::string n, const NKOperationClass* super, Factory f,
                                   Claim claim)
    : name(std::move(n)),
      superclass(super),
      create(std::move(f)),
      canProcessRequest(std::move(claim)) {
  std::lock_guard lock(registryMutex());
  // A later class with the same name replaces the earlier entry.
  registry()[name] = this;
  generation.fetch_add(1, std::memory_order_release);
}

bool NKOperationClass::isSubclassOf(const NKOperationClass& other) const {
  // The walk starts at this class, so a class counts as a subclass of itself.
  for (const NKOperationClass* c = this; c; c = c->superclass) {
    if (c == &other) return true;
  }
  return false;
}

const NKOperationClass* NKOperationClass::named(std::string_view name) {
  // Make sure the library's own classes are known.
  registerBuiltInClasses();
  std::lock_guard lock(registryMutex());
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

std::uint64_t NKOperationClass::registryGeneration() {
  registerBuiltInClasses();
  return generation.load(std::memory_order_acquire);
}

}  // namespace net::http
