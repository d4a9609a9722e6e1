/*
 * Tests VRAccountManager against the local account service, plus a few static helpers (login error
 * wording, the service's OpenVPN credentials) that need no fixture. The fixture from
 * account_manager_fixture.h starts the service and builds the client, the user defaults and the
 * manager. AccountManagerTest adds a record of the account and switch notifications it observes.
 * Most tests log in through the fixture's login helper, drive one manager method, wait on the main
 * run loop for its callback or notification, then check the manager's model and the requests the
 * service recorded. Faults set on service paths (status codes, delays, hangs) exercise retries,
 * failures and time-outs.
 */
#include "client/core/account_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>

#include "account_manager_fixture.h"
#include "client/Singletons/varnel_log.h"
#include "client/core/open_account.h"
#include "client/core/xpc_wrapper.h"
#include "codecs/base64.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/file_util.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace client {
namespace {

using account_service::Fault;
using platform::NotificationCenter;
using platform::Value;

// Adds to the service fixture a log of notification names and small lookups over the manager's
// model; every test below that uses TEST_F starts with no user logged in.
class AccountManagerTest : public testing::AccountManagerServiceTest {
 protected:
  AccountManagerTest() : AccountManagerServiceTest("h11.test") {}

  // Observers are added after the base SetUp, so the manager already exists. Each of the six names
  // is appended to seen_ as it is posted, and tests count occurrences to tell one switch or server
  // load from the next.
  void SetUp() override {
    AccountManagerServiceTest::SetUp();
    for (const char* name :
         {kCurrentAccountWillChangeNotification, kCurrentAccountDidChangeNotification,
          kServersWillChangeNotification, kServersDidChangeNotification,
          kSwitchWillStartNotification, kSwitchDidStopNotification}) {
      NotificationCenter::defaultCenter().addObserver(
          this, [this](const platform::Notification& n) { seen_.push_back(n.name); }, name,
          nullptr);
    }
  }
  // All observers were added with `this` as the observer, including ones a test adds whose lambdas
  // capture its locals by reference. Removing them before the base TearDown waits on the run loop
  // means none can fire into a finished test body.
  void TearDown() override {
    NotificationCenter::defaultCenter().removeObserver(this);
    AccountManagerServiceTest::TearDown();
  }

  // Waits until the current account's server list arrived.
  bool serversLoaded() {
    // The result is the wait's own result, so callers can ASSERT on it; a false result means no
    // server list appeared during the wait.
    return varnel::testing::waitUntilOnMainRunLoop(
        [this] { return manager_->currentServers() != nullptr; });
  }
  // A null list gives an empty vector, so an absent list compares cleanly against an expected list
  // of names.
  std::vector<std::string> names(const VRAccountManager::ServerListPtr& list) {
    std::vector<std::string> out;
    if (list)
      for (const auto& s : *list) out.push_back(s->serverName());
    return out;
  }
  // Linear search of the manager's accounts by 32-bit id; returns nullptr when no account has that
  // id.
  BaseAccount::Ptr accountWithId(int id) {
    for (const auto& a : manager_->accounts())
      if (a->accountId32() == id) return a;
    return nullptr;
  }

  // Names of observed notifications in arrival order, across all six names registered in SetUp.
  std::vector<std::string> seen_;
};

// The first login with no stored selection: the model, the chosen account and server, the requests
// sent and the notification order.
TEST_F(AccountManagerTest, LoginWithPasswordBuildsTheModelAndLoadsServers) {
  // A "will change" observer already sees the new current account.
  std::vector<BaseAccount::Ptr> seenByWill;
  // Registered under `this` as well, so TearDown's removeObserver(this) also drops this observer,
  // whose lambda holds a reference to a local.
  NotificationCenter::defaultCenter().addObserver(
      this,
      [&](const platform::Notification&) { seenByWill.push_back(manager_->currentAccount()); },
      kCurrentAccountWillChangeNotification, nullptr);
  Value reply = login("demo@varnelvpn.test", "demo-password");
  EXPECT_FALSE(reply.contains("error"));
  auto accounts = manager_->accounts();
  // The accounts come back ordered by their display string, not by id: 1002, 1003, 1001.
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0]->accountString(), "Basic #W1002");
  EXPECT_EQ(accounts[1]->accountString(), "Lite #W1003");
  EXPECT_EQ(accounts[2]->accountString(), "Premium #W1001");
  // Nothing selected before: the first account becomes current.
  ASSERT_EQ(manager_->currentAccount(), accounts[0]);
  EXPECT_TRUE(accounts[0]->isCurrentAccount());
  // The selection is remembered by account id, so a later login can restore it; see the next test.
  EXPECT_EQ(defaults_->integerForKey(kLastSelectedAccountKey), 1002);
  ASSERT_TRUE(serversLoaded());
  // Plan 102: countries descending, then cities, then names.
  EXPECT_EQ(names(manager_->currentServers()), (std::vector<std::string>{"us2", "us1", "ca1"}));
  // For a PPTP account the PPTP list and the current list hold the same servers.
  EXPECT_EQ(names(manager_->pptpServers()), names(manager_->currentServers()));
  EXPECT_EQ(names(manager_->openServers()), std::vector<std::string>{"us1o"});
  ASSERT_TRUE(manager_->currentServer());
  // The current server is us1 although us2 heads the sorted list, so the current server is not
  // simply the list's first entry.
  EXPECT_EQ(manager_->currentServer()->serverName(), "us1");
  EXPECT_EQ(manager_->currentServer()->type(), "PPTP");
  EXPECT_TRUE(accounts[0]->hasPPTPServers());
  EXPECT_TRUE(accounts[0]->hasOpenServers());
  // This key from the login reply is the one later sent as `key=` in switch requests.
  EXPECT_EQ(manager_->accountInfo()->key().asString(), "DEMOKEY7Q2W9E4R6T1Y3");
  EXPECT_EQ(manager_->currentServerAndConnectionTypeString(), "us1: PPTP");

  // The request: query escaped, API version 4, JSON accepted.
  auto logins = requestsTo("/login/");
  ASSERT_EQ(logins.size(), 1u);
  // Parameters appear in alphabetical order (p, u, v) and the '@' in the user name is sent as %40.
  EXPECT_EQ(logins[0].query, "p=demo-password&u=demo%40varnelvpn.test&v=4");
  // The server list is requested with the plan and pack id of the account that became current.
  EXPECT_EQ(requestsTo("/servers/").at(0).query, "plan=102&packid=1002");

  // Notifications arrive later, in order; "will" already sees the change.
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([this] {
    return std::count(seen_.begin(), seen_.end(), kServersDidChangeNotification) >= 1;
  }));
  EXPECT_EQ(seen_.front(), kCurrentAccountWillChangeNotification);
  ASSERT_FALSE(seenByWill.empty());
  EXPECT_EQ(seenByWill.back(), accounts[0]);
}

