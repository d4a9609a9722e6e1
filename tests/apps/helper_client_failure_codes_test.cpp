// The helper and the client together over the helper's socket: every
// failure code is made by the helper from the event that causes it (what
// OpenVPN prints or says on its management socket, how the SSTP client
// ends, how a network service ends, a request the helper refuses) and
// reaches the client's user in the words of that code. OpenVPN and the SSTP
// client are stand-in programs; the network services run on the simulator
// driver, which replays how NetworkManager ends a connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/Singletons/varnel_log.h"
#include "client/core/connection_failure.h"
#include "client/core/connection_state.h"
#include "client/core/open_account.h"
#include "client/core/pptp_account.h"
#include "client/core/xpc_wrapper.h"
#include "helper/helper_service.h"
#include "helper/notification_logger.h"
#include "helper/openvpn.h"
#include "helper/system_preferences_handler.h"
#include "ipc/helper_protocol.h"
#include "logging/log.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/format.h"
#include "platform/process/bundle.h"
#include "platform/sysconfig/network_connection.h"
#include "platform/system/file_util.h"
#include "platform/system/notification_center.h"
#include "platform/system/paths.h"
#include "platform/xpc/service_names.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace {

namespace sc = platform::sysconfig;
using ipc::HelperFailure;
using platform::Value;

class Delegate : public client::HelperRequestDelegate {
 public:
  void helperRequestDidFail(const client::ConnectionFailure& failure) override {
    failures.push_back(client::failureMessage(failure));
  }
  void helperRequestDidReportProblem(const client::ConnectionFailure& failure) override {
    problems.push_back(client::failureMessage(failure));
  }
  std::vector<std::string> failures, problems;
};

// One way to make a failure: what the stand-ins are told to do, the
// account and connection type the client connects with, and what happens
// below the helper once the request was answered.
struct Case {
  HelperFailure code;
  std::string detail;        // the detail the user's words carry
  std::string openvpn;       // the OpenVPN stand-in's scenario
  std::string sstpc;         // the SSTP stand-in's script body
  std::int64_t type = 3;     // the connection type
  Value account;             // the account's dictionary
  bool serviceEnds = false;  // the network service ends with `detail`
  // Not the stand-in: the installation's OpenVPN is this text, or (unlisted)
  // lies where the helper's list of programs does not name it.
  std::string program = {};
  bool unlisted = false;
  // Another user's connection runs, and this client is a user's (not root's).
  bool anotherUsersConnection = false;
};

// The users of the case of two: the one whose connection runs and the one
// whose client asks.
constexpr uid_t kOtherUser = 61001;
constexpr uid_t kClientUser = 61002;

class HelperClientFailureCodesTest : public varnel::testing::TempRootTest {
 protected:
  void SetUp() override {
    platform::UserDefaults::resetStandardUserDefaults();
    client::VarnelLog::resetSharedInstanceForTesting();
    platform::UserDefaults::standardUserDefaults()->registerDefaults(Value::dictionary(
        {{"OpenPorts", Value::array({"443", "1194"})}, {"ShowNotifications", true}}));
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        client::kVPNDisconnectNotification, nullptr, nullptr,
        [this](const platform::Notification&) { ++disconnects_; });

    // The client's installation with its own OpenVPN and SSTP client.
    app_ = root().file("app");
    ASSERT_TRUE(platform::paths::createDirectories(app_));
    standIn_ = platform::files::readFile(FAILURE_OPENVPN_PATH);
    ASSERT_TRUE(standIn_);
    ASSERT_TRUE(platform::files::writeFileAtomically(app_ + "/openvpn", *standIn_, 0755));
    // The helper starts a checked script through /proc/self/fd: its $0 is
    // not its path, so the script it runs is named here.
    ASSERT_TRUE(platform::files::writeFileAtomically(
        app_ + "/sstpc", "#!/bin/sh\n. '" + app_ + "/sstpc.scenario'\n", 0755));
    ASSERT_TRUE(
        platform::files::writeFileAtomically(app_ + "/sstp-options", "noipdefault\n", 0644));
    installation_ = std::make_shared<platform::Bundle>(app_ + "/VarnelVPN", app_, Value());

