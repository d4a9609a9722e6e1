// The helper's PPTP, L2TP and IPSec requests through a scripted
// NetworkManager that replays the real one's recorded signal sequences
// (tests/support/nm_recordings), for the roads this kernel cannot take
// (connected, a drop, deactivation, NetworkManager leaving) and for
// forgeries. The real NetworkManager is in network_manager_serial_test.cpp.
#include <gtest/gtest.h>

#include "ipc/system_end_reason.h"
#include "network_manager_fixture.h"
#include "platform/system/file_util.h"
#include "support/wait.h"

namespace {

using namespace nm_test;

// --- A scripted NetworkManager -----------------------------------------------

class ScriptedNetworkManagerTest : public HelperOverNM {
 protected:
  // Each test runs against its own scripted NetworkManager and is skipped, not failed, when the
  // mock cannot start. The helper is given a plugins folder that holds one `.name` file each for
  // pptp, l2tp and vpnc, and each file names its service under org.freedesktop.NetworkManager.
  void SetUp() override {
    if (!mock.start()) GTEST_SKIP() << mock.skipReason();
    plugins = root().file("plugins");
    // mkdir fails if the folder already exists, so every test has to begin with a fresh root. Mode
    // 0700 leaves the folder readable by its owner only.
    ASSERT_EQ(::mkdir(plugins.c_str(), 0700), 0);
    for (const char* p : {"pptp", "l2tp", "vpnc"})
      ASSERT_TRUE(platform::files::writeFileAtomically(
          plugins + "/nm-" + std::string(p) + "-service.name",
          "[VPN Connection]\nservice=org.freedesktop.NetworkManager." + std::string(p) + "\n"));
    // The helper starts only after all three plugin files are written, so they are already in the
    // folder when it starts. It is pointed at the mock's bus address rather than the system bus.
    startHelper(mock.address(), {plugins});
  }
  void TearDown() override {
    // The helper is torn down first, while the scripted NetworkManager is still on the bus, and
    // only after that is the mock stopped.
    HelperOverNM::TearDown();
    mock.stop();
  }
  varnel::testing::NMMock mock;
  std::string plugins;
};

TEST_F(ScriptedNetworkManagerTest, ConnectsOnlyWhenNetworkManagerSaysSoAndFollowsADrop) {
  pptp();
  ASSERT_TRUE(waitForState(ipc::kHelperStateConnecting)) << log;
  // Forged by another connection of the bus: never believed.
  mock.command("forge vpn 5 1");
  mock.command("forge active 2 1");
  mock.command("replay connect");
  ASSERT_TRUE(waitForState(ipc::kHelperStateConnected)) << log;
  // The log line can arrive after the state change, so the log is drained repeatedly on the main
  // run loop for up to 5 s. `log` only grows, so every later search also covers earlier lines.
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] {
        log += helper_test::drainLog();
        return contains(log, "is now connected.");
      },
      std::chrono::milliseconds(5000)))
      << log;
  // The server goes away: the attempt has failed (what the client shows),
  // with the reason in the log.
  mock.command("replay drop");
  // A drop after Connected ends in Failed, not Disconnected.
  ASSERT_TRUE(waitForState(ipc::kHelperStateFailed)) << log;
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] {
        log += helper_test::drainLog();
        return contains(log, "ended: the PPTP connection was lost (the VPN service stopped)");
      },
      std::chrono::milliseconds(5000)))
      << log;
}

TEST_F(ScriptedNetworkManagerTest, UserDisconnectDeactivatesAndSettles) {
  pptp();
  mock.command("replay connect");
  ASSERT_TRUE(waitForState(ipc::kHelperStateConnected)) << log;
  // The request is handled synchronously. The state change that follows comes from the mock's
  // replies.
  service->handleMessage(request({{"operation", "DisconnectConnection"}}));
  ASSERT_TRUE(waitForState(ipc::kHelperStateDisconnected)) << log;
  // The mock records each call it receives, so this checks that the helper asked NetworkManager to
  // deactivate the connection rather than only changing its own state.
  EXPECT_TRUE(contains(mock.command("calls"), "DeactivateConnection"));
}

