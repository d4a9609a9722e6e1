// OpenVPN runs of the VarnelHelper program against a real OpenVPN server,
// inside a network namespace that each test makes (loopback only, its own
// mount namespace with a scratch resolv.conf). Needs root, /dev/net/tun,
// unshare, ip, openssl and openvpn; skipped where one is missing. Each run
// has its own pid namespace, so nothing it started outlives it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "openvpn_namespace_fixture.h"
#include "support/shell.h"

namespace {

using Outcome = varnel::testing::ShellOutcome;
using varnel::testing::contains;

// Runs inside the namespace after the shared start: $SCENARIO picks the run.
constexpr const char* kScenario = R"SH(
proto=udp; port=1194; password='pa"ss\word'
case "$SCENARIO" in
  tcp) proto=tcp-server; port=1195 ;;
  proxy) proto=tcp-server; port=443 ;;
  wrongpw) password=wrong ;;
esac
case "$SCENARIO" in
  rogue*) start_server 'pa"ss\word' $proto $port --cert "$W/rogue.crt" --key "$W/rogue.key" ;;
  *) start_server 'pa"ss\word' $proto $port ;;
esac
if [ "$SCENARIO" = proxy ]; then "$CLIENT" proxy 8080 > "$W/proxy.log" & fi
if [ "$SCENARIO" = porttaken ]; then "$CLIENT" proxy 53213 > /dev/null & fi
sleep 0.2
export VARNEL_ROOT="$W/root"
case "$SCENARIO" in
  # The helper as the demo's launcher starts it, anew for each client that
  # connects once the last one has ended ($LAUNCHER from the test).
  killed-*)
    mkdir -p "$W/records"
    printf 'Label=VarnelHelper\nProgram=%s\nMachServices=VarnelHelper\n' "$HELPER" \
      > "$W/records/VarnelHelper.service"
    "$LAUNCHER" --records "$W/records" > "$W/launcher.out" 2> "$W/launcher.log" &
    helper=$!
    for i in $(seq 100); do grep -q ready "$W/launcher.out" && break; sleep 0.1; done ;;
  *)
    # A ping every 2 s, a restart after 60 s of silence: a pause of 15 s is
    # past the one and far from the other.
    case "$SCENARIO" in pause-*) export VARNEL_OPENVPN_KEEPALIVE=2,60 ;; esac
    "$HELPER" > "$W/helper.out" 2>&1 &
    helper=$!
    for i in $(seq 100); do [ -S "$W/root/run/varnel/VarnelHelper.sock" ] && break; sleep 0.1; done ;;
esac
# Stops the helper (pid $1) and its OpenVPN for 15 s, the server killed
# meanwhile when $2 is "gone"; notes when they went on (ms since the epoch).
cat > "$W/pause.sh" <<'EOF'
W=$(dirname "$0")
ovpn=$(cat "$W/root/run/varnel-helper/openvpn.pid")
kill -STOP "$1" "$ovpn"
[ "$2" = gone ] && kill -9 "$(cat "$W/server.pid")"
sleep 15
kill -CONT "$1" "$ovpn"
date +%s%3N > "$W/cont.ms"
echo paused
EOF
since_cont='echo since-cont $(( $(date +%s%3N) - $(cat '"'$W/cont.ms'"') ))'
request="request operation=OpenVPNConnectionRequest openVPNPath=/usr/sbin/openvpn
  remote=127.0.0.1 name=plan_de_alice ca=@$W/ca.crt cert=@$W/client.crt key=@$W/client.key"
case "$SCENARIO" in
  udp|wrongpw|porttaken|rogue*|killed-*|pause-*) request="$request port=1194 udp=b:1" ;;
  tcp) request="$request port=1195 udp=b:0" ;;
  proxy) request="$request port=1194 udp=b:0 proxyEnabled=b:1 proxyIp=127.0.0.1 proxyPort=8080" ;;
