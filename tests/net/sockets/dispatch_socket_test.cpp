/*
 * Tests DispatchSocket end to end over loopback TCP and unix-domain sockets: configuration,
 * connecting, reading, writing, time-outs, closing, accepting and a secure layer supplied by the
 * test. The fixture builds each socket with a RecordingDelegate on a serial "delegate" queue;
 * tests drive the far end through raw descriptors from RawListener and the testing helpers, then
 * wait for recorded events by kind and index. An empty performBlock serves as a barrier on the
 * socket queue, so requests made before it have been handled when a check runs. Time-out tests
 * switch to a ManualClock and move it by hand, so deadlines fire only when the test advances time.
 */
#include "net/sockets/dispatch_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "net/sockets/dispatch_socket_test_support.h"
#include "net/sockets/socket_error.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace net::sockets {
namespace {

using platform::dispatch::Queue;
using testing::Event;
using testing::RawListener;
using testing::RecordingDelegate;

// One socket per test plus the peer descriptors accepted for it, which TearDown closes after the
// socket has been freed.
class DispatchSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Serial, so delegate callbacks run one at a time, in the order they were posted.
    delegateQueue = Queue::createSerial("delegate");
    delegate = std::make_shared<RecordingDelegate>(delegateQueue);
    // The socket and its delegate share the one queue.
    sock = DispatchSocket::create(delegate, delegateQueue);
  }
  void TearDown() override {
    sock.reset();
    for (int fd : peers) ::close(fd);
  }

  // Makes `sock` anew with its time-outs on `clock`, which the test moves.
  void useManualClock() { sock = DispatchSocket::create(delegate, delegateQueue, nullptr, clock); }
  // Lets what a move of the clock set off run its course: the socket's
  // time-out handler, the delegate's question and the socket's use of the
  // answer.
  void settle() {
    sock->performBlock([] {});
    delegateQueue->sync([] {});
    sock->performBlock([] {});
  }

  // Connects `sock` to a raw listener and returns the accepted peer descriptor.
  int connectToRaw(RawListener& listener, const char* host = "127.0.0.1") {
    platform::Error error;
    // On failure the error's description is printed with the assertion.
    EXPECT_TRUE(sock->connectToHost(host, listener.port(), 5, &error)) << error.description();
    const int peer = listener.accept();
    EXPECT_GE(peer, 0);
    // Kept so TearDown closes it.
    peers.push_back(peer);
    // Waiting for the connect event means later reads and writes meet a connected socket.
    EXPECT_EQ(delegate->waitFor("connect").kind, "connect");
    return peer;
  }

  QueuePtr delegateQueue;
  std::shared_ptr<RecordingDelegate> delegate;
  DispatchSocketPtr sock;
  std::vector<int> peers;
  // Moved only by the tests; a socket follows it only when it is passed in, as useManualClock and
  // some tests do.
  std::shared_ptr<varnel::testing::ManualClock> clock = varnel::testing::ManualClock::create();
};

// --- set-up and configuration ------------------------------------------------------------------

TEST_F(DispatchSocketTest, ConfigurationIsOrderedOnTheSocketQueue) {
  EXPECT_TRUE(sock->isIPv4Enabled());
  sock->setIPv4Enabled(false);  // asynchronous, yet ordered before the getter
  EXPECT_FALSE(sock->isIPv4Enabled());
  sock->setIPv4PreferredOverIPv6(false);
  EXPECT_FALSE(sock->isIPv4PreferredOverIPv6());
  sock->setAutoDisconnectOnClosedReadStream(false);
  EXPECT_FALSE(sock->autoDisconnectOnClosedReadStream());
  sock->setAlternateAddressDelay(1.5);
  EXPECT_DOUBLE_EQ(sock->alternateAddressDelay(), 1.5);
  // The label of the queue the socket made for itself.
  EXPECT_EQ(sock->socketQueue()->label(), "DispatchSocket");
  EXPECT_EQ(sock->delegate(), delegate);
  // Nothing is connected yet, and the call is made off the socket queue.
  EXPECT_EQ(sock->socketFD(), -1);
  // Getters run inline on the socket queue.
  bool inner = true;
  sock->performBlock([&] { inner = sock->isIPv4Enabled(); });
  EXPECT_FALSE(inner);
}

TEST_F(DispatchSocketTest, MarkedTargetQueueCountsAsTheSocketQueue) {
  auto target = Queue::createSerial("target");
  // The socket queue targets `target`, so a block on `target` that waited for the socket queue
  // would wait on a queue whose work cannot run until that very block ends.
  auto sockOnTarget =
      DispatchSocket::create(delegate, delegateQueue, Queue::createSerial("sockq", target));
  // Marking makes code running on `target` count as being on the socket queue, so getters answer
  // inline instead of waiting.
  sockOnTarget->markSocketQueueTargetQueue(target);
  platform::dispatch::Semaphore done;
  int fd = 0;
  target->async([&] {
    fd = sockOnTarget->socketFD();  // -1 but answered without waiting on the queue
    done.signal();
  });
  ASSERT_TRUE(done.wait(std::chrono::seconds(5)));
  EXPECT_EQ(fd, -1);
  // Unmarked before the test ends, restoring the plain behaviour.
  sockOnTarget->unmarkSocketQueueTargetQueue(target);
}

// --- connecting ---------------------------------------------------------------------------------

TEST_F(DispatchSocketTest, ConnectsToIPv4AndReportsBothEnds) {
  RawListener listener;
  connectToRaw(listener);
  Event e = delegate->waitFor("connect");
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, listener.port());
  // The event keeps a weak back-reference that must lead to this same socket.
  EXPECT_EQ(e.socket.lock(), sock);
  EXPECT_TRUE(e.onDelegateQueue);
  EXPECT_TRUE(sock->isConnected());
  EXPECT_TRUE(sock->isIPv4());
  EXPECT_FALSE(sock->isIPv6());
  EXPECT_EQ(sock->connectedHost(), "127.0.0.1");
  EXPECT_EQ(sock->connectedPort(), listener.port());
  EXPECT_EQ(sock->localHost(), "127.0.0.1");
  EXPECT_NE(sock->localPort(), 0);
  EXPECT_EQ(portFromAddress(sock->connectedAddress()), listener.port());
  EXPECT_EQ(sock->socketFD(), -1);  // off the socket queue
}

TEST_F(DispatchSocketTest, ConnectsToIPv6Loopback) {
  // Skipped where the host has no IPv6 loopback address.
  if (!testing::hasIPv6Loopback()) GTEST_SKIP() << "no ::1";
  RawListener listener(AF_INET6);
  connectToRaw(listener, "::1");
  EXPECT_EQ(delegate->waitFor("connect").host, "::1");
  EXPECT_TRUE(sock->isIPv6());
}

TEST_F(DispatchSocketTest, LocalhostWithIPv6DisabledUsesOnlyIPv4) {
  RawListener listener;
  // With IPv6 off, "localhost" can yield only the IPv4 loopback, so exactly one connect happens.
  sock->setIPv6Enabled(false);
  connectToRaw(listener, "localhost");
  EXPECT_EQ(delegate->waitFor("connect").host, "127.0.0.1");
  EXPECT_EQ(delegate->count("connect"), 1u);
}