TEST_F(ScriptedNetworkManagerTest, ACancelWhileConnectingNeverShowsConnected) {
  // The recorded cancel carries VPN ACTIVATED (reason USER_DISCONNECTED).
  service->handleMessage(request({{"operation", "IPSecConnectionRequest"},
                                  {"assigned", "10.200.0.2"},
                                  {"sharedKey", "Sh4red-psk-16chr"}}));
  ASSERT_TRUE(waitForState(ipc::kHelperStateConnecting)) << log;
  mock.command("replay ipsec-cancel");
  ASSERT_TRUE(waitForState(ipc::kHelperStateDisconnected)) << log;
  // `seen` holds every state reported during the attempt. Connected must not appear in it even for
  // a moment, although the recording reports the VPN as activated.
  for (std::int64_t s : seen) EXPECT_NE(s, ipc::kHelperStateConnected) << log;
  // The predicate never holds, so this only runs the main loop for 300 ms. Any signals still
  // queued are handled before the log is checked.
  varnel::testing::waitUntilOnMainRunLoop([&] { return false; },
                                          std::chrono::milliseconds(300));  // what may still arrive
  log += helper_test::drainLog();
  EXPECT_FALSE(contains(log, "is now connected.")) << log;
  EXPECT_TRUE(contains(log, "ended: it was disconnected outside VarnelVPN")) << log;
  EXPECT_NE(state(), ipc::kHelperStateConnected);
}

// A value NetworkManager's plugins cannot take is refused when the request
// is read (ValueRefused, naming the field); an empty shared secret by the
// network services. Neither makes a profile.
TEST_F(ScriptedNetworkManagerTest, UnusableValuesAreRefusedWithAReasonAndNoProfile) {
  // A case names either a refusal message (`reason`) or the field whose value is refused
  // (`field`). The loop below picks its checks by whether `reason` is null.
  struct Case {
    std::initializer_list<std::pair<const char*, Value>> request;
    const char* reason;  // nullptr: refused as a value of `field`
    const char* field;
  };
  // Five cases put a line break, a carriage return, a DEL byte or a leading dash into one field.
  // The sixth leaves the shared key empty.
  const Case cases[] = {
      {{{"operation", "PPTPConnectionRequest"},
        {"ip", "10.200.0.2\nplugin /tmp/x.so"},
        {"username", "alice"},
        {"password", "pw"}},
       nullptr,
       "server address"},
      {{{"operation", "PPTPConnectionRequest"},
        {"ip", "vpn.example.net"},
        {"username", "alice\nnoauth"},
        {"password", "pw"}},
       nullptr,
       "user name"},
      {{{"operation", "L2TPConnectionRequest"},
        {"ip", "10.200.0.2"},
        {"username", "alice"},
        {"password", "pw\rx"},
        {"ipsec", "psk"}},
       nullptr,
       "password"},
      {{{"operation", "L2TPConnectionRequest"},
        {"ip", "10.200.0.2"},
        {"username", "alice"},
        {"password", "pw"},
        {"ipsec", "psk\x7f"}},
       nullptr,
       "shared secret"},
      {{{"operation", "IPSecConnectionRequest"}, {"assigned", "-o x"}, {"sharedKey", "psk"}},
       nullptr,
       "server address"},
      {{{"operation", "IPSecConnectionRequest"}, {"assigned", "10.200.0.2"}, {"sharedKey", ""}},
       "The shared secret is empty.",
       nullptr},
  };
  for (const Case& k : cases) {
    // The reason or field label names the failing case in gtest's output.
    SCOPED_TRACE(k.reason ? k.reason : k.field);
    auto reply = service->handleMessage(request(k.request));
    ASSERT_TRUE(reply.has_value());
    // The reply carries no result, and the state is Failed, so the helper reports no started
    // connection.
    EXPECT_TRUE(reply->objectForKey(ipc::kXPCResultKey).isNil());
    EXPECT_EQ(state(), ipc::kHelperStateFailed);
    log += helper_test::drainLog();
    if (k.reason) {
      EXPECT_EQ(reply->stringForKey(ipc::kRefusalMessageKey).asString(), k.reason);
      EXPECT_TRUE(contains(log, std::string("Connection request refused: ") + k.reason)) << log;
    } else {
      EXPECT_EQ(reply->integerForKey(ipc::kFailureCodeKey),
                static_cast<std::int64_t>(ipc::HelperFailure::ValueRefused));
      EXPECT_EQ(reply->stringForKey(ipc::kFailureDetailKey).asString(), k.field);
      // For a refused value only the start of the log line is checked, up to the opening quote.
      EXPECT_TRUE(contains(log, "Connection request refused: \"")) << log;
    }
  }
  // This is checked once, after all six cases. None of them created a profile in the mock or asked
  // it to activate one.
  EXPECT_EQ(mock.command("profiles"), "0");
  EXPECT_FALSE(contains(mock.command("calls"), "ActivateConnection"));
}

