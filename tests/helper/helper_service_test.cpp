#include "helper/helper_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "helper/attempt_record.h"
#include "helper/helper_files.h"
#include "helper/helper_info.h"
#include "helper/helper_log.h"
#include "helper_test_util.h"
#include "ipc/connection_types.h"
#include "ipc/helper_protocol.h"
#include "ipc/system_end_reason.h"
#include "platform/foundation/string_encoding.h"
#include "platform/runloop/run_loop.h"
#include "platform/sysconfig/network_connection.h"
#include "platform/sysconfig/nm_connection_driver.h"
#include "platform/system/file_util.h"
#include "support/manual_clock.h"
#include "support/temp_root.h"
#include "support/wait.h"

namespace fs = std::filesystem;
namespace sc = platform::sysconfig;
using helper::HelperService;
using ipc::XPCMessage;
using platform::Value;

namespace {

XPCMessage request(std::initializer_list<std::pair<const char*, Value>> entries) {
  XPCMessage m;
  for (const auto& [key, value] : entries) m.setObject(value, key);
  return m;
}

class HelperServiceTest : public varnel::testing::TempRootTest {
 protected:
  void SetUp() override {
    logger = helper_test::sharedLogger();
    helper_test::drainLog();
    driver = std::make_shared<sc::SimulatorDriver>();
    options_.preferences = helper::SystemPreferencesHandler::create(driver);
    options_.logger = logger;
    options_.exitProcess = [this](int status) { exits.push_back(status); };
    options_.settleDelay = 0.2;
    options_.policy.executables = {fakeSSTP()};
    options_.policy.sstpOptions = {root().file("sstp-options")};
    service = HelperService::create(options_);
  }
  // The service anew, its settle timer on a clock the test moves.
  void useManualClock() {
    options_.clock = clock;
    options_.settleDelay = 10;
    service = HelperService::create(options_);
  }

  // A stand-in SSTP client: records its arguments, then prints each line
  // that the test writes to its standard input, until "exit".
  std::string fakeSSTP() {
    const std::string path = root().file("sstpc");
    // The helper starts the checked file through /proc/self/fd, so $0 is not
    // the path: the record goes to a fixed place.
    platform::files::writeFileAtomically(path,
                                         "#!/bin/sh\n"
                                         "printf '%s\\n' \"$*\" > '" +
                                             path +
                                             ".args'\n"
                                             "while read -r line; do\n"
                                             "  [ \"$line\" = exit ] && exit 0\n"
                                             "  printf '%s\\n' \"$line\"\n"
                                             "done\n",
                                         0755);
    return path;
  }
  // The installation's own SSTP options file (root-owned, in root's folders).
  std::string sstpOptions() {
    const std::string path = root().file("sstp-options");
    platform::files::writeFileAtomically(path, "noipdefault\n", 0644);
    return path;
  }
  void say(const std::string& line) {
    auto task = service->sstpTask();
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->WriteStringToStandardInput(line + "\n"));
  }
  std::int64_t state() {
    auto reply = service->handleMessage(request({{"operation", "CurrentConnectionState"}}));
    return reply ? reply->objectForKey("result").value().asInt64() : -1;
  }
  // The failure the state reply carries: code, detail and serial.
  struct Failure {
    std::int64_t code = -1, serial = -1;
    std::string detail;
  };
  static Failure failureOf(const std::optional<XPCMessage>& reply) {
    Failure f;
    if (!reply) return f;
    if (reply->objectForKey(ipc::kFailureSerialKey))
      f.serial = reply->integerForKey(ipc::kFailureSerialKey);
    if (reply->objectForKey(ipc::kFailureCodeKey))
      f.code = reply->integerForKey(ipc::kFailureCodeKey);
    f.detail = reply->stringForKey(ipc::kFailureDetailKey).asString();
    return f;
  }
  Failure failure() {
    return failureOf(service->handleMessage(request({{"operation", "CurrentConnectionState"}})));
  }
  static std::int64_t number(ipc::HelperFailure code) { return static_cast<std::int64_t>(code); }
  bool waitForState(std::int64_t s, int ms = 10000) {
    return varnel::testing::waitUntilOnMainRunLoop([&] { return state() == s; },
                                                   std::chrono::milliseconds(ms));
  }
  // The end of the client's connection, handled as the program does: off
  // the main queue, which meanwhile runs (child exits are reported there).
  void endClient() {
    XPCMessage ended;
    ended.setObject(Value("Connection invalid"), ipc::kXPCErrorKey);
    std::atomic<bool> done{false};
    std::thread handler([&] {
      EXPECT_FALSE(service->handleMessage(ended));
      done = true;
    });
    EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return done.load(); },
                                                        std::chrono::milliseconds(30000)));
    handler.join();
  }

  std::shared_ptr<helper::LKNotificationLogger> logger;
  std::shared_ptr<sc::SimulatorDriver> driver;
  HelperService::Options options_;
  std::shared_ptr<HelperService> service;
  std::vector<int> exits;
  std::shared_ptr<varnel::testing::ManualClock> clock = varnel::testing::ManualClock::create();
};

TEST_F(HelperServiceTest, FreshHelperAnswersStateZeroAndUnknownOperationsWithoutResult) {
  EXPECT_EQ(state(), 0);
  auto reply = service->handleMessage(request({{"operation", "IntentionallyBroken"}}));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->objectForKey("result"));
  EXPECT_FALSE(reply->objectForKey("message"));
  EXPECT_EQ(state(), 0);
}

// Every name a client sends is one the handler serves: the connection
// request of each connection type, the poll and the disconnect. Only the
// deliberately unserved name (a type without a request) is not.
TEST_F(HelperServiceTest, EveryOperationAClientSendsIsServed) {
  std::vector<std::string> sent = {ipc::kCurrentConnectionStateOperation, ipc::kLogUpdateOperation,
                                   ipc::kDisconnectConnectionOperation,
                                   ipc::kProtocolVersionOperation};
  for (std::int64_t type = -1; type <= ipc::kConnectionTypeIKEv2 + 1; ++type) {
    if (const char* name = ipc::connectionRequestOperation(type))
      sent.push_back(name);
    else
      EXPECT_TRUE(type < 0 || type >= ipc::kConnectionTypeIKEv2) << type;
  }
  for (const std::string& name : sent) {
    std::optional<ipc::HelperOperation> parsed = HelperService::parseOperation(name);
    ASSERT_TRUE(parsed) << name;
    bool named = false;
    for (const ipc::HelperOperationName& entry : ipc::kHelperOperations)
      named = named || (entry.operation == *parsed && name == entry.name);
    EXPECT_TRUE(named) << name;
    // The handler answers each one with "result" or, refused, with its
    // reason under "message"; an unknown name never gets either. (The
    // network services' requests carry values they can take.)
    auto reply = service->handleMessage(request({{"operation", Value(name)},
                                                 {"ip", "10.9.0.1"},
                                                 {"assigned", "10.9.0.1"},
                                                 {"username", "alice"},
                                                 {"password", "pw"},
                                                 {"ipsec", "psk"},
                                                 {"sharedKey", "psk"}}));
    ASSERT_TRUE(reply) << name;
    EXPECT_TRUE(reply->objectForKey("result") || reply->objectForKey("message")) << name;
  }
  for (const ipc::HelperOperationName& entry : ipc::kHelperOperations)
    EXPECT_EQ(HelperService::parseOperation(entry.name), entry.operation) << entry.name;
  for (const char* name : {ipc::kUnservedOperation, "", "currentconnectionstate", "LogUpdate "})
    EXPECT_FALSE(HelperService::parseOperation(name)) << name;
  auto unserved = service->handleMessage(request({{"operation", ipc::kUnservedOperation}}));
  ASSERT_TRUE(unserved);
  EXPECT_FALSE(unserved->objectForKey("result"));
  EXPECT_TRUE(exits.empty());
}

// The protocol's version is the whole answer to its question, whatever
// the attempt holds; the bundle version the installation compares carries
// it.
TEST_F(HelperServiceTest, TheProtocolVersionIsAnsweredAndInTheBundleVersion) {
  auto accepted = service->handleMessage(request({{"operation", "PPTPConnectionRequest"},
                                                  {"ip", "vpn.test"},
                                                  {"username", "alice"},
                                                  {"password", "pw"}}));
  ASSERT_TRUE(accepted && accepted->objectForKey("result"));
  service->reportFailure(ipc::HelperFailure::ServerSilent, "x");
  auto reply = service->handleMessage(request({{"operation", ipc::kProtocolVersionOperation}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->integerForKey("result"), ipc::kHelperProtocolVersion);
  EXPECT_FALSE(reply->objectForKey(ipc::kFailureSerialKey));
  EXPECT_FALSE(reply->objectForKey(ipc::kFailureCodeKey));
  const std::string version = helper::helperBundleVersion();
  const std::string protocol = "-p" + std::to_string(ipc::kHelperProtocolVersion);
  ASSERT_GT(version.size(), protocol.size());
  EXPECT_EQ(version.substr(version.size() - protocol.size()), protocol) << version;
  EXPECT_EQ(helper::helperInfoDictionary()["CFBundleVersion"].asString(), version);
}

TEST_F(HelperServiceTest, LogUpdateDrainsTheBuffer) {
  auto fresh = std::make_shared<helper::LKNotificationLogger>();
  HelperService::Options options;
  options.logger = fresh;
  auto s = HelperService::create(options);
  EXPECT_FALSE(s->handleMessage(request({{"operation", "LogUpdate"}}))->objectForKey("result"));
  auto empty = s->handleMessage(request({{"operation", "LogUpdate"}}));
  EXPECT_EQ(empty->objectForKey("result").value().asString(), "");
}

TEST_F(HelperServiceTest, DisconnectGivesFourThenOneAndBrokenMessageExits) {
  useManualClock();
  // Nothing runs (the attempt already ended): disconnected at once, not
  // after the settle delay.
  auto reply = service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->objectForKey("result").value().asBool());
  EXPECT_EQ(state(), 1);
  // An SSTP client that does not stop when asked (it ignores the interrupt,
  // and the terminate signal that follows ten seconds later): disconnecting
  // lasts the settle delay, then the state is disconnected. It says when it
  // ignores them, and ends on "exit".
  const std::string ready = root().file("sstpc.ready");
  platform::files::writeFileAtomically(root().file("sstpc"),
                                       "#!/bin/sh\ntrap '' INT TERM\n: > '" + ready +
                                           "'\n"
                                           "while read -r line; do\n"
                                           "  [ \"$line\" = exit ] && exit 0\n"
                                           "done\n",
                                       0755);
  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", root().file("sstpc")},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "sstp.test"},
                                  {"sstpOptions", sstpOptions()}}));
  ASSERT_TRUE(service->sstpTask());
  // (An interrupt that came before would end it.)
  ASSERT_TRUE(varnel::testing::waitUntil([&] { return fs::exists(ready); }));
  service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  EXPECT_EQ(state(), 4);
  clock->advance(std::chrono::milliseconds(9999));
  platform::runloop::RunLoop::main().processPending();
  EXPECT_EQ(state(), 4);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(waitForState(1));
  EXPECT_TRUE(exits.empty());

  XPCMessage broken;
  broken.setObject(Value("interrupted"), ipc::kXPCErrorKey);
  EXPECT_FALSE(service->handleMessage(broken));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(service->connectionState(), 4);
  // Its end, when it comes, is what makes it disconnected.
  say("exit");
  EXPECT_TRUE(waitForState(1));
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
}

TEST_F(HelperServiceTest, PPTPRequestFollowsTheServiceStatus) {
  auto reply = service->handleMessage(request({{"operation", "PPTPConnectionRequest"},
                                               {"ip", "vpn.test"},
                                               {"username", "alice"},
                                               {"password", "topsecret"}}));
  EXPECT_TRUE(reply->objectForKey("result").value().asBool());
  EXPECT_TRUE(waitForState(5));
  driver->setStopResults({false, false, false, false, false});
  service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  EXPECT_EQ(driver->forcedStopCount(), 1);
  EXPECT_EQ(driver->stopCount(), 6);
  EXPECT_TRUE(waitForState(1));
  const std::string log = helper_test::drainLog();
  EXPECT_NE(log.find("PPTP connection request recieved. Creating service."), std::string::npos);
  EXPECT_NE(log.find("is now connected."), std::string::npos);
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
}

