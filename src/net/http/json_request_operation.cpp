#include "net/http/json_request_operation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "codecs/json_decoder.h"
#include "platform/foundation/format.h"
#include "platform/foundation/string_encoding.h"
#include "platform/urlloading/url_request.h"

namespace net::http {

using platform::Error;
using platform::Value;

namespace {

// For the error message: a short excerpt (errorExcerpt) of the UTF-8 text of
// bytes that are not valid in their encoding, with each bad byte shown as
// U+FFFD. Only the bytes the excerpt can show are looked at (each gives at
// least one byte of text), and one more, which tells it the body goes on.
std::string lossyExcerpt(const platform::Bytes& bytes) {
  std::string out;
  const std::size_t shown = std::min(bytes.size(), platform::urlloading::kErrorExcerptLength + 1);
  for (std::size_t i = 0; i < shown; ++i) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(bytes[i]));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return platform::urlloading::errorExcerpt(out, false);
}

// Whether every byte is ASCII, which makes the text UTF-8 as it stands:
// JSON replies mostly are, and a look at eight bytes at a time spares them
// the walk through UTF-8's sequences.
bool isASCII(std::string_view bytes) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + sizeof seen <= bytes.size(); i += sizeof seen) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    seen |= word;
  }
  for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

}  // namespace

const NKOperationClass& NKJSONRequestOperation::operationClass() {
  static const NKOperationClass& cls = []() -> const NKOperationClass& {
    static const NKOperationClass c(
        "NKJSONRequestOperation", &NKHTTPRequestOperation::operationClass(),
        [](URLRequest r) { return create(std::move(r)); },
        [](const URLRequest& r) { return canProcessRequest(r); });
    setDefaultAcceptableContentTypes(
        c, ContentTypes{"application/json", "text/json", "text/javascript"});
    return c;
  }();
  return cls;
}

NKJSONRequestOperation::Ptr NKJSONRequestOperation::create(URLRequest request) {
  return std::make_shared<NKJSONRequestOperation>(std::move(request));
}

NKJSONRequestOperation::NKJSONRequestOperation(URLRequest request)
    : NKHTTPRequestOperation(std::move(request)) {}

bool NKJSONRequestOperation::canProcessRequest(const URLRequest& request) {
  if (pathExtensionOf(request) == "json") return true;
  return canProcessRequestByAccept(operationClass(), request);
}

platform::dispatch::QueuePtr NKJSONRequestOperation::processingQueue() {
  static platform::dispatch::QueuePtr queue =
      platform::dispatch::Queue::createConcurrent(kNKJSONRequestProcessingQueueLabel);
  return queue;
}

NKJSONRequestOperation::Ptr NKJSONRequestOperation::JSONRequestOperationWithRequest(
    URLRequest request, JSONSuccess success, JSONFailure failure) {
  auto op = create(std::move(request));
  op->setCompletionBlockWithSuccess(
      [success](const NKHTTPRequestOperation::Ptr& operation, const Value& json) {
        if (success) success(operation->request(), operation->response(), json);
      },
      [failure](const NKHTTPRequestOperation::Ptr& operation, const Error& error) {
        if (!failure) return;
        auto json = std::static_pointer_cast<NKJSONRequestOperation>(operation)->responseJSON();
        failure(operation->request(), operation->response(), error, json);
      });
  return op;
}

Value NKJSONRequestOperation::responseJSON() {
  std::lock_guard lock(parseMutex_);
  if (parsed_ || !isFinished()) return responseJSON_;
  const platform::Bytes* body;
  {
    std::lock_guard bodyLock(lock_);
    const auto& data = responseDataRef();
    if (!data || data->empty()) return responseJSON_;
    // Final once the operation finished: read in place below.
    body = &*data;
  }
  parsed_ = true;
  Error error;
  // A UTF-8 body (the usual case) is parsed where it lies, after the check
  // responseString() makes: its text copy would cost an allocation and a
  // copy of every byte. Other encodings go through responseString().
  std::optional<std::string> decoded;
  std::optional<std::string_view> text;
  const std::optional<NKTextEncoding> encoding = responseStringEncoding();
  if (encoding && encoding->encoding == platform::StringEncoding::UTF8) {
    const std::string_view bytes(reinterpret_cast<const char*>(body->data()), body->size());
    if (isASCII(bytes) || platform::isValidUTF8(bytes)) text = bytes;
  } else if ((decoded = responseString())) {
    text = *decoded;
  }
  if (text && *text != " ") {
    const std::uint64_t options = readingOptions_;
    responseJSON_ =
        (options & kJSONReadingMutableContainers)
            ? codecs::mutableObjectFromJSONString(*text, codecs::JTParseFlagNone, &error)
            : codecs::objectFromJSONString(*text, codecs::JTParseFlagNone, &error);
    if (responseJSON_) error = Error();
  } else if (!text) {
    // Bytes that are not text in their encoding: a failure, not an empty success.
    Value info = Value::dictionary(
        {{platform::kLocalizedDescriptionKey,
          Value("Operation responseData failed decoding as a UTF-8 string")},
         {platform::kLocalizedFailureReasonErrorKey,
          Value(platform::format("Could not decode string: %@", lossyExcerpt(*body)))}});
    error = Error(kNKNetworkingErrorDomain, kNKErrorUnacceptableContentType, info);
  }
  JSONError_ = error;
  return responseJSON_;
}

Error NKJSONRequestOperation::error() {
  {
    std::lock_guard lock(parseMutex_);
    if (JSONError_) return JSONError_;
  }
  return NKHTTPRequestOperation::error();
}

void NKJSONRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success,
                                                           FailureBlock failure) {
  setParsingCompletionBlock(
      processingQueue(),
      [](NKHTTPRequestOperation& op) {
        return static_cast<NKJSONRequestOperation&>(op).responseJSON();
      },
      std::move(success), std::move(failure));
}

}  // namespace net::http