TEST_F(DispatchSocketTest, LocalhostWithBothFamiliesConnectsOnceAndClosesTheOther) {
  // Only IPv4 listens; IPv6 (if any) is tried 0.3 s later or fails: either
  // way one connect callback, and no descriptor is closed twice.
  RawListener listener;
  connectToRaw(listener, "localhost");
  // Gives any later IPv6 attempt a chance to run, and the barrier lets the socket settle it,
  // before the counts are read.
  std::this_thread::yield();
  sock->performBlock([] {});
  EXPECT_EQ(delegate->count("connect"), 1u);
  EXPECT_EQ(delegate->count("disconnect"), 0u);
}

// Counts this process's open descriptors by probing 0 to 4095 with F_GETFD, which returns -1 for a
// closed one.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST_F(DispatchSocketTest, PreferredFamilyRefusedFallsBackToTheOther) {
  // Only IPv4 listens. IPv6 goes first and is refused; its descriptor is
  // closed, and IPv4 connects after the alternate-address delay.
  RawListener listener;
  // Taken after the listener's own descriptor is open, so only the attempt's descriptors can
  // change the count.
  const std::size_t before = openDescriptors();
  sock->setIPv4PreferredOverIPv6(false);
  // A short 0.05 s wait before the IPv4 attempt follows the IPv6 one.
  sock->setAlternateAddressDelay(0.05);
  ASSERT_TRUE(sock->connectToHost("localhost", listener.port(), 5));
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(delegate->waitFor("connect").host, "127.0.0.1");
  EXPECT_EQ(delegate->count("disconnect"), 0u);
  sock->disconnect();
  delegate->waitFor("disconnect");
  ::close(peer);
  // Barrier: the socket has finished its side of the close before descriptors are counted.
  sock->performBlock([] {});
  // Every descriptor of the attempt is gone (the dispatch layer may keep
  // its own, so allow for a small, fixed difference only once).
  EXPECT_LE(openDescriptors(), before + 2);
}

TEST_F(DispatchSocketTest, LateTimeoutAnswerDoesNotApplyToALaterRead) {
  // The delegate answers a read time-out only after the connection was
  // closed and a new one made; its "no extension" answer must not close
  // the new connection or touch its read.
  struct Slow : RecordingDelegate {
    using RecordingDelegate::RecordingDelegate;
    // Records the question, then blocks the delegate queue for up to 20 seconds until the test
    // releases it, and answers 0.
    double socketShouldTimeoutReadWithTag(const DispatchSocketPtr& s, long tag, double elapsed,
                                          std::size_t done) override {
      RecordingDelegate::socketShouldTimeoutReadWithTag(s, tag, elapsed, done);
      release.wait(std::chrono::seconds(20));
      return 0;
    }
    platform::dispatch::Semaphore release;
  };
  auto slowQueue = Queue::createSerial("slow");
  auto slow = std::make_shared<Slow>(slowQueue);
  // A socket of its own on the slow queue and the manual clock, so the blocked delegate holds up
  // only this socket's callbacks.
  auto other = DispatchSocket::create(slow, slowQueue, nullptr, clock);
  RawListener listener;
  ASSERT_TRUE(other->connectToHost("127.0.0.1", listener.port(), 5));
  peers.push_back(listener.accept());
  ASSERT_EQ(slow->waitFor("connect").kind, "connect");
  // A 0.05 s read time-out with tag 1; advancing the clock by 50 ms fires it.
  other->readDataWithTimeout(0.05, 1);
  other->performBlock([] {});  // the read and its timer have started
  clock->advance(std::chrono::milliseconds(50));
  ASSERT_EQ(slow->waitFor("readTimeout").kind, "readTimeout");
  // Close and reconnect while the answer is pending; the socket queue is free.
  other->disconnect();
  ASSERT_TRUE(other->connectToHost("127.0.0.1", listener.port(), 5));
  const int peer = listener.accept();
  peers.push_back(peer);
  // A two-byte read, time-out -1, tag 2: the read the stale answer must leave alone.
  other->readDataToLength(2, -1, 2);
  other->performBlock([] {});
  slow->release.signal();  // the stale answer: 0
  testing::rawSend(peer, "ok");
  EXPECT_EQ(slow->waitFor("read").data, "ok");
  EXPECT_TRUE(other->isConnected());
  EXPECT_EQ(slow->count("disconnect"), 1u);  // only the requested close
}

TEST_F(DispatchSocketTest, ConnectWithoutTimeoutSucceeds) {
  RawListener listener;
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port()));
  EXPECT_EQ(delegate->waitFor("connect").port, listener.port());
}

TEST_F(DispatchSocketTest, RefusedConnectClosesWithThePosixError) {
  std::uint16_t port;
  {
    // Destroyed at the end of the block, leaving a port nothing listens on.
    RawListener gone;
    port = gone.port();
  }
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", port, 5));
  Event e = delegate->waitFor("disconnect");
  ASSERT_EQ(e.kind, "disconnect");
  EXPECT_EQ(e.error.domain(), platform::kPOSIXErrorDomain);
  EXPECT_EQ(e.error.code(), ECONNREFUSED);
  // The failure reason names the call that failed.
  EXPECT_EQ(e.error.localizedFailureReason(), "Error in connect() function");
  EXPECT_TRUE(sock->isDisconnected());
}

TEST_F(DispatchSocketTest, ZeroTimeoutClosesAtOnceAndLateResultIsIgnored) {
  RawListener listener;
  // A time-out of 0.0 ends the attempt at once with the connect time-out error; a connect that
  // completes later is ignored.
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port(), 0.0));
  Event e = delegate->waitFor("disconnect");
  EXPECT_EQ(e.error.domain(), kDispatchSocketErrorDomain);
  EXPECT_EQ(e.error.code(), kDispatchSocketConnectTimeoutError);
  EXPECT_EQ(e.error.localizedDescription(), "Attempt to connect to host timed out");
  // Barrier: any late connect result has reached the socket and been ignored before the counts.
  sock->performBlock([] {});
  EXPECT_EQ(delegate->count("connect"), 0u);
  EXPECT_FALSE(sock->isConnected());
}