// A stored last selection (1001) wins over the first-account default, and an empty user name with
// the API key as password is enough to log in.
TEST_F(AccountManagerTest, LoginWithStoredKeyAndLastSelectedAccount) {
  defaults_->setObject(Value(1001), kLastSelectedAccountKey);
  Value reply = login("", "DEMOKEY7Q2W9E4R6T1Y3");
  EXPECT_EQ(reply["email"].asString(), "demo@varnelvpn.test");
  ASSERT_TRUE(manager_->currentAccount());
  EXPECT_EQ(manager_->currentAccount()->accountId32(), 1001);
  ASSERT_TRUE(serversLoaded());
  EXPECT_EQ(names(manager_->currentServers()), (std::vector<std::string>{"no1", "nl1", "de1"}));
  // Premium is an OpenVPN account, so its current server is of type Open, and again not the first
  // entry of the list (no1).
  EXPECT_EQ(manager_->currentServer()->serverName(), "nl1");
  EXPECT_EQ(manager_->currentServer()->type(), "Open");
}

// Wrong credentials, a single 500, and a persistent 500: what reaches the caller, how often the
// request is sent, and what happens to the model.
TEST_F(AccountManagerTest, LoginFailuresReachTheCallerAndKeepTheModel) {
  Value reply = login("demo@varnelvpn.test", "wrong-password");
  EXPECT_EQ(reply["error"].asString(), "Invalid username or password.");
  // The reply to the caller holds the error text and nothing else.
  EXPECT_EQ(reply.count(), 1u);
  EXPECT_EQ(requestsTo("/login/").size(), 1u);  // never retried
  EXPECT_TRUE(manager_->accounts().empty());

  // A 500 is retried once.
  service_->server().clearRequests();
  // The second argument limits the fault to one reply, so the retry reaches the real handler and
  // succeeds: two requests, three accounts.
  service_->setFault("/login/", Fault::statusCode(500, 1));
  reply = login("demo@varnelvpn.test", "demo-password");
  EXPECT_FALSE(reply.contains("error"));
  EXPECT_EQ(requestsTo("/login/").size(), 2u);
  EXPECT_EQ(manager_->accounts().size(), 3u);

  // Two 500s: an error for the caller, the model stays.
  service_->server().clearRequests();
  // Without a count the fault lasts; two requests show exactly one retry before giving up.
  service_->setFault("/login/", Fault::statusCode(500));
  reply = login("demo@varnelvpn.test", "demo-password");
  ASSERT_TRUE(reply.contains("error"));
  // In plain words; the status code stays in the log.
  EXPECT_EQ(reply["error"].asString(),
            "The login server is not available right now. Please try again later.");
  EXPECT_EQ(requestsTo("/login/").size(), 2u);
  // The three accounts from the previous successful login in this test are kept after the failure.
  EXPECT_EQ(manager_->accounts().size(), 3u);

  // Neither the password nor the API key ever reaches the client log.
  VarnelLog::sharedInstance().AddToLog("login demo-password DEMOKEY7Q2W9E4R6T1Y3");
  std::string file;
  // Log writes may land later, so the file is reread until the marker shows up; the wait's result
  // is not asserted here because the last expectation checks the marker again.
  varnel::testing::waitUntilOnMainRunLoop([&] {
    file = platform::files::readFile(VarnelLog::logFilePath()).value_or("");
    return file.find("login ") != std::string::npos;
  });
  EXPECT_EQ(file.find("demo-password"), std::string::npos);
  EXPECT_EQ(file.find("DEMOKEY7Q2W9E4R6T1Y3"), std::string::npos);
  EXPECT_NE(file.find("login "), std::string::npos);
}