TEST_F(HelperServiceTest, IPSecRequestLogsNoSecretAndDriverFailureGivesTwo) {
  driver->setStartFails(true);
  service->handleMessage(request({{"operation", "IPSecConnectionRequest"},
                                  {"assigned", "ipsec.test"},
                                  {"sharedKey", "presharedsecret"}}));
  EXPECT_EQ(state(), 2);
  const std::string log = helper_test::drainLog();
  EXPECT_NE(log.find("ipsec.test <redacted>"), std::string::npos) << log;
  EXPECT_EQ(log.find("presharedsecret"), std::string::npos) << log;
}

TEST_F(HelperServiceTest, LinkThatDropsWhileConnectingIsAFailure) {
  driver->setStartStatuses({sc::ConnectionStatus::Connecting, sc::ConnectionStatus::Disconnected});
  service->handleMessage(request({{"operation", "L2TPConnectionRequest"},
                                  {"ip", "l2tp.test"},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"ipsec", "s"}}));
  EXPECT_TRUE(waitForState(2));
}

// What NetworkManager is handed for each request: the profile of the
// service the helper made, with the secrets from the System keychain, as
// the real driver builds it. Each field of the request lands in its key.
TEST_F(HelperServiceTest, EachNetworkRequestGivesNetworkManagerItsFieldsInThePluginsKeys) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const auto nm = sc::NMConnectionDriver::create();
  auto profileOf = [&](std::initializer_list<std::pair<const char*, Value>> entries) {
    const int before = driver->startCount();
    auto reply = service->handleMessage(request(entries));
    EXPECT_TRUE(reply->objectForKey("result").value().asBool());
    EXPECT_EQ(driver->startCount(), before + 1);
    std::string error;
    auto profile = nm->profileFor(driver->startedServices().back(), &error);
    EXPECT_TRUE(profile) << error;
    return profile.value_or(sc::NMConnectionDriver::Profile());
  };

  const auto pptp = profileOf({{"operation", "PPTPConnectionRequest"},
                               {"ip", "pptp.test"},
                               {"username", "alice"},
                               {"password", "pptp-pw"},
                               {"sharedKey", "not-read"}});
  EXPECT_EQ(pptp.id, "VarnelVPN");
  EXPECT_EQ(pptp.serviceType, "org.freedesktop.NetworkManager.pptp");
  EXPECT_EQ(pptp.data, (Pairs{{"gateway", "pptp.test"},
                              {"user", "alice"},
                              {"password-flags", "0"},
                              {"lcp-echo-failure", "3"},
                              {"lcp-echo-interval", "10"},
                              {"require-mppe", "yes"}}));
  EXPECT_EQ(pptp.secrets, (Pairs{{"password", "pptp-pw"}}));

  const auto l2tp = profileOf({{"operation", "L2TPConnectionRequest"},
                               {"ip", "l2tp.test"},
                               {"username", "bob"},
                               {"password", "l2tp-pw"},
                               {"ipsec", "l2tp-psk"},
                               {"assigned", "not-read"}});
  EXPECT_EQ(l2tp.serviceType, "org.freedesktop.NetworkManager.l2tp");
  EXPECT_EQ(l2tp.data, (Pairs{{"gateway", "l2tp.test"},
                              {"user", "bob"},
                              {"password-flags", "0"},
                              {"lcp-echo-failure", "3"},
                              {"lcp-echo-interval", "10"},
                              {"ipsec-enabled", "yes"},
                              {"ipsec-psk-flags", "0"}}));
  EXPECT_EQ(l2tp.secrets, (Pairs{{"password", "l2tp-pw"}, {"ipsec-psk", "l2tp-psk"}}));

  // IPSec: the server is "assigned" and the shared secret "sharedKey"; the
  // XAuth name and password are made afresh for each service.
  const auto ipsec = profileOf({{"operation", "IPSecConnectionRequest"},
                                {"assigned", "ipsec.test"},
                                {"sharedKey", "ipsec-psk"},
                                {"ip", "not-read"},
                                {"username", "not-read"}});
  EXPECT_EQ(ipsec.serviceType, "org.freedesktop.NetworkManager.vpnc");
  ASSERT_EQ(ipsec.data.size(), 7u);
  EXPECT_EQ(Pairs(ipsec.data.begin(), ipsec.data.begin() + 5),
            (Pairs{{"IPSec gateway", "ipsec.test"},
                   {"IPSec ID", "VarnelVPN"},
                   {"IPSec secret-flags", "0"},
                   {"NAT Traversal Mode", "natt"},
                   {"DPD idle timeout (our side)", "10"}}));
  EXPECT_EQ(ipsec.data[5].first, "Xauth username");
  EXPECT_EQ(ipsec.data[6], (std::pair<std::string, std::string>{"Xauth password-flags", "0"}));
  ASSERT_EQ(ipsec.secrets.size(), 2u);
  EXPECT_EQ(ipsec.secrets[0], (std::pair<std::string, std::string>{"IPSec secret", "ipsec-psk"}));
  EXPECT_EQ(ipsec.secrets[1].first, "Xauth password");
  EXPECT_NE(ipsec.secrets[1].second, "");
}

// Every failure code travels with the state (and the request's answer
// says that the helper speaks codes); each failure has a serial of its own,
// the first reason for good is kept, an end is not replaced by a notice
// nor by an end without words, and a new attempt starts without one.
TEST_F(HelperServiceTest, EveryFailureCodeTravelsWithTheStateReply) {
  const auto pptp = request({{"operation", "PPTPConnectionRequest"},
                             {"ip", "vpn.test"},
                             {"username", "alice"},
                             {"password", "topsecret"}});
  std::int64_t lastSerial = 0;
  for (const ipc::HelperFailureEntry& entry : ipc::kHelperFailures) {
    SCOPED_TRACE(number(entry.code));
    auto accepted = service->handleMessage(pptp);
    ASSERT_TRUE(accepted && accepted->objectForKey("result"));
    EXPECT_EQ(failureOf(accepted).serial, 0);
    EXPECT_EQ(failure().serial, 0);
    const std::string detail = "detail " + std::to_string(number(entry.code));
    service->reportFailure(entry.code, detail);
    const Failure f = failure();
    EXPECT_EQ(f.code, number(entry.code));
    EXPECT_EQ(f.detail, detail);
    EXPECT_GT(f.serial, lastSerial);
    lastSerial = f.serial;
  }
  using ipc::HelperFailure;
  struct Case {
    HelperFailure first, second;
    bool replaced;
  } cases[] = {{HelperFailure::AuthenticationFailed, HelperFailure::ServerUnreachable, false},
               {HelperFailure::AuthenticationFailed, HelperFailure::ServiceEnded, false},
               {HelperFailure::ServiceEnded, HelperFailure::ConnectionLost, false},
               {HelperFailure::ServiceEnded, HelperFailure::EndedWithoutReason, false},
               {HelperFailure::ServerUnreachable, HelperFailure::ServerSilent, true},
               {HelperFailure::ServerUnreachable, HelperFailure::EndedWithoutReason, true},
               {HelperFailure::ServiceEnded, HelperFailure::ServerIdentity, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(number(c.first) * 100 + number(c.second));
    service->handleMessage(pptp);
    service->reportFailure(c.first, "first");
    const Failure before = failure();
    service->reportFailure(c.second, "second");
    const Failure after = failure();
    EXPECT_EQ(after.code, number(c.replaced ? c.second : c.first));
    EXPECT_EQ(after.serial == before.serial, !c.replaced);
  }
  // A report of an older attempt changes nothing.
  service->handleMessage(pptp);
  EXPECT_EQ(failure().serial, 0);
  service->reportFailure(HelperFailure::ServerSilent, {}, 1);
  EXPECT_EQ(failure().serial, 0);
}

// The system's reason for the end of a network service travels as its
// number, beside the end in words (the detail, for older clients), before
// the failed state it caused; the helper's log says it in words.
TEST_F(HelperServiceTest, ANetworkServiceThatEndsCarriesTheSystemsReason) {
  const XPCMessage l2tp = request({{"operation", "L2TPConnectionRequest"},
                                   {"ip", "l2tp.test"},
                                   {"username", "u"},
                                   {"password", "p"},
                                   {"ipsec", "s"}});
  driver->setStartStatuses({sc::ConnectionStatus::Connecting});
  // The attempt's own connection has said it is connecting (a report of
  // it that came after the end played below would make the state 3 again).
  auto connect = [&] {
    service->handleMessage(l2tp);
    std::string log;
    EXPECT_TRUE(varnel::testing::waitUntil([&] {
      log += helper_test::drainLog();
      return log.find(" is now connecting.") != std::string::npos;
    }));
    EXPECT_EQ(state(), 3);
  };
  connect();
  auto ended = sc::NetworkConnection::create("X", nullptr, nullptr);
  ended->setEnding({4u, "the L2TP connection was lost", "this system cannot run PPP"});
  service->SCNetworkStatusHandler(ended, sc::ConnectionStatus::Disconnected, 1);
  EXPECT_EQ(state(), 2);
  const std::string words =
      "the L2TP connection was lost (the VPN service stopped); this system cannot run PPP";
  EXPECT_NE(helper_test::drainLog().find("Connection X ended: " + words), std::string::npos);
  auto reply = service->handleMessage(request({{"operation", "CurrentConnectionState"}}));
  EXPECT_EQ(failureOf(reply).code, number(ipc::HelperFailure::ServiceEnded));
  EXPECT_EQ(failureOf(reply).detail, words);
  EXPECT_EQ(reply->integerForKey(ipc::kFailureSystemReasonKey), 4);
  EXPECT_EQ(reply->stringForKey(ipc::kFailureSystemWhatKey), Value("the L2TP connection was lost"));
  EXPECT_EQ(reply->stringForKey(ipc::kFailureSystemLackKey), Value("this system cannot run PPP"));

  // An end in words only carries no number; the reason alone is its words.
  connect();
  ended->setFailureReason("the server hung up");
  service->SCNetworkStatusHandler(ended, sc::ConnectionStatus::Disconnected, 2);
  reply = service->handleMessage(request({{"operation", "CurrentConnectionState"}}));
  EXPECT_EQ(failureOf(reply).detail, "the server hung up");
  EXPECT_TRUE(reply->objectForKey(ipc::kFailureSystemReasonKey).isNil());
  connect();
  ended->setEnding({10u, {}, {}});
  service->SCNetworkStatusHandler(ended, sc::ConnectionStatus::Disconnected, 3);
  reply = service->handleMessage(request({{"operation", "CurrentConnectionState"}}));
  EXPECT_EQ(failureOf(reply).detail, "the login was refused (wrong user name or password)");
  EXPECT_EQ(reply->integerForKey(ipc::kFailureSystemReasonKey), 10);
  EXPECT_TRUE(reply->objectForKey(ipc::kFailureSystemWhatKey).isNil());
}

TEST_F(HelperServiceTest, UnknownExecutableIsRefused) {
  auto reply = service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                               {"sstpLocation", "/bin/sh"},
                                               {"username", "u"},
                                               {"password", "p"},
                                               {"host", "h"},
                                               {"sstpOptions", "/etc/opts"}}));
  EXPECT_FALSE(reply->objectForKey("result"));
  EXPECT_EQ(reply->stringForKey("message"), Value(helper::kSSTPClientRefusal));
  EXPECT_EQ(failureOf(reply).code, number(ipc::HelperFailure::RequestRefused));
  EXPECT_EQ(failureOf(reply).detail, helper::kSSTPClientRefusal);
  EXPECT_GT(failureOf(reply).serial, 0);
  EXPECT_EQ(state(), 2);
  EXPECT_FALSE(service->sstpTask());
  EXPECT_NE(helper_test::drainLog().find("Refused to start /bin/sh"), std::string::npos);
  // A path holding a line break cannot forge a line of the log.
  for (const char* key : {"openVPNPath", "sstpLocation"}) {
    service->handleMessage(
        request({{"operation", std::string(key) == "openVPNPath" ? "OpenVPNConnectionRequest"
                                                                 : "SSTPConnectionRequest"},
                 {key, "/bin/" + std::string(key) + "\nConnection 1 is now connected."}}));
    const std::string log = helper_test::drainLog();
    EXPECT_EQ(log.find("\nConnection 1 is now connected."), std::string::npos) << log;
    EXPECT_NE(log.find("Refused to start /bin/" + std::string(key) +
                       "\\nConnection 1 is now connected.: "),
              std::string::npos)
        << log;
  }
  service->handleMessage(request(
      {{"operation", "OpenVPNConnectionRequest"}, {"openVPNPath", root().file("sstpc.fifo")}}));
  EXPECT_FALSE(service->openVPN());
}