esac
case "$SCENARIO" in
  udp|tcp|proxy|porttaken)
    "$CLIENT" $request "authUserPass=$password" until 5 40 cat /etc/resolv.conf log \
      request operation=DisconnectConnection until 1 30 log ;;
  wrongpw) "$CLIENT" $request "authUserPass=$password" until 1 60 log ;;
  # A server of the same CA without the server role: the attempt fails.
  rogue) "$CLIENT" $request "authUserPass=$password" until 2 40 logwait ' ended: ' 5 \
    cat /etc/resolv.conf ;;
  rogue-nopw) "$CLIENT" $request until 2 40 logwait ' ended: ' 5 cat /etc/resolv.conf ;;
  # The helper that serves the connection ends (the launcher's newest
  # start); the client's next poll reaches a fresh one.
  killed-*)
    started='sed -n "s/.*started VarnelHelper (pid \([0-9]*\)).*/\1/p"'
    "$CLIENT" failures $request "authUserPass=$password" until 5 40 \
      run "kill -${SCENARIO#killed-} \$($started '$W/launcher.log' | tail -n 1) && echo killed" \
      awaitend 10 until 2 20 logwait 'that connection has ended' 10 cat /etc/resolv.conf \
      run "pgrep -fc '$W/root/run/varnel-helper/[o]penvpn-management' || true" ;;
  # Helper and OpenVPN stand still (as the client does, which asks nothing
  # meanwhile); then the state within 10 s: with the server there back to
  # connected, without it connecting (OpenVPN waits for it after its
  # restart).
  pause-present)
    "$CLIENT" $request "authUserPass=$password" until 5 40 \
      run "bash '$W/pause.sh' $helper present" until 3 10 run "$since_cont" until 5 10 \
      run "$since_cont" log request operation=DisconnectConnection until 1 30 ;;
  pause-gone)
    "$CLIENT" $request "authUserPass=$password" until 5 40 \
      run "bash '$W/pause.sh' $helper gone" until 3 10 run "$since_cont" logwait ',WAIT,' 10 \
      request operation=CurrentConnectionState request operation=DisconnectConnection \
      until 1 30 ;;
esac
status=$?
echo "client-status $status"
# The launcher ends once the fresh helper has ended with its client.
case "$SCENARIO" in
  killed-*)
    for i in $(seq 100); do [ "$(grep -c 'VarnelHelper ended' "$W/launcher.log")" -ge 2 ] && break; sleep 0.1; done
    grep 'VarnelHelper ended' "$W/launcher.log"
    kill -TERM $helper ;;
esac
wait $helper
echo "helper-status $?"
# A client that gave up: the helper's output and log tell why.
if [ $status -ne 0 ]; then
  sed 's/^/helper.out: /' "$W/helper.out"
  find "$W/root" -name '*.log' -exec sed 's/^/helper log: /' {} +
fi
echo "after:$(cat /etc/resolv.conf)"
echo "auth-received:$(cat "$W/auth-received" 2>/dev/null | wc -l)"
[ -f "$W/proxy.log" ] && cat "$W/proxy.log"
# Everything else in the namespace ends with this script (its pid 1).
exit 0
)SH";

class OpenVPNEndToEndTest : public helper_test::OpenVPNNamespaceTest {
 protected:
  static void SetUpTestSuite() {
#ifdef VARNEL_LAUNCHER_PATH
    ::setenv("LAUNCHER", VARNEL_LAUNCHER_PATH, 1);
#endif
    prepareSuite({.folderPattern = "/tmp/varnel-ovpn-e2e-XXXXXX",
                  .tools = {"unshare", "ip", "openssl", "openvpn"},
                  .unshareOptions = "--net --mount --pid --fork --mount-proc",
                  .scenario = kScenario,
                  .leftovers = "root proxy.log server.log auth-received records launcher.out "
                               "launcher.log cont.ms",
                  .timeoutSeconds = 150});
  }
};