    static const auto logger = [] {
      auto l = std::make_shared<helper::LKNotificationLogger>();
      logging::LKLog::addLogger(l);
      return l;
    }();
    driver_ = std::make_shared<sc::SimulatorDriver>();
    helper::HelperService::Options options;
    options.preferences = helper::SystemPreferencesHandler::create(driver_);
    options.logger = logger;
    options.exitProcess = [](int) {};
    options.settleDelay = 0.2;
    options.openVPNExitWait = 3.0;
    options.policy.executables = {app_ + "/openvpn", app_ + "/sstpc"};
    options.policy.sstpOptions = {app_ + "/sstp-options"};
    options.policy.users = {kOtherUser, kClientUser};
    service_ = helper::HelperService::create(options);
    bool started = false;
    platform::dispatch::Queue::main()->async([&] {
      service_->HelperStartup();
      started = true;
    });
    ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return started; }));
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
    client::VarnelLog::resetSharedInstanceForTesting();
    platform::UserDefaults::resetStandardUserDefaults();
  }

  // What the user is told of `code` with `detail`; "" for a plain end.
  static std::string wordsOf(HelperFailure code, const std::string& detail) {
    const ipc::HelperFailureEntry* entry = ipc::helperFailureEntry(static_cast<int>(code));
    if (!entry || !entry->text) return {};
    const std::string text = entry->text;
    return text.find("%@") == std::string::npos ? text : platform::format(entry->text, detail);
  }

  // Connects as `c` says and waits until the client has told its user
  // something (or, for an end without words, has posted the disconnect).
  // What it told: ("failure" | "problem" | "disconnect", the words).
  std::pair<std::string, std::string> run(const Case& c) {
    platform::files::writeFileAtomically(app_ + "/openvpn.scenario", c.openvpn, 0644);
    if (!c.program.empty())
      platform::files::writeFileAtomically(app_ + "/openvpn", c.program, 0755);
    if (c.unlisted) {
      platform::paths::createDirectories(root().file("other"));
      platform::files::writeFileAtomically(root().file("other/openvpn"), *standIn_, 0755);
    }
    platform::files::writeFileAtomically(app_ + "/sstpc.scenario", c.sstpc, 0644);
    client::XPCWrapper::Options options;
    options.allowUnprivilegedHelper = true;
    options.bundle = c.unlisted ? std::make_shared<platform::Bundle>(root().file("other/VarnelVPN"),
                                                                     root().file("other"), Value())
                                : installation_;
    auto delegate = std::make_shared<Delegate>();
    auto wrapper = client::XPCWrapper::initWithController(delegate, options);
    client::BaseAccount::Ptr account;
    if (c.type == 2 || c.type == 0)
      account = client::PPTPAccount::instanceFromDictionary(c.account);
    else
      account = client::OpenAccount::instanceFromDictionary(c.account);
    const int disconnects = disconnects_;
    const int starts = driver_->startCount();
    if (c.serviceEnds || c.anotherUsersConnection)
      driver_->setStartStatuses({sc::ConnectionStatus::Connecting});
    if (c.anotherUsersConnection) {
      // Another user of this computer is connecting; this client connects
      // to the helper as a user too (the kernel tells the helper so).
      ipc::XPCMessage theirs;
      theirs.setObject(Value(ipc::kPPTPConnectionRequest), ipc::kOperationKey);
      theirs.setObject(Value("127.0.0.1"), ipc::kIPKey);
      theirs.setObject(Value("them"), ipc::kUsernameKey);
      theirs.setObject(Value("pw"), ipc::kPasswordKey);
      service_->handleMessage(theirs, kOtherUser);
      EXPECT_EQ(service_->connectionState(), 3);
      EXPECT_EQ(::seteuid(kClientUser), 0);
    }
    wrapper->SetAccount(account, c.type);
    wrapper->Start();
    if (c.serviceEnds) {
      // NetworkManager's end of the profile, with its reason.
      EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
          [&] { return driver_->startCount() > starts && service_->connectionState() == 3; }));
      driver_->lastConnection()->setFailureReason(c.detail);
      driver_->report(sc::ConnectionStatus::Disconnected);
    }
    std::pair<std::string, std::string> told;
    const bool telling = varnel::testing::waitUntilOnMainRunLoop(
        [&] {
          return !delegate->failures.empty() || !delegate->problems.empty() ||
                 disconnects_ > disconnects;
        },
        std::chrono::milliseconds(20000));
    EXPECT_TRUE(telling) << client::VarnelLog::sharedInstance().GetLog();
    if (!delegate->failures.empty())
      told = {"failure", delegate->failures.front()};
    else if (!delegate->problems.empty())
      told = {"problem", delegate->problems.front()};
    else if (telling)
      told = {"disconnect", ""};
    if (c.anotherUsersConnection) {
      EXPECT_EQ(::seteuid(0), 0);
      // Theirs runs on (the client's disconnect would be refused): root ends it.
      EXPECT_EQ(service_->connectionState(), 3);
      ipc::XPCMessage end;
      end.setObject(Value(ipc::kDisconnectConnectionOperation), ipc::kOperationKey);
      service_->handleMessage(end);
    }
    // Ends what still runs before the next case.
    wrapper->Disconnect();
    EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
        [&] {
          const auto state = service_->connectionState();
          auto vpn = service_->openVPN();
          auto task = vpn ? vpn->ovpnTask() : nullptr;
          return state != 3 && state != 4 && state != 5 && !service_->sstpTask() &&
                 (!task || task->terminationStatus() != -1);
        },
        std::chrono::milliseconds(20000)));
    if (!c.program.empty())
      platform::files::writeFileAtomically(app_ + "/openvpn", *standIn_, 0755);
    return told;
  }

  std::string app_;
  std::optional<std::string> standIn_;  // the OpenVPN stand-in program
  platform::BundlePtr installation_;
  std::shared_ptr<sc::SimulatorDriver> driver_;
  std::shared_ptr<helper::HelperService> service_;
  int disconnects_ = 0;
  platform::NotificationCenter::ObserverToken token_;
};