// A refused OpenVPN request is answered with its reason, as every refused
// request is, never with a "yes" followed by a silent failure.
TEST_F(HelperServiceTest, EveryRefusedOpenVPNRequestIsAnsweredWithItsReason) {
  const std::string openvpn = root().file("openvpn");
  ASSERT_TRUE(platform::files::writeFileAtomically(openvpn, "#!/bin/sh\nexit 1\n", 0755));
  options_.policy.executables = {openvpn};
  service = HelperService::create(options_);
  auto reply = service->handleMessage(request(
      {{"operation", "OpenVPNConnectionRequest"}, {"openVPNPath", "/bin/sh"}, {"remote", "r"}}));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->objectForKey("result"));
  EXPECT_EQ(reply->stringForKey("message"), Value(helper::kOpenVPNProgramRefusal));
  EXPECT_EQ(state(), 2);
  // A value the command line cannot take (no server at all).
  reply = service->handleMessage(
      request({{"operation", "OpenVPNConnectionRequest"}, {"openVPNPath", openvpn}}));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->objectForKey("result"));
  const Value why = reply->stringForKey("message");
  ASSERT_TRUE(why.isString());
  EXPECT_EQ(why.asString().rfind("OpenVPN request refused: ", 0), 0u) << why.asString();
  EXPECT_EQ(failureOf(reply).code, number(ipc::HelperFailure::RequestRefused));
  EXPECT_EQ(state(), 2);
}

// A value of the wrong kind is never read as another (a string as a flag,
// data as text): the request is refused, its reply names the key, and
// nothing starts.
TEST_F(HelperServiceTest, ValueOfTheWrongKindRefusesTheRequestNamingTheKey) {
  const std::string openvpn = root().file("openvpn");
  ASSERT_TRUE(platform::files::writeFileAtomically(openvpn, "#!/bin/sh\nexit 1\n", 0755));
  options_.policy.executables = {fakeSSTP(), openvpn};
  service = HelperService::create(options_);
  const Value secret = Value::data("hunter2", 7);
  const std::vector<std::pair<std::string, Value>> openVPN = {
      {"operation", "OpenVPNConnectionRequest"},
      {"openVPNPath", openvpn},
      {"remote", "vpn.test"},
      {"port", 1194},
      {"udp", true},
      {"portList", Value::array({"443", 500})}};
  const std::vector<std::pair<std::string, Value>> sstp = {{"operation", "SSTPConnectionRequest"},
                                                           {"sstpLocation", fakeSSTP()},
                                                           {"username", "u"},
                                                           {"password", "p"},
                                                           {"host", "sstp.test"},
                                                           {"sstpOptions", sstpOptions()}};
  auto ask = [&](std::vector<std::pair<std::string, Value>> entries, const std::string& key,
                 const Value& value) {
    XPCMessage m;
    bool replaced = false;
    for (auto& [k, v] : entries) {
      if (k == key) {
        v = value;
        replaced = true;
      }
      m.setObject(v, k);
    }
    if (!replaced) m.setObject(value, key);
    return service->handleMessage(m);
  };
  const std::vector<std::tuple<std::vector<std::pair<std::string, Value>>, std::string, Value>>
      cases = {
          {openVPN, "udp", "yes"},
          {openVPN, "remote", Value::data("vpn.test", 8)},
          {openVPN, "port", true},
          {openVPN, "portList", "443"},
          {openVPN, "portList", Value::array({"443", Value::dictionary()})},
          {openVPN, "authUserPass", secret},
          {openVPN, "proxyEnabled", "no"},
          {openVPN, "openVPNPath", Value::array({openvpn})},
          {sstp, "password", secret},
          {sstp, "host", 7},
          {{{"operation", "PPTPConnectionRequest"}, {"ip", "vpn.test"}, {"password", "p"}},
           "username",
           Value::data("alice", 5)},
          {{{"operation", "L2TPConnectionRequest"}, {"ip", "vpn.test"}, {"username", "u"}},
           "ipsec",
           false},
          {{{"operation", "IPSecConnectionRequest"}, {"assigned", "vpn.test"}},
           "sharedKey",
           Value::array({"psk"})},
      };
  for (const auto& [entries, key, value] : cases) {
    const std::string what = key + " = " + value.description();
    const std::optional<XPCMessage> reply = ask(entries, key, value);
    ASSERT_TRUE(reply) << what;
    EXPECT_FALSE(reply->objectForKey("result")) << what;
    const std::string why = reply->stringForKey("message").asString();
    EXPECT_EQ(why.rfind("Connection request refused: \"" + key + "\" must be ", 0), 0u)
        << what << ": " << why;
    EXPECT_EQ(state(), 2) << what;
    EXPECT_FALSE(service->openVPN()) << what;
    EXPECT_FALSE(service->sstpTask()) << what;
  }
  EXPECT_EQ(driver->lastConnection(), nullptr);
  EXPECT_EQ(helper_test::drainLog().find("hunter2"), std::string::npos);
  // The same requests with values of their kinds are taken.
  auto reply = ask(openVPN, "udp", false);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->objectForKey("result")) << reply->description();
  EXPECT_TRUE(waitForState(2));
  reply = ask(sstp, "host", "sstp.test");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->objectForKey("result")) << reply->description();
  say("exit");
  EXPECT_TRUE(waitForState(2));
}

