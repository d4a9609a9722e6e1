/*
 * Converts the helper's connection requests between their typed form and the dictionaries that
 * cross the channel, and checks their values before anything uses them. A client calls a type's
 * forAccount, which parses the account dictionary as the request and keeps it whole; toDictionary
 * then writes a copy of that account, every set field from the type's field table, and the
 * operation name. The helper calls parseConnectionRequest, which picks the type by operation and
 * reads each field by the kind of its member. It then runs ValueChecks over the result, which
 * keeps only the first refused value. The file also gathers the secret keys from every field
 * table, quotes values for OpenVPN's management interface, and holds the cipher list the checks
 * accept.
 */
#include "ipc/helper_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include "platform/foundation/format.h"
#include "platform/foundation/string_encoding.h"

namespace ipc {

using platform::Value;
using platform::ValueKind;

// Both constructors keep the value as a platform Value, so value() hands it on to a dictionary in
// the kind it was built with.
NumberOrText::NumberOrText(std::string text) : value_(Value(std::move(text))) {}
NumberOrText::NumberOrText(std::int64_t number) : value_(Value(number)) {}

// Integers, unsigned integers, reals and strings are wrapped unchanged; any other kind (boolean,
// data, array...) gives nullopt, which the readers report as the wrong kind.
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

// A string is returned as it is and a number as its "%@" text, so the checks can parse a port
// given as the number 443 and the text "443" the same way.
std::string NumberOrText::text() const {
  return value_.isString() ? value_.asString() : platform::format("%@", value_);
}

namespace {

// The phrase for a value's kind that the "must be X, not Y" problems use.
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
  // Reached only for a kind value outside the enum.
  return "an unknown value";
}

// Returns false every time, so a reader can return it directly. Nothing is written when `problem`
// is null.
bool wrongKind(const char* key, const char* wanted, const Value& got, std::string* problem) {
  if (problem)
    *problem = platform::format("\"%s\" must be %s, not %s", key, wanted, kindName(got.kind()));
  return false;
}

// Reads one field of `request` into `out` by the kind of its member.
template <class R>
bool readField(const Value& request, const RequestField<R>& field, R* out, std::string* problem) {
  // A missing key gives a None value, not an error, so optional fields need no lookup of their
  // own.
  const Value v = request[field.key];
  // A null counts as missing too; the member keeps whatever it held, which is nullopt when the
  // request is freshly built.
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
          // The wire may carry a number either as a number or as its text; both are kept as they
          // came.
          std::optional<NumberOrText> n = NumberOrText::fromValue(v);
          if (!n) return wrongKind(field.key, "a number or its text", v, problem);
          out->*member = std::move(n);
        } else {
          // The remaining member kind, a list of NumberOrText.
          if (!v.isArray()) return wrongKind(field.key, "an array", v, problem);
          std::vector<NumberOrText> list;
          for (const Value& entry : v.elements()) {
            std::optional<NumberOrText> n = NumberOrText::fromValue(entry);
            // One bad entry fails the whole field. The member is left as it was, not half filled.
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

// Stops at the first field that fails, so `problem` describes only that one. The fields read
// before it are kept in `out`, but parsePlain throws the request away.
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
  // Only set fields are written. An unset field leaves the dictionary's existing entry for that
  // key, such as the account's own, as it is.
  for (const RequestField<R>& field : fields) {
    std::visit(
        [&](auto member) {
          const auto& held = in.*member;
          if (!held) return;
          using T = std::remove_cvref_t<decltype(*held)>;
          // Strings and booleans become Values of their own kind; NumberOrText passes on the Value
          // it holds.
          if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
            out.set(field.key, Value(*held));
          } else if constexpr (std::is_same_v<T, NumberOrText>) {
            out.set(field.key, held->value());
          } else {
            // Lists go out as arrays of their entries' Values, in order.
            std::vector<Value> list;
            for (const NumberOrText& entry : *held) list.push_back(entry.value());
            out.set(field.key, Value::array(std::move(list)));
          }
        },
        field.member);
  }
}

// A non-dictionary account gives an empty mutable dictionary, so the request fields and the
// operation still go out.
Value accountBase(const Value& account) {
  return account.isDictionary() ? account.mutableCopy() : Value::mutableDictionary();
}

// Linear search of kHelperOperations. An operation without a row gets kUnservedOperation, which no
// helper serves.
const char* operationName(HelperOperation operation) {
  for (const HelperOperationName& entry : kHelperOperations)
    if (entry.operation == operation) return entry.name;
  return kUnservedOperation;
}

// The request R read from `dictionary`, kept as its account.
template <class R>
std::optional<R> fromAccount(const Value& dictionary, std::string* problem) {
  // The account dictionary is parsed as the request itself, so a request built from an account is
  // read by the same rules the helper uses.
  std::optional<R> request = R::parse(dictionary, problem);
  // The whole dictionary is kept, so toDictionary sends back every entry of the account and not
  // only the typed fields.
  if (request) request->account = dictionary;
  return request;
}

// The account, the fields of R, then the operation.
template <class R>
Value plainDictionary(const R& request) {
  // The order matters: the account first, then the typed fields over it, then the operation last,
  // so that an "operation" entry in the account can never replace the real one.
  Value out = accountBase(request.account);
  writeFields(request, R::fields(), out);
  out.set(kOperationKey, Value(operationName(R::kOperation)));
  return out;
}

template <class R>
std::optional<R> parsePlain(const Value& dictionary, std::string* problem) {
  // Starts from a default request, so each field the dictionary lacks stays nullopt.
  R request;
  if (!readFields(dictionary, R::fields(), &request, problem)) return std::nullopt;
  return request;
}

}  // namespace

