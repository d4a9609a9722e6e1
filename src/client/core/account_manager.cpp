/*
 * Keeps the signed-in account model and requests its servers, transport changes and switches from
 * the service. The state is read by many threads through getters that copy shared pointers under
 * mutex_. Request methods start on the main queue and deliver replies there. A login reply goes
 * through updateAccountInfoWithDictionary. That picks the current account through
 * setCurrentAccount, which calls updateServersWithAccount to fetch and sort the PPTP and Open
 * server lists. Switches and transport changes bracket their requests with will-start and did-stop
 * notifications, and login failures are mapped to user-facing texts by loginErrorMessage.
 */
#include "client/core/account_manager.h"

#include <algorithm>
#include <utility>

#include "client/Singletons/varnel_log.h"
#include "client/core/available_servers.h"
#include "client/core/open_account.h"
#include "codecs/json_scanner.h"
#include "codecs/query_string.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"
#include "platform/system/notification_center.h"
#include "platform/urlloading/url_connection.h"

namespace client {

using net::http::NKHTTPRequestOperation;
using platform::Value;

namespace {

// The text of a path value, percent-escaped; nullopt when it is missing.
std::optional<std::string> pathValue(const Value& v) {
  // Strings are used as they are and non-boolean numbers by their description; booleans, other
  // kinds and empty text give nullopt.
  std::string text;
  if (v.isString())
    text = v.asString();
  else if (v.isNumber() && !v.isBool())
    text = v.description();
  if (text.empty()) return std::nullopt;
  return codecs::EscapedQueryValue(text, platform::StringEncoding::UTF8);
}

std::string trimmedText(const std::string& text) {
  // For example "  ab \n" gives first 2 and last 3, so substr(2, 2) is "ab"; an empty or
  // all-whitespace text gives "".
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A reply that a switch or transport change may act on.
bool isUsableReply(const Value& reply) { return reply.isDictionary() && !reply.contains("error"); }

}  // namespace

VRAccountManager::Ptr VRAccountManager::create(VRPUDIPClient::Ptr client,
                                               std::shared_ptr<platform::UserDefaults> defaults,
                                               ServerModel::ToolPaths serverTools) {
  Ptr manager(new VRAccountManager());
  manager->serverTools_ = std::move(serverTools);
  // Null arguments fall back to the shared client and the standard defaults.
  manager->client_ = client ? std::move(client) : VRPUDIPClient::sharedClient();
  manager->defaults_ =
      defaults ? std::move(defaults) : platform::UserDefaults::standardUserDefaults();
  // accountInfo_ starts as an empty object rather than null, until a reply replaces it.
  manager->accountInfo_ = std::make_shared<AccountInfo>();
  return manager;
}

const std::vector<std::string>& VRAccountManager::connectionTypeNames() {
  // Built once, in the order of ipc::kConnectionTypes; connectionTypeString uses a connection type
  // as an index into this list.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const ipc::ConnectionTypeInfo& row : ipc::kConnectionTypes) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

std::string VRAccountManager::connectionKeyForAccount(const BaseAccount& account) {
  return platform::format(kConnectionKeyFormat, account.accountId());
}

void VRAccountManager::post(const char* name, std::shared_ptr<void> object) {
  platform::NotificationCenter::defaultCenter().postOnMainThread(name, std::move(object));
}

void VRAccountManager::callLater(const ReplyHandler& completion, Value reply) {
  if (!completion) return;
  // Always delivered asynchronously on the main queue, so the completion never runs before the
  // requesting call returns.
  platform::dispatch::Queue::main()->async([completion, reply] { completion(reply); });
}

// --- the model -----------------------------------------------------------------

AccountInfo::Ptr VRAccountManager::accountInfo() const {
  // Each getter returns a copy of the pointer taken under mutex_, so a caller keeps its snapshot
  // even after a setter replaces the member.
  std::lock_guard<std::mutex> lock(mutex_);
  return accountInfo_;
}

std::vector<BaseAccount::Ptr> VRAccountManager::accounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accounts_;
}

BaseAccount::Ptr VRAccountManager::currentAccount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentAccount_;
}

VRAccountManager::ServerListPtr VRAccountManager::currentServers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentServers_;
}

ServerModel::Ptr VRAccountManager::currentServer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentServer_;
}

VRAccountManager::ServerListPtr VRAccountManager::openServers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openServers_;
}

