/*
 * Builds HTTP requests against a base URL and runs them as operations on the client's operation
 * queue. initWithBaseURL sets the defaults (encodings, Accept-Language and User-Agent headers, the
 * queue) and starts reachability monitoring. requestWithMethod turns a path and parameters into a
 * request, and HTTPRequestOperationWithRequest wraps it in an operation from the first registered
 * class that accepts it. The per-method helpers chain the two and enqueue the result. Small
 * caches, each under its own mutex, keep resolved URLs, the last Content-Type header set and the
 * resolved operation classes.
 */
#include "net/http/http_client.h"

#include <iconv.h>
#include <syslog.h>

#include <atomic>

#include "codecs/base64.h"
#include "codecs/json_encoder.h"
#include "codecs/query_string.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/plist/property_list.h"
#include "platform/process/bundle.h"
#include "platform/process/process_info.h"
#include "platform/system/notification_center.h"

namespace net::http {

using platform::Error;
using platform::Value;
namespace sysconfig = platform::sysconfig;

// The result is reachable only when the reachable flag is set and either no connection is needed
// or one starts on its own without intervention. Reachable plus connection-required plus on-demand
// counts as reachable; adding intervention-required makes it not reachable.
NKNetworkReachabilityStatus NKReachabilityStatusForFlags(std::uint32_t flags) {
  const bool reachable = flags & sysconfig::kReachabilityFlagsReachable;
  const bool needsConnection = flags & sysconfig::kReachabilityFlagsConnectionRequired;
  const bool automatic = flags & (sysconfig::kReachabilityFlagsConnectionOnTraffic |
                                  sysconfig::kReachabilityFlagsConnectionOnDemand);
  const bool intervention = flags & sysconfig::kReachabilityFlagsInterventionRequired;
  const bool ok = reachable && (!needsConnection || (automatic && !intervention));
  return ok ? NKNetworkReachabilityStatusReachable : NKNetworkReachabilityStatusNotReachable;
}

namespace {

bool isASCII(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::optional<std::string> transliterateToASCII(const std::string& text) {
  iconv_t cd = iconv_open("ASCII//TRANSLIT", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // The buffer has room for four output bytes per input byte plus a margin. A failed conversion
  // yields nullopt, and on success the string is cut to what iconv wrote.
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* o = out.data();
  size_t outLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

std::string NKHTTPClient::IANACharsetName(platform::StringEncoding encoding) {
  switch (encoding) {
    case platform::StringEncoding::ASCII:
      return "us-ascii";
    case platform::StringEncoding::ISOLatin1:
      return "iso-8859-1";
    case platform::StringEncoding::UTF16BE:
      return "utf-16be";
    case platform::StringEncoding::UTF16LE:
      return "utf-16le";
    // UTF-8 and any encoding not listed above map to "utf-8".
    default:
      return "utf-8";
  }
}

NKHTTPClient::~NKHTTPClient() { stopMonitoringNetworkReachability(); }

// Plain init always throws, so every client must be set up through initWithBaseURL.
void NKHTTPClient::init() {
  throw platform::Exception(
      platform::kInternalInconsistencyException,
      platform::format(
          "%@ Failed to call designated initializer. Invoke `initWithBaseURL:` instead.",
          className()));
}

void NKHTTPClient::initWithBaseURL(const platform::URL& input) {
  platform::URL url = input;
  if (!url.path().empty() && !url.absoluteString().ends_with("/")) {
    url = url.appendingPathComponent("");
  }
  setBaseURL(url);
  setStringEncoding(platform::StringEncoding::UTF8);
  setParameterEncoding(NKFormURLParameterEncoding);
  setRegisteredHTTPOperationClassNames({});
  setDefaultHeaders({});

  std::vector<std::string> languages;
  const auto preferred = platform::ProcessInfo::preferredLanguages();
  for (std::size_t i = 0; i < preferred.size(); ++i) {
    // q drops by 0.1 for each language, and the loop stops after the entry whose q reaches 0.5. At
    // most six languages are sent, from q=1 down to q=0.5.
    const float q = 1.0f - 0.1f * static_cast<float>(i);
    languages.push_back(platform::format("%@;q=%0.1g", preferred[i], static_cast<double>(q)));
    if (q <= 0.5f) break;
  }
  std::string acceptLanguage;
  for (const auto& l : languages) acceptLanguage += (acceptLanguage.empty() ? "" : ", ") + l;
  setDefaultHeader("Accept-Language", acceptLanguage);

  auto bundle = platform::Bundle::main();
  // The name falls back from the executable name to the bundle identifier, and the version from
  // the short version to the full one. Both stay empty when there is no main bundle.
  std::string name = bundle ? bundle->executableName() : std::string();
  if (name.empty() && bundle) name = bundle->bundleIdentifier();
  std::string version = bundle ? bundle->shortVersion() : std::string();
  if (version.empty() && bundle) version = bundle->version();
  std::string userAgent = platform::format("%@/%@ (Mac OS X %@)", name, version,
                                           platform::ProcessInfo::operatingSystemVersionString());
  // Non-ASCII text is transliterated to ASCII; if that fails, the header keeps the original text.
  if (!isASCII(userAgent)) {
    if (auto ascii = transliterateToASCII(userAgent)) userAgent = *ascii;
  }
  setDefaultHeader("User-Agent", userAgent);

  // The status stays unknown until the first reachability callback.
  reachabilityStatus_ = NKNetworkReachabilityStatusUnknown;
  startMonitoringNetworkReachability();

  auto queue = platform::OperationQueue::create();
  queue->setMaxConcurrentOperationCount(
      platform::OperationQueue::kDefaultMaxConcurrentOperationCount);
  setOperationQueue(queue);
}

std::string NKHTTPClient::description() const {
  std::vector<Value> names;
  for (const auto& n : registeredHTTPOperationClassNames()) names.emplace_back(n);
  auto queue = operationQueue();
  return platform::format(
      "<%@: %p, baseURL: %@, defaultHeaders: %@, registeredOperationClasses: %@, operationQueue: "
      "%@>",
      className(), static_cast<const void*>(this), baseURL().absoluteString(),
      defaultHeaders().toValue(), Value::array(names),
      queue ? platform::format("<OperationQueue: %p>%@", static_cast<const void*>(queue.get()),
                               queue->name())
            : std::string("(null)"));
}

// --- headers ------------------------------------------------------------------------

std::optional<std::string> NKHTTPClient::defaultValueForHeader(const std::string& header) const {
  return defaultHeaders().get(header);
}

// The headers are copied, changed and stored back as a whole; nullopt removes the header.
void NKHTTPClient::setDefaultHeader(const std::string& header, std::optional<std::string> value) {
  auto headers = defaultHeaders();
  if (value) {
    headers.set(header, *value);
  } else {
    headers.remove(header);
  }
  setDefaultHeaders(std::move(headers));
}

void NKHTTPClient::setAuthorizationHeaderWithUsername(const std::string& username,
                                                      const std::string& password) {
  // The credentials are "username:password" in Base64, so username "a" with password "b" gives
  // "Basic YTpi".
  const std::string credentials = platform::format("%@:%@", username, password);
  setDefaultHeader(
      "Authorization",
      platform::format("Basic %@",
                       codecs::Base64EncodeBytes(credentials.data(), credentials.size(), false)));
}

void NKHTTPClient::setAuthorizationHeaderWithToken(const std::string& token) {
  setDefaultHeader("Authorization", platform::format("Token token=\"%@\"", token));
}

void NKHTTPClient::clearAuthorizationHeader() { setDefaultHeader("Authorization", std::nullopt); }

// --- operation classes -------------------------------------------------------------

bool NKHTTPClient::registerHTTPOperationClass(const NKOperationClass& cls) {
  // Only subclasses of the HTTP request operation class are accepted. The name moves to the front
  // and any earlier copy is dropped, so the latest registration is tried first.
  if (!cls.isSubclassOf(NKHTTPRequestOperation::operationClass())) return false;
  auto names = registeredHTTPOperationClassNames();
  std::erase(names, cls.name);
  names.insert(names.begin(), cls.name);
  setRegisteredHTTPOperationClassNames(std::move(names));
  return true;
}

void NKHTTPClient::unregisterHTTPOperationClass(const NKOperationClass& cls) {
  auto names = registeredHTTPOperationClassNames();
  std::erase(names, cls.name);
  setRegisteredHTTPOperationClassNames(std::move(names));
}

// --- requests --------------------------------------------------------------------------

NKHTTPClient::URLRequest NKHTTPClient::requestWithMethod(const std::string& method,
                                                         const std::optional<std::string>& path,
                                                         const Value& parameters) {
  // A missing path resolves to the base URL itself.
  const std::shared_ptr<const platform::URL> url = resolve(baseURL(), path.value_or(""));
  URLRequest request(url);
  request.setHTTPMethod(method);
  request.setAllHTTPHeaderFields(defaultHeaders());
  request.setMaximumResponseLength(defaultMaximumResponseLength());
  // A nonpositive default duration falls back to the request's own timeout.
  request.setMaximumDuration(defaultMaximumDuration() > 0 ? defaultMaximumDuration()
                                                          : request.timeoutInterval());
  // Without parameters the request carries no query and no body.
  if (parameters.isNone()) return request;
  const platform::StringEncoding encoding = stringEncoding();
  // GET, HEAD and DELETE put the parameters in the query, joined with '&' when the URL already has
  // a '?'. Every other method sends them in the body.
  if (method == "GET" || method == "HEAD" || method == "DELETE") {
    const std::string& text = url->absoluteString();
    const std::string query = codecs::QueryStringForParameters(parameters, encoding);
    request.setURL(platform::URL(
        platform::format(text.find('?') == std::string::npos ? "%@?%@" : "%@&%@", text, query)));
    return request;
  }
  const std::string charset = IANACharsetName(encoding);
  auto bytesOf = [](const std::string& s) { return platform::Bytes(s.begin(), s.end()); };
  switch (parameterEncoding()) {
    case NKFormURLParameterEncoding: {
      request.setAllHTTPHeaderFields(withContentType(
          request.allHTTPHeaderFields(), "application/x-www-form-urlencoded; charset=" + charset));
      request.setHTTPBody(bytesOf(codecs::QueryStringForParameters(parameters, encoding)));
      break;
    }
    case NKJSONParameterEncoding: {
      request.setAllHTTPHeaderFields(
          withContentType(request.allHTTPHeaderFields(), "application/json; charset=" + charset));
      Error error;
      Value json = codecs::JSONData(parameters, codecs::JTSerializeOptionNone, &error);
      // If serialization fails, the error is logged to syslog and the request goes out with no
      // body; the property-list case below works the same way.
      if (json.isData()) {
        request.setHTTPBody(json.asData());
      } else {
        ::syslog(LOG_ERR, "%s",
                 platform::format("%@ %@: %@", className(),
                                  "requestWithMethod:path:parameters:", error.description())
                     .c_str());
      }
      break;
    }
    case NKPropertyListParameterEncoding: {
      request.setAllHTTPHeaderFields(
          withContentType(request.allHTTPHeaderFields(),
                          platform::format("application/x-plist; charset=%@", charset)));
      Error error;
      if (auto xml = platform::plist::serialize(parameters, &error)) {
        request.setHTTPBody(bytesOf(*xml));
      } else {
        ::syslog(LOG_ERR, "%s",
                 platform::format("%@ %@: %@", className(),
                                  "requestWithMethod:path:parameters:", error.description())
                     .c_str());
      }
      break;
    }
    // An unknown parameter encoding leaves the body empty and sets no Content-Type.
    default:
      break;
  }
  return request;
}

std::shared_ptr<const platform::URL> NKHTTPClient::resolve(const platform::URL& base,
                                                           const std::string& path) {
  // Lookup and insert take the lock separately, so two threads may build the same URL. The cache
  // is a ring of kResolvedKept slots, and each new entry overwrites the oldest one.
  const std::string& baseText = base.absoluteString();
  {
    std::lock_guard lock(resolvedMutex_);
    for (const Resolved& r : resolved_) {
      if (r.url && r.path == path && r.base == baseText) return r.url;
    }
  }
  auto url = std::make_shared<const platform::URL>(path, base);
  // Only valid results are kept: an empty slot holds none.
  if (!url->isValid()) return url;
  std::lock_guard lock(resolvedMutex_);
  Resolved& slot = resolved_[resolvedNext_];
  resolvedNext_ = (resolvedNext_ + 1) % kResolvedKept;
  slot.base = baseText;
  slot.path = path;
  slot.url = url;
  return url;
}

platform::urlloading::HeaderFields NKHTTPClient::withContentType(
    const platform::urlloading::HeaderFields& base, std::string_view type) {
  std::lock_guard lock(typedHeadersMutex_);
  TypedHeaders& last = typedHeaders_;
  // This is a one-entry cache. It hits only when base uses the very same fields storage as the
  // last call (compared by address, not by contents) and the type text is equal. Callers always
  // get a copy of the cached set.
  if (&last.base.fields() != &base.fields() || last.type != type) {
    platform::urlloading::HeaderFields fields = base;
    fields.set("Content-Type", type);
    last.base = base;
    last.type.assign(type);
    last.fields = std::move(fields);
  }
  return last.fields;
}

NKHTTPClient::URLRequest NKHTTPClient::multipartFormRequestWithMethod(
    const std::string& method, const std::optional<std::string>& path, const Value& parameters,
    const std::function<void(NKMultipartFormData&)>& block) {
  // The base request is built without parameters so that no query or body is added; the parameters
  // become form parts instead.
  URLRequest request = requestWithMethod(method, path, Value());
  NKStreamingMultipartFormData formData(request, stringEncoding());
  if (parameters.isDictionary()) {
    for (const auto& pair : codecs::QueryPairsForDictionary(parameters)) {
      const Value& value = pair.value();
      std::optional<platform::Bytes> data;
      // Data values go in unchanged, null values as empty parts, and other values as their
      // description in the client's string encoding. A value that cannot be encoded is left out.
      if (value.isData()) {
        data = value.asData();
      } else if (value.isNull()) {
        data = platform::Bytes{};
      } else {
        const std::string text = value.description();
        auto encoded = platform::encodeString(text, stringEncoding());
        if (encoded) data = platform::Bytes(encoded->begin(), encoded->end());
      }
      if (data) formData.appendPartWithFormData(*data, pair.field().description());
    }
  }
  // The caller's block appends its parts after the parameter parts.
  if (block) block(formData);
  return formData.requestByFinalizingMultipartFormData();
}

NKHTTPRequestOperation::Ptr NKHTTPClient::HTTPRequestOperationWithRequest(URLRequest request,
                                                                          SuccessBlock success,
                                                                          FailureBlock failure) {
  NKHTTPRequestOperation::Ptr operation;
  const std::shared_ptr<const ResolvedClasses> classes = registeredClasses();
  // Classes are tried newest registration first. The first one whose canProcessRequest accepts the
  // request decides, and the loop stops there.
  for (const NKOperationClass* cls : *classes) {
    if (!cls || !cls->canProcessRequest || !cls->canProcessRequest(request)) continue;
    // Only HTTP request operation classes are registered: the request
    // moves into the one that claims it.
    std::shared_ptr<NKURLConnectionOperation> made = cls->create(std::move(request));
    if (NKHTTPRequestOperation* http = made ? made->asHTTPRequestOperation() : nullptr) {
      operation = NKHTTPRequestOperation::Ptr(std::move(made), http);
    }
    break;
  }
  // When no operation was made, the default HTTP request operation class is used.
  if (!operation) operation = NKHTTPRequestOperation::create(std::move(request));
  operation->setCompletionBlockWithSuccess(std::move(success), std::move(failure));
  // Each new operation takes the client's credential and SSL settings.
  operation->setCredential(defaultCredential());
  operation->setSSLPinningMode(defaultSSLPinningMode());
  operation->setPinnedCertificates(defaultPinnedCertificates());
  operation->setAllowsInvalidSSLCertificate(allowsInvalidSSLCertificate());
  return operation;
}

std::shared_ptr<const NKHTTPClient::ResolvedClasses> NKHTTPClient::registeredClasses() {
  // The resolved list is rebuilt only when the operation class registry's generation changes;
  // otherwise the cached list is shared. An entry is null when a name resolves to nothing, and
  // HTTPRequestOperationWithRequest skips such entries.
  const std::uint64_t generation = NKOperationClass::registryGeneration();
  {
    std::lock_guard lock(classesMutex_);
    if (classes_ && classesGeneration_ == generation) return classes_;
  }
  // Resolved outside the lock (named takes the registry's); the stored
  // names are read in place, as before.
  auto resolved = std::make_shared<ResolvedClasses>();
  resolved->reserve(registered_.size());
  for (const std::string& name : registered_) resolved->push_back(NKOperationClass::named(name));
  std::lock_guard lock(classesMutex_);
  classes_ = resolved;
  classesGeneration_ = generation;
  return resolved;
}

void NKHTTPClient::enqueueHTTPRequestOperation(const NKHTTPRequestOperation::Ptr& operation) {
  operationQueue()->addOperation(operation);
}

void NKHTTPClient::cancelAllHTTPOperationsWithMethod(const std::optional<std::string>& method,
                                                     const std::string& path) {
  // The target path comes from a request built the same way as real requests, using GET when no
  // method is given. Without a method, operations of every method match.
  const std::string target = requestWithMethod(method.value_or("GET"), path, Value()).url().path();
  for (const auto& op : operationQueue()->operations()) {
    auto http = std::dynamic_pointer_cast<NKHTTPRequestOperation>(op);
    if (!http) continue;
    const URLRequest request = http->request();
    if (request.url().path() != target) continue;
    if (method && request.HTTPMethod() != *method) continue;
    http->cancel();
  }
}

void NKHTTPClient::enqueueBatchOfHTTPRequestOperationsWithRequests(
    const std::vector<URLRequest>& requests, BatchProgress progress, BatchCompletion completion) {
  // Operations built here have no success or failure blocks; results arrive only through the batch
  // callbacks.
  std::vector<NKHTTPRequestOperation::Ptr> operations;
  for (const auto& r : requests)
    operations.push_back(HTTPRequestOperationWithRequest(r, nullptr, nullptr));
  enqueueBatchOfHTTPRequestOperations(operations, std::move(progress), std::move(completion));
}

void NKHTTPClient::enqueueBatchOfHTTPRequestOperations(
    const std::vector<NKHTTPRequestOperation::Ptr>& operations, BatchProgress progress,
    BatchCompletion completion) {
  auto group = std::make_shared<platform::dispatch::Group>();
  // The batch operation depends on every operation, so it runs only after all of them finish. It
  // then waits for the group, which empties once every wrapped completion has run, and calls
  // completion on the main queue.
  auto batch = platform::BlockOperation::create([group, operations, completion] {
    group->notify(platform::dispatch::Queue::main(), [operations, completion] {
      if (completion) completion(operations);
    });
  });
  const std::size_t total = operations.size();
  // Weak references keep the completion blocks, which the operations own, from keeping the
  // operations alive.
  std::vector<std::weak_ptr<NKHTTPRequestOperation>> weakOperations(operations.begin(),
                                                                    operations.end());
  for (const auto& op : operations) {
    auto kept = op->completionBlock();
    auto queue = op->successCallbackQueue();
    if (!queue) queue = platform::dispatch::Queue::main();
    // Each completion runs on the operation's success queue, or on the main queue when it has
    // none. It first calls the operation's earlier completion block, then reports progress as the
    // count of operations finished at that moment out of total (for example 2 of 3). Last, it
    // leaves the group, matching the enter below.
    op->setCompletionBlock([group, kept, weakOperations, progress, total, queue] {
      group->async(queue, [group, kept, weakOperations, progress, total] {
        if (kept) kept();
        std::size_t finished = 0;
        for (const auto& w : weakOperations) {
          auto o = w.lock();
          finished += o && o->isFinished() ? 1 : 0;
        }
        if (progress) progress(finished, total);
        group->leave();
      });
    });
    // Each enter happens before any operation is queued, so the group cannot empty early.
    group->enter();
    batch->addDependency(op);
  }
  std::vector<platform::Operation::Ptr> all(operations.begin(), operations.end());
  // All operations are queued before the batch operation that depends on them.
  operationQueue()->addOperations(all, false);
  operationQueue()->addOperation(batch);
}

void NKHTTPClient::getPath(const std::string& path, const Value& parameters, SuccessBlock success,
                           FailureBlock failure) {
  // Each of these helpers builds the request, wraps it with the given callbacks and enqueues it at
  // once.
  enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(
      requestWithMethod("GET", path, parameters), std::move(success), std::move(failure)));
}
void NKHTTPClient::postPath(const std::string& path, const Value& parameters, SuccessBlock success,
                            FailureBlock failure) {
  enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(
      requestWithMethod("POST", path, parameters), std::move(success), std::move(failure)));
}
void NKHTTPClient::putPath(const std::string& path, const Value& parameters, SuccessBlock success,
                           FailureBlock failure) {
  enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(
      requestWithMethod("PUT", path, parameters), std::move(success), std::move(failure)));
}
void NKHTTPClient::deletePath(const std::string& path, const Value& parameters,
                              SuccessBlock success, FailureBlock failure) {
  enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(
      requestWithMethod("DELETE", path, parameters), std::move(success), std::move(failure)));
}
void NKHTTPClient::patchPath(const std::string& path, const Value& parameters, SuccessBlock success,
                             FailureBlock failure) {
  enqueueHTTPRequestOperation(HTTPRequestOperationWithRequest(
      requestWithMethod("PATCH", path, parameters), std::move(success), std::move(failure)));
}

// --- reachability ---------------------------------------------------------------------------

std::shared_ptr<sysconfig::ReachabilityTarget> NKHTTPClient::networkReachability() const {
  std::lock_guard lock(reachabilityMutex_);
  return reachability_;
}

void NKHTTPClient::setReachabilityStatusChangeBlock(StatusBlock block) {
  std::lock_guard lock(reachabilityMutex_);
  statusBlock_ = std::move(block);
}

void NKHTTPClient::runStatusChange(std::int32_t status) {
  setNetworkReachabilityStatus(status);
  // The block is copied under the lock and called after the lock is released.
  StatusBlock block;
  {
    std::lock_guard lock(reachabilityMutex_);
    block = statusBlock_;
  }
  if (block) block(status);
}

void NKHTTPClient::startMonitoringNetworkReachability() {
  // Any earlier target is dropped first. Monitoring needs a valid base URL with a host.
  stopMonitoringNetworkReachability();
  const platform::URL url = baseURL();
  if (!url.isValid() || url.host().empty()) return;
  auto target = sysconfig::ReachabilityProvider::shared()->createTargetForHost(url.host());
  if (!target) return;
  {
    std::lock_guard lock(reachabilityMutex_);
    reachability_ = target;
  }
  std::weak_ptr<NKHTTPClient> weak = weak_from_this();
  // The action holds the client weakly, so the target's callback does not keep the client alive.
  auto action = [weak](std::int32_t status) {
    if (auto client = weak.lock()) client->runStatusChange(status);
  };
  // Each change updates the status, runs the status block, and posts the change notification on
  // the main queue with the status in its dictionary.
  target->setCallback([action](std::uint32_t flags) {
    const std::int32_t status = NKReachabilityStatusForFlags(flags);
    action(status);
    platform::dispatch::Queue::main()->async([status] {
      platform::NotificationCenter::defaultCenter().post(
          kNKNetworkingReachabilityDidChangeNotification, nullptr,
          Value::dictionary({{kNKNetworkingReachabilityNotificationStatusItem,
                              Value(static_cast<std::int64_t>(status))}}));
    });
  });
  // For a host given as a literal address, the current flags are read now and the status is
  // delivered on the main queue. Missing flags count as 0, which means not reachable.
  if (sysconfig::isAddressLiteral(url.host())) {
    auto flags = target->currentFlags();
    const std::int32_t status = NKReachabilityStatusForFlags(flags.value_or(0));
    platform::dispatch::Queue::main()->async([action, status] { action(status); });
  }
  // Scheduling comes last, once the callback is in place.
  target->schedule();
}

void NKHTTPClient::stopMonitoringNetworkReachability() {
  std::shared_ptr<sysconfig::ReachabilityTarget> target;
  {
    std::lock_guard lock(reachabilityMutex_);
    // The target is swapped out under the lock and unscheduled outside it.
    target.swap(reachability_);
  }
  if (target) target->unschedule();
}

// --- archiving and copying ------------------------------------------------------------------

Value NKHTTPClient::encodeWithCoder() const {
  std::vector<Value> names;
  for (const auto& n : registeredHTTPOperationClassNames()) names.emplace_back(n);
  return Value::dictionary(
      {{"baseURL", Value(baseURL().absoluteString())},
       {"stringEncoding", Value(static_cast<std::int64_t>(stringEncoding()))},
       {"parameterEncoding", Value(static_cast<std::int64_t>(parameterEncoding()))},
       {"registeredHTTPOperationClassNames", Value::array(names)},
       {"defaultHeaders", defaultHeaders().toValue()}});
}

void NKHTTPClient::restoreFromCoder(const Value& coder) {
  // The base URL is not read from the coder; the other four archived values are restored.
  setStringEncoding(static_cast<platform::StringEncoding>(coder["stringEncoding"].asInt64()));
  setParameterEncoding(static_cast<std::int32_t>(coder["parameterEncoding"].asInt64()));
  std::vector<std::string> names;
  for (const Value& v : coder["registeredHTTPOperationClassNames"].elements()) {
    names.push_back(v.asString());
  }
  setRegisteredHTTPOperationClassNames(std::move(names));
  setDefaultHeaders(platform::urlloading::HeaderFields::fromValue(coder["defaultHeaders"]));
}

NKHTTPClient::Ptr NKHTTPClient::copy() const {
  // newInstance receives the base URL; the settings below are then copied onto the new client.
  Ptr other = newInstance(baseURL());
  other->setStringEncoding(stringEncoding());
  other->setParameterEncoding(parameterEncoding());
  other->setRegisteredHTTPOperationClassNames(registeredHTTPOperationClassNames());
  other->setDefaultHeaders(defaultHeaders());
  // A copy bounds its replies as the original does.
  other->setDefaultMaximumResponseLength(defaultMaximumResponseLength());
  other->setDefaultMaximumDuration(defaultMaximumDuration());
  // The status block is read under the reachability lock, which stays held until the function
  // returns.
  std::lock_guard lock(reachabilityMutex_);
  other->setReachabilityStatusChangeBlock(statusBlock_);
  return other;
}

}  // namespace net::http