// Each plain request type binds its field table to the shared templates. PPTP, L2TP and IPSec
// differ only in their tables.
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
  // The SSTP client's location and options come from the caller. They replace any values the
  // account dictionary held under those keys.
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

// The OpenVPN settings have their own field table and are read and written beside the request's
// fields. They are not a request of their own.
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
  // The caller's port list replaces the account's.
  request->settings.portList = std::move(ports);
  // When there is no proxy, the field is reset rather than set to false, so writeFields adds no
  // proxyEnabled value of its own.
  if (proxy)
    request->settings.proxyEnabled = true;
  else
    request->settings.proxyEnabled.reset();
  return request;
}
Value OpenVPNRequest::toDictionary() const {
  // Both tables write into one flat dictionary, so the settings sit beside the request fields
  // rather than under a key of their own.
  Value out = accountBase(account);
  writeFields(*this, fields(), out);
  writeFields(settings, OpenVPNSettings::fields(), out);
  out.set(kOperationKey, Value(operationName(kOperation)));
  return out;
}
std::optional<OpenVPNRequest> OpenVPNRequest::parse(const Value& request, std::string* problem) {
  // The same dictionary is read twice, once for each table. The first failure ends parsing, and
  // its problem is the one reported.
  std::optional<OpenVPNRequest> parsed = parsePlain<OpenVPNRequest>(request, problem);
  if (!parsed) return std::nullopt;
  std::optional<OpenVPNSettings> settings = OpenVPNSettings::parse(request, problem);
  if (!settings) return std::nullopt;
  parsed->settings = std::move(*settings);
  return parsed;
}

namespace {

// Appends each secret key of `fields` that is not yet in `keys`. Keys are compared as strings, so
// a key shared by several types appears once, where it was first met.
template <class R>
void addSecrets(std::span<const RequestField<R>> fields, std::vector<const char*>* keys) {
  for (const RequestField<R>& field : fields) {
    if (!field.secret) continue;
    bool known = false;
    for (const char* k : *keys) known = known || std::string_view(k) == field.key;
    if (!known) keys->push_back(field.key);
  }
}

// The secret keys of every request type the helper dispatches, in the
// variant's order: a new type's are there without a word here.
template <class... R>
void addRequestSecrets(std::type_identity<std::variant<R...>>, std::vector<const char*>* keys) {
  (addSecrets(R::fields(), keys), ...);
}

}  // namespace

