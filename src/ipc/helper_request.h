// The connection requests of the client-helper protocol, one type per
// operation: PPTPRequest, L2TPRequest, IPSecRequest, SSTPRequest and
// OpenVPNRequest (with its OpenVPNSettings). Each type lists its keys once,
// in its field table below: the key (ipc/helper_protocol.h), whether its
// value is a secret, and the member it fills, whose type is the kind of
// value the key carries. The client fills a request (`forAccount`) and
// writes it (`toDictionary`); the helper reads it once (`parse`) and hands
// the parsed value on.
//
// Guarantees:
//  1. The wire form is the account's dictionary representation, then the
//     keys the request adds, then "operation": `toDictionary` starts from
//     `account`, writes every field that is set (a key the account already
//     holds keeps its place), then kOperationKey.
//  2. `parse` checks the kind of every key of the table that is present: a
//     text takes a string; a flag takes a number's truth value (the client
//     sends a boolean); a number-or-text (ports, sizes) takes an integer, a
//     real or a string; a port list takes an array of number-or-text. A key
//     of any other kind refuses the whole request, and `*problem` names the
//     key and the kinds ("\"udp\" must be a boolean, not a string"). A null
//     value reads as an absent key. Keys outside the table are not read.
//  3. Presence is kept: a field is unset exactly when its key is absent, and
//     a flag or list is written back only when it is set, so what is checked
//     later (a missing "remote", an empty "username") is decided as before.
//  4. requestSecretKeys() is every key that any request marks secret: what a
//     log must never show.
//  5. parseConnectionRequest also checks every value that the helper hands
//     on (to OpenVPN, to pppd through the SSTP client, to NetworkManager)
//     against what that program takes (refusedValue): a request with a
//     value it cannot take is refused as a whole, naming the key; the value
//     itself is never repeated.
//
// Thread safety: plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/helper_protocol.h"
#include "platform/foundation/value.h"

namespace ipc {

// A value that the account keeps as a number (a port, a size) and that a
// request may also carry as its decimal text: either is taken, it reads as
// its text ("%@"), and it is written back in the kind it came in.
class NumberOrText {
 public:
  explicit NumberOrText(std::string text);
  explicit NumberOrText(std::int64_t number);
  // nullopt unless `value` is an integer, a real or a string.
  static std::optional<NumberOrText> fromValue(const platform::Value& value);
  std::string text() const;
  const platform::Value& value() const { return value_; }
  bool operator==(const NumberOrText& other) const { return text() == other.text(); }

 private:
  explicit NumberOrText(platform::Value value) : value_(std::move(value)) {}
  platform::Value value_;
};

// One row of a request's key table: the key, whether its value is a secret,
// and the member of request type R that holds it (its type is the kind).
template <class R>
struct RequestField {
  using Member =
      std::variant<std::optional<std::string> R::*, std::optional<bool> R::*,
                   std::optional<NumberOrText> R::*, std::optional<std::vector<NumberOrText>> R::*>;
  const char* key;
  bool secret;
  Member member;
};

// "PPTPConnectionRequest": the account's server, user name and password.
struct PPTPRequest {
  static constexpr HelperOperation kOperation = HelperOperation::PPTPConnectionRequest;
  std::optional<std::string> ip, username, password;
  // The account's dictionary representation, sent beneath the fields (the
  // helper reads only the fields).
  platform::Value account;

  static std::span<const RequestField<PPTPRequest>> fields();
  // The request for an account's dictionary; nullopt and `*problem` when a
  // value of it has a kind the helper would refuse.
  static std::optional<PPTPRequest> forAccount(const platform::Value& accountDictionary,
                                               std::string* problem = nullptr);
  platform::Value toDictionary() const;
  static std::optional<PPTPRequest> parse(const platform::Value& request,
                                          std::string* problem = nullptr);
};

// "L2TPConnectionRequest": as PPTP, with the IPSec shared secret ("ipsec").
struct L2TPRequest {
  static constexpr HelperOperation kOperation = HelperOperation::L2TPConnectionRequest;
  std::optional<std::string> ip, username, password, ipsecSecret;
  platform::Value account;