VRAccountManager::ServerListPtr VRAccountManager::pptpServers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pptpServers_;
}

std::string VRAccountManager::currentAccountString() const {
  auto account = currentAccount();
  return account ? account->accountString() : std::string();
}

std::string VRAccountManager::currentAccountLongString() const {
  auto account = currentAccount();
  return account ? account->accountLongString() : std::string();
}

std::optional<std::string> VRAccountManager::connectionTypeString() {
  const int type = connectionType();
  // A negative or out-of-range type gives nullopt rather than indexing past the list.
  if (type < 0 || type >= static_cast<int>(connectionTypeNames().size())) return std::nullopt;
  return connectionTypeNames()[static_cast<std::size_t>(type)];
}

std::string VRAccountManager::currentServerAndConnectionTypeString() {
  auto account = currentAccount();
  const std::optional<std::string> type = connectionTypeString();
  // A missing account or type is formatted as an empty Value.
  return platform::format("%@: %@", account ? account->prefix() : Value(),
                          type ? Value(*type) : Value());
}

void VRAccountManager::setCurrentAccount(BaseAccount::Ptr account) {
  // Will-change goes out before the swap; did-change goes out only after the servers request has
  // started and the choice is saved, and it carries the new account or null.
  post(kCurrentAccountWillChangeNotification);
  std::vector<BaseAccount::Ptr> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentAccount_ = account;
    all = accounts_;
  }
  if (account) {
    // The flag is cleared on every account in the snapshot, so at most one of them stays marked
    // current.
    for (const auto& a : all) a->setIsCurrentAccount(false);
    account->setIsCurrentAccount(true);
    updateServersWithAccount(account);
    // Only a non-null choice is saved; selecting null clears the current account without touching
    // the servers or the defaults.
    defaults_->setObject(Value(account->accountId32()), kLastSelectedAccountKey);
  }
  post(kCurrentAccountDidChangeNotification, account);
}

void VRAccountManager::setCurrentServers(ServerListPtr servers) {
  post(kServersWillChangeNotification);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentServers_ = servers;
  }
  post(kServersDidChangeNotification, servers);
}

bool VRAccountManager::updateAccountInfoWithDictionary(const Value& reply) {
  // A reply that is not a dictionary leaves all state untouched.
  if (!reply.isDictionary()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old info is dropped and the current account deselected first, so observers of that
    // change see no account while the new list is built.
    accountInfo_ = nullptr;
  }
  setCurrentAccount(nullptr);
  auto info = std::make_shared<AccountInfo>();
  info->setAttributesFromDictionary(reply);
  // A reply without accounts gives an empty list, and no account is selected.
  std::vector<BaseAccount::Ptr> list = info->accounts().value_or(std::vector<BaseAccount::Ptr>{});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accountInfo_ = info;
    accounts_ = list;
  }
  // The key is registered with the log so later lines that contain it are masked.
  if (info->key().isString()) VarnelLog::sharedInstance().registerSecret(info->key().asString());
  rememberOwnPorts(list);
  const auto last = static_cast<std::int32_t>(defaults_->integerForKey(kLastSelectedAccountKey));
  // If several accounts share the saved id, each is selected in turn and the last wins; every
  // selection starts its own servers request.
  for (const auto& account : list) {
    if (account->accountId32() == last) {
      account->setIsCurrentAccount(true);
      setCurrentAccount(account);
    }
  }
  // Falls back to the first account when none matches the saved id.
  if (!currentAccount() && !list.empty()) setCurrentAccount(list.front());
  return true;
}

void VRAccountManager::rememberOwnPorts(const std::vector<BaseAccount::Ptr>& accounts) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& account : accounts) {
    if (!account || !account->isOpenAccount()) continue;
    const auto& open = static_cast<const OpenAccount&>(*account);
    if (!open.port().isNumber()) continue;
    OwnPorts& own = ownPorts_[account->accountId32()];
    // Each account keeps one TCP and one UDP port, and the first port seen for a transport is
    // kept: a later reply with a new TCP port does not replace the stored one.
    Value& slot = open.udp() ? own.udp : own.tcp;
    if (slot.isNone()) slot = open.port();
  }
}