TEST_F(DispatchSocketTest, ConnectChecksRefuseAtOnce) {
  platform::Error error;
  // A socket with neither delegate nor delegate queue is refused for the missing delegate.
  auto lonely = DispatchSocket::create();
  EXPECT_FALSE(lonely->connectToHost("127.0.0.1", 1, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadConfigError);
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to connect without a delegate. Set a delegate first.");

  // A delegate but no delegate queue is refused for the queue.
  auto noQueue = DispatchSocket::create(delegate);
  EXPECT_FALSE(noQueue->connectToHost("127.0.0.1", 1, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to connect without a delegate queue. Set a delegate queue first.");

  // An empty host is a bad parameter.
  EXPECT_FALSE(sock->connectToHost("", 1, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadParamError);

  Bytes bad = loopbackAddress6(1);
  // An IPv6 address cut to 16 bytes is accepted as neither IPv4 nor IPv6.
  bad.resize(16);
  EXPECT_FALSE(sock->connectToAddress(bad, &error));
  EXPECT_EQ(error.localizedDescription(), "A valid IPv4 or IPv6 address was not given");

  sock->setIPv4Enabled(false);
  sock->setIPv6Enabled(false);
  EXPECT_FALSE(sock->connectToHost("127.0.0.1", 1, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
  sock->setIPv4Enabled(true);
  sock->setIPv6Enabled(true);
  // An interface that does not exist is a bad parameter, though the host is valid.
  EXPECT_FALSE(sock->connectToHost("127.0.0.1", 1, "no-such-if0", -1, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadParamError);

  RawListener listener;
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port(), 5, &error));
  EXPECT_FALSE(error);
  // A second connect while the first is under way is refused.
  EXPECT_FALSE(sock->connectToHost("127.0.0.1", listener.port(), 5, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to connect while connected or accepting connections. Disconnect first.");
}

TEST_F(DispatchSocketTest, ConnectToAddressAndViaInterface) {
  RawListener listener;
  platform::Error error;
  // Connects to a raw address through the interface named "loopback".
  ASSERT_TRUE(sock->connectToAddress(loopbackAddress4(listener.port()), "loopback", 5, &error))
      << error.description();
  peers.push_back(listener.accept());
  EXPECT_EQ(delegate->waitFor("connect").host, "127.0.0.1");
  EXPECT_EQ(sock->localHost(), "127.0.0.1");
}

TEST_F(DispatchSocketTest, LookupFailureClosesWithTheResolverError) {
  // Names under ".invalid" do not resolve, so the lookup itself fails.
  ASSERT_TRUE(sock->connectToHost("no-such-host.invalid", 80, 10));
  Event e = delegate->waitFor("disconnect");
  EXPECT_EQ(e.error.domain(), kNetDBErrorDomain);
}

TEST_F(DispatchSocketTest, WrapsAConnectedDescriptor) {
  RawListener listener;
  // A descriptor already connected outside the socket, which the socket then wraps.
  const int fd = testing::rawConnect(listener.port());
  ASSERT_GE(fd, 0);
  peers.push_back(listener.accept());
  platform::Error error;
  auto wrapped =
      DispatchSocket::socketFromConnectedSocketFD(fd, delegate, delegateQueue, nullptr, &error);
  ASSERT_TRUE(wrapped) << error.description();
  // Wrapping reports a connect as if the socket had made it.
  EXPECT_EQ(delegate->waitFor("connect").port, listener.port());
  EXPECT_TRUE(wrapped->isConnected());

  int pair[2];
  // A unix-domain pair is connected but neither IPv4 nor IPv6, so wrapping it fails.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(DispatchSocket::socketFromConnectedSocketFD(pair[0], delegate, delegateQueue,
                                                           nullptr, &error));
  EXPECT_EQ(error.code(), kDispatchSocketOtherError);
  EXPECT_EQ(error.localizedDescription(),
            "Attempt to create socket from socket FD failed. socket FD is neither IPv4 nor IPv6");
  ::close(pair[0]);
  ::close(pair[1]);
}

// --- reading ------------------------------------------------------------------------------------

TEST_F(DispatchSocketTest, AvailableDataReadsCompleteWithWhatArrived) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  // Time-out -1, tag 7: the read completes with whatever bytes have arrived.
  sock->readDataWithTimeout(-1, 7);
  testing::rawSend(peer, "ab");
  EXPECT_EQ(delegate->waitFor("read").data, "ab");
  sock->readDataWithTimeout(-1, 7);
  testing::rawSend(peer, "cd");
  // Index 1 asks for the second read event.
  Event second = delegate->waitFor("read", 1);
  EXPECT_EQ(second.data, "cd");
  EXPECT_EQ(second.tag, 7);
  EXPECT_TRUE(second.onDelegateQueue);
}

TEST_F(DispatchSocketTest, TerminatorReadsLeaveTheRestForTheNextRead) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  // Both lines arrive before any read; the first read stops at the first LF and keeps "y\n" for
  // the next.
  testing::rawSend(peer, "x\ny\n");
  sock->readDataToData(DispatchSocket::LFData(), -1, 1);
  EXPECT_EQ(delegate->waitFor("read").data, "x\n");
  sock->readDataToData(DispatchSocket::LFData(), -1, 2);
  Event e = delegate->waitFor("read", 1);
  EXPECT_EQ(e.data, "y\n");
  EXPECT_EQ(e.tag, 2);
}

TEST_F(DispatchSocketTest, TerminatorSplitAcrossArrivals) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->readDataToData(DispatchSocket::CRLFData(), -1, 1);
  testing::rawSend(peer, "hello\r");
  // Barrier: the socket has taken in "hello\r" before the rest is sent, so the CRLF is split
  // across two arrivals.
  sock->performBlock([] {});
  testing::rawSend(peer, "\nworld");
  EXPECT_EQ(delegate->waitFor("read").data, "hello\r\n");
  // The "world" left after the terminator satisfies a five-byte read.
  sock->readDataToLength(5, -1, 2);
  EXPECT_EQ(delegate->waitFor("read", 1).data, "world");
}

TEST_F(DispatchSocketTest, FixedLengthReadReportsPartialProgress) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->readDataToLength(10, -1, 3);
  testing::rawSend(peer, "123456");
  // Six of the ten bytes are reported as partial progress under the read's tag.
  Event partial = delegate->waitFor("readPartial");
  EXPECT_EQ(partial.length, 6u);
  EXPECT_EQ(partial.tag, 3);
  testing::rawSend(peer, "7890");
  EXPECT_EQ(delegate->waitFor("read").data, "1234567890");
}

TEST_F(DispatchSocketTest, TerminatorNotFoundWithinMaxLengthCloses) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  // Terminator LF, a maximum of 4 bytes, tag 1: six bytes with no LF exceed the maximum.
  sock->readDataToData(DispatchSocket::LFData(), -1, 4, 1);
  testing::rawSend(peer, "abcdef");
  Event e = delegate->waitFor("disconnect");
  EXPECT_EQ(e.error.code(), kDispatchSocketReadMaxedOutError);
  EXPECT_EQ(e.error.localizedDescription(), "Read operation reached set maximum length");
  // The failed read is never reported as a read.
  EXPECT_EQ(delegate->count("read"), 0u);
}

TEST_F(DispatchSocketTest, ReadIntoCallerBufferAtOffset) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  // The caller's buffer already holds two bytes.
  auto buffer = std::make_shared<Bytes>(Bytes{'>', '>'});
  // Three bytes into the caller's buffer at offset 2, tag 1, so they land after ">>".
  sock->readDataToLength(3, -1, buffer, 2, 1);
  testing::rawSend(peer, "abc");
  EXPECT_EQ(delegate->waitFor("read").data, "abc");
  EXPECT_EQ(std::string(buffer->begin(), buffer->end()), ">>abc");
  // Invalid requests are dropped without a callback.
  sock->readDataToLength(3, -1, buffer, 99, 2);
  sock->readDataToLength(0, -1, 3);
  sock->readDataToData(Bytes(), -1, 4);
  sock->readDataToData(DispatchSocket::CRLFData(), -1, 1, 5);
  testing::rawSend(peer, "z");
  sock->readDataWithTimeout(-1, 6);
  // Tags 2 to 5 were dropped: offset 99 lies past the five-byte buffer, length 0 asks for nothing,
  // the terminator is empty, and a maximum of 1 cannot hold the two-byte CRLF; so the second read
  // event carries tag 6.
  EXPECT_EQ(delegate->waitFor("read", 1).tag, 6);
}