// The keys whose values are secret in any request. It is built once, on the first call, and the
// C++ rules for static locals run that build only once even if threads race to it.
std::span<const char* const> requestSecretKeys() {
  static const std::vector<const char*> keys = [] {
    std::vector<const char*> all;
    addRequestSecrets(std::type_identity<ConnectionRequest>(), &all);
    // The settings are not a member of the ConnectionRequest variant, so their secrets are added
    // on their own.
    addSecrets(OpenVPNSettings::fields(), &all);
    return all;
  }();
  return keys;
}

// Every operation is listed, so a new one makes the compiler warn here until it is sorted.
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
  // Reached only for a value outside the enum.
  return false;
}

// Wraps the value in double quotes and puts a backslash before each backslash or quote. For
// example, a"b becomes "a\"b". A control byte or DEL gives nullopt, because it would break the
// one-line command. Bytes from 0x80 upwards pass.
std::optional<std::string> quoteOpenVPNManagementValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds one management line, for example `password "Auth" "pw"` plus a newline, for the command
// "password" and the value pw.
std::optional<std::string> openVPNAuthCommand(std::string_view command, std::string_view value) {
  std::optional<std::string> quoted = quoteOpenVPNManagementValue(value);
  if (!quoted) return std::nullopt;
  std::string line = std::string(command) + " \"Auth\" " + *quoted + "\n";
  // The limit counts the whole line, newline included. A value that would pass it on its own can
  // still be refused here once the command and quoting are added.
  if (line.size() > kOpenVPNManagementLineMax) return std::nullopt;
  return line;
}

// The part after the last '_': "team_alice" gives "alice", "a_b_c" gives "c", a name with no '_'
// is returned whole, and "alice_" gives an empty name.
std::string openVPNUserName(std::string_view accountName) {
  const std::size_t at = accountName.rfind('_');
  return std::string(at == std::string_view::npos ? accountName : accountName.substr(at + 1));
}

// isCipher compares against this list without regard to letter case. The span points at a static
// array that lives as long as the program.
std::span<const char* const> openVPNCiphers() {
  // What `openvpn --show-ciphers` prints on Debian 12 (OpenVPN 2.6.14 with
  // OpenSSL 3.0, default provider), both of its lists: the 128-bit block
  // ciphers and the deprecated 64-bit block ones it still takes.
  static constexpr const char* kCiphers[] = {
      "AES-128-CBC",       "AES-128-CFB",       "AES-128-CFB1",      "AES-128-CFB8",
      "AES-128-GCM",       "AES-128-OFB",       "AES-192-CBC",       "AES-192-CFB",
      "AES-192-CFB1",      "AES-192-CFB8",      "AES-192-GCM",       "AES-192-OFB",
      "AES-256-CBC",       "AES-256-CFB",       "AES-256-CFB1",      "AES-256-CFB8",
      "AES-256-GCM",       "AES-256-OFB",       "ARIA-128-CBC",      "ARIA-128-CFB",
      "ARIA-128-CFB1",     "ARIA-128-CFB8",     "ARIA-128-GCM",      "ARIA-128-OFB",
      "ARIA-192-CBC",      "ARIA-192-CFB",      "ARIA-192-CFB1",     "ARIA-192-CFB8",
      "ARIA-192-GCM",      "ARIA-192-OFB",      "ARIA-256-CBC",      "ARIA-256-CFB",
      "ARIA-256-CFB1",     "ARIA-256-CFB8",     "ARIA-256-GCM",      "ARIA-256-OFB",
      "CAMELLIA-128-CBC",  "CAMELLIA-128-CFB",  "CAMELLIA-128-CFB1", "CAMELLIA-128-CFB8",
      "CAMELLIA-128-OFB",  "CAMELLIA-192-CBC",  "CAMELLIA-192-CFB",  "CAMELLIA-192-CFB1",
      "CAMELLIA-192-CFB8", "CAMELLIA-192-OFB",  "CAMELLIA-256-CBC",  "CAMELLIA-256-CFB",
      "CAMELLIA-256-CFB1", "CAMELLIA-256-CFB8", "CAMELLIA-256-OFB",  "CHACHA20-POLY1305",
      "SM4-CBC",           "SM4-CFB",           "SM4-OFB",           "DES-EDE-CBC",
      "DES-EDE-CFB",       "DES-EDE-OFB",       "DES-EDE3-CBC",      "DES-EDE3-CFB",
      "DES-EDE3-CFB1",     "DES-EDE3-CFB8",     "DES-EDE3-OFB",
  };
  return kCiphers;
}

