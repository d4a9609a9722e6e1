/*
 * Implements the request and response values of the loading layer: byte-level checks for header
 * names, values and methods, quoted error excerpts, the copy-on-write HeaderFields list, and
 * conversion of requests and responses to and from dictionary Values. HeaderFields handles point
 * at one counted Shared block; every change goes through mutableFields(), which copies the block
 * first when another handle still counts on it. A URLResponse derives its MIME type, charset and
 * expected length from its header fields once, at construction, and fromValue rebuilds an HTTP
 * response through that same constructor.
 */
#include "platform/urlloading/url_request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/foundation/format.h"
#include "platform/urlloading/stream.h"

namespace platform::urlloading {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Equal but for case only when both are letters that differ in 0x20.
    if ((x ^ y) != 0x20) return false;
    // Setting bit 0x20 gives the lower-case form: 'A' (0x41) against 'a' (0x61) gives 0x61, a
    // letter, so they match; '@' (0x40) against '`' (0x60) also differ only in 0x20 but give 0x60,
    // below 'a', so they don't.
    const unsigned char lower = x | 0x20;
    if (lower < 'a' || lower > 'z') return false;
  }
  return true;
}

namespace {

// The bytes of a token (a field name may hold nothing else).
constexpr std::array<bool, 256> kTokenBytes = [] {
  // Built at compile time; every byte not set here, including all bytes from 0x80 up, is outside
  // the token set.
  std::array<bool, 256> token{};
  for (int c = '0'; c <= '9'; ++c) token[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) token[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) token[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    token[static_cast<unsigned char>(c)] = true;
  return token;
}();

bool isValidValueByte(char ch) {
  const unsigned char c = static_cast<unsigned char>(ch);
  // Bytes from 0x80 up pass, so UTF-8 and other non-ASCII text in a value is accepted as it is.
  return (c >= 0x20 || c == '\t') && c != 0x7f;
}

}  // namespace

bool isValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (const char ch : name) {
    if (!kTokenBytes[static_cast<unsigned char>(ch)]) return false;
  }
  return true;
}

// Every request's every field value passes here: eight bytes at a time, a
// word with no byte below 0x20 and none equal to 0x7f passes whole (the
// tests below are exact about whether a word has such a byte); a word with
// one is looked at byte by byte, as a tab is allowed.
bool isValidHeaderFieldValue(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* bytes = value.data();
  const std::size_t size = value.size();
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    // Subtracting 0x20 from a byte below 0x20 wraps it and sets its high bit, and `& ~word` drops
    // bytes whose high bit was already set (0x80 and up): 0x0a becomes 0xea and is flagged, while
    // 0x41 becomes 0x21 and is not.
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
    // XOR with 0x7f turns each DEL byte into zero, and the next line finds zero bytes by the same
    // borrow test.
    const std::uint64_t del = word ^ (kOnes * 0x7f);
    const std::uint64_t isDel = (del - kOnes) & ~del & kHigh;
    if ((control | isDel) == 0) continue;
    // A flagged word may hold only tabs, which the word test flags but a value allows, so its
    // bytes are checked one by one.
    for (std::size_t j = i; j < i + 8; ++j) {
      if (!isValidValueByte(bytes[j])) return false;
    }
  }
  // The last size % 8 bytes, fewer than a word, are checked one by one.
  for (; i < size; ++i) {
    if (!isValidValueByte(bytes[i])) return false;
  }
  return true;
}

bool isValidHTTPMethod(std::string_view method) { return isValidHeaderFieldName(method); }