BaseAccount::Ptr VRAccountManager::accountForConnection(const BaseAccount::Ptr& account,
                                                        int type) const {
  // Accounts that are not open accounts, and types that are not OpenVPN, come back as the same
  // pointer.
  if (!account || !account->isOpenAccount() || !ipc::isOpenVPNConnectionType(type)) return account;
  const auto& open = static_cast<const OpenAccount&>(*account);
  const bool udp = type == kConnectionTypeOpenVPNUDP;
  OwnPorts own;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = ownPorts_.find(account->accountId32()); it != ownPorts_.end()) own = it->second;
  }
  // A remembered port for the requested transport wins. Otherwise a UDP request for an account
  // outside plan 131 gets 500, and a TCP one gets 443.
  Value port = udp ? own.udp : own.tcp;
  if (port.isNone()) {
    // Plan 131 changes its transport without asking the service: it keeps
    // its port. Others get the port the transport change asked for.
    const bool local = open.planId().isNumber() && open.planId().asInt64() == 131;
    port = local && open.port().isNumber() ? open.port() : Value(udp ? 500 : 443);
  }
  // A copy is returned, so the shared account keeps its own udp flag and port.
  auto copy = std::make_shared<OpenAccount>(open);
  copy->setUdp(udp);
  copy->setValue("port", port);
  return copy;
}

void VRAccountManager::updateServersWithAccount(const BaseAccount::Ptr& account) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto self = shared_from_this();
  // Run on the main queue; it clears the server lists only if the account is still current then.
  auto failed = [self, account] {
    if (self->currentAccount() != account) return;  // a stale reply
    self->setCurrentServers(nullptr);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->currentServer_ = nullptr;
  };
  const auto plan = pathValue(account->planId());
  const auto pack = pathValue(account->accountId());
  // A missing or empty plan or account id fails asynchronously, just as a request failure would.
  if (!plan || !pack) {
    platform::dispatch::Queue::main()->async(failed);
    return;
  }
  auto success = [self, account, failed](const NKHTTPRequestOperation::Ptr&, const Value& reply) {
    if (self->currentAccount() != account) return;  // a stale reply
    auto available = AvailableServers::instanceFromDictionary(reply);
    auto pptp = std::make_shared<ServerList>();
    auto open = std::make_shared<ServerList>();
    ServerModel::Ptr current;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      current = self->currentServer_;
    }
    // current starts as the previous server and is replaced by any built model whose name equals
    // the account's prefix; the last match wins.
    const std::string prefix = account->prefix().isString() ? account->prefix().asString() : "";
    auto build = [&](const std::optional<AvailableServers::List>& entries, const char* type,
                     ServerList& out) {
      if (!entries) return;
      for (const auto& entry : *entries) {
        auto model = ServerModel::create(self->serverTools_);
        model->setCityName(entry->city().isString() ? entry->city().asString() : "");
        model->setCountryName(entry->country().isString() ? entry->country().asString() : "");
        model->setServerName(entry->prefix().isString() ? entry->prefix().asString() : "");
        model->setType(type);
        if (!prefix.empty() && model->serverName() == prefix) current = model;
        out.push_back(model);
      }
    };
    build(available->pptp(), "PPTP", *pptp);
    build(available->open(), "Open", *open);
    // These flags are only ever set here, never cleared.
    if (!pptp->empty()) account->setHasPPTPServers(true);
    if (!open->empty()) account->setHasOpenServers(true);
    // Countries sort descending, then cities ascending, then server names. For example US/Austin
    // comes before US/Boston, and both come before DE/Berlin.
    auto order = [](const ServerModel::Ptr& a, const ServerModel::Ptr& b) {
      const std::string ca = a->countryName(), cb = b->countryName();
      if (ca != cb) return ca > cb;
      const std::string ta = a->cityName(), tb = b->cityName();
      if (ta != tb) return ta < tb;
      return a->serverName() < b->serverName();
    };
    std::stable_sort(pptp->begin(), pptp->end(), order);
    std::stable_sort(open->begin(), open->end(), order);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->openServers_ = open;
      self->pptpServers_ = pptp;
      self->currentServer_ = current;
    }
    // Both lists are stored either way; open accounts show the Open list and all others the PPTP
    // list.
    self->setCurrentServers(account->isOpenAccount() ? open : pptp);
  };
  // plan and pack are already percent-escaped by pathValue.
  client_->getPath(
      platform::format("/servers/?plan=%@&packid=%@", *plan, *pack), Value(), success,
      [failed](const NKHTTPRequestOperation::Ptr&, const platform::Error&) { failed(); });
}