namespace {

// Bytes below 0x20 and DEL count as control characters. Bytes from 0x80 upwards do not, so UTF-8
// text passes this test.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// inet_pton needs a NUL-terminated string, hence the copy. For AF_INET it takes only the four-part
// dotted decimal form.
bool isIPv4(std::string_view s) {
  in_addr a;
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool isIPv6(std::string_view s) {
  in6_addr a;
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// RFC 1123: labels of 1-63 letters, digits and '-' (not first or last),
// at most 253 in all, one final '.' allowed. '_' is taken inside a label,
// as resolvers take it. A last label of digits only is no host name (it
// would read as an IPv4 address in another form: "10.1", "1234").
bool isHostName(std::string_view s) {
  // "example.com." and "example.com" are checked alike, and the length limit then applies without
  // the final dot.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::string_view label;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    // When there is no further dot, the count is npos, and substr takes the rest of the string as
    // the last label.
    label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // `label` still holds the last label after the loop. For example, "10.1" is not IPv4 for
  // inet_pton and is refused here, so it is taken in neither form, while "host1.example" passes.
  return !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty string fails all three tests.
bool isHost(std::string_view s) { return isIPv4(s) || isIPv6(s) || isHostName(s); }

// A decimal number of at most `digits` digits, nothing else.
std::optional<long> decimal(std::string_view s, std::size_t digits = 5) {
  // At most five digits keeps n at or below 99999, so it cannot overflow. Leading zeros are taken:
  // "080" gives 80, and "123456" is refused for its length alone.
  if (s.empty() || s.size() > digits) return std::nullopt;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "443" passes; "0", "65536", "" and "+80" are refused.
bool isPort(std::string_view s) {
  const std::optional<long> n = decimal(s);
  return n && *n >= 1 && *n <= 65535;
}

// The SSTP client's server: a host name or IPv4 address with an optional
// ":port", an IPv6 address, or one in brackets with an optional ":port".
bool isSSTPHost(std::string_view s) {
  // A bare IPv6 address holds colons, so it is tried first; otherwise "::1" would be split at its
  // first colon as host and port.
  if (isIPv6(s)) return true;
  std::string_view host = s;
  std::string_view rest;
  // "[::1]:443" gives the address "::1" between the brackets and the rest ":443". A missing ']' or
  // a non-IPv6 address inside the brackets refuses it.
  if (!s.empty() && s.front() == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos || !isIPv6(s.substr(1, close - 1))) return false;
    rest = s.substr(close + 1);
  } else {
    // Split at the first colon: "vpn.example:443" gives the host "vpn.example" and the rest
    // ":443".
    const std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      rest = s.substr(colon);
    }
    if (!isIPv4(host) && !isHostName(host)) return false;
  }
  // The rest must be empty or a colon with a port. "host:" is refused, because an empty port is
  // not a port, and so is "[::1]x".
  return rest.empty() || (rest.front() == ':' && isPort(rest.substr(1)));
}

bool isBase64(std::string_view s) {
  // "QQ==" passes; "QQ=" is refused by its length, and "Q=Q=" because a '=' sits before the last
  // two places.
  if (s.size() % 4 != 0) return false;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      // Only the last one or two, at the end.
      if (i + 2 < s.size()) return false;
      ++padding;
      continue;
    }
    // Once a '=' has been seen, any later character other than '=' is refused.
    if (padding) return false;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// ASCII-only case folding, so "aes-256-gcm" matches "AES-256-GCM".
bool isCipher(std::string_view s) {
  for (const char* name : openVPNCiphers()) {
    const std::string_view n(name);
    if (n.size() == s.size() && std::equal(n.begin(), n.end(), s.begin(), [](char a, char b) {
          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
          return lower(a) == lower(b);
        }))
      return true;
  }
  return false;
}

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Collects the first refused value; every check after it does nothing.
class ValueChecks {
 public:
  // The first refusal, with its key, the field in the user's words and the reason. Later refusals
  // never replace it.
  std::optional<RefusedValue> first;

  // Text without control characters, valid UTF-8, at most `max` bytes;
  // `argument`: it goes on a command line, where a leading '-' would read
  // as an option.
  void text(const char* key, const char* field, const std::optional<std::string>& v,
            std::size_t max, bool argument) {
    // An unset or empty value is not checked. The tests run in a fixed order, so a long value that
    // also holds a control character is reported for the control character.
    if (!nonEmpty(v)) return;
    if (hasControl(*v)) return refuse(key, field, "holds a control character");
    if (!platform::isValidUTF8(*v)) return refuse(key, field, "is not UTF-8 text");
    if (v->size() > max) return refuse(key, field, longerThan(max));
    if (argument && v->front() == '-') return refuse(key, field, "starts with '-'");
  }
  void host(const char* key, const char* field, const std::optional<std::string>& v) {
    // Only an unset value is skipped. An empty address is checked and refused, because isHost
    // fails for "".
    if (!v) return;
    if (hasControl(*v)) return refuse(key, field, "holds a control character");
    if (!isHost(*v)) return refuse(key, field, "is not a host name or an IP address");
  }
  void sstpHost(const char* key, const char* field, const std::optional<std::string>& v) {
    if (!v) return;
    if (hasControl(*v)) return refuse(key, field, "holds a control character");
    if (!isSSTPHost(*v))
      return refuse(key, field, "is not a host name or an IP address with an optional port");
  }
  void port(const char* key, const char* field, const std::optional<NumberOrText>& v) {
    if (!v) return;
    // The port is checked through its text, so the number 443 and "443" get the same answer.
    if (!isPort(v->text())) return refuse(key, field, "is not a port number from 1 to 65535");
  }
  // A decimal number from `low` to `high`, or 0 when `zero` allows it.
  void number(const char* key, const char* field, const std::optional<NumberOrText>& v, long low,
              long high, bool zero) {
    if (!v) return;
    // For example, an MSS of "0" passes because zero is allowed. "500" is refused with "is not a
    // number from 576 to 65535 (or 0)", and a six-digit value is refused however it reads.
    const std::optional<long> n = decimal(v->text());
    if (!n || !((*n >= low && *n <= high) || (zero && *n == 0)))
      return refuse(key, field,
                    "is not a number from " + std::to_string(low) + " to " + std::to_string(high) +
                        (zero ? " (or 0)" : ""));
  }
  void cipher(const char* key, const char* field, const std::optional<std::string>& v) {
    if (!v) return;
    if (!isCipher(*v)) return refuse(key, field, "is not a cipher the installed OpenVPN lists");
  }
  // Printable ASCII only (what every IPsec program takes in a pre-shared key).
  void secret(const char* key, const char* field, const std::optional<std::string>& v,
              std::size_t max) {
    // Characters are checked before length, so an overlong key that holds a tab is reported for
    // the tab.
    if (!nonEmpty(v)) return;
    for (char c : *v) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7e)
        return refuse(key, field, "holds a character other than printable ASCII");
    }
    if (v->size() > max) return refuse(key, field, longerThan(max));
  }
  void base64(const char* key, const char* field, const std::optional<std::string>& v) {
    if (!nonEmpty(v)) return;
    // Length is checked first, so a huge value is refused without scanning it.
    if (v->size() > kCertificateTextMax) return refuse(key, field, longerThan(kCertificateTextMax));
    if (!isBase64(*v)) return refuse(key, field, "is not Base64 text");
  }
  // A value OpenVPN is given on its management interface as `command`.
  void management(const char* key, const char* field, const char* command,
                  const std::string& value) {
    // The value is checked as text first, without the '-' rule, because it goes into a quoted
    // management line and not onto a command line.
    text(key, field, std::optional<std::string>(value), kOpenVPNParameterMax, false);
    // The line is built only when nothing has been refused yet; earlier refusals win anyway. It
    // catches values whose quoting makes the line too long.
    if (!first && !openVPNAuthCommand(command, value))
      refuse(key, field,
             "makes a management command longer than " + std::to_string(kOpenVPNManagementLineMax) +
                 " bytes");
  }

 private:
  static std::string longerThan(std::size_t max) {
    return "is longer than " + std::to_string(max) + " bytes";
  }
  void refuse(const char* key, const char* field, std::string reason) {
    // The reason is kept only when no earlier check refused a value.
    if (!first) first = RefusedValue{key, field, std::move(reason)};
  }
};

// The field names the user sees in place of "%@" in kValueRefusedFormat.
constexpr const char* kServerAddress = "server address";
constexpr const char* kUserName = "user name";
constexpr const char* kPassword = "password";
constexpr const char* kSharedSecret = "shared secret";

// Checks run in the order written, so the server address is reported before a user name or
// password.
void check(const PPTPRequest& r, ValueChecks& c) {
  c.host(kIPKey, kServerAddress, r.ip);
  c.text(kUsernameKey, kUserName, r.username, kPPPValueMax, false);
  c.text(kPasswordKey, kPassword, r.password, kPPPValueMax, false);
}

void check(const L2TPRequest& r, ValueChecks& c) {
  c.host(kIPKey, kServerAddress, r.ip);
  c.text(kUsernameKey, kUserName, r.username, kPPPValueMax, false);
  c.text(kPasswordKey, kPassword, r.password, kPPPValueMax, false);
  // The L2TP pre-shared key takes printable ASCII only, unlike the password, which may be UTF-8.
  c.secret(kIPSecSecretKey, kSharedSecret, r.ipsecSecret, kPPPValueMax);
}

void check(const IPSecRequest& r, ValueChecks& c) {
  // For IPSec, the server address travels under "assigned".
  c.host(kAssignedKey, kServerAddress, r.assigned);
  c.secret(kSharedKeyKey, kSharedSecret, r.sharedKey, kPPPValueMax);
}

void check(const SSTPRequest& r, ValueChecks& c) {
  c.sstpHost(kHostKey, kServerAddress, r.host);
  // The SSTP user name is checked as a command-line argument, so a leading '-' is refused; the
  // password is not.
  c.text(kUsernameKey, kUserName, r.username, kPPPValueMax, true);
  c.text(kPasswordKey, kPassword, r.password, kPPPValueMax, false);
}

void check(const OpenVPNRequest& r, ValueChecks& c) {
  const OpenVPNSettings& s = r.settings;
  c.host(kRemoteKey, kServerAddress, s.remote);
  // With a proxy, only the proxy's address and port are checked. The server's own port and port
  // list are checked only without one.
  if (s.usesProxy()) {
    c.host(kProxyIPKey, "proxy address", s.proxyIp);
    c.port(kProxyPortKey, "proxy port", s.proxyPort);
  } else {
    c.port(kPortKey, "server port", s.port);
    // Every entry of the list is reported under the same key and field name. An absent list checks
    // nothing.
    for (const NumberOrText& entry : s.portList.value_or(std::vector<NumberOrText>{}))
      c.port(kPortListKey, "server port", entry);
  }
  c.cipher(kCipherKey, "encryption cipher", s.cipher);
  // The fragment size and MSS are checked only for UDP.
  if (s.isUDP()) {
    c.number(kFragmentKey, "fragment size", s.fragment, 68, 65535, false);
    c.number(kMSSKey, "maximum segment size (MSS)", s.mss, 576, 65535, true);
  }
  // The scramble word is checked only when a scramble setting is present.
  if (nonEmpty(s.scramble)) {
    c.text(kScrambleKey, "obfuscation (scramble) setting", s.scramble, kOpenVPNParameterMax, true);
    c.text(kScrambleWordKey, "obfuscation (scramble) word", s.scrambleWord, kOpenVPNParameterMax,
           true);
  }
  // The user name and password are answered to OpenVPN's prompt, which
  // comes only with a password.
  if (s.authUserPass) {
    // The whole name is the account's: no control character anywhere in it.
    c.text(kAccountNameKey, kUserName, s.name, std::numeric_limits<std::size_t>::max(), false);
    // The user name sent to OpenVPN is the account name after its last '_'. With no name, the
    // empty user name is what gets checked.
    c.management(kAccountNameKey, kUserName, "username", openVPNUserName(s.name.value_or("")));
    // The password is checked in the same way, as the quoted value of a "password" management
    // command.
    c.management(kAuthUserPassKey, kPassword, "password", *s.authUserPass);
  }
  // Each certificate or key that is present must be Base64 text within kCertificateTextMax.
  c.base64(kCAKey, "CA certificate", s.ca);
  c.base64(kCertKey, "client certificate", s.cert);
  c.base64(kPrivateKeyKey, "private key", s.key);
  c.base64(kTLSKey, "TLS key", s.tls);
}

}  // namespace