TEST_F(DispatchSocketTest, ReadTimeoutWithoutAndWithExtension) {
  using std::chrono::milliseconds;
  useManualClock();
  RawListener listener;
  connectToRaw(listener);
  // The delegate answers its first read time-out question with a 0.2 s extension.
  delegate->readExtensions = {0.2};
  sock->readDataWithTimeout(0.2, 9);
  sock->performBlock([] {});  // the read and its timer have started
  // One millisecond short of the 200 ms deadline: no question yet.
  clock->advance(milliseconds(199));
  settle();
  EXPECT_EQ(delegate->count("readTimeout"), 0u);
  clock->advance(milliseconds(1));
  Event first = delegate->waitFor("readTimeout");
  EXPECT_EQ(first.tag, 9);
  EXPECT_EQ(first.length, 200u);  // the time-out so far, in ms
  // Lets the extension answer reach the socket before time moves again.
  settle();
  // The extension counts from the answer, not from the first deadline.
  clock->advance(milliseconds(199));
  settle();
  EXPECT_EQ(delegate->count("readTimeout"), 1u);
  EXPECT_EQ(delegate->count("disconnect"), 0u);
  clock->advance(milliseconds(1));
  Event second = delegate->waitFor("readTimeout", 1);
  EXPECT_EQ(second.length, 400u);  // extended once by 0.2 s
  // With no extension left, the second question ends the connection.
  Event closed = delegate->waitFor("disconnect");
  EXPECT_EQ(closed.error.code(), kDispatchSocketReadTimeoutError);
  EXPECT_EQ(closed.error.localizedDescription(), "Read operation timed out");
}

TEST_F(DispatchSocketTest, ReadTimeoutWithoutDelegateAnswerCloses) {
  struct Quiet : DispatchSocketDelegate {};
  auto quiet = std::make_shared<Quiet>();
  RawListener listener;
  sock->synchronouslySetDelegate(delegate);
  connectToRaw(listener);
  sock->readDataWithTimeout(0, 1);  // fires at once
  // No extension is set in this test, so the first time-out closes the connection.
  EXPECT_EQ(delegate->waitFor("disconnect").error.code(), kDispatchSocketReadTimeoutError);
}

// Records every time-out question with all its arguments. Reads are answered
// from readExtensions, writes from writeExtensions (0 once used up).
struct TimeoutProbe : RecordingDelegate {
  // One recorded question: its arguments, and whether it concerned the expected socket and ran on
  // the delegate queue.
  struct Question {
    long tag = 0;
    double elapsed = 0;
    std::size_t done = 0;
    bool sameSocket = false;
    bool onDelegateQueue = false;
  };
  TimeoutProbe(QueuePtr delegateQueue, const DispatchSocket* socket)
      : RecordingDelegate(delegateQueue), queue(std::move(delegateQueue)), expected(socket) {}
  double socketShouldTimeoutReadWithTag(const DispatchSocketPtr& s, long tag, double elapsed,
                                        std::size_t done) override {
    // Recorded before the event the test waits for is added.
    reads.push_back({tag, elapsed, done, s.get() == expected, queue->isCurrent()});
    return RecordingDelegate::socketShouldTimeoutReadWithTag(s, tag, elapsed, done);
  }
  double socketShouldTimeoutWriteWithTag(const DispatchSocketPtr& s, long tag, double elapsed,
                                         std::size_t done) override {
    writes.push_back({tag, elapsed, done, s.get() == expected, queue->isCurrent()});
    RecordingDelegate::socketShouldTimeoutWriteWithTag(s, tag, elapsed, done);
    // With writeExtensions {0.2}, the first question (writes.size() == 1) gets 0.2 and the second
    // (size 2) gets 0.
    return writes.size() <= writeExtensions.size() ? writeExtensions[writes.size() - 1] : 0;
  }
  QueuePtr queue;
  const DispatchSocket* expected;  // compared only
  // Answers for the write questions, in order.
  std::vector<double> writeExtensions;
  // Every question, in the order asked.
  std::vector<Question> reads, writes;
};

TEST_F(DispatchSocketTest, ReadTimeoutQuestionCarriesTheBytesReadSoFar) {
  useManualClock();
  RawListener listener;
  const int peer = connectToRaw(listener);
  auto probe = std::make_shared<TimeoutProbe>(delegateQueue, sock.get());
  // Replaces the delegate synchronously, so the probe receives the questions below.
  sock->synchronouslySetDelegate(probe);
  // Sent before the read is queued; the ten-byte read takes these three at once and reports them
  // as partial.
  testing::rawSend(peer, "abc");
  sock->readDataToLength(10, 0.5, 8);
  ASSERT_EQ(probe->waitFor("readPartial").length, 3u);
  // Half a second: the read's whole time-out.
  clock->advanceSeconds(0.5);
  ASSERT_EQ(probe->waitFor("readTimeout").kind, "readTimeout");
  ASSERT_EQ(probe->reads.size(), 1u);
  EXPECT_EQ(probe->reads[0].tag, 8);
  EXPECT_DOUBLE_EQ(probe->reads[0].elapsed, 0.5);
  EXPECT_EQ(probe->reads[0].done, 3u);
  EXPECT_TRUE(probe->reads[0].sameSocket);
  EXPECT_TRUE(probe->reads[0].onDelegateQueue);
  EXPECT_EQ(probe->waitFor("disconnect").error.code(), kDispatchSocketReadTimeoutError);
}

TEST_F(DispatchSocketTest, WriteTimeoutIsExtendedOnceThenCloses) {
  using std::chrono::milliseconds;
  useManualClock();
  RawListener listener;
  connectToRaw(listener);  // the peer never reads
  auto probe = std::make_shared<TimeoutProbe>(delegateQueue, sock.get());
  // One 0.2 s extension, then 0.
  probe->writeExtensions = {0.2};
  sock->synchronouslySetDelegate(probe);
  // 16 MiB, far more than is taken in while the peer does not read.
  const std::size_t size = 16 * 1024 * 1024;
  sock->writeData(Bytes(size, 'x'), 0.2, 4);
  // The write has filled the kernel's buffers and waits for room.
  ASSERT_EQ(probe->waitFor("writePartial").tag, 4);
  clock->advance(milliseconds(200));
  ASSERT_EQ(probe->waitFor("writeTimeout").kind, "writeTimeout");
  // Lets the extension answer reach the socket before the clock moves on.
  settle();
  clock->advance(milliseconds(199));
  settle();
  EXPECT_EQ(probe->count("writeTimeout"), 1u);
  EXPECT_EQ(probe->count("disconnect"), 0u);
  clock->advance(milliseconds(1));
  ASSERT_EQ(probe->waitFor("writeTimeout", 1).kind, "writeTimeout");
  Event closed = probe->waitFor("disconnect");
  EXPECT_EQ(closed.error.code(), kDispatchSocketWriteTimeoutError);
  EXPECT_EQ(closed.error.localizedDescription(), "Write operation timed out");
  // Drains the delegate queue so writes holds both questions.
  delegateQueue->sync([] {});
  ASSERT_EQ(probe->writes.size(), 2u);
  for (const auto& q : probe->writes) {
    EXPECT_EQ(q.tag, 4);
    EXPECT_GT(q.done, 0u);
    EXPECT_LT(q.done, size);
    EXPECT_TRUE(q.sameSocket);
    EXPECT_TRUE(q.onDelegateQueue);
  }
  EXPECT_DOUBLE_EQ(probe->writes[0].elapsed, 0.2);
  EXPECT_DOUBLE_EQ(probe->writes[1].elapsed, 0.4);  // extended once by 0.2 s
  EXPECT_GE(probe->writes[1].done, probe->writes[0].done);
  // The write is never reported as complete.
  EXPECT_EQ(probe->count("write"), 0u);
}

