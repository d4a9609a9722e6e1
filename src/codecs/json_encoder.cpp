/*
 * Serialises a Value to JSON and returns it as bytes or a string. All the public entry points call
 * serializeObject, which builds a fresh JTSerializer and calls serialize. serialize checks that
 * the option bits agree, takes a State (reusing the thread's spare one if there is one) and
 * configures it. It then checks the top object's kind, lets State::encode write into the State's
 * output buffer, and converts that buffer to the requested form. releaseState resets the State and
 * parks it as the thread's spare. On failure, the State's error is copied to the caller and an
 * empty Value is returned.
 */
#include "codecs/json_encoder.h"

#include <memory>
#include <string>

#include "codecs/json_encoder_state.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/foundation/value_collections.h"

namespace codecs {

using platform::Error;
using platform::Exception;
using platform::Value;
using platform::ValueKind;

JTSerializer::JTSerializer() = default;
// Returns a State still held, for example after serialize threw partway, to the thread's spare
// slot.
JTSerializer::~JTSerializer() { releaseState(); }

namespace {
// The State of the thread's last serialisation, for its next one: a State
// is some 32 KB, which the allocator would otherwise hand out and take back
// (and clear) on every call. A serialisation that starts while another runs
// on the thread (from a formatter) makes its own.
thread_local std::unique_ptr<JTSerializer::State> tSpareState;
// Output buffers beyond this are not kept for the next serialisation.
constexpr std::size_t kKeptOutputCapacity = jt_encode::OutputBuffer::kSmallOutput;
}  // namespace

std::unique_ptr<JTSerializer::State> JTSerializer::takeState() {
  // Moving the spare out empties the slot, so a serialisation nested on the same thread finds it
  // null and allocates its own; startRun runs for reused and new States alike.
  std::unique_ptr<State> state = std::move(tSpareState);
  if (!state) state = std::make_unique<State>();
  state->startRun();
  return state;
}

void JTSerializer::releaseState() {
  if (!state_) return;
  State& s = *state_;
  // The error, the formatter pointer and the kept-alive values are dropped, so the parked spare
  // holds no references into the finished call.
  s.error = Error();
  s.formatter = nullptr;
  s.keepAlive.clear();
  s.sortedEntries.clear();
  // The entries vector keeps its storage for reuse unless it grew beyond 4096 entries; then it is
  // replaced to free the memory.
  if (s.sortedEntries.capacity() > 4096) s.sortedEntries = {};
  s.depth = 0;
  s.nesting = 0;
  s.out.clear();
  if (s.out.capacity() > kKeptOutputCapacity) s.out.release();
  // Only one spare is kept per thread: when a nested run has already parked its State, this one is
  // freed.
  if (!tSpareState) {
    tSpareState = std::move(state_);
  } else {
    state_.reset();
  }
}

Value JTSerializer::serializeObject(const Value& object, std::uint64_t options,
                                    std::uint64_t encodeOption,
                                    const JTUnsupportedFormatter& formatter, Error* error) {
  JTSerializer serializer;
  return serializer.serialize(object, options, encodeOption, formatter, error);
}

Value JTSerializer::serialize(const Value& object, std::uint64_t options,
                              std::uint64_t encodeOption, const JTUnsupportedFormatter& formatter,
                              Error* error) {
  // A none object or conflicting option bits throw, rather than being reported through error.
  auto precondition = [](bool ok, const char* condition) {
    if (!ok) {
      throw Exception(platform::kInternalInconsistencyException,
                      platform::format("Invalid parameter not satisfying: %@", condition));
    }
  };
  precondition(!object.isNone(), "object != NULL");
  // CollectionObj excludes both string options, and TrimQuotes is accepted only together with
  // StringObj.
  precondition(!((encodeOption & JTEncodeOptionCollectionObj) &&
                 (encodeOption & (JTEncodeOptionStringObj | JTEncodeOptionStringObjTrimQuotes))),
               "(encodeOption & JTEncodeOptionCollectionObj) excludes the string options");
  precondition(!((encodeOption & JTEncodeOptionStringObjTrimQuotes) &&
                 !(encodeOption & JTEncodeOptionStringObj)),
               "JTEncodeOptionStringObjTrimQuotes requires JTEncodeOptionStringObj");

  // Drops any State left on this object, such as one from a call that threw, before taking
  // another.
  releaseState();
  state_ = takeState();
  State& s = *state_;
  s.options = options;
  s.pretty = (options & JTSerializeOptionPretty) != 0;
  s.slashEscaped = (options & JTSerializeOptionEscapeSlash) != 0;
  s.encodeOption = encodeOption;
  s.formatter = &formatter;
  s.out.reserve(4096);

  Value result;
  bool ok = true;
  // The top-level kind is checked before encoding, and a mismatch is recorded through fail. For
  // example, JSONData given a string fails here with its class name.
  if ((encodeOption & JTEncodeOptionCollectionObj) && !object.isArray() && !object.isDictionary()) {
    s.fail(
        platform::format("Unable to serialize object class %@, expected an array or a dictionary.",
                         className(object)));
    ok = false;
  } else if ((encodeOption & JTEncodeOptionStringObj) && !object.isString()) {
    s.fail(platform::format("Unable to serialize object class %@, expected a string.",
                            className(object)));
    ok = false;
  }
  if (ok) ok = s.encode(object, nullptr);
  if (ok) {
    // The mask selects the result form; any other value leaves result none, with the error set.
    switch (encodeOption & JTEncodeOptionAsTypeMask) {
      case JTEncodeOptionReturnData: {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.out.data());
        result = Value::data(platform::Bytes(p, p + s.out.size()));
        break;
      }
      case JTEncodeOptionReturnString:
        // A block that would not be kept for the next serialisation is
        // handed over as it is.
        if (s.out.capacity() > kKeptOutputCapacity) {
          const std::size_t n = s.out.size();
          result = Value::adoptString(s.out.takeBytes(), n);
        } else {
          // A small buffer is copied, so it stays with the State for the next serialisation.
          result = Value(std::string(s.out.data(), s.out.size()));
        }
        break;
      default:
        s.fail("Unknown encode as type.");
    }
  }
  // error is written only on failure and may be null; on success it is left untouched.
  if (result.isNone() && error != nullptr) *error = s.error;
  releaseState();
  return result;
}

