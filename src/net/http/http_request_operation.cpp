#include "net/http/http_request_operation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "net/http/url_connection_operation_batching.h"
#include "platform/foundation/format.h"
#include "platform/urlloading/url_request.h"

namespace net::http {

using platform::Error;
using platform::Value;

namespace {

template <class Map>
auto lookup(Map& map, const NKOperationClass& cls) -> typename Map::mapped_type {
  for (const NKOperationClass* c = &cls; c; c = c->superclass) {
    auto it = map.find(c);
    if (it != map.end()) return it->second;
  }
  return std::nullopt;
}

// The settings as validation reads them, for every class with a setting of
// its own, resolved through its ancestors as lookupContains resolves them:
// status codes below kCodeBits as a bitmap, content types as a flat list.
// Immutable once published; readers take it without a lock.
struct Acceptance {
  static constexpr long kCodeBits = 1024;
  struct Entry {
    bool anyCode = true;  // no codes (nullopt): any code
    // A code in the set at or above kCodeBits (or below 0): such codes are
    // judged by the set itself.
    bool codesOutsideBits = false;
    std::array<std::uint64_t, kCodeBits / 64> codeBits{};
    bool anyType = true;
    std::vector<std::string> types;
  };
  // classes[i] has entries[i]; apart, so that a look touches few lines.
  std::vector<const NKOperationClass*> classes;
  std::vector<Entry> entries;

  // The entry of `cls` or of its nearest ancestor that has one.
  const Entry* find(const NKOperationClass& cls) const {
    for (const NKOperationClass* c = &cls; c; c = c->superclass) {
      for (std::size_t i = 0; i < classes.size(); ++i) {
        if (classes[i] == c) return &entries[i];
      }
    }
    return nullptr;
  }
};

struct ClassSettings {
  std::mutex mutex;
  std::map<const NKOperationClass*, std::optional<NKHTTPRequestOperation::StatusCodes>> codes;
  std::map<const NKOperationClass*, std::optional<NKHTTPRequestOperation::ContentTypes>> types;
  // What validation reads (see Acceptance); made afresh under mutex at each
  // change. The ones it replaced are kept: a reader may still hold one.
  std::atomic<const Acceptance*> acceptance{nullptr};
  std::vector<std::unique_ptr<const Acceptance>> published;