void expectConnectedRun(const Outcome& r) {
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "reply 1\nstate 3\n")) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "state 5\ncat:nameserver 10.99.0.1\nnameserver 8.8.8.8\n"
                       "search openvpn\n"))
      << r.output;
  // The dialogue reached the log, the password did not.
  EXPECT_TRUE(contains(r.output, "Writing: hold release")) << r.output;
  EXPECT_TRUE(contains(r.output, "Writing: username \"Auth\" \"alice\"")) << r.output;
  EXPECT_TRUE(contains(r.output, "Writing: password \"Auth\" <redacted>")) << r.output;
  // No default route in the namespace: OpenVPN reports CONNECTED,ROUTE_ERROR.
  EXPECT_TRUE(contains(r.output, "Read: >STATE:")) << r.output;
  EXPECT_TRUE(contains(r.output, ",CONNECTED,")) << r.output;
  EXPECT_FALSE(contains(r.output, "pa\"ss")) << r.output;
  EXPECT_FALSE(contains(r.output, "pa\\\"ss")) << r.output;
  EXPECT_TRUE(contains(r.output, "reply 1\nstate 4\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "state 1\nlog:")) << r.output;
  EXPECT_TRUE(contains(r.output, "client-status 0\nhelper-status 0\n")) << r.output;
  EXPECT_TRUE(contains(r.output, "after:nameserver 192.0.2.53")) << r.output;
}

TEST_F(OpenVPNEndToEndTest, UdpConnectsAndDisconnects) { expectConnectedRun(scenario("udp")); }

TEST_F(OpenVPNEndToEndTest, TcpConnectsAndDisconnects) { expectConnectedRun(scenario("tcp")); }

TEST_F(OpenVPNEndToEndTest, ProxyConnectsThroughHttpConnect) {
  Outcome r = scenario("proxy");
  expectConnectedRun(r);
  EXPECT_TRUE(contains(r.output, "CONNECT 127.0.0.1:443")) << r.output;
}

TEST_F(OpenVPNEndToEndTest, WrongPasswordEndsDisconnectedNeverConnected) {
  Outcome r = scenario("wrongpw");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(contains(r.output, "reply 1\nstate 3\n")) << r.output;
  EXPECT_FALSE(contains(r.output, "state 5")) << r.output;
  EXPECT_FALSE(contains(r.output, "state 2")) << r.output;
  EXPECT_TRUE(contains(r.output, "state 1\nlog:")) << r.output;
  EXPECT_TRUE(contains(r.output, "client-status 0")) << r.output;
  // OpenVPN said it was exiting after the refusal (the poll may miss the
  // short state 4 itself).
  EXPECT_TRUE(contains(r.output, ",EXITING,auth-failure")) << r.output;
  // The refusal itself was not answered: the user name went once.
  const std::string sent = "Writing: username \"Auth\" \"alice\"";
  const std::size_t first = r.output.find(sent);
  EXPECT_NE(first, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find(sent, first + 1), std::string::npos) << r.output;
}

// A server whose certificate the provider's CA issued without the TLS server
// role (no extended key usage): with and without a password, the attempt
// fails, the server gets no user name or password, and nothing it pushed
// (its DNS server) is used.
TEST_F(OpenVPNEndToEndTest, ServerCertificateWithoutTheServerRoleIsRefused) {
  for (const char* name : {"rogue", "rogue-nopw"}) {
    SCOPED_TRACE(name);
    Outcome r = scenario(name);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "reply 1\nstate 3\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "state 2\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "state 5")) << r.output;
    EXPECT_TRUE(contains(r.output, "client-status 0")) << r.output;
    // What the client shows: the failure, with the reason.
    EXPECT_TRUE(contains(r.output, "VERIFY EKU ERROR")) << r.output;
    EXPECT_TRUE(contains(r.output, "ended: the server's certificate is not a VPN server's"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "cat:nameserver 192.0.2.53\n")) << r.output;
    EXPECT_FALSE(contains(r.output, "10.99.0.1")) << r.output;
    EXPECT_TRUE(contains(r.output, "after:nameserver 192.0.2.53")) << r.output;
    EXPECT_TRUE(contains(r.output, "auth-received:0\n")) << r.output;
    EXPECT_FALSE(contains(serverLog, "Peer Connection Initiated")) << serverLog;
  }
}