// A 200 login reply the client cannot use is reported in the client's own words and marked as a
// local failure; error text sent by the service is passed through and never marked local.
TEST_F(AccountManagerTest, AnUnreadableLoginReplyIsOursAndTheServicesWordsStayItsOwn) {
  // A 200 reply that is empty or not an object: our failure, in our words.
  for (const char* body : {"", "[]", "\"welcome\""}) {
    // The route answers with status 200 and this raw body, one of: empty, a JSON array, a JSON
    // string.
    service_->server().setReply("/login/", test_support::HTTPReply::json(body));
    Value reply = login("demo@varnelvpn.test", "demo-password");
    // Streaming the body names which of the three replies failed.
    EXPECT_EQ(reply["error"].asString(), kLoginUnreadableReplyText) << body;
    EXPECT_TRUE(VRAccountManager::isLocalLoginFailure(reply)) << body;
  }
  // None of the unusable replies produced accounts; there was no successful login in this test.
  EXPECT_TRUE(manager_->accounts().empty());
  // The service's own words are its own, even where they read like ours,
  // and it cannot pass them off as ours.
  const std::string ours = kLoginUnreadableReplyText;
  // Two service replies: one whose error text equals the client's own unreadable-reply text, and
  // one that also sets kLoginFailureOriginKey to true. Both must come back with the service's text
  // and not be classified as local.
  const std::pair<std::string, std::string> replies[] = {
      {"{\"error\": \"" + ours + "\"}", ours},
      {std::string("{\"error\": \"Invalid\", \"") + kLoginFailureOriginKey + "\": true}",
       "Invalid"}};
  for (const auto& [said, words] : replies) {
    service_->server().setReply("/login/", test_support::HTTPReply::json(said));
    Value reply = login("demo@varnelvpn.test", "demo-password");
    EXPECT_EQ(reply["error"].asString(), words);
    EXPECT_FALSE(VRAccountManager::isLocalLoginFailure(reply));
  }
}

// loginErrorMessage on hand-built errors: the error domain and code choose the wording, and for
// the networking domain so does the error's content.
TEST(AccountManagerLoginErrorTest, TechnicalErrorsBecomePlainWords) {
  using platform::Error;
  // Builds an error whose localized description is `description` and whose recovery suggestion
  // holds the reply body.
  auto error = [](const char* domain, int code, const char* description, const char* body) {
    return Error(
        domain, code,
        Value::dictionary({{platform::kLocalizedDescriptionKey, Value(description)},
                           {platform::kLocalizedRecoverySuggestionErrorKey, Value(body)}}));
  };
  // The service's own message is the user's.
  EXPECT_EQ(VRAccountManager::loginErrorMessage(error(net::http::kNKNetworkingErrorDomain, -1011,
                                                      "Invalid username or password.",
                                                      " Invalid username or password.\n")),
            "Invalid username or password.");
  // A body that is not valid UTF-8 (code -1016) is reported as an unreadable reply.
  EXPECT_EQ(VRAccountManager::loginErrorMessage(
                error(net::http::kNKNetworkingErrorDomain, -1016,
                      "Operation responseData failed decoding as a UTF-8 string", "\xff")),
            "The login server sent a reply that could not be read. Please try again later.");
  // Same domain and code as the first case, but here the description is a status-code message and
  // the body is not the service's text, so the user gets the not-available wording instead.
  EXPECT_EQ(VRAccountManager::loginErrorMessage(error(net::http::kNKNetworkingErrorDomain, -1011,
                                                      "Expected status code in (200-299), got 502",
                                                      "Bad Gateway")),
            "The login server is not available right now. Please try again later.");
  // A failed connection in the URL loading domain is described as a reachability problem on the
  // user's side.
  EXPECT_EQ(VRAccountManager::loginErrorMessage(
                error(platform::kURLErrorDomain, -1004, "Could not connect to the server.", "")),
            "The login server cannot be reached. Check your Internet connection and try again.");
  // A proxy that failed is not the user's Internet connection either.
  EXPECT_EQ(VRAccountManager::loginErrorMessage(error(
                platform::kURLErrorDomain, platform::urlloading::kURLErrorProxyConnectionFailure,
                "Could not connect to the proxy server.", "")),
            kLoginProxyFailureText);
  // A malformed server response at the transport level gets the same wording as an unreadable
  // login reply.
  EXPECT_EQ(VRAccountManager::loginErrorMessage(
                error(platform::kURLErrorDomain, platform::urlloading::kURLErrorBadServerResponse,
                      "The server sent an invalid chunked body.", "")),
            kLoginUnreadableReplyText);
}

