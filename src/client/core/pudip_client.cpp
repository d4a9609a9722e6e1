/*
 * Speaks JSON over HTTPS to the account service through the NKHTTPClient base class. send() builds
 * and queues each request with its own limits and the one-shot Keep-Alive header; sendWithRetry
 * wraps it with the server-message filter and at most one retry bounded by the first attempt's
 * deadline. Two probes send ping requests to every candidate at once and use a shared ProbeRun,
 * reached from every callback and from a timer, to end the race exactly once. mutex_ guards the
 * state that other threads read, and the shared instance lives in a static slot guarded by its own
 * mutex.
 */
#include "client/core/pudip_client.h"

#include <chrono>
#include <cstdlib>

#include "codecs/json_scanner.h"
#include "net/http/http_request_operation.h"
#include "net/http/json_request_operation.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "platform/process/process_info.h"
#include "platform/urlloading/url_connection.h"

namespace client {

using net::http::NKHTTPRequestOperation;
using platform::Value;
using platform::dispatch::Queue;

namespace {

std::mutex gSharedMutex;
// A function-local static holds the shared client; gSharedMutex ensures that concurrent first
// calls create only one.
VRPUDIPClient::Ptr& sharedSlot() {
  static VRPUDIPClient::Ptr client;
  return client;
}

// An all-blank input yields an empty string; "  x \n" yields "x".
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// One probe, owned by the main queue (its replies and its timer run there,
// so a reply at the deadline either won before the timer fired or finds the
// probe ended). It ends once: at the first success, when no probe is left
// without an answer, or when its timer fires.
struct VRPUDIPClient::ProbeRun {
  // Probes without an answer yet.
  std::size_t pending = 0;
  std::shared_ptr<platform::dispatch::Source> timer;
  // Runs once, with the base URL or label that won (empty: none).
  std::function<void(const std::string& winner)> onEnd;

  // Ends the probe at `bound` seconds from now, unless it ended before.
  void startTimer(const std::shared_ptr<ProbeRun>& self, double bound) {
    // A run that has already ended (onEnd cleared) starts no timer.
    if (!onEnd) return;
    timer = platform::dispatch::Source::timer(Queue::main());
    // The handler holds the run itself, which keeps the run alive until the timer is cancelled.
    timer->setEventHandler([self] { self->end({}); });
    timer->setTimer(platform::dispatch::seconds(bound), platform::dispatch::Duration::zero());
    timer->resume();
  }
  void oneFailed() {
    // The guard stops the count from wrapping below zero. A run that starts with pending 0, as the
    // mirror probe's does, is never ended by failures, only by a success or the timer.
    if (pending > 0 && --pending == 0) end({});
  }
  void end(const std::string& winner) {
    if (!onEnd) return;  // ended already: later answers are ignored
    // onEnd is moved out and cleared before the handler runs, so any end() reached while the
    // handler runs returns at once.
    auto handler = std::move(onEnd);
    onEnd = nullptr;
    if (timer) timer->cancel();  // releases its handler, and with it this run
    handler(winner);
  }
};

VRPUDIPClient::Ptr VRPUDIPClient::sharedClient() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  auto& slot = sharedSlot();
  // make() runs under the lock, so concurrent first calls still get one client.
  if (!slot) slot = make();
  return slot;
}

void VRPUDIPClient::resetSharedClientForTesting() {
  std::lock_guard<std::mutex> lock(gSharedMutex);
  sharedSlot().reset();
}

VRPUDIPClient::Ptr VRPUDIPClient::make() { return create<VRPUDIPClient>(platform::URL()); }

std::vector<std::string> VRPUDIPClient::defaultMainServers() {
  return {"https://api.varnelvpn.com", "https://api.varnelvpn.net", "https://api.varnelvpn.org",
          "https://dip.varnelvpn.com", "https://dip.varnelvpn.net", "https://dip.varnelvpn.org",
          "https://eu.varnelvpn.com",  "https://us.varnelvpn.com",  "https://asia.varnelvpn.com"};
}

std::vector<std::string> VRPUDIPClient::configuredMainServers() {
  // An unset variable, or one holding only separators, falls back to the nine defaults.
  const char* env = std::getenv(kAccountServiceURLsEnvironmentVariable);
  if (env == nullptr) return defaultMainServers();
  std::vector<std::string> list;
  std::string current;
  auto flush = [&] {
    while (!current.empty() && current.back() == '/') current.pop_back();
    if (!current.empty()) list.push_back(current);
    current.clear();
  };
  for (const char* p = env; *p != '\0'; ++p) {
    if (*p == ',' || *p == ' ' || *p == '\t' || *p == '\n')
      flush();
    else
      current += *p;
  }
  flush();
  return list.empty() ? defaultMainServers() : list;
}

std::vector<std::string> VRPUDIPClient::mirrorLabels() { return {"m1", "m2", "m3"}; }
std::string VRPUDIPClient::mirrorDomain() { return "mirror.varnelvpn.net"; }

void VRPUDIPClient::initWithBaseURL(const platform::URL&) {
  mainServers_ = configuredMainServers();
  // With nine URLs the index is 3, the fourth; with two it is 1. configuredMainServers never
  // returns an empty list, so size() - 1 is never taken on zero.
  const std::size_t start = mainServers_.size() > 3 ? 3 : mainServers_.size() - 1;
  NKHTTPClient::initWithBaseURL(platform::URL(mainServers_[start]));
  registerHTTPOperationClass(net::http::NKJSONRequestOperation::operationClass());
  // Guarantee 5: the replies are small JSON documents.
  setDefaultMaximumResponseLength(net::http::kNKHTTPClientDefaultMaximumResponseLength);
  setDefaultMaximumDuration(kAccountServiceMaximumDuration);
  setDefaultHeader("Accept", "application/json");
  setParameterEncoding(net::http::NKJSONParameterEncoding);
  auto bundle = platform::Bundle::main();
  // With no bundle the version part of the User-Agent is empty.
  setDefaultHeader("User-Agent",
                   platform::format("OSXVarnelDial/%@/%@", bundle ? bundle->version() : "",
                                    platform::ProcessInfo::operatingSystemVersionString()));
}

platform::urlloading::HeaderFields VRPUDIPClient::defaultHeaders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return headers_;
}