// Every value that a request hands to OpenVPN, the SSTP client (pppd) or
// NetworkManager is checked when the request is read: at its limit it is
// taken; one past the limit, or with a character its program cannot take,
// the request is refused with ValueRefused naming the field, and nothing is
// started (the stand-ins record every start, the simulator every service).
TEST_F(HelperServiceTest, EveryValueHandedOnIsCheckedWhenTheRequestIsRead) {
  const std::string openvpn = root().file("openvpn");
  ASSERT_TRUE(platform::files::writeFileAtomically(
      openvpn, "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + openvpn + ".args'\nexit 1\n", 0755));
  const std::string sstpc = fakeSSTP();
  options_.policy.executables = {sstpc, openvpn};
  service = HelperService::create(options_);
  using Entries = std::vector<std::pair<std::string, Value>>;
  auto plus = [](Entries base, const Entries& more) {
    for (const auto& [k, v] : more) base.emplace_back(k, v);
    return base;
  };
  const Entries openVPN = {{"operation", "OpenVPNConnectionRequest"},
                           {"openVPNPath", openvpn},
                           {"remote", "vpn.test"},
                           {"port", 1194},
                           {"udp", true},
                           {"portList", Value::array({"443"})},
                           {"cipher", "AES-256-CBC"},
                           {"mss", 1200},
                           {"fragment", 1300},
                           {"name", "plan_de_alice"},
                           {"authUserPass", "pw-Secret-77"},
                           {"ca", "QUJD"},
                           {"cert", "QUJD"},
                           {"key", "QUJD"},
                           {"tls", "QUJD"}};
  const Entries proxy =
      plus(openVPN, {{"proxyEnabled", true}, {"proxyIp", "proxy.test"}, {"proxyPort", 8080}});
  // (Taken when read; then refused because the stand-in lacks the option.)
  const Entries scramble = plus(openVPN, {{"scramble", "xormask"}, {"scrambleWord", "w"}});
  const Entries sstp = {{"operation", "SSTPConnectionRequest"},
                        {"sstpLocation", sstpc},
                        {"username", "u"},
                        {"password", "pw-Secret-77"},
                        {"host", "sstp.test"},
                        {"sstpOptions", sstpOptions()}};
  const Entries pptp = {{"operation", "PPTPConnectionRequest"},
                        {"ip", "vpn.test"},
                        {"username", "u"},
                        {"password", "pw-Secret-77"}};
  const Entries l2tp = plus(pptp, {{"operation", "L2TPConnectionRequest"}, {"ipsec", "psk"}});
  const Entries ipsec = {{"operation", "IPSecConnectionRequest"},
                         {"assigned", "vpn.test"},
                         {"sharedKey", "psk-Secret-77"}};

  // Characters no program takes, and those a name, number or address
  // cannot hold (free text, a password, may).
  const std::vector<std::string> control = {"\r",   "\n",  std::string(1, '\0'), "\x01", "\t",
                                            "\x1f", "\x7f"};
  const std::vector<std::string> syntax = {" ", "\"", "'", "\\", " --up /tmp/x"};
  auto each = [](const std::string& stem, const std::vector<std::string>& tails) {
    std::vector<Value> out;
    for (const std::string& t : tails) out.emplace_back(stem + t);
    return out;
  };
  auto join = [](std::vector<Value> a, const std::vector<Value>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string l63(63, 'a');
  const std::string host253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  const std::string host254 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
  const std::vector<Value> goodHosts = {host253,    "vpn.test.", "a-1.b_2.test",
                                        "10.0.0.1", "::1",       "2001:db8::1"};
  const std::vector<Value> badHosts =
      join(join({host254, std::string(64, 'a') + ".test", "-vpn.test", "vpn-.test", "vpn..test",
                 "10.1", "1234", "10.0.0.256", "[::1]", "vpn.test:443", ""},
                each("vpn.test", syntax)),
           each("vpn.test", control));
  const std::vector<Value> goodPorts = {1, 65535, "443", Value(std::int64_t{1194})};
  const std::vector<Value> badPorts =
      join(join({0, 65536, -1, "0", "65536", "1e3", "0x1bb", Value(1194.5), " 1194"},
                each("1194", syntax)),
           each("1194", control));
  const std::string ascii255(255, 'p');
  const std::string b64Limit = [] {
    std::string s;
    while (s.size() < ipc::kCertificateTextMax) s += "QUJD";
    return s;
  }();

  struct Field {
    const Entries* base;
    const char* key;
    const char* words;
    std::vector<Value> good, bad;
  };
  const std::vector<Field> fields = {
      {&openVPN, "remote", "server address", goodHosts, badHosts},
      {&openVPN, "port", "server port", goodPorts, badPorts},
      {&openVPN,
       "portList",
       "server port",
       {Value::array({"443", 65535})},
       {Value::array({"443", 65536}), Value::array({"443 --up /tmp/x"}), Value::array({0})}},
      {&proxy,
       "proxyIp",
       "proxy address",
       {"proxy.test", "127.0.0.1"},
       join({"proxy.test:8080", ""}, each("proxy.test", syntax))},
      {&proxy, "proxyPort", "proxy port", goodPorts, badPorts},
      {&openVPN,
       "cipher",
       "encryption cipher",
       {"AES-256-GCM", "aes-128-cbc", "CHACHA20-POLY1305", "DES-EDE3-CBC"},
       join(join({"BF-CBC", "none", "", "AES-256"}, each("AES-256-CBC", syntax)),
            each("AES-256-CBC", control))},
      {&openVPN,
       "mss",
       "maximum segment size (MSS)",
       {0, 576, 65535, "1200"},
       join({575, 65536, -1, "1200x", "", " 1200"}, each("1200", control))},
      {&openVPN, "fragment", "fragment size", {68, 65535, "1300"}, {67, 0, 65536, "1300 --up x"}},
      {&openVPN, "name", "user name",
       join({"plan_de_" + std::string(256, 'A'), "a_b_" + std::string(256, '"')},
            each("plan_de_al", syntax)),
       join({"plan_de_" + std::string(257, 'A'), "plan_de_" + std::string(1008, 'A') + "x",
             "pl\nan_de_alice"},
            each("plan_de_alice", control))},
      {&openVPN, "authUserPass", "password",
       join({std::string(256, 'p'), std::string(256, '"'), std::string(256, '\\')},
            each("pw-Secret-77", syntax)),
       join({std::string(257, 'p'), std::string(1008, 'A') + "signal SIGTERM #"},
            each("pw-Secret-77", control))},
      {&openVPN,
       "ca",
       "CA certificate",
       {b64Limit, "QUI=", "QQ=="},
       join({b64Limit + "QUJD", "QUJ", "QQ=A", "Q===", "QU-D", "QUJD\r\n"}, each("QUJD", syntax))},
      {&openVPN, "cert", "client certificate", {b64Limit}, {b64Limit + "QUJD", "QUJD QUJD"}},
      {&openVPN, "key", "private key", {b64Limit}, {b64Limit + "QUJD", "QUJD\n"}},
      {&openVPN, "tls", "TLS key", {b64Limit}, {b64Limit + "QUJD", "QUJD\x7f"}},
      {&scramble,
       "scramble",
       "obfuscation (scramble) setting",
       {"obfuscate", "x y"},
       join({"-x", std::string(257, 's')}, each("xormask", control))},
      {&scramble,
       "scrambleWord",
       "obfuscation (scramble) word",
       {std::string(256, 'w'), "w w"},
       join({"-w", std::string(257, 'w')}, each("w", control))},
      {&sstp, "host", "server address",
       join({host253, "sstp.test:443", "10.0.0.1:8443", "[2001:db8::1]:443", "[::1]", "::1"}, {}),
       join(join({host254, "sstp.test:0", "sstp.test:65536", "sstp.test:", "[::1", "[::1]x",
                  "user@sstp.test", "https://sstp.test", "-sstp.test"},
                 each("sstp.test", syntax)),
            each("sstp.test", control))},
      {&sstp,
       "username",
       "user name",
       {std::string(255, 'u'), "u v\"w\\"},
       join({std::string(256, 'u'), "-plugin"}, each("u", control))},
      {&sstp, "password", "password", join({ascii255}, each("pw-Secret-77", syntax)),
       join({std::string(256, 'p')}, each("pw-Secret-77", control))},
      {&pptp, "ip", "server address", goodHosts, badHosts},
      {&pptp,
       "username",
       "user name",
       {std::string(255, 'u'), "u v"},
       join({std::string(256, 'u')}, each("u", control))},
      {&pptp, "password", "password", join({ascii255}, each("pw-Secret-77", syntax)),
       join({std::string(256, 'p')}, each("pw-Secret-77", control))},
      {&l2tp, "ipsec", "shared secret", join({ascii255}, each("psk", syntax)),
       join({std::string(256, 'p'), "psk\xc3\xa9"}, each("psk", control))},
      {&ipsec,
       "assigned",
       "server address",
       {"vpn.test", "10.0.0.1"},
       join({host254}, each("vpn.test", syntax))},
      {&ipsec,
       "sharedKey",
       "shared secret",
       {ascii255, "p s\"k\\"},
       join({std::string(256, 'p')}, each("psk-Secret-77", control))},
  };

  auto ask = [&](const Entries& base, const std::string& key, const Value& value) {
    XPCMessage m;
    bool replaced = false;
    for (const auto& [k, v] : base) {
      m.setObject(k == key ? value : v, k);
      replaced = replaced || k == key;
    }
    if (!replaced) m.setObject(value, key);
    return service->handleMessage(m);
  };
  // Each run ends before the next request, so a late start cannot pass for
  // one of a refused request.
  auto settle = [&](const Entries* base) {
    if (base == &openVPN || base == &proxy) {
      EXPECT_TRUE(waitForState(2));
    } else if (base == &sstp && service->sstpTask()) {
      say("exit");
      EXPECT_TRUE(waitForState(2));
    }
  };
  helper_test::drainLog();
  int refused = 0;
  for (const Field& f : fields) {
    for (const Value& value : f.good) {
      const std::string what = std::string(f.key) + " = " + value.description().substr(0, 80);
      const std::optional<XPCMessage> reply = ask(*f.base, f.key, value);
      ASSERT_TRUE(reply) << what;
      EXPECT_NE(failureOf(reply).code, number(ipc::HelperFailure::ValueRefused)) << what;
      if (f.base == &scramble) continue;
      EXPECT_TRUE(reply->objectForKey("result")) << what << ": " << reply->description();
      settle(f.base);
    }
    for (const Value& value : f.bad) {
      const std::string what = std::string(f.key) + " = " + value.description().substr(0, 80);
      ::unlink((openvpn + ".args").c_str());
      ::unlink((sstpc + ".args").c_str());
      const int starts = driver->startCount();
      const std::optional<XPCMessage> reply = ask(*f.base, f.key, value);
      ASSERT_TRUE(reply) << what;
      EXPECT_FALSE(reply->objectForKey("result")) << what;
      EXPECT_EQ(failureOf(reply).code, number(ipc::HelperFailure::ValueRefused)) << what;
      EXPECT_EQ(failureOf(reply).detail, f.words) << what;
      const std::string why = reply->stringForKey("message").asString();
      EXPECT_EQ(
          why.rfind("Connection request refused: \"" + std::string(f.key) + "\" cannot be used", 0),
          0u)
          << what << ": " << why;
      EXPECT_EQ(state(), 2) << what;
      // Nothing reached a program.
      EXPECT_FALSE(fs::exists(openvpn + ".args")) << what;
      EXPECT_FALSE(fs::exists(sstpc + ".args")) << what;
      EXPECT_EQ(driver->startCount(), starts) << what;
      EXPECT_FALSE(service->openVPN()) << what;
      EXPECT_FALSE(service->sstpTask()) << what;
      if (reply->objectForKey("result")) settle(f.base);
      ++refused;
    }
  }
  EXPECT_GT(refused, 200);
  // Not handed on, not checked: "mss" and "fragment" of a TCP run, the
  // ports of a run through the proxy.
  for (const auto& [base, key, value] : std::vector<std::tuple<const Entries*, std::string, Value>>{
           {&openVPN, "udp", false},
           {&proxy, "port", "junk"},
           {&proxy, "portList", Value::array({"x"})}}) {
    Entries entries = plus(*base, {});
    if (key == "udp") entries = plus(entries, {{"mss", "junk"}});
    const std::optional<XPCMessage> reply = ask(entries, key, value);
    ASSERT_TRUE(reply) << key;
    EXPECT_TRUE(reply->objectForKey("result")) << key << ": " << reply->description();
    EXPECT_TRUE(waitForState(2)) << key;
  }
  // The log names keys, never a value.
  const std::string log = helper_test::drainLog();
  EXPECT_EQ(log.find("Secret-77"), std::string::npos) << log;
  EXPECT_EQ(log.find("SIGTERM"), std::string::npos) << log;
}

// A value long enough to fill OpenVPN's management command buffer leaves
// its rest to be read as a command of its own: after `username "Auth" "`,
// 1,008 bytes and then "signal SIGTERM #" make the real OpenVPN (root's)
// run `signal SIGTERM`, through the user name and through the password
// alike. Such a request is refused before OpenVPN starts, naming the field.
TEST_F(HelperServiceTest, ValueThatWouldSpillIntoAManagementCommandIsRefusedBeforeOpenVPNStarts) {
  const std::string openvpn = helper_test::installedOpenVPN();
  if (openvpn.empty()) GTEST_SKIP() << "no installed OpenVPN";
  options_.policy.executables = {openvpn};
  service = HelperService::create(options_);
  const std::string injected = std::string(1008, 'A') + "signal SIGTERM #";
  for (const auto& [key, words] : std::vector<std::pair<std::string, std::string>>{
           {"name", "user name"}, {"authUserPass", "password"}}) {
    SCOPED_TRACE(key);
    const Value account = helper_test::promptingOpenVPNAccount(
        key == "name" ? "plan_de_" + injected : "plan_de_alice",
        key == "authUserPass" ? injected : "pw");
    XPCMessage m;
    for (const auto& [k, v] : account.pairs()) m.setObject(v, k.asString());
    m.setObject(Value("OpenVPNConnectionRequest"), "operation");
    m.setObject(Value(openvpn), "openVPNPath");
    helper_test::drainLog();
    const std::optional<XPCMessage> reply = service->handleMessage(m);
    ASSERT_TRUE(reply);
    const bool started = !reply->objectForKey("result").isNil();
    std::string log;
    if (started) {
      // What OpenVPN made of it: wait until it has read the prompt's answer
      // (or ended), then stop it.
      varnel::testing::waitUntilOnMainRunLoop(
          [&] {
            log += helper_test::drainLog();
            return log.find("SIGTERM thrown") != std::string::npos || state() == 1 || state() == 2;
          },
          std::chrono::milliseconds(20000));
      service->handleMessage(request({{"operation", "DisconnectConnection"}}));
      waitForState(1, 20000);
    }
    log += helper_test::drainLog();
    EXPECT_FALSE(started) << log;
    EXPECT_EQ(log.find("SIGTERM thrown"), std::string::npos) << log;
    EXPECT_EQ(failureOf(reply).code, number(ipc::HelperFailure::ValueRefused));
    EXPECT_EQ(failureOf(reply).detail, words);
    EXPECT_FALSE(service->openVPN());
    EXPECT_EQ(state(), 2);
  }
}

TEST_F(HelperServiceTest, SSTPRunFollowsTheClientsPhrases) {
  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", fakeSSTP()},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "sstp.test"},
                                  {"sstpOptions", sstpOptions()}}));
  EXPECT_EQ(state(), 3);
  // The password reached pppd's options in an owner-only file.
  const std::string secrets = helper::privatePath("VarnelVPN.sstp-secrets.1");
  EXPECT_EQ(platform::files::readFile(secrets), "password \"p\"\n");
  struct stat st;
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(service->sstpTask());
  say("Connection Established");
  EXPECT_TRUE(waitForState(5));
  say("Terminating on signal 2");
  EXPECT_TRUE(waitForState(1));
  say("Connection was aborted");
  EXPECT_TRUE(waitForState(2));
  say("SSTP session was established");
  EXPECT_TRUE(waitForState(1));
  say("Connection failed");
  EXPECT_TRUE(waitForState(2));
  say("Connection Established");
  EXPECT_TRUE(waitForState(5));
  say("exit");
  EXPECT_TRUE(waitForState(1));
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
  auto args = platform::files::readFile(root().file("sstpc.args"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->substr(0, 58), "--log-level 2 --log-stdout --cert-warn --user u sstp.test ");
  EXPECT_EQ(args->find("--password"), std::string::npos);
  EXPECT_NE(args->find("file " + sstpOptions() + " file " + secrets + " noauth mtu 1400 logfile "),
            std::string::npos);
  // Removed once the client ended.
  EXPECT_FALSE(platform::files::readFile(secrets));
}

TEST_F(HelperServiceTest, SSTPClientThatEndsBeforeConnectingFailsAndTeardownStopsIt) {
  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", fakeSSTP()},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "sstp.test"},
                                  {"sstpOptions", sstpOptions()}}));
  helper_test::drainLog();
  // What sstpc 1.0.18 writes when the server does not speak SSTP; its reason
  // is in the log before the state that tells of the end.
  say("Dec 11 13:29:39 sstpc[17224]: Connected to 127.0.0.1 ");
  say("Dec 11 13:29:39 sstpc[17224]: Could not perform HTTP handshake with server ");
  say("**Error: Could not perform HTTP handshake with server, (-1)");
  say("exit");
  EXPECT_TRUE(waitForState(2));
  EXPECT_NE(helper_test::drainLog().find(
                "SSTP connection ended: Could not perform HTTP handshake with server\n"),
            std::string::npos);
  EXPECT_EQ(failure().code, number(ipc::HelperFailure::ServiceEnded));
  EXPECT_EQ(failure().detail, "Could not perform HTTP handshake with server");
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
  // Cancelling after the end: nothing to wait for.
  service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  EXPECT_EQ(state(), 1);

  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", fakeSSTP()},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "sstp.test"},
                                  {"sstpOptions", sstpOptions()}}));
  say("Connection Established");
  EXPECT_TRUE(waitForState(5));
  EXPECT_EQ(failure().serial, 0);  // a new attempt starts without a failure
  service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  // The interrupt ends the client; its exit sets 1.
  EXPECT_TRUE(waitForState(1));
  EXPECT_EQ(failure().serial, 0);  // a disconnect asked for is no failure
}