// The helper ends while connected, killed or asked to end (SIGTERM: the
// default end, which systemd's stop sends too), started by the demo's
// launcher: the client's next poll starts a fresh helper, which ends the
// OpenVPN left behind (the system's name servers come back) and answers
// the client 2 (failed) with HelperStopped, never 0 (as if nothing had
// run) or 5.
TEST_F(OpenVPNEndToEndTest, HelperThatEndsWhileConnectedIsToldAsEndedByTheNextOne) {
  for (const char* signal : {"KILL", "TERM"}) {
    SCOPED_TRACE(signal);
    const Outcome r = scenario(std::string("killed-") + signal);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "state 5\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "run:killed\n\nstate 2\nfailure 17\n")) << r.output;
    EXPECT_TRUE(contains(r.output,
                         "The previous run of the helper stopped while the OpenVPN UDP "
                         "connection of uid 0 was connected"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "cat:nameserver 192.0.2.53\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "run:0\n")) << r.output;  // no OpenVPN of ours left
    EXPECT_TRUE(contains(r.output, "client-status 0\n")) << r.output;
    // The first helper ended by the signal, the fresh one with its client.
    const std::string first = std::string("VarnelHelper ended (status ") +
                              (std::string(signal) == "KILL" ? "9" : "15") + ")";
    EXPECT_TRUE(contains(r.output, first)) << r.output;
    EXPECT_TRUE(contains(r.output, "VarnelHelper ended (status 0)")) << r.output;
    EXPECT_TRUE(contains(r.output, "after:nameserver 192.0.2.53")) << r.output;
  }
}

// The milliseconds a "since-cont N" line of the output says, for the
// `nth` such line (-1 when there is none).
long sinceCont(const std::string& output, int nth) {
  std::size_t at = 0;
  for (int i = 0; i <= nth; ++i) {
    at = output.find("since-cont ", at);
    if (at == std::string::npos) return -1;
    at += 11;
  }
  return std::atol(output.c_str() + at);
}

// Helper and OpenVPN stopped together for 15 s (a stop past OpenVPN's ping
// interval, far from its restart after silence) and then resumed: the
// helper notices the pause, has OpenVPN restart its connection, and says 3
// (connecting) until the tunnel is proven: 5 again within 10 s with the
// server there; without it, 3 within 10 s, and OpenVPN waits for it.
TEST_F(OpenVPNEndToEndTest, PauseIsNoticedAndTheTunnelProvenAtOnce) {
  const Outcome present = scenario("pause-present");
  EXPECT_EQ(present.status, 0) << present.output;
  EXPECT_TRUE(contains(present.output, "run:paused\n\nstate 3\n")) << present.output;
  EXPECT_TRUE(contains(present.output, "OpenVPN restarts its connection to prove it"))
      << present.output;
  EXPECT_TRUE(contains(present.output, ",RECONNECTING,SIGUSR1,")) << present.output;
  EXPECT_FALSE(contains(present.output, "was lost")) << present.output;
  EXPECT_TRUE(contains(present.output, "client-status 0\n")) << present.output;
  const long toConnecting = sinceCont(present.output, 0),
             toConnected = sinceCont(present.output, 1);
  std::cout << "pause, server there: 3 after " << toConnecting << " ms, 5 after " << toConnected
            << " ms" << std::endl;
  EXPECT_TRUE(toConnecting >= 0 && toConnecting <= 10000) << present.output;
  EXPECT_TRUE(toConnected >= 0 && toConnected <= 10000) << present.output;

  const Outcome gone = scenario("pause-gone");
  EXPECT_EQ(gone.status, 0) << gone.output;
  EXPECT_TRUE(contains(gone.output, "run:paused\n\nstate 3\n")) << gone.output;
  EXPECT_TRUE(contains(gone.output, ",WAIT,")) << gone.output;
  EXPECT_TRUE(contains(gone.output, "reply 3\nreply 1\n")) << gone.output;
  EXPECT_TRUE(contains(gone.output, "client-status 0\n")) << gone.output;
  const long toReconnecting = sinceCont(gone.output, 0);
  std::cout << "pause, server gone: 3 after " << toReconnecting << " ms" << std::endl;
  EXPECT_TRUE(toReconnecting >= 0 && toReconnecting <= 10000) << gone.output;
  EXPECT_TRUE(contains(gone.output, "after:nameserver 192.0.2.53")) << gone.output;
}

// The management interface is a socket in the helper's private folder: a
// program that holds the old TCP management port changes nothing.
TEST_F(OpenVPNEndToEndTest, TakenTcpManagementPortDoesNotMatter) {
  expectConnectedRun(scenario("porttaken"));
}

}  // namespace