// Poll after login: the request it sends, what it copies into account info, and how a reply
// without country code or user changes it.
TEST_F(AccountManagerTest, PollWithAndWithoutUser) {
  login("demo@varnelvpn.test", "demo-password");
  Value reply;
  manager_->pollWithCompletionHandler([&](const Value& r) { reply = r; });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !reply.isNone(); }));
  // The service sees the test's request from loopback, so that is the address it reports.
  EXPECT_EQ(reply["ip"].asString(), "127.0.0.1");
  EXPECT_EQ(manager_->accountInfo()->countryCode().asString(), "NO");
  EXPECT_EQ(manager_->accountInfo()->name().asString(), "Demo User");
  auto polls = requestsTo("/poll/");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].method, "POST");
  // The country code rides in the query, while the hash and API version 4 go in the POST body as
  // JSON.
  EXPECT_EQ(polls[0].query, "country_code=NO");
  EXPECT_NE(polls[0].body.find("\"hash\":\"4f1c9a7e2b6d8035\""), std::string::npos);
  EXPECT_NE(polls[0].body.find("\"version\":4"), std::string::npos);

  // A reply without "country_code" clears it; "user": null changes nothing.
  service_->server().setReply(
      "/poll/", test_support::HTTPReply::json(R"({"ip": "127.0.0.2", "user": null})"));
  // Resetting to none lets the wait tell this callback's reply from the previous one.
  reply = Value();
  manager_->pollWithCompletionHandler([&](const Value& r) { reply = r; });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !reply.isNone(); }));
  // The missing key clears the stored country code, while an explicit null user leaves the stored
  // name unchanged.
  EXPECT_TRUE(manager_->accountInfo()->countryCode().isNone());
  EXPECT_EQ(manager_->accountInfo()->name().asString(), "Demo User");
  // The next poll sends an empty country code, never "(null)".
  reply = Value();
  manager_->pollWithCompletionHandler([&](const Value& r) { reply = r; });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !reply.isNone(); }));
  // A cleared country code is sent as an empty parameter value.
  EXPECT_EQ(requestsTo("/poll/").back().query, "country_code=");
}

// The demo's visible IP: the tunnel address of a client the demo's servers
// list, while this machine holds it; the machine's own otherwise.
TEST_F(AccountManagerTest, PollAnswersTheTunnelsAddressWhileTheTunnelIsUp) {
  // The service reports a tunnel address as the visible IP only while a status file lists it and
  // this machine holds it; otherwise it reports the requester's address.
  login("demo@varnelvpn.test", "demo-password");
  // An address this machine holds besides loopback stands in for a tunnel's.
  std::string held;
  if (ifaddrs* list = nullptr; ::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr && held.empty(); i = i->ifa_next) {
      // Interfaces without an address, and non-IPv4 families, are skipped.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // inet_ntop writes the dotted form into `text`; only a successful conversion is considered.
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) &&
          std::string(text) != "127.0.0.1")
        held = text;
    }
    ::freeifaddrs(list);
  }
  // The status file sits in the test's temporary root; its content is rewritten below between
  // polls.
  const std::string tunnels = root().file("tunnels");
  // Polls once, waits for the callback, and returns the reported "ip" field.
  auto poll = [&] {
    Value reply;
    manager_->pollWithCompletionHandler([&](const Value& r) { reply = r; });
    EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !reply.isNone(); }));
    return reply["ip"].asString();
  };
  // A tunnel that went down: the server still lists it, the machine no longer holds it.
  ASSERT_TRUE(platform::files::writeFileAtomically(
      tunnels,
      "HEADER,CLIENT_LIST,Common Name,Real Address,Virtual Address\n"
      "CLIENT_LIST,client,127.0.0.1:40000,10.255.255.254,,\n",
      0600));
  // The first listed file does not exist; the service must still read the second one.
  service_->setTunnelStatusFiles({root().file("missing"), tunnels});
  EXPECT_EQ(poll(), "127.0.0.1");
  // The skip comes after the first check, so the down-tunnel case runs on every host.
  if (held.empty()) GTEST_SKIP() << "no IPv4 address besides loopback to stand in for a tunnel";
  // Two client lines without a header: the stale address and the held one; only the held one
  // should be reported.
  ASSERT_TRUE(platform::files::writeFileAtomically(
      tunnels,
      "CLIENT_LIST,client,127.0.0.1:40000,10.255.255.254\nCLIENT_LIST,client,127.0.0.1:40001," +
          held + "\n",
      0600));
  EXPECT_EQ(poll(), held);
}

// The service's data helpers, called directly: merging certificate files into OpenVPN accounts and
// listing OpenVPN users.
TEST(AccountServiceCredentialsTest, OpenVPNAccountsGetTheFolderCredentialsAndUsers) {
  varnel::testing::TempRoot root;
  const std::string folder = root.file("vpn");
  ASSERT_TRUE(platform::paths::createDirectories(folder, 0700));
  // Each file's content is its own name, so the expected values below are the Base64 of those
  // names with their byte counts (6 for "ca.crt", 10 for "client.crt" and "client.key").
  for (const char* name : {"ca.crt", "client.crt", "client.key"})
    ASSERT_TRUE(platform::files::writeFileAtomically(folder + "/" + name, name, 0600));
  const Value demo = account_service::AccountService::loadDataFile(
      account_service::AccountService::demoDataFilePath());
  ASSERT_TRUE(demo.isDictionary());
  // A missing file is an error, not an account without a key.
  platform::Error error;
  // With ta.key absent the merge returns none and its error names the missing file.
  EXPECT_TRUE(
      account_service::AccountService::withOpenVPNCredentials(demo, folder, &error).isNone());
  EXPECT_NE(error.description().find("ta.key"), std::string::npos);
  ASSERT_TRUE(platform::files::writeFileAtomically(folder + "/ta.key", "ta.key", 0600));
  // Called without an error pointer now that all four files exist.
  const Value data = account_service::AccountService::withOpenVPNCredentials(demo, folder);
  int open = 0;
  for (const Value& user : data["users"].elements()) {
    for (const Value& account : user["open"].elements()) {
      ++open;
      EXPECT_EQ(account["ca"].asString(), codecs::Base64EncodeBytes("ca.crt", 6, false));
      EXPECT_EQ(account["cert"].asString(), codecs::Base64EncodeBytes("client.crt", 10, false));
      EXPECT_EQ(account["key"].asString(), codecs::Base64EncodeBytes("client.key", 10, false));
      EXPECT_EQ(account["tls"].asString(), codecs::Base64EncodeBytes("ta.key", 6, false));
    }
    // PPTP accounts are not given certificate fields.
    for (const Value& account : user["pptp"].elements()) EXPECT_TRUE(account["ca"].isNone());
  }
  // The demo data holds exactly two OpenVPN accounts across its users.
  EXPECT_EQ(open, 2);
  // The data read from the file is left as it was.
  EXPECT_TRUE(demo["users"].elements()[0]["open"].elements()[0]["ca"].isNone());
  // The names the client sends (the last piece of "name") with their passwords.
  EXPECT_EQ(account_service::AccountService::openVPNUsers(data),
            "1001 vpnpass1001\n1003 vpnpass1003\n");
}

