/*
 * Parses and validates URI references into URL objects, resolves references against a base, and
 * provides helpers for percent escaping and slash-separated paths. split cuts text into five
 * optional parts without judging them. parse then checks each part, fills the URL's fields and
 * sets valid_ last. The relative-reference constructor and URLBuilder build their result as Parts,
 * turn it back into text with recompose and run it through parse, so those URLs pass the same
 * checks as parsed text. The free path functions work on plain strings, and the URL accessors
 * apply them to the percent-decoded path.
 */
#include "platform/foundation/url.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Assumes isHex(c) already holds; c | 0x20 folds 'A' to 'F' onto 'a' to 'f', so 'B' gives 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
// pchar without the percent escapes (checked separately).
bool isPChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// The five components of a reference (RFC 3986 appendix B), each either
// absent or present (possibly empty).
struct Parts {
  // Absent and empty differ: "http:?" has a present but empty query, and recompose writes the '?'
  // back.
  std::optional<std::string> scheme, authority;
  std::string path;
  std::optional<std::string> query, fragment;
};

Parts split(std::string_view text) {
  Parts p;
  std::size_t i = 0;
  const std::size_t colon = text.find_first_of(":/?#");
  if (colon != std::string_view::npos && colon > 0 && text[colon] == ':') {
    p.scheme = std::string(text.substr(0, colon));
    i = colon + 1;
  }
  // An authority is recognised only right after the scheme or at the very start, and it runs to
  // the next '/', '?' or '#'.
  if (text.substr(i, 2) == "//") {
    const std::size_t end = text.find_first_of("/?#", i + 2);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    p.authority = std::string(text.substr(i + 2, stop - i - 2));
    i = stop;
  }
  std::size_t end = text.find_first_of("?#", i);
  if (end == std::string_view::npos) end = text.size();
  p.path = std::string(text.substr(i, end - i));
  i = end;
  if (i < text.size() && text[i] == '?') {
    end = text.find('#', i);
    if (end == std::string_view::npos) end = text.size();
    p.query = std::string(text.substr(i + 1, end - i - 1));
    i = end;
  }
  // The fragment takes the rest, including any further '#'.
  if (i < text.size() && text[i] == '#') p.fragment = std::string(text.substr(i + 1));
  return p;
}

// Writes each present part back with the delimiter that split removed, so an empty but present
// query or fragment keeps its '?' or '#'.
std::string recompose(const Parts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

// Checks that `text` holds only the given characters and well-formed escapes.
template <class Allowed>
bool validComponent(std::string_view text, Allowed allowed) {
  // A '%' must be followed by two hex digits; allowed is asked only about other characters.
  // "a%2Fb" passes whenever letters are allowed, and "a%2" fails.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// A scheme must begin with a letter, followed by letters, digits, '+', '-' or '.'; "1http" fails.
bool validScheme(const std::string& s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// If an escape does not decode, the text is kept as it came.
std::string decodeOrKeep(const std::string& s) { return percentUnescape(s).value_or(s); }

// For the current user a non-empty HOME wins. Otherwise, and for a named user, the password
// database is read through the reentrant calls with a 16384-byte buffer. Any failure yields an
// empty string, which standardizePath treats as no expansion.
std::string homeDirectory(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
  }
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (user.empty()) {
    getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result);
  } else {
    const std::string name(user);
    getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result);
  }
  return result && result->pw_dir ? std::string(result->pw_dir) : std::string();
}

// Joins `path`'s segments again with single slashes, dropping "." and
// resolving ".." where the path is absolute (".." above the root stays at
// the root); a relative path keeps its "..".
std::string normalizeSegments(std::string_view path) {
  // Example: "/a/./b/../../../c" gives "/c", while "../a/.." gives ".." because a is removed and
  // the leading ".." kept.
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  // The test is i <= size so that a final segment without a trailing slash is still visited; an
  // empty path runs once and yields nothing.
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A '..' removes the previous segment unless that segment is itself a kept '..'.
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    segments.push_back(seg);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k) out += '/';
    out += segments[k];
  }
  return out;
}