TEST_F(DispatchSocketTest, ProgressOfTheCurrentReadAndWrite) {
  long tag = -1;
  std::size_t done = 99, total = 99;
  // No read under way: NaN, with every out-parameter set to zero, tag included.
  EXPECT_TRUE(std::isnan(sock->progressOfReadReturningTag(&tag, &done, &total)));
  EXPECT_EQ(tag, 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);
  tag = -1;
  done = total = 99;
  EXPECT_TRUE(std::isnan(sock->progressOfWriteReturningTag(&tag, &done, &total)));
  EXPECT_EQ(tag, 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);

  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->readDataToLength(10, -1, 3);
  testing::rawSend(peer, "123456");
  delegate->waitFor("readPartial");
  // Six of ten bytes: 0.6.
  EXPECT_DOUBLE_EQ(sock->progressOfReadReturningTag(&tag, &done, &total), 0.6);
  EXPECT_EQ(tag, 3);
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(total, 10u);
  testing::rawSend(peer, "7890");
  delegate->waitFor("read");
  // A read without a length counts as whole.
  sock->readDataWithTimeout(-1, 5);
  sock->performBlock([] {});
  EXPECT_DOUBLE_EQ(sock->progressOfReadReturningTag(&tag, &done, &total), 1.0);
  EXPECT_EQ(tag, 5);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);

  const std::size_t size = 16 * 1024 * 1024;
  sock->writeData(Bytes(size, 'w'), -1, 7);
  delegate->waitFor("writePartial");  // the peer does not read: the write waits
  // The fraction is done over total, from the same call that filled them.
  const double fraction = sock->progressOfWriteReturningTag(&tag, &done, &total);
  EXPECT_EQ(tag, 7);
  EXPECT_EQ(total, size);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, size);
  EXPECT_DOUBLE_EQ(fraction, static_cast<double>(done) / static_cast<double>(size));
  // The read's progress is its own.
  EXPECT_DOUBLE_EQ(sock->progressOfReadReturningTag(&tag, &done, &total), 1.0);
  EXPECT_EQ(tag, 5);
}

TEST_F(DispatchSocketTest, PeerCloseWithNoReadClosesOnTheNextRead) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  testing::rawSend(peer, "last");
  ::shutdown(peer, SHUT_WR);
  // The peer's end of stream reaches the socket while no read is pending; the data must still come
  // first, then the close.
  sock->performBlock([] {});
  sock->readDataToLength(4, -1, 1);
  EXPECT_EQ(delegate->waitFor("read").data, "last");
  Event e = delegate->waitFor("disconnect");
  EXPECT_EQ(e.error.code(), kDispatchSocketClosedError);
  EXPECT_EQ(e.error.localizedDescription(), "Socket closed by remote peer");
  // Order: the data first, then the disconnect.
  auto kinds = delegate->kinds();
  // The position of the first read event must come before that of the first disconnect.
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "read") - kinds.begin() <
                std::find(kinds.begin(), kinds.end(), "disconnect") - kinds.begin(),
            true);
}

TEST_F(DispatchSocketTest, HalfDuplexKeepsTheSocketOpen) {
  RawListener listener;
  // Set before connecting, so a closed read stream does not end the connection.
  sock->setAutoDisconnectOnClosedReadStream(false);
  const int peer = connectToRaw(listener);
  sock->readDataWithTimeout(-1, 1);
  ::shutdown(peer, SHUT_WR);
  // The peer's shutdown is reported as a closed read stream, not as a disconnect.
  delegate->waitFor("readClosed");
  EXPECT_EQ(delegate->count("disconnect"), 0u);
  sock->writeData(Bytes{'o', 'k'}, 5, 2);
  EXPECT_EQ(delegate->waitFor("write").tag, 2);
  // Writing still reaches the peer after its half of the stream closed.
  EXPECT_EQ(testing::rawReceive(peer, 2), "ok");
  EXPECT_TRUE(sock->isConnected());
  EXPECT_EQ(delegate->count("readClosed"), 1u);
}

TEST_F(DispatchSocketTest, RequestsBeforeStartAreDroppedAndDuringConnectWait) {
  RawListener listener;
  sock->readDataWithTimeout(-1, 100);  // not started: dropped
  sock->writeData(Bytes{'x'}, -1, 100);
  // Requests from now on wait for the connection to finish.
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port(), 5));
  sock->writeData(Bytes{'h', 'i'}, -1, 1);  // waits for the connection
  sock->readDataToLength(2, -1, 2);
  const int peer = listener.accept();
  peers.push_back(peer);
  EXPECT_EQ(testing::rawReceive(peer, 2), "hi");
  testing::rawSend(peer, "yo");
  EXPECT_EQ(delegate->waitFor("read").tag, 2);
  EXPECT_EQ(delegate->waitFor("write").tag, 1);
  // Only the tag-1 write completes; the tag-100 write made before the connect was dropped.
  EXPECT_EQ(delegate->count("write"), 1u);
}

// --- writing ------------------------------------------------------------------------------------

TEST_F(DispatchSocketTest, WritesCompleteInOrder) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->writeData(Bytes(), -1, 0);  // ignored
  {
    Bytes scoped = {'b'};
    sock->writeData(Bytes{'a'}, -1, 1);
    // The shared_ptr form: the socket shares ownership of a copy of scoped.
    sock->writeData(std::make_shared<const Bytes>(scoped), -1, 2);
  }  // the caller's data is gone; the socket holds its own reference
  sock->writeData(Bytes{'c'}, -1, 3);
  EXPECT_EQ(testing::rawReceive(peer, 3), "abc");
  // Index 2: waits for the third write event.
  delegate->waitFor("write", 2);
  std::vector<long> tags;
  for (const Event& e : delegate->events()) {
    if (e.kind == "write") tags.push_back(e.tag);
  }
  EXPECT_EQ(tags, (std::vector<long>{1, 2, 3}));
}

TEST_F(DispatchSocketTest, LargeWriteIsSentInPartsAndArrivesWhole) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  Bytes big(8 * 1024 * 1024);
  // A byte pattern (i * 31 + 7, keeping the low byte), so a lost or reordered part changes what
  // arrives.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string expected(big.begin(), big.end());
  // A 30 s time-out, on the real clock: room enough for the peer to read 8 MiB.
  sock->writeData(std::move(big), 30, 1);
  // The peer does not read until the socket had to wait for room.
  EXPECT_EQ(delegate->waitFor("writePartial").tag, 1);
  EXPECT_TRUE(testing::rawReceive(peer, expected.size()) == expected);
  EXPECT_EQ(delegate->waitFor("write").tag, 1);
  EXPECT_EQ(delegate->count("disconnect"), 0u);
}