// A stand-in for sstpc 1.0.18 as it was seen against a server that accepts
// and then says nothing: each line ends with a NUL before its line feed; it
// says whom it resolved and, from `stage` 1, that it connected (2: and,
// unlike sstpc there, that the connection is established; 3: that the
// connection failed, yet it stays); then it waits
// for ever, and an interrupt ends it with "Terminating on Interrupt (2)"
// and status 0.
std::string silentServerSSTP(const std::string& path, int stage) {
  std::string said = "Dec 14 15:20:19 sstpc[5137]: Resolved 127.0.0.1 to 127.0.0.1\\000\\n";
  if (stage >= 1) said += "Dec 14 15:20:19 sstpc[5137]: Connected to 127.0.0.1\\000\\n";
  if (stage == 2) said += "Dec 14 15:20:20 sstpc[5137]: Connection Established\\000\\n";
  if (stage == 3) said += "Dec 14 15:20:20 sstpc[5137]: Connection failed (-1)\\000\\n";
  platform::files::writeFileAtomically(path,
                                       "#!/bin/sh\n"
                                       "sleep 60 & pid=$!\n"
                                       "trap 'kill $pid; printf \"Dec 14 15:20:20 sstpc[5137]: "
                                       "Terminating on Interrupt (2)\\000\\n\"; exit 0' INT\n"
                                       "printf '" +
                                           said +
                                           "'\n"
                                           "wait $pid\n",
                                       0755);
  return path;
}

// Disconnecting an SSTP attempt is a cancel: whatever the client says as it
// stops, the end is 1 with no failure.
TEST_F(HelperServiceTest, SSTPCancelIsACancelWhateverTheClientSaysOnItsWayOut) {
  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", silentServerSSTP(fakeSSTP(), 1)},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "127.0.0.1"},
                                  {"sstpOptions", sstpOptions()}}));
  auto task = service->sstpTask();
  ASSERT_TRUE(task);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return task->hasExecuted(); }));
  helper_test::drainLog();
  service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(failure().serial, 0);
  const std::string log = helper_test::drainLog();
  EXPECT_NE(log.find("The SSTP client has stopped."), std::string::npos) << log;
  EXPECT_EQ(log.find("SSTP connection ended"), std::string::npos) << log;
}

// An SSTP client that has not connected within its time is stopped and the
// attempt fails, saying whether the server was reached; what the client
// says as it stops does not replace that. One that connected in time is
// left alone.
TEST_F(HelperServiceTest, SSTPClientThatDoesNotConnectInTimeFailsAndIsStopped) {
  useManualClock();
  struct Case {
    int stage;
    std::int64_t state;
    ipc::HelperFailure code;
    const char* line;
  };
  for (const Case& c : {
           Case{1, 2, ipc::HelperFailure::ServerSilent,
                "SSTP connection ended: the server did not answer within 12 seconds."},
           Case{0, 2, ipc::HelperFailure::ServerUnreachable,
                "SSTP connection ended: the server could not be reached within 12 seconds."},
           Case{2, 5, ipc::HelperFailure::None, nullptr},
       }) {
    SCOPED_TRACE(c.stage);
    const bool connects = c.stage == 2;
    service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                    {"sstpLocation", silentServerSSTP(fakeSSTP(), c.stage)},
                                    {"username", "u"},
                                    {"password", "p"},
                                    {"host", "127.0.0.1"},
                                    {"sstpOptions", sstpOptions()}}));
    auto task = service->sstpTask();
    ASSERT_TRUE(task);
    // Its lines come in one chunk, handed on with the first.
    ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return task->hasExecuted(); }));
    helper_test::drainLog();
    clock->advance(std::chrono::milliseconds(11999));
    platform::runloop::RunLoop::main().processPending();
    EXPECT_EQ(state(), connects ? 5 : 3);
    clock->advance(std::chrono::milliseconds(1));
    if (!connects) {
      ASSERT_TRUE(waitForState(2));
      EXPECT_EQ(failure().code, number(c.code));
      // Stopped by the helper: its "Terminating on Interrupt" changes nothing.
      ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
      EXPECT_EQ(state(), 2);
      EXPECT_EQ(failure().code, number(c.code));
      const std::string log = helper_test::drainLog();
      EXPECT_NE(log.find(std::string(c.line) + "\n"), std::string::npos) << log;
      EXPECT_NE(log.find("The SSTP client has stopped."), std::string::npos) << log;
      EXPECT_EQ(log.find("Terminating"), std::string::npos) << log;
    } else {
      platform::runloop::RunLoop::main().processPending();
      EXPECT_EQ(state(), 5);
      EXPECT_EQ(failure().serial, 0);
      EXPECT_TRUE(service->sstpTask());
      service->handleMessage(request({{"operation", "DisconnectConnection"}}));
      ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
      EXPECT_EQ(state(), 1);
    }
  }
  // A client that said it failed and stays: the deadline stops it, and its
  // own failure stands.
  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", silentServerSSTP(fakeSSTP(), 3)},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "127.0.0.1"},
                                  {"sstpOptions", sstpOptions()}}));
  ASSERT_TRUE(waitForState(2));
  EXPECT_EQ(failure().detail, "Connection failed (-1)");
  const std::int64_t serial = failure().serial;
  helper_test::drainLog();
  clock->advance(std::chrono::milliseconds(12000));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(failure().serial, serial);
  const std::string log = helper_test::drainLog();
  EXPECT_EQ(log.find("within 12 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("The SSTP client has stopped."), std::string::npos) << log;
}

// What the SSTP client writes reaches the log and the failure's detail
// printable: a NUL, colour codes, CRs and bytes that are not UTF-8 (which
// must not hide the phrases of their chunk either).
TEST_F(HelperServiceTest, SSTPClientOutputIsTakenInPrintable) {
  platform::files::writeFileAtomically(
      fakeSSTP(),
      "#!/bin/sh\n"
      "printf 'Dec 14 sstpc[9]: Connected to 127.0.0.1\\000\\n\\033[31mred\\033[0m\\r\\n"
      "\\377 Connection Established\\000\\n'\n"
      "read -r line\n"
      "printf '**Error: Bad \\001 thing\\033[0m\\r \\377\\302, (-1)\\000\\n'\n"
      "exit 1\n",
      0755);
  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", root().file("sstpc")},
                                  {"username", "u"},
                                  {"password", "p"},
                                  {"host", "127.0.0.1"},
                                  {"sstpOptions", sstpOptions()}}));
  ASSERT_TRUE(waitForState(5));
  say("go");
  ASSERT_TRUE(waitForState(2));
  const std::string detail = "Bad \\x01 thing\\x1b[0m\\r \\xff\\xc2";
  EXPECT_EQ(failure().code, number(ipc::HelperFailure::ServiceEnded));
  EXPECT_EQ(failure().detail, detail);
  const std::string log = helper_test::drainLog();
  EXPECT_NE(log.find("SSTP connection ended: " + detail + "\n"), std::string::npos) << log;
  EXPECT_TRUE(platform::isValidUTF8(log));
  for (unsigned char c : log) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << log;
}

// Debian's sstpc itself against a server on loopback that accepts and then
// says nothing (a listening socket that is never accepted from: the kernel
// completes the TCP handshake, nobody answers the TLS hello). Alone, sstpc
// waits for ever (seen: still waiting after 200 s). The attempt fails with
// its reason within 15 s; a disconnect while it waits is a cancel. sstpc
// runs with a /run of its own (it keeps its socket in /run/sstpc), so the
// host's stays as it was. (sstpc now and then lets an interrupt pass while
// it waits for the server's TLS answer, seen once in six tries; the SIGTERM
// that follows ten seconds later ends it: each stop here takes up to that.)
// Needs root, unshare and sstpc.
TEST_F(HelperServiceTest, RealSSTPClientAgainstASilentServerFailsInTimeAndIsCancelled) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (::access("/usr/sbin/sstpc", X_OK) != 0) GTEST_SKIP() << "sstpc is not installed";
  if (std::system("unshare --mount true 2>/dev/null") != 0) GTEST_SKIP() << "no unshare";
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  platform::files::writeFileAtomically(
      fakeSSTP(),
      "#!/bin/sh\n"
      "exec unshare --mount sh -c 'mount -t tmpfs tmpfs /run && exec /usr/sbin/sstpc \"$@\"' "
      "sstpc \"$@\"\n",
      0755);
  auto connect = [&] {
    service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                    {"sstpLocation", root().file("sstpc")},
                                    {"username", "u"},
                                    {"password", "p"},
                                    {"host", Value(host)},
                                    {"sstpOptions", sstpOptions()}}));
  };
  auto printable = [](const std::string& log) {
    for (unsigned char c : log)
      if (c != '\n' && (c < 0x20 || c == 0x7f)) return false;
    return platform::isValidUTF8(log);
  };
  helper_test::drainLog();
  const auto start = std::chrono::steady_clock::now();
  connect();
  ASSERT_TRUE(service->sstpTask());
  ASSERT_TRUE(waitForState(2, 30000));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "SSTP against a silent server: failed after " << seconds << " s" << std::endl;
  EXPECT_LE(seconds, 15.0);
  EXPECT_EQ(failure().code, number(ipc::HelperFailure::ServerSilent));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(failure().code, number(ipc::HelperFailure::ServerSilent));
  std::string log = helper_test::drainLog();
  EXPECT_NE(log.find("SSTP connection ended: the server did not answer within 12 seconds.\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(printable(log)) << log;

  // Again, and the user cancels while sstpc waits.
  connect();
  auto task = service->sstpTask();
  ASSERT_TRUE(task);
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return task->hasExecuted(); }));
  service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return !service->sstpTask(); }));
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(failure().serial, 0);
  log = helper_test::drainLog();
  EXPECT_NE(log.find("The SSTP client has stopped."), std::string::npos) << log;
  EXPECT_EQ(log.find("SSTP connection ended"), std::string::npos) << log;
  EXPECT_TRUE(printable(log)) << log;
  ::close(server);
}

TEST_F(HelperServiceTest, SSTPPasswordIsOnNoCommandLine) {
  const std::string password = "pw-Only-In-The-File-7731";
  service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                  {"sstpLocation", fakeSSTP()},
                                  {"username", "u"},
                                  {"password", password},
                                  {"host", "sstp.test"},
                                  {"sstpOptions", sstpOptions()}}));
  ASSERT_TRUE(service->sstpTask());
  say("Connection Established");
  ASSERT_TRUE(waitForState(5));
  // Every process's command line, the running client's among them.
  ASSERT_GT(service->sstpTask()->processIdentifier(), 0);
  int seen = 0;
  DIR* proc = ::opendir("/proc");
  ASSERT_TRUE(proc);
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::optional<std::string> cmdline =
        platform::files::readFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (!cmdline) continue;
    ++seen;
    EXPECT_EQ(cmdline->find(password), std::string::npos) << e->d_name;
  }
  ::closedir(proc);
  EXPECT_GT(seen, 1);
  std::optional<std::string> own = platform::files::readFile(
      "/proc/" + std::to_string(service->sstpTask()->processIdentifier()) + "/cmdline");
  ASSERT_TRUE(own);
  EXPECT_NE(own->find("sstp.test"), std::string::npos);
  say("exit");
  EXPECT_TRUE(waitForState(1));
  EXPECT_EQ(helper_test::drainLog().find(password), std::string::npos);
}