int VRAccountManager::connectionType() {
  auto account = currentAccount();
  // With no current account the type reported is L2TP.
  if (!account) return kConnectionTypeL2TP;
  const std::string key = connectionKeyForAccount(*account);
  int type = static_cast<int>(defaults_->integerForKey(key));
  // An incompatible stored type is replaced by the account's default and saved, so the next read
  // agrees with this one.
  if (!account->isCompatibleConnectionType(type)) {
    type = account->defaultConnectionTypeForAccountType();
    defaults_->setObject(Value(type), key);
    defaults_->synchronize();
  }
  return type;
}

void VRAccountManager::setConnectionType(int type) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto account = currentAccount();
  if (account) {
    defaults_->setObject(Value(type), connectionKeyForAccount(*account));
    defaults_->synchronize();
  }
  const ipc::ConnectionTypeInfo* info = ipc::connectionTypeInfo(type);
  // PPTP-family types are also saved under kPPTPTypeKey; OpenVPN types may ask the service to
  // change the account's transport.
  if (info && info->family == ipc::AccountFamily::kPPTP) {
    defaults_->setObject(Value(type), kPPTPTypeKey);
  } else if (ipc::isOpenVPNConnectionType(type) && account) {
    updateOpenVPNProtocolOptionsForAccount(account, type);
  }
  post(kConnectionTypeDidChangeNotification);
}

// --- requests --------------------------------------------------------------------

void VRAccountManager::loginWithUsername(const std::string& username, const std::string& password,
                                         ReplyHandler completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  // Registered before the request, so any log line that contains the password is masked.
  VarnelLog::sharedInstance().registerSecret(password);
  Value parameters = Value::dictionary(
      {{"u", Value(username)}, {"p", Value(password)}, {"v", Value(apiVersion())}});
  auto self = shared_from_this();
  client_->getPathFromDIPOnceAnswered(
      "login/", parameters,
      [self, completion](const NKHTTPRequestOperation::Ptr&, const Value& reply) {
        Value answer = reply;
        // An unreadable reply becomes a local failure, and a reply without "error" updates the
        // model. A service error has the local-origin key removed, so it cannot pass as a local
        // failure.
        if (!reply.isDictionary()) {
          answer = localLoginFailure(kLoginUnreadableReplyText);
        } else if (!reply.contains("error")) {
          self->updateAccountInfoWithDictionary(reply);
        } else if (reply.contains(kLoginFailureOriginKey)) {
          // The service's words stay the service's, whatever keys it sends.
          answer = reply.mutableCopy();
          answer.remove(kLoginFailureOriginKey);
        }
        if (completion) completion(answer);
      },
      [completion](const NKHTTPRequestOperation::Ptr&, const platform::Error& error) {
        VarnelLog::sharedInstance().AddToLog(
            platform::format("Login failed: %@ (%@ %ld)", error.localizedDescription(),
                             error.domain(), static_cast<long>(error.code())));
        if (!completion) return;
        // The service's own words ("ERROR - ..." replies) are its answer.
        const std::string said = serviceWords(error);
        // When the error carries no words from the service, the local message from
        // loginErrorMessage is sent, marked as local.
        completion(said.empty() ? localLoginFailure(loginErrorMessage(error))
                                : Value::dictionary({{"error", Value(said)}}));
      });
}

std::string VRAccountManager::serviceWords(const platform::Error& error) {
  const std::string said = trimmedText(error.localizedRecoverySuggestion());
  // The trimmed recovery suggestion counts as the service's words only when it equals the
  // description exactly; " ERROR - x\n" against "ERROR - x" matches.
  return !said.empty() && said == error.localizedDescription() ? said : std::string();
}