// A switch to a listed server updates the current account; a switch to an unknown server is
// refused and leaves it as it was. Both post a will-start/did-stop pair.
TEST_F(AccountManagerTest, SwitchSuccessAndSwitchFailed) {
  login("demo@varnelvpn.test", "demo-password");
  ASSERT_TRUE(serversLoaded());
  auto target = manager_->currentServers()->at(0);  // us2
  ASSERT_EQ(target->serverName(), "us2");
  Value reply;
  bool called = false;
  manager_->switchServer(target, [&](const Value& r) {
    reply = r;
    called = true;
  });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return called; }));
  ASSERT_TRUE(reply.isDictionary());
  ASSERT_TRUE(manager_->currentAccount());
  EXPECT_EQ(manager_->currentAccount()->accountId32(), 1002);
  // After the switch the current account carries the new server's prefix and keeps its id.
  EXPECT_EQ(manager_->currentAccount()->prefix().asString(), "us2");
  // Key from login, pack id of the current account, the server prefix and API version 4, in
  // alphabetical order.
  EXPECT_EQ(requestsTo("/switch/").at(0).query,
            "key=DEMOKEY7Q2W9E4R6T1Y3&pack=1002&prefix=us2&v=4");
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [this] { return std::count(seen_.begin(), seen_.end(), kSwitchDidStopNotification) == 1; }));
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), kSwitchWillStartNotification), 1);

  // An unknown server: refused with an "ERROR -" reply, callback nil, the model stays.
  auto before = manager_->currentAccount();
  // A server model that is in no list, with a name that needs escaping in the query.
  auto unknown = ServerModel::create();
  unknown->setServerName("a b&c");
  called = false;
  manager_->switchServer(unknown, [&](const Value& r) {
    reply = r;
    called = true;
  });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return called; }));
  // A refused switch reaches the callback with none rather than a dictionary.
  EXPECT_TRUE(reply.isNone());
  EXPECT_EQ(manager_->currentAccount(), before);
  // The space becomes %20 and the '&' %26, so the name stays a single parameter value.
  EXPECT_EQ(requestsTo("/switch/").back().query,
            "key=DEMOKEY7Q2W9E4R6T1Y3&pack=1002&prefix=a%20b%26c&v=4");
  // The refused switch still posts a did-stop, the second one in this test.
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [this] { return std::count(seen_.begin(), seen_.end(), kSwitchDidStopNotification) == 2; }));
}

// Before login there is no key or account, so the switch completes at once with none and no
// request is sent.
TEST_F(AccountManagerTest, SwitchWithoutKeyOrNameSendsNothing) {
  auto server = ServerModel::create();
  server->setServerName("us2");
  bool called = false;
  // Starting from a non-none value proves the callback overwrote it with none.
  Value reply = Value("unset");
  manager_->switchServer(server, [&](const Value& r) {
    reply = r;
    called = true;
  });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return called; }));
  EXPECT_TRUE(reply.isNone());
  EXPECT_TRUE(requestsTo("/switch/").empty());
}