TEST_F(ScriptedNetworkManagerTest, AFailureWhileConnectingIsAFailedAttemptWithItsReason) {
  service->handleMessage(request({{"operation", "L2TPConnectionRequest"},
                                  {"ip", "10.200.0.2"},
                                  {"username", "alice"},
                                  {"password", "S3cret-pw"},
                                  {"ipsec", "Sh4red-psk"}}));
  ASSERT_TRUE(waitForState(ipc::kHelperStateConnecting)) << log;
  // NetworkManager reports the failure with no state change in between, while the helper is still
  // in Connecting.
  mock.command("vpn 6 9");  // FAILED, NO_SECRETS
  ASSERT_TRUE(waitForState(ipc::kHelperStateFailed)) << log;
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] {
        log += helper_test::drainLog();
        return contains(log, "ended: no valid secrets");
      },
      std::chrono::milliseconds(5000)))
      << log;
  // The shared secret sent at the start of this test must not appear anywhere in the drained log.
  EXPECT_FALSE(contains(log, "Sh4red-psk"));
  // The client is sent NetworkManager's number, beside the words.
  auto reply = service->handleMessage(request({{"operation", "CurrentConnectionState"}}));
  ASSERT_TRUE(reply.has_value());
  // The 9 here is the reason number that the `vpn 6 9` command sent.
  EXPECT_EQ(reply->integerForKey(ipc::kFailureCodeKey),
            static_cast<std::int64_t>(ipc::HelperFailure::ServiceEnded));
  EXPECT_EQ(reply->integerForKey(ipc::kFailureSystemReasonKey), 9);
  EXPECT_NE(reply->stringForKey(ipc::kFailureDetailKey).asString().find("no valid secrets"),
            std::string::npos);
}

TEST_F(ScriptedNetworkManagerTest, NetworkManagerLeavingMidConnectionFailsTheAttempt) {
  service->handleMessage(request({{"operation", "IPSecConnectionRequest"},
                                  {"assigned", "10.200.0.2"},
                                  {"sharedKey", "Sh4red-psk-16chr"}}));
  ASSERT_TRUE(waitForState(ipc::kHelperStateConnecting)) << log;
  // The recording ends with NetworkManager leaving the bus while the attempt is still connecting.
  mock.command("replay ipsec-nm-stops");
  ASSERT_TRUE(waitForState(ipc::kHelperStateFailed)) << log;
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] {
        log += helper_test::drainLog();
        return contains(log, "NetworkManager stopped while the connection was in use.");
      },
      std::chrono::milliseconds(5000)))
      << log;
  // The next request fails at once and says what to start.
  pptp();
  // The helper does not wait for NetworkManager to return: the new PPTP request ends in Failed,
  // and its log line names what to start.
  ASSERT_TRUE(waitForState(ipc::kHelperStateFailed)) << log;
  EXPECT_TRUE(varnel::testing::waitUntilOnMainRunLoop(
      [&] {
        log += helper_test::drainLog();
        return contains(log, "PPTP connections need it: start NetworkManager");
      },
      std::chrono::milliseconds(5000)))
      << log;
}

}  // namespace