std::string VRAccountManager::loginErrorMessage(const platform::Error& error) {
  // The service's own words ("ERROR - ..." replies) are meant for the user.
  if (std::string said = serviceWords(error); !said.empty()) return said;
  // Networking code -1016 and any error in codecs::kJTErrorDomain are both reported as an
  // unreadable reply.
  if ((error.domain() == net::http::kNKNetworkingErrorDomain && error.code() == -1016) ||
      error.domain() == codecs::kJTErrorDomain)
    return kLoginUnreadableReplyText;
  // The server was reached: a reply too large or not HTTP could not be read,
  // and one that did not come in time is the server's slowness, not the
  // user's connection.
  if (error.domain() == platform::kURLErrorDomain) {
    // What failed is named: a refused certificate or a proxy that wants
    // credentials is not the user's Internet connection.
    if (error.code() == platform::urlloading::kURLErrorServerCertificateUntrusted)
      return kLoginCertificateText;
    if (error.code() == platform::urlloading::kURLErrorUserAuthenticationRequired)
      return kLoginProxyAuthenticationText;
    if (error.code() == platform::urlloading::kURLErrorProxyConnectionFailure)
      return kLoginProxyFailureText;
    if (error.code() == platform::urlloading::kURLErrorDataLengthExceedsMaximum ||
        error.code() == platform::urlloading::kURLErrorBadServerResponse)
      return kLoginUnreadableReplyText;
    if (error.code() == platform::urlloading::kURLErrorTimedOut) return kLoginUnavailableText;
  }
  // Any other networking-domain error means the server answered, and only a status of 407 is taken
  // as a proxy asking for credentials.
  if (error.domain() == net::http::kNKNetworkingErrorDomain) {
    // A plain-HTTP proxy answers 407 in place of the server.
    const Value response =
        error.userInfo()[net::http::kNKNetworkingOperationFailingURLResponseErrorKey];
    if (response["status"].asInt64() == 407) return kLoginProxyAuthenticationText;
    return kLoginUnavailableText;
  }
  // Errors in any other domain, and URL codes not named above, are reported as unreachable.
  return kLoginUnreachableText;
}

Value VRAccountManager::localLoginFailure(const std::string& text) {
  // The marker key lets isLocalLoginFailure tell failures built here from replies the service
  // sent.
  return Value::dictionary({{"error", Value(text)}, {kLoginFailureOriginKey, Value(true)}});
}

bool VRAccountManager::isLocalLoginFailure(const Value& reply) {
  return reply.isDictionary() && reply[kLoginFailureOriginKey].isBool() &&
         reply[kLoginFailureOriginKey].asBool();
}

void VRAccountManager::pollWithCompletionHandler(ReplyHandler completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto info = accountInfo();
  // Without a string hash and key no request is made, and the completion is never called.
  if (!info || !info->accountHash().isString() || !info->key().isString()) return;
  Value parameters = Value::dictionary(
      {{"hash", info->accountHash()}, {"key", info->key()}, {"version", Value(apiVersion())}});
  const std::string country = pathValue(info->countryCode()).value_or("");
  auto self = shared_from_this();
  // The failure handler is null, so a failed poll calls no completion.
  client_->postToDIP(
      platform::format("poll/?country_code=%@", country), parameters,
      [self, info, completion](const NKHTTPRequestOperation::Ptr&, const Value& reply) {
        // The country code is cleared when the reply lacks a string one.
        info->setCountryCode(reply["country_code"].isString() ? reply["country_code"] : Value());
        const Value user = reply["user"];
        if (user.isDictionary()) {
          for (const auto& [key, value] : user.pairs()) {
            // Every string key in "user" is copied into the shared info; other keys are skipped.
            if (key.isString()) info->setValue(key.asString(), value);
          }
        }
        if (completion) completion(reply);
      },
      nullptr);
}

void VRAccountManager::switchServer(const ServerModel::Ptr& server, ReplyHandler completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto info = accountInfo();
  auto account = currentAccount();
  const auto key = info ? pathValue(info->key()) : std::nullopt;
  const auto pack = account ? pathValue(account->accountId()) : std::nullopt;
  const std::string serverName = server ? server->serverName() : std::string();
  const auto prefix = pathValue(Value(serverName));
  // A missing key, account id or server name calls the completion later with an empty Value, and
  // no notifications are posted.
  if (!key || !pack || !prefix) {
    callLater(completion, Value());
    return;
  }
  const std::string path = platform::format("/switch/?key=%@&pack=%@&prefix=%@&v=%@", *key, *pack,
                                            *prefix, apiVersion());
  // Each outcome below posts kSwitchDidStopNotification once to match this one.
  post(kSwitchWillStartNotification);
  auto self = shared_from_this();
  client_->getPath(
      path, Value(),
      [self, account, serverName, completion](const NKHTTPRequestOperation::Ptr&,
                                              const Value& reply) {
        if (!isUsableReply(reply)) {
          self->post(kSwitchDidStopNotification);
          if (completion) completion(Value());
          return;
        }
        // Saved before the update, so updateAccountInfoWithDictionary selects the same account
        // again.
        self->defaults_->setObject(Value(account->accountId32()), kLastSelectedAccountKey);
        VarnelLog::sharedInstance().AddToLog(
            platform::format("Switched to the server %@.", serverName));
        self->updateAccountInfoWithDictionary(reply);
        self->post(kSwitchDidStopNotification);
        auto now = self->currentAccount();
        // Success is reported only if the new current account's prefix equals the requested
        // server; otherwise the model is updated but the completion gets an empty Value.
        const bool moved =
            now && now->prefix().isString() && now->prefix().asString() == serverName;
        if (completion) completion(moved ? reply : Value());
      },
      [self, completion](const NKHTTPRequestOperation::Ptr&, const platform::Error&) {
        self->post(kSwitchDidStopNotification);
        if (completion) completion(Value());
      });
}