// Changing an OpenVPN account's transport: a request to the service, what a failed one leaves, and
// the types that are only stored.
TEST_F(AccountManagerTest, TransportChangeAndPlan131) {
  defaults_->setObject(Value(1001), kLastSelectedAccountKey);
  login("demo@varnelvpn.test", "demo-password");
  // The cast relies on 1001 being an OpenVPN account, which the udp() check then reads.
  auto premium = std::static_pointer_cast<OpenAccount>(manager_->currentAccount());
  ASSERT_TRUE(premium && premium->udp());
  EXPECT_EQ(manager_->connectionType(), 3);  // nothing stored: the UDP default, then stored
  // Per-account connection types are stored under "<account id>-protocol".
  EXPECT_EQ(defaults_->integerForKey("1001-protocol"), 3);
  EXPECT_EQ(*manager_->connectionTypeString(), "OpenVPN UDP");

  // Type 4 is OpenVPN TCP; the account's udp flag flips only after the service answers.
  manager_->setConnectionType(4);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !premium->udp(); }));
  auto changes = requestsTo("/change_open/");
  ASSERT_EQ(changes.size(), 1u);
  // The body asks for TCP on port 443 (sent as a string) for pack 1001.
  EXPECT_NE(changes[0].body.find("\"proto\":\"tcp\""), std::string::npos);
  EXPECT_NE(changes[0].body.find("\"port\":\"443\""), std::string::npos);
  EXPECT_NE(changes[0].body.find("\"pack\":1001"), std::string::npos);
  // The service's own record of the account changed, not just the client's copy.
  EXPECT_EQ(service_->accountValue(1001, "udp"), Value(false));

  // A failed change leaves "udp" as it was.
  service_->setFault("/change_open/", Fault::statusCode(500));
  // The failed change still posts a did-stop; the first change produced the first one.
  manager_->setConnectionType(3);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [this] { return std::count(seen_.begin(), seen_.end(), kSwitchDidStopNotification) == 2; }));
  EXPECT_FALSE(premium->udp());
  service_->clearFaults();

  // Types 6 and 7 are stored without a request; plan 131 flips locally.
  const auto sent = requestsTo("/change_open/").size();
  // Type 6 is stored at once, checked with no wait.
  manager_->setConnectionType(6);
  EXPECT_EQ(defaults_->integerForKey("1001-protocol"), 6);
  auto lite = std::static_pointer_cast<OpenAccount>(accountWithId(1003));
  // The Lite account is forced onto UDP so that the change to TCP has something to flip.
  manager_->setCurrentAccount(lite);
  lite->setUdp(true);
  manager_->setConnectionType(4);
  // The flip happens synchronously, without a reply from the service.
  EXPECT_FALSE(lite->udp());
  // A fixed pause gives any request time to arrive before checking that none was sent.
  varnel::testing::waitUntilOnMainRunLoop([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(requestsTo("/change_open/").size(), sent);
}

// With every account path hanging, each request ends at the client's deadline, reports failure
// once and is not retried.
TEST_F(AccountManagerTest, EveryAccountRequestEndsAtTheClientsDeadlineWhenTheServiceHangs) {
  defaults_->setObject(Value(1001), kLastSelectedAccountKey);
  login("demo@varnelvpn.test", "demo-password");
  ASSERT_TRUE(serversLoaded());
  auto premium = std::static_pointer_cast<OpenAccount>(manager_->currentAccount());
  ASSERT_TRUE(premium && premium->udp());
  auto target = manager_->currentServers()->at(0);
  const std::vector<std::string> paths = {"/poll/", "/servers/", "/switch/", "/change_open/"};
  std::map<std::string, std::size_t> before;
  for (const auto& path : paths) {
    // Counts before the faults, so the check at the end sees exactly one new request per path.
    before[path] = requestsTo(path).size();
    service_->setFault(path, Fault::hang());
  }
  // A deadline well below the idle time-out, which would otherwise decide.
  client_->setDefaultMaximumDuration(1.0);
  // Only notifications posted by the calls below are counted.
  seen_.clear();

  // A timed-out poll must not call back at all.
  manager_->pollWithCompletionHandler([](const Value&) { ADD_FAILURE() << "a poll reply"; });
  bool switched = false;
  Value switchReply("unset");
  manager_->switchServer(target, [&](const Value& r) {
    switchReply = r;
    switched = true;
  });
  // The connection is already UDP, so type 4 needs a transport change request.
  manager_->setConnectionType(4);  // OpenVPN TCP: the transport change
  manager_->updateServersWithAccount(premium);
  // Done when the switch called back, the server reload left no list, the queue drained, and both
  // the switch and the transport change posted their did-stop.
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] {
    return switched && manager_->currentServers() == nullptr &&
           client_->operationQueue()->operationCount() == 0 &&
           std::count(seen_.begin(), seen_.end(), kSwitchDidStopNotification) == 2;
  }));
  EXPECT_TRUE(switchReply.isNone());
  EXPECT_TRUE(premium->udp()) << "a transport change that timed out changes nothing";
  for (const auto& path : paths) {
    // One request per path: none of the four calls retried after its time-out.
    EXPECT_EQ(requestsTo(path).size(), before[path] + 1) << path << ": asked once";
  }
}

// The request the helper gets for a type, as the dialer builds it.
Value helperRequest(VRAccountManager& manager, int type) {
  // Builds the dictionary the helper would receive for this type from the account the manager
  // picks for it; the dereference assumes the manager returned an account.
  return XPCWrapper::connectionRequest(
      *manager.accountForConnection(manager.currentAccount(), type), type);
}