Value openAccount(std::initializer_list<std::pair<const char*, Value>> extra = {}) {
  std::vector<std::pair<Value, Value>> d = {
      {"id", 7}, {"remote", "127.0.0.1"}, {"port", 1194}, {"udp", true}, {"name", "a_b_c"}};
  for (const auto& [key, value] : extra) {
    for (auto& entry : d)
      if (entry.first == Value(key)) entry.second = value;
    if (std::none_of(d.begin(), d.end(), [&](const auto& e) { return e.first == Value(key); }))
      d.emplace_back(key, value);
  }
  return Value::dictionary(std::move(d));
}
Value pptpAccount() {
  return Value::dictionary({{"id", 9},
                            {"ip", "127.0.0.1"},
                            {"host", "127.0.0.1"},
                            {"username", "u"},
                            {"password", "p"}});
}

// The management lines of an OpenVPN that connects and then says `line`.
std::string managementSays(const std::string& line) { return "mgmt " + line + "\n"; }

TEST_F(HelperClientFailureCodesTest, EveryCodeReachesTheUserFromWhatCausesIt) {
  const std::string up = ">STATE:1765533600,CONNECTED,SUCCESS,10.8.0.6,127.0.0.1,1194,,";
  const std::vector<Case> cases = {
      // The installation's OpenVPN is not one the helper knows.
      {HelperFailure::RequestRefused, "", "", "", 3, openAccount(), false, "", true},
      // Its OpenVPN cannot be started: its interpreter is not there.
      {HelperFailure::OpenVPNMissing, "", "", "", 3, openAccount(), false,
       "#!/nonexistent/interpreter\n"},
      // The server asks for an obfuscation this OpenVPN's help does not name.
      {HelperFailure::ScrambleUnsupported, "", "help --cipher alg : data channel cipher\nexit 0\n",
       "", 3, openAccount({{"scramble", "obfuscate"}, {"scrambleWord", "w"}})},
      {HelperFailure::AuthenticationFailed, "",
       managementSays(">PASSWORD:Verification Failed: 'Auth'"), "", 3, openAccount()},
      {HelperFailure::ServerIdentity, "",
       managementSays(">LOG:1765533600,N,VERIFY ERROR: depth=0, error=certificate signature "
                      "failure: CN=server"),
       "", 3, openAccount()},
      // (Over TCP, as OpenVPN's TCP client says it.)
      {HelperFailure::ServerUnreachable, "",
       managementSays(">LOG:1765533600,N,TCP: connect to [AF_INET]127.0.0.1:443 failed: "
                      "Connection refused"),
       "", 4, openAccount({{"udp", false}})},
      {HelperFailure::ServerSilent, "",
       managementSays(">LOG:1765533600,N,TLS Error: TLS key negotiation failed to occur within "
                      "60 seconds (check your network connectivity)"),
       "", 3, openAccount()},
      {HelperFailure::ServerNotFound, "",
       managementSays(">LOG:1765533600,N,RESOLVE: Cannot resolve host address: nowhere.test:1194 "
                      "(Name or service not known)"),
       "", 3, openAccount()},
      {HelperFailure::ConnectionLost, "ping-restart",
       managementSays(up) + managementSays(">STATE:1765533630,RECONNECTING,ping-restart,,,,,"), "",
       3, openAccount()},
      {HelperFailure::RouteError, "",
       managementSays(">STATE:1765533600,CONNECTED,ROUTE_ERROR,10.8.0.6,127.0.0.1,1194,,"), "", 3,
       openAccount()},
      {HelperFailure::SetupError, "",
       managementSays(">STATE:1765533600,CONNECTED,ERROR,10.8.0.6,127.0.0.1,1194,,"), "", 3,
       openAccount()},
      // NetworkManager ends the PPTP profile with its reason.
      {HelperFailure::ServiceEnded, "the VPN service stopped unexpectedly", "", "", 0,
       pptpAccount(), true},
      // OpenVPN exits before it connected and says nothing of why.
      {HelperFailure::EndedWithoutReason, "", "exit 1\n", "", 3, openAccount()},
      // Its output says the server's certificate lacks the server role.
      {HelperFailure::ServerNotVPNServer, "", "out VERIFY KU ERROR\nexit 0\n", "", 3,
       openAccount()},
      // The SSTP client ends with an error status after and before it connected.
      {HelperFailure::SSTPClientExited, "3", "",
       "echo 'Connection Established'\nsleep 0.5\nexit 3\n", 2, pptpAccount()},
      {HelperFailure::SSTPClientExitedEarly, "4", "", "exit 4\n", 2, pptpAccount()},
      // A value OpenVPN cannot take, refused when the helper reads the request.
      {HelperFailure::ValueRefused, "server address", "", "", 3,
       openAccount({{"remote", "vpn.test --up /tmp/x"}})},
      // Another user of this computer is connecting: this user's request is
      // refused.
      {HelperFailure::AnotherUserConnected, "", "", "", 3, openAccount(), false, "", false, true},
  };
  // The users' clients reach the helper's socket (the test's folders are
  // opened to them; those above must let them pass already, else the case
  // of two users is not made here).
  bool usersReachTheSocket = ::geteuid() == 0;
  for (std::string folder = platform::files::parentFolder(
           platform::xpc::socketPathForService(ipc::kHelperServiceName));
       usersReachTheSocket && folder.size() > 1; folder = platform::files::parentFolder(folder)) {
    struct stat st;
    if (folder.size() >= root().path().size())
      ::chmod(folder.c_str(), 0755);
    else if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      usersReachTheSocket = false;
  }
  std::set<HelperFailure> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    if (c.anotherUsersConnection && !usersReachTheSocket) {
      std::printf("code %d not made: other users cannot reach the helper's socket here\n",
                  static_cast<int>(c.code));
      continue;
    }
    covered.insert(c.code);
    const auto told = run(c);
    const ipc::HelperFailureEntry* entry = ipc::helperFailureEntry(static_cast<int>(c.code));
    ASSERT_TRUE(entry);
    const std::string how = entry->kind == ipc::HelperFailureKind::Transient ? "problem"
                            : entry->text                                    ? "failure"
                                                                             : "disconnect";
    EXPECT_EQ(told.first, how);
    EXPECT_EQ(told.second, wordsOf(c.code, c.detail))
        << client::VarnelLog::sharedInstance().GetLog();
  }
  // Every code of the protocol was made and told, but the one a helper
  // makes when it starts after another one died while connected: that takes
  // two helper processes, one after the other (the helper program's tests
  // make it: tests/helper/openvpn_end_to_end_serial_test.cpp).
  covered.insert(HelperFailure::HelperStopped);
  for (const ipc::HelperFailureEntry& entry : ipc::kHelperFailures)
    EXPECT_TRUE(covered.count(entry.code) ||
                (entry.code == HelperFailure::AnotherUserConnected && !usersReachTheSocket))
        << static_cast<int>(entry.code);
}

}  // namespace
