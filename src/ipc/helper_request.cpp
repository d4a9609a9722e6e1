#include "ipc/helper_request.h"

#include <type_traits>

#include "platform/foundation/format.h"

namespace ipc {

using platform::Value;
using platform::ValueKind;

NumberOrText::NumberOrText(std::string text) : value_(Value(std::move(text))) {}
NumberOrText::NumberOrText(std::int64_t number) : value_(Value(number)) {}

std::optional<NumberOrText> NumberOrText::fromValue(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Real:
    case ValueKind::String:
      return NumberOrText(value);
    default:
      return std::nullopt;
  }
}

std::string NumberOrText::text() const {
  return value_.isString() ? value_.asString() : platform::format("%@", value_);
}

namespace {

const char* kindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::None:
    case ValueKind::Null:
      return "nothing";
    case ValueKind::Bool:
      return "a boolean";
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Real:
      return "a number";
    case ValueKind::String:
      return "a string";
    case ValueKind::Data:
      return "data";
    case ValueKind::Date:
      return "a date";
    case ValueKind::Array:
      return "an array";
    case ValueKind::Dictionary:
      return "a dictionary";
  }
  return "an unknown value";
}

bool wrongKind(const char* key, const char* wanted, const Value& got, std::string* problem) {
  if (problem)
    *problem = platform::format("\"%s\" must be %s, not %s", key, wanted, kindName(got.kind()));
  return false;
}

// Reads one field of `request` into `out` by the kind of its member.
template <class R>
bool readField(const Value& request, const RequestField<R>& field, R* out, std::string* problem) {
  const Value v = request[field.key];
  if (v.isNone() || v.isNull()) return true;  // absent: the field stays unset
  return std::visit(
      [&](auto member) -> bool {
        using T = std::remove_reference_t<decltype(out->*member)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (!v.isString()) return wrongKind(field.key, "a string", v, problem);
          out->*member = v.asString();
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          // A number's truth value, as the account's own flags take it.
          if (!v.isNumber()) return wrongKind(field.key, "a boolean", v, problem);
          out->*member = v.asBool();
        } else if constexpr (std::is_same_v<T, std::optional<NumberOrText>>) {
          std::optional<NumberOrText> n = NumberOrText::fromValue(v);
          if (!n) return wrongKind(field.key, "a number or its text", v, problem);
          out->*member = std::move(n);
        } else {
          if (!v.isArray()) return wrongKind(field.key, "an array", v, problem);
          std::vector<NumberOrText> list;
          for (const Value& entry : v.elements()) {
            std::optional<NumberOrText> n = NumberOrText::fromValue(entry);
            if (!n) {
              if (problem)
                *problem = platform::format(
                    "\"%s\" must be an array of numbers or their text, not one holding %s",
                    field.key, kindName(entry.kind()));
              return false;
            }
            list.push_back(std::move(*n));
          }
          out->*member = std::move(list);
        }
        return true;
      },
      field.member);
}

template <class R>
bool readFields(const Value& request, std::span<const RequestField<R>> fields, R* out,
                std::string* problem) {
  for (const RequestField<R>& field : fields)
    if (!readField(request, field, out, problem)) return false;
  return true;
}

// Writes every set field of `in` into the mutable dictionary `out`.
template <class R>
void writeFields(const R& in, std::span<const RequestField<R>> fields, Value& out) {
  for (const RequestField<R>& field : fields) {
    std::visit(
        [&](auto member) {
          const auto& held = in.*member;
          if (!held) return;
          using T = std::remove_cvref_t<decltype(*held)>;
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
            out.set(field.key, Value(*held));
          } else if constexpr (std::is_same_v<T, NumberOrText>) {
            out.set(field.key, held->value());
          } else {
            std::vector<Value> list;
            for (const NumberOrText& entry : *held) list.push_back(entry.value());
            out.set(field.key, Value::array(std::move(list)));
          }
        },
        field.member);
  }
}

Value accountBase(const Value& account) {
  return account.isDictionary() ? account.mutableCopy() : Value::mutableDictionary();
}