// The request built for a type must be the same after switching types and servers and coming back;
// the account object itself is not altered by that.
TEST_F(AccountManagerTest, RequestOfATypeIsTheSameAfterARoundTripThroughTypesAndServers) {
  defaults_->setObject(Value(1001), kLastSelectedAccountKey);
  login("demo@varnelvpn.test", "demo-password");
  ASSERT_TRUE(serversLoaded());
  auto stops = [this] {
    return std::count(seen_.begin(), seen_.end(), kSwitchDidStopNotification);
  };
  // Finds the server by name in the current list, switches to it, and waits for the new prefix and
  // its server list.
  auto switchTo = [&](const std::string& prefix) {
    ServerModel::Ptr target;
    for (const auto& server : *manager_->currentServers())
      if (server->serverName() == prefix) target = server;
    ASSERT_TRUE(target) << prefix;
    bool called = false;
    manager_->switchServer(target, [&](const Value&) { called = true; });
    ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return called; }));
    ASSERT_EQ(manager_->currentAccount()->prefix().asString(), prefix);
    ASSERT_TRUE(serversLoaded());
  };
  // Waits up to two seconds for a new did-stop; the result is ignored so a type that sends no
  // change only costs the wait.
  auto choose = [&](int type) {
    const auto before = stops();
    manager_->setConnectionType(type);
    // The transport change, when one is needed, has come back.
    varnel::testing::waitUntilOnMainRunLoop([&] { return stops() > before; },
                                            std::chrono::milliseconds(2000));
  };

  // The baseline: an OpenVPN request over UDP to port 1194 without proxy fields.
  const Value udp = helperRequest(*manager_, 3);
  EXPECT_EQ(udp["operation"].asString(), "OpenVPNConnectionRequest");
  EXPECT_EQ(udp["udp"], Value(true));
  EXPECT_EQ(udp["port"].asInt64(), 1194);
  EXPECT_FALSE(udp.contains("proxyEnabled"));
  choose(5);
  // Type 5 enables the proxy and uses TCP.
  const Value proxy = helperRequest(*manager_, 5);
  EXPECT_EQ(proxy["proxyEnabled"], Value(true));
  EXPECT_EQ(proxy["udp"], Value(false));
  // Change Location > Switch, and back to the first server.
  switchTo("de1");
  // On the other server UDP still goes to the account's own port.
  EXPECT_EQ(helperRequest(*manager_, 3)["port"].asInt64(), 1194);
  switchTo("nl1");
  choose(3);
  // Back on the first server and on UDP, the request equals the baseline.
  EXPECT_EQ(helperRequest(*manager_, 3), udp);
  EXPECT_EQ(helperRequest(*manager_, 5), proxy);
  choose(4);
  const Value tcp = helperRequest(*manager_, 4);
  EXPECT_EQ(tcp["udp"], Value(false));
  // TCP goes to port 443, the port the transport change asked for.
  EXPECT_EQ(tcp["port"].asInt64(), 443);
  choose(3);
  EXPECT_EQ(helperRequest(*manager_, 3), udp);
  EXPECT_EQ(helperRequest(*manager_, 4), tcp);
  // The account object itself is left as the service described it.
  EXPECT_EQ(manager_->accountForConnection(nullptr, 3), nullptr);
  auto pptp = accountWithId(1002);
  // A PPTP account is returned as it is for a PPTP type.
  EXPECT_EQ(manager_->accountForConnection(pptp, 1), pptp);
}

// After a restart the run knows only what the service says now. An account
// left on TCP (the service holds TCP, port 443) and then put on UDP goes to
// port 500: the port the transport change asked the service for, which the
// service now holds for it; never its TCP port over UDP. A round trip in
// that run, and the next restart, send the same request again.
TEST_F(AccountManagerTest, UdpAfterARestartOnTcpGoesToThePortTheChangeAskedFor) {
  // Makes Premium (1001) current in each run, including after restarts.
  defaults_->setObject(Value(1001), kLastSelectedAccountKey);
  auto stops = [this] {
    return std::count(seen_.begin(), seen_.end(), kSwitchDidStopNotification);
  };
  auto choose = [&](int type) {
    const auto before = stops();
    manager_->setConnectionType(type);
    varnel::testing::waitUntilOnMainRunLoop([&] { return stops() > before; },
                                            std::chrono::milliseconds(2000));
  };
  // A fresh start of the client: a new manager over the same user defaults,
  // logging in to the same service.
  auto restart = [&] {
    // The old manager's requests finish before it is replaced, so none of its replies is still
    // pending when the new manager logs in.
    varnel::testing::waitUntilOnMainRunLoop(
        [this] { return client_->operationQueue()->operationCount() == 0; });
    // The new manager shares the client and defaults, so the stored connection type survives the
    // restart.
    manager_ = VRAccountManager::create(client_, defaults_);
    login("demo@varnelvpn.test", "demo-password");
    ASSERT_TRUE(serversLoaded());
  };
  login("demo@varnelvpn.test", "demo-password");
  ASSERT_TRUE(serversLoaded());
  // Puts the account on TCP at the service before the restart.
  choose(4);
  ASSERT_EQ(service_->accountValue(1001, "udp"), Value(false));
  ASSERT_EQ(service_->accountValue(1001, "port").asInt64(), 443);

  restart();
  // The stored TCP type is restored after the restart.
  EXPECT_EQ(manager_->connectionType(), 4);
  const Value tcp = helperRequest(*manager_, 4);
  EXPECT_EQ(tcp["udp"], Value(false));
  EXPECT_EQ(tcp["port"].asInt64(), 443);
  choose(3);
  // The first "port" field of the last change body is the one with value "500".
  ASSERT_EQ(requestsTo("/change_open/").back().body.find("\"port\":\"500\""),
            requestsTo("/change_open/").back().body.find("\"port\""))
      << requestsTo("/change_open/").back().body;
  const Value udp = helperRequest(*manager_, 3);
  EXPECT_EQ(udp["udp"], Value(true));
  EXPECT_EQ(udp["port"].asInt64(), 500);
  // The port in the helper's request matches the one the service now holds for the account.
  EXPECT_EQ(udp["port"].asInt64(), service_->accountValue(1001, "port").asInt64());
  EXPECT_EQ(service_->accountValue(1001, "udp"), Value(true));
  // The round trip of this run.
  choose(5);
  choose(4);
  EXPECT_EQ(helperRequest(*manager_, 4), tcp);
  choose(3);
  EXPECT_EQ(helperRequest(*manager_, 3), udp);

  // The next start finds the account on UDP at the service: the same port.
  restart();
  // The new run finds the account on UDP and the stored type 3.
  EXPECT_EQ(manager_->connectionType(), 3);
  EXPECT_EQ(helperRequest(*manager_, 3), udp);
}