  // Makes and publishes the acceptance of the maps as they are (mutex held).
  void publishLocked() {
    auto made = std::make_unique<Acceptance>();
    auto add = [&](const NKOperationClass* cls) {
      if (std::find(made->classes.begin(), made->classes.end(), cls) != made->classes.end()) {
        return;
      }
      Acceptance::Entry e;
      if (auto set = lookup(codes, *cls)) {
        e.anyCode = false;
        for (long code : *set) {
          if (code < 0 || code >= Acceptance::kCodeBits) {
            e.codesOutsideBits = true;
          } else {
            e.codeBits[static_cast<std::size_t>(code) / 64] |= std::uint64_t{1} << (code % 64);
          }
        }
      }
      if (auto set = lookup(types, *cls)) {
        e.anyType = false;
        e.types.assign(set->begin(), set->end());
      }
      made->classes.push_back(cls);
      made->entries.push_back(std::move(e));
    };
    for (const auto& entry : codes) add(entry.first);
    for (const auto& entry : types) add(entry.first);
    acceptance.store(made.get(), std::memory_order_release);
    published.push_back(std::move(made));
  }
};

ClassSettings& settings() {
  static ClassSettings s;
  return s;
}

// Whether the class's set (or the nearest ancestor's) holds `value`; an
// unset (nullopt) set holds everything. Nothing is copied.
template <class Map, class Key>
bool lookupContains(Map& map, const NKOperationClass& cls, const Key& value) {
  for (const NKOperationClass* c = &cls; c; c = c->superclass) {
    auto it = map.find(c);
    if (it != map.end()) return !it->second || it->second->count(value) > 0;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The type of a response that names none.
const std::string kOctetStream = "application/octet-stream";

// Whether `types` holds `type`, without making a string of it: the sets are
// small, and this runs for every request a client builds.
bool containsType(const std::vector<std::string>& types, std::string_view type) {
  for (const std::string& t : types) {
    if (t == type) return true;
  }
  return false;
}

// As lookupContains on the codes and the types, under the settings' lock:
// for a code the published bitmap cannot answer.
[[gnu::noinline]] bool codeAcceptedLocked(const NKOperationClass& cls, long code) {
  std::lock_guard lock(settings().mutex);
  return lookupContains(settings().codes, cls, code);
}
[[gnu::noinline]] bool typeAcceptedLocked(const NKOperationClass& cls, const std::string& type) {
  std::lock_guard lock(settings().mutex);
  return lookupContains(settings().types, cls, type);
}

// Whether the class's settings accept `code` and (when given) `type`, as
// lookupContains judges, from the published acceptance: no lock, no tree
// and no string made for a code below Acceptance::kCodeBits.
void judge(const NKOperationClass& cls, long code, const std::string* type, bool& codeOK,
           bool& typeOK) {
  const Acceptance* acceptance = settings().acceptance.load(std::memory_order_acquire);
  const Acceptance::Entry* e = acceptance ? acceptance->find(cls) : nullptr;
  if (!acceptance) {
    codeOK = codeAcceptedLocked(cls, code);
    typeOK = !type || typeAcceptedLocked(cls, *type);
    return;
  }
  if (!e) {
    codeOK = typeOK = true;
    return;
  }
  if (e->anyCode) {
    codeOK = true;
  } else if (code >= 0 && code < Acceptance::kCodeBits) {
    codeOK = (e->codeBits[static_cast<std::size_t>(code) / 64] >> (code % 64) & 1) != 0;
  } else {
    codeOK = e->codesOutsideBits && codeAcceptedLocked(cls, code);
  }
  typeOK = !type || e->anyType || containsType(e->types, *type);
}

}  // namespace

const NKOperationClass& NKHTTPRequestOperation::operationClass() {
  static const NKOperationClass& cls = []() -> const NKOperationClass& {
    static const NKOperationClass c(
        "NKHTTPRequestOperation", &NKURLConnectionOperation::operationClass(),
        [](URLRequest r) { return create(std::move(r)); },
        [](const URLRequest& r) { return canProcessRequest(r); });
    std::lock_guard lock(settings().mutex);
    StatusCodes ok;
    for (long code = 200; code < 300; ++code) ok.insert(code);
    settings().codes[&c] = ok;
    settings().types[&c] = std::nullopt;
    settings().publishLocked();
    return c;
  }();
  return cls;
}

NKHTTPRequestOperation::Ptr NKHTTPRequestOperation::create(URLRequest request) {
  return std::make_shared<NKHTTPRequestOperation>(std::move(request));
}

NKHTTPRequestOperation::NKHTTPRequestOperation(URLRequest request)
    : NKURLConnectionOperation(std::move(request)) {}

// --- class-level settings --------------------------------------------------------

std::optional<NKHTTPRequestOperation::StatusCodes> NKHTTPRequestOperation::acceptableStatusCodesFor(
    const NKOperationClass& cls) {
  operationClass();
  std::lock_guard lock(settings().mutex);
  return lookup(settings().codes, cls);
}

std::optional<NKHTTPRequestOperation::ContentTypes>
NKHTTPRequestOperation::acceptableContentTypesFor(const NKOperationClass& cls) {
  operationClass();
  std::lock_guard lock(settings().mutex);
  return lookup(settings().types, cls);
}

void NKHTTPRequestOperation::addAcceptableStatusCodesFor(const NKOperationClass& cls,
                                                         const StatusCodes& codes) {
  operationClass();
  std::lock_guard lock(settings().mutex);
  StatusCodes merged = lookup(settings().codes, cls).value_or(StatusCodes{});
  merged.insert(codes.begin(), codes.end());
  settings().codes[&cls] = merged;
  settings().publishLocked();
}

void NKHTTPRequestOperation::addAcceptableContentTypesFor(const NKOperationClass& cls,
                                                          const ContentTypes& types) {
  operationClass();
  std::lock_guard lock(settings().mutex);
  ContentTypes merged = lookup(settings().types, cls).value_or(ContentTypes{});
  merged.insert(types.begin(), types.end());
  settings().types[&cls] = merged;
  settings().publishLocked();
}

void NKHTTPRequestOperation::setDefaultAcceptableContentTypes(const NKOperationClass& cls,
                                                              std::optional<ContentTypes> types) {
  std::lock_guard lock(settings().mutex);
  if (settings().types.emplace(&cls, std::move(types)).second) settings().publishLocked();
}

bool NKHTTPRequestOperation::canProcessRequestByAccept(const NKOperationClass& cls,
                                                       const URLRequest& request) {
  const std::string* accept = request.allHTTPHeaderFields().find("Accept");
  if (!accept) return false;
  operationClass();
  // From the published acceptance, without the settings' lock: this runs
  // for every request a client builds. Its entry holds the types of the
  // nearest class that has types of its own.
  const Acceptance* acceptance = settings().acceptance.load(std::memory_order_acquire);
  const Acceptance::Entry* e = acceptance ? acceptance->find(cls) : nullptr;
  if (!e || e->anyType) return false;
  std::string_view rest = *accept;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::string_view type = trimmed(part.substr(0, part.find(';')));
    if (!type.empty() && containsType(e->types, type)) return true;
  }
  return false;
}

std::string NKHTTPRequestOperation::pathExtensionOf(const URLRequest& request) {
  // Without a dot, or an escape that could decode to one, there is none
  // (looked for in one pass: find_first_of searches the set once per byte).
  const std::string& path = request.url().path();
  if (std::none_of(path.begin(), path.end(), [](char c) { return c == '.' || c == '%'; })) {
    return std::string();
  }
  return request.url().pathExtension();
}

std::string NKHTTPRequestOperation::rangeText(const StatusCodes& codes) {
  std::string out;
  auto it = codes.begin();
  while (it != codes.end()) {
    long first = *it, last = *it;
    auto next = std::next(it);
    while (next != codes.end() && *next == last + 1) {
      last = *next;
      ++next;
    }
    if (!out.empty()) out += ",";
    out +=
        first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
    it = next;
  }
  return out;
}

std::string NKHTTPRequestOperation::setDescription(const ContentTypes& types) {
  std::vector<Value> items;
  for (const auto& t : types) items.emplace_back(t);
  return "{" + Value::array(items).description() + "}";
}

// --- validation -------------------------------------------------------------------

bool NKHTTPRequestOperation::hasAcceptableStatusCode() {
  std::lock_guard lock(lock_);
  const auto& resp = responseRef();
  if (!resp) return false;
  long code = resp->isHTTP() ? resp->statusCode() : 200;
  const NKOperationClass& cls = objectClass();
  operationClass();
  bool codeOK, typeOK;
  judge(cls, code, nullptr, codeOK, typeOK);
  return codeOK;
}

bool NKHTTPRequestOperation::hasAcceptableContentType() {
  std::lock_guard lock(lock_);
  const auto& resp = responseRef();
  if (!resp) return false;
  const std::string& type = resp->MIMEType().empty() ? kOctetStream : resp->MIMEType();
  const NKOperationClass& cls = objectClass();
  operationClass();
  bool codeOK, typeOK;
  judge(cls, 0, &type, codeOK, typeOK);
  return typeOK;
}

Error NKHTTPRequestOperation::validationError() {
  // Once the operation finished its response and body no longer change, so
  // an acceptable answer is judged once, like an unacceptable one.
  const bool finished = isFinished();
  bool hasBody;
  bool statusOK;
  bool typeOK;
  {
    std::lock_guard lock(lock_);
    if (validated_) return HTTPError_;
    if (HTTPError_ || !responseRef()) {
      if (finished) validated_ = true;
      return HTTPError_;
    }
    const auto& data = responseDataRef();
    hasBody = data && !data->empty();
    // As hasAcceptableStatusCode and hasAcceptableContentType judge, under
    // one hold of the lock: this runs for every response.
    const URLResponse& resp = *responseRef();
    const long code = resp.isHTTP() ? resp.statusCode() : 200;
    const std::string& mime = resp.MIMEType();
    const NKOperationClass& cls = objectClass();
    operationClass();
    // The type only matters with a body.
    judge(cls, code, hasBody ? (mime.empty() ? &kOctetStream : &mime) : nullptr, statusOK, typeOK);
    if (statusOK && (typeOK || !hasBody)) {
      if (finished) validated_ = true;
      return HTTPError_;
    }
  }
  // The response is copied only for an error's description.
  Error made;
  {
    const std::optional<URLResponse> resp = response();
    if (resp) {
      URLRequest req = request();
      Value info = Value::mutableDictionary();
      if (auto text = responseString()) {
        info.set(platform::kLocalizedRecoverySuggestionErrorKey, Value(*text));
      }
      if (req.url().isValid()) info.set(platform::kURLErrorKey, Value(req.url().absoluteString()));
      info.set(kNKNetworkingOperationFailingURLRequestErrorKey, req.toValue());
      info.set(kNKNetworkingOperationFailingURLResponseErrorKey, resp->toValue());
      if (!statusOK) {
        long code = resp->isHTTP() ? resp->statusCode() : 200;
        auto codes = acceptableStatusCodesFor(objectClass()).value_or(StatusCodes{});
        info.set(platform::kLocalizedDescriptionKey,
                 Value(platform::format("Expected status code in (%@), got %ld", rangeText(codes),
                                        code)));
        made = Error(kNKNetworkingErrorDomain, kNKErrorBadStatusCode, info);
      } else {
        auto types = acceptableContentTypesFor(objectClass()).value_or(ContentTypes{});
        info.set(platform::kLocalizedDescriptionKey,
                 Value(platform::format(
                     "Expected content type %@, got %@", setDescription(types),
                     // The server's text: a short excerpt of it.
                     resp->MIMEType().empty()
                         ? Value()
                         : Value(platform::urlloading::errorExcerpt(resp->MIMEType(), false)))));
        made = Error(kNKNetworkingErrorDomain, kNKErrorUnacceptableContentType, info);
      }
    }
  }
  std::lock_guard lock(lock_);
  if (!HTTPError_) HTTPError_ = made;
  if (finished) validated_ = true;
  return HTTPError_;
}

Error NKHTTPRequestOperation::error() {
  Error validation = validationError();
  if (validation) return validation;
  return NKURLConnectionOperation::error();
}

std::optional<NKTextEncoding> NKHTTPRequestOperation::responseStringEncoding() {
  if (auto latin1 = textTypeWithoutCharset()) return latin1;
  return NKURLConnectionOperation::responseStringEncoding();
}

std::optional<NKTextEncoding> NKHTTPRequestOperation::textTypeWithoutCharset() const {
  std::lock_guard lock(lock_);
  const auto& resp = responseRef();
  const auto& data = responseDataRef();
  // The type is "text" only if the MIME type (the same text, lowercased
  // and trimmed) holds "text/": most answers need no look at the headers.
  if (resp && resp->textEncodingName().empty() && data &&
      resp->MIMEType().find("text/") != std::string::npos && !resp->allHeaderFields().empty()) {
    const std::string* contentType = resp->allHeaderFields().find("Content-Type");
    std::string_view type = contentType ? std::string_view(*contentType) : std::string_view();
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) {
      type.remove_prefix(1);
    }
    type = type.substr(0, type.find('/'));
    if (type == "text") return NKTextEncoding{platform::StringEncoding::ISOLatin1, {}};
  }
  return std::nullopt;
}

void NKHTTPRequestOperation::pause() {
  std::uint64_t offset = 0;
  auto stream = outputStream();
  if (auto fileOffset = stream->fileCurrentOffset()) {
    offset = *fileOffset;
  } else if (auto data = stream->dataWrittenToMemory()) {
    offset = data->size();
  }
  URLRequest req = request();
  if (auto resp = response()) {
    if (auto etag = resp->allHeaderFields().get("ETag")) {
      req.setValueForHTTPHeaderField("If-Range", *etag);
    }
  }
  req.setValueForHTTPHeaderField("Range", platform::format("bytes=%llu-", offset));
  setRequest(std::move(req));
  NKURLConnectionOperation::pause();
}

void NKHTTPRequestOperation::connectionDidReceiveResponse(URLConnection& connection,
                                                          const URLResponse& response) {
  NKURLConnectionOperation::connectionDidReceiveResponse(connection, response);
  bool ranged;
  {
    std::lock_guard lock(lock_);
    ranged = requestRef().valueForHTTPHeaderField("Range").has_value();
  }
  if (response.statusCode() == 200 && ranged) {
    // The server sends the whole body again: drop what was kept.
    if (!outputStreamForLoad()->discardWrittenData()) {
      failConnection(
          connection,
          Error(kNKNetworkingErrorDomain, -1,
                Value::dictionary({{platform::kLocalizedDescriptionKey,
                                    Value("The partial download could not be restarted.")}})));
      return;
    }
    resetTotalBytesRead();
  }
}

// --- callbacks -----------------------------------------------------------------------

platform::dispatch::QueuePtr NKHTTPRequestOperation::successCallbackQueue() const {
  std::lock_guard lock(lock_);
  return successQueue_;
}
void NKHTTPRequestOperation::setSuccessCallbackQueue(platform::dispatch::QueuePtr queue) {
  std::lock_guard lock(lock_);
  successQueue_ = std::move(queue);
}
platform::dispatch::QueuePtr NKHTTPRequestOperation::failureCallbackQueue() const {
  std::lock_guard lock(lock_);
  return failureQueue_;
}
void NKHTTPRequestOperation::setFailureCallbackQueue(platform::dispatch::QueuePtr queue) {
  std::lock_guard lock(lock_);
  failureQueue_ = std::move(queue);
}
platform::dispatch::QueuePtr NKHTTPRequestOperation::successQueueOrMain() const {
  auto q = successCallbackQueue();
  return q ? q : platform::dispatch::Queue::main();
}
platform::dispatch::QueuePtr NKHTTPRequestOperation::failureQueueOrMain() const {
  auto q = failureCallbackQueue();
  return q ? q : platform::dispatch::Queue::main();
}

void NKHTTPRequestOperation::setParsingCompletionBlock(
    platform::dispatch::QueuePtr queue,
    std::function<platform::Value(NKHTTPRequestOperation&)> parse, SuccessBlock success,
    FailureBlock failure) {
  std::weak_ptr<NKHTTPRequestOperation> weak = sharedHTTPSelf();
  const bool serial = queue->isSerial();
  auto block = [weak, queue = std::move(queue), parse = std::move(parse),
                success = std::move(success), failure = std::move(failure)] {
    auto self = weak.lock();
    if (!self) return;
    // Both run before this block returns (sync): they take what they need
    // by reference, and only what goes to the callback queue is copied.
    auto reportFailure = [&self, &failure] {
      if (failure) {
        url_connection_batching::asyncOnCallbackQueue(
            self->failureQueueOrMain(), [self, failure] { failure(self, self->error()); });
      }
    };
    if (self->error()) {
      reportFailure();
      return;
    }
    auto parseAndReport = [&] {
      platform::Value object = parse(*self);
      // error() answered none before the parse, and a parse that yields an
      // object leaves no error: only a None result needs asking again.
      if (object.isNone() && self->error()) {
        reportFailure();
      } else if (success) {
        url_connection_batching::asyncOnCallbackQueue(
            self->successQueueOrMain(),
            [self, success, object = std::move(object)] { success(self, object); });
      }
    };
    queue->sync([&parseAndReport] { parseAndReport(); });
  };
  // Onto a concurrent queue the parse runs at once: the block only parses a
  // small body and hands the result over, so it may run on the network
  // thread (NKURLConnectionOperation guarantee 2). A serial queue could
  // make it wait there.
  if (serial) {
    setCompletionBlock(std::move(block));
  } else {
    setOwnCompletionBlock(std::move(block));
  }
}

void NKHTTPRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success,
                                                           FailureBlock failure) {
  std::weak_ptr<NKHTTPRequestOperation> weak = sharedHTTPSelf();
  setOwnCompletionBlock([weak, success = std::move(success), failure = std::move(failure)] {
    auto self = weak.lock();
    if (!self) return;
    if (self->error()) {
      if (failure) {
        url_connection_batching::asyncOnCallbackQueue(
            self->failureQueueOrMain(), [self, failure] { failure(self, self->error()); });
      }
    } else if (success) {
      url_connection_batching::asyncOnCallbackQueue(self->successQueueOrMain(), [self, success] {
        auto data = self->responseData();
        success(self, data ? Value::data(*data) : Value());
      });
    }
  });
}

}  // namespace net::http