void VRPUDIPClient::setDefaultHeaders(platform::urlloading::HeaderFields headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  headers_ = std::move(headers);
}

std::vector<std::string> VRPUDIPClient::bestServers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bestServers_;
}

VRPUDIPClient::ProbeBounds VRPUDIPClient::probeBounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bounds_;
}

std::optional<std::chrono::steady_clock::time_point> VRPUDIPClient::lastProbeEnd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastProbeEnd_;
}

void VRPUDIPClient::setProbeBounds(ProbeBounds bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  bounds_ = bounds;
}

VRPUDIPClient::URLRequest VRPUDIPClient::requestWithMethod(const std::string& method,
                                                           const std::optional<std::string>& path,
                                                           const Value& parameters) {
  URLRequest request = NKHTTPClient::requestWithMethod(method, path, parameters);
  // Every request built here gets the idle time-out; send then replaces it with the limits it was
  // given.
  request.setTimeoutInterval(kAccountServiceIdleTimeout);
  return request;
}

void VRPUDIPClient::send(const char* method, const std::string& path, const Value& parameters,
                         const RequestLimits& limits, SuccessBlock success, FailureBlock failure) {
  // The header must be a default before the request is built for the request to carry it. The
  // exchange afterwards clears both the flag and the header, so only this one request has it.
  if (clearKeepalive_) setDefaultHeader("Keep-Alive", "0");
  URLRequest request = requestWithMethod(method, path, parameters);
  if (limits.maximumDuration) request.setMaximumDuration(*limits.maximumDuration);
  request.setTimeoutInterval(limits.idleTimeout);
  enqueueHTTPRequestOperation(
      HTTPRequestOperationWithRequest(std::move(request), std::move(success), std::move(failure)));
  if (clearKeepalive_.exchange(false)) setDefaultHeader("Keep-Alive", std::nullopt);
}

void VRPUDIPClient::getPath(const std::string& path, const Value& parameters, SuccessBlock success,
                            FailureBlock failure) {
  send("GET", path, parameters, RequestLimits{}, std::move(success), std::move(failure));
}