const char* operationName(HelperOperation operation) {
  for (const HelperOperationName& entry : kHelperOperations)
    if (entry.operation == operation) return entry.name;
  return kUnservedOperation;
}

// The request R read from `dictionary`, kept as its account.
template <class R>
std::optional<R> fromAccount(const Value& dictionary, std::string* problem) {
  std::optional<R> request = R::parse(dictionary, problem);
  if (request) request->account = dictionary;
  return request;
}

// The account, the fields of R, then the operation.
template <class R>
Value plainDictionary(const R& request) {
  Value out = accountBase(request.account);
  writeFields(request, R::fields(), out);
  out.set(kOperationKey, Value(operationName(R::kOperation)));
  return out;
}

template <class R>
std::optional<R> parsePlain(const Value& dictionary, std::string* problem) {
  R request;
  if (!readFields(dictionary, R::fields(), &request, problem)) return std::nullopt;
  return request;
}

}  // namespace

std::span<const RequestField<PPTPRequest>> PPTPRequest::fields() { return kPPTPRequestFields; }
std::optional<PPTPRequest> PPTPRequest::forAccount(const Value& accountDictionary,
                                                   std::string* problem) {
  return fromAccount<PPTPRequest>(accountDictionary, problem);
}
Value PPTPRequest::toDictionary() const { return plainDictionary(*this); }
std::optional<PPTPRequest> PPTPRequest::parse(const Value& request, std::string* problem) {
  return parsePlain<PPTPRequest>(request, problem);
}

std::span<const RequestField<L2TPRequest>> L2TPRequest::fields() { return kL2TPRequestFields; }
std::optional<L2TPRequest> L2TPRequest::forAccount(const Value& accountDictionary,
                                                   std::string* problem) {
  return fromAccount<L2TPRequest>(accountDictionary, problem);
}
Value L2TPRequest::toDictionary() const { return plainDictionary(*this); }
std::optional<L2TPRequest> L2TPRequest::parse(const Value& request, std::string* problem) {
  return parsePlain<L2TPRequest>(request, problem);
}

std::span<const RequestField<IPSecRequest>> IPSecRequest::fields() { return kIPSecRequestFields; }
std::optional<IPSecRequest> IPSecRequest::forAccount(const Value& accountDictionary,
                                                     std::string* problem) {
  return fromAccount<IPSecRequest>(accountDictionary, problem);
}
Value IPSecRequest::toDictionary() const { return plainDictionary(*this); }
std::optional<IPSecRequest> IPSecRequest::parse(const Value& request, std::string* problem) {
  return parsePlain<IPSecRequest>(request, problem);
}

std::span<const RequestField<SSTPRequest>> SSTPRequest::fields() { return kSSTPRequestFields; }
std::optional<SSTPRequest> SSTPRequest::forAccount(const Value& accountDictionary,
                                                   std::string sstpLocation,
                                                   std::string sstpOptions, std::string* problem) {
  std::optional<SSTPRequest> request = fromAccount<SSTPRequest>(accountDictionary, problem);
  if (!request) return std::nullopt;
  request->sstpLocation = std::move(sstpLocation);
  request->sstpOptions = std::move(sstpOptions);
  return request;
}
Value SSTPRequest::toDictionary() const { return plainDictionary(*this); }
std::optional<SSTPRequest> SSTPRequest::parse(const Value& request, std::string* problem) {
  return parsePlain<SSTPRequest>(request, problem);
}

std::span<const RequestField<OpenVPNSettings>> OpenVPNSettings::fields() {
  return kOpenVPNSettingsFields;
}
std::optional<OpenVPNSettings> OpenVPNSettings::parse(const Value& request, std::string* problem) {
  return parsePlain<OpenVPNSettings>(request, problem);
}