// Keeps at least one character, so "/" and "///" both give "/" and "a//" gives "a".
std::string stripTrailingSlashes(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return std::string(path.substr(0, end));
}

}  // namespace

// Builds URL texts from parts; the only code that writes URL members besides parse.
class URLBuilder {
 public:
  // Keeps the base's scheme, authority, query and fragment and swaps in the new path. After an
  // authority a non-empty path must begin with '/', so "x" becomes "/x". The result is parsed
  // again, so a path with bad characters makes valid_ stay unset.
  static URL withPath(const URL& base, std::string path) {
    Parts p = split(base.text_);
    p.path = std::move(path);
    if (p.authority && !p.path.empty() && p.path[0] != '/') p.path.insert(0, "/");
    URL url;
    url.parse(recompose(p));
    return url;
  }
};

// --- URL ------------------------------------------------------------------------

URL::URL(std::string_view text) { parse(text); }

URL::URL(std::string_view relative, const URL& base) {
  // Without a valid base, the reference is parsed on its own.
  if (!base.valid_) {
    parse(relative);
    return;
  }
  // The reference must parse by itself first; otherwise this URL keeps its default-constructed
  // state.
  URL check(relative);
  if (!check.valid_) return;

  // RFC 3986 section 5.2.2, strict: a reference with a scheme is absolute.
  const Parts r = split(relative);
  const Parts b = split(base.text_);
  Parts t;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    t.path = removeDotSegments(r.path);
    t.query = r.query;
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = removeDotSegments(r.path);
        } else {
          // Merge (section 5.2.3).
          std::string merged;
          // A base that has an authority and an empty path merges as if its path were "/".
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            // Otherwise the reference replaces the base's last segment: "c" against /a/b gives
            // /a/c. Against a base path with no slash, the reference stands alone.
            const std::size_t slash = b.path.rfind('/');
            merged = slash == std::string::npos ? r.path : b.path.substr(0, slash + 1) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  // The fragment comes from the reference and never from the base.
  t.fragment = r.fragment;
  parse(recompose(t));
}