// Which connection type the manager reports for no account, a PPTP account and an OpenVPN account,
// and what it does with a stored type that does not fit.
TEST_F(AccountManagerTest, ConnectionTypesPerKind) {
  // With no current account the type is 1.
  EXPECT_EQ(manager_->connectionType(), 1);  // no current account
  login("demo@varnelvpn.test", "demo-password");
  EXPECT_EQ(manager_->connectionType(), 0);  // PPTP family, nothing stored
  defaults_->setObject(Value(8), "1002-protocol");
  // Type 8 does not fit a PPTP account, so the manager falls back to 1 and stores it again.
  EXPECT_EQ(manager_->connectionType(), 1);  // incompatible: the default, stored again
  manager_->setConnectionType(2);
  // PPTP-family types are stored under kPPTPTypeKey rather than the per-account key; type 2 reads
  // as SSTP.
  EXPECT_EQ(defaults_->integerForKey(kPPTPTypeKey), 2);
  EXPECT_EQ(*manager_->connectionTypeString(), "SSTP");
  auto lite = accountWithId(1003);
  manager_->setCurrentAccount(lite);
  // An OpenVPN account with udp false reports TCP (4).
  EXPECT_EQ(manager_->connectionType(), 4);  // OpenVPN family with udp false
}

// A server list that arrives after its account stopped being current is dropped.
TEST_F(AccountManagerTest, StaleServerReplyNeverOverwritesTheCurrentList) {
  login("demo@varnelvpn.test", "demo-password");
  ASSERT_TRUE(serversLoaded());
  auto premium = accountWithId(1001), lite = accountWithId(1003);
  // Premium's list arrives late; Lite becomes current meanwhile.
  service_->setFault("/servers/", Fault::delay(0.4, 1));
  manager_->setCurrentAccount(premium);
  manager_->setCurrentAccount(lite);
  // Lite's list shows up first, while Premium's reply is still delayed.
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] {
    return names(manager_->currentServers()) == std::vector<std::string>{"de1", "de2"};
  }));
  // Waiting for the queue to drain and a little beyond lets Premium's late reply be delivered
  // before the checks.
  varnel::testing::waitUntilOnMainRunLoop(
      [&] { return client_->operationQueue()->operationCount() == 0; });
  varnel::testing::waitUntilOnMainRunLoop([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(names(manager_->currentServers()), (std::vector<std::string>{"de1", "de2"}));
  // The current server also comes from Lite's list.
  EXPECT_EQ(manager_->currentServer()->serverName(), "de1");
}

// A failed server load leaves no list and no current server, and still posts the
// servers-did-change notification.
TEST_F(AccountManagerTest, FailedServerLoadEmptiesTheLists) {
  service_->setFault("/servers/", Fault::statusCode(500));
  login("demo@varnelvpn.test", "demo-password");
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([this] {
    return std::count(seen_.begin(), seen_.end(), kServersDidChangeNotification) >= 1;
  }));
  EXPECT_EQ(manager_->currentServers(), nullptr);
  EXPECT_EQ(manager_->currentServer(), nullptr);
}

// Asking for an OpenVPN type while on a PPTP server picks the OpenVPN server in the same city and
// switches to it.
TEST_F(AccountManagerTest, SelectServerOfTheOtherKindPrefersTheSameCity) {
  login("demo@varnelvpn.test", "demo-password");  // Basic #W1002, server us1 (New York)
  ASSERT_TRUE(serversLoaded());
  Value reply;
  bool called = false;
  // Type 3 is OpenVPN UDP; the callback gets the switch reply.
  manager_->selectNewServerForCurrentAccountWithConnectionType(3, [&](const Value& r) {
    reply = r;
    called = true;
  });
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return called; }));
  // us1o is the OpenVPN server listed for the account, matching us1's city.
  EXPECT_NE(requestsTo("/switch/").at(0).query.find("prefix=us1o"), std::string::npos);
  ASSERT_TRUE(reply.isDictionary());
  ASSERT_TRUE(manager_->currentAccount());
  // The account keeps its id 1002 but is now an OpenVPN account, and the requested type is stored
  // for it.
  EXPECT_TRUE(manager_->currentAccount()->isOpenAccount());
  EXPECT_EQ(manager_->currentAccount()->accountId32(), 1002);
  EXPECT_EQ(defaults_->integerForKey("1002-protocol"), 3);
}

}  // namespace
}  // namespace client