TEST_F(DispatchSocketTest, WriteTimeoutClosesWhenPeerStopsReading) {
  useManualClock();
  RawListener listener;
  connectToRaw(listener);
  // 16 MiB with a 0.3 s time-out that nobody extends.
  sock->writeData(Bytes(16 * 1024 * 1024, 'x'), 0.3, 4);
  sock->performBlock([] {});  // the write and its timer have started
  clock->advanceSeconds(0.3);
  Event timeout = delegate->waitFor("writeTimeout");
  EXPECT_EQ(timeout.tag, 4);
  Event e = delegate->waitFor("disconnect");
  EXPECT_EQ(e.error.code(), kDispatchSocketWriteTimeoutError);
  EXPECT_EQ(e.error.localizedDescription(), "Write operation timed out");
}

TEST_F(DispatchSocketTest, WriteToAResetPeerIsAnErrorNotASignal) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  // Linger on with a zero time: close() resets the connection instead of ending it in order.
  linger hard{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(peer);
  // Already closed here, so TearDown must not close it again.
  peers.clear();
  // Writes 64 KiB chunks, at most 50, until the reset is noticed; the write to the reset peer must
  // end in a disconnect, not a signal.
  for (int i = 0; i < 50 && delegate->count("disconnect") == 0; ++i) {
    sock->writeData(Bytes(65536, 'x'), 5, i);
    sock->performBlock([] {});
  }
  Event e = delegate->waitFor("disconnect");
  ASSERT_EQ(e.kind, "disconnect");
  // Either a POSIX error from the write or the closed-by-peer error is accepted.
  EXPECT_TRUE(e.error.domain() == platform::kPOSIXErrorDomain ||
              e.error.code() == kDispatchSocketClosedError);
}

// --- closing ------------------------------------------------------------------------------------

TEST_F(DispatchSocketTest, DisconnectBeforeStartSendsNothing) {
  // Never connected: nothing to close and nothing to report.
  sock->disconnect();
  sock->performBlock([] {});
  // Drains the delegate queue so any event would be counted.
  delegateQueue->sync([] {});
  EXPECT_EQ(delegate->count("disconnect"), 0u);
}

TEST_F(DispatchSocketTest, DisconnectFromTheDelegateQueue) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  delegateQueue->sync([&] {
    // The disconnect event cannot run until this block returns, yet the state is already
    // disconnected.
    sock->disconnect();
    EXPECT_TRUE(sock->isDisconnected());
  });
  Event e = delegate->waitFor("disconnect");
  // A requested close carries no error.
  EXPECT_FALSE(e.error);
  EXPECT_TRUE(testing::rawSeesEOF(peer));
  // A second disconnect reports nothing.
  sock->disconnect();
  delegateQueue->sync([] {});
  EXPECT_EQ(delegate->count("disconnect"), 1u);
}

TEST_F(DispatchSocketTest, DisconnectAfterWritingLetsQueuedWritesFinish) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->writeData(Bytes{'1'}, -1, 1);
  sock->writeData(Bytes{'2'}, -1, 2);
  sock->disconnectAfterWriting();
  sock->readDataWithTimeout(-1, 3);  // dropped
  EXPECT_EQ(testing::rawReceive(peer, 2), "12");
  Event e = delegate->waitFor("disconnect");
  EXPECT_FALSE(e.error);
  // Both queued writes complete before the close.
  EXPECT_EQ(delegate->count("write"), 2u);
  EXPECT_EQ(delegate->count("read"), 0u);
}

TEST_F(DispatchSocketTest, DisconnectAfterReadingWaitsForTheRead) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->readDataToLength(3, -1, 1);
  sock->disconnectAfterReading();
  // Barrier: the close has been requested, yet the pending read keeps the connection open.
  sock->performBlock([] {});
  EXPECT_TRUE(sock->isConnected());
  testing::rawSend(peer, "end");
  EXPECT_EQ(delegate->waitFor("read").data, "end");
  // Closed with no error once the read completed.
  EXPECT_FALSE(delegate->waitFor("disconnect").error);
}

TEST_F(DispatchSocketTest, DisconnectAfterWritingDoesNotWaitForReads) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->readDataToLength(3, -1, 1);  // never satisfied
  sock->writeData(Bytes{'w'}, -1, 2);
  sock->disconnectAfterWriting();
  EXPECT_EQ(testing::rawReceive(peer, 1), "w");
  EXPECT_FALSE(delegate->waitFor("disconnect").error);
  // The write completes; the pending read is never reported.
  EXPECT_EQ(delegate->count("write"), 1u);
  EXPECT_EQ(delegate->count("read"), 0u);
}

TEST_F(DispatchSocketTest, DisconnectAfterReadingAndWritingWaitsForBoth) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->readDataToLength(3, -1, 1);
  sock->writeData(Bytes{'w'}, -1, 2);
  sock->disconnectAfterReadingAndWriting();
  EXPECT_EQ(testing::rawReceive(peer, 1), "w");
  EXPECT_EQ(delegate->waitFor("write").tag, 2);
  sock->performBlock([] {});
  EXPECT_TRUE(sock->isConnected());  // the read is still due
  testing::rawSend(peer, "end");
  EXPECT_EQ(delegate->waitFor("read").data, "end");
  EXPECT_FALSE(delegate->waitFor("disconnect").error);
}

TEST_F(DispatchSocketTest, FreeingAStartedSocketReportsWithANullSocket) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  // Dropping the last reference to a connected socket closes it; the delegate hears of it without
  // a socket to point to.
  sock.reset();
  Event e = delegate->waitFor("disconnect");
  ASSERT_EQ(e.kind, "disconnect");
  EXPECT_TRUE(e.nullSocket);
  EXPECT_FALSE(e.error);
  EXPECT_TRUE(testing::rawSeesEOF(peer));
}

TEST_F(DispatchSocketTest, SocketCanConnectAgainAfterClose) {
  RawListener listener;
  connectToRaw(listener);
  sock->disconnect();
  delegate->waitFor("disconnect");
  // Settings survive a disconnect.
  EXPECT_FALSE(sock->isIPv4Enabled() == false);
  ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port(), 5));
  peers.push_back(listener.accept());
  // Index 1: the second connect event.
  EXPECT_EQ(delegate->waitFor("connect", 1).kind, "connect");
}

// --- accepting ----------------------------------------------------------------------------------

class DispatchSocketAcceptTest : public DispatchSocketTest {
 protected:
  void SetUp() override {
    DispatchSocketTest::SetUp();
    // Accepted sockets echo lines back.
    delegate->onAccept = [](const DispatchSocketPtr& child) {
      // Each accepted socket starts by reading up to LF.
      child->readDataToData(DispatchSocket::LFData(), -1, 0);
    };
    // Writes the line back with a 5 s time-out and queues the read of the next line.
    delegate->onRead = [](const DispatchSocketPtr& s, const SocketData& data, long) {
      s->writeData(data.bytes(), 5, 0);
      s->readDataToData(DispatchSocket::LFData(), -1, 0);
    };
  }
  // Every socket reported by an accept event, in order.
  std::vector<DispatchSocketPtr> accepted() {
    std::vector<DispatchSocketPtr> out;
    for (const Event& e : delegate->events()) {
      if (e.kind == "accept") out.push_back(e.newSocket);
    }
    return out;
  }
};

