/*
 * Builds operations for image responses. The class registers with image content types as its
 * defaults and claims a request by its URL path extension or by its Accept header. The body is
 * decoded lazily into a shared NKImage under parseMutex_. On completion, the error check, the
 * decoding and any caller processing run on one shared concurrent queue, and only the callbacks go
 * to the success or failure queues.
 */
#include "net/http/image_request_operation.h"

#include "net/http/bitmap_reader.h"
#include "net/http/url_connection_operation_batching.h"

namespace net::http {

using platform::Error;
using platform::Value;

std::optional<NKImage> NKImage::fromData(const platform::Bytes& d) {
  auto size = readBitmapSize(d);
  // A body whose bitmap size cannot be read gives no image rather than an empty one.
  if (!size) return std::nullopt;
  NKImage image;
  image.width = size->width;
  image.height = size->height;
  image.format = std::move(size->format);
  image.data = d;
  return image;
}

const NKOperationClass& NKImageRequestOperation::operationClass() {
  // Function-local static initialisation runs this lambda once, even with concurrent first
  // callers. Constructing c registers it by name and links it to the HTTP class, so it inherits
  // those sets until its own defaults are set on the next step.
  static const NKOperationClass& cls = []() -> const NKOperationClass& {
    static const NKOperationClass c(
        "NKImageRequestOperation", &NKHTTPRequestOperation::operationClass(),
        [](URLRequest r) { return create(std::move(r)); },
        [](const URLRequest& r) { return canProcessRequest(r); });
    setDefaultAcceptableContentTypes(
        c, ContentTypes{"image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico",
                        "image/x-icon", "image/bmp", "image/x-bmp", "image/x-xbitmap",
                        "image/x-win-bitmap"});
    return c;
  }();
  return cls;
}

NKImageRequestOperation::Ptr NKImageRequestOperation::create(URLRequest request) {
  return std::make_shared<NKImageRequestOperation>(std::move(request));
}

NKImageRequestOperation::NKImageRequestOperation(URLRequest request)
    : NKHTTPRequestOperation(std::move(request)) {}

const std::set<std::string>& NKImageRequestOperation::acceptablePathExtensions() {
  static const std::set<std::string> extensions{"tif", "tiff", "jpg", "jpeg", "gif",
                                                "png", "ico",  "bmp", "cur"};
  return extensions;
}

bool NKImageRequestOperation::canProcessRequest(const URLRequest& request) {
  // The extension test wins outright: "photo.png" is claimed whatever it accepts. The set is
  // lower-case, so an extension not found in it falls through to the Accept test.
  if (acceptablePathExtensions().count(pathExtensionOf(request))) return true;
  return canProcessRequestByAccept(operationClass(), request);
}

platform::dispatch::QueuePtr NKImageRequestOperation::processingQueue() {
  // Created on first call and shared by every image operation.
  static auto queue =
      platform::dispatch::Queue::createConcurrent(kNKImageRequestProcessingQueueLabel);
  return queue;
}

NKImageRequestOperation::ImagePtr NKImageRequestOperation::responseImage() {
  // parseMutex_ makes concurrent callers decode at most once. A body that fails to decode leaves
  // image_ empty, so a later call tries again. Before the operation finishes, image_ is returned
  // as it stands.
  std::lock_guard lock(parseMutex_);
  if (!image_ && isFinished()) {
    auto data = responseData();
    if (data && !data->empty()) {
      if (auto image = NKImage::fromData(*data)) image_ = std::make_shared<NKImage>(*image);
    }
  }
  return image_;
}

void NKImageRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success,
                                                            FailureBlock failure) {
  // shared_from_this requires the operation to be owned by a shared_ptr already. The weak capture
  // keeps the block from holding the operation alive; if the operation is gone when the block
  // runs, no callback fires.
  std::weak_ptr<NKImageRequestOperation> weak =
      std::static_pointer_cast<NKImageRequestOperation>(shared_from_this());
  setCompletionBlock([weak, success, failure] {
    auto self = weak.lock();
    if (!self) return;
    processingQueue()->async([self, success, failure] {
      if (self->error()) {
        if (failure) {
          url_connection_batching::asyncOnCallbackQueue(
              self->failureQueueOrMain(), [self, failure] { failure(self, self->error()); });
        }
        return;
      }
      // This caches the image before the success callback, so responseImage() there returns it at
      // once. The generic success block gets an empty Value, and the image is read through
      // responseImage().
      self->responseImage();
      if (success)
        url_connection_batching::asyncOnCallbackQueue(self->successQueueOrMain(),
                                                      [self, success] { success(self, Value()); });
    });
  });
}

NKImageRequestOperation::Ptr NKImageRequestOperation::imageRequestOperationWithRequest(
    URLRequest request, ProcessingBlock processing, ImageSuccess success, ImageFailure failure) {
  auto op = create(std::move(request));
  op->setCompletionBlockWithSuccess(
      [processing, success](const NKHTTPRequestOperation::Ptr& operation, const Value&) {
        auto self = std::static_pointer_cast<NKImageRequestOperation>(operation);
        // This may be null when the body was empty or undecodable, and success still runs with it.
        ImagePtr image = self->responseImage();
        if (!success) return;
        if (!processing) {
          success(self->request(), self->response(), image);
          return;
        }
        // With a processing block, the work hops back to the processing queue, and only the
        // processed image reaches the success queue.
        processingQueue()->async([self, image, processing, success] {
          ImagePtr processed = processing(image);
          url_connection_batching::asyncOnCallbackQueue(
              self->successQueueOrMain(), [self, processed, success] {
                success(self->request(), self->response(), processed);
              });
        });
      },
      [failure](const NKHTTPRequestOperation::Ptr& operation, const Error& error) {
        if (failure) failure(operation->request(), operation->response(), error);
      });
  return op;
}

NKImageRequestOperation::Ptr NKImageRequestOperation::imageRequestOperationWithRequest(
    URLRequest request, std::function<void(const ImagePtr&)> success) {
  // A convenience form with no processing and no failure callback, whose success receives just the
  // image.
  return imageRequestOperationWithRequest(
      std::move(request), nullptr,
      [success](const URLRequest&, const std::optional<URLResponse>&, const ImagePtr& image) {
        if (success) success(image);
      },
      nullptr);
}

}  // namespace net::http