void VRPUDIPClient::postPath(const std::string& path, const Value& parameters, SuccessBlock success,
                             FailureBlock failure) {
  send("POST", path, parameters, RequestLimits{}, std::move(success), std::move(failure));
}

platform::Error VRPUDIPClient::serverMessageError(const platform::Error& error) {
  const std::string suggestion = error.localizedRecoverySuggestion();
  // "ERROR -" is seven characters: for "ERROR - bad login " the rest is " bad login " and the
  // description is "bad login".
  if (!suggestion.starts_with("ERROR -")) return {};
  const std::string rest = suggestion.substr(7);
  Value info = Value::mutableDictionary();
  // Existing user info is kept, and only the two message keys are overwritten.
  if (error.userInfo().isDictionary()) info.addEntriesFrom(error.userInfo());
  info.set(platform::kLocalizedRecoverySuggestionErrorKey, rest);
  info.set(platform::kLocalizedDescriptionKey, trimmed(rest));
  return platform::Error(error.domain(), error.code(), info.copy());
}

bool VRPUDIPClient::isAnsweredOrRefused(const platform::Error& error) {
  if (error.domain() == net::http::kNKNetworkingErrorDomain &&
      error.code() == net::http::kNKErrorUnacceptableContentType)
    return true;  // the service answered, with something unreadable
  if (error.domain() == codecs::kJTErrorDomain) return true;  // malformed JSON
  // A reply larger than any the service sends comes again as large.
  if (error.domain() == platform::kURLErrorDomain &&
      error.code() == platform::urlloading::kURLErrorDataLengthExceedsMaximum)
    return true;
  // Refused, or a peer that does not speak TLS with us (or a proxy on the
  // way that fails so): the same again.
  return error.code() == platform::urlloading::kURLErrorCannotConnectToHost ||
         error.code() == platform::urlloading::kURLErrorSecureConnectionFailed ||
         error.code() == platform::urlloading::kURLErrorServerCertificateUntrusted ||
         error.code() == platform::urlloading::kURLErrorProxyConnectionFailure;
}

bool VRPUDIPClient::isTimeOut(const platform::Error& error) {
  return error.domain() == platform::kURLErrorDomain &&
         error.code() == platform::urlloading::kURLErrorTimedOut;
}

void VRPUDIPClient::sendWithRetry(const char* method, const std::string& path,
                                  const Value& parameters, SuccessBlock success,
                                  FailureBlock failure, bool retryAll) {
  // The retry closure holds self, so the client outlives the first attempt.
  auto self = std::static_pointer_cast<VRPUDIPClient>(shared_from_this());
  const auto sent = std::chrono::steady_clock::now();
  auto retry = [self, method, path, parameters, success, failure, retryAll, sent](
                   const NKHTTPRequestOperation::Ptr& operation, const platform::Error& error) {
    // A non-empty Error is true here: a server message goes straight to the caller, and no retry
    // is made.
    if (platform::Error server = serverMessageError(error)) {
      if (failure) failure(operation, server);
      return;
    }
    // Asking again at once gets the same refusal or the same reply; and a
    // server that was too slow once would have the user wait twice.
    if ((!retryAll && isAnsweredOrRefused(error)) || isTimeOut(error)) {
      if (failure) failure(operation, error);
      return;
    }
    // The retry gets what is left of the first attempt's deadline.
    RequestLimits limits;
    // The deadline comes from the first request: with 30 s and 12 s already gone, the retry gets
    // 18 s. With no operation or no deadline, the retry uses the default limits.
    if (const double deadline = operation ? operation->request().maximumDuration() : 0;
        deadline > 0) {
      const double left =
          deadline - std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      if (left <= 0) {
        if (failure) failure(operation, error);
        return;
      }
      limits.maximumDuration = left;
    }
    // The retry passes the caller's failure and not this closure, which limits the request to two
    // attempts.
    self->send(method, path, parameters, limits, success, failure);
  };
  send(method, path, parameters, RequestLimits{}, success, retry);
}

void VRPUDIPClient::getPathFromDIP(const std::string& path, const Value& parameters,
                                   SuccessBlock success, FailureBlock failure) {
  sendWithRetry("GET", path, parameters, std::move(success), std::move(failure), true);
}