// Every refused SSTP request is answered with its reason and no "result"
// (the client's form of a refusal), never with a "yes" and silence.
TEST_F(HelperServiceTest, EveryRefusedSSTPRequestIsAnsweredWithItsReason) {
  const Value good = Value::dictionary({{"operation", "SSTPConnectionRequest"},
                                        {"sstpLocation", fakeSSTP()},
                                        {"username", "u"},
                                        {"password", "p"},
                                        {"host", "sstp.test"},
                                        {"sstpOptions", sstpOptions()}});
  // The good request with `changes`; a None value leaves the key out.
  auto ask = [&](const std::vector<std::pair<std::string, Value>>& changes) {
    XPCMessage m;
    for (const char* key :
         {"operation", "sstpLocation", "username", "password", "host", "sstpOptions"}) {
      Value value = good[key];
      for (const auto& [k, v] : changes)
        if (k == key) value = v;
      if (!value.isNone()) m.setObject(value, key);
    }
    return service->handleMessage(m);
  };
  // The refusal's text, or (a value the SSTP client or pppd cannot take,
  // refused when the request is read) the field ValueRefused names.
  struct Case {
    std::vector<std::pair<std::string, Value>> changes;
    const char* refusal;
    const char* field;
  };
  const std::vector<Case> cases = {
      {{{"sstpLocation", "/bin/sh"}}, helper::kSSTPClientRefusal, nullptr},
      {{{"sstpLocation", Value()}}, helper::kSSTPClientRefusal, nullptr},
      {{{"username", Value()}}, helper::kSSTPValuesRefusal, nullptr},
      {{{"username", "-plugin"}}, nullptr, "user name"},
      {{{"host", "sstp.test plugin /x.so"}}, nullptr, "server address"},
      {{{"host", Value()}}, helper::kSSTPValuesRefusal, nullptr},
      {{{"sstpOptions", "/etc/opts"}}, helper::kSSTPOptionsRefusal, nullptr},
      {{{"password", "p\nplugin /x.so"}}, nullptr, "password"},
  };
  for (const Case& c : cases) {
    const std::string what = c.changes.front().first;
    const std::optional<ipc::XPCMessage> reply = ask(c.changes);
    ASSERT_TRUE(reply) << what;
    EXPECT_FALSE(reply->objectForKey("result")) << what;
    if (c.refusal) {
      EXPECT_EQ(reply->stringForKey("message"), Value(c.refusal)) << what;
    } else {
      EXPECT_EQ(failureOf(reply).code, number(ipc::HelperFailure::ValueRefused)) << what;
      EXPECT_EQ(failureOf(reply).detail, c.field) << what;
    }
    EXPECT_EQ(state(), 2) << what;
    EXPECT_FALSE(service->sstpTask()) << what;
  }
  // The accepted request still gets its "yes".
  const std::optional<ipc::XPCMessage> reply = ask({});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->objectForKey("result").value().asBool());
  EXPECT_FALSE(reply->objectForKey("message"));
  ASSERT_TRUE(service->sstpTask());
  say("exit");
  EXPECT_TRUE(waitForState(2));
}

TEST_F(HelperServiceTest, SSTPOptionsOnlyFromTheInstallationsOwnFile) {
  auto ask = [&](const std::string& options) {
    service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                    {"sstpLocation", fakeSSTP()},
                                    {"username", "u"},
                                    {"password", "p"},
                                    {"host", "sstp.test"},
                                    {"sstpOptions", options}}));
    return service->sstpTask() != nullptr;
  };
  helper_test::drainLog();
  EXPECT_FALSE(ask(root().file("missing-options")));
  EXPECT_EQ(state(), 2);
  const std::string link = root().file("options-link");
  ASSERT_EQ(::symlink(sstpOptions().c_str(), link.c_str()), 0);
  EXPECT_FALSE(ask(link));
  EXPECT_NE(helper_test::drainLog().find("is not the installation's own"), std::string::npos);
  if (::geteuid() == 0) {
    // A file in a user's folder, as that user would offer it.
    const std::string folder = root().file("user-home");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(platform::files::writeFileAtomically(folder + "/opts", "plugin /x.so\n", 0644));
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder + "/opts").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ask(folder + "/opts"));
    EXPECT_EQ(state(), 2);
  }
  // No secrets file stays behind for a refused request.
  DIR* dir = ::opendir(helper::privateFolder().c_str());
  ASSERT_TRUE(dir);
  while (dirent* e = ::readdir(dir))
    EXPECT_EQ(std::string(e->d_name).find("sstp-secrets"), std::string::npos) << e->d_name;
  ::closedir(dir);
  EXPECT_TRUE(ask(sstpOptions()));
  say("exit");
  EXPECT_TRUE(waitForState(2));
}

// Late reports of the first attempt (generation 1) after a second began:
// its connection's, through the block it reports to, and those an OpenVPN
// or an SSTP client of it would make. Each is handled before the checks.
TEST_F(HelperServiceTest, LateReportsOfAnOlderConnectionAreIgnored) {
  service->handleMessage(request(
      {{"operation", "PPTPConnectionRequest"}, {"ip", "a"}, {"username", "u"}, {"password", "p"}}));
  EXPECT_TRUE(waitForState(5));
  auto old = driver->lastConnection();
  const auto oldBlock = options_.preferences->connectionBlock();
  ASSERT_TRUE(old && oldBlock);
  driver->setStartStatuses({sc::ConnectionStatus::Connecting});
  service->handleMessage(request(
      {{"operation", "PPTPConnectionRequest"}, {"ip", "b"}, {"username", "u"}, {"password", "p"}}));
  EXPECT_EQ(state(), 3);
  old->setEnding({4u, "the PPTP connection was lost", {}});
  for (sc::ConnectionStatus status :
       {sc::ConnectionStatus::Connected, sc::ConnectionStatus::Disconnecting,
        sc::ConnectionStatus::Disconnected})
    oldBlock(old, status, nullptr);
  for (int code : {helper::kOpenVPNStateConnected, helper::kOpenVPNStateServerRefused,
                   helper::kOpenVPNStateProcessExit})
    service->OpenVPNStateHandler(code, 1);
  const std::string line = "Connection failed\n";
  service->SSTPOutputHandler(platform::Bytes(line.begin(), line.end()), 1);
  EXPECT_EQ(state(), 3);
  EXPECT_EQ(failure().serial, 0);
}

TEST_F(HelperServiceTest, OpenVPNCodesMapToStates) {
  const std::uint64_t g = 0;  // the generation of a helper that saw no request
  service->OpenVPNStateHandler(9, g);
  EXPECT_EQ(service->connectionState(), 4);
  service->setConnectionState(ipc::kHelperStateDisconnected);
  service->OpenVPNStateHandler(9, g);
  EXPECT_EQ(service->connectionState(), 1);
  service->OpenVPNStateHandler(2, g);
  EXPECT_EQ(service->connectionState(), 3);
  service->OpenVPNStateHandler(11, g);  // ended before it connected
  EXPECT_EQ(service->connectionState(), 2);
  EXPECT_EQ(failure().code, number(ipc::HelperFailure::EndedWithoutReason));
  service->OpenVPNStateHandler(7, g);
  EXPECT_EQ(service->connectionState(), 5);
  for (int code : {0, 3, 4, 5, 6, 10, 12}) service->OpenVPNStateHandler(code, g);
  EXPECT_EQ(service->connectionState(), 5);
  // A restart (the server fell silent) leaves Connected until it is back.
  service->OpenVPNStateHandler(8, g);
  EXPECT_EQ(service->connectionState(), 3);
  service->OpenVPNStateHandler(7, g);
  EXPECT_EQ(service->connectionState(), 5);
  service->OpenVPNStateHandler(9, g);
  service->OpenVPNStateHandler(11, g);
  EXPECT_EQ(service->connectionState(), 1);
}

// The files a connection attempt writes into the private folder.
std::vector<std::string> attemptFiles() {
  std::vector<std::string> found;
  DIR* dir = ::opendir(helper::privateFolder().c_str());
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.find("VarnelVPN.") != std::string::npos || name.find("varnel-") == 0)
      found.push_back(name);
  }
  ::closedir(dir);
  return found;
}

// The root hole of an options file whose contents a request chose: an
// OpenVPN attempt writes its "ca" into the private folder, an SSTP request
// then names that file as pppd's options.
TEST_F(HelperServiceTest, FilesAnAttemptWroteNeitherStayNorServeAsSSTPOptions) {
  const std::string openvpn = root().file("openvpn");
  ASSERT_TRUE(platform::files::writeFileAtomically(openvpn, "#!/bin/sh\nexit 1\n", 0755));
  options_.policy.executables = {fakeSSTP(), openvpn};
  const std::string planted = helper::privatePath("VarnelVPN.ca");
  // Even recorded by mistake, the helper's own file is no options file.
  options_.policy.sstpOptions = {root().file("sstp-options"), planted};
  service = HelperService::create(options_);
  // "plugin /tmp/x.so", as text and encoded.
  for (const char* ca : {"plugin /tmp/x.so", "cGx1Z2luIC90bXAveC5zbw=="}) {
    auto reply = service->handleMessage(request({{"operation", "OpenVPNConnectionRequest"},
                                                 {"openVPNPath", openvpn},
                                                 {"remote", "vpn.test"},
                                                 {"port", "1194"},
                                                 {"ca", ca},
                                                 {"key", "a2V5"},
                                                 {"tls", "dGxz"}}));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(waitForState(2)) << ca;
    EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([] { return attemptFiles().empty(); },
                                                        std::chrono::milliseconds(5000)));
    EXPECT_EQ(attemptFiles(), std::vector<std::string>{}) << ca;
  }
  // A refused attempt (no "remote") leaves nothing either.
  service->handleMessage(request({{"operation", "OpenVPNConnectionRequest"},
                                  {"openVPNPath", openvpn},
                                  {"ca", "cGx1Z2luIC90bXAveC5zbw=="}}));
  EXPECT_EQ(state(), 2);
  EXPECT_EQ(attemptFiles(), std::vector<std::string>{});

  // The planted file itself, put there as an attempt would have.
  ASSERT_TRUE(helper::writePrivateFile(planted, "plugin /tmp/x.so\n", 0600));
  auto sstp = [&](const std::string& options) {
    return service->handleMessage(request({{"operation", "SSTPConnectionRequest"},
                                           {"sstpLocation", fakeSSTP()},
                                           {"username", "u"},
                                           {"password", "p"},
                                           {"host", "sstp.test"},
                                           {"sstpOptions", options}}));
  };
  for (const std::string& options :
       {planted, helper::privatePath("vvpn-sstp.log"), helper::privateFolder() + "/../x",
        root().file("unrecorded-options")}) {
    ASSERT_TRUE(platform::files::writeFileAtomically(root().file("unrecorded-options"),
                                                     "plugin /tmp/x.so\n", 0644));
    auto reply = sstp(options);
    ASSERT_TRUE(reply);
    // Refused with a reason the client shows, and nothing started.
    EXPECT_FALSE(reply->objectForKey("result")) << options;
    EXPECT_EQ(reply->stringForKey("message").asString(), helper::kSSTPOptionsRefusal) << options;
    EXPECT_FALSE(service->sstpTask()) << options;
    EXPECT_EQ(state(), 2);
  }
  ::unlink(planted.c_str());
  // The recorded file still works.
  sstpOptions();
  auto reply = sstp(root().file("sstp-options"));
  EXPECT_TRUE(reply->objectForKey("result").value().asBool());
  ASSERT_TRUE(service->sstpTask());
  say("exit");
  EXPECT_TRUE(waitForState(2));
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([] { return attemptFiles().empty(); },
                                                      std::chrono::milliseconds(5000)));
}

// A helper that ends with its client leaves no certificate or key behind.
TEST_F(HelperServiceTest, ClientThatGoesAwayTakesTheAttemptsSecretsWithIt) {
  ASSERT_TRUE(helper::writePrivateFile(helper::privatePath("VarnelVPN.key"), "k", 0600));
  ASSERT_TRUE(helper::writePrivateFile(helper::privatePath("VarnelVPN.sstp-secrets.7"), "p", 0600));
  // What the next start needs stays: the system's saved DNS, the pid file.
  ASSERT_TRUE(helper::writePrivateFile(helper::privatePath("varnelvpn_dns.temp"), "ns", 0600));
  ASSERT_TRUE(helper::writePrivateFile(helper::privatePath("openvpn.pid"), "2147483646\n", 0600));
  XPCMessage ended;
  ended.setObject(Value("Connection invalid"), ipc::kXPCErrorKey);
  service->handleMessage(ended);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(attemptFiles(), std::vector<std::string>{});
  EXPECT_EQ(platform::files::readFile(helper::privatePath("varnelvpn_dns.temp")), "ns");
  EXPECT_TRUE(platform::files::readFile(helper::privatePath("openvpn.pid")));
  ::unlink(helper::privatePath("varnelvpn_dns.temp").c_str());
  ::unlink(helper::privatePath("openvpn.pid").c_str());
}