  static std::span<const RequestField<L2TPRequest>> fields();
  static std::optional<L2TPRequest> forAccount(const platform::Value& accountDictionary,
                                               std::string* problem = nullptr);
  platform::Value toDictionary() const;
  static std::optional<L2TPRequest> parse(const platform::Value& request,
                                          std::string* problem = nullptr);
};

// "IPSecConnectionRequest": the assigned server and the shared key.
struct IPSecRequest {
  static constexpr HelperOperation kOperation = HelperOperation::IPSecConnectionRequest;
  std::optional<std::string> assigned, sharedKey;
  platform::Value account;

  static std::span<const RequestField<IPSecRequest>> fields();
  static std::optional<IPSecRequest> forAccount(const platform::Value& accountDictionary,
                                                std::string* problem = nullptr);
  platform::Value toDictionary() const;
  static std::optional<IPSecRequest> parse(const platform::Value& request,
                                           std::string* problem = nullptr);
};

// "SSTPConnectionRequest": the account's user, password and host, and the
// installation's SSTP client and its options file.
struct SSTPRequest {
  static constexpr HelperOperation kOperation = HelperOperation::SSTPConnectionRequest;
  std::optional<std::string> username, password, host, sstpLocation, sstpOptions;
  platform::Value account;

  static std::span<const RequestField<SSTPRequest>> fields();
  static std::optional<SSTPRequest> forAccount(const platform::Value& accountDictionary,
                                               std::string sstpLocation, std::string sstpOptions,
                                               std::string* problem = nullptr);
  platform::Value toDictionary() const;
  static std::optional<SSTPRequest> parse(const platform::Value& request,
                                          std::string* problem = nullptr);
};

// What an OpenVPN run is made of: the OpenVPN account's settings, the ports
// to try after the account's own, and whether to go through the proxy.
struct OpenVPNSettings {
  std::optional<std::string> remote, proxyIp, cipher, scramble, scrambleWord, authUserPass, tls, ca,
      cert, key, name;
  std::optional<NumberOrText> port, proxyPort, fragment, mss;
  std::optional<bool> udp;
  // Tried in order after "port", each as a further remote.
  std::optional<std::vector<NumberOrText>> portList;
  // Present, whatever its value, asks for the proxy (the client sends true,
  // and only for the proxy connection type).
  std::optional<bool> proxyEnabled;

  bool isUDP() const { return udp.value_or(false); }
  bool usesProxy() const { return proxyEnabled.has_value(); }
  static std::span<const RequestField<OpenVPNSettings>> fields();
  static std::optional<OpenVPNSettings> parse(const platform::Value& request,
                                              std::string* problem = nullptr);
};

// "OpenVPNConnectionRequest": the installation's OpenVPN and the settings.
struct OpenVPNRequest {
  static constexpr HelperOperation kOperation = HelperOperation::OpenVPNConnectionRequest;
  std::optional<std::string> openVPNPath;
  OpenVPNSettings settings;
  platform::Value account;