std::span<const RequestField<OpenVPNRequest>> OpenVPNRequest::fields() {
  return kOpenVPNRequestFields;
}
std::optional<OpenVPNRequest> OpenVPNRequest::forAccount(const Value& accountDictionary,
                                                         std::string openVPNPath,
                                                         std::vector<NumberOrText> ports,
                                                         bool proxy, std::string* problem) {
  std::optional<OpenVPNRequest> request = fromAccount<OpenVPNRequest>(accountDictionary, problem);
  if (!request) return std::nullopt;
  request->openVPNPath = std::move(openVPNPath);
  request->settings.portList = std::move(ports);
  if (proxy)
    request->settings.proxyEnabled = true;
  else
    request->settings.proxyEnabled.reset();
  return request;
}
Value OpenVPNRequest::toDictionary() const {
  Value out = accountBase(account);
  writeFields(*this, fields(), out);
  writeFields(settings, OpenVPNSettings::fields(), out);
  out.set(kOperationKey, Value(operationName(kOperation)));
  return out;
}
std::optional<OpenVPNRequest> OpenVPNRequest::parse(const Value& request, std::string* problem) {
  std::optional<OpenVPNRequest> parsed = parsePlain<OpenVPNRequest>(request, problem);
  if (!parsed) return std::nullopt;
  std::optional<OpenVPNSettings> settings = OpenVPNSettings::parse(request, problem);
  if (!settings) return std::nullopt;
  parsed->settings = std::move(*settings);
  return parsed;
}

namespace {

template <class R>
void addSecrets(std::span<const RequestField<R>> fields, std::vector<const char*>* keys) {
  for (const RequestField<R>& field : fields) {
    if (!field.secret) continue;
    bool known = false;
    for (const char* k : *keys) known = known || std::string_view(k) == field.key;
    if (!known) keys->push_back(field.key);
  }
}

}  // namespace

std::span<const char* const> requestSecretKeys() {
  static const std::vector<const char*> keys = [] {
    std::vector<const char*> all;
    addSecrets(PPTPRequest::fields(), &all);
    addSecrets(L2TPRequest::fields(), &all);
    addSecrets(IPSecRequest::fields(), &all);
    addSecrets(SSTPRequest::fields(), &all);
    addSecrets(OpenVPNRequest::fields(), &all);
    addSecrets(OpenVPNSettings::fields(), &all);
    return all;
  }();
  return keys;
}

bool isConnectionRequest(HelperOperation operation) {
  switch (operation) {
    case HelperOperation::PPTPConnectionRequest:
    case HelperOperation::L2TPConnectionRequest:
    case HelperOperation::IPSecConnectionRequest:
    case HelperOperation::SSTPConnectionRequest:
    case HelperOperation::OpenVPNConnectionRequest:
      return true;
    case HelperOperation::CurrentConnectionState:
    case HelperOperation::LogUpdate:
    case HelperOperation::DisconnectConnection:
    case HelperOperation::ProtocolVersion:
      return false;
  }
  return false;
}

std::optional<ConnectionRequest> parseConnectionRequest(HelperOperation operation,
                                                        const Value& request,
                                                        std::string* problem) {
  auto as = [](auto parsed) -> std::optional<ConnectionRequest> {
    if (!parsed) return std::nullopt;
    return ConnectionRequest(std::move(*parsed));
  };
  switch (operation) {
    case HelperOperation::PPTPConnectionRequest:
      return as(PPTPRequest::parse(request, problem));
    case HelperOperation::L2TPConnectionRequest:
      return as(L2TPRequest::parse(request, problem));
    case HelperOperation::IPSecConnectionRequest:
      return as(IPSecRequest::parse(request, problem));
    case HelperOperation::SSTPConnectionRequest:
      return as(SSTPRequest::parse(request, problem));
    case HelperOperation::OpenVPNConnectionRequest:
      return as(OpenVPNRequest::parse(request, problem));
    case HelperOperation::CurrentConnectionState:
    case HelperOperation::LogUpdate:
    case HelperOperation::DisconnectConnection:
    case HelperOperation::ProtocolVersion:
      break;
  }
  if (problem) *problem = "the operation carries no connection request";
  return std::nullopt;
}

}  // namespace ipc
