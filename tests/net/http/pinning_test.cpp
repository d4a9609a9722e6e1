/*
 * Checks how HTTP request operations judge a local TLS server under the three pinning modes; the
 * server's leaf certificate comes from a CA made anew in SetUp for each test. The CA is written to
 * the platform's CA bundle path only when a test calls trustCA, and load runs one operation with
 * the given mode, pins and invalid-certificate switch and returns its error. Further tests cover
 * where public keys come from, which pins an operation or client uses, challenge blocks,
 * basic-auth challenges, and kept connections, resumed TLS sessions and a removed bundle against
 * each load's own check.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "net/http/http_client.h"
#include "net/http/http_request_operation.h"
#include "net/http/http_test_util.h"
#include "net/http/pinned_certificates.h"
#include "platform/system/paths.h"
#include "support/http_test_server.h"
#include "support/temp_root.h"
#include "support/test_certificates.h"

namespace {

using namespace net::http;
using http_test::requestFor;
using test_support::HTTPReply;
using test_support::HTTPTestServer;
using test_support::TestIdentity;

class PinningTest : public varnel::testing::TempRootTest {
 protected:
  void SetUp() override {
    ca = test_support::makeCertificateAuthority("Genuine CA");
    leaf = test_support::makeLeafCertificate(ca, "localhost", {"localhost"}, {"127.0.0.1"});
    server = HTTPTestServer::startTLS(leaf.certificatePEM + ca.certificatePEM, leaf.privateKeyPEM);
    server->setReply("/x", HTTPReply::text(200, "secret"));
  }
  void trustCA() {
    // The bundle's parent directory is created first, then the stream truncates the file and
    // writes this test's CA alone.
    const std::string path = platform::security::trustedCABundlePath();
    platform::paths::createDirectories(path.substr(0, path.rfind('/')));
    std::ofstream(path) << ca.certificatePEM;
  }
  // The pins the next loads are given.
  void pin(std::vector<const TestIdentity*> ids) {
    // DER bytes are collected in the order given; an empty list gives a pin set with no
    // certificates, which certificate mode refuses every server with.
    std::vector<platform::Bytes> ders;
    for (auto* id : ids) ders.push_back(id->certificateDER);
    pins = NKPinnedCertificates::fromDER(std::move(ders));
  }
  // Loads `url` with the given mode; the error (None on success).
  platform::Error load(const std::string& url, std::int32_t mode, bool allowInvalid = false) {
    auto op = NKHTTPRequestOperation::create(requestFor(url));
    op->setSSLPinningMode(mode);
    op->setPinnedCertificates(pins);
    op->setAllowsInvalidSSLCertificate(allowInvalid);
    op->start();
    EXPECT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
    // The body is read only on success, to confirm the server's reply really arrived.
    if (!op->error()) {
      EXPECT_EQ(op->responseString(), "secret");
    }
    return op->error();
  }

  TestIdentity ca, leaf;
  std::unique_ptr<HTTPTestServer> server;
  // Starts empty, so a test that never calls pin still hands a pin set to each load.
  NKPinnedCertificates::Ptr pins = NKPinnedCertificates::fromDER({});
};

TEST_F(PinningTest, ModeNoneTrustsWhatTheSystemTrustsOrEverythingWhenAllowed) {
  // With no bundle, mode none refuses the server with -1202 unless invalid certificates are
  // allowed; once the CA is written, both the localhost URL and the address URL pass.
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModeNone).code(), -1202);
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone, true));
  trustCA();
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone));
  EXPECT_FALSE(load(server->url("/x"), NKSSLPinningModeNone)) << "the IP address is in the leaf";
}

TEST_F(PinningTest, CertificateModeAcceptsAPinAnywhereInTheChain) {
  // Certificate mode passes with either the leaf or the CA pinned, even though the CA is not in
  // the bundle.
  pin({&leaf});
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate));
  pin({&ca});
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate));
  auto other = test_support::makeSelfSignedCertificate("localhost", {"localhost"}, {});
  pin({&other});
  // An unrelated self-signed certificate matches nothing in the chain, so the load is refused.
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModeCertificate).code(), -1202);
  pin({});
  EXPECT_TRUE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate))
      << "no pins reject every server";
  // Only the two passing loads reached the server.
  EXPECT_EQ(server->requestCount(), 2u);
}

TEST_F(PinningTest, PinnedCertificateForAnotherHostIsRefused) {
  auto elsewhere = test_support::makeLeafCertificate(ca, "other.test", {"other.test"}, {});
  auto wrongHost = HTTPTestServer::startTLS(elsewhere.certificatePEM + ca.certificatePEM,
                                            elsewhere.privateKeyPEM);
  wrongHost->setReply("/x", HTTPReply::text(200, "secret"));
  pin({&elsewhere});
  // The pinned certificate is the one served and comes from the same CA, but it names other.test
  // while the URL names localhost, so both modes refuse it before any request is sent.
  EXPECT_EQ(load(wrongHost->localhostURL("/x"), NKSSLPinningModeCertificate).code(), -1202);
  EXPECT_EQ(load(wrongHost->localhostURL("/x"), NKSSLPinningModePublicKey).code(), -1202);
  EXPECT_EQ(wrongHost->requestCount(), 0u);
}

TEST_F(PinningTest, APinnedCertificateAppendedToAForeignChainIsRefused) {
  auto attackerCA = test_support::makeCertificateAuthority("Attacker CA");
  auto forged =
      test_support::makeLeafCertificate(attackerCA, "localhost", {"localhost"}, {"127.0.0.1"});
  // The forged leaf and its CA come first, with the genuine leaf and CA appended after them; pins
  // found only among those appended certificates must not count in either mode.
  auto attacker = HTTPTestServer::startTLS(
      forged.certificatePEM + attackerCA.certificatePEM + leaf.certificatePEM + ca.certificatePEM,
      forged.privateKeyPEM);
  attacker->setReply("/x", HTTPReply::text(200, "secret"));
  pin({&leaf, &ca});
  EXPECT_EQ(load(attacker->localhostURL("/x"), NKSSLPinningModeCertificate).code(), -1202);
  EXPECT_EQ(load(attacker->localhostURL("/x"), NKSSLPinningModePublicKey).code(), -1202);
  EXPECT_EQ(attacker->requestCount(), 0u);
  // The genuine server still passes public-key mode with the same pins.
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModePublicKey));
}

TEST_F(PinningTest, PublicKeysComeFromThePinnedCertificates) {
  pin({&leaf});
  // One key per pinned certificate, equal to the key read from the same DER bytes.
  ASSERT_EQ(pins->publicKeys().size(), 1u);
  EXPECT_EQ(pins->publicKeys()[0].bytes(),
            platform::security::Certificate::fromDER(leaf.certificateDER)->publicKey()->bytes());
  // Three bytes that are not a certificate still count as a certificate entry but give no public
  // key.
  pins = NKPinnedCertificates::fromDER(std::vector<platform::Bytes>{{1, 2, 3}});
  EXPECT_EQ(pins->certificates().size(), 1u);
  EXPECT_TRUE(pins->publicKeys().empty()) << "bytes that are not a certificate give no key";
}

// Pins given to one operation or client are that one's own: an operation
// given none trusts the main bundle's (here none), whatever others were
// given, and a client hands its pins to the operations it makes.
TEST_F(PinningTest, PinsBelongToTheOperationOrClientGivenThem) {
  // The bundled pin set is empty here, so an operation left with it refuses the server in
  // certificate mode.
  EXPECT_TRUE(NKPinnedCertificates::bundled()->certificates().empty());
  pin({&ca});
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate));
  auto unpinned = NKHTTPRequestOperation::create(requestFor(server->localhostURL("/x")));
  EXPECT_EQ(unpinned->pinnedCertificates(), NKPinnedCertificates::bundled());
  unpinned->setSSLPinningMode(NKSSLPinningModeCertificate);
  unpinned->start();
  ASSERT_TRUE(unpinned->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(unpinned->error().code(), -1202);

  // A client's default mode and pins are passed to the operations it makes, so this operation pins
  // the CA and passes.
  auto client = NKHTTPClient::create(platform::URL(server->localhostURL("/")));
  client->setDefaultSSLPinningMode(NKSSLPinningModeCertificate);
  client->setDefaultPinnedCertificates(pins);
  auto op = client->HTTPRequestOperationWithRequest(requestFor(server->localhostURL("/x")), nullptr,
                                                    nullptr);
  EXPECT_EQ(op->pinnedCertificates(), pins);
  EXPECT_EQ(client->copy()->defaultPinnedCertificates(), nullptr) << "not copied, as the mode";
  op->start();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_FALSE(op->error());
  // Two requests: the pinned load and the client's operation; the unpinned operation sent nothing.
  EXPECT_EQ(server->requestCount(), 2u);
}

TEST_F(PinningTest, AChallengeBlockReplacesTheBuiltInHandling) {
  // An empty pin set would make certificate mode refuse the server, but the block answers the
  // challenge with a credential for the server's trust, so the load passes and the block runs
  // once.
  pin({});
  auto op = NKHTTPRequestOperation::create(requestFor(server->localhostURL("/x")));
  op->setSSLPinningMode(NKSSLPinningModeCertificate);
  int calls = 0;
  op->setWillSendRequestForAuthenticationChallengeBlock(
      [&](platform::urlloading::URLConnection&,
          const platform::urlloading::AuthenticationChallenge& c) {
        ++calls;
        c.sender()->useCredential(
            platform::urlloading::URLCredential::forTrust(c.protectionSpace().serverTrust), c);
      });
  op->start();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_FALSE(op->error());
  EXPECT_EQ(calls, 1);
}

TEST_F(PinningTest, OtherChallengesUseTheCredentialOnce) {
  // The CA is written to the bundle so TLS passes in the default mode and only the HTTP challenge
  // is left.
  trustCA();
  // Only one exact Authorization value gets the 200; any other request gets a 401 with a Basic
  // challenge.
  server->setHandler("/auth", [](const test_support::HTTPRecordedRequest& r) {
    if (r.header("Authorization") == "Basic dTpw") return HTTPReply::text(200, "secret");
    return HTTPReply::text(401, "denied").header("WWW-Authenticate", "Basic realm=\"x\"");
  });
  auto good = NKHTTPRequestOperation::create(requestFor(server->localhostURL("/auth")));
  good->setCredential(platform::urlloading::URLCredential::withUser("u", "p"));
  good->start();
  ASSERT_TRUE(good->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_FALSE(good->error());

  // The wrong password is sent once; the operation then ends with the 401 and its body instead of
  // asking again.
  auto bad = NKHTTPRequestOperation::create(requestFor(server->localhostURL("/auth")));
  bad->setCredential(platform::urlloading::URLCredential::withUser("u", "wrong"));
  bad->start();
  ASSERT_TRUE(bad->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_EQ(bad->error().code(), -1011) << "after one refusal the 401 itself is the answer";
  EXPECT_EQ(bad->responseString(), "denied");

  // Starts true and can be turned off.
  EXPECT_TRUE(bad->shouldUseCredentialStorage());
  bad->setShouldUseCredentialStorage(false);
  EXPECT_FALSE(bad->shouldUseCredentialStorage());
}

// HTTPS connections are kept and TLS sessions resumed, yet every load's
// server is judged by that load's own pinning: a connection or session that
// an earlier, less strict load accepted never carries a pinned load past a
// mismatch.
TEST_F(PinningTest, LoadsReuseOneConnectionAndEachIsJudgedByItsOwnPinning) {
  auto other = test_support::makeSelfSignedCertificate("localhost", {"localhost"}, {});
  pin({&other});
  const std::size_t connectionsBefore = server->connectionCount();
  // Allowing invalid certificates in mode none accepts the server, and both loads share one
  // connection.
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone, true));
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone, true));
  EXPECT_EQ(server->connectionCount() - connectionsBefore, 1u) << "the second load reuses";

  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModeCertificate).code(), -1202);
  EXPECT_EQ(server->connectionCount() - connectionsBefore, 1u)
      << "the refused load was judged on the kept connection";
  // A refused connection is dropped; the next loads resume its session.
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModePublicKey).code(), -1202);
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModeNone).code(), -1202)
      << "nobody trusts the CA";
  EXPECT_EQ(server->requestCount(), 2u) << "a refused load sends nothing";

  pin({&ca});
  // Pinning the CA lets both modes pass, bringing the count to four requests.
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate));
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModePublicKey));
  EXPECT_EQ(server->requestCount(), 4u);

  // A connection that pins accepted is judged again for other pins.
  const std::size_t connectionsAccepted = server->connectionCount();
  // Switching pins between loads flips the verdict on the same connection, and switching back
  // passes again, for six requests.
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate));
  pin({&other});
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModeCertificate).code(), -1202);
  EXPECT_EQ(server->connectionCount(), connectionsAccepted) << "refused on the kept connection";
  pin({&ca});
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate));
  EXPECT_EQ(server->requestCount(), 6u);

  // A kept connection raises the server-trust challenge once per load, as a
  // new one does.
  const std::size_t connectionsKept = server->connectionCount();
  // No pinning mode is set here; the block sees the server-trust method and accepts by answering
  // with the server's trust.
  auto op = NKHTTPRequestOperation::create(requestFor(server->localhostURL("/x")));
  int calls = 0;
  op->setWillSendRequestForAuthenticationChallengeBlock(
      [&](platform::urlloading::URLConnection&,
          const platform::urlloading::AuthenticationChallenge& c) {
        ++calls;
        EXPECT_EQ(c.protectionSpace().authenticationMethod,
                  platform::urlloading::kAuthenticationMethodServerTrust);
        c.sender()->useCredential(
            platform::urlloading::URLCredential::forTrust(c.protectionSpace().serverTrust), c);
      });
  op->start();
  ASSERT_TRUE(op->waitUntilFinished(std::chrono::seconds(15)));
  EXPECT_FALSE(op->error());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(server->connectionCount(), connectionsKept);
}

TEST_F(PinningTest, AResumedTLSSessionIsJudgedByEachLoadsPinning) {
  // Every reply closes its connection: each load makes a new connection,
  // which resumes the session of the one before.
  HTTPReply closing = HTTPReply::text(200, "secret");
  closing.closeConnection = true;
  server->setReply("/x", closing);
  auto other = test_support::makeSelfSignedCertificate("localhost", {"localhost"}, {});
  pin({&other});
  // These loads accept the server with invalid certificates allowed; the pinned loads that follow
  // resume their session and must still fail.
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone, true));
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone, true));
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModeCertificate).code(), -1202);
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModePublicKey).code(), -1202);
  // Only the two accepted loads reached the server.
  EXPECT_EQ(server->requestCount(), 2u);
  pin({&leaf});
  // Pinning the leaf itself passes, adding a third request.
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeCertificate));
  EXPECT_EQ(server->requestCount(), 3u);
}

TEST_F(PinningTest, TrustWithdrawnFromTheSystemEndsAtTheNextRequest) {
  // Verified chains are remembered for requests on kept connections, but
  // never past a change of what the system trusts.
  trustCA();
  const std::size_t connectionsBefore = server->connectionCount();
  // Two loads with the CA in the bundle share one connection.
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone));
  EXPECT_FALSE(load(server->localhostURL("/x"), NKSSLPinningModeNone));
  EXPECT_EQ(server->connectionCount() - connectionsBefore, 1u);
  // With the bundle file removed, the next load fails with -1202 and sends nothing, so requests
  // stay at two.
  ASSERT_EQ(std::remove(platform::security::trustedCABundlePath().c_str()), 0);
  EXPECT_EQ(load(server->localhostURL("/x"), NKSSLPinningModeNone).code(), -1202);
  EXPECT_EQ(server->requestCount(), 2u);
}

}  // namespace