  static std::span<const RequestField<OpenVPNRequest>> fields();
  // `ports`: the user's list of further ports; `proxy`: the proxy type.
  static std::optional<OpenVPNRequest> forAccount(const platform::Value& accountDictionary,
                                                  std::string openVPNPath,
                                                  std::vector<NumberOrText> ports, bool proxy,
                                                  std::string* problem = nullptr);
  platform::Value toDictionary() const;
  static std::optional<OpenVPNRequest> parse(const platform::Value& request,
                                             std::string* problem = nullptr);
};

// The key tables (guarantee 2 and 4 read them; nothing else names the keys).
inline constexpr RequestField<PPTPRequest> kPPTPRequestFields[] = {
    {kIPKey, false, &PPTPRequest::ip},
    {kUsernameKey, false, &PPTPRequest::username},
    {kPasswordKey, true, &PPTPRequest::password},
};
inline constexpr RequestField<L2TPRequest> kL2TPRequestFields[] = {
    {kIPKey, false, &L2TPRequest::ip},
    {kUsernameKey, false, &L2TPRequest::username},
    {kPasswordKey, true, &L2TPRequest::password},
    {kIPSecSecretKey, true, &L2TPRequest::ipsecSecret},
};
inline constexpr RequestField<IPSecRequest> kIPSecRequestFields[] = {
    {kAssignedKey, false, &IPSecRequest::assigned},
    {kSharedKeyKey, true, &IPSecRequest::sharedKey},
};
inline constexpr RequestField<SSTPRequest> kSSTPRequestFields[] = {
    {kUsernameKey, false, &SSTPRequest::username},
    {kPasswordKey, true, &SSTPRequest::password},
    {kHostKey, false, &SSTPRequest::host},
    {kSSTPLocationKey, false, &SSTPRequest::sstpLocation},
    {kSSTPOptionsKey, false, &SSTPRequest::sstpOptions},
};
inline constexpr RequestField<OpenVPNRequest> kOpenVPNRequestFields[] = {
    {kOpenVPNPathKey, false, &OpenVPNRequest::openVPNPath},
};
// The account's own settings first; the keys the client adds last.
inline constexpr RequestField<OpenVPNSettings> kOpenVPNSettingsFields[] = {
    {kAuthUserPassKey, true, &OpenVPNSettings::authUserPass},
    {kCAKey, false, &OpenVPNSettings::ca},
    {kCertKey, false, &OpenVPNSettings::cert},
    {kCipherKey, false, &OpenVPNSettings::cipher},
    {kFragmentKey, false, &OpenVPNSettings::fragment},
    {kPrivateKeyKey, true, &OpenVPNSettings::key},
    {kMSSKey, false, &OpenVPNSettings::mss},
    {kAccountNameKey, false, &OpenVPNSettings::name},
    {kPortKey, false, &OpenVPNSettings::port},
    {kProxyIPKey, false, &OpenVPNSettings::proxyIp},
    {kProxyPortKey, false, &OpenVPNSettings::proxyPort},
    {kRemoteKey, false, &OpenVPNSettings::remote},
    {kTLSKey, true, &OpenVPNSettings::tls},
    {kUDPKey, false, &OpenVPNSettings::udp},
    {kScrambleKey, false, &OpenVPNSettings::scramble},
    {kScrambleWordKey, false, &OpenVPNSettings::scrambleWord},
    {kPortListKey, false, &OpenVPNSettings::portList},
    {kProxyEnabledKey, false, &OpenVPNSettings::proxyEnabled},
};

// Every key that a request marks secret, each once.
std::span<const char* const> requestSecretKeys();

// A connection request as the helper dispatches it.
using ConnectionRequest =
    std::variant<PPTPRequest, L2TPRequest, IPSecRequest, SSTPRequest, OpenVPNRequest>;

// --- the values the helper hands on --------------------------------------------
// What the programs take, as the installed ones (Debian 12: OpenVPN 2.6,
// pppd 2.4.9, sstpc 1.0.18, NetworkManager 1.42) were seen to do:
//  - OpenVPN reads a parameter of a management command (as of its
//    configuration files) into at most 256 bytes: a longer one is refused
//    ("Parameter ... is too long (256 chars max)"). Every value the helper
//    hands to OpenVPN is held to that length;
//  - OpenVPN reads a management command into a 1,024-byte buffer that
//    starts over when it is full: the rest of a longer line is read as a
//    new command. A line of 1,024 bytes with its line feed is read whole.
//    Control characters other than the line feed are dropped unread;
//  - pppd keeps at most 255 bytes of a user name or a secret (its 256-byte
//    fields with the terminating NUL) and drops the rest unread.
inline constexpr std::size_t kOpenVPNParameterMax = 256;
inline constexpr std::size_t kOpenVPNManagementLineMax = 1024;
inline constexpr std::size_t kPPPValueMax = 255;
// A certificate, key or TLS key file as Base64 text: room for a chain of
// dozens of certificates (one is 1-3 KB).
inline constexpr std::size_t kCertificateTextMax = 64 * 1024;

// `value` in double quotes as OpenVPN's management parser reads it back
// ('\\' and '"' escaped); nullopt when it holds a control character, which
// OpenVPN would drop or take for the end of the command.
std::optional<std::string> quoteOpenVPNManagementValue(std::string_view value);
// OpenVPN's management command `<command> "Auth" "<value>"` with its line
// feed ("username", "password"); nullopt when the value cannot be quoted or
// the line does not fit OpenVPN's command buffer (kOpenVPNManagementLineMax).
std::optional<std::string> openVPNAuthCommand(std::string_view command, std::string_view value);
// The user name OpenVPN is given for an account name: the piece after its
// last "_" (the whole name when it has none).
std::string openVPNUserName(std::string_view accountName);

// A value of a request that the program it goes to cannot take.
struct RefusedValue {
  std::string key;     // the request's key ("remote")
  std::string field;   // the field in the user's words ("server address")
  std::string reason;  // why, for the log ("longer than 256 bytes"); never the value
};

// The ciphers the installed OpenVPN takes for "--cipher" (compared without
// regard to case, as OpenVPN does).
std::span<const char* const> openVPNCiphers();

// The first value of `request` that its program cannot take; nullopt when
// every value can be used. Only the values that the request hands on are
// checked (an OpenVPN request's "mss" and "fragment" only over UDP, its
// ports or its proxy as it goes through the proxy or not, "scrambleWord"
// only with a "scramble"); a value that is absent is left to the request's
// handler, which refuses a request that lacks one it needs (an empty text
// is taken as absent, except an address, a number or a cipher, which can
// never be empty). The rules:
//  - server and proxy addresses: a host name by RFC 1123 (labels of
//    letters, digits and '-', and '_' as resolvers take it; not all digits
//    in its last label, which would read as an IPv4 address), an IPv4 or an
//    IPv6 address; the SSTP server may carry a ":port", an IPv6 address then
//    in brackets;
//  - ports 1-65535, fragment 68-65535 (OpenVPN refuses less: "--fragment
//    needs to be at least 68"), MSS 0 (off) or 576-65535 (OpenVPN takes any
//    number, but below the 576 bytes every IPv4 host takes the MSS it
//    derives after its overhead wraps around), as decimal numbers;
//  - the cipher: one that the installed OpenVPN lists (openVPNCiphers);
//  - OpenVPN's user name and password: at most kOpenVPNParameterMax bytes,
//    and their management command within kOpenVPNManagementLineMax;
//  - SSTP and NetworkManager user names, passwords and shared secrets: at
//    most kPPPValueMax bytes; shared secrets printable ASCII;
//  - certificates and keys: Base64 text of at most kCertificateTextMax;
//  - everything: no control character (C0 or DEL); what goes on a command
//    line does not start with '-'.
std::optional<RefusedValue> refusedValue(const ConnectionRequest& request);

// True for the five operations that carry a connection request.
bool isConnectionRequest(HelperOperation operation);
// Reads the request of `operation` from the message's contents; nullopt and
// `*problem` (naming the key) when a value has the wrong kind, when a value
// cannot be handed on (then also `*refused`: guarantee 5), or when
// `operation` carries no connection request.
std::optional<ConnectionRequest> parseConnectionRequest(HelperOperation operation,
                                                        const platform::Value& request,
                                                        std::string* problem = nullptr,
                                                        RefusedValue* refused = nullptr);

}  // namespace ipc