void VRAccountManager::updateOpenVPNProtocolOptionsForAccount(const BaseAccount::Ptr& account,
                                                              int type) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  if (!account || !account->isOpenAccount()) return;
  auto open = std::static_pointer_cast<OpenAccount>(account);
  // Plan 131 changes its transport locally, with no request.
  if (open->planId().asInt64() == 131) {
    open->setUdp(type == kConnectionTypeOpenVPNUDP);
    return;
  }
  if (type == kConnectionTypeOpenVPNProxy) {
    // The proxy type needs TCP, so a request is sent only to leave UDP.
    if (open->udp()) changeTransport(open, false);
    return;
  }
  const bool wantUDP = type == kConnectionTypeOpenVPNUDP;
  // No request is sent when the transport already matches.
  if (open->udp() == wantUDP) return;
  changeTransport(open, wantUDP);
}

void VRAccountManager::changeTransport(const std::shared_ptr<OpenAccount>& account, bool toUDP) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto info = accountInfo();
  // Without a key or account id nothing is sent and no notifications are posted.
  if (!info || !info->key().isString() || info->key().asString().empty() ||
      account->accountId().isNone()) {
    return;
  }
  // The request names the transport to move to, judged by "udp" now.
  const bool udpNow = account->udp();
  // proto and port follow the current flag, not toUDP: with udp now true the request asks for
  // "tcp" on "443".
  Value parameters = Value::dictionary({{"key", info->key()},
                                        {"pack", account->accountId()},
                                        {"proto", Value(udpNow ? "tcp" : "udp")},
                                        {"port", Value(udpNow ? "443" : "500")}});
  post(kSwitchWillStartNotification);
  auto self = shared_from_this();
  client_->postPath(
      "/change_open/", parameters,
      [self, account, toUDP](const NKHTTPRequestOperation::Ptr&, const Value& reply) {
        if (isUsableReply(reply)) {
          // The flag changes only on a usable reply; a failed or refused request leaves it as it
          // was.
          account->setUdp(toUDP);
          VarnelLog::sharedInstance().AddToLog(
              platform::format("The OpenVPN transport is now %@.", toUDP ? "UDP" : "TCP"));
        }
        self->post(kSwitchDidStopNotification);
      },
      [self](const NKHTTPRequestOperation::Ptr&, const platform::Error&) {
        self->post(kSwitchDidStopNotification);
      });
}

void VRAccountManager::selectNewServerForCurrentAccountWithConnectionType(int type,
                                                                          ReplyHandler completion) {
  VARNEL_DCHECK_ON_QUEUE(mainQueue_);
  auto account = currentAccount();
  ServerListPtr candidates;
  // Candidates come from the other family's list: an open account picks from PPTP servers, and any
  // other account from Open servers.
  if (account) candidates = account->isOpenAccount() ? pptpServers() : openServers();
  if (!candidates || candidates->empty()) {
    callLater(completion, Value());
    return;
  }
  ServerModel::Ptr chosen = candidates->front();
  // The first candidate in the current server's city is preferred; otherwise the first in sorted
  // order is used.
  if (auto current = currentServer()) {
    const std::string city = current->cityName();
    for (const auto& candidate : *candidates) {
      if (candidate->cityName() == city) {
        chosen = candidate;
        break;
      }
    }
  }
  auto self = shared_from_this();
  // The connection type is set once the switch finishes, whether it succeeded or not.
  switchServer(chosen, [self, type, completion](const Value& reply) {
    self->setConnectionType(type);
    if (completion) completion(reply);
  });
}

}  // namespace client