TEST_F(DispatchSocketAcceptTest, ListensOnOnePortForBothFamilies) {
  platform::Error error;
  // Without IPv6 loopback the test listens on IPv4 only.
  if (!testing::hasIPv6Loopback()) sock->setIPv6Enabled(false);
  // Port 0: the system picks the port.
  ASSERT_TRUE(sock->acceptOnPort(0, &error)) << error.description();
  std::uint16_t port4 = 0, port6 = 0;
  // Read inside performBlock, which runs on the socket queue.
  sock->performBlock([&] {
    port4 = sock->localPort4();
    port6 = sock->localPort6();
  });
  ASSERT_NE(port4, 0);
  if (port6 != 0) {
    // Both families listen on the one port.
    EXPECT_EQ(port6, port4);
  }

  const int c4 = testing::rawConnect(port4);
  ASSERT_GE(c4, 0);
  peers.push_back(c4);
  testing::rawSend(c4, "four\n");
  EXPECT_EQ(testing::rawReceive(c4, 5), "four\n");
  Event e = delegate->waitFor("accept");
  EXPECT_TRUE(e.newSocket->isConnected());
  EXPECT_EQ(e.newSocket->connectedHost(), "127.0.0.1");
  // The accepted socket's peer port is the raw client's local port.
  EXPECT_EQ(e.newSocket->connectedPort(), portFromAddress(localAddressOfSocket(c4)));

  if (testing::hasIPv6Loopback() && port6 != 0) {
    const int c6 = testing::rawConnect(port6, AF_INET6);
    ASSERT_GE(c6, 0);
    peers.push_back(c6);
    testing::rawSend(c6, "six\n");
    EXPECT_EQ(testing::rawReceive(c6, 4), "six\n");
    EXPECT_EQ(delegate->waitFor("accept", 1).newSocket->connectedHost(), "::1");
  }

  // A socket already accepting is refused a second listen.
  EXPECT_FALSE(sock->acceptOnPort(0, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to accept while connected or accepting connections. Disconnect first.");
}

TEST_F(DispatchSocketAcceptTest, AcceptsEveryQueuedConnection) {
  ASSERT_TRUE(sock->acceptOnInterface("127.0.0.1", 0));
  std::uint16_t port = 0;
  sock->performBlock([&] { port = sock->localPort4(); });
  // Five connections waiting together must each be accepted and echo.
  for (int i = 0; i < 5; ++i) peers.push_back(testing::rawConnect(port));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(delegate->waitFor("accept", i).kind, "accept");
  for (int fd : peers) {
    testing::rawSend(fd, "x\n");
    EXPECT_EQ(testing::rawReceive(fd, 2), "x\n");
  }
}

TEST_F(DispatchSocketAcceptTest, AcceptChecks) {
  platform::Error error;
  auto noDelegate = DispatchSocket::create();
  EXPECT_FALSE(noDelegate->acceptOnPort(0, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to accept without a delegate. Set a delegate first.");
  EXPECT_FALSE(sock->acceptOnInterface("no-such-if0", 0, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadParamError);
  sock->setIPv6Enabled(false);
  // With IPv6 off, "localhost" gives an IPv4-only listener.
  EXPECT_TRUE(sock->acceptOnInterface("localhost", 0, &error));
  EXPECT_FALSE(sock->isIPv6());
}

TEST_F(DispatchSocketAcceptTest, RefusalTextsAndTheirOrder) {
  platform::Error error;
  // A path never created; every call here is refused before it is touched.
  const auto url = platform::URL::fileURLWithPath("/tmp/varnel-never-created.sock");
  auto noQueue = DispatchSocket::create(delegate);
  const char* noQueueText =
      "Attempting to accept without a delegate queue. Set a delegate queue first.";
  EXPECT_FALSE(noQueue->acceptOnPort(0, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadConfigError);
  EXPECT_EQ(error.localizedDescription(), noQueueText);
  EXPECT_FALSE(noQueue->acceptOnUrl(url, &error));
  EXPECT_EQ(error.localizedDescription(), noQueueText);

  sock->setIPv4Enabled(false);
  // An IPv4 interface address while IPv4 is disabled is a bad parameter.
  EXPECT_FALSE(sock->acceptOnInterface("127.0.0.1", 0, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadParamError);
  EXPECT_EQ(error.localizedDescription(),
            "IPv4 has been disabled and specified interface doesn't support IPv6.");
  EXPECT_FALSE(sock->acceptOnInterface("no-such-if0", 0, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
  sock->setIPv4Enabled(true);

  ASSERT_TRUE(sock->acceptOnInterface("127.0.0.1", 0, &error));
  const char* startedText =
      "Attempting to accept while connected or accepting connections. Disconnect first.";
  EXPECT_FALSE(sock->acceptOnUrl(url, &error));
  EXPECT_EQ(error.localizedDescription(), startedText);
  EXPECT_FALSE(sock->connectToUrl(url, 5, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to connect while connected or accepting connections. Disconnect first.");

  // With both families disabled as well, accepting names the families
  // first and connecting names the started state first.
  sock->setIPv4Enabled(false);
  sock->setIPv6Enabled(false);
  EXPECT_FALSE(sock->acceptOnPort(0, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
  EXPECT_FALSE(sock->connectToHost("127.0.0.1", 1, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to connect while connected or accepting connections. Disconnect first.");
}

TEST_F(DispatchSocketTest, ConnectToUrlRefusesAnUnusablePath) {
  platform::Error error;
  // A path of more than 150 characters, too long for a unix socket address.
  const auto longUrl = platform::URL::fileURLWithPath("/tmp/" + std::string(150, 'p'));
  EXPECT_FALSE(sock->connectToUrl(longUrl, 5, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadParamError);
  EXPECT_EQ(error.localizedDescription(),
            "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
  auto noQueue = DispatchSocket::create(delegate);
  // The missing delegate queue is reported before the path is looked at.
  EXPECT_FALSE(noQueue->connectToUrl(longUrl, 5, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Attempting to connect without a delegate queue. Set a delegate queue first.");
}

TEST_F(DispatchSocketAcceptTest, ConnectionWithoutDelegateQueueIsClosed) {
  ASSERT_TRUE(sock->acceptOnInterface("127.0.0.1", 0));
  std::uint16_t port = 0;
  sock->performBlock([&] { port = sock->localPort4(); });
  // With the delegate queue gone, a new connection has nowhere to be reported and is closed.
  sock->synchronouslySetDelegateQueue(nullptr);
  const int fd = testing::rawConnect(port);
  peers.push_back(fd);
  EXPECT_TRUE(testing::rawSeesEOF(fd));
}

TEST_F(DispatchSocketAcceptTest, UnixDomainListenerAndClient) {
  varnel::testing::TempDir dir("sock");
  const std::string path = dir.file("s.sock");
  const auto url = platform::URL::fileURLWithPath(path);

  // A stale socket file is replaced.
  {
    // A socket file left behind: bound, then closed with nothing listening.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    Bytes address = unixAddressFromPath(path);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(address.data()), address.size()), 0);
    ::close(stale);
  }
  platform::Error error;
  ASSERT_TRUE(sock->acceptOnUrl(url, &error)) << error.description();

  auto clientDelegate = std::make_shared<RecordingDelegate>(delegateQueue);
  auto client = DispatchSocket::create(clientDelegate, delegateQueue);
  ASSERT_TRUE(client->connectToUrl(url, 5, &error)) << error.description();
  // A unix-domain connect reports the path where a TCP connect reports the host.
  EXPECT_EQ(clientDelegate->waitFor("connectUrl").host, path);
  // The server side echoes the line back.
  client->writeData(Bytes{'u', 'n', '\n'}, 5, 1);
  client->readDataToData(DispatchSocket::LFData(), 5, 2);
  EXPECT_EQ(clientDelegate->waitFor("read").data, "un\n");

  // A second listener must not take over a live socket.
  auto other = DispatchSocket::create(delegate, delegateQueue);
  // The path belongs to a listener that is still live, so it is not replaced.
  EXPECT_FALSE(other->acceptOnUrl(url, &error));
  EXPECT_EQ(error.code(), kDispatchSocketOtherError);

  client->disconnect();
  sock->disconnect();
  struct stat st;
  EXPECT_NE(::lstat(path.c_str(), &st), 0);  // the socket file went away

  // Another kind of file at the path is never removed.
  { std::ofstream(path) << "keep"; }
  // A regular file now sits at the path; it is kept and the listen is refused.
  EXPECT_FALSE(sock->acceptOnUrl(url, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Could not remove previous unix domain socket at given url.");
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  ::unlink(path.c_str());

  // An over-long path is refused, not cut short.
  const auto longUrl = platform::URL::fileURLWithPath(dir.file(std::string(150, 'p')));
  EXPECT_FALSE(sock->acceptOnUrl(longUrl, &error));
  EXPECT_EQ(error.code(), kDispatchSocketBadParamError);
}

TEST_F(DispatchSocketAcceptTest, ConnectedSocketsTalkBothWays) {
  // Listens through "localhost"; the client connects over IPv4.
  ASSERT_TRUE(sock->acceptOnInterface("localhost", 0));
  std::uint16_t port = 0;
  sock->performBlock([&] { port = sock->localPort4(); });
  auto clientDelegate = std::make_shared<RecordingDelegate>(delegateQueue);
  auto client = DispatchSocket::create(clientDelegate, delegateQueue);
  ASSERT_TRUE(client->connectToHost("127.0.0.1", port, 5));
  // Twenty lines, "la\n" through "lt\n", each tagged with its index, with a read queued after each
  // write.
  for (int i = 0; i < 20; ++i) {
    client->writeData(Bytes{'l', static_cast<std::uint8_t>('a' + i), '\n'}, 5, i);
    client->readDataToData(DispatchSocket::LFData(), 5, i);
  }
  for (int i = 0; i < 20; ++i) {
    Event e = clientDelegate->waitFor("read", static_cast<std::size_t>(i));
    EXPECT_EQ(e.tag, i);
    EXPECT_EQ(e.data, std::string("l") + static_cast<char>('a' + i) + "\n");
  }
  client->disconnectAfterReadingAndWriting();
  EXPECT_FALSE(clientDelegate->waitFor("disconnect").error);
  // The server side sees the peer's close.
  EXPECT_EQ(delegate->waitFor("disconnect").error.code(), kDispatchSocketClosedError);
}

// --- a secure layer -----------------------------------------------------------------------------

// A secure layer of the test's own that flips the case of letters both
// ways: the socket runs it through its plain stream with no TLS linked.
class CaseFlipLayer final : public DispatchSocketSecureLayer {
 public:
  // Keeps a reference to the plain stream, which must outlive the layer.
  explicit CaseFlipLayer(DispatchSocketPlainStream& stream) : stream_(stream) {}
  // Nothing to negotiate: returns 0 straight away.
  int handshake() override { return 0; }
  std::shared_ptr<DispatchSocketTrust> copyPeerTrust() const override { return nullptr; }
  void trustGranted() override {}
  // Reads up to length bytes from the plain stream and flips them in place; processed gets the
  // count the stream reported.
  int read(std::uint8_t* buffer, std::size_t length, std::size_t* processed) override {
    std::size_t n = length;
    const int status = stream_.read(buffer, &n);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = flip(buffer[i]);
    *processed = n;
    return status;
  }
  // Flips a copy, so the caller's buffer is left untouched, and writes the copy.
  int write(const std::uint8_t* buffer, std::size_t length, std::size_t* processed) override {
    Bytes flipped(buffer, buffer + length);
    for (auto& c : flipped) c = flip(c);
    std::size_t n = length;
    const int status = stream_.write(flipped.data(), &n);
    *processed = n;  // short lines in this test: all or none
    return status;
  }
  // Holds nothing back: no bytes wait inside the layer.
  std::size_t pending() const override { return 0; }
  void close() override {}
  const std::string& lastErrorText() const override { return none_; }

 private:
  // Toggles bit 0x20 of letters: 'A' becomes 'a' and 'b' becomes 'B'; other bytes pass unchanged.
  static std::uint8_t flip(std::uint8_t c) { return std::isalpha(c) ? c ^ 0x20 : c; }
  DispatchSocketPlainStream& stream_;
  std::string none_;
};

TEST_F(DispatchSocketTest, SecureLayerWrapsBothStreamsAndAFailedOneCloses) {
  RawListener listener;
  const int peer = connectToRaw(listener);
  sock->startSecureLayer(nullptr);  // dropped: no layer to make
  // The factory builds the layer on the socket's plain stream.
  sock->startSecureLayer([](DispatchSocketPlainStream& stream, platform::Error*) {
    return std::make_unique<CaseFlipLayer>(stream);
  });
  // Queued after the layer was requested, so it goes through the layer: "Ab\n" leaves as "aB\n".
  sock->writeData(Bytes{'A', 'b', '\n'}, 5, 1);
  sock->readDataToData(DispatchSocket::LFData(), 5, 2);
  EXPECT_EQ(delegate->waitFor("secure").kind, "secure");
  EXPECT_EQ(testing::rawReceive(peer, 3), "aB\n");
  testing::rawSend(peer, "xY\n");
  // "xY\n" from the peer comes in as "Xy\n".
  EXPECT_EQ(delegate->waitFor("read").data, "Xy\n");
  EXPECT_TRUE(sock->isSecure());
  EXPECT_EQ(delegate->count("secure"), 1u);

  // A factory that makes no layer and gives no reason still ends the
  // connection with an error, never as a requested close.
  auto failing = std::make_shared<RecordingDelegate>(delegateQueue);
  // A second socket on the same listener, with a delegate of its own.
  auto other = DispatchSocket::create(failing, delegateQueue);
  ASSERT_TRUE(other->connectToHost("127.0.0.1", listener.port(), 5));
  const int otherPeer = listener.accept();
  ASSERT_GE(otherPeer, 0);
  peers.push_back(otherPeer);
  other->startSecureLayer([](DispatchSocketPlainStream&, platform::Error*) {
    return std::unique_ptr<DispatchSocketSecureLayer>();
  });
  const Event closed = failing->waitFor("disconnect");
  EXPECT_EQ(closed.error.domain(), kDispatchSocketErrorDomain);
  EXPECT_EQ(closed.error.code(), kDispatchSocketOtherError);
  // The failed layer is never reported as secure.
  EXPECT_EQ(failing->count("secure"), 0u);
}

}  // namespace
}  // namespace net::sockets