// A stand-in OpenVPN: it says when it runs; asked to stop (SIGINT, as the
// teardown asks) it records whether its down script (the value after
// "--down") is still there, as the real one runs it on its way out, and
// ends. With `stubborn` it ignores the request.
std::string fakeOpenVPN(const std::string& path, bool stubborn) {
  const std::string onStop =
      stubborn ? ""
               : "[ -f \"$down\" ] && echo present > '" + path + ".down'; kill $sleeper; exit 0";
  platform::files::writeFileAtomically(
      path,
      "#!/bin/sh\n"
      "while [ $# -gt 0 ]; do [ \"$1\" = --down ] && down=$2; shift; done\n"
      "trap '" +
          onStop +
          "' INT TERM\n"
          "sleep 60 & sleeper=$!\n"
          "echo $sleeper > '" +
          path +
          ".running'\n"
          "while :; do wait $sleeper && exit 0; done\n",
      0755);
  return path;
}

// The helper that ends with its client first lets the OpenVPN it stopped
// run its down script, then removes every file of the attempt, the scripts
// too.
TEST_F(HelperServiceTest, ClientThatGoesAwayLeavesNoFileOfTheAttemptOnceOpenVPNHasEnded) {
  const std::string openvpn = fakeOpenVPN(root().file("openvpn"), false);
  options_.policy.executables = {openvpn};
  service = HelperService::create(options_);
  auto reply = service->handleMessage(request({{"operation", "OpenVPNConnectionRequest"},
                                               {"openVPNPath", openvpn},
                                               {"remote", "vpn.test"},
                                               {"port", "1194"},
                                               {"ca", "Y2E="},
                                               {"key", "a2V5"}}));
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->objectForKey("result"));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return fs::exists(openvpn + ".running"); }, std::chrono::milliseconds(10000)));
  const std::vector<std::string> written = attemptFiles();
  for (const char* name : {"varnel-up.sh", "varnel-down.sh", "VarnelVPN.ca", "VarnelVPN.key"})
    EXPECT_NE(std::find(written.begin(), written.end(), name), written.end()) << name;
  endClient();
  EXPECT_EQ(exits, std::vector<int>{0});
  // OpenVPN found its down script when it stopped; afterwards nothing stays.
  EXPECT_EQ(platform::files::readFile(openvpn + ".down"), "present\n");
  EXPECT_EQ(attemptFiles(), std::vector<std::string>{});
}

// An OpenVPN that has not ended when the helper must go still needs its
// down script: the scripts stay (the next start ends it and removes them),
// the certificates and keys go.
TEST_F(HelperServiceTest, ScriptsStayOnlyForAnOpenVPNThatStillRuns) {
  const std::string openvpn = fakeOpenVPN(root().file("openvpn"), true);
  options_.policy.executables = {openvpn};
  options_.openVPNExitWait = 0.2;
  service = HelperService::create(options_);
  service->handleMessage(request({{"operation", "OpenVPNConnectionRequest"},
                                  {"openVPNPath", openvpn},
                                  {"remote", "vpn.test"},
                                  {"port", "1194"},
                                  {"ca", "Y2E="},
                                  {"key", "a2V5"}}));
  ASSERT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] { return fs::exists(openvpn + ".running"); }, std::chrono::milliseconds(10000)));
  endClient();
  EXPECT_EQ(exits, std::vector<int>{0});
  std::vector<std::string> left = attemptFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"varnel-down.sh", "varnel-up.sh"}));
  // The stand-in ends here, as the next start would end it.
  auto vpn = service->openVPN();
  ASSERT_TRUE(vpn);
  ::kill(vpn->ovpnTask()->processIdentifier(), SIGKILL);
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return vpn->waitForExit(0); },
                                                      std::chrono::milliseconds(10000)));
  const std::string sleeper = platform::files::readFile(openvpn + ".running").value_or("");
  if (std::atoi(sleeper.c_str()) > 1) ::kill(std::atoi(sleeper.c_str()), SIGKILL);
}

// Two users of one computer: the attempt is its requester's. While it is
// connecting or connected another user may neither connect (also not with
// a request the helper would refuse as malformed, which would tear it down
// first), nor disconnect it, nor see its state, failure or log lines;
// root may end it. Once it has ended the other user connects.
TEST_F(HelperServiceTest, AnotherUsersAttemptIsRefusedHiddenAndEndedOnlyByItsUserOrRoot) {
  constexpr uid_t alice = 1001, bob = 1002;
  const XPCMessage pptp = request({{"operation", "PPTPConnectionRequest"},
                                   {"ip", "vpn.test"},
                                   {"username", "alice"},
                                   {"password", "pw"}});
  auto stateOf = [&](std::optional<uid_t> peer) {
    auto reply = service->handleMessage(request({{"operation", "CurrentConnectionState"}}), peer);
    return reply ? reply->objectForKey("result").value().asInt64() : -1;
  };
  auto logOf = [&](std::optional<uid_t> peer) {
    logging::LKLog::flushLog();
    auto reply = service->handleMessage(request({{"operation", "LogUpdate"}}), peer);
    return reply ? reply->stringForKey("result").asString() : std::string();
  };
  auto expectRefused = [&](const std::optional<XPCMessage>& reply, const char* what) {
    ASSERT_TRUE(reply) << what;
    EXPECT_FALSE(reply->objectForKey("result")) << what;
    EXPECT_EQ(reply->stringForKey("message"), Value(helper::kAnotherUserRefusal)) << what;
    EXPECT_EQ(failureOf(reply).code, number(ipc::HelperFailure::AnotherUserConnected)) << what;
    EXPECT_GT(failureOf(reply).serial, 0) << what;
  };
  helper_test::drainLog();
  // Connecting, then connected: refused alike.
  driver->setStartStatuses({sc::ConnectionStatus::Connecting});
  ASSERT_TRUE(service->handleMessage(pptp, alice)->objectForKey("result"));
  EXPECT_EQ(service->attemptOwner(), alice);
  EXPECT_TRUE(waitForState(3));
  expectRefused(service->handleMessage(pptp, bob), "connect while connecting");
  auto connection = service->handleMessage(pptp, alice);  // alice may replace her own
  ASSERT_TRUE(connection && connection->objectForKey("result"));
  driver->report(sc::ConnectionStatus::Connected);
  EXPECT_TRUE(waitForState(5));
  service->reportFailure(ipc::HelperFailure::RouteError, "alice's route");

  expectRefused(service->handleMessage(pptp, bob), "connect");
  expectRefused(service->handleMessage(request({{"operation", "OpenVPNConnectionRequest"},
                                                {"openVPNPath", "/usr/sbin/openvpn"},
                                                {"udp", "not a boolean"}}),
                                       bob),
                "malformed connect");
  expectRefused(service->handleMessage(request({{"operation", "DisconnectConnection"}}), bob),
                "disconnect");
  EXPECT_EQ(driver->stopCount(), 1);  // alice's replacement only
  EXPECT_EQ(stateOf(alice), 5);
  EXPECT_EQ(
      failureOf(service->handleMessage(request({{"operation", "CurrentConnectionState"}}), alice))
          .code,
      number(ipc::HelperFailure::RouteError));
  // Bob sees a disconnected helper, without alice's failure, and none of
  // her lines; his own refusals are his.
  EXPECT_EQ(stateOf(bob), 1);
  EXPECT_EQ(
      failureOf(service->handleMessage(request({{"operation", "CurrentConnectionState"}}), bob))
          .serial,
      0);
  const std::string bobs = logOf(bob);
  EXPECT_EQ(bobs.find("PPTP connection request"), std::string::npos) << bobs;
  EXPECT_EQ(bobs.find("is now connected"), std::string::npos) << bobs;
  EXPECT_NE(bobs.find("of uid 1002 refused: another user's connection is up"), std::string::npos)
      << bobs;
  const std::string alices = logOf(alice);
  EXPECT_NE(alices.find("PPTP connection request recieved"), std::string::npos) << alices;
  EXPECT_NE(alices.find("is now connected."), std::string::npos) << alices;
  EXPECT_EQ(alices.find("uid 1002"), std::string::npos) << alices;

  // Root ends it; then bob connects, and alice is the one kept out.
  auto ended = service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  EXPECT_TRUE(ended && ended->objectForKey("result"));
  EXPECT_TRUE(waitForState(1));
  driver->setStartStatuses({sc::ConnectionStatus::Connecting, sc::ConnectionStatus::Connected});
  ASSERT_TRUE(service->handleMessage(pptp, bob)->objectForKey("result"));
  EXPECT_EQ(service->attemptOwner(), bob);
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop([&] { return stateOf(bob) == 5; }));
  EXPECT_EQ(stateOf(alice), 1);
  expectRefused(service->handleMessage(pptp, alice), "alice's connect");
  // Bob's own disconnect is his to make.
  EXPECT_TRUE(service->handleMessage(request({{"operation", "DisconnectConnection"}}), bob)
                  ->objectForKey("result"));
  EXPECT_TRUE(waitForState(1));
  helper::setLogAudience(std::nullopt);
}

// A reload takes the new lists at once: an executable the new configuration
// no longer names is refused, one it names is started.
TEST_F(HelperServiceTest, AReloadTakesTheNewConfigurationForTheNextRequest) {
  auto sstp = [&] {
    return request({{"operation", "SSTPConnectionRequest"},
                    {"sstpLocation", fakeSSTP()},
                    {"username", "u"},
                    {"password", "p"},
                    {"host", "sstp.test"},
                    {"sstpOptions", sstpOptions()}});
  };
  helper::ExecutablePolicy without = service->policy();
  without.executables.clear();
  without.users = {1001, 1002};
  service->reloadConfiguration(without);
  EXPECT_EQ(service->policy().users, (std::vector<uid_t>{1001, 1002}));
  auto refused = service->handleMessage(sstp());
  EXPECT_EQ(refused->stringForKey("message"), Value(helper::kSSTPClientRefusal));
  service->reloadConfiguration(options_.policy);
  auto taken = service->handleMessage(sstp());
  EXPECT_TRUE(taken && taken->objectForKey("result"));
  EXPECT_TRUE(service->sstpTask());
  say("exit");
}

// The record of the running attempt, as a helper that starts next finds it.
std::optional<helper::AttemptRecord> recordInFolder() {
  const auto text = platform::files::readFile(helper::privatePath(helper::kAttemptRecordName));
  if (!text) return std::nullopt;
  return helper::AttemptRecord::parse(*text, nullptr);
}