// Runs the checks for whichever type the variant holds and returns the first refusal, or nullopt
// when every value passes.
std::optional<RefusedValue> refusedValue(const ConnectionRequest& request) {
  ValueChecks checks;
  std::visit([&](const auto& r) { check(r, checks); }, request);
  return checks.first;
}

std::optional<ConnectionRequest> parseConnectionRequest(HelperOperation operation,
                                                        const Value& request, std::string* problem,
                                                        RefusedValue* refused) {
  // Lifts an optional of one request type into an optional of the variant, keeping a failure as
  // nullopt.
  auto as = [](auto parsed) -> std::optional<ConnectionRequest> {
    if (!parsed) return std::nullopt;
    return ConnectionRequest(std::move(*parsed));
  };
  std::optional<ConnectionRequest> parsed;
  switch (operation) {
    case HelperOperation::PPTPConnectionRequest:
      parsed = as(PPTPRequest::parse(request, problem));
      break;
    case HelperOperation::L2TPConnectionRequest:
      parsed = as(L2TPRequest::parse(request, problem));
      break;
    case HelperOperation::IPSecConnectionRequest:
      parsed = as(IPSecRequest::parse(request, problem));
      break;
    case HelperOperation::SSTPConnectionRequest:
      parsed = as(SSTPRequest::parse(request, problem));
      break;
    case HelperOperation::OpenVPNConnectionRequest:
      parsed = as(OpenVPNRequest::parse(request, problem));
      break;
    // An operation that is not a connection request fails here, before any reading, and `refused`
    // is not touched.
    case HelperOperation::CurrentConnectionState:
    case HelperOperation::LogUpdate:
    case HelperOperation::DisconnectConnection:
    case HelperOperation::ProtocolVersion:
      if (problem) *problem = "the operation carries no connection request";
      return std::nullopt;
  }
  // A field of the wrong kind fails here, with `problem` set by the reader and `refused`
  // untouched. Only a value refusal writes `refused`.
  if (!parsed) return std::nullopt;
  if (std::optional<RefusedValue> bad = refusedValue(*parsed)) {
    // For example, an invalid PPTP server address reads "\"ip\" cannot be used: it is not a host
    // name or an IP address".
    if (problem) *problem = platform::format("\"%@\" cannot be used: it %@", bad->key, bad->reason);
    if (refused) *refused = std::move(*bad);
    return std::nullopt;
  }
  // The request has been read and every value has passed its check.
  return parsed;
}

}  // namespace ipc