namespace {
Value run(const Value& object, std::uint64_t options, std::uint64_t encodeOption,
          const JTUnsupportedFormatter& formatter, Error* error) {
  return JTSerializer::serializeObject(object, options, encodeOption, formatter, error);
}
// A function-local static, so the formatter pointer stored in the State stays valid for every
// call.
const JTUnsupportedFormatter& noFormatter() {
  static const JTUnsupportedFormatter f;
  return f;
}
}  // namespace

Value JSONData(const Value& collection, std::uint64_t options, Error* error) {
  return run(collection, options, JTEncodeOptionReturnData | JTEncodeOptionCollectionObj,
             noFormatter(), error);
}

Value JSONDataWithFormatter(const Value& collection, std::uint64_t options,
                            const JTUnsupportedFormatter& formatter, Error* error) {
  return run(collection, options, JTEncodeOptionReturnData | JTEncodeOptionCollectionObj, formatter,
             error);
}

Value JSONString(const Value& collection, std::uint64_t options, Error* error) {
  return run(collection, options, JTEncodeOptionReturnString | JTEncodeOptionCollectionObj,
             noFormatter(), error);
}

Value JSONStringWithFormatter(const Value& collection, std::uint64_t options,
                              const JTUnsupportedFormatter& formatter, Error* error) {
  return run(collection, options, JTEncodeOptionReturnString | JTEncodeOptionCollectionObj,
             formatter, error);
}

// With includeQuotes false, TrimQuotes is added to the StringObj option.
Value stringJSONData(const Value& string, std::uint64_t options, bool includeQuotes, Error* error) {
  return run(string, options,
             JTEncodeOptionReturnData | JTEncodeOptionStringObj |
                 (includeQuotes ? 0 : JTEncodeOptionStringObjTrimQuotes),
             noFormatter(), error);
}

Value stringJSONString(const Value& string, std::uint64_t options, bool includeQuotes,
                       Error* error) {
  return run(string, options,
             JTEncodeOptionReturnString | JTEncodeOptionStringObj |
                 (includeQuotes ? 0 : JTEncodeOptionStringObjTrimQuotes),
             noFormatter(), error);
}

}  // namespace codecs