// Fills the fields from left to right and returns at the first check that fails. valid_ is set
// only at the end, so a failed parse keeps the reset value, while fields filled before the failure
// stay filled.
void URL::parse(std::string_view text) {
  *this = URL();
  text_ = std::string(text);
  Parts p = split(text);

  if (p.scheme) {
    if (!validScheme(*p.scheme)) return;
    // The scheme is stored lower-cased, while text_ keeps the original spelling.
    scheme_ = lower(*p.scheme);
  } else {
    // A relative reference may not have a colon in its first segment.
    const std::size_t colon = p.path.find(':');
    // Rejects ":x", where the colon is not followed by any '/'. "./a:b" passes because a '/' comes
    // before the colon.
    if (colon != std::string::npos && p.path.find('/') > colon) return;
  }
  if (p.authority) {
    hasAuthority_ = true;
    std::string_view auth = *p.authority;
    // The last '@' ends the userinfo. The userinfo check does not allow '@', so an earlier '@'
    // makes it fail.
    const std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view info = auth.substr(0, at);
      if (!validComponent(info,
                          [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
        return;
      // The user runs to the first ':' and the password is the rest, both percent-decoded; without
      // a ':' the password is left as reset.
      const std::size_t colon = info.find(':');
      user_ = decodeOrKeep(std::string(info.substr(0, colon)));
      if (colon != std::string_view::npos)
        password_ = decodeOrKeep(std::string(info.substr(colon + 1)));
      auth = auth.substr(at + 1);
    }
    std::string_view portText;
    // For a bracketed literal, the characters inside are screened by class only, not parsed as an
    // address, and host_ keeps them without brackets. After ']' only a ':' and a port may follow.
    if (!auth.empty() && auth[0] == '[') {
      const std::size_t close = auth.find(']');
      if (close == std::string_view::npos) return;
      const std::string_view literal = auth.substr(1, close - 1);
      if (literal.empty()) return;
      for (char c : literal) {
        if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V' && !isUnreserved(c) &&
            !isSubDelim(c))
          return;
      }
      host_ = std::string(literal);
      const std::string_view rest = auth.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return;
        portText = rest.substr(1);
      }
    } else {
      // The last ':' starts the port, so "h:80" gives host h and port 80; a host with no ':' is
      // taken whole.
      const std::size_t colon = auth.rfind(':');
      const std::string_view host = auth.substr(0, colon);
      if (!validComponent(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return;
      host_ = std::string(host);
      if (colon != std::string_view::npos) portText = auth.substr(colon + 1);
    }
    // An empty port text, as in "h:", leaves port_ as reset. The running value stops at 65535, so
    // "65536" is refused and the long never overflows.
    if (!portText.empty()) {
      long port = 0;
      for (char c : portText) {
        if (!isDigit(c)) return;
        port = port * 10 + (c - '0');
        if (port > 65535) return;
      }
      port_ = static_cast<int>(port);
    }
  }
  // Path characters are pchar plus '/'; the query also allows '?', and the fragment allows '#' on
  // top of that.
  if (!validComponent(p.path, [](char c) { return isPChar(c) || c == '/'; })) return;
  path_ = p.path;
  auto queryChar = [](char c) { return isPChar(c) || c == '/' || c == '?'; };
  if (p.query) {
    if (!validComponent(*p.query, queryChar)) return;
    query_ = p.query;
  }
  if (p.fragment) {
    // Lenient on a second "#": it is kept in the fragment.
    if (!validComponent(*p.fragment, [&](char c) { return queryChar(c) || c == '#'; })) return;
    fragment_ = p.fragment;
  }
  valid_ = true;
}

URL URL::fileURLWithPath(std::string_view path, bool isDirectory) {
  std::string absolute(path);
  if (absolute.empty() || absolute[0] != '/') {
    std::vector<char> cwd(4096);
    std::string base = getcwd(cwd.data(), cwd.size()) ? std::string(cwd.data()) : std::string("/");
    absolute = absolute.empty() ? base : platform::appendingPathComponent(base, absolute);
  }
  // absolute cannot be empty here because an empty path became the working directory; a directory
  // gets a trailing '/'.
  if (isDirectory && absolute.back() != '/') absolute += '/';
  return URL("file://" + percentEscape(absolute, "/!$&'()*+,;=:@"));
}

std::string URL::decodedPath() const { return decodeOrKeep(path_); }

std::string URL::pathAndQuery() const {
  std::string out = path_.empty() && hasAuthority_ ? "/" : path_;
  if (query_) out += "?" + *query_;
  return out;
}

// Works on the decoded path, so a %20 in the last component comes back as a space.
std::string URL::lastPathComponent() const { return platform::lastPathComponent(decodedPath()); }

std::string URL::pathExtension() const { return platform::pathExtension(decodedPath()); }

URL URL::appendingPathComponent(std::string_view component) const {
  if (!valid_) return URL();
  std::string path = path_;
  if (path.empty() || path.back() != '/') path += '/';
  std::string escaped = percentEscape(component, "!$&'()*+,;=:@/");
  while (!escaped.empty() && escaped[0] == '/') escaped.erase(0, 1);
  path += escaped;
  // With neither path nor authority, an empty component would leave just "/"; the path is emptied
  // instead.
  if (path == "/" && path_.empty() && !hasAuthority_) path.clear();
  return URLBuilder::withPath(*this, path);
}

// Trailing slashes go first, then everything after the last '/' is removed while that slash is
// kept. "/a/b/" gives "/a/", and a single relative segment "a" gives "./". An empty path or "/" is
// kept as it is.
URL URL::deletingLastPathComponent() const {
  if (!valid_) return URL();
  std::string path = path_;
  if (path.empty() || path == "/") return URLBuilder::withPath(*this, path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  path = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  return URLBuilder::withPath(*this, path);
}

// --- free functions ---------------------------------------------------------------

std::string removeDotSegments(std::string_view path) {
  // Consumes the input from the front and builds the output one segment at a time. Example:
  // "/a/b/../c" moves "/a" and "/b", the "/../" drops "/b", then "/c" is moved, giving "/a/c".
  std::string in(path);
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const std::size_t slash = out.rfind('/');
      // A "/.." drops the last output segment together with its slash; with nothing left, the
      // output simply stays empty.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // Moves one segment, its leading '/' included, from input to output.
      const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const std::size_t take = next == std::string::npos ? in.size() : next;
      out.append(in, 0, take);
      in.erase(0, take);
    }
  }
  return out;
}

// Unreserved characters always pass. alsoAllowed can add more but never '%', so percentUnescape of
// the result gives the text back. Any other byte becomes %HH in uppercase hex: a space gives %20
// and byte 0xE9 gives %E9.
void appendPercentEscaped(std::string& out, std::string_view text, std::string_view alsoAllowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (isUnreserved(c) || (c != '%' && alsoAllowed.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      const char escaped[3] = {'%', kHex[b >> 4], kHex[b & 15]};
      out.append(escaped, 3);
    }
  }
}

std::string percentEscape(std::string_view text, std::string_view alsoAllowed) {
  std::string out;
  out.reserve(text.size());
  appendPercentEscaped(out, text, alsoAllowed);
  return out;
}

// A '%' without two hex digits after it makes the whole result nullopt. Decoded bytes may take any
// value, including 0 or bytes that are not UTF-8.
std::optional<std::string> percentUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "b", "/" gives "/", and a name with no slash comes
// back whole.
std::string lastPathComponent(std::string_view path) {
  if (path.empty()) return "";
  const std::string stripped = stripTrailingSlashes(path);
  if (stripped == "/") return "/";
  const std::size_t slash = stripped.rfind('/');
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

// Returns the text after the last dot of the last component. A dot at the start of the name does
// not begin an extension, so ".profile" has none; "a.tar.gz" gives "gz".
std::string pathExtension(std::string_view path) {
  const std::string name = lastPathComponent(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "/") return "";
  return name.substr(dot + 1);
}

// The dot must lie after the start of the last component, so "/x.d/file" and ".profile" are kept
// unchanged. "a.txt/" gives "a", with the trailing slash gone as well.
std::string deletingPathExtension(std::string_view path) {
  std::string stripped = stripTrailingSlashes(path);
  const std::size_t slash = stripped.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = stripped.rfind('.');
  if (dot != std::string::npos && dot > nameStart) stripped.erase(dot);
  return stripped;
}

// Example: "/a/" and "b/" join to "/a//b/", which collapses to "/a/b/" and loses its trailing
// slash, giving "/a/b". An empty side adds no separator.
std::string appendingPathComponent(std::string_view path, std::string_view component) {
  std::string joined(path);
  if (!joined.empty() && !component.empty()) joined += '/';
  joined += component;
  // Collapse repeated slashes and drop a trailing one.
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return stripTrailingSlashes(out);
}

// A leading '~' or '~name', up to the first '/', is replaced by that user's home directory. When
// no home is found, the '~' stays and becomes an ordinary segment. Example: "~/x/../y" with
// HOME=/h gives "/h/y".
std::string standardizePath(std::string_view path) {
  std::string expanded(path);
  if (!expanded.empty() && expanded[0] == '~') {
    const std::size_t slash = expanded.find('/');
    const std::string_view user = std::string_view(expanded).substr(
        1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string home = homeDirectory(user);
    if (!home.empty()) {
      expanded = home + (slash == std::string::npos ? std::string() : expanded.substr(slash));
    }
  }
  if (expanded.empty()) return expanded;
  const std::string out = normalizeSegments(expanded);
  // A relative path such as "a/.." normalizes to nothing, which is returned as ".".
  return out.empty() ? "." : out;
}

}  // namespace platform