// While an attempt connects or is up, the private folder holds its record
// (its user, type and state); a helper that starts after this one died
// tells that user, and nobody else, that the connection ended, in the
// failed state with HelperStopped; each way an attempt ends leaves no
// record for the next helper to misreport.
TEST_F(HelperServiceTest, AttemptOfAHelperThatDiedIsToldToItsUserAsEnded) {
  ASSERT_FALSE(helper::privateFolder().empty());
  const uid_t alice = 4242, bob = 4343;
  const XPCMessage pptp = request(
      {{"operation", "PPTPConnectionRequest"}, {"ip", "a"}, {"username", "u"}, {"password", "p"}});
  const XPCMessage poll = request({{"operation", "CurrentConnectionState"}});
  driver->setStartStatuses({sc::ConnectionStatus::Connecting});
  service->handleMessage(pptp, alice);
  EXPECT_TRUE(varnel::testing::waitUntil([] { return recordInFolder().has_value(); }));
  std::optional<helper::AttemptRecord> record = recordInFolder();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner, alice);
  EXPECT_EQ(record->connectionType, ipc::kConnectionTypePPTP);
  EXPECT_EQ(record->state, ipc::kHelperStateConnecting);
  const std::uint64_t generation = record->generation;
  driver->report(sc::ConnectionStatus::Connected);
  // (The record follows the state on the thread that changed it.)
  EXPECT_TRUE(varnel::testing::waitUntil([] {
    auto r = recordInFolder();
    return r && r->state == ipc::kHelperStateConnected;
  }));
  record = recordInFolder();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->generation, generation);
  EXPECT_EQ(record->boot, helper::currentBootID());

  // The helper dies here (nothing of it runs on); the next one starts.
  helper_test::drainLog();
  service = HelperService::create(options_);
  service->takeLeftAttempt();
  EXPECT_FALSE(recordInFolder());
  EXPECT_NE(
      helper_test::drainLog().find("stopped while the PPTP connection of uid 4242 was connected"),
      std::string::npos);
  // Root and other users are not told of alice's connection.
  for (std::optional<uid_t> other : {std::optional<uid_t>(bob), std::optional<uid_t>()}) {
    auto reply = service->handleMessage(poll, other);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->objectForKey("result").value().asInt64(), 0);
    EXPECT_EQ(failureOf(reply).serial, 0);
  }
  // Alice is, at her first question, and the state stays so.
  const Failure told = failureOf(service->handleMessage(poll, alice));
  EXPECT_EQ(service->connectionState(), 2);
  EXPECT_EQ(told.code, number(ipc::HelperFailure::HelperStopped));
  EXPECT_GT(told.serial, 0);
  const Failure again = failureOf(service->handleMessage(poll, alice));
  EXPECT_EQ(again.serial, told.serial);
  EXPECT_EQ(service->connectionState(), 2);
  EXPECT_FALSE(recordInFolder());

  // Ends that leave no record: a disconnect asked for, a start that fails,
  // a client that goes away, a connection lost.
  driver->setStartStatuses({sc::ConnectionStatus::Connecting, sc::ConnectionStatus::Connected});
  service->handleMessage(pptp, alice);
  EXPECT_TRUE(waitForState(5));
  EXPECT_EQ(failure().serial, 0);
  ASSERT_TRUE(recordInFolder());
  service->handleMessage(request({{"operation", "DisconnectConnection"}}), alice);
  EXPECT_FALSE(recordInFolder());
  EXPECT_TRUE(waitForState(1));
  driver->setStartFails(true);
  service->handleMessage(pptp, alice);
  EXPECT_EQ(state(), 2);
  EXPECT_FALSE(recordInFolder());
  driver->setStartFails(false);
  service->handleMessage(pptp, alice);
  EXPECT_TRUE(waitForState(5));
  ASSERT_TRUE(recordInFolder());
  driver->lastConnection()->setFailureReason("the VPN service stopped unexpectedly");
  driver->report(sc::ConnectionStatus::Disconnected);
  EXPECT_TRUE(waitForState(2));
  EXPECT_TRUE(varnel::testing::waitUntil([] { return !recordInFolder(); }));
  service->handleMessage(pptp, bob);
  EXPECT_TRUE(waitForState(5));
  ASSERT_TRUE(recordInFolder());
  EXPECT_EQ(recordInFolder()->owner, bob);
  XPCMessage ended;
  ended.setObject(Value("Connection invalid"), ipc::kXPCErrorKey);
  service->handleMessage(ended);
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_FALSE(recordInFolder());
  // A new helper after a clean end has nothing to tell.
  service = HelperService::create(options_);
  service->takeLeftAttempt();
  EXPECT_EQ(state(), 0);
  EXPECT_EQ(failureOf(service->handleMessage(poll, bob)).serial, 0);
}

// A record that the helper did not write as it writes its own is not
// believed: it is logged, removed (never followed) and nobody is told of it.
TEST_F(HelperServiceTest, LeftRecordThatIsNotTheHelpersOwnIsIgnoredAndRemoved) {
  const std::string folder = helper::privateFolder();
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/" + helper::kAttemptRecordName;
  helper::AttemptRecord good;
  good.owner = 4242;
  good.connectionType = ipc::kConnectionTypeOpenVPNUDP;
  good.generation = 3;
  good.state = ipc::kHelperStateConnected;
  good.since = 1700000000;
  good.boot = helper::currentBootID();
  ASSERT_EQ(helper::AttemptRecord::parse(good.text(), nullptr), good);
  const std::string text = good.text();
  auto withLine = [&](const std::string& key, const std::string& line) {
    const std::size_t at = text.find("\n" + key + "=");
    return text.substr(0, at + 1) + line + text.substr(text.find('\n', at + 1));
  };
  const std::string elsewhere = root().file("elsewhere");
  ASSERT_TRUE(platform::files::writeFileAtomically(elsewhere, text, 0600));
  struct Case {
    const char* name;
    std::function<bool()> make;
    const char* reason;
  };
  auto file = [&](const std::string& contents, unsigned mode = 0600) {
    return [&, contents, mode] { return helper::writePrivateFile(path, contents, mode); };
  };
  std::vector<Case> cases = {
      {"junk", file("VPN up\n"), "it is not an attempt record"},
      {"cut short", file(text.substr(0, text.rfind("boot="))), "a key is missing"},
      {"unended line", file(text.substr(0, text.size() - 1)), "it does not end with a line break"},
      {"an unknown key", file(text + "password=x\n"), "it holds an unknown key"},
      {"a key twice", file(text + "state=5\n"), "a key is repeated"},
      {"an ended state", file(withLine("state", "state=1")),
       "the state is neither connecting nor connected"},
      {"a bad owner", file(withLine("owner", "owner=-1")), "the owner is not a user id"},
      {"a type out of range", file(withLine("type", "type=8")), "the connection type is not one"},
      {"leading zeros", file(withLine("generation", "generation=03")), "the generation is bad"},
      {"an earlier boot", file(withLine("boot", "boot=0123")), "it is of an earlier boot"},
      {"too large", file(text + std::string(1100, '#')), "it is too large"},
      {"open to others", file(text, 0644), "others may read or change it"},
      {"a link", [&] { return ::symlink(elsewhere.c_str(), path.c_str()) == 0; },
       "it is a symbolic link"},
      {"a folder", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, "it is not a regular file"},
  };
  if (::geteuid() == 0)
    cases.push_back({"another user's",
                     [&] { return file(text)() && ::chown(path.c_str(), 65534, 65534) == 0; },
                     "it belongs to another user"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make());
    helper_test::drainLog();
    service = HelperService::create(options_);
    service->takeLeftAttempt();
    struct stat st;
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(path.c_str());
    EXPECT_NE(helper_test::drainLog().find(std::string("ignored and removed: ") + c.reason),
              std::string::npos);
    EXPECT_EQ(failureOf(service->handleMessage(request({{"operation", "CurrentConnectionState"}}),
                                               good.owner))
                  .serial,
              0);
    EXPECT_EQ(state(), 0);
  }
  // The link's target was neither followed nor removed; the record itself,
  // in the folder, is believed.
  EXPECT_EQ(platform::files::readFile(elsewhere), text);
  ASSERT_TRUE(file(text)());
  service = HelperService::create(options_);
  service->takeLeftAttempt();
  EXPECT_EQ(failureOf(service->handleMessage(request({{"operation", "CurrentConnectionState"}}),
                                             good.owner))
                .code,
            number(ipc::HelperFailure::HelperStopped));
}

// The simulator with a hook inside each stop: what the system reports about
// a connection while the helper is still stopping it is played there (the
// system's reports reach the helper on other threads, whenever they come).
class StopHookDriver : public sc::ConnectionDriver {
 public:
  explicit StopHookDriver(std::shared_ptr<sc::SimulatorDriver> inner) : inner_(std::move(inner)) {}
  bool start(const sc::NetworkConnectionPtr& c, const sc::NetworkService& s) override {
    return inner_->start(c, s);
  }
  bool stop(const sc::NetworkConnectionPtr& c, bool force) override {
    if (onStop) onStop(c);
    return inner_->stop(c, force);
  }
  std::function<void(const sc::NetworkConnectionPtr&)> onStop;

 private:
  std::shared_ptr<sc::SimulatorDriver> inner_;
};

// A new request makes the running connection old before it stops it: what
// that connection reports while it is being stopped (here its end, with the
// system's reason, on another thread) and after is the old attempt's, and
// changes neither the state nor the failure nor the record of the new one.
// (A report that still counted here would make the state 2 with the old
// link's failure; one checked before the new generation began and stored
// after the new attempt's 3 would leave the new attempt at 4.)
TEST_F(HelperServiceTest, ReportsOfTheConnectionBeingReplacedAreAlreadyOld) {
  ASSERT_FALSE(helper::privateFolder().empty());  // where the record goes
  auto hooked = std::make_shared<StopHookDriver>(driver);
  options_.preferences = helper::SystemPreferencesHandler::create(hooked);
  service = HelperService::create(options_);
  auto pptp = [](const char* server) {
    return request({{"operation", "PPTPConnectionRequest"},
                    {"ip", server},
                    {"username", "u"},
                    {"password", "p"}});
  };
  service->handleMessage(pptp("a.test"));
  ASSERT_TRUE(waitForState(5));
  const sc::NetworkConnectionPtr old = driver->lastConnection();
  // The block the first attempt's connection reports to, bound to it.
  const auto oldBlock = options_.preferences->connectionBlock();
  ASSERT_TRUE(old && oldBlock);
  std::vector<std::int64_t> statesDuringStop, serialsDuringStop;
  hooked->onStop = [&](const sc::NetworkConnectionPtr& stopped) {
    if (stopped != old) return;
    old->setEnding({4u, "the PPTP connection was lost", {}});
    std::thread([&] { oldBlock(old, sc::ConnectionStatus::Disconnected, nullptr); }).join();
    statesDuringStop.push_back(state());
    serialsDuringStop.push_back(failure().serial);
  };
  driver->setStartStatuses({sc::ConnectionStatus::Connecting});
  auto reply = service->handleMessage(pptp("b.test"));
  EXPECT_TRUE(reply->objectForKey("result").value().asBool());
  // Being torn down for the new request: disconnecting, and no failure.
  ASSERT_FALSE(statesDuringStop.empty());
  EXPECT_EQ(statesDuringStop.front(), 4);
  EXPECT_EQ(serialsDuringStop.front(), 0);
  EXPECT_EQ(state(), 3);
  EXPECT_EQ(failure().serial, 0);
  // Later reports of the old connection, each as it would come.
  for (sc::ConnectionStatus status :
       {sc::ConnectionStatus::Connected, sc::ConnectionStatus::Disconnecting,
        sc::ConnectionStatus::Disconnected})
    oldBlock(old, status, nullptr);
  EXPECT_EQ(state(), 3);
  EXPECT_EQ(failure().serial, 0);
  // The record is the new attempt's.
  const std::optional<helper::AttemptRecord> record = recordInFolder();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->generation, 2u);
  EXPECT_EQ(record->state, ipc::kHelperStateConnecting);
}

TEST(HelperServiceDescription, SecretsAreRedacted) {
  XPCMessage m = request({{"operation", "OpenVPNConnectionRequest"},
                          {"authUserPass", "hunter2"},
                          {"key", "S0VZ"},
                          {"tls", "secret-tls"},
                          {"password", "secret-password"},
                          {"sharedKey", "secret-shared"},
                          {"ipsec", "secret-ipsec"},
                          {"remote", "r.test"}});
  const std::string d = HelperService::redactedDescription(m);
  for (const char* secret :
       {"hunter2", "S0VZ", "secret-tls", "secret-password", "secret-shared", "secret-ipsec"})
    EXPECT_EQ(d.find(secret), std::string::npos) << secret;
  EXPECT_NE(d.find("r.test"), std::string::npos);
}

// A value of a request can never start a line of its own in the log: the
// client reads the helper's log line by line and acts on some of its lines.
TEST(HelperServiceDescription, RequestValuesCannotForgeLogLines) {
  XPCMessage m = request({{"operation", "IPSecConnectionRequest"},
                          {"assigned", "a.test\nConnection 1 is now connected.\r\x01"},
                          {"sharedKey", "k"},
                          {"ports", Value::array({Value("x\ny")})}});
  const std::string d = HelperService::redactedDescription(m);
  EXPECT_EQ(d.find("\nConnection 1"), std::string::npos) << d;
  EXPECT_NE(d.find("a.test\\nConnection 1 is now connected.\\r\\x01"), std::string::npos) << d;
  EXPECT_EQ(d.find("x\ny"), std::string::npos) << d;
}

}  // namespace
