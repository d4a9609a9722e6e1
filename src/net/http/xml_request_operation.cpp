/*
 * An HTTP request operation whose response body is read as XML, either as a parser object or as a
 * dictionary-style Value tree, each built lazily under parseMutex_ and only once the operation has
 * finished. The class registration adds XML content types and matches requests by a .xml path
 * extension or by Accept. The completion block hops to a shared concurrent processing queue,
 * builds the parser there, then hands success or failure to asyncOnCallbackQueue so that a batch
 * finishing on the network thread can fold the callback into its main-queue block.
 */
#include "net/http/xml_request_operation.h"

#include "codecs/xml_tree.h"
#include "net/http/url_connection_operation_batching.h"

namespace net::http {

using platform::Error;
using platform::Value;

const NKOperationClass& NKXMLRequestOperation::operationClass() {
  // The function-local static runs the lambda once, so the content types are set exactly once,
  // right after the class object is built, and every caller gets the same object.
  static const NKOperationClass& cls = []() -> const NKOperationClass& {
    static const NKOperationClass c(
        "NKXMLRequestOperation", &NKHTTPRequestOperation::operationClass(),
        [](URLRequest r) { return create(std::move(r)); },
        [](const URLRequest& r) { return canProcessRequest(r); });
    setDefaultAcceptableContentTypes(c, ContentTypes{"application/xml", "text/xml"});
    return c;
  }();
  return cls;
}

NKXMLRequestOperation::Ptr NKXMLRequestOperation::create(URLRequest request) {
  return std::make_shared<NKXMLRequestOperation>(std::move(request));
}

NKXMLRequestOperation::NKXMLRequestOperation(URLRequest request)
    : NKHTTPRequestOperation(std::move(request)) {}

bool NKXMLRequestOperation::canProcessRequest(const URLRequest& request) {
  // A .xml extension accepts the request whatever its Accept header says; otherwise matching falls
  // to the Accept header against this class's acceptable types.
  if (pathExtensionOf(request) == "xml") return true;
  return canProcessRequestByAccept(operationClass(), request);
}

platform::dispatch::QueuePtr NKXMLRequestOperation::processingQueue() {
  // One concurrent queue, created on first use, is shared by every instance.
  static auto queue =
      platform::dispatch::Queue::createConcurrent(kNKXMLRequestProcessingQueueLabel);
  return queue;
}

std::shared_ptr<NKXMLParser> NKXMLRequestOperation::responseXMLParser() {
  std::lock_guard lock(parseMutex_);
  // Before finish, or with a missing or empty body, the result is null and parser_ stays null, so
  // a later call tries again.
  if (!parser_ && isFinished()) {
    auto data = responseData();
    if (data && !data->empty()) parser_ = std::make_shared<NKXMLParser>(*data);
  }
  return parser_;
}

Value NKXMLRequestOperation::responseXMLDocument() {
  std::lock_guard lock(parseMutex_);
  // A failed parse stores XMLError_, which stops any further attempt; a missing or empty body sets
  // neither, so a later call retries.
  if (!document_ && !XMLError_ && isFinished()) {
    auto data = responseData();
    if (data && !data->empty()) {
      Error error;
      document_ = codecs::XMLTreeParser::dictionaryWithXMLData(
          std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), &error);
      if (!document_) XMLError_ = error;
    }
  }
  return document_;
}

Error NKXMLRequestOperation::XMLError() const {
  std::lock_guard lock(parseMutex_);
  return XMLError_;
}

Error NKXMLRequestOperation::error() {
  // An XML parse error takes precedence over the HTTP layer's error.
  if (Error e = XMLError()) return e;
  return NKHTTPRequestOperation::error();
}

void NKXMLRequestOperation::cancel() {
  NKHTTPRequestOperation::cancel();
  std::lock_guard lock(parseMutex_);
  // The base cancel runs first, outside parseMutex_; only a parser already built has its delegate
  // cleared.
  if (parser_) parser_->setDelegate({});
}

void NKXMLRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success,
                                                          FailureBlock failure) {
  std::weak_ptr<NKXMLRequestOperation> weak =
      std::static_pointer_cast<NKXMLRequestOperation>(shared_from_this());
  // The block holds the operation weakly, so it does not keep it alive; the async work below holds
  // it strongly until the callbacks have run.
  setCompletionBlock([weak, success, failure] {
    auto self = weak.lock();
    if (!self) return;
    processingQueue()->async([self, success, failure] {
      // Builds the parser on the processing queue, so a callback that asks for it later finds it
      // ready; the return value is not needed here.
      self->responseXMLParser();
      if (self->error()) {
        if (failure) {
          url_connection_batching::asyncOnCallbackQueue(
              self->failureQueueOrMain(), [self, failure] { failure(self, self->error()); });
        }
      } else if (success) {
        // Success gets an empty Value; the factory wrappers below fetch the parser or document
        // themselves.
        url_connection_batching::asyncOnCallbackQueue(self->successQueueOrMain(),
                                                      [self, success] { success(self, Value()); });
      }
    });
  });
}

NKXMLRequestOperation::Ptr NKXMLRequestOperation::XMLParserRequestOperationWithRequest(
    URLRequest request, ParserSuccess success, ParserFailure failure) {
  // The Value passed to success is ignored; each callback gets the request, the response and the
  // operation's parser.
  auto op = create(std::move(request));
  op->setCompletionBlockWithSuccess(
      [success](const NKHTTPRequestOperation::Ptr& operation, const Value&) {
        auto self = std::static_pointer_cast<NKXMLRequestOperation>(operation);
        if (success) success(self->request(), self->response(), self->responseXMLParser());
      },
      [failure](const NKHTTPRequestOperation::Ptr& operation, const Error& error) {
        auto self = std::static_pointer_cast<NKXMLRequestOperation>(operation);
        if (failure) failure(self->request(), self->response(), error, self->responseXMLParser());
      });
  return op;
}

NKXMLRequestOperation::Ptr NKXMLRequestOperation::XMLDocumentRequestOperationWithRequest(
    URLRequest request, DocumentSuccess success, DocumentFailure failure) {
  // Like the parser variant, but each callback gets the parsed document, which is built on first
  // request inside the callback.
  auto op = create(std::move(request));
  op->setCompletionBlockWithSuccess(
      [success](const NKHTTPRequestOperation::Ptr& operation, const Value&) {
        auto self = std::static_pointer_cast<NKXMLRequestOperation>(operation);
        if (success) success(self->request(), self->response(), self->responseXMLDocument());
      },
      [failure](const NKHTTPRequestOperation::Ptr& operation, const Error& error) {
        auto self = std::static_pointer_cast<NKXMLRequestOperation>(operation);
        if (failure) failure(self->request(), self->response(), error, self->responseXMLDocument());
      });
  return op;
}

}  // namespace net::http