void VRPUDIPClient::getPathFromDIPOnceAnswered(const std::string& path, const Value& parameters,
                                               SuccessBlock success, FailureBlock failure) {
  sendWithRetry("GET", path, parameters, std::move(success), std::move(failure), false);
}

void VRPUDIPClient::postToDIP(const std::string& path, const Value& parameters,
                              SuccessBlock success, FailureBlock failure) {
  sendWithRetry("POST", path, parameters, std::move(success), std::move(failure), true);
}

void VRPUDIPClient::updateReachableServers(Completion completion) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the lock, so bestServers() reads empty while the probe runs.
    bestServers_.clear();
  }
  auto self = std::static_pointer_cast<VRPUDIPClient>(shared_from_this());
  auto run = std::make_shared<ProbeRun>();
  // One pending answer per base URL, so the run ends as soon as every one has failed.
  run->pending = mainServers_.size();
  // The winner and the server list are written in one step, on the main
  // queue, when the probe ends.
  run->onEnd = [self, completion = std::move(completion)](const std::string& winner) {
    // Cancels the losing probes and any other request of the client still running.
    self->operationQueue()->cancelAllOperations();
    std::string chosen;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // bestServers_ is either the winner alone or the whole list; either way its front becomes
      // the base URL, which is the first base URL when nobody won.
      self->bestServers_ = winner.empty() ? self->mainServers_ : std::vector<std::string>{winner};
      chosen = self->bestServers_.front();
    }
    self->setBaseURL(platform::URL(chosen));
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->lastProbeEnd_ = std::chrono::steady_clock::now();
    }
    if (completion) completion();
  };
  const double bound = probeBounds().baseURLProbe;
  for (const std::string& base : mainServers_) {
    auto success = [run, base](const NKHTTPRequestOperation::Ptr&, const Value& reply) {
      // A reply that is not the ping's answer counts as no answer.
      if (!reply.isDictionary() || !reply.contains("success")) {
        run->oneFailed();
        return;
      }
      run->end(base);
    };
    auto failure = [run](const NKHTTPRequestOperation::Ptr&, const platform::Error&) {
      run->oneFailed();
    };
    // A probe waits for a silent base URL as long as its own bound.
    send("GET", platform::format("%@/ping/", base), Value(),
         RequestLimits{.maximumDuration = std::nullopt, .idleTimeout = bound}, success, failure);
  }
  // The timer starts after every request is queued, and it runs on the main queue like the
  // replies, so a timer end and a late reply cannot both end the run.
  run->startTimer(run, bound);
}

void VRPUDIPClient::findReachableMirror(std::function<void(std::string)> completion) {
  auto self = std::static_pointer_cast<VRPUDIPClient>(shared_from_this());
  auto run = std::make_shared<ProbeRun>();
  // This run keeps pending at 0 and passes no failure callback, so it ends only on a winning reply
  // or when the timer fires; with no winner the first label is reported.
  run->onEnd = [self, completion = std::move(completion)](const std::string& winner) {
    self->operationQueue()->cancelAllOperations();
    if (completion) completion(winner.empty() ? mirrorLabels().front() : winner);
  };
  const double bound = probeBounds().mirrorProbe;
  for (const std::string& label : mirrorLabels()) {
    auto success = [run, label](const NKHTTPRequestOperation::Ptr&, const Value& reply) {
      if (reply.isDictionary() && reply.contains("success")) run->end(label);
    };
    send("GET", platform::format("https://%@.%@/ping/", label, mirrorDomain()), Value(),
         RequestLimits{.maximumDuration = std::nullopt, .idleTimeout = bound}, success, nullptr);
  }
  run->startTimer(run, bound);
}

void VRPUDIPClient::waitForOperations(Completion completion) {
  auto self = std::static_pointer_cast<VRPUDIPClient>(shared_from_this());
  // The wait blocks a global queue rather than the main thread, and the completion then hops back
  // to the main queue.
  Queue::global()->async([self, completion = std::move(completion)] {
    self->operationQueue()->waitUntilAllOperationsAreFinished();
    Queue::main()->async([completion] {
      if (completion) completion();
    });
  });
}

}  // namespace client