namespace {

// The length of the UTF-8 character that starts `text`, or 0 when it does
// not start with one (overlong forms, surrogates and values past U+10FFFF
// are not characters).
std::size_t utf8CharacterLength(std::string_view text) {
  // Callers must pass a non-empty text, as the lead byte is read without a size check;
  // errorExcerpt calls it only while bytes remain.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // Second-byte limits: after 0xe0 it must be at least 0xa0 (no overlong form), after 0xed at
    // most 0x9f (no surrogates); e.g. "é" is c3 a9, so the length is 2.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    // After 0xf0 the second byte must be at least 0x90 (no overlong form); after 0xf4 at most
    // 0x8f, keeping the value at or below U+10FFFF.
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string errorExcerpt(std::string_view text, bool quoted) {
  std::string out = quoted ? "\"" : "";
  std::size_t written = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    char piece[8];
    std::size_t pieceLength = 1;
    std::size_t taken = 1;
    // `from` points into the text instead of `piece` only for a whole UTF-8 character, which is
    // copied unchanged.
    const char* from = piece;
    if (c == '\r' || c == '\n' || c == '\t' || (quoted && (c == '"' || c == '\\'))) {
      piece[0] = '\\';
      // For a quote or backslash the second byte is the character itself, giving \" or \\.
      piece[1] = c == '\r' ? 'r' : c == '\n' ? 'n' : c == '\t' ? 't' : static_cast<char>(c);
      pieceLength = 2;
    } else if (c < 0x20 || c == 0x7f) {
      // Writes four characters plus a NUL, which fits the eight-byte piece.
      std::snprintf(piece, sizeof piece, "\\x%02x", c);
      pieceLength = 4;
    } else if (c < 0x80) {
      piece[0] = static_cast<char>(c);
    } else if (const std::size_t length = utf8CharacterLength(text.substr(at))) {
      from = text.data() + at;
      pieceLength = taken = length;
    } else {
      std::snprintf(piece, sizeof piece, "\\x%02x", c);
      pieceLength = 4;
    }
    // The loop stops before a piece that would cross the limit, so an escape or character is never
    // split: with 47 bytes written, a two-byte character ends the excerpt.
    if (written + pieceLength > kErrorExcerptLength) break;
    out.append(from, pieceLength);
    written += pieceLength;
    at += taken;
  }
  if (quoted) out += '"';
  // The ellipsis goes after the closing quote and only when some input bytes were left out.
  if (at < text.size()) out += "\u2026";
  return out;
}

// The shared list and the count of handles on it. A handle changes the
// list only while it is the only one: the count's acquire load then orders
// the change after every read made through handles since let go.
struct HeaderFields::Shared {
  // Starts at one, counting the handle that made the block.
  std::atomic<long> handles{1};
  std::vector<Field> fields;
};

HeaderFields::HeaderFields(std::initializer_list<Field> fields) {
  for (const Field& f : fields) set(f.first, f.second);
}

HeaderFields::HeaderFields(const HeaderFields& other) noexcept : shared_(other.shared_) {
  // Relaxed is enough here: `other` already holds a count, so the block cannot be freed during the
  // increment.
  if (shared_) shared_->handles.fetch_add(1, std::memory_order_relaxed);
}

HeaderFields& HeaderFields::operator=(const HeaderFields& other) noexcept {
  Shared* shared = other.shared_;  // read first: `other` may be this handle
  // Counting before release() keeps self-assignment from freeing the block: a count of 1 goes to 2
  // and back to 1.
  if (shared) shared->handles.fetch_add(1, std::memory_order_relaxed);
  release();
  shared_ = shared;
  return *this;
}

HeaderFields& HeaderFields::operator=(HeaderFields&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

void HeaderFields::release() noexcept {
  Shared* shared = std::exchange(shared_, nullptr);
  // Only the handle whose decrement takes the count from 1 to 0 deletes; acq_rel makes the other
  // handles' earlier uses of the block happen before the delete.
  if (shared && shared->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
}

const std::vector<HeaderFields::Field>& HeaderFields::fields() const {
  // Handles with no block share this one empty list, so callers always get a valid reference.
  static const std::vector<Field> kNone;
  return shared_ ? shared_->fields : kNone;
}

std::vector<HeaderFields::Field>& HeaderFields::mutableFields() {
  if (!shared_) {
    shared_ = new Shared();
  } else if (shared_->handles.load(std::memory_order_acquire) != 1) {
    // The copy is made before release() so the old list can still be read; release() then drops
    // this handle's count on the shared block.
    auto own = std::make_unique<Shared>();
    own->fields = shared_->fields;
    release();
    shared_ = own.release();
  }
  return shared_->fields;
}

std::optional<std::string> HeaderFields::get(std::string_view name) const {
  if (const std::string* value = find(name)) return *value;
  return std::nullopt;
}

const std::string* HeaderFields::find(std::string_view name) const {
  if (!shared_) return nullptr;
  for (const Field& f : shared_->fields) {
    if (equalsIgnoringCase(f.first, name)) return &f.second;
  }
  return nullptr;
}

// The first match keeps its position and its spelling of the name; later matches are erased, e.g.
// [(A,1),(b,2),(a,3)] with set("a","x") becomes [(A,x),(b,2)].
void HeaderFields::set(std::string_view name, std::string_view value) {
  std::vector<Field>& list = mutableFields();
  bool placed = false;
  for (auto it = list.begin(); it != list.end();) {
    if (equalsIgnoringCase(it->first, name)) {
      if (!placed) {
        it->second = std::string(value);
        placed = true;
        ++it;
      } else {
        it = list.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) list.emplace_back(std::string(name), std::string(value));
}

void HeaderFields::add(std::string_view name, std::string_view value) {
  mutableFields().emplace_back(std::string(name), std::string(value));
}

void HeaderFields::remove(std::string_view name) {
  // Returning early when nothing matches avoids copying a shared list or making a block for an
  // empty handle.
  if (!find(name)) return;
  std::erase_if(mutableFields(), [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

Value HeaderFields::toValue() const {
  Value dict = Value::mutableDictionary();
  for (const Field& f : fields()) dict.set(f.first, Value(f.second));
  return dict;
}

HeaderFields HeaderFields::fromValue(const Value& dictionary) {
  HeaderFields headers;
  dictionary.forEach([&](const Value& k, const Value& v) {
    // Keys that are not strings are skipped; other values are stored as their description text,
    // and set() leaves one field for keys equal but for case.
    if (k.isString()) headers.set(k.asString(), v.isString() ? v.asString() : v.description());
    return true;
  });
  return headers;
}

const URL& URLRequest::url() const {
  static const URL kNone;
  // A request made without a URL reads back as this default URL.
  return url_ ? *url_ : kNone;
}

void URLRequest::setValueForHTTPHeaderField(std::string_view name, std::string_view value) {
  if (value.empty()) {
    headers_.remove(name);
  } else {
    headers_.set(name, value);
  }
}

void URLRequest::setHTTPBody(Bytes body) {
  body_ = std::move(body);
  bodyStream_.reset();
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
  bodyStream_ = std::move(stream);
  body_.clear();
}

std::string URLRequest::description() const {
  return platform::format("<URLRequest: %p> { URL: %@ }", static_cast<const void*>(this),
                          url().absoluteString());
}

Value URLRequest::toValue() const {
  Value dict = Value::mutableDictionary();
  dict.set("URL", Value(url().absoluteString()));
  dict.set("method", Value(method_));
  dict.set("headers", headers_.toValue());
  // A request with a body stream is written without "body", so fromValue gives it an empty body.
  if (!bodyStream_) dict.set("body", Value::data(body_));
  dict.set("timeout", Value(timeoutInterval_));
  dict.set("maximumResponseLength", Value(maximumResponseLength_));
  dict.set("maximumDuration", Value(maximumDuration_));
  return dict;
}

URLRequest URLRequest::fromValue(const Value& d) {
  // A missing or non-numeric "timeout" gives the default; any key not present keeps its member's
  // default.
  URLRequest r(URL(d["URL"].asString()),
               d["timeout"].isNumber() ? d["timeout"].asDouble() : kDefaultTimeoutInterval);
  if (d["method"].isString()) r.setHTTPMethod(d["method"].asString());
  r.setAllHTTPHeaderFields(HeaderFields::fromValue(d["headers"]));
  if (d["body"].isData()) r.setHTTPBody(d["body"].asData());
  if (d["maximumResponseLength"].isNumber()) {
    r.setMaximumResponseLength(d["maximumResponseLength"].asInt64());
  }
  if (d["maximumDuration"].isNumber()) r.setMaximumDuration(d["maximumDuration"].asDouble());
  return r;
}

// Example: "Text/HTML; Charset=\"utf-8\"" gives ("text/html", "utf-8"); when several charset
// parameters are present the last one wins.
std::pair<std::string, std::string> parseContentType(std::string_view contentType) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::size_t semi = contentType.find(';');
  std::string mime(trim(contentType.substr(0, semi)));
  std::transform(mime.begin(), mime.end(), mime.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string charset;
  while (semi != std::string_view::npos) {
    std::string_view rest = contentType.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = trim(rest.substr(0, semi));
    // `semi` is now measured within `rest`, so contentType is moved to `rest` to keep the next
    // substr(semi + 1) in step.
    contentType = rest;
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equalsIgnoringCase(trim(param.substr(0, eq)), "charset")) continue;
    std::string_view v = trim(param.substr(eq + 1));
    // Quotes are removed only when both ends have one; a lone quote is kept as part of the value.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    charset = std::string(v);
  }
  return {mime, charset};
}

URLResponse::URLResponse(URL url, long statusCode, HeaderFields headers) {
  auto f = std::make_shared<Fields>();
  f->url = std::move(url);
  f->http = true;
  f->status = statusCode;
  f->headers = std::move(headers);
  // Only the first Content-Type field is read.
  if (const std::string* ct = f->headers.find("Content-Type")) {
    auto [mime, charset] = parseContentType(*ct);
    f->mimeType = std::move(mime);
    f->textEncodingName = std::move(charset);
  }
  if (const std::string* len = f->headers.find("Content-Length")) {
    std::int64_t n = -1;
    auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
    // The whole value must be digits: "12abc", " 12" and "-1" all leave the length at -1.
    if (ec == std::errc() && p == len->data() + len->size() && n >= 0) f->expectedLength = n;
  }
  fields_ = std::move(f);
}

URLResponse URLResponse::nonHTTP(URL url, std::string mimeType, std::int64_t expectedLength,
                                 std::string textEncodingName) {
  auto f = std::make_shared<Fields>();
  f->url = std::move(url);
  f->mimeType = std::move(mimeType);
  f->expectedLength = expectedLength;
  f->textEncodingName = std::move(textEncodingName);
  URLResponse r;
  r.fields_ = std::move(f);
  return r;
}

const URLResponse::Fields& URLResponse::fields() const {
  // A default-made response has no fields block and reads as non-HTTP with status 0 and length -1.
  static const Fields kEmpty;
  return fields_ ? *fields_ : kEmpty;
}

std::string URLResponse::description() const {
  if (!isHTTP()) return platform::format("<URLResponse> { URL: %@ }", url().absoluteString());
  return platform::format("<HTTPURLResponse> { URL: %@ } { status code: %ld }",
                          url().absoluteString(), statusCode());
}

Value URLResponse::toValue() const {
  Value dict = Value::mutableDictionary();
  dict.set("URL", Value(url().absoluteString()));
  dict.set("HTTP", Value(isHTTP()));
  dict.set("status", Value(static_cast<std::int64_t>(statusCode())));
  dict.set("headers", allHeaderFields().toValue());
  dict.set("MIMEType", Value(MIMEType()));
  dict.set("textEncodingName", Value(textEncodingName()));
  dict.set("expectedContentLength", Value(expectedContentLength()));
  return dict;
}

URLResponse URLResponse::fromValue(const Value& d) {
  // An HTTP response re-derives MIME type, charset and length from its stored headers, so the
  // dictionary's saved values for these are not read.
  if (d["HTTP"].asBool()) {
    return URLResponse(URL(d["URL"].asString()), static_cast<long>(d["status"].asInt64()),
                       HeaderFields::fromValue(d["headers"]));
  }
  return nonHTTP(URL(d["URL"].asString()), d["MIMEType"].asString(),
                 d["expectedContentLength"].asInt64(), d["textEncodingName"].asString());
}

}  // namespace platform::urlloading
