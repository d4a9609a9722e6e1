/*
 * Turns an HTTP response body into a property list, XML or binary. The class descriptor registers
 * the type under its superclass with "application/x-plist" as its acceptable content type. The
 * convenience constructor wraps the success and failure callbacks so they receive the request, the
 * response and the parsed list. Parsing runs on a shared concurrent queue, and its result or error
 * is cached under parseMutex_.
 */
#include "net/http/property_list_request_operation.h"

#include "platform/plist/property_list.h"

namespace net::http {

using platform::Error;
using platform::Value;

const NKOperationClass& NKPropertyListRequestOperation::operationClass() {
  // The lambda-initialized static builds and registers the descriptor and sets its content types
  // exactly once, even under concurrent first calls.
  static const NKOperationClass& cls = []() -> const NKOperationClass& {
    static const NKOperationClass c(
        "NKPropertyListRequestOperation", &NKHTTPRequestOperation::operationClass(),
        [](URLRequest r) { return create(std::move(r)); },
        [](const URLRequest& r) { return canProcessRequest(r); });
    setDefaultAcceptableContentTypes(c, ContentTypes{"application/x-plist"});
    return c;
  }();
  return cls;
}

NKPropertyListRequestOperation::Ptr NKPropertyListRequestOperation::create(URLRequest request) {
  return std::make_shared<NKPropertyListRequestOperation>(std::move(request));
}

NKPropertyListRequestOperation::NKPropertyListRequestOperation(URLRequest request)
    : NKHTTPRequestOperation(std::move(request)) {}

bool NKPropertyListRequestOperation::canProcessRequest(const URLRequest& request) {
  // A path extension of "plist" is claimed whatever the Accept header says; any other request is
  // judged by this class's acceptable content types.
  if (pathExtensionOf(request) == "plist") return true;
  return canProcessRequestByAccept(operationClass(), request);
}

platform::dispatch::QueuePtr NKPropertyListRequestOperation::processingQueue() {
  // One queue, made on first use, serves every operation of this class.
  static auto queue =
      platform::dispatch::Queue::createConcurrent(kNKPropertyListRequestProcessingQueueLabel);
  return queue;
}

NKPropertyListRequestOperation::Ptr
NKPropertyListRequestOperation::propertyListRequestOperationWithRequest(URLRequest request,
                                                                        PlistSuccess success,
                                                                        PlistFailure failure) {
  auto op = create(std::move(request));
  op->setCompletionBlockWithSuccess(
      [success](const NKHTTPRequestOperation::Ptr& operation, const Value& plist) {
        // A null success or failure callback is simply not called.
        if (success) success(operation->request(), operation->response(), plist);
      },
      [failure](const NKHTTPRequestOperation::Ptr& operation, const Error& error) {
        if (!failure) return;
        // The cast holds because the operation passed in is the one create() made above.
        auto self = std::static_pointer_cast<NKPropertyListRequestOperation>(operation);
        failure(operation->request(), operation->response(), error, self->responsePropertyList());
      });
  return op;
}

Value NKPropertyListRequestOperation::responsePropertyList() {
  std::lock_guard lock(parseMutex_);
  // Once a list or an error is stored, the cached value is returned without parsing again. Before
  // the operation finishes nothing is cached, so a later call after the finish still parses.
  if (plist_ || plistError_ || !isFinished()) return plist_;
  auto data = responseData();
  // A missing or empty body returns an empty value and records no error, so the next call looks
  // again.
  if (!data || data->empty()) return plist_;
  Error error;
  platform::plist::Format format = platform::plist::kXMLFormat;
  plist_ = platform::plist::parse(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), &error, &format);
  if (plist_) {
    format_ = format;
  } else {
    // A parser that fails without giving an error still leaves a read-corrupt error, so error()
    // reports the failure.
    plistError_ =
        error ? error : Error(platform::kCocoaErrorDomain, platform::plist::kReadCorruptError);
  }
  return plist_;
}

Error NKPropertyListRequestOperation::propertyListError() const {
  std::lock_guard lock(parseMutex_);
  return plistError_;
}

Error NKPropertyListRequestOperation::error() {
  // A parse error takes precedence over the transport error from the base class.
  if (Error e = propertyListError()) return e;
  return NKHTTPRequestOperation::error();
}

void NKPropertyListRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success,
                                                                   FailureBlock failure) {
  // The base class's parsing completion runs responsePropertyList on processingQueue() and then
  // picks the success or failure callback.
  setParsingCompletionBlock(
      processingQueue(),
      [](NKHTTPRequestOperation& op) {
        return static_cast<NKPropertyListRequestOperation&>(op).responsePropertyList();
      },
      std::move(success), std::move(failure));
}

}  // namespace net::http
